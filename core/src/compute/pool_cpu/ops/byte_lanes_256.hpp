#pragma once
// Byte lanes of one vector width: the AVX2 lanes.
// See byte_lanes_128.hpp for the interface the three widths share. Include it
// inside the width's MAVREL_BEGIN_TARGET(...) region, after every other
// header.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace mavrel::compute::pool_cpu {
namespace {
struct Lanes256 {
  using R = __m256i;
  static constexpr std::size_t W = 32;
  static R load(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void store(std::uint8_t* p, R v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static R bcast16(const std::uint8_t* p) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  static R set1(std::uint8_t v) { return _mm256_set1_epi8(static_cast<char>(v)); }
  static R zero() { return _mm256_setzero_si256(); }
  static R shuffle(R t, R idx) { return _mm256_shuffle_epi8(t, idx); }
  static R select(R a, R b, R m) { return _mm256_blendv_epi8(a, b, m); }
  static R and_(R a, R b) { return _mm256_and_si256(a, b); }
  static R or_(R a, R b) { return _mm256_or_si256(a, b); }
  template <int K>
  static R slli16(R v) {
    return _mm256_slli_epi16(v, K);
  }
  static void load3(const std::uint8_t* p, R& a, R& b, R& c) {
    const R y0 = load(p);
    const R y1 = load(p + 32);
    const R y2 = load(p + 64);
    a = _mm256_permute2x128_si256(y0, y1, 0x30);  // bytes 0-15 and 48-63
    b = _mm256_permute2x128_si256(y0, y2, 0x21);  // 16-31 and 64-79
    c = _mm256_permute2x128_si256(y1, y2, 0x30);  // 32-47 and 80-95
  }
  static void store3(std::uint8_t* p, R a, R b, R c) {
    store(p, _mm256_permute2x128_si256(a, b, 0x20));
    store(p + 32, _mm256_permute2x128_si256(c, a, 0x30));
    store(p + 64, _mm256_permute2x128_si256(b, c, 0x31));
  }
};

}  // namespace
}  // namespace mavrel::compute::pool_cpu
