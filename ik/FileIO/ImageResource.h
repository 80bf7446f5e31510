// ImageResource: an image stored somewhere (a file, usually), read and
// written in boxes of pixels through ImageBuffers.
#ifndef IK_FILEIO_IMAGE_RESOURCE_H
#define IK_FILEIO_IMAGE_RESOURCE_H

#include <ik/FileIO/ImageBuffer.h>
#include <ik/Math/BBox.h>
#include <ik/Math/Vector.h>

namespace ik {

class ImageResource {
public:
  virtual ~ImageResource() = default;

  // The stored pixels: size, pixel format and channel type of the resource
  // itself (an 8-bit RGB JPEG file says RGB, UINT8, whatever it was made
  // from).
  virtual ImageFormat format() const = 0;
  int cols() const { return format().cols; }
  int rows() const { return format().rows; }
  int planes() const { return format().planes; }
  int channels() const { return format().channels(); }

  // The size of the blocks in which the resource prefers to be written,
  // both at least 1; the whole image unless a driver says otherwise.
  virtual Vector2i block_size() const {
    ImageFormat const f = format();
    return Vector2i(f.cols > 0 ? f.cols : 1, f.rows > 0 ? f.rows : 1);
  }

  // Reads the pixels inside box into dest, which has box's size, converting
  // them to dest's format.
  virtual void read(ImageBuffer const& dest, BBox2i const& box) const = 0;
  // Stores src, which has box's size, at box.
  virtual void write(ImageBuffer const& src, BBox2i const& box) = 0;

protected:
  ImageResource() = default;
  ImageResource(ImageResource const&) = delete;
  ImageResource& operator=(ImageResource const&) = delete;
};

}  // namespace ik

#endif
