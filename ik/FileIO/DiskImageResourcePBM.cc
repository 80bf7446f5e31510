/*
 * Reads the six netpbm kinds, plain text or raw, and writes 8-bit raw grey or colour. Opening
 * parses the header, checks that the raster can fit in the file and records where it starts;
 * reading later seeks back there and decodes row by row into plain integers, which are checked,
 * widened or scaled and handed to the base class for conversion. Creating writes the header at
 * once, so the single write that follows only has to append rows and close the file. The open
 * file, its mode and the parsed header are shared through Impl.
 */
#include <ik/FileIO/DiskImageResourcePBM.h>

#include <ik/Core/Exception.h>
#include <ik/FileIO/FileHandle.h>
#include <ik/FileIO/PixelConversion.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/filesystem/path.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fcntl.h>
#include <vector>

namespace ik {

namespace {

char const* const kDriver = "DiskImageResourcePBM";

// The parsed header: kind 1 to 6 (P1 ... P6), the size, the maximum value
// and where the raster starts.
struct PnmHeader {
  int kind = 0;
  // A bitmap header carries no maximum, so the default of 1 stands and its samples 0 and 1 pass
  // through the same range check and scaling as the other kinds.
  long long cols = 0, rows = 0, maxval = 1;
  long offset = 0;

  bool raw() const { return kind >= 4; }
  int channels() const { return kind == 3 || kind == 6 ? 3 : 1; }
  bool bits() const { return kind == 1 || kind == 4; }
};

// Reads header numbers and plain-format samples; fails on anything else.
class Scanner {
public:
  explicit Scanner(std::FILE* f) : m_file(f) {}

