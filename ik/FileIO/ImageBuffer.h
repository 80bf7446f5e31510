// ImageBuffer: raw pixels in memory as the file layer exchanges them, a data
// pointer with the pixels' format and byte strides. Drivers convert between
// a buffer over their file's pixels and a buffer over the caller's image.
#ifndef IK_FILEIO_IMAGE_BUFFER_H
#define IK_FILEIO_IMAGE_BUFFER_H

#include <ik/Image/ImageFormat.h>
#include <ik/Image/ImageView.h>

#include <cstddef>
#include <cstdint>

namespace ik {

struct ImageBuffer {
  void* data = nullptr;
  ImageFormat format;
  // Bytes from one pixel to the next, one row to the next, one plane to the
  // next. The channels of a pixel are contiguous.
  std::ptrdiff_t cstride = 0, rstride = 0, pstride = 0;

  ImageBuffer() = default;
  ImageBuffer(void* data_, ImageFormat const& format_, std::ptrdiff_t cstride_, std::ptrdiff_t rstride_,
              std::ptrdiff_t pstride_)
      : data(data_), format(format_), cstride(cstride_), rstride(rstride_), pstride(pstride_) {}

  // A tightly packed buffer of the given format.
  static ImageBuffer packed(void* data, ImageFormat const& format) {
    std::ptrdiff_t const c = std::ptrdiff_t(format.channels()) * channel_size(format.channel_type);
    std::ptrdiff_t const r = c * format.cols;
    return ImageBuffer(data, format, c, r, r * format.rows);
  }

  int cols() const { return format.cols; }
  int rows() const { return format.rows; }
  int planes() const { return format.planes; }

  std::uint8_t* row(int r, int plane = 0) const {
    return static_cast<std::uint8_t*>(data) + r * rstride + plane * pstride;
  }
  std::uint8_t* pixel(int c, int r, int plane = 0) const { return row(r, plane) + c * cstride; }

  // The part of this buffer inside the box (a window, no copy).
  ImageBuffer cropped(BBox2i const& box) const {
    ImageBuffer b = *this;
    b.data = pixel(box.min().x(), box.min().y());
    b.format.cols = box.width();
    b.format.rows = box.height();
    return b;
  }
};

// A buffer over an image's pixels. The kit's images hold premultiplied
// colour.
template <class PixelT>
ImageBuffer make_image_buffer(ImageView<PixelT> const& image) {
  using Traits = PixelTraits<PixelT>;
  ImageFormat f;
  f.cols = image.cols();
  f.rows = image.rows();
  f.planes = image.planes();
  f.pixel_format = Traits::format;
  f.channel_type = Traits::channel_id;
  f.premultiplied = true;
  std::ptrdiff_t const px = sizeof(PixelT);
  return ImageBuffer(image.data(), f, px, px * image.rstride(), px * image.pstride());
}

}  // namespace ik

#endif
