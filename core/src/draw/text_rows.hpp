#pragma once
// Row kernels of text compositing: coverage blended into packed 8-bit RGB
// pixels in one ink colour. A scalar reference and an AVX2 twin with the
// same bytes, chosen once per process.
#include <cstddef>
#include <cstdint>

namespace mavrel::draw {

// Pixel i of `rgb` (three bytes) blends each channel c with ink[c] by
// coverage cov[i]: (k × a + d × (255 − a) + 127) / 255, which leaves a pixel
// of coverage 0 as it is and writes the ink exactly at 255.
using CoverageRgbRow = void (*)(std::uint8_t* rgb, const std::uint8_t* cov, std::size_t pixels,
                                const std::uint8_t ink[3]);
void coverage_rgb_row_scalar(std::uint8_t* rgb, const std::uint8_t* cov, std::size_t pixels,
                             const std::uint8_t ink[3]);
void coverage_rgb_row_avx2(std::uint8_t* rgb, const std::uint8_t* cov, std::size_t pixels, const std::uint8_t ink[3]);
CoverageRgbRow coverage_rgb_row();

}  // namespace mavrel::draw
