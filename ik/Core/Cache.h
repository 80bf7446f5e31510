// The generator cache: lazily generated values held in lines, charged against
// a soft byte budget and evicted least recently used first.
//
//   Cache::Handle<G> h = cache.insert(generator);  // nothing generated yet
//   V& value = *h;                                 // generated on first use
//
// A generator G is copyable and offers `unsigned long size() const` (the bytes
// charged for its value) and `boost::shared_ptr<V> generate() const`.
#ifndef IK_CORE_CACHE_H
#define IK_CORE_CACHE_H

#include <ik/Core/Exception.h>
#include <ik/Core/Log.h>
#include <ik/Core/Stopwatch.h>
#include <ik/Core/Thread.h>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <atomic>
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
  // budget at once and evicts when that thread releases the mutex.
  void resize(unsigned long max_size);

  unsigned long max_size() const { return m_max_size.load(); }
  unsigned long used_size() const { return m_used_size.load(); }

  // The cache's mutex, as its lines and the operations below need it. The
  // lock also applies a budget change that arrived while it was held.
  class Lock : boost::noncopyable {
  public:
    explicit Lock(Cache& cache);
    ~Lock();

  private:
    Cache& m_cache;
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
  void evict_to_budget();  // mutex held; stops when nothing valid is left
  bool held_by_this_thread() const { return m_owner.load() == std::this_thread::get_id(); }

  CacheLineBase* m_valid_head = nullptr;
  CacheLineBase* m_valid_tail = nullptr;
  CacheLineBase* m_invalid_head = nullptr;
  std::atomic<unsigned long> m_used_size{0};
  std::atomic<unsigned long> m_max_size;
  Mutex m_mutex;
  std::atomic<std::thread::id> m_owner{};
  bool m_shrink_pending = false;  // guarded by m_mutex
};

// The part of a line that the cache itself handles.
class Cache::CacheLineBase : boost::noncopyable {
public:
  CacheLineBase(Cache& cache, unsigned long size) : m_cache(cache), m_line_size(size) {}
  virtual ~CacheLineBase() = default;

  // Eviction: drops the value and releases its bytes. The caller holds the
  // cache's mutex.
  virtual void invalidate() { m_cache.invalidate(this); }
  unsigned long size() const { return m_line_size; }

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
    ik_out(DebugMessage, "cache") << "Cache creating CacheLine " << info() << "\n";
    Cache::Lock lock(m_cache);
    m_cache.invalidate(this);
  }

  ~CacheLine() override {
    Cache::Lock lock(m_cache);
    CacheLine::invalidate();
    ik_out(DebugMessage, "cache") << "Cache destroying CacheLine " << info() << "\n";
    m_cache.remove(this);
  }

  // The value, generated first when absent; the line becomes the most
  // recently used. The reference stays good until the line is next
  // invalidated: keep a copy of the pointer to hold the value longer.
  boost::shared_ptr<value_type> const& value() {
    {
      Mutex::Lock lock(m_mutex);
      if (!m_value) {
        ++m_gen_count;
        ik_out(DebugMessage, "cache") << "Cache generating CacheLine " << info() << "\n";
        {
          Cache::Lock cache_lock(m_cache);
          m_cache.allocate(size());
        }
        try {
          ScopedWatch watch(std::string("Cache ") + (m_gen_count == 1 ? "generating " : "regenerating ") +
                            type_name());
          m_value = m_generator.generate();
        } catch (...) {
          // Give the charge back: only valid and generating lines count.
          Cache::Lock cache_lock(m_cache);
          m_cache.deallocate(size());
          throw;
        }
      }
      Cache::Lock cache_lock(m_cache);
      m_cache.validate(this);
    }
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

  void invalidate() override {
    Mutex::Lock lock(m_mutex);
    if (m_value) {
      ik_out(DebugMessage, "cache") << "Cache invalidating CacheLine " << info() << "\n";
      m_cache.invalidate(this);
      m_cache.deallocate(size());
      m_value.reset();
    }
  }

  unsigned long gen_count() const { return m_gen_count; }

  // The run-time type name of a pointer to this line type: it names the
  // generator kind in log lines and stopwatches.
  static char const* type_name() { return typeid(CacheLine*).name(); }

  std::string info() const {
    std::ostringstream os;
    os << type_name() << " " << static_cast<void const*>(this) << " (size "
       << static_cast<int>(size()) << ", gen count " << m_gen_count << ")";
    return os.str();
  }

private:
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

  value_type& operator*() const { return *checked().value(); }
  value_type* operator->() const { return checked().value().get(); }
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
