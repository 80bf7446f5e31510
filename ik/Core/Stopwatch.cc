/*
 * Adds up time and completed runs per name in one map behind one mutex; a watch finds its entry
 * when it starts and adds to it when it ends, while readers get copies.
 */
#include <ik/Core/Stopwatch.h>
#include <ik/Core/Thread.h>

#include <map>

namespace ik {

namespace {
struct Registry {
  Mutex mutex;
  // Entries are never erased, so a pointer to one stays good.
  std::map<std::string, StopwatchTotal> totals;
};
Registry& registry() {
  static Registry* r = new Registry;  // lives until the process ends
  return *r;
}
}  // namespace

ScopedWatch::ScopedWatch(std::string const& name) {
  Registry& r = registry();
  {
    Mutex::Lock lock(r.mutex);
    // A new name gets a zeroed entry, so count is 0 until its first interval ends.
    m_total = &r.totals[name];
  }
  m_start = std::chrono::steady_clock::now();
}

ScopedWatch::~ScopedWatch() {
  // Taken before locking, so that waiting for the mutex is not timed.
  std::chrono::duration<double> const d = std::chrono::steady_clock::now() - m_start;
  Registry& r = registry();
  Mutex::Lock lock(r.mutex);
  m_total->seconds += d.count();
  ++m_total->count;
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
