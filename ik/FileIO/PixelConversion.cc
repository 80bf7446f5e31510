#include <ik/FileIO/PixelConversion.h>

#include <ik/Core/Exception.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

namespace ik {

namespace {

// Each row goes through a working row of RGBA doubles: loaded from src's
// layout and channel type, alpha handled, then stored in dst's. Doubles hold
// every supported channel value exactly, so the two steps lose nothing.

template <class T>
T read_channel(std::uint8_t const* p) {
  T v;
  std::memcpy(&v, p, sizeof v);  // pixels may be unaligned in a file buffer
  return v;
}

template <class T>
void write_channel(std::uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// The value of one channel as a double, scaled into [0, 1] for integers
// when asked to. A table serves 8-bit samples, the common case.
template <class T>
class ChannelLoader {
public:
  explicit ChannelLoader(bool rescale) : m_scale(rescale && std::is_integral<T>::value) {
    if constexpr (sizeof(T) == 1 && std::is_integral<T>::value)
      for (int i = 0; i < 256; ++i) m_table[i] = value(T(i));
  }
  double operator()(std::uint8_t const* p) const {
    if constexpr (sizeof(T) == 1 && std::is_integral<T>::value)
      return m_table[*p];
    else
      return value(read_channel<T>(p));
  }

private:
  double value(T v) const {
    return m_scale ? double(v) / double(std::numeric_limits<T>::max()) : double(v);
  }
  bool m_scale;
  double m_table[256];
};

template <class T>
void load_row(double* w, std::uint8_t const* in, std::ptrdiff_t cstride, int n, int channels,
              bool rescale) {
  ChannelLoader<T> const load(rescale);
  constexpr std::ptrdiff_t s = sizeof(T);
  double const one = 1.0;  // a missing alpha: opaque
  switch (channels) {
    case 1:
      for (int i = 0; i < n; ++i, in += cstride, w += 4) {
        double const v = load(in);
        w[0] = v, w[1] = v, w[2] = v, w[3] = one;
      }
      break;
    case 2:
      for (int i = 0; i < n; ++i, in += cstride, w += 4) {
        double const v = load(in);
        w[0] = v, w[1] = v, w[2] = v, w[3] = load(in + s);
      }
      break;
    case 3:
      for (int i = 0; i < n; ++i, in += cstride, w += 4)
        w[0] = load(in), w[1] = load(in + s), w[2] = load(in + 2 * s), w[3] = one;
      break;
    case 4:
      for (int i = 0; i < n; ++i, in += cstride, w += 4)
        w[0] = load(in), w[1] = load(in + s), w[2] = load(in + 2 * s), w[3] = load(in + 3 * s);
      break;
  }
}

// One value in channel type T.
template <class T>
T store_value(double v, bool rescale) {
  if constexpr (!std::is_integral<T>::value) {
    return T(v);
  } else {
    using L = std::numeric_limits<T>;
    if (std::isnan(v)) return 0;
    double s;
    if (rescale) {
      if (v > 1.0) return L::max();
      if (v < (L::is_signed ? -1.0 : 0.0)) return L::is_signed ? T(-L::max()) : T(0);
      // Single precision as the 8-bit files have always been written;
      // wider types need double to stay exact.
      if constexpr (sizeof(T) <= 2)
        s = double(float(v) * float(L::max()));
      else
        s = v * double(L::max());
    } else {
      s = v;
    }
    if (s >= double(L::max())) return L::max();
    if (s <= double(L::lowest())) return L::lowest();
    return T(s);  // truncation toward zero
  }
}

// The grey value of an RGB triple: the mean of the three values once in T.
template <class T>
T grey_of(double r, double g, double b, bool rescale) {
  T const x = store_value<T>(r, rescale), y = store_value<T>(g, rescale), z = store_value<T>(b, rescale);
  if constexpr (std::is_integral<T>::value) {
    long long const sum = (long long)x + (long long)y + (long long)z;
    long long q = sum / 3;
    if (sum % 3 != 0 && sum < 0) --q;  // rounded down, also below zero
    return T(q);
  } else {
    return T((double(x) + double(y) + double(z)) / 3.0);
  }
}

template <class T>
void store_row(std::uint8_t* out, double const* w, std::ptrdiff_t cstride, int n, int channels,
               bool grey_from_colour, bool rescale) {
  constexpr std::ptrdiff_t s = sizeof(T);
  switch (channels) {
    case 1:
      if (grey_from_colour)
        for (int i = 0; i < n; ++i, out += cstride, w += 4)
          write_channel<T>(out, grey_of<T>(w[0], w[1], w[2], rescale));
      else
        for (int i = 0; i < n; ++i, out += cstride, w += 4) write_channel<T>(out, store_value<T>(w[0], rescale));
      break;
    case 2:
      for (int i = 0; i < n; ++i, out += cstride, w += 4) {
        write_channel<T>(out, grey_from_colour ? grey_of<T>(w[0], w[1], w[2], rescale)
                                               : store_value<T>(w[0], rescale));
        write_channel<T>(out + s, store_value<T>(w[3], rescale));
      }
      break;
    case 3:
      for (int i = 0; i < n; ++i, out += cstride, w += 4)
        for (int k = 0; k < 3; ++k) write_channel<T>(out + k * s, store_value<T>(w[k], rescale));
      break;
    case 4:
      for (int i = 0; i < n; ++i, out += cstride, w += 4)
        for (int k = 0; k < 4; ++k) write_channel<T>(out + k * s, store_value<T>(w[k], rescale));
      break;
  }
}

void premultiply_row(double* w, int n) {
  for (int i = 0; i < n; ++i, w += 4) w[0] *= w[3], w[1] *= w[3], w[2] *= w[3];
}

void unpremultiply_row(double* w, int n) {
  for (int i = 0; i < n; ++i, w += 4) w[0] /= w[3], w[1] /= w[3], w[2] /= w[3];
}

using LoadFn = void (*)(double*, std::uint8_t const*, std::ptrdiff_t, int, int, bool);
using StoreFn = void (*)(std::uint8_t*, double const*, std::ptrdiff_t, int, int, bool, bool);

template <template <class> class Sel>
typename Sel<std::uint8_t>::type pick(ChannelTypeEnum type) {
  switch (type) {
    case CHANNEL_UINT8: return Sel<std::uint8_t>::fn;
    case CHANNEL_INT8: return Sel<std::int8_t>::fn;
    case CHANNEL_UINT16: return Sel<std::uint16_t>::fn;
    case CHANNEL_INT16: return Sel<std::int16_t>::fn;
    case CHANNEL_UINT32: return Sel<std::uint32_t>::fn;
    case CHANNEL_INT32: return Sel<std::int32_t>::fn;
    case CHANNEL_FLOAT32: return Sel<float>::fn;
    case CHANNEL_FLOAT64: return Sel<double>::fn;
    default: return nullptr;
  }
}
template <class T>
struct LoadSel {
  using type = LoadFn;
  static constexpr LoadFn fn = &load_row<T>;
};
template <class T>
struct StoreSel {
  using type = StoreFn;
  static constexpr StoreFn fn = &store_row<T>;
};

bool has_alpha(int channels) { return channels == 2 || channels == 4; }

}  // namespace

void convert(ImageBuffer const& dst, ImageBuffer const& src, bool rescale) {
  ImageFormat const& df = dst.format;
  ImageFormat const& sf = src.format;
  if (df.cols != sf.cols || df.rows != sf.rows || df.planes != sf.planes)
    ik_throw(ArgumentErr() << "convert: size mismatch: " << sf << " into " << df);
  int const sc = sf.channels(), dc = df.channels();
  if (sc < 1 || sc > 4 || dc < 1 || dc > 4)
    ik_throw(ArgumentErr() << "convert: unsupported pixel format: " << sf << " into " << df);
  if (df.pixel_format == PIXEL_SCALAR && sc > 1)
    ik_throw(ArgumentErr() << "convert: cannot convert " << sc
                           << "-channel pixels into a single-channel image");
  LoadFn const load = pick<LoadSel>(sf.channel_type);
  StoreFn const store = pick<StoreSel>(df.channel_type);
  if (!load || !store)
    ik_throw(ArgumentErr() << "convert: unsupported channel type: " << sf << " into " << df);
  if (sf.cols <= 0 || sf.rows <= 0 || sf.planes <= 0) return;

  bool const alpha_both = has_alpha(sc) && has_alpha(dc);
  bool const multiply = alpha_both && !sf.premultiplied && df.premultiplied;
  bool const divide = alpha_both && sf.premultiplied && !df.premultiplied;
  bool const grey_from_colour = sc >= 3 && dc <= 2;

  std::vector<double> work(std::size_t(sf.cols) * 4);
  for (int p = 0; p < sf.planes; ++p)
    for (int r = 0; r < sf.rows; ++r) {
      load(work.data(), src.row(r, p), src.cstride, sf.cols, sc, rescale);
      if (multiply) premultiply_row(work.data(), sf.cols);
      if (divide) unpremultiply_row(work.data(), sf.cols);
      store(dst.row(r, p), work.data(), dst.cstride, df.cols, dc, grey_from_colour, rescale);
    }
}

}  // namespace ik
