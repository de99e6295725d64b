// The plan of a column map, the scalar twin of the nearest gathers (the
// reference every vector twin repeats), the twin table and the driver.
#include "ops/nearest_rows.hpp"

#include <algorithm>

#include "compute/kernel_run.hpp"
#include "ops/nearest_rows_impl.hpp"
#include "support/invariant.hpp"
#include "support/pool.hpp"

namespace mavrel::ops::nearest {

namespace {

// The 16-byte window of the `count` outputs from x0 on: its first source
// byte, or NO_WINDOW where their bytes span more than 16 or the window would
// pass the end of the row.
std::uint32_t window_of(const ColumnPlan& p, std::uint32_t x0, std::uint32_t count) {
  std::uint32_t lo = UINT32_MAX;
  std::uint32_t hi = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    lo = std::min(lo, p.offsets[x0 + i]);
    hi = std::max(hi, p.offsets[x0 + i] + p.pixel);
  }
  if (hi - lo > 16 || std::size_t{lo} + 16 > p.src_row_bytes) return ColumnPlan::NO_WINDOW;
  return lo;
}

// The shuffle bytes ctl[0, count × pixel) that take those outputs' bytes
// from the window at lo.
void fill_control(const ColumnPlan& p, std::uint32_t x0, std::uint32_t count, std::uint32_t lo, std::uint8_t* ctl) {
  for (std::uint32_t j = 0; j < count * p.pixel; ++j) {
    ctl[j] = static_cast<std::uint8_t>(p.offsets[x0 + j / p.pixel] + j % p.pixel - lo);
  }
}

// The quarter windows of a plan's blocks (see ColumnPlan::quarters); none
// are kept unless they apply.
void plan_quarters(ColumnPlan& p) {
  const std::uint32_t per_quarter = 4 / p.pixel;
  p.quarter_window.assign(std::size_t{p.blocks} * 4, ColumnPlan::NO_WINDOW);
  p.quarter_control.assign(std::size_t{p.blocks} * 64, 0x80);
  std::uint32_t windowed = 0;
  for (std::uint32_t b = 0; b < p.blocks; ++b) {
    std::uint32_t lo[4];
    bool fits = true;
    for (std::uint32_t k = 0; k < 4 && fits; ++k) {
      lo[k] = window_of(p, b * p.block_pixels + k * per_quarter, per_quarter);
      fits = lo[k] != ColumnPlan::NO_WINDOW;
    }
    if (!fits) continue;
    for (std::uint32_t k = 0; k < 4; ++k) {
      p.quarter_window[std::size_t{b} * 4 + k] = lo[k];
      // Quarter k's bytes at 4k of its window's 16 shuffle bytes.
      fill_control(p, b * p.block_pixels + k * per_quarter, per_quarter, lo[k],
                   p.quarter_control.data() + std::size_t{b} * 64 + std::size_t{k} * 16 + std::size_t{k} * 4);
    }
    ++windowed;
  }
  p.quarters = std::uint64_t{windowed} * 4 >= std::uint64_t{p.blocks} * 3;
  if (!p.quarters) {
    p.quarter_window.clear();
    p.quarter_control.clear();
  }
}

}  // namespace

