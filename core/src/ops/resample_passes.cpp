// The scalar twins of the double-precision passes (the reference every
// vector twin repeats), the tables' kernel form, the twin tables and the
// pass drivers.
#include "ops/resample_passes.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "compute/kernel_run.hpp"
#include "support/buffers.hpp"
#include "support/checked.hpp"
#include "support/invariant.hpp"
#include "support/pool.hpp"

namespace mavrel::ops::resample {
namespace {

inline float load_f32(const std::uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}
inline std::int32_t load_i32(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline std::uint16_t swap_bytes(std::uint16_t v) { return static_cast<std::uint16_t>((v >> 8) | (v << 8)); }
inline std::uint16_t load_u16(const std::uint8_t* p, bool swap) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return swap ? swap_bytes(v) : v;
}

// The stored sample of a sum.
inline void store_sum(SampleKind kind, std::uint8_t* p, double acc) {
  switch (kind) {
    case SampleKind::F32: {
      const auto v = static_cast<float>(acc);
      std::memcpy(p, &v, 4);
      return;
    }
    case SampleKind::I32: {
      const std::int32_t v = support::saturate_cast<std::int32_t>(acc >= 0.0 ? acc + 0.5 : acc - 0.5);
      std::memcpy(p, &v, 4);
      return;
    }
    case SampleKind::U16:
    case SampleKind::U16Swapped: {
      const std::int64_t t = support::saturate_cast<std::int64_t>(acc >= 0.0 ? acc + 0.5 : acc - 0.5);
      auto v = static_cast<std::uint16_t>(std::clamp<std::int64_t>(t, 0, 65535));
      if (kind == SampleKind::U16Swapped) v = swap_bytes(v);
      std::memcpy(p, &v, 2);
      return;
    }
  }
}

// The horizontal sum of one output over `n` taps at `taps` (samples `step`
// bytes apart) with the kind's rule.
inline double tap_sum(SampleKind kind, const std::uint8_t* taps, std::size_t step, const double* w, std::size_t n) {
  double acc = 0.0;
  switch (kind) {
    case SampleKind::F32: {
      const std::size_t plain = n & ~std::size_t{15};
      std::size_t k = 0;
      for (; k < plain; ++k) acc = acc + w[k] * static_cast<double>(load_f32(taps + k * step));
      for (; k < n; ++k) acc = std::fma(w[k], static_cast<double>(load_f32(taps + k * step)), acc);
      return acc;
    }
    case SampleKind::I32:
      for (std::size_t k = 0; k < n; ++k) acc = std::fma(w[k], static_cast<double>(load_i32(taps + k * step)), acc);
      return acc;
    case SampleKind::U16:
    case SampleKind::U16Swapped: {
      const bool swap = kind == SampleKind::U16Swapped;
      for (std::size_t k = 0; k < n; ++k) acc = acc + static_cast<double>(load_u16(taps + k * step, swap)) * w[k];
      return acc;
    }
  }
  return acc;
}

}  // namespace

PassTable prepare_table(const compute::ResizeCoefficients& table, std::uint64_t positions, std::uint64_t in_size) {
  compute::check_coefficient_table(table, positions, in_size);
  PassTable t;
  t.starts.assign(table.starts.begin(), table.starts.begin() + static_cast<std::ptrdiff_t>(positions));
  t.counts.resize(positions);
  t.weights.resize(positions);
  for (std::uint64_t i = 0; i < positions; ++i) {
    invariant(table.counts[i] <= table.weights[i].size() && table.counts[i] <= UINT32_MAX,
              "resampling table with fewer weights than taps");
    t.counts[i] = static_cast<std::uint32_t>(table.counts[i]);
    t.weights[i] = table.weights[i].data();
    if (t.counts[i] != 0) t.end = std::max(t.end, t.starts[i] + t.counts[i]);
  }
  return t;
}

void horizontal_rows_scalar(const HorizontalJob& job, std::size_t begin, std::size_t end) {
  const PassTable& t = *job.table;
  const std::size_t size = sample_bytes(job.kind);
  for (std::size_t r = begin; r < end; ++r) {
    const std::uint8_t* src = job.src + r * job.src_stride;
    std::uint8_t* dst = job.dst + r * job.dst_stride;
    for (std::uint32_t x = 0; x < job.width; ++x) {
      const double acc = tap_sum(job.kind, src + t.starts[x] * size, size, t.weights[x], t.counts[x]);
      store_sum(job.kind, dst + std::size_t{x} * size, acc);
    }
  }
}

namespace {

// One output row of the vertical pass, swept a source row per tap (every
// output still takes its taps in table order).
template <SampleKind K>
void vertical_row_scalar(const VerticalJob& job, std::size_t y, std::vector<double>& acc) {
  const PassTable& t = *job.table;
  constexpr std::size_t SIZE = sample_bytes(K);
  const std::uint32_t width = job.width;
  acc.assign(width, 0.0);
  const double* w = t.weights[y];
  for (std::size_t k = 0; k < t.counts[y]; ++k) {
    const std::uint8_t* row = job.src + (t.starts[y] - job.src_row0 + k) * job.src_stride;
    const double wk = w[k];
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* p = row + std::size_t{x} * SIZE;
      if constexpr (K == SampleKind::F32) {
        acc[x] = std::fma(wk, static_cast<double>(load_f32(p)), acc[x]);
      } else if constexpr (K == SampleKind::I32) {
        acc[x] = std::fma(wk, static_cast<double>(load_i32(p)), acc[x]);
      } else {
        acc[x] = acc[x] + static_cast<double>(load_u16(p, K == SampleKind::U16Swapped)) * wk;
      }
    }
  }
  std::uint8_t* dst = job.dst + y * job.dst_stride;
  for (std::uint32_t x = 0; x < width; ++x) store_sum(K, dst + std::size_t{x} * SIZE, acc[x]);
}

}  // namespace

