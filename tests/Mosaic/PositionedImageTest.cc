// Positioned images: reduce geometry and values, addto, unpremultiply,
// subtract_expanded and masking, against hand-worked numbers and against
// plain per-pixel references.
#include <ik/Mosaic/PositionedImage.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace ik;
using ik::mosaic::PositionedImage;
using Rgba = PixelRGBA<float>;

// Every member must compile for both pixel types.
template class ik::mosaic::PositionedImage<float>;
// Members of a class template are otherwise compiled only where they are used, and several of them
// are tested here with the RGBA type alone.
template class ik::mosaic::PositionedImage<PixelRGBA<float>>;

namespace {

// These overloads let the typed tests loop over channels for both pixel types. A float pixel has
// one channel and ignores the index.
float get(float p, int) { return p; }
float get(Rgba const& p, int c) { return p.ch[c]; }
void put(float& p, int, float v) { p = v; }
void put(Rgba& p, int c, float v) { p.ch[c] = v; }
template <class P>
constexpr int channels() {
  return PixelTraits<P>::channels;
}

using Fill = std::function<float(int x, int y, int c)>;

// An image whose pixel (i, j) lies at frame position (x0 + i, y0 + j) and
// holds fill(x, y, channel).
template <class P>
ImageView<P> filled(BBox2i const& box, Fill const& fill) {
  // The fill is called with frame coordinates, not image indices, so the same function can later
  // give the expected value at any frame position.
  ImageView<P> im(box.width(), box.height());
  for (int j = 0; j < box.height(); ++j)
    for (int i = 0; i < box.width(); ++i)
      for (int c = 0; c < channels<P>(); ++c) put(im(i, j), c, fill(box.min().x() + i, box.min().y() + j, c));
  return im;
}

template <class P>
PositionedImage<P> positioned(int fc, int fr, BBox2i const& box, Fill const& fill) {
  // Taking the image's size from the box means the constructor's size check cannot fail here.
  return PositionedImage<P>(fc, fr, filled<P>(box, fill), box);
}

Fill constant(float v) {
  return [v](int, int, int) { return v; };
}

// Plain reduce, straight from the definition: window, coarse geometry, and
// every kept sample as a 3x3 weighted sum (in double) with f read through
// the box and frame bounds.
struct RefAxis {
  int min, max, frame;
};
// Widens the span to the left so that the window starts at an even position, and to the right so
// that its length is even, both limited by the frame. For frame 11, start 3 and size 6, left and
// right are 1, the window is 8 long from position 2, and the result is 1 to 6 in a frame of 6.
// When the span ends one beyond the frame, right is -1 and that position is dropped. The extra 1
// in the maximum is the repeated last sample.
RefAxis ref_axis(int frame, int bmin, int size) {
  int const left = std::min(bmin, 2 - bmin % 2);
  int const right = std::min(frame - (bmin + size), 2 - (left + size) % 2);
  int const p = left + size + right;
  int const start = bmin - left;
  return {start / 2, start / 2 + (p + 1) / 2 + 1, (frame + 1) / 2};
}

template <class P>
struct RefLevel {
  int fc, fr;
  BBox2i box;
  std::vector<double> v;  // row-major, channels innermost
  // Widened to size_t before multiplying. Indices are relative to the coarse box, not to the
  // frame.
  double at(int i, int j, int c) const { return v[(std::size_t(j) * box.width() + i) * channels<P>() + c]; }
};

template <class P>
RefLevel<P> ref_reduce(PositionedImage<P> const& im) {
  RefAxis const ax = ref_axis(im.frame_cols, im.box.min().x(), im.box.width());
  RefAxis const ay = ref_axis(im.frame_rows, im.box.min().y(), im.box.height());
  RefLevel<P> out{ax.frame, ay.frame, BBox2i(Vector2i(ax.min, ay.min), Vector2i(ax.max, ay.max)), {}};
  // Both are at least 2, one computed sample and its repeat, as long as the window holds at least
  // one position. The w - 2 and h - 2 below depend on this.
  int const w = ax.max - ax.min, h = ay.max - ay.min;
  out.v.assign(std::size_t(w) * h * channels<P>(), 0.0);
  // Anything outside the box or outside the frame reads as 0. The frame test is needed as well,
  // because a reduced level's box can end one beyond its own frame and those pixels must not
  // count.
  auto f = [&](int x, int y, int c) -> double {
    bool const inside = im.box.contains(Vector2i(x, y)) && x >= 0 && y >= 0 && x < im.frame_cols &&
                        y < im.frame_rows;
    return inside ? get(im.pixels(x - im.box.min().x(), y - im.box.min().y()), c) : 0.0;
  };
  // The weights sum to 1, so a constant area keeps its value and samples fade only where the 3x3
  // window leaves the box or the frame.
  double const wt[3] = {0.25, 0.5, 0.25};
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i)
      for (int c = 0; c < channels<P>(); ++c) {
        // The last column and row repeat the ones before them.
        int const X = ax.min + std::min(i, w - 2), Y = ay.min + std::min(j, h - 2);
        double s = 0;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) s += wt[dx + 1] * wt[dy + 1] * f(2 * X + dx, 2 * Y + dy, c);
        out.v[(std::size_t(j) * w + i) * channels<P>() + c] = s;
      }
  return out;
}

