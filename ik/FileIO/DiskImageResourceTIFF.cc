#include <ik/FileIO/DiskImageResourceTIFF.h>

#include <ik/Core/Exception.h>

#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ik {

namespace {

char const* const kDriver = "DiskImageResourceTIFF";

// libtiff reports through handlers and return codes. The handlers are set
// per file (not process-wide) and collect the text into the file's
// resource, which turns a failed call into an exception carrying it.
// libtiff reports a failed write(2) at once, so errno as it stands when
// the first error of a call is reported is the system's reason; the write
// path clears errno before each call, so that it tells only of that call.
struct TiffMessages {
  std::string text;
  int error = 0;  // errno at the first error reported

  bool empty() const { return text.empty(); }
  void clear() {
    text.clear();
    error = 0;
  }
};

int on_tiff_error(TIFF*, void* user_data, char const* module, char const* fmt, va_list ap) {
  int const error = errno;  // before anything here can change it
  char text[512];
  std::vsnprintf(text, sizeof text, fmt, ap);
  try {
    TiffMessages& reported = *static_cast<TiffMessages*>(user_data);
    if (reported.empty()) reported.error = error;
    std::string& messages = reported.text;
    std::string const entry = module && *module ? std::string(module) + ": " + text : std::string(text);
    // libtiff may say the same thing several times over.
    if (messages == entry || (messages.size() > entry.size() &&
                              messages.compare(messages.size() - entry.size() - 2, std::string::npos, "; " + entry) == 0))
      return 1;
    if (!messages.empty()) messages += "; ";
    messages += entry;
  } catch (...) {  // nothing may leave a handler called from C
  }
  return 1;  // handled: libtiff's own handler (stderr) stays quiet
}

// Warnings (unknown tags and the like) are not failures and not shown.
int on_tiff_warning(TIFF*, void*, char const*, char const*, va_list) { return 1; }

// Opens the file `name`; given fd, the file already open there, which the
// TIFF then owns (a failed open leaves fd with the caller).
TIFF* open_tiff(std::string const& name, char const* mode, TiffMessages* messages, FileDescriptor* fd = nullptr) {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (!opts) throw std::bad_alloc();
  TIFFOpenOptionsSetErrorHandlerExtR(opts, on_tiff_error, messages);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, on_tiff_warning, nullptr);
  TIFF* tif = fd ? TIFFFdOpenExt(fd->get(), name.c_str(), mode, opts) : TIFFOpenExt(name.c_str(), mode, opts);
  TIFFOpenOptionsFree(opts);
  if (tif && fd) fd->release();
  return tif;
}

int bytes_of(ChannelTypeEnum t) { return channel_size(t); }

ChannelTypeEnum channel_type_of(uint16_t bits, uint16_t format) {
  bool const is_int = format == SAMPLEFORMAT_INT;
  bool const is_uint = format == SAMPLEFORMAT_UINT || format == SAMPLEFORMAT_VOID;
  if (format == SAMPLEFORMAT_IEEEFP) {
    if (bits == 32) return CHANNEL_FLOAT32;
    if (bits == 64) return CHANNEL_FLOAT64;
  } else if (is_uint) {
    if (bits == 8) return CHANNEL_UINT8;
    if (bits == 16) return CHANNEL_UINT16;
    if (bits == 32) return CHANNEL_UINT32;
  } else if (is_int) {
    if (bits == 8) return CHANNEL_INT8;
    if (bits == 16) return CHANNEL_INT16;
    if (bits == 32) return CHANNEL_INT32;
  }
  return CHANNEL_UNKNOWN;
}

// 8 and 16-bit images keep their samples; everything else is stored as
// 32-bit float, unchanged.
ChannelTypeEnum stored_type(ImageFormat const& format) {
  return format.channel_type == CHANNEL_UINT8 || format.channel_type == CHANNEL_UINT16 ? format.channel_type
                                                                                      : CHANNEL_FLOAT32;
}

