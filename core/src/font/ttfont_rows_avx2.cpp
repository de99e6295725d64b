// AVX2 twin of the coverage merge: sixteen bytes per step in 16-bit lanes
// (t = (255 − v) × d is at most 65,025 and t + ((t + 128) >> 8) + 128 at most
// 65,407). A last partial step reads sixteen bytes where the room allows,
// with the coverage past n masked to 0 (which keeps those bytes of dst as
// they are), else it goes through 16-byte copies of both rows.
#include <immintrin.h>

#include <cstring>

#include "font/ttfont_rows.hpp"
#include "support/simd_targets.hpp"

namespace mavrel::font::ttfont {
namespace {

MAVREL_TARGET_AVX2 inline __m128i combine16(__m128i d8, __m128i v8) {
  const __m256i d = _mm256_cvtepu8_epi16(d8);
  const __m256i v = _mm256_cvtepu8_epi16(v8);
  const __m256i t = _mm256_mullo_epi16(_mm256_sub_epi16(_mm256_set1_epi16(255), v), d);
  const __m256i half = _mm256_set1_epi16(128);
  const __m256i u = _mm256_add_epi16(_mm256_add_epi16(t, _mm256_srli_epi16(_mm256_add_epi16(t, half), 8)), half);
  const __m256i r = _mm256_add_epi16(v, _mm256_srli_epi16(u, 8));
  return _mm_packus_epi16(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
}

}  // namespace

MAVREL_TARGET_AVX2 void combine_row_avx2(std::uint8_t* dst, const std::uint8_t* src, std::size_t n,
                                         std::size_t dst_room, std::size_t src_room) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    if (_mm_testz_si128(v, v)) continue;
    __m128i* p = reinterpret_cast<__m128i*>(dst + i);
    _mm_storeu_si128(p, combine16(_mm_loadu_si128(p), v));
  }
  if (i < n && dst_room - i >= 16 && src_room - i >= 16) {
    static constexpr std::uint8_t ramp[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const __m128i keep = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(n - i)),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(ramp)));
    const __m128i v = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)), keep);
    if (_mm_testz_si128(v, v)) return;
    __m128i* p = reinterpret_cast<__m128i*>(dst + i);
    _mm_storeu_si128(p, combine16(_mm_loadu_si128(p), v));
  } else if (i < n) {
    alignas(16) std::uint8_t d[16] = {}, s[16] = {};
    std::memcpy(d, dst + i, n - i);
    std::memcpy(s, src + i, n - i);
    _mm_store_si128(reinterpret_cast<__m128i*>(d),
                    combine16(_mm_load_si128(reinterpret_cast<const __m128i*>(d)),
                              _mm_load_si128(reinterpret_cast<const __m128i*>(s))));
    std::memcpy(dst + i, d, n - i);
  }
}

}  // namespace mavrel::font::ttfont
