// The vector form of the encoder's forward 4x4 DCT (SSE2). The row pass runs
// on the four rows side by side in 16-bit lanes (its sums stay within
// ±8160) with the rotations as 16 x 16 → 32-bit multiply-adds; the column
// pass runs on the four columns in 32-bit lanes, its rotation inputs packed
// back to 16 bits (they stay within ±16320). Every step is the scalar form's
// integer arithmetic, so the coefficients are identical.
#include "codecs/webp/encode/vp8/dsp.hpp"
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include <emmintrin.h>
#endif

namespace mavrel::codecs::webp::vp8enc {

#if MAVREL_X86_64

namespace {

inline __m128i widen_lo16(__m128i v) { return _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16); }

}  // namespace

void forward_dct4x4_sse2(const std::int16_t in[16], std::int16_t out[16]) {
  // Rows 0..3 of the residual, then the 4x4 transpose to d0..d3 over rows.
  const __m128i r01 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i r23 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8));
  const __m128i a = _mm_unpacklo_epi16(r01, _mm_unpackhi_epi64(r01, r01));  // r0c0 r1c0 r0c1 r1c1 ...
  const __m128i b = _mm_unpacklo_epi16(r23, _mm_unpackhi_epi64(r23, r23));  // r2c0 r3c0 ...
  const __m128i c01 = _mm_unpacklo_epi32(a, b);                             // columns 0, 1 over rows
  const __m128i c23 = _mm_unpackhi_epi32(a, b);                             // columns 2, 3 over rows
  const __m128i d0 = c01, d1 = _mm_unpackhi_epi64(c01, c01);
  const __m128i d2 = c23, d3 = _mm_unpackhi_epi64(c23, c23);
  const __m128i a0 = _mm_add_epi16(d0, d3), a1 = _mm_add_epi16(d1, d2);
  const __m128i a2 = _mm_sub_epi16(d1, d2), a3 = _mm_sub_epi16(d0, d3);
  const __m128i t0 = widen_lo16(_mm_slli_epi16(_mm_add_epi16(a0, a1), 3));
  const __m128i t2 = widen_lo16(_mm_slli_epi16(_mm_sub_epi16(a0, a1), 3));
  const __m128i a23 = _mm_unpacklo_epi16(a2, a3);
  const __m128i t1 = _mm_srai_epi32(
      _mm_add_epi32(_mm_madd_epi16(a23, _mm_setr_epi16(2217, 5352, 2217, 5352, 2217, 5352, 2217, 5352)),
                    _mm_set1_epi32(1812)),
      9);
  const __m128i t3 = _mm_srai_epi32(
      _mm_add_epi32(_mm_madd_epi16(a23, _mm_setr_epi16(-5352, 2217, -5352, 2217, -5352, 2217, -5352, 2217)),
                    _mm_set1_epi32(937)),
      9);
  // t0..t3 hold output columns 0..3 over rows; transpose to rows over columns.
  const __m128i u0 = _mm_unpacklo_epi32(t0, t1), u1 = _mm_unpackhi_epi32(t0, t1);
  const __m128i u2 = _mm_unpacklo_epi32(t2, t3), u3 = _mm_unpackhi_epi32(t2, t3);
  const __m128i R0 = _mm_unpacklo_epi64(u0, u2), R1 = _mm_unpackhi_epi64(u0, u2);
  const __m128i R2 = _mm_unpacklo_epi64(u1, u3), R3 = _mm_unpackhi_epi64(u1, u3);
  // Column pass over the four columns.
  const __m128i b0 = _mm_add_epi32(R0, R3), b1 = _mm_add_epi32(R1, R2);
  const __m128i b2 = _mm_sub_epi32(R1, R2), b3 = _mm_sub_epi32(R0, R3);
  const __m128i seven = _mm_set1_epi32(7);
  const __m128i o0 = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(b0, b1), seven), 4);
  const __m128i o2 = _mm_srai_epi32(_mm_add_epi32(_mm_sub_epi32(b0, b1), seven), 4);
  const __m128i b2_16 = _mm_packs_epi32(b2, b2), b3_16 = _mm_packs_epi32(b3, b3);
  const __m128i o1_raw = _mm_srai_epi32(
      _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(b2_16, b3_16),
                                   _mm_setr_epi16(2217, 5352, 2217, 5352, 2217, 5352, 2217, 5352)),
                    _mm_set1_epi32(12000)),
      16);
  const __m128i b3_nonzero = _mm_add_epi32(_mm_cmpeq_epi32(b3, _mm_setzero_si128()), _mm_set1_epi32(1));
  const __m128i o1 = _mm_add_epi32(o1_raw, b3_nonzero);
  const __m128i o3 = _mm_srai_epi32(
      _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(b3_16, b2_16),
                                   _mm_setr_epi16(2217, -5352, 2217, -5352, 2217, -5352, 2217, -5352)),
                    _mm_set1_epi32(51000)),
      16);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(o0, o1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_packs_epi32(o2, o3));
}

