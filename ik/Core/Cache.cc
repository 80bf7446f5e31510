#include <ik/Core/Cache.h>
#include <ik/Core/Settings.h>

#include <boost/thread/once.hpp>
#include <limits>
#include <memory>
#include <string>

namespace ik {

namespace {

// "Cache allocated N bytes (U / M used)" and its "deallocated" twin, built
// whole before any of it reaches the log, so that a failure to build it
// raises with nothing written.
std::string usage_line(char const* what, unsigned long size, unsigned long used, unsigned long max) {
  return std::string("Cache ") + what + " " + std::to_string(size) + " bytes (" + std::to_string(used) + " / " +
         std::to_string(max) + " used)\n";
}

}  // namespace

// A budget change is deferred only when it arrives from a log line written
// under the cache's mutex: inside allocate (the calling line is generating,
// so never a victim), inside an eviction, or while a line is destroyed (it is
// unlinked before the lock is released). Applying it when that lock is
// released therefore never evicts a line in the middle of an operation.
Cache::Lock::Lock(Cache& cache) : m_cache(cache) {
  m_cache.m_mutex.lock();
  m_cache.m_owner.store(std::this_thread::get_id());
}

Cache::Lock::~Lock() {
  if (m_locked) release();
}

void Cache::Lock::unlock() {
  if (!release()) ik_throw(LogicErr() << "Cache is empty but has nonzero size!");
}

bool Cache::Lock::release() {
  // A change may arrive while the last one is applied (at a victim's log
  // line). Apply it here too: left pending, it would be applied at a later
  // release, perhaps inside value() of a line that is now valid and whose
  // lock that thread holds. Whether a change can be met was judged when it
  // arrived; what was charged since is over the budget as any value may be.
  while (m_cache.m_shrink_pending) {
    m_cache.m_shrink_pending = false;
    m_cache.evict_to_budget(/*must_finish=*/true);
  }
  bool const met = !m_cache.m_deferred_failure;
  m_cache.m_deferred_failure = false;
  m_cache.m_owner.store(std::thread::id());
  m_cache.m_mutex.unlock();
  m_locked = false;
  return met;
}

void Cache::allocate(unsigned long size) {
  // From the least recently used end; a line busy on another thread is
  // skipped, and the victim's eviction moves only the victim.
  CacheLineBase* victim = m_valid_tail;
  while (m_max_size.load() < m_charged + size) {
    if (!victim) {
      if (!m_valid_head) {
        std::string const warning = "Warning: Cached object (" + std::to_string(size) +
                                    ") larger than requested maximum cache size (" +
                                    std::to_string(m_max_size.load()) +
                                    "). Current Size = " + std::to_string(m_used_size.load()) + "\n";
        for (char const* ns : {"console", "cache"}) ik_out(WarningMessage, ns) << warning;
      }
      break;
    }
    CacheLineBase* const older = victim->m_prev;
    victim->invalidate();
    victim = older;
  }
  set_charged(m_charged + size);
  try {
    ik_out(DebugMessage, "cache") << usage_line("allocated", size, m_used_size.load(), m_max_size.load());
  } catch (...) {
    set_charged(m_charged - size);  // the caller generates nothing: leave nothing charged
    throw;
  }
}

void Cache::deallocate(unsigned long size) {
  set_charged(m_charged - size);
  ik_out(DebugMessage, "cache") << usage_line("deallocated", size, m_used_size.load(), m_max_size.load());
}

void Cache::unlink(CacheLineBase* line) {
  if (line->m_next) line->m_next->m_prev = line->m_prev;
  if (line->m_prev) line->m_prev->m_next = line->m_next;
}

void Cache::validate(CacheLineBase* line) {
  if (line == m_valid_head) return;
  if (line == m_valid_tail) m_valid_tail = line->m_prev;
  if (line == m_invalid_head) m_invalid_head = line->m_next;
  unlink(line);
  line->m_prev = nullptr;
  line->m_next = m_valid_head;
  if (m_valid_head) m_valid_head->m_prev = line;
  m_valid_head = line;
  if (!m_valid_tail) m_valid_tail = line;
}

void Cache::invalidate(CacheLineBase* line) {
  if (line == m_valid_head) m_valid_head = line->m_next;
  if (line == m_valid_tail) m_valid_tail = line->m_prev;
  unlink(line);
  line->m_prev = nullptr;
  line->m_next = m_invalid_head;
  if (m_invalid_head) m_invalid_head->m_prev = line;
  m_invalid_head = line;
}

void Cache::deprioritize(CacheLineBase* line) {
  if (line == m_valid_tail) return;
  if (line == m_valid_head) m_valid_head = line->m_next;
  unlink(line);
  line->m_next = nullptr;
  line->m_prev = m_valid_tail;
  m_valid_tail->m_next = line;
  m_valid_tail = line;
}

void Cache::remove(CacheLineBase* line) {
  if (line == m_valid_head) m_valid_head = line->m_next;
  if (line == m_valid_tail) m_valid_tail = line->m_prev;
  if (line == m_invalid_head) m_invalid_head = line->m_next;
  unlink(line);
  line->m_prev = nullptr;
  line->m_next = nullptr;
}

bool Cache::evict_to_budget(bool must_finish) {
  CacheLineBase* victim = m_valid_tail;
  while (m_charged > m_max_size.load() && victim) {
    CacheLineBase* const older = victim->m_prev;
    victim->invalidate(must_finish);
    victim = older;
  }
  return m_charged <= m_max_size.load() || m_valid_head;
}

Cache::Bytes Cache::generating_bytes() const {
  Bytes held = 0;
  for (CacheLineBase const* line = m_valid_head; line; line = line->m_next) held += line->size();
  return m_charged - held;
}

void Cache::set_charged(Bytes bytes) {
  m_charged = bytes;
  unsigned long const most = std::numeric_limits<unsigned long>::max();
  m_used_size.store(bytes > most ? most : static_cast<unsigned long>(bytes));
}

void Cache::resize(unsigned long max_size) {
  if (held_by_this_thread()) {
    // The outcome is the one the change would have had now: the valid lines
    // can all be evicted, so it fails only when the values being generated
    // at this moment exceed it. A budget lowered in the middle of a blend
    // must not fail it depending on which log line noticed the change.
    m_max_size.store(max_size);
    m_shrink_pending = true;
    if (generating_bytes() > max_size) m_deferred_failure = true;
    return;
  }
  Lock lock(*this);
  m_max_size.store(max_size);
  if (!evict_to_budget(/*must_finish=*/false))
    ik_throw(LogicErr() << "Cache is empty but has nonzero size!");
  lock.unlock();  // a change that arrived at a victim's log line, applied
}

namespace {

boost::once_flag system_cache_once = BOOST_ONCE_INIT;
std::atomic<Cache*> system_cache_ptr{nullptr};

void init_system_cache() {
  // Reading the budget may read the configuration file, whose budget then
  // lands in the settings (there is no cache to resize yet) and is read here.
  unsigned long budget = ik_settings().system_cache_size();
  std::unique_ptr<Cache> cache(new Cache(budget));
  Cache* created = cache.release();
  system_cache_ptr.store(created);
  // A change set on another thread while this one was creating the cache.
  unsigned long latest = ik_settings().system_cache_size();
  if (latest != budget) created->resize(latest);
}

}  // namespace

Cache& ik_system_cache() {
  boost::call_once(system_cache_once, init_system_cache);
  return *system_cache_ptr.load();
}

Cache* system_cache_if_created() { return system_cache_ptr.load(); }

}  // namespace ik
