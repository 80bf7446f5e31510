// Netpbm files: PBM, PGM and PPM, plain (P1 to P3) and raw (P4 to P6), with
// any maximum value from 1 to 65535, are read; raw 8-bit PGM (P5) and PPM
// (P6) files are written, the whole image as one block.
#ifndef IK_FILEIO_DISK_IMAGE_RESOURCE_PBM_H
#define IK_FILEIO_DISK_IMAGE_RESOURCE_PBM_H

#include <ik/FileIO/DiskImageResource.h>

#include <memory>
#include <string>

namespace ik {

class DiskImageResourcePBM : public DiskImageResource {
public:
  static std::unique_ptr<DiskImageResourcePBM> open(std::string const& name);
  static std::unique_ptr<DiskImageResourcePBM> create(std::string const& name, ImageFormat const& format);
  ~DiskImageResourcePBM() override;

  void read(ImageBuffer const& dest, BBox2i const& box) const override;
  void write(ImageBuffer const& src, BBox2i const& box) override;

private:
  explicit DiskImageResourcePBM(std::string const& name);
  struct Impl;  // the open file and its parsed header
  std::unique_ptr<Impl> m_impl;
};

}  // namespace ik

#endif
