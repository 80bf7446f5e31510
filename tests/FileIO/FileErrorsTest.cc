// Failures of the file layer: names no driver takes, files that cannot be
// made or opened, and truncated, corrupt or absurd files. Each is refused
// with an exception of the kit's family, never a crash.
#include "FileIOTestSupport.h"

#include <ik/FileIO/DiskImageResource.h>
#include <ik/FileIO/ReadImage.h>
#include <ik/FileIO/WriteImage.h>

#include <gtest/gtest.h>
#include <tiffio.h>
#include <zlib.h>

#include <boost/filesystem.hpp>

using namespace ik;
using namespace fileio_test;

namespace {

using RGBA = PixelRGBA<float>;

ImageFormat rgba_format(int cols = 4, int rows = 3) { return ImageView<RGBA>(cols, rows).format(); }

// The message of what f throws as E, or a failure.
template <class E, class F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (E const& e) {
    return e.what();
  } catch (std::exception const& e) {
    return std::string("unexpected exception: ") + e.what();
  }
  return "no exception";
}

TEST(FileErrors, NamesWithoutADriverAreRefusedAndNoFileIsMade) {
  TempDir dir;
  boost::filesystem::create_directory(dir.file("dir.png"));
  for (std::string const& name : {dir.file("x.bmp"), dir.file("noext"), dir.file("a.png.bak"), dir.file("dir.png/plain"),
                                 std::string()}) {
    EXPECT_EQ(message_of<NoImplErr>([&] { DiskImageResource::create(name, rgba_format()); }),
              "Unsupported file format: " + name);
    EXPECT_EQ(message_of<NoImplErr>([&] { write_image(name, ImageView<RGBA>(2, 2)); }),
              "Unsupported file format: " + name);
    EXPECT_FALSE(!name.empty() && exists(name)) << name;
    EXPECT_EQ(message_of<NoImplErr>([&] { DiskImageResource::open(name); }), "Unsupported file format: " + name);
  }
}

TEST(FileErrors, PbmAndPdsCreationIsRefusedAndNoFileIsMade) {
  TempDir dir;
  EXPECT_EQ(message_of<NoImplErr>([&] { write_image(dir.file("a.pbm"), ImageView<RGBA>(2, 2)); }),
            "P4 (PBM Binary) is not currently implemented");
  EXPECT_FALSE(exists(dir.file("a.pbm")));
  for (char const* name : {"a.img", "a.pds", "a.LBL"}) {
    EXPECT_EQ(message_of<NoImplErr>([&] { write_image(dir.file(name), ImageView<float>(2, 2)); }),
              "The PDS driver does not yet support creation of PDS files.");
    EXPECT_FALSE(exists(dir.file(name)));
  }
}

TEST(FileErrors, CreatingInAMissingDirectory) {
  TempDir dir;
  std::string const missing = dir.file("no/such/dir/");
  EXPECT_EQ(message_of<ArgumentErr>([&] { DiskImageResource::create(missing + "a.png", rgba_format()); }),
            "DiskImageResourcePNG: Unable to open file " + missing + "a.png.");
  EXPECT_EQ(message_of<IOErr>([&] { DiskImageResource::create(missing + "a.jpg", rgba_format()); }),
            "Failed to open \"" + missing + "a.jpg\" using libJPEG.");
  EXPECT_EQ(message_of<IOErr>([&] { DiskImageResource::create(missing + "a.tif", rgba_format()); }),
            "Failed to create \"" + missing + "a.tif\" using libTIFF.");
  // A PGM or PPM file that cannot be made is a failure too, not silence.
  for (char const* name : {"a.pgm", "a.ppm"}) {
    std::string const m = message_of<IOErr>([&] { DiskImageResource::create(missing + name, rgba_format()); });
    EXPECT_NE(m.find(missing + name), std::string::npos) << m;
  }
}

