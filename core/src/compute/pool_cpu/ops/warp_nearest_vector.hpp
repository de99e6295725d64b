// The vector walks of the nearest warps, over a double-lanes trait V and a
// 32-bit-lanes trait I defined by the including file (inside its target
// region, after warp_nearest_impl.hpp). Private to the twins' files.
//
// I provides: N; R; from(const std::int32_t*) (a register of N values);
// add(R, R); set1(std::int32_t); inside(X, Y, lim_x, lim_y) (the lanes with
// X >= 0, Y >= 0, X <= lim_x and Y <= lim_y, one bit each, signed) and
// offsets(X, Y, w, P, out) (((Y >> 16) × w + (X >> 16)) × P per lane).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compute/pool_cpu/ops/warp_nearest.hpp"

namespace mavrel::compute::pool_cpu::warp_nearest {
namespace {

// The pixels of a group of n points: a lane whose bit is set in `in` copies
// the source pixel at its offset, the others follow the outside rule.
template <std::size_t P>
inline void put_group(const Source& s, Outside outside, const std::uint8_t* fill, std::uint8_t* o, unsigned in,
                      const std::int32_t* off, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k, o += P) {
    if ((in >> k) & 1u) {
      copy_pixel<P>(o, s.data + off[k]);
    } else if (outside == Outside::Fill) {
      copy_pixel<P>(o, fill);
    } else if (outside == Outside::Zero) {
      std::memset(o, 0, P);
    }
  }
}

// The fixed walk of a segment whose points all fit 32-bit lanes.
template <class I, std::size_t P>
void fixed_lanes(const Source& s, const FixedWalk& k, const std::uint8_t* fill, std::uint8_t* row, std::size_t x_begin,
                 std::size_t x_end) {
  constexpr std::size_t N = I::N;
  const std::size_t n = x_end - x_begin;
  const std::size_t groups = n / N;
  // Points and steps in wrapping arithmetic: the points of the segment fit
  // 32 bits, whatever lanes past its end or N steps at once would reach.
  const auto wrap32 = [](std::uint64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); };
  const auto ux = static_cast<std::uint64_t>(k.x);
  const auto uy = static_cast<std::uint64_t>(k.y);
  const auto usx = static_cast<std::uint64_t>(k.step_x);
  const auto usy = static_cast<std::uint64_t>(k.step_y);
  alignas(64) std::int32_t xs[N];
  alignas(64) std::int32_t ys[N];
  for (std::size_t l = 0; l < N; ++l) {
    xs[l] = wrap32(ux + l * usx);
    ys[l] = wrap32(uy + l * usy);
  }
  typename I::R X = I::from(xs);
  typename I::R Y = I::from(ys);
  const typename I::R step_x = I::set1(wrap32(usx * N));
  const typename I::R step_y = I::set1(wrap32(usy * N));
  const std::int32_t lim_x = s.w >= 32768 ? INT32_MAX : static_cast<std::int32_t>((s.w << 16) - 1);
  const std::int32_t lim_y = s.h >= 32768 ? INT32_MAX : static_cast<std::int32_t>((s.h << 16) - 1);
  const auto w = static_cast<std::int32_t>(s.w);
  alignas(64) std::int32_t off[N];
  std::uint8_t* o = row + x_begin * P;
  for (std::size_t g = 0; g < groups; ++g, o += N * P) {
    const unsigned in = I::inside(X, Y, lim_x, lim_y);
    I::template offsets<P>(X, Y, w, off);
    put_group<P>(s, Outside::Fill, fill, o, in, off, N);
    X = I::add(X, step_x);
    Y = I::add(Y, step_y);
  }
  const std::size_t done = groups * N;
  fixed_pixels<P>(s, static_cast<std::int64_t>(ux + done * usx), static_cast<std::int64_t>(uy + done * usy), k.step_x,
                  k.step_y, fill, row, x_begin + done, x_end);
}

// Whether every point of the segment fits a 32-bit lane (the walk then
// wraps nowhere), with the source offsets in 32 bits.
inline bool fits_lanes(const Source& s, const FixedWalk& k, std::size_t n) {
  if (n == 0 || s.w * s.h * s.pixel > INT32_MAX || s.w > INT32_MAX) return false;
  const auto in32 = [](__int128 v) { return v >= INT32_MIN && v <= INT32_MAX; };
  const __int128 last = static_cast<__int128>(n - 1);
  return in32(k.x) && in32(k.y) && in32(k.x + last * k.step_x) && in32(k.y + last * k.step_y);
}

