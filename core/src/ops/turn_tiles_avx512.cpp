// The AVX-512 twins of the transpose-family moves: four 16-byte tiles side
// by side in the lanes of a 512-bit register.
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ops/turn_tiles.hpp"

MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_AVX512)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include "ops/turn_tiles_impl.hpp"

namespace mavrel::ops::turn {
namespace {

struct V512 {
  using R = __m512i;
  // Four lanes make a tile of 64 output columns for 1-byte pixels. With a height of 100, one such
  // tile is followed by two 16-column V128 tiles and four single pixels per row.
  static constexpr std::uint32_t LANES = 4;
  static R load(const std::uint8_t* p) { return _mm512_loadu_si512(p); }
  static void store(std::uint8_t* p, R v) { _mm512_storeu_si512(p, v); }
  template <int U>
  static R lo(R a, R b) {
    if constexpr (U == 1)
      return _mm512_unpacklo_epi8(a, b);
    else if constexpr (U == 2)
      return _mm512_unpacklo_epi16(a, b);
    else if constexpr (U == 4)
      return _mm512_unpacklo_epi32(a, b);
    else
      return _mm512_unpacklo_epi64(a, b);
  }
  // Takes the upper half of each lane where lo takes the lower, so a lo and hi pair keeps every
  // unit of a and b.
  template <int U>
  static R hi(R a, R b) {
    if constexpr (U == 1)
      return _mm512_unpackhi_epi8(a, b);
    else if constexpr (U == 2)
      return _mm512_unpackhi_epi16(a, b);
    else if constexpr (U == 4)
      return _mm512_unpackhi_epi32(a, b);
    else
      return _mm512_unpackhi_epi64(a, b);
  }
  static R lanes_of(__m128i v) { return _mm512_broadcast_i32x4(v); }
  static R shuffle_bytes(R v, R m) { return _mm512_shuffle_epi8(v, m); }
  // The first 12 bytes of each lane, one after the other (48 bytes).
  static void store3(std::uint8_t* p, R v) {
    // Picks three dwords from each lane and skips dwords 3, 7 and 11; positions 12 to 15 are
    // filler.
    const __m512i order = _mm512_setr_epi32(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 15, 15, 15, 15);
    // The mask enables 12 dwords, 48 bytes, and leaves memory after the sixteenth pixel untouched.
    _mm512_mask_storeu_epi32(p, 0x0FFF, _mm512_permutexvar_epi32(order, v));
  }
  // 16 bytes at p[k] in lane k.
  static R load_lanes(const std::uint8_t* const* p) {
    const auto row = [&](std::uint32_t k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[k])); };
    // The cast leaves the upper half undefined, and the insert then fills it, so no undefined bits
    // reach the result.
    const __m256i lo = _mm256_inserti128_si256(_mm256_castsi128_si256(row(0)), row(1), 1);
    const __m256i hi = _mm256_inserti128_si256(_mm256_castsi128_si256(row(2)), row(3), 1);
    return _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
  }
  // Reversed within each lane, then the four lanes in reverse order.
  template <int P>
  static R reverse(R v) {
    __m512i r;
    if constexpr (P == 1) {
      r = _mm512_shuffle_epi8(
          v, _mm512_broadcast_i32x4(_mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0)));
    } else if constexpr (P == 2) {
      r = _mm512_shuffle_epi8(
          v, _mm512_broadcast_i32x4(_mm_setr_epi8(14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1)));
    } else {
      // This intrinsic takes its control as an enum, so the integer needs a cast.
      r = _mm512_shuffle_epi32(v, static_cast<_MM_PERM_ENUM>(_MM_SHUFFLE(0, 1, 2, 3)));
    }
    // The result's two low lanes come from the first operand and its two high lanes from the
    // second, so r is passed twice. With 4-byte pixels, the lane starting 3 2 1 0 moves last and
    // the one starting 15 14 13 12 moves first.
    return _mm512_shuffle_i64x2(r, r, _MM_SHUFFLE(0, 1, 2, 3));
  }
};

}  // namespace

void turn_rows_avx512(const TurnJob& job, std::uint32_t y0, std::uint32_t y1) { turn_rows<V512>(job, y0, y1); }

// 3-byte pixels take the 128-bit path of mirror_row at this width too, so reverse is needed only
// for 1, 2 and 4 bytes.
void mirror_rows_avx512(const MirrorJob& job, std::uint32_t y0, std::uint32_t y1) { mirror_rows<V512>(job, y0, y1); }

}  // namespace mavrel::ops::turn
MAVREL_END_TARGET
#endif
