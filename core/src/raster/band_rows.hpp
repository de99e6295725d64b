#pragma once
// Row kernels of the band operations: interleaving single-band planes into
// pixels, and taking one band out of interleaved pixels.
//
// Each kernel has a scalar reference and an AVX2 twin with the same
// signature and the same bytes (both only move bytes), chosen once per
// process when the CPU has AVX2.
#include <cstddef>
#include <cstdint>

namespace mavrel::raster {

// out[i * count + k] = planes[k][i] for i < n and k < count (2 to 4).
using InterleaveRow = void (*)(const std::uint8_t* const* planes, std::size_t count, std::uint8_t* out,
                               std::size_t n);
void interleave_row_scalar(const std::uint8_t* const* planes, std::size_t count, std::uint8_t* out, std::size_t n);
void interleave_row_avx2(const std::uint8_t* const* planes, std::size_t count, std::uint8_t* out, std::size_t n);
InterleaveRow interleave_row();

// out[i] = src[i * channels + index] for i < n; channels 2 to 4, index below
// channels.
using ExtractRow = void (*)(const std::uint8_t* src, std::size_t channels, std::size_t index, std::uint8_t* out,
                            std::size_t n);
void extract_row_scalar(const std::uint8_t* src, std::size_t channels, std::size_t index, std::uint8_t* out,
                        std::size_t n);
void extract_row_avx2(const std::uint8_t* src, std::size_t channels, std::size_t index, std::uint8_t* out,
                      std::size_t n);
ExtractRow extract_row();

bool has_avx2_band_rows();

}  // namespace mavrel::raster
