// The AVX-512 twins (F, BW) of the paste rows: 64 pixels a repack step
// (in-lane byte shuffles, then two-source dword permutes), 32 samples a
// 16-bit grey step with masked loads and stores for the last ones
// (paste_rows_impl.hpp).
#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compute/pool_cpu/ops/blend_rows.hpp"
#include "compute/pool_cpu/ops/paste_rows.hpp"
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_AVX512)
// GCC 12's AVX-512 intrinsics pass a deliberately undefined register
// (`__m512i __Y = __Y;`) as the unused source of their unmasked forms, which
// its own -Wmaybe-uninitialized (and, where the body's helpers are not
// inlined into one function, -Wuninitialized) flags wherever they are
// inlined.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include "support/byte_lanes_512.hpp"
#include "compute/pool_cpu/ops/paste_rows_impl.hpp"

namespace mavrel::compute::pool_cpu {

void rgba_into_rgb_row_avx512(const std::uint8_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                              std::uint8_t* out, std::size_t pixels, bool premultiplied) {
  rgba_into_rgb_row_lanes<support::Lanes512, blend_mask_row_avx512>(src, dst, mask, out, pixels, premultiplied);
}

void rgb_into_rgba_row_avx512(const std::uint8_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                              std::uint8_t* out, std::size_t pixels, bool premultiplied) {
  rgb_into_rgba_row_lanes<support::Lanes512, blend_mask_row_avx512>(src, dst, mask, out, pixels, premultiplied);
}

void luma16_paste_row_avx512(const std::uint16_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                             std::uint8_t* out, std::size_t samples, Luma16Rule rule) {
  luma16_paste_row_lanes<support::Lanes512>(src, dst, mask, out, samples, rule);
}

}  // namespace mavrel::compute::pool_cpu
MAVREL_END_TARGET
#endif
