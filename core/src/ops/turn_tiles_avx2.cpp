// The AVX2 twins of the transpose-family moves: two 16-byte tiles side by
// side in the lanes of a 256-bit register.
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ops/turn_tiles.hpp"

// The region opens before the shared templates, so their V256 instantiations are compiled with
// AVX2 enabled. The standard and intrinsic headers come earlier, outside it, and their include
// guards keep the shared file from pulling them in again here.
MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_AVX2)
#include "ops/turn_tiles_impl.hpp"

namespace mavrel::ops::turn {
namespace {

struct V256 {
  using R = __m256i;
  static constexpr std::uint32_t LANES = 2;
  static R load(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void store(std::uint8_t* p, R v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  // Each 128-bit lane interleaves on its own: for U = 4, lanes a0 a1 a2 a3 and b0 b1 b2 b3 give a0
  // b0 a1 b1. Lanes never mix, so each carries its own tile through all rounds.
  template <int U>
  static R lo(R a, R b) {
    if constexpr (U == 1)
      return _mm256_unpacklo_epi8(a, b);
    else if constexpr (U == 2)
      return _mm256_unpacklo_epi16(a, b);
    else if constexpr (U == 4)
      return _mm256_unpacklo_epi32(a, b);
    else
      return _mm256_unpacklo_epi64(a, b);
  }
  template <int U>
  static R hi(R a, R b) {
    if constexpr (U == 1)
      return _mm256_unpackhi_epi8(a, b);
    else if constexpr (U == 2)
      return _mm256_unpackhi_epi16(a, b);
    else if constexpr (U == 4)
      return _mm256_unpackhi_epi32(a, b);
    else
      return _mm256_unpackhi_epi64(a, b);
  }
  // The byte shuffle indexes only within a lane, so both lanes need the same mask.
  static R lanes_of(__m128i v) { return _mm256_broadcastsi128_si256(v); }
  static R shuffle_bytes(R v, R m) { return _mm256_shuffle_epi8(v, m); }
  // The first 12 bytes of each lane, one after the other (24 bytes).
  static void store3(std::uint8_t* p, R v) {
    // Dwords 3 and 7, the zeroed tails of the narrowed lanes, are left out; the two trailing 7s
    // only fill.
    const __m256i packed = _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
    // 16 + 8 bytes end exactly at the eighth pixel; a full 32-byte store would write 8 bytes past
    // the run.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(packed));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 16), _mm256_extracti128_si256(packed, 1));
  }
  // 16 bytes at p[k] in lane k.
  static R load_lanes(const std::uint8_t* const* p) {
    // The intrinsic takes the high half first, hence p[1] before p[0].
    return _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p[1]), reinterpret_cast<const __m128i*>(p[0]));
  }
  // Reversed within each lane, then the lanes exchanged.
  template <int P>
  static R reverse(R v) {
    __m256i r;
    if constexpr (P == 1) {
      r = _mm256_shuffle_epi8(
          v, _mm256_broadcastsi128_si256(_mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0)));
    } else if constexpr (P == 2) {
      r = _mm256_shuffle_epi8(
          v, _mm256_broadcastsi128_si256(_mm_setr_epi8(14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1)));
    } else {
      r = _mm256_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3));
    }
    // With 4-byte pixels 0 to 7, the shuffle leaves 3 2 1 0 7 6 5 4, and exchanging the halves
    // gives 7 6 5 4 3 2 1 0.
    return _mm256_permute4x64_epi64(r, _MM_SHUFFLE(1, 0, 3, 2));
  }
};

}  // namespace

// The range counts output rows, and only those are written.
void turn_rows_avx2(const TurnJob& job, std::uint32_t y0, std::uint32_t y1) { turn_rows<V256>(job, y0, y1); }

void mirror_rows_avx2(const MirrorJob& job, std::uint32_t y0, std::uint32_t y1) { mirror_rows<V256>(job, y0, y1); }

}  // namespace mavrel::ops::turn
MAVREL_END_TARGET
#endif
