// Bad input to the file layer: source files that are missing, unreadable,
// empty, cut short, corrupt, absurd or misnamed, and output paths that no
// driver takes or that cannot be written. Each case names the exception
// and the message the caller sees and what is on disk afterwards; none may
// crash, leave a descriptor open, hand back a half-read image, or report a
// half-written file as written.
#include "FileIOTestSupport.h"

#include <ik/FileIO/DiskImageResource.h>
#include <ik/FileIO/ReadImage.h>
#include <ik/FileIO/WriteImage.h>

#include <gtest/gtest.h>
#include <tiffio.h>
#include <zlib.h>

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

using namespace ik;
using namespace fileio_test;
namespace fs = boost::filesystem;

namespace {

using RGBA = PixelRGBA<float>;

// What a call threw: the exception's class and message, "none" when it
// returned.
struct Outcome {
  // Both strings are compared exactly with the expected ones, so a reworded message or another
  // exception class fails a case as surely as no exception at all.
  std::string type, message;
};

// Runs a call and turns whatever it throws into plain strings, so that a wrong exception shows up
// as a readable mismatch in EXPECT_EQ and the rest of the test body still runs. Something thrown
// that is neither an ik::Exception nor a std::exception passes through to gtest.
template <class F>
Outcome outcome_of(F&& f) {
  try {
    f();
  } catch (ik::Exception const& e) {
    // This handler stands first so that the library's own class name is kept; a handler for
    // std::exception placed above it could take the exception and report the general name.
    return {e.name(), e.what()};
  } catch (std::bad_alloc const&) {
    // std::bad_alloc derives from std::exception and so has to be caught before it. Its what()
    // text differs between standard libraries and is left out. No case expects this type: a driver
    // that tries to allocate an absurd image instead of refusing it fails here.
    return {"std::bad_alloc", ""};
  } catch (std::exception const& e) {
    return {"std::exception", e.what()};
  }
  return {"none", ""};
}

// The expected message with "{}" standing for the file's path and "{dir}"
// for its directory.
std::string with_path(std::string text, std::string const& path) {
  // Every occurrence is replaced, which the TIFF messages need, since some name the path twice:
  // once from the driver and once from libtiff. With the path /tmp/x/bad.lbl, "{dir}/NONE.DAT"
  // becomes /tmp/x/NONE.DAT.
  boost::algorithm::replace_all(text, "{dir}", fs::path(path).parent_path().string());
  boost::algorithm::replace_all(text, "{}", path);
  return text;
}

// ---------------------------------------------------------------------------
// Making bad files from the good fixtures.

std::string fixture_bytes(std::string const& name) { return read_bytes(fixture(name)); }

// Overwrites bytes in place, so the length and all later offsets stay as they were, provided the
// patch ends inside the data. A patch given as a plain string literal stops at its first zero
// byte; callers that need zeros pass a std::string with an explicit length.
std::string patched(std::string bytes, std::size_t at, std::string const& with) {
  // std::string::replace throws std::out_of_range when the offset lies past the end, as it does
  // when a find() that met nothing supplied it.
  bytes.replace(at, with.size(), with);
  return bytes;
}

// PNG stores its integers with the high byte first. 20000 is 0x4E20 and gives the bytes 00 00 4E
// 20.
std::string be32(std::uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// Makes the chunk starting at `at` (its length field) carry a right CRC
// again, so that libpng looks at its contents.
std::string png_fix_crc(std::string d, std::size_t at) {
  // A PNG chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC. The casts to uint8_t
  // matter where char is signed: a byte of 0x80 or more would otherwise be sign-extended and spoil
  // the other bits of the sum.
  std::uint32_t const len = std::uint32_t(std::uint8_t(d[at])) << 24 | std::uint32_t(std::uint8_t(d[at + 1])) << 16 |
                            std::uint32_t(std::uint8_t(d[at + 2])) << 8 | std::uint8_t(d[at + 3]);
  // The CRC covers the type and the data but not the length field. For the header chunk at offset
  // 8, whose length is 13, that is the 17 bytes from 12 to 28, and the result goes to offset 29.
  uLong const crc = crc32(0, reinterpret_cast<Bytef const*>(d.data() + at + 4), uInt(len + 4));
  return patched(d, at + 8 + len, be32(std::uint32_t(crc)));
}

// grey8.png with another IHDR size.
std::string png_with_size(std::uint32_t width, std::uint32_t height) {
  // The 8-byte signature, the chunk length and the chunk type put the width at offset 16 and the
  // height at 20. The chunk itself starts at 8, which is the offset png_fix_crc wants. Without the
  // new CRC libpng would complain of that and not look at the size.
  return png_fix_crc(patched(fixture_bytes("png/grey8.png"), 16, be32(width) + be32(height)), 8);
}

// rgba8.png whose compressed pixels are damaged, with a right CRC.
std::string png_with_bad_deflate() {
  std::string const d = fixture_bytes("png/rgba8.png");
  // The search finds the chunk's type; its length field, where the chunk starts, lies four bytes
  // earlier.
  std::size_t const idat = d.find("IDAT") - 4;
  // The 8 skips the length and type, the 2 skips the zlib header, so the damage meets the deflate
  // stream itself. The low three bits of 0xff announce a last block of type 3, which deflate does
  // not define; hence the "invalid block type" the case expects.
  return png_fix_crc(patched(d, idat + 8 + 2, "\xff\xff\xff\xff\xff\xff"), idat);
}

// Rewrites the size in the baseline frame header and leaves the scan alone, so the file claims a
// size its data was not made for. Each side has 16 bits, so 65535 is the largest value that can be
// given.
std::string jpeg_with_size(unsigned width, unsigned height) {
  std::string const d = fixture_bytes("jpeg/colour.jpg");
  std::size_t const sof = d.find("\xff\xc0");
  // After the 2-byte marker come a 2-byte length and a 1-byte precision, which puts the size at
  // offset 5. JPEG stores the height before the width, the reverse of this function's parameters.
  // 4000 is 0x0FA0 and gives 0F A0.
  return patched(d, sof + 5, std::string{char(height >> 8), char(height), char(width >> 8), char(width)});
}

// colour.jpg with its entropy-coded data overwritten in the middle.
std::string jpeg_with_bad_scan() {
  std::string const d = fixture_bytes("jpeg/colour.jpg");
  std::size_t const sos = d.find("\xff\xda");
  // The scan header's length field counts its own two bytes but not the marker, so the coded data
  // begins at the marker plus 2 plus that length.
  std::size_t const data = sos + 2 + (std::uint8_t(d[sos + 2]) << 8 | std::uint8_t(d[sos + 3]));
  // The 2 taken off the size is the end marker, which stays whole. The damage starts a third of
  // the way into the coded data and is 12 bytes long; none of them is 0xff, the byte that begins a
  // marker, so the decoder meets bad codes and not a new segment.
  return patched(d, data + (d.size() - 2 - data) / 3, std::string(12, '\x55'));
}

// colour.jpg with an end-of-image marker in the middle of its scan.
std::string jpeg_with_early_end() {
  std::string const d = fixture_bytes("jpeg/colour.jpg");
  std::size_t const sos = d.find("\xff\xda");
  // 14 is the length of a scan header for three components: 2 for the marker and 6 + 2 * 3 for the
  // rest. Together with the 2 bytes of the real end marker that makes the 16 taken off, so the new
  // marker lands halfway through the coded data.
  return patched(d, sos + 14 + (d.size() - sos - 16) / 2, "\xff\xd9");
}

// A copy of a TIFF fixture, changed through libtiff.
std::string tiff_changed(std::string const& name, std::function<void(TIFF*)> const& change) {
  TempDir dir;
  std::string const path = dir.file("t.tif");
  write_bytes(path, fixture_bytes(name));
  // The handler is global to the process, so libtiff's warnings stay off after this function
  // returns too, unless something sets a handler again.
  TIFFSetWarningHandler(nullptr);
  TIFF* tif = TIFFOpen(path.c_str(), "r+");
  if (!tif) return std::string();
  change(tif);
  // This puts the changed directory at the end of the file and points the header at it, so the
  // file grows although its pixels do not. The sizes quoted in the expected messages, such as 344
  // bytes, are those of the grown files.
  TIFFRewriteDirectory(tif);
  // The file has to be closed before it is read back, or changes libtiff still holds could be
  // missing. The return value is complete before dir goes out of scope and the temporary file with
  // it.
  TIFFClose(tif);
  return read_bytes(path);
}

// Changes the two size tags alone, so the strips keep the few bytes of the small fixture while the
// directory claims the new size. The lambda may capture by reference because tiff_changed calls it
// before returning.
std::string tiff_with_size(std::uint32_t width, std::uint32_t height, std::string const& name = "tiff/grey8.tif") {
  return tiff_changed(name, [&](TIFF* tif) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  });
}

// A TIFF fixture with bytes of its first strip or tile replaced.
std::string tiff_with_bad_data(std::string const& name, std::string const& with) {
  std::string const d = fixture_bytes(name);
  TempDir dir;
  std::string const path = dir.file("t.tif");
  write_bytes(path, d);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return std::string();
  // libtiff numbers strips and tiles in one series, so index 0 is the first block of pixel data in
  // either layout.
  uint64_t const at = TIFFIsTiled(tif) ? TIFFGetStrileOffset(tif, 0) : TIFFGetStrileOffset(tif, 0);
  TIFFClose(tif);
  // Starting two bytes in leaves the zlib header of deflate data whole, so the decoder accepts the
  // stream and fails inside it. In LZW data, which has no such header, the damage simply begins a
  // little later.
  return patched(d, std::size_t(at) + 2, with);
}

// A one-strip TIFF fixture whose strip runs 1000 bytes past the end of the
// file, as when the file is cut inside its data but its directory, which
// these encoders put last, survives.
std::string tiff_with_strip_past_end(std::string const& name) {
  // Edits the directory by hand and not through libtiff, so the file's length and layout stay the
  // same and a single number changes. It relies on the fixture being little-endian, as the two
  // readers below put the low byte first.
  std::string d = fixture_bytes(name);
  auto u16 = [&](std::size_t at) { return unsigned(std::uint8_t(d[at])) | unsigned(std::uint8_t(d[at + 1])) << 8; };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  // Bytes 4 to 7 of a classic TIFF header hold the offset of the first directory. A directory is a
  // 16-bit entry count followed by 12-byte entries: tag, type, number of values, then the value
  // itself or its offset.
  std::size_t const ifd = u32(4);
  for (unsigned i = 0; i < u16(ifd); ++i) {
    std::size_t const entry = ifd + 2 + 12 * i;
    // With one value the count stands in the entry itself, at offset 8. With several strips those
    // bytes would be an offset to a table, and overwriting them would make a different fault. When
    // no entry fits, the function returns an empty string and the case fails on its message.
    if (u16(entry) == TIFFTAG_STRIPBYTECOUNTS && u32(entry + 4) == 1) {
      // For the zip fixture, 380 bytes long, the strip now claims 1380 bytes. It starts after the
      // 8-byte header, so 380 - 8 = 372 are there to read, which gives the "got 372 bytes,
      // expected 1380" of the case.
      std::uint32_t const count = std::uint32_t(d.size()) + 1000;
      return patched(d, entry + 8, std::string{char(count), char(count >> 8), char(count >> 16), char(count >> 24)});
    }
  }
  return std::string();
}

// A 2x2 float RGBA TIFF written by libtiff itself, samples as given.
std::string float_tiff(std::vector<float> const& samples, uint16_t compression = COMPRESSION_NONE) {
  TempDir dir;
  std::string const path = dir.file("f.tif");
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (!tif) return std::string();
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 2u);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 2u);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 32);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
  // The predictor tag belongs to the compression codec, and libtiff knows it once the compression
  // is set, so this line has to follow the one above. An uncompressed file has no such tag.
  if (compression == COMPRESSION_ADOBE_DEFLATE) TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_FLOATINGPOINT);
  // Two rows a strip puts the whole image, 16 samples or 64 bytes, in strip 0, so the one write
  // below is all the data there is.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2u);
  // libtiff takes a non-const buffer and may alter it while encoding, so it gets a copy.
  std::vector<float> data = samples;
  TIFFWriteEncodedStrip(tif, 0, data.data(), tmsize_t(data.size() * sizeof(float)));
  TIFFClose(tif);
  return read_bytes(path);
}

