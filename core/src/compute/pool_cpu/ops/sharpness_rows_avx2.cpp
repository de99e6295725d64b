// The AVX2 twin of the Sharpness row: the 128-bit twin's 16-bit sums and
// division by 13 for sixteen bytes in one register, and the blend with the
// hardware's fused multiply-add in eight single-precision lanes.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compute/pool_cpu/ops/sharpness_rows.hpp"
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
namespace mavrel::compute::pool_cpu {
namespace {

// Sharpens one row sixteen bytes at a time. sharpness_row_avx2 copies the source row, then runs
// chunk over the interior bytes; chunk sums and divides in 16-bit lanes and passes each half to
// blend8 for the float step. Rows without interior pixels stay a plain copy, and those with fewer
// than 16 interior bytes go to the scalar twin.
MAVREL_TARGET_AVX2 inline __m256i widen16(const std::uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// to_byte(fma(f, d, s)) for eight 32-bit lanes.
MAVREL_TARGET_AVX2 inline __m256i blend8(__m256 f, __m256i d, __m256i s) {
  const __m256 r = _mm256_fmadd_ps(f, _mm256_cvtepi32_ps(d), _mm256_cvtepi32_ps(s));
  // Clamping comes before the truncating conversion, so a large product cannot leave the 32-bit
  // integer range.
  return _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(r, _mm256_setzero_ps()), _mm256_set1_ps(255.0f)));
}

// Reads one pixel beyond the 16 bytes on both sides in three rows, so m must lie wholly within
// interior pixels.
MAVREL_TARGET_AVX2 inline void chunk(const std::uint8_t* m, std::size_t stride, std::size_t bpp, __m256 f,
                                     __m128i keep, std::uint8_t* out) {
  const std::uint8_t* u = m - stride;
  const std::uint8_t* d = m + stride;
  const __m128i centre = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m));
  const __m256i c = _mm256_cvtepu8_epi16(centre);
  __m256i sum = _mm256_add_epi16(_mm256_set1_epi16(6), _mm256_mullo_epi16(c, _mm256_set1_epi16(5)));
  sum = _mm256_add_epi16(sum, _mm256_add_epi16(widen16(u - bpp), widen16(u)));
  sum = _mm256_add_epi16(sum, _mm256_add_epi16(widen16(u + bpp), widen16(m - bpp)));
  sum = _mm256_add_epi16(sum, _mm256_add_epi16(widen16(m + bpp), widen16(d - bpp)));
  sum = _mm256_add_epi16(sum, _mm256_add_epi16(widen16(d), widen16(d + bpp)));
  // Sum 1806: the high half of 1806 × 20165 is 555, and 555 >> 2 = 138, the same as 1806 / 13.
  const __m256i smooth = _mm256_srli_epi16(_mm256_mulhi_epu16(sum, _mm256_set1_epi16(20165)), 2);
  const __m256i diff = _mm256_sub_epi16(c, smooth);
  // The difference can be negative and is sign-extended, while the smoothed value is
  // zero-extended.
  const __m256i r_lo = blend8(f, _mm256_cvtepi16_epi32(_mm256_castsi256_si128(diff)),
                              _mm256_cvtepu16_epi32(_mm256_castsi256_si128(smooth)));
  const __m256i r_hi = blend8(f, _mm256_cvtepi16_epi32(_mm256_extracti128_si256(diff, 1)),
                              _mm256_cvtepu16_epi32(_mm256_extracti128_si256(smooth, 1)));
  // The pack works within 128-bit halves and leaves the quarters in order 0, 2, 1, 3; 0xD8 swaps
  // the middle two back.
  const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(r_lo, r_hi), 0xD8);
  const __m128i r = _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_blendv_epi8(r, centre, keep));
}

}  // namespace

MAVREL_TARGET_AVX2 void sharpness_row_avx2(const SharpnessRows& c, std::size_t y, std::uint8_t* out) {
  const std::size_t bpp = c.bytes_per_pixel;
  const std::size_t stride = std::size_t{c.width} * bpp;
  const std::uint8_t* s = c.src + y * stride;
  const bool interior_row = y >= 1 && y + 1 < c.height && c.width >= 3;
  const std::size_t begin = bpp;
  const std::size_t end = interior_row ? (std::size_t{c.width} - 1) * bpp : 0;
  if (interior_row && end - begin < 16) return sharpness_row_scalar(c, y, out);
  std::memcpy(out, s, stride);
  if (!interior_row) return;
  alignas(16) std::uint8_t keep_bytes[16];
  // With bpp 4 and bands 3, bytes 3, 7, 11 and 15 are kept. One mask serves every chunk, so bpp
  // must divide 16 whenever bands is below bpp.
  for (std::size_t k = 0; k < 16; ++k) keep_bytes[k] = k % bpp >= c.bands ? 0xFF : 0x00;
  const __m128i keep = _mm_load_si128(reinterpret_cast<const __m128i*>(keep_bytes));
  const __m256 f = _mm256_set1_ps(c.factor);
  std::size_t i = begin;
  for (; i + 16 <= end; i += 16) chunk(s + i, stride, bpp, f, keep, out + i);
  // Width 12 at bpp 3 has interior bytes 3 to 32: one chunk covers 3 to 18, the last 17 to 32.
  // Overlap is harmless because chunk reads the source, not out.
  if (i < end) chunk(s + end - 16, stride, bpp, f, keep, out + end - 16);
}

}  // namespace mavrel::compute::pool_cpu
#endif
