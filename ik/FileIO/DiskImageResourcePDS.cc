/*
 * Turns a PDS text label into a pixel format and a byte layout when a file is opened, then serves
 * blocks of pixels from that layout without looking at the label again. Opening splits the text
 * into tokens, keeps the few statements that matter, resolves the ^IMAGE pointer to a file and a
 * byte offset, and works out the size of one stored line from the sample type and band order.
 * Reading finds each stored line by arithmetic, gathers the bands into one interleaved row in host
 * byte order and converts the part inside the box. It moves the position of the one open file
 * although it is const, so it seeks before each line.
 */
#include <ik/FileIO/DiskImageResourcePDS.h>

#include <ik/Core/Exception.h>
#include <ik/FileIO/FileHandle.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/filesystem/path.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ik {

namespace {

char const* const kDriver = "DiskImageResourcePDS";

// Labels are text of a few kilobytes; more than this is not a label.
constexpr std::size_t kMaxLabelBytes = 4 << 20;

// One value of a label statement: a single item or the items of a list,
// each with the unit that followed it ("<BYTES>"), if any.
struct LabelValue {
  std::vector<std::string> items;
  // As long as items, with an empty string where no unit followed, so one index serves both:
  // ("A.IMG", 3 <BYTES>) gives "" and "BYTES".
  std::vector<std::string> units;
  // Tells a file named "12" from the bare number 12, which look alike once they are in items.
  bool quoted_first = false;  // the first item was a "string"
};

// Tokens of the label language: words, "strings", <units> and punctuation.
class LabelLexer {
public:
  enum Kind { End, Word, String, Unit, Punct };
  struct Token {
    Kind kind = End;
    std::string text;
  };

  // The text is held by reference and must outlive the lexer.
  explicit LabelLexer(std::string const& text) : m_text(text) {}

  // Looks one token ahead: repeated calls give the same token until next() takes it. The reference
  // is to a single slot that the next scan overwrites, which is why next() returns a copy.
  Token const& peek() {
    if (!m_has_peek) {
      m_peek = scan();
      m_has_peek = true;
    }
    return m_peek;
  }
  Token next() {
    Token t = peek();
    m_has_peek = false;
    return t;
  }

private:
  Token scan() {
    std::size_t const n = m_text.size();
    // Repeats because a comment may be followed by more space or another comment. An unclosed
    // comment swallows the rest of the text, which then reads as End.
    for (;;) {  // whitespace and /* comments */
      while (m_pos < n && std::isspace(static_cast<unsigned char>(m_text[m_pos]))) ++m_pos;
      if (m_pos + 1 < n && m_text[m_pos] == '/' && m_text[m_pos + 1] == '*') {
        std::size_t const close = m_text.find("*/", m_pos + 2);
        m_pos = close == std::string::npos ? n : close + 2;
        continue;
      }
      break;
    }
    Token t;
    if (m_pos >= n) return t;
    char const c = m_text[m_pos];
    if (c == '"' || c == '\'' || c == '<') {
      char const close = c == '<' ? '>' : c;
      std::size_t const end = m_text.find(close, m_pos + 1);
      if (end == std::string::npos) {  // unterminated: the rest is garbage
        m_pos = n;
        // The parser looks for no "?", so the label is refused: at once where a keyword, "=" or
        // value is due, or inside a list through the End that follows.
        t.kind = Punct;
        t.text = "?";
        return t;
      }
      t.kind = c == '<' ? Unit : String;
      t.text = m_text.substr(m_pos + 1, end - m_pos - 1);
      m_pos = end + 1;
      return t;
    }
    // strchr also finds the terminating zero, so a NUL byte is taken as punctuation here and ends
    // a word in the loop below.
    if (std::strchr("=(){},", c)) {
      t.kind = Punct;
      t.text = std::string(1, c);
      ++m_pos;
      return t;
    }
    std::size_t const start = m_pos;
    while (m_pos < n) {
      char const d = m_text[m_pos];
      if (std::isspace(static_cast<unsigned char>(d)) || std::strchr("=(){},\"'<", d)) break;
      if (d == '/' && m_pos + 1 < n && m_text[m_pos + 1] == '*') break;
      ++m_pos;
    }
    t.kind = Word;
    t.text = m_text.substr(start, m_pos - start);
    return t;
  }

