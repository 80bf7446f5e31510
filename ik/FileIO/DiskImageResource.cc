/*
 * Chooses an image format's driver from the file name's extension and holds the checks and
 * conversions that drivers share. Opening and creating go through the same choice, and a name
 * without a known extension ends in NoImplErr. The checks either return quietly or throw with the
 * file's name in the message. They cover the size an image claims, the box and buffer of a
 * request, and the samples themselves. Pixels change between the caller's format and the file's in
 * the two convert functions at the end.
 */
#include <ik/FileIO/DiskImageResource.h>

#include <ik/Core/Exception.h>
#include <ik/Core/ProtectedOpen.h>
#include <ik/FileIO/DiskImageResourceJPEG.h>
#include <ik/FileIO/DiskImageResourcePBM.h>
#include <ik/FileIO/DiskImageResourcePDS.h>
#include <ik/FileIO/DiskImageResourcePNG.h>
#include <ik/FileIO/DiskImageResourceTIFF.h>
#include <ik/FileIO/PixelConversion.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/filesystem/path.hpp>

#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <string>

namespace ik {

namespace {

enum class Driver { None, PNG, JPEG, TIFF, PBM, PDS };

// Goes by the last extension alone, in any case, and never looks at the file: "map.old.TIF" gives
// ".tif" and so TIFF. A name without an extension gives None.
Driver driver_for(std::string const& name) {
  std::string const ext = boost::algorithm::to_lower_copy(boost::filesystem::path(name).extension().string());
  if (ext == ".png") return Driver::PNG;
  if (ext == ".jpg" || ext == ".jpeg") return Driver::JPEG;
  if (ext == ".tif" || ext == ".tiff") return Driver::TIFF;
  if (ext == ".pbm" || ext == ".pgm" || ext == ".ppm") return Driver::PBM;
  if (ext == ".img" || ext == ".pds" || ext == ".lbl") return Driver::PDS;
  return Driver::None;
}

// Only the PNG driver, which the scratch files use, opens a predictable
// name with care.
Driver driver_for(std::string const& name, FileAccess access) {
  Driver const driver = driver_for(name);
  // None is let through here so that open and create can report it as an unsupported format,
  // whatever the access.
  if (access != FileAccess::ordinary && driver != Driver::PNG && driver != Driver::None)
    ik_throw(NoImplErr() << "Predictable names are opened with care only as PNG files, not as " << name);
  return driver;
}

}  // namespace

// Only PNG is given the access. The other drivers can do without it, because driver_for has
// already thrown for them unless the access is ordinary.
std::unique_ptr<DiskImageResource> DiskImageResource::open(std::string const& name, FileAccess access) {
  switch (driver_for(name, access)) {
    case Driver::PNG: return DiskImageResourcePNG::open(name, access);
    case Driver::JPEG: return DiskImageResourceJPEG::open(name);
    case Driver::TIFF: return DiskImageResourceTIFF::open(name);
    case Driver::PBM: return DiskImageResourcePBM::open(name);
    case Driver::PDS: return DiskImageResourcePDS::open(name);
    case Driver::None: break;
  }
  ik_throw(NoImplErr() << "Unsupported file format: " << name);
}

std::unique_ptr<DiskImageResource> DiskImageResource::create(std::string const& name, ImageFormat const& format,
                                                             FileAccess access) {
  switch (driver_for(name, access)) {
    case Driver::PNG: return DiskImageResourcePNG::create(name, format, access);
    case Driver::JPEG: return DiskImageResourceJPEG::create(name, format);
    case Driver::TIFF: return DiskImageResourceTIFF::create(name, format);
    case Driver::PBM: return DiskImageResourcePBM::create(name, format);
    case Driver::PDS: return DiskImageResourcePDS::create(name, format);
    case Driver::None: break;
  }
  ik_throw(NoImplErr() << "Unsupported file format: " << name);
}

void DiskImageResource::check_image_size(char const* driver, std::int64_t cols, std::int64_t rows) const {
  // The order matters: || stops at the first true test, so the sides are multiplied only once both
  // are known to be positive and at most max_pixels. The 16 is the bytes of one float RGBA pixel,
  // four channels of 4 bytes, so 1000x500 pixels count as 8000000 bytes.
  if (cols <= 0 || rows <= 0 || cols > max_pixels || rows > max_pixels || cols * rows > max_pixels ||
      cols * rows * 16 > max_float_bytes)
    ik_throw(IOErr() << driver << ": \"" << m_filename << "\" claims an image of " << cols << "x" << rows
                     << " pixels, which is empty or too large to read.");
  // Tested apart from the fixed bounds above because this limit depends on the machine and the
  // process. With a limit of 8 GiB, up to 536870912 pixels pass; a size that exactly equals the
  // limit still passes.
  if (cols * rows * 16 > memory_limit())
    ik_throw(IOErr() << driver << ": \"" << m_filename << "\" claims an image of " << cols << "x" << rows
                     << " pixels, whose " << cols * rows * 16 << " bytes of float RGBA exceed the "
                     << memory_limit() << " bytes of memory this process can have.");
}

// Returns the channel count, from 1 to 4, so that a caller can check and learn it in one step.
// Only negative sides are refused here; a side of 0 passes.
int DiskImageResource::check_writable(char const* driver, std::string const& name, ImageFormat const& format) {
  int const channels = format.channels();
  if (channels < 1 || channels > 4 || format.cols < 0 || format.rows < 0)
    ik_throw(ArgumentErr() << driver << ": cannot write a " << format << " image to \"" << name << "\".");
  return channels;
}

// The handle returned is always an open one, since a failed open throws.
FileHandle DiskImageResource::open_source(char const* driver) const {
  FileHandle file = open_for_reading(m_filename);
  if (!file) ik_throw(ArgumentErr() << driver << ": unable to open \"" << m_filename << "\": " << errno_text());
  return file;
}

// Always throws. `why` is set between a colon and the closing full stop, so it should be a clause
// without its own full stop, as the refusals of open_protected are.
void refuse_name(char const* driver, char const* doing, std::string const& name, std::string const& why) {
  ik_throw(IOErr() << driver << ": refusing to " << doing << " \"" << name << "\": " << why << ".");
}

// Here `access` is an open(2) mode such as O_WRONLY, not a FileAccess. Only a refusal throws; any
// other failure returns an empty descriptor with the reason in errno, so the caller must test the
// result before doing anything that may change errno.
FileDescriptor DiskImageResource::create_file(char const* driver, std::string const& name, int access) {
  ProtectedOpen opened = open_protected(name, access | O_CREAT | O_TRUNC);
  if (!opened.refusal.empty()) refuse_name(driver, "write", name, opened.refusal);
  return std::move(opened.fd);
}

void DiskImageResource::check_not_empty(char const* driver, long long file_bytes) const {
  if (file_bytes == 0) ik_throw(IOErr() << driver << ": \"" << m_filename << "\" is empty.");
}

// col and row are where the buffer's first pixel lies in the image, so that the message names a
// place in the image: with col 256, a bad sample in buffer column 3 is reported at column 259. The
// scan stops at the first bad sample.
void DiskImageResource::check_finite(char const* driver, ImageBuffer const& file_pixels, int col, int row) const {
  ChannelTypeEnum const type = file_pixels.format.channel_type;
  // Integer samples can hold neither NaN nor infinity, so those buffers are not scanned.
  if (type != CHANNEL_FLOAT32 && type != CHANNEL_FLOAT64) return;
  int const channels = file_pixels.format.channels();
  for (int p = 0; p < file_pixels.planes(); ++p)
    for (int r = 0; r < file_pixels.rows(); ++r)
      for (int c = 0; c < file_pixels.cols(); ++c)
        for (int k = 0; k < channels; ++k) {
          double v;
          if (type == CHANNEL_FLOAT32) {
            float f;
            // Copied rather than read through a float pointer, as the bytes need not be aligned
            // for one. They must already be in this machine's byte order. Widening to double keeps
            // NaN and infinity, so one test below serves both types.
            std::memcpy(&f, file_pixels.pixel(c, r, p) + k * sizeof f, sizeof f);
            v = f;
          } else {
            std::memcpy(&v, file_pixels.pixel(c, r, p) + k * sizeof v, sizeof v);
          }
          if (!std::isfinite(v))
            ik_throw(IOErr() << driver << ": \"" << m_filename << "\" holds " << (std::isnan(v) ? "NaN" : "an infinity")
                             << " at column " << col + c << ", row " << row + r
                             << "; only finite samples can be blended.");
        }
}

void DiskImageResource::check_read_request(char const* driver, ImageBuffer const& dest,
                                           BBox2i const& box) const {
  // The box's max is one past its last pixel, so it may equal the image's size. The width and
  // height tests catch a box whose corners are swapped; an empty box inside the image passes.
  if (box.min().x() < 0 || box.min().y() < 0 || box.max().x() > m_format.cols ||
      box.max().y() > m_format.rows || box.width() < 0 || box.height() < 0)
    ik_throw(ArgumentErr() << driver << ": read box " << box << " lies outside the " << m_format.cols << "x"
                           << m_format.rows << " image \"" << m_filename << "\".");
  if (dest.cols() != box.width() || dest.rows() != box.height() || dest.planes() != 1)
    ik_throw(ArgumentErr() << driver << ": a " << dest.format << " buffer cannot take the box " << box
                           << " of \"" << m_filename << "\".");
  // Refused because several channels would have to be merged into one. The other direction, a
  // one-channel file into a colour buffer, is not refused here.
  if (dest.format.pixel_format == PIXEL_SCALAR && m_format.channels() > 1)
    ik_throw(ArgumentErr() << "Cannot read the " << m_format.channels() << "-channel image \"" << m_filename
                           << "\" into a single-channel image.");
}

// Applies the same box and size rules as the read check, but does not compare channels.
void DiskImageResource::check_write_request(char const* driver, ImageBuffer const& src,
                                            BBox2i const& box) const {
  if (box.min().x() < 0 || box.min().y() < 0 || box.max().x() > m_format.cols ||
      box.max().y() > m_format.rows || box.width() < 0 || box.height() < 0)
    ik_throw(ArgumentErr() << driver << ": write box " << box << " lies outside the " << m_format.cols << "x"
                           << m_format.rows << " image \"" << m_filename << "\".");
  if (src.cols() != box.width() || src.rows() != box.height() || src.planes() != 1)
    ik_throw(ArgumentErr() << driver << ": a " << src.format << " buffer does not fit the box " << box
                           << " of \"" << m_filename << "\".");
}

// `written` is the caller's own flag, passed by reference to remember across calls that the block
// was taken.
void DiskImageResource::check_whole_image_write(char const* driver, bool writing, bool& written,
                                                ImageBuffer const& src, BBox2i const& box) const {
  if (!writing) ik_throw(LogicErr() << driver << ": \"" << m_filename << "\" is open for reading.");
  if (written || box != BBox2i(0, 0, m_format.cols, m_format.rows))
    ik_throw(LogicErr() << driver << ": \"" << m_filename
                        << "\" takes the whole image as one block, once; not the block " << box << ".");
  check_write_request(driver, src, box);
  // Set only after every check has passed, so a refused request can be corrected and repeated. It
  // is set before any pixel is written, though, so a write that fails later still uses up the one
  // attempt.
  written = true;
}

// The destination comes first in convert. Whether values are rescaled depends on the caller's
// format here, whereas convert_to_file always asks for it.
void DiskImageResource::convert_to_caller(ImageBuffer const& dest, ImageBuffer const& file_pixels) const {
  convert(dest, file_pixels, rescale_when_reading_into(dest.format));
}

void DiskImageResource::convert_to_file(ImageBuffer const& file_pixels, ImageBuffer const& src) {
  convert(file_pixels, src, true);
}

}  // namespace ik
