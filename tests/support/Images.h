// Small images for tests.
#ifndef QUENMIX_TESTS_IMAGES_H
#define QUENMIX_TESTS_IMAGES_H

#include <ik/Image/ImageView.h>

#include <random>

namespace testing_support {

using Rgba = ik::PixelRGBA<float>;

inline ik::ImageView<Rgba> solid(int cols, int rows, Rgba value = Rgba{{1, 1, 1, 1}}) {
  ik::ImageView<Rgba> im(cols, rows);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) im(c, r) = value;
  return im;
}

// Opaque premultiplied pixels of pseudo-random colour.
inline ik::ImageView<Rgba> noise(int cols, int rows, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  ik::ImageView<Rgba> im(cols, rows);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) im(c, r) = Rgba{{u(gen), u(gen), u(gen), 1.0f}};
  return im;
}

}  // namespace testing_support

#endif