  std::string const& m_text;
  std::size_t m_pos = 0;
  Token m_peek;
  bool m_has_peek = false;
};

// What the driver needs from a label.
struct PdsLabel {
  // Zero means not given, -1 given but not a number; a pointer that counts records is refused with
  // either.
  long long record_bytes = 0;
  bool has_pointer = false;
  LabelValue pointer;  // ^IMAGE
  // in_image holds from the start of the first IMAGE object to its end; seen_image stays set, so a
  // second IMAGE object cannot replace the values of the first.
  bool in_image = false, seen_image = false;
  long long lines = -1, line_samples = -1, sample_bits = -1, bands = 1;
  long long prefix = 0, suffix = 0;
  std::string sample_type, band_storage = "BAND_SEQUENTIAL";
  std::string bad_number;  // the first statement whose number is not one
};

// A word of the file for a message: what is not printable becomes "?",
// and a long one is cut.
std::string printable(std::string const& word) {
  std::string out = word.substr(0, 40);
  for (char& c : out)
    if (!std::isprint(static_cast<unsigned char>(c))) c = '?';
  return word.size() > 40 ? out + "..." : out;
}

// Reads "KEY = value" statements up to END and returns false, with the reason in error, when the
// syntax breaks. Nothing after END is scanned, so the text may run on into the binary samples of
// an attached label. A malformed number does not fail here but is left in the label for the caller
// to refuse.
bool parse_label(std::string const& text, PdsLabel& label, std::string& error) {
  LabelLexer lex(text);
  // depth counts open objects and groups together; image_depth is the depth of the open IMAGE
  // object, or -1. OBJECT = IMAGE at the top sets both to 1, a group inside goes to 2 and back to
  // 1, and the closing END_OBJECT brings depth to 0, below image_depth, which ends the image.
  int depth = 0, image_depth = -1;
  for (;;) {
    LabelLexer::Token const key = lex.next();
    if (key.kind == LabelLexer::End) {
      error = "no END statement";
      return false;
    }
    if (key.kind != LabelLexer::Word) {
      error = "a statement does not start with a keyword";
      return false;
    }
    std::string const k = boost::algorithm::to_upper_copy(key.text);
    if (k == "END") return true;
    bool const closes = k == "END_OBJECT" || k == "END_GROUP";
    // The name after END_OBJECT is optional. Only a peek can tell, because without "=" the next
    // token is already the keyword of the next statement. The named form goes on and is closed
    // once its value has been read.
    if (closes && !(lex.peek().kind == LabelLexer::Punct && lex.peek().text == "=")) {
      if (depth > 0) --depth;
      if (depth < image_depth) label.in_image = false, image_depth = -1;
      continue;
    }
    LabelLexer::Token const eq = lex.next();
    if (eq.kind != LabelLexer::Punct || eq.text != "=") {
      error = "\"" + printable(key.text) + "\" is not followed by \"=\"";
      return false;
    }
    LabelValue v;
    LabelLexer::Token t = lex.next();
    auto take_item = [&](LabelLexer::Token const& item) {
      // Bare words become upper case so that later comparisons ignore case; quoted text keeps its
      // spelling, which a file name needs.
      v.items.push_back(item.kind == LabelLexer::String ? item.text : boost::algorithm::to_upper_copy(item.text));
      if (v.items.size() == 1) v.quoted_first = item.kind == LabelLexer::String;
      std::string unit;
      if (lex.peek().kind == LabelLexer::Unit) unit = boost::algorithm::to_upper_copy(lex.next().text);
      v.units.push_back(unit);
    };
    if (t.kind == LabelLexer::Punct && (t.text == "(" || t.text == "{")) {
      // Nested lists are flattened and commas skipped: ((1, 2), 3) gives the items 1, 2 and 3.
      for (int nest = 1; nest > 0;) {
        t = lex.next();
        if (t.kind == LabelLexer::End) {
          error = "an unterminated list";
          return false;
        }
        if (t.kind == LabelLexer::Punct) {
          if (t.text == "(" || t.text == "{") ++nest;
          if (t.text == ")" || t.text == "}") --nest;
          continue;
        }
        take_item(t);
      }
    } else if (t.kind == LabelLexer::Word || t.kind == LabelLexer::String) {
      take_item(t);
    } else {
      error = "\"" + printable(key.text) + "\" has no value";
      return false;
    }

    // A number of the image that is not one is refused, naming it; a bad
    // RECORD_BYTES matters only to a record pointer, which says so.
    auto number = [&](long long& out, bool image = true) {
      char* end = nullptr;
      // strtoll sets errno on overflow but never clears it, so an old error would make a good
      // number look bad. The whole item must be used up: 512 is accepted, 8.5 stops at the point
      // and is not.
      errno = 0;
      long long const n = std::strtoll(v.items.empty() ? "" : v.items[0].c_str(), &end, 10);
      if (v.items.empty() || errno || end == v.items[0].c_str() || *end) {
        out = -1;  // refused later
        if (image && label.bad_number.empty())
          label.bad_number = key.text + " = \"" + printable(v.items.empty() ? std::string() : v.items[0]) + "\"";
      } else {
        out = n;
      }
    };
    if (k == "OBJECT" || k == "GROUP") {
      ++depth;
      if (k == "OBJECT" && !label.seen_image && !v.items.empty() && v.items[0] == "IMAGE")
        label.in_image = label.seen_image = true, image_depth = depth;
    } else if (closes) {
      if (depth > 0) --depth;
      if (depth < image_depth) label.in_image = false, image_depth = -1;
    } else if (k == "^IMAGE" && !label.has_pointer) {
      // The first ^IMAGE counts, at whatever depth it stands. Its value is kept as it is, since
      // the RECORD_BYTES needed to resolve it may come later in the label.
      label.has_pointer = true;
      label.pointer = v;
    } else if (label.in_image) {
      // Objects nested in the image count as part of it, and a repeated statement overwrites the
      // earlier one, unlike ^IMAGE.
      if (k == "LINES") number(label.lines);
      else if (k == "LINE_SAMPLES") number(label.line_samples);
      else if (k == "SAMPLE_BITS") number(label.sample_bits);
      else if (k == "BANDS") number(label.bands);
      else if (k == "LINE_PREFIX_BYTES") number(label.prefix);
      else if (k == "LINE_SUFFIX_BYTES") number(label.suffix);
      else if (k == "SAMPLE_TYPE" && !v.items.empty()) label.sample_type = v.items[0];
      else if (k == "BAND_STORAGE_TYPE" && !v.items.empty()) label.band_storage = v.items[0];
    } else if (k == "RECORD_BYTES" && label.record_bytes == 0) {
      // The first nonzero value wins, even a malformed one, because its -1 is no longer 0.
      number(label.record_bytes, false);
    }
  }
}

// Gives -1 unless the whole text is one number that fits: "12" gives 12, "12A.IMG" gives -1. A
// negative number comes back as itself, so callers test a range rather than -1.
long long parse_count(std::string const& s) {
  char* end = nullptr;
  errno = 0;
  long long const n = std::strtoll(s.c_str(), &end, 10);
  return errno || end == s.c_str() || *end ? -1 : n;
}

// For bands A and B, sequential stores every line of A and then every line of B, line interleaved
// alternates a line of A with a line of B, and sample interleaved alternates their samples within
// one line.
enum class Storage { BandSequential, LineInterleaved, SampleInterleaved };

}  // namespace

