// The AVX-512 twins of the nearest warps: sixteen 32-bit points or eight
// double points a step.
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compute/pool_cpu/ops/warp_nearest.hpp"

MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_AVX512)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include "compute/pool_cpu/ops/warp_nearest_impl.hpp"
#include "support/double_lanes_512.hpp"

namespace mavrel::compute::pool_cpu::warp_nearest {
namespace {

struct I512 {
  using R = __m512i;
  static constexpr std::size_t N = 16;
  // p must be 64-byte aligned, as the walk's arrays are.
  static R from(const std::int32_t* p) { return _mm512_load_si512(p); }
  static R add(R a, R b) { return _mm512_add_epi32(a, b); }
  static R set1(std::int32_t v) { return _mm512_set1_epi32(v); }
  static unsigned inside(R x, R y, std::int32_t lim_x, std::int32_t lim_y) {
    const __m512i minus = _mm512_set1_epi32(-1);
    // The limits are inclusive: a width of 3 gives lim_x = 196607, so x = 196608, the start of
    // column 3, is refused.
    const __mmask16 m = _mm512_cmpgt_epi32_mask(x, minus) & _mm512_cmpgt_epi32_mask(y, minus) &
                        _mm512_cmple_epi32_mask(x, _mm512_set1_epi32(lim_x)) &
                        _mm512_cmple_epi32_mask(y, _mm512_set1_epi32(lim_y));
    return static_cast<unsigned>(m);
  }
  template <std::size_t P>
  static void offsets(R x, R y, std::int32_t w, std::int32_t* out) {
    // Offsets of outside lanes are meaningless; put_group reads only those whose mask bit is set.
    const __m512i o =
        _mm512_add_epi32(_mm512_mullo_epi32(_mm512_srai_epi32(y, 16), _mm512_set1_epi32(w)), _mm512_srai_epi32(x, 16));
    _mm512_store_si512(out, _mm512_mullo_epi32(o, _mm512_set1_epi32(static_cast<std::int32_t>(P))));
  }
};

}  // namespace
}  // namespace mavrel::compute::pool_cpu::warp_nearest

#include "compute/pool_cpu/ops/warp_nearest_vector.hpp"

namespace mavrel::compute::pool_cpu::warp_nearest {

void fixed_row_avx512(const Source& s, const FixedWalk& k, const std::uint8_t* fill, std::uint8_t* row,
                      std::size_t x_begin, std::size_t x_end) {
  fixed_walk<I512>(s, k, fill, row, x_begin, x_end);
}

// walk.origin must not exceed x_begin, since x - origin is unsigned.
void map_row_avx512(const Source& s, const MapWalk& walk, const std::uint8_t* fill, std::uint8_t* row,
                    std::size_t x_begin, std::size_t x_end) {
  map_walk<Lanes512d>(s, walk, fill, row, x_begin, x_end);
}

}  // namespace mavrel::compute::pool_cpu::warp_nearest
MAVREL_END_TARGET
#endif
