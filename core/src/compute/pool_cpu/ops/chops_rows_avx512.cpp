// The AVX-512 twins (F, BW) of the blend and scaled-sum rows: sixty-four
// bytes a step, the last ones through masked loads and a masked store
// (chops_rows_impl.hpp).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compute/pool_cpu/ops/chops_rows.hpp"
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_AVX512)
// GCC 12's AVX-512 intrinsics pass a deliberately undefined register
// (`__m512i __Y = __Y;`) as the unused source of their unmasked forms, which
// its own -Wmaybe-uninitialized flags wherever they are inlined.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "support/byte_lanes_512.hpp"
#include "compute/pool_cpu/ops/chops_rows_impl.hpp"

namespace mavrel::compute::pool_cpu {

void chops_blend_row_avx512(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                            ChopsBlendKind kind) {
  chops_blend_row_lanes<support::Lanes512>(a, b, out, n, kind);
}

void scaled_sum_row_avx512(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                           const ScaledSumPlan& p) {
  scaled_sum_row_lanes<support::Lanes512>(a, b, out, n, p);
}

}  // namespace mavrel::compute::pool_cpu
MAVREL_END_TARGET
#endif
