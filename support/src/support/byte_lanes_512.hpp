#pragma once
// Integer lanes of one vector width: the AVX-512 (BW) lanes.
// See byte_lanes_128.hpp for the interface the three widths share. Include it
// inside the width's MAVREL_BEGIN_TARGET(...) region, after every other
// header.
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
  static R load_lanes(const std::uint8_t* const* p, std::size_t off) {
    const __m256i lo = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p[1] + off),
                                           reinterpret_cast<const __m128i*>(p[0] + off));
    const __m256i hi = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p[3] + off),
                                           reinterpret_cast<const __m128i*>(p[2] + off));
    return _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
  }
  static R splat_lanes(const std::uint32_t* v) {
    const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v));
    return _mm512_permutexvar_epi32(_mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3),
                                    _mm512_zextsi128_si512(four));
  }
  static void store12(std::uint8_t* p, R v) {
    const R packed =
        _mm512_permutexvar_epi32(_mm512_setr_epi32(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 15, 15, 15, 15), v);
    _mm512_mask_storeu_epi32(p, 0x0FFF, packed);
  }
  // Chunks 0-3 and 4-7 to lanes (0, 2, 4, 6) and (1, 3, 5, 7), and back.
  static void load2(const std::uint8_t* p, R& a, R& b) {
    const R x0 = load(p);
    const R x1 = load(p + 64);
    a = _mm512_permutex2var_epi64(x0, qwords(0, 1, 4, 5, 8, 9, 12, 13), x1);
    b = _mm512_permutex2var_epi64(x0, qwords(2, 3, 6, 7, 10, 11, 14, 15), x1);
  }
  static void store2(std::uint8_t* p, R a, R b) {
    store(p, _mm512_permutex2var_epi64(a, qwords(0, 1, 8, 9, 2, 3, 10, 11), b));
    store(p + 64, _mm512_permutex2var_epi64(a, qwords(4, 5, 12, 13, 6, 7, 14, 15), b));
  }
  // Four registers as a 4 x 4 matrix of lanes, transposed: row j of the
  // result is lane j of the four inputs. Its own inverse.
  static void transpose4(R& a, R& b, R& c, R& d) {
    const R t0 = _mm512_shuffle_i64x2(a, b, 0x44);  // a0 a1 b0 b1
    const R t1 = _mm512_shuffle_i64x2(c, d, 0x44);  // c0 c1 d0 d1
    const R t2 = _mm512_shuffle_i64x2(a, b, 0xEE);  // a2 a3 b2 b3
    const R t3 = _mm512_shuffle_i64x2(c, d, 0xEE);  // c2 c3 d2 d3
    a = _mm512_shuffle_i64x2(t0, t1, 0x88);         // a0 b0 c0 d0
    b = _mm512_shuffle_i64x2(t0, t1, 0xDD);         // a1 b1 c1 d1
    c = _mm512_shuffle_i64x2(t2, t3, 0x88);
    d = _mm512_shuffle_i64x2(t2, t3, 0xDD);
  }
  static void load4(const std::uint8_t* p, R& a, R& b, R& c, R& d) {
    a = load(p);
    b = load(p + 64);
    c = load(p + 128);
    d = load(p + 192);
    transpose4(a, b, c, d);
  }
  static void store4(std::uint8_t* p, R a, R b, R c, R d) {
    transpose4(a, b, c, d);
    store(p, a);
    store(p + 64, b);
    store(p + 128, c);
    store(p + 192, d);
  }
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
