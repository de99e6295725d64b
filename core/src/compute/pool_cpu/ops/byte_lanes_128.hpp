#pragma once
// Byte lanes of the three vector widths behind one interface, so that a
// kernel written once as a template over the lanes compiles to its 128-bit,
// AVX2 and AVX-512 twins. Each width has its header
// (this one for 128 bits, SSE4.1 with SSSE3; byte_lanes_256.hpp for AVX2,
// byte_lanes_512.hpp for AVX-512 BW), included
// inside the MAVREL_BEGIN_TARGET(...) region of the width's twin file after
// every other header; everything there has internal linkage, so nothing
// compiled for one tier reaches code that runs on another.
//
// A register is cut into 128-bit lanes (one, two or four); byte shuffles
// work inside each lane, as the hardware's do, so the shuffle patterns of a
// kernel are written once for 16 bytes and repeated in every lane.
//
//   W            bytes per register
//   load/store   unaligned
//   bcast16      16 bytes repeated in every lane
//   shuffle      out[i] = t[idx[i] & 15] of the lane (0 where idx has bit 7)
//   select       b where the byte of m has its top bit set, else a
//   load3/store3 3 W bytes as three registers whose lane j holds bytes
//                [48 j, 48 j + 16), [48 j + 16, 48 j + 32), [48 j + 32, 48 j
//                + 48): one group of 48 bytes per lane
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace mavrel::compute::pool_cpu {
namespace {
struct Lanes128 {
  using R = __m128i;
  static constexpr std::size_t W = 16;
  static R load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void store(std::uint8_t* p, R v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  static R bcast16(const std::uint8_t* p) { return load(p); }
  static R set1(std::uint8_t v) { return _mm_set1_epi8(static_cast<char>(v)); }
  static R zero() { return _mm_setzero_si128(); }
  static R shuffle(R t, R idx) { return _mm_shuffle_epi8(t, idx); }
  static R select(R a, R b, R m) { return _mm_blendv_epi8(a, b, m); }
  static R and_(R a, R b) { return _mm_and_si128(a, b); }
  static R or_(R a, R b) { return _mm_or_si128(a, b); }
  template <int K>
  static R slli16(R v) {
    return _mm_slli_epi16(v, K);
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
};

}  // namespace
}  // namespace mavrel::compute::pool_cpu
