// PositionedImage<T>: one level of one source's pyramid, an image placed in
// the frame of its level (the whole canvas at that resolution). Position X
// on a coarser level stands for 2X on the level below it, and whatever lies
// outside an image's box reads as zero.
//
//   PositionedImage<PixelRGBA<float>> level0(frame_cols, frame_rows, pixels, box);
//   auto level1 = level0.reduce();       // the next coarser level, own buffer
//   level1.unpremultiply();              // in place, seen by every copy
//   level0.subtract_expanded(level1);    // level 0 becomes a Laplacian band
//   level0 *= mask_level0;
//   level0.addto(accumulator, x, y);
//
// T is PixelRGBA<float> (colour levels and bands) or float (mask weights).
// Copies share the pixel buffer. Every hot loop runs along rows over plain
// pointers; borders are settled before the loops rather than per pixel.
#ifndef IK_MOSAIC_POSITIONED_IMAGE_H
#define IK_MOSAIC_POSITIONED_IMAGE_H

#include <ik/Core/Exception.h>
#include <ik/Image/ImageView.h>
#include <ik/Image/PixelTypes.h>
#include <ik/Math/BBox.h>
#include <ik/Mosaic/PyramidGeometry.h>

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

namespace ik {
namespace mosaic {

namespace detail {

// Channel access shared by both pixel types, so each loop is written once.
inline float& chan(float& p, int) { return p; }
inline float chan(float const& p, int) { return p; }
inline float& chan(PixelRGBA<float>& p, int c) { return p.ch[c]; }
inline float chan(PixelRGBA<float> const& p, int c) { return p.ch[c]; }

template <class P>
using IfRgba = std::enable_if_t<std::is_same<P, PixelRGBA<float>>::value, int>;

// Rounds towards minus infinity, for frame positions that may lie left of 0.
inline int half_floor(int v) { return v >= 0 ? v / 2 : -((1 - v) / 2); }

}  // namespace detail

template <class PixelT>
class PositionedImage {
  static_assert(std::is_same<PixelT, float>::value || std::is_same<PixelT, PixelRGBA<float>>::value,
                "positioned images hold float or PixelRGBA<float> pixels");
  static constexpr int channels = PixelTraits<PixelT>::channels;

public:
  int frame_cols;
  int frame_rows;
  ImageView<PixelT> pixels;  // one plane, shared by every copy
  BBox2i box;                // where pixels lies in the frame, of their size

  // Shares the pixels. A box of another size than the pixels is refused.
  PositionedImage(int frame_cols, int frame_rows, ImageView<PixelT> const& pixels, BBox2i const& box)
      : frame_cols(frame_cols), frame_rows(frame_rows), pixels(pixels), box(box) {
    if (box.width() != pixels.cols() || box.height() != pixels.rows())
      ik_throw(ArgumentErr() << "PositionedImage: box " << box << " does not match pixels of "
                             << pixels.cols() << "x" << pixels.rows());
  }

  // The next coarser level, in a buffer of its own.
  PositionedImage reduce() const;

  // Adds this image into dest, whose pixel (0, 0) lies at frame position
  // (x, y); only the overlap is touched.
  void addto(ImageView<PixelT> const& dest, int x, int y) const;

  // Divides every pixel by its own alpha; alpha 0 (either sign) gives zero.
  template <class P = PixelT, detail::IfRgba<P> = 0>
  void unpremultiply();

  // Subtracts the bilinear expansion by 2 of the next coarser level.
  template <class P = PixelT, detail::IfRgba<P> = 0>
  void subtract_expanded(PositionedImage<PixelRGBA<float>> const& coarser);

