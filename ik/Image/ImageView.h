// ImageView<T>: an in-memory image of cols x rows x planes pixels. Copies
// share the pixel buffer; a new image is zero-filled. Pixels are contiguous,
// rows one after the other, planes one after the other.
#ifndef IK_IMAGE_IMAGE_VIEW_H
#define IK_IMAGE_IMAGE_VIEW_H

#include <ik/Core/Exception.h>
#include <ik/Image/ImageViewBase.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>

namespace ik {

template <class PixelT>
class ImageView : public ImageViewBase<ImageView<PixelT>> {
  static_assert(std::is_trivially_copyable<PixelT>::value, "pixels are plain values");

public:
  using pixel_type = PixelT;
  using prerasterize_type = ImageView;

  ImageView() = default;
  ImageView(int cols, int rows, int planes = 1) { allocate(cols, rows, planes); }

  // A new image sized to the view and filled by rasterizing it.
  template <class ViewT>
  ImageView(ImageViewBase<ViewT> const& view) {
    ViewT const& v = view.impl();
    allocate(v.cols(), v.rows(), v.planes());
    v.rasterize(*this, BBox2i(0, 0, m_cols, m_rows));
  }
  // Rasterizes the view into this image, keeping the buffer when the size
  // already matches (so the view may read this image in place).
  template <class ViewT>
  ImageView& operator=(ImageViewBase<ViewT> const& view) {
    ViewT const& v = view.impl();
    if (v.cols() != m_cols || v.rows() != m_rows || v.planes() != m_planes)
      allocate(v.cols(), v.rows(), v.planes());
    v.rasterize(*this, BBox2i(0, 0, m_cols, m_rows));
    return *this;
  }
  ImageView(ImageView const&) = default;
  ImageView& operator=(ImageView const&) = default;

  int cols() const { return m_cols; }
  int rows() const { return m_rows; }
  int planes() const { return m_planes; }

  PixelT& operator()(int col, int row, int plane = 0) const {
    return m_data.get()[col + row * m_rstride + plane * m_pstride];
  }
  PixelT* data() const { return m_data.get(); }
  PixelT* row(int r, int plane = 0) const { return m_data.get() + r * m_rstride + plane * m_pstride; }
  std::ptrdiff_t rstride() const { return m_rstride; }
  std::ptrdiff_t pstride() const { return m_pstride; }
  bool is_valid_image() const { return m_data != nullptr; }
  // Whether the buffer is shared with another image.
  long use_count() const { return m_data.use_count(); }
  // The buffer's bytes, which the image keeps for as long as it lives.
  std::int64_t held_bytes() const { return std::int64_t(sizeof(PixelT)) * m_pstride * m_planes; }

  // Gives the image this size; a new zero-filled buffer unless it already has it.
  void set_size(int cols, int rows, int planes = 1) {
    if (cols != m_cols || rows != m_rows || planes != m_planes) allocate(cols, rows, planes);
  }

  ImageView prerasterize(BBox2i const&) const { return *this; }
  template <class DestT>
  void rasterize(DestT const& dest, BBox2i const& box) const;

private:
  void allocate(int cols, int rows, int planes) {
    if (cols < 0 || rows < 0 || planes < 0)
      ik_throw(ArgumentErr() << "ImageView: negative size " << cols << "x" << rows << "x" << planes);
    std::size_t const max_pixels = std::numeric_limits<std::ptrdiff_t>::max() / sizeof(PixelT);
    std::size_t n = std::size_t(cols);
    if (rows && n > max_pixels / std::size_t(rows)) throw std::bad_alloc();
    n *= std::size_t(rows);
    if (planes && n > max_pixels / std::size_t(planes)) throw std::bad_alloc();
    n *= std::size_t(planes);
    std::shared_ptr<PixelT> data;
    if (n) {
      // calloc: zero pixels, and large buffers come straight from fresh pages.
      void* p = std::calloc(n, sizeof(PixelT));
      if (!p) throw std::bad_alloc();
      data.reset(static_cast<PixelT*>(p), [](PixelT* q) { std::free(q); });
    }
    m_data = std::move(data);
    m_cols = cols;
    m_rows = rows;
    m_planes = planes;
    m_rstride = cols;
    m_pstride = std::ptrdiff_t(cols) * rows;
  }

  std::shared_ptr<PixelT> m_data;
  int m_cols = 0, m_rows = 0, m_planes = 0;
  std::ptrdiff_t m_rstride = 0, m_pstride = 0;
};

template <class PixelT>
template <class DestT>
void ImageView<PixelT>::rasterize(DestT const& dest, BBox2i const& box) const {
  if constexpr (std::is_same<DestT, ImageView<PixelT>>::value) {
    // Row copies; the same image in place needs no copy at all.
    if (dest.data() == data() && box.min() == Vector2i(0, 0)) return;
    for (int p = 0; p < dest.planes(); ++p)
      for (int r = 0; r < box.height(); ++r)
        std::memmove(dest.row(r, p), row(r + box.min().y(), p) + box.min().x(),
                     sizeof(PixelT) * std::size_t(box.width()));
  } else {
    ik::rasterize(*this, dest, box);
  }
}

// A private deep copy of any view.
template <class ViewT>
ImageView<typename ViewT::pixel_type> copy(ImageViewBase<ViewT> const& view) {
  return ImageView<typename ViewT::pixel_type>(view);
}

}  // namespace ik

#endif
