/*
 * Converts images between channel types, channel counts and alpha conventions. convert() checks
 * both formats, decides once which alpha and grey steps the pair needs, and then takes one of two
 * paths. Pairs of 8-bit unsigned and 32-bit float go to convert_direct, instantiated for each pair
 * of channel counts; other pairs go row by row through function pointers chosen by channel type.
 * Both paths keep the same order: load to RGBA doubles, multiply or divide by alpha, then store.
 * The helpers check neither sizes nor channel counts and rely on convert() having done so.
 */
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
  // Floating-point samples are never scaled, whatever rescale says. The table is indexed by the
  // raw byte, so for a signed type T(i) wraps: entry 255 holds the value of -1. It is filled
  // through value(), which reads m_scale, so m_scale has to be set first.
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
  // With scaling, a uint8 sample of 51 becomes 51 / 255 = 0.2. Signed types are divided by their
  // maximum too, so an int8 of -127 gives -1.0 and -128 falls slightly below it.
  double value(T v) const {
    return m_scale ? double(v) / double(std::numeric_limits<T>::max()) : double(v);
  }
  bool m_scale;
  double m_table[256];
};

// Expands n pixels into four doubles each, so w needs room for 4 * n. Grey is copied into all
// three colour slots and alpha always lands in w[3], which lets the later steps ignore the
// source's layout.
template <class T>
void load_row(double* w, std::uint8_t const* in, std::ptrdiff_t cstride, int n, int channels,
              ChannelLoader<T> const& load) {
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
    // NaN has to go first: it fails every comparison below and would reach the integer cast, which
    // is undefined for it.
    if (std::isnan(v)) return 0;
    double s;
    if (rescale) {
      if (v > 1.0) return L::max();
      // Signed types mirror the loader's division by the maximum: anything below -1.0 becomes -127
      // in int8, not -128.
      if (v < (L::is_signed ? -1.0 : 0.0)) return L::is_signed ? T(-L::max()) : T(0);
      // Single precision as the 8-bit files have always been written;
      // wider types need double to stay exact.
      if constexpr (sizeof(T) <= 2)
        s = double(float(v) * float(L::max()));
      else
        s = v * double(L::max());
    } else {
      // Unscaled values are only clamped and truncated below: 300.7 becomes 255 in uint8, and -3.0
      // becomes 0.
      s = v;
    }
    // The limits are tested before the cast because converting an out-of-range double to an
    // integer is undefined. With rescale, 0.5 into uint8 gives 127.5 here and is stored as 127.
    if (s >= double(L::max())) return L::max();
    if (s <= double(L::lowest())) return L::lowest();
    return T(s);  // truncation toward zero
  }
}

// store_value<std::uint8_t>(v, true) for a float v, without the detour
// through double: the float product is what that computes too.
inline std::uint8_t byte_of(float v) {
  if (!(v <= 1.0f)) return v > 1.0f ? 255 : 0;  // above 1, or NaN
  if (v < 0.0f) return 0;
  float const s = v * 255.0f;
  return s >= 255.0f ? 255 : std::uint8_t(s);
}

// The grey value of an RGB triple: the mean of the three values once in T.
template <class T>
T grey_of(double r, double g, double b, bool rescale) {
  // Each channel is clamped and truncated before the mean is taken, so the order affects the
  // result: 1.0, 0.5 and 0.0 rescaled to uint8 become 255, 127 and 0, whose sum 382 gives 127.
  T const x = store_value<T>(r, rescale), y = store_value<T>(g, rescale), z = store_value<T>(b, rescale);
  if constexpr (std::is_integral<T>::value) {
    // Three 32-bit values can add up to more than 32 bits hold, hence the wider sum.
    long long const sum = (long long)x + (long long)y + (long long)z;
    long long q = sum / 3;
    // Division truncates toward zero, so a negative sum with a remainder needs one less: -4 / 3
    // gives -1 and becomes -2.
    if (sum % 3 != 0 && sum < 0) --q;  // rounded down, also below zero
    return T(q);
  } else {
    return T((double(x) + double(y) + double(z)) / 3.0);
  }
}

// Writes n working pixels in the destination's layout. Without grey_from_colour the grey value is
// taken from w[0] alone, which is enough because load_row put the same grey in all three colour
// slots. Layouts of one or three channels leave out w[3].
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

// Zero alpha is not special-cased. 0 / 0 gives NaN, which store_value turns into 0 for integers,
// while a positive colour over 0 gives infinity, which it clamps to the maximum. Floating-point
// destinations keep the NaN or infinity.
void unpremultiply_row(double* w, int n) {
  for (int i = 0; i < n; ++i, w += 4) w[0] /= w[3], w[1] /= w[3], w[2] /= w[3];
}

