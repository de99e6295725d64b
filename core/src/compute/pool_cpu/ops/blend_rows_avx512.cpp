// The AVX-512 twins (F, BW) of the masked blend and of the blend by a
// factor (blend_rows_impl.hpp): 64 pixels a masked-blend step, each byte's
// weight put in place by a word permute of the widened weights; 64 bytes a
// factor step, one fused multiply-add per byte in single-precision lanes;
// the last pixels or bytes through masked loads (zero beyond the row) and
// masked stores.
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
MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_AVX512)
// GCC 12's AVX-512 intrinsics pass a deliberately undefined register
// (`__m512i __Y = __Y;`) as the unused source of their unmasked forms, which
// its own -Wmaybe-uninitialized (and, where the body's helpers are not
// inlined into one function, -Wuninitialized) flags wherever they are
// inlined.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include "support/byte_lanes_512.hpp"
#include "compute/pool_cpu/ops/blend_rows_impl.hpp"

namespace mavrel::compute::pool_cpu {

void blend_mask_row_avx512(const std::uint8_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                           std::uint8_t* out, std::size_t pixels, std::size_t channels, bool premultiplied) {
  blend_mask_row_lanes<support::Lanes512>(src, dst, mask, out, pixels, channels, premultiplied);
}

void blend_factor_row_avx512(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                             float f) {
  blend_factor_row_lanes<support::Lanes512>(a, b, out, n, f);
}

}  // namespace mavrel::compute::pool_cpu
MAVREL_END_TARGET
#endif
