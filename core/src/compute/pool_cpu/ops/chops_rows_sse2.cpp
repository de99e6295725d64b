// The 128-bit twins of the blend and scaled-sum rows (SSE2): sixteen bytes
// a step as two halves of eight 16-bit lanes; the last n mod 16 bytes take
// the same step on zero-padded copies.
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include <emmintrin.h>

#include <cstring>

#include "compute/pool_cpu/ops/chops_rows.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

inline __m128i load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(std::uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// a b / 127 or 255 − (255 − a)(255 − b) / 127 by the selector s, for the
// 16-bit lanes; floor(u / 127) = ((u × 33,027) >> 16) >> 6 for every u up
// to 127 × 255.
inline __m128i overlay_lanes(__m128i a, __m128i b, __m128i s) {
  const __m128i k = _mm_and_si128(_mm_cmpgt_epi16(s, _mm_set1_epi16(127)), _mm_set1_epi16(255));
  const __m128i u = _mm_mullo_epi16(_mm_xor_si128(a, k), _mm_xor_si128(b, k));
  const __m128i q = _mm_srli_epi16(_mm_mulhi_epu16(u, _mm_set1_epi16(static_cast<short>(33027))), 6);
  return _mm_xor_si128(q, k);
}

// floor(x / 255) for 16-bit x.
inline __m128i div255(__m128i x) {
  return _mm_srli_epi16(_mm_mulhi_epu16(x, _mm_set1_epi16(static_cast<short>(0x8081))), 7);
}

inline __m128i soft_light_lanes(__m128i a, __m128i b) {
  const __m128i m255 = _mm_set1_epi16(255);
  const __m128i screen = _mm_sub_epi16(m255, div255(_mm_mullo_epi16(_mm_xor_si128(a, m255), _mm_xor_si128(b, m255))));
  const __m128i t1 = div255(_mm_mullo_epi16(a, screen));
  const __m128i f = _mm_mullo_epi16(a, _mm_xor_si128(a, m255));
  return _mm_add_epi16(t1, _mm_mulhi_epu16(f, b));
}

template <ChopsBlendKind K>
inline __m128i blend_step(__m128i a, __m128i b) {
  const __m128i z = _mm_setzero_si128();
  const __m128i al = _mm_unpacklo_epi8(a, z), ah = _mm_unpackhi_epi8(a, z);
  const __m128i bl = _mm_unpacklo_epi8(b, z), bh = _mm_unpackhi_epi8(b, z);
  if constexpr (K == ChopsBlendKind::SoftLight) {
    return _mm_packus_epi16(soft_light_lanes(al, bl), soft_light_lanes(ah, bh));
  } else if constexpr (K == ChopsBlendKind::Overlay) {
    return _mm_packus_epi16(overlay_lanes(al, bl, al), overlay_lanes(ah, bh, ah));
  } else {
    return _mm_packus_epi16(overlay_lanes(al, bl, bl), overlay_lanes(ah, bh, bh));
  }
}

template <class Step>
inline void rows_of(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n, Step step) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) store(out + i, step(load(a + i), load(b + i)));
  if (i < n) {
    alignas(16) std::uint8_t ta[16] = {}, tb[16] = {}, to[16];
    std::memcpy(ta, a + i, n - i);
    std::memcpy(tb, b + i, n - i);
    store(to, step(load(ta), load(tb)));
    std::memcpy(out + i, to, n - i);
  }
}

template <ChopsBlendKind K>
void blend_rows(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n) {
  rows_of(a, b, out, n, [](__m128i x, __m128i y) { return blend_step<K>(x, y); });
}

// The fixed-point line for 16-bit lanes of u.
inline __m128i line_lanes(__m128i u, __m128i sl, __m128i mul, __m128i add, __m128i sub, __m128i sr) {
  const __m128i h = _mm_mulhi_epu16(_mm_sll_epi16(u, sl), mul);
  return _mm_srl_epi16(_mm_subs_epu16(_mm_adds_epu16(h, add), sub), sr);
}

// (a ± b) / scale + offset for the 32-bit lanes of the signed sum, clamped (a NaN
// giving 0) and truncated.
inline __m128i divide_quarter(__m128i k16, bool high, __m128 scale, __m128 offset) {
  const __m128i wide = high ? _mm_unpackhi_epi16(k16, k16) : _mm_unpacklo_epi16(k16, k16);
  const __m128 v = _mm_add_ps(_mm_div_ps(_mm_cvtepi32_ps(_mm_srai_epi32(wide, 16)), scale), offset);
  return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(255.0f)));
}

inline __m128i divide_lanes(__m128i k16, __m128 scale, __m128 offset) {
  return _mm_packs_epi32(divide_quarter(k16, false, scale, offset), divide_quarter(k16, true, scale, offset));
}

}  // namespace

void chops_blend_row_sse2(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                          ChopsBlendKind kind) {
  switch (kind) {
    case ChopsBlendKind::Overlay: return blend_rows<ChopsBlendKind::Overlay>(a, b, out, n);
    case ChopsBlendKind::HardLight: return blend_rows<ChopsBlendKind::HardLight>(a, b, out, n);
    case ChopsBlendKind::SoftLight: return blend_rows<ChopsBlendKind::SoftLight>(a, b, out, n);
  }
}

void scaled_sum_row_sse2(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                         const ScaledSumPlan& p) {
  const __m128i z = _mm_setzero_si128();
  if (p.fixed) {
    const __m128i fa = _mm_set1_epi8(static_cast<char>(p.flip_a));
    const __m128i fb = _mm_set1_epi8(static_cast<char>(p.flip_b));
    const __m128i sl = _mm_cvtsi32_si128(p.shift_left);
    const __m128i sr = _mm_cvtsi32_si128(p.shift_right);
    const __m128i mul = _mm_set1_epi16(static_cast<short>(p.mul));
    const __m128i add = _mm_set1_epi16(static_cast<short>(p.add));
    const __m128i sub = _mm_set1_epi16(static_cast<short>(p.sub));
    rows_of(a, b, out, n, [&](__m128i x, __m128i y) {
      x = _mm_xor_si128(x, fa);
      y = _mm_xor_si128(y, fb);
      const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(x, z), _mm_unpacklo_epi8(y, z));
      const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(x, z), _mm_unpackhi_epi8(y, z));
      return _mm_packus_epi16(line_lanes(lo, sl, mul, add, sub, sr), line_lanes(hi, sl, mul, add, sub, sr));
    });
    return;
  }
  const __m128 scale = _mm_set1_ps(p.scale);
  const __m128 offset = _mm_set1_ps(p.offset);
  const bool subtract = p.subtract;
  rows_of(a, b, out, n, [&](__m128i x, __m128i y) {
    const __m128i xl = _mm_unpacklo_epi8(x, z), xh = _mm_unpackhi_epi8(x, z);
    const __m128i yl = _mm_unpacklo_epi8(y, z), yh = _mm_unpackhi_epi8(y, z);
    const __m128i kl = subtract ? _mm_sub_epi16(xl, yl) : _mm_add_epi16(xl, yl);
    const __m128i kh = subtract ? _mm_sub_epi16(xh, yh) : _mm_add_epi16(xh, yh);
    return _mm_packus_epi16(divide_lanes(kl, scale, offset), divide_lanes(kh, scale, offset));
  });
}

}  // namespace mavrel::compute::pool_cpu
#endif
