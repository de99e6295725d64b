/*
 * Computes the fused multiply-screen of two equally laid out byte rasters in three layers. The
 * image function checks that the operands pair up, sizes a fresh output and passes flat byte spans
 * down; the rows function cuts those spans into pool tasks; the row function does the arithmetic
 * in blocks. Tasks share the spans but write disjoint ranges of the output, so they need no
 * locking.
 */
#include "compute/pool_cpu/fused_multiply_screen.hpp"

#include <algorithm>

#include "compute/pool_cpu/ops/frame.hpp"
#include "raster/buffer.hpp"
#include "support/checked.hpp"
#include "support/invariant.hpp"
#include "support/pool.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

// `N` bytes from position i; a fixed trip count the compiler turns into
// 16-bit-lane vector arithmetic (no division instruction).
template <std::size_t N>
inline void fused_block(std::uint8_t* __restrict out, const std::uint8_t* __restrict a,
                        const std::uint8_t* __restrict b) {
  // The restrict qualifiers promise that out overlaps neither operand, so an in-place call would
  // break this.
  for (std::size_t k = 0; k < N; ++k) out[k] = fused_multiply_screen_byte(a[k], b[k]);
}

}  // namespace

void fused_multiply_screen_row(std::span<std::uint8_t> out, std::span<const std::uint8_t> a,
                               std::span<const std::uint8_t> b) {
  invariant(a.size() >= out.size() && b.size() >= out.size(), "fused multiply-screen row beyond its operands");
  const std::size_t n = out.size();
  std::size_t i = 0;
  // For n = 23 this runs one block of 16, then one of 4, then three single bytes. Writing the test
  // as i + 16 <= n keeps it right for n below 16, where n - 16 would wrap around.
  for (; i + 16 <= n; i += 16) fused_block<16>(out.data() + i, a.data() + i, b.data() + i);
  for (; i + 4 <= n; i += 4) fused_block<4>(out.data() + i, a.data() + i, b.data() + i);
  for (; i < n; ++i) out[i] = fused_multiply_screen_byte(a[i], b[i]);
}

std::expected<void, CoreError> fused_multiply_screen_rows(std::span<std::uint8_t> out, std::size_t row_len,
                                                          std::span<const std::uint8_t> a,
                                                          std::span<const std::uint8_t> b) {
  invariant(row_len > 0, "fused multiply-screen rows of length 0");
  invariant(a.size() >= out.size() && b.size() >= out.size(), "fused multiply-screen operands shorter than the output");
  // Rounds up, so a partial row still gets a task: 10 bytes in rows of 4 make 3 rows, the last
  // with 2 bytes.
  const std::size_t rows = (out.size() + row_len - 1) / row_len;
  return run_range(rows, true, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) {
      const std::size_t start = r * row_len;
      const std::size_t len = std::min(row_len, out.size() - start);
      fused_multiply_screen_row(out.subspan(start, len), a.subspan(start, len), b.subspan(start, len));
    }
  });
}

CoreResult<std::optional<raster::DynamicImage>> fused_multiply_screen_image(const raster::DynamicImage& x,
                                                                            const raster::DynamicImage& y,
                                                                            std::string_view mismatch) {
  // A pair that does not match is reported as an empty optional rather than an error.
  if (!is_8bit(x.tag()) || y.tag() != x.tag() || y.width() != x.width() || y.height() != x.height()) {
    return std::optional<raster::DynamicImage>();
  }
  const std::uint32_t w = x.width();
  const std::uint32_t h = x.height();
  const std::size_t channels = x.channels();
  // Two 32-bit sides cannot overflow 64 bits when multiplied, so only the factor for the channels
  // needs the checked multiplication.
  const auto len64 = support::checked_mul<std::uint64_t>(std::uint64_t{w} * h, channels);
  const std::span<const std::uint8_t> a = x.as_bytes();
  const std::span<const std::uint8_t> b = y.as_bytes();
  if (!len64 || *len64 > a.size() || *len64 > b.size()) {
    return std::unexpected(CoreError::InternalError(std::string(mismatch)));
  }
  const auto len = static_cast<std::size_t>(*len64);
  raster::Samples<std::uint8_t> out = raster::uninit_samples<std::uint8_t>(len);  // every byte is written
  // An image with zero width would pass a row length of 0 and break the invariant in
  // fused_multiply_screen_rows, so empty rasters skip the kernel.
  if (len > 0) {
    auto done = fused_multiply_screen_rows(out, std::size_t{w} * channels, a.first(len), b.first(len));
    if (!done) return std::unexpected(std::move(done.error()));
  }
  auto wrapped = raster::raw_bytes_to_image(w, h, std::move(out), channels, true);
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  return std::optional<raster::DynamicImage>(raster::convert_storage(x.tag(), std::move(*wrapped)));
}

}  // namespace mavrel::compute::pool_cpu
