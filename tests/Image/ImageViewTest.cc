/*
 * Checks the image views and boxes on inputs small enough to work out by hand. The views describe
 * pixels without storing them; assigning one to an ImageView evaluates it into a buffer. Copies of
 * an ImageView share that buffer, so several tests write through one handle and look through
 * another to see whether the pixels were shared or duplicated.
 */
#include <ik/Image/CropView.h>
#include <ik/Image/ImageViewRef.h>
#include <ik/Image/PixelMath.h>

#include <gtest/gtest.h>
#include <cmath>

using namespace ik;

namespace {

// Each value spells out its position while there are at most 10 columns: 21 is row 2, column 1.
ImageView<float> ramp(int cols, int rows) {
  ImageView<float> im(cols, rows);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) im(c, r) = float(10 * r + c);
  return im;
}

TEST(ImageView, ZeroFilledAndSharedByCopies) {
  ImageView<PixelRGBA<float>> im(3, 2, 2);
  EXPECT_EQ(im.cols(), 3);
  EXPECT_EQ(im.rows(), 2);
  EXPECT_EQ(im.planes(), 2);
  for (int p = 0; p < 2; ++p)
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 3; ++c) EXPECT_EQ(im(c, r, p), (PixelRGBA<float>{{0, 0, 0, 0}}));
  ImageView<PixelRGBA<float>> shallow = im;
  shallow(1, 1, 1).r() = 5;
  EXPECT_EQ(im(1, 1, 1).r(), 5);
  ImageView<PixelRGBA<float>> deep = copy(im);
  deep(1, 1, 1).r() = 7;
  EXPECT_EQ(im(1, 1, 1).r(), 5);
}

TEST(ImageView, RefusesNegativeAndOverflowingSizes) {
  EXPECT_THROW(ImageView<float>(-1, 2), ArgumentErr);
  // The 2^90 pixels overflow any 64-bit byte count, so the size must be caught before it wraps to
  // something small.
  EXPECT_THROW(ImageView<PixelRGBA<float>>(1 << 30, 1 << 30, 1 << 30), std::bad_alloc);
}

TEST(ImageView, CropAndRasterize) {
  ImageView<float> im = ramp(5, 4);
  ImageView<float> c = crop(im, BBox2i(1, 2, 3, 2));
  ASSERT_EQ(c.cols(), 3);
  ASSERT_EQ(c.rows(), 2);
  EXPECT_EQ(c(0, 0), 21);
  EXPECT_EQ(c(2, 1), 33);
  // Crops compose and move the box they pass on.
  ImageView<float> cc = crop(crop(im, 1, 1, 4, 3), 1, 1, 2, 2);
  // The two origins add up, (1, 1) + (1, 1) = (2, 2), which is 22 in the ramp.
  EXPECT_EQ(cc(0, 0), 22);
  EXPECT_EQ(cc(1, 1), 33);
}

TEST(ImageView, AssignmentFromViewKeepsBufferWhenSizeMatches) {
  ImageView<float> im = ramp(4, 3);
  ImageView<float> alias = im;
  // The source is overwritten while it is being read. That works because each result depends only
  // on the pixel at the same place.
  im = threshold(im, 15.0f, 0.0f, 1.0f);
  EXPECT_EQ(alias(0, 1), 0.0f);  // 10, in place
  EXPECT_EQ(alias(1, 2), 1.0f);  // 21
}

TEST(ImageView, Threshold) {
  ImageView<float> im(4, 1);
  im(0, 0) = -1;
  im(1, 0) = 0;
  im(2, 0) = 0.5f;
  im(3, 0) = std::nanf("");
  ImageView<float> t = threshold(im, 0.0f, 0.0f, 1.0f);
  EXPECT_EQ(t(0, 0), 0);
  // The comparison is strict, so a value equal to the threshold gets the low result, and so does
  // NaN, which compares false.
  EXPECT_EQ(t(1, 0), 0);
  EXPECT_EQ(t(2, 0), 1);
  EXPECT_EQ(t(3, 0), 0);
}

TEST(ImageView, AlphaChannelAndChannelCast) {
  ImageView<PixelRGBA<float>> im(2, 1);
  im(0, 0) = {{0.1f, 0.2f, 0.3f, 0.4f}};
  im(1, 0) = {{1, 1, 1, -0.0f}};
  ImageView<float> a = channel_cast<float>(select_alpha_channel(im));
  EXPECT_EQ(a(0, 0), 0.4f);
  // EXPECT_EQ treats -0 and 0 as equal, so only signbit shows that the sign survived.
  EXPECT_TRUE(std::signbit(a(1, 0)));
  ImageView<int> i(1, 1);
  i(0, 0) = 16777216;
  ImageView<float> f = channel_cast<float>(i);
  EXPECT_EQ(f(0, 0), 16777216.0f);
}

TEST(ImageView, EdgeExtension) {
  ImageView<float> im = ramp(3, 2);
  ImageView<float> z = edge_extend(im, -1, -1, 5, 4, ZeroEdgeExtension());
  EXPECT_EQ(z(0, 0), 0);
  EXPECT_EQ(z(1, 1), 0);
  // The view starts at (-1, -1), so (3, 2) is the source's (2, 1), value 12.
  EXPECT_EQ(z(3, 2), 12);
  EXPECT_EQ(z(4, 3), 0);
  ImageView<float> k = edge_extend(im, -1, -1, 5, 4, ConstantEdgeExtension());
  EXPECT_EQ(k(0, 0), 0);
  EXPECT_EQ(k(4, 3), 12);
  EXPECT_EQ(k(4, 0), 2);
}

TEST(ImageView, RefAndPlaneSelection) {
  ImageView<float> im(2, 2, 2);
  im(1, 1, 1) = 9;
  ImageViewRef<float> ref = im;
  EXPECT_EQ(ref.cols(), 2);
  EXPECT_EQ(ref(1, 1, 1), 9);
  ImageView<float> plane = select_plane(ref, 1);
  EXPECT_EQ(plane.planes(), 1);
  EXPECT_EQ(plane(1, 1), 9);
  ImageView<float> deep = copy(ref);
  deep(1, 1, 1) = 3;
  EXPECT_EQ(im(1, 1, 1), 9);
}

TEST(BBox, EmptyBoxGrowsToTheFirstBox) {
  BBox2i b;
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.width(), 1);  // wrap-around, never relied upon
  b.grow(BBox2i(-10, 5, 100, 100));
  b.grow(BBox2i(50, 20, 80, 60));
  EXPECT_EQ(b, BBox2i(Vector2i(-10, 5), Vector2i(130, 105)));
  EXPECT_TRUE(BBox2i(0, 0, 4, 3).intersects(BBox2i(3, 2, 4, 3)));
  // The maximum corner is exclusive, so boxes sharing only an edge have no pixel in common.
  EXPECT_FALSE(BBox2i(0, 0, 4, 3).intersects(BBox2i(4, 0, 4, 3)));  // touching
  EXPECT_EQ(intersection(BBox2i(0, 0, 4, 3), BBox2i(2, 1, 4, 3)), BBox2i(2, 1, 2, 2));
}

}  // namespace
