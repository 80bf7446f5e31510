// The cache's list moves and byte accounting, driven through a minimal line.
#include <ik/Core/Cache.h>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "../support/LogCapture.h"

using ik::Cache;

namespace {

// A line whose "value" is a flag; it records the order of its evictions.
struct FakeLine : Cache::CacheLineBase {
  FakeLine(Cache& cache, unsigned long size, std::vector<FakeLine*>* evictions = nullptr)
      : CacheLineBase(cache, size), evictions(evictions) {
    Cache::Lock lock(m_cache);
    m_cache.invalidate(this);
  }
  ~FakeLine() override {
    Cache::Lock lock(m_cache);
    FakeLine::invalidate();
    m_cache.remove(this);
  }
  void invalidate(bool = false) override {
    if (!has_value) return;
    m_cache.invalidate(this);
    m_cache.deallocate(size());
    has_value = false;
    if (evictions) evictions->push_back(this);
  }
  // What a line does when it generates its value.
  void generate() {
    {
      Cache::Lock lock(m_cache);
      m_cache.allocate(size());
    }
    has_value = true;
    Cache::Lock lock(m_cache);
    m_cache.validate(this);
  }
  void touch() {
    Cache::Lock lock(m_cache);
    m_cache.validate(this);
  }
  void deprioritize() {
    Cache::Lock lock(m_cache);
    m_cache.deprioritize(this);
  }
  bool has_value = false;
  std::vector<FakeLine*>* evictions;
};

using Lines = std::vector<Cache::CacheLineBase const*>;

// Walks a list from its head and checks that the prev links mirror the next
// links and that the tail is the last line.
Lines walk(Cache::CacheLineBase const* head, Cache::CacheLineBase const* tail = nullptr,
           bool check_tail = false) {
  Lines out;
  Cache::CacheLineBase const* prev = nullptr;
  for (auto* line = head; line; line = line->next()) {
    EXPECT_EQ(line->prev(), prev);
    out.push_back(line);
    prev = line;
  }
  if (check_tail) {
    EXPECT_EQ(tail, prev);
  }
  return out;
}

Lines valid_list(Cache const& c) { return walk(c.valid_head(), c.valid_tail(), true); }
Lines invalid_list(Cache const& c) { return walk(c.invalid_head()); }

TEST(CacheLists, NewLinesGoToTheFrontOfTheInvalidList) {
  Cache cache(100);
  FakeLine a(cache, 10), b(cache, 10);
  EXPECT_EQ(invalid_list(cache), (Lines{&b, &a}));
  EXPECT_TRUE(valid_list(cache).empty());
  EXPECT_EQ(cache.used_size(), 0u);
}

TEST(CacheLists, ValidateMovesToTheFront) {
  Cache cache(100);
  FakeLine a(cache, 10), b(cache, 10);
  // The first line of the invalid list while the valid list is empty becomes
  // head and tail; its successor becomes the invalid head.
  b.generate();
  EXPECT_EQ(valid_list(cache), (Lines{&b}));
  EXPECT_EQ(invalid_list(cache), (Lines{&a}));
  a.generate();
  EXPECT_EQ(valid_list(cache), (Lines{&a, &b}));
  EXPECT_EQ(cache.invalid_head(), nullptr);
  // The head stays; the tail of a two-line list swaps with the head.
  a.touch();
  EXPECT_EQ(valid_list(cache), (Lines{&a, &b}));
  b.touch();
  EXPECT_EQ(valid_list(cache), (Lines{&b, &a}));
  EXPECT_EQ(cache.valid_tail(), &a);
}

TEST(CacheLists, InvalidateAndDeprioritize) {
  Cache cache(100);
  FakeLine a(cache, 10), b(cache, 10), c(cache, 10);
  a.generate();
  b.generate();
  c.generate();
  ASSERT_EQ(valid_list(cache), (Lines{&c, &b, &a}));
  // The head of three goes to the end; the second becomes the head.
  c.deprioritize();
  EXPECT_EQ(valid_list(cache), (Lines{&b, &a, &c}));
  // Deprioritizing the tail changes nothing.
  c.deprioritize();
  EXPECT_EQ(valid_list(cache), (Lines{&b, &a, &c}));
  {
    Cache::Lock lock(cache);
    a.invalidate();
  }
  EXPECT_EQ(valid_list(cache), (Lines{&b, &c}));
  EXPECT_EQ(invalid_list(cache), (Lines{&a}));
  EXPECT_EQ(cache.used_size(), 20u);
  {
    Cache::Lock lock(cache);
    b.invalidate();
    c.invalidate();
  }
  EXPECT_EQ(cache.valid_head(), nullptr);
  EXPECT_EQ(cache.valid_tail(), nullptr);
  EXPECT_EQ(invalid_list(cache), (Lines{&c, &b, &a}));
}

TEST(CacheLists, DeprioritizeTheOnlyValidLineChangesNothing) {
  Cache cache(100);
  FakeLine a(cache, 10);
  a.generate();
  a.deprioritize();
  EXPECT_EQ(valid_list(cache), (Lines{&a}));
}

TEST(CacheLists, RemoveClearsLinksAndHeads) {
  Cache cache(100);
  {
    FakeLine only(cache, 10);
    EXPECT_EQ(cache.invalid_head(), &only);
    Cache::Lock lock(cache);
    cache.remove(&only);
    EXPECT_EQ(cache.invalid_head(), nullptr);
    EXPECT_EQ(only.prev(), nullptr);
    EXPECT_EQ(only.next(), nullptr);
    cache.invalidate(&only);  // back in a list for its destructor
  }
  FakeLine a(cache, 10), b(cache, 10), c(cache, 10);
  a.generate();
  b.generate();
  c.generate();
  {
    Cache::Lock lock(cache);
    cache.remove(&b);  // from the middle
    EXPECT_EQ(valid_list(cache), (Lines{&c, &a}));
    cache.remove(&a);  // the tail
    EXPECT_EQ(valid_list(cache), (Lines{&c}));
    cache.remove(&c);  // the head
    EXPECT_TRUE(valid_list(cache).empty());
    for (FakeLine* l : {&a, &b, &c}) {  // back in a list, without value, for the destructors
      cache.invalidate(l);
      cache.deallocate(l->size());
      l->has_value = false;
    }
  }
}

TEST(CacheAllocate, ExactFitEvictsNothing) {
  Cache cache(30);
  std::vector<FakeLine*> evicted;
  FakeLine a(cache, 10, &evicted), b(cache, 20, &evicted);
  a.generate();
  b.generate();
  EXPECT_EQ(cache.used_size(), 30u);
  EXPECT_TRUE(evicted.empty());
}

TEST(CacheAllocate, EvictsLeastRecentlyUsedUntilItFits) {
  Cache cache(30);
  std::vector<FakeLine*> evicted;
  FakeLine a(cache, 10, &evicted), b(cache, 10, &evicted), c(cache, 10, &evicted),
      d(cache, 10, &evicted);
  a.generate();
  b.generate();
  c.generate();
  a.touch();  // b is now the least recently used
  testing_support::LogCapture warnings("console");
  d.generate();
  EXPECT_EQ(evicted, (std::vector<FakeLine*>{&b}));
  EXPECT_EQ(valid_list(cache), (Lines{&d, &a, &c}));
  EXPECT_EQ(cache.used_size(), 30u);
  EXPECT_EQ(warnings.text(), "");
}

TEST(CacheAllocate, ValueLargerThanBudgetEvictsAllWarnsTwiceAndIsKept) {
  Cache cache(30);
  std::vector<FakeLine*> evicted;
  FakeLine a(cache, 10, &evicted), b(cache, 10, &evicted), c(cache, 10, &evicted),
      big(cache, 50, &evicted), e(cache, 10, &evicted);
  a.generate();
  b.generate();
  c.generate();
  testing_support::LogCapture console("console");
  testing_support::LogCapture cache_log("cache");
  big.generate();
  EXPECT_EQ(evicted, (std::vector<FakeLine*>{&a, &b, &c}));
  EXPECT_EQ(cache.used_size(), 50u);
  std::string const warning =
      "Warning: Cached object (50) larger than requested maximum cache size (30). Current Size = 0\n";
  EXPECT_EQ(console.text(), warning);
  EXPECT_NE(cache_log.text().find(warning + "Cache allocated 50 bytes (50 / 30 used)\n"),
            std::string::npos);
  // Once valid and least recently used, it is the next victim.
  e.generate();
  EXPECT_EQ(evicted.back(), &big);
  EXPECT_EQ(cache.used_size(), 10u);
}

// Byte sums do not wrap: a value of nearly or exactly the largest count
// evicts every valid line, is warned about and charged, and the next value
// evicts it.
TEST(CacheAllocate, HugeValuesAreCountedWithoutWrapping) {
  unsigned long const most = std::numeric_limits<unsigned long>::max();
  for (unsigned long huge : {most - 5, most}) {
    SCOPED_TRACE(huge);
    Cache cache(100);
    std::vector<FakeLine*> evicted;
    FakeLine a(cache, 30, &evicted), big(cache, huge, &evicted), next(cache, 10, &evicted);
    a.generate();
    testing_support::LogCapture console("console");
    big.generate();
    EXPECT_EQ(evicted, (std::vector<FakeLine*>{&a}));
    EXPECT_EQ(cache.used_size(), huge);
    EXPECT_EQ(console.text(), "Warning: Cached object (" + std::to_string(huge) +
                                  ") larger than requested maximum cache size (100). Current Size = 0\n");
    next.generate();
    EXPECT_EQ(evicted, (std::vector<FakeLine*>{&a, &big}));
    EXPECT_EQ(cache.used_size(), 10u);
  }
  // More charged than the count holds (a value being generated, then a huge
  // one): it shows the most it can, and the releases bring it back exactly.
  Cache cache(100);
  {
    Cache::Lock lock(cache);
    cache.allocate(30);
    cache.allocate(most - 5);
  }
  EXPECT_EQ(cache.used_size(), most);
  Cache::Lock lock(cache);
  cache.deallocate(most - 5);
  EXPECT_EQ(cache.used_size(), 30u);
  cache.deallocate(30);
  EXPECT_EQ(cache.used_size(), 0u);
}

TEST(CacheAllocate, LogLines) {
  Cache cache(100);
  FakeLine a(cache, 40);
  testing_support::LogCapture log("cache");
  a.generate();
  {
    Cache::Lock lock(cache);
    a.invalidate();
  }
  EXPECT_EQ(log.text(),
            "Cache allocated 40 bytes (40 / 100 used)\n"
            "Cache deallocated 40 bytes (0 / 100 used)\n");
}

TEST(CacheResize, Cases) {
  Cache cache(100);
  std::vector<FakeLine*> evicted;
  FakeLine a(cache, 30, &evicted), b(cache, 30, &evicted), c(cache, 30, &evicted);
  a.generate();
  b.generate();
  c.generate();
  // Not below the charged bytes: only the budget changes.
  cache.resize(90);
  EXPECT_EQ(cache.max_size(), 90u);
  EXPECT_TRUE(evicted.empty());
  // Below: least recently used first, until it fits.
  cache.resize(60);
  EXPECT_EQ(evicted, (std::vector<FakeLine*>{&a}));
  // Zero with only valid lines charged evicts all and does not fail.
  cache.resize(0);
  EXPECT_EQ(evicted, (std::vector<FakeLine*>{&a, &b, &c}));
  EXPECT_EQ(cache.used_size(), 0u);
}

TEST(CacheResize, BelowBytesBeingGeneratedFails) {
  Cache cache(100);
  FakeLine a(cache, 30), generating(cache, 50);
  a.generate();
  {
    Cache::Lock lock(cache);
    cache.allocate(generating.size());  // charged, still invalid
  }
  try {
    cache.resize(40);
    FAIL() << "resize should fail";
  } catch (ik::LogicErr const& e) {
    EXPECT_STREQ(e.what(), "Cache is empty but has nonzero size!");
  }
  EXPECT_EQ(cache.max_size(), 40u);
  EXPECT_FALSE(a.has_value);
  EXPECT_EQ(cache.used_size(), 50u);
  // The mutex was released: the cache is still usable.
  Cache::Lock lock(cache);
  cache.deallocate(generating.size());
}

}  // namespace
