// The 128-bit twins of the layout and alpha rows (SSE4.1 with SSSE3's byte
// shuffle): 16 pixels a step (layout_rows_impl.hpp).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "ops/convert/layout_rows.hpp"
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_SSE41)
#include "support/byte_lanes_128.hpp"
#include "ops/convert/layout_rows_impl.hpp"

namespace mavrel::ops::convert {

void layout_row_sse41(const LayoutJob& job, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  layout_row_lanes<support::Lanes128>(job, in, out, n);
}

void alpha_row_sse41(const AlphaJob& job, const std::uint8_t* in, const std::uint8_t* band, std::uint8_t* out,
                 std::size_t n) {
  alpha_row_lanes<support::Lanes128>(job, in, band, out, n);
}

}  // namespace mavrel::ops::convert
MAVREL_END_TARGET
#endif
