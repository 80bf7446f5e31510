// Buffers counted together against the memory this process can have: a
// total that reaches the limit is refused, one byte less passes, and counts
// beyond 64 bits are told as they are.
#include <ik/Core/Exception.h>
#include <ik/Core/Memory.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using ik::MemoryNeed;

namespace {

TEST(Memory, ATotalThatReachesTheLimitIsRefusedWithWhatItCounts) {
  std::int64_t const limit = ik::memory_limit();
  ASSERT_GT(limit, 2);
  std::string const beyond = " bytes, more than the " + std::to_string(limit) + " bytes of memory this process can have.";
  struct Case {
    char const* name;
    MemoryNeed need;
    std::string message;  // empty: fits
  };
  std::int64_t const half = limit / 2;
  Case const cases[] = {
      {"one byte below", MemoryNeed().add(limit - 1), ""},
      {"two buffers one byte below", MemoryNeed().add(half).add(limit - half - 1), ""},
      {"exactly the limit", MemoryNeed().add(limit),
       "what of 3x4 pixels, with more, needs " + std::to_string(limit) + beyond},
      {"two buffers that fit alone, not together", MemoryNeed().add(half + 1).add(limit - half),
       "what of 3x4 pixels, with more, needs " + std::to_string(limit + 1) + beyond},
      {"a negative count is none", MemoryNeed().add(-5, 16).add(limit - 1), ""},
      {"past 64 bits", MemoryNeed().add(std::int64_t(1) << 62, 16).add(std::int64_t(1) << 62, 16),
       "what of 3x4 pixels, with more, needs 147573952589676412928" + beyond},
  };
  for (Case const& c : cases) {
    try {
      ik::check_fits_memory("what", 3, 4, c.need, ", with more,");
      EXPECT_EQ(c.message, "") << c.name << ": not refused";
    } catch (ik::ArgumentErr const& e) {
      EXPECT_EQ(e.what(), c.message) << c.name;
    }
  }
}

}  // namespace
