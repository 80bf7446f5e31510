// Pixel types and what the file layer needs to know of them.
#ifndef IK_IMAGE_PIXEL_TYPES_H
#define IK_IMAGE_PIXEL_TYPES_H

#include <cstdint>

namespace ik {

// Four channels, red, green, blue and alpha. The kit's float images hold
// premultiplied colour.
template <class ChannelT>
struct PixelRGBA {
  ChannelT ch[4];

  ChannelT& operator[](int i) { return ch[i]; }
  ChannelT const& operator[](int i) const { return ch[i]; }
  ChannelT& r() { return ch[0]; }
  ChannelT& g() { return ch[1]; }
  ChannelT& b() { return ch[2]; }
  ChannelT& a() { return ch[3]; }
  ChannelT const& r() const { return ch[0]; }
  ChannelT const& g() const { return ch[1]; }
  ChannelT const& b() const { return ch[2]; }
  ChannelT const& a() const { return ch[3]; }

  friend bool operator==(PixelRGBA const& x, PixelRGBA const& y) {
    return x.ch[0] == y.ch[0] && x.ch[1] == y.ch[1] && x.ch[2] == y.ch[2] && x.ch[3] == y.ch[3];
  }
  friend bool operator!=(PixelRGBA const& x, PixelRGBA const& y) { return !(x == y); }
};

// Codes of the pixel layouts and channel types described by an ImageFormat.
enum PixelFormatEnum {
  PIXEL_UNKNOWN = 0,
  PIXEL_SCALAR = 1,  // one unnamed channel (masks, distance images)
  PIXEL_GRAY = 2,
  PIXEL_GRAYA = 3,
  PIXEL_RGB = 4,
  PIXEL_RGBA = 5
};

enum ChannelTypeEnum {
  CHANNEL_UNKNOWN = 0,
  CHANNEL_INT8 = 3,
  CHANNEL_UINT8 = 4,
  CHANNEL_INT16 = 5,
  CHANNEL_UINT16 = 6,
  CHANNEL_INT32 = 7,
  CHANNEL_UINT32 = 8,
  CHANNEL_FLOAT32 = 10,
  CHANNEL_FLOAT64 = 11
};

int num_channels(PixelFormatEnum format);
// The file layer's format for 1 to 4 channels: grey, grey with alpha, RGB, RGBA.
PixelFormatEnum pixel_format_for_channels(int channels);
int channel_size(ChannelTypeEnum type);  // bytes
char const* pixel_format_name(PixelFormatEnum format);
char const* channel_type_name(ChannelTypeEnum type);

// Compile-time description of a pixel type.
template <class PixelT>
struct PixelTraits;

template <class ChannelT>
struct ChannelTraits;
template <> struct ChannelTraits<std::uint8_t> { static constexpr ChannelTypeEnum id = CHANNEL_UINT8; };
template <> struct ChannelTraits<std::uint16_t> { static constexpr ChannelTypeEnum id = CHANNEL_UINT16; };
template <> struct ChannelTraits<std::int32_t> { static constexpr ChannelTypeEnum id = CHANNEL_INT32; };
template <> struct ChannelTraits<float> { static constexpr ChannelTypeEnum id = CHANNEL_FLOAT32; };
template <> struct ChannelTraits<double> { static constexpr ChannelTypeEnum id = CHANNEL_FLOAT64; };

template <class ChannelT>
struct PixelTraits {  // scalar pixels
  using channel_type = ChannelT;
  static constexpr int channels = 1;
  static constexpr PixelFormatEnum format = PIXEL_SCALAR;
  static constexpr ChannelTypeEnum channel_id = ChannelTraits<ChannelT>::id;
};

template <class ChannelT>
struct PixelTraits<PixelRGBA<ChannelT>> {
  using channel_type = ChannelT;
  static constexpr int channels = 4;
  static constexpr PixelFormatEnum format = PIXEL_RGBA;
  static constexpr ChannelTypeEnum channel_id = ChannelTraits<ChannelT>::id;
};

}  // namespace ik

#endif
