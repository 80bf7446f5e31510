// Patch blending: one rectangle of the composite from the sources' pyramids.
#include <ik/Mosaic/ImageComposite.h>

#include <ik/Core/Memory.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ik {
namespace mosaic {

namespace {

using Pixel = PixelRGBA<float>;

// Rows of pixels somewhere in a buffer: a level's result, or part of one.
struct Rows {
  Pixel* base;
  std::ptrdiff_t stride;  // pixels from one row to the next
  int cols, rows;
  Pixel* row(int r) const { return base + r * stride; }
};

Rows rows_of(ImageView<Pixel> const& image, int first = 0) {
  return Rows{image.row(first), image.rstride(), image.cols(), image.rows() - first};
}

// One row of the expansion by 2 of coarse row c (cw pixels, the last one
// repeated past the end), from fine column dx on. Even columns are the
// coarse pixel, odd ones the mean of two, as the bilinear formula has it.
void expand_row(Pixel const* c, int cw, int dx, int w, Pixel* out) {
  int i = 0;
  auto odd = [&](int u) {
    Pixel const& a = c[u];
    Pixel const& b = c[std::min(u + 1, cw - 1)];
    for (int k = 0; k < 4; ++k) out[i].ch[k] = 0.5f * a.ch[k] + 0.5f * b.ch[k];
  };
  if (i < w && ((i + dx) & 1)) odd((i + dx) >> 1), ++i;
  // Pairs whose odd column has its right neighbour inside the row.
  int const u0 = (i + dx) >> 1;
  int const pairs = std::max(0, std::min((w - i) / 2, cw - 1 - u0));
  for (int q = 0; q < pairs; ++q, i += 2) {
    Pixel const& a = c[u0 + q];
    Pixel const& b = c[u0 + q + 1];
    out[i] = a;
    for (int k = 0; k < 4; ++k) out[i + 1].ch[k] = 0.5f * a.ch[k] + 0.5f * b.ch[k];
  }
  for (; i < w; ++i) {
    int const x = i + dx;
    if (x & 1)
      odd(x >> 1);
    else
      out[i] = c[x >> 1];
  }
}

// The expansion by 2 of `coarse` (bilinear, edges clamped), seen through the
// window at (dx, dy) of dest's size. Each output row is the mean of at most
// two horizontally expanded coarse rows, interpolated across first as the
// bilinear formula has it.
void expand_window(Rows const& coarse, int dx, int dy, Rows const& dest) {
  int const w = dest.cols, h = dest.rows;
  std::vector<Pixel> upper(w), lower(w);
  int upper_row = -1, lower_row = -1;
  auto expand = [&](int r, std::vector<Pixel>& out) {
    expand_row(coarse.row(std::min(r, coarse.rows - 1)), coarse.cols, dx, w, out.data());
  };
  for (int j = 0; j < h; ++j) {
    int const y = j + dy;
    int const v = y >> 1;
    if (upper_row != v) {
      if (lower_row == v) {
        std::swap(upper, lower);
      } else {
        expand(v, upper);
      }
      upper_row = v;
      lower_row = -1;
    }
    Pixel* out = dest.row(j);
    if ((y & 1) == 0) {
      std::memcpy(out, upper.data(), sizeof(Pixel) * w);
    } else {
      if (lower_row != v + 1) {
        expand(v + 1, lower);
        lower_row = v + 1;
      }
      float const* a = &upper[0].ch[0];
      float const* b = &lower[0].ch[0];
      float* o = &out[0].ch[0];
      for (int i = 0; i < 4 * w; ++i) o[i] = 0.5f * a[i] + 0.5f * b[i];
    }
  }
}

// result += sums / weights, with a quotient of zeros where the weight is 0.
// The divisor 1 where the weight is 0 only keeps the loop free of branches.
void add_quotient(Rows const& result, ImageView<Pixel> const& sums, ImageView<float> const& weights) {
  int const w = result.cols;
  for (int r = 0; r < result.rows; ++r) {
    float* out = &result.row(r)[0].ch[0];
    float const* s = &sums.row(r)[0].ch[0];
    float const* wt = weights.row(r);
    for (int i = 0; i < w; ++i) {
      float const d = wt[i];
      bool const zero = d == 0.0f;
      float const divisor = zero ? 1.0f : d;
      for (int k = 0; k < 4; ++k) {
        float const q = s[4 * i + k] / divisor;
        out[4 * i + k] += zero ? 0.0f : q;
      }
    }
  }
}

// The pixels of a cols x rows patch's level boxes, each taken at its
// largest: along a side of d pixels, the next coarser box has at most
// (d + 1) / 2 + 1. Every patch of a size counts alike, wherever it lies.
std::int64_t level_box_pixels(std::int64_t cols, std::int64_t rows, int levels) {
  std::int64_t pixels = 0;
  for (int j = 0; j < levels; ++j, cols = (cols + 1) / 2 + 1, rows = (rows + 1) / 2 + 1) pixels += cols * rows;
  return pixels;
}

// Refuses a patch whose buffers cannot fit beside the `held` bytes of the
// sources and a destination of dest_pixels pixels. A level pixel has its
// sum and weight (the sums and weights of all levels exist at once) and its
// collapsed value, which the collapse memo may keep for the next patch: 36
// bytes bound what the call holds at any one time. The count goes by the
// patch's size alone, so a file whose strips cannot fit fails at its first.
void check_patch_fits(BBox2i const& patch, int levels, std::int64_t held, std::int64_t dest_pixels) {
  MemoryNeed need;
  need.add(held).add(dest_pixels, sizeof(Pixel));
  need.add(level_box_pixels(patch.width(), patch.height(), levels), sizeof(Pixel) + sizeof(float) + sizeof(Pixel));
  check_fits_memory("ImageComposite: blending a patch", patch.width(), patch.height(), need);
}

// Levels taller than this are not kept for the next patch: only strips
// share rows with their neighbours, and a whole-image patch would keep a
// quarter of the image alive for nothing.
constexpr int kMemoRows = 16;

}  // namespace

template <class PixelT>
std::vector<BBox2i> ImageComposite<PixelT>::patch_level_boxes(BBox2i const& patch, int levels) {
  // Every coarse pixel that the expansion reads with a non-zero weight for
  // the finer box: [floor(min / 2), floor(max / 2) + 1) on each axis.
  std::vector<BBox2i> boxes(levels);
  boxes[0] = patch;
  for (int j = 1; j < levels; ++j) {
    BBox2i const& q = boxes[j - 1];
    Vector2i const min(q.min().x() / 2, q.min().y() / 2);
    boxes[j] = BBox2i(min, Vector2i(min.x() + (q.width() + q.min().x() % 2) / 2 + 1,
                                    min.y() + (q.height() + q.min().y() % 2) / 2 + 1));
  }
  return boxes;
}

template <class PixelT>
std::vector<char> ImageComposite<PixelT>::pyramid_validity() const {
  std::vector<char> valid(pyramid_lines.size());
  for (std::size_t k = 0; k < valid.size(); ++k) valid[k] = pyramid_lines[k].valid();
  return valid;
}

template <class PixelT>
std::vector<std::size_t> ImageComposite<PixelT>::visit_order(std::vector<BBox2i> const& level_boxes) const {
  return visit_order(level_boxes, pyramid_validity());
}

template <class PixelT>
std::vector<std::size_t> ImageComposite<PixelT>::visit_order(std::vector<BBox2i> const& level_boxes,
                                                             std::vector<char> const& valid) const {
  // A source counts when one of its bands meets the patch's box at that
  // band's level: coarse bands reach further than the source's box, one
  // repeated column and row per level. The pyramids in the cache at this
  // moment come first, highest index first, then the others in index order.
  std::vector<std::size_t> order, cached;
  for (std::size_t k = 0; k < source_lines.size(); ++k) {
    std::vector<BBox2i> const bands = band_boxes(k);
    bool reaches = false;
    for (std::size_t j = 0; j < bands.size() && !reaches; ++j) reaches = bands[j].intersects(level_boxes[j]);
    if (!reaches) continue;
    (valid[k] ? cached : order).push_back(k);
  }
  order.insert(order.begin(), cached.rbegin(), cached.rend());
  return order;
}

template <class PixelT>
ImageView<PixelT> ImageComposite<PixelT>::blend_patch(BBox2i const& patch) const {
  int const levels = level_count;
  check_patch_fits(patch, levels, held_bytes(), 0);
  std::size_t const n = source_lines.size();
  std::vector<BBox2i> const level_boxes = patch_level_boxes(patch, levels);
  // Validity is sampled once, before any pyramid is fetched.
  std::vector<char> const validity = pyramid_validity();
  std::vector<std::size_t> const order = visit_order(level_boxes, validity);

  CollapseMemo& memo = *collapse_memo;
  Mutex::Lock memo_lock(memo.mutex);
  bool const memo_applies = memo.validity == validity && int(memo.boxes.size()) == levels;
  if (!memo_applies) {
    memo.validity = validity;
    memo.boxes.assign(levels, BBox2i());
    memo.levels.assign(levels, ImageView<PixelT>());
  }

  // The rows of each level still to be blended: those below what the last
  // patch collapsed at that level. From the finest level whose rows are all
  // at hand (`top`), nothing coarser is needed.
  std::vector<BBox2i> fresh = level_boxes;
  int top = levels;
  for (int t = 1; t < levels && memo_applies; ++t) {
    BBox2i const& b = level_boxes[t];
    BBox2i const& m = memo.boxes[t];
    if (m.min().x() != b.min().x() || m.max().x() != b.max().x() || b.min().y() < m.min().y() ||
        b.min().y() >= m.max().y())
      continue;
    fresh[t] = BBox2i(Vector2i(b.min().x(), std::min(m.max().y(), b.max().y())), b.max());
    if (fresh[t].height() == 0) {
      top = t;
      break;
    }
  }

  // Zeroed sums and weights for the fresh rows of every level below top.
  std::vector<ImageView<PixelT>> level_sums(top);
  std::vector<ImageView<float>> level_weights(top);
  for (int t = 0; t < top; ++t) {
    level_sums[t] = ImageView<PixelT>(fresh[t].width(), fresh[t].height());
    level_weights[t] = ImageView<float>(fresh[t].width(), fresh[t].height());
  }

  // Accumulate, holding each pyramid only while it is added. Every source
  // in the order is fetched, as the cache's recency depends on it, whether
  // or not it still has fresh rows to add.
  for (std::size_t k : order) {
    boost::shared_ptr<Pyramid> pyramid = pyramid_lines[k];
    for (int j = 0; j < top; ++j) {
      Vector2i const& at = fresh[j].min();
      pyramid->bands[j].addto(level_sums[j], at.x(), at.y());
      pyramid->mask_levels[j].addto(level_weights[j], at.x(), at.y());
    }
  }

  // Normalise and collapse from the coarsest level needed, releasing each
  // level's buffers right after use. The coarsest level starts from zeros.
  ImageView<PixelT> result;  // the collapsed level t + 1, over its whole box
  Rows coarse{};
  if (top < levels)
    coarse = rows_of(memo.levels[top], level_boxes[top].min().y() - memo.boxes[top].min().y());
  for (int t = top - 1; t >= 0; --t) {
    BBox2i const& box = level_boxes[t];
    int const kept = fresh[t].min().y() - box.min().y();  // rows taken from the memo
    ImageView<PixelT> level(box.width(), box.height());
    if (kept > 0) {
      Rows const from = rows_of(memo.levels[t], box.min().y() - memo.boxes[t].min().y());
      for (int r = 0; r < kept; ++r) std::memcpy(level.row(r), from.row(r), sizeof(PixelT) * std::size_t(box.width()));
    }
    Rows const out = rows_of(level, kept);
    if (t < levels - 1) {
      BBox2i const& up = level_boxes[t + 1];
      expand_window(coarse, box.min().x() - 2 * up.min().x(), fresh[t].min().y() - 2 * up.min().y(), out);
    }
    add_quotient(out, level_sums[t], level_weights[t]);
    level_sums[t] = ImageView<PixelT>();
    level_weights[t] = ImageView<float>();
    if (t > 0) {
      bool const keep = box.height() <= kMemoRows;
      memo.boxes[t] = keep ? box : BBox2i();
      memo.levels[t] = keep ? level : ImageView<PixelT>();
    }
    result = level;
    coarse = rows_of(result);
  }

  // Alpha: each pixel is scaled so that its alpha becomes the largest alpha
  // of the sources whose boxes cover it (their own alpha, not their masks).
  int const pw = patch.width(), ph = patch.height();
  ImageView<float> max_alpha(pw, ph);
  for (std::size_t m = 0; m < n; ++m) {
    BBox2i const& sb = source_boxes[m];
    if (!patch.intersects(sb)) continue;
    ImageView<float> alpha = *alpha_lines[m];  // shares the pixels while they are read
    BBox2i const r = intersection(patch, sb);
    for (int y = r.min().y(); y < r.max().y(); ++y) {
      float const* a = alpha.row(y - sb.min().y());
      float* mx = max_alpha.row(y - patch.min().y());
      int const ax = sb.min().x(), mxx = patch.min().x();
      for (int x = r.min().x(); x < r.max().x(); ++x)  // a NaN alpha never counts
        if (a[x - ax] > mx[x - mxx]) mx[x - mxx] = a[x - ax];
    }
  }
  for (int y = 0; y < ph; ++y) {
    float* px = &result.row(y)[0].ch[0];
    float const* mx = max_alpha.row(y);
    for (int x = 0; x < pw; ++x) {
      float const b = px[4 * x + 3];
      float const f = b == 0.0f ? 0.0f : mx[x] / b;
      for (int k = 0; k < 4; ++k) px[4 * x + k] *= f;
    }
  }
  return result;
}

template <class PixelT>
typename ImageComposite<PixelT>::prerasterize_type ImageComposite<PixelT>::prerasterize(BBox2i const& patch) const {
  check_patch_fits(patch, level_count, held_bytes(), std::int64_t(patch.width()) * patch.height());
  return prerasterize_type(generate_patch(patch), -patch.min().x(), -patch.min().y(), cols(), rows());
}

template std::vector<BBox2i> ImageComposite<PixelRGBA<float>>::patch_level_boxes(BBox2i const&, int);
template std::vector<std::size_t> ImageComposite<PixelRGBA<float>>::visit_order(std::vector<BBox2i> const&) const;
template std::vector<std::size_t> ImageComposite<PixelRGBA<float>>::visit_order(std::vector<BBox2i> const&,
                                                                               std::vector<char> const&) const;
template std::vector<char> ImageComposite<PixelRGBA<float>>::pyramid_validity() const;
template ImageView<PixelRGBA<float>> ImageComposite<PixelRGBA<float>>::blend_patch(BBox2i const&) const;
template ImageComposite<PixelRGBA<float>>::prerasterize_type ImageComposite<PixelRGBA<float>>::prerasterize(
    BBox2i const&) const;

}  // namespace mosaic
}  // namespace ik
