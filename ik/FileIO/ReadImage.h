// read_image: loads a whole image file into an ImageView.
#ifndef IK_FILEIO_READ_IMAGE_H
#define IK_FILEIO_READ_IMAGE_H

#include <ik/Core/Log.h>
#include <ik/FileIO/DiskImageResource.h>
#include <ik/Image/ImageView.h>

#include <string>

namespace ik {

// Sizes image to the file (columns x rows, one plane) and reads it whole
// through the file's driver. Into PixelRGBA<float>: premultiplied colour,
// integer samples scaled into [0, 1], grey copied into red, green and blue,
// a missing alpha 1.0. Into float: the samples unscaled (an 8-bit mask
// reads back as 0.0 and 255.0); a file of several channels is refused
// (ArgumentErr naming the file).
// access: how far the name is trusted (DiskImageResource::open).
// fits(cols, rows) is called with the file's size before the image is
// allocated: a caller that holds other images may refuse one that cannot
// fit beside them.
// On failure image is left as it was.
template <class PixelT, class FitsT>
void read_image(ImageView<PixelT>& image, std::string const& name, FileAccess access, FitsT const& fits) {
  ik_out(InfoMessage, "fileio") << "\tLoading image: " << name << "\t";
  std::unique_ptr<DiskImageResource> const resource = DiskImageResource::open(name, access);
  ik_out(InfoMessage, "fileio") << resource->cols() << "x" << resource->rows() << "x" << resource->planes()
                                << "  " << resource->channels() << " channel(s)\n";
  fits(resource->cols(), resource->rows());
  ImageView<PixelT> result(resource->cols(), resource->rows(), 1);
  resource->read(make_image_buffer(result), BBox2i(0, 0, result.cols(), result.rows()));
  image = result;
}

template <class PixelT>
void read_image(ImageView<PixelT>& image, std::string const& name, FileAccess access = FileAccess::ordinary) {
  read_image(image, name, access, [](int, int) {});
}

}  // namespace ik

#endif
