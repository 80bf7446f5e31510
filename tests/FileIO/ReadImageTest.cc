// Reading files that other encoders wrote (tests/data/fileio), into colour
// images and into scalar (mask) images.
#include "FileIOTestSupport.h"
#include "../support/LogCapture.h"

#include <ik/FileIO/DiskImageResource.h>
#include <ik/FileIO/ReadImage.h>

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <functional>

using namespace ik;
using namespace fileio_test;

namespace {

using RGBA = PixelRGBA<float>;

// One-channel files are compared as RGBA too: the single value is expected in red, green and blue
// alike, with alpha 1.
RGBA grey(double v) { return RGBA{{float(v), float(v), float(v), 1.0f}}; }
RGBA opaque(double r, double g, double b) { return RGBA{{float(r), float(g), float(b), 1.0f}}; }
// Straight colour, as PNG stores it, premultiplied by its alpha.
RGBA premultiplied(double r, double g, double b, double a) {
  return RGBA{{float(r * a), float(g * a), float(b * a), float(a)}};
}
// Used for TIFF and PDS, where alpha does not scale the colour. With r = 0.8 and a = 0.5 the
// expected red stays 0.8, while premultiplied() would give 0.4.
RGBA as_stored(double r, double g, double b, double a) { return RGBA{{float(r), float(g), float(b), float(a)}}; }

// Index i counts pixels along the rows, so in a 4-wide image pixel (2, 1) is i = 6. Channel k = 3
// is alpha.
double m(int i, int k) { return m8()[i][k] / 255.0; }
double m16(int i, int k) {
  // The colour channels share one table of 12 values, each channel starting k entries further on
  // and wrapping round: pixel 11, channel 2 takes g16()[13 % 12], which is entry 1. Alpha has a
  // table of its own.
  int const v = k == 3 ? a16()[i] : g16()[(i + k) % 12];
  return v / 65535.0;
}

// The value of the JPEG masters' quadrant of pixel (c, r), 0 to 255.
double quadrant(std::vector<double> const& q, int c, int r) { return q[(r >= 8) * 2 + (c >= 8)]; }

// One file and what reading it must give. The channels field is the count the file itself holds,
// while expected returns all four RGBA channels whatever that count is.
struct ReadCase {
  char const* file;
  int cols, rows, channels;
  std::function<RGBA(int c, int r)> expected;
  float tolerance;  // JPEG is lossy; elsewhere a few ulps
};

// googletest prints the parameter with this in its messages, so a failing case is named by its
// file rather than shown as raw bytes.
std::ostream& operator<<(std::ostream& os, ReadCase const& c) { return os << c.file; }

class ReadFixture : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadFixture, ReadsEveryPixel) {
  ReadCase const& k = GetParam();
  std::string const path = fixture(k.file);
  // This resource stays open while read_image opens the same path for itself below, and it then
  // serves the window read at the end.
  std::unique_ptr<DiskImageResource> const r = DiskImageResource::open(path);
  EXPECT_EQ(r->cols(), k.cols);
  EXPECT_EQ(r->rows(), k.rows);
  EXPECT_EQ(r->planes(), 1);
  EXPECT_EQ(r->channels(), k.channels);

  // The image starts empty, so its size afterwards comes from read_image alone.
  ImageView<RGBA> image;
  read_image(image, path);
  // The sizes are asserted, not merely expected, because the loops below index the image by the
  // case's cols and rows and would run outside a smaller one.
  ASSERT_EQ(image.cols(), k.cols);
  ASSERT_EQ(image.rows(), k.rows);
  ASSERT_EQ(image.planes(), 1);
  for (int y = 0; y < k.rows; ++y)
    for (int x = 0; x < k.cols; ++x) {
      RGBA const want = k.expected(x, y);
      for (int ch = 0; ch < 4; ++ch) {
        // Tolerance 0 selects the float comparison, which allows 4 ulps. EXPECT_NEAR with 0 would
        // demand exact equality and could fail on rounding alone, as the expected values are
        // computed in double and then narrowed.
        if (k.tolerance > 0)
          EXPECT_NEAR(image(x, y)[ch], want[ch], k.tolerance) << "pixel " << x << "," << y << " channel " << ch;
        else
          EXPECT_FLOAT_EQ(image(x, y)[ch], want[ch]) << "pixel " << x << "," << y << " channel " << ch;
      }
    }

