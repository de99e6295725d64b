/*
 * Puts the shared lane interface on 64-byte AVX-512 registers, so that a kernel template handles
 * four 16-byte lanes at a time. Arithmetic and byte shuffles stay inside each lane, while the
 * loads, stores, widenings and narrowings that must follow memory order use permutes over the
 * whole register, often with two sources. Comparisons yield bit masks here instead of full-width
 * lanes, so the conditional methods are built from masked operations. The methods keep no state,
 * and the two index builders, qwords and dwords, serve the permutes of the grouped loads and
 * stores.
 */
#pragma once
// Integer lanes of one vector width: the AVX-512 (BW) lanes.
// See byte_lanes_128.hpp for the interface the three widths share; this
// width leaves out load2/store2, store4, load_lanes, splat_lanes and
// store12 (dealing chunks over four lanes cost the families that used them
// more than the width gained). Include it inside the width's
// MAVREL_BEGIN_TARGET(...) region, after every other header.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mavrel::support {
namespace {
// A kernel that uses one of the methods left out at this width does not compile when instantiated
// with this type.
struct Lanes512 {
  using R = __m512i;
  static constexpr std::size_t W = 64;
  static R load(const std::uint8_t* p) { return _mm512_loadu_si512(p); }
  static void store(std::uint8_t* p, R v) { _mm512_storeu_si512(p, v); }
  // The mask 0xFFFF has a bit for each of the sixteen dwords, so none of them is zeroed.
  static R bcast16(const std::uint8_t* p) {
    return _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  static R set1(std::uint8_t v) { return _mm512_set1_epi8(static_cast<char>(v)); }
  static R set1_16(std::uint16_t v) { return _mm512_set1_epi16(static_cast<short>(v)); }
  static R set1_32(std::uint32_t v) { return _mm512_set1_epi32(static_cast<int>(v)); }
  static R zero() { return _mm512_setzero_si512(); }
  static R shuffle(R t, R idx) { return _mm512_shuffle_epi8(t, idx); }
  // The top bit of each byte of m becomes one bit of a 64-bit mask, and a set bit takes b. The
  // lower seven bits of a mask byte have no effect.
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
  // The limits come before the conversion because a float too large for an integer would convert
  // to 0x80000000, not to 255. For example 3000 / 4 + 0.5 = 750.5 is cut to 255.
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
    // The intrinsic takes the highest quadword first; the reversed arguments let callers list
    // indices from the lowest place up.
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
  // The mask has one bit per word over the whole register, and 0xAAAAAAAA sets the odd ones.
  static R blend16_odd(R a, R b) { return _mm512_mask_blend_epi16(0xAAAAAAAAu, a, b); }
  // The 16-byte chunks of the group: chunk k of the 192 bytes is quadwords
  // 2k, 2k + 1; register a gathers chunks 0, 3, 6, 9, b 1, 4, 7, 10 and c
  // 2, 5, 8, 11.
  static void load3(const std::uint8_t* p, R& a, R& b, R& c) {
    const R x0 = load(p);
    const R x1 = load(p + 64);
    const R x2 = load(p + 128);
    // The first permute fills places 0 to 5 with chunks 0, 3 and 6 from x0 and x1. Chunk 9 is
    // quadwords 18 and 19 of the input, which are 2 and 3 of x2, and mask 0xC0 lets them into
    // places 6 and 7. The zeros in the indices are filler.
    a = _mm512_mask_permutexvar_epi64(_mm512_permutex2var_epi64(x0, qwords(0, 1, 6, 7, 12, 13, 0, 0), x1), 0xC0,
                                      qwords(0, 0, 0, 0, 0, 0, 2, 3), x2);
    b = _mm512_mask_permutexvar_epi64(_mm512_permutex2var_epi64(x0, qwords(2, 3, 8, 9, 14, 15, 0, 0), x1), 0xC0,
                                      qwords(0, 0, 0, 0, 0, 0, 4, 5), x2);
    // Only chunks 2 and 5 lie in x0 and x1, so mask 0xF0 brings in two chunks, 8 and 11, from x2.
    c = _mm512_mask_permutexvar_epi64(_mm512_permutex2var_epi64(x0, qwords(4, 5, 10, 11, 0, 0, 0, 0), x1), 0xF0,
                                      qwords(0, 0, 0, 0, 0, 1, 6, 7), x2);
  }
  // Each output register draws on all three inputs, and a permute has at most two sources, so a
  // masked second permute fills the one chunk left open: c0, then a2, then a3.
  static void store3(std::uint8_t* p, R a, R b, R c) {
    // Chunks 0-3 are a0 b0 c0 a1, 4-7 b1 c1 a2 b2, 8-11 c2 a3 b3 c3.
    store(p, _mm512_mask_permutexvar_epi64(_mm512_permutex2var_epi64(a, qwords(0, 1, 8, 9, 0, 0, 2, 3), b), 0x30,
                                           qwords(0, 0, 0, 0, 0, 1, 0, 0), c));
    store(p + 64, _mm512_mask_permutexvar_epi64(_mm512_permutex2var_epi64(b, qwords(2, 3, 10, 11, 0, 0, 4, 5), c),
                                                0x30, qwords(0, 0, 0, 0, 4, 5, 0, 0), a));
    store(p + 128, _mm512_mask_permutexvar_epi64(_mm512_permutex2var_epi64(c, qwords(4, 5, 0, 0, 14, 15, 6, 7), b),
                                                 0x0C, qwords(0, 0, 6, 7, 0, 0, 0, 0), a));
  }
  // The compositing rows' operations (see byte_lanes_128.hpp).
  using Count = __m128i;
  // The count stays in a 128-bit register whatever the width of the data. A count above 15 makes
  // sll16 and srl16 give 0.
  static Count shift_count(int k) { return _mm_cvtsi32_si128(k); }
  static R mulhi_u16(R a, R b) { return _mm512_mulhi_epu16(a, b); }
  static R adds_u16(R a, R b) { return _mm512_adds_epu16(a, b); }
  static R subs_u16(R a, R b) { return _mm512_subs_epu16(a, b); }
  static R sll16(R v, Count k) { return _mm512_sll_epi16(v, k); }
  static R srl16(R v, Count k) { return _mm512_srl_epi16(v, k); }
  static R mask_gt16(R a, R t, R v) { return _mm512_maskz_mov_epi16(_mm512_cmpgt_epi16_mask(a, t), v); }
  static R select16_zero(R a, R b, R m) {
    return _mm512_mask_blend_epi16(_mm512_cmpeq_epi16_mask(m, _mm512_setzero_si512()), a, b);
  }
  static R sub32(R a, R b) { return _mm512_sub_epi32(a, b); }
  // Lanes outside the mask keep the first argument, q, unchanged; dec32_gt works the same way with
  // a subtraction.
  static R inc32_gt(R q, R a, R b) {
    return _mm512_mask_add_epi32(q, _mm512_cmpgt_epi32_mask(a, b), q, _mm512_set1_epi32(1));
  }
  static R dec32_gt(R q, R a, R b) {
    return _mm512_mask_sub_epi32(q, _mm512_cmpgt_epi32_mask(a, b), q, _mm512_set1_epi32(1));
  }
  // The product is rounded to a float before it is truncated, so a quotient formed with a
  // reciprocal m may come out one off. inc32_gt and dec32_gt can move such lanes by one.
  static R trunc_scaled32(R v, float m) {
    return _mm512_cvttps_epi32(_mm512_mul_ps(_mm512_cvtepi32_ps(v), _mm512_set1_ps(m)));
  }
  static R widen_lo_u8_u16(R v) { return _mm512_cvtepu8_epi16(_mm512_castsi512_si256(v)); }
  static R widen_hi_u8_u16(R v) { return _mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(v, 1)); }
  static R narrow2_u16_u8(R lo, R hi) {
    // The pack alternates quadwords of lo and hi, so the even places, all from lo, are gathered
    // first and the odd ones, from hi, after them.
    return _mm512_permutexvar_epi64(_mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7), _mm512_packus_epi16(lo, hi));
  }
  static R load_widen(const std::uint8_t* p) { return _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))); }
  static void load_widen2(const std::uint8_t* p, R& lo, R& hi) {
    lo = load_widen(p);
    hi = load_widen(p + 32);
  }
  // Two-source word permutes of the widened bytes.
  template <std::size_t C, std::size_t J>
  static void spread_u8_u16(R m, const std::uint8_t* idx, R& lo, R& hi) {
    // The permute reads six bits of each index, 0 to 31 from m0 and 32 to 63 from m1, so it
    // reaches every weight and C and J are not needed to pick a half. With C = 3 and J = 1, lo
    // starts at pixel 64 / 3 = 21 and hi at pixel 96 / 3 = 32, the first word of m1.
    const R m0 = widen_lo_u8_u16(m);
    const R m1 = widen_hi_u8_u16(m);
    lo = _mm512_permutex2var_epi16(m0, _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(idx))), m1);
    hi = _mm512_permutex2var_epi16(
        m0, _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(idx + 32))), m1);
  }
  // The low n bits set: n = 5 gives 0x1F and n = 0 gives no bits. The case n >= 64 is separate
  // because shifting a 64-bit value by 64 is undefined.
  static __mmask64 first_n(std::size_t n) { return n >= 64 ? ~__mmask64{0} : (std::uint64_t{1} << n) - 1; }
  // Bytes outside the mask come back as zero and cannot fault, so p may end right before an
  // unmapped page without a buffer in between.
  static R load_n(const std::uint8_t* p, std::size_t n) { return _mm512_maskz_loadu_epi8(first_n(n), p); }
  static void store_n(std::uint8_t* p, R v, std::size_t n) { _mm512_mask_storeu_epi8(p, first_n(n), v); }
  // Dword permutes of one and two sources.
  static R dwords(int a0, int a1, int a2, int a3, int a4, int a5, int a6, int a7, int a8, int a9, int a10, int a11,
                  int a12, int a13, int a14, int a15) {
    return _mm512_setr_epi32(a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15);
  }
  static void load12_4(const std::uint8_t* p, R& a, R& b, R& c, R& d) {
    const R x0 = load(p);
    const R x1 = load(p + 64);
    const R x2 = load(p + 128);
    a = _mm512_permutexvar_epi32(dwords(0, 1, 2, 0, 3, 4, 5, 0, 6, 7, 8, 0, 9, 10, 11, 0), x0);
    // Register b holds dwords 12 to 23 of the input: indices 12 to 15 are the end of x0, and 16 to
    // 23 are dwords 0 to 7 of x1. The 0 in each lane's last place is filler.
    b = _mm512_permutex2var_epi32(x0, dwords(12, 13, 14, 0, 15, 16, 17, 0, 18, 19, 20, 0, 21, 22, 23, 0), x1);
    c = _mm512_permutex2var_epi32(x1, dwords(8, 9, 10, 0, 11, 12, 13, 0, 14, 15, 16, 0, 17, 18, 19, 0), x2);
    d = _mm512_permutexvar_epi32(dwords(4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0, 13, 14, 15, 0), x2);
  }
  // An index of 16 or more takes the permute's second source.
  static void store12_4(std::uint8_t* p, R a, R b, R c, R d) {
    // Indices 3, 7, 11 and 15 of either source are skipped, since they are the unused last dwords
    // of the lanes. The stores hold 12 dwords of a and 4 of b, 8 of b and 8 of c, then 4 of c and
    // 12 of d.
    store(p, _mm512_permutex2var_epi32(a, dwords(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 16, 17, 18, 20), b));
    store(p + 64, _mm512_permutex2var_epi32(b, dwords(5, 6, 8, 9, 10, 12, 13, 14, 16, 17, 18, 20, 21, 22, 24, 25), c));
    store(p + 128,
          _mm512_permutex2var_epi32(c, dwords(10, 12, 13, 14, 16, 17, 18, 20, 21, 22, 24, 25, 26, 28, 29, 30), d));
  }
  static R load_widen32(const std::uint8_t* p) {
    return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  // The packs work within each 128-bit lane: the dword permute restores the
  // order.
  static R narrow4_u32_u8(R a, R b, R c, R d) {
    // Each lane of the packed bytes holds one dword from each of a, b, c and d, so the dwords of a
    // sit at 0, 4, 8 and 12.
    const R bytes = _mm512_packus_epi16(_mm512_packus_epi32(a, b), _mm512_packus_epi32(c, d));
    return _mm512_permutexvar_epi32(dwords(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15), bytes);
  }
  using Factor = __m512;
  static Factor factor(float f) { return _mm512_set1_ps(f); }
  static R fused_byte(R x, R y, Factor f) {
    // The fused step adds fx to the unrounded product, so the result is rounded once. With x =
    // 200, y = 100 and f = 0.25 the lane is 200 − 25 = 175.
    const __m512 fx = _mm512_cvtepi32_ps(x);
    const __m512 v = _mm512_fmadd_ps(f, _mm512_sub_ps(_mm512_cvtepi32_ps(y), fx), fx);
    // max(v, 0) gives its second operand, 0, for a NaN lane.
    return _mm512_cvttps_epi32(_mm512_min_ps(_mm512_max_ps(v, _mm512_setzero_ps()), _mm512_set1_ps(255.0f)));
  }
};

}  // namespace
}  // namespace mavrel::support
