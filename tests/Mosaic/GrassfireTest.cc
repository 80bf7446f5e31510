// The grassfire transform against worked examples and a brute-force
// city-block distance.
#include <ik/Mosaic/Grassfire.h>

#include <ik/Image/PixelMath.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

using namespace ik;

namespace {

// The width comes from the first row, so the rows must all have the same length: a shorter later
// row would be read past its end. No rows at all give a 0x0 image.
ImageView<float> from_rows(std::vector<std::vector<float>> const& rows) {
  ImageView<float> im(int(rows.empty() ? 0 : rows[0].size()), int(rows.size()));
  for (int y = 0; y < im.rows(); ++y)
    for (int x = 0; x < im.cols(); ++x) im(x, y) = rows[y][x];
  return im;
}

// An ASSERT here returns from this helper only, and the calling test goes on. The width is checked
// row by row, so a result with no rows would pass whatever its column count.
void expect_rows(ImageView<int> const& got, std::vector<std::vector<int>> const& want) {
  ASSERT_EQ(got.rows(), int(want.size()));
  ASSERT_EQ(got.planes(), 1);
  for (int y = 0; y < got.rows(); ++y) {
    ASSERT_EQ(got.cols(), int(want[y].size()));
    for (int x = 0; x < got.cols(); ++x) EXPECT_EQ(got(x, y), want[y][x]) << "at " << x << "," << y;
  }
}

// The definition, pixel by pixel: 0 on a value of 0, else the nearest
// position that is a 0 or lies outside the image.
ImageView<int> brute_force(ImageView<float> const& src) {
  int const cols = src.cols(), rows = src.rows();
  ImageView<int> out(cols, rows);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      // Skipping leaves the 0 that a new image starts with. The comparison also decides the odd
      // values: -0.0 equals 0 and counts as a hole, while NaN compares unequal and is measured
      // like a covered pixel.
      if (src(x, y) == 0.0f) continue;
      // Steps to the nearest position outside: x + 1 reaches column -1 and cols - x reaches column
      // cols. Pixel (3, 2) of a solid 7x5 image gets min(4, 3, 4, 3) = 3.
      int best = std::min(std::min(x + 1, y + 1), std::min(cols - x, rows - y));
      for (int v = 0; v < rows; ++v)
        for (int u = 0; u < cols; ++u)
          if (src(u, v) == 0.0f) best = std::min(best, std::abs(x - u) + std::abs(y - v));
      out(x, y) = best;
    }
  return out;
}

TEST(Grassfire, WorkedExamples) {
  ImageView<float> hole(6, 5);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x) hole(x, y) = 1.0f;
  // Pixel (4, 2) lies two steps from this hole and two from column 6, so it keeps 2, while the
  // four direct neighbours of the hole drop to 1.
  hole(2, 2) = 0.0f;
  expect_rows(grassfire(hole), {{1, 1, 1, 1, 1, 1},
                                {1, 2, 1, 2, 2, 1},
                                {1, 1, 0, 1, 2, 1},
                                {1, 2, 1, 2, 2, 1},
                                {1, 1, 1, 1, 1, 1}});

  ImageView<float> opaque(7, 5);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) opaque(x, y) = 1.0f;
  expect_rows(grassfire(opaque), {{1, 1, 1, 1, 1, 1, 1},
                                  {1, 2, 2, 2, 2, 2, 1},
                                  {1, 2, 3, 3, 3, 2, 1},
                                  {1, 2, 2, 2, 2, 2, 1},
                                  {1, 1, 1, 1, 1, 1, 1}});
}

TEST(Grassfire, NanAndNegativeCountAsCoveredMinusZeroAsTransparent) {
  float const nan = std::numeric_limits<float>::quiet_NaN();
  // An opaque 5x5 whose centre would be 3; the odd values sit on the ring
  // around it and on the border.
  ImageView<float> im = from_rows({{1, nan, 1, 1, 1},
                                   {1, 1, -0.5f, 1, 1},
                                   {1, nan, 1, 1, 1},
                                   {1, 1, 1, 1, -0.0f},
                                   {1, 1, 1, 1, 1}});
  // The -0.0 at (4, 3) yields 0 and pulls (3, 3) from 2 down to 1. The centre is 2 + 1 = 3 steps
  // from it, so its 3 survives, and the NaN and -0.5 pixels get the same depth as a 1 would.
  expect_rows(grassfire(im), {{1, 1, 1, 1, 1},
                              {1, 2, 2, 2, 1},
                              {1, 2, 3, 2, 1},
                              {1, 2, 2, 1, 0},
                              {1, 1, 1, 1, 1}});
  EXPECT_EQ(grassfire(from_rows({{1, 1, 1}, {1, -0.0f, 1}, {1, 1, 1}}))(1, 1), 0);
  EXPECT_EQ(grassfire(from_rows({{1, 1, 1}, {1, nan, 1}, {1, 1, 1}}))(1, 1), 2);
}

