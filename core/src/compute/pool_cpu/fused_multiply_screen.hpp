#pragma once
// The row kernel of a Multiply followed by a Screen with the same operand
// image, run as one pass: out = Screen(Multiply(a, b), b) byte by byte, where
// a is a sample of the image entering the pair and b the operand's sample at
// the same place.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "raster/dynamic.hpp"
#include "support/error.hpp"

namespace mavrel::compute::pool_cpu {

// m = a × b / 255, then 255 - (255 - b) × (255 - m) / 255, divisions rounding
// down (each done as (x × 32897) >> 23, exact for products of two bytes).
constexpr std::uint8_t fused_multiply_screen_byte(std::uint8_t a, std::uint8_t b) {
  const std::uint32_t m = (std::uint32_t{a} * b * 32897u) >> 23;
  const std::uint32_t s = ((255u - b) * (255u - m) * 32897u) >> 23;
  return static_cast<std::uint8_t>(255u - s);
}

// One row: out[i] from a[i] and b[i]; 16 bytes per step, then 4, then single
// bytes, all three giving the same bytes. `a` and `b` hold at least out.size()
// bytes (a broken invariant otherwise).
void fused_multiply_screen_row(std::span<std::uint8_t> out, std::span<const std::uint8_t> a,
                               std::span<const std::uint8_t> b);

// Fills `out`, cut into rows of `row_len` bytes (the last may be shorter),
// always through the pool, one row being the smallest task; row r reads the
// same byte range of `a` and `b`. A row length of 0, or `a` or `b` shorter
// than `out`, is a broken invariant. A failure inside a pool task is returned
// as InternalError.
std::expected<void, CoreError> fused_multiply_screen_rows(std::span<std::uint8_t> out, std::size_t row_len,
                                                          std::span<const std::uint8_t> a,
                                                          std::span<const std::uint8_t> b);

// The pair on whole rasters: `x` the raster entering the pair, `y` the
// operand's pixels. None when they do not pair natively (not one of the four
// 8-bit variants, another variant or another size than `x`); a raster whose
// samples are shorter than its size needs is InternalError `mismatch`. The
// result has x's variant and size; its rows go through
// fused_multiply_screen_rows.
CoreResult<std::optional<raster::DynamicImage>> fused_multiply_screen_image(const raster::DynamicImage& x,
                                                                            const raster::DynamicImage& y,
                                                                            std::string_view mismatch);

}  // namespace mavrel::compute::pool_cpu
