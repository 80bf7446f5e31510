// write_image: what lands in each kind of file, and how the writer walks a
// resource block by block.
#include "../support/LogCapture.h"
#include "FileIOTestSupport.h"

#include <ik/FileIO/DiskImageResource.h>
#include <ik/FileIO/PixelConversion.h>
#include <ik/FileIO/ReadImage.h>
#include <ik/FileIO/WriteImage.h>

#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>

using namespace ik;
using namespace fileio_test;
using testing_support::LogCapture;

namespace {

using RGBA = PixelRGBA<float>;

// The worked pixels: premultiplied, one beyond [0, 1], one transparent.
ImageView<RGBA> worked_pixels() {
  // The first pixel is half covered, so its straight colour is 0.25 / 0.5 = 0.5 while the stored
  // premultiplied value is 0.25. Formats that keep straight colour give 127 for it and the others
  // give 63, which is how the tests below tell them apart.
  ImageView<RGBA> image(3, 1);
  image(0, 0) = RGBA{{0.25f, 0.25f, 0.25f, 0.5f}};
  image(1, 0) = RGBA{{1.2f, -0.1f, 0.5f, 1.0f}};
  image(2, 0) = RGBA{{0, 0, 0, 0}};
  return image;
}

// A PNG file's header fields, read straight from its bytes.
struct PngHeader {
  std::uint32_t width = 0, height = 0;
  int depth = 0, color_type = 0, interlace = 0, zlib_level = -1;
};
// Relies on the fixed start of a PNG: an 8-byte signature, then the IHDR chunk's length and type,
// so its data begin at byte 16. The offsets are not checked against the file's size, so the file
// must hold at least 29 bytes.
PngHeader png_header(std::string const& path) {
  std::string const d = read_bytes(path);
  // Each char goes through uint8_t before it is widened. Where char is signed, a byte such as 0x80
  // would otherwise be sign-extended and set all the higher bits of the result.
  auto be32 = [&](std::size_t at) {
    return std::uint32_t(std::uint8_t(d[at])) << 24 | std::uint32_t(std::uint8_t(d[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(d[at + 2])) << 8 | std::uint8_t(d[at + 3]);
  };
  PngHeader h;
  h.width = be32(16);
  h.height = be32(20);
  h.depth = std::uint8_t(d[24]);
  h.color_type = std::uint8_t(d[25]);
  h.interlace = std::uint8_t(d[28]);
  // The four letters of the first IDAT are followed by the zlib stream, whose second byte holds
  // the level in its top two bits; hence idat + 5 and the shift by 6. Without an IDAT the level
  // stays -1, which no real file can give.
  std::size_t const idat = d.find("IDAT");
  if (idat != std::string::npos) h.zlib_level = std::uint8_t(d[idat + 5]) >> 6;  // FLEVEL of the zlib header
  return h;
}

// The samples of a PNG file as libpng's simplified reader gives them:
// straight colour, 8 bits.
std::vector<std::uint8_t> png_samples(std::string const& path, std::uint32_t format) {
  // libpng requires the structure to be zeroed and its version set before the first call.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) throw std::runtime_error(image.message);
  image.format = format;
  // PNG_IMAGE_SIZE works from image.format, so the format has to be set first. It counts tightly
  // packed rows, which matches the row stride of 0 passed to the read.
  std::vector<std::uint8_t> out(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) throw std::runtime_error(image.message);
  return out;
}

// Conversion to 8 bits clamps and then truncates: 0.5 x 255 = 127.5 is stored as 127, 1.2 as 255
// and -0.1 as 0.
TEST(WriteImage, PngStoresStraightEightBitRGBA) {
  TempDir dir;
  std::string const path = dir.file("worked.png");
  write_image(path, worked_pixels());
  PngHeader const h = png_header(path);
  EXPECT_EQ(h.width, 3u);
  EXPECT_EQ(h.height, 1u);
  EXPECT_EQ(h.depth, 8);
  EXPECT_EQ(h.color_type, 6);
  EXPECT_EQ(h.interlace, 0);
  EXPECT_EQ(h.zlib_level, 3);  // the best compression
  EXPECT_EQ(png_samples(path, PNG_FORMAT_RGBA),
            (std::vector<std::uint8_t>{127, 127, 127, 127, 255, 0, 127, 255, 0, 0, 0, 0}));

  ImageView<RGBA> back;
  read_image(back, path);
  float const h127 = 127 / 255.0f;
  // Reading premultiplies again, now from the rounded bytes: 127/255 squared is about 0.248, not
  // the 0.25 that was written. The product is formed in double and rounded once, as the expected
  // value must be to agree.
  EXPECT_FLOAT_EQ(back(0, 0).r(), float(double(h127) * double(h127)));
  EXPECT_FLOAT_EQ(back(0, 0).a(), h127);
  EXPECT_EQ(back(1, 0), (RGBA{{1.0f, 0.0f, h127, 1.0f}}));
  EXPECT_EQ(back(2, 0), (RGBA{{0, 0, 0, 0}}));
}

// The round trip is not the identity for a scalar float image: 1.0 is written as byte 255 and
// comes back as 255.0. Code that reads a mask back has to compare with 255, not 1.
TEST(WriteImage, MaskBecomesEightBitGreyPngAndReadsBackUnscaled) {
  TempDir dir;
  // The name has two dots; the driver must be chosen by the last extension, not by what follows
  // the first dot.
  std::string const path = dir.file("mask.0.png");
  ImageView<float> mask(3, 2);
  mask(1, 0) = 1.0f;
  mask(2, 1) = 1.0f;
  write_image(path, mask);
  PngHeader const h = png_header(path);
  EXPECT_EQ(h.depth, 8);
  EXPECT_EQ(h.color_type, 0);
  EXPECT_EQ(png_samples(path, PNG_FORMAT_GRAY), (std::vector<std::uint8_t>{0, 255, 0, 0, 0, 255}));

  ImageView<float> back;
  read_image(back, path);
  ASSERT_EQ(back.cols(), 3);
  ASSERT_EQ(back.rows(), 2);
  EXPECT_EQ(back(0, 0), 0.0f);
  EXPECT_EQ(back(1, 0), 255.0f);
  EXPECT_EQ(back(2, 1), 255.0f);
}

// PNG allows 2^31 - 1 pixels a side, libpng's default limits only a
// million: a panorama or mask wider or taller than that is written and read
// back like any other.
TEST(WriteImage, PngOfMoreThanAMillionPixelsASideIsWrittenAndReadBack) {
  TempDir dir;
  // Width and height have separate limits in libpng, so each is exceeded in turn. The other side
  // is only 2 pixels, which keeps the float RGBA image at about 32 MB.
  for (Vector2i const size : {Vector2i(1000001, 2), Vector2i(2, 1000001)}) {
    SCOPED_TRACE(::testing::Message() << size.x() << "x" << size.y());
    int const cols = size.x(), rows = size.y();
    ImageView<RGBA> panorama(cols, rows);
    // Only the last pixel of the last row is set. A truncated or shifted row or column would lose
    // it or move it onto its neighbour, which is checked to be zero.
    panorama(cols - 1, rows - 1) = RGBA{{1, 1, 1, 1}};
    ImageView<float> mask(cols, rows);
    mask(cols - 1, rows - 1) = 1.0f;
    write_image(dir.file("panorama.png"), panorama);
    write_image(dir.file("mask.png"), mask);
    EXPECT_EQ(png_header(dir.file("panorama.png")).width, std::uint32_t(cols));
    EXPECT_EQ(png_header(dir.file("panorama.png")).height, std::uint32_t(rows));

    ImageView<RGBA> panorama_back;
    read_image(panorama_back, dir.file("panorama.png"));
    ASSERT_EQ(panorama_back.cols(), cols);
    ASSERT_EQ(panorama_back.rows(), rows);
    EXPECT_EQ(panorama_back(cols - 1, rows - 1), (RGBA{{1, 1, 1, 1}}));
    EXPECT_EQ(panorama_back(cols - 2, rows - 1), (RGBA{{0, 0, 0, 0}}));
    ImageView<float> mask_back;
    read_image(mask_back, dir.file("mask.png"));
    ASSERT_EQ(mask_back.cols(), cols);
    ASSERT_EQ(mask_back.rows(), rows);
    EXPECT_EQ(mask_back(cols - 1, rows - 1), 255.0f);
    EXPECT_EQ(mask_back(0, 0), 0.0f);
  }
}

TEST(WriteImage, PpmAndPgmStoreRawPremultipliedColour) {
  TempDir dir;
  write_image(dir.file("worked.ppm"), worked_pixels());
  write_image(dir.file("worked.pgm"), worked_pixels());
  // The lengths are given because the pixels contain zero bytes, which would end a plain C string:
  // 11 header bytes plus 9 samples make 20, and 11 plus 3 make 14.
  EXPECT_EQ(read_bytes(dir.file("worked.ppm")), std::string("P6\n3 1\n255\n\x3f\x3f\x3f\xff\x00\x7f\0\0\0", 20));
  // The second grey, 0x7f, equals the mean of the clamped channels, (1 + 0 + 0.5) / 3 = 0.5. The
  // mean of the raw 1.2, -0.1 and 0.5 would give about 136 instead.
  EXPECT_EQ(read_bytes(dir.file("worked.pgm")), std::string("P5\n3 1\n255\n\x3f\x7f\0", 14));

  ImageView<RGBA> back;
  read_image(back, dir.file("worked.ppm"));
  // The file has no alpha, so a pixel read into RGBA is opaque.
  EXPECT_EQ(back(1, 0), (RGBA{{1.0f, 0.0f, 127 / 255.0f, 1.0f}}));
}

TEST(WriteImage, JpegIsGivenPremultipliedRGB) {
  TempDir dir;
  // The requested format is float RGBA; the resource answers with the format it will really store,
  // and that is the one the pixels must be converted to.
  ImageFormat fmt = worked_pixels().format();
  std::unique_ptr<DiskImageResource> r = DiskImageResource::create(dir.file("worked.jpg"), fmt);
  ImageFormat const file = r->format();
  EXPECT_EQ(file.pixel_format, PIXEL_RGB);
  EXPECT_EQ(file.channel_type, CHANNEL_UINT8);
  EXPECT_EQ(r->channels(), 3);
  // What the driver hands the encoder: the file's format, converted to.
  std::vector<std::uint8_t> given(9);
  convert(ImageBuffer::packed(given.data(), file), make_image_buffer(worked_pixels()), true);
  // Alpha is dropped without dividing by it: the half-covered pixel gives 0.25 x 255 = 63, where
  // straight colour would give 127.
  EXPECT_EQ(given, (std::vector<std::uint8_t>{63, 63, 63, 255, 0, 127, 0, 0, 0}));
  r.reset();

  // And through the codec: a flat image comes back all but exactly.
  ImageView<RGBA> flat(16, 16);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) flat(x, y) = RGBA{{0.25f, 0.25f, 0.25f, 0.5f}};
  write_image(dir.file("flat.jpg"), flat);
  ImageView<RGBA> back;
  read_image(back, dir.file("flat.jpg"));
  // JPEG is lossy even for a flat image, so the value may be off by one level; 1.5 levels allows
  // that and still rules out the straight colour's 127.
  EXPECT_NEAR(back(7, 9).r(), 63 / 255.0f, 1.5f / 255);
  EXPECT_EQ(back(7, 9).a(), 1.0f);
}

TEST(WriteImage, TiffStoresFloatSamplesUnchangedWithItsTags) {
  TempDir dir;
  std::string const path = dir.file("worked.tif");
  write_image(path, worked_pixels());

  TIFF* tif = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  std::uint32_t width = 0, height = 0, rows_per_strip = 0;
  std::uint16_t bits = 0, format = 0, spp = 0, photometric = 0, planar = 0, unit = 0, compression = 0;
  float xres = 0, yres = 0;
  std::uint16_t extra_count = 0;
  std::uint16_t* extra = nullptr;
  EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width));
  EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height));
  EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits));
  EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_SAMPLEFORMAT, &format));
  EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &spp));
  EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric));
  EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_PLANARCONFIG, &planar));
  EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres));
  EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres));
  EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, &unit));
  EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip));
  // Four samples are stored under an RGB photometric with no tag saying what the fourth one means,
  // so other readers are not told that it is alpha.
  EXPECT_FALSE(TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra));
  // The defaulted getter also answers when the tag is absent from the file, so this call fills in
  // a value either way.
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  EXPECT_EQ(width, 3u);
  EXPECT_EQ(height, 1u);
  EXPECT_EQ(bits, 32);
  EXPECT_EQ(format, SAMPLEFORMAT_IEEEFP);
  EXPECT_EQ(spp, 4);
  EXPECT_EQ(photometric, PHOTOMETRIC_RGB);
  EXPECT_EQ(planar, PLANARCONFIG_CONTIG);
  EXPECT_EQ(xres, 70.0f);
  EXPECT_EQ(yres, 70.0f);
  EXPECT_EQ(unit, RESUNIT_INCH);
  EXPECT_EQ(compression, COMPRESSION_NONE);
  // Three pixels of 16 bytes make 48, and 8192 / 48 is 170 in whole rows. The tag keeps this
  // number although the image has a single row.
  EXPECT_EQ(rows_per_strip, 8192u / 48u);  // libtiff's proposal for 48-byte scanlines
  std::vector<float> line(12);
  ASSERT_EQ(TIFFReadScanline(tif, line.data(), 0, 0), 1);
  TIFFClose(tif);
  // Float samples are neither clamped nor divided by alpha, so 1.2 and -0.1 survive and the
  // comparison can be exact.
  EXPECT_EQ(line, (std::vector<float>{0.25f, 0.25f, 0.25f, 0.5f, 1.2f, -0.1f, 0.5f, 1.0f, 0, 0, 0, 0}));

  ImageView<RGBA> back;
  read_image(back, path);
  EXPECT_EQ(back(1, 0), (RGBA{{1.2f, -0.1f, 0.5f, 1.0f}}));
}

