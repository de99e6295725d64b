#include "fontengine/handles/fixed_trig.hpp"

#include <array>
#include <bit>

namespace mavrel::fontengine::trig {
namespace {

// atan(2^-k) in 16.16 degrees, k = 1 .. 22.
constexpr std::array<std::int64_t, 22> kArctan = {1740967, 919879, 466945, 234379, 117304, 58666, 29335, 14668,
                                                  7334,    3667,   1833,   917,    458,    229,   115,   57,
                                                  29,      14,     7,      4,      2,      1};

constexpr std::uint64_t kGain = 0xDBD95B16u;  // fraction of 2^32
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

// Reduces the angle into [-45, +45] degrees by quarter turns of the vector.
void reduce_quarter_turns(std::int64_t& x, std::int64_t& y, std::int64_t& angle) {
  angle %= kAngle360;
  while (angle < -kAngle45) {
    const std::int64_t t = x;
    x = y;
    y = -t;
    angle += kAngle90;
  }
  while (angle > kAngle45) {
    const std::int64_t t = x;
    x = -y;
    y = t;
    angle -= kAngle90;
  }
}

// `v` when `negate` is 0, -v when it is all ones: the steps below choose their
// direction by a mask instead of a branch (the direction of a step is as
// good as random, so a branch mispredicts half the time).
inline std::int64_t negated_if(std::int64_t v, std::int64_t negate) { return (v ^ negate) - negate; }

// The vectoring-mode steps (unrolled): drives y to 0, accumulating the
// angle. A step
// with y > 0 adds the shifted y to x, subtracts the shifted x from y and adds
// the step's arctangent; any other step does the opposite.
void vectoring_steps(std::int64_t& x, std::int64_t& y, std::int64_t& angle) {
#pragma GCC unroll 22
  for (int k = 1; k <= 22; ++k) {
    const std::int64_t b = std::int64_t{1} << (k - 1);
    const std::int64_t dx = (y + b) >> k, dy = (x + b) >> k;
    const std::int64_t negate = -static_cast<std::int64_t>(y <= 0);
    x += negated_if(dx, negate);
    y -= negated_if(dy, negate);
    angle += negated_if(kArctan[k - 1], negate);
  }
}

}  // namespace

// The steps are unrolled, so that every shift is by a constant. A step with
// a negative angle adds the shifted y to x, subtracts the
// shifted x from y and adds the step's arctangent; any other step does the
// opposite.
FixedVector cordic_rotation_steps(std::int64_t x, std::int64_t y, std::int64_t angle) {
#pragma GCC unroll 22
  for (int k = 1; k <= 22; ++k) {
    const std::int64_t b = std::int64_t{1} << (k - 1);
    const std::int64_t dx = (y + b) >> k, dy = (x + b) >> k;
    const std::int64_t negate = -static_cast<std::int64_t>(angle >= 0);
    x += negated_if(dx, negate);
    y -= negated_if(dy, negate);
    angle += negated_if(kArctan[k - 1], negate);
  }
  return {x, y};
}

FixedVector cordic_rotate(std::int64_t length, std::int64_t angle) {
  if (angle == 0 || length == 0) return {length, 0};
  const auto m = static_cast<std::uint64_t>(magnitude(length));
  const int c = leading_zeros(m);
  std::int64_t x = normalise(length, m, c), y = 0;
  reduce_quarter_turns(x, y, angle);
  FixedVector v = cordic_rotation_steps(x, y, angle);
  v.x = denormalise(apply_gain(v.x), m, c);
  v.y = denormalise(apply_gain(v.y), m, c);
  return v;
}

Angle vector_angle(std::int32_t x32, std::int32_t y32) {
  if (x32 == 0 && y32 == 0) return 0;
  std::int64_t x = x32, y = y32;
  const auto m = static_cast<std::uint64_t>(magnitude(x) | magnitude(y));
  const int c = leading_zeros(m);
  x = normalise(x, m, c);
  y = normalise(y, m, c);
  std::int64_t angle = 0;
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
  vectoring_steps(x, y, angle);
  const std::int64_t rounded = angle >= 0 ? (angle + 8) & ~std::int64_t{15} : -((8 - angle) & ~std::int64_t{15});
  return low32(rounded);
}

FixedVector unit_vector(std::int64_t angle) {
  std::int64_t x = kUnitStart, y = 0;
  reduce_quarter_turns(x, y, angle);
  FixedVector v = cordic_rotation_steps(x, y, angle);
  return {(v.x + 128) >> 8, (v.y + 128) >> 8};
}

Angle angle_diff(std::int64_t a, std::int64_t b) {
  std::int64_t d = (b - a) % kAngle360;
  if (d <= -kAngle180) d += kAngle360;
  if (d > kAngle180) d -= kAngle360;
  return low32(d);
}

std::int32_t mul_fix(std::int32_t a, std::int32_t b) {
  const std::int64_t p = std::int64_t{a} * b;
  return low32((p + (p < 0 ? -1 : 0) + 0x8000) >> 16);
}

std::int32_t div_fix(std::int32_t a, std::int32_t b) {
  const bool negative = (a < 0) != (b < 0);
  if (b == 0) return negative ? -0x7FFFFFFF : 0x7FFFFFFF;
  const std::int64_t ua = magnitude(a), ub = magnitude(b);
  const std::int64_t q = ((ua << 16) + ub / 2) / ub;
  return low32(negative ? -q : q);
}

std::int32_t mul_div(std::int32_t a, std::int32_t b, std::int32_t c) {
  const bool negative = ((a < 0) != (b < 0)) != (c < 0);
  if (c == 0) return negative ? -0x7FFFFFFF : 0x7FFFFFFF;
  const std::int64_t p = magnitude(std::int64_t{a} * b), uc = magnitude(c);
  const std::int64_t q = (p + uc / 2) / uc;
  return low32(negative ? -q : q);
}

std::uint32_t vector_length(std::int64_t dx, std::int64_t dy) {
  if (dx == 0) return static_cast<std::uint32_t>(magnitude(dy));
  if (dy == 0) return static_cast<std::uint32_t>(magnitude(dx));
  const auto m = static_cast<std::uint64_t>(magnitude(dx) | magnitude(dy));
  const int c = leading_zeros(m);
  std::int64_t x = normalise(dx, m, c), y = normalise(dy, m, c);
  if (y > x) {
    if (y > -x) {
      const std::int64_t t = x;
      x = y;
      y = -t;
    } else {
      x = -x;
      y = -y;
    }
  } else if (y < -x) {
    const std::int64_t t = x;
    x = -y;
    y = t;
  }
  std::int64_t unused_angle = 0;
  vectoring_steps(x, y, unused_angle);
  x = apply_gain(x);
  if (m < 0x20000000u) {
    const int s = c - 2;
    return static_cast<std::uint32_t>((x + (std::int64_t{1} << (s - 1))) >> s);
  }
  return static_cast<std::uint32_t>(x * (std::int64_t{1} << (2 - c)));
}

}  // namespace mavrel::fontengine::trig