ColumnPlan plan_columns(std::span<const std::uint32_t> columns, std::uint32_t pixel, std::uint32_t src_width) {
  invariant(pixel >= 1 && pixel <= 4, "nearest gather of an unsupported pixel size");
  ColumnPlan p;
  p.pixel = pixel;
  p.width = static_cast<std::uint32_t>(columns.size());
  p.src_row_bytes = std::size_t{src_width} * pixel;
  // Offsets are signed 32-bit gather indices.
  invariant(p.src_row_bytes <= INT32_MAX, "nearest gather source row of 2 GiB or more");
  p.offsets.resize(columns.size());
  for (std::size_t x = 0; x < columns.size(); ++x) {
    invariant(columns[x] < src_width, "nearest column map outside the source");
    p.offsets[x] = columns[x] * pixel;
  }
  // The leading outputs whose 4-byte read stays inside the row.
  std::uint32_t safe = p.width;
  for (std::uint32_t x = 0; x < p.width; ++x) {
    if (std::size_t{p.offsets[x]} + 4 > p.src_row_bytes) {
      safe = x;
      break;
    }
  }
  p.gather_safe = safe;

  const std::uint32_t q = 16 / pixel;
  p.block_pixels = q;
  p.blocks = p.width / q;
  p.window.assign(p.blocks, ColumnPlan::NO_WINDOW);
  p.control.assign(std::size_t{p.blocks} * 16, 0x80);
  std::uint32_t windowed = 0;
  for (std::uint32_t b = 0; b < p.blocks; ++b) {
    const std::uint32_t lo = window_of(p, b * q, q);
    if (lo == ColumnPlan::NO_WINDOW) continue;
    p.window[b] = lo;
    fill_control(p, b * q, q, lo, p.control.data() + std::size_t{b} * 16);
    ++windowed;
  }
  // Shuffles where at least three blocks in four have a window.
  p.shuffle = p.blocks != 0 && std::uint64_t{windowed} * 4 >= std::uint64_t{p.blocks} * 3;
  if (!p.shuffle && p.blocks != 0 && pixel <= 2) plan_quarters(p);
  return p;
}

void gather_rows_scalar(const GatherJob& job, std::size_t begin, std::size_t end) {
  const ColumnPlan& plan = *job.plan;
  gather_loop(job, begin, end,
              [&](const std::uint8_t* src, std::uint8_t* dst) { copy_pixels(src, dst, plan, 0, plan.width); });
}

const support::Twins<GatherRows>& gather_twins() {
  static const support::Twins<GatherRows> twins {
    .scalar = gather_rows_scalar,
#if MAVREL_X86_64
    .sse41 = gather_rows_sse41, .avx2 = gather_rows_avx2, .avx512 = gather_rows_avx512,
#endif
  };
  return twins;
}

namespace {

// Rows per pool task: enough that a task's copies of repeated rows pay.
constexpr std::size_t BAND_ROWS = 8;

}  // namespace

CoreResult<support::SimdTier> run_gather(const GatherJob& job, std::uint32_t rows) {
  const auto picked = gather_twins().pick();
  compute::note_kernel_run(picked.tier);
  const std::uint32_t width = job.plan->width;
  if (rows == 0 || width == 0) return picked.tier;
  if (std::uint64_t{rows} * width < support::PARALLEL_MIN_PIXELS) {
    picked.fn(job, 0, rows);
    return picked.tier;
  }
  const std::size_t bands = (std::size_t{rows} + BAND_ROWS - 1) / BAND_ROWS;
  auto body = [&](std::size_t b0, std::size_t b1) {
    picked.fn(job, b0 * BAND_ROWS, std::min<std::size_t>(rows, b1 * BAND_ROWS));
  };
  auto done = from_pool(support::parallel_for(bands, body));
  if (!done) return std::unexpected(std::move(done.error()));
  return picked.tier;
}

CoreResult<support::SimdTier> gather_packed(std::span<const std::uint8_t> src, std::uint32_t src_width,
                                            std::uint32_t src_height, std::uint32_t pixel,
                                            std::span<const std::uint32_t> columns, std::span<const std::uint32_t> rows,
                                            std::uint8_t* dst) {
  const ColumnPlan plan = plan_columns(columns, pixel, src_width);
  invariant(plan.src_row_bytes == 0 || src.size() / plan.src_row_bytes >= src_height,
            "nearest gather source shorter than its size");
  for (const std::uint32_t r : rows) invariant(r < src_height, "nearest row map outside the source");
  const GatherJob job{src.data(), plan.src_row_bytes, dst, std::size_t{plan.width} * pixel, rows.data(), &plan};
  return run_gather(job, static_cast<std::uint32_t>(rows.size()));
}

}  // namespace mavrel::ops::nearest