  // A window of the file, read through the resource, is the same.
  if (k.cols > 2 && k.rows > 2) {
    ImageView<RGBA> part(2, 2);
    // The box is origin (1, 1) and size 2x2, so part(0, 0) is image(1, 1) and part(1, 1) is
    // image(2, 2). The comparison is exact even for JPEG, since both reads decode the same data.
    r->read(make_image_buffer(part), BBox2i(1, 1, 2, 2));
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 2; ++x) EXPECT_EQ(part(x, y), image(x + 1, y + 1)) << "window pixel " << x << "," << y;
  }
}

// Three and a half levels of 255, about 0.0137, in the 0 to 1 scale that the images are read in.
float const jpeg_tol = 3.5f / 255;
// The order is top left, top right, bottom left, bottom right. Pixel (9, 3) gives index 0 * 2 + 1,
// so it expects 90.
std::vector<double> const jgrey = {30, 90, 160, 230};
std::vector<std::vector<double>> const jcolour = {{200, 30, 40}, {20, 180, 60}, {128, 128, 128}, {30, 60, 220}};
RGBA jpeg_colour(int c, int r) {
  // The same quadrant index as in quadrant(): pixel (3, 12) gives 1 * 2 + 0, the third colour,
  // which is {128, 128, 128}.
  auto const& q = jcolour[(r >= 8) * 2 + (c >= 8)];
  return opaque(q[0] / 255, q[1] / 255, q[2] / 255);
}

