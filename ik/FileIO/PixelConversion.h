// The one place where file pixels and the kit's pixels are converted into
// each other. Every driver reads its file into a buffer of the file's own
// pixels and hands it to convert() together with the caller's buffer, and
// the other way round when writing.
#ifndef IK_FILEIO_PIXEL_CONVERSION_H
#define IK_FILEIO_PIXEL_CONVERSION_H

#include <ik/FileIO/ImageBuffer.h>

namespace ik {

// Converts every pixel of src into dst; both have the same columns, rows and
// planes. Channel layouts:
//  - grey (or scalar) to colour copies grey into red, green and blue; a
//    missing alpha becomes opaque (1.0, the maximum of a rescaled integer);
//  - colour to grey is the mean of the three colour values once they are in
//    dst's channel type, rounded down for integer types;
//  - alpha is dropped when dst has none; the colour then stays as src holds
//    it (premultiplied colour is the image over black);
//  - when both have alpha and only one is premultiplied, colour is
//    multiplied by alpha, or divided by it in double precision (0 / 0 gives
//    NaN, stored as 0 in an integer type).
// Channel values, with rescale:
//  - integer to float: divided by the integer type's maximum (255, 65535);
//  - float to integer: above 1.0 the maximum, below 0.0 or NaN zero, else
//    (float)v * max truncated toward zero;
//  - float to float unchanged.
// Without rescale values are copied unscaled (clamped to an integer
// destination's range). A multi-channel src cannot go into a scalar dst:
// ArgumentErr.
void convert(ImageBuffer const& dst, ImageBuffer const& src, bool rescale);

// Reading a file: colour images receive integer samples scaled into [0, 1];
// a scalar image (a mask) receives the stored values, so an 8-bit mask
// reads back as 0.0 and 255.0.
inline bool rescale_when_reading_into(ImageFormat const& dest) {
  return dest.pixel_format != PIXEL_SCALAR;
}

}  // namespace ik

#endif
