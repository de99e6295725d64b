#pragma once
// Row kernels of the two-image channel operations that weigh one byte by
// another: Overlay, HardLight and SoftLight, and Add and Subtract with a
// scale and an offset. Every byte of a row (alpha included) is combined with
// the byte at the same place of the other row.
//
// One family of twins each, with the same bits: the scalar reference, which
// looks bytes up in the operation's table (the 256 × 256 tables of
// chops_blend.hpp; a 511-entry table of the scaled sum), and the vector
// twins (SSE2, AVX2, AVX-512 BW), which compute in 16-bit lanes:
// - Overlay and HardLight: with the selector s (the first byte for Overlay,
//   the second for HardLight), a b / 127 below 128, else 255 − (255 − a)
//   (255 − b) / 127, both rounded down, the swap to (255 − a, 255 − b) and
//   back an exclusive-or with 255 under the selector's mask and the division
//   a multiply-high;
// - SoftLight: q(a × (255 − q((255 − a)(255 − b)))) + a (255 − a) b / 65536,
//   q the division by 255 rounded down as a multiply-high, the last term the
//   high half of the 32-bit product;
// - the scaled sum: its table is monotone in the byte sum a ± b, so the
//   plan finds a fixed-point line min(255, (max(0, ((u << L) × M) >> 16) + B)
//   >> R)) that gives every one of the 511 entries, u being a + b with either
//   byte complemented as the sign of the scale and the operation need; where
//   no such line exists the twins divide in single-precision lanes as the
//   table was built.
#include <array>
#include <cstddef>
#include <cstdint>

#include "support/simd_targets.hpp"

namespace mavrel::compute::pool_cpu {

enum class ChopsBlendKind : std::uint8_t { Overlay, HardLight, SoftLight };

// The reference byte of a blend (its table's entry).
std::uint8_t chops_blend_byte(ChopsBlendKind kind, std::uint8_t a, std::uint8_t b);

// out[i] = blend(a[i], b[i]) for i < n.
using ChopsBlendRow = void (*)(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                               ChopsBlendKind kind);
void chops_blend_row_scalar(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                            ChopsBlendKind kind);
void chops_blend_row_sse2(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                          ChopsBlendKind kind);
void chops_blend_row_avx2(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                          ChopsBlendKind kind);
void chops_blend_row_avx512(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                            ChopsBlendKind kind);
const support::Twins<ChopsBlendRow>& chops_blend_row_twins();

// (a ± b) / scale + offset in single precision, clamped to 0..255 and
// truncated, NaN giving 0: the table indexed by a + b (Add) or a − b + 255
// (Subtract), and the fixed-point line that gives the same bytes when there
// is one.
struct ScaledSumPlan {
  bool subtract = false;
  float scale = 1.0f;
  float offset = 0.0f;
  std::array<std::uint8_t, 511> table{};
  // The line: u = (a ^ flip_a) + (b ^ flip_b), then min(255, clampU16(
  // mulhi(u << shift_left, mul) + add − sub) >> shift_right), the sum
  // saturating at 0 and 65,535.
  bool fixed = false;
  std::uint8_t flip_a = 0;
  std::uint8_t flip_b = 0;
  std::uint8_t shift_left = 0;
  std::uint8_t shift_right = 1;
  std::uint16_t mul = 0;
  std::uint16_t add = 0;
  std::uint16_t sub = 0;
};
ScaledSumPlan scaled_sum_plan(bool subtract, float scale, float offset);

// The line's byte for a pair, as the vector lanes compute it.
std::uint8_t scaled_sum_line_byte(const ScaledSumPlan& plan, std::uint8_t a, std::uint8_t b);

// out[i] = the plan's byte of (a[i], b[i]) for i < n.
using ScaledSumRow = void (*)(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                              const ScaledSumPlan& plan);
void scaled_sum_row_scalar(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                           const ScaledSumPlan& plan);
void scaled_sum_row_sse2(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                         const ScaledSumPlan& plan);
void scaled_sum_row_avx2(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                         const ScaledSumPlan& plan);
void scaled_sum_row_avx512(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                           const ScaledSumPlan& plan);
const support::Twins<ScaledSumRow>& scaled_sum_row_twins();

}  // namespace mavrel::compute::pool_cpu
