// The AVX2 twin of convert_border_points. Eight border points (x, y pairs)
// are two vectors and their eight outline points, x y k x y k ..., are 24
// words: three vectors, each put together from the points and the tags by
// a fixed permutation and blend. The tags are computed on the eight mark
// bytes at once by the scalar kernel's formula.
#include <immintrin.h>

#include <cstddef>

#include "fontengine/stroker/border_export_kernels.hpp"
#include "support/simd_targets.hpp"

namespace mavrel::fontengine {

static_assert(sizeof(OutlinePoint) == 12 && offsetof(OutlinePoint, y) == 4 && offsetof(OutlinePoint, kind) == 8);
static_assert(sizeof(StrokeVector) == 8);

bool has_avx2_export_kernel() { return support::tier_at_least(support::SimdTier::Avx2); }

MAVREL_TARGET_AVX2 void convert_border_points_avx2(const StrokeVector* from, const std::uint8_t* marks, std::size_t n,
                                                   OutlinePoint* points, std::uint8_t* tags) {
  const __m128i on_bit = _mm_set1_epi8(border_tag::On), cubic_bit = _mm_set1_epi8(border_tag::Cubic);
  // Which word of the first or the second four points, or which point's
  // tag, each output word takes (0 where the blend takes another source).
  const __m256i first0 = _mm256_setr_epi32(0, 1, 0, 2, 3, 0, 4, 5), tags0 = _mm256_setr_epi32(0, 0, 0, 0, 0, 1, 0, 0);
  const __m256i first1 = _mm256_setr_epi32(0, 6, 7, 0, 0, 0, 0, 0), second1 = _mm256_setr_epi32(0, 0, 0, 0, 0, 1, 0, 2),
                tags1 = _mm256_setr_epi32(2, 0, 0, 3, 0, 0, 4, 0);
  const __m256i second2 = _mm256_setr_epi32(3, 0, 4, 5, 0, 6, 7, 0), tags2 = _mm256_setr_epi32(0, 5, 0, 0, 6, 0, 0, 7);
  std::size_t i = 0;
  auto* out = reinterpret_cast<unsigned char*>(points);
  for (; i + 8 <= n; i += 8) {
    const __m128i m = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(marks + i));
    const __m128i on = _mm_and_si128(m, on_bit);
    const __m128i tag =
        _mm_or_si128(on, _mm_and_si128(_mm_and_si128(m, cubic_bit), _mm_sub_epi8(on, _mm_set1_epi8(1))));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(tags + i), tag);
    const __m256i t = _mm256_cvtepu8_epi32(tag);
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i + 4));
    const __m256i w0 = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(a, first0),
                                          _mm256_permutevar8x32_epi32(t, tags0), 0x24);
    const __m256i w1 = _mm256_blend_epi32(
        _mm256_blend_epi32(_mm256_permutevar8x32_epi32(a, first1), _mm256_permutevar8x32_epi32(b, second1), 0xB0),
        _mm256_permutevar8x32_epi32(t, tags1), 0x49);
    const __m256i w2 = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(b, second2),
                                          _mm256_permutevar8x32_epi32(t, tags2), 0x92);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 12 * i), w0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 12 * i + 32), w1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 12 * i + 64), w2);
  }
  convert_border_points(from + i, marks + i, n - i, points + i, tags + i);
}

}  // namespace mavrel::fontengine