  // Multiplies every channel by the mask at the same frame position, and by
  // 0 outside the mask's box.
  template <class P = PixelT, detail::IfRgba<P> = 0>
  PositionedImage& operator*=(PositionedImage<float> const& mask);
};

// Each kept sample is a 1-2-1 sum in both directions over the fine pixels
// around it, reading 0 outside both the box and the frame. It is computed
// separably, one output row at a time: the three fine rows are blended into
// a row buffer at the columns the samples need, and that is blended across.
template <class PixelT>
PositionedImage<PixelT> PositionedImage<PixelT>::reduce() const {
  using detail::chan;
  int const bx = box.min().x(), by = box.min().y();
  int const w = pixels.cols(), h = pixels.rows();
  ReducedAxis const ax = reduce_axis(frame_cols, bx, w);
  ReducedAxis const ay = reduce_axis(frame_rows, by, h);

  // One more column and row than the samples: they repeat the last sample.
  ImageView<PixelT> out(ax.samples + 1, ay.samples + 1);
  int const nx = std::max(ax.samples, 0), ny = std::max(ay.samples, 0);

  // Fine positions that read as themselves: inside the box and the frame.
  int const x_lo = std::max(bx, 0), x_hi = std::min(bx + w, frame_cols);
  int const y_lo = std::max(by, 0), y_hi = std::min(by + h, frame_rows);

  // line[k] holds the vertical blend at fine column line_x + k; sample i
  // reads line[2i], line[2i + 1] and line[2i + 2].
  int const line_x = ax.start - 1;
  std::vector<PixelT> line(std::size_t(2 * nx + 1));
  int const c_lo = std::max(x_lo, line_x), c_hi = std::min(x_hi, line_x + 2 * nx + 1);

  for (int j = 0; j < ny; ++j) {
    int const yc = ay.start + 2 * j;
    int const r_lo = std::max(yc - 1, y_lo), r_hi = std::min(yc + 2, y_hi);
    if (r_lo >= r_hi || c_lo >= c_hi) continue;  // nothing but zeros around this row

    std::fill(line.begin(), line.end(), PixelT());
    PixelT* const t = line.data() + (c_lo - line_x);
    int const n = c_hi - c_lo;
    for (int y = r_lo; y < r_hi; ++y) {
      float const wy = y == yc ? 0.5f : 0.25f;
      PixelT const* const s = pixels.row(y - by) + (c_lo - bx);
      for (int k = 0; k < n; ++k)
        for (int c = 0; c < channels; ++c) chan(t[k], c) += wy * chan(s[k], c);
    }

    PixelT const* const l = line.data();
    PixelT* const o = out.row(j);
    for (int i = 0; i < nx; ++i)
      for (int c = 0; c < channels; ++c)
        chan(o[i], c) = 0.25f * chan(l[2 * i], c) + 0.5f * chan(l[2 * i + 1], c) + 0.25f * chan(l[2 * i + 2], c);
  }

  if (nx > 0)
    for (int j = 0; j < ny; ++j) out.row(j)[nx] = out.row(j)[nx - 1];
  if (ny > 0)  // the whole row, so the corner repeats the sample diagonally inside it
    std::memcpy(out.row(ny), out.row(ny - 1), sizeof(PixelT) * std::size_t(out.cols()));

  return PositionedImage(ax.new_frame, ay.new_frame, out,
                         BBox2i(Vector2i(ax.new_min, ay.new_min), Vector2i(ax.new_max, ay.new_max)));
}

template <class PixelT>
void PositionedImage<PixelT>::addto(ImageView<PixelT> const& dest, int x, int y) const {
  using detail::chan;
  int const bx = box.min().x(), by = box.min().y();
  // 64-bit ends: a destination far out in the frame must not wrap around.
  long long const x_lo = std::max(bx, x), y_lo = std::max(by, y);
  long long const x_hi = std::min<long long>(bx + (long long)pixels.cols(), x + (long long)dest.cols());
  long long const y_hi = std::min<long long>(by + (long long)pixels.rows(), y + (long long)dest.rows());
  if (x_lo >= x_hi || y_lo >= y_hi) return;

  int const n = int(x_hi - x_lo);
  for (long long fy = y_lo; fy < y_hi; ++fy) {
    PixelT* const d = dest.row(int(fy - y)) + (x_lo - x);
    PixelT const* const s = pixels.row(int(fy - by)) + (x_lo - bx);
    for (int k = 0; k < n; ++k)
      for (int c = 0; c < channels; ++c) chan(d[k], c) += chan(s[k], c);
  }
}

template <class PixelT>
template <class P, detail::IfRgba<P>>
void PositionedImage<PixelT>::unpremultiply() {
  int const w = pixels.cols();
  for (int r = 0; r < pixels.rows(); ++r) {
    PixelRGBA<float>* const p = pixels.row(r);
    for (int k = 0; k < w; ++k) {
      float const a = p[k].ch[3];
      bool const clear = a == 0.0f;        // also -0; NaN divides like any value
      float const d = clear ? 1.0f : a;    // never divides by zero
      for (int c = 0; c < 4; ++c) {
        float const q = p[k].ch[c] / d;
        p[k].ch[c] = clear ? 0.0f : q;
      }
    }
  }
}

namespace detail {

// One row of subtract_expanded: d[0, n) lie at fine columns x0, x0 + 1, ...;
// r0 is the coarse row at or above them and r1 the one below (read only on
// odd fine rows); coarse column i lies at fine column 2 * (cx + i), and an
// index past the last of the cw columns reads the last. Even and odd fine
// columns alternate, so the middle is walked in pairs; the ends are the
// only places that need the parity or the clamp worked out.
template <bool OddRow>
void subtract_expanded_row(PixelRGBA<float>* d, int x0, int n, PixelRGBA<float> const* r0,
                           PixelRGBA<float> const* r1, int cx, int cw) {
  // Even column: the coarse pixel itself (or, on an odd row, the mean of the
  // two above each other); odd column: the mean of two (or of four), in the
  // order of the bilinear formula.
  auto even = [=](PixelRGBA<float>& p, int i) {
    for (int c = 0; c < 4; ++c) {
      float const e = OddRow ? r0[i].ch[c] * 0.5f + r1[i].ch[c] * 0.5f : r0[i].ch[c];
      p.ch[c] -= e;
    }
  };
  auto odd = [=](PixelRGBA<float>& p, int i, int i1) {
    for (int c = 0; c < 4; ++c) {
      float e = 0.5f * r0[i].ch[c] + 0.5f * r0[i1].ch[c];
      if (OddRow) e = e * 0.5f + (0.5f * r1[i].ch[c] + 0.5f * r1[i1].ch[c]) * 0.5f;
      p.ch[c] -= e;
    }
  };
  auto one = [&](int k) {
    int const x = x0 + k;
    int const i = half_floor(x) - cx;
    if (x & 1)
      odd(d[k], i, std::min(i + 1, cw - 1));
    else
      even(d[k], i);
  };

  int k = 0;
  if (n > 0 && (x0 & 1)) one(k++);
  int const i0 = half_floor(x0 + k) - cx;
  // Pairs whose odd column still has a coarse neighbour to its right.
  int const pairs = std::max(0, std::min((n - k) / 2, cw - 1 - i0));
  PixelRGBA<float>* const dp = d + k;
  for (int q = 0; q < pairs; ++q) {
    even(dp[2 * q], i0 + q);
    odd(dp[2 * q + 1], i0 + q, i0 + q + 1);
  }
  // At most the last coarse column's two fine columns, or one odd leftover.
  for (k += 2 * pairs; k < n; ++k) one(k);
}

}  // namespace detail

template <class PixelT>
template <class P, detail::IfRgba<P>>
void PositionedImage<PixelT>::subtract_expanded(PositionedImage<PixelRGBA<float>> const& coarser) {
  ImageView<PixelRGBA<float>> const& cp = coarser.pixels;
  int const cx = coarser.box.min().x(), cy = coarser.box.min().y();
  int const cw = cp.cols(), ch = cp.rows();
  int const bx = box.min().x(), by = box.min().y();

  // Only fine positions over the coarse image are changed; the rest take e = 0.
  int const x_lo = std::max(bx, 2 * cx), x_hi = std::min(bx + pixels.cols(), 2 * (cx + cw));
  int const y_lo = std::max(by, 2 * cy), y_hi = std::min(by + pixels.rows(), 2 * (cy + ch));
  if (x_lo >= x_hi || y_lo >= y_hi) return;

  int const n = x_hi - x_lo;
  for (int y = y_lo; y < y_hi; ++y) {
    int const j = detail::half_floor(y) - cy;
    PixelRGBA<float>* const d = pixels.row(y - by) + (x_lo - bx);
    PixelRGBA<float> const* const r0 = cp.row(j);
    if (y & 1)
      detail::subtract_expanded_row<true>(d, x_lo, n, r0, cp.row(std::min(j + 1, ch - 1)), cx, cw);
    else
      detail::subtract_expanded_row<false>(d, x_lo, n, r0, r0, cx, cw);
  }
}

template <class PixelT>
template <class P, detail::IfRgba<P>>
PositionedImage<PixelT>& PositionedImage<PixelT>::operator*=(PositionedImage<float> const& mask) {
  ImageView<float> const& mp = mask.pixels;
  int const mx = mask.box.min().x(), my = mask.box.min().y();
  int const bx = box.min().x(), by = box.min().y();
  int const w = pixels.cols();

  // The mask's columns within this image, as indices into this image's rows.
  int const k_lo = std::min(std::max(mx - bx, 0), w);
  int const k_hi = std::max(std::min(mx + mp.cols() - bx, w), k_lo);

  for (int r = 0; r < pixels.rows(); ++r) {
    PixelRGBA<float>* const p = pixels.row(r);
    int const mr = by + r - my;
    if (mr < 0 || mr >= mp.rows() || k_lo == k_hi) {
      std::fill(p, p + w, PixelRGBA<float>());
      continue;
    }
    std::fill(p, p + k_lo, PixelRGBA<float>());
    float const* const m = mp.row(mr) + (bx + k_lo - mx);
    PixelRGBA<float>* const q = p + k_lo;
    for (int k = 0; k < k_hi - k_lo; ++k)
      for (int c = 0; c < 4; ++c) q[k].ch[c] *= m[k];
    std::fill(p + k_hi, p + w, PixelRGBA<float>());
  }
  return *this;
}

}  // namespace mosaic
}  // namespace ik

#endif
