// The compositor's state: insertion, preparation, sizes, level counts and the
// cache lines it owns.
#include <ik/Core/Memory.h>
#include <ik/FileIO/ReadImage.h>
#include <ik/Mosaic/ImageComposite.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "../support/Images.h"
#include "../support/LogCapture.h"
#include "../support/RecordingProgress.h"
#include "../support/TempDir.h"

using namespace ik;
using namespace testing_support;
using Composite = mosaic::ImageComposite<PixelRGBA<float>>;

namespace {

// Keeps the lines in the order they were logged; the destruction test relies on that to compare
// sequences.
std::vector<std::string> lines_containing(LogCapture const& log, std::string const& text) {
  std::vector<std::string> out;
  for (auto const& line : log.lines())
    if (line.find(text) != std::string::npos) out.push_back(line);
  return out;
}

TEST(ImageComposite, LevelCountTable) {
  struct Case {
    int side, levels;
  };
  // From 16 on, the count grows by one at each power of two: 16 to 31 give 2, 32 to 63 give 3.
  // Sides below 16 still get one level. The last pair departs from the pattern: 2^21 - 1 already
  // has the 19 levels of 2^21, whereas 4095 has one fewer than 4096.
  for (Case c : {Case{2, 1}, {15, 1}, {16, 2}, {31, 2}, {32, 3}, {63, 3}, {64, 4}, {127, 4}, {128, 5},
                 {255, 5}, {256, 6}, {511, 6}, {512, 7}, {1000, 7}, {1023, 7}, {1024, 8}, {2047, 8},
                 {2048, 9}, {4095, 9}, {4096, 10}, {8191, 10}, {(1 << 21) - 1, 19}, {1 << 21, 19}})
    EXPECT_EQ(Composite::level_count_for(c.side), c.levels) << "side " << c.side;
}

TEST(ImageComposite, BoxesSizeAndFormat) {
  // Preparation writes mask files, so each test that calls prepare sets up a mask directory first.
  // Tests that only insert do without one.
  TempMaskDir tmp;
  Composite composite;
  composite.insert(solid(100, 100), -10, 5);
  composite.insert(solid(80, 60), 50, 20);
  // Box maxima are exclusive. The sources span x from -10 to 90 and from 50 to 130, and y from 5
  // to 105 and from 20 to 80, so the union is 140 wide and 100 high.
  EXPECT_EQ(composite.get_composite_box(), BBox2i(Vector2i(-10, 5), Vector2i(130, 105)));
  // Run before and after prepare, because moving the source boxes must not change the reported
  // size or pixel format.
  auto check_format = [&] {
    ImageFormat f = composite.format();
    EXPECT_EQ(f.cols, 140);
    EXPECT_EQ(f.rows, 100);
    EXPECT_EQ(f.planes, 1);
    EXPECT_EQ(f.pixel_format, 5);
    EXPECT_EQ(f.channel_type, 10);
  };
  check_format();
  composite.prepare();
  check_format();
}

TEST(ImageComposite, PrepareMovesBoxesOntoTheCompositeGrid) {
  TempMaskDir tmp;
  Composite composite;
  composite.insert(solid(100, 80), -20, 10);
  composite.insert(solid(50, 60), 60, -5);
  composite.insert(solid(30, 30), 0, 0);
  EXPECT_EQ(composite.get_composite_box(), BBox2i(Vector2i(-20, -5), Vector2i(110, 90)));
  EXPECT_EQ(composite.get_smallest_side(), 30);
  composite.prepare();
  // Each box has the composite's minimum corner (-20, -5) subtracted: the second source, placed at
  // (60, -5), moves to (80, 0), and the third from (0, 0) to (20, 5).
  EXPECT_EQ(composite.get_source_boxes(),
            (std::vector<BBox2i>{BBox2i(Vector2i(0, 15), Vector2i(100, 95)), BBox2i(Vector2i(80, 0), Vector2i(130, 60)),
                                 BBox2i(Vector2i(20, 5), Vector2i(50, 35))}));
  EXPECT_EQ(composite.get_composite_box(), BBox2i(Vector2i(-20, -5), Vector2i(110, 90)));  // not moved
  // Follows from the smallest side of 30, which lies in the range from 16 to 31 that gives two
  // levels. The size of the composite plays no part.
  EXPECT_EQ(composite.get_level_count(), 2);
}

TEST(ImageComposite, SingleSourceEndsAtTheOrigin) {
  TempMaskDir tmp;
  Composite composite;
  composite.insert(solid(12, 9), 7, 9);
  composite.prepare();
  EXPECT_EQ(composite.get_source_boxes()[0], BBox2i(0, 0, 12, 9));
  // The composite box keeps the position given at insertion, so the offset taken off the source
  // boxes can still be found after preparation.
  EXPECT_EQ(composite.get_composite_box().min(), Vector2i(7, 9));
}

TEST(ImageComposite, ByteSizesOfTheThreeLines) {
  struct Case {
    int cols, rows;
    unsigned long source, alpha, pyramid;
  };
  // The 21 pixels of a 3x7 source take 16 bytes each as float RGBA, 336 in all, and 4 bytes each
  // as alpha, 84. Both pyramid figures equal the source bytes times 1.66, rounded down: 557.76
  // gives 557 and 106.24 gives 106. The lines exist as soon as insert returns, without prepare.
  for (Case c : {Case{3, 7, 336, 84, 557}, Case{2, 2, 64, 16, 106}}) {
    Composite composite;
    composite.insert(solid(c.cols, c.rows), 0, 0);
    EXPECT_EQ(composite.source_line(0).size(), c.source);
    EXPECT_EQ(composite.alpha_line(0).size(), c.alpha);
    EXPECT_EQ(composite.pyramid_line(0).size(), c.pyramid);
  }
}

// A view of any size that is never read: only its dimensions matter. A
// loaded one says that it holds its float pixels, as an image read from a
// file does, without allocating them.
template <bool Loaded>
struct SizedView : ImageViewBase<SizedView<Loaded>> {
  using pixel_type = PixelRGBA<float>;
  using prerasterize_type = SizedView;
  // The default of 2000000000 still fits an int on each side, but the pixel count and byte count
  // need wider arithmetic.
  explicit SizedView(int c = 2000000000, int r = 2000000000) : c(c), r(r) {}
  int c, r;
  int cols() const { return c; }
  int rows() const { return r; }
  int planes() const { return 1; }
  // The first factor is widened before multiplying, since 65536 x 65536 alone overflows an int. An
  // unloaded view reports 0, which lets the geometry tests insert huge sources without meeting the
  // memory limit.
  std::int64_t held_bytes() const { return Loaded ? std::int64_t(c) * r * std::int64_t(sizeof(pixel_type)) : 0; }
  pixel_type operator()(int, int, int = 0) const { return {}; }
  SizedView prerasterize(BBox2i const&) const { return *this; }
  // Writes nothing to the destination, so this view suits only tests that never look at pixel
  // values.
  template <class D>
  void rasterize(D const&, BBox2i const&) const {}
};
using HugeView = SizedView<false>;
using LoadedView = SizedView<true>;

TEST(ImageComposite, ByteCountsSaturateInsteadOfWrapping) {
  Composite composite;
  composite.insert(ImageViewRef<PixelRGBA<float>>(HugeView()), 0, 0);
  unsigned long const max = ~0UL;
  EXPECT_EQ(composite.source_line(0).size(), max);  // 6.4e19 bytes does not fit 64 bits
  // A quarter of the saturated source count, not a count of its own: 4e18 pixels at 4 bytes would
  // be 1.6e19, which still fits 64 bits.
  EXPECT_EQ(composite.alpha_line(0).size(), max >> 2);
  EXPECT_EQ(composite.pyramid_line(0).size(), max);
}

TEST(ImageComposite, RefusesSourcesBelowTwoByTwo) {
  for (auto size : {std::make_pair(1, 5), std::make_pair(5, 1), std::make_pair(0, 0)}) {
    Composite composite;
    // A valid source goes in first, so the refused one has index 1 in the message and the count
    // afterwards shows that nothing was added for it.
    composite.insert(solid(4, 4), 0, 0);
    try {
      composite.insert(solid(size.first, size.second), 3, 3);
      // FAIL returns from the test rather than throwing, so the handler below sees only what
      // insert throws.
      FAIL() << "accepted a source of " << size.first << "x" << size.second;
    } catch (ArgumentErr const& e) {
      std::string const what = e.what();
      EXPECT_NE(what.find("source 1"), std::string::npos) << what;
      EXPECT_NE(what.find(std::to_string(size.first) + "x" + std::to_string(size.second)), std::string::npos);
    }
    EXPECT_EQ(composite.source_count(), 1u);
  }
}

TEST(ImageComposite, RefusesBoxesBeyond32BitCoordinates) {
  Composite composite;
  // The far edge would be 2147483650, past the largest int of 2147483647. The throw leaves the
  // composite empty, which is why the count at the end is 1.
  EXPECT_THROW(composite.insert(solid(10, 10), 2147483640, 0), ArgumentErr);
  composite.insert(solid(10, 10), -2147483647, 0);
  // This box fits on its own, ending at 2147483610, but together with the one starting at
  // -2147483647 it would be 4294967257 columns wide.
  EXPECT_THROW(composite.insert(solid(10, 10), 2147483600, 0), ArgumentErr);  // union too wide
  EXPECT_EQ(composite.source_count(), 1u);
}

// The level geometry reaches a few pixels past the composite's far edge, in
// 32-bit arithmetic: a composite of 2^31 - 3 to 2^31 - 1 columns or rows
// is refused at the insert that would make it; max_side itself is not.
TEST(ImageComposite, RefusesCompositesBeyondWhatItsLevelsHold) {
  struct Placed {
    int cols, rows, x, y;
  };
  struct Case {
    std::vector<Placed> sources;
    std::string refusal;  // of the last source; empty when it is accepted
  };
  std::string const levels_hold = " pixels; a composite's pyramid levels hold at most 2147483644 columns and rows";
  ASSERT_EQ(Composite::max_side, 2147483644);
  // The limit applies to the union, not to one source: 2147483620 + 20 - (-5) gives 2147483645
  // columns, and 3 + 16 gives 19 rows. In the accepted cases 2147483628 + 16 is exactly max_side,
  // and a source of that side placed at -2147483647 ends at -3, so its coordinates fit too.
  for (Case const& c : std::vector<Case>{
           {{{16, 16, 0, 0}, {16, 16, 2147483631, 0}},
            "ImageComposite: source 1 of 16x16 pixels at (2147483631, 0) makes a composite of 2147483647x16" +
                levels_hold},
           {{{16, 16, 0, 0}, {16, 16, 2147483630, 0}},
            "ImageComposite: source 1 of 16x16 pixels at (2147483630, 0) makes a composite of 2147483646x16" +
                levels_hold},
           {{{16, 16, 0, 0}, {16, 16, 0, 2147483629}},
            "ImageComposite: source 1 of 16x16 pixels at (0, 2147483629) makes a composite of 16x2147483645" +
                levels_hold},
           {{{16, 16, -5, 3}, {20, 16, 2147483620, 0}},
            "ImageComposite: source 1 of 20x16 pixels at (2147483620, 0) makes a composite of 2147483645x19" +
                levels_hold},
           {{{2147483646, 2, 0, 0}},
            "ImageComposite: source 0 of 2147483646x2 pixels at (0, 0) makes a composite of 2147483646x2" +
                levels_hold},
           {{{16, 16, 0, 0}, {16, 16, 2147483628, 2147483628}}, ""},
           {{{2147483644, 2147483644, -2147483647, -2147483647}}, ""},
       }) {
    Composite composite;
    // Only the last insert may be refused. These run outside the try block, so an exception from
    // one of them fails the test.
    for (std::size_t i = 0; i + 1 < c.sources.size(); ++i)
      composite.insert(ImageViewRef<PixelRGBA<float>>(HugeView(c.sources[i].cols, c.sources[i].rows)),
                       c.sources[i].x, c.sources[i].y);
    Placed const& last = c.sources.back();
    try {
      composite.insert(ImageViewRef<PixelRGBA<float>>(HugeView(last.cols, last.rows)), last.x, last.y);
      // Reached only when the insert succeeded, so a case that names a refusal fails here. A case
      // with no refusal that throws anyway fails in the handler, where its message is compared
      // with the empty text.
      EXPECT_EQ(c.refusal, "") << "accepted";
      EXPECT_EQ(std::max(composite.cols(), composite.rows()), Composite::max_side);
    } catch (ArgumentErr const& e) {
      EXPECT_EQ(e.what(), c.refusal);
      EXPECT_EQ(composite.source_count(), c.sources.size() - 1);
    }
  }
}

// Every source stays loaded until the compositor goes: a source whose
// pixels cannot fit beside those of the sources before it is refused before
// anything is registered for it, also when they reach the limit exactly.
TEST(ImageComposite, RefusesASourceThatCannotFitBesideTheSourcesBeforeIt) {
  std::int64_t const limit = memory_limit();
  if (limit % 64 != 0) GTEST_SKIP() << "the cases below reach a limit that is a multiple of 64 bytes exactly";
  // Rounding down keeps each square at or below 40 % of the limit, so two need at most 80 %, while
  // three need about 120 %.
  int const side = int(std::sqrt(double(limit) * 0.4 / 16));  // 40 % of the limit
  // At 16 bytes a pixel, 4 x tall takes 64 * tall = limit - 64 bytes and the 2x2 source the other
  // 64. One row less leaves the pair 64 bytes under the limit.
  int const tall = int(limit / 64 - 1);                         // 4 x tall and 2 x 2 make the limit
  // The byte count is the running total with the refused source included, hence three squares for
  // the third source, not one.
  auto refusal = [&](int index, int cols, int rows, std::int64_t bytes) {
    return "ImageComposite: source " + std::to_string(index) + " of " + std::to_string(cols) + "x" +
           std::to_string(rows) + " pixels, with the sources before it, needs " + std::to_string(bytes) +
           " bytes, more than the " + std::to_string(limit) + " bytes of memory this process can have.";
  };
  struct Case {
    char const* name;
    std::vector<std::pair<int, int>> sources;
    std::string refusal;  // of the last source; empty when it is accepted
  };
  std::int64_t const square = std::int64_t(side) * side * 16;
  for (Case const& c : std::vector<Case>{
           {"two that fit together, a third that does not", {{side, side}, {side, side}, {side, side}},
            refusal(2, side, side, 3 * square)},
           {"exactly the limit", {{4, tall}, {2, 2}}, refusal(1, 2, 2, limit)},
           {"one pixel below the limit", {{4, tall - 1}, {2, 2}}, ""},
           {"a first source beyond memory", {{65536, 65536}}, refusal(0, 65536, 65536, std::int64_t(1) << 36)},
       }) {
    TempMaskDir tmp;
    Composite composite;
    // All sources sit at (0, 0), yet each counts in full: the total is of the pixels held, not of
    // the area covered.
    for (std::size_t i = 0; i + 1 < c.sources.size(); ++i)
      composite.insert(ImageViewRef<PixelRGBA<float>>(LoadedView(c.sources[i].first, c.sources[i].second)), 0, 0);
    std::pair<int, int> const last = c.sources.back();
    try {
      composite.insert(ImageViewRef<PixelRGBA<float>>(LoadedView(last.first, last.second)), 0, 0);
      EXPECT_EQ(c.refusal, "") << c.name << ": accepted";
    } catch (ArgumentErr const& e) {
      EXPECT_EQ(e.what(), c.refusal) << c.name;
      EXPECT_EQ(composite.source_count(), c.sources.size() - 1) << c.name;
    }
  }
}

TEST(ImageComposite, InsertAndPrepareRegisterInvalidLinesAndChargeNothing) {
  TempMaskDir tmp;
  Cache& cache = ik_system_cache();
  // The cache is shared by the whole process, so the test compares against this starting value
  // instead of assuming 0.
  unsigned long const before = cache.used_size();
  LogCapture log("mosaic");
  {
    Composite composite;
    composite.insert(noise(20, 16, 1), 0, 0);
    composite.insert(noise(20, 16, 2), 10, 4);
    EXPECT_EQ(lines_containing(log, "ImageComposite inserting image "),
              (std::vector<std::string>{"ImageComposite inserting image 0", "ImageComposite inserting image 1"}));
    composite.prepare();
    // Preparation has to read the sources to make the masks, so this shows that whatever it
    // generated on the way has been given back, and that the lines it leaves are registered but
    // hold nothing.
    EXPECT_EQ(cache.used_size(), before);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_FALSE(composite.source_line(i).valid());
      EXPECT_FALSE(composite.alpha_line(i).valid());
      EXPECT_FALSE(composite.pyramid_line(i).valid());
    }
  }
  EXPECT_EQ(cache.used_size(), before);
}

