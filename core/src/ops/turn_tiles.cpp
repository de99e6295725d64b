// The scalar twins of the transpose-family moves (the references), the twin
// tables and the drivers.
#include "ops/turn_tiles.hpp"

#include <algorithm>
#include <cstring>

#include "compute/kernel_run.hpp"
#include "support/invariant.hpp"
#include "support/pool.hpp"

namespace mavrel::ops::turn {

// Output row y is one input column, so the inner loop steps through the source by whole strides
// while writing contiguously. Only rows y0 to y1 - 1 are written, which lets separate bands run at
// the same time.
void turn_rows_scalar(const TurnJob& job, std::uint32_t y0, std::uint32_t y1) {
  const std::size_t p = job.pixel;
  for (std::uint32_t y = y0; y < y1; ++y) {
    // With width 4 and reversed columns, output row 0 reads column 3 and output row 3 reads column
    // 0.
    const std::uint32_t col = job.reverse_columns ? job.width - 1 - y : y;
    const std::uint8_t* column = job.src + std::size_t{col} * p;
    std::uint8_t* d = job.dst + std::size_t{y} * job.dst_stride;
    for (std::uint32_t x = 0; x < job.height; ++x, d += p) {
      const std::uint32_t row = job.reverse_rows ? job.height - 1 - x : x;
      std::memcpy(d, column + std::size_t{row} * job.src_stride, p);
    }
  }
}

void mirror_rows_scalar(const MirrorJob& job, std::uint32_t y0, std::uint32_t y1) {
  const std::size_t p = job.pixel;
  const std::size_t w = job.width;
  for (std::uint32_t y = y0; y < y1; ++y) {
    const std::uint8_t* s = job.src + std::size_t{job.flip ? job.height - 1 - y : y} * job.src_stride;
    std::uint8_t* d = job.dst + std::size_t{y} * job.dst_stride;
    // Pixels are copied whole, so the channel order inside each one survives. The source and
    // destination must not overlap, as memcpy requires.
    for (std::size_t i = 0; i < w; ++i) std::memcpy(d + i * p, s + (w - 1 - i) * p, p);
  }
}

// Outside x86-64 only the scalar entry is named in the initialiser.
const support::Twins<TurnRows>& turn_twins() {
  static const support::Twins<TurnRows> twins {
    .scalar = turn_rows_scalar,
#if MAVREL_X86_64
    .sse41 = turn_rows_sse41, .avx2 = turn_rows_avx2, .avx512 = turn_rows_avx512,
#endif
  };
  return twins;
}

const support::Twins<MirrorRows>& mirror_twins() {
  static const support::Twins<MirrorRows> twins {
    .scalar = mirror_rows_scalar,
#if MAVREL_X86_64
    .sse41 = mirror_rows_sse41, .avx2 = mirror_rows_avx2, .avx512 = mirror_rows_avx512,
#endif
  };
  return twins;
}

namespace {

// Output rows per band of a quarter turn: 64 bytes of input columns, a
// whole number of the widest twin's tiles.
std::uint32_t turn_band_rows(std::uint32_t pixel) { return pixel == 3 ? 16 : 64 / pixel; }

// Runs the picked twin over all rows and returns its tier, which is noted even when there are no
// rows. The band must be at least 1 because it is a divisor.
template <class Fn, class Job>
CoreResult<support::SimdTier> run_bands(const support::Picked<Fn>& picked, const Job& job, std::uint32_t rows,
                                        std::uint32_t band, bool on_pool) {
  compute::note_kernel_run(picked.tier);
  if (rows == 0) return picked.tier;
  if (!on_pool) {
    picked.fn(job, 0, rows);
    return picked.tier;
  }
  // Rounds up so that a short last band is counted: 100 rows in bands of 16 make 7, and the min
  // below ends the last one at row 100. The sum is done in size_t, so large row counts don't wrap
  // at 32 bits.
  const std::size_t bands = (std::size_t{rows} + band - 1) / band;
  // The range is in band indices, and one call may cover several neighbouring bands.
  auto body = [&](std::size_t b0, std::size_t b1) {
    picked.fn(job, static_cast<std::uint32_t>(b0 * band),
              static_cast<std::uint32_t>(std::min<std::size_t>(rows, b1 * band)));
  };
  auto done = from_pool(support::parallel_for(bands, body));
  if (!done) return std::unexpected(std::move(done.error()));
  return picked.tier;
}

}  // namespace

CoreResult<support::SimdTier> run_turn(const TurnJob& job, bool on_pool) {
  // Must come before turn_band_rows, which divides by the pixel size.
  invariant(job.pixel >= 1 && job.pixel <= 4, "quarter turn of an unsupported pixel size");
  // A quarter turn swaps the axes, so the output has as many rows as the input has columns.
  return run_bands(turn_twins().pick(), job, job.width, turn_band_rows(job.pixel), on_pool);
}

CoreResult<support::SimdTier> run_mirror(const MirrorJob& job, bool on_pool) {
  invariant(job.pixel >= 1 && job.pixel <= 4, "mirror of an unsupported pixel size");
  // Bands of about 64 KiB of output.
  const std::size_t row = std::max<std::size_t>(1, std::size_t{job.width} * job.pixel);
  // A 3000-byte row gives bands of 21 rows. Rows longer than 64 KiB would give 0 and are raised to
  // one row per band, while the minimum of 1 on row avoids dividing by zero for an empty width.
  const auto band = static_cast<std::uint32_t>(std::max<std::size_t>(1, 65536 / row));
  return run_bands(mirror_twins().pick(), job, job.height, band, on_pool);
}

}  // namespace mavrel::ops::turn
