// write_image: writes any view to an image file, or into an ImageResource,
// block by block in the resource's block size. A view that computes its
// pixels is asked for one block at a time, each exactly once, rows of
// blocks from the top and blocks from the left.
#ifndef IK_FILEIO_WRITE_IMAGE_H
#define IK_FILEIO_WRITE_IMAGE_H

#include <ik/Core/Exception.h>
#include <ik/Core/Log.h>
#include <ik/Core/Memory.h>
#include <ik/Core/ProgressCallback.h>
#include <ik/FileIO/DiskImageResource.h>
#include <ik/Image/CropView.h>
#include <ik/Image/ImageView.h>

#include <boost/algorithm/string/find.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/format.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

namespace ik {

// Writes the view into resource, whose size it must have.
template <class ViewT>
void write_image(ImageResource& resource, ImageViewBase<ViewT> const& image, ProgressCallback const& progress) {
  ViewT const& view = image.impl();
  if (view.cols() == 0 || view.rows() == 0)
    ik_throw(ArgumentErr() << "write_image: cannot write an empty image to a resource");
  int const C = resource.cols(), R = resource.rows();
  if (view.cols() != C || view.rows() != R)
    ik_throw(ArgumentErr() << "write_image: a " << view.cols() << "x" << view.rows()
                           << " image does not fit a resource of " << C << "x" << R);
  progress.report_progress(0.0);

  Vector2i const block = resource.block_size();
  int const bw = block.x(), bh = block.y();
  if (bw < 1 || bh < 1) ik_throw(LogicErr() << "write_image: the resource's block size " << block << " is empty");
  int const per_row = (C - 1) / bw + 1;
  int const total = ((R - 1) / bh + 1) * per_row;
  for (int y = 0; y < R; y += bh) {
    for (int x = 0; x < C; x += bw) {
      ik_out(DebugMessage, "fileio") << "ImageIO writing block at [" << x << " " << y << "]/[" << R << " " << C
                                     << "]    size = " << bw << " x " << bh << "\n";
      if (progress.abort_requested()) ik_throw(Aborted() << "Aborted by ProgressCallback");
      progress.report_progress(double(((float)((y / bh) * per_row) + (float)(x / bw)) / (float)total));
      BBox2i const box(Vector2i(x, y), Vector2i(std::min(x + bw, C), std::min(y + bh, R)));
      // A block that cannot fit beside what the view holds is refused
      // before its buffer is allocated.
      using Pixel = typename ViewT::pixel_type;
      MemoryNeed need;
      need.add(std::int64_t(box.width()) * box.height(), std::int64_t(sizeof(Pixel)) * view.planes());
      need.add(view.held_bytes());
      check_fits_memory("write_image: a block", box.width(), box.height(), need);
      // Rasterizes exactly this box of the view, once.
      ImageView<Pixel> const pixels(crop(view, box));
      resource.write(make_image_buffer(pixels), box);
    }
  }
  progress.report_finished();
}

// Writes the view to the file name, through the driver its extension
// selects. A name containing "*" writes one file per plane, the last "*"
// replaced by the plane's index; otherwise plane 0 goes to the name as it
// is. access: how far the name is trusted (DiskImageResource::create).
template <class ViewT>
void write_image(std::string const& name, ImageViewBase<ViewT> const& image,
                 ProgressCallback const& progress = ProgressCallback::dummy_instance(),
                 FileAccess access = FileAccess::ordinary) {
  ImageFormat fmt = image.format();
  int files = 1;
  if (boost::algorithm::find_last(name, "*")) {
    files = fmt.planes;
    fmt.planes = 1;
  }
  for (int i = 0; i < files; ++i) {
    std::string file = name;
    if (files > 1) boost::algorithm::replace_last(file, "*", (boost::format("%1%") % unsigned(i)).str());
    ik_out(InfoMessage, "fileio") << "\tSaving image: " << file << "\t";
    std::unique_ptr<DiskImageResource> const resource = DiskImageResource::create(file, fmt, access);
    ik_out(InfoMessage, "fileio") << resource->cols() << "x" << resource->rows() << "x" << resource->planes()
                                  << "  " << resource->channels() << " channel(s)\n";
    // The plane view goes before the resource, which closes the file.
    auto const plane = select_plane(image, i);
    write_image(*resource, plane, progress);
  }
}

}  // namespace ik

#endif