// Opaque mid-grey samples of a 2x2 float image, with one sample replaced.
std::vector<float> float_samples_with(int index, float value) {
  std::vector<float> s(16, 0.5f);
  for (int i = 3; i < 16; i += 4) s[i] = 1.0f;
  // This comes after the loop that sets alpha, so an index of 3, 7, 11 or 15 can replace an alpha
  // value as well.
  s[index] = value;
  return s;
}

// Builds a label with its image attached. Records are 256 bytes and numbered from 1, so the
// default pointer 3 means byte (3 - 1) * 256 = 512, just behind the padded label. Likewise 99999
// means 99998 * 256 = 25599488, the offset quoted in that case's message. An empty pointer
// argument leaves a blank line.
std::string pds_label(std::string const& image_lines, std::string const& pointer = "^IMAGE = 3") {
  std::string label = "PDS_VERSION_ID = PDS3\nRECORD_BYTES = 256\n" + pointer + "\nOBJECT = IMAGE\n" + image_lines +
                      "\nEND_OBJECT = IMAGE\nEND\n";
  // The padding gives the label exactly two records. A longer text would be cut here and lose its
  // END statement, so the image lines passed in have to stay short.
  label.resize(512, ' ');
  // 64 zero bytes are plenty for the 4 that a 2x2 image of 8-bit samples needs, and make the file
  // 576 bytes long, the size the truncation messages state.
  return label + std::string(64, '\0');
}
// A complete description the PDS driver can use, without a final line break: cases append one
// faulty line, beginning with "\n", so that this line is the one thing wrong.
std::string const pds_u8_2x2 = "LINES = 2\nLINE_SAMPLES = 2\nSAMPLE_TYPE = UNSIGNED_INTEGER\nSAMPLE_BITS = 8";

// A maker puts the case's file (or directory, or nothing) at a path.
using Maker = std::function<void(std::string const& path)>;

// The content is captured by value, since the maker outlives this call and the temporary string
// that is mostly passed in.
Maker bytes(std::string const& content) {
  return [content](std::string const& path) { write_bytes(path, content); };
}
// Leaves the path empty on purpose, so the driver has to deal with a missing file.
Maker nothing() {
  return [](std::string const&) {};
}
Maker directory() {
  return [](std::string const& path) { fs::create_directory(path); };
}
// A named pipe with no writer: opening it to read would wait for ever.
Maker pipe() {
  return [](std::string const& path) {
    // Makers run outside outcome_of, so this exception fails the test itself and cannot be taken
    // for the driver's refusal.
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  };
}
// The first n bytes of a fixture.
Maker cut(std::string const& name, std::size_t n) { return bytes(fixture_bytes(name).substr(0, n)); }
// A fixture without its last n bytes.
Maker cut_last(std::string const& name, std::size_t n) {
  // n must not exceed the fixture's size: the subtraction is unsigned and would wrap, and substr
  // would then return the file uncut. As an example, raw.pbm is 10 pixels wide, which takes 2
  // whole bytes a row, so its 3 rows need 6 bytes and the cut leaves 5.
  std::string const d = fixture_bytes(name);
  return bytes(d.substr(0, d.size() - n));
}

// A file that its owner may not read (root still may: those cases skip).
Maker unreadable(std::string const& name) {
  std::string const content = fixture_bytes(name);
  return [content](std::string const& path) {
    // Writing comes before taking the permissions away, because a file of mode 0 could not be
    // opened for writing by an ordinary user.
    write_bytes(path, content);
    ::chmod(path.c_str(), 0);
  };
}

// A raw PGM of the given size whose raster is a hole in the file: as large
// as it claims, and no disk space spent.
Maker sparse_pgm(long long cols, long long rows) {
  // One byte a sample, as the maximum value is 255, so the raster takes cols * rows bytes. The
  // sides are long long so that this product does not overflow for images of more than 2^31
  // pixels.
  return [cols, rows](std::string const& path) {
    std::string const header = "P5\n" + std::to_string(cols) + " " + std::to_string(rows) + "\n255\n";
    write_bytes(path, header);
    // truncate also lengthens a file, and the added part reads as zeros. As the file is really as
    // long as its header claims, it cannot be refused as truncated, and the checks on size and
    // memory have to act.
    if (::truncate(path.c_str(), off_t(header.size() + cols * rows)) != 0) throw std::runtime_error("truncate failed");
  };
}