// The decisions convert() makes once per call. multiply and divide are never both set, since they
// need opposite premultiplied flags on the source.
struct Steps {
  bool multiply, divide, grey_from_colour, rescale;
};

// The common conversions (8-bit and float on either side, channel counts
// known at compile time) take each pixel through the same double-precision
// steps as the general path below, pixel by pixel in registers rather than
// through a working row, so the results are the same to the bit.
template <class S, class D, int SC, int DC>
void convert_direct(ImageBuffer const& dst, ImageBuffer const& src, Steps const& st) {
  // Built once per call, ahead of the pixel loops, so the cost of filling an 8-bit table is not
  // paid per row.
  ChannelLoader<S> const load(st.rescale);
  constexpr std::ptrdiff_t ds = sizeof(D);
  // 8 bits straight into float: one table lookup a channel.
  constexpr bool byte_to_float = sizeof(S) == 1 && std::is_integral<S>::value && std::is_same<D, float>::value;
  float table[256];
  if constexpr (byte_to_float)
    for (int i = 0; i < 256; ++i) {
      std::uint8_t const b = std::uint8_t(i);
      // Going through the loader applies the same scaling as the general path: byte 255 becomes
      // 1.0f with rescale and 255.0f without.
      table[i] = float(load(&b));
    }
  bool const plain = !st.multiply && !st.divide;
  int const n = src.format.cols;
  for (int p = 0; p < src.format.planes; ++p)
    for (int r = 0; r < src.format.rows; ++r) {
      std::uint8_t const* in = src.row(r, p);
      std::uint8_t* out = dst.row(r, p);
      if constexpr (byte_to_float && SC == DC && (SC == 1 || SC == 4)) {
        if (plain) {
          for (int i = 0; i < n; ++i, in += src.cstride, out += dst.cstride)
            for (int k = 0; k < SC; ++k) write_channel<float>(out + k * ds, table[in[k]]);
          continue;
        }
      }
      // No test of plain is needed: three source channels carry no alpha, so convert() sets
      // neither multiply nor divide.
      if constexpr (byte_to_float && SC == 3 && DC == 4) {
        for (int i = 0; i < n; ++i, in += src.cstride, out += dst.cstride) {
          for (int k = 0; k < 3; ++k) write_channel<float>(out + k * ds, table[in[k]]);
          write_channel<float>(out + 3 * ds, 1.0f);
        }
        continue;
      }
      if constexpr (std::is_same<S, float>::value && std::is_same<D, float>::value && SC == DC && SC != 3) {
        // Float to float, nothing to multiply or divide: the values as
        // they are (every NaN that arithmetic makes is quiet already).
        if (plain) {
          for (int i = 0; i < n; ++i, in += src.cstride, out += dst.cstride) std::memcpy(out, in, SC * sizeof(float));
          continue;
        }
      }
      // A single channel has no alpha to apply and no colour to average, so only the value
      // conversion is left. byte_of covers just the rescaled case; unscaled values need
      // store_value's clamping to 0 to 255.
      if constexpr (std::is_same<S, float>::value && std::is_same<D, std::uint8_t>::value && SC == 1 && DC == 1) {
        for (int i = 0; i < n; ++i, in += src.cstride, out += dst.cstride)
          *out = st.rescale ? byte_of(read_channel<float>(in)) : store_value<std::uint8_t>(read_channel<float>(in), false);
        continue;
      }
      for (int i = 0; i < n; ++i, in += src.cstride, out += dst.cstride) {
        double w[4];
        // One pixel at a time with a stride of 0, because this loop advances in and out itself. A
        // new shortcut above must give exactly what these steps give.
        load_row<S>(w, in, 0, 1, SC, load);
        if (st.multiply) premultiply_row(w, 1);
        if (st.divide) unpremultiply_row(w, 1);
        store_row<D>(out, w, 0, 1, DC, st.grey_from_colour, st.rescale);
      }
    }
}

using DirectFn = void (*)(ImageBuffer const&, ImageBuffer const&, Steps const&);

