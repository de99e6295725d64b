// The scalar reference of the float rank filter's bands, and the twin table.
#include "compute/pool_cpu/ops/rank_float.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace mavrel::compute::pool_cpu {
namespace {

// A key whose unsigned order is the IEEE total order of the float's bits.
std::uint32_t total_order_key(std::uint32_t b) { return (b & 0x80000000u) != 0 ? ~b : b | 0x80000000u; }

}  // namespace

void float_rank_band_scalar(const FloatRankFrame& f, std::size_t y0, std::size_t y1) {
  const auto w = static_cast<std::int64_t>(f.width);
  const auto h = static_cast<std::int64_t>(f.height);
  const auto r = static_cast<std::int64_t>(f.size / 2);
  std::vector<float> v(f.size * f.size);
  std::vector<std::uint32_t> keys(f.size * f.size);
  for (std::size_t yy = y0; yy < y1; ++yy) {
    const auto y = static_cast<std::int64_t>(yy);
    for (std::int64_t x = 0; x < w; ++x) {
      std::size_t n = 0;
      for (std::int64_t dy = -r; dy <= r; ++dy) {
        // Clamping repeats edge rows: with h = 4, size 5 and y = 0, offsets -2 to 2 read rows 0,
        // 0, 0, 1, 2, so row 0 counts three times.
        const std::int64_t row = std::clamp<std::int64_t>(y + dy, 0, h - 1);
        for (std::int64_t dx = -r; dx <= r; ++dx) {
          const std::int64_t col = std::clamp<std::int64_t>(x + dx, 0, w - 1);
          std::memcpy(&v[n++], f.src + 4 * static_cast<std::size_t>(row * w + col), 4);
        }
      }
      std::uint32_t bits;
      // Side 1 lands here too: n is 1, the loop does not run and the sample's bits pass through.
      if (f.size <= 3) {
        // Insertion by `<`: a comparison with NaN is false, so NaNs keep
        // their positions.
        for (std::size_t i = 1; i < n; ++i) {
          const float x0 = v[i];
          std::size_t j = i;
          // Strict `<` stops at an equal value, so -0 and +0 stay as gathered; 3, NaN, 1 is left
          // untouched, since 1 < NaN is false.
          while (j > 0 && x0 < v[j - 1]) {
            v[j] = v[j - 1];
            --j;
          }
          v[j] = x0;
        }
        bits = std::bit_cast<std::uint32_t>(v[f.rank]);
      } else {
        // Negative floats have all their bits flipped, so larger magnitudes sort lower: -0 becomes
        // 0x7FFFFFFF, just below +0 at 0x80000000.
        for (std::size_t i = 0; i < n; ++i) keys[i] = total_order_key(std::bit_cast<std::uint32_t>(v[i]));
        std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(f.rank), keys.end());
        const std::uint32_t k = keys[f.rank];
        // Undoes total_order_key: a set top bit marks a key made from a clear sign bit, so
        // 0x7FFFFFFF turns back into 0x80000000, the bits of -0.
        bits = (k & 0x80000000u) != 0 ? k & 0x7FFFFFFFu : ~k;
      }
      std::memcpy(f.out + 4 * (yy * f.width + static_cast<std::size_t>(x)), &bits, 4);
    }
  }
}

const support::Twins<FloatRankBand>& float_rank_band_twins() {
  // Initialised on the first call, and only once even when several threads reach it together.
  static const support::Twins<FloatRankBand> twins{
      .scalar = float_rank_band_scalar,
#if MAVREL_X86_64
      .sse41 = float_rank_band_sse41,
      .avx2 = float_rank_band_avx2,
      .avx512 = float_rank_band_avx512,
#endif
  };
  return twins;
}

}  // namespace mavrel::compute::pool_cpu
