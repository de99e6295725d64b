// The 128-bit twins (SSE4.1) of the masked blend and of the blend by a
// factor (blend_rows_impl.hpp): sixteen pixels a masked-blend step; sixteen
// bytes a factor step, for processors without a fused multiply-add, whose
// sum the lanes round to odd in double lanes so that its one rounding to
// single precision is the fused one.
#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "compute/pool_cpu/ops/blend_rows.hpp"
#include "raster/mask_spread.hpp"
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_SSE41)
#include "support/byte_lanes_128.hpp"
#include "compute/pool_cpu/ops/blend_rows_impl.hpp"

namespace mavrel::compute::pool_cpu {

void blend_mask_row_sse41(const std::uint8_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                          std::uint8_t* out, std::size_t pixels, std::size_t channels, bool premultiplied) {
  blend_mask_row_lanes<support::Lanes128>(src, dst, mask, out, pixels, channels, premultiplied);
}

void blend_factor_row_sse41(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                            float f) {
  blend_factor_row_lanes<support::Lanes128>(a, b, out, n, f);
}

}  // namespace mavrel::compute::pool_cpu
MAVREL_END_TARGET
#endif
