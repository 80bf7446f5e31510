// Fixed workloads blended to files whose pixels are pinned by checksum. Any
// change to the arithmetic of masks, pyramids, patch blending, the collapse,
// the alpha step, the visiting order (which decides the order of the float
// sums wherever three or more sources overlap) or the writers' conversion
// shows up here as a different checksum. A deliberate change of the output
// updates the table below, with the reason in the commit.
#include <ik/Core/Settings.h>
#include <ik/FileIO/ReadImage.h>
#include <ik/FileIO/WriteImage.h>
#include <ik/Mosaic/ImageComposite.h>

#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../support/BudgetGuard.h"
#include "../support/Images.h"
#include "../support/TempDir.h"

using namespace ik;
using namespace testing_support;
using Composite = mosaic::ImageComposite<PixelRGBA<float>>;

namespace {

// 64-bit FNV-1a, continued over several buffers.
struct Fnv {
  std::uint64_t h = 1469598103934665603ull;
  void add(void const* data, std::size_t n) {
    auto const* p = static_cast<unsigned char const*>(data);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  }
};

std::string hex(std::uint64_t v) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return text;
}

// The samples of a float TIFF, read by libtiff itself: width, height, then
// every scanline's bytes.
std::string tiff_pixels_checksum(std::string const& name) {
  TIFF* tif = TIFFOpen(name.c_str(), "r");
  if (!tif) return "unreadable";
  std::uint32_t w = 0, h = 0;
  std::uint16_t bits = 0, spp = 0, format = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetField(tif, TIFFTAG_SAMPLEFORMAT, &format);
  Fnv f;
  f.add(&w, sizeof w);
  f.add(&h, sizeof h);
  std::string result;
  if (bits != 32 || spp != 4 || format != SAMPLEFORMAT_IEEEFP) {
    result = "not float RGBA";
  } else {
    std::vector<unsigned char> line(TIFFScanlineSize(tif));
    for (std::uint32_t r = 0; r < h; ++r) {
      if (TIFFReadScanline(tif, line.data(), r, 0) < 0) {
        result = "short";
        break;
      }
      f.add(line.data(), line.size());
    }
  }
  TIFFClose(tif);
  return result.empty() ? hex(f.h) : result;
}

// The 8-bit RGBA samples of a PNG, decoded by libpng.
std::string png_pixels_checksum(std::string const& name) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, name.c_str())) return "unreadable";
  image.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return "undecodable";
  Fnv f;
  f.add(&image.width, sizeof image.width);
  f.add(&image.height, sizeof image.height);
  f.add(pixels.data(), pixels.size());
  return hex(f.h);
}

// A deterministic piece of 8-bit colour levels (exact in float): smooth
// gradients that differ per seed, with a little high-frequency texture.
ImageView<Rgba> piece(int cols, int rows, unsigned seed) {
  ImageView<Rgba> im(cols, rows);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      unsigned h = (unsigned(x) * 73856093u) ^ (unsigned(y) * 19349663u) ^ (seed * 83492791u);
      h = (h ^ (h >> 13)) * 0x5bd1e995u;
      int const texture = int((h >> 24) & 15);
      Rgba& p = im(x, y);
      p.ch[0] = float((x * 255 / cols + texture + int(seed) * 37) % 256) / 255.0f;
      p.ch[1] = float((y * 255 / rows + texture) % 256) / 255.0f;
      p.ch[2] = float(((x + y) * 128 / (cols + rows) + int(seed) * 61 + texture) % 256) / 255.0f;
      p.ch[3] = 1.0f;
    }
  return im;
}

// Premultiplies by alpha, as the kit's images hold colour.
void set_alpha(ImageView<Rgba>& im, int x, int y, float a) {
  Rgba& p = im(x, y);
  for (int k = 0; k < 3; ++k) p.ch[k] *= a;
  p.ch[3] = a;
}

// Five sources on a composite of 730 x 450 (wide enough for one-row TIFF
// strips): a 3 x 2-like grid with a centre piece, so up to five sources
// overlap; negative placements; one source with a soft right edge and one
// with a transparent hole. The smallest side (170) gives 5 levels.
void insert_mixed(Composite& composite) {
  ImageView<Rgba> a = piece(300, 250, 1);
  ImageView<Rgba> b = piece(320, 240, 2);
  ImageView<Rgba> c = piece(280, 260, 3);
  ImageView<Rgba> d = piece(330, 230, 4);
  ImageView<Rgba> e = piece(260, 170, 5);
  for (int y = 0; y < b.rows(); ++y)
    for (int x = b.cols() - 40; x < b.cols(); ++x) set_alpha(b, x, y, float(b.cols() - x) / 40.0f);
  for (int y = 60; y < 120; ++y)
    for (int x = 90; x < 170; ++x) set_alpha(d, x, y, 0.0f);
  composite.insert(a, -50, -20);
  composite.insert(b, 190, -10);
  composite.insert(c, 400, -20);
  composite.insert(d, -40, 200);
  composite.insert(e, 150, 130);
}

