// The AVX-512 twins of the blend and scaled-sum rows (F and BW): the
// 128-bit twins' arithmetic on sixty-four bytes a step (unpacks and packs
// keep to the 128-bit quarters, so bytes come back in order); the last n mod
// 64 bytes take the same step through masked loads, whose lanes beyond the
// row are zero, and a masked store.
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include <immintrin.h>

#include "compute/pool_cpu/ops/chops_rows.hpp"

// GCC 12's AVX-512 intrinsics pass a deliberately undefined register
// (`__m512i __Y = __Y;`) as the unused source of their unmasked forms, which
// its own -Wmaybe-uninitialized flags wherever they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace mavrel::compute::pool_cpu {
namespace {

MAVREL_TARGET_AVX512 inline __m512i load(const std::uint8_t* p) { return _mm512_loadu_si512(p); }
MAVREL_TARGET_AVX512 inline void store(std::uint8_t* p, __m512i v) { _mm512_storeu_si512(p, v); }

// a b / 127 or 255 − (255 − a)(255 − b) / 127 by the selector s, for the
// 16-bit lanes; floor(u / 127) = ((u × 33,027) >> 16) >> 6 for every u up
// to 127 × 255.
MAVREL_TARGET_AVX512 inline __m512i overlay_lanes(__m512i a, __m512i b, __m512i s) {
  const __m512i k = _mm512_maskz_mov_epi16(_mm512_cmpgt_epi16_mask(s, _mm512_set1_epi16(127)), _mm512_set1_epi16(255));
  const __m512i u = _mm512_mullo_epi16(_mm512_xor_si512(a, k), _mm512_xor_si512(b, k));
  const __m512i q = _mm512_srli_epi16(_mm512_mulhi_epu16(u, _mm512_set1_epi16(static_cast<short>(33027))), 6);
  return _mm512_xor_si512(q, k);
}

// floor(x / 255) for 16-bit x.
MAVREL_TARGET_AVX512 inline __m512i div255(__m512i x) {
  return _mm512_srli_epi16(_mm512_mulhi_epu16(x, _mm512_set1_epi16(static_cast<short>(0x8081))), 7);
}

MAVREL_TARGET_AVX512 inline __m512i soft_light_lanes(__m512i a, __m512i b) {
  const __m512i m255 = _mm512_set1_epi16(255);
  const __m512i screen = _mm512_sub_epi16(m255, div255(_mm512_mullo_epi16(_mm512_xor_si512(a, m255), _mm512_xor_si512(b, m255))));
  const __m512i t1 = div255(_mm512_mullo_epi16(a, screen));
  const __m512i f = _mm512_mullo_epi16(a, _mm512_xor_si512(a, m255));
  return _mm512_add_epi16(t1, _mm512_mulhi_epu16(f, b));
}

template <ChopsBlendKind K>
MAVREL_TARGET_AVX512 inline __m512i blend_step(__m512i a, __m512i b) {
  const __m512i z = _mm512_setzero_si512();
  const __m512i al = _mm512_unpacklo_epi8(a, z), ah = _mm512_unpackhi_epi8(a, z);
  const __m512i bl = _mm512_unpacklo_epi8(b, z), bh = _mm512_unpackhi_epi8(b, z);
  if constexpr (K == ChopsBlendKind::SoftLight) {
    return _mm512_packus_epi16(soft_light_lanes(al, bl), soft_light_lanes(ah, bh));
  } else if constexpr (K == ChopsBlendKind::Overlay) {
    return _mm512_packus_epi16(overlay_lanes(al, bl, al), overlay_lanes(ah, bh, ah));
  } else {
    return _mm512_packus_epi16(overlay_lanes(al, bl, bl), overlay_lanes(ah, bh, bh));
  }
}

template <class Step>
MAVREL_TARGET_AVX512 inline void rows_of(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n, Step step) {
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) store(out + i, step(load(a + i), load(b + i)));
  if (i < n) {
    const __mmask64 m = (std::uint64_t{1} << (n - i)) - 1;
    _mm512_mask_storeu_epi8(out + i, m, step(_mm512_maskz_loadu_epi8(m, a + i), _mm512_maskz_loadu_epi8(m, b + i)));
  }
}

template <ChopsBlendKind K>
struct BlendStep {
  MAVREL_TARGET_AVX512 __m512i operator()(__m512i x, __m512i y) const { return blend_step<K>(x, y); }
};

template <ChopsBlendKind K>
MAVREL_TARGET_AVX512 void blend_rows(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n) {
  rows_of(a, b, out, n, BlendStep<K>{});
}

// The fixed-point line for 16-bit lanes of u.
MAVREL_TARGET_AVX512 inline __m512i line_lanes(__m512i u, __m128i sl, __m512i mul, __m512i add, __m512i sub, __m128i sr) {
  const __m512i h = _mm512_mulhi_epu16(_mm512_sll_epi16(u, sl), mul);
  return _mm512_srl_epi16(_mm512_subs_epu16(_mm512_adds_epu16(h, add), sub), sr);
}

