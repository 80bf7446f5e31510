// The compositor's state, insertion, preparation and the generators of the
// values it keeps in the cache.
#include <ik/Mosaic/ImageComposite.h>
#include <ik/Mosaic/PyramidGeometry.h>

#include <ik/Core/Memory.h>
#include <ik/FileIO/ReadImage.h>
#include <ik/Image/PixelMath.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <ostream>

namespace ik {
namespace mosaic {

namespace {

unsigned long const max_bytes = std::numeric_limits<unsigned long>::max();

// cols x rows x bytes_per_pixel, saturated rather than wrapped.
unsigned long image_bytes(int cols, int rows, unsigned long bytes_per_pixel) {
  unsigned long n = static_cast<unsigned long>(cols);
  unsigned long const r = static_cast<unsigned long>(rows);
  if (r && n > max_bytes / r) return max_bytes;
  n *= r;
  if (n > max_bytes / bytes_per_pixel) return max_bytes;
  return n * bytes_per_pixel;
}

}  // namespace

std::string mask_file_name(std::uint32_t index) {
  char const* dir = std::getenv("TMPDIR");
  if (!dir) return std::string();
  return std::string(dir) + "mask." + std::to_string(index) + ".png";
}

// ---- Generators ----

template <class PixelT>
unsigned long ImageComposite<PixelT>::SourceGenerator::size() const {
  return image_bytes(source_view.cols(), source_view.rows(), sizeof(PixelT));
}

template <class PixelT>
boost::shared_ptr<ImageView<PixelT>> ImageComposite<PixelT>::SourceGenerator::generate() const {
  return boost::shared_ptr<ImageView<PixelT>>(new ImageView<PixelT>(copy(source_view)));
}

template <class PixelT>
unsigned long ImageComposite<PixelT>::AlphaGenerator::size() const {
  return owner->source_lines[source_index].size() >> 2;
}

template <class PixelT>
boost::shared_ptr<ImageView<float>> ImageComposite<PixelT>::AlphaGenerator::generate() const {
  auto const& source_line = owner->source_lines[source_index];
  ImageView<PixelT> source = *source_line;  // shares the pixels, whatever the line does next
  source_line.deprioritize();
  return boost::shared_ptr<ImageView<float>>(new ImageView<float>(select_alpha_channel(source)));
}

template <class PixelT>
unsigned long ImageComposite<PixelT>::PyramidGenerator::size() const {
  // An estimate of the pyramid's bytes; 2^64 is the first double past the range.
  double const estimate = static_cast<double>(owner->source_lines[source_index].size()) * 1.66;
  if (estimate >= 18446744073709551616.0) return max_bytes;
  return static_cast<unsigned long>(estimate);
}

template <class PixelT>
boost::shared_ptr<typename ImageComposite<PixelT>::Pyramid>
ImageComposite<PixelT>::PyramidGenerator::generate() const {
  int const k = source_index;
  int const levels = owner->level_count;
  ik_out(DebugMessage, "mosaic") << "ImageComposite generating pyramid " << k << std::endl;
  boost::shared_ptr<Pyramid> pyramid(new Pyramid);

  // A private copy: band 0 is built in its pixels, and the cached source
  // must stay as it is.
  auto const& source_line = owner->source_lines[k];
  ImageView<PixelT> source = copy(*source_line);
  source_line.deprioritize();

  int const frame_cols = owner->composite_box.width();
  int const frame_rows = owner->composite_box.height();
  BBox2i const& box = owner->source_boxes[k];

  std::string const mask_name = mask_file_name(static_cast<std::uint32_t>(k));
  ImageView<float> mask;
  // One plane; a file of several channels is refused. Anyone can predict
  // the name, so nothing but a regular file of this user is read there.
  read_image(mask, mask_name, FileAccess::predictable_name);
  if (mask.cols() != source.cols() || mask.rows() != source.rows())
    ik_throw(ArgumentErr() << "Mask file " << mask_name << " is " << mask.cols() << "x" << mask.rows()
                           << " but source " << k << " is " << source.cols() << "x" << source.rows());

  // The Gaussian levels, each reduced from the premultiplied level above it
  // before that level is unpremultiplied in place. Band j is built in the
  // buffer of level j, so the bands need no further full-size buffer.
  std::vector<PositionedImage<PixelT>> gauss;
  gauss.reserve(levels);
  gauss.emplace_back(frame_cols, frame_rows, source, box);
  if (levels > 1) gauss.push_back(gauss[0].reduce());
  PositionedImage<float> mask_level(frame_cols, frame_rows, mask, box);
  pyramid->bands.reserve(levels);
  pyramid->mask_levels.reserve(levels);
  for (int j = 0; j < levels; ++j) {
    if (j + 1 < levels) {
      if (j + 2 < levels) gauss.push_back(gauss[j + 1].reduce());
      gauss[j + 1].unpremultiply();  // level 0 is never unpremultiplied
    }
    PositionedImage<PixelT> band = gauss[j];
    if (j + 1 < levels) band.subtract_expanded(gauss[j + 1]);
    if (j > 0) mask_level = mask_level.reduce();
    band *= mask_level;
    pyramid->bands.push_back(band);
    pyramid->mask_levels.push_back(mask_level);
  }
  return pyramid;
}

// ---- State ----

template <class PixelT>
ImageComposite<PixelT>::ImageComposite() : cache(&ik_system_cache()) {}

template <class PixelT>
ImageComposite<PixelT>::~ImageComposite() {
  // Pyramids and alpha channels before the source lines their sizes come
  // from; within each kind source 0 first.
  for (auto& h : pyramid_lines) h = {};
  for (auto& h : alpha_lines) h = {};
  for (auto& h : source_lines) h = {};
}

template <class PixelT>
ImageFormat ImageComposite<PixelT>::format() const {
  ImageFormat f;
  f.cols = cols();
  f.rows = rows();
  f.planes = 1;
  f.pixel_format = PIXEL_RGBA;
  f.channel_type = CHANNEL_FLOAT32;
  f.premultiplied = true;
  return f;
}

template <class PixelT>
int ImageComposite<PixelT>::level_count_for(int s) {
  // The precision steps matter: near large powers of two the rounding to
  // single precision lifts the count by one.
  double const q = std::log(s * 0.5) / std::log(2.0);
  float const qf = static_cast<float>(q);
  int const n = static_cast<int>(std::floor(qf));
  return n - 1 > 0 ? n - 1 : 1;
}

template <class PixelT>
void ImageComposite<PixelT>::insert(ImageViewRef<PixelT> const& image, int x, int y) {
  std::size_t const index = pyramid_lines.size();
  int const cols = image.cols(), rows = image.rows();
  // Mask generation needs 2 x 2 pixels; refuse before anything is registered.
  if (cols < 2 || rows < 2)
    ik_throw(ArgumentErr() << "ImageComposite: source " << index << " is " << cols << "x" << rows
                           << " pixels; every source needs at least 2 columns and 2 rows");
  // Boxes and the composite's size are 32-bit: refuse what would overflow.
  long long const max_x = static_cast<long long>(x) + cols, max_y = static_cast<long long>(y) + rows;
  long long union_cols = cols, union_rows = rows;
  if (!source_boxes.empty()) {
    union_cols = std::max<long long>(composite_box.max().x(), max_x) - std::min<long long>(composite_box.min().x(), x);
    union_rows = std::max<long long>(composite_box.max().y(), max_y) - std::min<long long>(composite_box.min().y(), y);
  }
  long long const int_max = std::numeric_limits<int>::max();
  if (max_x > int_max || max_y > int_max || union_cols > int_max || union_rows > int_max)
    ik_throw(ArgumentErr() << "ImageComposite: source " << index << " of " << cols << "x" << rows
                           << " pixels at (" << x << ", " << y
                           << ") does not fit a composite of 32-bit coordinates");
  if (union_cols > max_side || union_rows > max_side)
    ik_throw(ArgumentErr() << "ImageComposite: source " << index << " of " << cols << "x" << rows
                           << " pixels at (" << x << ", " << y << ") makes a composite of " << union_cols << "x"
                           << union_rows << " pixels; a composite's pyramid levels hold at most " << max_side
                           << " columns and rows");
  check_fits_with_sources(cols, rows, image.held_bytes());
  BBox2i const box(Vector2i(x, y), Vector2i(int(max_x), int(max_y)));

  ik_out(VerboseDebugMessage, "mosaic") << "ImageComposite inserting image " << index << std::endl;
  source_views.push_back(image);
  source_bytes += image.held_bytes();
  // The alpha and pyramid lines take their sizes from the source line.
  source_lines.push_back(cache->insert(SourceGenerator(image)));
  alpha_lines.push_back(cache->insert(AlphaGenerator{this, static_cast<std::int32_t>(index)}));
  pyramid_lines.push_back(cache->insert(PyramidGenerator{this, static_cast<std::int32_t>(index)}));
  source_boxes.push_back(box);
  if (source_boxes.size() == 1) {
    composite_box = box;
    smallest_side = std::min(cols, rows);
  } else {
    composite_box.grow(box);
    smallest_side = std::min<std::int32_t>(smallest_side, std::min(cols, rows));
  }
}

template <class PixelT>
void ImageComposite<PixelT>::check_fits_with_sources(int cols, int rows, std::int64_t bytes) const {
  // Every source stays loaded until the compositor goes.
  MemoryNeed need;
  need.add(source_bytes).add(bytes);
  check_fits_memory("ImageComposite: source " + std::to_string(source_lines.size()), cols, rows, need,
                    ", with the sources before it,");
}

template <class PixelT>
void ImageComposite<PixelT>::prepare(ProgressCallback const& progress) {
  if (source_lines.empty()) ik_throw(LogicErr() << "ImageComposite: cannot prepare without sources");
  for (auto& box : source_boxes) box -= composite_box.min();
  level_count = level_count_for(smallest_side);
  generate_masks(progress);
  progress.report_finished();
}

template <class PixelT>
std::vector<BBox2i> ImageComposite<PixelT>::band_boxes(std::size_t index) const {
  std::vector<BBox2i> boxes;
  boxes.reserve(level_count);
  LevelPlacement p{cols(), rows(), source_boxes[index]};
  boxes.push_back(p.box);
  for (int j = 1; j < level_count; ++j) {
    p = reduce_placement(p);
    boxes.push_back(p.box);
  }
  return boxes;
}

template class ImageComposite<PixelRGBA<float>>;

}  // namespace mosaic
}  // namespace ik
