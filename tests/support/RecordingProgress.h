// A progress callback that records every report and can ask for an abort.
#ifndef QUENMIX_TESTS_RECORDING_PROGRESS_H
#define QUENMIX_TESTS_RECORDING_PROGRESS_H

#include <ik/Core/ProgressCallback.h>

#include <vector>

namespace testing_support {

class RecordingProgress : public ik::ProgressCallback {
public:
  explicit RecordingProgress(bool abort = false) : m_abort(abort) {}
  void report_progress(double p) const override {
    ik::ProgressCallback::report_progress(p);
    reports.push_back(p);
  }
  void report_finished() const override {
    ik::ProgressCallback::report_finished();
    ++finished_count;
  }
  bool abort_requested() const override { return m_abort; }

  mutable std::vector<double> reports;
  mutable int finished_count = 0;

private:
  bool m_abort;
};

}  // namespace testing_support

#endif