struct Case {
  char const* name;
  char const* output;               // file name; the extension picks the writer
  unsigned long budget;             // 0: the default
  char const* checksum;
};

void PrintTo(Case const& c, std::ostream* os) { *os << c.name; }

class ReferenceOutput : public ::testing::TestWithParam<Case> {};

TEST_P(ReferenceOutput, PixelsMatchTheirChecksum) {
  Case const& c = GetParam();
  TempMaskDir tmp;
  BudgetGuard guard;
  std::string config;
  std::unique_ptr<ScopedEnv> env;
  if (c.budget) {
    config = tmp.file("ikrc");
    std::ofstream(config) << "[general]\nsystem_cache_size = " << c.budget << "\n";
    env.reset(new ScopedEnv("IKRC", config.c_str()));
    ik_settings().reload();
    ASSERT_EQ(ik_system_cache().max_size(), c.budget);
  }
  std::string const out = tmp.file(c.output);
  {
    Composite composite;
    if (std::string(c.name).rfind("samples", 0) == 0) {
      std::ifstream list(QUENMIX_SAMPLES_DIR "/pieces.txt");
      std::string file;
      int x, y;
      while (list >> file >> x >> y) {
        ImageView<Rgba> image;
        read_image(image, std::string(QUENMIX_SAMPLES_DIR "/") + file);
        composite.insert(image, x, y);
      }
      ASSERT_EQ(composite.source_count(), 4u);
    } else {
      insert_mixed(composite);
    }
    composite.prepare();
    write_image(out, composite);
  }
  env.reset();
  ik_settings().reload();
  bool const tiff = out.size() > 4 && out.compare(out.size() - 4, 4, ".tif") == 0;
  EXPECT_EQ(tiff ? tiff_pixels_checksum(out) : png_pixels_checksum(out), c.checksum) << c.name;
}

// The tight budget holds about three of the mixed workload's five pyramids,
// so strips regenerate pyramids and visit them in changing orders (which
// gives other bits than the default budget where three sources overlap).
INSTANTIATE_TEST_SUITE_P(
    Workloads, ReferenceOutput,
    ::testing::Values(Case{"mixed_tiff", "pano.tif", 0, "00c1a05cc73af910"},
                      Case{"mixed_tiff_tight_budget", "pano.tif", 6500000, "b0bc52ddb0a7356a"},
                      Case{"mixed_png", "pano.png", 0, "810fdc14986118b3"},
                      Case{"samples_tiff", "pano.tif", 0, "df64882566f829ae"}),
    [](::testing::TestParamInfo<Case> const& info) { return std::string(info.param.name); });

// Once every pyramid is in the cache the visiting order no longer changes,
// so any way of cutting the composite gives the same bits: strips walked
// downwards (which take the rows they share with the strip above from the
// previous patch), strips out of order, and narrower pieces.
TEST(PatchCuts, GiveTheWholePatchBitForBitOnceEveryPyramidIsCached) {
  TempMaskDir tmp;
  Composite composite;
  insert_mixed(composite);
  composite.prepare();
  int const w = composite.cols(), h = composite.rows();
  ASSERT_EQ(w, 730);
  ASSERT_EQ(h, 450);
  composite.blend_patch(BBox2i(0, 0, w, h));  // generates every pyramid, visited in index order
  for (std::size_t k = 0; k < composite.source_count(); ++k) ASSERT_TRUE(composite.pyramid_line(k).valid());
  ImageView<Rgba> const whole = composite.blend_patch(BBox2i(0, 0, w, h));  // all cached: highest index first
  auto expect_same = [&](BBox2i const& p, std::string const& what) {
    ImageView<Rgba> const got = composite.blend_patch(p);
    for (int r = 0; r < p.height(); ++r)
      for (int c = 0; c < p.width(); ++c)
        ASSERT_EQ(std::memcmp(&got(c, r), &whole(c + p.min().x(), r + p.min().y()), sizeof(Rgba)), 0)
            << what << ": pixel " << c + p.min().x() << "," << r + p.min().y();
  };
  for (int strip : {1, 2, 5})
    for (int y = 0; y < h; y += strip)
      expect_same(BBox2i(Vector2i(0, y), Vector2i(w, std::min(y + strip, h))), "strips of " + std::to_string(strip));
  for (int y : {0, 40, 20, 21, 22, 23, h / 2, h / 2 - 1, h / 2 + 1, h - 1, 0})
    expect_same(BBox2i(Vector2i(0, y), Vector2i(w, y + 1)), "row " + std::to_string(y) + " out of order");
  for (int y = 100; y < 140; ++y) expect_same(BBox2i(Vector2i(128, y), Vector2i(640, y + 1)), "part of a row");
}

}  // namespace
