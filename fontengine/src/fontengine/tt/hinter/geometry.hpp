#pragma once
// The fixed-point geometry of the TrueType hinter: the graphics state, the
// point zones, the roundings and fixed-point helpers, vector normalisation,
// the movement factors, the eight round states with super rounding and the
// interpolation of untouched points (IUP). Every result is bit-exact integer
// arithmetic; hinted outlines depend on the low bits.
//
// Units: coordinates and distances 26.6, vectors 2.14, movement factors,
// scales and ratios 16.16.
#include <cstdint>
#include <vector>

namespace mavrel::fontengine {

// Round states.
enum RoundState : std::uint8_t {
  kRoundHalfGrid = 0,
  kRoundGrid = 1,
  kRoundDoubleGrid = 2,
  kRoundDownToGrid = 3,
  kRoundUpToGrid = 4,
  kRoundOff = 5,
  kRoundSuper = 6,
  kRoundSuper45 = 7,
};

struct GraphicsState {
  std::int32_t proj_x = 0x4000, proj_y = 0;  // projection vector
  std::int32_t dual_x = 0x4000, dual_y = 0;  // dual projection vector
  std::int32_t free_x = 0x4000, free_y = 0;  // freedom vector
  std::int32_t move_x = 0x10000, move_y = 0;  // movement factors
  std::int32_t period = 64, phase = 0, threshold = 0;  // super rounding
  std::int32_t min_distance = 64;
  std::int32_t single_width_value = 0;
  std::int32_t single_width_cutin = 0;
  std::int32_t control_value_cutin = 68;
  std::int32_t delta_base = 9;
  std::int32_t delta_shift = 3;
  std::int32_t loop = 1;
  std::uint32_t rp0 = 0, rp1 = 0, rp2 = 0;
  std::uint8_t zp0 = 1, zp1 = 1, zp2 = 1;
  std::uint8_t scan_type = 0;
  std::uint8_t instruct_control = 0;
  std::uint8_t round_state = kRoundGrid;
  std::uint8_t auto_flip = 1;
  std::uint8_t scan_control = 0;
  bool operator==(const GraphicsState&) const = default;
};

// A point zone: zone 0 is the twilight zone, zone 1 the glyph zone (whose
// last four points are the phantom points).
struct GlyphZone {
  std::vector<std::int32_t> cur_x, cur_y;    // 26.6
  std::vector<std::int32_t> org_x, org_y;    // 26.6
  std::vector<std::int32_t> orus_x, orus_y;  // font units
  std::vector<std::uint8_t> touch;           // bit 0 touched in x, bit 1 in y
  std::vector<std::uint16_t> contour_ends;
  std::uint16_t n_points = 0;
  std::int16_t n_contours = 0;
  bool operator==(const GlyphZone&) const = default;
};

inline constexpr std::uint8_t kTouchX = 1;
inline constexpr std::uint8_t kTouchY = 2;

// A zone of n points, every coordinate and flag zero, no contours.
GlyphZone new_zone(std::uint16_t n);

struct Vec2 {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Vec2&) const = default;
};

// (a · b) / 65536 rounded to nearest, halves away from zero.
std::int32_t hinter_mul_fix(std::int64_t a, std::int64_t b);
// a · 65536 / b rounded to nearest; b = 0 gives ±0x7FFFFFFF.
std::int32_t hinter_div_fix(std::int64_t a, std::int64_t b);
// (|a · b| + |c| / 2) / |c| with the sign of a · b / c; c = 0 gives
// ±0x7FFFFFFF.
std::int32_t mul_div_round(std::int64_t a, std::int64_t b, std::int64_t c);
// A 26.6 difference dotted with a 2.14 vector, rounded to nearest.
std::int32_t project_vector(std::int64_t dx, std::int64_t dy, std::int32_t vx, std::int32_t vy);
// a · v for a 2.14 factor v, rounded to nearest (halves away from zero).
std::int32_t mul_2_14(std::int64_t a, std::int64_t v);

// The unit vector of (x, y) in 16.16 (both 0 for (0, 0)).
Vec2 normalize_vector(std::int32_t x, std::int32_t y);
// The 2.14 unit vector of (dx, dy), turned by 90 degrees to (-dy, dx) when
// `perpendicular`; (0, 0) gives the x axis.
Vec2 unit_vector_between(std::int32_t dx, std::int32_t dy, bool perpendicular);

// The movement factors for the state's projection and freedom vectors.
void recompute_move_factors(GraphicsState& gs);

// The length of a vector is the stroker's exact routine, trig::vector_length
// (fixed/fixed_trig.hpp).

// `x` rounded by the state's round state and super-round parameters.
std::int32_t round_by_state(const GraphicsState& gs, std::int32_t x);
// The super-round period, phase and threshold of `selector` for the grid
// period `grid` (0x4000 for SROUND, 11585 for S45ROUND, 2.14).
void set_super_round(GraphicsState& gs, std::int32_t grid, std::int32_t selector);

// Interpolation of the untouched points of every contour along one axis
// (x when `x_axis`).
void interpolate_untouched(GlyphZone& zone, bool x_axis);
// The points first..last (inclusive) interpolated between the references
// r1 and r2 along one axis.
void interpolate_range(GlyphZone& zone, bool x_axis, std::size_t first, std::size_t last, std::size_t r1,
                       std::size_t r2);

}  // namespace mavrel::fontengine
