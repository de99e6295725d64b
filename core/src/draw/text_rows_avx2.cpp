// AVX2 twin of the text coverage row: sixteen pixels per step, each coverage
// byte spread over its pixel's three bytes, the blend computed exactly in
// 16-bit lanes; steps whose sixteen coverage bytes are all 0 write nothing.
// The pixels after the last whole step go to the scalar reference.
#include <immintrin.h>

#include <array>

#include "draw/text_rows.hpp"
#include "raster/blend_lanes_avx2.hpp"
#include "support/simd_targets.hpp"

namespace mavrel::draw {
namespace {

// Byte k of 16-byte piece j of sixteen RGB pixels belongs to pixel (16 j + k) / 3.
constexpr std::array<std::array<std::uint8_t, 16>, 3> make_spread() {
  std::array<std::array<std::uint8_t, 16>, 3> t{};
  for (std::size_t j = 0; j < 3; ++j) {
    for (std::size_t k = 0; k < 16; ++k) t[j][k] = static_cast<std::uint8_t>((16 * j + k) / 3);
  }
  return t;
}
constexpr auto SPREAD = make_spread();

}  // namespace

MAVREL_TARGET_AVX2 void coverage_rgb_row_avx2(std::uint8_t* rgb, const std::uint8_t* cov, std::size_t pixels,
                                              const std::uint8_t ink[3]) {
  std::array<std::uint8_t, 48> pattern{};
  for (std::size_t b = 0; b < 48; ++b) pattern[b] = ink[b % 3];
  __m128i k[3], spread[3];
  for (std::size_t j = 0; j < 3; ++j) {
    k[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pattern.data() + 16 * j));
    spread[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(SPREAD[j].data()));
  }
  std::size_t i = 0;
  for (; i + 16 <= pixels; i += 16) {
    const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cov + i));
    if (_mm_testz_si128(m, m)) continue;
    std::uint8_t* out = rgb + 3 * i;
    for (std::size_t j = 0; j < 3; ++j) {
      __m128i* p = reinterpret_cast<__m128i*>(out + 16 * j);
      _mm_storeu_si128(p, raster::blend_bytes16_avx2(k[j], _mm_loadu_si128(p), _mm_shuffle_epi8(m, spread[j])));
    }
  }
  if (i < pixels) coverage_rgb_row_scalar(rgb + 3 * i, cov + i, pixels - i, ink);
}

}  // namespace mavrel::draw
