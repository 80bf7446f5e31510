// Small images for tests.
#ifndef QUENMIX_TESTS_IMAGES_H
#define QUENMIX_TESTS_IMAGES_H

#include <ik/Image/ImageView.h>

#include <algorithm>
#include <cmath>
#include <limits>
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

// The largest difference of any channel between b and the part of a under it,
// b placed with its top-left pixel at (x, y) of a; infinity when b does not
// fit inside a or a NaN meets a number.
inline double max_difference(ik::ImageView<Rgba> const& a, ik::ImageView<Rgba> const& b, int x = 0, int y = 0) {
  if (x < 0 || y < 0 || x + b.cols() > a.cols() || y + b.rows() > a.rows())
    return std::numeric_limits<double>::infinity();
  double worst = 0;
  for (int r = 0; r < b.rows(); ++r)
    for (int c = 0; c < b.cols(); ++c)
      for (int k = 0; k < 4; ++k) {
        double const d = std::fabs(double(a(x + c, y + r).ch[k]) - double(b(c, r).ch[k]));
        if (!(d <= worst)) worst = d;  // a NaN counts as infinitely far
      }
  return std::isnan(worst) ? std::numeric_limits<double>::infinity() : worst;
}

}  // namespace testing_support

#endif
