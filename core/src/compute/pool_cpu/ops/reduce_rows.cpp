// The scalar twins of the 8-bit, F and I block averages (the references
// every vector twin repeats), the twin tables and the driver.
#include "compute/pool_cpu/ops/reduce_rows.hpp"

#include <vector>

#include "compute/kernel_run.hpp"
#include "compute/pool_cpu/ops/reduce_rows_impl.hpp"
#include "support/pool.hpp"

namespace mavrel::compute::pool_cpu::reduce_rows {

// Averages blocks of an image one output row at a time in scalar code, and chooses between that
// code and its vector twins. The run overloads pass a twin table and a job to run_rows, which
// gives the picked function ranges of output rows, on the calling thread or the pool. The row
// functions share no mutable state and write only their own rows of dst, so ranges can run
// together and in any order.
void byte_rows_scalar(const ByteJob& j, std::size_t y0, std::size_t y1) {
  const std::size_t row_bytes = std::size_t{j.w} * j.c;
  std::vector<std::uint32_t> sums(row_bytes);
  std::vector<std::uint8_t> pre(j.alpha_weighted ? row_bytes : 0);
  for (std::size_t y = y0; y < y1; ++y) {
    const Span rows = block_span(y, j.fy, j.h);
    for (std::uint64_t r = rows.begin; r < rows.end; ++r) {
      const std::uint8_t* px = byte_source_row(j, r, pre.data());
      // The block's first row overwrites what the previous output row left in the sums, so they
      // need no clearing. 32 bits suffice: 2^24 pixels of 255 add up to 4278190080, just below
      // 2^32.
      for (std::size_t i = 0; i < row_bytes; ++i) sums[i] = r == rows.begin ? px[i] : sums[i] + px[i];
    }
    // The division rounds down to the number of full block rows: h = 10 with fy = 4 gives 2, so
    // row 2 is an edge row of two source rows, while h = 8 has none.
    const bool edge_row = y >= j.h / j.fy;
    std::uint8_t* out = j.dst + y * std::size_t{j.ow} * j.c;
    for (std::uint32_t x = 0; x < j.ow; ++x) byte_block(j, sums.data(), x, byte_class(j, x, edge_row), out + x * j.c);
    if (j.alpha_weighted) raster::unpremultiply_pixels(out, j.ow, j.c, out);
  }
}

void f_rows_scalar(const BlockJob& j, std::size_t y0, std::size_t y1) {
  for (std::size_t y = y0; y < y1; ++y) {
    std::uint8_t* out = j.dst + y * std::size_t{j.ow} * 4;
    for (std::uint32_t x = 0; x < j.ow; ++x) store_f(out + std::size_t{x} * 4, f_block(j, x, y));
  }
}

// Unlike f_block, f_half does not clip at the borders. With w = 5 the third output pixel would
// read column 5, which is already the next row's first sample.
void f_half_rows_scalar(const BlockJob& j, std::size_t y0, std::size_t y1) {
  for (std::size_t y = y0; y < y1; ++y) {
    std::uint8_t* out = j.dst + y * std::size_t{j.ow} * 4;
    for (std::uint32_t x = 0; x < j.ow; ++x) store_f(out + std::size_t{x} * 4, f_half(j, x, y));
  }
}

void i_rows_scalar(const BlockJob& j, std::size_t y0, std::size_t y1) {
  for (std::size_t y = y0; y < y1; ++y) {
    std::uint8_t* out = j.dst + y * std::size_t{j.ow} * 4;
    for (std::uint32_t x = 0; x < j.ow; ++x) store_i(out + std::size_t{x} * 4, i_block(j, x, y));
  }
}

const support::Twins<ByteRows>& byte_twins() {
  static const support::Twins<ByteRows> twins {
    .scalar = byte_rows_scalar,
#if MAVREL_X86_64
    .sse41 = byte_rows_sse41, .avx2 = byte_rows_avx2, .avx512 = byte_rows_avx512,
#endif
  };
  return twins;
}

const support::Twins<BlockRows>& f_twins() {
  static const support::Twins<BlockRows> twins {
    .scalar = f_rows_scalar,
#if MAVREL_X86_64
    .sse41 = f_rows_sse41, .avx2 = f_rows_avx2, .avx512 = f_rows_avx512,
#endif
  };
  return twins;
}

const support::Twins<BlockRows>& f_half_twins() {
  static const support::Twins<BlockRows> twins {
    .scalar = f_half_rows_scalar,
#if MAVREL_X86_64
    .sse41 = f_half_rows_sse41, .avx2 = f_half_rows_avx2, .avx512 = f_half_rows_avx512,
#endif
  };
  return twins;
}

const support::Twins<BlockRows>& i_twins() {
  static const support::Twins<BlockRows> twins {
    .scalar = i_rows_scalar,
#if MAVREL_X86_64
    .sse41 = i_rows_sse41, .avx2 = i_rows_avx2, .avx512 = i_rows_avx512,
#endif
  };
  return twins;
}

namespace {

template <class Fn, class Job>
CoreResult<support::SimdTier> run_rows(const support::Twins<Fn>& twins, const Job& job, std::uint32_t oh) {
  const auto picked = twins.pick();
  // Noted ahead of the empty check, so a job without output still records and returns a tier.
  note_kernel_run(picked.tier);
  if (oh == 0 || job.ow == 0) return picked.tier;
  // The product needs 64 bits: 65536 × 65536 would wrap to 0 in 32 and keep a huge image on one
  // thread.
  if (std::uint64_t{job.w} * job.h < support::PARALLEL_MIN_PIXELS) {
    picked.fn(job, 0, oh);
    return picked.tier;
  }
  auto body = [&](std::size_t y0, std::size_t y1) { picked.fn(job, y0, y1); };
  auto done = from_pool(support::parallel_for(oh, body));
  if (!done) return std::unexpected(std::move(done.error()));
  return picked.tier;
}

}  // namespace

CoreResult<support::SimdTier> run(const support::Twins<BlockRows>& twins, const BlockJob& job, std::uint32_t oh) {
  return run_rows(twins, job, oh);
}

CoreResult<support::SimdTier> run(const support::Twins<ByteRows>& twins, const ByteJob& job, std::uint32_t oh) {
  return run_rows(twins, job, oh);
}

}  // namespace mavrel::compute::pool_cpu::reduce_rows
