// The 256-bit twins of the double-precision passes (resample_passes_impl.hpp
// over support/double_lanes_256.hpp).
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
// Every header the region uses comes first, so that nothing outside our
// own code is compiled for the tier.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ops/resample_passes.hpp"

MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_AVX2)
#include "ops/resample_passes_impl.hpp"
#include "support/double_lanes_256.hpp"

namespace mavrel::ops::resample {

void horizontal_rows_avx2(const HorizontalJob& job, std::size_t begin, std::size_t end) {
  horizontal_rows<Lanes256d>(job, begin, end);
}

void vertical_rows_avx2(const VerticalJob& job, std::size_t begin, std::size_t end) {
  vertical_rows<Lanes256d>(job, begin, end);
}

}  // namespace mavrel::ops::resample
MAVREL_END_TARGET
#endif