// Classic TIFF addresses its file with 32-bit offsets. An image beyond
// them is refused when the file is to be created, before a pixel is made,
// and no file is left; the largest that fits is still created. Nothing is
// written here but the headers.
TEST(WriteImage, TiffBeyondClassicTiffsFourGibibytesIsRefusedBeforeTheFileIsMade) {
  struct Case {
    int cols, rows;
    PixelFormatEnum pixels;
    ChannelTypeEnum channel;
    char const* refusal;  // after "...: cannot create "P": "; null where the file fits
  };
  char const* const beyond = "; classic TIFF holds at most 4294967295.";
  // The expected sizes are the pixels, plus 8 bytes a strip for its offset and byte count, plus a
  // small fixed part. For 16384x16384 that is 4294967296 + 16384 x 8 + 214 = 4295098582. At 512
  // columns a row fills 8192 bytes and is again one strip, so 523776 rows come to 4294963414 and
  // just fit, while one more row, 8200 bytes, would not.
  for (Case const& c : {
           // The composite's float RGBA, 16 bytes a pixel, one row a strip.
           Case{16384, 16385, PIXEL_RGBA, CHANNEL_FLOAT32,
                "a 16384x16385 image of 16-byte pixels needs a TIFF file of 4295360734 bytes"},
           Case{16384, 16384, PIXEL_RGBA, CHANNEL_FLOAT32,
                "a 16384x16384 image of 16-byte pixels needs a TIFF file of 4295098582 bytes"},
           Case{16384, 16383, PIXEL_RGBA, CHANNEL_FLOAT32, nullptr},
           // The pixels alone fit; with each strip's offset and byte count they do not.
           Case{512, 524287, PIXEL_RGBA, CHANNEL_FLOAT32,
                "a 512x524287 image of 16-byte pixels needs a TIFF file of 4299153614 bytes"},
           Case{512, 523776, PIXEL_RGBA, CHANNEL_FLOAT32, nullptr},
           // Bytes a pixel as the file stores them: 8-bit grey stays 8-bit.
           Case{65536, 65536, PIXEL_GRAY, CHANNEL_UINT8,
                "a 65536x65536 image of 1-byte pixels needs a TIFF file of 4295491782 bytes"},
           // Counted past 64 bits, where 16 x 2^60 would wrap to nothing.
           Case{1 << 30, 1 << 30, PIXEL_RGBA, CHANNEL_FLOAT32,
                "a 1073741824x1073741824 image of 16-byte pixels needs a TIFF file of more than "
                "18446744073709551615 bytes"},
       }) {
    SCOPED_TRACE(::testing::Message() << c.cols << "x" << c.rows);
    // A new directory for each case, so that the existence checks below cannot see a file left by
    // the case before.
    TempDir dir;
    std::string const path = dir.file("pano.tif");
    ImageFormat fmt;
    fmt.cols = c.cols;
    fmt.rows = c.rows;
    fmt.planes = 1;
    fmt.pixel_format = c.pixels;
    fmt.channel_type = c.channel;
    if (!c.refusal) {
      // The resource is a temporary and is destroyed at the end of this statement, so the file is
      // already closed when its existence is checked. Strips span the full width, hence the
      // block's x equals the columns.
      EXPECT_EQ(DiskImageResource::create(path, fmt)->block_size().x(), c.cols);
      EXPECT_TRUE(exists(path));
      continue;
    }
    try {
      DiskImageResource::create(path, fmt);
      // ADD_FAILURE records the failure without throwing, so the check that no file was left still
      // runs.
      ADD_FAILURE() << "created";
    } catch (ArgumentErr const& e) {
      EXPECT_EQ(e.what(), "DiskImageResourceTIFF: cannot create \"" + path + "\": " + c.refusal + beyond);
    }
    EXPECT_FALSE(exists(path));
  }
}