// (a ± b) / scale + offset for the 32-bit lanes of the signed sum, clamped (a NaN
// giving 0) and truncated.
MAVREL_TARGET_AVX512 inline __m512i divide_quarter(__m512i k16, bool high, __m512 scale, __m512 offset) {
  const __m512i wide = high ? _mm512_unpackhi_epi16(k16, k16) : _mm512_unpacklo_epi16(k16, k16);
  const __m512 v = _mm512_add_ps(_mm512_div_ps(_mm512_cvtepi32_ps(_mm512_srai_epi32(wide, 16)), scale), offset);
  return _mm512_cvttps_epi32(_mm512_min_ps(_mm512_max_ps(v, _mm512_setzero_ps()), _mm512_set1_ps(255.0f)));
}

MAVREL_TARGET_AVX512 inline __m512i divide_lanes(__m512i k16, __m512 scale, __m512 offset) {
  return _mm512_packs_epi32(divide_quarter(k16, false, scale, offset), divide_quarter(k16, true, scale, offset));
}

// One step of the plan's fixed-point line.
struct LineStep {
  __m512i fa, fb, mul, add, sub;
  __m128i sl, sr;
  MAVREL_TARGET_AVX512 explicit LineStep(const ScaledSumPlan& p)
      : fa(_mm512_set1_epi8(static_cast<char>(p.flip_a))),
        fb(_mm512_set1_epi8(static_cast<char>(p.flip_b))),
        mul(_mm512_set1_epi16(static_cast<short>(p.mul))),
        add(_mm512_set1_epi16(static_cast<short>(p.add))),
        sub(_mm512_set1_epi16(static_cast<short>(p.sub))),
        sl(_mm_cvtsi32_si128(p.shift_left)),
        sr(_mm_cvtsi32_si128(p.shift_right)) {}
  MAVREL_TARGET_AVX512 __m512i operator()(__m512i x, __m512i y) const {
    const __m512i z = _mm512_setzero_si512();
    x = _mm512_xor_si512(x, fa);
    y = _mm512_xor_si512(y, fb);
    const __m512i lo = _mm512_add_epi16(_mm512_unpacklo_epi8(x, z), _mm512_unpacklo_epi8(y, z));
    const __m512i hi = _mm512_add_epi16(_mm512_unpackhi_epi8(x, z), _mm512_unpackhi_epi8(y, z));
    return _mm512_packus_epi16(line_lanes(lo, sl, mul, add, sub, sr), line_lanes(hi, sl, mul, add, sub, sr));
  }
};

// One step of the division in single-precision lanes, as the table was built.
struct DivideStep {
  __m512 scale, offset;
  bool subtract;
  MAVREL_TARGET_AVX512 explicit DivideStep(const ScaledSumPlan& p)
      : scale(_mm512_set1_ps(p.scale)), offset(_mm512_set1_ps(p.offset)), subtract(p.subtract) {}
  MAVREL_TARGET_AVX512 __m512i operator()(__m512i x, __m512i y) const {
    const __m512i z = _mm512_setzero_si512();
    const __m512i xl = _mm512_unpacklo_epi8(x, z), xh = _mm512_unpackhi_epi8(x, z);
    const __m512i yl = _mm512_unpacklo_epi8(y, z), yh = _mm512_unpackhi_epi8(y, z);
    const __m512i kl = subtract ? _mm512_sub_epi16(xl, yl) : _mm512_add_epi16(xl, yl);
    const __m512i kh = subtract ? _mm512_sub_epi16(xh, yh) : _mm512_add_epi16(xh, yh);
    return _mm512_packus_epi16(divide_lanes(kl, scale, offset), divide_lanes(kh, scale, offset));
  }
};

}  // namespace

MAVREL_TARGET_AVX512 void chops_blend_row_avx512(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                          ChopsBlendKind kind) {
  switch (kind) {
    case ChopsBlendKind::Overlay: return blend_rows<ChopsBlendKind::Overlay>(a, b, out, n);
    case ChopsBlendKind::HardLight: return blend_rows<ChopsBlendKind::HardLight>(a, b, out, n);
    case ChopsBlendKind::SoftLight: return blend_rows<ChopsBlendKind::SoftLight>(a, b, out, n);
  }
}

MAVREL_TARGET_AVX512 void scaled_sum_row_avx512(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                         const ScaledSumPlan& p) {
  if (p.fixed) {
    rows_of(a, b, out, n, LineStep(p));
  } else {
    rows_of(a, b, out, n, DivideStep(p));
  }
}

}  // namespace mavrel::compute::pool_cpu

#pragma GCC diagnostic pop
#endif
