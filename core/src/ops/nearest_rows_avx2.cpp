// The AVX2 twin of the nearest gathers: block shuffles, quarter windows, and
// gathers of eight pixels by their byte offsets packed to the pixel size.
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ops/nearest_rows.hpp"

// The shared helpers are included after the target region opens so that they are compiled for AVX2
// like the code that calls them; their anonymous namespace gives this file its own copies.
MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_AVX2)
#include "ops/nearest_rows_impl.hpp"
#include "ops/nearest_rows_vector.hpp"

namespace mavrel::ops::nearest {
namespace {

// One output row by gathers of 4 bytes at every offset (outputs below
// gather_safe), packed to the first `pixel` bytes of each; the rest pixel
// by pixel.
void gather_row(const std::uint8_t* src, std::uint8_t* dst, const ColumnPlan& plan) {
  const std::uint32_t* off = plan.offsets.data();
  // gather_safe is where the first 4-byte read would pass the row's end. With 3-byte pixels and a
  // 10-pixel source the row has 30 bytes: column 8 reads bytes 24 to 27, but column 9 would read
  // 27 to 30, so the gathers stop before the first output that maps to it.
  const std::uint32_t limit = plan.gather_safe;
  // The int pointer only suits the intrinsic: the gathers use scale 1, so the indices are byte
  // offsets and need no alignment. They are signed, which holds because plan_columns bounds the
  // source row by INT32_MAX.
  const auto* base = reinterpret_cast<const int*>(src);
  std::uint32_t x = 0;
  switch (plan.pixel) {
    case 1: {
      const __m256i pack = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12,
                                            -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
      // The byte shuffle works within each 128-bit lane, leaving four pixels in dword 0 and four
      // in dword 4; this brings them together in the low 8 bytes.
      const __m256i join = _mm256_setr_epi32(0, 4, 1, 1, 1, 1, 1, 1);
      for (; x + 8 <= limit; x += 8) {
        const __m256i idx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(off + x));
        const __m256i v =
            _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(_mm256_i32gather_epi32(base, idx, 1), pack), join);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + x), _mm256_castsi256_si128(v));
      }
      break;
    }
    case 2: {
      const __m256i pack = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 4, 5, 8, 9,
                                            12, 13, -1, -1, -1, -1, -1, -1, -1, -1);
      for (; x + 8 <= limit; x += 8) {
        const __m256i idx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(off + x));
        // Selector 0x08 puts quadwords 0 and 2, the packed half of each lane, side by side in the
        // low 128 bits.
        const __m256i v =
            _mm256_permute4x64_epi64(_mm256_shuffle_epi8(_mm256_i32gather_epi32(base, idx, 1), pack), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + std::size_t{x} * 2), _mm256_castsi256_si128(v));
      }
      break;
    }
    case 3: {
      const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6, 8,
                                            9, 10, 12, 13, 14, -1, -1, -1, -1);
      // Each lane packs to 12 bytes, dwords 0 to 2 and 4 to 6, which become 24 contiguous bytes.
      const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
      for (; x + 8 <= limit; x += 8) {
        const __m256i idx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(off + x));
        const __m256i v =
            _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(_mm256_i32gather_epi32(base, idx, 1), pack), join);
        std::uint8_t* d = dst + std::size_t{x} * 3;
        // Stored as 16 + 8 bytes, exactly eight pixels: a 32-byte store would write 8 bytes past
        // them, possibly beyond the output row.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm256_castsi256_si128(v));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 16), _mm256_extracti128_si256(v, 1));
      }
      break;
    }
    default:
      for (; x + 8 <= limit; x += 8) {
        const __m256i idx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(off + x));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + std::size_t{x} * 4), _mm256_i32gather_epi32(base, idx, 1));
      }
      break;
  }
  // Takes up to seven outputs left below gather_safe and every output from it on.
  copy_pixels(src, dst, plan, x, plan.width);
}

// Blocks of 16 output bytes from four windows each (ColumnPlan::quarters):
// quarters 0 and 1 in one register, 2 and 3 in the other, shuffled into
// place and ORed, then the two 128-bit lanes ORed.
void quarter_row(const std::uint8_t* src, std::uint8_t* dst, const ColumnPlan& plan) {
  quarter_row(src, dst, plan, [](const auto& at, const std::uint8_t* control) {
    const __m256i lo = _mm256_inserti128_si256(_mm256_castsi128_si256(at(0)), at(1), 1);
    const __m256i hi = _mm256_inserti128_si256(_mm256_castsi128_si256(at(2)), at(3), 1);
    const auto* c = reinterpret_cast<const __m256i*>(control);
    // Unused control bytes are 0x80, which the shuffle turns into zeros, so the ORs merge quarters
    // without masking. The low lane ends up with quarters 0 and 2, the high lane with 1 and 3.
    const __m256i both = _mm256_or_si256(_mm256_shuffle_epi8(lo, _mm256_loadu_si256(c)),
                                         _mm256_shuffle_epi8(hi, _mm256_loadu_si256(c + 1)));
    return _mm_or_si128(_mm256_castsi256_si128(both), _mm256_extracti128_si256(both, 1));
  });
}

}  // namespace

void gather_rows_avx2(const GatherJob& job, std::size_t begin, std::size_t end) {
  const ColumnPlan& plan = *job.plan;
  gather_loop(job, begin, end, [&](const std::uint8_t* src, std::uint8_t* dst) {
    // plan_columns sets quarters only when shuffle is false. A row narrower than one block has
    // neither and goes to gather_row.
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
