#pragma once
// Span stores of the draw target: n copies of one pixel from a 64-pixel
// block of it. The scalar kernel stores 16-byte pieces, its AVX2 twin 32-byte
// ones; both write the same bytes, and only the span's bytes: a span's last
// piece is stored ending at its last byte, over bytes already written with
// the same values.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mavrel::compute::pool_cpu::draw {

// Pixels in the pattern block that the stores read (1 to 4 bytes each).
inline constexpr std::size_t SPAN_BLOCK_PIXELS = 64;

// n copies of the pixel that `block` holds SPAN_BLOCK_PIXELS times, from `dst` on.
using SpanStore = void (*)(std::uint8_t* dst, const std::uint8_t* block, std::size_t n);

// The stores for 1 to 4 bytes a pixel: the scalar kernel, its AVX2 twin
// (only where the processor has AVX2), and the one this processor runs.
SpanStore span_store_scalar(std::size_t bpp);
SpanStore span_store_avx2(std::size_t bpp);
SpanStore span_store(std::size_t bpp);

void fill_span_scalar(std::uint8_t* dst, const std::uint8_t* block, std::size_t n, std::size_t bpp);
void fill_span_avx2(std::uint8_t* dst, const std::uint8_t* block, std::size_t n, std::size_t bpp);

// Whether the AVX2 twin runs on this processor.
bool span_stores_use_avx2();

// The offset into the block whose bytes continue the pattern at `back`
// bytes before a span's end (a span's length is a whole number of pixels).
template <std::size_t BPP>
constexpr std::size_t tail_offset(std::size_t back) {
  return (BPP - back % BPP) % BPP;
}

// Spans shorter than 16 bytes: two overlapping pieces of 8 or 4 bytes, or
// the bytes one by one.
template <std::size_t BPP>
inline void store_short_span(std::uint8_t* dst, const std::uint8_t* block, std::size_t total) {
  if (total >= 8) {
    std::memcpy(dst, block, 8);
    std::memcpy(dst + total - 8, block + tail_offset<BPP>(8), 8);
  } else if (total >= 4) {
    std::memcpy(dst, block, 4);
    std::memcpy(dst + total - 4, block + tail_offset<BPP>(4), 4);
  } else {
    for (std::size_t i = 0; i < total; ++i) dst[i] = block[i];
  }
}

}  // namespace mavrel::compute::pool_cpu::draw
