// AVX2 twin of the text coverage row: sixteen pixels per step, each coverage
// byte spread over its pixel's three bytes, the blend computed exactly in
// 16-bit lanes (raster/byte_words.hpp); steps whose sixteen coverage bytes
// are all 0 write nothing. The pixels after the last whole step go to the
// scalar reference.
#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "draw/text_rows.hpp"
#include "raster/mask_spread.hpp"
#include "support/simd_targets.hpp"

MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_AVX2)
#include "support/byte_lanes_256.hpp"
#include "raster/byte_words.hpp"

namespace mavrel::draw {

void coverage_rgb_row_avx2(std::uint8_t* rgb, const std::uint8_t* cov, std::size_t pixels, const std::uint8_t ink[3]) {
  using V = support::Lanes256;
  std::array<std::uint8_t, 48> pattern{};
  for (std::size_t b = 0; b < 48; ++b) pattern[b] = ink[b % 3];
  // Piece j of sixteen pixels: its 16 ink bytes as words, and which pixel
  // each of its bytes belongs to.
  __m256i k[3];
  __m128i spread[3];
  for (std::size_t j = 0; j < 3; ++j) {
    k[j] = V::load_widen(pattern.data() + 16 * j);
    spread[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raster::MASK_SPREAD[3].data() + 16 * j));
  }
  std::size_t i = 0;
  for (; i + 16 <= pixels; i += 16) {
    const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cov + i));
    if (_mm_testz_si128(m, m)) continue;
    std::uint8_t* out = rgb + 3 * i;
    for (std::size_t j = 0; j < 3; ++j) {
      std::uint8_t* p = out + 16 * j;
      const __m256i w = _mm256_cvtepu8_epi16(_mm_shuffle_epi8(m, spread[j]));
      const __m256i q = raster::blend_words<V, false>(k[j], V::load_widen(p), w);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                       _mm_packus_epi16(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1)));
    }
  }
  if (i < pixels) coverage_rgb_row_scalar(rgb + 3 * i, cov + i, pixels - i, ink);
}

}  // namespace mavrel::draw
MAVREL_END_TARGET
