#include "Quenmix.h"

#include <ik/Core/Exception.h>
#include <ik/Core/ProgressCallback.h>
#include <ik/FileIO/ReadImage.h>
#include <ik/FileIO/WriteImage.h>
#include <ik/Mosaic/ImageComposite.h>

#include <cstdio>

using ik::ImageView;
using ik::ImageViewRef;
using ik::PixelRGBA;
using ik::ProgressCallback;
using ik::mosaic::ImageComposite;

// No catch clause: failures travel to the host, and the compositor on this
// frame releases its cache lines on the way out.
extern "C" __attribute__((visibility("default"))) std::int32_t Blend(char** output_path,
                                                                     std::vector<ImageDetails> const& images) {
  if (!output_path || !*output_path) ik_throw(ik::ArgumentErr() << "Blend: no output path");
  std::printf("\nPanorama path %s", *output_path);
  // With no source there is no composite to size, prepare or write.
  if (images.empty()) ik_throw(ik::ArgumentErr() << "Blend: the list of images is empty");

  ImageComposite<PixelRGBA<float>> composite;
  for (std::size_t i = 0; i < images.size(); ++i) {
    ImageView<PixelRGBA<float>> image;
    ImageDetails const record = images.at(i);
    std::printf("\nImage creation = %s", record.path.c_str());
    // Refused before it is allocated when it cannot fit beside the sources before it.
    ik::read_image(image, record.path, ik::FileAccess::ordinary, [&](int cols, int rows) {
      composite.check_fits_with_sources(cols, rows, std::int64_t(cols) * rows * sizeof(PixelRGBA<float>));
    });
    composite.insert(ImageViewRef<PixelRGBA<float>>(image), record.x, record.y);
  }
  composite.prepare(ProgressCallback::dummy_instance());
  std::string const path(*output_path);
  ik::write_image(path, composite, ProgressCallback::dummy_instance());
  std::puts("\nPanorrama has benn created!");
  return 0;
}
