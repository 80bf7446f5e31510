// Cache lines: lazy generation, eviction and regeneration, the byte charge,
// the log lines and the description, with small generators.
#include <ik/Core/Cache.h>
#include <ik/Core/Stopwatch.h>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <memory>
#include <typeinfo>
#include <vector>

#include "../support/LogCapture.h"
#include "CountingGenerator.h"

using ik::Cache;
using testing_support::LogCapture;

namespace {

using core_test::CountingGenerator;
using CountingLine = Cache::CacheLine<CountingGenerator>;

// Fails its first `failures` generations with an IOErr.
struct ThrowingGenerator {
  // The charge reported to the cache, chosen freely by each test; it has no tie to the size of the
  // int that generate() returns.
  unsigned long bytes;
  // Shared so that every copy of the generator counts down the same number; the pointer also lets
  // the const generate() change it.
  std::shared_ptr<int> failures;

  unsigned long size() const { return bytes; }
  boost::shared_ptr<int> generate() const {
    if (*failures > 0) {
      // Counted down before the throw, so a later attempt gets through: with 1 failure the first
      // call throws and the second returns 7.
      --*failures;
      ik_throw(ik::IOErr() << "source unreadable");
    }
    return boost::make_shared<int>(7);
  }
};

// Reads another line through its handle and pushes it to the eviction end,
// the way the compositor's derived generators use their source line.
struct ReadingGenerator {
  unsigned long bytes;
  Cache::Handle<CountingGenerator> source;

