// Blend under load: many sources under a small budget, and many calls in one
// process.
#include "Quenmix.h"

#include <ik/Core/Cache.h>
#include <ik/Core/Settings.h>
#include <ik/FileIO/ReadImage.h>
#include <ik/FileIO/WriteImage.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <malloc.h>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's own count (its allocator replaces malloc's).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "../support/BlendRun.h"
#include "../support/BudgetGuard.h"
#include "../support/Images.h"
#include "../support/LogCapture.h"
#include "../support/TempDir.h"

using namespace ik;
using namespace testing_support;

namespace {

// The most bytes the cache had charged at once, from its allocation lines
// ("Cache allocated SIZE bytes (USED / MAX used)").
unsigned long high_water_mark(LogCapture const& log, std::size_t* allocations) {
  unsigned long most = 0;
  *allocations = 0;
  for (std::string const& line : log.lines()) {
    unsigned long size = 0, used = 0, max = 0;
    if (std::sscanf(line.c_str(), "Cache allocated %lu bytes (%lu / %lu used)", &size, &used, &max) == 3) {
      most = std::max(most, used);
      ++*allocations;
    }
  }
  return most;
}

TEST(Load, ManySourcesUnderASmallBudgetGiveTheDefaultBudgetsPanorama) {
  TempMaskDir tmp;
  BudgetGuard guard;
  int const across = 12, down = 10, cols = 40, rows = 32;
  std::vector<ImageDetails> records;
  for (int j = 0; j < down; ++j)
    for (int i = 0; i < across; ++i) {
      std::string const name = tmp.file("s" + std::to_string(records.size()) + ".png");
      write_image(name, noise(cols, rows, 100 + unsigned(records.size())));
      records.push_back({name, i * 30 + (j % 2) * 7, j * 24});  // overlaps of 10 and 8 pixels, rows staggered
    }
  ASSERT_GE(records.size(), 100u);

  // A source is 40 x 32 x 16 bytes and its pyramid 1.66 times that: the
  // most that is ever being generated at once is one pyramid and its source.
  unsigned long const source_bytes = cols * rows * 16;
  unsigned long const in_flight = source_bytes + static_cast<unsigned long>(1.66 * source_bytes);
  unsigned long const budget = 3 * source_bytes;  // a few values out of 360

  ik_settings().set_system_cache_size(Settings::default_system_cache_size);
  ASSERT_EQ(blend(tmp.file("default.tif"), records).result, 0);

  ik_settings().set_system_cache_size(budget);
  LogCapture log("cache", DebugMessage);
  ASSERT_EQ(blend(tmp.file("small.tif"), records).result, 0);
  std::size_t allocations = 0;
  unsigned long const peak = high_water_mark(log, &allocations);

  EXPECT_LE(peak, std::max(budget, in_flight));
  // Values were dropped and made again: far more charges than the 3 lines
  // and the distance image of every source.
  EXPECT_GT(allocations, 4 * records.size());
  ImageView<Rgba> expected, pano;
  read_image(expected, tmp.file("default.tif"));
  read_image(pano, tmp.file("small.tif"));
  ASSERT_EQ(pano.cols(), 11 * 30 + 7 + cols);
  ASSERT_EQ(pano.rows(), 9 * 24 + rows);
  EXPECT_LE(max_difference(pano, expected), 1e-6);
  EXPECT_EQ(ik_system_cache().used_size(), 0u);
}

// Bytes the program holds from the allocator now.
std::size_t allocated_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// Successful and failing calls alike give back everything they took: the
// cache's lines and bytes after each, and the allocator's bytes over many.
TEST(Load, RepeatedBlendsLeaveNoLinesAndNoMemoryBehind) {
  TempMaskDir tmp;
  std::string const a = tmp.file("a.png"), b = tmp.file("b.png");
  write_image(a, noise(64, 48, 1));
  write_image(b, noise(64, 48, 2));
  Cache const& cache = ik_system_cache();
  auto one_round = [&] {
    // A success, a failure while loading, and a failure when writing begins
    // (after the masks).
    EXPECT_EQ(blend(tmp.file("pano.tif"), {{a, 0, 0}, {b, 40, 12}}).result, 0);
    EXPECT_EQ(blend_outcome(tmp.file("pano.tif"), {{a, 0, 0}, {tmp.file("gone.png"), 5, 5}}).kind, "ArgumentErr");
    EXPECT_EQ(blend_outcome(tmp.file("pano.xyz"), {{a, 0, 0}, {b, 40, 12}}).kind, "NoImplErr");
    EXPECT_EQ(cache.used_size(), 0u);
    EXPECT_EQ(cache.valid_head(), nullptr);
    EXPECT_EQ(cache.invalid_head(), nullptr);
  };
  for (int i = 0; i < 3; ++i) one_round();  // warm-up: the kit's registries and buffers
  std::size_t const before = allocated_bytes();
  int const rounds = 20;
  for (int i = 0; i < rounds; ++i) one_round();
  std::size_t const after = allocated_bytes();
  // One source image kept per round would be 20 x 48 KiB.
  EXPECT_LT(after, before + 256 * 1024) << "before " << before << ", after " << after;
}

}  // namespace
