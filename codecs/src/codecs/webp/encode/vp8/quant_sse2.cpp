// The vector form of the plain quantizer (SSE2): sixteen coefficients in two
// vectors of 16-bit lanes. Magnitudes stay below 2^16 and reciprocals below
// 2^16, so the 32-bit product comes from the low and high halves of the
// 16 x 16-bit products; the bias is added and the shift taken in 32-bit
// lanes, and the levels are capped at 2047 before the sign returns. The
// results are those of quantize_block_scalar.
#include "codecs/webp/encode/vp8/quant.hpp"
#include "codecs/webp/native/vp8_tables.hpp"
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include <emmintrin.h>
#endif

namespace mavrel::codecs::webp::vp8enc {

#if MAVREL_X86_64

bool quantize_block_sse2(std::int16_t coeffs[16], std::int16_t out[16], const QuantMatrix& m) {
  alignas(16) std::int16_t levels[16];
  bool nonzero = false;
  for (int half = 0; half < 2; ++half) {
    const int at = 8 * half;
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coeffs + at));
    const __m128i sign = _mm_srai_epi16(c, 15);
    const __m128i abs = _mm_sub_epi16(_mm_xor_si128(c, sign), sign);  // -32768 gives 32768 unsigned
    const __m128i sharpen = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m.sharpening + at));
    const __m128i mag = _mm_add_epi16(abs, sharpen);
    const __m128i thr = _mm_packs_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m.zero_threshold + at)),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(m.zero_threshold + at + 4)));
    // mag > threshold (unsigned): the saturating difference is non-zero.
    const __m128i above = _mm_xor_si128(_mm_cmpeq_epi16(_mm_subs_epu16(mag, thr), _mm_setzero_si128()),
                                        _mm_set1_epi16(-1));
    const __m128i recip = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m.reciprocal + at));
    const __m128i lo = _mm_mullo_epi16(mag, recip);
    const __m128i hi = _mm_mulhi_epu16(mag, recip);
    __m128i v0 = _mm_unpacklo_epi16(lo, hi);
    __m128i v1 = _mm_unpackhi_epi16(lo, hi);
    v0 = _mm_add_epi32(v0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(m.bias + at)));
    v1 = _mm_add_epi32(v1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(m.bias + at + 4)));
    v0 = _mm_srli_epi32(v0, 17);
    v1 = _mm_srli_epi32(v1, 17);
    __m128i level = _mm_min_epi16(_mm_packs_epi32(v0, v1), _mm_set1_epi16(2047));
    level = _mm_and_si128(level, above);
    if (_mm_movemask_epi8(_mm_cmpgt_epi16(level, _mm_setzero_si128())) != 0) nonzero = true;
    const __m128i signed_level = _mm_sub_epi16(_mm_xor_si128(level, sign), sign);
    const __m128i step = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m.step + at));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(coeffs + at), _mm_mullo_epi16(signed_level, step));
    _mm_store_si128(reinterpret_cast<__m128i*>(levels + at), signed_level);
  }
  for (int n = 0; n < 16; ++n) out[n] = levels[VP8_ZIGZAG[static_cast<std::size_t>(n)]];
  return nonzero;
}

#else

bool quantize_block_sse2(std::int16_t coeffs[16], std::int16_t out[16], const QuantMatrix& m) {
  return quantize_block_scalar(coeffs, out, m);
}

#endif

}  // namespace mavrel::codecs::webp::vp8enc
