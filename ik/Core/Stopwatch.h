// Named stopwatches: a process-wide registry of accumulating timers.
//   { ScopedWatch watch("Cache generating ..."); work(); }
//   stopwatch_get("Cache generating ...").seconds;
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

// Times the scope it lives in and adds the interval to its named stopwatch.
// The stopwatch's entry is made when the watch starts, so that stopping it
// allocates nothing and throws nothing, even when memory has run out in the
// scope it timed.
class ScopedWatch : boost::noncopyable {
public:
  explicit ScopedWatch(std::string const& name);
  ~ScopedWatch();

private:
  StopwatchTotal* m_total;  // the registry's entry, which lives as long as the process
  std::chrono::steady_clock::time_point m_start;
};

}  // namespace ik

#endif