// Every position in a classic TIFF file is a 32-bit offset, so no file
// reaches 2^32 bytes. libtiff finds that out only when it writes the strip
// or the directory past the limit, after the whole image has been made.
constexpr std::uint64_t kClassicTiffBytes = 0xFFFFFFFFu;

// The bytes of the file that create() and write() make for a cols x rows
// image of `channels` samples of sample_bytes each, or UINT64_MAX when that
// is beyond 64 bits: the 8-byte header; the strips, one after another, of
// the rows that libtiff proposes for about 8 KiB (as create() asks); then,
// at an even offset, the directory's 14 entries and the values too large
// for an entry: BitsPerSample and SampleFormat (2 bytes a sample), the two
// resolutions (8 bytes each), and each strip's offset and byte count (4
// bytes each; libtiff stores the counts in 2 where every strip is below
// 64 KiB, so this counts a little too much, never too little).
std::uint64_t classic_tiff_bytes(std::uint64_t cols, std::uint64_t rows, std::uint64_t channels,
                                 std::uint64_t sample_bytes) {
  std::uint64_t const row_bytes = cols * channels * sample_bytes;  // 32-bit sides: below 2^36
  std::uint64_t const rows_per_strip = std::max<std::uint64_t>(1, 8192 / std::max<std::uint64_t>(1, row_bytes));
  std::uint64_t const strips = (rows + rows_per_strip - 1) / rows_per_strip;
  auto outside_entry = [](std::uint64_t bytes) { return bytes > 4 ? bytes : 0; };
  std::uint64_t const directory =
      2 + 14 * 12 + 4 + 2 * outside_entry(2 * channels) + 2 * 8 + 2 * outside_entry(4 * strips);
  std::uint64_t data = 0, total = 0;
  if (__builtin_mul_overflow(row_bytes, rows, &data) ||
      __builtin_add_overflow(data, 8 + data % 2 + directory, &total))
    return UINT64_MAX;
  return total;
}

// Refuses, before the file is made, an image that classic TIFF cannot hold.
void check_fits_classic_tiff(std::string const& name, ImageFormat const& format, int channels) {
  int const sample_bytes = channel_size(stored_type(format));
  std::uint64_t const bytes =
      classic_tiff_bytes(std::uint64_t(format.cols), std::uint64_t(format.rows), channels, sample_bytes);
  if (bytes <= kClassicTiffBytes) return;
  ArgumentErr e;
  e << kDriver << ": cannot create \"" << name << "\": a " << format.cols << "x" << format.rows << " image of "
    << channels * sample_bytes << "-byte pixels needs a TIFF file of ";
  if (bytes == UINT64_MAX) e << "more than ";
  ik_throw(e << bytes << " bytes; classic TIFF holds at most " << kClassicTiffBytes << ".");
}

// White is zero: turns the grey, the first of each pixel's `samples`, the
// usual way up. A second sample is alpha, whose zero stays transparent.
template <class T>
void invert_grey(std::uint8_t* data, std::size_t pixels, int samples) {
  T* p = reinterpret_cast<T*>(data);
  for (std::size_t i = 0; i < pixels; ++i) p[i * samples] = T(~p[i * samples]);
}

}  // namespace

struct DiskImageResourceTIFF::Impl {
  TiffMessages messages;  // declared first: the handle below may still report while closing
  TIFF* tif = nullptr;
  bool writing = false;

  // Reading
  int samples = 0;       // per pixel
  int sample_bytes = 0;  // per sample
  bool planar = false;
  bool tiled = false;
  bool min_is_white = false;
  uint32_t band_rows = 0;   // rows per strip or per tile
  uint32_t tile_cols = 0;   // tiles only

  // Writing
  uint32_t rows_per_strip = 1;
  int next_row = 0;
  std::vector<std::uint8_t> line;  // one scanline of file samples, kept between blocks