// A readable file of each driver, to show that the driver works after a
// refusal.
std::string good_fixture(std::string const& ext) {
  // The extension is compared exactly, with its dot and in lower case. Whatever is not listed,
  // such as .img and .lbl, falls through to the PDS fixture, so a new driver needs a line of its
  // own here.
  if (ext == ".png") return "png/rgba8.png";
  if (ext == ".jpg") return "jpeg/colour.jpg";
  if (ext == ".tif") return "tiff/rgbaf32_tiled.tif";
  if (ext == ".pgm") return "pnm/raw65535.pgm";
  if (ext == ".ppm") return "pnm/raw1000.ppm";
  if (ext == ".pbm") return "pnm/raw.pbm";
  return "pds/attached_ieee.img";
}

// ---------------------------------------------------------------------------
// Source files.

struct SourceCase {
  // Also serves as the test's name, through test_name, so it has to differ from that of every
  // other case in letters or digits.
  std::string what;
  std::string name;  // in a fresh directory; its extension selects the driver
  // Called once per test with the full path, after the temporary directory is there.
  Maker make;
  std::string type;
  std::string message;  // "{}" is the path
};

// gtest finds this operator through the type's namespace and prints the case by its description
// when it fails, instead of a dump of the struct's bytes.
std::ostream& operator<<(std::ostream& os, SourceCase const& c) { return os << c.what; }

// These texts are the parts that several cases share. The ones ending in a colon and a space are
// completed in the table with the reason, and "{}" stays in them until the test knows its path.
std::string const png_open = "DiskImageResourcePNG: Unable to open file {}.";
std::string const png_read = "DiskImageResourcePNG: failed to read \"{}\": ";
std::string const jpeg_read = "DiskImageResourceJPEG: failed to read \"{}\": ";
std::string const tiff_open = "DiskImageResourceTIFF: unable to open \"{}\": ";
std::string const pnm_bad = "DiskImageResourcePBM: \"{}\" is not a valid PBM, PGM or PPM file: ";
std::string const pds_bad = "DiskImageResourcePDS: cannot read \"{}\": ";
// The size is written as width x height, so "4x0" is an image four pixels wide without rows. The
// same sentence covers images with no pixels and images above the fixed cap.
std::string claims(char const* driver, char const* size) {
  return std::string(driver) + ": \"{}\" claims an image of " + size + " pixels, which is empty or too large to read.";
}

// The smallest square PGM whose float RGBA image exceeds the memory this
// process can have, and what refuses it: above 2^31 pixels the reader's
// fixed cap comes first.
SourceCase over_memory_case() {
  long long const limit = memory_limit();
  // A float RGBA pixel takes 16 bytes. The square root is rounded and may fall short, so the loop
  // steps up until the image no longer fits. With a limit of 2^33 bytes the root is about 23170.5
  // and rounds to 23170, which still fits; 23171 squared times 16 is 8590323856, just above
  // 8589934592.
  long long side = std::llround(std::sqrt(double(limit) / 16.0));
  while (side * side * 16 <= limit) ++side;
  std::string const size = std::to_string(side) + "x" + std::to_string(side);
  // With 32 GiB or more the side reaches 46341, whose square, 2147488281, is over 2^31. The cap
  // then answers with the general message, and the memory check is not reached.
  if (side * side > DiskImageResource::max_pixels)
    return {"PGM beyond memory", "memory.pgm", sparse_pgm(side, side), "IOErr",
            claims("DiskImageResourcePBM", size.c_str())};
  // The message repeats the two numbers that were compared, the bytes needed and the limit, so
  // memory_limit() has to give the test the same value that the reader works with.
  return {"PGM beyond memory", "memory.pgm", sparse_pgm(side, side), "IOErr",
          "DiskImageResourcePBM: \"{}\" claims an image of " + size + " pixels, whose " +
              std::to_string(side * side * 16) + " bytes of float RGBA exceed the " + std::to_string(limit) +
              " bytes of memory this process can have."};
}

