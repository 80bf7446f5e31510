// The grassfire transform: for every pixel whose value is not 0, the
// city-block distance to the nearest pixel of value 0, everything outside
// the image counting as 0. Pixels of value 0 get 0, and every non-zero
// pixel of the outermost rows and columns gets 1. NaN and negative values
// count as non-zero; -0.0 counts as 0.
//
//   ImageView<int> depth = grassfire(alpha);   // alpha: a float view
//
// Two passes over the image, no queue and no buffer besides the result.
#ifndef IK_MOSAIC_GRASSFIRE_H
#define IK_MOSAIC_GRASSFIRE_H

#include <ik/Image/CropView.h>
#include <ik/Image/ImageView.h>

#include <algorithm>
#include <type_traits>

namespace ik {

namespace detail {
inline int grassfire_nz(float v) { return v == 0.0f ? 0 : 1; }
}  // namespace detail

// Writes the transform of plane 0 of src into dst, which is given src's
// columns and rows and 1 plane (keeping its buffer when it has them).
inline void grassfire(ImageViewBase<ImageView<float>> const& src_view, ImageView<int>& dst) {
  using detail::grassfire_nz;
  ImageView<float> const& src = src_view.impl();
  int const cols = src.cols(), rows = src.rows();
  dst.set_size(cols, rows, 1);

  // Too thin for the passes: every pixel is an outermost one.
  if (cols < 2 || rows < 2) {
    for (int y = 0; y < rows; ++y) {
      float const* const s = src.row(y);
      int* const d = dst.row(y);
      for (int x = 0; x < cols; ++x) d[x] = grassfire_nz(s[x]);
    }
    return;
  }

  // The outermost rows and columns are set once; the passes leave them.
  for (int y : {0, rows - 1}) {
    float const* const s = src.row(y);
    int* const d = dst.row(y);
    for (int x = 0; x < cols; ++x) d[x] = grassfire_nz(s[x]);
  }

  // Forward: distance through the pixel above or to the left.
  for (int y = 1; y < rows - 1; ++y) {
    float const* const s = src.row(y);
    int const* const up = dst.row(y - 1);
    int* const d = dst.row(y);
    d[0] = grassfire_nz(s[0]);
    for (int x = 1; x < cols - 1; ++x) d[x] = s[x] == 0.0f ? 0 : std::min(up[x], d[x - 1]) + 1;
    d[cols - 1] = grassfire_nz(s[cols - 1]);
  }

  // Backward: shortened through the pixel below or to the right. Only the
  // stored distances are read; a 0 stays 0.
  for (int y = rows - 2; y >= 1; --y) {
    int const* const down = dst.row(y + 1);
    int* const d = dst.row(y);
    for (int x = cols - 2; x >= 1; --x) {
      int const h = d[x];
      int const m = std::min(down[x], d[x + 1]);
      if (h != 0 && h > m) d[x] = m + 1;
    }
  }
}

// The transform of plane 0 of any view whose pixels convert to float, in a
// new image of the view's size.
template <class ViewT>
ImageView<int> grassfire(ImageViewBase<ViewT> const& src) {
  ImageView<int> dst(src.impl().cols(), src.impl().rows(), 1);
  if constexpr (std::is_same<ViewT, ImageView<float>>::value)
    grassfire(src, dst);
  else
    grassfire(ImageView<float>(select_plane(src, 0)), dst);
  return dst;
}

}  // namespace ik

#endif
