#include "fontengine/fixed/fixed_trig.hpp"

#include <array>
#include <bit>

namespace mavrel::fontengine::trig {
namespace {

constexpr std::uint64_t kGain = kCordicGain;
constexpr std::int64_t kUnitStart = 0xDBD95B;  // kGain >> 8
constexpr std::int64_t kAngle45 = 0x2D0000;

std::int64_t magnitude(std::int64_t v) { return v < 0 ? -v : v; }

std::int32_t low32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// Leading zeros of a 32-bit magnitude (32 for 0); larger magnitudes count 0.
int leading_zeros(std::uint64_t m) { return m > 0xFFFFFFFFu ? 0 : std::countl_zero(static_cast<std::uint32_t>(m)); }

// Moves the largest magnitude's top bit to bit 29.
std::int64_t normalise(std::int64_t v, std::uint64_t m, int c) {
  if (m < 0x40000000u) return v * (std::int64_t{1} << (c - 2));
  return v >> (2 - c);
}

// Undoes `normalise` after the steps: a left shift for magnitudes of 2^29
// and more, else a right shift rounding halves away from zero.
std::int64_t denormalise(std::int64_t v, std::uint64_t m, int c) {
  if (m >= 0x20000000u) return v * (std::int64_t{1} << (2 - c));
  const int s = c - 2;
  return (v + (std::int64_t{1} << (s - 1)) + (v < 0 ? -1 : 0)) >> s;
}

std::int64_t apply_gain(std::int64_t v) {
  const auto mag = static_cast<unsigned __int128>(magnitude(v));
  const auto r = static_cast<std::int64_t>((mag * kGain + 0x40000000u) >> 32);
  return v < 0 ? -r : r;
}

// Reduces the angle into [-45, +45] degrees by quarter turns of the vector:
// after whole turns are removed, an angle below -45 degrees gains 90 degrees
// until it is not below -45 (each time the vector turns clockwise), one above
// +45 loses 90 degrees until it is not above +45 (the vector turning
// counter-clockwise). Computed without loops: q counter-clockwise quarter
// turns, negative for clockwise ones.
struct Reduction {
  std::int64_t residual;
  std::int64_t quarter_turns;
};

inline Reduction reduce(std::int64_t angle) {
  const std::int64_t r = angle % kAngle360;
  const std::int64_t up = (r - kAngle45 + kAngle90 - 1) / kAngle90;     // r > 45: ceil((r - 45) / 90)
  const std::int64_t down = (-kAngle45 - r + kAngle90 - 1) / kAngle90;  // r < -45: ceil((-45 - r) / 90)
  const std::int64_t q = r > kAngle45 ? up : r < -kAngle45 ? -down : 0;
  return {r - q * kAngle90, q};
}

// (x0, 0) turned counter-clockwise by `quarter_turns` quarter turns.
inline void turn_start(std::int64_t x0, std::int64_t quarter_turns, std::int64_t& x, std::int64_t& y) {
  static constexpr std::int64_t kCos[4] = {1, 0, -1, 0}, kSin[4] = {0, 1, 0, -1};
  const auto q = static_cast<std::size_t>(quarter_turns & 3);
  x = x0 * kCos[q];
  y = x0 * kSin[q];
}

// The reduction applied to a start vector (x, 0).
inline void reduce_quarter_turns(std::int64_t& x, std::int64_t& y, std::int64_t& angle) {
  const Reduction red = reduce(angle);
  turn_start(x, red.quarter_turns, x, y);
  angle = red.residual;
}

// The rotation-mode steps on N vectors (x, y) at once, vector i turning by
// the angle of chain i % M (M = N: each by its own; M = 1: all by one): the
// steps are unrolled, so that every shift is by a constant, and the chains
// of dependent steps interleave. A step with a negative angle adds the
// shifted y to x, subtracts the shifted x from y and adds the step's
// arctangent; any other step does the opposite.
//
// The direction is taken by a mask instead of a branch (the direction of a
// step is as good as random, so a branch mispredicts half the time), and the
// angle is carried complemented (w = ~angle, so that the mask is w's sign
// alone): with s all ones for angle >= 0, x gains (dx ^ s) - s, y loses
// (dy ^ s) - s and w gains t when s is set, loses t otherwise.
template <std::size_t N, std::size_t M = N>
inline void rotation_steps(std::int64_t (&x)[N], std::int64_t (&y)[N], std::int64_t (&angle)[M]) {
  static_assert(N % M == 0);
  std::int64_t w[M];
  for (std::size_t j = 0; j < M; ++j) w[j] = ~angle[j];
#pragma GCC unroll 22
  for (int k = 1; k <= 22; ++k) {
    const std::int64_t b = std::int64_t{1} << (k - 1);
    const std::int64_t t = kCordicSteps[static_cast<std::size_t>(k - 1)];
    std::int64_t s[M];
    for (std::size_t j = 0; j < M; ++j) s[j] = w[j] >> 63;
#pragma GCC unroll 4
    for (std::size_t i = 0; i < N; ++i) {
      const std::int64_t dx = (y[i] + b) >> k, dy = (x[i] + b) >> k;
      x[i] = (x[i] - s[i % M]) + (dx ^ s[i % M]);
      y[i] = (y[i] + s[i % M]) - (dy ^ s[i % M]);
    }
    for (std::size_t j = 0; j < M; ++j) w[j] = (w[j] - t) + (s[j] & (2 * t));
  }
  for (std::size_t j = 0; j < M; ++j) angle[j] = ~w[j];
}

// The vectoring-mode steps on N independent vectors: drive y to 0,
// accumulating the angle. A step with y > 0 adds the shifted y to x,
// subtracts the shifted x from y and adds the step's arctangent; any other
// step does the opposite. Here s is all ones for y <= 0, the sign of y - 1.
template <std::size_t N>
inline void vectoring_steps(std::int64_t (&x)[N], std::int64_t (&y)[N], std::int64_t (&angle)[N]) {
#pragma GCC unroll 22
  for (int k = 1; k <= 22; ++k) {
    const std::int64_t b = std::int64_t{1} << (k - 1);
    const std::int64_t t = kCordicSteps[static_cast<std::size_t>(k - 1)];
#pragma GCC unroll 4
    for (std::size_t i = 0; i < N; ++i) {
      const std::int64_t s = (y[i] - 1) >> 63;
      const std::int64_t dx = (y[i] + b) >> k, dy = (x[i] + b) >> k;
      x[i] = (x[i] - s) + (dx ^ s);
      y[i] = (y[i] + s) - (dy ^ s);
      angle[i] = (angle[i] + t) - (s & (2 * t));
    }
  }
}

// The pre-rotation of vector_angle into the right-hand quarter (starting
// angle in `angle`).
inline void pre_rotate(std::int64_t& x, std::int64_t& y, std::int64_t& angle) {
  angle = 0;
  if (y > x) {
    if (y > -x) {
      const std::int64_t t = x;
      x = y;
      y = -t;
      angle = kAngle90;
    } else {
      angle = y > 0 ? kAngle180 : -kAngle180;
      x = -x;
      y = -y;
    }
  } else if (y < -x) {
    const std::int64_t t = x;
    x = -y;
    y = t;
    angle = -kAngle90;
  }
}

inline Angle round_angle(std::int64_t angle) {
  const std::int64_t rounded = angle >= 0 ? (angle + 8) & ~std::int64_t{15} : -((8 - angle) & ~std::int64_t{15});
  return low32(rounded);
}

// The direction of an axis-aligned vector whose nonzero component has a
// magnitude below 2^30: 0, +90, -90 or -180 degrees. The vectoring steps from
// (v, 0) accumulate less than half of 16 units for every v the normalisation
// gives (checked for all of them), so the rounded angle is the pre-rotation's
// alone.
inline bool axis_angle(std::int64_t x, std::int64_t y, Angle& angle) {
  constexpr std::int64_t kLimit = std::int64_t{1} << 30;
  if (y == 0 && x != 0 && x > -kLimit && x < kLimit) {
    angle = x > 0 ? 0 : low32(-kAngle180);
    return true;
  }
  if (x == 0 && y != 0 && y > -kLimit && y < kLimit) {
    angle = low32(y > 0 ? kAngle90 : -kAngle90);
    return true;
  }
  return false;
}

inline std::uint32_t finish_length(std::int64_t x, std::uint64_t m, int c) {
  x = apply_gain(x);
  if (m < 0x20000000u) {
    const int s = c - 2;
    return static_cast<std::uint32_t>((x + (std::int64_t{1} << (s - 1))) >> s);
  }
  return static_cast<std::uint32_t>(x * (std::int64_t{1} << (2 - c)));
}

}  // namespace

FixedVector cordic_rotation_steps(std::int64_t x, std::int64_t y, std::int64_t angle) {
  std::int64_t xs[1] = {x}, ys[1] = {y}, as[1] = {angle};
  rotation_steps(xs, ys, as);
  return {xs[0], ys[0]};
}

ReducedAngle reduce_angle(std::int64_t angle) {
  const Reduction red = reduce(angle);
  return {red.residual, static_cast<std::uint32_t>(red.quarter_turns & 3)};
}

FixedVector cordic_rotate(std::int64_t length, std::int64_t angle) {
  if (angle == 0 || length == 0) return {length, 0};
  return cordic_rotate_reduced(length, reduce_angle(angle));
}

FixedVector cordic_rotate_reduced(std::int64_t length, ReducedAngle r) {
  if (length == 0) return {0, 0};
  const auto m = static_cast<std::uint64_t>(magnitude(length));
  const int c = leading_zeros(m);
  std::int64_t x[1], y[1], a[1] = {r.residual};
  turn_start(normalise(length, m, c), r.quarter_turns, x[0], y[0]);
  rotation_steps(x, y, a);
  return {denormalise(apply_gain(x[0]), m, c), denormalise(apply_gain(y[0]), m, c)};
}

Angle vector_angle(std::int32_t x32, std::int32_t y32) {
  if (x32 == 0 && y32 == 0) return 0;
  Angle axis = 0;
  if (axis_angle(x32, y32, axis)) return axis;
  const auto m = static_cast<std::uint64_t>(magnitude(x32) | magnitude(y32));
  const int c = leading_zeros(m);
  std::int64_t x[1] = {normalise(x32, m, c)}, y[1] = {normalise(y32, m, c)}, a[1];
  pre_rotate(x[0], y[0], a[0]);
  vectoring_steps(x, y, a);
  return round_angle(a[0]);
}

AngleAndLength vector_angle_and_length(std::int32_t x32, std::int32_t y32) {
  if (x32 == 0 || y32 == 0) return {vector_angle(x32, y32), vector_length(x32, y32)};
  const auto m = static_cast<std::uint64_t>(magnitude(x32) | magnitude(y32));
  const int c = leading_zeros(m);
  std::int64_t x[1] = {normalise(x32, m, c)}, y[1] = {normalise(y32, m, c)}, a[1];
  pre_rotate(x[0], y[0], a[0]);
  vectoring_steps(x, y, a);
  return {round_angle(a[0]), finish_length(x[0], m, c)};
}

FixedVector unit_vector(std::int64_t angle) {
  std::int64_t x[1] = {kUnitStart}, y[1] = {0}, a[1] = {angle};
  reduce_quarter_turns(x[0], y[0], a[0]);
  rotation_steps(x, y, a);
  return {(x[0] + 128) >> 8, (y[0] + 128) >> 8};
}

// --- Several at once ---------------------------------------------------

template <std::size_t N>
std::array<FixedVector, N> cordic_rotate_n(const std::array<std::int64_t, N>& lengths,
                                           const std::array<std::int64_t, N>& angles) {
  std::int64_t x[N], y[N], a[N];
  std::uint64_t m[N];
  int c[N];
  for (std::size_t i = 0; i < N; ++i) {
    m[i] = static_cast<std::uint64_t>(magnitude(lengths[i]));
    c[i] = leading_zeros(m[i]);
    a[i] = angles[i];
    x[i] = lengths[i] == 0 ? 0 : normalise(lengths[i], m[i], c[i]);
    y[i] = 0;
    reduce_quarter_turns(x[i], y[i], a[i]);
  }
  rotation_steps(x, y, a);
  std::array<FixedVector, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    if (angles[i] == 0 || lengths[i] == 0) {
      out[i] = {lengths[i], 0};
    } else {
      out[i] = {denormalise(apply_gain(x[i]), m[i], c[i]), denormalise(apply_gain(y[i]), m[i], c[i])};
    }
  }
  return out;
}