// gtest calls this while it registers the tests, so the bad contents are all built in memory
// before the first test runs, even when a filter selects a single case. The files themselves are
// written later, by the makers.
std::vector<SourceCase> source_cases() {
  // In the cases below offset 1 lies in the signature, 17 in the width and 25 is the colour type:
  // 16, plus 4 for the width, 4 for the height and 1 for the bit depth. The colour type case
  // repairs the CRC, as libpng checks that before it looks at the fields; the case at 17 wants the
  // CRC error itself.
  std::string const png = fixture_bytes("png/rgba8.png");
  // Offset 1 is the second byte of the start marker, FF D8, and offset 2 is where the first
  // segment's marker begins.
  std::string const jpg = fixture_bytes("jpeg/colour.jpg");
  // Offset 2 holds the version number and 4 the directory's offset, both with the low byte first.
  // So the bytes 13 37 are reported as 0x3713, or 14099, and FF FF 00 00 as offset 65535.
  std::string const tif = fixture_bytes("tiff/grey8.tif");
  // Each row gives the description, the file name, the maker, the exception type and the message.
  // A source that cannot be opened is an ArgumentErr, except from the TIFF driver, which throws
  // IOErr; faults in the content are IOErr, and sample layouts a driver does not handle are
  // NoImplErr. Where libpng, libjpeg or libtiff supplies the reason, the wording is that library's
  // and may change with it.
  return {
      // Not there, not a file, not readable.
      {"PNG missing", "missing.png", nothing(), "ArgumentErr", png_open},
      {"JPEG missing", "missing.jpg", nothing(), "ArgumentErr",
       "DiskImageResourceJPEG: unable to open \"{}\": No such file or directory"},
      {"TIFF missing", "missing.tif", nothing(), "IOErr", tiff_open + "TIFFOpen: {}: No such file or directory"},
      {"PGM missing", "missing.pgm", nothing(), "ArgumentErr",
       "DiskImageResourcePBM: unable to open \"{}\": No such file or directory"},
      {"PDS missing", "missing.img", nothing(), "ArgumentErr",
       "DiskImageResourcePDS: unable to open \"{}\": No such file or directory"},
      {"PNG a directory", "dir.png", directory(), "ArgumentErr", png_open},
      {"JPEG a directory", "dir.jpg", directory(), "ArgumentErr",
       "DiskImageResourceJPEG: unable to open \"{}\": Is a directory"},
      {"TIFF a directory", "dir.tif", directory(), "IOErr",
       "DiskImageResourceTIFF: unable to open \"{}\": it is a directory."},
      {"PPM a directory", "dir.ppm", directory(), "ArgumentErr",
       "DiskImageResourcePBM: unable to open \"{}\": Is a directory"},
      {"PDS a directory", "dir.lbl", directory(), "ArgumentErr",
       "DiskImageResourcePDS: unable to open \"{}\": Is a directory"},

      {"PNG a named pipe", "pipe.png", pipe(), "ArgumentErr", png_open},
      {"JPEG a named pipe", "pipe.jpg", pipe(), "ArgumentErr",
       "DiskImageResourceJPEG: unable to open \"{}\": Illegal seek"},
      {"TIFF a named pipe", "pipe.tif", pipe(), "IOErr",
       "DiskImageResourceTIFF: unable to open \"{}\": it is a pipe or a socket."},
      {"PGM a named pipe", "pipe.pgm", pipe(), "ArgumentErr",
       "DiskImageResourcePBM: unable to open \"{}\": Illegal seek"},
      {"PDS a named pipe", "pipe.img", pipe(), "ArgumentErr",
       "DiskImageResourcePDS: unable to open \"{}\": Illegal seek"},
      {"PNG unreadable", "locked.png", unreadable("png/rgba8.png"), "ArgumentErr", png_open},
      {"JPEG unreadable", "locked.jpg", unreadable("jpeg/colour.jpg"), "ArgumentErr",
       "DiskImageResourceJPEG: unable to open \"{}\": Permission denied"},
      {"TIFF unreadable", "locked.tif", unreadable("tiff/grey8.tif"), "IOErr",
       tiff_open + "TIFFOpen: {}: Permission denied"},
      {"PPM unreadable", "locked.ppm", unreadable("pnm/plain.ppm"), "ArgumentErr",
       "DiskImageResourcePBM: unable to open \"{}\": Permission denied"},
      {"PDS unreadable", "locked.img", unreadable("pds/attached_u8.img"), "ArgumentErr",
       "DiskImageResourcePDS: unable to open \"{}\": Permission denied"},

      // Empty.
      {"PNG empty", "empty.png", bytes(""), "IOErr", "DiskImageResourcePNG: \"{}\" is empty."},
      {"JPEG empty", "empty.jpg", bytes(""), "IOErr", "DiskImageResourceJPEG: \"{}\" is empty."},
      {"TIFF empty", "empty.tif", bytes(""), "IOErr", "DiskImageResourceTIFF: \"{}\" is empty."},
      {"PGM empty", "empty.pgm", bytes(""), "IOErr", "DiskImageResourcePBM: \"{}\" is empty."},
      {"PDS empty", "empty.img", bytes(""), "IOErr", "DiskImageResourcePDS: \"{}\" is empty."},

      // Cut short.
      {"PNG cut after its signature", "cut.png", cut("png/rgba8.png", 8), "IOErr", png_read + "unexpected end of file"},
      {"PNG cut inside its header chunk", "cut.png", cut("png/rgba8.png", 20), "IOErr",
       png_read + "unexpected end of file"},
      {"PNG cut inside its pixels", "cut.png", cut("png/rgba8.png", 60), "IOErr", png_read + "unexpected end of file"},
      {"PNG without its last byte", "cut.png", cut_last("png/rgba8.png", 1), "IOErr",
       png_read + "unexpected end of file"},
      {"JPEG cut after its start marker", "cut.jpg", cut("jpeg/colour.jpg", 2), "IOErr",
       jpeg_read + "Premature end of JPEG file"},
      {"JPEG cut inside its tables", "cut.jpg", cut("jpeg/colour.jpg", 100), "IOErr",
       jpeg_read + "Premature end of JPEG file"},
      {"JPEG cut inside its scan", "cut.jpg", cut_last("jpeg/colour.jpg", 40), "IOErr",
       jpeg_read + "Premature end of JPEG file"},
      {"JPEG without its end marker", "cut.jpg", cut_last("jpeg/colour.jpg", 2), "IOErr",
       jpeg_read + "Premature end of JPEG file"},
      {"TIFF cut inside its header", "cut.tif", cut("tiff/grey8.tif", 4), "IOErr",
       tiff_open + "{}: Cannot read TIFF header"},
      {"TIFF cut before its directory", "cut.tif", cut("tiff/grey8.tif", 20), "IOErr",
       tiff_open + "TIFFFetchDirectory: Can not read TIFF directory count; TIFFReadDirectory: Failed to read directory "
                   "at offset 20"},
      {"TIFF cut inside its directory", "cut.tif", cut("tiff/grey8.tif", 100), "IOErr",
       tiff_open +
           "TIFFFetchDirectory: Can not read TIFF directory; TIFFReadDirectory: Failed to read directory at offset 20"},
      {"compressed TIFF whose strip runs past its end", "cut.tif",
       bytes(tiff_with_strip_past_end("tiff/rgba16_zip.tif")), "IOErr",
       "DiskImageResourceTIFF: failed to read \"{}\": TIFFFillStrip: Read error on strip 0; got 372 bytes, "
       "expected 1380"},
      {"tiled TIFF without its last 400 bytes", "cut.tif", cut_last("tiff/rgba8_tiled_planar.tif", 400), "IOErr",
       tiff_open + "TIFFFetchDirectory: Can not read TIFF directory count; TIFFReadDirectory: Failed to read directory "
                   "at offset 1032"},
      {"PGM cut inside its header", "cut.pgm", bytes("P5\n4 3"), "IOErr", pnm_bad + "no maximum value."},
      {"raw PGM cut after its header", "cut.pgm", cut("pnm/raw65535.pgm", 13), "IOErr",
       "DiskImageResourcePBM: \"{}\" is truncated: its 4x3 raster needs 24 bytes, 0 follow the header."},
      {"raw PPM one byte short", "cut.ppm", cut_last("pnm/raw1000.ppm", 1), "IOErr",
       "DiskImageResourcePBM: \"{}\" is truncated: its 4x3 raster needs 72 bytes, 71 follow the header."},
      {"plain PPM short of samples", "cut.ppm", bytes("P3\n2 1\n255\n100 200 250 40\n"), "IOErr",
       "DiskImageResourcePBM: failed to read \"{}\": the raster is truncated or holds something other than numbers."},
      {"raw PBM one byte short", "cut.pbm", cut_last("pnm/raw.pbm", 1), "IOErr",
       "DiskImageResourcePBM: \"{}\" is truncated: its 10x3 raster needs 6 bytes, 5 follow the header."},
      {"PDS cut inside its label", "cut.img", cut("pds/attached_u8.img", 150), "IOErr",
       pds_bad + "not a PDS label (\"L\" is not followed by \"=\")."},
      {"PDS one byte short of its image", "cut.img", cut_last("pds/attached_u8.img", 1), "IOErr",
       "DiskImageResourcePDS: \"{}\" is truncated: its image needs 12 bytes from byte 384, the data file has 395."},

      // Corrupt headers.
      {"PNG with a bad signature", "bad.png", bytes(patched(png, 1, "Q")), "IOErr", png_read + "Not a PNG file"},
      {"PNG with a header CRC error", "bad.png", bytes(patched(png, 17, "\x07")), "IOErr",
       png_read + "IHDR: CRC error"},
      {"PNG of colour type 5", "bad.png", bytes(png_fix_crc(patched(png, 25, "\x05"), 8)), "IOErr",
       png_read + "Invalid IHDR data"},
      {"JPEG with a bad start marker", "bad.jpg", bytes(patched(jpg, 1, std::string(1, '\0'))), "IOErr",
       jpeg_read + "Not a JPEG file: starts with 0xff 0x00"},
      {"JPEG with an unknown marker in its tables", "bad.jpg", bytes(patched(jpg, 2, "\xff\x01")), "IOErr",
       jpeg_read + "Corrupt JPEG data: 16 extraneous bytes before marker 0xfe"},
      {"TIFF with a bad magic number", "bad.tif", bytes(patched(tif, 2, "\x13\x37")), "IOErr",
       tiff_open + "{}: Not a TIFF file, bad version number 14099 (0x3713)"},
      {"TIFF whose directory lies past its end", "bad.tif", bytes(patched(tif, 4, std::string("\xff\xff\0\0", 4))),
       "IOErr",
       tiff_open + "TIFFFetchDirectory: Can not read TIFF directory count; TIFFReadDirectory: Failed to read directory "
                   "at offset 65535"},
      {"TIFF of 12-bit samples", "bad.tif",
       bytes(tiff_changed("tiff/grey8.tif", [](TIFF* t) { TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 12); })), "NoImplErr",
       "DiskImageResourceTIFF: \"{}\" has 12-bit samples of format 1, which are not supported."},
      {"TIFF of five samples a pixel", "bad.tif",
       bytes(tiff_changed("tiff/rgb8.tif", [](TIFF* t) { TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 5); })), "NoImplErr",
       "DiskImageResourceTIFF: \"{}\" has photometric interpretation 2 with 5 samples per pixel, which is not "
       "supported."},
      {"PNM with an unknown magic number", "bad.pgm", bytes("P9\n1 1\n255\n\x01"), "IOErr",
       pnm_bad + "unknown magic number."},
      {"PGM without a size", "bad.pgm", bytes("P5\nfour three\n255\n"), "IOErr", pnm_bad + "no image size."},
      {"PGM with maximum value 0", "bad.pgm", bytes("P2\n1 1\n0\n0\n"), "IOErr",
       pnm_bad + "the maximum value is not between 1 and 65535."},
      {"PGM with maximum value 70000", "bad.pgm", bytes("P2\n1 1\n70000\n0\n"), "IOErr",
       pnm_bad + "the maximum value is not between 1 and 65535."},
      {"PPM without a maximum value", "bad.ppm", bytes("P6\n1 1\n"), "IOErr", pnm_bad + "no maximum value."},
      {"raw PGM without whitespace after its header", "bad.pgm", bytes("P5\n1 1\n255x"), "IOErr",
       pnm_bad + "no whitespace after the header."},
      {"plain PGM sample above the maximum", "bad.pgm", bytes("P2\n2 1\n10\n3 11\n"), "IOErr",
       "DiskImageResourcePBM: failed to read \"{}\": a sample exceeds the maximum value."},
      {"plain PGM with words for samples", "bad.pgm", bytes("P2\n2 1\n10\n3 x\n"), "IOErr",
       "DiskImageResourcePBM: failed to read \"{}\": the raster is truncated or holds something other than numbers."},
      {"plain PBM with a 2", "bad.pbm", bytes("P1\n2 1\n0 2\n"), "IOErr",
       "DiskImageResourcePBM: failed to read \"{}\": the raster is truncated or holds something other than 0 and 1."},
      {"PDS that is not a label", "bad.img", bytes(std::string("\x89PNG\r\n\x1a\n", 8)), "IOErr",
       pds_bad + "not a PDS label (\"?PNG\" is not followed by \"=\")."},
      {"PDS without END", "bad.img", bytes("PDS_VERSION_ID = PDS3\nOBJECT = IMAGE\nLINES = 1\n"), "IOErr",
       pds_bad + "not a PDS label (no END statement)."},
      {"PDS without an image", "bad.img", bytes("PDS_VERSION_ID = PDS3\nEND\n"), "IOErr",
       pds_bad + "the label describes no IMAGE object."},
      {"PDS without an image pointer", "bad.img", bytes(pds_label(pds_u8_2x2, "")), "IOErr",
       pds_bad + "the label has no ^IMAGE pointer."},
      {"PDS with an unterminated list", "bad.img", bytes("PDS_VERSION_ID = PDS3\n^IMAGE = (\"A\", 3\nEND\n"), "IOErr",
       pds_bad + "not a PDS label (an unterminated list)."},
      {"PDS with a word for its size", "bad.img",
       bytes(pds_label("LINES = two\nLINE_SAMPLES = 2\nSAMPLE_TYPE = UNSIGNED_INTEGER\nSAMPLE_BITS = 8")), "IOErr",
       pds_bad + "LINES = \"TWO\" is not a whole number."},
      {"PDS with 12-bit samples", "bad.img",
       bytes(pds_label("LINES = 2\nLINE_SAMPLES = 2\nSAMPLE_TYPE = UNSIGNED_INTEGER\nSAMPLE_BITS = 12")), "NoImplErr",
       "DiskImageResourcePDS: \"{}\" has 12-bit samples of type \"UNSIGNED_INTEGER\", which are not supported."},
      {"PDS with five bands", "bad.img", bytes(pds_label(pds_u8_2x2 + "\nBANDS = 5")), "IOErr",
       pds_bad + "only 1 to 4 BANDS are supported."},
      {"PDS with an unknown band storage", "bad.img", bytes(pds_label(pds_u8_2x2 + "\nBAND_STORAGE_TYPE = SPIRAL")),
       "IOErr", pds_bad + "unknown BAND_STORAGE_TYPE \"SPIRAL\"."},
      {"PDS with a negative line prefix", "bad.img", bytes(pds_label(pds_u8_2x2 + "\nLINE_PREFIX_BYTES = -4")), "IOErr",
       pds_bad + "bad line prefix or suffix bytes."},
      {"PDS pointing before the file", "bad.img", bytes(pds_label(pds_u8_2x2, "^IMAGE = 0")), "IOErr",
       pds_bad + "a bad ^IMAGE pointer."},
      {"PDS pointing past the file", "bad.img", bytes(pds_label(pds_u8_2x2, "^IMAGE = 99999")), "IOErr",
       "DiskImageResourcePDS: \"{}\" is truncated: its image needs 4 bytes from byte 25599488, the data file has 576."},
      {"PDS with a record pointer and no record size", "bad.img",
       bytes("PDS_VERSION_ID = PDS3\n^IMAGE = 3\nOBJECT = IMAGE\n" + pds_u8_2x2 + "\nEND_OBJECT = IMAGE\nEND\n"),
       "IOErr", pds_bad + "no valid RECORD_BYTES."},
      {"PDS pointing out of its directory", "bad.lbl", bytes(pds_label(pds_u8_2x2, "^IMAGE = \"../etc/passwd\"")),
       "IOErr", pds_bad + "the ^IMAGE file \"../etc/passwd\" is not in the label's directory."},
      {"PDS pointing at a missing file", "bad.lbl", bytes(pds_label(pds_u8_2x2, "^IMAGE = (\"NONE.DAT\", 1)")), "IOErr",
       pds_bad + "cannot open its data file \"{dir}/NONE.DAT\"."},

      // Corrupt compressed data.
      {"PNG with damaged compressed pixels", "bad.png", bytes(png_with_bad_deflate()), "IOErr",
       png_read + "IDAT: invalid block type"},
      {"PNG with a pixel chunk CRC error", "bad.png", bytes(patched(png, png.find("IDAT") + 8, "\x13\x37\x13\x37")),
       "IOErr", png_read + "IDAT: invalid stored block lengths"},
      {"JPEG with a damaged scan", "bad.jpg", bytes(jpeg_with_bad_scan()), "IOErr",
       jpeg_read + "Corrupt JPEG data: bad Huffman code"},
      {"JPEG with an early end of image", "bad.jpg", bytes(jpeg_with_early_end()), "IOErr",
       jpeg_read + "Corrupt JPEG data: premature end of data segment"},
      {"LZW TIFF with damaged data", "bad.tif", bytes(tiff_with_bad_data("tiff/grey16_lzw.tif", "\xff\xff\xff\xff")),
       "IOErr", "DiskImageResourceTIFF: failed to read \"{}\": {}: Using code not yet in table"},
      {"deflate TIFF with damaged data", "bad.tif",
       bytes(tiff_with_bad_data("tiff/rgba16_zip.tif", "\xff\xff\xff\xff")), "IOErr",
       "DiskImageResourceTIFF: failed to read \"{}\": ZIPDecode: Decoding error at scanline 0"},
      {"tiled deflate TIFF with damaged data", "bad.tif",
       bytes(tiff_with_bad_data("tiff/rgbaf32_tiled.tif", "\xff\xff\xff\xff")), "IOErr",
       "DiskImageResourceTIFF: failed to read \"{}\": ZIPDecode: Decoding error at scanline 0"},

      // Sizes of zero and sizes far beyond memory.
      {"PNG of width 0", "zero.png", bytes(png_with_size(0, 3)), "IOErr", png_read + "Invalid IHDR data"},
      {"PNG far larger than its data", "huge.png", bytes(png_with_size(20000, 1000)), "IOErr",
       "DiskImageResourcePNG: \"{}\" is truncated: 80 bytes cannot hold a 20000x1000 image."},
      {"PNG wider than PNG allows", "huge.png", bytes(png_with_size(0x80000000, 1)), "IOErr",
       png_read + "PNG unsigned integer out of range"},
      // As wide as PNG allows: refused by the size checks, before libpng
      // allocates a row.
      {"PNG of 2^31 - 1 x 2", "huge.png", bytes(png_with_size(0x7fffffff, 2)), "IOErr",
       "DiskImageResourcePNG: \"{}\" claims an image of 2147483647x2 pixels, which is empty or too large to read."},
      {"JPEG of height 0", "zero.jpg", bytes(jpeg_with_size(16, 0)), "IOErr",
       jpeg_read + "Empty JPEG image (DNL not supported)"},
      {"JPEG of 65500 x 65500", "huge.jpg", bytes(jpeg_with_size(65500, 65500)), "IOErr",
       "DiskImageResourceJPEG: \"{}\" claims an image of 65500x65500 pixels, which is empty or too large to read."},
      {"JPEG far larger than its data", "huge.jpg", bytes(jpeg_with_size(4000, 4000)), "IOErr",
       "DiskImageResourceJPEG: \"{}\" is truncated: 322 bytes cannot hold a 4000x4000 image."},
      {"TIFF of width 0", "zero.tif", bytes(tiff_with_size(0, 3)), "IOErr",
       tiff_open +
           "TIFFScanlineSize64: Computed scanline size is zero; TIFFReadDirectory: Cannot handle zero scanline size"},
      {"TIFF of 50000 x 50000", "huge.tif", bytes(tiff_with_size(50000, 50000)), "IOErr",
       "DiskImageResourceTIFF: \"{}\" claims an image of 50000x50000 pixels, which is empty or too large to read."},
      {"uncompressed TIFF larger than its file", "huge.tif", bytes(tiff_with_size(4000, 4000)), "IOErr",
       "DiskImageResourceTIFF: \"{}\" is truncated: 344 bytes cannot hold its uncompressed 4000x4000 image."},
      {"deflate TIFF far larger than its data", "huge.tif", bytes(tiff_with_size(3000, 3000, "tiff/rgba16_zip.tif")),
       "IOErr",
       "DiskImageResourceTIFF: \"{}\" is truncated: 662 bytes cannot hold its deflate-compressed 3000x3000 image."},
      {"LZW TIFF far larger than its data", "huge.tif", bytes(tiff_with_size(3000, 3000, "tiff/grey16_lzw.tif")),
       "IOErr",
       "DiskImageResourceTIFF: \"{}\" is truncated: 386 bytes cannot hold its LZW-compressed 3000x3000 image."},
      {"TIFF whose strips are shorter than it says", "bad.tif",
       bytes(tiff_changed("tiff/rgba8_strips.tif", [](TIFF* t) { TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2u); })),
       "IOErr",
       "DiskImageResourceTIFF: failed to read \"{}\": DumpModeDecode: Not enough data for scanline 0, expected a "
       "request for at most 16 bytes, got a request for 32 bytes"},
      {"PGM of width 0", "zero.pgm", bytes("P5\n0 3\n255\n"), "IOErr", claims("DiskImageResourcePBM", "0x3")},
      {"PGM of height 0", "zero.pgm", bytes("P5\n4 0\n255\n"), "IOErr", claims("DiskImageResourcePBM", "4x0")},
      {"PGM with an 11-digit size", "huge.pgm", bytes("P5\n99999999999 1\n255\n\x01"), "IOErr",
       pnm_bad + "the image size has more than 10 digits."},
      {"PPM over 2^31 pixels", "huge.ppm", bytes("P6\n46341 46341\n255\n\x01\x02\x03"), "IOErr",
       claims("DiskImageResourcePBM", "46341x46341")},
      over_memory_case(),
      {"PGM far larger than its data", "huge.pgm", bytes("P5\n4000 4000\n255\n0123456789"), "IOErr",
       "DiskImageResourcePBM: \"{}\" is truncated: its 4000x4000 raster needs 16000000 bytes, 10 follow the header."},
      {"PDS of 0 lines", "zero.img",
       bytes(pds_label("LINES = 0\nLINE_SAMPLES = 4\nSAMPLE_TYPE = UNSIGNED_INTEGER\nSAMPLE_BITS = 8")), "IOErr",
       claims("DiskImageResourcePDS", "4x0")},
      {"PDS of 100000 x 100000", "huge.img",
       bytes(pds_label("LINES = 100000\nLINE_SAMPLES = 100000\nSAMPLE_TYPE = UNSIGNED_INTEGER\nSAMPLE_BITS = 8")),
       "IOErr", claims("DiskImageResourcePDS", "100000x100000")},
      {"PDS far larger than its data", "huge.img",
       bytes(pds_label("LINES = 4000\nLINE_SAMPLES = 4000\nSAMPLE_TYPE = UNSIGNED_INTEGER\nSAMPLE_BITS = 8")), "IOErr",
       "DiskImageResourcePDS: \"{}\" is truncated: its image needs 16000000 bytes from byte 512, the data file has "
       "576."},

      // The wrong extension for the content.
      {"PNG named .jpg", "png.jpg", bytes(png), "IOErr", jpeg_read + "Not a JPEG file: starts with 0x89 0x50"},
      {"PNG named .tif", "png.tif", bytes(png), "IOErr",
       tiff_open + "{}: Not a TIFF or MDI file, bad magic number 20617 (0x5089)"},
      {"PNG named .pgm", "png.pgm", bytes(png), "IOErr", pnm_bad + "unknown magic number."},
      {"PNG named .img", "png.img", bytes(png), "IOErr",
       pds_bad + "not a PDS label (\"?PNG\" is not followed by \"=\")."},
      {"JPEG named .png", "jpeg.png", bytes(jpg), "IOErr", png_read + "Not a PNG file"},
      {"TIFF named .png", "tiff.png", bytes(tif), "IOErr", png_read + "Not a PNG file"},
      {"PGM named .tif", "pgm.tif", cut("pnm/raw255.pgm", 1000), "IOErr",
       tiff_open + "{}: Not a TIFF or MDI file, bad magic number 13648 (0x3550)"},
      {"TIFF named .pgm", "tiff.pgm", bytes(tif), "IOErr", pnm_bad + "unknown magic number."},

      // Float samples that are not numbers: refused rather than spread
      // through every level of the blend.
      {"float TIFF holding NaN", "nan.tif", bytes(float_tiff(float_samples_with(5, std::nanf("")))), "IOErr",
       "DiskImageResourceTIFF: \"{}\" holds NaN at column 1, row 0; only finite samples can be blended."},
      {"float TIFF holding infinity", "inf.tif",
       bytes(float_tiff(float_samples_with(3, std::numeric_limits<float>::infinity()))), "IOErr",
       "DiskImageResourceTIFF: \"{}\" holds an infinity at column 0, row 0; only finite samples can be blended."},
      {"float TIFF holding minus infinity", "inf.tif",
       bytes(float_tiff(float_samples_with(12, -std::numeric_limits<float>::infinity()))), "IOErr",
       "DiskImageResourceTIFF: \"{}\" holds an infinity at column 1, row 1; only finite samples can be blended."},
      {"compressed float TIFF holding NaN", "nan.tif",
       bytes(float_tiff(float_samples_with(0, std::nanf("")), COMPRESSION_ADOBE_DEFLATE)), "IOErr",
       "DiskImageResourceTIFF: \"{}\" holds NaN at column 0, row 0; only finite samples can be blended."},
  };
}