void vertical_rows_scalar(const VerticalJob& job, std::size_t begin, std::size_t end) {
  thread_local std::vector<double> acc;
  for (std::size_t y = begin; y < end; ++y) {
    switch (job.kind) {
      case SampleKind::F32:
        vertical_row_scalar<SampleKind::F32>(job, y, acc);
        break;
      case SampleKind::I32:
        vertical_row_scalar<SampleKind::I32>(job, y, acc);
        break;
      case SampleKind::U16:
        vertical_row_scalar<SampleKind::U16>(job, y, acc);
        break;
      case SampleKind::U16Swapped:
        vertical_row_scalar<SampleKind::U16Swapped>(job, y, acc);
        break;
    }
  }
}

const support::Twins<HorizontalRows>& horizontal_twins() {
  static const support::Twins<HorizontalRows> twins {
    .scalar = horizontal_rows_scalar,
#if MAVREL_X86_64
    .sse41 = horizontal_rows_sse41, .avx2 = horizontal_rows_avx2, .avx512 = horizontal_rows_avx512,
#endif
  };
  return twins;
}

const support::Twins<VerticalRows>& vertical_twins() {
  static const support::Twins<VerticalRows> twins {
    .scalar = vertical_rows_scalar,
#if MAVREL_X86_64
    .sse41 = vertical_rows_sse41, .avx2 = vertical_rows_avx2, .avx512 = vertical_rows_avx512,
#endif
  };
  return twins;
}

namespace {

// Bands of this many rows go to one pool task (a multiple of every twin's
// lane count, so that only the last band of a pass is partial).
constexpr std::size_t BAND_ROWS = 8;

}  // namespace

