/*
 * Translates the format and channel codes into channel counts, byte sizes and printable names, and
 * a channel count back into a format. The functions keep no state, and a code without a case
 * yields 0 or an unknown value instead of an error.
 */
#include <ik/Image/PixelTypes.h>

namespace ik {

int num_channels(PixelFormatEnum format) {
  switch (format) {
    case PIXEL_SCALAR:
    case PIXEL_GRAY: return 1;
    case PIXEL_GRAYA: return 2;
    case PIXEL_RGB: return 3;
    case PIXEL_RGBA: return 4;
    default: return 0;
  }
}

// Not an exact inverse of num_channels: PIXEL_SCALAR has 1 channel, but 1 comes back as
// PIXEL_GRAY.
PixelFormatEnum pixel_format_for_channels(int channels) {
  switch (channels) {
    case 1: return PIXEL_GRAY;
    case 2: return PIXEL_GRAYA;
    case 3: return PIXEL_RGB;
    case 4: return PIXEL_RGBA;
    default: return PIXEL_UNKNOWN;
  }
}

// The size is that of one channel, not of a pixel: an RGBA pixel of FLOAT32 takes 4 * 4 = 16
// bytes.
int channel_size(ChannelTypeEnum type) {
  switch (type) {
    case CHANNEL_INT8:
    case CHANNEL_UINT8: return 1;
    case CHANNEL_INT16:
    case CHANNEL_UINT16: return 2;
    case CHANNEL_INT32:
    case CHANNEL_UINT32:
    case CHANNEL_FLOAT32: return 4;
    case CHANNEL_FLOAT64: return 8;
    default: return 0;
  }
}

// The names are string literals, so they stay valid for the whole run and must not be freed.
char const* pixel_format_name(PixelFormatEnum format) {
  switch (format) {
    case PIXEL_SCALAR: return "SCALAR";
    case PIXEL_GRAY: return "GRAY";
    case PIXEL_GRAYA: return "GRAYA";
    case PIXEL_RGB: return "RGB";
    case PIXEL_RGBA: return "RGBA";
    default: return "UNKNOWN";
  }
}

char const* channel_type_name(ChannelTypeEnum type) {
  switch (type) {
    case CHANNEL_INT8: return "INT8";
    case CHANNEL_UINT8: return "UINT8";
    case CHANNEL_INT16: return "INT16";
    case CHANNEL_UINT16: return "UINT16";
    case CHANNEL_INT32: return "INT32";
    case CHANNEL_UINT32: return "UINT32";
    case CHANNEL_FLOAT32: return "FLOAT32";
    case CHANNEL_FLOAT64: return "FLOAT64";
    default: return "UNKNOWN";
  }
}

}  // namespace ik
