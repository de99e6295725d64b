// Scalar reference kernels of the band rows, and the choice between them and
// their AVX2 twins.
#include "raster/band_rows.hpp"

#include "support/simd_targets.hpp"

namespace mavrel::raster {

void interleave_row_scalar(const std::uint8_t* const* planes, std::size_t count, std::uint8_t* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < count; ++k) out[i * count + k] = planes[k][i];
  }
}

void extract_row_scalar(const std::uint8_t* src, std::size_t channels, std::size_t index, std::uint8_t* out,
                        std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = src[i * channels + index];
}

bool has_avx2_band_rows() { return support::tier_at_least(support::SimdTier::Avx2); }

InterleaveRow interleave_row() { return has_avx2_band_rows() ? interleave_row_avx2 : interleave_row_scalar; }
ExtractRow extract_row() { return has_avx2_band_rows() ? extract_row_avx2 : extract_row_scalar; }

}  // namespace mavrel::raster
