// ImageViewRef<T>: a shared, type-erased reference to any view of pixel type
// T. Rasterizing a box costs one virtual call; reading single pixels through
// operator() costs one per pixel, so hot loops rasterize first.
#ifndef IK_IMAGE_IMAGE_VIEW_REF_H
#define IK_IMAGE_IMAGE_VIEW_REF_H

#include <ik/Image/ImageView.h>

#include <cstdint>
#include <memory>

namespace ik {

template <class PixelT>
class ImageViewRef : public ImageViewBase<ImageViewRef<PixelT>> {
  struct Concept {
    virtual ~Concept() = default;
    virtual int cols() const = 0;
    virtual int rows() const = 0;
    virtual int planes() const = 0;
    virtual PixelT pixel(int col, int row, int plane) const = 0;
    virtual void rasterize(ImageView<PixelT> const& dest, BBox2i const& box) const = 0;
    virtual std::int64_t held_bytes() const = 0;
  };
  template <class ViewT>
  struct Model : Concept {
    explicit Model(ViewT const& v) : view(v) {}
    int cols() const override { return view.cols(); }
    int rows() const override { return view.rows(); }
    int planes() const override { return view.planes(); }
    PixelT pixel(int c, int r, int p) const override { return view(c, r, p); }
    void rasterize(ImageView<PixelT> const& dest, BBox2i const& box) const override {
      view.rasterize(dest, box);
    }
    std::int64_t held_bytes() const override { return view.held_bytes(); }
    ViewT view;
  };

public:
  using pixel_type = PixelT;
  using prerasterize_type = ImageViewRef;

  ImageViewRef() = default;
  template <class ViewT>
  ImageViewRef(ImageViewBase<ViewT> const& view) : m_view(std::make_shared<Model<ViewT>>(view.impl())) {}

  int cols() const { return m_view ? m_view->cols() : 0; }
  int rows() const { return m_view ? m_view->rows() : 0; }
  int planes() const { return m_view ? m_view->planes() : 0; }
  PixelT operator()(int col, int row, int plane = 0) const { return m_view->pixel(col, row, plane); }
  std::int64_t held_bytes() const { return m_view ? m_view->held_bytes() : 0; }

  ImageViewRef prerasterize(BBox2i const&) const { return *this; }
  // Straight into an image of the pixel type: one virtual call for the box.
  void rasterize(ImageView<PixelT> const& dest, BBox2i const& box) const { m_view->rasterize(dest, box); }
  template <class DestT>
  void rasterize(DestT const& dest, BBox2i const& box) const {
    ImageView<PixelT> tmp(box.width(), box.height(), planes());
    m_view->rasterize(tmp, box);
    ik::rasterize(tmp, dest, BBox2i(0, 0, box.width(), box.height()));
  }

private:
  std::shared_ptr<Concept const> m_view;
};

}  // namespace ik

#endif