template std::array<FixedVector, 2> cordic_rotate_n<2>(const std::array<std::int64_t, 2>&,
                                                       const std::array<std::int64_t, 2>&);
template std::array<FixedVector, 3> cordic_rotate_n<3>(const std::array<std::int64_t, 3>&,
                                                       const std::array<std::int64_t, 3>&);
template std::array<FixedVector, 4> cordic_rotate_n<4>(const std::array<std::int64_t, 4>&,
                                                       const std::array<std::int64_t, 4>&);

std::array<FixedVector, 2> cordic_rotate_perpendiculars(std::int64_t length, std::int64_t angle) {
  const std::int64_t up = angle + kAngle90, down = angle - kAngle90;
  const Reduction a = reduce(up), b = reduce(down);
  // Angles 180 degrees apart have the same residual, but for one of +45 and
  // the other -45: then both rotations take the same steps (from their own
  // start vectors), so that one angle chain serves both. (Side by side in
  // vector lanes the pair is slower: each step's shuffle lengthens the chain
  // of dependent steps that bounds this call.)
  if (length != 0 && up != 0 && down != 0 && a.residual == b.residual) {
    const auto m = static_cast<std::uint64_t>(magnitude(length));
    const int c = leading_zeros(m);
    const std::int64_t start = normalise(length, m, c);
    std::int64_t x[2], y[2], w[1] = {a.residual};
    turn_start(start, a.quarter_turns, x[0], y[0]);
    turn_start(start, b.quarter_turns, x[1], y[1]);
    rotation_steps(x, y, w);
    return {FixedVector{denormalise(apply_gain(x[0]), m, c), denormalise(apply_gain(y[0]), m, c)},
            FixedVector{denormalise(apply_gain(x[1]), m, c), denormalise(apply_gain(y[1]), m, c)}};
  }
  return cordic_rotate_n<2>({length, length}, {up, down});
}

