// The cache when its own log lines fail for exhausted memory: a line's
// destruction and the evictions run while a lock is released must finish
// their work and throw nothing; elsewhere the failure leaves the cache call
// with nothing half done.
#include <ik/Core/Cache.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <ostream>
#include <streambuf>
#include <vector>

#include "CacheConsistency.h"
#include "CountingGenerator.h"
#include "FailingAllocations.h"

using ik::Cache;
using core_test::AllocationsDisarmed;
using core_test::CountingGenerator;
using core_test::expect_consistent;

namespace {

using Handle = Cache::Handle<CountingGenerator>;

// A log sink on "cache" that runs an action when a message starts with a
// given text, each action once. It allocates nothing while it writes.
class ScriptedCacheLog {
public:
  struct Step {
    char const* prefix;
    std::function<void()> action;
  };
  explicit ScriptedCacheLog(std::vector<Step> steps)
      : m_stream(new Stream(std::move(steps))),
        m_sink(new ik::LogSink(m_stream, {ik::LogRule{ik::EveryMessage, "cache"}}, ik::LogSink::Plain)) {
    ik::ik_log().add_sink(m_sink);
  }
  ~ScriptedCacheLog() { ik::ik_log().remove_sink(m_sink); }
  ScriptedCacheLog(ScriptedCacheLog const&) = delete;
  ScriptedCacheLog& operator=(ScriptedCacheLog const&) = delete;

private:
  class Buf : public std::streambuf {
  public:
    explicit Buf(std::vector<Step> steps) : m_steps(std::move(steps)) {}

  protected:
    int_type overflow(int_type ch) override {
      if (!traits_type::eq_int_type(ch, traits_type::eof())) m_line_start = ch == '\n';
      return traits_type::not_eof(ch);
    }
    std::streamsize xsputn(char const* s, std::streamsize n) override {
      if (m_line_start && m_next < m_steps.size()) {
        char const* const prefix = m_steps[m_next].prefix;
        std::size_t const length = std::strlen(prefix);
        if (std::streamsize(length) <= n && std::memcmp(prefix, s, length) == 0) m_steps[m_next++].action();
      }
      if (n > 0) m_line_start = s[n - 1] == '\n';
      return n;
    }

  private:
    std::vector<Step> m_steps;
    std::size_t m_next = 0;
    bool m_line_start = true;
  };
  struct Stream : std::ostream {
    explicit Stream(std::vector<Step> steps) : std::ostream(nullptr), buf(std::move(steps)) { rdbuf(&buf); }
    Buf buf;
  };
  boost::shared_ptr<Stream> m_stream;
  boost::shared_ptr<ik::LogSink> m_sink;
};

void exhaust_memory() { core_test::fail_allocations(true); }

TEST(CacheFaults, DestructionFinishesWhateverItsLogLinesThrow) {
  // Memory runs out from this message of the destroyed valid line on.
  char const* const from[] = {"Cache invalidating CacheLine ", "Cache deallocated ", "Cache destroying CacheLine "};
  for (char const* prefix : from) {
    SCOPED_TRACE(prefix);
    Cache cache(100);
    auto doomed = std::make_unique<Handle>(cache.insert(CountingGenerator{30, 1}));
    Handle kept = cache.insert(CountingGenerator{20, 2});
    **doomed;
    *kept;
    {
      ScriptedCacheLog log({{prefix, exhaust_memory}});
      AllocationsDisarmed disarm;
      doomed.reset();  // throws nothing, or the process ends here
    }
    expect_consistent(cache, 1);
    EXPECT_EQ(cache.used_size(), 20u);
    EXPECT_TRUE(kept.valid());
    Handle next = cache.insert(CountingGenerator{40, 3});
    EXPECT_EQ((*next)[0], 3);
    expect_consistent(cache, 2);
  }
}

TEST(CacheFaults, EvictionAtALocksReleaseFinishesWhateverTheVictimsLogLinesThrow) {
  Cache cache(100);
  std::vector<Handle> lines;
  for (int i = 0; i < 3; ++i) {
    lines.push_back(cache.insert(CountingGenerator{30, i}));
    *lines.back();
  }
  auto never_used = std::make_unique<Handle>(cache.insert(CountingGenerator{10, 9}));
  {
    // The budget drops to 0 while the unused line is destroyed, under the
    // cache's mutex: the evictions run when the destructor releases it.
    ScriptedCacheLog log({{"Cache destroying CacheLine ", [&cache] { cache.resize(0); }},
                          {"Cache invalidating CacheLine ", exhaust_memory}});
    AllocationsDisarmed disarm;
    never_used.reset();
  }
  EXPECT_EQ(cache.max_size(), 0u);
  for (Handle const& line : lines) EXPECT_FALSE(line.valid());
  expect_consistent(cache, 3);
  EXPECT_EQ(cache.used_size(), 0u);
}

TEST(CacheFaults, AFailedLogLineInAGenerationLeavesNothingCharged) {
  struct Case {
    char const* name;
    char const* from;  // memory runs out from this message on
    unsigned long new_size;
    bool victim_stays_valid;
  };
  Case const cases[] = {
      {"the generating line", "Cache generating CacheLine ", 40, true},
      {"the victim's eviction", "Cache invalidating CacheLine ", 40, false},
      {"the allocation line after the over-budget warning", "Warning: Cached object", 200, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Cache cache(100);
    Handle victim = cache.insert(CountingGenerator{70, 1});
    *victim;
    Handle fresh = cache.insert(CountingGenerator{c.new_size, 2});
    {
      ScriptedCacheLog log({{c.from, exhaust_memory}});
      AllocationsDisarmed disarm;
      EXPECT_THROW(*fresh, std::bad_alloc);
    }
    EXPECT_FALSE(fresh.valid());
    EXPECT_EQ(victim.valid(), c.victim_stays_valid);
    expect_consistent(cache, 2);
    EXPECT_EQ((*fresh)[0], 2);  // the next try generates
    expect_consistent(cache, 2);
  }
}

}  // namespace