// Images too thin for the passes: every pixel is outermost.
TEST(Grassfire, ThinImagesAreAllBorder) {
  float const nan = std::numeric_limits<float>::quiet_NaN();
  expect_rows(grassfire(from_rows({{1, 0}, {1, 1}, {0, nan}, {1, 1}, {-0.0f, 2}})),
              {{1, 0}, {1, 1}, {0, 1}, {1, 1}, {0, 1}});
  expect_rows(grassfire(from_rows({{1, 1, 0, 1, 1, 1}, {1, 1, 1, 1, -1, 0}})),
              {{1, 1, 0, 1, 1, 1}, {1, 1, 1, 1, 1, 0}});
  expect_rows(grassfire(from_rows({{1, 0, 5, 1}})), {{1, 0, 1, 1}});
  expect_rows(grassfire(from_rows({{1}, {1}, {0}, {1}})), {{1}, {1}, {0}, {1}});
  expect_rows(grassfire(from_rows({{0.5f}})), {{1}});
  // An empty image keeps its shape, 0 columns by 3 rows. The sizes are compared directly because
  // expect_rows takes its column counts from the wanted rows.
  ImageView<int> empty = grassfire(ImageView<float>(0, 3));
  EXPECT_EQ(empty.cols(), 0);
  EXPECT_EQ(empty.rows(), 3);
  EXPECT_EQ(grassfire(ImageView<float>()).rows(), 0);
}

TEST(Grassfire, MatchesBruteForceOnRandomMasks) {
  // The fixed seed repeats the same images on every run with a given standard library, so the
  // image number in a failure message is enough to find the case again.
  std::mt19937 gen(99);
  auto pick = [&gen](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); };
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (int n = 0; n < 400; ++n) {
    int const cols = pick(1, 14), rows = pick(1, 14);
    float const holes = unit(gen) * 0.5f;  // from solid to riddled
    ImageView<float> src(cols, rows);
    // The added 0.01 keeps a covered pixel from drawing exactly 0, which would turn it into an
    // extra hole.
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) src(x, y) = unit(gen) < holes ? 0.0f : unit(gen) + 0.01f;
    ImageView<int> const got = grassfire(src);
    ImageView<int> const want = brute_force(src);
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x)
        ASSERT_EQ(got(x, y), want(x, y)) << cols << "x" << rows << " image " << n << " at " << x << "," << y;
  }
}

TEST(Grassfire, TwoArgumentFormSizesItsDestination) {
  ImageView<float> src(5, 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) src(x, y) = 1.0f;
  ImageView<int> dst(5, 4);
  int* const buffer = dst.data();
  // This pixel should come out as 2, so a transform that skipped pixels or built on old contents
  // would show here.
  dst(2, 2) = -7;  // every pixel is rewritten
  grassfire(src, dst);
  EXPECT_EQ(dst.data(), buffer);
  expect_rows(dst, {{1, 1, 1, 1, 1}, {1, 2, 2, 2, 1}, {1, 2, 2, 2, 1}, {1, 1, 1, 1, 1}});

  // Wrong in columns, rows and planes at once, so the call has to give it the source's 5x4 shape
  // with a single plane.
  ImageView<int> other(2, 9, 3);
  grassfire(src, other);
  EXPECT_EQ(other.cols(), 5);
  EXPECT_EQ(other.rows(), 4);
  EXPECT_EQ(other.planes(), 1);
  EXPECT_EQ(other(2, 1), 2);
}

// Any view of values that convert to float: here the alpha of an RGBA image.
TEST(Grassfire, ReadsPlaneZeroOfAnyView) {
  ImageView<PixelRGBA<float>> rgba(4, 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) rgba(x, y) = PixelRGBA<float>{{0, 0, 0, 1}};
  // Without this hole (2, 1) would be 2. The colour channels are all 0, so reading one of them
  // instead of alpha would make the whole result 0.
  rgba(3, 1).a() = 0.0f;
  expect_rows(grassfire(select_alpha_channel(rgba)), {{1, 1, 1, 1}, {1, 2, 1, 0}, {1, 1, 1, 1}});

  ImageView<float> two(3, 3, 2);  // plane 1 is ignored
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) two(x, y, 0) = 1.0f;
  expect_rows(grassfire(two), {{1, 1, 1}, {1, 2, 1}, {1, 1, 1}});
}

}  // namespace
