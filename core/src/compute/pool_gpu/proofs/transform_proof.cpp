/*
 * Decides whether a Transform can run in single precision and still read the same source pixels as
 * the CPU's mapping. transform_single_precision_exact drives it: pattern tests on the coefficients
 * come first, then gates on mode, size and exact representation, and finally a replay of the
 * output pixels. The replay turns the CPU's point and the shader's float position into pixel
 * indices and compares them. The pattern tests also choose the formula in
 * transform_shader_position, so changing one alters both what is accepted and what is replayed.
 * Nothing is stored between calls, and false means only "not proven".
 */
#include "compute/pool_gpu/proofs/transform_proof.hpp"

#include <array>
#include <cmath>

#include "compute/pool_gpu/host/image_checks.hpp"

namespace mavrel::compute::pool_gpu {
namespace {

using ResF = ResampleFilter;

// A null data pointer counts as no values, and value() reads 0.0 past the end. A short list would
// therefore look like real zeros, so the pattern tests check the count before they trust a zero.
std::size_t value_count(const ImageOp::Transform& t) { return t.data ? t.data->size() : 0; }
double value(const ImageOp::Transform& t, std::size_t i) { return i < value_count(t) ? (*t.data)[i] : 0.0; }
float single(const ImageOp::Transform& t, std::size_t i) { return static_cast<float>(value(t, i)); }

// Infinity equals its own truncation, so the finite test has to stand beside the comparison.
bool integral(double v) { return std::isfinite(v) && v == std::trunc(v); }
// 16777217 is integral but becomes 16777216 as a float, so it passes integral() and fails here.
bool integral_exact(double v) { return integral(v) && exact_in_single(v); }

// Narrower than the `!= Nearest` tests further down: with any other filter g stays false in the
// gate, which then lets only modes "1" and "P" go on.
bool filtered(const ImageOp::Transform& t) {
  return t.resample == ResF::Bilinear || t.resample == ResF::Bicubic;
}

// The four corners of the quad starting at value `first` (x0, y0, ..., y3).
std::array<double, 8> corners_at(const ImageOp::Transform& t, std::size_t first) {
  std::array<double, 8> q{};
  for (std::size_t k = 0; k < 8; ++k) q[k] = value(t, first + k);
  return q;
}

// The four x values must match and the four y values must match, so testing the first pair for
// single precision covers all eight. A NaN fails because it never equals itself.
bool one_point_exact(const std::array<double, 8>& q) {
  return q[0] == q[2] && q[0] == q[4] && q[0] == q[6] && q[1] == q[3] && q[1] == q[5] && q[1] == q[7] &&
         exact_in_single(q[0]) && exact_in_single(q[1]);
}

// Values 2 and 5 are left free: with the other six zero, each output pixel maps to that one point.
bool perspective_all_zero_but_translation(const ImageOp::Transform& t) {
  return value_count(t) >= 8 && value(t, 0) == 0.0 && value(t, 1) == 0.0 && value(t, 3) == 0.0 &&
         value(t, 4) == 0.0 && value(t, 6) == 0.0 && value(t, 7) == 0.0;
}

// The translation (values 2 and 5) is not looked at; callers that need it integral test it
// themselves.
bool perspective_pattern(const ImageOp::Transform& t, double a, double b, double d, double e) {
  return value_count(t) >= 8 && value(t, 0) == a && value(t, 1) == b && value(t, 3) == d && value(t, 4) == e &&
         value(t, 6) == 0.0 && value(t, 7) == 0.0;
}

// (a, b, d, e) one of the eight signed unit patterns (no other test).
bool signed_unit_pattern(double a, double b, double d, double e) {
  const auto unit = [](double v) { return v == 1.0 || v == -1.0; };
  // Either a and e are the units or b and d are, never a mix. transform_shader_position relies on
  // this when it picks the axis order from a alone.
  return (unit(a) && b == 0.0 && d == 0.0 && unit(e)) || (a == 0.0 && unit(b) && unit(d) && e == 0.0);
}

// The single-precision quad blend over corners q at (u, v); `all_finite`
// reports whether every intermediate was finite.
ShaderPosition quad_blend(const std::array<float, 8>& q, float u, float v, bool& all_finite) {
  // Computes p0 + A·u + B·v + C·u·v, one rounded operation per named value. The corners sit at (u,
  // v) = (0,0), (0,1), (1,1), (1,0). With p = 0, 0, 8, 8, u = 0.5 and v = 0.25: A = 8, B = 0, C =
  // 0, giving 4.
  const auto coordinate = [&](float p0, float p1, float p2, float p3) {
    const float A = p3 - p0;
    const float B = p1 - p0;
    const float C0 = p2 - p1;
    const float C1 = C0 - p3;
    const float C = C1 + p0;
    const float Au = A * u;
    const float s0 = p0 + Au;
    const float Bv = B * v;
    const float s1 = s0 + Bv;
    const float Cu = C * u;
    const float Cuv = Cu * v;
    const float r = s1 + Cuv;
    // The flag is only ever lowered, so a false set by the caller for u or v survives. It matters
    // because a non-finite position becomes "no position", which would otherwise compare equal to
    // a CPU point outside the source.
    for (float x : {A, B, C0, C1, C, Au, s0, Bv, s1, Cu, Cuv, r}) all_finite = all_finite && std::isfinite(x);
    return r;
  };
  return {coordinate(q[0], q[2], q[4], q[6]), coordinate(q[1], q[3], q[5], q[7])};
}

std::array<float, 8> single_corners(const ImageOp::Transform& t, std::size_t first) {
  std::array<float, 8> q{};
  for (std::size_t k = 0; k < 8; ++k) q[k] = single(t, first + k);
  return q;
}

// The position of the general quad (or mesh record) formula, and whether all
// its intermediates were finite.
struct BlendResult {
  ShaderPosition p;
  bool finite = true;
};
BlendResult general_blend(const ImageOp::Transform& t, std::uint32_t i, std::uint32_t j) {
  const float x = static_cast<float>(i);
  const float y = static_cast<float>(j);
  BlendResult r;
  if (t.method == TransformMethod::Quad) {
    // The floor of 1 keeps the divisor from being zero. For x = 3 and width 8, u is 0.375.
    const float u = x / std::max(static_cast<float>(t.width), 1.0f);
    const float v = y / std::max(static_cast<float>(t.height), 1.0f);
    r.finite = std::isfinite(u) && std::isfinite(v);
    r.p = quad_blend(single_corners(t, 0), u, v, r.finite);
    return r;
  }
  // A mesh record is four box values followed by eight corner values, which is why the corners are
  // read from index 4. Here u and v are measured from the box edge rather than the output's
  // origin.
  const float bx0 = single(t, 0), by0 = single(t, 1), bx1 = single(t, 2), by1 = single(t, 3);
  const float dx = x - bx0;
  const float dy = y - by0;
  const float bw = bx1 - bx0;
  const float bh = by1 - by0;
  const float u = dx / std::max(bw, 1.0f);
  const float v = dy / std::max(bh, 1.0f);
  r.finite = std::isfinite(dx) && std::isfinite(dy) && std::isfinite(bw) && std::isfinite(bh) && std::isfinite(u) &&
             std::isfinite(v);
  r.p = quad_blend(single_corners(t, 4), u, v, r.finite);
  return r;
}

// This and the mesh version share general_blend, which chooses its formula from t.method, so the
// caller must have matched the method already.
bool quad_single_precision_finite(const ImageOp::Transform& t, std::uint32_t i, std::uint32_t j) {
  return general_blend(t, i, j).finite;
}

bool mesh_single_precision_finite(const ImageOp::Transform& t, std::uint32_t i, std::uint32_t j) {
  return general_blend(t, i, j).finite;
}

bool perspective_single_precision_finite(const ImageOp::Transform& t, std::uint32_t i, std::uint32_t j) {
  if (value(t, 6) == 0.0 && value(t, 7) == 0.0) return true;
  const float x = static_cast<float>(i);
  const float y = static_cast<float>(j);
  const float q = (single(t, 7) * y + single(t, 6) * x) + 1.0f;
  // A zero denominator is not a failure here: transform_shader_position gives no position for it,
  // and the index comparison then decides whether the CPU agrees.
  if (q == 0.0f) return true;
  if (!std::isfinite(q)) return false;
  const float nx = single(t, 2) + (single(t, 0) * x + single(t, 1) * y);
  const float ny = single(t, 5) + (single(t, 3) * x + single(t, 4) * y);
  return std::isfinite(nx) && std::isfinite(ny);
}

bool mode_in_list(ModeName mode, std::initializer_list<std::string_view> names) { return mode_in(mode, names); }

}  // namespace

// A round trip through float: 0.5 comes back unchanged, while 0.1 comes back different and fails.
bool exact_in_single(double v) {
  if (!std::isfinite(v)) return false;
  const auto f = static_cast<float>(v);
  return std::isfinite(f) && static_cast<double>(f) == v;
}

// Accepts 2.5, since 2.5 − 0.5 = 2 is whole, and refuses 2.0. The half taken off is the same shift
// that transform_shader_position applies to constant points under a filter.
bool half_integer_exact(double v) { return exact_in_single(v) && integral(v - 0.5) && exact_in_single(v - 0.5); }

bool transform_constant_point_interior(double v, std::uint32_t size, ResampleFilter filter) {
  const bool bicubic = filter == ResF::Bicubic;
  // Positions must be multiples of 1/4 for bicubic and 1/16 otherwise, so the fraction left after
  // the half-pixel shift is a short binary one. Without bicubic, 2.5 passes (40 sixteenths) and
  // 2.03125 fails (32.5).
  const double grid = bicubic ? 4.0 : 16.0;
  const double margin = bicubic ? 1.0 : 0.0;
  const double minimum = bicubic ? 2.0 : 1.0;
  // For a size of 10, bicubic takes positions from 2 to below 9, and the other case from 1 to
  // below 10.
  return exact_in_single(v) && integral(v * grid) && exact_in_single(v - 0.5) && v >= minimum &&
         static_cast<double>(size) > margin + v;
}

bool perspective_unit_translation(const ImageOp::Transform& t) { return perspective_pattern(t, 1, 0, 0, 1); }
bool perspective_swap_translation(const ImageOp::Transform& t) { return perspective_pattern(t, 0, 1, 1, 0); }

bool perspective_signed_permutation(const ImageOp::Transform& t) {
  // The count comes first because absent values 6 and 7 would read as the zeros this test wants.
  if (value_count(t) < 8 || value(t, 6) != 0.0 || value(t, 7) != 0.0) return false;
  if (!integral_exact(value(t, 2)) || !integral_exact(value(t, 5))) return false;
  return signed_unit_pattern(value(t, 0), value(t, 1), value(t, 3), value(t, 4));
}

bool quad_constant_point(const ImageOp::Transform& t) {
  // Needs exactly eight values, whereas quad_integer_relocation accepts eight or more.
  return t.method == TransformMethod::Quad && value_count(t) == 8 && one_point_exact(corners_at(t, 0));
}

bool quad_integer_relocation(const ImageOp::Transform& t) {
  if (value_count(t) < 8) return false;
  const auto q = corners_at(t, 0);
  // Only the first corner needs an integrality test; the others are that corner plus the integers
  // W and H.
  if (!integral_exact(q[0]) || !integral_exact(q[1])) return false;
  const double W = t.width;
  const double H = t.height;
  // With W = 4, H = 3 and first corner (10, 20), the plain form is (10,20), (10,23), (14,23),
  // (14,20): a straight copy at an offset.
  const bool plain = q[2] == q[0] && q[3] == q[1] + H && q[4] == q[0] + W && q[5] == q[1] + H && q[6] == q[0] + W &&
                     q[7] == q[1];
  // Same numbers, swapped: (10,20), (13,20), (13,24), (10,24). Output rows run along source x, so
  // output pixel (i, j) reads (10 + j, 20 + i).
  const bool swapped = q[2] == q[0] + H && q[3] == q[1] && q[4] == q[0] + H && q[5] == q[1] + W && q[6] == q[0] &&
                       q[7] == q[1] + W;
  return plain || swapped;
}

bool mesh_constant_point_cover(const ImageOp::Transform& t) {
  if (value_count(t) != 12) return false;
  // The box must be the whole output, from (0, 0) to (width, height), so no output pixel falls
  // outside the record.
  if (value(t, 0) != 0.0 || value(t, 1) != 0.0 || value(t, 2) != static_cast<double>(t.width) ||
      value(t, 3) != static_cast<double>(t.height)) {
    return false;
  }
  return one_point_exact(corners_at(t, 4));
}

bool mesh_integer_relocation(const ImageOp::Transform& t) {
  if (value_count(t) != 12) return false;
  const double bx0 = value(t, 0), by0 = value(t, 1), bx1 = value(t, 2), by1 = value(t, 3);
  for (double v : {bx0, by0, bx1, by1}) {
    if (!integral(v)) return false;
  }
  // The box must be non-empty and lie within the output. A positive height also lets
  // transform_shader_position tell the two forms apart by whether the second corner's x equals the
  // first's.
  if (!(0.0 <= bx0 && bx0 < bx1 && bx1 <= t.width && 0.0 <= by0 && by0 < by1 && by1 <= t.height)) return false;
  const auto q = corners_at(t, 4);
  for (double v : q) {
    if (!integral(v)) return false;
  }
  const double bw = bx1 - bx0;
  const double bh = by1 - by0;
  // The same two corner orders as quad_integer_relocation, but sized by the box instead of the
  // output.
  const bool direct = q[2] == q[0] && q[3] == q[1] + bh && q[4] == q[0] + bw && q[5] == q[3] && q[6] == q[4] &&
                      q[7] == q[1];
  const bool swapped = q[2] == q[0] + bh && q[3] == q[1] && q[4] == q[2] && q[5] == q[1] + bw && q[6] == q[0] &&
                       q[7] == q[5];
  return direct || swapped;
}

bool shader_position_convertible(float x, float y) {
  for (float v : {x, y}) {
    const float h = v + 0.5f;
    if (!std::isfinite(v) || !std::isfinite(h)) return false;
    // The rounded index must stay below 2^32. A negative value has no such limit and needs only to
    // be finite.
    if (v >= 0.0f && std::floor(h) >= 4294967296.0f) return false;
  }
  return true;
}

std::optional<ShaderPosition> transform_shader_position(const ImageOp::Transform& t, std::uint32_t i,
                                                        std::uint32_t j) {
  const float x = static_cast<float>(i);
  const float y = static_cast<float>(j);
  const bool filter = t.resample != ResF::Nearest;
  // Overflow and NaN become "no position", the same answer as a pixel the map does not cover.
  const auto finite = [](ShaderPosition p) -> std::optional<ShaderPosition> {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return std::nullopt;
    return p;
  };
  switch (t.method) {
    case TransformMethod::Perspective: {
      const float a = single(t, 0), b = single(t, 1), c = single(t, 2), d = single(t, 3), e = single(t, 4),
                  f = single(t, 5), g = single(t, 6), h = single(t, 7);
      // shader_sample_index adds the half back, so c = 7.25 gives 6.75 here and pixel 7 there.
      if (filter && perspective_all_zero_but_translation(t)) return finite({c - 0.5f, f - 0.5f});
      if (value(t, 6) == 0.0 && value(t, 7) == 0.0 &&
          signed_unit_pattern(value(t, 0), value(t, 1), value(t, 3), value(t, 4))) {
        const auto unit = [](float base, float coefficient, float coord) {
          // A mirrored axis needs the extra −1: with base 8, coordinates 0 to 7 give 7 down to 0.
          // Without it, coordinate 0 would land on 8, one past the end.
          return coefficient > 0.0f ? base + coord : (base - coord) - 1.0f;
        };
        if (a != 0.0f) return finite({unit(c, a, x), unit(f, e, y)});
        return finite({unit(c, b, y), unit(f, d, x)});
      }
      // Nearest without a perspective divide is evaluated at the pixel centre and floored here.
      // With a = 0.5, b = 0, c = 0 and x = 3, the value 1.75 becomes 1, and the later rounding
      // keeps it at 1.
      if (value(t, 6) == 0.0 && value(t, 7) == 0.0 && !filter) {
        const float u = x + 0.5f;
        const float v = y + 0.5f;
        return finite({std::floor((a * u + b * v) + c), std::floor((d * u + e * v) + f)});
      }
      // Reached by filtered maps and by real perspective; it uses the pixel's corner coordinates,
      // not its centre.
      const float q = (g * x + h * y) + 1.0f;
      if (q == 0.0f) return std::nullopt;
      return finite({((a * x + b * y) + c) / q, ((d * x + e * y) + f) / q});
    }
    case TransformMethod::Quad: {
      if (quad_constant_point(t)) {
        const float px = single(t, 0), py = single(t, 1);
        return filter ? finite({px - 0.5f, py - 0.5f}) : finite({px, py});
      }
      if (quad_integer_relocation(t)) {
        const float x0 = single(t, 0), y0 = single(t, 1);
        // The swapped form has its second x at q0 + H, so equality with q0 marks the plain form.
        // The gate has already refused a zero height.
        const bool plain = value(t, 2) == value(t, 0);
        return plain ? finite({x0 + x, y0 + y}) : finite({x0 + y, y0 + x});
      }
      return finite(general_blend(t, i, j).p);
    }
    case TransformMethod::Mesh: {
      const float bx0 = single(t, 0), by0 = single(t, 1), bx1 = single(t, 2), by1 = single(t, 3);
      // The box is half-open: its right and bottom edges belong to the outside, where there is no
      // position.
      if (!(x >= bx0 && x < bx1 && y >= by0 && y < by1)) return std::nullopt;
      if (mesh_constant_point_cover(t)) {
        const float px = single(t, 4), py = single(t, 5);
        return filter ? finite({px - 0.5f, py - 0.5f}) : finite({px, py});
      }
      if (mesh_integer_relocation(t)) {
        const float q0 = single(t, 4), q1 = single(t, 5);
        const float dx = x - bx0;
        const float dy = y - by0;
        const bool direct = value(t, 6) == value(t, 4);
        return direct ? finite({q0 + dx, q1 + dy}) : finite({q0 + dy, q1 + dx});
      }
      return finite(general_blend(t, i, j).p);
    }
    // No float formula exists for this method; the gate refuses it before the replay.
    case TransformMethod::Affine:
      break;
  }
  return std::nullopt;
}

std::optional<SourcePixel> reference_sample_index(const std::optional<SourcePoint>& p, std::uint32_t source_width,
                                                  std::uint32_t source_height) {
  if (!p || !std::isfinite(p->x) || !std::isfinite(p->y)) return std::nullopt;
  // The sign is tested before converting because truncating −0.3 would give column 0 and turn an
  // outside point into a valid one.
  const std::int64_t column = p->x < 0.0 ? -1 : support::saturate_cast<std::int64_t>(p->x);
  const std::int64_t row = p->y < 0.0 ? -1 : support::saturate_cast<std::int64_t>(p->y);
  if (column < 0 || column >= source_width || row < 0 || row >= source_height) return std::nullopt;
  return SourcePixel{column, row};
}

std::optional<SourcePixel> shader_sample_index(const std::optional<ShaderPosition>& p, std::uint32_t source_width,
                                               std::uint32_t source_height) {
  if (!p || !std::isfinite(p->x) || !std::isfinite(p->y)) return std::nullopt;
  // Rounds to the nearest pixel, so −0.5 gives 0 and −0.6 gives −1, which is outside.
  const float cx = std::floor(p->x + 0.5f);
  const float cy = std::floor(p->y + 0.5f);
  // The range test must precede the integer casts, since converting an out-of-range float is
  // undefined. Written as a negation, it would also reject a NaN.
  if (!(cx >= 0.0f && cx < static_cast<float>(source_width) && cy >= 0.0f && cy < static_cast<float>(source_height))) {
    return std::nullopt;
  }
  const auto column = static_cast<std::int64_t>(cx);
  const auto row = static_cast<std::int64_t>(cy);
  // Repeated in integers because a source size above 2^24 can round up when converted to float.
  if (column >= source_width || row >= source_height) return std::nullopt;
  return SourcePixel{column, row};
}

bool transform_single_precision_exact(const ImageOp& op, ModeName mode, std::uint32_t source_width,
                                      std::uint32_t source_height) {
  const auto* tp = op.get_if<ImageOp::Transform>();
  if (tp == nullptr || !mode) return false;
  const ImageOp::Transform& t = *tp;
  const std::size_t n = value_count(t);
  const bool is_filtered = filtered(t);

  // Step 2: a constant point well inside the source.
  bool g = false;
  // g records that a filtered map fits an accepted pattern. g_constant is stronger: it also lets
  // the op skip the pixel replay once the later gates have passed.
  bool g_constant = false;
  // Bicubic "RGBA" and "LA" are left out here but can still qualify as a lattice map in step 3.
  if (is_filtered && mode_in_list(mode, {"L", "LA", "PA", "RGB", "HSV", "RGBA", "RGBX", "RGBa", "CMYK", "YCbCr"}) &&
      !(t.resample == ResF::Bicubic && mode_in_list(mode, {"RGBA", "LA"}))) {
    std::optional<SourcePoint> point;
    if (t.method == TransformMethod::Perspective && perspective_all_zero_but_translation(t)) {
      point = SourcePoint{value(t, 2), value(t, 5)};
    } else if (t.method == TransformMethod::Quad && quad_constant_point(t)) {
      point = SourcePoint{value(t, 0), value(t, 1)};
    } else if (t.method == TransformMethod::Mesh && mesh_constant_point_cover(t)) {
      point = SourcePoint{value(t, 4), value(t, 5)};
    }
    if (point && transform_constant_point_interior(point->x, source_width, t.resample) &&
        transform_constant_point_interior(point->y, source_height, t.resample)) {
      g = true;
      g_constant = true;
    }
  }
  // Step 3: a lattice map (integer relocation or half-integer constant).
  if (!g && is_filtered && n >= 8 && mode_in_list(mode, {"L", "LA", "PA", "RGB", "RGBA"})) {
    // These maps land on whole source samples: integer offsets move pixel to pixel, and a constant
    // such as 2.5 becomes 2 after the half-pixel shift.
    switch (t.method) {
      case TransformMethod::Perspective:
        // The two pattern helpers ignore the offsets, so the offsets are tested here.
        if (integral_exact(value(t, 2)) && integral_exact(value(t, 5)) &&
            (perspective_unit_translation(t) || perspective_swap_translation(t))) {
          g = true;
        } else if (perspective_all_zero_but_translation(t)) {
          g = half_integer_exact(value(t, 2)) && half_integer_exact(value(t, 5));
        }
        break;
      case TransformMethod::Quad:
        if (quad_integer_relocation(t)) {
          g = true;
        } else if (quad_constant_point(t)) {
          g = half_integer_exact(value(t, 0)) && half_integer_exact(value(t, 1));
        }
        break;
      case TransformMethod::Mesh:
        if (mesh_integer_relocation(t)) {
          g = true;
        } else if (mesh_constant_point_cover(t)) {
          g = half_integer_exact(value(t, 4)) && half_integer_exact(value(t, 5));
        }
        break;
      case TransformMethod::Affine:
        break;
    }
  }
  // Step 4: the mode gate.
  bool pa_flag = false;
  // "PA" needs a recognised pattern even for Nearest; the other modes listed below may go to the
  // replay without one.
  if (mode_is(mode, "PA")) {
    if (t.resample == ResF::Nearest && n >= 8) {
      switch (t.method) {
        case TransformMethod::Perspective:
          pa_flag = ((perspective_unit_translation(t) || perspective_swap_translation(t)) &&
                     integral_exact(value(t, 2)) && integral_exact(value(t, 5))) ||
                    perspective_signed_permutation(t);
          break;
        case TransformMethod::Quad:
          pa_flag = quad_integer_relocation(t) || quad_constant_point(t);
          break;
        case TransformMethod::Mesh:
          pa_flag = mesh_integer_relocation(t) || mesh_constant_point_cover(t);
          break;
        case TransformMethod::Affine:
          break;
      }
    }
    // For a filtered "PA" the pattern found in steps 2 and 3 is what counts.
    pa_flag = pa_flag || g;
  }
  if (!mode_in_list(mode, {"1", "L", "P", "LA", "PA", "RGB", "HSV", "RGBA", "RGBX", "RGBa", "CMYK", "YCbCr"})) {
    return false;
  }
  // Step 5.
  if (t.method == TransformMethod::Affine) return false;
  if (mode_is(mode, "PA") && !pa_flag) return false;
  if (t.resample != ResF::Nearest) {
    // Longer mode names need g under a filter, and so does "L". "1" and "P" go on without it and
    // rest on the replay.
    const bool one_letter = mode->size() == 1;
    if (!one_letter && !g) return false;
    if (one_letter && !g && !mode_in_list(mode, {"1", "P"})) return false;
  }
  if (source_width == 0 || source_height == 0) return false;
  // Step 6: sizes and exact coefficients.
  constexpr std::uint32_t SIDE = 16'777'216;
  // Floats hold every integer up to 2^24, so pixel coordinates and sizes convert without loss. The
  // product is widened to 64 bits because 2^24 × 2^24 would overflow 32, and its limit bounds the
  // replay loop.
  if (t.width == 0 || t.height == 0 || t.width > SIDE || t.height > SIDE || source_width > SIDE ||
      source_height > SIDE || std::uint64_t{t.width} * t.height > 1'048'576) {
    return false;
  }
  const std::size_t needed = t.method == TransformMethod::Mesh ? 12 : 8;
  if (t.method == TransformMethod::Mesh ? n != 12 : n < 8) return false;
  // From here on single() is lossless for the values the formulas read. Extra values after the
  // eighth are not examined.
  for (std::size_t k = 0; k < needed; ++k) {
    if (!exact_in_single(value(t, k))) return false;
  }
  // Step 7: the one mesh record covers the output or relocates by integers.
  if (t.method == TransformMethod::Mesh) {
    const bool covers = value(t, 0) == 0.0 && value(t, 1) == 0.0 && value(t, 2) == static_cast<double>(t.width) &&
                        value(t, 3) == static_cast<double>(t.height);
    if (!covers && !mesh_integer_relocation(t)) return false;
    if (!covers) {
      // A box smaller than the output leaves pixels without a source, and that is accepted only
      // with fill 0.
      if (t.fill != 0) return false;
      if (g_constant) return true;
    }
  }
  // Step 2 has already settled the single point shared by all pixels, so no replay is needed. This
  // has to stay below the size and exactness gates, which apply to constants too.
  if (g_constant) return true;

  // Step 9: every output pixel.
  const auto map = cpu_transform_map(t, false);
  if (!map) return false;
  for (std::uint32_t j = 0; j < t.height; ++j) {
    for (std::uint32_t i = 0; i < t.width; ++i) {
      bool finite_ok = true;
      switch (t.method) {
        case TransformMethod::Quad:
          // Constant quads skip the check because their position never goes through the blend. An
          // integer relocation of a quad is still checked, unlike that of a mesh.
          finite_ok = quad_constant_point(t) || quad_single_precision_finite(t, i, j);
          break;
        case TransformMethod::Mesh:
          finite_ok = mesh_constant_point_cover(t) || mesh_integer_relocation(t) || mesh_single_precision_finite(t, i, j);
          break;
        default:
          finite_ok = perspective_single_precision_finite(t, i, j);
          break;
      }
      if (!finite_ok) return false;
      const auto reference = cpu_transform_point(*map, i, j);
      const auto shader = transform_shader_position(t, i, j);
      // A missing position passes this test and is left to the index comparison.
      if (t.method != TransformMethod::Perspective && shader && !shader_position_convertible(shader->x, shader->y)) {
        return false;
      }
      // Pixels are compared, not positions: CPU 7.9 and shader 7.2 both give 7, while shader 7.6
      // gives 8 and fails. Two missing indices count as agreement, since both sides then read no
      // source pixel.
      if (reference_sample_index(reference, source_width, source_height) !=
          shader_sample_index(shader, source_width, source_height)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace mavrel::compute::pool_gpu
