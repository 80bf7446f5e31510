// TIFF files through libtiff: 8, 16 and 32-bit integer and 32 and 64-bit
// float samples, grey, RGB and RGBA, contiguous or planar, in strips or
// tiles are read; 32-bit float files are written strip by strip.
#ifndef IK_FILEIO_DISK_IMAGE_RESOURCE_TIFF_H
#define IK_FILEIO_DISK_IMAGE_RESOURCE_TIFF_H

#include <ik/FileIO/DiskImageResource.h>

#include <memory>
#include <string>

namespace ik {

class DiskImageResourceTIFF : public DiskImageResource {
public:
  static std::unique_ptr<DiskImageResourceTIFF> open(std::string const& name);
  static std::unique_ptr<DiskImageResourceTIFF> create(std::string const& name, ImageFormat const& format);
  ~DiskImageResourceTIFF() override;

  Vector2i block_size() const override;
  void read(ImageBuffer const& dest, BBox2i const& box) const override;
  void write(ImageBuffer const& src, BBox2i const& box) override;

private:
  explicit DiskImageResourceTIFF(std::string const& name);
  struct Impl;  // the library's state stays in the driver's source
  std::unique_ptr<Impl> m_impl;
};

}  // namespace ik

#endif
