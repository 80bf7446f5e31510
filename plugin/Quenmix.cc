#include "Quenmix.h"

#include <ik/Core/Exception.h>
#include <ik/Core/ProgressCallback.h>
#include <ik/FileIO/FileIdentity.h>
#include <ik/FileIO/ReadImage.h>
#include <ik/FileIO/WriteImage.h>
#include <ik/Mosaic/ImageComposite.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using ik::ImageView;
using ik::ImageViewRef;
using ik::PixelRGBA;
using ik::ProgressCallback;
using ik::mosaic::ImageComposite;

namespace {

// Preparing writes a mask file for every source and writing the panorama
// reads them back: a source that is one of them would be written over, and
// a panorama written over one would fail the blend late. Refused before
// any mask is written, naming both. Only looks at the names: the mask files
// are opened later with their own checks.
void refuse_mask_files(std::vector<ImageDetails> const& images, std::string const& output) {
  if (ik::mosaic::mask_file_name(0).empty()) return;  // TMPDIR not set: no mask can be written
  std::vector<std::pair<ik::FileId, std::size_t>> sources;
  for (std::size_t i = 0; i < images.size(); ++i)
    if (std::optional<ik::FileId> const id = ik::file_id(images[i].path)) sources.emplace_back(*id, i);
  std::sort(sources.begin(), sources.end());
  std::optional<ik::FileId> const output_id = ik::file_id(output);
  std::string const output_last = ik::last_component(output);

  for (std::size_t i = 0; i < images.size(); ++i) {
    std::string const mask = ik::mosaic::mask_file_name(static_cast<std::uint32_t>(i));
    bool same_as_output;
    if (std::optional<ik::FileId> const id = ik::file_id(mask)) {
      auto const s = std::lower_bound(sources.begin(), sources.end(), std::make_pair(*id, std::size_t(0)));
      if (s != sources.end() && s->first == *id)
        ik_throw(ik::ArgumentErr() << "Blend: the source \"" << images[s->second].path
                                   << "\" is the same file as the mask file \"" << mask
                                   << "\", which preparing the blend would write over.");
      same_as_output = output_id && *output_id == *id;
    } else {
      // Neither made yet: one file if creating them would put them in one place.
      same_as_output = !output_id && ik::last_component(mask) == output_last &&
                       ik::resolved_path(mask) == ik::resolved_path(output);
    }
    if (same_as_output)
      ik_throw(ik::ArgumentErr() << "Blend: the panorama \"" << output << "\" is the same file as the mask file \""
                                 << mask << "\", which the blend reads back while it writes the panorama.");
  }
}

}  // namespace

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
  std::string const path(*output_path);
  refuse_mask_files(images, path);
  composite.prepare(ProgressCallback::dummy_instance());
  ik::write_image(path, composite, ProgressCallback::dummy_instance());
  std::puts("\nPanorrama has benn created!");
  return 0;
}
