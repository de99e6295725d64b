#pragma once
// Fixed-point arithmetic of outline scaling: 16.16 products rounded to
// nearest with halves away from zero, and the 26.6 grid roundings.
#include <algorithm>
#include <cstdint>
#include <limits>

namespace mavrel::fontengine {

// (a · b) in 16.16: the 64-bit product plus 0x8000, minus 1 when negative,
// shifted right by 16 (arithmetically), saturated to 32 bits.
constexpr std::int32_t mul_fix(std::int64_t a, std::int64_t b) {
  const std::int64_t p = a * b;
  const std::int64_t r = (p + 0x8000 - (p < 0 ? 1 : 0)) >> 16;
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(r, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// a / b in 16.16 (a · 65536 / b), rounded to nearest; b = 0 gives ±0x7FFFFFFF.
constexpr std::int32_t div_fix(std::int64_t a, std::int64_t b) {
  if (b == 0) return a < 0 ? -0x7FFFFFFF : 0x7FFFFFFF;
  const bool neg = (a < 0) != (b < 0);
  const std::int64_t ua = a < 0 ? -a : a, ub = b < 0 ? -b : b;
  const std::int64_t q = ((ua << 16) + ub / 2) / ub;
  const std::int64_t r = neg ? -q : q;
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(r, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

constexpr std::int32_t floor64(std::int64_t v) { return static_cast<std::int32_t>(v & ~std::int64_t{63}); }
constexpr std::int32_t ceil64(std::int64_t v) { return static_cast<std::int32_t>((v + 63) & ~std::int64_t{63}); }
constexpr std::int32_t round64(std::int64_t v) { return static_cast<std::int32_t>((v + 32) & ~std::int64_t{63}); }

constexpr std::int32_t saturate_i32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace mavrel::fontengine