template <class P>
void expect_matches_reference(PositionedImage<P> const& got, RefLevel<P> const& want, std::string const& what) {
  // Sizes are settled before any pixel is read, so the loops below stay inside both images.
  ASSERT_EQ(got.frame_cols, want.fc) << what;
  ASSERT_EQ(got.frame_rows, want.fr) << what;
  ASSERT_EQ(got.box, want.box) << what;
  ASSERT_EQ(got.pixels.cols(), want.box.width()) << what;
  ASSERT_EQ(got.pixels.rows(), want.box.height()) << what;
  for (int j = 0; j < want.box.height(); ++j)
    for (int i = 0; i < want.box.width(); ++i)
      for (int c = 0; c < channels<P>(); ++c) {
        double const r = want.at(i, j, c);
        // The tolerance is relative to the reference, so where the reference is 0 the result must
        // be exactly 0.
        ASSERT_NEAR(get(got.pixels(i, j), c), r, 1e-6 * std::fabs(r)) << what << " at " << i << "," << j << " ch " << c;
      }
}

template <class P>
class PositionedImageTyped : public ::testing::Test {};
using PixelTypes = ::testing::Types<float, Rgba>;
TYPED_TEST_SUITE(PositionedImageTyped, PixelTypes);

// The hand-worked example: frame 11x7, box (3,2)-(9,6) of ones, reduced twice.
TYPED_TEST(PositionedImageTyped, WorkedExampleReducesTwice) {
  using P = TypeParam;
  auto const l0 = positioned<P>(11, 7, BBox2i(Vector2i(3, 2), Vector2i(9, 6)), constant(1.0f));

  auto const l1 = l0.reduce();
  EXPECT_EQ(l1.frame_cols, 6);
  EXPECT_EQ(l1.frame_rows, 4);
  EXPECT_EQ(l1.box, BBox2i(Vector2i(1, 0), Vector2i(6, 5)));
  // The first nonzero sample sits at coarse (1, 1), fine (2, 2). It sees column 3 with weight 0.25
  // and rows 2 and 3 with 0.5 + 0.25, giving 0.1875. All weights are powers of two, so exact
  // comparison works.
  float const want1[5][5] = {{0, 0, 0, 0, 0},
                             {0.1875f, 0.75f, 0.75f, 0.5625f, 0.5625f},
                             {0.25f, 1, 1, 0.75f, 0.75f},
                             {0.0625f, 0.25f, 0.25f, 0.1875f, 0.1875f},
                             {0.0625f, 0.25f, 0.25f, 0.1875f, 0.1875f}};
  ASSERT_EQ(l1.pixels.cols(), 5);
  ASSERT_EQ(l1.pixels.rows(), 5);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x)
      for (int c = 0; c < channels<P>(); ++c) EXPECT_EQ(get(l1.pixels(x, y), c), want1[y][x]) << x << "," << y;

  auto const l2 = l1.reduce();
  EXPECT_EQ(l2.frame_cols, 3);
  EXPECT_EQ(l2.frame_rows, 2);
  EXPECT_EQ(l2.box, BBox2i(Vector2i(0, 0), Vector2i(4, 3)));
  // The top left sample sees only the 0.1875 at (1, 1), with weight 0.25 in each direction:
  // 0.01171875. The repeated column at x = 5 lies inside the frame of 6 and counts, but the
  // repeated row at y = 4 lies outside the frame of 4 and is left out.
  float const want2[3][4] = {{0.01171875f, 0.15234375f, 0.15234375f, 0.15234375f},
                             {0.046875f, 0.609375f, 0.609375f, 0.609375f},
                             {0.046875f, 0.609375f, 0.609375f, 0.609375f}};
  ASSERT_EQ(l2.pixels.cols(), 4);
  ASSERT_EQ(l2.pixels.rows(), 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x)
      for (int c = 0; c < channels<P>(); ++c) EXPECT_EQ(get(l2.pixels(x, y), c), want2[y][x]) << x << "," << y;
}