struct DiskImageResourcePDS::Impl {
  FileHandle data;  // the file holding the samples (the label's own, or the one it names)
  long long offset = 0;
  // Includes the prefix and suffix, so it is also the step from one stored line to the next.
  long long line_bytes = 0;  // one line of one band (of all bands, sample-interleaved)
  long long prefix = 0;
  int bands = 1;
  int sample_bytes = 1;
  bool swap = false;  // samples in the other byte order than ours
  Storage storage = Storage::BandSequential;
};

DiskImageResourcePDS::DiskImageResourcePDS(std::string const& name)
    : DiskImageResource(name), m_impl(new Impl) {}

DiskImageResourcePDS::~DiskImageResourcePDS() = default;

std::unique_ptr<DiskImageResourcePDS> DiskImageResourcePDS::create(std::string const&, ImageFormat const&) {
  ik_throw(NoImplErr() << "The PDS driver does not yet support creation of PDS files.");
}

void DiskImageResourcePDS::write(ImageBuffer const&, BBox2i const&) {
  ik_throw(NoImplErr() << "The PDS driver does not yet support creation of PDS files.");
}

std::unique_ptr<DiskImageResourcePDS> DiskImageResourcePDS::open(std::string const& name) {
  std::unique_ptr<DiskImageResourcePDS> r(new DiskImageResourcePDS(name));
  Impl& m = *r->m_impl;
  FileHandle label_file = r->open_source(kDriver);
  // The code after each call relies on this not returning; the pointer's first item, for one, is
  // used without another test for an empty list.
  auto refuse = [&](std::string const& what) {
    ik_throw(IOErr() << kDriver << ": cannot read \"" << name << "\": " << what << ".");
  };

  long long const label_size = file_size(label_file.get());
  r->check_not_empty(kDriver, label_size);
  // A negative size is taken as unknown, and up to the limit is read instead.
  std::string text(label_size >= 0 ? std::min<std::size_t>(std::size_t(label_size), kMaxLabelBytes) : kMaxLabelBytes,
                   '\0');
  // Cut to what was really read, so that the zero fill is not scanned as label text.
  text.resize(std::fread(&text[0], 1, text.size(), label_file.get()));
  PdsLabel label;
  std::string error;
  if (!parse_label(text, label, error)) refuse("not a PDS label (" + error + ")");
  if (!label.seen_image) refuse("the label describes no IMAGE object");
  if (!label.has_pointer || label.pointer.items.empty()) refuse("the label has no ^IMAGE pointer");
  if (!label.bad_number.empty()) refuse(label.bad_number + " is not a whole number");

  // Where the samples are: ^IMAGE = n (a record of this file), n <BYTES>,
  // "FILE", or ("FILE", n [<BYTES>]).
  LabelValue const& p = label.pointer;
  std::string data_name;
  std::size_t at = 0;
  // An unquoted value that is not a number is a file name too, already turned to upper case by the
  // parser.
  if (p.quoted_first || parse_count(p.items[0]) < 0) {
    data_name = p.items[0];
    at = 1;
  }
  // Pointers count from 1. With 512-byte records, 3 gives byte 1024, 3 <BYTES> gives byte 2,
  // "A.IMG" alone gives byte 0 of that file, and ("A.IMG", 3) its byte 1024.
  long long offset = 0;
  if (at < p.items.size()) {
    long long const n = parse_count(p.items[at]);
    if (n < 1) refuse("a bad ^IMAGE pointer");
    if (p.units[at] == "BYTES") {
      offset = n - 1;
    } else {
      if (label.record_bytes <= 0 || label.record_bytes > (1 << 30)) refuse("no valid RECORD_BYTES");
      // Dividing keeps the test itself from overflowing and the product below within 2^40. It must
      // follow the check that the record size is positive.
      if (n > (1LL << 40) / label.record_bytes) refuse("a bad ^IMAGE pointer");
      offset = (n - 1) * label.record_bytes;
    }
  } else if (data_name.empty()) {
    refuse("a bad ^IMAGE pointer");
  }

  if (data_name.empty()) {
    m.data = std::move(label_file);
  } else {
    // A detached label names a file beside it, nothing elsewhere.
    if (data_name.find_first_of("/\\") != std::string::npos || data_name == "." || data_name == "..")
      refuse("the ^IMAGE file \"" + printable(data_name) + "\" is not in the label's directory");
    boost::filesystem::path const dir = boost::filesystem::path(name).parent_path();
    // The case in the label may differ from that on disk, which matters on a case-sensitive file
    // system: IMG1.DAT also finds img1.dat, but not Img1.dat.
    for (std::string const& candidate : {data_name, boost::algorithm::to_lower_copy(data_name),
                                         boost::algorithm::to_upper_copy(data_name)}) {
      m.data = open_for_reading((dir / candidate).string());
      if (m.data) break;
    }
    if (!m.data) refuse("cannot open its data file \"" + (dir / data_name).string() + "\"");
  }

  // The sample layout.
  r->check_image_size(kDriver, label.line_samples, label.lines);
  if (label.bands < 1 || label.bands > 4) refuse("only 1 to 4 BANDS are supported");
  std::string const& st = label.sample_type;
  // Types without one of these prefixes, such as MSB_INTEGER or a plain UNSIGNED_INTEGER, are
  // taken as big-endian.
  bool const little = st.compare(0, 4, "LSB_") == 0 || st.compare(0, 3, "PC_") == 0 || st.compare(0, 4, "VAX_") == 0;
  bool const is_real = st.find("REAL") != std::string::npos || st.find("FLOAT") != std::string::npos;
  bool const is_int = st.find("INTEGER") != std::string::npos;
  ChannelTypeEnum type = CHANNEL_UNKNOWN;
  // VAX floats are not IEEE floats in another byte order, so swapping could not convert them; they
  // stay unknown and are refused below. VAX integers need only the swap.
  if (is_real && label.sample_bits == 32 && st.compare(0, 4, "VAX_") != 0)
    type = CHANNEL_FLOAT32;
  else if (is_int && label.sample_bits == 8)
    type = CHANNEL_UINT8;  // 8-bit PDS images are unsigned whatever the type says
  else if (is_int && label.sample_bits == 16)
    type = st.find("UNSIGNED") != std::string::npos ? CHANNEL_UINT16 : CHANNEL_INT16;
  else if (is_int && label.sample_bits == 32)
    type = st.find("UNSIGNED") != std::string::npos ? CHANNEL_UINT32 : CHANNEL_INT32;
  if (type == CHANNEL_UNKNOWN)
    ik_throw(NoImplErr() << kDriver << ": \"" << name << "\" has " << label.sample_bits << "-bit samples of type \""
                         << printable(st) << "\", which are not supported.");
  if (label.band_storage == "BAND_SEQUENTIAL")
    m.storage = Storage::BandSequential;
  else if (label.band_storage == "LINE_INTERLEAVED")
    m.storage = Storage::LineInterleaved;
  else if (label.band_storage == "SAMPLE_INTERLEAVED")
    m.storage = Storage::SampleInterleaved;
  else
    refuse("unknown BAND_STORAGE_TYPE \"" + printable(label.band_storage) + "\"");
  // A negative prefix would make read() start before its line buffer.
  if (label.prefix < 0 || label.suffix < 0 || label.prefix > (1 << 20) || label.suffix > (1 << 20))
    refuse("bad line prefix or suffix bytes");

  unsigned const one = 1;
  bool const host_little = *reinterpret_cast<unsigned char const*>(&one) == 1;
  m.offset = offset;
  m.bands = int(label.bands);
  m.sample_bytes = channel_size(type);
  m.swap = m.sample_bytes > 1 && little != host_little;
  m.prefix = label.prefix;
  // With 100 samples, 50 lines, 3 bands of 16 bits and a 4-byte prefix, sample interleaving gives
  // 50 stored lines of 4 + 300 * 2 = 604 bytes; the other two orders give 150 lines of 4 + 100 * 2
  // = 204 bytes.
  long long const samples_a_line = label.line_samples * (m.storage == Storage::SampleInterleaved ? m.bands : 1);
  m.line_bytes = label.prefix + samples_a_line * m.sample_bytes + label.suffix;
  long long const lines_stored = label.lines * (m.storage == Storage::SampleInterleaved ? 1 : m.bands);
  long long const needed = lines_stored * m.line_bytes;
  long long const size = file_size(m.data.get());
  // The offset is tested first so that the subtraction cannot go negative. An unknown size skips
  // the check, and a short file then shows up as a short fread in read().
  if (size >= 0 && (offset > size || size - offset < needed))
    ik_throw(IOErr() << kDriver << ": \"" << name << "\" is truncated: its image needs " << needed
                     << " bytes from byte " << offset << ", the data file has " << size << ".");

  ImageFormat& f = r->m_format;
  f.cols = int(label.line_samples);
  f.rows = int(label.lines);
  f.planes = 1;
  f.pixel_format = pixel_format_for_channels(m.bands);
  f.channel_type = type;
  f.premultiplied = true;  // taken as stored
  return r;
}