  ~Impl() {
    if (tif) TIFFClose(tif);
  }

  // The messages collected since the last call, for an exception.
  std::string take_messages() {
    std::string m = messages.empty() ? std::string("libtiff reported no reason") : messages.text;
    messages.clear();
    return m;
  }
  // The same for a failed write, with the system's reason where it gave one.
  std::string take_write_failure() {
    int const error = messages.error;
    std::string m = take_messages();
    if (error != 0) m += std::string(": ") + std::strerror(error);
    return m;
  }
};

DiskImageResourceTIFF::DiskImageResourceTIFF(std::string const& name)
    : DiskImageResource(name), m_impl(new Impl) {}

DiskImageResourceTIFF::~DiskImageResourceTIFF() = default;

std::unique_ptr<DiskImageResourceTIFF> DiskImageResourceTIFF::open(std::string const& name) {
  std::unique_ptr<DiskImageResourceTIFF> r(new DiskImageResourceTIFF(name));
  Impl& m = *r->m_impl;
  struct stat st;
  long long size = -1;
  if (::stat(name.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode))
      ik_throw(IOErr() << kDriver << ": unable to open \"" << name << "\": it is a directory.");
    // Opening a named pipe would wait for a writer; libtiff could not read it anyway.
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
      ik_throw(IOErr() << kDriver << ": unable to open \"" << name << "\": it is a pipe or a socket.");
    if (S_ISREG(st.st_mode)) size = static_cast<long long>(st.st_size);
  }
  r->check_not_empty(kDriver, size);
  m.tif = open_tiff(name, "r", &m.messages);
  if (!m.tif) ik_throw(IOErr() << kDriver << ": unable to open \"" << name << "\": " << m.take_messages());
  TIFF* tif = m.tif;
  auto refuse = [&](char const* what) {
    ik_throw(IOErr() << kDriver << ": cannot read \"" << name << "\": " << what);
  };

  uint32_t width = 0, height = 0;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height))
    refuse("no image size");
  r->check_image_size(kDriver, width, height);

  uint16_t spp = 1, bps = 1, sample_format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG, photometric = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sample_format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric))
    photometric = spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;

  ChannelTypeEnum const type = channel_type_of(bps, sample_format);
  if (type == CHANNEL_UNKNOWN)
    ik_throw(NoImplErr() << kDriver << ": \"" << name << "\" has " << bps << "-bit samples of format "
                         << sample_format << ", which are not supported.");
  bool const grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
  if (!((grey && (spp == 1 || spp == 2)) || (photometric == PHOTOMETRIC_RGB && (spp == 3 || spp == 4))))
    ik_throw(NoImplErr() << kDriver << ": \"" << name << "\" has photometric interpretation " << photometric
                         << " with " << spp << " samples per pixel, which is not supported.");
  m.min_is_white = photometric == PHOTOMETRIC_MINISWHITE;
  if (m.min_is_white && type != CHANNEL_UINT8 && type != CHANNEL_UINT16)
    ik_throw(NoImplErr() << kDriver << ": \"" << name << "\": white-is-zero is supported for 8 and 16-bit "
                         << "unsigned samples only.");
  m.samples = spp;
  m.sample_bytes = bytes_of(type);
  m.planar = planar == PLANARCONFIG_SEPARATE && spp > 1;
  m.tiled = TIFFIsTiled(tif) != 0;

  double const native_bytes = double(width) * height * spp * m.sample_bytes;
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  if (compression == COMPRESSION_NONE && size >= 0 && native_bytes > double(size))
    ik_throw(IOErr() << kDriver << ": \"" << name << "\" is truncated: " << size
                     << " bytes cannot hold its uncompressed " << width << "x" << height << " image.");
  // Deflate expands at most 1032 times, LZW codes of 9 bits or more stand
  // for at most 4096 bytes, PackBits repeats a byte at most 128 times: a
  // file too small for its image under these is truncated, and is refused
  // before the caller allocates the image. Other codecs have no such bound.
  double const most_expansion = compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE ? 1100.0
                                : compression == COMPRESSION_LZW                                            ? 4096.0
                                : compression == COMPRESSION_PACKBITS                                       ? 128.0
                                                                                                            : 0.0;
  if (most_expansion > 0 && size >= 0 && native_bytes > most_expansion * double(size) + 4096.0)
    ik_throw(IOErr() << kDriver << ": \"" << name << "\" is truncated: " << size << " bytes cannot hold its "
                     << (compression == COMPRESSION_LZW        ? "LZW"
                         : compression == COMPRESSION_PACKBITS ? "PackBits"
                                                               : "deflate")
                     << "-compressed " << width << "x" << height << " image.");

  // The pieces the file is stored in: their count must match the size, and
  // a single piece may not be absurdly larger than the image.
  uint64_t const pieces_per_plane = [&]() -> uint64_t {
    if (m.tiled) {
      uint32_t tw = 0, th = 0;
      if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw) || !TIFFGetField(tif, TIFFTAG_TILELENGTH, &th) || tw == 0 ||
          th == 0)
        refuse("bad tile size");
      m.tile_cols = tw;
      m.band_rows = th;
      return uint64_t((width + tw - 1) / tw) * ((height + th - 1) / th);
    }
    uint32_t rps = height;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
    m.band_rows = std::max<uint32_t>(1, std::min(rps, height));
    return (uint64_t(height) + m.band_rows - 1) / m.band_rows;
  }();
  uint64_t const pieces = m.tiled ? uint64_t(TIFFNumberOfTiles(tif)) : uint64_t(TIFFNumberOfStrips(tif));
  if (pieces != pieces_per_plane * (m.planar ? spp : 1)) refuse("the strip or tile count does not match the image");
  double const piece_bytes = m.tiled ? double(m.tile_cols) * m.band_rows * (m.planar ? 1 : spp) * m.sample_bytes
                                     : double(width) * m.band_rows * (m.planar ? 1 : spp) * m.sample_bytes;
  if (piece_bytes > 16.0 * native_bytes + double(64 << 20)) refuse("absurd tile size");

  ImageFormat& f = r->m_format;
  f.cols = int(width);
  f.rows = int(height);
  f.planes = 1;
  f.pixel_format = pixel_format_for_channels(spp);
  f.channel_type = type;
  f.premultiplied = true;  // colour is taken as it is stored
  return r;
}

