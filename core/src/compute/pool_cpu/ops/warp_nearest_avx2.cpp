// The AVX2 twins of the nearest warps: eight 32-bit points or four double
// points a step.
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compute/pool_cpu/ops/warp_nearest.hpp"

// Supplies the eight-lane integer operations that the shared fixed-point walk is instantiated
// with, and hands the map walk its double lanes. The implementation headers are included inside
// the target region so that their templates are compiled with AVX2 enabled.
MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_AVX2)
#include "compute/pool_cpu/ops/warp_nearest_impl.hpp"
#include "support/double_lanes_256.hpp"

namespace mavrel::compute::pool_cpu::warp_nearest {
namespace {

struct I256 {
  using R = __m256i;
  static constexpr std::size_t N = 8;
  // The aligned load needs p on a 32-byte boundary.
  static R from(const std::int32_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
  static R add(R a, R b) { return _mm256_add_epi32(a, b); }
  static R set1(std::int32_t v) { return _mm256_set1_epi32(v); }
  // Bit i of the result is set when lane i is inside. The limits are inclusive 16.16 values: for a
  // width of 100, lim_x has to be 6553599, since 6553600 already shifts down to column 100.
  static unsigned inside(R x, R y, std::int32_t lim_x, std::int32_t lim_y) {
    const __m256i minus = _mm256_set1_epi32(-1);
    const __m256i ge = _mm256_and_si256(_mm256_cmpgt_epi32(x, minus), _mm256_cmpgt_epi32(y, minus));
    const __m256i over = _mm256_or_si256(_mm256_cmpgt_epi32(x, _mm256_set1_epi32(lim_x)),
                                         _mm256_cmpgt_epi32(y, _mm256_set1_epi32(lim_y)));
    return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_andnot_si256(over, ge))));
  }
  // Byte offsets of the pixels under the points: x = 163840 (2.5), y = 65536 (1.0), w = 10 and P =
  // 3 give (1 * 10 + 2) * 3 = 36. Products keep their low 32 bits, so offsets must fit a lane, and
  // out must be 32-byte aligned.
  template <std::size_t P>
  static void offsets(R x, R y, std::int32_t w, std::int32_t* out) {
    const __m256i o =
        _mm256_add_epi32(_mm256_mullo_epi32(_mm256_srai_epi32(y, 16), _mm256_set1_epi32(w)), _mm256_srai_epi32(x, 16));
    _mm256_store_si256(reinterpret_cast<__m256i*>(out),
                       _mm256_mullo_epi32(o, _mm256_set1_epi32(static_cast<std::int32_t>(P))));
  }
};

}  // namespace
}  // namespace mavrel::compute::pool_cpu::warp_nearest

#include "compute/pool_cpu/ops/warp_nearest_vector.hpp"

namespace mavrel::compute::pool_cpu::warp_nearest {

void fixed_row_avx2(const Source& s, const FixedWalk& k, const std::uint8_t* fill, std::uint8_t* row,
                    std::size_t x_begin, std::size_t x_end) {
  fixed_walk<I256>(s, k, fill, row, x_begin, x_end);
}

void map_row_avx2(const Source& s, const MapWalk& walk, const std::uint8_t* fill, std::uint8_t* row,
                  std::size_t x_begin, std::size_t x_end) {
  map_walk<Lanes256d>(s, walk, fill, row, x_begin, x_end);
}

}  // namespace mavrel::compute::pool_cpu::warp_nearest
MAVREL_END_TARGET
#endif
