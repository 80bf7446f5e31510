// DiskImageResource: an image file, read or written through the driver that
// the file name's extension selects:
//   ".png"                     PNG
//   ".jpg", ".jpeg"            JPEG
//   ".tif", ".tiff"            TIFF
//   ".pbm", ".pgm", ".ppm"     PBM, PGM and PPM (".pbm" only for reading)
//   ".img", ".pds", ".lbl"     PDS (only for reading)
// The extension is the last path component's text from its last "." on,
// compared without regard to case. Deleting the resource finishes and
// closes the file.
#ifndef IK_FILEIO_DISK_IMAGE_RESOURCE_H
#define IK_FILEIO_DISK_IMAGE_RESOURCE_H

#include <ik/Core/Memory.h>
#include <ik/FileIO/FileHandle.h>
#include <ik/FileIO/ImageResource.h>

#include <cstdint>
#include <memory>
#include <string>

namespace ik {

// Refuses what a file's name holds: IOErr "<driver>: refusing to <doing>
// "<name>": <why>.".
[[noreturn]] void refuse_name(char const* driver, char const* doing, std::string const& name, std::string const& why);

class DiskImageResource : public ImageResource {
public:
  // Opens an existing file for reading.
  static std::unique_ptr<DiskImageResource> open(std::string const& name,
                                                 FileAccess access = FileAccess::ordinary);
  // Creates (or replaces) a file for an image of the given format. What the
  // file stores follows from the driver; format() tells.
  static std::unique_ptr<DiskImageResource> create(std::string const& name, ImageFormat const& format,
                                                   FileAccess access = FileAccess::ordinary);
  // Both take FileAccess::predictable_name for PNG files only; for another
  // known extension they raise NoImplErr.

  std::string const& filename() const { return m_filename; }
  ImageFormat format() const override { return m_format; }

  // No image file may claim more than this: the float RGBA image it is read
  // into would not fit in any address space we run in.
  static constexpr std::int64_t max_pixels = std::int64_t(1) << 31;
  static constexpr std::int64_t max_float_bytes = max_memory_bytes;  // 16 bytes a pixel

protected:
  explicit DiskImageResource(std::string filename) : m_filename(std::move(filename)) {}

  // Refuses, before a file is made, a format that no driver writes: 1 to 4
  // channels and a size that is not negative. Returns the channel count.
  static int check_writable(char const* driver, std::string const& name, ImageFormat const& format);

  // Refuses a size that a file header claims but no image can have (zero,
  // negative or absurd), or whose float RGBA image exceeds memory_limit():
  // IOErr naming the file, before anything is allocated.
  void check_image_size(char const* driver, std::int64_t cols, std::int64_t rows) const;
  // Opens this resource's file for reading, or raises ArgumentErr
  // "<driver>: unable to open "<name>": <reason>".
  FileHandle open_source(char const* driver) const;
  // Creates the file `name`, or empties it, for writing (access O_WRONLY,
  // or O_RDWR as libtiff opens a file to write it), as
  // open_protected does (ik/Core/ProtectedOpen.h): a link or a file that
  // another user planted in a sticky directory that others may write is
  // refused with what it is, before anything is written or emptied, as
  // IOErr "<driver>: refusing to write "<name>": <what it is>.". An invalid
  // descriptor: the open failed as any would, and errno tells.
  static FileDescriptor create_file(char const* driver, std::string const& name, int access);
  // Refuses an empty file (size 0) as such, whatever the driver would make
  // of it.
  void check_not_empty(char const* driver, long long file_bytes) const;
  // Refuses float samples that are not finite numbers: a NaN or an
  // infinity in a source spreads through every level of a blend's pyramids
  // and spoils wide regions of the result. file_pixels lies at (col, row)
  // of the image, for the message.
  void check_finite(char const* driver, ImageBuffer const& file_pixels, int col, int row) const;
  // Refuses a read box outside the image, a dest of another size, and a
  // scalar dest for a file of several channels.
  void check_read_request(char const* driver, ImageBuffer const& dest, BBox2i const& box) const;
  // Refuses a write box outside the image or a src of another size.
  void check_write_request(char const* driver, ImageBuffer const& src, BBox2i const& box) const;
  // For the drivers that store the whole image at once: refuses a resource
  // open for reading, a second write and any box but the whole image, checks
  // the request, and marks the image written.
  void check_whole_image_write(char const* driver, bool writing, bool& written, ImageBuffer const& src,
                               BBox2i const& box) const;
  // Converts file pixels into the caller's buffer (its channel count was
  // checked with the request).
  void convert_to_caller(ImageBuffer const& dest, ImageBuffer const& file_pixels) const;
  // Converts the caller's pixels into file pixels, scaled to the file's
  // channel type.
  static void convert_to_file(ImageBuffer const& file_pixels, ImageBuffer const& src);

  // The file's pixels as a driver buffers them: one plane, whatever the
  // format says (a file holds one).
  ImageFormat native_format() const {
    ImageFormat f = m_format;
    f.planes = 1;
    return f;
  }

  ImageFormat m_format;  // the file's pixels

private:
  std::string m_filename;
};

}  // namespace ik

#endif
