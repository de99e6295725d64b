// The vector forms of the VP8 residual kernels (SSE2). The inverse DCT runs
// in 16-bit lanes when every coefficient lies in -2048..2047: then every sum
// and product of the transform fits 16 bits, the 20091 / 65536 product is
// the high half of a 16 x 16-bit product, and 35468 / 65536 is that of
// -30068 plus the value itself, so the results are those of the 32-bit
// scalar form. Larger coefficients go through the scalar form.
#include "codecs/webp/native/vp8_dsp.hpp"
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include <emmintrin.h>
#endif

namespace mavrel::codecs::webp {

#if MAVREL_X86_64

namespace {

inline __m128i mul1(__m128i x) { return _mm_add_epi16(x, _mm_mulhi_epi16(x, _mm_set1_epi16(20091))); }
inline __m128i mul2(__m128i x) { return _mm_add_epi16(x, _mm_mulhi_epi16(x, _mm_set1_epi16(-30068))); }

// The butterfly of one pass over four vectors of lanes (rows of the vertical
// pass, columns of the horizontal one).
inline void butterfly(__m128i& v0, __m128i& v1, __m128i& v2, __m128i& v3) {
  const __m128i a = _mm_add_epi16(v0, v2);
  const __m128i b = _mm_sub_epi16(v0, v2);
  const __m128i c = _mm_sub_epi16(mul2(v1), mul1(v3));
  const __m128i d = _mm_add_epi16(mul1(v1), mul2(v3));
  v0 = _mm_add_epi16(a, d);
  v1 = _mm_add_epi16(b, c);
  v2 = _mm_sub_epi16(b, c);
  v3 = _mm_sub_epi16(a, d);
}

// Transposes the 4 x 4 block of 16-bit values held in the low halves.
inline void transpose(__m128i& v0, __m128i& v1, __m128i& v2, __m128i& v3) {
  const __m128i t0 = _mm_unpacklo_epi16(v0, v1);  // 00 10 01 11 02 12 03 13
  const __m128i t1 = _mm_unpacklo_epi16(v2, v3);  // 20 30 21 31 22 32 23 33
  const __m128i u0 = _mm_unpacklo_epi32(t0, t1);  // 00 10 20 30 01 11 21 31
  const __m128i u1 = _mm_unpackhi_epi32(t0, t1);  // 02 12 22 32 03 13 23 33
  v0 = u0;
  v1 = _mm_srli_si128(u0, 8);
  v2 = u1;
  v3 = _mm_srli_si128(u1, 8);
}

inline bool fits(const std::int32_t block[16]) {
  const __m128i lo = _mm_set1_epi32(-2048), hi = _mm_set1_epi32(2047);
  __m128i bad = _mm_setzero_si128();
  for (int i = 0; i < 16; i += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i));
    bad = _mm_or_si128(bad, _mm_or_si128(_mm_cmpgt_epi32(lo, v), _mm_cmpgt_epi32(v, hi)));
  }
  return _mm_movemask_epi8(bad) == 0;
}

inline void add_rows(std::uint8_t* dst, std::size_t stride, __m128i r0, __m128i r1, __m128i r2, __m128i r3) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i* rows[4] = {&r0, &r1, &r2, &r3};
  for (int r = 0; r < 4; ++r) {
    std::uint8_t* p = dst + r * stride;
    int word;
    __builtin_memcpy(&word, p, 4);
    const __m128i px = _mm_unpacklo_epi8(_mm_cvtsi32_si128(word), zero);
    word = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_add_epi16(px, *rows[r]), zero));
    __builtin_memcpy(p, &word, 4);
  }
}

}  // namespace

void vp8_inverse_dct_add(const std::int32_t block[16], std::uint8_t* dst, std::size_t stride) {
  if (!fits(block)) {
    vp8_inverse_dct_add_scalar(block, dst, stride);
    return;
  }
  auto row = [&](int r) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 4 * r));
    return _mm_packs_epi32(v, v);
  };
  __m128i v0 = row(0), v1 = row(1), v2 = row(2), v3 = row(3);
  butterfly(v0, v1, v2, v3);  // vertical pass: lanes are columns
  transpose(v0, v1, v2, v3);
  butterfly(v0, v1, v2, v3);  // horizontal pass: lanes are rows
  const __m128i four = _mm_set1_epi16(4);
  v0 = _mm_srai_epi16(_mm_add_epi16(v0, four), 3);
  v1 = _mm_srai_epi16(_mm_add_epi16(v1, four), 3);
  v2 = _mm_srai_epi16(_mm_add_epi16(v2, four), 3);
  v3 = _mm_srai_epi16(_mm_add_epi16(v3, four), 3);
  transpose(v0, v1, v2, v3);
  add_rows(dst, stride, v0, v1, v2, v3);
}

void vp8_inverse_dc_add(std::int32_t dc, std::uint8_t* dst, std::size_t stride) {
  // Any residual beyond +-256 clamps every pixel as +-256 does.
  const std::int32_t r = static_cast<std::int32_t>(static_cast<std::uint32_t>(dc) + 4u) >> 3;
  const __m128i v = _mm_set1_epi16(static_cast<short>(r < -256 ? -256 : (r > 256 ? 256 : r)));
  add_rows(dst, stride, v, v, v, v);
}

#else

void vp8_inverse_dct_add(const std::int32_t block[16], std::uint8_t* dst, std::size_t stride) {
  vp8_inverse_dct_add_scalar(block, dst, stride);
}
void vp8_inverse_dc_add(std::int32_t dc, std::uint8_t* dst, std::size_t stride) {
  vp8_inverse_dc_add_scalar(dc, dst, stride);
}

#endif

}  // namespace mavrel::codecs::webp
