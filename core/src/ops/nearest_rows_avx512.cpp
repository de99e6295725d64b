// The AVX-512 twin of the nearest gathers: block shuffles, and masked gathers
// of sixteen pixels by their byte offsets, narrowed or packed to the pixel
// size and stored under a mask (no tail up to gather_safe).
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ops/nearest_rows.hpp"

MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_AVX512)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "ops/nearest_rows_impl.hpp"
#include "ops/nearest_rows_vector.hpp"

namespace mavrel::ops::nearest {
namespace {

void gather_row(const std::uint8_t* src, std::uint8_t* dst, const ColumnPlan& plan) {
  const std::uint32_t* off = plan.offsets.data();
  const std::uint32_t limit = plan.gather_safe;
  const std::uint32_t pixel = plan.pixel;
  // The low three bytes of every 32-bit lane, packed within 128-bit lanes,
  // then the lanes' twelve bytes joined.
  const __m512i pack3 = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
  const __m512i join3 = _mm512_setr_epi32(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 15, 15, 15, 15);
  for (std::uint32_t x = 0; x < limit; x += 16) {
    const std::uint32_t n = std::min<std::uint32_t>(16, limit - x);
    const __mmask16 m = static_cast<__mmask16>(n == 16 ? 0xFFFF : (1u << n) - 1);
    const __m512i idx = _mm512_maskz_loadu_epi32(m, off + x);
    const __m512i v = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), m, idx, src, 1);
    switch (pixel) {
      case 1:
        _mm_mask_storeu_epi8(dst + x, m, _mm512_cvtepi32_epi8(v));
        break;
      case 2:
        _mm256_mask_storeu_epi16(dst + std::size_t{x} * 2, m, _mm512_cvtepi32_epi16(v));
        break;
      case 3: {
        const __m512i packed = _mm512_permutexvar_epi32(join3, _mm512_shuffle_epi8(v, pack3));
        const __mmask64 bytes = n == 16 ? (__mmask64{1} << 48) - 1 : (__mmask64{1} << (3 * n)) - 1;
        _mm512_mask_storeu_epi8(dst + std::size_t{x} * 3, bytes, packed);
        break;
      }
      default:
        _mm512_mask_storeu_epi32(dst + std::size_t{x} * 4, m, v);
        break;
    }
  }
  copy_pixels(src, dst, plan, limit, plan.width);
}

// Blocks of 16 output bytes from four windows each (ColumnPlan::quarters):
// the four windows in one register, shuffled into place, and quarter k's
// 32-bit lane k of 128-bit lane k gathered by one permute.
void quarter_row(const std::uint8_t* src, std::uint8_t* dst, const ColumnPlan& plan) {
  const __m512i join = _mm512_setr_epi32(0, 5, 10, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  quarter_row(src, dst, plan, [&](const auto& at, const std::uint8_t* control) {
    const __m256i lo = _mm256_inserti128_si256(_mm256_castsi128_si256(at(0)), at(1), 1);
    const __m256i hi = _mm256_inserti128_si256(_mm256_castsi128_si256(at(2)), at(3), 1);
    const __m512i v = _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
    const __m512i picked = _mm512_shuffle_epi8(v, _mm512_loadu_si512(control));
    return _mm512_castsi512_si128(_mm512_permutexvar_epi32(join, picked));
  });
}

}  // namespace

void gather_rows_avx512(const GatherJob& job, std::size_t begin, std::size_t end) {
  const ColumnPlan& plan = *job.plan;
  gather_loop(job, begin, end, [&](const std::uint8_t* src, std::uint8_t* dst) {
    if (plan.shuffle) {
      shuffle_row(src, dst, plan);
    } else if (plan.quarters) {
      quarter_row(src, dst, plan);
    } else {
      gather_row(src, dst, plan);
    }
  });
}

}  // namespace mavrel::ops::nearest
MAVREL_END_TARGET
#endif
