// The scalar reference of the exact 5 × 5 convolutions, and the twin table.
#include "compute/pool_cpu/ops/filter_exact.hpp"

#include <cstring>

namespace mavrel::compute::pool_cpu {

// Computes each interior sample directly from its 25-sample window, and hands out the table that
// pairs this version with the vector ones. A row is first copied whole and its interior then
// overwritten, which is how the frame keeps its source samples. No state passes from one row to
// the next.
void exact5_band_scalar(const Exact5Frame& f, std::size_t y0, std::size_t y1) {
  static constexpr std::uint32_t BINOMIAL[5] = {1, 4, 6, 4, 1};
  const std::size_t c = f.channels;
  const std::size_t row_len = f.width * c;
  const bool box = f.kind == Exact5Kind::Box;
  for (std::size_t y = y0; y < y1; ++y) {
    const std::uint8_t* s = f.src + y * row_len;
    std::uint8_t* d = f.out + y * row_len;
    std::memcpy(d, s, row_len);
    // Has to come before the loop: at width 1, row_len - 2 * c would wrap around to a huge
    // unsigned bound.
    if (f.width < 5 || y < 2 || y + 2 >= f.height) continue;
    for (std::size_t i = 2 * c; i < row_len - 2 * c; ++i) {
      std::uint32_t sum = 0;
      for (std::size_t r = 0; r < 5; ++r) {
        const std::uint8_t* row = f.src + (y + r - 2) * row_len + i - 2 * c;
        for (std::size_t k = 0; k < 5; ++k) {
          sum += box ? std::uint32_t{row[k * c]} : BINOMIAL[r] * BINOMIAL[k] * row[k * c];
        }
      }
      // Adding about half the divisor rounds to nearest: a box sum of 37 gives 49 / 25 = 1, and 38
      // gives 50 / 25 = 2.
      d[i] = static_cast<std::uint8_t>(box ? (sum + 12) / 25 : (sum + 128) >> 8);
    }
  }
}

const support::Twins<Exact5Band>& exact5_band_twins() {
  static const support::Twins<Exact5Band> twins{
      .scalar = exact5_band_scalar,
#if MAVREL_X86_64
      .sse2 = exact5_band_sse2,
      .avx2 = exact5_band_avx2,
#endif
  };
  return twins;
}

}  // namespace mavrel::compute::pool_cpu
