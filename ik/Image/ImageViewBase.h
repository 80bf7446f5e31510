// The view protocol. A view V derives from ImageViewBase<V> and offers
//   int cols(), rows(), planes();
//   pixel_type operator()(int col, int row, int plane) const;   inline, cheap
//   prerasterize_type prerasterize(BBox2i const& box) const;     a view that
//       can be read inside box (a computing view does its work here, once);
//   template <class DestT> void rasterize(DestT const& dest, BBox2i const& box) const;
// and may offer
//   std::int64_t held_bytes() const;   the memory it keeps for as long as it lives
// so algorithms are written once over views, and a view that computes its
// pixels is asked for one box at a time.
#ifndef IK_IMAGE_IMAGE_VIEW_BASE_H
#define IK_IMAGE_IMAGE_VIEW_BASE_H

#include <ik/Image/ImageFormat.h>
#include <ik/Math/BBox.h>

#include <cstdint>

namespace ik {

template <class ImplT>
struct ImageViewBase {
  ImplT& impl() { return static_cast<ImplT&>(*this); }
  ImplT const& impl() const { return static_cast<ImplT const&>(*this); }

  // The format of the view's pixels (used by the file writers).
  ImageFormat format() const {
    using Traits = PixelTraits<typename ImplT::pixel_type>;
    ImageFormat f;
    f.cols = impl().cols();
    f.rows = impl().rows();
    f.planes = impl().planes();
    f.pixel_format = Traits::format;
    f.channel_type = Traits::channel_id;
    return f;
  }

  // The bytes of memory that the view keeps outside any cache for as long
  // as it lives: an image's buffer, the sources a compositor blends from, a
  // child's for a view of a child. A writer counts them with the block it
  // allocates. None unless the view says so.
  std::int64_t held_bytes() const { return 0; }

protected:
  ImageViewBase() = default;
  ImageViewBase(ImageViewBase const&) = default;
  ImageViewBase& operator=(ImageViewBase const&) = default;
};

// Copies src's pixels at box (every plane) into dest, which has box's size.
// Reads through operator() of the prerasterized view: inline, no virtual call.
template <class SrcT, class DestT>
void rasterize(ImageViewBase<SrcT> const& src, ImageViewBase<DestT> const& dest, BBox2i const& box) {
  auto const pre = src.impl().prerasterize(box);
  DestT const& d = dest.impl();
  int const planes = d.planes();
  for (int p = 0; p < planes; ++p)
    for (int r = 0; r < box.height(); ++r)
      for (int c = 0; c < box.width(); ++c)
        d(c, r, p) = pre(c + box.min().x(), r + box.min().y(), p);
}

template <class SrcT, class DestT>
void rasterize(ImageViewBase<SrcT> const& src, ImageViewBase<DestT> const& dest) {
  src.impl().rasterize(dest.impl(), BBox2i(0, 0, src.impl().cols(), src.impl().rows()));
}

}  // namespace ik

#endif
