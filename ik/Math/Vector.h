// Small fixed-size vectors, such as Vector<int,2> for pixel positions.
#ifndef IK_MATH_VECTOR_H
#define IK_MATH_VECTOR_H

#include <cstddef>
#include <ostream>

namespace ik {
namespace math {

template <class T, std::size_t N>
class Vector {
public:
  // The empty braces zero every element, so a default Vector2i is (0, 0).
  Vector() : m_v{} {}
  // Takes part in overload resolution only when the number of values equals N. Each value is cast
  // to T, so a double passed to an int vector loses its fraction without a diagnostic.
  template <class... Ts, class = typename std::enable_if<sizeof...(Ts) == N>::type>
  Vector(Ts... values) : m_v{static_cast<T>(values)...} {}

  // The index is not checked and must be below N.
  T& operator[](std::size_t i) { return m_v[i]; }
  T const& operator[](std::size_t i) const { return m_v[i]; }
  T& x() { return m_v[0]; }
  T const& x() const { return m_v[0]; }
  T& y() { return m_v[1]; }
  T const& y() const { return m_v[1]; }

  friend bool operator==(Vector const& a, Vector const& b) {
    for (std::size_t i = 0; i < N; ++i)
      if (a.m_v[i] != b.m_v[i]) return false;
    return true;
  }
  friend bool operator!=(Vector const& a, Vector const& b) { return !(a == b); }
  Vector& operator+=(Vector const& o) {
    for (std::size_t i = 0; i < N; ++i) m_v[i] += o.m_v[i];
    return *this;
  }
  Vector& operator-=(Vector const& o) {
    for (std::size_t i = 0; i < N; ++i) m_v[i] -= o.m_v[i];
    return *this;
  }
  // The left operand is taken by value, so += changes a copy and the caller's vector keeps its
  // value.
  friend Vector operator+(Vector a, Vector const& b) { return a += b; }
  friend Vector operator-(Vector a, Vector const& b) { return a -= b; }
  friend std::ostream& operator<<(std::ostream& os, Vector const& v) {
    os << "(";
    // The comma goes before each element but the first, so a vector of 3 and 4 prints as (3,4).
    for (std::size_t i = 0; i < N; ++i) os << (i ? "," : "") << v.m_v[i];
    return os << ")";
  }

private:
  T m_v[N];
};

}  // namespace math
using math::Vector;
using Vector2i = Vector<int, 2>;
}  // namespace ik

#endif
