// The 128-bit twins of the nearest warps: four 32-bit points or two double
// points a step (the fused steps of the double walk formed exactly without a
// fused instruction).
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compute/pool_cpu/ops/warp_nearest.hpp"

// Samples a row segment by nearest pixel in 128-bit registers. I128 supplies the integer steps of
// the fixed walk and Lanes128d the double arithmetic of the map walk. The shared templates drive
// both and finish the last pixels with scalar code.
MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_SSE41)
#include "compute/pool_cpu/ops/warp_nearest_impl.hpp"
#include "support/double_lanes_128.hpp"

namespace mavrel::compute::pool_cpu::warp_nearest {
namespace {

struct I128 {
  using R = __m128i;
  static constexpr std::size_t N = 4;
  static R from(const std::int32_t* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); }
  static R add(R a, R b) { return _mm_add_epi32(a, b); }
  static R set1(std::int32_t v) { return _mm_set1_epi32(v); }
  static unsigned inside(R x, R y, std::int32_t lim_x, std::int32_t lim_y) {
    const __m128i minus = _mm_set1_epi32(-1);
    const __m128i ge = _mm_and_si128(_mm_cmpgt_epi32(x, minus), _mm_cmpgt_epi32(y, minus));
    // SSE has no packed integer less-or-equal, so the lanes past a limit are found here and
    // removed from ge below.
    const __m128i over =
        _mm_or_si128(_mm_cmpgt_epi32(x, _mm_set1_epi32(lim_x)), _mm_cmpgt_epi32(y, _mm_set1_epi32(lim_y)));
    // andnot inverts its first operand, so over must come first; movemask then gathers the lanes'
    // sign bits into bits 0 to 3.
    return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_andnot_si128(over, ge))));
  }
  template <std::size_t P>
  static void offsets(R x, R y, std::int32_t w, std::int32_t* out) {
    // With w = 10, x = 163840 (2.5) and y = 65536 (1.0) this gives 1 × 10 + 2 = 12, or byte 36 for
    // P = 3.
    const __m128i o = _mm_add_epi32(_mm_mullo_epi32(_mm_srai_epi32(y, 16), _mm_set1_epi32(w)), _mm_srai_epi32(x, 16));
    _mm_store_si128(reinterpret_cast<__m128i*>(out), _mm_mullo_epi32(o, _mm_set1_epi32(static_cast<std::int32_t>(P))));
  }
};

}  // namespace
}  // namespace mavrel::compute::pool_cpu::warp_nearest

#include "compute/pool_cpu/ops/warp_nearest_vector.hpp"

namespace mavrel::compute::pool_cpu::warp_nearest {

void fixed_row_sse41(const Source& s, const FixedWalk& k, const std::uint8_t* fill, std::uint8_t* row,
                     std::size_t x_begin, std::size_t x_end) {
  // Eleven pixels make two groups of four and three scalar ones; if a point could leave 32 bits,
  // the whole segment is scalar.
  fixed_walk<I128>(s, k, fill, row, x_begin, x_end);
}

void map_row_sse41(const Source& s, const MapWalk& walk, const std::uint8_t* fill, std::uint8_t* row,
                   std::size_t x_begin, std::size_t x_end) {
  map_walk<Lanes128d>(s, walk, fill, row, x_begin, x_end);
}

}  // namespace mavrel::compute::pool_cpu::warp_nearest
MAVREL_END_TARGET
#endif
