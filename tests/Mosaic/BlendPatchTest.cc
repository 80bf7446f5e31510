// Patch blending: level boxes, which sources a patch visits and in what
// order, the collapse, the alpha step, and independence from how the
// composite is cut into patches.
#include <ik/Core/Memory.h>
#include <ik/FileIO/ReadImage.h>
#include <ik/Mosaic/ImageComposite.h>

#include <gtest/gtest.h>
#include <cmath>

#include "../support/BudgetGuard.h"
#include "../support/Images.h"
#include "../support/TempDir.h"

using namespace ik;
using namespace testing_support;
using Composite = mosaic::ImageComposite<PixelRGBA<float>>;

namespace {

BBox2i box(int x0, int y0, int x1, int y1) { return BBox2i(Vector2i(x0, y0), Vector2i(x1, y1)); }

float max_difference(ImageView<Rgba> const& a, ImageView<Rgba> const& b, int bx = 0, int by = 0) {
  float worst = 0;
  for (int r = 0; r < a.rows(); ++r)
    for (int c = 0; c < a.cols(); ++c)
      for (int k = 0; k < 4; ++k) worst = std::max(worst, std::fabs(a(c, r).ch[k] - b(c + bx, r + by).ch[k]));
  return worst;
}

TEST(BlendPatch, LevelBoxesOfTheWorkedExample) {
  EXPECT_EQ(Composite::patch_level_boxes(box(5, 2, 13, 9), 3),
            (std::vector<BBox2i>{box(5, 2, 13, 9), box(2, 1, 7, 5), box(1, 0, 4, 3)}));
  EXPECT_EQ(Composite::patch_level_boxes(box(0, 0, 1, 1), 3),
            (std::vector<BBox2i>{box(0, 0, 1, 1), box(0, 0, 1, 1), box(0, 0, 1, 1)}));
  EXPECT_EQ(Composite::patch_level_boxes(box(5, 2, 13, 9), 1), (std::vector<BBox2i>{box(5, 2, 13, 9)}));
}

// The layout where a support box taken from the coarsest level alone skips
// a source whose coarse bands still reach the patch: L = 4.
struct TwoSourceLayout : ::testing::Test {
  TempMaskDir tmp;
  Composite composite;
  void SetUp() override {
    composite.insert(noise(90, 70, 11), 0, 4);
    composite.insert(noise(80, 66, 12), 30, 0);
    composite.prepare();
    ASSERT_EQ(composite.get_level_count(), 4);
  }
};

TEST_F(TwoSourceLayout, VisitsEverySourceWhoseBandsReachThePatch) {
  std::vector<BBox2i> levels = Composite::patch_level_boxes(box(105, 56, 110, 66), 4);
  EXPECT_EQ(levels[3], box(13, 7, 15, 10));
  EXPECT_EQ(composite.band_boxes(0)[3], box(0, 0, 14, 11));  // ends one column into the patch's box
  EXPECT_EQ(composite.visit_order(levels), (std::vector<std::size_t>{0, 1}));
}

TEST_F(TwoSourceLayout, StripsAndTilesReproduceTheSinglePatch) {
  int const w = composite.cols(), h = composite.rows();
  ImageView<Rgba> whole = composite.blend_patch(box(0, 0, w, h));
  for (int strip : {1, 3, 16}) {
    float worst = 0;
    for (int y = 0; y < h; y += strip) {
      BBox2i p = box(0, y, w, std::min(y + strip, h));
      worst = std::max(worst, max_difference(composite.blend_patch(p), whole, 0, y));
    }
    EXPECT_LE(worst, 1e-6f) << "strips of " << strip;
  }
  float worst = 0;
  for (int y = 0; y < h; y += 5)
    for (int x = 0; x < w; x += 7) {
      BBox2i p = box(x, y, std::min(x + 7, w), std::min(y + 5, h));
      worst = std::max(worst, max_difference(composite.blend_patch(p), whole, x, y));
    }
  EXPECT_LE(worst, 1e-6f) << "tiles of 7 x 5";
  // A single pixel at the origin: every level box is [0, 1) x [0, 1).
  EXPECT_LE(max_difference(composite.blend_patch(box(0, 0, 1, 1)), whole), 1e-6f);
}

TEST(BlendPatch, SourceLeftOfTheOldSupportBoxIsVisited) {
  TempMaskDir tmp;
  Composite composite;
  composite.insert(noise(37, 40, 1), 0, 0);
  composite.insert(noise(40, 40, 2), 37, 0);
  composite.prepare();
  ASSERT_EQ(composite.get_level_count(), 3);
  // Source 0's level-2 band reaches column 10, inside the patch's [10, 13).
  std::vector<BBox2i> levels = Composite::patch_level_boxes(box(40, 0, 50, 10), 3);
  EXPECT_EQ(composite.visit_order(levels), (std::vector<std::size_t>{0, 1}));
  // Far enough right, it is not.
  levels = Composite::patch_level_boxes(box(60, 0, 77, 10), 3);
  EXPECT_EQ(composite.visit_order(levels), (std::vector<std::size_t>{1}));
}

TEST(BlendPatch, CachedPyramidsComeFirstHighestIndexFirst) {
  TempMaskDir tmp;
  Composite composite;
  for (int i = 0; i < 5; ++i) composite.insert(noise(20, 20, i), 3 * i, 0);
  composite.prepare();
  boost::shared_ptr<Composite::Pyramid> p1 = composite.pyramid_line(1), p3 = composite.pyramid_line(3);
  std::vector<BBox2i> levels = Composite::patch_level_boxes(box(0, 0, composite.cols(), 20), 2);
  EXPECT_EQ(composite.visit_order(levels), (std::vector<std::size_t>{3, 1, 0, 2, 4}));
}

TEST(BlendPatch, SingleLevelIsTheOwnersPixels) {
  TempMaskDir tmp;
  ImageView<Rgba> a = noise(10, 8, 3), b = noise(10, 8, 4);
  Composite composite;
  composite.insert(a, 0, 0);
  composite.insert(b, 4, 0);
  composite.prepare();
  ASSERT_EQ(composite.get_level_count(), 1);
  ImageView<Rgba> out = composite.blend_patch(box(0, 0, 14, 8));
  ImageView<float> m0;
  read_image(m0, tmp.mask(0));
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 14; ++c) {
      bool const own0 = c < 10 && m0(c, r) == 255.0f;
      Rgba const& expect = own0 ? a(c, r) : b(c - 4, r);
      for (int k = 0; k < 4; ++k) EXPECT_NEAR(out(c, r).ch[k], expect.ch[k], 1e-6f) << c << "," << r;
    }
}

