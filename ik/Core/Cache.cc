#include <ik/Core/Cache.h>
#include <ik/Core/Settings.h>

#include <boost/thread/once.hpp>
#include <memory>

namespace ik {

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
  // lock that thread holds.
  bool met = true;
  while (m_cache.m_shrink_pending) {
    m_cache.m_shrink_pending = false;
    met = m_cache.evict_to_budget(/*must_finish=*/true);
  }
  m_cache.m_owner.store(std::thread::id());
  m_cache.m_mutex.unlock();
  m_locked = false;
  return met;
}

void Cache::allocate(unsigned long size) {
  // From the least recently used end; a line busy on another thread is
  // skipped, and the victim's eviction moves only the victim.
  CacheLineBase* victim = m_valid_tail;
  while (m_max_size.load() < m_used_size.load() + size) {
    if (!victim) {
      if (!m_valid_head)
        for (char const* ns : {"console", "cache"})
          ik_out(WarningMessage, ns) << "Warning: Cached object (" << size
                                     << ") larger than requested maximum cache size ("
                                     << m_max_size.load() << "). Current Size = " << m_used_size.load()
                                     << "\n";
      break;
    }
    CacheLineBase* const older = victim->m_prev;
    victim->evict(/*must_finish=*/false);
    victim = older;
  }
  m_used_size += size;
  try {
    ik_out(DebugMessage, "cache") << "Cache allocated " << size << " bytes (" << m_used_size.load()
                                  << " / " << m_max_size.load() << " used)"
                                  << "\n";
  } catch (...) {
    m_used_size -= size;  // the caller generates nothing: leave nothing charged
    throw;
  }
}

void Cache::deallocate(unsigned long size) {
  m_used_size -= size;
  ik_out(DebugMessage, "cache") << "Cache deallocated " << size << " bytes ("
                                << m_used_size.load() << " / " << m_max_size.load() << " used)"
                                << "\n";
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
  while (m_used_size.load() > m_max_size.load() && victim) {
    CacheLineBase* const older = victim->m_prev;
    victim->evict(must_finish);
    victim = older;
  }
  return m_used_size.load() <= m_max_size.load() || m_valid_head;
}

void Cache::resize(unsigned long max_size) {
  if (held_by_this_thread()) {
    m_max_size.store(max_size);
    m_shrink_pending = true;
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
