// The generator cache: lazily generated values held in lines, charged against
// a soft byte budget and evicted least recently used first.
//
//   Cache::Handle<G> h = cache.insert(generator);  // nothing generated yet
//   V value = *h;                                  // generated on first use
//   boost::shared_ptr<V> held = h;                 // or co-own it, uncopied
//
// A generator G is copyable and offers `unsigned long size() const` (the bytes
// charged for its value) and `boost::shared_ptr<V> generate() const`.
//
// Threads. The cache and its handles may be shared by threads. There are two
// kinds of lock, both non-recursive: each line's own mutex and the cache's.
// The order is always a line's lock first, then the cache's: value(),
// deprioritize() and a line's destructor take them so. The one place that
// meets a line's lock with the cache's already held is eviction (allocate,
// resize, the release of a Lock), and it only tries that lock: a line whose
// lock is taken is in use on another thread, and eviction skips it, as the
// budget is soft. On one thread nothing is ever skipped: the only line locks
// held on the way into an eviction are those of lines that are generating,
// and those are not in the valid list. A handle's dereference copies the
// value while the line still holds it, so no thread reads a value that
// another has dropped.
#ifndef IK_CORE_CACHE_H
#define IK_CORE_CACHE_H

#include <ik/Core/Exception.h>
#include <ik/Core/Log.h>
#include <ik/Core/Stopwatch.h>
#include <ik/Core/Thread.h>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>

namespace ik {

class Cache : boost::noncopyable {
public:
  class CacheLineBase;
  template <class G> class CacheLine;
  template <class G> class Handle;

  explicit Cache(unsigned long max_size) : m_max_size(max_size) {}

  template <class G>
  Handle<G> insert(G const& generator);

  // Changes the budget, evicting least recently used lines until the charged
  // bytes fit. Fails with LogicErr when bytes that no valid line holds (a
  // value being generated) exceed the new budget. Called on a thread that
  // already holds the cache's mutex (from inside a log line), it stores the
  // budget and judges it at once, by the bytes being generated at that
  // moment, and evicts when that thread releases the mutex; a change that
  // fails then fails the cache call in progress (see Lock::unlock).
  void resize(unsigned long max_size);

  unsigned long max_size() const { return m_max_size.load(); }
  unsigned long used_size() const { return m_used_size.load(); }

  // The cache's mutex, as its lines and the operations below need it. Its
  // release also applies a budget change that arrived while it was held,
  // finishing every eviction whatever the victims' log lines throw.
  class Lock : boost::noncopyable {
  public:
    explicit Lock(Cache& cache);
    // Releases the mutex if unlock() has not; a deferred budget that could
    // not be met is left to the next charge, as a destructor must not throw.
    ~Lock();
    // Releases the mutex, then fails with LogicErr "Cache is empty but has
    // nonzero size!" when a budget change deferred meanwhile could not be
    // met: the bytes of values being generated exceeded it when it arrived.
    void unlock();

  private:
    bool release();  // whether every deferred budget could be met
    Cache& m_cache;
    bool m_locked = true;
  };

  // List and byte operations, called by lines with the mutex held (Lock).
  void allocate(unsigned long size);
  void deallocate(unsigned long size);
  void validate(CacheLineBase* line);
  void invalidate(CacheLineBase* line);
  void deprioritize(CacheLineBase* line);
  void remove(CacheLineBase* line);

  // Read-only views of the lists, for inspection (mutex held).
  CacheLineBase const* valid_head() const { return m_valid_head; }
  CacheLineBase const* valid_tail() const { return m_valid_tail; }
  CacheLineBase const* invalid_head() const { return m_invalid_head; }

private:
  static void unlink(CacheLineBase* line);
  // Mutex held: evicts from the least recently used end, skipping busy
  // lines, until the charged bytes fit. False when they still do not fit
  // and no valid line is left, only bytes of values being generated.
  bool evict_to_budget(bool must_finish);
  // Byte sums are counted in 128 bits: they can pass what an unsigned long
  // holds (a size saturated by a generator, while other values are
  // charged), and a wrapped sum would make a huge value look small.
  using Bytes = unsigned __int128;
  // Mutex held: the charged bytes that no valid line holds, those of the
  // values being generated.
  Bytes generating_bytes() const;
  void set_charged(Bytes bytes);
  bool held_by_this_thread() const { return m_owner.load() == std::this_thread::get_id(); }

