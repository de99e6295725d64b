// Pieces of the nearest warps shared by the twins' files: the scalar points,
// the pixel copies and the vector walks over a double-lanes trait V
// (support/double_lanes_*.hpp) or 32-bit lanes. Included inside each file's
// anonymous namespace, after its target region begins for a vector twin.
// Private to those files.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compute/pool_cpu/ops/warp_nearest.hpp"

namespace mavrel::compute::pool_cpu::warp_nearest {
namespace {

inline std::int64_t wrap_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

template <std::size_t P>
inline void copy_pixel(std::uint8_t* o, const std::uint8_t* s) {
  std::memcpy(o, s, P);
}

// The fixed walk pixel by pixel, from point (X, Y) at x_begin.
template <std::size_t P>
inline void fixed_pixels(const Source& s, std::int64_t X, std::int64_t Y, std::int64_t sx, std::int64_t sy,
                         const std::uint8_t* fill, std::uint8_t* row, std::size_t x_begin, std::size_t x_end) {
  const auto w = static_cast<std::int64_t>(s.w);
  const auto h = static_cast<std::int64_t>(s.h);
  for (std::size_t x = x_begin; x < x_end; ++x) {
    const std::int64_t i = X >> 16;
    const std::int64_t j = Y >> 16;
    std::uint8_t* o = row + x * P;
    if (X >= 0 && Y >= 0 && i < w && j < h) {
      copy_pixel<P>(o, s.data + (static_cast<std::size_t>(j) * s.w + static_cast<std::size_t>(i)) * P);
    } else {
      copy_pixel<P>(o, fill);
    }
    X = wrap_add(X, sx);
    Y = wrap_add(Y, sy);
  }
}

template <class F>
inline void with_pixel(std::uint32_t p, F&& f) {
  switch (p) {
    case 1:
      return f.template operator()<1>();
    case 2:
      return f.template operator()<2>();
    case 3:
      return f.template operator()<3>();
    default:
      return f.template operator()<4>();
  }
}

// The scalar map point of the kind, as the Transform rows compute it.
template <MapKind K>
struct Point {
  const WarpMap& m;
  double bv = 0, ev = 0, hv = 0, v = 0;
  Point(const WarpMap& map, double row) : m(map), v(row) {
    if constexpr (K == MapKind::Affine || K == MapKind::Perspective) {
      bv = m.b * v;
      ev = m.e * v;
    }
    if constexpr (K == MapKind::Perspective) hv = m.h * v;
  }
  void at(double u, double& sx, double& sy) const {
    if constexpr (K == MapKind::Affine) {
      sx = std::fma(m.a, u, bv) + m.c;
      sy = std::fma(m.d, u, ev) + m.f;
    } else if constexpr (K == MapKind::Perspective) {
      const double q = std::fma(m.g, u, hv) + 1.0;
      sx = (std::fma(m.a, u, bv) + m.c) / q;
      sy = (std::fma(m.d, u, ev) + m.f) / q;
    } else if constexpr (K == MapKind::QuadPlain) {
      const QuadCoefficients& q = m.q;
      sx = ((q.ax3 * u) * v) + ((q.ax2 * v) + ((q.ax1 * u) + q.ax0));
      sy = ((q.ay3 * u) * v) + ((q.ay2 * v) + ((q.ay1 * u) + q.ay0));
    } else {
      const QuadCoefficients& q = m.q;
      sx = std::fma(q.ax3 * u, v, std::fma(q.ax2, v, std::fma(q.ax1, u, q.ax0)));
      sy = std::fma(q.ay3 * u, v, std::fma(q.ay2, v, std::fma(q.ay1, u, q.ay0)));
    }
  }
};

// One pixel of the map walk: the source pixel, or what the outside rule
// gives.
template <std::size_t P>
inline void map_pixel(const Source& s, Outside outside, const std::uint8_t* fill, std::uint8_t* o, double sx,
                      double sy) {
  if (sx >= 0.0 && sx < static_cast<double>(s.w) && sy >= 0.0 && sy < static_cast<double>(s.h)) {
    const auto i = static_cast<std::size_t>(sx);
    const auto j = static_cast<std::size_t>(sy);
    copy_pixel<P>(o, s.data + (j * s.w + i) * P);
  } else if (outside == Outside::Fill) {
    copy_pixel<P>(o, fill);
  } else if (outside == Outside::Zero) {
    std::memset(o, 0, P);
  }
}

template <MapKind K, std::size_t P>
inline void map_pixels(const Source& s, const MapWalk& walk, const std::uint8_t* fill, std::uint8_t* row,
                       std::size_t x_begin, std::size_t x_end) {
  const Point<K> point(*walk.map, walk.v);
  for (std::size_t x = x_begin; x < x_end; ++x) {
    double sx;
    double sy;
    point.at(static_cast<double>(x - walk.origin) + 0.5, sx, sy);
    map_pixel<P>(s, walk.outside, fill, row + x * P, sx, sy);
  }
}

template <class F>
inline void with_kind(MapKind kind, F&& f) {
  switch (kind) {
    case MapKind::Affine:
      return f.template operator()<MapKind::Affine>();
    case MapKind::Perspective:
      return f.template operator()<MapKind::Perspective>();
    case MapKind::QuadPlain:
      return f.template operator()<MapKind::QuadPlain>();
    case MapKind::QuadFused:
      return f.template operator()<MapKind::QuadFused>();
  }
}

}  // namespace
}  // namespace mavrel::compute::pool_cpu::warp_nearest
