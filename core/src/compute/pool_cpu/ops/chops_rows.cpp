// Scalar references of the blend and scaled-sum rows, the plan of the scaled
// sum's fixed-point line, and the twin tables of the two families.
#include "compute/pool_cpu/ops/chops_rows.hpp"

#include <algorithm>
#include <cmath>

#include "compute/pool_cpu/ops/chops_blend.hpp"
#include "support/checked.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

const ChopsBlendLut& table_of(ChopsBlendKind kind) {
  switch (kind) {
    case ChopsBlendKind::Overlay: return overlay_lut();
    case ChopsBlendKind::HardLight: return hard_light_lut();
    case ChopsBlendKind::SoftLight: break;
  }
  return soft_light_lut();
}

// The line of a plan at u (0..510), as the lanes compute it.
std::uint8_t line_at(const ScaledSumPlan& p, unsigned u) {
  const std::uint32_t w = (u << p.shift_left) & 0xFFFFu;
  const std::uint32_t h = (w * p.mul) >> 16;
  std::uint32_t t = std::min<std::uint32_t>(h + p.add, 65535u);
  t = t > p.sub ? t - p.sub : 0u;
  return static_cast<std::uint8_t>(std::min<std::uint32_t>(t >> p.shift_right, 255u));
}

// The first line (largest right shift, then the multiplier nearest the
// slope) that gives g(u) for every u of 0..510; none when the slope needs
// more than 64 output steps a unit.
bool find_line(ScaledSumPlan& p, const std::array<std::uint8_t, 511>& g, double slope) {
  if (!std::isfinite(slope) || slope < 0.0 || slope > 64.0) return false;
  constexpr int L = 7;  // 510 << 7 = 65,280 fits the lanes
  for (int r = 8; r >= 1; --r) {
    const double ideal = std::ldexp(slope, 16 + r - L);
    if (ideal > 65535.0 + 16.0) continue;
    const auto centre = static_cast<std::int64_t>(std::llround(ideal));
    for (std::int64_t d = 0; d <= 16; ++d) {
      for (const std::int64_t m : {centre - d, centre + d}) {
        if (m < 0 || m > 65535) continue;
        // The sum h(u) + B must land in [g 2^r, (g + 1) 2^r) for every u,
        // below 2^r where g is 0 and at or above 255 × 2^r where it is 255.
        std::int64_t lo = -65535;
        std::int64_t hi = 65535;
        for (unsigned u = 0; u <= 510 && lo <= hi; ++u) {
          const std::int64_t h = ((std::int64_t{u} << L) * m) >> 16;
          const std::int64_t v = g[u];
          if (v > 0) lo = std::max(lo, (v << r) - h);
          if (v < 255) hi = std::min(hi, ((v + 1) << r) - 1 - h);
        }
        if (lo > hi) continue;
        p.shift_left = L;
        p.shift_right = static_cast<std::uint8_t>(r);
        p.mul = static_cast<std::uint16_t>(m);
        p.add = static_cast<std::uint16_t>(lo > 0 ? lo : 0);
        p.sub = static_cast<std::uint16_t>(lo < 0 ? -lo : 0);
        bool same = true;
        for (unsigned u = 0; u <= 510 && same; ++u) same = line_at(p, u) == g[u];
        if (same) return true;
      }
    }
  }
  return false;
}

}  // namespace

std::uint8_t chops_blend_byte(ChopsBlendKind kind, std::uint8_t a, std::uint8_t b) {
  return table_of(kind)[std::size_t{a} * 256 + b];
}

void chops_blend_row_scalar(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                            ChopsBlendKind kind) {
  const std::uint8_t* t = table_of(kind).data();
  for (std::size_t i = 0; i < n; ++i) out[i] = t[std::size_t{a[i]} * 256 + b[i]];
}

const support::Twins<ChopsBlendRow>& chops_blend_row_twins() {
  static const support::Twins<ChopsBlendRow> twins{
      .scalar = chops_blend_row_scalar,
#if MAVREL_X86_64
      .sse2 = chops_blend_row_sse2,
      .avx2 = chops_blend_row_avx2,
      .avx512 = chops_blend_row_avx512,
#endif
  };
  return twins;
}

ScaledSumPlan scaled_sum_plan(bool subtract, float scale, float offset) {
  ScaledSumPlan p;
  p.subtract = subtract;
  p.scale = scale;
  p.offset = offset;
  for (int k = 0; k < 511; ++k) {
    const float sum = static_cast<float>(subtract ? k - 255 : k);
    const float v = sum / scale + offset;
    p.table[static_cast<std::size_t>(k)] = support::saturate_cast<std::uint8_t>(v);
  }
  const bool rising = std::is_sorted(p.table.begin(), p.table.end());
  const bool falling = std::is_sorted(p.table.rbegin(), p.table.rend());
  if (!rising && !falling) return p;
  // u = k when the table rises (a + b, or a + (255 − b) for Subtract), u =
  // 510 − k when it falls ((255 − a) + (255 − b), or (255 − a) + b).
  std::array<std::uint8_t, 511> g{};
  for (std::size_t u = 0; u < 511; ++u) g[u] = rising ? p.table[u] : p.table[510 - u];
  p.flip_a = rising ? 0 : 255;
  p.flip_b = rising == subtract ? 255 : 0;
  p.fixed = find_line(p, g, 1.0 / std::fabs(static_cast<double>(scale)));
  return p;
}

std::uint8_t scaled_sum_line_byte(const ScaledSumPlan& plan, std::uint8_t a, std::uint8_t b) {
  return line_at(plan, unsigned{static_cast<std::uint8_t>(a ^ plan.flip_a)} +
                           static_cast<std::uint8_t>(b ^ plan.flip_b));
}

void scaled_sum_row_scalar(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                           const ScaledSumPlan& plan) {
  const std::uint8_t* t = plan.table.data();
  if (plan.subtract) {
    for (std::size_t i = 0; i < n; ++i) out[i] = t[255 + a[i] - b[i]];
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] = t[a[i] + b[i]];
  }
}

const support::Twins<ScaledSumRow>& scaled_sum_row_twins() {
  static const support::Twins<ScaledSumRow> twins{
      .scalar = scaled_sum_row_scalar,
#if MAVREL_X86_64
      .sse2 = scaled_sum_row_sse2,
      .avx2 = scaled_sum_row_avx2,
      .avx512 = scaled_sum_row_avx512,
#endif
  };
  return twins;
}

}  // namespace mavrel::compute::pool_cpu