  CacheLineBase* m_valid_head = nullptr;
  CacheLineBase* m_valid_tail = nullptr;
  CacheLineBase* m_invalid_head = nullptr;
  Bytes m_charged = 0;                        // guarded by m_mutex
  std::atomic<unsigned long> m_used_size{0};  // m_charged, saturated, for reading without the mutex
  std::atomic<unsigned long> m_max_size;
  Mutex m_mutex;
  std::atomic<std::thread::id> m_owner{};
  // A budget change deferred until the mutex is released, and whether one
  // such change could not be met when it arrived; guarded by m_mutex.
  bool m_shrink_pending = false;
  bool m_deferred_failure = false;
};

// The part of a line that the cache itself handles.
class Cache::CacheLineBase : boost::noncopyable {
public:
  CacheLineBase(Cache& cache, unsigned long size) : m_cache(cache), m_line_size(size) {}
  virtual ~CacheLineBase() = default;

  // Drops the value and releases its bytes; the cache evicts through it.
  // The caller holds the cache's mutex. A log line that fails leaves the
  // line as it was, unless must_finish (cleanup, where nothing may throw):
  // then the failure is dropped and the work still done.
  virtual void invalidate(bool must_finish = false) {
    (void)must_finish;
    m_cache.invalidate(this);
  }
  virtual unsigned long size() const { return m_line_size; }

  CacheLineBase const* prev() const { return m_prev; }
  CacheLineBase const* next() const { return m_next; }

protected:
  Cache& m_cache;

private:
  friend class Cache;
  CacheLineBase* m_prev = nullptr;
  CacheLineBase* m_next = nullptr;
  unsigned long const m_line_size;
};

template <class G>
class Cache::CacheLine : public CacheLineBase {
public:
  using value_type = typename decltype(std::declval<G const&>().generate())::element_type;

  CacheLine(Cache& cache, G const& generator)
      : CacheLineBase(cache, generator.size()), m_generator(generator) {
    log_line("Cache creating CacheLine ");
    Cache::Lock lock(m_cache);
    m_cache.invalidate(this);
  }

  ~CacheLine() override {
    Mutex::Lock lock(m_mutex);
    Cache::Lock cache_lock(m_cache);
    // The line must leave the lists and give its bytes back whatever its
    // log lines throw (exhausted memory): nothing may leave a destructor.
    drop_value(/*must_finish=*/true);
    try {
      log_line("Cache destroying CacheLine ");
    } catch (...) {
    }
    m_cache.remove(this);
  }

  // The value, generated first when absent; the line becomes the most
  // recently used. The pointer is copied while the line's lock is held, so
  // it stays good whatever another thread's eviction does to the line.
  boost::shared_ptr<value_type> value() {
    Mutex::Lock lock(m_mutex);
    if (!m_value) generate();
    Cache::Lock cache_lock(m_cache);
    m_cache.validate(this);
    return m_value;
  }

  bool valid() {
    Mutex::Lock lock(m_mutex);
    return bool(m_value);
  }

  void deprioritize() {
    Mutex::Lock lock(m_mutex);
    if (m_value) {
      Cache::Lock cache_lock(m_cache);
      m_cache.deprioritize(this);
    }
  }

  // The caller holds the cache's mutex, so the line's lock is only tried: a
  // line whose lock is taken is in use on another thread and stays as it is.
  void invalidate(bool must_finish = false) override {
    if (!m_mutex.try_lock()) return;
    std::lock_guard<Mutex> lock(m_mutex, std::adopt_lock);
    drop_value(must_finish);
  }

  unsigned long gen_count() const { return m_gen_count; }

  // The run-time type name of a pointer to this line type: it names the
  // generator kind in log lines and stopwatches.
  static char const* type_name() { return typeid(CacheLine*).name(); }