  // Skips whitespace and comments ("#" to the end of the line).
  void skip_space() {
    // The character that ends the whitespace is pushed back, so the caller's next getc sees it. A
    // comment's line end is consumed with the comment.
    for (int c = std::getc(m_file); c != EOF; c = std::getc(m_file)) {
      if (c == '#') {
        while (c != EOF && c != '\n' && c != '\r') c = std::getc(m_file);
        if (c == EOF) return;
      } else if (!std::isspace(c)) {
        std::ungetc(c, m_file);
        return;
      }
    }
  }
  // A decimal number of at most 10 digits; false when there is none.
  bool number(long long& value) {
    skip_space();
    int c = std::getc(m_file);
    if (c == EOF || !std::isdigit(c)) return false;
    value = 0;
    int digits = 0;
    // Digits past the tenth are consumed but not added, so the value stays at or below 9999999999
    // and cannot overflow. The character after the number goes back to the stream, which lets
    // open() consume exactly one separator before a raw raster.
    for (; c != EOF && std::isdigit(c); c = std::getc(m_file))
      if (++digits <= 10) value = value * 10 + (c - '0');
    if (c != EOF) std::ungetc(c, m_file);
    if (digits > 10) value = -1;  // absurd: the caller refuses it
    return true;
  }
  // One plain PBM digit, which needs no separator.
  bool bit(int& value) {
    skip_space();
    int const c = std::getc(m_file);
    if (c != '0' && c != '1') return false;
    value = c - '0';
    return true;
  }

private:
  std::FILE* m_file;
};

}  // namespace

struct DiskImageResourcePBM::Impl {
  FileHandle file;
  bool writing = false;
  bool written = false;
  // Filled by open() alone; a resource made by create() keeps the defaults, which is why read()
  // turns away a writing resource before using it.
  PnmHeader header;
};

DiskImageResourcePBM::DiskImageResourcePBM(std::string const& name)
    : DiskImageResource(name), m_impl(new Impl) {}

DiskImageResourcePBM::~DiskImageResourcePBM() = default;

std::unique_ptr<DiskImageResourcePBM> DiskImageResourcePBM::open(std::string const& name) {
  std::unique_ptr<DiskImageResourcePBM> r(new DiskImageResourcePBM(name));
  r->m_impl->file = r->open_source(kDriver);
  std::FILE* f = r->m_impl->file.get();
  auto refuse = [&](char const* what) {
    ik_throw(IOErr() << kDriver << ": \"" << name << "\" is not a valid PBM, PGM or PPM file: " << what << ".");
  };

  r->check_not_empty(kDriver, file_size(f));
  PnmHeader& h = r->m_impl->header;
  // The two declarators are initialised left to right, so p is the first byte and k the second.
  // EOF is negative and fails the comparison with '1'.
  int const p = std::getc(f), k = std::getc(f);
  if (p != 'P' || k < '1' || k > '6') refuse("unknown magic number");
  h.kind = k - '0';
  Scanner scan(f);
  if (!scan.number(h.cols) || !scan.number(h.rows)) refuse("no image size");
  if (!h.bits() && !scan.number(h.maxval)) refuse("no maximum value");
  // Scanner::number reports an overlong number as -1. The size is checked before the products
  // below are formed, so they stay within 64 bits.
  if (h.cols < 0 || h.rows < 0) refuse("the image size has more than 10 digits");
  r->check_image_size(kDriver, h.cols, h.rows);
  if (h.maxval < 1 || h.maxval > 65535) refuse("the maximum value is not between 1 and 65535");
  // One whitespace character ends the header of a raw file.
  int const sep = std::getc(f);
  if (sep == EOF || !std::isspace(sep)) {
    if (h.raw()) refuse("no whitespace after the header");
    if (sep != EOF) std::ungetc(sep, f);
  }
  // A second whitespace byte in a raw file already belongs to the raster, so the offset is taken
  // after a single one. In a plain file a character that is not whitespace was pushed back and is
  // still ahead of the offset.
  h.offset = std::ftell(f);

  // The raster must be in the file before anyone allocates an image for it.
  long long const samples = h.cols * h.rows * h.channels();
  long long const sample_bytes = h.maxval > 255 ? 2 : 1;
  // Bit rows are padded to whole bytes: 10 columns by 3 rows need (10 + 7) / 8 * 3 = 6 bytes. For
  // plain numbers this is a lower bound: 4x2 grey samples need at least 8 digits and 7 separators,
  // 15 bytes.
  long long const needed = h.kind == 4   ? (h.cols + 7) / 8 * h.rows
                           : h.raw()     ? samples * sample_bytes
                           : h.kind == 1 ? samples        // one digit a pixel
                                         : 2 * samples - 1;  // a digit and a separator
  long long const size = file_size(f);
  // With a negative size the test is skipped, and a short raster shows up in read() instead.
  if (size >= 0 && size - h.offset < needed)
    ik_throw(IOErr() << kDriver << ": \"" << name << "\" is truncated: its " << h.cols << "x" << h.rows
                     << " raster needs " << needed << " bytes, " << (size - h.offset) << " follow the header.");

  ImageFormat& fmt = r->m_format;
  fmt.cols = int(h.cols);
  fmt.rows = int(h.rows);
  fmt.planes = 1;
  fmt.pixel_format = h.channels() == 3 ? PIXEL_RGB : PIXEL_GRAY;
  fmt.channel_type = h.maxval > 255 ? CHANNEL_UINT16 : CHANNEL_UINT8;
  fmt.premultiplied = true;
  return r;
}

std::unique_ptr<DiskImageResourcePBM> DiskImageResourcePBM::create(std::string const& name,
                                                                   ImageFormat const& format) {
  // The extension, not the channel count of the format, decides between grey and colour: anything
  // but ".ppm" gets P5. Both refusals come before create_file, which would empty an existing file.
  std::string const ext = boost::algorithm::to_lower_copy(boost::filesystem::path(name).extension().string());
  if (ext == ".pbm") ik_throw(NoImplErr() << "P4 (PBM Binary) is not currently implemented");
  bool const colour = ext == ".ppm";
  check_writable(kDriver, name, format);

  std::unique_ptr<DiskImageResourcePBM> r(new DiskImageResourcePBM(name));
  r->m_impl->writing = true;
  r->m_impl->file = stdio_file(create_file(kDriver, name, O_WRONLY), "wb");
  if (!r->m_impl->file)
    ik_throw(IOErr() << kDriver << ": unable to create \"" << name << "\": " << errno_text());
  if (std::fprintf(r->m_impl->file.get(), "%s\n%d %d\n255\n", colour ? "P6" : "P5", format.cols, format.rows) < 0)
    ik_throw(IOErr() << kDriver << ": failed to write \"" << name << "\": " << errno_text());

  ImageFormat& f = r->m_format;
  f.cols = format.cols;
  f.rows = format.rows;
  f.planes = format.planes;
  f.pixel_format = colour ? PIXEL_RGB : PIXEL_GRAY;
  f.channel_type = CHANNEL_UINT8;
  f.premultiplied = true;  // alpha is dropped: premultiplied colour is the image over black
  return r;
}

// Rows are decoded from the top of the raster down to the bottom of the box, because plain rows
// have no fixed length to seek by. Rows below the box are not looked at, so errors there go
// unreported.
void DiskImageResourcePBM::read(ImageBuffer const& dest, BBox2i const& box) const {
  if (m_impl->writing) ik_throw(LogicErr() << kDriver << ": \"" << filename() << "\" is open for writing.");
  check_read_request(kDriver, dest, box);
  if (box.width() == 0 || box.height() == 0) return;
  PnmHeader const& h = m_impl->header;
  std::FILE* f = m_impl->file.get();
  auto fail = [&](char const* what) {
    ik_throw(IOErr() << kDriver << ": failed to read \"" << filename() << "\": " << what << ".");
  };
  if (std::fseek(f, h.offset, SEEK_SET) != 0) fail("cannot seek to the raster");

  std::size_t const cols = std::size_t(h.cols);
  std::size_t const n = cols * h.channels();  // samples a row
  std::vector<std::uint32_t> samples(n);

  // 8 and 16-bit samples go to the conversion as they are; other maximum
  // values are brought to floats here (scaled to [0, 1] where the caller
  // wants scaled values), since no integer type has their range.
  bool const exact = h.maxval == 255 || h.maxval == 65535;
  ImageFormat native = native_format();
  native.rows = 1;
  if (!exact) native.channel_type = CHANNEL_FLOAT32;
  bool const rescale = rescale_when_reading_into(dest.format);
  // Exactly one of these three buffers has a size, as a row holds at least one sample; the
  // branches below choose by which one is not empty. A maximum of 100 fills rowf.
  std::vector<std::uint8_t> row8(exact && h.maxval == 255 ? n : 0);
  std::vector<std::uint16_t> row16(exact && h.maxval == 65535 ? n : 0);
  std::vector<float> rowf(exact ? 0 : n);
  std::vector<std::uint8_t> raw_row(h.kind == 4 ? (cols + 7) / 8 : n * (h.maxval > 255 ? 2 : 1));
  Scanner scan(f);

  for (int y = 0; y < box.max().y(); ++y) {
    // Decode the row into plain sample values.
    if (h.raw()) {
      if (std::fread(raw_row.data(), 1, raw_row.size(), f) != raw_row.size()) fail("the file is truncated");
      if (h.kind == 4) {
        // The leftmost pixel is the highest bit: column 10 is in byte 1, shifted right by 5.
        // Padding bits at the row's end are ignored.
        for (std::size_t i = 0; i < cols; ++i) samples[i] = (raw_row[i >> 3] >> (7 - (i & 7))) & 1;
      } else if (h.maxval > 255) {
        // The high byte comes first: bytes 1 and 2 give 1 * 256 + 2 = 258.
        for (std::size_t i = 0; i < n; ++i) samples[i] = std::uint32_t(raw_row[2 * i]) << 8 | raw_row[2 * i + 1];
      } else {
        for (std::size_t i = 0; i < n; ++i) samples[i] = raw_row[i];
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        if (h.kind == 1) {
          int b;
          if (!scan.bit(b)) fail("the raster is truncated or holds something other than 0 and 1");
          samples[i] = std::uint32_t(b);
        } else {
          long long v;
          if (!scan.number(v)) fail("the raster is truncated or holds something other than numbers");
          // A value out of range becomes maxval + 1, which the check below refuses. Cast directly,
          // 4294967296 would wrap to 0 and pass.
          samples[i] = v < 0 || v > h.maxval ? std::uint32_t(h.maxval) + 1 : std::uint32_t(v);
        }
      }
    }
    if (h.bits())  // 1 is black
      for (std::size_t i = 0; i < n; ++i) samples[i] ^= 1;
    for (std::size_t i = 0; i < n; ++i)
      if (samples[i] > h.maxval) fail("a sample exceeds the maximum value");
    // Skipped after decoding and checking, since the row has to be consumed to reach the next one.
    if (y < box.min().y()) continue;

    void* data;
    if (!row8.empty()) {
      for (std::size_t i = 0; i < n; ++i) row8[i] = std::uint8_t(samples[i]);
      data = row8.data();
    } else if (!row16.empty()) {
      for (std::size_t i = 0; i < n; ++i) row16[i] = std::uint16_t(samples[i]);
      data = row16.data();
    } else {
      // With a maximum of 100, sample 50 becomes 0.5 when rescaling and stays 50.0 otherwise.
      float const scale = rescale ? float(h.maxval) : 1.0f;
      for (std::size_t i = 0; i < n; ++i) rowf[i] = float(samples[i]) / scale;
      data = rowf.data();
    }
    // The file buffer holds one row, so its crop is at row 0, while the destination counts from
    // the top of the box: with a box starting at row 10, file row 12 lands in row 2.
    ImageBuffer const file_row = ImageBuffer::packed(data, native);
    convert_to_caller(dest.cropped(BBox2i(0, y - box.min().y(), box.width(), 1)),
                      file_row.cropped(BBox2i(box.min().x(), 0, box.width(), 1)));
  }
}

void DiskImageResourcePBM::write(ImageBuffer const& src, BBox2i const& box) {
  // Marks the image written before any byte goes out, so a write that fails part way cannot be
  // repeated on this resource.
  check_whole_image_write(kDriver, m_impl->writing, m_impl->written, src, box);
  auto fail = [&]() {
    ik_throw(IOErr() << kDriver << ": failed to write \"" << filename() << "\": " << errno_text());
  };

  ImageFormat native = native_format();
  native.rows = 1;
  std::vector<std::uint8_t> line(std::size_t(m_format.cols) * m_format.channels());
  for (int r = 0; r < m_format.rows; ++r) {
    convert_to_file(ImageBuffer::packed(line.data(), native), src.cropped(BBox2i(0, r, m_format.cols, 1)));
    if (std::fwrite(line.data(), 1, line.size(), m_impl->file.get()) != line.size()) fail();
  }
  // Released first so that the handle does not close the stream again. fclose flushes what stdio
  // still buffers, so a full disk may be reported only here and its result must be checked.
  std::FILE* f = m_impl->file.release();
  if (std::fclose(f) != 0) fail();
}

}  // namespace ik