// The Hadamard sum: the vertical butterflies on rows (lanes are columns),
// a 4x4 transpose, the horizontal butterflies; the transform has no rounding,
// so taking the passes in this order gives the scalar form's values. Sums
// stay within ±4080 in 16-bit lanes; the weighted magnitudes are summed with
// 16 x 16 → 32-bit multiply-adds.
std::uint32_t spectral_sum4x4_sse2(const std::uint8_t* p, std::size_t stride) {
  const __m128i zero = _mm_setzero_si128();
  auto row = [&](int r) {
    std::int32_t v;
    __builtin_memcpy(&v, p + static_cast<std::size_t>(r) * stride, 4);
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(v), zero);
  };
  const __m128i r0 = row(0), r1 = row(1), r2 = row(2), r3 = row(3);
  const __m128i a0 = _mm_add_epi16(r0, r2), a1 = _mm_add_epi16(r1, r3);
  const __m128i a2 = _mm_sub_epi16(r1, r3), a3 = _mm_sub_epi16(r0, r2);
  const __m128i v0 = _mm_add_epi16(a0, a1), v1 = _mm_add_epi16(a3, a2);
  const __m128i v2 = _mm_sub_epi16(a3, a2), v3 = _mm_sub_epi16(a0, a1);
  // Transpose: w_c = (v0[c], v1[c], v2[c], v3[c]).
  const __m128i x01 = _mm_unpacklo_epi16(v0, v1), x23 = _mm_unpacklo_epi16(v2, v3);
  const __m128i w01 = _mm_unpacklo_epi32(x01, x23), w23 = _mm_unpackhi_epi32(x01, x23);
  const __m128i w0 = w01, w1 = _mm_unpackhi_epi64(w01, w01), w2 = w23, w3 = _mm_unpackhi_epi64(w23, w23);
  const __m128i b0 = _mm_add_epi16(w0, w2), b1 = _mm_add_epi16(w1, w3);
  const __m128i b2 = _mm_sub_epi16(w1, w3), b3 = _mm_sub_epi16(w0, w2);
  auto magnitude = [&](__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(zero, x)); };
  // h0 | h1 and h2 | h3 in one vector each (lanes: vertical frequency).
  const __m128i h01 = _mm_unpacklo_epi64(magnitude(_mm_add_epi16(b0, b1)), magnitude(_mm_add_epi16(b3, b2)));
  const __m128i h23 = _mm_unpacklo_epi64(magnitude(_mm_sub_epi16(b3, b2)), magnitude(_mm_sub_epi16(b0, b1)));
  const __m128i weights01 = _mm_setr_epi16(38, 32, 20, 9, 32, 28, 17, 7);
  const __m128i weights23 = _mm_setr_epi16(20, 17, 10, 4, 9, 7, 4, 2);
  __m128i sum = _mm_add_epi32(_mm_madd_epi16(h01, weights01), _mm_madd_epi16(h23, weights23));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(sum));
}

#else

std::uint32_t spectral_sum4x4_sse2(const std::uint8_t* p, std::size_t stride) { return spectral_sum4x4_scalar(p, stride); }

void forward_dct4x4_sse2(const std::int16_t in[16], std::int16_t out[16]) { forward_dct4x4_scalar(in, out); }

#endif

}  // namespace mavrel::codecs::webp::vp8enc