std::unique_ptr<DiskImageResourceTIFF> DiskImageResourceTIFF::create(std::string const& name,
                                                                     ImageFormat const& format) {
  int const channels = check_writable(kDriver, name, format);
  check_fits_classic_tiff(name, format, channels);
  std::unique_ptr<DiskImageResourceTIFF> r(new DiskImageResourceTIFF(name));
  Impl& m = *r->m_impl;
  m.writing = true;
  // Read and write, as libtiff's own open for "w" asks.
  FileDescriptor fd = create_file(kDriver, name, O_RDWR);
  if (fd) m.tif = open_tiff(name, "w", &m.messages, &fd);
  if (!m.tif) ik_throw(IOErr() << "Failed to create \"" << name << "\" using libTIFF.");
  TIFF* tif = m.tif;

  ChannelTypeEnum const type = stored_type(format);
  uint16_t const bits = uint16_t(8 * channel_size(type));
  uint16_t const sample_format = type == CHANNEL_FLOAT32 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT;
  uint16_t const photometric = channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(format.cols)) &&
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(format.rows)) &&
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits) &&
            TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, sample_format) &&
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(channels)) &&
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric) &&
            TIFFSetField(tif, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG)) &&
            TIFFSetField(tif, TIFFTAG_XRESOLUTION, 70.0) && TIFFSetField(tif, TIFFTAG_YRESOLUTION, 70.0) &&
            TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, uint16_t(RESUNIT_INCH));
  if (ok) {
    m.rows_per_strip = std::max<uint32_t>(1, TIFFDefaultStripSize(tif, 0));
    ok = TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, m.rows_per_strip);
  }
  if (!ok) ik_throw(IOErr() << kDriver << ": cannot set up \"" << name << "\": " << m.take_messages());

  ImageFormat& f = r->m_format;
  f.cols = format.cols;
  f.rows = format.rows;
  f.planes = format.planes;
  f.pixel_format = pixel_format_for_channels(channels);
  f.channel_type = type;
  f.premultiplied = true;  // the samples are stored as the image holds them
  return r;
}