// Has no members of its own; it gives the test below its parameter type and its name.
class BadSource : public ::testing::TestWithParam<SourceCase> {};

// Makes the bad file, reads it once, and then checks in turn the exception, the caller's image,
// the open descriptors, the directory and the driver's next read. The checks are EXPECTs, so one
// run shows everything a faulty refusal got wrong.
TEST_P(BadSource, IsRefusedWithItsMessageAndChangesNothing) {
  SourceCase const& k = GetParam();
  TempDir dir;
  std::string const path = dir.file(k.name);
  k.make(path);
  struct stat st;
  // Skips when the file has no read permission for anyone and this process may read it all the
  // same, as root may. The driver would then succeed and the expected "Permission denied" could
  // not appear. Missing files, directories and pipes do not meet the condition.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0444) == 0 &&
      ::access(path.c_str(), R_OK) == 0)
    GTEST_SKIP() << "this user reads files without read permission";
  // The view starts without pixels, so finding it still invalid afterwards shows that the reader
  // did not give it a size or a partial image before it failed.
  ImageView<RGBA> image;
  Outcome const got = outcome_of([&] { read_image(image, path); });
  // With SHOW_ERRORS set in the environment, the run prints every message it gets, for reading
  // them side by side or updating the table.
  if (std::getenv("SHOW_ERRORS")) std::printf("%-50s %s: %s\n", k.what.c_str(), got.type.c_str(), got.message.c_str());
  EXPECT_EQ(got.type, k.type);
  EXPECT_EQ(got.message, with_path(k.message, path));
  EXPECT_FALSE(image.is_valid_image()) << "the caller's image was changed";
  // A descriptor left open would do no visible harm in one test but would run a long-lived caller
  // out of descriptors, so it is checked after each refusal.
  EXPECT_EQ(open_descriptors(path), 0);
  // Nothing else appeared beside the file.
  int entries = 0;
  // The directory was fresh, so the one entry allowed is the file the maker put there, or none
  // where the case is a missing file. A temporary or side file left by a driver raises the count.
  for (fs::directory_iterator it(dir.path()), end; it != end; ++it) ++entries;
  EXPECT_EQ(entries, fs::exists(path) ? 1 : 0);
  // The driver is fine afterwards.
  std::string const ext = fs::path(path).extension().string();
  ImageView<RGBA> good;
  // Reads outside outcome_of, so an exception here fails the test. It would show state that the
  // refusal left behind in the driver or its library, such as an old error reported again.
  read_image(good, fixture(good_fixture(ext)));
  EXPECT_GT(good.cols(), 0);
}

