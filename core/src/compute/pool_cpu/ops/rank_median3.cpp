// The scalar reference of the 3 x 3 byte median's bands, and the twin table.
#include "compute/pool_cpu/ops/rank_median3.hpp"

#include <algorithm>

namespace mavrel::compute::pool_cpu {

void median3_band_scalar(const MedianFrame& f, std::size_t y0, std::size_t y1) {
  const std::size_t c = f.channels;
  const std::size_t row_len = f.width * c;
  for (std::size_t y = y0; y < y1; ++y) {
    // Testing y == 0 first keeps the unsigned y - 1 from wrapping. An image one row high gives the
    // same row three times.
    const std::uint8_t* rows[3] = {f.src + (y == 0 ? 0 : y - 1) * row_len, f.src + y * row_len,
                                   f.src + std::min(y + 1, f.height - 1) * row_len};
    std::uint8_t* d = f.out + y * row_len;
    for (std::size_t x = 0; x < f.width; ++x) {
      const std::size_t cols[3] = {x == 0 ? 0 : x - 1, x, std::min(x + 1, f.width - 1)};
      for (std::size_t ch = 0; ch < c; ++ch) {
        std::uint8_t v[9];
        std::size_t n = 0;
        for (const std::uint8_t* r : rows) {
          // Stepping by whole pixels keeps each channel's nine samples apart from the other
          // channels.
          for (const std::size_t col : cols) v[n++] = r[col * c + ch];
        }
        // Four of the nine values lie on either side of index 4. The call reorders v, which is
        // gathered afresh for each sample.
        std::nth_element(v, v + 4, v + 9);
        d[x * c + ch] = v[4];
      }
    }
  }
}

const support::Twins<Median3Band>& median3_band_twins() {
  // Without MAVREL_X86_64 the table names the scalar band alone.
  static const support::Twins<Median3Band> twins{
      .scalar = median3_band_scalar,
#if MAVREL_X86_64
      .sse2 = median3_band_sse2,
      .avx2 = median3_band_avx2,
#endif
  };
  return twins;
}

}  // namespace mavrel::compute::pool_cpu