ReadCase const cases[] = {
    // PNG: colour is straight in the file and premultiplied on reading.
    {"png/grey1.png", 4, 3, 1, [](int c, int r) { return grey(pbm_bits()[r * 4 + c]); }, 0},
    {"png/grey2.png", 4, 3, 1,
     [](int c, int r) { return grey(std::vector<int>{0, 1, 2, 3, 3, 2, 1, 0, 1, 1, 2, 2}[r * 4 + c] * 85 / 255.0); }, 0},
    {"png/grey4.png", 4, 3, 1,
     [](int c, int r) {
       // Multiplying by 17 spreads 4-bit samples over 0 to 255, as 15 * 17 = 255; a stored 5
       // becomes 85 / 255, one third. For 2-bit samples the factor is 85, as 3 * 85 = 255.
       return grey(std::vector<int>{0, 5, 10, 15, 1, 2, 3, 4, 14, 13, 12, 11}[r * 4 + c] * 17 / 255.0);
     },
     0},
    {"png/grey8.png", 4, 3, 1, [](int c, int r) { return grey(g8()[r * 4 + c] / 255.0); }, 0},
    {"png/grey16.png", 4, 3, 1, [](int c, int r) { return grey(g16()[r * 4 + c] / 65535.0); }, 0},
    {"png/greya8.png", 4, 3, 2,
     [](int c, int r) {
       double const g = g8()[r * 4 + c] / 255.0;
       return premultiplied(g, g, g, m(r * 4 + c, 3));
     },
     0},
    {"png/rgb8.png", 4, 3, 3, [](int c, int r) { int i = r * 4 + c; return opaque(m(i, 0), m(i, 1), m(i, 2)); }, 0},
    {"png/rgb8_interlaced.png", 4, 3, 3,
     [](int c, int r) { int i = r * 4 + c; return opaque(m(i, 0), m(i, 1), m(i, 2)); }, 0},
    {"png/palette_interlaced.png", 4, 3, 3,
     [](int c, int r) { int i = r * 4 + c; return opaque(m(i, 0), m(i, 1), m(i, 2)); }, 0},
    {"png/rgba8.png", 4, 3, 4,
     [](int c, int r) { int i = r * 4 + c; return premultiplied(m(i, 0), m(i, 1), m(i, 2), m(i, 3)); }, 0},
    {"png/rgba16.png", 4, 3, 4,
     [](int c, int r) { int i = r * 4 + c; return premultiplied(m16(i, 0), m16(i, 1), m16(i, 2), m16(i, 3)); }, 0},
    {"png/palette_trns.png", 4, 3, 4,
     [](int c, int) {
       // Each column shows one palette entry and the rows repeat, so the row is ignored. The last
       // entry is fully transparent, and its colour is therefore zero after premultiplying.
       return std::vector<RGBA>{opaque(1, 0, 0), opaque(0, 1, 0), opaque(0, 0, 1), RGBA{{0, 0, 0, 0}}}[c];
     },
     0},
    // JPEG: flat 8x8 quadrants at quality 100.
    {"jpeg/grey.jpg", 16, 16, 1, [](int c, int r) { return grey(quadrant(jgrey, c, r) / 255); }, jpeg_tol},
    {"jpeg/colour.jpg", 16, 16, 3, jpeg_colour, jpeg_tol},
    {"jpeg/progressive.jpg", 16, 16, 3, jpeg_colour, jpeg_tol},
    // TIFF: colour taken as stored, alpha included.
    {"tiff/grey8.tif", 4, 3, 1, [](int c, int r) { return grey(g8()[r * 4 + c] / 255.0); }, 0},
    {"tiff/grey16_lzw.tif", 4, 3, 1, [](int c, int r) { return grey(g16()[r * 4 + c] / 65535.0); }, 0},
    {"tiff/greyf32.tif", 4, 3, 1, [](int c, int r) { return grey(g8()[r * 4 + c] / 255.0); }, 0},
    {"tiff/rgb8.tif", 4, 3, 3, [](int c, int r) { int i = r * 4 + c; return opaque(m(i, 0), m(i, 1), m(i, 2)); }, 0},
    {"tiff/rgba8_planar.tif", 4, 3, 4,
     [](int c, int r) { int i = r * 4 + c; return as_stored(m(i, 0), m(i, 1), m(i, 2), m(i, 3)); }, 0},
    {"tiff/rgba8_strips.tif", 4, 3, 4,
     [](int c, int r) { int i = r * 4 + c; return as_stored(m(i, 0), m(i, 1), m(i, 2), m(i, 3)); }, 0},
    {"tiff/rgba16_zip.tif", 4, 3, 4,
     [](int c, int r) { int i = r * 4 + c; return as_stored(m16(i, 0), m16(i, 1), m16(i, 2), m16(i, 3)); }, 0},
    {"tiff/rgbaf32_tiled.tif", 4, 3, 4,
     [](int c, int r) { int i = r * 4 + c; return as_stored(m(i, 0), m(i, 1), m(i, 2), m(i, 3)); }, 0},
    {"tiff/rgbaf32_planar_zip.tif", 4, 3, 4,
     [](int c, int r) { int i = r * 4 + c; return as_stored(m(i, 0), m(i, 1), m(i, 2), m(i, 3)); }, 0},
    {"tiff/rgba8_tiled_planar.tif", 4, 3, 4,
     [](int c, int r) { int i = r * 4 + c; return as_stored(m(i, 0), m(i, 1), m(i, 2), m(i, 3)); }, 0},
    // Netpbm, plain and raw, with maximum values 1, 255, 1000 and 65535.
    {"pnm/plain.pbm", 4, 3, 1, [](int c, int r) { return grey(1 - pbm_bits()[r * 4 + c]); }, 0},
    {"pnm/raw.pbm", 10, 3, 1,
     [](int c, int r) { int i = r * 10 + c; return grey((i * 7 + i / 10) % 3 == 0 ? 0 : 1); }, 0},
    {"pnm/plain1000.pgm", 4, 3, 1,
     [](int c, int r) {
       // Samples are divided by the file's own maximum value, 1000 here, not by 255 or 65535: a
       // stored 500 reads as 0.5.
       return grey(std::vector<int>{0, 1, 500, 1000, 999, 2, 3, 250, 750, 10, 100, 0}[r * 4 + c] / 1000.0);
     },
     0},
    {"pnm/raw255.pgm", 4, 3, 1, [](int c, int r) { return grey(g8()[r * 4 + c] / 255.0); }, 0},
    {"pnm/raw65535.pgm", 4, 3, 1, [](int c, int r) { return grey(g16()[r * 4 + c] / 65535.0); }, 0},
    {"pnm/plain.ppm", 4, 3, 3, [](int c, int r) { int i = r * 4 + c; return opaque(m(i, 0), m(i, 1), m(i, 2)); }, 0},
    {"pnm/raw1000.ppm", 4, 3, 3,
     [](int c, int r) {
       int i = r * 4 + c;
       // Multiplying by 65535 and adding 0.5 recovers the 16-bit integer that m16() divided. The
       // integer division by 60 then brings it near the 0 to 1000 range, and min() caps the rest:
       // 30000 gives 500, so 0.5, while 65535 gives 1092, so 1000 and then 1.0.
       auto v = [&](int k) { return std::min(1000, int(m16(i, k) * 65535 + 0.5) / 60) / 1000.0; };
       return opaque(v(0), v(1), v(2));
     },
     0},
    // PDS, attached and detached labels.
    {"pds/attached_u8.img", 4, 3, 1, [](int c, int r) { return grey(g8()[r * 4 + c] / 255.0); }, 0},
    {"pds/attached_ieee.img", 4, 3, 1, [](int c, int r) { return grey(pds_floats()[r * 4 + c]); }, 0},
    {"pds/detached_msb16.lbl", 4, 3, 3,
     [](int c, int r) {
       // Signed 16-bit samples are scaled by 32767. The second and third channels are the first
       // plus 1000 and 2000, so channels read in the wrong order or from the wrong offset show up.
       int const s = pds_shorts()[r * 4 + c];
       return opaque(s / 32767.0, (s + 1000) / 32767.0, (s + 2000) / 32767.0);
     },
     0},
    {"pds/detached_pcreal.lbl", 4, 3, 4,
     [](int c, int r) {
       // Floating-point samples are not scaled. The four channels are distinct multiples of one
       // value, and the fourth goes into alpha without multiplying the colours.
       float const f = pds_floats()[r * 4 + c];
       return as_stored(f, 2 * f, 3 * f, 4 * f);
     },
     0},
};

