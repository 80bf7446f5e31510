// The geometry of one reduction step: where the next coarser level of a
// positioned image lies in the next coarser frame. Both axes follow the same
// rule, so it is given per axis.
#ifndef IK_MOSAIC_PYRAMID_GEOMETRY_H
#define IK_MOSAIC_PYRAMID_GEOMETRY_H

#include <ik/Math/BBox.h>

#include <algorithm>

namespace ik {
namespace mosaic {

struct ReducedAxis {
  int left;     // columns of padding before the box (0, 1 or 2)
  int right;    // after it (may be -1: a box one beyond its frame drops that column)
  int start;    // first column of the padded window; always even
  int samples;  // samples the window gives, (P + 1) / 2
  int new_min;  // the coarse range [new_min, new_max), one repeated sample more
  int new_max;
  int new_frame;
};

// frame: the frame's size on this axis; box_min, box_size: the box on it.
inline ReducedAxis reduce_axis(int frame, int box_min, int box_size) {
  ReducedAxis a;
  a.left = std::min(box_min, 2 - (box_min % 2));
  a.right = std::min(frame - (box_min + box_size), 2 - ((a.left + box_size) % 2));
  a.start = box_min - a.left;
  int const padded = a.left + box_size + a.right;
  a.samples = (padded + 1) / 2;
  a.new_min = a.start / 2;
  a.new_max = a.new_min + a.samples + 1;
  a.new_frame = (frame + 1) / 2;
  return a;
}

// The frame and box of the next coarser level.
struct LevelPlacement {
  int frame_cols;
  int frame_rows;
  BBox2i box;
};

inline LevelPlacement reduce_placement(LevelPlacement const& p) {
  ReducedAxis x = reduce_axis(p.frame_cols, p.box.min().x(), p.box.width());
  ReducedAxis y = reduce_axis(p.frame_rows, p.box.min().y(), p.box.height());
  return {x.new_frame, y.new_frame,
          BBox2i(Vector2i(x.new_min, y.new_min), Vector2i(x.new_max, y.new_max))};
}

}  // namespace mosaic
}  // namespace ik

#endif