TEST(PositionedImage, WorkedExampleSubtractExpanded) {
  auto l0 = positioned<Rgba>(11, 7, BBox2i(Vector2i(3, 2), Vector2i(9, 6)), constant(1.0f));
  auto const l1 = l0.reduce();
  l0.subtract_expanded(l1);
  // At (3, 2) the expansion averages coarse columns 1 and 2: (0.1875 + 0.75) / 2 = 0.46875,
  // leaving 0.53125. Row 3 falls between coarse rows 1 and 2, so it averages 0.46875 with 0.625
  // and leaves 0.453125.
  float const row2[6] = {0.53125f, 0.25f, 0.25f, 0.25f, 0.34375f, 0.4375f};
  float const row3[6] = {0.453125f, 0.125f, 0.125f, 0.125f, 0.234375f, 0.34375f};
  for (int i = 0; i < 6; ++i)
    for (int c = 0; c < 4; ++c) {
      EXPECT_EQ(l0.pixels(i, 0).ch[c], row2[i]) << "x = " << 3 + i;
      EXPECT_EQ(l0.pixels(i, 1).ch[c], row3[i]) << "x = " << 3 + i;
    }
  // Frame position (4, 4) lands exactly on coarse sample (2, 2), which is 1, so nothing is left.
  for (int c = 0; c < 4; ++c) EXPECT_EQ(l0.pixels(4 - 3, 4 - 2).ch[c], 0.0f);
}

// Where the box lies in its frame decides the window and the coarse box.
TYPED_TEST(PositionedImageTyped, BoxGeometryCases) {
  using P = TypeParam;
  // Every coordinate and channel changes the value, so a shifted or mixed-up read shows. It is
  // also positive everywhere in the frame, which the check of the origin sample needs.
  Fill const ramp = [](int x, int y, int c) { return 1.0f + 0.125f * x + 0.0625f * y + 0.5f * c; };
  struct Case {
    char const* name;
    int fc, fr;
    BBox2i box;
    int new_fc, new_fr;
    BBox2i new_box;
  };
  Case const cases[] = {
      // left = top = 0: the window and the coarse box start at 0.
      {"origin", 8, 6, BBox2i(0, 0, 5, 4), 4, 3, BBox2i(Vector2i(0, 0), Vector2i(4, 4))},
      // left = 2 at an even column: the first sample sees nothing of the box.
      {"even column", 12, 6, BBox2i(4, 1, 5, 3), 6, 3, BBox2i(Vector2i(1, 0), Vector2i(6, 4))},
      // right = bottom = 0: the coarse box ends one beyond the coarse frame.
      {"right edge", 10, 4, BBox2i(3, 0, 7, 4), 5, 2, BBox2i(Vector2i(1, 0), Vector2i(6, 3))},
      // right = -1: the column beyond the frame is left out.
      {"one beyond", 5, 3, BBox2i(1, 0, 5, 3), 3, 2, BBox2i(Vector2i(0, 0), Vector2i(4, 3))},
  };
  for (Case const& k : cases) {
    auto im = positioned<P>(k.fc, k.fr, k.box, ramp);
    // True only for the case that ends one beyond its frame. If this column were read, its weight
    // of 0.25 and the 0.75 of the rows covered would add 187.5, well over the bound of 100 checked
    // below.
    if (k.box.max().x() > k.fc) {
      // Would dominate every sample near it if it were read.
      for (int j = 0; j < im.pixels.rows(); ++j)
        for (int c = 0; c < channels<P>(); ++c) put(im.pixels(im.pixels.cols() - 1, j), c, 1000.0f);
    }
    auto const r = im.reduce();
    EXPECT_EQ(r.frame_cols, k.new_fc) << k.name;
    EXPECT_EQ(r.frame_rows, k.new_fr) << k.name;
    EXPECT_EQ(r.box, k.new_box) << k.name;
    expect_matches_reference(r, ref_reduce(im), k.name);

    int const w = r.pixels.cols(), h = r.pixels.rows();
    for (int j = 0; j < h; ++j)
      for (int c = 0; c < channels<P>(); ++c) {
        EXPECT_EQ(get(r.pixels(w - 1, j), c), get(r.pixels(w - 2, j), c)) << k.name << " row " << j;
        EXPECT_LT(get(r.pixels(w - 1, j), c), 100.0f) << k.name;
      }
    for (int i = 0; i < w; ++i)
      for (int c = 0; c < channels<P>(); ++c)
        EXPECT_EQ(get(r.pixels(i, h - 1), c), get(r.pixels(i, h - 2), c)) << k.name << " col " << i;
  }

  auto const origin = positioned<P>(8, 6, BBox2i(0, 0, 5, 4), ramp).reduce();
  EXPECT_GT(get(origin.pixels(0, 0), 0), 0.0f);
  // The first coarse column is centred on fine column 2 and reaches only column 3, while the box
  // starts at 4, so it must be exactly 0.
  auto const even = positioned<P>(12, 6, BBox2i(4, 1, 5, 3), ramp).reduce();
  for (int j = 0; j < even.pixels.rows(); ++j)
    for (int c = 0; c < channels<P>(); ++c) EXPECT_EQ(get(even.pixels(0, j), c), 0.0f) << j;

  // The right-edge level ends one beyond its frame; the next reduce drops
  // that column and again ends one beyond.
  auto const edge = positioned<P>(10, 4, BBox2i(3, 0, 7, 4), ramp).reduce();
  // The operand spans columns 1 to 6 in a frame of 5. The window drops column 5, leaving five
  // columns from 0, which make three samples and one repeat: 0 to 4 in a frame of 3.
  auto const next = edge.reduce();
  EXPECT_EQ(next.frame_cols, 3);
  EXPECT_EQ(next.box.min().x(), 0);
  EXPECT_EQ(next.box.max().x(), 4);
  expect_matches_reference(next, ref_reduce(edge), "right edge, reduced again");
}