// Declared here because the name generator below needs it; the definition comes with the output
// tests, which use it too.
std::string test_name(std::string const& what);

INSTANTIATE_TEST_SUITE_P(Files, BadSource, ::testing::ValuesIn(source_cases()),
                         [](::testing::TestParamInfo<SourceCase> const& info) { return test_name(info.param.what); });

// Every fixture cut short at many points: refused or read, never anything
// worse; where a fixture's format makes the cut fatal, refused.
std::vector<std::string> const all_fixtures = {"png/grey1.png",
                                               "png/grey16.png",
                                               "png/greya8.png",
                                               "png/rgb8_interlaced.png",
                                               "png/palette_trns.png",
                                               "png/rgba16.png",
                                               "jpeg/grey.jpg",
                                               "jpeg/colour.jpg",
                                               "jpeg/progressive.jpg",
                                               "tiff/grey8.tif",
                                               "tiff/grey16_lzw.tif",
                                               "tiff/rgba8_planar.tif",
                                               "tiff/rgba16_zip.tif",
                                               "tiff/rgbaf32_tiled.tif",
                                               "tiff/rgbaf32_planar_zip.tif",
                                               "tiff/rgba8_tiled_planar.tif",
                                               "pnm/plain.pbm",
                                               "pnm/raw.pbm",
                                               "pnm/plain1000.pgm",
                                               "pnm/raw65535.pgm",
                                               "pnm/plain.ppm",
                                               "pnm/raw1000.ppm",
                                               "pds/attached_u8.img",
                                               "pds/attached_ieee.img"};