Vector2i DiskImageResourceTIFF::block_size() const {
  if (!m_impl->writing) return Vector2i(std::max(m_format.cols, 1), std::max(int(m_impl->band_rows), 1));
  return Vector2i(std::max(m_format.cols, 1), int(m_impl->rows_per_strip));
}

void DiskImageResourceTIFF::read(ImageBuffer const& dest, BBox2i const& box) const {
  Impl& m = *m_impl;
  if (m.writing) ik_throw(LogicErr() << kDriver << ": \"" << filename() << "\" is open for writing.");
  check_read_request(kDriver, dest, box);
  if (box.width() == 0 || box.height() == 0) return;
  auto fail = [&]() { ik_throw(IOErr() << kDriver << ": failed to read \"" << filename() << "\": " << m.take_messages()); };
  m.messages.clear();

  TIFF* tif = m.tif;
  std::size_t const width = std::size_t(m_format.cols);
  std::size_t const pixel_bytes = std::size_t(m.samples) * m.sample_bytes;
  std::size_t const band_rows = m.band_rows;
  int const planes = m.planar ? m.samples : 1;
  // A piece of one plane holds this many bytes per pixel.
  std::size_t const piece_pixel_bytes = m.planar ? std::size_t(m.sample_bytes) : pixel_bytes;

  // One band of rows (a strip's or a row of tiles' height), the whole width,
  // samples interleaved: the buffer the conversion reads.
  // Left uninitialized: libtiff fills them, and a claim of a huge strip in
  // a small file then costs address space, not memory.
  std::unique_ptr<std::uint8_t[]> const band(new std::uint8_t[band_rows * width * pixel_bytes]);
  std::size_t const piece_size =
      m.tiled ? std::size_t(m.tile_cols) * band_rows * piece_pixel_bytes : band_rows * width * piece_pixel_bytes;
  std::unique_ptr<std::uint8_t[]> const piece(m.planar || m.tiled ? new std::uint8_t[piece_size] : nullptr);

  ImageFormat native = native_format();
  native.cols = int(width);
  for (uint32_t y0 = uint32_t(box.min().y()) / m.band_rows * m.band_rows; y0 < uint32_t(box.max().y());
       y0 += m.band_rows) {
    std::size_t const rows = std::min<std::size_t>(band_rows, std::size_t(m_format.rows) - y0);
    for (int p = 0; p < planes; ++p) {
      if (!m.tiled) {
        std::size_t const want = rows * width * piece_pixel_bytes;
        tstrile_t const strip = TIFFComputeStrip(tif, y0, uint16_t(p));
        std::uint8_t* target = m.planar ? piece.get() : band.get();
        tmsize_t const got = TIFFReadEncodedStrip(tif, strip, target, tmsize_t(want));
        if (got < 0 || std::size_t(got) < want) {
          if (got >= 0) m.messages.text = "strip " + std::to_string(strip) + " is short";
          fail();
        }
        if (m.planar)
          for (std::size_t i = 0; i < rows * width; ++i)
            std::memcpy(&band[i * pixel_bytes + p * m.sample_bytes], &piece[i * m.sample_bytes], m.sample_bytes);
      } else {
        for (uint32_t x0 = 0; x0 < width; x0 += m.tile_cols) {
          tmsize_t const got = TIFFReadTile(tif, piece.get(), x0, y0, 0, uint16_t(p));
          if (got < 0 || std::size_t(got) < piece_size) {
            if (got >= 0) m.messages.text = "a tile is short";
            fail();
          }
          std::size_t const cols = std::min<std::size_t>(m.tile_cols, width - x0);
          for (std::size_t r = 0; r < rows; ++r) {
            std::uint8_t const* from = &piece[r * m.tile_cols * piece_pixel_bytes];
            std::uint8_t* to = &band[(r * width + x0) * pixel_bytes];
            if (!m.planar)
              std::memcpy(to, from, cols * pixel_bytes);
            else
              for (std::size_t c = 0; c < cols; ++c)
                std::memcpy(to + c * pixel_bytes + p * m.sample_bytes, from + c * m.sample_bytes, m.sample_bytes);
          }
        }
      }
    }
    if (m.min_is_white) {
      if (m_format.channel_type == CHANNEL_UINT8)
        invert_grey<std::uint8_t>(band.get(), rows * width, m.samples);
      else
        invert_grey<std::uint16_t>(band.get(), rows * width, m.samples);
    }
    int const r0 = std::max<int>(int(y0), box.min().y()), r1 = std::min<int>(int(y0 + rows), box.max().y());
    native.rows = int(rows);
    ImageBuffer const file_rows =
        ImageBuffer::packed(band.get(), native).cropped(BBox2i(box.min().x(), r0 - int(y0), box.width(), r1 - r0));
    check_finite(kDriver, file_rows, box.min().x(), r0);
    convert_to_caller(dest.cropped(BBox2i(0, r0 - box.min().y(), box.width(), r1 - r0)), file_rows);
  }
}

