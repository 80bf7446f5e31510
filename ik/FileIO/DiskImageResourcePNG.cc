#include <ik/FileIO/DiskImageResourcePNG.h>

#include <ik/Core/Exception.h>
#include <ik/FileIO/FileHandle.h>

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <vector>

namespace ik {

namespace {

char const* const kDriver = "DiskImageResourcePNG";

// libpng reports errors by calling our handler, which must not return: it
// longjmps back to the setjmp of the guarded function below that made the
// libpng call. Those functions are plain C in all but name: no object with
// a destructor lives in their frames, so the jump skips nothing that needs
// cleaning up. The C++ code around them owns the libpng structures and
// turns a failure into an exception.

struct PngState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  char message[256] = "";
};

void on_png_error(png_structp png, png_const_charp text) {
  PngState* state = static_cast<PngState*>(png_get_error_ptr(png));
  if (state) std::snprintf(state->message, sizeof state->message, "%s", text ? text : "unknown error");
  png_longjmp(png, 1);
}

// Warnings (a bad ancillary chunk, say) cost nothing but noise.
void on_png_warning(png_structp, png_const_charp) {}

// libpng's own reader says only "Read Error"; this one tells a file that
// ends too early from one that cannot be read.
void read_png_bytes(png_structp png, png_bytep data, png_size_t length) {
  std::FILE* fp = static_cast<std::FILE*>(png_get_io_ptr(png));
  if (std::fread(data, 1, length, fp) == length) return;
  png_error(png, std::feof(fp) ? "unexpected end of file" : std::strerror(errno));
}

// libpng's own writer says only "Write Error"; this one says why.
void write_png_bytes(png_structp png, png_bytep data, png_size_t length) {
  std::FILE* fp = static_cast<std::FILE*>(png_get_io_ptr(png));
  if (std::fwrite(data, 1, length, fp) != length) png_error(png, std::strerror(errno));
}

// The header of the file being read, after the transforms that give 8 or
// 16-bit grey, grey-alpha, RGB or RGBA samples.
struct PngHeader {
  png_uint_32 width = 0, height = 0;
  int file_bit_depth = 0, file_channels = 0;  // as stored, for the size check
  int bit_depth = 0, channels = 0, passes = 1;
  png_size_t rowbytes = 0;
};

// Reads the chunks before the pixels; nothing is allocated for the rows yet.
int guarded_read_header(PngState* s, std::FILE* fp, PngHeader* h) {
  if (setjmp(png_jmpbuf(s->png))) return 0;
  png_set_read_fn(s->png, fp, read_png_bytes);
  png_read_info(s->png, s->info);
  int color_type = 0, interlace = 0;
  png_get_IHDR(s->png, s->info, &h->width, &h->height, &h->file_bit_depth, &color_type, &interlace, nullptr,
               nullptr);
  h->file_channels = png_get_channels(s->png, s->info);
  return 1;
}

// Sets up the transforms; libpng allocates (and clears) its row buffers
// here, so the header's size must have been checked before.
int guarded_start_rows(PngState* s, PngHeader* h) {
  if (setjmp(png_jmpbuf(s->png))) return 0;
  int const color_type = png_get_color_type(s->png, s->info);
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(s->png);
  if (color_type == PNG_COLOR_TYPE_GRAY && h->file_bit_depth < 8) png_set_expand_gray_1_2_4_to_8(s->png);
  if (png_get_valid(s->png, s->info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(s->png);
  unsigned const one = 1;
  if (h->file_bit_depth == 16 && *reinterpret_cast<unsigned char const*>(&one) == 1)
    png_set_swap(s->png);  // 16-bit samples in host order on a little-endian host
  h->passes = png_set_interlace_handling(s->png);
  png_read_update_info(s->png, s->info);
  h->bit_depth = png_get_bit_depth(s->png, s->info);
  h->channels = png_get_channels(s->png, s->info);
  h->rowbytes = png_get_rowbytes(s->png, s->info);
  return 1;
}

int guarded_read_rows(PngState* s, png_bytepp rows, png_uint_32 count) {
  if (setjmp(png_jmpbuf(s->png))) return 0;
  png_read_rows(s->png, rows, nullptr, count);
  return 1;
}

int guarded_read_end(PngState* s) {
  if (setjmp(png_jmpbuf(s->png))) return 0;
  png_read_end(s->png, nullptr);
  return 1;
}

int guarded_write_header(PngState* s, std::FILE* fp, png_uint_32 width, png_uint_32 height, int color_type) {
  if (setjmp(png_jmpbuf(s->png))) return 0;
  png_set_write_fn(s->png, fp, write_png_bytes, nullptr);  // flushed when the file is closed, and checked there
  png_set_IHDR(s->png, s->info, width, height, 8, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(s->png, 9);
  // Grey images here are masks: long runs of two values, which row filters
  // and string matching only make slower to write, not smaller.
  if (color_type == PNG_COLOR_TYPE_GRAY) {
    png_set_filter(s->png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_compression_strategy(s->png, Z_RLE);
  }
  png_write_info(s->png, s->info);
  return 1;
}

int guarded_write_rows(PngState* s, png_bytepp rows, png_uint_32 count) {
  if (setjmp(png_jmpbuf(s->png))) return 0;
  png_write_rows(s->png, rows, count);
  return 1;
}

int guarded_write_end(PngState* s) {
  if (setjmp(png_jmpbuf(s->png))) return 0;
  png_write_end(s->png, nullptr);
  return 1;
}

// libpng refuses more than a million pixels a side unless told otherwise;
// PNG itself allows 2^31 - 1. What an image may cost in memory is checked
// before it is read (check_image_size).
void allow_every_png_size(png_structp png) { png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX); }

// Owns the libpng structures of one pass over a file.
class PngReader {
public:
  PngReader() {
    m_state.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &m_state, on_png_error, on_png_warning);
    if (m_state.png) m_state.info = png_create_info_struct(m_state.png);
    if (!m_state.png || !m_state.info) {
      png_destroy_read_struct(&m_state.png, &m_state.info, nullptr);
      throw std::bad_alloc();
    }
    allow_every_png_size(m_state.png);
  }
  ~PngReader() { png_destroy_read_struct(&m_state.png, &m_state.info, nullptr); }
  PngReader(PngReader const&) = delete;
  PngReader& operator=(PngReader const&) = delete;
  PngState* state() { return &m_state; }

private:
  PngState m_state;
};

class PngWriter {
public:
  PngWriter() {
    m_state.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &m_state, on_png_error, on_png_warning);
    if (m_state.png) m_state.info = png_create_info_struct(m_state.png);
    if (!m_state.png || !m_state.info) {
      png_destroy_write_struct(&m_state.png, &m_state.info);
      throw std::bad_alloc();
    }
    allow_every_png_size(m_state.png);
  }
  ~PngWriter() { png_destroy_write_struct(&m_state.png, &m_state.info); }
  PngWriter(PngWriter const&) = delete;
  PngWriter& operator=(PngWriter const&) = delete;
  PngState* state() { return &m_state; }

private:
  PngState m_state;
};

int color_type_of(int channels) {
  switch (channels) {
    case 1: return PNG_COLOR_TYPE_GRAY;
    case 2: return PNG_COLOR_TYPE_GRAY_ALPHA;
    case 3: return PNG_COLOR_TYPE_RGB;
    default: return PNG_COLOR_TYPE_RGB_ALPHA;
  }
}

// Opens a predictable name. One that holds anything but a regular file of
// this user is refused with what it holds; an empty handle means the open
// failed as any would.
FileHandle open_predictable(std::string const& name, bool writing) {
  OwnFile own = writing ? open_own_file_for_writing(name) : open_own_file_for_reading(name);
  if (!own.refusal.empty()) refuse_name(kDriver, writing ? "write" : "read", name, own.refusal);
  return std::move(own.file);
}

// Rows handed to libpng in one call while writing, and decoded per call
// while reading a non-interlaced file.
constexpr int kRowChunk = 64;

}  // namespace

struct DiskImageResourcePNG::Impl {
  FileHandle file;
  bool writing = false;
  bool written = false;
  long long size = -1;  // bytes of the file being read

