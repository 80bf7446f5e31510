// ImageComposite: the multi-band compositor. Sources are inserted at their
// places, prepare() computes the level count and writes each source's mask
// file, and the composite is then a view whose pixels are blended one patch
// at a time, on request, from the sources' pyramids held in the generator
// cache.
//
//   ImageComposite<PixelRGBA<float>> composite;
//   composite.insert(image, x, y);   // once per source
//   composite.prepare();
//   write_image("pano.tif", composite);
//
// The cache lines' generators hold the compositor's address: once a source
// is inserted the compositor is neither moved nor assigned, and no copy of
// it outlives it.
#ifndef IK_MOSAIC_IMAGE_COMPOSITE_H
#define IK_MOSAIC_IMAGE_COMPOSITE_H

#include <ik/Core/Cache.h>
#include <ik/Core/ProgressCallback.h>
#include <ik/Core/Thread.h>
#include <ik/Image/CropView.h>
#include <ik/Image/ImageView.h>
#include <ik/Image/ImageViewRef.h>
#include <ik/Mosaic/PositionedImage.h>

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ik {
namespace mosaic {

template <class PixelT>
class ImageComposite : public ImageViewBase<ImageComposite<PixelT>> {
public:
  using pixel_type = PixelT;
  using prerasterize_type = CropView<ImageView<PixelT>>;

  // A source's pixels, materialised in a buffer of their own.
  class SourceGenerator {
  public:
    explicit SourceGenerator(ImageViewRef<PixelT> const& view) : source_view(view) {}
    unsigned long size() const;
    boost::shared_ptr<ImageView<PixelT>> generate() const;
    ImageViewRef<PixelT> source_view;
  };

  // A source's grassfire distance image (only while masks are made).
  class GrassfireGenerator {
  public:
    explicit GrassfireGenerator(ImageViewRef<PixelT> const& view) : source_view(view) {}
    unsigned long size() const;
    boost::shared_ptr<ImageView<float>> generate() const;
    ImageViewRef<PixelT> source_view;
  };

  // A source's alpha channel.
  class AlphaGenerator {
  public:
    unsigned long size() const;
    boost::shared_ptr<ImageView<float>> generate() const;
    ImageComposite const* owner;
    std::int32_t source_index;
  };

  // A source's pyramid: mask-weighted Laplacian bands and the mask at every level.
  struct Pyramid {
    std::vector<PositionedImage<PixelT>> bands;
    std::vector<PositionedImage<float>> mask_levels;
  };

  class PyramidGenerator {
  public:
    unsigned long size() const;
    boost::shared_ptr<Pyramid> generate() const;
    ImageComposite const* owner;
    std::int32_t source_index;
  };

  ImageComposite();
  // Copies share the sources and the cache lines; no pixel moves.
  ImageComposite(ImageComposite const&) = default;
  ImageComposite& operator=(ImageComposite const&) = delete;
  ~ImageComposite();

  // The most columns or rows a composite may have. Reducing a level pads
  // its box and repeats its last sample, so the next coarser box, doubled
  // back to this level's positions, ends up to 3 pixels past the frame:
  // that end must still be a 32-bit value.
  static constexpr std::int32_t max_side = INT32_MAX - 3;

  // Adds a source with its top-left pixel at (x, y); computes nothing.
  // Refuses, with ArgumentErr, a source below 2 x 2 pixels, a box beyond
  // 32-bit coordinates, a composite beyond max_side and a source that does
  // not fit in memory with the sources before it.
  void insert(ImageViewRef<PixelT> const& image, int x, int y);
  // Refuses, with ArgumentErr, a next source of cols x rows pixels that
  // holds `bytes` of memory when they reach, with what the sources inserted
  // hold, the memory this process can have. insert() checks what the image
  // holds; a caller that loads a source can check before it allocates it.
  void check_fits_with_sources(int cols, int rows, std::int64_t bytes) const;
  // What the sources hold (a loaded image: its float pixels), which the
  // compositor keeps for as long as it lives, outside the cache's budget.
  std::int64_t held_bytes() const { return source_bytes; }
  // Moves the boxes onto the composite's grid, sets the level count and
  // writes the mask files. Called once, after the last insert.
  void prepare(ProgressCallback const& progress = ProgressCallback::dummy_instance());
  void generate_masks(ProgressCallback const& progress) const;

  // The blended patch (composite coordinates, inside the composite).
  ImageView<PixelT> blend_patch(BBox2i const& patch) const;
  ImageView<PixelT> generate_patch(BBox2i const& patch) const { return blend_patch(patch); }
  // The patch, as a view addressed in composite pixels (read only inside
  // patch). Rasterization asks for it to fill a destination of the patch's
  // size, which is counted with the patch's buffers.
  prerasterize_type prerasterize(BBox2i const& patch) const;
  template <class DestT>
  void rasterize(DestT const& dest, BBox2i const& box) const {
    prerasterize(box).rasterize(dest, box);
  }

  int cols() const { return composite_box.width(); }
  int rows() const { return composite_box.height(); }
  int planes() const { return 1; }
  ImageFormat format() const;

  // The state, for inspection.
  std::vector<BBox2i> const& get_source_boxes() const { return source_boxes; }
  BBox2i const& get_composite_box() const { return composite_box; }
  int get_level_count() const { return level_count; }
  int get_smallest_side() const { return smallest_side; }
  std::size_t source_count() const { return source_lines.size(); }
  Cache::Handle<SourceGenerator> const& source_line(std::size_t i) const { return source_lines[i]; }
  Cache::Handle<AlphaGenerator> const& alpha_line(std::size_t i) const { return alpha_lines[i]; }
  Cache::Handle<PyramidGenerator> const& pyramid_line(std::size_t i) const { return pyramid_lines[i]; }

  // The patch's box at every level, level 0 first.
  static std::vector<BBox2i> patch_level_boxes(BBox2i const& patch, int levels);
  // The sources whose pyramids a patch with these level boxes adds, in order.
  std::vector<std::size_t> visit_order(std::vector<BBox2i> const& level_boxes) const;
  // The same for a given validity of the pyramid lines (one entry a source).
  std::vector<std::size_t> visit_order(std::vector<BBox2i> const& level_boxes,
                                       std::vector<char> const& valid) const;
  // Whether each source's pyramid line holds its value now; generates nothing.
  std::vector<char> pyramid_validity() const;

  // The level count for a smallest source side s.
  static int level_count_for(int smallest_side);
  // The boxes of source `index`'s bands, level 0 first, without generating anything.
  std::vector<BBox2i> band_boxes(std::size_t index) const;

private:
  // collapse_memo: the coarse levels (1 to L - 1) that the last patch
  // collapsed, each with its box, and the pyramids' validity that patch
  // sampled. A one-row strip's coarse boxes are one or two rows tall and
  // overlap those of the strip above, so the next strip takes the rows they
  // share from here instead of summing, normalising and expanding them
  // again.
  // Memory: only levels of at most 16 rows are kept (a strip's, never a
  // whole image's), so it holds at most 16 rows of each coarse level, about
  // 256 bytes per composite column in all; each patch replaces it, and it
  // goes with the last copy of the compositor.
  // Exact: a collapsed pixel depends on where it lies, not on the patch it
  // was blended for, except through the order in which the sources' bands
  // were summed, and that order follows from the validity. Rows are reused
  // only under the same validity and for the same columns, so every output
  // bit is what blending each patch afresh gives.
  // Copies of the compositor (the writer's views) share it; its own mutex
  // keeps one patch's reading and replacing of it whole.
  struct CollapseMemo {
    Mutex mutex;
    std::vector<char> validity;
    std::vector<BBox2i> boxes;              // per level, the box `levels` holds
    std::vector<ImageView<PixelT>> levels;  // collapsed results (level 0 unused)
  };

  std::vector<BBox2i> source_boxes;
  BBox2i composite_box;
  std::int32_t smallest_side = 0;
  std::int32_t level_count = 0;
  Cache* cache;
  std::vector<ImageViewRef<PixelT>> source_views;
  std::vector<Cache::Handle<SourceGenerator>> source_lines;
  std::vector<Cache::Handle<AlphaGenerator>> alpha_lines;
  std::vector<Cache::Handle<PyramidGenerator>> pyramid_lines;
  std::int64_t source_bytes = 0;  // below memory_limit(): insert refuses more
  std::shared_ptr<CollapseMemo> collapse_memo = std::make_shared<CollapseMemo>();
};

// The name of source `index`'s mask file: $TMPDIR, unchanged, then
// "mask.<index>.png"; empty when TMPDIR is not set.
std::string mask_file_name(std::uint32_t index);

}  // namespace mosaic
}  // namespace ik

#endif