TYPED_TEST(PositionedImageTyped, ReduceMatchesDirectSumOnRandomBoxes) {
  using P = TypeParam;
  std::mt19937 gen(20240101);
  // Values stay positive so that sums cannot cancel, which would make the relative tolerance too
  // strict.
  std::uniform_real_distribution<float> value(0.1f, 1.0f);
  auto pick = [&gen](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); };
  for (int n = 0; n < 300; ++n) {
    int const fc = pick(1, 40), fr = pick(1, 30);
    // Boxes start inside the frame and end at most one beyond it.
    int const bx = pick(0, fc - 1), by = pick(0, fr - 1);
    int const w = pick(1, fc + 1 - bx), h = pick(1, fr + 1 - by);
    BBox2i const box(bx, by, w, h);
    auto const im = positioned<P>(fc, fr, box, [&](int, int, int) { return value(gen); });
    std::string const what = "frame " + std::to_string(fc) + "x" + std::to_string(fr) + " box " +
                             std::to_string(bx) + "," + std::to_string(by) + " " + std::to_string(w) + "x" +
                             std::to_string(h);
    auto const r1 = im.reduce();
    expect_matches_reference(r1, ref_reduce(im), what);
    // The second level is checked against a reference made from the actual first level, so
    // rounding does not build up between levels. It also supplies boxes that a reduce itself
    // produces.
    auto const r2 = r1.reduce();
    expect_matches_reference(r2, ref_reduce(r1), what + ", second level");
    // A failed ASSERT in the helper leaves only the helper. Without this check the loop would go
    // on through the remaining boxes.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TYPED_TEST(PositionedImageTyped, ReduceOwnsItsBufferAndLeavesTheOperand) {
  using P = TypeParam;
  auto const im = positioned<P>(9, 7, BBox2i(1, 2, 6, 4), [](int x, int y, int c) { return float(x + 10 * y + c); });
  // A real copy is needed: plain assignment would share the buffer, and a change to the operand
  // would then go unseen.
  ImageView<P> const before = copy(im.pixels);
  long const shares = im.pixels.use_count();
  auto r = im.reduce();
  EXPECT_NE(r.pixels.data(), im.pixels.data());
  // An unchanged share count shows that the result keeps no hold on the operand's buffer.
  EXPECT_EQ(im.pixels.use_count(), shares);
  for (int j = 0; j < r.pixels.rows(); ++j)
    for (int i = 0; i < r.pixels.cols(); ++i) put(r.pixels(i, j), 0, -5.0f);
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 6; ++i) EXPECT_EQ(im.pixels(i, j), before(i, j));
}