void DiskImageResourceTIFF::write(ImageBuffer const& src, BBox2i const& box) {
  Impl& m = *m_impl;
  if (!m.writing) ik_throw(LogicErr() << kDriver << ": \"" << filename() << "\" is open for reading.");
  // Scanlines go out in order, whole rows at a time.
  if (box.min().x() != 0 || box.width() != m_format.cols || box.min().y() != m.next_row)
    ik_throw(LogicErr() << kDriver << ": \"" << filename() << "\" is written in whole rows from the top; row "
                        << m.next_row << " is next, not the block " << box << ".");
  check_write_request(kDriver, src, box);
  m.messages.clear();
  auto fail = [&](std::string const& why) {
    ik_throw(IOErr() << kDriver << ": failed to write \"" << filename() << "\": " << why);
  };

  ImageFormat native = native_format();
  native.rows = 1;
  std::vector<std::uint8_t>& line = m.line;
  line.resize(std::size_t(m_format.cols) * m_format.channels() * channel_size(m_format.channel_type));
  for (int r = 0; r < box.height(); ++r) {
    convert_to_file(ImageBuffer::packed(line.data(), native), src.cropped(BBox2i(0, r, box.width(), 1)));
    errno = 0;
    if (TIFFWriteScanline(m.tif, line.data(), uint32_t(box.min().y() + r), 0) < 0) fail(m.take_write_failure());
    ++m.next_row;
  }
  // The directory goes out with the last row and the file is closed, so
  // that a failure of either is still seen. TIFFClose would not say whether
  // close(2) failed, where a network file system reports a write it could
  // not complete: libtiff lets go of the file, and the descriptor is closed
  // here.
  if (m.next_row == m_format.rows && m.tif) {
    errno = 0;
    if (!TIFFFlush(m.tif)) fail(m.take_write_failure());
    int const fd = TIFFFileno(m.tif);
    TIFFCleanup(m.tif);
    m.tif = nullptr;
    if (::close(fd) != 0) fail(std::strerror(errno));
  }
}

}  // namespace ik