TEST(FileErrors, MissingFilesAndDirectoriesAsSources) {
  TempDir dir;
  std::string const png = dir.file("missing.png");
  EXPECT_EQ(message_of<ArgumentErr>([&] { DiskImageResource::open(png); }),
            "DiskImageResourcePNG: Unable to open file " + png + ".");
  struct Case {
    char const* ext;
    bool io;  // IOErr, else ArgumentErr
  };
  for (Case const k : {Case{".png", false}, Case{".jpg", false}, Case{".tif", true}, Case{".pgm", false},
                       Case{".ppm", false}, Case{".pbm", false}, Case{".img", false}, Case{".lbl", false}}) {
    for (std::string const& name : {dir.file(std::string("missing") + k.ext), dir.file(std::string("dir") + k.ext)}) {
      if (name.find("/dir.") != std::string::npos) boost::filesystem::create_directory(name);
      ImageView<RGBA> image;
      std::string const m = k.io ? message_of<IOErr>([&] { read_image(image, name); })
                                 : message_of<ArgumentErr>([&] { read_image(image, name); });
      EXPECT_NE(m.find(name), std::string::npos) << m;
    }
  }
}

// Every fixture, cut short: refused with the kit's exceptions.
std::vector<std::string> const all_fixtures = {
    "png/grey1.png", "png/grey16.png", "png/greya8.png", "png/rgb8_interlaced.png", "png/palette_trns.png",
    "png/rgba16.png", "jpeg/grey.jpg", "jpeg/colour.jpg", "jpeg/progressive.jpg", "tiff/grey8.tif",
    "tiff/grey16_lzw.tif", "tiff/rgba8_planar.tif", "tiff/rgba16_zip.tif", "tiff/rgbaf32_tiled.tif",
    "tiff/rgbaf32_planar_zip.tif", "tiff/rgba8_tiled_planar.tif", "pnm/plain.pbm", "pnm/raw.pbm", "pnm/plain1000.pgm", "pnm/raw65535.pgm",
    "pnm/plain.ppm", "pnm/raw1000.ppm", "pds/attached_u8.img", "pds/attached_ieee.img"};

// Losing the last byte breaks every file but a plain Netpbm one (its last
// line break) and a TIFF one (whose last bytes may be padding).
bool last_byte_matters(std::string const& f) {
  return f.find("plain") == std::string::npos && f.find("tiff/") == std::string::npos;
}

TEST(FileErrors, TruncatedFilesAreRefused) {
  TempDir dir;
  for (std::string const& f : all_fixtures) {
    std::string const bytes = read_bytes(fixture(f));
    std::string const cut = dir.file("cut" + boost::filesystem::path(f).extension().string());
    std::size_t const n = bytes.size();
    std::vector<std::size_t> lengths = {0, 1, n / 4, n / 2, 3 * n / 4};
    if (last_byte_matters(f)) lengths.push_back(n - 1);
    for (std::size_t len : lengths) {
      write_bytes(cut, bytes.substr(0, len));
      ImageView<RGBA> image;
      EXPECT_THROW(read_image(image, cut), ik::Exception) << f << " cut to " << len << " of " << n << " bytes";
    }
    // Anywhere else: refused or read, but never anything worse.
    for (std::size_t len = 0; len < n; len += std::max<std::size_t>(1, n / 48)) {
      write_bytes(cut, bytes.substr(0, len));
      ImageView<RGBA> image;
      try {
        read_image(image, cut);
      } catch (ik::Exception const&) {
      }
    }
  }
  // The detached PDS data file cut short.
  std::string const data = read_bytes(fixture("pds/msb16.dat"));
  write_bytes(dir.file("d.lbl"), read_bytes(fixture("pds/detached_msb16.lbl")));
  write_bytes(dir.file("msb16.dat"), data.substr(0, data.size() - 1));
  ImageView<RGBA> image;
  EXPECT_THROW(read_image(image, dir.file("d.lbl")), IOErr);
}

// A copy of a fixture with some bytes replaced.
std::string patched(std::string bytes, std::size_t at, std::string const& with) {
  bytes.replace(at, with.size(), with);
  return bytes;
}

