// The vector form of the VP8L predictor row: the mode is looked up once per
// block; modes that read only the row above (black, T, TR, TL and the
// averages of those) add four pixels at a time, the others run pixel by
// pixel with the left neighbour kept in a register, Select through a sum of
// absolute differences and the clamped modes in 16-bit lanes. The additions
// and roundings are those of the scalar form.
#include <algorithm>
#include <cstdlib>

#include "codecs/webp/native/lossless_transform.hpp"
#include "support/checked.hpp"
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include <emmintrin.h>
#endif

namespace mavrel::codecs::webp {

namespace {

inline std::uint32_t add_pixels(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t ag = (a & 0xFF00FF00u) + (b & 0xFF00FF00u);
  const std::uint32_t rb = (a & 0x00FF00FFu) + (b & 0x00FF00FFu);
  return (ag & 0xFF00FF00u) | (rb & 0x00FF00FFu);
}

inline std::uint32_t average2(std::uint32_t a, std::uint32_t b) { return (((a ^ b) & 0xFEFEFEFEu) >> 1) + (a & b); }

#if MAVREL_X86_64

inline __m128i load4(const std::uint32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store4(std::uint32_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
// Bytewise (a + b) >> 1.
inline __m128i average2x4(__m128i a, __m128i b) {
  return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

inline __m128i widen(std::uint32_t v) {
  return _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(v)), _mm_setzero_si128());
}
inline std::uint32_t narrow(__m128i v) { return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(v, v))); }

inline std::uint32_t select(std::uint32_t l, std::uint32_t t, std::uint32_t tl) {
  const __m128i vtl = _mm_cvtsi32_si128(static_cast<int>(tl));
  const int to_l = _mm_cvtsi128_si32(_mm_sad_epu8(_mm_cvtsi32_si128(static_cast<int>(t)), vtl));
  const int to_t = _mm_cvtsi128_si32(_mm_sad_epu8(_mm_cvtsi32_si128(static_cast<int>(l)), vtl));
  // Without a branch: the choice follows the pixels, which no predictor guesses.
  const std::uint32_t take_l = 0u - static_cast<std::uint32_t>(to_l < to_t);
  return (l & take_l) | (t & ~take_l);
}

inline std::uint32_t clamp_add_subtract_full(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return narrow(_mm_sub_epi16(_mm_add_epi16(widen(a), widen(b)), widen(c)));
}

inline std::uint32_t clamp_add_subtract_half(std::uint32_t a, std::uint32_t b) {
  const __m128i va = widen(a);
  const __m128i d = _mm_sub_epi16(va, widen(b));
  // d / 2 rounding toward zero: add 1 to negative values before the shift.
  const __m128i half = _mm_srai_epi16(_mm_sub_epi16(d, _mm_srai_epi16(d, 15)), 1);
  return narrow(_mm_add_epi16(va, half));
}

#else

inline int channel(std::uint32_t v, int s) { return static_cast<int>((v >> s) & 0xFF); }

inline std::uint32_t select(std::uint32_t l, std::uint32_t t, std::uint32_t tl) {
  int to_l = 0, to_t = 0;
  for (int s = 0; s < 32; s += 8) {
    to_l += std::abs(channel(t, s) - channel(tl, s));
    to_t += std::abs(channel(l, s) - channel(tl, s));
  }
  return to_l < to_t ? l : t;
}
inline std::uint32_t clamp_add_subtract_full(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  std::uint32_t r = 0;
  for (int s = 0; s < 32; s += 8) r |= std::uint32_t{support::clamp_byte(channel(a, s) + channel(b, s) - channel(c, s))} << s;
  return r;
}
inline std::uint32_t clamp_add_subtract_half(std::uint32_t a, std::uint32_t b) {
  std::uint32_t r = 0;
  for (int s = 0; s < 32; s += 8) r |= std::uint32_t{support::clamp_byte(channel(a, s) + (channel(a, s) - channel(b, s)) / 2)} << s;
  return r;
}

#endif

// The prediction of mode M (0 to 13) from the left, top, top-left and
// top-right pixels.
template <int M>
inline std::uint32_t predict(std::uint32_t l, std::uint32_t t, std::uint32_t tl, std::uint32_t tr) {
  if constexpr (M == 0) return 0xFF000000u;
  if constexpr (M == 1) return l;
  if constexpr (M == 2) return t;
  if constexpr (M == 3) return tr;
  if constexpr (M == 4) return tl;
  if constexpr (M == 5) return average2(average2(l, tr), t);
  if constexpr (M == 6) return average2(l, tl);
  if constexpr (M == 7) return average2(l, t);
  if constexpr (M == 8) return average2(tl, t);
  if constexpr (M == 9) return average2(t, tr);
  if constexpr (M == 10) return average2(average2(l, tl), average2(t, tr));
  if constexpr (M == 11) return select(l, t, tl);
  if constexpr (M == 12) return clamp_add_subtract_full(l, t, tl);
  if constexpr (M == 13) return clamp_add_subtract_half(average2(l, t), tl);
  return 0;
}

// Pixels [x, end) of a row with mode M; the top-right of every one of them
// lies in the row above (the caller keeps the last pixel of the row out).
template <int M>
void predict_span(std::uint32_t* cur, const std::uint32_t* up, std::uint32_t x, std::uint32_t end) {
#if MAVREL_X86_64
  // Modes that read only the row above: four pixels at a time.
  if constexpr (M == 0 || M == 2 || M == 3 || M == 4 || M == 8 || M == 9) {
    for (; x + 4 <= end; x += 4) {
      __m128i pred;
      if constexpr (M == 0) pred = _mm_set1_epi32(static_cast<int>(0xFF000000u));
      if constexpr (M == 2) pred = load4(up + x);
      if constexpr (M == 3) pred = load4(up + x + 1);
      if constexpr (M == 4) pred = load4(up + x - 1);
      if constexpr (M == 8) pred = average2x4(load4(up + x - 1), load4(up + x));
      if constexpr (M == 9) pred = average2x4(load4(up + x), load4(up + x + 1));
      store4(cur + x, _mm_add_epi8(load4(cur + x), pred));
    }
  }
#endif
#if MAVREL_X86_64
  if constexpr (M == 11) {
    // Select with the left pixel kept in a vector register: the chain from
    // one pixel to the next is a sum of differences, a compare, a blend and
    // an add, all in the vector unit.
    __m128i left = _mm_cvtsi32_si128(static_cast<int>(cur[x - 1]));
    for (; x < end; ++x) {
      const __m128i t = _mm_cvtsi32_si128(static_cast<int>(up[x]));
      const __m128i tl = _mm_cvtsi32_si128(static_cast<int>(up[x - 1]));
      const __m128i to_l = _mm_sad_epu8(t, tl);     // estimate L + T - TL to L
      const __m128i to_t = _mm_sad_epu8(left, tl);  // estimate to T
      const __m128i take_l = _mm_cmpgt_epi32(to_t, to_l);
      const __m128i pred = _mm_or_si128(_mm_and_si128(take_l, left), _mm_andnot_si128(take_l, t));
      left = _mm_add_epi8(_mm_cvtsi32_si128(static_cast<int>(cur[x])), pred);
      cur[x] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(left));
    }
    return;
  }
#endif
  std::uint32_t left = cur[x - 1];
  for (; x < end; ++x) left = cur[x] = add_pixels(cur[x], predict<M>(left, up[x], up[x - 1], up[x + 1]));
}

