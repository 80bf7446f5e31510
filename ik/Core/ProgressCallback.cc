/*
 * Keeps the latest progress and the finished flag behind one mutex; a sub-callback records its own
 * fraction first, then hands it on, scaled, to its parent.
 */
#include <ik/Core/ProgressCallback.h>

namespace ik {

ProgressCallback const& ProgressCallback::dummy_instance() {
  static ProgressCallback* instance = new ProgressCallback;  // lives until the process ends
  return *instance;
}

void ProgressCallback::report_progress(double progress) const {
  Mutex::Lock lock(m_mutex);
  m_progress = progress;
}

void ProgressCallback::report_finished() const {
  Mutex::Lock lock(m_mutex);
  m_progress = 1.0;
  m_finished = true;
}

double ProgressCallback::progress() const {
  Mutex::Lock lock(m_mutex);
  return m_progress;
}

bool ProgressCallback::finished() const {
  Mutex::Lock lock(m_mutex);
  return m_finished;
}

void SubProgressCallback::report_progress(double progress) const {
  ProgressCallback::report_progress(progress);
  // The base call has released this object's lock by now. From 0.5 to 0.75, a progress of 0.5
  // arrives as 0.625.
  m_parent.report_progress(m_from + progress * (m_to - m_from));
}

void SubProgressCallback::report_finished() const {
  ProgressCallback::report_finished();
  // Reports progress only, so the parent's finished flag stays unchanged.
  m_parent.report_progress(m_to);
}

}  // namespace ik
