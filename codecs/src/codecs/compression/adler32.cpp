#include "codecs/compression/adler32.hpp"

#include <algorithm>

#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include <emmintrin.h>
#endif

namespace mavrel::codecs::compression {

namespace {

constexpr std::uint32_t kModulus = 65521;

// Sums one run of at most ADLER32_RUN bytes into (a, b) without reducing.
// On entry a and b are already reduced, so neither sum can overflow.
inline void sum_run(std::uint32_t& a_io, std::uint32_t& b_io, const std::uint8_t* p, std::size_t n) {
  std::uint32_t a = a_io;
  std::uint32_t b = b_io;
#if MAVREL_X86_64
  // Blocks of 16 bytes: a grows by the byte sum, b by 16 times the a of the
  // block's start plus the bytes weighted 16, 15, ..., 1. The prefix of a is
  // kept as the sum of the block sums seen so far and multiplied at the end.
  if (n >= 16) {
    const std::size_t blocks = n / 16;
    const __m128i zero = _mm_setzero_si128();
    const __m128i weights_lo = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
    const __m128i weights_hi = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
    __m128i v_sum = zero;     // byte sums (two 64-bit lanes)
    __m128i v_prefix = zero;  // sum over blocks of the byte sums before each block
    __m128i v_weighted = zero;
    for (std::size_t i = 0; i < blocks; ++i) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      v_prefix = _mm_add_epi32(v_prefix, v_sum);
      v_sum = _mm_add_epi32(v_sum, _mm_sad_epu8(bytes, zero));
      const __m128i lo = _mm_unpacklo_epi8(bytes, zero);
      const __m128i hi = _mm_unpackhi_epi8(bytes, zero);
      v_weighted = _mm_add_epi32(v_weighted, _mm_madd_epi16(lo, weights_lo));
      v_weighted = _mm_add_epi32(v_weighted, _mm_madd_epi16(hi, weights_hi));
    }
    alignas(16) std::uint32_t s[4], pre[4], w[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(s), v_sum);
    _mm_store_si128(reinterpret_cast<__m128i*>(pre), v_prefix);
    _mm_store_si128(reinterpret_cast<__m128i*>(w), v_weighted);
    const std::uint64_t byte_sum = std::uint64_t{s[0]} + s[2];
    const std::uint64_t prefix = std::uint64_t{pre[0]} + pre[2];
    const std::uint64_t weighted = std::uint64_t{w[0]} + w[1] + w[2] + w[3];
    const std::uint64_t b64 = b + std::uint64_t{blocks} * 16 * a + 16 * prefix + weighted;
    a = static_cast<std::uint32_t>((a + byte_sum) % kModulus);
    b = static_cast<std::uint32_t>(b64 % kModulus);
    p += blocks * 16;
    n -= blocks * 16;
  }
#endif
  for (std::size_t i = 0; i < n; ++i) {
    a += p[i];
    b += a;
  }
  a_io = a;
  b_io = b;
}

}  // namespace

std::uint32_t adler32_update(std::uint32_t adler, std::span<const std::uint8_t> data) {
  std::uint32_t a = adler & 0xFFFF;
  std::uint32_t b = adler >> 16;
  const std::uint8_t* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const std::size_t n = std::min(left, ADLER32_RUN);
    sum_run(a, b, p, n);
    a %= kModulus;
    b %= kModulus;
    p += n;
    left -= n;
  }
  return (b << 16) | a;
}

CodecResult<std::uint32_t> adler32_with_checkpoints(std::span<const std::uint8_t> data,
                                                    LimitsController* controller) {
  std::uint32_t adler = 1;
  for (std::size_t at = 0; at < data.size(); at += ADLER32_RUN) {
    MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
    adler = adler32_update(adler, data.subspan(at, std::min(ADLER32_RUN, data.size() - at)));
  }
  MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  return adler;
}

}  // namespace mavrel::codecs::compression
