// Axis-aligned integer boxes: minimum corner included, maximum excluded.
#ifndef IK_MATH_BBOX_H
#define IK_MATH_BBOX_H

#include <ik/Math/Vector.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <ostream>

namespace ik {
namespace math {

template <class T, std::size_t N>
class BBox;

// Only the two-dimensional integer box is needed.
template <>
class BBox<int, 2> {
public:
  using V = Vector<int, 2>;

  // The empty box: a minimum above every maximum, so growing it by a box
  // gives that box.
  BBox()
      : m_min(std::numeric_limits<int>::max(), std::numeric_limits<int>::max()),
        m_max(std::numeric_limits<int>::min(), std::numeric_limits<int>::min()) {}
  BBox(V const& min, V const& max) : m_min(min), m_max(max) {}
  BBox(int x, int y, int width, int height) : m_min(x, y), m_max(x + width, y + height) {}

  V& min() { return m_min; }
  V const& min() const { return m_min; }
  V& max() { return m_max; }
  V const& max() const { return m_max; }

  // Wrap-around difference, so the empty box has no undefined arithmetic.
  int width() const { return diff(m_max.x(), m_min.x()); }
  int height() const { return diff(m_max.y(), m_min.y()); }
  V size() const { return V(width(), height()); }

  bool empty() const { return m_min.x() >= m_max.x() || m_min.y() >= m_max.y(); }
  bool contains(V const& p) const {
    return p.x() >= m_min.x() && p.x() < m_max.x() && p.y() >= m_min.y() && p.y() < m_max.y();
  }
  bool contains(BBox const& b) const {
    return b.m_min.x() >= m_min.x() && b.m_max.x() <= m_max.x() && b.m_min.y() >= m_min.y() &&
           b.m_max.y() <= m_max.y();
  }
  bool intersects(BBox const& b) const {
    return m_min.x() < b.m_max.x() && b.m_min.x() < m_max.x() && m_min.y() < b.m_max.y() &&
           b.m_min.y() < m_max.y();
  }
  // Grows to the union with another box.
  void grow(BBox const& b) {
    m_min = V(std::min(m_min.x(), b.m_min.x()), std::min(m_min.y(), b.m_min.y()));
    m_max = V(std::max(m_max.x(), b.m_max.x()), std::max(m_max.y(), b.m_max.y()));
  }
  // Shrinks to the intersection with another box.
  void crop(BBox const& b) {
    m_min = V(std::max(m_min.x(), b.m_min.x()), std::max(m_min.y(), b.m_min.y()));
    m_max = V(std::min(m_max.x(), b.m_max.x()), std::min(m_max.y(), b.m_max.y()));
  }
  BBox& operator+=(V const& offset) {
    m_min += offset;
    m_max += offset;
    return *this;
  }
  BBox& operator-=(V const& offset) {
    m_min -= offset;
    m_max -= offset;
    return *this;
  }
  friend BBox operator+(BBox b, V const& offset) { return b += offset; }
  friend BBox operator-(BBox b, V const& offset) { return b -= offset; }
  friend bool operator==(BBox const& a, BBox const& b) { return a.m_min == b.m_min && a.m_max == b.m_max; }
  friend bool operator!=(BBox const& a, BBox const& b) { return !(a == b); }
  friend std::ostream& operator<<(std::ostream& os, BBox const& b) {
    return os << b.m_min << "-" << b.m_max;
  }

private:
  static int diff(int a, int b) {
    return static_cast<int>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
  }
  V m_min;
  V m_max;
};

}  // namespace math
using math::BBox;
using BBox2i = BBox<int, 2>;

inline BBox2i intersection(BBox2i a, BBox2i const& b) {
  a.crop(b);
  return a;
}

}  // namespace ik

#endif
