// Named stopwatches: a process-wide registry of accumulating timers.
//   { ScopedWatch watch("Cache generating ..."); work(); }
//   stopwatch_get("Cache generating ...").elapsed_seconds();
#ifndef IK_CORE_STOPWATCH_H
#define IK_CORE_STOPWATCH_H

#include <boost/noncopyable.hpp>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace ik {

// What one named stopwatch has accumulated.
struct StopwatchTotal {
  double seconds = 0;
  unsigned long count = 0;  // completed intervals
};

StopwatchTotal stopwatch_get(std::string const& name);
// Every stopwatch that has run, by name.
std::vector<std::pair<std::string, StopwatchTotal>> stopwatch_snapshot();
void stopwatch_add(std::string const& name, double seconds);

// Times the scope it lives in and adds the interval to its named stopwatch.
class ScopedWatch : boost::noncopyable {
public:
  explicit ScopedWatch(std::string name)
      : m_name(std::move(name)), m_start(std::chrono::steady_clock::now()) {}
  ~ScopedWatch() {
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - m_start;
    stopwatch_add(m_name, d.count());
  }

private:
  std::string m_name;
  std::chrono::steady_clock::time_point m_start;
};

}  // namespace ik

#endif
