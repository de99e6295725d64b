// The 512-bit twins of the double-precision passes (resample_passes_impl.hpp
// over support/double_lanes_512.hpp).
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

MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_AVX512)
// GCC 12's AVX-512 intrinsics pass a deliberately undefined register as the
// unused source of their unmasked forms, which its own -Wmaybe-uninitialized
// flags wherever they are inlined.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "ops/resample_passes_impl.hpp"
#include "support/double_lanes_512.hpp"

namespace mavrel::ops::resample {

void horizontal_rows_avx512(const HorizontalJob& job, std::size_t begin, std::size_t end) {
  horizontal_rows<Lanes512d>(job, begin, end);
}

void vertical_rows_avx512(const VerticalJob& job, std::size_t begin, std::size_t end) {
  vertical_rows<Lanes512d>(job, begin, end);
}

}  // namespace mavrel::ops::resample
MAVREL_END_TARGET
#endif