TYPED_TEST(PositionedImageTyped, ConstructionSharesAndRefusesMismatchedBox) {
  using P = TypeParam;
  ImageView<P> px(4, 3);
  PositionedImage<P> a(10, 10, px, BBox2i(2, 2, 4, 3));
  PositionedImage<P> b = a;
  // Copies of a positioned image share one pixel buffer, also with the image it was built from, so
  // a write through any of them shows in the others. Code that needs separate pixels has to copy
  // them first.
  put(b.pixels(1, 1), 0, 7.0f);
  EXPECT_EQ(get(px(1, 1), 0), 7.0f);
  EXPECT_EQ(get(a.pixels(1, 1), 0), 7.0f);
  // The box must match the image in both width and height. An empty box is refused as well, since
  // the image is not empty.
  EXPECT_THROW(PositionedImage<P>(10, 10, px, BBox2i(2, 2, 3, 3)), ArgumentErr);
  EXPECT_THROW(PositionedImage<P>(10, 10, px, BBox2i(2, 2, 4, 4)), ArgumentErr);
  EXPECT_THROW(PositionedImage<P>(10, 10, px, BBox2i()), ArgumentErr);
}

TYPED_TEST(PositionedImageTyped, AddtoTouchesOnlyTheOverlap) {
  using P = TypeParam;
  BBox2i const box(2, 1, 3, 3);
  Fill const fill = [](int x, int y, int c) { return float(x + 10 * y + 100 * c); };
  auto const im = positioned<P>(20, 20, box, fill);
  struct Case {
    int x, y, cols, rows;
  };
  // The first two numbers are the frame position of the destination's top left pixel, the same
  // origin that addto is given.
  Case const cases[] = {
      {10, 10, 4, 3},  // far away
      {0, 0, 2, 2},    // touches the box's corner only
      {5, 1, 3, 3},    // touches its right side only
      {3, 2, 4, 3},    // partial overlap
      {0, 0, 3, 2},    // partial overlap at the top left
      {1, 0, 6, 6},    // holds the whole image
  };
  for (Case const& k : cases) {
    // Starting at 0.5 rather than 0 tells adding from overwriting, and the sums remain exact in
    // float.
    ImageView<P> dest = filled<P>(BBox2i(k.x, k.y, k.cols, k.rows), constant(0.5f));
    im.addto(dest, k.x, k.y);
    for (int j = 0; j < k.rows; ++j)
      for (int i = 0; i < k.cols; ++i)
        for (int c = 0; c < channels<P>(); ++c) {
          int const fx = k.x + i, fy = k.y + j;
          float const want = 0.5f + (box.contains(Vector2i(fx, fy)) ? fill(fx, fy, c) : 0.0f);
          EXPECT_EQ(get(dest(i, j), c), want) << "dest at " << k.x << "," << k.y << " pixel " << i << "," << j;
        }
  }
}

TEST(PositionedImage, UnpremultiplyDividesByAlpha) {
  float const nan = std::numeric_limits<float>::quiet_NaN();
  // Zero of either sign clears the pixel instead of dividing by it. NaN is not equal to 0, so it
  // is divided by and spreads to all channels. A negative alpha divides normally: -2 turns 1, 2, 3
  // into -0.5, -1, -1.5 and itself into 1.
  Rgba const in[] = {{{3, 2, 1, 0.0f}}, {{3, 2, 1, -0.0f}}, {{0.2f, 0.4f, 0.6f, 0.5f}}, {{1, 1, 1, nan}},
                     {{1, 2, 3, -2}}};
  ImageView<Rgba> px(5, 1);
  for (int i = 0; i < 5; ++i) px(i, 0) = in[i];
  PositionedImage<Rgba> im(5, 1, px, BBox2i(0, 0, 5, 1));
  PositionedImage<Rgba> const earlier = im;  // shares the buffer, so sees the change
  im.unpremultiply();
  ImageView<Rgba> const& out = earlier.pixels;
  EXPECT_EQ(out(0, 0), (Rgba{{0, 0, 0, 0}}));
  EXPECT_EQ(out(1, 0), (Rgba{{0, 0, 0, 0}}));
  EXPECT_EQ(out(2, 0), (Rgba{{0.4f, 0.8f, 1.2f, 1.0f}}));
  for (int c = 0; c < 4; ++c) EXPECT_TRUE(std::isnan(out(3, 0).ch[c])) << c;
  EXPECT_EQ(out(4, 0), (Rgba{{-0.5f, -1.0f, -1.5f, 1.0f}}));
}

