// Progress reporting and abort requests. Callbacks are passed as const
// references and guard their own state.
#ifndef IK_CORE_PROGRESS_CALLBACK_H
#define IK_CORE_PROGRESS_CALLBACK_H

#include <ik/Core/Thread.h>

namespace ik {

class ProgressCallback {
public:
  virtual ~ProgressCallback() = default;

  // The process-wide callback that only records progress and never asks
  // for an abort.
  static ProgressCallback const& dummy_instance();

  // progress in [0, 1].
  virtual void report_progress(double progress) const;
  void report_fractional_progress(double numerator, double total) const {
    report_progress(numerator / total);
  }
  virtual void report_finished() const;
  virtual bool abort_requested() const { return false; }

  double progress() const;
  bool finished() const;

protected:
  mutable Mutex m_mutex;
  mutable double m_progress = 0;
  mutable bool m_finished = false;
};

// Maps its [0, 1] onto [from, to] of a parent callback.
class SubProgressCallback : public ProgressCallback {
public:
  SubProgressCallback(ProgressCallback const& parent, double from, double to)
      : m_parent(parent), m_from(from), m_to(to) {}

  void report_progress(double progress) const override;
  void report_finished() const override;
  bool abort_requested() const override { return m_parent.abort_requested(); }

private:
  ProgressCallback const& m_parent;
  double m_from, m_to;
};

}  // namespace ik

#endif