using SpanFn = void (*)(std::uint32_t*, const std::uint32_t*, std::uint32_t, std::uint32_t);
constexpr SpanFn SPANS[14] = {predict_span<0>,  predict_span<1>,  predict_span<2>,  predict_span<3>, predict_span<4>,
                              predict_span<5>,  predict_span<6>,  predict_span<7>,  predict_span<8>, predict_span<9>,
                              predict_span<10>, predict_span<11>, predict_span<12>, predict_span<13>};

// One pixel of mode `mode` (used for the last pixel of a row).
template <int M>
std::uint32_t predict_one(std::uint32_t l, std::uint32_t t, std::uint32_t tl, std::uint32_t tr) {
  return predict<M>(l, t, tl, tr);
}
using OneFn = std::uint32_t (*)(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t);
constexpr OneFn ONES[14] = {predict_one<0>,  predict_one<1>,  predict_one<2>,  predict_one<3>, predict_one<4>,
                            predict_one<5>,  predict_one<6>,  predict_one<7>,  predict_one<8>, predict_one<9>,
                            predict_one<10>, predict_one<11>, predict_one<12>, predict_one<13>};

}  // namespace

void vp8l_predictor_row(std::uint32_t* cur, const std::uint32_t* up, std::uint32_t width, std::uint32_t y,
                        const std::uint32_t* modes, int bits) {
  if (width == 0) return;
  if (y == 0) {
    vp8l_predictor_row_scalar(cur, up, width, y, modes, bits);
    return;
  }
  cur[0] = add_pixels(cur[0], up[0]);
  // The last pixel's top-right is the first pixel of this row: it is done alone.
  const std::uint32_t body_end = width - 1;
  std::uint32_t x = 1;
  while (x < body_end) {
    const std::uint32_t block = x >> bits;
    const std::uint32_t end = std::min(body_end, (block + 1) << bits);
    const std::uint32_t mode = (modes[block] >> 8) & 0xFF;
    if (mode < 14) SPANS[mode](cur, up, x, end);
    x = end;
  }
  if (width > 1) {
    // The same rule as the scalar form for one pixel, TR taken from cur[0].
    const std::uint32_t last = width - 1;
    const std::uint32_t mode = (modes[last >> bits] >> 8) & 0xFF;
    if (mode < 14) {
      const std::uint32_t pred = ONES[mode](cur[last - 1], up[last], up[last - 1], cur[0]);
      cur[last] = add_pixels(cur[last], pred);
    }
  }
}

}  // namespace mavrel::codecs::webp