// The bilinear expansion as written: clamped indices, weights 0 or 0.5,
// zero outside twice the coarse box.
float ref_expansion(PositionedImage<Rgba> const& coarse, int x, int y, int c) {
  BBox2i const& cb = coarse.box;
  // Besides giving 0 outside the coarse box, this keeps the indices in range: the last position
  // allowed, 2 * max - 1, floors to the last coarse column.
  if (x < 2 * cb.min().x() || x >= 2 * cb.max().x() || y < 2 * cb.min().y() || y >= 2 * cb.max().y()) return 0.0f;
  float const u = x / 2.0f - cb.min().x(), v = y / 2.0f - cb.min().y();
  int const i = int(std::floor(u)), j = int(std::floor(v));
  float const fu = u - i, fv = v - j;
  // Past the last column or row the neighbour is the last one itself, so an odd position there
  // takes its value unchanged.
  int const i1 = std::min(i + 1, coarse.pixels.cols() - 1), j1 = std::min(j + 1, coarse.pixels.rows() - 1);
  auto cp = [&](int a, int b) { return coarse.pixels(a, b).ch[c]; };
  return ((1 - fu) * cp(i, j) + fu * cp(i1, j)) * (1 - fv) + ((1 - fu) * cp(i, j1) + fu * cp(i1, j1)) * fv;
}

TEST(PositionedImage, SubtractExpandedMatchesBilinearFormula) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  auto pick = [&gen](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); };
  Fill const rnd = [&](int, int, int) { return value(gen); };
  for (int n = 0; n < 300; ++n) {
    BBox2i const fine_box(pick(0, 30), pick(0, 30), pick(1, 20), pick(1, 20));
    auto fine = positioned<Rgba>(64, 64, fine_box, rnd);
    // Every other case uses the fine image's own reduce, as a pyramid does.
    auto const coarse = n % 2 ? positioned<Rgba>(32, 32, BBox2i(pick(0, 20), pick(0, 20), pick(1, 12), pick(1, 12)), rnd)
                              : fine.reduce();
    // The subtraction works in place, so the starting values are kept in a separate buffer for the
    // reference.
    ImageView<Rgba> const before = copy(fine.pixels);
    fine.subtract_expanded(coarse);
    for (int j = 0; j < fine_box.height(); ++j)
      for (int i = 0; i < fine_box.width(); ++i)
        for (int c = 0; c < 4; ++c) {
          float const want = before(i, j).ch[c] - ref_expansion(coarse, fine_box.min().x() + i, fine_box.min().y() + j, c);
          // An absolute tolerance, because values of either sign can cancel to nearly 0, where a
          // relative one would allow almost no rounding.
          ASSERT_NEAR(fine.pixels(i, j).ch[c], want, 1e-6f)
              << "fine box " << fine_box << " coarse box " << coarse.box << " pixel " << i << "," << j;
        }
  }
}

TEST(PositionedImage, MaskZeroesEverythingOutsideItsBox) {
  BBox2i const box(2, 1, 5, 4);
  // Starts from 1 so that no pixel is 0 beforehand, and a 0 afterwards can come only from the
  // mask. The mask values are multiples of 0.25, so the products are exact.
  Fill const fill = [](int x, int y, int c) { return float(1 + x + 10 * y + 100 * c); };
  Fill const mask_fill = [](int x, int y, int) { return 0.25f * float(x + y); };
  struct Case {
    char const* name;
    BBox2i mask_box;
  };
  Case const cases[] = {
      {"partial", BBox2i(4, 0, 2, 3)},
      {"covers all", BBox2i(0, 0, 10, 10)},
      {"disjoint", BBox2i(8, 0, 3, 3)},
      {"right part", BBox2i(5, 2, 6, 6)},
  };
  for (Case const& k : cases) {
    auto im = positioned<Rgba>(12, 12, box, fill);
    auto const mask = positioned<float>(12, 12, k.mask_box, mask_fill);
    PositionedImage<Rgba>& result = (im *= mask);
    // The operator changes the left image in place and returns that same object, not a copy.
    EXPECT_EQ(&result, &im);
    for (int j = 0; j < box.height(); ++j)
      for (int i = 0; i < box.width(); ++i)
        for (int c = 0; c < 4; ++c) {
          int const x = box.min().x() + i, y = box.min().y() + j;
          float const m = k.mask_box.contains(Vector2i(x, y)) ? mask_fill(x, y, 0) : 0.0f;
          EXPECT_EQ(im.pixels(i, j).ch[c], fill(x, y, c) * m) << k.name << " at " << x << "," << y;
        }
  }
}

}  // namespace
