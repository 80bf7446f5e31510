// The cache when memory runs out in the middle of its work: while it writes
// its own log lines, and while a value is generated. A line's destruction
// and the evictions run as a lock is released must finish their work and
// throw nothing; elsewhere the failure leaves the cache call with nothing
// half done. Every line that reaches the log is whole.
#include <ik/Core/Cache.h>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <ostream>
#include <regex>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "../support/InChild.h"
#include "CacheConsistency.h"
#include "CountingGenerator.h"
#include "FailingAllocations.h"

using ik::Cache;
using core_test::AllocationsDisarmed;
using core_test::CountingGenerator;
using core_test::expect_consistent;

namespace {

using Handle = Cache::Handle<CountingGenerator>;

// A log sink on "cache" that calls a hook as each line starts, before the
// line is written, and keeps what it is given. It allocates nothing while it
// writes, so the hook can exhaust memory in the middle of the cache's work.
class CacheLogProbe {
public:
  // The index of the line (from 0) and the text it starts with.
  using Hook = std::function<void(std::size_t line, char const* text, std::size_t n)>;

  explicit CacheLogProbe(Hook hook)
      : m_stream(new Stream(std::move(hook))),
        m_sink(new ik::LogSink(m_stream, {ik::LogRule{ik::EveryMessage, "cache"}}, ik::LogSink::Plain)) {
    ik::ik_log().add_sink(m_sink);
  }
  ~CacheLogProbe() { ik::ik_log().remove_sink(m_sink); }
  CacheLogProbe(CacheLogProbe const&) = delete;
  CacheLogProbe& operator=(CacheLogProbe const&) = delete;

  // What the log was given; ask with memory to spare.
  std::string text() const { return std::string(m_stream->buf.kept, m_stream->buf.size); }
  std::size_t lines() const { return m_stream->buf.lines; }

private:
  struct Buf : std::streambuf {
    explicit Buf(Hook h) : hook(std::move(h)) {}
    int_type overflow(int_type ch) override {
      if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
      char const c = traits_type::to_char_type(ch);
      xsputn(&c, 1);
      return ch;
    }
    std::streamsize xsputn(char const* s, std::streamsize n) override {
      if (n <= 0) return n;
      if (line_start && hook) hook(lines, s, std::size_t(n));
      if (line_start) ++lines;
      std::size_t const kept_now = std::min(std::size_t(n), sizeof kept - size);
      std::memcpy(kept + size, s, kept_now);
      size += kept_now;
      line_start = s[n - 1] == '\n';
      return n;
    }
    Hook hook;
    bool line_start = true;
    std::size_t lines = 0;
    char kept[1 << 16];
    std::size_t size = 0;
  };
  struct Stream : std::ostream {
    explicit Stream(Hook hook) : std::ostream(nullptr), buf(std::move(hook)) { rdbuf(&buf); }
    Buf buf;
  };
  boost::shared_ptr<Stream> m_stream;
  boost::shared_ptr<ik::LogSink> m_sink;
};

struct Step {
  char const* prefix;
  std::function<void()> action;
};

// Runs each step once, in order, as a line that starts with its text starts.
CacheLogProbe::Hook at_lines_starting_with(std::vector<Step> steps) {
  auto next = std::make_shared<std::size_t>(0);
  return [steps = std::move(steps), next](std::size_t, char const* text, std::size_t n) {
    if (*next == steps.size()) return;
    std::size_t const length = std::strlen(steps[*next].prefix);
    if (length <= n && std::memcmp(steps[*next].prefix, text, length) == 0) steps[(*next)++].action();
  };
}

void exhaust_memory() { core_test::fail_allocations(true); }

// Whether every line the log was given is one of the cache's, whole: a line
// cut short by a failure would run into the next one or miss its end.
::testing::AssertionResult lines_are_whole(std::string const& text) {
  static std::regex const whole(
      "Cache (creating|generating|invalidating|destroying) CacheLine \\w+ 0x[0-9a-f]+ \\(size -?\\d+, gen count "
      "\\d+\\)|Cache (de)?allocated \\d+ bytes \\(\\d+ / \\d+ used\\)|Warning: Cached object \\(\\d+\\) larger than "
      "requested maximum cache size \\(\\d+\\)\\. Current Size = \\d+");
  if (!text.empty() && text.back() != '\n') return ::testing::AssertionFailure() << "the log ends mid-line: " << text;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!std::regex_match(line, whole)) return ::testing::AssertionFailure() << "a line is not whole: \"" << line << "\"";
  return ::testing::AssertionSuccess();
}