CoreResult<support::SimdTier> run_horizontal(const HorizontalJob& job, std::uint32_t rows) {
  const auto picked = horizontal_twins().pick();
  compute::note_kernel_run(picked.tier);
  const bool parallel = std::uint64_t{rows} * job.width >= support::PARALLEL_MIN_PIXELS;
  if (rows == 0 || job.width == 0) return picked.tier;
  if (!parallel) {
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

CoreResult<support::SimdTier> run_vertical(const VerticalJob& job, std::uint32_t rows) {
  const auto picked = vertical_twins().pick();
  compute::note_kernel_run(picked.tier);
  const bool parallel = std::uint64_t{rows} * job.width >= support::PARALLEL_MIN_PIXELS;
  if (rows == 0 || job.width == 0) return picked.tier;
  if (!parallel) {
    picked.fn(job, 0, rows);
    return picked.tier;
  }
  auto body = [&](std::size_t y0, std::size_t y1) { picked.fn(job, y0, y1); };
  auto done = from_pool(support::parallel_for(rows, body));
  if (!done) return std::unexpected(std::move(done.error()));
  return picked.tier;
}

namespace {

// A band of output rows [y0, y1) and the intermediate rows [r0, r1) their
// taps read.
struct OutputBand {
  std::uint32_t y0 = 0;
  std::uint32_t y1 = 0;
  std::uint64_t r0 = 0;
  std::uint64_t r1 = 0;
};

// Intermediate bytes a band aims at (a worker's scratch band stays in its
// second-level cache), and the fewest intermediate rows a band takes.
constexpr std::size_t SCRATCH_BAND_BYTES = std::size_t{256} << 10;
constexpr std::uint64_t SCRATCH_BAND_MIN_ROWS = 64;
// Bands are used only while the rows they make twice stay under this
// fraction (1 / 8) of the rows of a whole intermediate frame.
constexpr std::uint64_t SHARED_ROWS_DIVISOR = 8;

// Consecutive bands of output rows, each growing while the intermediate
// rows it reads stay within `rows_per_band` (at least one output row each).
std::vector<OutputBand> output_bands(const PassTable& t, std::uint32_t out_rows, std::uint64_t rows_per_band) {
  std::vector<OutputBand> bands;
  OutputBand band;
  bool reads = false;  // whether the open band reads any row
  for (std::uint32_t y = 0; y < out_rows; ++y) {
    if (t.counts[y] != 0) {
      const std::uint64_t s = t.starts[y];
      const std::uint64_t e = s + t.counts[y];
      if (!reads) {
        band.r0 = s;
        band.r1 = e;
        reads = true;
      } else {
        const std::uint64_t r0 = std::min(band.r0, s);
        const std::uint64_t r1 = std::max(band.r1, e);
        if (r1 - r0 > rows_per_band) {
          bands.push_back(band);
          band = {y, y, s, e};
        } else {
          band.r0 = r0;
          band.r1 = r1;
        }
      }
    }
    band.y1 = y + 1;
  }
  if (band.y1 > band.y0) bands.push_back(band);
  return bands;
}

// A thread keeps a scratch band of up to this many bytes between bands and
// calls; a larger band (very wide rows) comes from the buffer allocator for
// the band alone.
constexpr std::size_t SCRATCH_KEEP_BYTES = std::size_t{1} << 20;

// A scratch band of n bytes: the thread's own, or `own`, (re)allocated
// when it is smaller.
std::uint8_t* scratch_band(std::size_t n, support::ByteBuffer& own) {
  if (n > SCRATCH_KEEP_BYTES) {
    if (own.size() < n) own = support::ByteBuffer(n);
    return own.data();
  }
  thread_local std::vector<std::uint8_t> storage;
  if (storage.size() < n) storage.resize(n);
  return storage.data();
}

}  // namespace

CoreResult<support::SimdTier> run_separable(const HorizontalJob& horizontal, std::uint32_t src_rows,
                                            const PassTable& vertical, std::uint8_t* dst, std::size_t dst_stride,
                                            std::uint32_t out_rows) {
  const std::size_t size = sample_bytes(horizontal.kind);
  const std::size_t row_bytes = std::size_t{horizontal.width} * size;
  invariant(vertical.end <= src_rows, "vertical table reads rows past the source");
  VerticalJob v{horizontal.kind, nullptr, row_bytes, horizontal.width, dst, dst_stride, &vertical};
  const auto picked_h = horizontal_twins().pick();
  const auto picked_v = vertical_twins().pick();
  if (out_rows == 0 || horizontal.width == 0) {
    compute::note_kernel_run(picked_h.tier);
    compute::note_kernel_run(picked_v.tier);
    return picked_h.tier;
  }
  // The intermediate rows the vertical pass reads: [first, vertical.end).
  std::uint64_t first = vertical.end;
  for (std::uint32_t y = 0; y < out_rows; ++y) {
    if (vertical.counts[y] != 0) first = std::min<std::uint64_t>(first, vertical.starts[y]);
  }
  const std::uint64_t needed = vertical.end - first;
  const bool parallel = std::uint64_t{out_rows} * horizontal.width >= support::PARALLEL_MIN_PIXELS ||
                        needed * horizontal.width >= support::PARALLEL_MIN_PIXELS;
  // A band's rows fit a worker's cache; on the pool, bands are also small
  // enough that every worker has two or more (narrow outputs have short
  // rows, and few bands would leave workers idle).
  std::uint64_t rows_per_band =
      std::max<std::uint64_t>(SCRATCH_BAND_MIN_ROWS, SCRATCH_BAND_BYTES / std::max<std::size_t>(1, row_bytes));
  if (parallel) {
    rows_per_band = std::min(rows_per_band, std::max<std::uint64_t>(SCRATCH_BAND_MIN_ROWS,
                                                                    needed / (2 * support::worker_count())));
  }
  const std::vector<OutputBand> bands = output_bands(vertical, out_rows, rows_per_band);
  std::uint64_t made = 0;
  for (const OutputBand& b : bands) made += b.r1 - b.r0;
  if (made > needed + needed / SHARED_ROWS_DIVISOR) {
    // Whole passes through an intermediate frame of the rows read.
    const auto bytes = support::checked_mul(needed, std::uint64_t{row_bytes});
    invariant(bytes.has_value() && *bytes <= SIZE_MAX, "intermediate frame size overflows");
    support::ByteBuffer inter(static_cast<std::size_t>(*bytes));
    HorizontalJob h = horizontal;
    h.src = horizontal.src + static_cast<std::size_t>(first) * horizontal.src_stride;
    h.dst = inter.data();
    h.dst_stride = row_bytes;
    auto tier = run_horizontal(h, static_cast<std::uint32_t>(needed));
    if (!tier) return tier;
    v.src = inter.data();
    v.src_row0 = first;
    return run_vertical(v, out_rows);
  }
  compute::note_kernel_run(picked_h.tier);
  compute::note_kernel_run(picked_v.tier);
  auto body = [&](std::size_t b0, std::size_t b1) {
    support::ByteBuffer own;  // a band too large for the thread's scratch
    for (std::size_t i = b0; i < b1; ++i) {
      const OutputBand& b = bands[i];
      VerticalJob band_v = v;
      if (b.r1 > b.r0) {
        const auto rows = static_cast<std::size_t>(b.r1 - b.r0);
        std::uint8_t* scratch = scratch_band(rows * row_bytes, own);
        HorizontalJob h = horizontal;
        h.src = horizontal.src + static_cast<std::size_t>(b.r0) * horizontal.src_stride;
        h.dst = scratch;
        h.dst_stride = row_bytes;
        picked_h.fn(h, 0, rows);
        band_v.src = scratch;
        band_v.src_row0 = b.r0;
      }
      picked_v.fn(band_v, b.y0, b.y1);
    }
  };
  if (!parallel || bands.size() == 1) {
    body(0, bands.size());
    return picked_h.tier;
  }
  auto done = from_pool(support::parallel_for(bands.size(), body));
  if (!done) return std::unexpected(std::move(done.error()));
  return picked_h.tier;
}

}  // namespace mavrel::ops::resample