TEST(BlendPatch, PixelsNoSourceCoversAreZero) {
  TempMaskDir tmp;
  Composite composite;
  composite.insert(noise(40, 40, 1), 0, 0);
  composite.insert(noise(40, 40, 2), 60, 0);  // a 20-column gap
  composite.prepare();
  ASSERT_GT(composite.get_level_count(), 1);
  ImageView<Rgba> out = composite.blend_patch(box(30, 0, 70, 40));
  for (int r = 0; r < 40; ++r)
    for (int c = 10; c < 30; ++c) EXPECT_EQ(out(c, r), (Rgba{{0, 0, 0, 0}})) << c << "," << r;
  // A patch in the gap alone: every weight there is 0 and no source covers it.
  ImageView<Rgba> gap = composite.blend_patch(box(45, 10, 55, 20));
  for (int r = 0; r < 10; ++r)
    for (int c = 0; c < 10; ++c) EXPECT_EQ(gap(c, r), (Rgba{{0, 0, 0, 0}}));
}

TEST(BlendPatch, AlphaStep) {
  TempMaskDir tmp;
  // One level, so the blended pixel is the owner's own pixel.
  ImageView<Rgba> a = solid(6, 6, {{0.5f, 0.25f, 0.125f, 1.0f}});
  ImageView<Rgba> b = solid(6, 6, {{0.2f, 0.2f, 0.2f, 0.5f}});
  b(1, 1) = {{0.3f, 0.2f, 0.1f, -1.0f}};      // owned by b, covered by a (alpha 1)
  b(2, 2) = {{0.1f, 0.1f, 0.1f, 0.0f}};       // blended alpha 0
  b(3, 3) = {{0.1f, 0.1f, 0.1f, -0.0f}};      // blended alpha -0
  b(4, 4) = {{0.2f, 0.2f, 0.2f, std::nanf("")}};
  Composite composite;
  composite.insert(a, 0, 0);
  composite.insert(b, 0, 0);  // equal depths go to b, except where b's alpha is 0
  composite.insert(solid(6, 6, {{0.4f, 0.4f, 0.4f, -0.5f}}), 6, 0);
  composite.prepare();
  ImageView<Rgba> out = composite.blend_patch(box(0, 0, 12, 6));
  // b owns (0, 0): its alpha 0.5 is scaled to a's 1, colour keeping its ratio.
  EXPECT_NEAR(out(0, 0).r(), 0.4f, 1e-6f);
  EXPECT_NEAR(out(0, 0).a(), 1.0f, 1e-6f);
  // A negative blended alpha: the factor is negative, the alpha still the largest.
  EXPECT_NEAR(out(1, 1).r(), -0.3f, 1e-6f);
  EXPECT_NEAR(out(1, 1).a(), 1.0f, 1e-6f);
  // Where b's alpha is 0 or -0 it owns nothing: a's pixel.
  EXPECT_NEAR(out(2, 2).r(), 0.5f, 1e-6f);
  EXPECT_NEAR(out(3, 3).r(), 0.5f, 1e-6f);
  // A NaN alpha never counts for the largest alpha; the factor is NaN / NaN.
  EXPECT_TRUE(std::isnan(out(4, 4).a()));
  // A source of alpha -0.5 alone: the largest alpha stays 0.
  for (int c = 6; c < 12; ++c)
    for (int k = 0; k < 4; ++k) EXPECT_EQ(out(c, 2).ch[k], 0.0f);
}