namespace {

// vector_angle of each of N vectors, their steps interleaved.
template <std::size_t N>
std::array<Angle, N> vector_angles_n(const std::array<std::int32_t, N>& xs, const std::array<std::int32_t, N>& ys) {
  std::array<Angle, N> out{};
  std::int64_t x[N], y[N], a[N];
  std::array<bool, N> done{};
  for (std::size_t i = 0; i < N; ++i) {
    x[i] = y[i] = a[i] = 0;
    if ((xs[i] == 0 && ys[i] == 0) || axis_angle(xs[i], ys[i], out[i])) {
      done[i] = true;
      continue;
    }
    const auto m = static_cast<std::uint64_t>(magnitude(xs[i]) | magnitude(ys[i]));
    const int c = leading_zeros(m);
    x[i] = normalise(xs[i], m, c);
    y[i] = normalise(ys[i], m, c);
    pre_rotate(x[i], y[i], a[i]);
  }
  vectoring_steps(x, y, a);
  for (std::size_t i = 0; i < N; ++i) {
    if (!done[i]) out[i] = round_angle(a[i]);
  }
  return out;
}

}  // namespace

std::array<Angle, 2> vector_angles(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1) {
  return vector_angles_n<2>({x0, x1}, {y0, y1});
}

std::array<Angle, 3> vector_angles(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, std::int32_t x2,
                                   std::int32_t y2) {
  return vector_angles_n<3>({x0, x1, x2}, {y0, y1, y2});
}

std::uint32_t vector_length(std::int64_t dx, std::int64_t dy) {
  if (dx == 0) return static_cast<std::uint32_t>(magnitude(dy));
  if (dy == 0) return static_cast<std::uint32_t>(magnitude(dx));
  const auto m = static_cast<std::uint64_t>(magnitude(dx) | magnitude(dy));
  const int c = leading_zeros(m);
  std::int64_t x[1] = {normalise(dx, m, c)}, y[1] = {normalise(dy, m, c)}, a[1];
  pre_rotate(x[0], y[0], a[0]);
  vectoring_steps(x, y, a);
  return finish_length(x[0], m, c);
}

}  // namespace mavrel::fontengine::trig
