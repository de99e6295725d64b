#pragma once
// Span stores of the draw target: n copies of one pixel from a 64-pixel
// block of it. The scalar kernel stores 16-byte pieces, its AVX2 twin 32-byte
// ones; both write the same bytes.
#include <cstddef>
#include <cstdint>

namespace mavrel::compute::pool_cpu::draw {

// Pixels in the pattern block that the stores read (bpp 2, 3 or 4 bytes each).
inline constexpr std::size_t SPAN_BLOCK_PIXELS = 64;

// n copies of the pixel that `block` holds SPAN_BLOCK_PIXELS times, from `dst` on.
void fill_span_scalar(std::uint8_t* dst, const std::uint8_t* block, std::size_t n, std::size_t bpp);
void fill_span_avx2(std::uint8_t* dst, const std::uint8_t* block, std::size_t n, std::size_t bpp);

// Whether the AVX2 twin runs on this processor.
bool span_stores_use_avx2();

}  // namespace mavrel::compute::pool_cpu::draw
