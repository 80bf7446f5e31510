// PNG files through libpng: 1 to 16-bit grey, grey with alpha, RGB, RGBA and
// palette images are read (16 bits kept as 16); 8-bit files are written, the
// whole image as one block, with straight (not premultiplied) colour.
#ifndef IK_FILEIO_DISK_IMAGE_RESOURCE_PNG_H
#define IK_FILEIO_DISK_IMAGE_RESOURCE_PNG_H

#include <ik/FileIO/DiskImageResource.h>

#include <memory>
#include <string>

namespace ik {

class DiskImageResourcePNG : public DiskImageResource {
public:
  static std::unique_ptr<DiskImageResourcePNG> open(std::string const& name,
                                                    FileAccess access = FileAccess::ordinary);
  static std::unique_ptr<DiskImageResourcePNG> create(std::string const& name, ImageFormat const& format,
                                                      FileAccess access = FileAccess::ordinary);
  ~DiskImageResourcePNG() override;

  void read(ImageBuffer const& dest, BBox2i const& box) const override;
  void write(ImageBuffer const& src, BBox2i const& box) override;

private:
  explicit DiskImageResourcePNG(std::string const& name);
  struct Impl;  // the library's state stays in the driver's source
  std::unique_ptr<Impl> m_impl;
};

}  // namespace ik

#endif
