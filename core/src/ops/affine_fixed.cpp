#include "ops/affine_fixed.hpp"

#include <cmath>

#include "support/checked.hpp"

namespace mavrel::ops {
namespace {

constexpr double FIXED_LIMIT = 32768.0;

// floor(v · 2^16 + 0.5) with one rounding, as a saturated signed 64-bit value.
std::int64_t to_fixed(double v) {
  return support::saturate_cast<std::int64_t>(std::floor(std::fma(v, 65536.0, 0.5)));
}

// |v| < 32768, false for NaN.
bool in_range(double v) { return std::fabs(v) < FIXED_LIMIT; }

}  // namespace

std::optional<AffineFixed> affine_to_fixed_16_16(double a, double b, double c, double d, double e, double f,
                                                 std::uint32_t width, std::uint32_t height) {
  // `b == 0.0` is false for NaN, so a NaN keeps the map.
  if (b == 0.0 && d == 0.0) return std::nullopt;
  const double w = static_cast<double>(width);
  const double h = static_cast<double>(height);
  const double corners[4][2] = {{0.0, 0.0}, {w, 0.0}, {0.0, h}, {w, h}};
  for (const auto& [x, y] : corners) {
    if (!in_range(std::fma(a, x, b * y) + c) || !in_range(std::fma(d, x, e * y) + f)) return std::nullopt;
  }
  AffineFixed out;
  out.a = to_fixed(a);
  out.b = to_fixed(b);
  out.d = to_fixed(d);
  out.e = to_fixed(e);
  out.c = to_fixed(b * 0.5 + (a * 0.5 + c));
  out.f = to_fixed(e * 0.5 + (d * 0.5 + f));
  return out;
}

}  // namespace mavrel::ops