// No name generator is given, so the tests are numbered by their position in cases; a row inserted
// in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Fixtures, ReadFixture, ::testing::ValuesIn(cases));

TEST(ReadImage, LogsTheFileAndItsSize) {
  // The capture has to exist before read_image runs, or the line would be logged before anything
  // collects it.
  testing_support::LogCapture log("fileio");
  ImageView<RGBA> image;
  std::string const path = fixture("png/rgba8.png");
  read_image(image, path);
  // The whole text is compared, so a second line, or a change of tabs or spacing, fails as well.
  // The size is columns x rows x planes.
  EXPECT_EQ(log.text(), "\tLoading image: " + path + "\t4x3x1  4 channel(s)\n");
}

// Integer samples come back unscaled: a grey of 255 in grey8.png reads as 255.0 here and as 1.0 in
// an RGBA image. The float TIFF already holds fractions, which is why its values alone are divided
// by 255.
TEST(ReadImage, ScalarImagesGetTheStoredValues) {
  struct Case {
    char const* file;
    std::function<float(int)> value;
  };
  Case const scalar_cases[] = {
      {"png/grey8.png", [](int i) { return float(g8()[i]); }},
      {"png/grey16.png", [](int i) { return float(g16()[i]); }},
      {"pnm/raw255.pgm", [](int i) { return float(g8()[i]); }},
      {"pnm/plain1000.pgm",
       [](int i) { return float(std::vector<int>{0, 1, 500, 1000, 999, 2, 3, 250, 750, 10, 100, 0}[i]); }},
      {"pnm/plain.pbm", [](int i) { return float(1 - pbm_bits()[i]); }},
      {"tiff/greyf32.tif", [](int i) { return float(g8()[i] / 255.0); }},
      {"pds/attached_u8.img", [](int i) { return float(g8()[i]); }},
  };
  for (Case const& k : scalar_cases) {
    ImageView<float> mask;
    read_image(mask, fixture(k.file));
    ASSERT_EQ(mask.cols(), 4) << k.file;
    ASSERT_EQ(mask.rows(), 3) << k.file;
    // Index i runs along the rows of the 4x3 image: i = 7 is column 3, row 1.
    for (int i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(mask(i % 4, i / 4), k.value(i)) << k.file << " pixel " << i;
  }
}

// A 2x2 TIFF whose zero is white, of 8 or 16-bit samples, `stored` holding
// the pixels' samples interleaved; planar files keep each sample in a strip
// of its own.
void write_white_is_zero_tiff(std::string const& path, uint16_t bits, uint16_t samples, bool planar,
                              std::vector<int> const& stored) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  // TIFFSetField is variadic, so no prototype converts the argument. The 2u passes the width as
  // the unsigned 32-bit value that libtiff takes from the list.
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 2u);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 2u);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  uint16_t const alpha[] = {EXTRASAMPLE_UNASSALPHA};
  // The second sample is declared to be alpha not multiplied into the grey. A file with one sample
  // has no extra sample to describe.
  if (samples == 2) TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, alpha);
  // One strip covers both rows, so a file has a single strip when interleaved and one for each
  // sample when planar, which is what the count below relies on.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2u);
  int const strips = planar ? samples : 1;
  for (int s = 0; s < strips; ++s) {
    std::vector<uint16_t> wide;
    // Planar strips start at sample s and step by the number of samples. From {0, 255, 200, 128,
    // 255, 0, 55, 64}, strip 0 takes 0, 200, 255, 55 and strip 1 takes 255, 128, 0, 64.
    // Interleaved data is copied in order.
    for (std::size_t i = planar ? s : 0; i < stored.size(); i += planar ? samples : 1) wide.push_back(uint16_t(stored[i]));
    std::vector<uint8_t> narrow(wide.begin(), wide.end());
    void* data = bits == 8 ? static_cast<void*>(narrow.data()) : static_cast<void*>(wide.data());
    // The size is in bytes: 8 samples of 16 bits make 16 bytes, and 8 of 8 bits make 8. libtiff
    // returns -1 on failure.
    ASSERT_GE(TIFFWriteEncodedStrip(tif, s, data, tmsize_t(wide.size() * bits / 8)), 0);
  }
  // Closing writes the TIFF directory, so the file can be read only after this.
  TIFFClose(tif);
}