  std::string info() const {
    std::ostringstream os;
    os.exceptions(std::ios::badbit);  // exhausted memory raises; the text is never cut short
    os << type_name() << " " << static_cast<void const*>(this) << " (size "
       << static_cast<int>(size()) << ", gen count " << m_gen_count << ")";
    return os.str();
  }

private:
  // One of the line's log lines: the message, then info(). The line is
  // built whole before any of it reaches the log, so a failure to build it
  // raises with nothing written.
  void log_line(char const* message) const {
    std::string const line = message + info() + "\n";
    ik_out(DebugMessage, "cache") << line;
  }

  // A miss, with the line's lock held: charge the bytes, then generate.
  void generate() {
    ++m_gen_count;
    log_line("Cache generating CacheLine ");
    {
      Cache::Lock cache_lock(m_cache);
      m_cache.allocate(size());
      try {
        cache_lock.unlock();  // a budget change noticed meanwhile may fail here
      } catch (...) {
        give_back();
        throw;
      }
    }
    try {
      ScopedWatch watch(std::string("Cache ") + (m_gen_count == 1 ? "generating " : "regenerating ") +
                        type_name());
      m_value = m_generator.generate();
    } catch (...) {
      give_back();
      throw;
    }
  }

  // Returns the charge of a generation that did not happen: only valid and
  // generating lines count. The caller's exception is the one that matters.
  void give_back() {
    Cache::Lock cache_lock(m_cache);
    try {
      m_cache.deallocate(size());  // the bytes are released before its log line
    } catch (...) {
    }
  }

  // Both locks held. A log line that fails leaves the line as it was, unless
  // must_finish: then the line is invalidated and its bytes released anyway.
  void drop_value(bool must_finish) {
    if (!m_value) return;
    try {
      log_line("Cache invalidating CacheLine ");
    } catch (...) {
      if (!must_finish) throw;
    }
    m_cache.invalidate(this);
    boost::shared_ptr<value_type> dropped;  // destroyed after the release's log line
    dropped.swap(m_value);
    try {
      m_cache.deallocate(size());  // the bytes are released before its log line
    } catch (...) {
      if (!must_finish) throw;
    }
  }

  G const m_generator;
  boost::shared_ptr<value_type> m_value;
  Mutex m_mutex;
  unsigned long m_gen_count = 0;
};

// A shared handle to a line: handles are the only owners of lines.
template <class G>
class Cache::Handle {
public:
  using line_type = CacheLine<G>;
  using value_type = typename line_type::value_type;

  Handle() = default;
  explicit Handle(boost::shared_ptr<line_type> line) : m_line(std::move(line)) {}

  // A copy of the value, taken while the line holds it: a reference into
  // the line would dangle as soon as another thread evicted it, at any
  // moment after. Images share their pixels, so the copy is cheap.
  value_type operator*() const { return *checked().value(); }
  // The value's members, held for the whole expression.
  boost::shared_ptr<value_type> operator->() const { return checked().value(); }
  // Co-owns the value, which then outlives an eviction of the line.
  operator boost::shared_ptr<value_type>() const { return checked().value(); }

  bool valid() const { return checked().valid(); }
  void deprioritize() const { checked().deprioritize(); }
  unsigned long size() const { return checked().size(); }

  bool empty() const { return !m_line; }
  line_type const* line() const { return m_line.get(); }

private:
  line_type& checked() const {
    if (!m_line) ik_throw(NullPtrErr() << "Invalid cache handle!");
    return *m_line;
  }

  boost::shared_ptr<line_type> m_line;
};

template <class G>
Cache::Handle<G> Cache::insert(G const& generator) {
  boost::shared_ptr<CacheLine<G>> line(new CacheLine<G>(*this, generator));
  if (!line) ik_throw(NullPtrErr() << "Error creating new cache line!");
  return Handle<G>(line);
}

// The process-wide cache, created on first use with the budget from the
// settings, and never destroyed.
Cache& ik_system_cache();
// The system cache if it exists already, else null; creates nothing.
Cache* system_cache_if_created();

}  // namespace ik

#endif
