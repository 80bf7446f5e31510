// The plug-in's entry point. The host places every source image on a common
// pixel grid and calls Blend with the panorama's path and the list of placed
// images. Host and plug-in must share one C++ standard library: the list
// crosses the boundary as its vector of records holding its strings.
#ifndef QUENMIX_H
#define QUENMIX_H

#include <cstdint>
#include <string>
#include <vector>

// One placed source image: its file and the column and row of its top-left
// pixel on the host's grid (any integers; only differences matter).
struct ImageDetails {
  std::string path;
  std::int32_t x;
  std::int32_t y;
};

// Blends the images into the panorama file *output_path, whose extension
// selects its format (.png, .jpg/.jpeg, .tif/.tiff, .pgm, .ppm). Returns 0
// once the file is complete; every failure is an exception derived from
// std::exception. Writes its progress lines to standard output.
extern "C" std::int32_t Blend(char** output_path, std::vector<ImageDetails> const& images);

// The type the host resolves Blend as.
using BlendFunction = std::int32_t (*)(char**, std::vector<ImageDetails> const&);

#endif
