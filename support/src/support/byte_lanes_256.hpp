/*
 * Puts the shared lane interface on 32-byte AVX2 registers, for kernel templates that take the
 * width as a type. Data enters through loads that deal 16-byte chunks or 12-byte groups to the two
 * lanes, is worked on inside each lane, and leaves through the matching store, which undoes the
 * dealing. Where a result has to run in memory order over the whole register, the method adds a
 * permute that crosses the lanes. The methods keep no state: a shift count or factor is made once
 * and passed in by the caller.
 */
#pragma once
// Integer lanes of one vector width: the AVX2 lanes.
// See byte_lanes_128.hpp for the interface the three widths share. Include it
// inside the width's MAVREL_BEGIN_TARGET(...) region, after every other
// header.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mavrel::support {
namespace {
// A kernel names this type as a template argument and needs no object of it. fused_byte uses an
// FMA instruction, so the target region has to enable that set as well as AVX2.
struct Lanes256 {
  using R = __m256i;
  static constexpr std::size_t W = 32;
  static R load(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void store(std::uint8_t* p, R v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static R bcast16(const std::uint8_t* p) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  static R set1(std::uint8_t v) { return _mm256_set1_epi8(static_cast<char>(v)); }
  static R set1_16(std::uint16_t v) { return _mm256_set1_epi16(static_cast<short>(v)); }
  static R set1_32(std::uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }
  static R zero() { return _mm256_setzero_si256(); }
  static R shuffle(R t, R idx) { return _mm256_shuffle_epi8(t, idx); }
  static R select(R a, R b, R m) { return _mm256_blendv_epi8(a, b, m); }
  static R and_(R a, R b) { return _mm256_and_si256(a, b); }
  static R andnot(R a, R b) { return _mm256_andnot_si256(a, b); }
  static R or_(R a, R b) { return _mm256_or_si256(a, b); }
  static R xor_(R a, R b) { return _mm256_xor_si256(a, b); }
  template <int K>
  static R slli16(R v) {
    return _mm256_slli_epi16(v, K);
  }
  template <int K>
  static R srli16(R v) {
    return _mm256_srli_epi16(v, K);
  }
  template <int K>
  static R srli32(R v) {
    return _mm256_srli_epi32(v, K);
  }
  // Nothing crosses the middle of the register: for K = 4, lane 0 gets bytes 4 to 15 of lo's lane
  // 0, then bytes 0 to 3 of hi's lane 0. This joins neighbouring chunks only when load2 or load3
  // has dealt them to the same lane of successive registers.
  template <int K>
  static R alignr(R hi, R lo) {
    return _mm256_alignr_epi8(hi, lo, K);
  }
  template <int K>
  static R bsrli(R v) {
    return _mm256_bsrli_epi128(v, K);
  }
  static R adds_u8(R a, R b) { return _mm256_adds_epu8(a, b); }
  static R subs_u8(R a, R b) { return _mm256_subs_epu8(a, b); }
  static R unpacklo16(R a, R b) { return _mm256_unpacklo_epi16(a, b); }
  static R unpackhi16(R a, R b) { return _mm256_unpackhi_epi16(a, b); }
  // Quotient and sum are rounded separately, so a reciprocal or a fused operation in their place
  // could change results. With v = 7, d = 2 and o = 0.5 the lane is 3.5 + 0.5 = 4.
  static R scaled_byte(R v, float d, float o) {
    // max(x, 0) gives 0 for NaN (the second operand).
    const __m256 x = _mm256_add_ps(_mm256_div_ps(_mm256_cvtepi32_ps(v), _mm256_set1_ps(d)), _mm256_set1_ps(o));
    return _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(x, _mm256_setzero_ps()), _mm256_set1_ps(255.0f)));
  }
  static R unpacklo8(R a, R b) { return _mm256_unpacklo_epi8(a, b); }
  static R unpackhi8(R a, R b) { return _mm256_unpackhi_epi8(a, b); }
  // Words are read as signed: 300 becomes 255, but 0x8000 counts as negative and becomes 0. The
  // eight-byte quarters of a and b alternate in the result, which undoes unpacklo8 and unpackhi8
  // without a permute.
  static R packus16(R a, R b) { return _mm256_packus_epi16(a, b); }
  static R packus32(R a, R b) { return _mm256_packus_epi32(a, b); }
  static R madd16(R a, R b) { return _mm256_madd_epi16(a, b); }
  static R mullo16(R a, R b) { return _mm256_mullo_epi16(a, b); }
  static R min_u16(R a, R b) { return _mm256_min_epu16(a, b); }
  static R add16(R a, R b) { return _mm256_add_epi16(a, b); }
  static R sub16(R a, R b) { return _mm256_sub_epi16(a, b); }
  static R add32(R a, R b) { return _mm256_add_epi32(a, b); }
  static R i32_to_f32_div(R v, float d) {
    return _mm256_castps_si256(_mm256_div_ps(_mm256_cvtepi32_ps(v), _mm256_set1_ps(d)));
  }
  template <int K>
  static R slli32(R v) {
    return _mm256_slli_epi32(v, K);
  }
  template <int K>
  static R srai32(R v) {
    return _mm256_srai_epi32(v, K);
  }
  static R packs32(R a, R b) { return _mm256_packs_epi32(a, b); }
  static R blend16_odd(R a, R b) { return _mm256_blend_epi16(a, b, 0xAA); }
  // The intrinsic takes the high half first, so p[1] is passed before p[0] to put p[0] into lane
  // 0.
  static R load_lanes(const std::uint8_t* const* p, std::size_t off) {
    return _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p[1] + off),
                               reinterpret_cast<const __m128i*>(p[0] + off));
  }
  // Reads just the eight bytes of v[0] and v[1]; the permute can cross lanes, so it reaches lane 1
  // with dword 1.
  static R splat_lanes(const std::uint32_t* v) {
    const __m128i two = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v));
    return _mm256_permutevar8x32_epi32(_mm256_zextsi128_si256(two), _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1));
  }
  // Closes the gap left by dword 3, then writes 16 and 8 bytes, 24 in all. The two 7s at the end
  // of the index are filler that is not stored.
  static void store12(std::uint8_t* p, R v) {
    const R packed = _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(packed));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 16), _mm256_extracti128_si256(packed, 1));
  }
  // Two registers of chunks 0-1 and 2-3 to lanes (0, 2) and (1, 3), and back.
  static void load2(const std::uint8_t* p, R& a, R& b) {
    const R y0 = load(p);
    const R y1 = load(p + 32);
    a = _mm256_permute2x128_si256(y0, y1, 0x20);
    b = _mm256_permute2x128_si256(y0, y1, 0x31);
  }
  static void store2(std::uint8_t* p, R a, R b) {
    store(p, _mm256_permute2x128_si256(a, b, 0x20));
    store(p + 32, _mm256_permute2x128_si256(a, b, 0x31));
  }
  // Each hex digit of the permute constant picks a lane, 0 and 1 from the first source, 2 and 3
  // from the second, and the low digit fills lane 0. So 0x30 on chunks (0, 1) and (2, 3) gives (0,
  // 3).
  static void load3(const std::uint8_t* p, R& a, R& b, R& c) {
    const R y0 = load(p);
    const R y1 = load(p + 32);
    const R y2 = load(p + 64);
    a = _mm256_permute2x128_si256(y0, y1, 0x30);  // bytes 0-15 and 48-63
    b = _mm256_permute2x128_si256(y0, y2, 0x21);  // 16-31 and 64-79
    c = _mm256_permute2x128_si256(y1, y2, 0x30);  // 32-47 and 80-95
  }
  // Inverse of load3: a = (0, 3), b = (1, 4) and c = (2, 5) go out as chunks 0 1, 2 3 and 4 5. The
  // middle store names c first because chunk 2 precedes chunk 3.
  static void store3(std::uint8_t* p, R a, R b, R c) {
    store(p, _mm256_permute2x128_si256(a, b, 0x20));
    store(p + 32, _mm256_permute2x128_si256(c, a, 0x30));
    store(p + 64, _mm256_permute2x128_si256(b, c, 0x31));
  }
  static void store4(std::uint8_t* p, R a, R b, R c, R d) {
    store(p, _mm256_permute2x128_si256(a, b, 0x20));
    store(p + 32, _mm256_permute2x128_si256(c, d, 0x20));
    store(p + 64, _mm256_permute2x128_si256(a, b, 0x31));
    store(p + 96, _mm256_permute2x128_si256(c, d, 0x31));
  }
  // The compositing rows' operations (see byte_lanes_128.hpp).
  using Count = __m128i;
  static Count shift_count(int k) { return _mm_cvtsi32_si128(k); }
  static R mulhi_u16(R a, R b) { return _mm256_mulhi_epu16(a, b); }
  static R adds_u16(R a, R b) { return _mm256_adds_epu16(a, b); }
  static R subs_u16(R a, R b) { return _mm256_subs_epu16(a, b); }
  static R sll16(R v, Count k) { return _mm256_sll_epi16(v, k); }
  static R srl16(R v, Count k) { return _mm256_srl_epi16(v, k); }
  static R mask_gt16(R a, R t, R v) { return _mm256_and_si256(_mm256_cmpgt_epi16(a, t), v); }
  static R select16_zero(R a, R b, R m) {
    return _mm256_blendv_epi8(a, b, _mm256_cmpeq_epi16(m, _mm256_setzero_si256()));
  }
  static R sub32(R a, R b) { return _mm256_sub_epi32(a, b); }
  // A true comparison is -1 in its lane, so subtracting it adds 1, and adding it in dec32_gt takes
  // 1 away; the other lanes keep q.
  static R inc32_gt(R q, R a, R b) { return _mm256_sub_epi32(q, _mm256_cmpgt_epi32(a, b)); }
  static R dec32_gt(R q, R a, R b) { return _mm256_add_epi32(q, _mm256_cmpgt_epi32(a, b)); }
  static R trunc_scaled32(R v, float m) {
    return _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(v), _mm256_set1_ps(m)));
  }
  static R widen_lo_u8_u16(R v) { return _mm256_cvtepu8_epi16(_mm256_castsi256_si128(v)); }
  static R widen_hi_u8_u16(R v) { return _mm256_cvtepu8_epi16(_mm256_extracti128_si256(v, 1)); }
  // The pack leaves the quarters as lo, hi, lo, hi; 0xD8 picks quarters 0, 2, 1, 3 and so puts all
  // of lo before hi.
  static R narrow2_u16_u8(R lo, R hi) { return _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xD8); }
  static R load_widen(const std::uint8_t* p) { return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }
  static void load_widen2(const std::uint8_t* p, R& lo, R& hi) {
    lo = load_widen(p);
    hi = load_widen(p + 16);
  }
  // The 16 bytes of a half piece (16 h to 16 h + 15 of the W C bytes) have
  // their weights in pixels 16 h / C to (16 h + 15) / C, all below 16 when
  // h < C and all from 16 on otherwise: one 16-byte shuffle of that half of
  // m (the shuffle reads the low four bits of each index).
  template <std::size_t C, std::size_t J>
  static void spread_u8_u16(R m, const std::uint8_t* idx, R& lo, R& hi) {
    // For C = 3 the half pieces h = 0 to 5 split at h = 3. Piece J = 1 takes bytes 32 to 47 from
    // pixels 10 to 15 in the low half, and bytes 48 to 63 from pixels 16 to 21 in the high half,
    // where index 16 reads byte 0.
    const auto half = [&](std::size_t h) {
      return h < C ? _mm256_castsi256_si128(m) : _mm256_extracti128_si256(m, 1);
    };
    const __m128i w0 = _mm_shuffle_epi8(half(2 * J), _mm_loadu_si128(reinterpret_cast<const __m128i*>(idx)));
    const __m128i w1 = _mm_shuffle_epi8(half(2 * J + 1), _mm_loadu_si128(reinterpret_cast<const __m128i*>(idx + 16)));
    lo = _mm256_cvtepu8_epi16(w0);
    hi = _mm256_cvtepu8_epi16(w1);
  }
  // The zeroed buffer lets the load read only n bytes of p. n must not exceed 32, the buffer's
  // size.
  static R load_n(const std::uint8_t* p, std::size_t n) {
    alignas(32) std::uint8_t t[32] = {};
    std::memcpy(t, p, n);
    return load(t);
  }
  static void store_n(std::uint8_t* p, R v, std::size_t n) {
    alignas(32) std::uint8_t t[32];
    store(t, v);
    std::memcpy(p, t, n);
  }
  // Dword permutes put each group of 12 bytes at the start of a half.
  static void load12_4(const std::uint8_t* p, R& a, R& b, R& c, R& d) {
    const R x0 = load(p);
    const R x1 = load(p + 32);
    const R x2 = load(p + 64);
    a = _mm256_permutevar8x32_epi32(x0, _mm256_setr_epi32(0, 1, 2, 0, 3, 4, 5, 0));
    // Group 2 straddles two loads: dwords 6 and 7 of x0, then dword 0 of x1. Mask 0x74 takes
    // places 2, 4, 5 and 6 from x1, which gives dwords 6 7 8 and 9 10 11 of the input.
    b = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(x0, _mm256_setr_epi32(6, 7, 0, 0, 0, 0, 0, 0)),
                           _mm256_permutevar8x32_epi32(x1, _mm256_setr_epi32(0, 0, 0, 0, 1, 2, 3, 0)), 0x74);
    c = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(x1, _mm256_setr_epi32(4, 5, 6, 0, 7, 0, 0, 0)),
                           _mm256_permutevar8x32_epi32(x2, _mm256_setr_epi32(0, 0, 0, 0, 0, 0, 1, 0)), 0x60);
    d = _mm256_permutevar8x32_epi32(x2, _mm256_setr_epi32(2, 3, 4, 0, 5, 6, 7, 0));
  }
  // The three valid dwords of each half (0-2 and 4-6) packed by dword
  // permutes.
  static void store12_4(std::uint8_t* p, R a, R b, R c, R d) {
    // The 24 valid dwords go out as 6 of a and 2 of b, 4 of b and 4 of c, 2 of c and 6 of d. The
    // blend masks mark the places filled from the later register.
    store(p, _mm256_blend_epi32(_mm256_permutevar8x32_epi32(a, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 0, 0)),
                                _mm256_permutevar8x32_epi32(b, _mm256_setr_epi32(0, 0, 0, 0, 0, 0, 0, 1)), 0xC0));
    store(p + 32, _mm256_blend_epi32(_mm256_permutevar8x32_epi32(b, _mm256_setr_epi32(2, 4, 5, 6, 0, 0, 0, 0)),
                                     _mm256_permutevar8x32_epi32(c, _mm256_setr_epi32(0, 0, 0, 0, 0, 1, 2, 4)), 0xF0));
    store(p + 64, _mm256_blend_epi32(_mm256_permutevar8x32_epi32(c, _mm256_setr_epi32(5, 6, 0, 0, 0, 0, 0, 0)),
                                     _mm256_permutevar8x32_epi32(d, _mm256_setr_epi32(0, 0, 0, 1, 2, 4, 5, 6)), 0xFC));
  }
  static R load_widen32(const std::uint8_t* p) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  }
  // The packs work within each half: the dword permute restores the order.
  static R narrow4_u32_u8(R a, R b, R c, R d) {
    const R bytes = _mm256_packus_epi16(_mm256_packus_epi32(a, b), _mm256_packus_epi32(c, d));
    return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  }
  using Factor = __m256;
  static Factor factor(float f) { return _mm256_set1_ps(f); }
  static R fused_byte(R x, R y, Factor f) {
    // For byte values y − x is exact, so the fused step makes the only rounding before the
    // truncation. With x = 0, y = 255 and f = 0.5 the lane is 127.5 and gives 127.
    const __m256 fx = _mm256_cvtepi32_ps(x);
    const __m256 v = _mm256_fmadd_ps(f, _mm256_sub_ps(_mm256_cvtepi32_ps(y), fx), fx);
    // max(v, 0) gives its second operand, 0, for a NaN lane.
    return _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(255.0f)));
  }
};

}  // namespace
}  // namespace mavrel::support
