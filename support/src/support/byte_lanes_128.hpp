#pragma once
// Integer lanes of the three vector widths behind one interface, so that a
// kernel written once as a template over the lanes compiles to its 128-bit,
// AVX2 and AVX-512 twins. Each width has its header (this one for 128 bits,
// SSE4.1 with SSSE3; byte_lanes_256.hpp for AVX2, byte_lanes_512.hpp for
// AVX-512 BW), included inside the MAVREL_BEGIN_TARGET(...) region of the
// width's twin file after every other header (a twin of SSE2 alone includes
// the 128-bit lanes outside any region and uses only their SSE2
// operations); everything there has internal linkage, so nothing compiled
// for one tier reaches code that runs on another.
//
// A register is cut into 128-bit lanes (one, two or four); shuffles, byte
// shifts, unpacks and packs work inside each lane, as the hardware's do, so
// the patterns of a kernel are written once for 16 bytes and repeated in
// every lane. The loads and stores of several registers deal the 16-byte
// chunks of memory out to the lanes so that each lane holds one group of
// consecutive chunks:
//
//   W            bytes per register (L = W / 16 lanes)
//   load/store   W bytes, unaligned; lane j holds chunk j
//   bcast16      16 bytes repeated in every lane
//   loadK/storeK K W bytes (K = 2, 3; store4 too) as K registers: lane j of
//                register k holds chunk K j + k, so lane j of the K
//                registers is the group of K chunks from byte 16 K j on
//   shuffle      out[i] = t[idx[i] & 15] of the lane (0 where idx has bit 7)
//   select       b where the byte of m has its top bit set, else a
//   alignr<K>    bytes K to K + 15 of the lane pair (hi:lo), per lane
//   bsrli<K>     the lane shifted down by K bytes, zeros shifted in
//   unpacklo8/unpackhi8, packus16/packus32, madd16, mullo16, min_u16 and the
//   adds, subtractions and shifts: the instructions of those names, per lane
//   i32_to_f32_div  the 32-bit integers as floats, each divided by d (one
//                rounding each, as the scalar quotient); the result's bits
//   scaled_byte  the 32-bit integers as floats, each divided by d, plus o
//                (one rounding each), limited to 0..255 (NaN 0) and
//                truncated
//   blend16_odd  the even 16-bit words of a, the odd ones of b
//   load_lanes   lane j from the 16 bytes at p[j] + off (L pointers)
//   splat_lanes  lane j filled with the 32-bit word v[j] (L words)
//   store12      the first 12 bytes of every lane, one lane after another
//                (12 L bytes)
//
// The compositing rows' operations (the blend, paste and scaled-sum twins):
//   mulhi_u16    the high halves of the unsigned 16-bit products
//   adds_u16/subs_u16  unsigned 16-bit sums and differences, saturated
//   sll16/srl16  16-bit words shifted by a count held in a register
//                (shift_count(k)), the same count for every word
//   mask_gt16    v in the 16-bit words where a > t (signed), else 0
//   select16_zero  b in the 16-bit words where m is 0, else a
//   sub32, inc32_gt/dec32_gt  32-bit differences; q + 1 (q − 1) in the
//                32-bit lanes where a > b (signed)
//   trunc_scaled32  the 32-bit integers as floats times m, truncated
//   widen_lo_u8_u16/widen_hi_u8_u16  the first / last W / 2 bytes as 16-bit
//                words, in order; narrow2_u16_u8 the words of lo, then hi
//                (each at most 255), as W bytes in order
//   load_widen   the W / 2 bytes at p as 16-bit words; load_widen2 the W
//                bytes at p as the words of lo and hi
//   spread_u8_u16<C, J>  the bytes m[idx[k]] (k < W) as 16-bit words, the
//                first W / 2 in lo, the rest in hi, where idx[k] =
//                (W J + k) / C: the weights of piece J of W pixels of C
//                bytes (C, J let a width pick the half of m a piece's
//                weights lie in)
//   load_n/store_n  the first n ≤ W bytes, zeros beyond on a load, nothing
//                written beyond on a store
//   load12_4/store12_4  4 L groups of 12 bytes (3 W bytes): lane j of
//                register k holds group L k + j in its first 12 bytes (the
//                last four anything, on a load and on a store)
//   load_widen32  the W / 4 bytes at p as 32-bit integers
//   narrow4_u32_u8  the 32-bit lanes (each at most 255) of a, b, c, d, in
//                that order, as W bytes
//   fused_byte   the 32-bit integers x, y as floats: fma(f, y − x, x) in
//                single precision with one rounding (f from factor(f)),
//                limited to 0..255 (NaN 0) and truncated
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mavrel::support {
namespace {
struct Lanes128 {
  using R = __m128i;
  static constexpr std::size_t W = 16;
  static R load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void store(std::uint8_t* p, R v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  static R bcast16(const std::uint8_t* p) { return load(p); }
  static R set1(std::uint8_t v) { return _mm_set1_epi8(static_cast<char>(v)); }
  static R set1_16(std::uint16_t v) { return _mm_set1_epi16(static_cast<short>(v)); }
  static R set1_32(std::uint32_t v) { return _mm_set1_epi32(static_cast<int>(v)); }
  static R zero() { return _mm_setzero_si128(); }
  static R shuffle(R t, R idx) { return _mm_shuffle_epi8(t, idx); }
  static R select(R a, R b, R m) { return _mm_blendv_epi8(a, b, m); }
  static R and_(R a, R b) { return _mm_and_si128(a, b); }
  static R andnot(R a, R b) { return _mm_andnot_si128(a, b); }  // ~a & b
  static R or_(R a, R b) { return _mm_or_si128(a, b); }
  static R xor_(R a, R b) { return _mm_xor_si128(a, b); }
  template <int K>
  static R slli16(R v) {
    return _mm_slli_epi16(v, K);
  }
  template <int K>
  static R srli16(R v) {
    return _mm_srli_epi16(v, K);
  }
  template <int K>
  static R srli32(R v) {
    return _mm_srli_epi32(v, K);
  }
  template <int K>
  static R alignr(R hi, R lo) {
    return _mm_alignr_epi8(hi, lo, K);
  }
  template <int K>
  static R bsrli(R v) {
    return _mm_srli_si128(v, K);
  }
  static R adds_u8(R a, R b) { return _mm_adds_epu8(a, b); }
  static R subs_u8(R a, R b) { return _mm_subs_epu8(a, b); }
  static R unpacklo16(R a, R b) { return _mm_unpacklo_epi16(a, b); }
  static R unpackhi16(R a, R b) { return _mm_unpackhi_epi16(a, b); }
  static R scaled_byte(R v, float d, float o) {
    // max(x, 0) gives 0 for NaN (the second operand).
    const __m128 x = _mm_add_ps(_mm_div_ps(_mm_cvtepi32_ps(v), _mm_set1_ps(d)), _mm_set1_ps(o));
    return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(x, _mm_setzero_ps()), _mm_set1_ps(255.0f)));
  }
  static R unpacklo8(R a, R b) { return _mm_unpacklo_epi8(a, b); }
  static R unpackhi8(R a, R b) { return _mm_unpackhi_epi8(a, b); }
  static R packus16(R a, R b) { return _mm_packus_epi16(a, b); }
  static R packus32(R a, R b) { return _mm_packus_epi32(a, b); }
  static R madd16(R a, R b) { return _mm_madd_epi16(a, b); }
  static R mullo16(R a, R b) { return _mm_mullo_epi16(a, b); }
  static R min_u16(R a, R b) { return _mm_min_epu16(a, b); }
  static R add16(R a, R b) { return _mm_add_epi16(a, b); }
  static R sub16(R a, R b) { return _mm_sub_epi16(a, b); }
  static R add32(R a, R b) { return _mm_add_epi32(a, b); }
  static R i32_to_f32_div(R v, float d) {
    return _mm_castps_si128(_mm_div_ps(_mm_cvtepi32_ps(v), _mm_set1_ps(d)));
  }
  template <int K>
  static R slli32(R v) {
    return _mm_slli_epi32(v, K);
  }
  template <int K>
  static R srai32(R v) {
    return _mm_srai_epi32(v, K);
  }
  static R packs32(R a, R b) { return _mm_packs_epi32(a, b); }
  static R blend16_odd(R a, R b) { return _mm_blend_epi16(a, b, 0xAA); }
  static R load_lanes(const std::uint8_t* const* p, std::size_t off) { return load(p[0] + off); }
  static R splat_lanes(const std::uint32_t* v) { return _mm_set1_epi32(static_cast<int>(v[0])); }
  static void store12(std::uint8_t* p, R v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
    _mm_storeu_si32(p + 8, _mm_srli_si128(v, 8));
  }
  static void load2(const std::uint8_t* p, R& a, R& b) {
    a = load(p);
    b = load(p + 16);
  }
  static void store2(std::uint8_t* p, R a, R b) {
    store(p, a);
    store(p + 16, b);
  }
  static void load3(const std::uint8_t* p, R& a, R& b, R& c) {
    a = load(p);
    b = load(p + 16);
    c = load(p + 32);
  }
  static void store3(std::uint8_t* p, R a, R b, R c) {
    store(p, a);
    store(p + 16, b);
    store(p + 32, c);
  }
  static void store4(std::uint8_t* p, R a, R b, R c, R d) {
    store(p, a);
    store(p + 16, b);
    store(p + 32, c);
    store(p + 48, d);
  }
  // The compositing rows' operations (see the list above).
  using Count = __m128i;
  static Count shift_count(int k) { return _mm_cvtsi32_si128(k); }
  static R mulhi_u16(R a, R b) { return _mm_mulhi_epu16(a, b); }
  static R adds_u16(R a, R b) { return _mm_adds_epu16(a, b); }
  static R subs_u16(R a, R b) { return _mm_subs_epu16(a, b); }
  static R sll16(R v, Count k) { return _mm_sll_epi16(v, k); }
  static R srl16(R v, Count k) { return _mm_srl_epi16(v, k); }
  static R mask_gt16(R a, R t, R v) { return _mm_and_si128(_mm_cmpgt_epi16(a, t), v); }
  static R select16_zero(R a, R b, R m) { return _mm_blendv_epi8(a, b, _mm_cmpeq_epi16(m, _mm_setzero_si128())); }
  static R sub32(R a, R b) { return _mm_sub_epi32(a, b); }
  static R inc32_gt(R q, R a, R b) { return _mm_sub_epi32(q, _mm_cmpgt_epi32(a, b)); }
  static R dec32_gt(R q, R a, R b) { return _mm_add_epi32(q, _mm_cmpgt_epi32(a, b)); }
  static R trunc_scaled32(R v, float m) { return _mm_cvttps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(v), _mm_set1_ps(m))); }
  static R widen_lo_u8_u16(R v) { return _mm_cvtepu8_epi16(v); }
  static R widen_hi_u8_u16(R v) { return _mm_unpackhi_epi8(v, _mm_setzero_si128()); }
  static R narrow2_u16_u8(R lo, R hi) { return _mm_packus_epi16(lo, hi); }
  static R load_widen(const std::uint8_t* p) { return _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))); }
  static void load_widen2(const std::uint8_t* p, R& lo, R& hi) {
    lo = load_widen(p);
    hi = load_widen(p + 8);
  }
  template <std::size_t C, std::size_t J>
  static void spread_u8_u16(R m, const std::uint8_t* idx, R& lo, R& hi) {
    const R w = _mm_shuffle_epi8(m, load(idx));
    lo = widen_lo_u8_u16(w);
    hi = widen_hi_u8_u16(w);
  }
  static R load_n(const std::uint8_t* p, std::size_t n) {
    alignas(16) std::uint8_t t[16] = {};
    std::memcpy(t, p, n);
    return load(t);
  }
  static void store_n(std::uint8_t* p, R v, std::size_t n) {
    alignas(16) std::uint8_t t[16];
    store(t, v);
    std::memcpy(p, t, n);
  }
  static void load12_4(const std::uint8_t* p, R& a, R& b, R& c, R& d) {
    const R x0 = load(p);
    const R x1 = load(p + 16);
    const R x2 = load(p + 32);
    a = x0;
    b = _mm_alignr_epi8(x1, x0, 12);
    c = _mm_alignr_epi8(x2, x1, 8);
    d = _mm_srli_si128(x2, 4);
  }
  // Byte shifts put each group in its place and word blends join them, so
  // the last four bytes of each register are never stored.
  static void store12_4(std::uint8_t* p, R a, R b, R c, R d) {
    store(p, _mm_blend_epi16(a, _mm_slli_si128(b, 12), 0xC0));
    store(p + 16, _mm_blend_epi16(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8), 0xF0));
    store(p + 32, _mm_blend_epi16(_mm_srli_si128(c, 8), _mm_slli_si128(d, 4), 0xFC));
  }
  static R load_widen32(const std::uint8_t* p) { return _mm_cvtepu8_epi32(_mm_loadu_si32(p)); }
  static R narrow4_u32_u8(R a, R b, R c, R d) {
    return _mm_packus_epi16(_mm_packus_epi32(a, b), _mm_packus_epi32(c, d));
  }
  // Without a fused multiply-add: x + f (y − x) in double lanes, where the
  // product is exact (a float times an integer of at most nine bits) and the
  // sum is rounded to odd (rounded to nearest, then, when inexact and even,
  // moved one unit toward the exact value, which TwoSum gives), so that the
  // one conversion to single precision rounds as the fused operation does.
  using Factor = __m128d;
  static Factor factor(float f) { return _mm_set1_pd(static_cast<double>(f)); }
  static __m128d fused_pair(__m128d a, __m128d b, __m128d f) {
    const __m128d p = _mm_mul_pd(f, _mm_sub_pd(b, a));
    const __m128d s = _mm_add_pd(p, a);
    const __m128d bb = _mm_sub_pd(s, p);
    const __m128d e = _mm_add_pd(_mm_sub_pd(p, _mm_sub_pd(s, bb)), _mm_sub_pd(a, bb));
    // Inexact (a finite, non-zero error) with an even last bit: one unit up
    // in magnitude when the error has the sum's sign, one unit down otherwise.
    const __m128d inexact = _mm_and_pd(_mm_cmpneq_pd(e, _mm_setzero_pd()), _mm_cmpord_pd(e, e));
    const __m128i bits = _mm_castpd_si128(s);
    const __m128i even = _mm_cmpeq_epi64(_mm_and_si128(bits, _mm_set1_epi64x(1)), _mm_setzero_si128());
    const __m128i opposite = _mm_srli_epi64(_mm_xor_si128(_mm_castpd_si128(e), bits), 63);
    const __m128i step = _mm_sub_epi64(_mm_set1_epi64x(1), _mm_slli_epi64(opposite, 1));
    const __m128i move = _mm_and_si128(step, _mm_and_si128(even, _mm_castpd_si128(inexact)));
    return _mm_castsi128_pd(_mm_add_epi64(bits, move));
  }
  static R fused_byte(R x, R y, Factor f) {
    const __m128d lo = fused_pair(_mm_cvtepi32_pd(x), _mm_cvtepi32_pd(y), f);
    const __m128d hi = fused_pair(_mm_cvtepi32_pd(_mm_srli_si128(x, 8)), _mm_cvtepi32_pd(_mm_srli_si128(y, 8)), f);
    const __m128 v = _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
    // max(v, 0) gives its second operand, 0, for a NaN lane.
    return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(255.0f)));
  }
};

}  // namespace
}  // namespace mavrel::support
