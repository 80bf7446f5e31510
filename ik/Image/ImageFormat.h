// The shape and pixel layout of an image, as the file layer exchanges it.
#ifndef IK_IMAGE_IMAGE_FORMAT_H
#define IK_IMAGE_IMAGE_FORMAT_H

#include <ik/Image/PixelTypes.h>

#include <ostream>

namespace ik {

struct ImageFormat {
  int cols = 0;
  int rows = 0;
  int planes = 0;
  PixelFormatEnum pixel_format = PIXEL_UNKNOWN;
  ChannelTypeEnum channel_type = CHANNEL_UNKNOWN;
  // Colour already multiplied by alpha (the kit's float images); files such
  // as PNG hold straight colour.
  bool premultiplied = true;

  int channels() const { return num_channels(pixel_format); }
};

inline std::ostream& operator<<(std::ostream& os, ImageFormat const& f) {
  return os << f.cols << "x" << f.rows << "x" << f.planes << " " << pixel_format_name(f.pixel_format)
            << " " << channel_type_name(f.channel_type);
}

}  // namespace ik

#endif