template <class S, class D>
DirectFn direct_for(int sc, int dc) {
  // Rows are source channel counts and columns destination counts, each less one. Both must be 1
  // to 4, as nothing here checks the index.
  static DirectFn const table[4][4] = {
      {convert_direct<S, D, 1, 1>, convert_direct<S, D, 1, 2>, convert_direct<S, D, 1, 3>, convert_direct<S, D, 1, 4>},
      {convert_direct<S, D, 2, 1>, convert_direct<S, D, 2, 2>, convert_direct<S, D, 2, 3>, convert_direct<S, D, 2, 4>},
      {convert_direct<S, D, 3, 1>, convert_direct<S, D, 3, 2>, convert_direct<S, D, 3, 3>, convert_direct<S, D, 3, 4>},
      {convert_direct<S, D, 4, 1>, convert_direct<S, D, 4, 2>, convert_direct<S, D, 4, 3>, convert_direct<S, D, 4, 4>}};
  return table[sc - 1][dc - 1];
}

// A null result is not an error: it sends convert() to the general path.
DirectFn direct_conversion(ChannelTypeEnum s, ChannelTypeEnum d, int sc, int dc) {
  if (s == CHANNEL_UINT8 && d == CHANNEL_FLOAT32) return direct_for<std::uint8_t, float>(sc, dc);
  if (s == CHANNEL_FLOAT32 && d == CHANNEL_UINT8) return direct_for<float, std::uint8_t>(sc, dc);
  if (s == CHANNEL_FLOAT32 && d == CHANNEL_FLOAT32) return direct_for<float, float>(sc, dc);
  if (s == CHANNEL_UINT8 && d == CHANNEL_UINT8) return direct_for<std::uint8_t, std::uint8_t>(sc, dc);
  return nullptr;
}

// Gives load_row the signature of LoadFn, with a flag in place of the loader. The loader is
// rebuilt on each call, thus once per row on the general path.
template <class T>
void load_row(double* w, std::uint8_t const* in, std::ptrdiff_t cstride, int n, int channels, bool rescale) {
  load_row<T>(w, in, cstride, n, channels, ChannelLoader<T>(rescale));
}

using LoadFn = void (*)(double*, std::uint8_t const*, std::ptrdiff_t, int, int, bool);
using StoreFn = void (*)(std::uint8_t*, double const*, std::ptrdiff_t, int, int, bool, bool);

// Maps the run-time channel type to the instantiation for its C++ type. Types not listed give
// null, which convert() reports as an unsupported channel type.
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
  // load_row has two overloads; the declared type LoadFn selects the one taking a bool.
  static constexpr LoadFn fn = &load_row<T>;
};
template <class T>
struct StoreSel {
  using type = StoreFn;
  static constexpr StoreFn fn = &store_row<T>;
};

// Depends on the layouts of load_row and store_row, where two channels are grey and alpha, and
// four are colour and alpha.
bool has_alpha(int channels) { return channels == 2 || channels == 4; }

}  // namespace

void convert(ImageBuffer const& dst, ImageBuffer const& src, bool rescale) {
  ImageFormat const& df = dst.format;
  ImageFormat const& sf = src.format;
  // The loops below take their bounds from src alone, so a smaller dst would be written past its
  // end.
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
  // Comes after the checks, so empty images with mismatched or unsupported formats still throw.
  if (sf.cols <= 0 || sf.rows <= 0 || sf.planes <= 0) return;

  // Colour is rescaled by alpha only when both sides store it. A source without alpha is opaque,
  // where premultiplied and plain colour are equal, and a destination without it keeps the colour
  // as loaded.
  bool const alpha_both = has_alpha(sc) && has_alpha(dc);
  bool const multiply = alpha_both && !sf.premultiplied && df.premultiplied;
  bool const divide = alpha_both && sf.premultiplied && !df.premultiplied;
  bool const grey_from_colour = sc >= 3 && dc <= 2;
  if (DirectFn const direct = direct_conversion(sf.channel_type, df.channel_type, sc, dc)) {
    direct(dst, src, Steps{multiply, divide, grey_from_colour, rescale});
    return;
  }

  // One row of four doubles per column, reused for all rows and planes, so memory grows with the
  // width and not the height.
  std::vector<double> work(std::size_t(sf.cols) * 4);
  for (int p = 0; p < sf.planes; ++p)
    for (int r = 0; r < sf.rows; ++r) {
      load(work.data(), src.row(r, p), src.cstride, sf.cols, sc, rescale);
      // Alpha is applied between load and store, while colour is still in doubles and before store
      // averages it to grey.
      if (multiply) premultiply_row(work.data(), sf.cols);
      if (divide) unpremultiply_row(work.data(), sf.cols);
      store(dst.row(r, p), work.data(), dst.cstride, df.cols, dc, grey_from_colour, rescale);
    }
}

}  // namespace ik