  // Starts a pass over the file being read: the header is read.
  void start_read(PngReader& reader, PngHeader& header, std::string const& name) {
    if (std::fseek(file.get(), 0, SEEK_SET) != 0)
      ik_throw(IOErr() << kDriver << ": cannot rewind \"" << name << "\": " << errno_text());
    if (!guarded_read_header(reader.state(), file.get(), &header))
      ik_throw(IOErr() << kDriver << ": failed to read \"" << name << "\": " << reader.state()->message);
  }
  // Then, once its size is known to be readable, the rows.
  void start_rows(PngReader& reader, PngHeader& header, std::string const& name) {
    if (!guarded_start_rows(reader.state(), &header))
      ik_throw(IOErr() << kDriver << ": failed to read \"" << name << "\": " << reader.state()->message);
  }
};

DiskImageResourcePNG::DiskImageResourcePNG(std::string const& name)
    : DiskImageResource(name), m_impl(new Impl) {}

DiskImageResourcePNG::~DiskImageResourcePNG() = default;

std::unique_ptr<DiskImageResourcePNG> DiskImageResourcePNG::open(std::string const& name, FileAccess access) {
  std::unique_ptr<DiskImageResourcePNG> r(new DiskImageResourcePNG(name));
  r->m_impl->file = access == FileAccess::ordinary ? open_for_reading(name) : open_predictable(name, false);
  if (!r->m_impl->file) ik_throw(ArgumentErr() << "DiskImageResourcePNG: Unable to open file " << name << ".");
  r->m_impl->size = file_size(r->m_impl->file.get());
  r->check_not_empty(kDriver, r->m_impl->size);

  PngReader reader;
  PngHeader h;
  r->m_impl->start_read(reader, h, name);
  r->check_image_size(kDriver, h.width, h.height);
  // A deflate stream expands at most 1032 times, so a file too small for
  // its header's image is truncated: refuse it before the caller allocates
  // the image.
  double const stored = double(h.height) * (double(h.width) * h.file_channels * h.file_bit_depth / 8.0 + 1.0);
  if (r->m_impl->size >= 0 && stored > 1100.0 * double(r->m_impl->size) + 4096.0)
    ik_throw(IOErr() << kDriver << ": \"" << name << "\" is truncated: " << r->m_impl->size
                     << " bytes cannot hold a " << h.width << "x" << h.height << " image.");
  r->m_impl->start_rows(reader, h, name);
  if ((h.bit_depth != 8 && h.bit_depth != 16) || pixel_format_for_channels(h.channels) == PIXEL_UNKNOWN)
    ik_throw(IOErr() << kDriver << ": \"" << name << "\" has an unsupported layout (" << h.channels
                     << " channels of " << h.bit_depth << " bits).");

  ImageFormat& f = r->m_format;
  f.cols = int(h.width);
  f.rows = int(h.height);
  f.planes = 1;
  f.pixel_format = pixel_format_for_channels(h.channels);
  f.channel_type = h.bit_depth == 16 ? CHANNEL_UINT16 : CHANNEL_UINT8;
  f.premultiplied = false;  // PNG stores straight colour
  return r;
}

std::unique_ptr<DiskImageResourcePNG> DiskImageResourcePNG::create(std::string const& name,
                                                                   ImageFormat const& format, FileAccess access) {
  int const channels = check_writable(kDriver, name, format);
  std::unique_ptr<DiskImageResourcePNG> r(new DiskImageResourcePNG(name));
  r->m_impl->writing = true;
  r->m_impl->file = access == FileAccess::ordinary ? stdio_file(create_file(kDriver, name, O_WRONLY), "wb")
                                                    : open_predictable(name, true);
  if (!r->m_impl->file) ik_throw(ArgumentErr() << "DiskImageResourcePNG: Unable to open file " << name << ".");
  ImageFormat& f = r->m_format;
  f.cols = format.cols;
  f.rows = format.rows;
  f.planes = format.planes;
  f.pixel_format = pixel_format_for_channels(channels);  // a scalar image becomes 8-bit grey
  f.channel_type = CHANNEL_UINT8;
  f.premultiplied = false;
  return r;
}

void DiskImageResourcePNG::read(ImageBuffer const& dest, BBox2i const& box) const {
  if (m_impl->writing) ik_throw(LogicErr() << kDriver << ": \"" << filename() << "\" is open for writing.");
  check_read_request(kDriver, dest, box);
  if (box.width() == 0 || box.height() == 0) return;

  PngReader reader;
  PngHeader h;
  auto const changed = [&] {
    ik_throw(IOErr() << kDriver << ": \"" << filename() << "\" changed while it was open.");
  };
  m_impl->start_read(reader, h, filename());
  if (int(h.width) != m_format.cols || int(h.height) != m_format.rows) changed();
  m_impl->start_rows(reader, h, filename());
  if (h.channels != m_format.channels()) changed();

  // An interlaced file is assembled over several passes, so it needs all
  // its rows at once; otherwise a few rows at a time will do.
  int const chunk = h.passes > 1 ? m_format.rows : std::min(m_format.rows, kRowChunk);
  std::vector<png_byte> pixels(h.rowbytes * std::size_t(chunk));
  std::vector<png_bytep> rows(chunk);
  for (int i = 0; i < chunk; ++i) rows[i] = pixels.data() + h.rowbytes * std::size_t(i);

  ImageFormat native = native_format();
  int const last = box.max().y();
  for (int y0 = 0; y0 < last; y0 += chunk) {
    int const n = std::min(chunk, m_format.rows - y0);
    for (int pass = 0; pass < h.passes; ++pass)
      if (!guarded_read_rows(reader.state(), rows.data(), png_uint_32(n)))
        ik_throw(IOErr() << kDriver << ": failed to read \"" << filename() << "\": " << reader.state()->message);
    // The rows of this chunk inside the box.
    int const r0 = std::max(y0, box.min().y()), r1 = std::min(y0 + n, last);
    if (r0 >= r1) continue;
    native.rows = n;
    ImageBuffer const file_rows = ImageBuffer::packed(pixels.data(), native);
    convert_to_caller(dest.cropped(BBox2i(0, r0 - box.min().y(), box.width(), r1 - r0)),
                      file_rows.cropped(BBox2i(box.min().x(), r0 - y0, box.width(), r1 - r0)));
  }
  // The end of the file is checked only when the image was read to its end.
  if (last == m_format.rows && !guarded_read_end(reader.state()))
    ik_throw(IOErr() << kDriver << ": failed to read \"" << filename() << "\": " << reader.state()->message);
}

void DiskImageResourcePNG::write(ImageBuffer const& src, BBox2i const& box) {
  check_whole_image_write(kDriver, m_impl->writing, m_impl->written, src, box);

  PngWriter writer;
  auto fail = [&](char const* what) {
    ik_throw(IOErr() << kDriver << ": failed to write \"" << filename() << "\": " << what);
  };
  if (!guarded_write_header(writer.state(), m_impl->file.get(), png_uint_32(m_format.cols),
                            png_uint_32(m_format.rows), color_type_of(m_format.channels())))
    fail(writer.state()->message);

  ImageFormat native = native_format();
  std::size_t const rowbytes = std::size_t(m_format.cols) * m_format.channels();
  int const chunk = std::min(m_format.rows, kRowChunk);
  std::vector<png_byte> pixels(rowbytes * std::size_t(chunk));
  std::vector<png_bytep> rows(chunk);
  for (int i = 0; i < chunk; ++i) rows[i] = pixels.data() + rowbytes * std::size_t(i);
  for (int y0 = 0; y0 < m_format.rows; y0 += chunk) {
    int const n = std::min(chunk, m_format.rows - y0);
    native.rows = n;
    convert_to_file(ImageBuffer::packed(pixels.data(), native), src.cropped(BBox2i(0, y0, m_format.cols, n)));
    if (!guarded_write_rows(writer.state(), rows.data(), png_uint_32(n))) fail(writer.state()->message);
  }
  if (!guarded_write_end(writer.state())) fail(writer.state()->message);
  // Close now: a failure to flush is a failure of this write.
  std::FILE* f = m_impl->file.release();
  if (std::fclose(f) != 0) fail(errno_text().c_str());
}

}  // namespace ik
