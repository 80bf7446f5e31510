#include <ik/Core/Stopwatch.h>
#include <ik/Core/Thread.h>

#include <map>

namespace ik {

namespace {
struct Registry {
  Mutex mutex;
  std::map<std::string, StopwatchTotal> totals;
};
Registry& registry() {
  static Registry* r = new Registry;  // lives until the process ends
  return *r;
}
}  // namespace

void stopwatch_add(std::string const& name, double seconds) {
  Registry& r = registry();
  Mutex::Lock lock(r.mutex);
  StopwatchTotal& t = r.totals[name];
  t.seconds += seconds;
  ++t.count;
}

StopwatchTotal stopwatch_get(std::string const& name) {
  Registry& r = registry();
  Mutex::Lock lock(r.mutex);
  auto it = r.totals.find(name);
  return it == r.totals.end() ? StopwatchTotal() : it->second;
}

std::vector<std::pair<std::string, StopwatchTotal>> stopwatch_snapshot() {
  Registry& r = registry();
  Mutex::Lock lock(r.mutex);
  return {r.totals.begin(), r.totals.end()};
}

}  // namespace ik
