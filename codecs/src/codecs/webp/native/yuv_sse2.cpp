// The vector form of the YUV row conversion: 16 output pixels a step in
// 16-bit lanes (SSE2), the products formed as the high halves of 16 x 16-bit
// products of the sample shifted up by 8, which is exactly (sample x c) >> 8.
// Blue, whose sum can pass 32,767, uses unsigned saturating arithmetic (a
// result below zero clamps to 0 either way). The row's ends go through the
// scalar form.
#include "codecs/webp/native/yuv.hpp"
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include <emmintrin.h>
#endif

namespace mavrel::codecs::webp {

#if MAVREL_X86_64

namespace {

inline __m128i widen(const std::uint8_t* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}

// Chroma of output pixels 2k - 1 and 2k for k = first + 1 .. first + 8,
// in pixel order (16 lanes over two vectors).
inline void upsample(const std::uint8_t* near, const std::uint8_t* far, std::size_t first, __m128i& lo, __m128i& hi) {
  const __m128i three = _mm_set1_epi16(3);
  const __m128i a = _mm_add_epi16(_mm_mullo_epi16(widen(near + first), three), widen(far + first));
  const __m128i b = _mm_add_epi16(_mm_mullo_epi16(widen(near + first + 1), three), widen(far + first + 1));
  const __m128i eight = _mm_set1_epi16(8);
  const __m128i odd = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(a, three), b), eight), 4);
  const __m128i even = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(b, three), a), eight), 4);
  lo = _mm_unpacklo_epi16(odd, even);
  hi = _mm_unpackhi_epi16(odd, even);
}

// (v x c) >> 8 for v in 0..255 in 16-bit lanes.
inline __m128i mul_hi(__m128i v, int c) {
  return _mm_mulhi_epu16(_mm_slli_epi16(v, 8), _mm_set1_epi16(static_cast<short>(c)));
}

inline void convert8(__m128i y, __m128i u, __m128i v, __m128i& r, __m128i& g, __m128i& b) {
  const __m128i luma = mul_hi(y, 19077);
  r = _mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(luma, mul_hi(v, 26149)), _mm_set1_epi16(14234)), 6);
  g = _mm_srai_epi16(
      _mm_sub_epi16(_mm_add_epi16(luma, _mm_set1_epi16(8708)), _mm_add_epi16(mul_hi(u, 6419), mul_hi(v, 13320))), 6);
  b = _mm_srli_epi16(_mm_subs_epu16(_mm_adds_epu16(luma, mul_hi(u, 33050)), _mm_set1_epi16(17685)), 6);
}

}  // namespace

void yuv_row_to_rgb_interpolated(std::uint8_t* out, int bpp, const std::uint8_t* y, const std::uint8_t* u_near,
                                 const std::uint8_t* u_far, const std::uint8_t* v_near, const std::uint8_t* v_far,
                                 std::uint32_t width) {
  // Steps cover pixels 1 + 16 j .. 16 + 16 j, all inside the row.
  std::uint32_t x = 1;
  alignas(16) std::uint8_t rgb[3][16];
  for (; x + 15 < width; x += 16) {
    const std::size_t first = (x - 1) / 2;
    __m128i ulo, uhi, vlo, vhi;
    upsample(u_near, u_far, first, ulo, uhi);
    upsample(v_near, v_far, first, vlo, vhi);
    const __m128i ylo = widen(y + x), yhi = widen(y + x + 8);
    __m128i r0, g0, b0, r1, g1, b1;
    convert8(ylo, ulo, vlo, r0, g0, b0);
    convert8(yhi, uhi, vhi, r1, g1, b1);
    const __m128i r = _mm_packus_epi16(r0, r1), g = _mm_packus_epi16(g0, g1), b = _mm_packus_epi16(b0, b1);
    std::uint8_t* dst = out + static_cast<std::size_t>(bpp) * x;
    if (bpp == 4) {
      // R, G, B into the low three bytes of each pixel; the fourth stays.
      const __m128i rg_lo = _mm_unpacklo_epi8(r, g), rg_hi = _mm_unpackhi_epi8(r, g);
      const __m128i b_lo = _mm_unpacklo_epi8(b, _mm_setzero_si128()), b_hi = _mm_unpackhi_epi8(b, _mm_setzero_si128());
      const __m128i px[4] = {_mm_unpacklo_epi16(rg_lo, b_lo), _mm_unpackhi_epi16(rg_lo, b_lo),
                             _mm_unpacklo_epi16(rg_hi, b_hi), _mm_unpackhi_epi16(rg_hi, b_hi)};
      const __m128i keep = _mm_set1_epi32(static_cast<int>(0xFF000000u));
      for (int k = 0; k < 4; ++k) {
        __m128i* p = reinterpret_cast<__m128i*>(dst + 16 * k);
        _mm_storeu_si128(p, _mm_or_si128(px[k], _mm_and_si128(_mm_loadu_si128(p), keep)));
      }
    } else {
      _mm_store_si128(reinterpret_cast<__m128i*>(rgb[0]), r);
      _mm_store_si128(reinterpret_cast<__m128i*>(rgb[1]), g);
      _mm_store_si128(reinterpret_cast<__m128i*>(rgb[2]), b);
      for (int k = 0; k < 16; ++k) {
        dst[3 * k] = rgb[0][k];
        dst[3 * k + 1] = rgb[1][k];
        dst[3 * k + 2] = rgb[2][k];
      }
    }
  }
  // Pixel 0, then the pairs after the last step (pixel x = 2k - 1 starts one).
  yuv_row_to_rgb_interpolated_scalar(out, bpp, y, u_near, u_far, v_near, v_far, 1);
  if (x < width) yuv_row_pairs_scalar(out, bpp, y, u_near, u_far, v_near, v_far, width, (x + 1) / 2);
}

#else

void yuv_row_to_rgb_interpolated(std::uint8_t* out, int bpp, const std::uint8_t* y, const std::uint8_t* u_near,
                                 const std::uint8_t* u_far, const std::uint8_t* v_near, const std::uint8_t* v_far,
                                 std::uint32_t width) {
  yuv_row_to_rgb_interpolated_scalar(out, bpp, y, u_near, u_far, v_near, v_far, width);
}

#endif

}  // namespace mavrel::codecs::webp
