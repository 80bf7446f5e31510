// Mask generation: which source owns each composite pixel, written as one
// two-valued PNG per source.
#include <ik/Mosaic/Grassfire.h>
#include <ik/Mosaic/ImageComposite.h>

#include <ik/FileIO/WriteImage.h>
#include <ik/Image/PixelMath.h>

#include <algorithm>
#include <cstdint>
#include <ostream>

namespace ik {
namespace mosaic {

// Gives each composite pixel to the source whose alpha reaches deepest there, measured as
// city-block distance to the nearest zero alpha or image edge. The cache lines made by
// generate_masks hold these depth images: generate() computes one and size() states its bytes.
// Each mask starts as its source's own depths, loses the pixels where another source wins, and is
// written as 0 or 1. PyramidGenerator::generate reads these files back, so they must exist before
// a pyramid is built.
template <class PixelT>
unsigned long ImageComposite<PixelT>::GrassfireGenerator::size() const {
  unsigned long const cols = static_cast<unsigned long>(source_view.cols());
  unsigned long const rows = static_cast<unsigned long>(source_view.rows());
  return cols * rows * sizeof(float);  // at most 2^62 x 4 for 32-bit sides
}

template <class PixelT>
boost::shared_ptr<ImageView<float>> ImageComposite<PixelT>::GrassfireGenerator::generate() const {
  // The alpha channel, taken from the source a band of rows at a time
  // rather than through a copy of all its pixels.
  int const cols = source_view.cols(), rows = source_view.rows();
  ImageView<float> alpha(cols, rows);
  int const band_rows = 64;
  ImageView<PixelT> band;
  for (int y0 = 0; y0 < rows; y0 += band_rows) {
    int const h = std::min(band_rows, rows - y0);
    band.set_size(cols, h);
    // The box is in source rows but the band starts at row 0, hence y0 + r below; 150 rows come as
    // 64, 64 and 22.
    source_view.rasterize(band, BBox2i(Vector2i(0, y0), Vector2i(cols, y0 + h)));
    for (int r = 0; r < h; ++r) {
      PixelT const* s = band.row(r);
      float* a = alpha.row(y0 + r);
      for (int x = 0; x < cols; ++x) a[x] = static_cast<float>(s[x].a());
    }
  }
  ImageView<int> const depth = grassfire(alpha);
  boost::shared_ptr<ImageView<float>> result(new ImageView<float>(cols, rows));
  for (int r = 0; r < rows; ++r) {
    int const* d = depth.row(r);
    float* out = result->row(r);
    for (int x = 0; x < cols; ++x) out[x] = static_cast<float>(d[x]);
  }
  return result;
}

template <class PixelT>
void ImageComposite<PixelT>::generate_masks(ProgressCallback const& progress) const {
  ik_out(DebugMessage, "mosaic") << "Generating masks..." << std::endl;
  std::uint32_t const n = static_cast<std::uint32_t>(source_lines.size());
  std::vector<Cache::Handle<GrassfireGenerator>> grassfire_lines;
  grassfire_lines.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) grassfire_lines.push_back(cache->insert(GrassfireGenerator(source_views[i])));

  double const total = static_cast<double>((n + 1) * n);
  for (std::uint32_t i = 0; i < n; ++i) {
    // A copy, because the mask is zeroed in place while later sources still compare against the
    // full cached depths.
    ImageView<float> mask = copy(*grassfire_lines[i]);
    BBox2i const& bi = source_boxes[i];
    for (std::uint32_t j = 0; j < n; ++j) {
      if (j == i) continue;
      BBox2i const& bj = source_boxes[j];
      int const ox = bj.min().x() - bi.min().x(), oy = bj.min().y() - bi.min().y();
      int const wi = bi.width(), hi = bi.height(), wj = bj.width(), hj = bj.height();
      // Strict comparisons skip boxes that only touch, before source j's depths are fetched. With
      // wi = 100, wj = 80 and ox = 60, columns 60 to 99 here meet columns 0 to 39 of j.
      if (ox < wi && oy < hi && -ox < wj && -oy < hj) {
        ImageView<float> dj = *grassfire_lines[j];  // shared: only read
        int const x0 = std::max(ox, 0), x1 = std::min(wj + ox, wi);
        int const y0 = std::max(oy, 0), y1 = std::min(hj + oy, hi);
        // Equal depths go to the later source.
        bool const later_wins_ties = i < j;
        for (int y = y0; y < y1; ++y) {
          float* m = mask.row(y);
          float const* d = dj.row(y - oy);
          for (int x = x0; x < x1; ++x) {
            float const a = d[x - ox];
            // Depths 3, 5, 5 leave only the third source its pixel. Where all are 0, no source
            // owns it.
            if (a > m[x] || (a == m[x] && later_wins_ties)) m[x] = 0.0f;
          }
        }
      }
      // Each source takes n + 1 steps, the last for writing: with n = 3, i = 1, j = 0 this reports
      // 5 of 12.
      progress.report_fractional_progress(static_cast<double>((n + 1) * i + j + 1), total);
    }
    mask = threshold(mask, 0.0f, 0.0f, 1.0f);
    // Anyone may have planted something at this predictable name.
    write_image(mask_file_name(i), mask, ProgressCallback::dummy_instance(), FileAccess::predictable_name);
    progress.report_fractional_progress(static_cast<double>((n + 1) * (i + 1)), total);
  }
}

template unsigned long ImageComposite<PixelRGBA<float>>::GrassfireGenerator::size() const;
template boost::shared_ptr<ImageView<float>> ImageComposite<PixelRGBA<float>>::GrassfireGenerator::generate() const;
template void ImageComposite<PixelRGBA<float>>::generate_masks(ProgressCallback const&) const;

}  // namespace mosaic
}  // namespace ik
