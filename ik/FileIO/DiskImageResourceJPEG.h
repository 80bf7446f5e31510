// JPEG files through libjpeg: grey and colour files are read; 8-bit RGB (or
// grey, for a single-channel image) files are written at quality 95, the
// whole image as one block, alpha removed.
#ifndef IK_FILEIO_DISK_IMAGE_RESOURCE_JPEG_H
#define IK_FILEIO_DISK_IMAGE_RESOURCE_JPEG_H

#include <ik/FileIO/DiskImageResource.h>

#include <memory>
#include <string>

namespace ik {

class DiskImageResourceJPEG : public DiskImageResource {
public:
  static std::unique_ptr<DiskImageResourceJPEG> open(std::string const& name);
  static std::unique_ptr<DiskImageResourceJPEG> create(std::string const& name, ImageFormat const& format);
  ~DiskImageResourceJPEG() override;

  void read(ImageBuffer const& dest, BBox2i const& box) const override;
  void write(ImageBuffer const& src, BBox2i const& box) override;

private:
  explicit DiskImageResourceJPEG(std::string const& name);
  struct Impl;  // the library's state stays in the driver's source
  std::unique_ptr<Impl> m_impl;
};

}  // namespace ik

#endif
