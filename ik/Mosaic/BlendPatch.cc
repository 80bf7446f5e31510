// Patch blending: one rectangle of the composite from the sources' pyramids.
#include <ik/Mosaic/ImageComposite.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace ik {
namespace mosaic {

namespace {

using Pixel = PixelRGBA<float>;

// The expansion by 2 of `coarse` (bilinear, edges clamped), seen through the
// window at (dx, dy) of dest's size. Each output row is the mean of at most
// two horizontally expanded coarse rows, interpolated across first as the
// bilinear formula has it.
void expand_window(ImageView<Pixel> const& coarse, int dx, int dy, ImageView<Pixel> const& dest) {
  int const cw = coarse.cols(), ch = coarse.rows();
  int const w = dest.cols(), h = dest.rows();
  std::vector<Pixel> upper(w), lower(w);
  int upper_row = -1, lower_row = -1;
  auto expand_row = [&](int r, std::vector<Pixel>& out) {
    Pixel const* c = coarse.row(std::min(r, ch - 1));
    for (int i = 0; i < w; ++i) {
      int const x = i + dx;
      int const u = x >> 1;
      if ((x & 1) == 0) {
        out[i] = c[u];
      } else {
        Pixel const& a = c[u];
        Pixel const& b = c[std::min(u + 1, cw - 1)];
        for (int k = 0; k < 4; ++k) out[i].ch[k] = 0.5f * a.ch[k] + 0.5f * b.ch[k];
      }
    }
  };
  for (int j = 0; j < h; ++j) {
    int const y = j + dy;
    int const v = y >> 1;
    if (upper_row != v) {
      if (lower_row == v) {
        std::swap(upper, lower);
      } else {
        expand_row(v, upper);
      }
      upper_row = v;
      lower_row = -1;
    }
    Pixel* out = dest.row(j);
    if ((y & 1) == 0) {
      std::memcpy(out, upper.data(), sizeof(Pixel) * w);
    } else {
      if (lower_row != v + 1) {
        expand_row(v + 1, lower);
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
void add_quotient(ImageView<Pixel> const& result, ImageView<Pixel> const& sums,
                  ImageView<float> const& weights) {
  int const w = result.cols();
  for (int r = 0; r < result.rows(); ++r) {
    float* out = &result.row(r)[0].ch[0];
    float const* s = &sums.row(r)[0].ch[0];
    float const* wt = weights.row(r);
    for (int i = 0; i < w; ++i) {
      float const d = wt[i];
      for (int k = 0; k < 4; ++k) out[4 * i + k] += d == 0.0f ? 0.0f : s[4 * i + k] / d;
    }
  }
}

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
std::vector<std::size_t> ImageComposite<PixelT>::visit_order(std::vector<BBox2i> const& level_boxes) const {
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
    (pyramid_lines[k].valid() ? cached : order).push_back(k);
  }
  order.insert(order.begin(), cached.rbegin(), cached.rend());
  return order;
}

template <class PixelT>
ImageView<PixelT> ImageComposite<PixelT>::blend_patch(BBox2i const& patch) const {
  int const levels = level_count;
  std::size_t const n = source_lines.size();
  std::vector<BBox2i> const level_boxes = patch_level_boxes(patch, levels);

  // Zeroed sums and weights for every level.
  std::vector<ImageView<PixelT>> level_sums;
  std::vector<ImageView<float>> level_weights;
  level_sums.reserve(levels);
  level_weights.reserve(levels);
  for (auto const& b : level_boxes) {
    level_sums.emplace_back(b.width(), b.height());
    level_weights.emplace_back(b.width(), b.height());
  }

  // Accumulate, holding each pyramid only while it is added. Validity is
  // sampled once, before any pyramid is fetched.
  for (std::size_t k : visit_order(level_boxes)) {
    boost::shared_ptr<Pyramid> pyramid = pyramid_lines[k];
    for (int j = 0; j < levels; ++j) {
      Vector2i const& at = level_boxes[j].min();
      pyramid->bands[j].addto(level_sums[j], at.x(), at.y());
      pyramid->mask_levels[j].addto(level_weights[j], at.x(), at.y());
    }
  }

  // Normalise and collapse from the coarsest level, releasing each level's
  // buffers right after use.
  ImageView<PixelT> result(level_boxes[levels - 1].width(), level_boxes[levels - 1].height());
  for (int t = levels - 1; t >= 0; --t) {
    if (t < levels - 1) {
      BBox2i const& fine = level_boxes[t];
      BBox2i const& coarse = level_boxes[t + 1];
      ImageView<PixelT> expanded(fine.width(), fine.height());
      expand_window(result, fine.min().x() - 2 * coarse.min().x(), fine.min().y() - 2 * coarse.min().y(),
                    expanded);
      result = expanded;
    }
    add_quotient(result, level_sums[t], level_weights[t]);
    level_sums[t] = ImageView<PixelT>();
    level_weights[t] = ImageView<float>();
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
  return prerasterize_type(generate_patch(patch), -patch.min().x(), -patch.min().y(), cols(), rows());
}

template std::vector<BBox2i> ImageComposite<PixelRGBA<float>>::patch_level_boxes(BBox2i const&, int);
template std::vector<std::size_t> ImageComposite<PixelRGBA<float>>::visit_order(std::vector<BBox2i> const&) const;
template ImageView<PixelRGBA<float>> ImageComposite<PixelRGBA<float>>::blend_patch(BBox2i const&) const;
template ImageComposite<PixelRGBA<float>>::prerasterize_type ImageComposite<PixelRGBA<float>>::prerasterize(
    BBox2i const&) const;

}  // namespace mosaic
}  // namespace ik