TEST(ImageComposite, LineTypeNamesAndDestructionOrder) {
  TempMaskDir tmp;
  // These must match the mangled type names as logged, in which every identifier follows its own
  // length, such as 15 before SourceGenerator. Renaming a generator or moving it to another
  // namespace means changing both the text and the number. A compiler with another mangling scheme
  // would log other names.
  std::string const prefix = "PN2ik5Cache9CacheLineINS_6mosaic14ImageCompositeINS_9PixelRGBAIfEEE";
  std::string const source = prefix + "15SourceGeneratorEEE", alpha = prefix + "14AlphaGeneratorEEE",
                    pyramid = prefix + "16PyramidGeneratorEEE", grassfire = prefix + "18GrassfireGeneratorEEE";
  // Opened outside the inner block so that it is still capturing when the composite is destroyed
  // at the block's end.
  LogCapture log("cache");
  {
    Composite composite;
    composite.insert(solid(4, 4), 0, 0);
    composite.insert(solid(4, 4), 2, 0);
    composite.prepare();  // grassfire lines live and die in here
    EXPECT_EQ(lines_containing(log, "Cache destroying CacheLine " + grassfire).size(), 2u);
    {
      // Copying a composite shares its cache lines, so the end of the copy must not destroy them
      // while the first composite still uses them.
      Composite copy = composite;  // shares the lines
    }
    EXPECT_TRUE(lines_containing(log, "Cache destroying CacheLine " + source).empty());
    // Touch the lines so destruction releases bytes as well.
    ImageView<float> a = *composite.alpha_line(1);
    // Declared after the composite, so this handle is released first when the block ends and does
    // not keep the pyramid alive past its line.
    boost::shared_ptr<Composite::Pyramid> p = composite.pyramid_line(0);
    // Drops the grassfire lines and all else logged so far, leaving only the composite's own
    // destruction to be counted.
    log.clear();
  }
  std::vector<std::string> destroyed = lines_containing(log, "Cache destroying CacheLine ");
  // Two sources with three lines each: source, alpha and pyramid.
  ASSERT_EQ(destroyed.size(), 6u);
  std::vector<std::string> kinds;
  for (auto const& line : destroyed) {
    // The trailing space makes the match end where the type name ends. A line matching none of the
    // three adds nothing, and the comparison of kinds then fails on length.
    for (auto const* kind : {&pyramid, &alpha, &source})
      if (line.find(*kind + " ") != std::string::npos) kinds.push_back(*kind);
  }
  // Pyramids go first and sources last, the reverse of the way they depend on each other. A change
  // in the order of the composite's members can change this sequence.
  EXPECT_EQ(kinds, (std::vector<std::string>{pyramid, pyramid, alpha, alpha, source, source}));
  // An absolute zero, unlike the relative check in the registration test: nothing else in the
  // process may be holding cache bytes at this point.
  EXPECT_EQ(ik_system_cache().used_size(), 0u);
}

TEST(ImageComposite, ConstructionAloneRegistersNothing) {
  LogCapture log("cache");
  { Composite composite; }
  EXPECT_EQ(log.text(), "");
}

}  // namespace
