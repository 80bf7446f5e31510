// The conversion between file pixels and the kit's pixels, on its own.
#include <ik/FileIO/PixelConversion.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

using namespace ik;

namespace {

using RGBA = PixelRGBA<float>;

ImageFormat file_format(int cols, PixelFormatEnum pf, ChannelTypeEnum ct, bool premultiplied) {
  ImageFormat f;
  f.cols = cols;
  f.rows = 1;
  f.planes = 1;
  f.pixel_format = pf;
  f.channel_type = ct;
  f.premultiplied = premultiplied;
  return f;
}

// Converts a row of kit pixels into bytes of the given file layout.
std::vector<std::uint8_t> to_file(std::vector<RGBA> const& pixels, PixelFormatEnum pf, bool premultiplied) {
  ImageView<RGBA> image(int(pixels.size()), 1);
  for (std::size_t i = 0; i < pixels.size(); ++i) image(int(i), 0) = pixels[i];
  ImageFormat const f = file_format(image.cols(), pf, CHANNEL_UINT8, premultiplied);
  std::vector<std::uint8_t> out(pixels.size() * f.channels());
  convert(ImageBuffer::packed(out.data(), f), make_image_buffer(image), true);
  return out;
}

float const kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(PixelConversion, WritingEightBitsClampsTruncatesAndDividesAlpha) {
  std::vector<RGBA> const pixels = {RGBA{{0.25f, 0.25f, 0.25f, 0.5f}}, RGBA{{1.2f, -0.1f, 0.5f, 1.0f}},
                                    RGBA{{0, 0, 0, 0}}, RGBA{{kNaN, 0.999f, 1.0f, 1.0f}}};
  // Straight alpha (PNG): colour divided by alpha first; 0 / 0 is NaN, stored 0.
  EXPECT_EQ(to_file(pixels, PIXEL_RGBA, false),
            (std::vector<std::uint8_t>{127, 127, 127, 127, 255, 0, 127, 255, 0, 0, 0, 0, 0, 254, 255, 255}));
  // No alpha (JPEG, PPM): the premultiplied colour as it is.
  EXPECT_EQ(to_file(pixels, PIXEL_RGB, true),
            (std::vector<std::uint8_t>{63, 63, 63, 255, 0, 127, 0, 0, 0, 0, 254, 255}));
  // Grey (PGM): the mean of the three 8-bit values, rounded down.
  EXPECT_EQ(to_file(pixels, PIXEL_GRAY, true), (std::vector<std::uint8_t>{63, 127, 0, 169}));
  EXPECT_EQ(to_file({RGBA{{1.0f, 0.0f, 0.004f, 1.0f}}}, PIXEL_GRAY, true), (std::vector<std::uint8_t>{85}));
}

TEST(PixelConversion, FloatToFloatIsUnchanged) {
  std::vector<RGBA> const pixels = {RGBA{{1.2f, -0.1f, 0.5f, 1.0f}}, RGBA{{0.25f, 0.25f, 0.25f, 0.5f}}};
  ImageView<RGBA> image(2, 1);
  image(0, 0) = pixels[0];
  image(1, 0) = pixels[1];
  std::vector<float> out(8);
  convert(ImageBuffer::packed(out.data(), file_format(2, PIXEL_RGBA, CHANNEL_FLOAT32, true)),
          make_image_buffer(image), true);
  EXPECT_EQ(out, (std::vector<float>{1.2f, -0.1f, 0.5f, 1.0f, 0.25f, 0.25f, 0.25f, 0.5f}));
}

TEST(PixelConversion, ReadingScalesGreyAndPremultipliesStraightAlpha) {
  ImageView<RGBA> image(2, 1);
  // Grey with alpha, straight: colour multiplied by alpha, grey into R, G and B.
  std::uint8_t ga[] = {255, 128, 51, 255};
  convert(make_image_buffer(image), ImageBuffer::packed(ga, file_format(2, PIXEL_GRAYA, CHANNEL_UINT8, false)),
          true);
  float const half = 128 / 255.0f;
  EXPECT_FLOAT_EQ(image(0, 0).r(), half);
  EXPECT_FLOAT_EQ(image(0, 0).b(), half);
  EXPECT_FLOAT_EQ(image(0, 0).a(), half);
  EXPECT_FLOAT_EQ(image(1, 0).g(), 0.2f);
  EXPECT_FLOAT_EQ(image(1, 0).a(), 1.0f);

  // 16-bit RGB, colour taken as it is and alpha 1.
  std::uint16_t rgb[] = {65535, 0, 4660, 1, 32768, 65534};
  convert(make_image_buffer(image), ImageBuffer::packed(rgb, file_format(2, PIXEL_RGB, CHANNEL_UINT16, true)), true);
  EXPECT_EQ(image(0, 0), (RGBA{{1.0f, 0.0f, 4660 / 65535.0f, 1.0f}}));
  EXPECT_EQ(image(1, 0), (RGBA{{1 / 65535.0f, 32768 / 65535.0f, 65534 / 65535.0f, 1.0f}}));

  // Float samples are kept, even outside [0, 1].
  float f[] = {-0.5f, 2.0f, 0.25f, 0.5f, 1, 1, 1, 1};
  convert(make_image_buffer(image), ImageBuffer::packed(f, file_format(2, PIXEL_RGBA, CHANNEL_FLOAT32, true)), true);
  EXPECT_EQ(image(0, 0), (RGBA{{-0.5f, 2.0f, 0.25f, 0.5f}}));
}

TEST(PixelConversion, ScalarImagesReceiveUnscaledSamples) {
  ImageView<float> mask(3, 1);
  std::uint8_t grey[] = {0, 255, 7};
  convert(make_image_buffer(mask), ImageBuffer::packed(grey, file_format(3, PIXEL_GRAY, CHANNEL_UINT8, true)),
          rescale_when_reading_into(make_image_buffer(mask).format));
  EXPECT_EQ(mask(0, 0), 0.0f);
  EXPECT_EQ(mask(1, 0), 255.0f);
  EXPECT_EQ(mask(2, 0), 7.0f);

  // A mask written out is rescaled: 1.0 is 255.
  mask(0, 0) = 1.0f, mask(1, 0) = 0.0f, mask(2, 0) = 0.5f;
  convert(ImageBuffer::packed(grey, file_format(3, PIXEL_GRAY, CHANNEL_UINT8, true)), make_image_buffer(mask), true);
  EXPECT_EQ(grey[0], 255);
  EXPECT_EQ(grey[1], 0);
  EXPECT_EQ(grey[2], 127);

  std::uint8_t rgb[9] = {};
  EXPECT_THROW(convert(make_image_buffer(mask), ImageBuffer::packed(rgb, file_format(3, PIXEL_RGB, CHANNEL_UINT8, true)),
                       false),
               ArgumentErr);
}

// Masks take a shorter road to 8 bits than colour does; both must agree on
// every value, the edges of the range, signed zeros and NaN included.
TEST(PixelConversion, ScalarAndColourReachTheSameEightBitValues) {
  std::vector<float> values = {kNaN, -std::numeric_limits<float>::infinity(), -1.0f, -0.0f, 0.0f, 1e-30f,
                               0.5f / 255, 1.0f / 255, 0.5f, 0.99999994f, 1.0f, 1.0000001f, 2.0f,
                               std::numeric_limits<float>::infinity()};
  for (int i = 0; i <= 12000; ++i) values.push_back(-0.1f + 1.2f * float(i) / 12000.0f);
  int const n = int(values.size());
  ImageView<float> scalar(n, 1);
  ImageView<RGBA> colour(n, 1);
  for (int i = 0; i < n; ++i) scalar(i, 0) = values[i], colour(i, 0) = RGBA{{values[i], 0, 0, 1}};
  std::vector<std::uint8_t> grey(n), rgb(3 * n);
  convert(ImageBuffer::packed(grey.data(), file_format(n, PIXEL_GRAY, CHANNEL_UINT8, true)), make_image_buffer(scalar),
          true);
  convert(ImageBuffer::packed(rgb.data(), file_format(n, PIXEL_RGB, CHANNEL_UINT8, true)), make_image_buffer(colour),
          true);
  for (int i = 0; i < n; ++i) ASSERT_EQ(int(grey[i]), int(rgb[3 * i])) << "value " << values[i];
  EXPECT_EQ(grey[0], 0);    // NaN
  EXPECT_EQ(grey[12], 255); // above 1
}

TEST(PixelConversion, RefusesMismatchedBuffers) {
  ImageView<RGBA> image(2, 2);
  std::uint8_t bytes[16] = {};
  EXPECT_THROW(convert(make_image_buffer(image), ImageBuffer::packed(bytes, file_format(2, PIXEL_RGBA, CHANNEL_UINT8, true)),
                       true),
               ArgumentErr);
  ImageFormat unknown = file_format(2, PIXEL_RGBA, CHANNEL_UNKNOWN, true);
  unknown.rows = 2;
  EXPECT_THROW(convert(make_image_buffer(image), ImageBuffer::packed(bytes, unknown), true), ArgumentErr);
}

TEST(PixelConversion, HonoursStridesOfCroppedBuffers) {
  // A 2x2 window at (1, 1) of a 4x3 image, into a packed 2x2 file buffer.
  ImageView<RGBA> image(4, 3);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) image(c, r) = RGBA{{c * 0.125f, r * 0.25f, 0, 1}};
  ImageFormat f = file_format(2, PIXEL_RGB, CHANNEL_UINT8, true);
  f.rows = 2;
  std::vector<std::uint8_t> out(12);
  convert(ImageBuffer::packed(out.data(), f), make_image_buffer(image).cropped(BBox2i(1, 1, 2, 2)), true);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{31, 63, 0, 63, 63, 0, 31, 127, 0, 63, 127, 0}));
}

}  // namespace
