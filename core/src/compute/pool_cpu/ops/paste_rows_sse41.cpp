// The 128-bit twins (SSSE3/SSE4.1) of the paste rows: 16 pixels a repack
// step, 8 samples a 16-bit grey step (paste_rows_impl.hpp).
#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compute/pool_cpu/ops/blend_rows.hpp"
#include "compute/pool_cpu/ops/paste_rows.hpp"
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
// The two headers that follow are included inside the target region, so the code they define is
// compiled for these features; the headers above it keep the baseline target.
MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_SSE41)
#include "support/byte_lanes_128.hpp"
#include "compute/pool_cpu/ops/paste_rows_impl.hpp"

namespace mavrel::compute::pool_cpu {

// The shared template does the work. This function fixes the vector width and passes the mask
// blend as a template argument, which binds that call at compile time.
void rgba_into_rgb_row_sse41(const std::uint8_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                             std::uint8_t* out, std::size_t pixels, bool premultiplied) {
  rgba_into_rgb_row_lanes<support::Lanes128, blend_mask_row_sse41>(src, dst, mask, out, pixels, premultiplied);
}

void rgb_into_rgba_row_sse41(const std::uint8_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                             std::uint8_t* out, std::size_t pixels, bool premultiplied) {
  rgb_into_rgba_row_lanes<support::Lanes128, blend_mask_row_sse41>(src, dst, mask, out, pixels, premultiplied);
}

// No blend row is bound here: the rule arrives at run time, and the length counts samples.
void luma16_paste_row_sse41(const std::uint16_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                            std::uint8_t* out, std::size_t samples, Luma16Rule rule) {
  luma16_paste_row_lanes<support::Lanes128>(src, dst, mask, out, samples, rule);
}

}  // namespace mavrel::compute::pool_cpu
MAVREL_END_TARGET
#endif
