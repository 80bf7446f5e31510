// Handles: the only owners of cache lines, and the way to their values.
#include <ik/Core/Cache.h>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "../support/LogCapture.h"
#include "CountingGenerator.h"

using ik::Cache;
using testing_support::LogCapture;

namespace {

using VectorGenerator = core_test::CountingGenerator;
using VectorHandle = Cache::Handle<VectorGenerator>;

TEST(Handle, ReleasedWithoutAccessOnlyCreatesAndDestroys) {
  Cache cache(100);
  VectorGenerator gen{30, 1};
  LogCapture log("cache");
  std::string info;
  {
    VectorHandle handle = cache.insert(gen);
    info = handle.line()->info();
    // Insertion alone puts the line on the invalid list and charges none of its 30 bytes.
    EXPECT_EQ(cache.invalid_head(), handle.line());
    EXPECT_EQ(cache.used_size(), 0u);
  }
  // The whole log is compared, so a line about an allocation or an eviction would fail the test
  // too.
  EXPECT_EQ(log.text(),
            "Cache creating CacheLine " + info + "\nCache destroying CacheLine " + info + "\n");
  EXPECT_EQ(*gen.calls, 0);
  EXPECT_EQ(cache.invalid_head(), nullptr);
  EXPECT_EQ(cache.used_size(), 0u);
}

TEST(Handle, CopiesShareTheLine) {
  Cache cache(100);
  VectorGenerator gen{30, 3};
  VectorHandle first = cache.insert(gen);
  EXPECT_EQ((*first)[0], 3);
  VectorHandle second = first;
  EXPECT_EQ(second.line(), first.line());

  first = VectorHandle();  // releases one share
  EXPECT_TRUE(second.valid());
  EXPECT_EQ(cache.used_size(), 30u);
  EXPECT_EQ((*second)[0], 3);
  // Both handles read the one value: the second dereference found it valid.
  EXPECT_EQ(*gen.calls, 1);

  // Overwriting the last share destroys the line and releases its bytes.
  VectorHandle other = cache.insert(VectorGenerator{20, 4});
  *other;
  EXPECT_EQ(cache.used_size(), 50u);
  // This handle is the last owner of the 30-byte line, so the used size falls from 50 to 20 and
  // the other line becomes both ends of the valid list.
  second = other;
  EXPECT_EQ(cache.used_size(), 20u);
  EXPECT_EQ(cache.valid_head(), other.line());
  EXPECT_EQ(cache.valid_tail(), other.line());
  EXPECT_EQ(cache.invalid_head(), nullptr);
}

TEST(Handle, DereferenceGeneratesOnceAndValidFollowsEviction) {
  Cache cache(50);
  VectorGenerator gen{30, 5};
  VectorHandle handle = cache.insert(gen);
  EXPECT_FALSE(handle.valid());
  EXPECT_EQ(*gen.calls, 0);  // valid() generates nothing
  std::vector<int> const value = *handle;
  EXPECT_EQ(value, std::vector<int>(VectorGenerator::copies, 5));
  EXPECT_TRUE(handle.valid());
  EXPECT_EQ(*handle, value);
  EXPECT_EQ(*gen.calls, 1);
  // The line keeps its own count of generations, apart from the generator's counter, and the two
  // must agree.
  EXPECT_EQ(handle.line()->gen_count(), 1u);

  // Two 30-byte values need 60 of a 50-byte budget, so generating this one evicts the first.
  VectorHandle other = cache.insert(VectorGenerator{30, 6});
  *other;
  EXPECT_FALSE(handle.valid());
  EXPECT_TRUE(other.valid());
}

TEST(Handle, ConversionKeepsTheValueAfterEviction) {
  Cache cache(50);
  VectorGenerator gen{30, 7};
  VectorHandle handle = cache.insert(gen);
  // The conversion generates the value and shares its ownership, so the vector can outlive its
  // place in the cache.
  boost::shared_ptr<std::vector<int>> kept = handle;
  EXPECT_TRUE(handle.valid());

  VectorHandle other = cache.insert(VectorGenerator{30, 8});
  *other;  // evicts handle's line
  EXPECT_FALSE(handle.valid());
  // Only the new value is charged; the vector that kept still holds no longer counts.
  EXPECT_EQ(cache.used_size(), 30u);
  EXPECT_EQ(*kept, std::vector<int>(VectorGenerator::copies, 7));

  boost::shared_ptr<std::vector<int>> again = handle;  // regenerates
  EXPECT_EQ(handle.line()->gen_count(), 2u);
  EXPECT_EQ(*gen.calls, 2);
  // The old vector is still alive, so the new one cannot have reused its address.
  EXPECT_NE(again.get(), kept.get());
  EXPECT_EQ(*again, *kept);
  // The cache gave up its share at the eviction, which leaves kept as the sole owner.
  EXPECT_EQ(kept.use_count(), 1);
}

TEST(Handle, SizeNeedsNoValue) {
  Cache cache(100);
  VectorGenerator gen{12345, 0};
  VectorHandle handle = cache.insert(gen);
  // The size is far over the budget of 100, but asking for it charges nothing.
  EXPECT_EQ(handle.size(), 12345u);
  EXPECT_FALSE(handle.valid());
  EXPECT_EQ(*gen.calls, 0);
  EXPECT_EQ(cache.used_size(), 0u);
}

TEST(Handle, DeprioritizeOnlyMovesAValidLine) {
  Cache cache(60);
  VectorHandle a = cache.insert(VectorGenerator{30, 1});
  VectorHandle b = cache.insert(VectorGenerator{30, 2});
  VectorHandle c = cache.insert(VectorGenerator{30, 3});
  *a;
  *b;
  c.deprioritize();  // no value: nothing moves
  // The latest access is at the head, and eviction starts from the tail.
  EXPECT_EQ(cache.valid_head(), b.line());
  EXPECT_EQ(cache.valid_tail(), a.line());
  EXPECT_EQ(cache.invalid_head(), c.line());

  // The budget of 60 is full with a and b. Moving b to the tail makes it the next victim, where a
  // would otherwise have gone.
  b.deprioritize();
  EXPECT_EQ(cache.valid_head(), a.line());
  EXPECT_EQ(cache.valid_tail(), b.line());
  *c;  // b, not a, makes room
  EXPECT_FALSE(b.valid());
  EXPECT_TRUE(a.valid());
}

TEST(Handle, EmptyHandleRefusesEveryAccessor) {
  struct Case {
    char const* name;
    std::function<void(VectorHandle const&)> access;
  };
  Case const cases[] = {
      {"operator*", [](VectorHandle const& h) { *h; }},
      {"operator->", [](VectorHandle const& h) { (void)h->size(); }},
      {"conversion", [](VectorHandle const& h) { boost::shared_ptr<std::vector<int>> p = h; }},
      {"valid", [](VectorHandle const& h) { (void)h.valid(); }},
      {"deprioritize", [](VectorHandle const& h) { h.deprioritize(); }},
      {"size", [](VectorHandle const& h) { (void)h.size(); }},
  };
  // The handle is const, so each accessor must be callable on a const handle.
  VectorHandle const empty;
  EXPECT_TRUE(empty.empty());
  for (Case const& c : cases) {
    try {
      c.access(empty);
      ADD_FAILURE() << c.name << " accepted an empty handle";
    } catch (ik::NullPtrErr const& e) {
      EXPECT_STREQ(e.what(), "Invalid cache handle!") << c.name;
    }
    // A refused access must leave the handle empty.
    EXPECT_TRUE(empty.empty()) << c.name;
  }
}

}  // namespace
