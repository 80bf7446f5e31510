// PDS images (Planetary Data System labels), read only: attached labels (at
// the top of the data file) and detached ones (a ".lbl" naming its data file
// in the same directory), 8 and 16-bit integer and 32-bit float samples,
// 1 to 4 bands.
#ifndef IK_FILEIO_DISK_IMAGE_RESOURCE_PDS_H
#define IK_FILEIO_DISK_IMAGE_RESOURCE_PDS_H

#include <ik/FileIO/DiskImageResource.h>

#include <memory>
#include <string>

namespace ik {

class DiskImageResourcePDS : public DiskImageResource {
public:
  static std::unique_ptr<DiskImageResourcePDS> open(std::string const& name);
  // Always refused: NoImplErr.
  static std::unique_ptr<DiskImageResourcePDS> create(std::string const& name, ImageFormat const& format);
  ~DiskImageResourcePDS() override;

  void read(ImageBuffer const& dest, BBox2i const& box) const override;
  void write(ImageBuffer const& src, BBox2i const& box) override;

private:
  explicit DiskImageResourcePDS(std::string const& name);
  struct Impl;  // the open file and its parsed header
  std::unique_ptr<Impl> m_impl;
};

}  // namespace ik

#endif
