#include <ik/FileIO/DiskImageResourceJPEG.h>

#include <ik/Core/Exception.h>
#include <ik/Core/Log.h>
#include <ik/FileIO/FileHandle.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

namespace ik {

namespace {

char const* const kDriver = "DiskImageResourceJPEG";

// libjpeg reports a fatal error through error_exit, which must not return:
// ours formats the message and longjmps back to the setjmp of the guarded
// function below that made the libjpeg call. Those functions hold no object
// with a destructor, so the jump skips nothing that needs cleaning up; the
// C++ code around them owns the libjpeg objects and throws.

struct JpegError {
  jpeg_error_mgr mgr;  // first, so the library's pointer is ours too
  std::jmp_buf jump;
  bool warnings_fail = false;
  char message[JMSG_LENGTH_MAX + 128] = "";  // room for the system's reason too
};

void on_jpeg_error(j_common_ptr cinfo) {
  int const error = errno;  // a failed write's reason, before anything can change it
  JpegError* e = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  // libjpeg raises this at once when the stdio call under it fails, which
  // tells errno; its own text only guesses ("out of disk space?").
  if (cinfo->err->msg_code == JERR_FILE_WRITE && error != 0) {
    std::size_t const n = std::strlen(e->message);
    std::snprintf(e->message + n, sizeof e->message - n, ": %s", std::strerror(error));
  }
  std::longjmp(e->jump, 1);
}

// Level -1 is a warning: while decoding, corrupt or missing data that
// libjpeg would paper over (a truncated file comes out grey at the bottom),
// so it fails the read. Trace messages are dropped: nothing goes to stdout
// or stderr.
void on_jpeg_message(j_common_ptr cinfo, int level) {
  JpegError* e = reinterpret_cast<JpegError*>(cinfo->err);
  if (level < 0 && e->warnings_fail) {
    (*cinfo->err->format_message)(cinfo, e->message);
    std::longjmp(e->jump, 1);
  }
}

struct JpegDecoder {
  jpeg_decompress_struct cinfo;
  JpegError error;
};

struct JpegEncoder {
  jpeg_compress_struct cinfo;
  JpegError error;
};

int guarded_read_header(JpegDecoder* d, std::FILE* fp) {
  if (setjmp(d->error.jump)) return 0;
  jpeg_create_decompress(&d->cinfo);
  jpeg_stdio_src(&d->cinfo, fp);
  jpeg_read_header(&d->cinfo, TRUE);
  return 1;
}

int guarded_start_decompress(JpegDecoder* d, J_COLOR_SPACE out_space) {
  if (setjmp(d->error.jump)) return 0;
  d->cinfo.out_color_space = out_space;
  jpeg_start_decompress(&d->cinfo);
  return 1;
}

int guarded_read_scanlines(JpegDecoder* d, JSAMPARRAY rows, JDIMENSION count) {
  if (setjmp(d->error.jump)) return 0;
  JDIMENSION done = 0;
  while (done < count) {
    JDIMENSION const n = jpeg_read_scanlines(&d->cinfo, rows + done, count - done);
    if (n == 0) {  // only a suspending source returns none, and ours never suspends
      std::snprintf(d->error.message, sizeof d->error.message, "no scanlines returned");
      return 0;
    }
    done += n;
  }
  return 1;
}

int guarded_finish_decompress(JpegDecoder* d) {
  if (setjmp(d->error.jump)) return 0;
  jpeg_finish_decompress(&d->cinfo);
  return 1;
}

int guarded_start_compress(JpegEncoder* e, std::FILE* fp, JDIMENSION width, JDIMENSION height, int components,
                           J_COLOR_SPACE space) {
  if (setjmp(e->error.jump)) return 0;
  jpeg_create_compress(&e->cinfo);
  jpeg_stdio_dest(&e->cinfo, fp);
  e->cinfo.image_width = width;
  e->cinfo.image_height = height;
  e->cinfo.input_components = components;
  e->cinfo.in_color_space = space;
  jpeg_set_defaults(&e->cinfo);
  jpeg_set_quality(&e->cinfo, 95, TRUE);  // baseline-compatible tables
  jpeg_start_compress(&e->cinfo, TRUE);
  return 1;
}

int guarded_write_scanlines(JpegEncoder* e, JSAMPARRAY rows, JDIMENSION count) {
  if (setjmp(e->error.jump)) return 0;
  jpeg_write_scanlines(&e->cinfo, rows, count);
  return 1;
}

int guarded_finish_compress(JpegEncoder* e) {
  if (setjmp(e->error.jump)) return 0;
  jpeg_finish_compress(&e->cinfo);
  return 1;
}

// Owners of the libjpeg objects. A zero-filled object may always be
// destroyed, even one whose creation failed half way.
class Decoder {
public:
  explicit Decoder(bool warnings_fail) : m_d() {
    m_d.cinfo.err = jpeg_std_error(&m_d.error.mgr);
    m_d.error.mgr.error_exit = on_jpeg_error;
    m_d.error.mgr.emit_message = on_jpeg_message;
    m_d.error.warnings_fail = warnings_fail;
  }
  ~Decoder() { jpeg_destroy_decompress(&m_d.cinfo); }
  Decoder(Decoder const&) = delete;
  Decoder& operator=(Decoder const&) = delete;
  JpegDecoder* get() { return &m_d; }

private:
  JpegDecoder m_d;
};

class Encoder {
public:
  Encoder() : m_e() {
    m_e.cinfo.err = jpeg_std_error(&m_e.error.mgr);
    m_e.error.mgr.error_exit = on_jpeg_error;
    m_e.error.mgr.emit_message = on_jpeg_message;
  }
  ~Encoder() { jpeg_destroy_compress(&m_e.cinfo); }
  Encoder(Encoder const&) = delete;
  Encoder& operator=(Encoder const&) = delete;
  JpegEncoder* get() { return &m_e; }

private:
  JpegEncoder m_e;
};

constexpr int kRowChunk = 64;

}  // namespace

struct DiskImageResourceJPEG::Impl {
  FileHandle file;
  bool writing = false;
  bool written = false;
  J_COLOR_SPACE out_space = JCS_RGB;

