#pragma once
// Integer lanes of one vector width: the AVX-512 (BW) lanes.
// See byte_lanes_128.hpp for the interface the three widths share; this
// width leaves out load2/store2, load4/store4, load_lanes, splat_lanes and
// store12 (dealing chunks over four lanes cost the families that used them
// more than the width gained). Include it inside the width's
// MAVREL_BEGIN_TARGET(...) region, after every other header.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace mavrel::support {
namespace {
struct Lanes512 {
  using R = __m512i;
  static constexpr std::size_t W = 64;
  static R load(const std::uint8_t* p) { return _mm512_loadu_si512(p); }
  static void store(std::uint8_t* p, R v) { _mm512_storeu_si512(p, v); }
  static R bcast16(const std::uint8_t* p) {
    return _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  static R set1(std::uint8_t v) { return _mm512_set1_epi8(static_cast<char>(v)); }
  static R set1_16(std::uint16_t v) { return _mm512_set1_epi16(static_cast<short>(v)); }
  static R set1_32(std::uint32_t v) { return _mm512_set1_epi32(static_cast<int>(v)); }
  static R zero() { return _mm512_setzero_si512(); }
  static R shuffle(R t, R idx) { return _mm512_shuffle_epi8(t, idx); }
  static R select(R a, R b, R m) { return _mm512_mask_blend_epi8(_mm512_movepi8_mask(m), a, b); }
  static R and_(R a, R b) { return _mm512_and_si512(a, b); }
  static R andnot(R a, R b) { return _mm512_andnot_si512(a, b); }
  static R or_(R a, R b) { return _mm512_or_si512(a, b); }
  static R xor_(R a, R b) { return _mm512_xor_si512(a, b); }
  template <int K>
  static R slli16(R v) {
    return _mm512_slli_epi16(v, K);
  }
  template <int K>
  static R srli16(R v) {
    return _mm512_srli_epi16(v, K);
  }
  template <int K>
  static R srli32(R v) {
    return _mm512_srli_epi32(v, K);
  }
  template <int K>
  static R alignr(R hi, R lo) {
    return _mm512_alignr_epi8(hi, lo, K);
  }
  template <int K>
  static R bsrli(R v) {
    return _mm512_bsrli_epi128(v, K);
  }
  static R adds_u8(R a, R b) { return _mm512_adds_epu8(a, b); }
  static R subs_u8(R a, R b) { return _mm512_subs_epu8(a, b); }
  static R unpacklo16(R a, R b) { return _mm512_unpacklo_epi16(a, b); }
  static R unpackhi16(R a, R b) { return _mm512_unpackhi_epi16(a, b); }
  static R scaled_byte(R v, float d, float o) {
    // max(x, 0) gives 0 for NaN (the second operand).
    const __m512 x = _mm512_add_ps(_mm512_div_ps(_mm512_cvtepi32_ps(v), _mm512_set1_ps(d)), _mm512_set1_ps(o));
    return _mm512_cvttps_epi32(_mm512_min_ps(_mm512_max_ps(x, _mm512_setzero_ps()), _mm512_set1_ps(255.0f)));
  }
  static R unpacklo8(R a, R b) { return _mm512_unpacklo_epi8(a, b); }
  static R unpackhi8(R a, R b) { return _mm512_unpackhi_epi8(a, b); }
  static R packus16(R a, R b) { return _mm512_packus_epi16(a, b); }
  static R packus32(R a, R b) { return _mm512_packus_epi32(a, b); }
  static R madd16(R a, R b) { return _mm512_madd_epi16(a, b); }
  static R mullo16(R a, R b) { return _mm512_mullo_epi16(a, b); }
  static R min_u16(R a, R b) { return _mm512_min_epu16(a, b); }
  static R add16(R a, R b) { return _mm512_add_epi16(a, b); }
  static R sub16(R a, R b) { return _mm512_sub_epi16(a, b); }
  static R add32(R a, R b) { return _mm512_add_epi32(a, b); }
  static R i32_to_f32_div(R v, float d) {
    return _mm512_castps_si512(_mm512_div_ps(_mm512_cvtepi32_ps(v), _mm512_set1_ps(d)));
  }
  // Quadword indices: 0-7 the first source, 8-15 the second.
  static R qwords(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d, std::int64_t e, std::int64_t f,
                  std::int64_t g, std::int64_t h) {
    return _mm512_set_epi64(h, g, f, e, d, c, b, a);
  }
  template <int K>
  static R slli32(R v) {
    return _mm512_slli_epi32(v, K);
  }
  template <int K>
  static R srai32(R v) {
    return _mm512_srai_epi32(v, K);
  }
  static R packs32(R a, R b) { return _mm512_packs_epi32(a, b); }
  static R blend16_odd(R a, R b) { return _mm512_mask_blend_epi16(0xAAAAAAAAu, a, b); }
  // The 16-byte chunks of the group: chunk k of the 192 bytes is quadwords
  // 2k, 2k + 1; register a gathers chunks 0, 3, 6, 9, b 1, 4, 7, 10 and c
  // 2, 5, 8, 11.
  static void load3(const std::uint8_t* p, R& a, R& b, R& c) {
    const R x0 = load(p);
    const R x1 = load(p + 64);
    const R x2 = load(p + 128);
    a = _mm512_mask_permutexvar_epi64(_mm512_permutex2var_epi64(x0, qwords(0, 1, 6, 7, 12, 13, 0, 0), x1), 0xC0,
                                      qwords(0, 0, 0, 0, 0, 0, 2, 3), x2);
    b = _mm512_mask_permutexvar_epi64(_mm512_permutex2var_epi64(x0, qwords(2, 3, 8, 9, 14, 15, 0, 0), x1), 0xC0,
                                      qwords(0, 0, 0, 0, 0, 0, 4, 5), x2);
    c = _mm512_mask_permutexvar_epi64(_mm512_permutex2var_epi64(x0, qwords(4, 5, 10, 11, 0, 0, 0, 0), x1), 0xF0,
                                      qwords(0, 0, 0, 0, 0, 1, 6, 7), x2);
  }
  static void store3(std::uint8_t* p, R a, R b, R c) {
    // Chunks 0-3 are a0 b0 c0 a1, 4-7 b1 c1 a2 b2, 8-11 c2 a3 b3 c3.
    store(p, _mm512_mask_permutexvar_epi64(_mm512_permutex2var_epi64(a, qwords(0, 1, 8, 9, 0, 0, 2, 3), b), 0x30,
                                           qwords(0, 0, 0, 0, 0, 1, 0, 0), c));
    store(p + 64, _mm512_mask_permutexvar_epi64(_mm512_permutex2var_epi64(b, qwords(2, 3, 10, 11, 0, 0, 4, 5), c),
                                                0x30, qwords(0, 0, 0, 0, 4, 5, 0, 0), a));
    store(p + 128, _mm512_mask_permutexvar_epi64(_mm512_permutex2var_epi64(c, qwords(4, 5, 0, 0, 14, 15, 6, 7), b),
                                                 0x0C, qwords(0, 0, 6, 7, 0, 0, 0, 0), a));
  }
};

}  // namespace
}  // namespace mavrel::support