TEST(BlendPatch, SourceThatMeetsOnlyCoarseLevelsTakesNoPartInTheAlpha) {
  TempMaskDir tmp;
  Composite composite;
  composite.insert(solid(40, 40, {{0.1f, 0.1f, 0.1f, 0.5f}}), 0, 0);
  composite.insert(solid(40, 40, {{1, 1, 1, 1}}), 40, 0);
  composite.prepare();
  std::vector<BBox2i> levels = Composite::patch_level_boxes(box(36, 10, 40, 20), composite.get_level_count());
  EXPECT_EQ(composite.visit_order(levels), (std::vector<std::size_t>{0, 1}));
  ImageView<Rgba> out = composite.blend_patch(box(36, 10, 40, 20));
  for (int r = 0; r < 10; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(out(c, r).a(), 0.5f, 1e-6f);  // source 0's alpha
}

// The widest and the tallest composite blend their far edge like a small
// composite with the same layout moved by a multiple of 4 (2 levels): the
// level geometry near the far edge stays within 32 bits.
TEST(BlendPatch, TheLargestCompositesBlendTheirFarEdgeLikeASmallOne) {
  int const far = Composite::max_side - 16, near = 48;
  ASSERT_EQ((far - near) % 4, 0);
  for (bool across : {true, false}) {
    auto blend_far_edge = [&](int at) {
      TempMaskDir tmp;
      Composite composite;
      composite.insert(noise(16, 16, 1), 0, 0);
      composite.insert(noise(16, 16, 2), across ? at : 0, across ? 0 : at);
      composite.prepare();
      EXPECT_EQ(composite.get_level_count(), 2);
      return composite.blend_patch(across ? box(at, 0, at + 16, 16) : box(0, at, 16, at + 16));
    };
    ImageView<Rgba> const large = blend_far_edge(far), small = blend_far_edge(near);
    for (int r = 0; r < 16; ++r)
      for (int c = 0; c < 16; ++c) ASSERT_EQ(large(c, r), small(c, r)) << c << "," << r << (across ? " across" : " down");
  }
}

// A full-width strip of the widest composite: its level buffers would need
// 144 GB (36 bytes a level pixel, besides the sources' 8 KB), so it is
// refused before any is allocated or any pyramid made; the count is the
// same wherever the strip lies.
TEST(BlendPatch, APatchBeyondMemoryIsRefusedBeforeItsBuffers) {
  TempMaskDir tmp;
  Composite composite;
  composite.insert(noise(16, 16, 1), 0, 0);
  composite.insert(noise(16, 16, 2), Composite::max_side - 16, 0);
  composite.prepare();
  for (int y : {0, 5}) {
    try {
      composite.blend_patch(box(0, y, Composite::max_side, y + 1));
      ADD_FAILURE() << "blended";
    } catch (ArgumentErr const& e) {
      EXPECT_EQ(e.what(), "ImageComposite: blending a patch of 2147483644x1 pixels needs 154618830632 bytes, more than the " +
                              std::to_string(memory_limit()) + " bytes of memory this process can have.");
    }
  }
  EXPECT_FALSE(composite.pyramid_line(0).valid());
  EXPECT_FALSE(composite.pyramid_line(1).valid());
}

TEST(BlendPatch, SmallBudgetGivesTheSameComposite) {
  TempMaskDir tmp;
  BudgetGuard guard;
  Composite composite;
  for (int i = 0; i < 4; ++i) composite.insert(noise(64, 48, 20 + i), 40 * (i % 2), 30 * (i / 2));
  composite.prepare();
  BBox2i const all = box(0, 0, composite.cols(), composite.rows());
  ImageView<Rgba> reference = composite.blend_patch(all);
  ik_system_cache().resize(composite.pyramid_line(0).size());  // room for about one pyramid
  float worst = 0;
  for (int y = 0; y < composite.rows(); y += 4) {
    BBox2i p = box(0, y, composite.cols(), std::min(y + 4, composite.rows()));
    worst = std::max(worst, max_difference(composite.blend_patch(p), reference, 0, y));
  }
  EXPECT_LE(worst, 1e-6f);
  EXPECT_GT(composite.pyramid_line(0).line()->gen_count(), 1u);
}

}  // namespace
