#pragma once
// Fixed-point trigonometry of the outline stroker (and the vector length the
// TrueType hinter uses): angles in 16.16 degrees (0x10000 = 1 degree,
// counter-clockwise from +x, y up), coordinates in 26.6 or 16.16. Every
// result is bit-exact integer arithmetic: 22 CORDIC steps over a fixed
// arctangent table with the gain corrected by one fixed multiply.
//
// The multiply/divide helpers here keep the low 32 bits of their quotient, as
// the stroker's arithmetic wants; the scaler's `mul_fix`/`div_fix`
// (fixed/fixed.hpp) saturate instead. Hence the namespace of their own.
#include <array>
#include <cstddef>
#include <cstdint>

namespace mavrel::fontengine::trig {

using Angle = std::int32_t;  // 16.16 degrees

inline constexpr Angle kAngle90 = 0x5A0000;
inline constexpr Angle kAngle180 = 0xB40000;
inline constexpr std::int64_t kAngle360 = 0x1680000;

// atan(2^-k) in 16.16 degrees, k = 1 .. 22: the angle of CORDIC step k.
inline constexpr std::array<std::int32_t, 22> kCordicSteps = {1740967, 919879, 466945, 234379, 117304, 58666,
                                                              29335,   14668,  7334,   3667,   1833,   917,
                                                              458,     229,    115,    57,     29,     14,
                                                              7,       4,      2,      1};
// The inverse of the 22 steps' gain, a fraction of 2^32.
inline constexpr std::uint32_t kCordicGain = 0xDBD95B16u;

// A vector in the units of its inputs (26.6 or 16.16).
struct FixedVector {
  std::int64_t x = 0;
  std::int64_t y = 0;
  friend bool operator==(const FixedVector&, const FixedVector&) = default;
};

// The point at distance `length` in direction `angle` from the origin.
// `cordic_rotate(l, 0)` and `cordic_rotate(0, a)` are (l, 0) and (0, 0).
FixedVector cordic_rotate(std::int64_t length, std::int64_t angle);

// The direction of (x, y), a multiple of 16; (0, 0) gives 0, (-1, 0) gives
// -180 degrees.
Angle vector_angle(std::int32_t x, std::int32_t y);

// (cos, sin) of `angle` (|angle| <= 90 degrees) in 16.16, without a final
// gain correction.
FixedVector unit_vector(std::int64_t angle);

// b - a brought into (-180, +180] degrees. (Inline: the stroker asks for it
// at every curve piece and corner; a difference already within a whole turn,
// the usual case, skips the remainder, and the half turns are added by
// selection, not by branches that the directions would make unpredictable.)
inline Angle angle_diff(std::int64_t a, std::int64_t b) {
  std::int64_t d = b - a;
  if (d <= -kAngle360 || d >= kAngle360) [[unlikely]] d %= kAngle360;
  d += d <= -kAngle180 ? kAngle360 : 0;
  d -= d > kAngle180 ? kAngle360 : 0;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(d));
}

// (Inline, like angle_diff: the stroker's corners and joins ask for them
// several times each.)
//
// a · b / 0x10000 rounded half away from zero (low 32 bits).
inline std::int32_t mul_fix(std::int32_t a, std::int32_t b) {
  const std::int64_t p = std::int64_t{a} * b;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>((p + (p < 0 ? -1 : 0) + 0x8000) >> 16));
}
// a · 0x10000 / b rounded to nearest (low 32 bits); b = 0 gives ±0x7FFFFFFF
// with the sign of a · b.
inline std::int32_t div_fix(std::int32_t a, std::int32_t b) {
  const bool negative = (a < 0) != (b < 0);
  if (b == 0) return negative ? -0x7FFFFFFF : 0x7FFFFFFF;
  const std::int64_t ua = a < 0 ? -std::int64_t{a} : a, ub = b < 0 ? -std::int64_t{b} : b;
  const std::int64_t q = ((ua << 16) + ub / 2) / ub, sign = -std::int64_t{negative};
  return static_cast<std::int32_t>(static_cast<std::uint32_t>((q ^ sign) - sign));
}
// a · b / c rounded to nearest (low 32 bits); c = 0 gives ±0x7FFFFFFF with
// the combined sign.
inline std::int32_t mul_div(std::int32_t a, std::int32_t b, std::int32_t c) {
  const bool negative = ((a < 0) != (b < 0)) != (c < 0);
  if (c == 0) return negative ? -0x7FFFFFFF : 0x7FFFFFFF;
  const std::int64_t ab = std::int64_t{a} * b;
  const std::int64_t p = ab < 0 ? -ab : ab, uc = c < 0 ? -std::int64_t{c} : c;
  const std::int64_t q = (p + uc / 2) / uc, sign = -std::int64_t{negative};
  return static_cast<std::int32_t>(static_cast<std::uint32_t>((q ^ sign) - sign));
}

// The length of (dx, dy) (26.6 values of 32-bit range) in the same units:
// |dy| or |dx| when the other is 0, else by CORDIC vectoring. Never fails.
std::uint32_t vector_length(std::int64_t dx, std::int64_t dy);

// The direction and the length of (x, y) from one vectoring pass: the same
// values as vector_angle(x, y) and vector_length(x, y).
struct AngleAndLength {
  Angle angle = 0;
  std::uint32_t length = 0;
};
AngleAndLength vector_angle_and_length(std::int32_t x, std::int32_t y);

// The directions of two or three vectors at once (their steps side by
// side): the same values as vector_angle of each.
std::array<Angle, 2> vector_angles(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1);
std::array<Angle, 3> vector_angles(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, std::int32_t x2,
                                   std::int32_t y2);

// An angle as cordic_rotate turns it before its steps: the residual in
// [-45, +45] degrees and the quarter turns (0 to 3, counter-clockwise) given
// to the start vector. Two angles with the same reduction rotate a length to
// the same vector (when neither angle is 0, which rotates nothing).
struct ReducedAngle {
  std::int64_t residual = 0;
  std::uint32_t quarter_turns = 0;
  friend bool operator==(const ReducedAngle&, const ReducedAngle&) = default;
};
ReducedAngle reduce_angle(std::int64_t angle);
// cordic_rotate(length, angle) for a nonzero `angle` reduced to `a`.
FixedVector cordic_rotate_reduced(std::int64_t length, ReducedAngle a);

// Several rotations at once, their steps interleaved: out[i] is
// cordic_rotate(lengths[i], angles[i]) (N of 2 to 4).
template <std::size_t N>
std::array<FixedVector, N> cordic_rotate_n(const std::array<std::int64_t, N>& lengths,
                                           const std::array<std::int64_t, N>& angles);

// {cordic_rotate(length, angle + 90 degrees), cordic_rotate(length, angle −
// 90 degrees)}: the two perpendiculars of a direction (the offsets of both
// borders of a stroke). The two rotations take the same steps from opposite
// start vectors, so that they share one angle chain.
std::array<FixedVector, 2> cordic_rotate_perpendiculars(std::int64_t length, std::int64_t angle);

// The 22 rotation-mode CORDIC steps on (x, y) by `angle` (|angle| <= 45
// degrees for a meaningful result), with neither reduction nor gain
// correction. The stroker's arc tangent starts from (0x1000000, 0).
FixedVector cordic_rotation_steps(std::int64_t x, std::int64_t y, std::int64_t angle);

}  // namespace mavrel::fontengine::trig