template <class I>
void fixed_walk(const Source& s, const FixedWalk& k, const std::uint8_t* fill, std::uint8_t* row, std::size_t x_begin,
                std::size_t x_end) {
  const bool lanes = fits_lanes(s, k, x_end - x_begin);
  with_pixel(s.pixel, [&]<std::size_t P>() {
    if (lanes) {
      fixed_lanes<I, P>(s, k, fill, row, x_begin, x_end);
    } else {
      fixed_pixels<P>(s, k.x, k.y, k.step_x, k.step_y, fill, row, x_begin, x_end);
    }
  });
}

// The map walk, V::N points at a time.
template <class V, MapKind K, std::size_t P>
void map_lanes(const Source& s, const MapWalk& walk, const std::uint8_t* fill, std::uint8_t* row, std::size_t x_begin,
               std::size_t x_end) {
  using R = typename V::R;
  constexpr std::size_t N = V::N;
  const WarpMap& m = *walk.map;
  const Point<K> point(m, walk.v);
  alignas(64) double halves[N];
  for (std::size_t l = 0; l < N; ++l) halves[l] = static_cast<double>(l) + 0.5;
  const R half = V::load(halves);
  const double w = static_cast<double>(s.w);
  const double h = static_cast<double>(s.h);
  const R v = V::set1(walk.v);
  alignas(64) std::int32_t is[N];
  alignas(64) std::int32_t js[N];
  alignas(64) std::int32_t off[N];
  std::size_t x = x_begin;
  for (; x + N <= x_end; x += N) {
    const R u = V::add(V::set1(static_cast<double>(x - walk.origin)), half);
    R sx;
    R sy;
    if constexpr (K == MapKind::Affine) {
      sx = V::add(V::fma(V::set1(m.a), u, V::set1(point.bv)), V::set1(m.c));
      sy = V::add(V::fma(V::set1(m.d), u, V::set1(point.ev)), V::set1(m.f));
    } else if constexpr (K == MapKind::Perspective) {
      const R q = V::add(V::fma(V::set1(m.g), u, V::set1(point.hv)), V::set1(1.0));
      sx = V::div(V::add(V::fma(V::set1(m.a), u, V::set1(point.bv)), V::set1(m.c)), q);
      sy = V::div(V::add(V::fma(V::set1(m.d), u, V::set1(point.ev)), V::set1(m.f)), q);
    } else if constexpr (K == MapKind::QuadPlain) {
      const QuadCoefficients& q = m.q;
      sx = V::add(V::mul(V::mul(V::set1(q.ax3), u), v),
                  V::add(V::set1(q.ax2 * walk.v), V::add(V::mul(V::set1(q.ax1), u), V::set1(q.ax0))));
      sy = V::add(V::mul(V::mul(V::set1(q.ay3), u), v),
                  V::add(V::set1(q.ay2 * walk.v), V::add(V::mul(V::set1(q.ay1), u), V::set1(q.ay0))));
    } else {
      const QuadCoefficients& q = m.q;
      sx = V::fma(V::mul(V::set1(q.ax3), u), v, V::fma(V::set1(q.ax2), v, V::fma(V::set1(q.ax1), u, V::set1(q.ax0))));
      sy = V::fma(V::mul(V::set1(q.ay3), u), v, V::fma(V::set1(q.ay2), v, V::fma(V::set1(q.ay1), u, V::set1(q.ay0))));
    }
    const unsigned in = V::in_range(sx, 0.0, w) & V::in_range(sy, 0.0, h);
    V::store_trunc_i32(is, sx);
    V::store_trunc_i32(js, sy);
    for (std::size_t l = 0; l < N; ++l) {
      off[l] = static_cast<std::int32_t>((static_cast<std::size_t>(js[l]) * s.w + static_cast<std::size_t>(is[l])) * P);
    }
    put_group<P>(s, walk.outside, fill, row + x * P, in, off, N);
  }
  map_pixels<K, P>(s, walk, fill, row, x, x_end);
}

template <class V>
void map_walk(const Source& s, const MapWalk& walk, const std::uint8_t* fill, std::uint8_t* row, std::size_t x_begin,
              std::size_t x_end) {
  with_kind(walk.map->kind, [&]<MapKind K>() {
    with_pixel(s.pixel, [&]<std::size_t P>() {
      // Offsets in 32 bits; a larger source walks pixel by pixel.
      if (s.w * s.h * P > INT32_MAX) {
        map_pixels<K, P>(s, walk, fill, row, x_begin, x_end);
      } else {
        map_lanes<V, K, P>(s, walk, fill, row, x_begin, x_end);
      }
    });
  });
}

}  // namespace
}  // namespace mavrel::compute::pool_cpu::warp_nearest
