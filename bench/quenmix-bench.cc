// quenmix-bench: the benchmark's own driver. It blends exactly as the
// plug-in's Blend does (read every source, insert, prepare, write the
// composite through the writer's block walk) and times the phases, which
// the host cannot show; and it measures the floor that no blender beats.
//
//   quenmix-bench phases OUTPUT LIST [DEADLINE]
//                                      one line: level count, sizes, the
//                                      phase times and the memory model;
//                                      with DEADLINE (seconds), writing
//                                      stops there and the line tells the
//                                      share of blocks written by then
//   quenmix-bench floor OUTPUT LIST    reads every source and writes an
//                                      uncompressed float TIFF of the
//                                      composite's size, without blending
//   quenmix-bench levels LIST          the level count the blend will use
//   quenmix-bench encode PNG           the seconds libpng alone takes to
//                                      store PNG's pixels at level 9
//
// LIST has one "path column row" line per source, as quenmix-host --list.
#include <ik/Core/Cache.h>
#include <ik/Core/Stopwatch.h>
#include <ik/FileIO/ReadImage.h>
#include <ik/FileIO/WriteImage.h>
#include <ik/Mosaic/ImageComposite.h>

#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

using ik::PixelRGBA;
using Pixel = PixelRGBA<float>;
using Composite = ik::mosaic::ImageComposite<Pixel>;

namespace {

struct Placed {
  std::string path;
  int x, y;
};

std::vector<Placed> read_list(std::string const& name) {
  std::ifstream in(name);
  if (!in) throw std::runtime_error("cannot read " + name);
  std::vector<Placed> list;
  Placed p;
  while (in >> p.path >> p.x >> p.y) list.push_back(p);
  if (list.empty()) throw std::runtime_error(name + " lists no source");
  return list;
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Forwards to a file resource and adds up the time spent in it: the
// encoder's share of writing.
class TimedResource : public ik::ImageResource {
public:
  explicit TimedResource(std::unique_ptr<ik::DiskImageResource> r) : m_r(std::move(r)) {}
  ik::ImageFormat format() const override { return m_r->format(); }
  ik::Vector2i block_size() const override { return m_r->block_size(); }
  void read(ik::ImageBuffer const& dest, ik::BBox2i const& box) const override { m_r->read(dest, box); }
  void write(ik::ImageBuffer const& src, ik::BBox2i const& box) override {
    double const t = now();
    m_r->write(src, box);
    seconds += now() - t;
  }
  void close() {
    double const t = now();
    m_r.reset();
    seconds += now() - t;
  }
  double seconds = 0;

private:
  std::unique_ptr<ik::DiskImageResource> m_r;
};

// Asks for an abort once the deadline has passed.
class Deadline : public ik::ProgressCallback {
public:
  explicit Deadline(double at) : m_at(at) {}
  bool abort_requested() const override { return now() > m_at; }

private:
  double m_at;
};

int phases(std::string const& output, std::string const& list_name, double deadline) {
  std::vector<Placed> const list = read_list(list_name);
  double const t0 = now();
  Composite composite;
  double source_pixels = 0;
  for (Placed const& p : list) {
    ik::ImageView<Pixel> image;
    ik::read_image(image, p.path);
    source_pixels += double(image.cols()) * image.rows();
    composite.insert(ik::ImageViewRef<Pixel>(image), p.x, p.y);
  }
  double const t1 = now();
  composite.prepare();
  double const t2 = now();
  TimedResource resource(ik::DiskImageResource::create(output, composite.format()));
  ik::Vector2i const block = resource.block_size();
  Deadline progress(deadline > 0 ? t0 + deadline : 1e300);
  double written = 1;
  try {
    ik::write_image(resource, ik::select_plane(composite, 0), progress);
  } catch (ik::Aborted const&) {
    written = progress.progress();
  }
  resource.close();
  double const t3 = now();

  double pyramids = 0;
  for (auto const& [name, total] : ik::stopwatch_snapshot())
    if (name.find("PyramidGenerator") != std::string::npos) pyramids += total.seconds;
  unsigned long regenerated = 0;
  for (std::size_t k = 0; k < composite.source_count(); ++k)
    regenerated += composite.pyramid_line(k).line()->gen_count() - 1;

  // The memory model: the loaded sources, what the cache may hold of the
  // values the blend makes (each source's copy, alpha and pyramid, within
  // the budget) and one patch's buffers at their largest, when the finest
  // level is collapsed: its sums and weights (20 bytes a pixel), the new
  // level image (16) and the level above it (a quarter of 16).
  double const composite_pixels = double(composite.cols()) * composite.rows();
  double const patch_pixels = std::min(double(block.x()) * block.y(), composite_pixels);
  double const loaded = 16 * source_pixels;
  double const values = (16 + 4 + 16 * 1.66) * source_pixels;
  double const budget = double(ik::ik_system_cache().max_size());
  double const patch = (20 + 16 + 4) * patch_pixels;
  double const model = loaded + std::min(values, budget) + patch;

  std::printf("levels %d sources %zu composite %dx%d load %.3f masks %.3f blend %.3f encode %.3f total %.3f "
              "pyramids %.3f regenerated %lu model_mb %.1f written %.4f\n",
              composite.get_level_count(), composite.source_count(), composite.cols(), composite.rows(), t1 - t0,
              t2 - t1, t3 - t2 - resource.seconds, resource.seconds, t3 - t0, pyramids, regenerated,
              model / 1048576.0, written);
  return 0;
}

// The sources' sizes from their TIFF headers.
struct Extent {
  int cols = 0, rows = 0;
};
Extent tiff_extent(std::string const& path) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) throw std::runtime_error("cannot open " + path);
  std::uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFClose(tif);
  return {int(w), int(h)};
}

