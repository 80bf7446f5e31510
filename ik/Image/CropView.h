// Crops, plane selection and edge extension: views that move the window
// through which another view is read.
#ifndef IK_IMAGE_CROP_VIEW_H
#define IK_IMAGE_CROP_VIEW_H

#include <ik/Image/ImageView.h>

#include <algorithm>
#include <cstdint>

namespace ik {

// The window [x, x + cols) x [y, y + rows) of a child view. The window is
// not compared with the child's size: reading outside the child is the
// caller's fault.
template <class ChildT>
class CropView : public ImageViewBase<CropView<ChildT>> {
public:
  using pixel_type = typename ChildT::pixel_type;
  using prerasterize_type = CropView<typename ChildT::prerasterize_type>;

  CropView(ChildT const& child, int x, int y, int cols, int rows)
      : m_child(child), m_x(x), m_y(y), m_cols(cols), m_rows(rows) {}

  int cols() const { return m_cols; }
  int rows() const { return m_rows; }
  int planes() const { return m_child.planes(); }
  decltype(auto) operator()(int c, int r, int p = 0) const { return m_child(c + m_x, r + m_y, p); }

  ChildT const& child() const { return m_child; }
  Vector2i origin() const { return Vector2i(m_x, m_y); }
  std::int64_t held_bytes() const { return m_child.held_bytes(); }

  prerasterize_type prerasterize(BBox2i const& box) const {
    return prerasterize_type(m_child.prerasterize(box + origin()), m_x, m_y, m_cols, m_rows);
  }
  template <class DestT>
  void rasterize(DestT const& dest, BBox2i const& box) const {
    m_child.rasterize(dest, box + origin());
  }

private:
  ChildT m_child;
  int m_x, m_y, m_cols, m_rows;
};

template <class ViewT>
CropView<ViewT> crop(ImageViewBase<ViewT> const& view, int x, int y, int cols, int rows) {
  return CropView<ViewT>(view.impl(), x, y, cols, rows);
}
template <class ViewT>
CropView<ViewT> crop(ImageViewBase<ViewT> const& view, BBox2i const& box) {
  return CropView<ViewT>(view.impl(), box.min().x(), box.min().y(), box.width(), box.height());
}

// One plane of a child view, as a single-plane view.
template <class ChildT>
class SelectPlaneView : public ImageViewBase<SelectPlaneView<ChildT>> {
public:
  using pixel_type = typename ChildT::pixel_type;
  using prerasterize_type = SelectPlaneView<typename ChildT::prerasterize_type>;

  SelectPlaneView(ChildT const& child, int plane) : m_child(child), m_plane(plane) {}

  int cols() const { return m_child.cols(); }
  int rows() const { return m_child.rows(); }
  int planes() const { return 1; }
  decltype(auto) operator()(int c, int r, int = 0) const { return m_child(c, r, m_plane); }

  ChildT const& child() const { return m_child; }
  int plane() const { return m_plane; }
  std::int64_t held_bytes() const { return m_child.held_bytes(); }

  prerasterize_type prerasterize(BBox2i const& box) const {
    return prerasterize_type(m_child.prerasterize(box), m_plane);
  }
  template <class DestT>
  void rasterize(DestT const& dest, BBox2i const& box) const {
    ik::rasterize(prerasterize(box), dest, box);
  }

private:
  ChildT m_child;
  int m_plane;
};

template <class ViewT>
SelectPlaneView<ViewT> select_plane(ImageViewBase<ViewT> const& view, int plane) {
  return SelectPlaneView<ViewT>(view.impl(), plane);
}

// Edge extensions for EdgeExtendView: what is read outside the child.
struct ZeroEdgeExtension {};
struct ConstantEdgeExtension {};  // the nearest edge pixel

// The child seen through a window of cols x rows whose pixel (i, j) is the
// child's (i + x, j + y); outside the child the edge extension decides.
template <class ChildT, class ExtensionT>
class EdgeExtendView : public ImageViewBase<EdgeExtendView<ChildT, ExtensionT>> {
public:
  using pixel_type = typename ChildT::pixel_type;
  using prerasterize_type = EdgeExtendView;

  EdgeExtendView(ChildT const& child, int x, int y, int cols, int rows)
      : m_child(child), m_x(x), m_y(y), m_cols(cols), m_rows(rows) {}

  int cols() const { return m_cols; }
  int rows() const { return m_rows; }
  int planes() const { return m_child.planes(); }
  std::int64_t held_bytes() const { return m_child.held_bytes(); }
  pixel_type operator()(int c, int r, int p = 0) const {
    int cc = c + m_x, rr = r + m_y;
    if constexpr (std::is_same<ExtensionT, ZeroEdgeExtension>::value) {
      if (cc < 0 || rr < 0 || cc >= m_child.cols() || rr >= m_child.rows()) return pixel_type();
      return m_child(cc, rr, p);
    } else {
      cc = std::min(std::max(cc, 0), m_child.cols() - 1);
      rr = std::min(std::max(rr, 0), m_child.rows() - 1);
      return m_child(cc, rr, p);
    }
  }

  prerasterize_type prerasterize(BBox2i const&) const { return *this; }
  template <class DestT>
  void rasterize(DestT const& dest, BBox2i const& box) const {
    ik::rasterize(*this, dest, box);
  }

private:
  ChildT m_child;
  int m_x, m_y, m_cols, m_rows;
};

template <class ViewT, class ExtensionT = ZeroEdgeExtension>
EdgeExtendView<ViewT, ExtensionT> edge_extend(ImageViewBase<ViewT> const& view, int x, int y, int cols,
                                              int rows, ExtensionT = ExtensionT()) {
  return EdgeExtendView<ViewT, ExtensionT>(view.impl(), x, y, cols, rows);
}

}  // namespace ik

#endif
