// The AVX2 twins of the paste rows: 32 pixels a repack step (in-lane byte
// shuffles, then dword permutes across the halves), 16 samples a 16-bit grey
// step (paste_rows_impl.hpp).
#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compute/pool_cpu/ops/blend_rows.hpp"
#include "compute/pool_cpu/ops/paste_rows.hpp"
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_AVX2)
#include "support/byte_lanes_256.hpp"
#include "compute/pool_cpu/ops/paste_rows_impl.hpp"

namespace mavrel::compute::pool_cpu {

void rgba_into_rgb_row_avx2(const std::uint8_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                            std::uint8_t* out, std::size_t pixels, bool premultiplied) {
  rgba_into_rgb_row_lanes<support::Lanes256, blend_mask_row_avx2>(src, dst, mask, out, pixels, premultiplied);
}

void rgb_into_rgba_row_avx2(const std::uint8_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                            std::uint8_t* out, std::size_t pixels, bool premultiplied) {
  rgb_into_rgba_row_lanes<support::Lanes256, blend_mask_row_avx2>(src, dst, mask, out, pixels, premultiplied);
}

void luma16_paste_row_avx2(const std::uint16_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                           std::uint8_t* out, std::size_t samples, Luma16Rule rule) {
  luma16_paste_row_lanes<support::Lanes256>(src, dst, mask, out, samples, rule);
}

}  // namespace mavrel::compute::pool_cpu
MAVREL_END_TARGET
#endif