// The three worked cases of the writer's walk.
TEST(WriteImage, PngIsOneBlock) {
  TempDir dir;
  std::string const path = dir.file("pano.png");
  CountingView view(1000, 700);
  RecordingProgress progress;
  LogCapture log("fileio");
  write_image(path, view, progress);
  EXPECT_EQ(view.boxes(), (std::vector<BBox2i>{BBox2i(0, 0, 1000, 700)}));
  // One report comes at the start and one before each block, so a single block gives two zeros.
  // 1.0 is never reported here; the end shows only in the finished count.
  EXPECT_EQ(progress.reports(), (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(progress.finished_count(), 1);
  // The bracketed pairs differ in order: the position is column then row, but the image size is
  // rows then columns, so 1000x700 appears as [700 1000].
  EXPECT_EQ(log.text(), "\tSaving image: " + path +
                            "\t1000x700x1  4 channel(s)\n"
                            "ImageIO writing block at [0 0]/[700 1000]    size = 1000 x 700\n");
  ImageView<RGBA> back;
  read_image(back, path);
  EXPECT_EQ(back(999, 699), (RGBA{{254 / 255.0f, 178 / 255.0f, 63 / 255.0f, 1.0f}}));
}

// The extension is matched without regard to case. The warning falls in the middle of the line
// because the path is logged before the driver is created and the dimensions after, by which time
// the channel count is already 3.
TEST(WriteImage, UpperCaseJpgDropsAlphaBetweenTheTwoMessages) {
  TempDir dir;
  std::string const path = dir.file("PANO.JPG");
  CountingView view(1000, 700);
  LogCapture log("fileio");
  write_image(path, view);
  EXPECT_EQ(view.boxes().size(), 1u);
  EXPECT_EQ(log.text(), "\tSaving image: " + path +
                            "\tDiskImageResourceJPEG: Warning. alpha channel removed.  "
                            "1000x700x1  3 channel(s)\n"
                            "ImageIO writing block at [0 0]/[700 1000]    size = 1000 x 700\n");
  // These three bytes open a JPEG stream, so they show that the codec was really chosen and not
  // just the name kept.
  EXPECT_EQ(read_bytes(path).substr(0, 3), "\xff\xd8\xff");
}

TEST(WriteImage, TiffIsWrittenStripByStrip) {
  TempDir dir;
  std::string const path = dir.file("pano.tif");
  CountingView view(100, 12);
  // 100 float RGBA pixels are 1600 bytes a row: libtiff proposes 5 rows.
  EXPECT_EQ(DiskImageResource::create(dir.file("probe.tif"), view.format())->block_size(), Vector2i(100, 5));

  RecordingProgress progress;
  LogCapture log("fileio");
  write_image(path, view, progress);
  // The boxes are given as x, y, width and height. Twelve rows in strips of 5 leave 2 for the last
  // box, which is clipped to the image.
  EXPECT_EQ(view.boxes(), (std::vector<BBox2i>{BBox2i(0, 0, 100, 5), BBox2i(0, 5, 100, 5), BBox2i(0, 10, 100, 2)}));
  // The fractions are computed in float and then widened, so a third appears as 0.3333333432674408
  // and not as the nearest double.
  EXPECT_EQ(progress.reports(), (std::vector<double>{0.0, 0.0, 0.3333333432674408, 0.6666666865348816}));
  EXPECT_EQ(progress.finished_count(), 1);
  // The size in the message is the nominal block size: the last line still says 100 x 5 although
  // only 2 rows are written.
  EXPECT_EQ(log.text(), "\tSaving image: " + path +
                            "\t100x12x1  4 channel(s)\n"
                            "ImageIO writing block at [0 0]/[12 100]    size = 100 x 5\n"
                            "ImageIO writing block at [0 5]/[12 100]    size = 100 x 5\n"
                            "ImageIO writing block at [0 10]/[12 100]    size = 100 x 5\n");
  ImageView<RGBA> back;
  read_image(back, path);
  ASSERT_EQ(back.rows(), 12);
  // Steps of 33 visit columns 0, 33, 66 and 99, so both edges of each row are compared. Equality
  // is exact because TIFF stores the floats unchanged.
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 100; x += 33) EXPECT_EQ(back(x, y), view(x, y)) << x << "," << y;
}

// A resource that records what the writer hands it.
class FakeResource : public ImageResource {
public:
  FakeResource(int cols, int rows, Vector2i block) : m_block(block) {
    m_format.cols = cols;
    m_format.rows = rows;
    m_format.planes = 1;
    m_format.pixel_format = PIXEL_RGBA;
    m_format.channel_type = CHANNEL_FLOAT32;
  }
  ImageFormat format() const override { return m_format; }
  Vector2i block_size() const override { return m_block; }
  // The writer has no reason to read from its target; if it did, this would fail the test.
  void read(ImageBuffer const&, BBox2i const&) const override { throw std::logic_error("not read"); }
  void write(ImageBuffer const& src, BBox2i const& box) override {
    boxes.push_back(box);
    buffers.push_back(src);
    // A recorded buffer holds only a pointer to the block's pixels, which need not outlive this
    // call. The first pixel is therefore copied now, and later checks use only the strides and
    // format. The cast relies on the pixels arriving as float RGBA.
    first_pixels.push_back(*static_cast<RGBA const*>(src.data));
  }
  std::vector<BBox2i> boxes;
  std::vector<ImageBuffer> buffers;
  std::vector<RGBA> first_pixels;

private:
  ImageFormat m_format;
  Vector2i m_block;
};

// Blocks of 40x5 on a 100x12 image form 3 columns and 3 rows. The last column is 20 wide and the
// last row 2 high, so both kinds of clipping occur, and together in the ninth block.
TEST(WriteImage, ResourceFormWalksRowsOfBlocksFromTheTopLeft) {
  FakeResource resource(100, 12, Vector2i(40, 5));
  CountingView view(100, 12);
  RecordingProgress progress;
  LogCapture log("fileio");
  write_image(resource, view, progress);

  std::vector<BBox2i> expected;
  std::vector<double> reports = {0.0};
  for (int y = 0; y < 12; y += 5)
    for (int x = 0; x < 100; x += 40) {
      expected.push_back(BBox2i(Vector2i(x, y), Vector2i(std::min(x + 40, 100), std::min(y + 5, 12))));
      // Repeats the writer's arithmetic in float, since the reports are compared exactly. The
      // block at (40, 5) is in row 1, column 1, so its report is (1 x 3 + 1) / 9, the share of
      // blocks done before it.
      reports.push_back(double(((float)((y / 5) * 3) + (float)(x / 40)) / (float)9));
    }
  EXPECT_EQ(resource.boxes, expected);
  EXPECT_EQ(view.boxes(), expected);  // each block rasterized exactly once, in file order
  EXPECT_EQ(progress.reports(), reports);
  EXPECT_EQ(progress.finished_count(), 1);
  ASSERT_EQ(log.lines().size(), 9u);
  EXPECT_EQ(log.lines()[4], "ImageIO writing block at [40 5]/[12 100]    size = 40 x 5");
  EXPECT_EQ(log.lines()[8], "ImageIO writing block at [80 10]/[12 100]    size = 40 x 5");

  // Each block arrives as an image of its own: 16-byte pixels, packed rows.
  for (std::size_t i = 0; i < resource.buffers.size(); ++i) {
    ImageBuffer const& b = resource.buffers[i];
    EXPECT_EQ(b.cols(), expected[i].width());
    EXPECT_EQ(b.rows(), expected[i].height());
    EXPECT_EQ(b.planes(), 1);
    EXPECT_EQ(b.format.pixel_format, PIXEL_RGBA);
    EXPECT_EQ(b.format.channel_type, CHANNEL_FLOAT32);
    EXPECT_TRUE(b.format.premultiplied);
    EXPECT_EQ(b.cstride, 16);
    // The strides follow the clipped block, not the nominal one: the last block is 20x2, so its
    // rows are 320 bytes apart and its plane takes 640.
    EXPECT_EQ(b.rstride, 16 * b.cols());
    EXPECT_EQ(b.pstride, 16 * b.cols() * b.rows());
    // Comparing with the view at the box's corner shows that the buffer starts at the block's own
    // origin and not at the image's.
    EXPECT_EQ(resource.first_pixels[i], view(expected[i].min().x(), expected[i].min().y()));
  }
}

TEST(WriteImage, EmptyImageIsRefusedBeforeAnyProgress) {
  FakeResource resource(0, 5, Vector2i(1, 1));
  RecordingProgress progress;
  try {
    write_image(resource, CountingView(0, 5), progress);
    ADD_FAILURE() << "an empty image was written";
  } catch (ArgumentErr const& e) {
    EXPECT_STREQ(e.what(), "write_image: cannot write an empty image to a resource");
  }
  // Not even the initial 0.0 is reported, so the size check has to come before the walk starts.
  EXPECT_TRUE(progress.reports().empty());
  EXPECT_TRUE(resource.boxes.empty());
}

// Blocks beyond any machine's memory: refused before the block is
// allocated or blended, with the block's size in pixels and bytes (counted
// past 64 bits where they need to be).
TEST(WriteImage, ABlockBeyondMemoryIsRefusedBeforeItIsAllocated) {
  struct Case {
    int cols, rows;
    Vector2i block;
    char const* message;
  };
  int const max = 2147483647;
  for (Case const& c : {
           // The byte count is 2147483647 squared times 16, about four times 2^64, so 64-bit
           // arithmetic would wrap and report a much smaller need.
           Case{max, max, Vector2i(max, max), "write_image: a block of 2147483647x2147483647 pixels needs "
                                              "73786976226118729744 bytes"},
           Case{max, 10, Vector2i(max, 4), "write_image: a block of 2147483647x4 pixels needs 137438953408 bytes"},
       }) {
    // The fake resource keeps only the dimensions, so an image of this size costs nothing until
    // the writer tries to allocate a block.
    FakeResource resource(c.cols, c.rows, c.block);
    CountingView view(c.cols, c.rows);
    RecordingProgress progress;
    try {
      write_image(resource, view, progress);
      ADD_FAILURE() << c.message;
    } catch (ArgumentErr const& e) {
      EXPECT_EQ(e.what(), std::string(c.message) + ", more than the " + std::to_string(memory_limit()) +
                              " bytes of memory this process can have.");
    }
    EXPECT_TRUE(view.boxes().empty());
    EXPECT_TRUE(resource.boxes.empty());
    // The second zero belongs to the first block: the refusal comes inside the walk, after that
    // block's report but before its pixels are made.
    EXPECT_EQ(progress.reports(), (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(progress.finished_count(), 0);
  }
}

TEST(WriteImage, AbortFromTheStartBlendsNothingAndClosesTheFile) {
  TempDir dir;
  std::string const path = dir.file("aborted.png");
  CountingView view(50, 40);
  RecordingProgress progress(true);
  LogCapture log("fileio");
  try {
    write_image(path, view, progress);
    ADD_FAILURE() << "no abort";
  } catch (Aborted const& e) {
    EXPECT_STREQ(e.what(), "Aborted by ProgressCallback");
  }
  // Only the starting report is made. The block's log line is still written, so the writer logs a
  // block first, then looks for an abort, and only then reports and blends.
  EXPECT_EQ(progress.reports(), (std::vector<double>{0.0}));
  EXPECT_EQ(progress.finished_count(), 0);
  EXPECT_TRUE(view.boxes().empty());
  EXPECT_NE(log.text().find("ImageIO writing block at [0 0]/[40 50]    size = 50 x 40\n"), std::string::npos)
      << log.text();
  // An aborted write leaves its file behind; what must be released is the descriptor, which has to
  // be closed while the exception unwinds.
  EXPECT_TRUE(exists(path));
  EXPECT_EQ(open_descriptors(path), 0);
}

// A view whose second block fails, as a compositor's blending may.
struct FailingView : ImageViewBase<FailingView> {
  using pixel_type = RGBA;
  using prerasterize_type = RampPixels;
  // Shared through a pointer so that copies of the view count together, and so that the const
  // prerasterize can still increment it.
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  int cols() const { return 100; }
  int rows() const { return 12; }
  int planes() const { return 1; }
  RGBA operator()(int, int, int = 0) const { return RGBA(); }
  // Runs once for each block, which makes the count a block number. The first block succeeds, so
  // the failure strikes when part of the file is already written.
  RampPixels prerasterize(BBox2i const&) const {
    if (++*calls == 2) ik_throw(IOErr() << "the block failed");
    RampPixels p;
    p.c = 100, p.r = 12;
    return p;
  }
  template <class DestT>
  void rasterize(DestT const& dest, BBox2i const& box) const {
    // The qualification is needed: inside the class the plain name finds this member template and
    // hides the library function.
    ik::rasterize(*this, dest, box);
  }
};

TEST(WriteImage, AFailingBlockPropagatesAndClosesTheFile) {
  TempDir dir;
  // TIFF is used because it is written in strips: 100 float RGBA pixels a row give 5 rows a strip,
  // so there is a second block to fail. A PNG would be a single block.
  std::string const path = dir.file("failed.tif");
  RecordingProgress progress;
  EXPECT_THROW(write_image(path, FailingView(), progress), IOErr);
  EXPECT_EQ(progress.finished_count(), 0);
  EXPECT_EQ(open_descriptors(path), 0);
}

TEST(WriteImage, StarInThePathNamesPlaneFiles) {
  TempDir dir;
  // One plane: the name as it is, "*" included.
  write_image(dir.file("pano*.png"), CountingView(8, 4));
  EXPECT_TRUE(exists(dir.file("pano*.png")));

  // Several planes: one file per plane, the last "*" replaced.
  ImageView<float> planes(4, 2, 2);
  planes(0, 0, 0) = 1.0f;
  planes(1, 0, 1) = 1.0f;
  write_image(dir.file("a*b*.pgm"), planes);
  EXPECT_EQ(read_bytes(dir.file("a*b0.pgm")), std::string("P5\n4 2\n255\n\xff") + std::string(7, '\0'));
  // The explicit length of 13 keeps the zero pixel that follows the 11 header bytes; with 6 more
  // zeros that makes the 4x2 plane's 8 pixels.
  EXPECT_EQ(read_bytes(dir.file("a*b1.pgm")), std::string("P5\n4 2\n255\n\0\xff", 13) + std::string(6, '\0'));
  EXPECT_FALSE(exists(dir.file("a*b*.pgm")));

  // Without "*" only plane 0 is written.
  write_image(dir.file("plane0.pgm"), planes);
  // Plane 0 alone must give the same bytes as the first of the per-plane files, with no sign of
  // the other plane.
  EXPECT_EQ(read_bytes(dir.file("plane0.pgm")), read_bytes(dir.file("a*b0.pgm")));
}

TEST(WriteImage, WholeImageDriversRefuseOtherBlocks) {
  TempDir dir;
  for (char const* name : {"a.png", "a.jpg", "a.ppm", "a.pgm"}) {
    ImageView<RGBA> block(2, 2);
    ImageFormat fmt = block.format();
    // Widening the format to 4 columns makes the 2x2 block a partial one, while the resource
    // expects the whole 4x2 image.
    fmt.cols = 4;
    std::unique_ptr<DiskImageResource> r = DiskImageResource::create(dir.file(name), fmt);
    EXPECT_EQ(r->block_size(), Vector2i(4, 2)) << name;
    EXPECT_THROW(r->write(make_image_buffer(block), BBox2i(0, 0, 2, 2)), LogicErr) << name;
    ImageView<RGBA> whole(4, 2);
    // The refused block must leave the resource usable, so the whole image is still accepted. It
    // is accepted only once: the same write again is an error.
    r->write(make_image_buffer(whole), BBox2i(0, 0, 4, 2));
    EXPECT_THROW(r->write(make_image_buffer(whole), BBox2i(0, 0, 4, 2)), LogicErr) << name;
  }
  // TIFF takes whole rows in order.
  ImageView<RGBA> rows(4, 1);
  std::unique_ptr<DiskImageResource> tif = DiskImageResource::create(dir.file("a.tif"), ImageView<RGBA>(4, 3).format());
  // Row 1 is offered before row 0 and refused. Row 0 alone is then accepted, though it is less
  // than a full strip, and the last call has the right row but only 2 of the 4 columns.
  EXPECT_THROW(tif->write(make_image_buffer(rows), BBox2i(0, 1, 4, 1)), LogicErr);
  tif->write(make_image_buffer(rows), BBox2i(0, 0, 4, 1));
  EXPECT_THROW(tif->write(make_image_buffer(ImageView<RGBA>(2, 1)), BBox2i(0, 1, 2, 1)), LogicErr);
}

}  // namespace