int levels(std::string const& list_name) {
  int smallest = 0;
  for (Placed const& p : read_list(list_name)) {
    Extent const e = tiff_extent(p.path);
    int const s = std::min(e.cols, e.rows);
    smallest = smallest ? std::min(smallest, s) : s;
  }
  std::printf("%d\n", Composite::level_count_for(smallest));
  return 0;
}

// The least any blender does with these files: decode every 8-bit RGBA
// source into float pixels of the composite (the last source on top) and
// store the composite as uncompressed float RGBA strips.
int floor_run(std::string const& output, std::string const& list_name) {
  std::vector<Placed> const list = read_list(list_name);
  int x0 = list[0].x, y0 = list[0].y, x1 = x0, y1 = y0;
  std::vector<Extent> extents;
  for (Placed const& p : list) {
    extents.push_back(tiff_extent(p.path));
    x0 = std::min(x0, p.x), y0 = std::min(y0, p.y);
    x1 = std::max(x1, p.x + extents.back().cols), y1 = std::max(y1, p.y + extents.back().rows);
  }
  int const W = x1 - x0, H = y1 - y0;
  std::vector<float> canvas(std::size_t(W) * H * 4);
  float to_float[256];
  for (int i = 0; i < 256; ++i) to_float[i] = float(i / 255.0);
  for (std::size_t k = 0; k < list.size(); ++k) {
    TIFF* tif = TIFFOpen(list[k].path.c_str(), "r");
    if (!tif) throw std::runtime_error("cannot open " + list[k].path);
    std::uint16_t spp = 0;
    TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    if (spp != 4) throw std::runtime_error(list[k].path + " is not RGBA");
    std::vector<std::uint8_t> line(TIFFScanlineSize(tif));
    for (int r = 0; r < extents[k].rows; ++r) {
      if (TIFFReadScanline(tif, line.data(), std::uint32_t(r), 0) < 0)
        throw std::runtime_error("cannot read " + list[k].path);
      float* out = &canvas[(std::size_t(r + list[k].y - y0) * W + (list[k].x - x0)) * 4];
      for (int i = 0; i < extents[k].cols * 4; ++i) out[i] = to_float[line[i]];
    }
    TIFFClose(tif);
  }
  TIFF* tif = TIFFOpen(output.c_str(), "w");
  if (!tif) throw std::runtime_error("cannot create " + output);
  int const strip = 64;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, std::uint32_t(W));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, std::uint32_t(H));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 32);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, strip);
  for (int y = 0, s = 0; y < H; y += strip, ++s) {
    int const rows = std::min(strip, H - y);
    if (TIFFWriteEncodedStrip(tif, s, &canvas[std::size_t(y) * W * 4], tmsize_t(rows) * W * 16) < 0)
      throw std::runtime_error("cannot write " + output);
  }
  TIFFClose(tif);
  return 0;
}

// The reference encoder: libpng at zlib level 9, its defaults otherwise,
// on 8-bit RGBA rows already in memory.
int encode(std::string const& png_name) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, png_name.c_str())) throw std::runtime_error("cannot read " + png_name);
  image.format = PNG_FORMAT_RGBA;
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr))
    throw std::runtime_error("cannot decode " + png_name);
  std::string const out_name = png_name + ".again.png";
  double const t = now();
  std::FILE* f = std::fopen(out_name.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot create " + out_name);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) throw std::runtime_error("libpng failed on " + out_name);
  png_init_io(png, f);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 9);
  png_write_info(png, info);
  for (png_uint_32 r = 0; r < image.height; ++r) png_write_row(png, &pixels[std::size_t(r) * image.width * 4]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
  std::printf("encode %.3f\n", now() - t);
  std::remove(out_name.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string const mode = argc > 1 ? argv[1] : "";
    if (mode == "phases" && (argc == 4 || argc == 5)) return phases(argv[2], argv[3], argc == 5 ? std::stod(argv[4]) : 0);
    if (mode == "floor" && argc == 4) return floor_run(argv[2], argv[3]);
    if (mode == "levels" && argc == 3) return levels(argv[2]);
    if (mode == "encode" && argc == 3) return encode(argv[2]);
    std::cerr << "usage: quenmix-bench phases OUTPUT LIST [DEADLINE] | floor OUTPUT LIST | levels LIST | encode PNG\n";
    return 2;
  } catch (std::exception const& e) {
    std::cerr << "quenmix-bench: " << e.what() << "\n";
    return 1;
  }
}
