// The choice between the scalar grey rows and their AVX2 twins.
#include "ops/convert/grey_rows.hpp"

#include "support/simd_targets.hpp"

namespace mavrel::ops::convert {

bool has_avx2_grey_rows() { return support::tier_at_least(support::SimdTier::Avx2); }

GreyRow grey_row(std::size_t stride) {
  static const bool avx2 = has_avx2_grey_rows();
  if (stride == 4) return avx2 ? grey_row_rgba_avx2 : grey_row_scalar<4>;
  return avx2 ? grey_row_rgb_avx2 : grey_row_scalar<3>;
}

}  // namespace mavrel::ops::convert