  void read_header(Decoder& decoder, std::string const& name) {
    if (std::fseek(file.get(), 0, SEEK_SET) != 0)
      ik_throw(IOErr() << kDriver << ": cannot rewind \"" << name << "\": " << errno_text());
    if (!guarded_read_header(decoder.get(), file.get()))
      ik_throw(IOErr() << kDriver << ": failed to read \"" << name << "\": " << decoder.get()->error.message);
  }
};

DiskImageResourceJPEG::DiskImageResourceJPEG(std::string const& name)
    : DiskImageResource(name), m_impl(new Impl) {}

DiskImageResourceJPEG::~DiskImageResourceJPEG() = default;

std::unique_ptr<DiskImageResourceJPEG> DiskImageResourceJPEG::open(std::string const& name) {
  std::unique_ptr<DiskImageResourceJPEG> r(new DiskImageResourceJPEG(name));
  r->m_impl->file = r->open_source(kDriver);
  long long const size = file_size(r->m_impl->file.get());
  r->check_not_empty(kDriver, size);

  Decoder decoder(true);
  r->m_impl->read_header(decoder, name);
  jpeg_decompress_struct const& c = decoder.get()->cinfo;
  r->check_image_size(kDriver, c.image_width, c.image_height);
  // A Huffman-coded file spends at least a bit on every block of its first
  // scan's components, so a file too small for its frame is truncated:
  // refuse it before the caller allocates the image.
  if (!c.arith_code && size >= 0 && c.num_components > 0) {
    double fewest = -1;
    for (int i = 0; i < c.num_components; ++i) {
      double const blocks = double(c.comp_info[i].width_in_blocks) * c.comp_info[i].height_in_blocks;
      if (fewest < 0 || blocks < fewest) fewest = blocks;
    }
    if (fewest > 8.0 * double(size))
      ik_throw(IOErr() << kDriver << ": \"" << name << "\" is truncated: " << size << " bytes cannot hold a "
                       << c.image_width << "x" << c.image_height << " image.");
  }
  ImageFormat& f = r->m_format;
  if (c.jpeg_color_space == JCS_GRAYSCALE && c.num_components == 1) {
    r->m_impl->out_space = JCS_GRAYSCALE;
    f.pixel_format = PIXEL_GRAY;
  } else if ((c.jpeg_color_space == JCS_YCbCr || c.jpeg_color_space == JCS_RGB) && c.num_components == 3) {
    r->m_impl->out_space = JCS_RGB;
    f.pixel_format = PIXEL_RGB;
  } else {
    ik_throw(NoImplErr() << kDriver << ": \"" << name << "\" uses a colour space that is not supported ("
                         << c.num_components << " components, CMYK or other).");
  }
  f.cols = int(c.image_width);
  f.rows = int(c.image_height);
  f.planes = 1;
  f.channel_type = CHANNEL_UINT8;
  f.premultiplied = true;  // no alpha: colour is taken as it is
  return r;
}

std::unique_ptr<DiskImageResourceJPEG> DiskImageResourceJPEG::create(std::string const& name,
                                                                     ImageFormat const& format) {
  int const channels = check_writable(kDriver, name, format);
  std::unique_ptr<DiskImageResourceJPEG> r(new DiskImageResourceJPEG(name));
  r->m_impl->writing = true;
  r->m_impl->file = stdio_file(create_file(kDriver, name, O_WRONLY), "wb");
  if (!r->m_impl->file) ik_throw(IOErr() << "Failed to open \"" << name << "\" using libJPEG.");
  if (channels == 2 || channels == 4)
    ik_out(DebugMessage, "fileio") << "DiskImageResourceJPEG: Warning. alpha channel removed.  ";
  ImageFormat& f = r->m_format;
  f.cols = format.cols;
  f.rows = format.rows;
  f.planes = format.planes;
  f.pixel_format = channels >= 3 ? PIXEL_RGB : PIXEL_GRAY;
  f.channel_type = CHANNEL_UINT8;
  f.premultiplied = true;  // premultiplied colour without alpha: the image over black
  r->m_impl->out_space = channels >= 3 ? JCS_RGB : JCS_GRAYSCALE;
  return r;
}

void DiskImageResourceJPEG::read(ImageBuffer const& dest, BBox2i const& box) const {
  if (m_impl->writing) ik_throw(LogicErr() << kDriver << ": \"" << filename() << "\" is open for writing.");
  check_read_request(kDriver, dest, box);
  if (box.width() == 0 || box.height() == 0) return;

  Decoder decoder(true);
  m_impl->read_header(decoder, filename());
  JpegDecoder* d = decoder.get();
  auto fail = [&]() {
    ik_throw(IOErr() << kDriver << ": failed to read \"" << filename() << "\": " << d->error.message);
  };
  if (!guarded_start_decompress(d, m_impl->out_space)) fail();
  if (int(d->cinfo.output_width) != m_format.cols || int(d->cinfo.output_height) != m_format.rows ||
      d->cinfo.output_components != m_format.channels())
    ik_throw(IOErr() << kDriver << ": \"" << filename() << "\" changed while it was open.");

  std::size_t const rowbytes = std::size_t(m_format.cols) * m_format.channels();
  int const chunk = std::min(m_format.rows, kRowChunk);
  std::vector<JSAMPLE> pixels(rowbytes * std::size_t(chunk));
  std::vector<JSAMPROW> rows(chunk);
  for (int i = 0; i < chunk; ++i) rows[i] = pixels.data() + rowbytes * std::size_t(i);

  ImageFormat native = native_format();
  int const last = box.max().y();
  for (int y0 = 0; y0 < last; y0 += chunk) {
    int const n = std::min(chunk, m_format.rows - y0);
    if (!guarded_read_scanlines(d, rows.data(), JDIMENSION(n))) fail();
    int const r0 = std::max(y0, box.min().y()), r1 = std::min(y0 + n, last);
    if (r0 >= r1) continue;
    native.rows = n;
    ImageBuffer const file_rows = ImageBuffer::packed(pixels.data(), native);
    convert_to_caller(dest.cropped(BBox2i(0, r0 - box.min().y(), box.width(), r1 - r0)),
                      file_rows.cropped(BBox2i(box.min().x(), r0 - y0, box.width(), r1 - r0)));
  }
  // Reading to the end also checks what follows the last scanline.
  if (last == m_format.rows && !guarded_finish_decompress(d)) fail();
}

void DiskImageResourceJPEG::write(ImageBuffer const& src, BBox2i const& box) {
  check_whole_image_write(kDriver, m_impl->writing, m_impl->written, src, box);

  Encoder encoder;
  JpegEncoder* e = encoder.get();
  auto fail = [&](char const* what) {
    ik_throw(IOErr() << kDriver << ": failed to write \"" << filename() << "\": " << what);
  };
  if (!guarded_start_compress(e, m_impl->file.get(), JDIMENSION(m_format.cols), JDIMENSION(m_format.rows),
                              m_format.channels(), m_impl->out_space))
    fail(e->error.message);

  ImageFormat native = native_format();
  std::size_t const rowbytes = std::size_t(m_format.cols) * m_format.channels();
  int const chunk = std::min(m_format.rows, kRowChunk);
  std::vector<JSAMPLE> pixels(rowbytes * std::size_t(chunk));
  std::vector<JSAMPROW> rows(chunk);
  for (int i = 0; i < chunk; ++i) rows[i] = pixels.data() + rowbytes * std::size_t(i);
  for (int y0 = 0; y0 < m_format.rows; y0 += chunk) {
    int const n = std::min(chunk, m_format.rows - y0);
    native.rows = n;
    convert_to_file(ImageBuffer::packed(pixels.data(), native), src.cropped(BBox2i(0, y0, m_format.cols, n)));
    if (!guarded_write_scanlines(e, rows.data(), JDIMENSION(n))) fail(e->error.message);
  }
  if (!guarded_finish_compress(e)) fail(e->error.message);
  std::FILE* f = m_impl->file.release();
  if (std::fclose(f) != 0) fail(errno_text().c_str());
}

}  // namespace ik
