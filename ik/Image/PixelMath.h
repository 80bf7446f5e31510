// Per-pixel views: channel selection, channel casts and thresholds.
#ifndef IK_IMAGE_PIXEL_MATH_H
#define IK_IMAGE_PIXEL_MATH_H

#include <ik/Image/ImageView.h>

#include <cstdint>

namespace ik {

// A view computing f(child pixel) for every pixel.
template <class ChildT, class FuncT>
class UnaryPerPixelView : public ImageViewBase<UnaryPerPixelView<ChildT, FuncT>> {
public:
  using pixel_type = decltype(std::declval<FuncT const&>()(std::declval<typename ChildT::pixel_type>()));
  using prerasterize_type = UnaryPerPixelView<typename ChildT::prerasterize_type, FuncT>;

  // The view keeps its own copies of child and functor, so it may outlive the arguments. A copied
  // ImageView child shares its pixel buffer, so later writes to that image show through.
  UnaryPerPixelView(ChildT const& child, FuncT const& func) : m_child(child), m_func(func) {}

  int cols() const { return m_child.cols(); }
  int rows() const { return m_child.rows(); }
  int planes() const { return m_child.planes(); }
  // Nothing is cached: the functor runs again on each read of a pixel.
  pixel_type operator()(int c, int r, int p = 0) const { return m_func(m_child(c, r, p)); }
  std::int64_t held_bytes() const { return m_child.held_bytes(); }

  // Only the child's work is done here. The result wraps the prepared child with the same functor,
  // keeps the child's coordinates and may be read only inside box.
  prerasterize_type prerasterize(BBox2i const& box) const {
    return prerasterize_type(m_child.prerasterize(box), m_func);
  }
  template <class DestT>
  void rasterize(DestT const& dest, BBox2i const& box) const {
    // The ik:: prefix is needed, because the member of the same name hides the free function.
    ik::rasterize(prerasterize(box), dest, box);
  }

private:
  ChildT m_child;
  FuncT m_func;
};

struct AlphaChannelFunc {
  template <class ChannelT>
  ChannelT operator()(PixelRGBA<ChannelT> const& px) const { return px.a(); }
};
template <class ViewT>
UnaryPerPixelView<ViewT, AlphaChannelFunc> select_alpha_channel(ImageViewBase<ViewT> const& view) {
  return {view.impl(), AlphaChannelFunc()};
}

template <class ToT>
struct ChannelCastFunc {
  // Plain static_cast rules apply: 2.9f cast to int gives 2, and 255 cast to float stays 255.0.
  template <class FromT>
  ToT operator()(FromT const& v) const { return static_cast<ToT>(v); }
};
// Converts scalar values to ToT without rescaling.
template <class ToT, class ViewT>
UnaryPerPixelView<ViewT, ChannelCastFunc<ToT>> channel_cast(ImageViewBase<ViewT> const& view) {
  return {view.impl(), ChannelCastFunc<ToT>()};
}

template <class T>
struct ThresholdFunc {
  // The order matters, since threshold() fills these fields by position.
  T threshold, low, high;
  // NaN compares false and gives low.
  T operator()(T const& v) const { return v > threshold ? high : low; }
};
// The comparison is strict. With the defaults 0 gives 0 and 0.25f gives 1, so a pixel equal to
// thresh gets low.
template <class ViewT>
UnaryPerPixelView<ViewT, ThresholdFunc<typename ViewT::pixel_type>> threshold(
    ImageViewBase<ViewT> const& view, typename ViewT::pixel_type thresh = 0,
    typename ViewT::pixel_type low = 0, typename ViewT::pixel_type high = 1) {
  return {view.impl(), ThresholdFunc<typename ViewT::pixel_type>{thresh, low, high}};
}

}  // namespace ik

#endif