// White is zero for the grey alone: an alpha sample keeps its meaning, so
// an opaque pixel stays opaque.
TEST(ReadImage, WhiteIsZeroTurnsTheGreyAndNotTheAlpha) {
  struct Case {
    char const* name;
    uint16_t bits, samples;
    bool planar;
    std::vector<int> stored;
    std::vector<RGBA> expected;
  };
  RGBA const clear{{0, 0, 0, 0}};
  // A stored grey of 200 with alpha 128 turns into 255 - 200 = 55 and keeps alpha 128. The colour
  // is expected as 55 / 255, not multiplied by alpha. At 16 bits the grey turns about 65535, so
  // 64535 becomes 1000.
  std::vector<Case> const cases = {
      {"8-bit grey and alpha", 8, 2, false, {0, 255, 200, 128, 255, 0, 55, 64},
       {grey(1), as_stored(55 / 255.0, 55 / 255.0, 55 / 255.0, 128 / 255.0), clear,
        as_stored(200 / 255.0, 200 / 255.0, 200 / 255.0, 64 / 255.0)}},
      {"8-bit grey and alpha, planar", 8, 2, true, {0, 255, 200, 128, 255, 0, 55, 64},
       {grey(1), as_stored(55 / 255.0, 55 / 255.0, 55 / 255.0, 128 / 255.0), clear,
        as_stored(200 / 255.0, 200 / 255.0, 200 / 255.0, 64 / 255.0)}},
      {"16-bit grey and alpha", 16, 2, false, {0, 65535, 64535, 32768, 65535, 0, 1000, 65535},
       {grey(1), as_stored(1000 / 65535.0, 1000 / 65535.0, 1000 / 65535.0, 32768 / 65535.0), clear,
        grey(64535 / 65535.0)}},
      {"8-bit grey", 8, 1, false, {0, 200, 255, 55}, {grey(1), grey(55 / 255.0), grey(0), grey(200 / 255.0)}},
  };
  TempDir dir;
  for (Case const& c : cases) {
    // The cases share one name, each write replacing the file of the case before.
    std::string const path = dir.file("white-is-zero.tif");
    write_white_is_zero_tiff(path, c.bits, c.samples, c.planar, c.stored);
    ImageView<RGBA> image;
    read_image(image, path);
    ASSERT_EQ(image.cols(), 2) << c.name;
    for (int i = 0; i < 4; ++i)
      for (int ch = 0; ch < 4; ++ch)
        EXPECT_FLOAT_EQ(image(i % 2, i / 2)[ch], c.expected[i][ch]) << c.name << ", pixel " << i << ", channel " << ch;
  }
}

