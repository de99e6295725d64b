// The AVX2 twins of the blend and scaled-sum rows: the 128-bit twins'
// arithmetic on thirty-two bytes a step (unpacks and packs keep to the two
// 128-bit halves, so bytes come back in order); the last n mod 32 bytes take
// the same step on zero-padded copies.
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include <immintrin.h>

#include <cstring>

#include "compute/pool_cpu/ops/chops_rows.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

MAVREL_TARGET_AVX2 inline __m256i load(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
MAVREL_TARGET_AVX2 inline void store(std::uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// a b / 127 or 255 − (255 − a)(255 − b) / 127 by the selector s, for the
// 16-bit lanes; floor(u / 127) = ((u × 33,027) >> 16) >> 6 for every u up
// to 127 × 255.
MAVREL_TARGET_AVX2 inline __m256i overlay_lanes(__m256i a, __m256i b, __m256i s) {
  const __m256i k = _mm256_and_si256(_mm256_cmpgt_epi16(s, _mm256_set1_epi16(127)), _mm256_set1_epi16(255));
  const __m256i u = _mm256_mullo_epi16(_mm256_xor_si256(a, k), _mm256_xor_si256(b, k));
  const __m256i q = _mm256_srli_epi16(_mm256_mulhi_epu16(u, _mm256_set1_epi16(static_cast<short>(33027))), 6);
  return _mm256_xor_si256(q, k);
}

// floor(x / 255) for 16-bit x.
MAVREL_TARGET_AVX2 inline __m256i div255(__m256i x) {
  return _mm256_srli_epi16(_mm256_mulhi_epu16(x, _mm256_set1_epi16(static_cast<short>(0x8081))), 7);
}

MAVREL_TARGET_AVX2 inline __m256i soft_light_lanes(__m256i a, __m256i b) {
  const __m256i m255 = _mm256_set1_epi16(255);
  const __m256i screen = _mm256_sub_epi16(m255, div255(_mm256_mullo_epi16(_mm256_xor_si256(a, m255), _mm256_xor_si256(b, m255))));
  const __m256i t1 = div255(_mm256_mullo_epi16(a, screen));
  const __m256i f = _mm256_mullo_epi16(a, _mm256_xor_si256(a, m255));
  return _mm256_add_epi16(t1, _mm256_mulhi_epu16(f, b));
}

template <ChopsBlendKind K>
MAVREL_TARGET_AVX2 inline __m256i blend_step(__m256i a, __m256i b) {
  const __m256i z = _mm256_setzero_si256();
  const __m256i al = _mm256_unpacklo_epi8(a, z), ah = _mm256_unpackhi_epi8(a, z);
  const __m256i bl = _mm256_unpacklo_epi8(b, z), bh = _mm256_unpackhi_epi8(b, z);
  if constexpr (K == ChopsBlendKind::SoftLight) {
    return _mm256_packus_epi16(soft_light_lanes(al, bl), soft_light_lanes(ah, bh));
  } else if constexpr (K == ChopsBlendKind::Overlay) {
    return _mm256_packus_epi16(overlay_lanes(al, bl, al), overlay_lanes(ah, bh, ah));
  } else {
    return _mm256_packus_epi16(overlay_lanes(al, bl, bl), overlay_lanes(ah, bh, bh));
  }
}

template <class Step>
MAVREL_TARGET_AVX2 inline void rows_of(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n, Step step) {
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) store(out + i, step(load(a + i), load(b + i)));
  if (i < n) {
    alignas(32) std::uint8_t ta[32] = {}, tb[32] = {}, to[32];
    std::memcpy(ta, a + i, n - i);
    std::memcpy(tb, b + i, n - i);
    store(to, step(load(ta), load(tb)));
    std::memcpy(out + i, to, n - i);
  }
}

template <ChopsBlendKind K>
struct BlendStep {
  MAVREL_TARGET_AVX2 __m256i operator()(__m256i x, __m256i y) const { return blend_step<K>(x, y); }
};

template <ChopsBlendKind K>
MAVREL_TARGET_AVX2 void blend_rows(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n) {
  rows_of(a, b, out, n, BlendStep<K>{});
}

// The fixed-point line for 16-bit lanes of u.
MAVREL_TARGET_AVX2 inline __m256i line_lanes(__m256i u, __m128i sl, __m256i mul, __m256i add, __m256i sub, __m128i sr) {
  const __m256i h = _mm256_mulhi_epu16(_mm256_sll_epi16(u, sl), mul);
  return _mm256_srl_epi16(_mm256_subs_epu16(_mm256_adds_epu16(h, add), sub), sr);
}

// (a ± b) / scale + offset for the 32-bit lanes of the signed sum, clamped (a NaN
// giving 0) and truncated.
MAVREL_TARGET_AVX2 inline __m256i divide_quarter(__m256i k16, bool high, __m256 scale, __m256 offset) {
  const __m256i wide = high ? _mm256_unpackhi_epi16(k16, k16) : _mm256_unpacklo_epi16(k16, k16);
  const __m256 v = _mm256_add_ps(_mm256_div_ps(_mm256_cvtepi32_ps(_mm256_srai_epi32(wide, 16)), scale), offset);
  return _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(255.0f)));
}