// Fetches whole stored lines however narrow the box is, one per row when sample-interleaved and
// otherwise one per band and row.
void DiskImageResourcePDS::read(ImageBuffer const& dest, BBox2i const& box) const {
  check_read_request(kDriver, dest, box);
  if (box.width() == 0 || box.height() == 0) return;
  Impl const& m = *m_impl;
  std::FILE* f = m.data.get();
  auto fail = [&]() {
    ik_throw(IOErr() << kDriver << ": failed to read \"" << filename() << "\": the data file is truncated.");
  };

  std::size_t const cols = std::size_t(m_format.cols);
  std::size_t const sb = std::size_t(m.sample_bytes);
  std::size_t const pixel_bytes = sb * m.bands;
  std::vector<std::uint8_t> line(std::size_t(m.line_bytes));
  std::vector<std::uint8_t> row(cols * pixel_bytes);  // interleaved, host order
  ImageFormat native = native_format();
  native.rows = 1;

  for (int y = box.min().y(); y < box.max().y(); ++y) {
    for (int b = 0; b < (m.storage == Storage::SampleInterleaved ? 1 : m.bands); ++b) {
      long long const index = m.storage == Storage::BandSequential ? (long long)b * m_format.rows + y
                              : m.storage == Storage::LineInterleaved ? (long long)y * m.bands + b
                                                                      : y;
      if (fseeko(f, off_t(m.offset + index * m.line_bytes), SEEK_SET) != 0) fail();
      if (std::fread(line.data(), 1, line.size(), f) != line.size()) fail();
      std::uint8_t const* in = line.data() + m.prefix;
      // Interleaved samples are copied as they lie, leaving out the suffix. Otherwise each band
      // fills its own slots: with 3 bands of 2 bytes, pixel 2 of band 1 goes to byte 2 * 6 + 2 =
      // 14. Copying bytes also avoids unaligned access after an odd prefix.
      if (m.storage == Storage::SampleInterleaved)
        std::memcpy(row.data(), in, row.size());
      else
        for (std::size_t c = 0; c < cols; ++c) std::memcpy(&row[c * pixel_bytes + b * sb], in + c * sb, sb);
    }
    // Done once the row holds all its bands, and before the steps below read its bytes as numbers.
    if (m.swap)
      for (std::size_t i = 0; i < row.size(); i += sb) std::reverse(&row[i], &row[i] + sb);
    // Only now is the row narrowed to the box's columns; its own y is 0 because the buffer holds a
    // single row.
    ImageBuffer const file_row = ImageBuffer::packed(row.data(), native).cropped(BBox2i(box.min().x(), 0, box.width(), 1));
    check_finite(kDriver, file_row, box.min().x(), y);
    // Row 0 of dest is the top row of the box, hence the subtraction.
    convert_to_caller(dest.cropped(BBox2i(0, y - box.min().y(), box.width(), 1)), file_row);
  }
}

}  // namespace ik