TEST(ReadImage, RefusesSeveralChannelsIntoAScalarImage) {
  for (char const* file : {"png/rgba8.png", "png/greya8.png", "jpeg/colour.jpg", "tiff/rgb8.tif", "pnm/plain.ppm",
                           "pds/detached_pcreal.lbl"}) {
    std::string const path = fixture(file);
    // The size and the marker value are set beforehand to show that a refusal changes neither; 2x2
    // differs from the size of every file listed.
    ImageView<float> mask(2, 2);
    mask(0, 0) = 7;
    try {
      read_image(mask, path);
      // This failure does not end the test, so the checks below and the remaining files still run.
      ADD_FAILURE() << file << " was read into a scalar image";
    } catch (ArgumentErr const& e) {
      // The message must name the file by its full path. An exception of a type not derived from
      // ArgumentErr is not caught here and fails the test.
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
    EXPECT_EQ(mask.cols(), 2) << "the image is left as it was";
    EXPECT_EQ(mask(0, 0), 7.0f);
  }
}

TEST(ReadImage, ExtensionsCompareWithoutCase) {
  TempDir dir;
  std::string const upper = dir.file("GREY8.PNG"), tif = dir.file("a.TiFf"), pgm = dir.file("b.PGM");
  // The bytes are copied unchanged, so only the name differs from a fixture that is read elsewhere
  // in these tests.
  write_bytes(upper, read_bytes(fixture("png/grey8.png")));
  write_bytes(tif, read_bytes(fixture("tiff/grey8.tif")));
  write_bytes(pgm, read_bytes(fixture("pnm/raw255.pgm")));
  for (std::string const& path : {upper, tif, pgm}) {
    ImageView<float> mask;
    read_image(mask, path);
    // Pixel (3, 0) is the fourth grey value, which all three files store as 255. It comes back
    // unscaled, as the image is scalar.
    EXPECT_EQ(mask(3, 0), 255.0f) << path;
  }
}

}  // namespace