TEST(CacheFaults, DestructionFinishesWhateverItsLogLinesThrow) {
  // Memory runs out as this message of the destroyed valid line reaches the
  // log, and stays out.
  char const* const from[] = {"Cache invalidating CacheLine ", "Cache deallocated ", "Cache destroying CacheLine "};
  for (char const* prefix : from) {
    SCOPED_TRACE(prefix);
    Cache cache(100);
    auto doomed = std::make_unique<Handle>(cache.insert(CountingGenerator{30, 1}));
    Handle kept = cache.insert(CountingGenerator{20, 2});
    **doomed;
    *kept;
    {
      CacheLogProbe log(at_lines_starting_with({{prefix, exhaust_memory}}));
      {
        AllocationsDisarmed disarm;
        doomed.reset();  // throws nothing, or the process ends here
      }
      EXPECT_TRUE(lines_are_whole(log.text()));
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
    CacheLogProbe log(at_lines_starting_with(
        {{"Cache destroying CacheLine ", [&cache] { cache.resize(0); }}, {"Cache invalidating CacheLine ", exhaust_memory}}));
    {
      AllocationsDisarmed disarm;
      never_used.reset();
    }
    EXPECT_TRUE(lines_are_whole(log.text()));
  }
  EXPECT_EQ(cache.max_size(), 0u);
  for (Handle const& line : lines) EXPECT_FALSE(line.valid());
  expect_consistent(cache, 3);
  EXPECT_EQ(cache.used_size(), 0u);
}

// A 40-byte value (200 for the over-budget row) is generated under a budget
// of 100 while a 70-byte line is valid, so the generation evicts that line.
TEST(CacheFaults, AFailedLogLineInAGenerationLeavesNothingCharged) {
  struct Case {
    char const* name;
    char const* after;  // memory runs out once this line reaches the log; null: before the access
    unsigned long new_size;
    bool victim_stays_valid;
  };
  Case const cases[] = {
      {"the generating line", nullptr, 40, true},
      {"the victim's eviction", "Cache generating CacheLine ", 40, true},
      {"the release of the victim's bytes", "Cache invalidating CacheLine ", 40, false},
      {"the allocation line after the over-budget warning", "Warning: Cached object", 200, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Cache cache(100);
    Handle victim = cache.insert(CountingGenerator{70, 1});
    *victim;
    Handle fresh = cache.insert(CountingGenerator{c.new_size, 2});
    {
      CacheLogProbe log(c.after ? at_lines_starting_with({{c.after, exhaust_memory}}) : CacheLogProbe::Hook());
      {
        AllocationsDisarmed disarm;
        if (!c.after) exhaust_memory();
        EXPECT_THROW(*fresh, std::bad_alloc);
      }
      EXPECT_TRUE(lines_are_whole(log.text()));
    }
    EXPECT_FALSE(fresh.valid());
    EXPECT_EQ(victim.valid(), c.victim_stays_valid);
    expect_consistent(cache, 2);
    EXPECT_EQ((*fresh)[0], 2);  // the next try generates
    expect_consistent(cache, 2);
  }
}

// Memory runs out as each line of a generation that evicts starts, in turn,
// and at its very start: whatever the access does, the cache stays
// consistent, the log holds whole lines, and the next access works.
TEST(CacheFaults, MemoryRunningOutAtAnyLineOfAGeneration) {
  // Returns how many lines reached the log.
  auto const run = [](std::size_t exhaust_at) {
    Cache cache(100);
    Handle older = cache.insert(CountingGenerator{30, 1});
    Handle victim = cache.insert(CountingGenerator{50, 2});
    *victim;
    *older;  // the 50-byte line is the least recently used
    Handle fresh = cache.insert(CountingGenerator{40, 3});
    bool generated = false;
    std::size_t lines = 0;
    {
      CacheLogProbe log([exhaust_at](std::size_t line, char const*, std::size_t) {
        if (line + 1 == exhaust_at) exhaust_memory();
      });
      {
        AllocationsDisarmed disarm;
        if (exhaust_at == 0) exhaust_memory();
        try {
          boost::shared_ptr<std::vector<int>> value = fresh;
          generated = true;
        } catch (std::bad_alloc const&) {
        }
      }
      lines = log.lines();
      EXPECT_TRUE(lines_are_whole(log.text()));
    }
    EXPECT_EQ(fresh.valid(), generated);
    EXPECT_TRUE(older.valid());
    expect_consistent(cache, 3);
    EXPECT_EQ((*fresh)[0], 3);
    expect_consistent(cache, 3);
    return lines;
  };
  std::size_t const lines = run(std::size_t(-1));  // memory to spare: how many lines there are
  ASSERT_GE(lines, 4u);                              // generating, invalidating, deallocated, allocated
  for (std::size_t k = 0; k <= lines; ++k) {
    SCOPED_TRACE("memory runs out at line " + std::to_string(k) + " of " + std::to_string(lines));
    run(k);
  }
}

// A generation that runs out of memory: from its `fail_at`-th call on, its
// generator exhausts memory and then throws bad_alloc or returns its value.
// Each Kind is a generator kind of its own, so its stopwatches are new.
template <int Kind>
struct ExhaustingGenerator {
  bool throws;
  int fail_at;
  std::shared_ptr<int> calls = std::make_shared<int>(0);

  unsigned long size() const { return 16; }
  boost::shared_ptr<int> generate() const {
    auto value = boost::make_shared<int>(++*calls);
    if (*calls < fail_at) return value;
    exhaust_memory();
    if (throws) throw std::bad_alloc();
    return value;
  }
};

// Runs the generations in a child (the process used to end in terminate,
// as the stopwatch's entry was made when it stopped) and reports how the
// last one ended.
template <int Kind>
std::string exhausted_generation(bool throws, int fail_at) {
  using G = ExhaustingGenerator<Kind>;
  Cache cache(100);
  Cache::Handle<G> handle = cache.insert(G{throws, fail_at});
  bool threw = false;
  for (int call = 1; call <= fail_at; ++call) {
    if (call > 1) {
      cache.resize(0);  // evicts the value, so the next access regenerates it
      cache.resize(100);
    }
    AllocationsDisarmed disarm;
    try {
      boost::shared_ptr<int> value = handle;
    } catch (std::bad_alloc const&) {
      threw = true;
    }
  }
  std::string const watch =
      std::string("Cache ") + (fail_at == 1 ? "generating " : "regenerating ") + typeid(Cache::CacheLine<G>*).name();
  return std::string(threw ? "bad_alloc" : "value") + ", charged " + std::to_string(cache.used_size()) +
         ", valid " + std::to_string(handle.valid()) + ", watch stopped " +
         std::to_string(ik::stopwatch_get(watch).count);
}

TEST(CacheFaults, MemoryRunningOutInAGenerationStopsItsStopwatch) {
  struct Case {
    char const* name;
    std::function<std::string()> run;
    char const* outcome;
  };
  Case const cases[] = {
      {"first generation throws", [] { return exhausted_generation<1>(true, 1); },
       "bad_alloc, charged 0, valid 0, watch stopped 1"},
      {"regeneration throws", [] { return exhausted_generation<2>(true, 2); },
       "bad_alloc, charged 0, valid 0, watch stopped 1"},
      {"first generation returns", [] { return exhausted_generation<3>(false, 1); },
       "value, charged 16, valid 1, watch stopped 1"},
      {"regeneration returns", [] { return exhausted_generation<4>(false, 2); },
       "value, charged 16, valid 1, watch stopped 1"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing_support::in_child(c.run), std::optional<std::string>(c.outcome));
  }
}

}  // namespace