std::string be32(std::uint32_t v) {
  return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// grey8.png with another IHDR size (and its CRC made right again).
std::string png_with_size(std::uint32_t width, std::uint32_t height) {
  std::string d = read_bytes(fixture("png/grey8.png"));
  d = patched(d, 16, be32(width) + be32(height));
  uLong const crc = crc32(0, reinterpret_cast<Bytef const*>(d.data() + 12), 17);
  return patched(d, 29, be32(std::uint32_t(crc)));
}

// colour.jpg with another frame size.
std::string jpeg_with_size(unsigned width, unsigned height) {
  std::string d = read_bytes(fixture("jpeg/colour.jpg"));
  std::size_t const sof = d.find("\xff\xc0");
  return patched(d, sof + 5, std::string{char(height >> 8), char(height), char(width >> 8), char(width)});
}

// grey8.tif with another image size, rewritten through libtiff.
std::string tiff_with_size(TempDir const& dir, std::uint32_t width, std::uint32_t height) {
  std::string const path = dir.file("sized.tif");
  write_bytes(path, read_bytes(fixture("tiff/grey8.tif")));
  TIFFSetWarningHandler(nullptr);
  TIFF* tif = TIFFOpen(path.c_str(), "r+");
  if (!tif) return std::string();
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFRewriteDirectory(tif);
  TIFFClose(tif);
  return read_bytes(path);
}

std::string pds_label(std::string const& image_lines, std::string const& pointer = "^IMAGE = 3") {
  std::string label = "PDS_VERSION_ID = PDS3\nRECORD_BYTES = 256\n" + pointer +
                      "\nOBJECT = IMAGE\n" + image_lines + "\nEND_OBJECT = IMAGE\nEND\n";
  label.resize(512, ' ');
  return label + std::string(64, '\0');
}

TEST(FileErrors, CorruptAndAbsurdFilesAreRefusedBeforeReading) {
  TempDir dir;
  std::string const png = read_bytes(fixture("png/rgba8.png"));
  std::string const jpg = read_bytes(fixture("jpeg/colour.jpg"));
  std::string const tif = read_bytes(fixture("tiff/grey8.tif"));
  struct Case {
    char const* what;
    char const* ext;
    std::string bytes;
  };
  std::size_t const scan = jpg.find("\xff\xda");
  std::vector<Case> const cases = {
      {"PNG with a bad signature", ".png", patched(png, 1, "Q")},
      {"PNG with a broken pixel chunk", ".png", patched(png, png.find("IDAT") + 8, "\x13\x37\x13\x37")},
      {"PNG of width 0", ".png", png_with_size(0, 3)},
      {"PNG far larger than its data", ".png", png_with_size(1000000, 2000)},
      {"PNG wider than libpng allows", ".png", png_with_size(0x7fffffff, 1)},
      {"JPEG with an early end of image", ".jpg", patched(jpg, scan + 14 + (jpg.size() - scan - 16) / 2, "\xff\xd9")},
      {"JPEG of height 0", ".jpg", jpeg_with_size(16, 0)},
      {"JPEG of 65500 x 65500", ".jpg", jpeg_with_size(65500, 65500)},
      {"JPEG far larger than its data", ".jpg", jpeg_with_size(40000, 40000)},
      {"JPEG that is a PNG", ".jpg", png},
      {"TIFF with a bad magic number", ".tif", patched(tif, 2, "\x13\x37")},
      {"TIFF of 50000 x 50000", ".tif", tiff_with_size(dir, 50000, 50000)},
      {"uncompressed TIFF larger than the file", ".tif", tiff_with_size(dir, 4000, 4000)},
      {"TIFF of width 0", ".tif", tiff_with_size(dir, 0, 3)},
      {"PNM with an unknown magic number", ".pgm", "P9\n1 1\n255\n\x01"},
      {"PGM of width 0", ".pgm", "P5\n0 3\n255\n"},
      {"PGM of height 0", ".pgm", "P5\n4 0\n255\n"},
      {"PGM with an absurd size", ".pgm", "P5\n99999999999 1\n255\n\x01"},
      {"PPM over 2^31 pixels", ".ppm", "P6\n46341 46341\n255\n\x01\x02\x03"},
      {"PGM far larger than its data", ".pgm", "P5\n40000 40000\n255\n0123456789"},
      {"PGM with maximum value 0", ".pgm", "P2\n1 1\n0\n0\n"},
      {"PGM with maximum value 70000", ".pgm", "P2\n1 1\n70000\n0\n"},
      {"plain PGM sample above the maximum", ".pgm", "P2\n2 1\n10\n3 11\n"},
      {"plain PGM with words for samples", ".pgm", "P2\n2 1\n10\n3 x\n"},
      {"plain PBM with a 2", ".pbm", "P1\n2 1\n0 2\n"},
      {"raw PGM without whitespace after the header", ".pgm", "P5\n1 1\n255x"},
      {"PDS without END", ".img", "PDS_VERSION_ID = PDS3\nOBJECT = IMAGE\nLINES = 1\n"},
      {"PDS that is not a label", ".img", std::string("\x89PNG\r\n\x1a\n", 8)},
      {"PDS without an image", ".img", "PDS_VERSION_ID = PDS3\nEND\n"},
      {"PDS of 0 lines", ".img",
       pds_label("LINES = 0\nLINE_SAMPLES = 4\nSAMPLE_TYPE = UNSIGNED_INTEGER\nSAMPLE_BITS = 8")},
      {"PDS with an absurd size", ".img",
       pds_label("LINES = 100000\nLINE_SAMPLES = 100000\nSAMPLE_TYPE = UNSIGNED_INTEGER\nSAMPLE_BITS = 8")},
      {"PDS far larger than its data", ".img",
       pds_label("LINES = 40000\nLINE_SAMPLES = 40000\nSAMPLE_TYPE = UNSIGNED_INTEGER\nSAMPLE_BITS = 8")},
      {"PDS with 12-bit samples", ".img",
       pds_label("LINES = 2\nLINE_SAMPLES = 2\nSAMPLE_TYPE = UNSIGNED_INTEGER\nSAMPLE_BITS = 12")},
      {"PDS with five bands", ".img",
       pds_label("LINES = 2\nLINE_SAMPLES = 2\nSAMPLE_TYPE = UNSIGNED_INTEGER\nSAMPLE_BITS = 8\nBANDS = 5")},
      {"PDS pointing out of its directory", ".lbl",
       pds_label("LINES = 2\nLINE_SAMPLES = 2\nSAMPLE_TYPE = UNSIGNED_INTEGER\nSAMPLE_BITS = 8",
                 "^IMAGE = \"../etc/passwd\"")},
      {"PDS pointing at a missing file", ".lbl",
       pds_label("LINES = 2\nLINE_SAMPLES = 2\nSAMPLE_TYPE = UNSIGNED_INTEGER\nSAMPLE_BITS = 8",
                 "^IMAGE = (\"NONE.DAT\", 1)")},
      {"PDS pointing before the file", ".img",
       pds_label("LINES = 2\nLINE_SAMPLES = 2\nSAMPLE_TYPE = UNSIGNED_INTEGER\nSAMPLE_BITS = 8", "^IMAGE = 0")},
  };
  for (Case const& k : cases) {
    ASSERT_FALSE(k.bytes.empty()) << k.what;
    std::string const path = dir.file(std::string("bad") + k.ext);
    write_bytes(path, k.bytes);
    ImageView<RGBA> image;
    try {
      read_image(image, path);
      ADD_FAILURE() << k.what << " was read";
    } catch (ik::Exception const& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << k.what << ": " << e.what();
      if (std::getenv("SHOW_ERRORS")) std::printf("%-45s %s: %s\n", k.what, e.name(), e.what());
    }
    EXPECT_EQ(image.cols(), 0) << k.what;
  }
}

}  // namespace