MAVREL_TARGET_AVX2 inline __m256i divide_lanes(__m256i k16, __m256 scale, __m256 offset) {
  return _mm256_packs_epi32(divide_quarter(k16, false, scale, offset), divide_quarter(k16, true, scale, offset));
}

// One step of the plan's fixed-point line.
struct LineStep {
  __m256i fa, fb, mul, add, sub;
  __m128i sl, sr;
  MAVREL_TARGET_AVX2 explicit LineStep(const ScaledSumPlan& p)
      : fa(_mm256_set1_epi8(static_cast<char>(p.flip_a))),
        fb(_mm256_set1_epi8(static_cast<char>(p.flip_b))),
        mul(_mm256_set1_epi16(static_cast<short>(p.mul))),
        add(_mm256_set1_epi16(static_cast<short>(p.add))),
        sub(_mm256_set1_epi16(static_cast<short>(p.sub))),
        sl(_mm_cvtsi32_si128(p.shift_left)),
        sr(_mm_cvtsi32_si128(p.shift_right)) {}
  MAVREL_TARGET_AVX2 __m256i operator()(__m256i x, __m256i y) const {
    const __m256i z = _mm256_setzero_si256();
    x = _mm256_xor_si256(x, fa);
    y = _mm256_xor_si256(y, fb);
    const __m256i lo = _mm256_add_epi16(_mm256_unpacklo_epi8(x, z), _mm256_unpacklo_epi8(y, z));
    const __m256i hi = _mm256_add_epi16(_mm256_unpackhi_epi8(x, z), _mm256_unpackhi_epi8(y, z));
    return _mm256_packus_epi16(line_lanes(lo, sl, mul, add, sub, sr), line_lanes(hi, sl, mul, add, sub, sr));
  }
};

// One step of the division in single-precision lanes, as the table was built.
struct DivideStep {
  __m256 scale, offset;
  bool subtract;
  MAVREL_TARGET_AVX2 explicit DivideStep(const ScaledSumPlan& p)
      : scale(_mm256_set1_ps(p.scale)), offset(_mm256_set1_ps(p.offset)), subtract(p.subtract) {}
  MAVREL_TARGET_AVX2 __m256i operator()(__m256i x, __m256i y) const {
    const __m256i z = _mm256_setzero_si256();
    const __m256i xl = _mm256_unpacklo_epi8(x, z), xh = _mm256_unpackhi_epi8(x, z);
    const __m256i yl = _mm256_unpacklo_epi8(y, z), yh = _mm256_unpackhi_epi8(y, z);
    const __m256i kl = subtract ? _mm256_sub_epi16(xl, yl) : _mm256_add_epi16(xl, yl);
    const __m256i kh = subtract ? _mm256_sub_epi16(xh, yh) : _mm256_add_epi16(xh, yh);
    return _mm256_packus_epi16(divide_lanes(kl, scale, offset), divide_lanes(kh, scale, offset));
  }
};

}  // namespace

MAVREL_TARGET_AVX2 void chops_blend_row_avx2(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                          ChopsBlendKind kind) {
  switch (kind) {
    case ChopsBlendKind::Overlay: return blend_rows<ChopsBlendKind::Overlay>(a, b, out, n);
    case ChopsBlendKind::HardLight: return blend_rows<ChopsBlendKind::HardLight>(a, b, out, n);
    case ChopsBlendKind::SoftLight: return blend_rows<ChopsBlendKind::SoftLight>(a, b, out, n);
  }
}

MAVREL_TARGET_AVX2 void scaled_sum_row_avx2(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                         const ScaledSumPlan& p) {
  if (p.fixed) {
    rows_of(a, b, out, n, LineStep(p));
  } else {
    rows_of(a, b, out, n, DivideStep(p));
  }
}

}  // namespace mavrel::compute::pool_cpu

#endif
