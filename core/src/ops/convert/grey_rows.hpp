#pragma once
// Row kernels of the weighted grey: out[i] = (c + 19595 R + 38470 G + 7471 B)
// >> 16 of the first three bytes of every `stride`-byte pixel (3 or 4).
//
// A scalar reference and an AVX2 twin with the same bytes (the vector sums
// are exact in 32-bit lanes), chosen once per process when the CPU has AVX2.
#include <cstddef>
#include <cstdint>

namespace mavrel::ops::convert {

using GreyRow = void (*)(const std::uint8_t* src, std::uint8_t* out, std::size_t n, std::uint32_t c);

template <std::size_t stride>
void grey_row_scalar(const std::uint8_t* src, std::uint8_t* out, std::size_t n, std::uint32_t c) {
  for (std::size_t x = 0; x < n; ++x, src += stride) {
    out[x] = static_cast<std::uint8_t>((c + 19595u * src[0] + 38470u * src[1] + 7471u * src[2]) >> 16);
  }
}

void grey_row_rgb_avx2(const std::uint8_t* src, std::uint8_t* out, std::size_t n, std::uint32_t c);
void grey_row_rgba_avx2(const std::uint8_t* src, std::uint8_t* out, std::size_t n, std::uint32_t c);

bool has_avx2_grey_rows();

// The kernel for `stride` (3 or 4) on this CPU.
GreyRow grey_row(std::size_t stride);

}  // namespace mavrel::ops::convert