// Losing the last byte breaks every file but a plain Netpbm one (its last
// line break) and a TIFF one (whose last bytes may be padding).
bool last_byte_matters(std::string const& f) {
  // Works on the fixture's path, not its content: "pnm/plain.ppm" and "tiff/grey8.tif" give false,
  // "pnm/raw.pbm" and "png/grey1.png" give true. New fixtures therefore have to keep to these
  // names and directories.
  return f.find("plain") == std::string::npos && f.find("tiff/") == std::string::npos;
}

// Goes over each fixture twice: at a few lengths that have to be refused, then at many lengths
// where a read may succeed but nothing except an ik::Exception may come out.
TEST(BadInput, EveryFixtureCutShort) {
  TempDir dir;
  for (std::string const& f : all_fixtures) {
    std::string const content = fixture_bytes(f);
    // Fixtures with the same extension share one path, and each write replaces what the last one
    // left. The extension has to be kept because it selects the driver.
    std::string const path = dir.file("cut" + fs::path(f).extension().string());
    std::size_t const n = content.size();
    // For a fixture of 1000 bytes these are 0, 1, 250, 500 and 750, with 999 added where the last
    // byte counts. All of them have to be refused, so a new fixture must not carry a quarter of
    // its length in padding or trailing comments.
    std::vector<std::size_t> fatal = {0, 1, n / 4, n / 2, 3 * n / 4};
    if (last_byte_matters(f)) fatal.push_back(n - 1);
    for (std::size_t len : fatal) {
      write_bytes(path, content.substr(0, len));
      // A new view for each length, so that pixels from one read cannot hide behind the next.
      ImageView<RGBA> image;
      EXPECT_THROW(read_image(image, path), ik::Exception) << f << " cut to " << len << " of " << n << " bytes";
      EXPECT_FALSE(image.is_valid_image());
    }
    // About 50 lengths a fixture: for 1000 bytes the step is 20 and the lengths run from 0 to 980.
    // The minimum of 1 matters for fixtures under 48 bytes, where n / 48 is 0 and the loop would
    // not advance. The full length is not among them.
    for (std::size_t len = 0; len < n; len += std::max<std::size_t>(1, n / 48)) {
      write_bytes(path, content.substr(0, len));
      ImageView<RGBA> image;
      try {
        // Returning normally is accepted here, since some cuts remove nothing the reader needs. A
        // std::bad_alloc or another foreign exception is not caught and fails the test.
        read_image(image, path);
      } catch (ik::Exception const&) {
      }
    }
  }
  // The detached PDS data file cut short.
  std::string const data = fixture_bytes("pds/msb16.dat");
  // The label is whole and only the data file beside it is short. It can have a new name, but the
  // data file keeps the one the label refers to.
  write_bytes(dir.file("d.lbl"), fixture_bytes("pds/detached_msb16.lbl"));
  write_bytes(dir.file("msb16.dat"), data.substr(0, data.size() - 1));
  ImageView<RGBA> image;
  Outcome const got = outcome_of([&] { read_image(image, dir.file("d.lbl")); });
  EXPECT_EQ(got.type, "IOErr");
  // The message gives the label's path, the one the caller passed, and not that of the data file,
  // although the byte counts are the data file's.
  EXPECT_EQ(got.message, with_path("DiskImageResourcePDS: \"{}\" is truncated: its image needs 72 bytes from byte 0, "
                                   "the data file has 71.",
                                   dir.file("d.lbl")));
}

// A float source whose samples are all finite reads as it is, however
// large or small they are: only NaN and the infinities are refused.
TEST(BadInput, FiniteFloatExtremesAreRead) {
  TempDir dir;
  // denorm_min is the smallest positive float, a subnormal; a reader that flushed such values to
  // zero would fail the comparison below.
  float const big = std::numeric_limits<float>::max(), tiny = std::numeric_limits<float>::denorm_min();
  // Samples 0, 1 and 2 are the red, green and blue of the first pixel. Its alpha stays 1, so no
  // scaling by alpha could alter them.
  std::vector<float> s = float_samples_with(0, -big);
  s[1] = big;
  s[2] = tiny;
  write_bytes(dir.file("extremes.tif"), float_tiff(s));
  ImageView<RGBA> image;
  read_image(image, dir.file("extremes.tif"));
  // The comparison is exact: the values have to come through without clamping, normalising or
  // rounding.
  EXPECT_EQ(image(0, 0), (RGBA{{-big, big, tiny, 1.0f}}));
}

// ---------------------------------------------------------------------------
// Output paths.

// What is at the output path after a refusal.
enum class Left { Nothing, EmptyDirectory, TheDevice };

struct OutputCase {
  // Becomes the test's name as for the source cases. The test also compares it with "an empty
  // path", so that text has to be the same in both places.
  std::string what;
  // Prepares the place in dir and returns the output path; empty when this
  // system cannot show the case.
  std::function<std::string(TempDir const& dir)> place;
  std::string type;
  std::string message;  // "{}" is the path
  // Chosen by what place put there, not by the driver.
  Left left;
};

std::ostream& operator<<(std::ostream& os, OutputCase const& c) { return os << c.what; }

// Returns a path in the fresh directory without creating anything, for names that are refused
// because of their extension.
std::function<std::string(TempDir const&)> in_dir(std::string const& name) {
  return [name](TempDir const& dir) { return dir.file(name); };
}
std::function<std::string(TempDir const&)> as_directory(std::string const& name) {
  return [name](TempDir const& dir) {
    // The directory carries the output's own name, extension included, so the driver is selected
    // as usual and fails when it opens the path.
    fs::create_directory(dir.file(name));
    return dir.file(name);
  };
}
std::function<std::string(TempDir const&)> in_missing_dir(std::string const& name) {
  // None of the three directories is created, and a driver is expected to report that and not to
  // create them itself.
  return [name](TempDir const& dir) { return dir.file("no/such/dir/" + name); };
}
// A directory without write permission; root writes there anyway, so the
// case is shown only where the refusal is real.
std::function<std::string(TempDir const&)> in_read_only_dir(std::string const& name) {
  return [name](TempDir const& dir) {
    std::string const ro = dir.file("ro");
    // The directory is created first and loses its write permission afterwards. It stays empty, so
    // it can be removed through its parent when the test ends.
    fs::create_directory(ro);
    ::chmod(ro.c_str(), 0555);
    // An empty path tells the test to skip. The question is put to the system through access() and
    // not by user id, so it also covers processes that have root's rights in another way.
    return ::access(ro.c_str(), W_OK) == 0 ? std::string() : ro + "/" + name;
  };
}
// sysfs takes no new files, not even from root.
std::function<std::string(TempDir const&)> in_sysfs(std::string const& name) {
  return [name](TempDir const&) {
    // This is the one place outside the temporary directory, which is why the test removes the
    // path itself at its end. Systems without sysfs skip the case.
    return fs::is_directory("/sys/kernel") ? "/sys/quenmix-bad-output-" + name : std::string();
  };
}
// A link to the device that is always full.
std::function<std::string(TempDir const&)> on_full_device(std::string const& name) {
  return [name](TempDir const& dir) {
    if (!fs::exists("/dev/full")) return std::string();
    // The link bears the extension that selects the driver, while the writes go to /dev/full.
    // Opening that device succeeds and writing to it fails with "No space left on device", so
    // these cases reach a driver's write and close errors without filling a disk.
    fs::create_symlink("/dev/full", dir.file(name));
    return dir.file(name);
  };
}