  unsigned long size() const { return bytes; }
  boost::shared_ptr<int> generate() const {
    // This runs inside the reader's own generation, when the reader is already charged but not yet
    // valid. Reading the source may generate it too, and that nested charge can evict other lines.
    int first = (*source)[0];
    // Has an effect only because the read above has just made the source valid; deprioritizing an
    // invalid line changes no list.
    source.deprioritize();
    return boost::make_shared<int>(first + 1);
  }
};

using Lines = std::vector<Cache::CacheLineBase const*>;

// Lists the valid lines from most to least recently used, so back() is the next victim, and checks
// the tail pointer on the way. The walk takes no lock, so no other thread may be using the cache.
Lines valid_list(Cache const& cache) {
  Lines out;
  for (auto* line = cache.valid_head(); line; line = line->next()) out.push_back(line);
  EXPECT_EQ(out.empty() ? nullptr : out.back(), cache.valid_tail());
  return out;
}

Lines invalid_list(Cache const& cache) {
  Lines out;
  for (auto* line = cache.invalid_head(); line; line = line->next()) out.push_back(line);
  return out;
}

template <class G>
std::string watch_name(char const* kind) {
  // Nothing is put between kind and the type name, so callers must pass the trailing space, as in
  // "generating ".
  return std::string("Cache ") + kind + typeid(Cache::CacheLine<G>*).name();
}

template <class G>
unsigned long watch_count(char const* kind) {
  // The name holds the kind and the line type but no cache or address, so all lines of one type
  // share a count. Tests therefore compare against a count read beforehand, not against zero.
  return ik::stopwatch_get(watch_name<G>(kind)).count;
}

TEST(CacheLine, NewLineIsInvalidAndUncharged) {
  // Here and in the other tests the cache is declared before its lines, so it is destroyed after
  // them; a line's destructor still changes the cache's lists and charge.
  Cache cache(100);
  CountingGenerator gen{40, 1};
  // Started before the line is built, because the constructor writes the message checked at the
  // end.
  LogCapture log("cache");
  CountingLine line(cache, gen);

  EXPECT_FALSE(line.valid());
  EXPECT_EQ(invalid_list(cache), (Lines{&line}));
  EXPECT_TRUE(valid_list(cache).empty());
  EXPECT_EQ(cache.used_size(), 0u);
  EXPECT_EQ(*gen.calls, 0);
  EXPECT_EQ(line.gen_count(), 0u);
  std::string const info = line.info();
  std::string const tail = "(size 40, gen count 0)";
  ASSERT_GE(info.size(), tail.size());
  EXPECT_EQ(info.substr(info.size() - tail.size()), tail);
  EXPECT_EQ(log.text(), "Cache creating CacheLine " + info + "\n");
}

TEST(CacheLine, DescriptionNamesThePointerTypeAndAddress) {
  Cache cache(100);
  CountingLine counting(cache, CountingGenerator{40, 1});
  Cache::CacheLine<ThrowingGenerator> throwing(cache,
                                               ThrowingGenerator{8, std::make_shared<int>(0)});

  // The name of the pointer type ("P..."), not of the line class itself.
  std::string const name = typeid(CountingLine*).name();
  EXPECT_EQ(name.rfind("PN2ik5Cache9CacheLineI", 0), 0u) << name;
  EXPECT_EQ(CountingLine::type_name(), name);
  std::ostringstream address;
  address << static_cast<void const*>(&counting);
  EXPECT_EQ(counting.info(), name + " " + address.str() + " (size 40, gen count 0)");
  EXPECT_EQ(throwing.info().rfind(typeid(Cache::CacheLine<ThrowingGenerator>*).name(), 0), 0u);
}

TEST(CacheLine, DescriptionShowsTheSizeAsSigned32Bit) {
  struct Case {
    unsigned long size;
    char const* shown;
  };
  // Sizes from 2^31 up wrap by 2^32: 3000000000 - 4294967296 = -1294967296. They may exceed the
  // budget of 100 freely, since no value is generated and nothing is charged.
  for (Case c : {Case{2147483647UL, "2147483647"}, Case{2147483648UL, "-2147483648"},
                 Case{3000000000UL, "-1294967296"}, Case{4294967295UL, "-1"}}) {
    Cache cache(100);
    CountingLine line(cache, CountingGenerator{c.size, 0});
    std::string const tail = std::string("(size ") + c.shown + ", gen count 0)";
    std::string const info = line.info();
    EXPECT_EQ(info.substr(info.size() - tail.size()), tail) << c.size;
  }
}

TEST(CacheLine, FirstValueGeneratesOnceSecondIsAHit) {
  Cache cache(100);
  CountingGenerator other_gen{10, 0}, gen{30, 5};
  CountingLine other(cache, other_gen), line(cache, gen);
  // Gives the valid list a second line, so that changes of order show, and 10 bytes of earlier
  // charge. It comes before the counts are read so that its own generation stays out of the
  // differences.
  other.value();
  unsigned long const generating = watch_count<CountingGenerator>("generating ");
  unsigned long const regenerating = watch_count<CountingGenerator>("regenerating ");

  LogCapture log("cache");
  EXPECT_EQ(*line.value(), std::vector<int>(4, 5));
  EXPECT_EQ(*gen.calls, 1);
  EXPECT_EQ(line.gen_count(), 1u);
  EXPECT_TRUE(line.valid());
  EXPECT_EQ(cache.used_size(), 40u);
  EXPECT_EQ(valid_list(cache), (Lines{&line, &other}));
  EXPECT_EQ(watch_count<CountingGenerator>("generating "), generating + 1);
  EXPECT_EQ(watch_count<CountingGenerator>("regenerating "), regenerating);
  // info() is read after the call and says gen count 1, so the match also requires the count to
  // rise before the message is written.
  EXPECT_EQ(log.text(), "Cache generating CacheLine " + line.info() +
                            "\n"
                            "Cache allocated 30 bytes (40 / 100 used)\n");

  // A hit: no generator, no log line, no charge; only the recency changes.
  other.value();
  // Puts the line at the back first; if it were already in front, the hit's move to the front
  // could not be seen.
  ASSERT_EQ(valid_list(cache), (Lines{&other, &line}));
  LogCapture everything("*");
  EXPECT_EQ(*line.value(), std::vector<int>(4, 5));
  EXPECT_EQ(*gen.calls, 1);
  EXPECT_EQ(line.gen_count(), 1u);
  EXPECT_EQ(cache.used_size(), 40u);
  EXPECT_EQ(valid_list(cache), (Lines{&line, &other}));
  EXPECT_EQ(everything.text(), "");
  EXPECT_EQ(watch_count<CountingGenerator>("generating "), generating + 1);
}

TEST(CacheLine, EvictedLineRegenerates) {
  Cache cache(50);
  CountingGenerator gen_a{30, 1}, gen_b{30, 2};
  CountingLine a(cache, gen_a), b(cache, gen_b);
  a.value();
  unsigned long const generating = watch_count<CountingGenerator>("generating ");
  unsigned long const regenerating = watch_count<CountingGenerator>("regenerating ");

  // 30 + 30 = 60 exceeds the budget of 50.
  b.value();  // does not fit beside a: a is evicted
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(cache.used_size(), 30u);
  // Regenerating a needs the same room again, so this call evicts b in turn.
  EXPECT_EQ(*a.value(), std::vector<int>(4, 1));
  EXPECT_EQ(*gen_a.calls, 2);
  EXPECT_EQ(a.gen_count(), 2u);
  EXPECT_FALSE(b.valid());
  EXPECT_EQ(watch_count<CountingGenerator>("generating "), generating + 1);  // b's first
  EXPECT_EQ(watch_count<CountingGenerator>("regenerating "), regenerating + 1);
  EXPECT_EQ(a.info().substr(a.info().size() - 12), "gen count 2)");
}

TEST(CacheLine, InvalidateReleasesOnlyOnce) {
  Cache cache(100);
  CountingLine line(cache, CountingGenerator{30, 0});
  {
    LogCapture log("cache");
    // Calls to invalidate() are made with the cache's lock held, unlike value() and
    // deprioritize(), which are called without it.
    Cache::Lock lock(cache);
    line.invalidate();  // nothing to drop
    EXPECT_EQ(log.text(), "");
  }
  EXPECT_EQ(invalid_list(cache), (Lines{&line}));

  line.value();
  std::string const info = line.info();
  LogCapture log("cache");
  {
    Cache::Lock lock(cache);
    line.invalidate();
    // Must find the line already invalid: a second release would add another pair of messages to
    // the log.
    line.invalidate();
  }
  EXPECT_FALSE(line.valid());
  EXPECT_EQ(cache.used_size(), 0u);
  EXPECT_EQ(invalid_list(cache), (Lines{&line}));
  EXPECT_TRUE(valid_list(cache).empty());
  EXPECT_EQ(log.text(), "Cache invalidating CacheLine " + info +
                            "\n"
                            "Cache deallocated 30 bytes (0 / 100 used)\n");
}

TEST(CacheLine, DeprioritizeMakesAValidLineTheNextVictim) {
  // Exactly three lines of 30 fit, so generating the fourth must evict one and only one.
  Cache cache(90);
  CountingGenerator gen_a{30, 1};
  CountingLine a(cache, gen_a), b(cache, CountingGenerator{30, 2}),
      c(cache, CountingGenerator{30, 3}), d(cache, CountingGenerator{30, 4});
  a.value();
  b.value();
  c.value();
  ASSERT_EQ(valid_list(cache), (Lines{&c, &b, &a}));
  Lines const invalid = invalid_list(cache);

  d.deprioritize();  // invalid: no list changes
  EXPECT_EQ(valid_list(cache), (Lines{&c, &b, &a}));
  EXPECT_EQ(invalid_list(cache), invalid);

  c.deprioritize();
  EXPECT_EQ(valid_list(cache), (Lines{&b, &a, &c}));
  d.value();  // needs room for one line: c goes, not a
  EXPECT_FALSE(c.valid());
  EXPECT_TRUE(a.valid());
  EXPECT_EQ(valid_list(cache), (Lines{&d, &b, &a}));
  // Still one call, so a was kept throughout and not dropped and generated again.
  EXPECT_EQ(*gen_a.calls, 1);
}

TEST(CacheLine, DestructionLogsAndReleases) {
  Cache cache(100);
  {
    auto line = std::make_unique<CountingLine>(cache, CountingGenerator{30, 0});
    line->value();
    // Copied while the line exists. Its gen count of 1 must appear in both messages, as
    // invalidating does not reset the count.
    std::string const info = line->info();
    LogCapture log("cache");
    line.reset();
    EXPECT_EQ(log.text(), "Cache invalidating CacheLine " + info +
                              "\n"
                              "Cache deallocated 30 bytes (0 / 100 used)\n"
                              "Cache destroying CacheLine " +
                              info + "\n");
    EXPECT_EQ(cache.used_size(), 0u);
    EXPECT_EQ(cache.valid_head(), nullptr);
    EXPECT_EQ(cache.invalid_head(), nullptr);
  }
  {
    CountingLine keep(cache, CountingGenerator{10, 0});
    keep.value();
    auto line = std::make_unique<CountingLine>(cache, CountingGenerator{30, 0});
    std::string const info = line->info();
    LogCapture log("cache");
    line.reset();
    // A line that never had a value has no charge to give back, so only the last message appears
    // and the 10 bytes of the other line stay.
    EXPECT_EQ(log.text(), "Cache destroying CacheLine " + info + "\n");
    EXPECT_EQ(cache.used_size(), 10u);
    EXPECT_EQ(valid_list(cache), (Lines{&keep}));
    EXPECT_EQ(cache.invalid_head(), nullptr);
  }
}

TEST(CacheLine, SharedValueOutlivesEvictionAndDestruction) {
  Cache cache(100);
  auto line = std::make_unique<CountingLine>(cache, CountingGenerator{30, 9});
  boost::shared_ptr<std::vector<int>> kept = line->value();
  // With no generation under way, all charged bytes belong to valid lines, so shrinking to zero
  // evicts them and does not throw.
  cache.resize(0);
  EXPECT_FALSE(line->valid());
  EXPECT_EQ(cache.used_size(), 0u);  // a held value is no longer counted
  EXPECT_EQ(*kept, std::vector<int>(4, 9));
  line.reset();
  EXPECT_EQ(*kept, std::vector<int>(4, 9));
  // The test's pointer is the last owner: eviction and destruction have left no reference behind
  // in the cache or the line.
  EXPECT_EQ(kept.use_count(), 1);
}

TEST(CacheLine, ThrowingGenerateLeavesLineInvalidAndGivesTheChargeBack) {
  Cache cache(100);
  CountingLine other(cache, CountingGenerator{30, 0});
  // Leaves 30 bytes charged, so giving back too much after the failure would show as well as
  // giving back too little.
  other.value();
  auto failures = std::make_shared<int>(1);
  Cache::CacheLine<ThrowingGenerator> line(cache, ThrowingGenerator{40, failures});
  unsigned long const regenerating = watch_count<ThrowingGenerator>("regenerating ");

  try {
    line.value();
    FAIL() << "value() should pass the generator's failure on";
  } catch (ik::IOErr const& e) {
    EXPECT_STREQ(e.what(), "source unreadable");
  }
  EXPECT_FALSE(line.valid());
  // The failed attempt counts as a generation, which is why the retry below is timed as
  // "regenerating " although no value was ever produced.
  EXPECT_EQ(line.gen_count(), 1u);
  EXPECT_EQ(cache.used_size(), 30u);  // the failed generation's bytes are returned
  EXPECT_EQ(valid_list(cache), (Lines{&other}));
  EXPECT_EQ(invalid_list(cache), (Lines{&line}));

  EXPECT_EQ(*line.value(), 7);
  EXPECT_EQ(line.gen_count(), 2u);
  EXPECT_EQ(watch_count<ThrowingGenerator>("regenerating "), regenerating + 1);
  EXPECT_EQ(cache.used_size(), 70u);
  EXPECT_EQ(valid_list(cache), (Lines{&line, &other}));
}

TEST(CacheLine, GeneratorReadingAnotherLineEvictsOthersButNeverItself) {
  struct Case {
    unsigned long budget, b_size;
    bool a_survives, b_survives;
    unsigned long used;
  };
  // 30: only the source's charge needs room, and evicts the least recently
  // used line a. 15: the reader's charge evicts a, the source's evicts b and
  // then finds no valid line left, since the reader is generating and never
  // a candidate, so the source is charged over the budget.
  for (Case c : {Case{30, 10, false, true, 30}, Case{15, 5, false, false, 20}}) {
    // Budget 30: a and b hold 20, the reader makes 30, and the source's 10 push out a, leaving 30.
    // Budget 15: a and b hold 15, the reader's 10 push out a, the source's 10 push out b, and 10 +
    // 10 = 20 stay charged.
    SCOPED_TRACE(c.budget);
    Cache cache(c.budget);
    CountingLine a(cache, CountingGenerator{10, 1});
    CountingLine b(cache, CountingGenerator{c.b_size, 2});
    CountingGenerator source_gen{10, 41};
    // Inserting does not generate; the source gets its value only when the reader asks for it.
    Cache::Handle<CountingGenerator> source = cache.insert(source_gen);
    Cache::CacheLine<ReadingGenerator> reader(cache, ReadingGenerator{10, source});
    a.value();
    b.value();

    EXPECT_EQ(*reader.value(), 42);
    EXPECT_TRUE(reader.valid());
    EXPECT_TRUE(source.valid());
    EXPECT_EQ(a.valid(), c.a_survives);
    EXPECT_EQ(b.valid(), c.b_survives);
    EXPECT_EQ(*source_gen.calls, 1);
    EXPECT_EQ(cache.used_size(), c.used);
    // The source was pushed to the eviction end.
    Lines valid = valid_list(cache);
    ASSERT_FALSE(valid.empty());
    // The reader becomes valid only after its generator returns, so it ends up in front of the
    // source it has read.
    EXPECT_EQ(valid.front(), &reader);
    EXPECT_EQ(valid.back(), source.line());
    // Once no generation is running, the charge must equal the sizes of the valid lines, even when
    // it is over the budget.
    unsigned long sum = 0;
    for (auto* line : valid) sum += line->size();
    EXPECT_EQ(sum, cache.used_size());
  }
}

}  // namespace
