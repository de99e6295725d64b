// Baseline build of the box-blur line and band kernels, and the choice
// between it and the AVX2 build.
#include "compute/pool_cpu/ops/blur_lines.hpp"

#include "compute/pool_cpu/ops/blur_lines_impl.hpp"
// The band source takes its namespace and row kernel from these two macros, so they must precede
// its include; a separate namespace keeps this build's definitions apart from the AVX2 ones.
#define MAVREL_BLUR_BAND_NS band_baseline
#define MAVREL_BLUR_BAND_ROW box_row_baseline
#include "compute/pool_cpu/ops/blur_band_impl.hpp"
#include "support/simd_targets.hpp"

namespace mavrel::compute::pool_cpu {

void box_row_baseline(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, std::size_t c, const BoxAxis& a,
                      std::uint32_t* prefix) {
  blur_lines_detail::box_row(src, dst, n, c, a, prefix, blur_lines_detail::ScalarMiddle{});
}

void box_lanes_baseline(const std::uint8_t* src, std::size_t src_stride, std::uint8_t* dst, std::size_t dst_stride,
                        std::size_t n, std::size_t lanes, const BoxAxis& a, std::uint32_t* sums) {
  blur_lines_detail::box_lanes(src, src_stride, dst, dst_stride, n, lanes, a, sums);
}

void box_band_baseline(const BoxBandFrame& f, std::size_t y0, std::size_t y1, std::uint8_t* scratch) {
  band_baseline::box_band(f, y0, y1, scratch);
}

// Callers size scratch here whichever build box_band_kernel picks, so the AVX2 layout must never
// need more than this one.
std::size_t box_band_scratch_bytes(const BoxBandFrame& f) { return band_baseline::band_layout(f).total; }

bool box_bands_fit(const BoxAxis& ax, const BoxAxis& ay, std::uint32_t passes) {
  // Without column passes no reach limit applies, but the rows must then have work: two identity
  // axes give false.
  if (band_baseline::band_identity(ay)) return !band_baseline::band_identity(ax);
  // Widening to 64 bits keeps a huge radius from wrapping to a small reach. Three passes fit at ri
  // 9 (3 · 10 = 30) but not at ri 10 (33).
  return passes > 0 && std::uint64_t{passes} * (std::uint64_t{ay.ri} + 1) <= BOX_BAND_MAX_REACH;
}

bool has_avx2_box_lines() { return support::tier_at_least(support::SimdTier::Avx2); }

BoxRowKernel box_row_kernel() { return has_avx2_box_lines() ? box_row_avx2 : box_row_baseline; }
BoxLanesKernel box_lanes_kernel() { return has_avx2_box_lines() ? box_lanes_avx2 : box_lanes_baseline; }
BoxBandKernel box_band_kernel() { return has_avx2_box_lines() ? box_band_avx2 : box_band_baseline; }

}  // namespace mavrel::compute::pool_cpu