std::string const unsupported = "Unsupported file format: {}";
// Holds no "{}", as the driver does not name the file in this message; with_path then leaves the
// text unchanged.
std::string const pds_create = "The PDS driver does not yet support creation of PDS files.";
std::string const png_create = "DiskImageResourcePNG: Unable to open file {}.";
std::string const jpeg_create = "Failed to open \"{}\" using libJPEG.";
std::string const tiff_create = "Failed to create \"{}\" using libTIFF.";
// The Netpbm driver adds the system's reason to its message. Passing "%" as the reason gives a
// template that output_cases fills in for each place.
std::string pnm_create(char const* reason) {
  return std::string("DiskImageResourcePBM: unable to create \"{}\": ") + reason;
}

std::vector<OutputCase> output_cases() {
  // These cases are refused by their name alone, before a file is created. The extension is that
  // of the last path component: "a.png/../panorama" has none, and "panorama.png.bak" has .bak.
  std::vector<OutputCase> cases = {
      {"no extension", in_dir("panorama"), "NoImplErr", unsupported, Left::Nothing},
      {"a dot only in a directory name", in_dir("a.png/../panorama"), "NoImplErr", unsupported, Left::Nothing},
      {"unknown extension", in_dir("panorama.bmp"), "NoImplErr", unsupported, Left::Nothing},
      {"an extension after the known one", in_dir("panorama.png.bak"), "NoImplErr", unsupported, Left::Nothing},
      {"an empty path", [](TempDir const&) { return std::string(); }, "NoImplErr", unsupported, Left::Nothing},
      {"pbm", in_dir("panorama.pbm"), "NoImplErr", "P4 (PBM Binary) is not currently implemented", Left::Nothing},
      {"PBM in capitals", in_dir("panorama.PBM"), "NoImplErr", "P4 (PBM Binary) is not currently implemented",
       Left::Nothing},
      {"img", in_dir("panorama.img"), "NoImplErr", pds_create, Left::Nothing},
      {"pds", in_dir("panorama.pds"), "NoImplErr", pds_create, Left::Nothing},
      {"lbl", in_dir("panorama.lbl"), "NoImplErr", pds_create, Left::Nothing},
  };
  struct Driver {
    char const* ext;
    // The exception type for a file that cannot be created, which for PNG differs from the IOErr
    // of a failed write.
    char const* open_type;
    std::string open_failure;  // "%" stands for the reason where the message gives one
    std::string full;          // what a full device gives
  };
  std::string const pnm_full = "DiskImageResourcePBM: failed to write \"{}\": No space left on device";
  // Crosses five drivers with five places, 25 cases on top of the 10 fixed ones. A driver added to
  // this list gets all five places.
  for (Driver const& d :
       {Driver{"png", "ArgumentErr", png_create,
               "DiskImageResourcePNG: failed to write \"{}\": No space left on device"},
        Driver{"jpg", "IOErr", jpeg_create,
               "DiskImageResourceJPEG: failed to write \"{}\": Output file write error --- out of disk space?: "
               "No space left on device"},
        // libtiff writes the header when it creates the file.
        Driver{"tif", "IOErr", tiff_create, tiff_create}, Driver{"pgm", "IOErr", pnm_create("%"), pnm_full},
        Driver{"ppm", "IOErr", pnm_create("%"), pnm_full}}) {
    std::string const name = std::string("panorama.") + d.ext;
    // Where the text has no "%", as for PNG, JPEG and TIFF, the reason is dropped and the message
    // is the same for every place.
    auto because = [&](char const* reason) { return boost::algorithm::replace_all_copy(d.open_failure, "%", reason); };
    cases.push_back({std::string(d.ext) + " a directory", as_directory(name), d.open_type, because("Is a directory"),
                     Left::EmptyDirectory});
    cases.push_back({std::string(d.ext) + " in a missing directory", in_missing_dir(name), d.open_type,
                     because("No such file or directory"), Left::Nothing});
    cases.push_back({std::string(d.ext) + " in a read-only directory", in_read_only_dir(name), d.open_type,
                     because("Permission denied"), Left::Nothing});
    cases.push_back(
        {std::string(d.ext) + " in sysfs", in_sysfs(name), d.open_type, because("Permission denied"), Left::Nothing});
    // This place uses d.full and IOErr for every driver, because the file opens and the failure
    // comes with the data or, for TIFF, with the header.
    cases.push_back({std::string(d.ext) + " on a full device", on_full_device(name), "IOErr", d.full, Left::TheDevice});
  }
  return cases;
}

// Like BadSource, it serves to give the test its parameter type and name.
class BadOutput : public ::testing::TestWithParam<OutputCase> {};

// Prepares the place, tries to write one valid image there, and checks the exception, the progress
// reports, what is on disk and the descriptors before it writes the same image to a path that
// works.
TEST_P(BadOutput, IsRefusedWithItsMessageAndLeavesNoFile) {
  OutputCase const& k = GetParam();
  TempDir dir;
  std::string const path = k.place(dir);
  // An empty path means the place could not be prepared, except in the one case whose subject is
  // the empty path, which has to go on to the write.
  if (path.empty() && k.what != "an empty path") GTEST_SKIP() << "this system cannot show the case";
  // Large enough for several TIFF strips and for more than a stdio buffer.
  ImageView<RGBA> image(300, 40);
  // Red grows with the column and green with the row, from 0 to just under 1, so rows and columns
  // differ and every sample lies in the range that integer formats can hold.
  for (int y = 0; y < image.rows(); ++y)
    for (int x = 0; x < image.cols(); ++x) image(x, y) = RGBA{{x / 300.0f, y / 40.0f, 0.5f, 1.0f}};
  RecordingProgress progress;
  Outcome const got = outcome_of([&] { write_image(path, image, progress); });
  if (std::getenv("SHOW_ERRORS")) std::printf("%-50s %s: %s\n", k.what.c_str(), got.type.c_str(), got.message.c_str());
  EXPECT_EQ(got.type, k.type);
  EXPECT_EQ(got.message, with_path(k.message, path));
  // The end may be reported only once the file is complete. Buffered data can fail as late as the
  // closing of the file, so a driver that reports it before closing would be caught on the full
  // device.
  EXPECT_EQ(progress.finished_count(), 0) << "a failed write reported its end";

  switch (k.left) {
    case Left::Nothing:
      // symlink_status does not follow links, so a dangling link left behind counts as something
      // too. For the empty path there is no place to look at.
      EXPECT_FALSE(!path.empty() && fs::symlink_status(path).type() != fs::file_not_found) << path;
      break;
    case Left::EmptyDirectory:
      // The directory must survive the clean-up that follows a failed write, and nothing may have
      // been written into it.
      EXPECT_TRUE(fs::is_directory(path) && fs::is_empty(path)) << path;
      break;
    case Left::TheDevice:
      // Removing a half-written file is right for a regular file but not here: the link was there
      // before the write and has to stay as it was.
      EXPECT_EQ(fs::read_symlink(path), fs::path("/dev/full")) << path;
      break;
  }
  if (!path.empty()) {
    EXPECT_EQ(open_descriptors(path), 0);
  }
  // The temporary directory's clean-up does not reach /sys. If nothing was made there, which is
  // the expected result, unlink fails and changes nothing.
  if (path.rfind("/sys/", 0) == 0) ::unlink(path.c_str());  // should it ever have been made

  // The same image then goes to a good path of the same kind.
  std::string const ext = fs::path(path).extension().string();
  // The condition lists the extensions that can be written; for the others, such as .pbm, .img or
  // none, there is no good path of the same kind to try.
  if (ext == ".png" || ext == ".jpg" || ext == ".tif" || ext == ".pgm" || ext == ".ppm") {
    // The new file goes into the temporary directory itself and not into the place under test,
    // which may be read-only, missing or a device.
    write_image(dir.file("good" + ext), image);
    ImageView<RGBA> back;
    read_image(back, dir.file("good" + ext));
    // Comparing the width alone holds for every driver in the list, including JPEG, whose pixels
    // come back changed.
    EXPECT_EQ(back.cols(), image.cols());
  }
}

// gtest accepts letters, digits and underscores in a test name and refuses duplicates. "PNG of
// 2^31 - 1 x 2" becomes "PNG_of_2_31___1_x_2". Two descriptions of one suite that differ only in
// punctuation would get the same name and stop the test program.
std::string test_name(std::string const& what) {
  std::string n;
  // The cast is needed because isalnum is undefined for negative values, which a plain char can
  // hold.
  for (char c : what) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Paths, BadOutput, ::testing::ValuesIn(output_cases()),
                         [](::testing::TestParamInfo<OutputCase> const& info) { return test_name(info.param.what); });

}  // namespace
