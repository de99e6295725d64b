// The fixed-point 8-bit resampler: the horizontal and vertical passes with
// their row and pixel kernels, and resize_u8.
//
// Sums are exact: an 8-bit sample times a 22-fraction-bit weight, summed over
// the taps in 64 bits, never overflows. Integer addition being associative,
// the kernels may visit the taps in any order and still give the bytes that
// the per-pixel definition gives; they are written so that the taps of one
// output are read from contiguous memory and no work is repeated per pixel.
#include "ops/kvx_resize.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "ops/kvx_resize_dsp.hpp"
#include "ops/nearest_rows.hpp"
#include "raster/alpha_rows.hpp"
#include "raster/buffer.hpp"
#include "support/checked.hpp"
#include "support/invariant.hpp"
#include "support/pool.hpp"

namespace mavrel::ops::kvx_resize {
namespace {

using raster::DynamicImage;
using raster::DynamicTag;
using Table = FixedResizeCoefficients;

using dsp::fixed_to_u8;

template <std::size_t C>
using Channels = std::integral_constant<std::size_t, C>;

// Calls f(Channels<c>{}) for c in 1..4.
template <class F>
decltype(auto) with_channels(std::size_t c, F&& f) {
  switch (c) {
    case 1:
      return f(Channels<1>{});
    case 2:
      return f(Channels<2>{});
    case 3:
      return f(Channels<3>{});
    case 4:
      return f(Channels<4>{});
    default:
      throw InvariantFailure("resampling kernels take 1 to 4 channels per pixel, got " + std::to_string(c));
  }
}

std::uint64_t mul_or_fail(std::uint64_t a, std::uint64_t b) {
  const auto r = support::checked_mul(a, b);
  invariant(r.has_value(), "resampling buffer size overflows 64 bits");
  return *r;
}

// Every position below `positions` with taps reads inside a source axis of
// `in_size` samples and inside the flat weight vector.
void check_table(const Table& t, std::uint64_t positions, std::uint64_t in_size) {
  invariant(t.starts.size() >= positions && t.counts.size() >= positions && t.offsets.size() >= positions,
            "resize coefficient table is shorter than the axis it is applied to");
  for (std::uint64_t j = 0; j < positions; ++j) {
    const std::uint64_t n = t.counts[j];
    if (n == 0) continue;
    const auto end = support::checked_add(t.starts[j], n);
    const auto wend = support::checked_add(t.offsets[j], n);
    invariant(end && *end <= in_size, "resize coefficient tap lies outside the source");
    invariant(wend && *wend <= t.weights.size(), "resize coefficient weights lie outside the table");
  }
}

// Scratch reused by the row tasks of one thread (grown, never shrunk).
std::vector<std::uint8_t>& byte_scratch() {
  thread_local std::vector<std::uint8_t> buffer;
  return buffer;
}
std::vector<std::int64_t>& acc_scratch() {
  thread_local std::vector<std::int64_t> buffer;
  return buffer;
}

// An uninitialised pass buffer (every byte is written before it is read)
// from the large-buffer allocator, whose cache hands the next resize of about
// the same size the pages this one released.
support::ByteBuffer pass_buffer(std::size_t len) { return support::uninit_bytes(len); }

// ---------------------------------------------------------------------------
// Tables prepared for the line kernels

// A fixed table with the facts the passes need about the positions they use,
// and the kernel chosen for it: the AVX2 kernel with 32-bit weights when the
// table is narrow and the processor has AVX2, else the scalar one.
struct PreparedTable {
  dsp::LineTable line;
  bool has_empty = false;  // some position has no taps
  std::vector<std::int32_t> weights32;

  PreparedTable(const PreparedTable&) = delete;
  PreparedTable& operator=(const PreparedTable&) = delete;
  PreparedTable(const Table& t, std::uint64_t positions) {
    line = dsp::LineTable{t.starts.data(), t.counts.data(), t.offsets.data(), t.weights.data(), nullptr};
    bool narrow = true;
    std::uint64_t used = 0;  // weights read by the positions below `positions`
    for (std::uint64_t j = 0; j < positions; ++j) {
      const std::uint64_t n = t.counts[j];
      if (n == 0) {
        has_empty = true;
        continue;
      }
      used = std::max(used, t.offsets[j] + n);
      std::uint64_t sum = 0;
      const std::int64_t* w = t.weights.data() + t.offsets[j];
      for (std::uint64_t k = 0; k < n && sum <= dsp::NARROW_WEIGHT_SUM; ++k) {
        const auto v = static_cast<std::uint64_t>(w[k]);
        sum = support::saturating_add(sum, w[k] < 0 ? std::uint64_t{0} - v : v);
      }
      if (sum > dsp::NARROW_WEIGHT_SUM) narrow = false;
    }
    if (narrow && dsp::has_avx2_line_kernels()) {
      weights32.resize(static_cast<std::size_t>(used));
      for (std::size_t i = 0; i < weights32.size(); ++i) weights32[i] = static_cast<std::int32_t>(t.weights[i]);
      line.weights32 = weights32.data();
    }
  }

  dsp::LineKernel kernel(std::size_t c, dsp::LineStore store) const {
    if (line.weights32 != nullptr) {
      if (dsp::LineKernel k = dsp::avx2_line_kernel(c, store)) return k;
    }
    return dsp::scalar_line_kernel(c, store);
  }
};

// A narrow horizontal table without empty positions padded to one tap count,
// two or a multiple of four (dsp::PaddedLine), for the AVX-512 or AVX2 padded
// kernel of 3- and 4-byte pixels, when the source line holds that many
// pixels and the padded table stays below 2^21 weights; otherwise `kernel`
// stays null and the line kernel runs.
struct PaddedTable {
  dsp::PaddedLine line;
  dsp::PaddedKernel kernel = nullptr;
  // Set beside `kernel` where a stretch of straight-alpha RGBA pixels can
  // premultiply its reads in registers.
  dsp::PremultiplyingKernel premultiplying = nullptr;
  std::vector<std::uint32_t> starts;
  std::vector<std::int32_t> weights;
  std::vector<std::int16_t> split;
  std::vector<std::int16_t> pairs;
  dsp::StretchConstants stretch_constants;

  PaddedTable(const PaddedTable&) = delete;
  PaddedTable& operator=(const PaddedTable&) = delete;
  PaddedTable(const PreparedTable& prepared, std::uint32_t in_w, std::uint32_t out_w, std::size_t c) {
    if (prepared.line.weights32 == nullptr || prepared.has_empty || out_w == 0) return;
    std::uint64_t taps = 0;
    for (std::uint32_t j = 0; j < out_w; ++j) taps = std::max(taps, prepared.line.counts[j]);
    taps = taps <= 2 ? 2 : (taps + 3) / 4 * 4;
    if (taps > in_w || taps * out_w > (std::uint64_t{1} << 21)) return;
    dsp::PaddedKernel k = dsp::avx512_padded_kernel(c, static_cast<std::size_t>(taps));
    const bool avx512 = k != nullptr;
    if (!avx512) k = dsp::avx2_padded_kernel(c, static_cast<std::size_t>(taps));
    if (k == nullptr) return;
    starts.resize(out_w);
    weights.assign(static_cast<std::size_t>(taps * out_w), 0);
    for (std::uint32_t j = 0; j < out_w; ++j) {
      const std::uint64_t start = prepared.line.starts[j];
      const std::uint64_t padded = std::min<std::uint64_t>(start, in_w - taps);
      starts[j] = static_cast<std::uint32_t>(padded);
      const std::uint64_t n = prepared.line.counts[j];
      std::copy_n(prepared.line.weights32 + prepared.line.offsets[j], n,
                  weights.begin() + static_cast<std::ptrdiff_t>(j * taps + (start - padded)));
    }
    if (avx512) {
      const std::size_t pairs_len = static_cast<std::size_t>(taps) * dsp::PAIR_WORDS_PER_TAP;
      pairs.resize(pairs_len * out_w);
      for (std::uint32_t j = 0; j < out_w; ++j) {
        dsp::pair_padded_weights(weights.data() + j * taps, static_cast<std::size_t>(taps),
                                 pairs.data() + j * pairs_len);
      }
    } else if (taps > 2) {
      const std::size_t split_len = static_cast<std::size_t>(taps) * dsp::SPLIT_WORDS_PER_TAP;
      split.resize(split_len * out_w);
      for (std::uint32_t j = 0; j < out_w; ++j) {
        dsp::split_padded_weights(weights.data() + j * taps, static_cast<std::size_t>(taps),
                                  split.data() + j * split_len);
      }
    }
    std::size_t wide = 0;  // the runs from the first that leave the wide reads' slack in the line
    while (wide < out_w && (starts[wide] + taps) * c + dsp::WIDE_READ_SLACK <= std::uint64_t{in_w} * c) ++wide;
    line = dsp::PaddedLine{starts.data(), weights.data(), split.empty() ? nullptr : split.data(),
                           static_cast<std::size_t>(taps), pairs.empty() ? nullptr : pairs.data(), wide};
    if (avx512) {
      dsp::find_uniform_stretch(line, out_w);
      dsp::prepare_stretch_constants(line, c, stretch_constants);
      if (line.stretch_end != 0) premultiplying = dsp::avx512_premultiplying_stretch_kernel(c, line.taps);
    } else if (taps == 4 && dsp::has_avx512_padded_kernels()) {
      // A four-tap stretch runs in 512-bit lanes, the rest of its row one by one.
      dsp::find_uniform_stretch(line, out_w);
      dsp::prepare_stretch_constants(line, c, stretch_constants);
      if (line.stretch_end != 0) k = dsp::avx512_four_tap_stretch_kernel(c);
    }
    kernel = k;
  }
};

// ---------------------------------------------------------------------------
// Horizontal pass

// One intermediate row. Premultiplying each source pixel once and filtering
// the premultiplied row gives exactly the per-tap contributions of the
// premultiplied kernel.
template <std::size_t C>
void horizontal_row(dsp::LineKernel kernel, const dsp::LineTable& t, const std::uint8_t* src, std::uint32_t in_w,
                    std::uint32_t out_w, std::uint8_t* dst, bool premultiplied, const PaddedTable* padded = nullptr) {
  const std::size_t len = std::size_t{in_w} * C;
  if (premultiplied) {
    auto& scratch = byte_scratch();
    if (scratch.size() < len) scratch.resize(len);
    if (padded != nullptr && padded->premultiplying != nullptr) {
      padded->premultiplying(padded->line, src, src + len, scratch.data(), out_w, dst);
      return;
    }
    raster::premultiply_pixels(src, in_w, C, scratch.data());
    src = scratch.data();
  }
  if (padded != nullptr && padded->kernel != nullptr) {
    padded->kernel(padded->line, src, src + len, out_w, dst);
    return;
  }
  kernel(t, src, src + len, 0, out_w, dst, C);
}

void check_row_kernel(std::span<const std::uint8_t> src_row, std::size_t c, const Table& t, std::uint32_t out_w,
                      std::span<std::uint8_t> out_row) {
  invariant(c >= 1 && c <= 4, "resampling kernels take 1 to 4 channels per pixel");
  invariant(out_row.size() >= mul_or_fail(out_w, c), "intermediate row is shorter than out_w pixels");
  check_table(t, out_w, src_row.size() / c);
}

void row_kernel(std::span<const std::uint8_t> src_row, std::size_t c, const Table& table, std::uint32_t out_w,
                std::span<std::uint8_t> out_row, bool premultiplied) {
  check_row_kernel(src_row, c, table, out_w, out_row);
  const PreparedTable t(table, out_w);
  const dsp::LineKernel kernel = t.kernel(c, dsp::LineStore::KeepEmpty);
  const auto in_w = static_cast<std::uint32_t>(std::min<std::size_t>(src_row.size() / c, UINT32_MAX));
  with_channels(c, [&](auto channels) {
    horizontal_row<decltype(channels)::value>(kernel, t.line, src_row.data(), in_w, out_w, out_row.data(),
                                              premultiplied);
  });
}

// Intermediate rows k = 0 .. rows - 1 from source rows first + k, on the
// pool. With `zero_rows` each row is cleared before it is computed (for an
// intermediate allocated without initialisation; only positions without taps
// keep the 0).
CoreResult<void> horizontal_rows(std::span<const std::uint8_t> src, std::uint32_t src_w, std::uint64_t first,
                                 std::uint32_t rows, std::size_t c, const Table& table, std::uint32_t out_w,
                                 std::span<std::uint8_t> inter, bool premultiplied, bool zero_rows = false,
                                 bool parallel = true) {
  invariant(c >= 1 && c <= 4, "resampling kernels take 1 to 4 channels per pixel");
  if (out_w == 0 || rows == 0) return {};
  const std::uint64_t src_row_len = mul_or_fail(src_w, c);
  const std::uint64_t row_len = mul_or_fail(out_w, c);
  const auto src_end = support::checked_add<std::uint64_t>(first, rows);
  invariant(src_end && mul_or_fail(*src_end, src_row_len) <= src.size(),
            "source is shorter than the rows it is asked for");
  invariant(mul_or_fail(rows, row_len) <= inter.size(), "intermediate chunk is shorter than a row");
  check_table(table, out_w, src_w);
  const PreparedTable t(table, out_w);
  const dsp::LineKernel kernel = t.kernel(c, dsp::LineStore::KeepEmpty);
  const PaddedTable padded(t, src_w, out_w, c);
  zero_rows = zero_rows && t.has_empty;
  return with_channels(c, [&](auto channels) -> CoreResult<void> {
    constexpr std::size_t C = decltype(channels)::value;
    auto body = [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        std::uint8_t* dst = inter.data() + k * row_len;
        if (zero_rows) std::memset(dst, 0, row_len);
        horizontal_row<C>(kernel, t.line, src.data() + (first + k) * src_row_len, src_w, out_w, dst, premultiplied,
                          &padded);
      }
    };
    return from_pool(parallel ? support::parallel_for(rows, body) : support::serial_for(rows, body));
  });
}

CoreResult<void> horizontal_pass(std::span<const std::uint8_t> src, std::uint32_t in_w, std::uint32_t in_h,
                                 std::size_t c, const Table& t, std::uint32_t out_w, std::span<std::uint8_t> inter,
                                 bool premultiplied, bool zero_rows = false) {
  invariant(c >= 1 && c <= 4, "resampling kernels take 1 to 4 channels per pixel");
  if (out_w == 0 || inter.empty()) return {};
  const std::uint64_t row_len = mul_or_fail(out_w, c);
  const std::uint64_t rows = std::min<std::uint64_t>(in_h, (inter.size() + row_len - 1) / row_len);
  return horizontal_rows(src, in_w, 0, static_cast<std::uint32_t>(rows), c, t, out_w, inter, premultiplied,
                         zero_rows);
}

// ---------------------------------------------------------------------------
// Vertical pass

// Output row y from the row-major intermediate: the taps are whole
// intermediate rows, accumulated one after another across the row.
template <std::size_t C, bool Unpremultiply>
void vertical_row(const std::uint8_t* inter, std::uint32_t out_w, const dsp::LineTable& t, std::size_t y,
                  std::uint8_t* dst) {
  const std::size_t row_len = std::size_t{out_w} * C;
  const std::size_t n = t.counts[y];
  if (n == 0) {
    const std::int64_t zero[C] = {};
    for (std::uint32_t x = 0; x < out_w; ++x) dsp::store_pixel<C, Unpremultiply>(zero, dst + std::size_t{x} * C);
    return;
  }
  auto& acc = acc_scratch();
  if (acc.size() < row_len) acc.resize(row_len);
  std::int64_t* a = acc.data();
  const std::uint8_t* rows = inter + t.starts[y] * row_len;
  const std::int64_t* w = t.weights + t.offsets[y];
  {
    const std::int64_t w0 = w[0];
    for (std::size_t i = 0; i < row_len; ++i) a[i] = std::int64_t{rows[i]} * w0;
  }
  for (std::size_t k = 1; k < n; ++k) {
    const std::uint8_t* r = rows + k * row_len;
    const std::int64_t wk = w[k];
    for (std::size_t i = 0; i < row_len; ++i) a[i] += std::int64_t{r[i]} * wk;
  }
  for (std::uint32_t x = 0; x < out_w; ++x) {
    dsp::store_pixel<C, Unpremultiply>(a + std::size_t{x} * C, dst + std::size_t{x} * C);
  }
}

// Output rows [y_begin, y_end) from the column-major copy, where the taps of
// every pixel are contiguous. The rows are taken in blocks, and each block
// column by column: a column's tap runs are then read in order, and the
// block's output rows stay cached while the columns advance across them.
void vertical_rows_transposed(dsp::LineKernel kernel, const dsp::LineTable& t, const std::uint8_t* transposed,
                              std::uint32_t rows, std::uint32_t out_w, std::size_t c, std::size_t y_begin,
                              std::size_t y_end, std::uint8_t* out) {
  constexpr std::size_t ROW_BLOCK = 256;
  const std::size_t row_len = std::size_t{out_w} * c;
  const std::size_t column_len = std::size_t{rows} * c;
  for (std::size_t yb = y_begin; yb < y_end; yb += ROW_BLOCK) {
    const std::size_t ye = std::min(y_end, yb + ROW_BLOCK);
    for (std::size_t x = 0; x < out_w; ++x) {
      const std::uint8_t* column = transposed + x * column_len;
      kernel(t, column, column + column_len, yb, ye, out + yb * row_len + x * c, row_len);
    }
  }
}

// Columns [x_begin, x_end) of the intermediate into the column-major copy,
// in square tiles so that both the row reads and the column writes stay
// within a few pages.
template <std::size_t C>
void transpose_columns(const std::uint8_t* inter, std::uint32_t rows, std::uint32_t out_w, std::size_t x_begin,
                       std::size_t x_end, std::uint8_t* transposed) {
  constexpr std::size_t TILE = 64;
  const std::size_t row_len = std::size_t{out_w} * C;
  const std::size_t column_len = std::size_t{rows} * C;
  for (std::size_t xb = x_begin; xb < x_end; xb += TILE) {
    const std::size_t xe = std::min(x_end, xb + TILE);
    for (std::size_t rb = 0; rb < rows; rb += TILE) {
      const std::size_t re = std::min<std::size_t>(rows, rb + TILE);
      for (std::size_t r = rb; r < re; ++r) {
        const std::uint8_t* s = inter + r * row_len + xb * C;
        std::uint8_t* d = transposed + xb * column_len + r * C;
        for (std::size_t x = xb; x < xe; ++x, s += C, d += column_len) std::memcpy(d, s, C);
      }
    }
  }
}

// Writes the first rows × out_w pixels of `inter` column by column to `dst`,
// one pool task per column.
std::expected<void, support::TaskFailure> transpose_into(std::span<const std::uint8_t> inter, std::uint32_t rows,
                                                         std::uint32_t out_w, std::size_t c, std::uint8_t* dst) {
  invariant(c >= 1 && c <= 4, "resampling kernels take 1 to 4 channels per pixel");
  if (rows == 0 || out_w == 0) return {};
  invariant(mul_or_fail(mul_or_fail(rows, out_w), c) <= inter.size(), "intermediate is shorter than rows × out_w");
  return with_channels(c, [&](auto channels) {
    constexpr std::size_t C = decltype(channels)::value;
    auto body = [&](std::size_t begin, std::size_t end) {
      transpose_columns<C>(inter.data(), rows, out_w, begin, end, dst);
    };
    return support::parallel_for(out_w, body);
  });
}

// Ranges of the vertical pass over the column-major copy are not divided
// below this many output rows: a range reads one stretch of every column, and
// neighbouring output rows share most of their taps, so rows handed out one or
// two at a time would fetch each column's cache lines again on every worker.
constexpr std::size_t VERTICAL_MIN_RANGE = 32;

// Output rows from the column-major copy of `rows` rows of out_w pixels, one
// pool index per output row.
template <bool Unpremultiply>
CoreResult<void> vertical_from_transposed(const std::uint8_t* transposed, std::uint32_t rows, std::uint32_t out_w,
                                          std::uint32_t out_h, std::size_t c, const Table& table,
                                          std::span<std::uint8_t> out) {
  const PreparedTable t(table, out_h);
  const dsp::LineKernel kernel =
      t.kernel(c, Unpremultiply ? dsp::LineStore::ZeroEmptyUnpremultiply : dsp::LineStore::ZeroEmpty);
  auto body = [&](std::size_t begin, std::size_t end) {
    vertical_rows_transposed(kernel, t.line, transposed, rows, out_w, c, begin, end, out.data());
  };
  return from_pool(support::parallel_for(out_h, VERTICAL_MIN_RANGE, body));
}

// The row kernel of a narrow vertical table (RGBA unpremultiplied as it is
// stored): the 512-bit form where the processor has it.
dsp::RowKernel narrow_row_kernel(bool unpremultiply) {
  if (dsp::has_avx512_row_kernels()) return unpremultiply ? dsp::rows_avx512_unpremultiplied : dsp::rows_avx512;
  return unpremultiply ? dsp::rows_avx2_unpremultiplied : dsp::rows_avx2;
}

// Ranges of the row-major vertical pass are not divided below this many
// output rows: neighbouring rows read mostly the same intermediate rows.
constexpr std::size_t VERTICAL_ROWS_MIN_RANGE = 8;

// Output rows straight from the row-major intermediate with the row kernel
// (narrow_row_kernel), for a narrow table (t.line.weights32 set) whose taps
// the caller has checked against the intermediate's `rows` rows: each output
// row is the weighted sum of its tap rows, 32 or 64 bytes at a time, rows
// without taps 0. The same bytes as the column kernels, without the
// column-major copy.
template <bool Unpremultiply>
CoreResult<void> vertical_rows_narrow(const std::uint8_t* inter, std::uint32_t out_w, std::uint32_t out_h,
                                      std::size_t c, const PreparedTable& t, std::span<std::uint8_t> out,
                                      bool serial = false) {
  invariant(t.line.weights32 != nullptr, "the row kernel needs a narrow table");
  const std::size_t row_len = static_cast<std::size_t>(mul_or_fail(out_w, c));
  invariant(mul_or_fail(out_h, row_len) <= out.size(), "output is shorter than out_w × out_h");
  return with_channels(c, [&](auto channels) -> CoreResult<void> {
    constexpr std::size_t C = decltype(channels)::value;
    const dsp::RowKernel kernel = narrow_row_kernel(Unpremultiply && C == 4);
    auto body = [&](std::size_t begin, std::size_t end) {
      for (std::size_t y = begin; y < end; ++y) {
        std::uint8_t* dst = out.data() + y * row_len;
        const std::size_t n = t.line.counts[y];
        if (n == 0) {
          std::memset(dst, 0, row_len);
          continue;
        }
        const std::uint8_t* rows = inter + t.line.starts[y] * row_len;
        const std::int32_t* w = t.line.weights32 + t.line.offsets[y];
        kernel(rows, row_len, w, n, dst, row_len);
        if constexpr (Unpremultiply && C != 4) raster::unpremultiply_pixels(dst, out_w, C, dst);
      }
    };
    if (serial) return from_pool(support::serial_for(out_h, body));
    return from_pool(support::parallel_for(out_h, VERTICAL_ROWS_MIN_RANGE, body));
  });
}

template <bool Unpremultiply>
CoreResult<void> vertical_pass(std::span<const std::uint8_t> inter, std::uint32_t rows, std::uint32_t out_w,
                               std::uint32_t out_h, std::size_t c, const Table& table, std::span<std::uint8_t> out,
                               std::uint64_t serial_limit) {
  invariant(c >= 1 && c <= 4, "resampling kernels take 1 to 4 channels per pixel");
  if (out_w == 0 || out_h == 0) return {};
  const std::uint64_t row_len = mul_or_fail(out_w, c);
  invariant(mul_or_fail(rows, row_len) <= inter.size(), "intermediate is shorter than rows × out_w");
  invariant(mul_or_fail(out_h, row_len) <= out.size(), "output is shorter than out_w × out_h");
  check_table(table, out_h, rows);
  const std::uint64_t out_pixels = std::uint64_t{out_w} * out_h;
  const bool row_major = out_pixels < serial_limit || rows < 2 || out_w < 2 ||
                         std::uint64_t{rows} * out_w < support::PARALLEL_MIN_PIXELS;
  const PreparedTable narrow(table, out_h);
  // A narrow table goes over whole rows whatever the image's size (the row
  // kernels' bytes are the per-pixel rule's).
  if (narrow.line.weights32 != nullptr && rows >= 2 && out_w >= 2) {
    return vertical_rows_narrow<Unpremultiply>(inter.data(), out_w, out_h, c, narrow, out, out_pixels < serial_limit);
  }
  if (row_major) {
    const dsp::LineTable t{table.starts.data(), table.counts.data(), table.offsets.data(), table.weights.data(),
                           nullptr};
    return with_channels(c, [&](auto channels) -> CoreResult<void> {
      constexpr std::size_t C = decltype(channels)::value;
      auto rows_body = [&](std::size_t begin, std::size_t end) {
        for (std::size_t y = begin; y < end; ++y) {
          vertical_row<C, Unpremultiply>(inter.data(), out_w, t, y, out.data() + y * row_len);
        }
      };
      if (out_pixels < serial_limit) return from_pool(support::serial_for(out_h, rows_body));
      return from_pool(support::parallel_for(out_h, rows_body));
    });
  }
  // Every byte of the copy is written by the transposition.
  const std::size_t len = static_cast<std::size_t>(mul_or_fail(std::uint64_t{rows} * out_w, c));
  auto transposed = pass_buffer(len);
  if (auto r = transpose_into(inter, rows, out_w, c, transposed.data()); !r) {
    return std::unexpected(task_failure_error(r.error()));
  }
  return vertical_from_transposed<Unpremultiply>(transposed.data(), rows, out_w, out_h, c, table, out);
}

// ---------------------------------------------------------------------------
// Horizontal pass straight into the column-major layout

// Rows [r0, r0 + count) held row-major in `block` (rows of out_w pixels)
// copied to their places in the column-major buffer of `rows` rows, in tiles
// of columns so that the block's reads stay in the first-level cache.
template <std::size_t C>
void scatter_block(const std::uint8_t* block, std::size_t count, std::size_t r0, std::uint32_t rows,
                   std::uint32_t out_w, std::uint8_t* transposed) {
  constexpr std::size_t TILE = 64;
  const std::size_t row_len = std::size_t{out_w} * C;
  const std::size_t column_len = std::size_t{rows} * C;
  for (std::size_t xb = 0; xb < out_w; xb += TILE) {
    const std::size_t xe = std::min<std::size_t>(out_w, xb + TILE);
    for (std::size_t x = xb; x < xe; ++x) {
      const std::uint8_t* s = block + x * C;
      std::uint8_t* d = transposed + x * column_len + r0 * C;
      for (std::size_t r = 0; r < count; ++r, s += row_len, d += C) std::memcpy(d, s, C);
    }
  }
}

// Ranges of the horizontal pass into the column-major copy are not divided
// below this many source rows: a range writes one run of every column, and
// runs of a few rows would share their cache lines with the neighbouring
// ranges that other workers write at the same time.
constexpr std::size_t HORIZONTAL_MIN_RANGE = 64;

// The horizontal pass of resize_u8 when its vertical pass reads the
// column-major copy: each intermediate row is computed exactly as
// horizontal_rows computes it (positions without taps left 0), into a small
// per-thread block of rows, and the block is written column by column into
// `transposed` (in_h rows of out_w pixels). The result is byte for byte the
// transposition of the row-major intermediate, without building that
// intermediate and copying it a second time. One pool index per source row;
// a range is worked in blocks of consecutive rows.
CoreResult<void> horizontal_pass_transposed(std::span<const std::uint8_t> src, std::uint32_t in_w,
                                            std::uint32_t in_h, std::size_t c, const Table& table,
                                            std::uint32_t out_w, std::uint8_t* transposed, bool premultiplied) {
  invariant(c >= 1 && c <= 4, "resampling kernels take 1 to 4 channels per pixel");
  if (out_w == 0 || in_h == 0) return {};
  const std::uint64_t src_row_len = mul_or_fail(in_w, c);
  const std::uint64_t row_len = mul_or_fail(out_w, c);
  invariant(mul_or_fail(in_h, src_row_len) <= src.size(), "source is shorter than the rows it is asked for");
  check_table(table, out_w, in_w);
  const PreparedTable t(table, out_w);
  const dsp::LineKernel kernel = t.kernel(c, dsp::LineStore::KeepEmpty);
  const PaddedTable padded(t, in_w, out_w, c);
  const bool zero_rows = t.has_empty;
  // Up to 64 rows per block, kept near 1 MiB so that the block stays cached
  // between being computed and being scattered.
  constexpr std::size_t BLOCK_BYTES = std::size_t{1} << 20;
  const std::size_t block_rows =
      std::clamp<std::size_t>(BLOCK_BYTES / static_cast<std::size_t>(row_len), 8, 64);
  return with_channels(c, [&](auto channels) -> CoreResult<void> {
    constexpr std::size_t C = decltype(channels)::value;
    auto body = [&](std::size_t begin, std::size_t end) {
      thread_local std::vector<std::uint8_t> block_buffer;
      const std::size_t need = block_rows * static_cast<std::size_t>(row_len);
      if (block_buffer.size() < need) block_buffer.resize(need);
      std::uint8_t* block = block_buffer.data();
      for (std::size_t r0 = begin; r0 < end; r0 += block_rows) {
        const std::size_t count = std::min(end - r0, block_rows);
        for (std::size_t k = 0; k < count; ++k) {
          std::uint8_t* dst = block + k * row_len;
          if (zero_rows) std::memset(dst, 0, row_len);
          horizontal_row<C>(kernel, t.line, src.data() + (r0 + k) * src_row_len, in_w, out_w, dst, premultiplied,
                            &padded);
        }
        scatter_block<C>(block, count, r0, in_h, out_w, transposed);
      }
    };
    return from_pool(support::parallel_for(in_h, HORIZONTAL_MIN_RANGE, body));
  });
}

// ---------------------------------------------------------------------------
// Both passes band by band

// Output rows are handed out in this many bands per worker: enough for the
// pool to even out busy workers, few enough that the intermediate rows two
// bands share (computed by both) stay a small part of the work.
constexpr std::size_t BANDS_PER_WORKER = 4;
// A band has at least this many output rows.
constexpr std::size_t BAND_MIN_ROWS = 8;
// The window of intermediate rows a worker keeps, in bytes, unless its taps
// need more: it stays in the second-level cache, beside the source rows
// streaming through, between the horizontal pass writing a row and the
// vertical pass reading it.
constexpr std::size_t WINDOW_BYTES = std::size_t{128} << 10;
// Windows never grow beyond this; a table whose taps need more (a few output
// rows from very many source rows) runs the two passes one after the other.
constexpr std::size_t WINDOW_MAX_BYTES = std::size_t{16} << 20;

// The rows of the window for a narrow vertical table over out_h output rows
// of row_len bytes: four times the most taps of a row, so that a window that
// moves on keeps most of its rows and moves them rarely, or twice where that
// exceeds WINDOW_MAX_BYTES; 0 when twice does too.
std::size_t window_rows(const PreparedTable& t_v, std::uint32_t out_h, std::size_t row_len) {
  std::size_t most_taps = 1;
  for (std::uint32_t y = 0; y < out_h; ++y) most_taps = std::max<std::size_t>(most_taps, t_v.line.counts[y]);
  const std::size_t most = WINDOW_MAX_BYTES / row_len;
  for (const std::size_t times : {4, 2}) {
    const std::size_t rows = std::max(times * most_taps, WINDOW_BYTES / row_len);
    if (rows <= most) return rows;
  }
  return 0;
}

// resize_u8 for a narrow vertical table (t_v.line.weights32 set) whose taps
// the caller has checked against the in_h source rows: each worker takes a
// band of output rows, computes the intermediate rows its taps reach into a
// window of rows (exactly as horizontal_rows computes them) and writes each
// output row from the window at once with the row kernel, as
// vertical_rows_narrow does (two neighbouring output rows that read the
// same rows in one sweep of them; RGBA unpremultiplied as it is stored). The
// intermediate never exists as a whole: no buffer of in_h rows is written,
// faulted in and read back. Rows at the border of two bands are computed by
// both; the bytes are those of the two passes run one after the other.
template <std::size_t C>
CoreResult<void> resize_banded(std::span<const std::uint8_t> src, std::uint32_t in_w, std::uint32_t in_h,
                               const Table& horizontal, const PreparedTable& t_v, std::uint32_t out_w,
                               std::uint32_t out_h, bool alpha, std::size_t capacity, std::span<std::uint8_t> out) {
  invariant(t_v.line.weights32 != nullptr, "the row kernel needs a narrow table");
  const std::size_t src_row_len = static_cast<std::size_t>(mul_or_fail(in_w, C));
  const std::size_t row_len = static_cast<std::size_t>(mul_or_fail(out_w, C));
  invariant(mul_or_fail(in_h, src_row_len) <= src.size(), "source is shorter than the rows it is asked for");
  invariant(mul_or_fail(out_h, row_len) <= out.size(), "output is shorter than out_w × out_h");
  check_table(horizontal, out_w, in_w);
  const PreparedTable t_h(horizontal, out_w);
  const dsp::LineKernel kernel = t_h.kernel(C, dsp::LineStore::KeepEmpty);
  const PaddedTable padded(t_h, in_w, out_w, C);
  const bool zero_rows = t_h.has_empty;
  const dsp::RowKernel rows_kernel = narrow_row_kernel(alpha && C == 4);
  const bool pairs = !dsp::has_avx512_row_kernels();
  invariant(capacity >= 1, "the window holds no row");
  const std::size_t bands =
      std::clamp<std::size_t>(out_h / BAND_MIN_ROWS, 1, BANDS_PER_WORKER * support::worker_count());
  auto body = [&](std::size_t band_begin, std::size_t band_end) {
    thread_local std::vector<std::uint8_t> window_buffer;
    if (window_buffer.size() < capacity * row_len) window_buffer.resize(capacity * row_len);
    std::uint8_t* window = window_buffer.data();
    // The window holds intermediate rows [lo, hi) from its first row on.
    std::size_t lo = 0, hi = 0;
    const std::size_t y_begin = band_begin * out_h / bands;
    const std::size_t y_end = band_end * out_h / bands;
    for (std::size_t y = y_begin; y < y_end; ++y) {
      std::uint8_t* dst = out.data() + y * row_len;
      const std::size_t n = t_v.line.counts[y];
      if (n == 0) {
        std::memset(dst, 0, row_len);
        continue;
      }
      const std::size_t first = t_v.line.starts[y];
      const std::size_t last = first + n;
      if (first >= hi || first < lo) {
        lo = hi = first;
      } else if (last - lo > capacity) {
        std::memmove(window, window + (first - lo) * row_len, (hi - first) * row_len);
        lo = first;
      }
      for (; hi < last; ++hi) {
        std::uint8_t* row = window + (hi - lo) * row_len;
        if (zero_rows) std::memset(row, 0, row_len);
        horizontal_row<C>(kernel, t_h.line, src.data() + hi * src_row_len, in_w, out_w, row, alpha, &padded);
      }
      const std::uint8_t* rows = window + (first - lo) * row_len;
      const std::int32_t* w = t_v.line.weights32 + t_v.line.offsets[y];
      if (pairs && y + 1 < y_end && t_v.line.counts[y + 1] == n && t_v.line.starts[y + 1] == first &&
          (!alpha || C == 4)) {
        // The next output row reads the same rows (an upscale's neighbours).
        dsp::rows_pair_avx2(rows, row_len, w, t_v.line.weights32 + t_v.line.offsets[y + 1], n, dst, dst + row_len,
                            row_len, alpha);
        ++y;
        continue;
      }
      rows_kernel(rows, row_len, w, n, dst, row_len);
      if (alpha && C != 4) raster::unpremultiply_pixels(dst, out_w, C, dst);
    }
  };
  return from_pool(support::parallel_for(bands, body));
}

// ---------------------------------------------------------------------------
// resize_u8 paths

bool all_zero(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t BLOCK = 4096;
  for (std::size_t i = 0; i < bytes.size(); i += BLOCK) {
    const std::size_t end = std::min(bytes.size(), i + BLOCK);
    std::uint8_t any = 0;
    for (std::size_t j = i; j < end; ++j) any |= bytes[j];
    if (any != 0) return false;
  }
  return true;
}

CoreResult<DynamicImage> wrap(std::uint32_t w, std::uint32_t h, raster::Samples<std::uint8_t> bytes, std::size_t c) {
  return raster::raw_bytes_to_image(w, h, std::move(bytes), c, true);
}

// Nearest neighbour by pixel centres. Both positions advance by repeated
// addition of the scale; the rounding this accumulates is part of the result.
CoreResult<DynamicImage> resize_nearest(const DynamicImage& source, std::uint32_t out_w, std::uint32_t out_h,
                                        std::size_t c) {
  const std::uint32_t in_w = source.width();
  const std::uint32_t in_h = source.height();
  const double scale_x = static_cast<double>(in_w) / static_cast<double>(out_w);
  const double scale_y = static_cast<double>(in_h) / static_cast<double>(out_h);
  std::vector<std::uint32_t> columns(out_w);
  double pos = 0.5 * scale_x;
  for (std::uint32_t x = 0; x < out_w; ++x) {
    auto col = support::saturate_cast<std::uint32_t>(pos);  // clamped to [0, 2^32 - 1], truncated
    if (col >= in_w) col = in_w - 1;
    columns[x] = col;
    pos = pos + scale_x;
  }
  std::vector<std::uint32_t> rows(out_h);
  double pos_y = 0.5 * scale_y;
  for (std::uint32_t y = 0; y < out_h; ++y) {
    rows[y] = pos_y >= static_cast<double>(in_h) ? in_h - 1 : support::saturate_cast<std::uint32_t>(pos_y);
    pos_y = pos_y + scale_y;
  }
  const std::size_t out_row_len = std::size_t{out_w} * c;
  // Every pixel of the output is written by the gathers (ops/nearest_rows).
  raster::Samples<std::uint8_t> out = raster::uninit_samples<std::uint8_t>(out_row_len * out_h);
  auto ran = nearest::gather_packed(source.as_bytes(), in_w, in_h, static_cast<std::uint32_t>(c), columns, rows,
                                    out.data());
  if (!ran) return std::unexpected(std::move(ran.error()));
  return wrap(out_w, out_h, std::move(out), c);
}

CoreResult<DynamicImage> resize_u8_impl(const DynamicImage& source, std::uint32_t out_w, std::uint32_t out_h,
                                        ResampleFilter filter, std::optional<std::string_view> mode) {
  const std::uint32_t in_w = source.width();
  const std::uint32_t in_h = source.height();
  if (out_w == in_w && out_h == in_h) return source.clone();
  const std::uint64_t out_pixels = std::uint64_t{out_w} * out_h;
  if (out_pixels > raster::MAX_PIXELS) return std::unexpected(raster::pixel_limit_error(out_pixels));
  if (out_w == 0 || out_h == 0 || in_w == 0 || in_h == 0) {
    return DynamicImage(raster::Rgba8Buffer::zeroed(out_w, out_h));
  }
  switch (source.tag()) {
    case DynamicTag::ImageLuma16:
      return resize_u16(*source.get_if<raster::L16Buffer>(), out_w, out_h, filter, mode, std::nullopt);
    case DynamicTag::ImageLumaA16:
      return resize_u8_impl(DynamicImage(source.to_luma_alpha8()), out_w, out_h, filter, std::nullopt);
    case DynamicTag::ImageRgb16:
    case DynamicTag::ImageRgb32F:
      return resize_u8_impl(DynamicImage(source.to_rgb8()), out_w, out_h, filter, std::nullopt);
    case DynamicTag::ImageRgba16:
    case DynamicTag::ImageRgba32F:
      return resize_u8_impl(DynamicImage(source.to_rgba8()), out_w, out_h, filter, std::nullopt);
    default:
      break;
  }
  const std::size_t c = source.channels();
  const bool alpha = straight_alpha(source.tag(), filter, mode);
  const std::span<const std::uint8_t> src = source.as_bytes();
  const std::size_t out_len = static_cast<std::size_t>(out_pixels * c);
  if (all_zero(src)) return wrap(out_w, out_h, raster::zeroed_samples<std::uint8_t>(out_len), c);
  if (filter == ResampleFilter::Nearest) return resize_nearest(source, out_w, out_h, c);

  const auto horizontal = compute::precompute_coefficients_fixed(out_w, in_w, filter);
  const auto vertical = compute::precompute_coefficients_fixed(out_h, in_h, filter);
  // The vertical pass reads a column-major copy of the intermediate under the
  // same conditions as resample_vertical_u8 with serial limit 0 when its
  // table is not narrow; the horizontal pass then writes that copy directly.
  // A narrow table is applied to the row-major intermediate whole rows at a
  // time (vertical_pass does the same).
  check_table(*vertical, out_h, in_h);
  const bool large = in_h >= 2 && out_w >= 2 && std::uint64_t{in_h} * out_w >= support::PARALLEL_MIN_PIXELS;
  if (large && !PreparedTable(*vertical, out_h).line.weights32) {
    const std::size_t len = static_cast<std::size_t>(mul_or_fail(std::uint64_t{in_h} * out_w, c));
    // Every byte of the copy is written by the horizontal pass, and every
    // byte of the output by the vertical pass (positions without taps as 0).
    auto transposed = pass_buffer(len);
    raster::Samples<std::uint8_t> out = raster::uninit_samples<std::uint8_t>(out_len);
    auto h = horizontal_pass_transposed(src, in_w, in_h, c, *horizontal, out_w, transposed.data(), alpha);
    if (!h) return std::unexpected(std::move(h.error()));
    invariant(mul_or_fail(out_h, mul_or_fail(out_w, c)) <= out.size(), "output is shorter than out_w × out_h");
    check_table(*vertical, out_h, in_h);
    auto v = alpha ? vertical_from_transposed<true>(transposed.data(), in_h, out_w, out_h, c, *vertical, out)
                   : vertical_from_transposed<false>(transposed.data(), in_h, out_w, out_h, c, *vertical, out);
    if (!v) return std::unexpected(std::move(v.error()));
    return wrap(out_w, out_h, std::move(out), c);
  }
  // The vertical pass writes every byte of the output (positions without taps
  // as 0).
  raster::Samples<std::uint8_t> out = raster::uninit_samples<std::uint8_t>(out_len);
  if (large) {
    // (The vertical table is narrow here.)
    const PreparedTable narrow(*vertical, out_h);
    if (const std::size_t capacity = window_rows(narrow, out_h, std::size_t{out_w} * c); capacity != 0) {
      auto r = with_channels(c, [&](auto channels) {
        return resize_banded<decltype(channels)::value>(src, in_w, in_h, *horizontal, narrow, out_w, out_h, alpha,
                                                        capacity, out);
      });
      if (!r) return std::unexpected(std::move(r.error()));
      return wrap(out_w, out_h, std::move(out), c);
    }
  }
  {
    const auto inter_len = support::checked_mul<std::uint64_t>(std::uint64_t{out_w} * in_h, c);
    invariant(inter_len.has_value(), "resize intermediate size overflows 64 bits");
    // The zero-filled intermediate is cleared row by row inside the pool
    // tasks (only where a position has no taps), not up front on this thread.
    auto inter_bytes = pass_buffer(static_cast<std::size_t>(*inter_len));
    const std::span<std::uint8_t> inter(inter_bytes.data(), static_cast<std::size_t>(*inter_len));
    auto h = horizontal_pass(src, in_w, in_h, c, *horizontal, out_w, inter, alpha, true);
    if (!h) return std::unexpected(std::move(h.error()));
    auto v = alpha ? resample_vertical_u8_unpremultiplied(inter, in_h, out_w, out_h, c, *vertical, out, 0)
                   : resample_vertical_u8(inter, in_h, out_w, out_h, c, *vertical, out, 0);
    if (!v) return std::unexpected(std::move(v.error()));
  }
  return wrap(out_w, out_h, std::move(out), c);
}

}  // namespace

bool straight_alpha(raster::DynamicTag tag, ResampleFilter filter, std::optional<std::string_view> mode) {
  if (filter == ResampleFilter::Nearest) return false;
  if (tag != DynamicTag::ImageLumaA8 && tag != DynamicTag::ImageRgba8) return false;
  if (!mode) return true;
  static constexpr std::string_view NOT_STRAIGHT[] = {"La", "PA", "RGBa", "RGBX", "CMYK", "F", "I"};
  return std::find(std::begin(NOT_STRAIGHT), std::end(NOT_STRAIGHT), *mode) == std::end(NOT_STRAIGHT);
}

CoreResult<DynamicImage> resize_u8(const DynamicImage& source, std::uint32_t out_w, std::uint32_t out_h,
                                   ResampleFilter filter, std::optional<std::string_view> mode) {
  try {
    return resize_u8_impl(source, out_w, out_h, filter, mode);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

void resample_row_horizontal_u8(std::span<const std::uint8_t> src_row, std::size_t c, const Table& table,
                                std::uint32_t out_w, std::span<std::uint8_t> out_row) {
  row_kernel(src_row, c, table, out_w, out_row, false);
}

void resample_row_horizontal_u8_premultiplied(std::span<const std::uint8_t> src_row, std::size_t c,
                                              const Table& table, std::uint32_t out_w,
                                              std::span<std::uint8_t> out_row) {
  row_kernel(src_row, c, table, out_w, out_row, true);
}

CoreResult<void> resample_horizontal_u8(std::span<const std::uint8_t> src, std::uint32_t in_w, std::uint32_t in_h,
                                        std::size_t c, const Table& table, std::uint32_t out_w,
                                        std::span<std::uint8_t> inter) {
  return horizontal_pass(src, in_w, in_h, c, table, out_w, inter, false);
}

CoreResult<void> resample_horizontal_u8_premultiplied(std::span<const std::uint8_t> src, std::uint32_t in_w,
                                                      std::uint32_t in_h, std::size_t c, const Table& table,
                                                      std::uint32_t out_w, std::span<std::uint8_t> inter) {
  return horizontal_pass(src, in_w, in_h, c, table, out_w, inter, true);
}

CoreResult<void> box_horizontal_rows_parallel(std::span<const std::uint8_t> src, std::uint32_t src_w,
                                              std::uint64_t first, std::uint32_t rows, std::size_t c,
                                              const Table& table, std::uint32_t out_w,
                                              std::span<std::uint8_t> inter, bool premultiply) {
  return horizontal_rows(src, src_w, first, rows, c, table, out_w, inter, premultiply);
}

CoreResult<void> box_horizontal_rows_serial(std::span<const std::uint8_t> src, std::uint32_t src_w,
                                            std::uint64_t first, std::uint32_t rows, std::size_t c,
                                            const Table& table, std::uint32_t out_w, std::span<std::uint8_t> inter,
                                            bool premultiply) {
  return horizontal_rows(src, src_w, first, rows, c, table, out_w, inter, premultiply, false, false);
}

CoreResult<void> resample_vertical_u8(std::span<const std::uint8_t> inter, std::uint32_t rows, std::uint32_t out_w,
                                      std::uint32_t out_h, std::size_t c, const Table& table,
                                      std::span<std::uint8_t> out, std::uint64_t serial_limit) {
  return vertical_pass<false>(inter, rows, out_w, out_h, c, table, out, serial_limit);
}

CoreResult<void> resample_vertical_u8_unpremultiplied(std::span<const std::uint8_t> inter, std::uint32_t rows,
                                                      std::uint32_t out_w, std::uint32_t out_h, std::size_t c,
                                                      const Table& table, std::span<std::uint8_t> out,
                                                      std::uint64_t serial_limit) {
  return vertical_pass<true>(inter, rows, out_w, out_h, c, table, out, serial_limit);
}

std::uint32_t resample_pixel_vertical_u8(std::span<const std::uint8_t> inter, std::uint32_t x, std::uint32_t out_w,
                                         std::size_t c, const Table& table, std::uint32_t y) {
  invariant(c >= 1 && c <= 4, "resampling kernels take 1 to 4 channels per pixel");
  invariant(x < out_w && y < table.counts.size(), "vertical pixel outside the output");
  const std::uint64_t row_len = mul_or_fail(out_w, c);
  check_table(table, std::uint64_t{y} + 1, inter.size() / row_len);
  std::uint32_t packed = 0;
  const std::uint64_t n = table.counts[y];
  for (std::size_t ch = 0; ch < c; ++ch) {
    std::int64_t sum = 0;
    for (std::uint64_t k = 0; k < n; ++k) {
      sum += std::int64_t{inter[(table.starts[y] + k) * row_len + std::uint64_t{x} * c + ch]} *
             table.weights[table.offsets[y] + k];
    }
    if (n != 0) packed |= std::uint32_t{fixed_to_u8(sum)} << (8 * ch);
  }
  return packed;
}

std::uint32_t resample_pixel_vertical_u8_transposed(std::span<const std::uint8_t> transposed, std::uint32_t rows,
                                                    std::uint32_t x, std::size_t c, const Table& table,
                                                    std::uint32_t y) {
  invariant(c >= 1 && c <= 4, "resampling kernels take 1 to 4 channels per pixel");
  invariant(y < table.counts.size(), "vertical pixel outside the output");
  check_table(table, std::uint64_t{y} + 1, rows);
  const std::uint64_t column = mul_or_fail(x, rows);
  const std::uint64_t n = table.counts[y];
  invariant(n == 0 || mul_or_fail(column + table.starts[y] + n, c) <= transposed.size(),
            "vertical taps lie outside the transposed intermediate");
  std::uint32_t packed = 0;
  for (std::size_t ch = 0; ch < c; ++ch) {
    std::int64_t sum = 0;
    for (std::uint64_t k = 0; k < n; ++k) {
      sum += std::int64_t{transposed[(column + table.starts[y] + k) * c + ch]} * table.weights[table.offsets[y] + k];
    }
    if (n != 0) packed |= std::uint32_t{fixed_to_u8(sum)} << (8 * ch);
  }
  return packed;
}

CoreResult<std::vector<std::uint8_t>> transpose_pixels_u8(std::span<const std::uint8_t> inter, std::uint32_t rows,
                                                          std::uint32_t out_w, std::size_t c) {
  invariant(c >= 1 && c <= 4, "resampling kernels take 1 to 4 channels per pixel");
  std::vector<std::uint8_t> transposed(inter.size());
  if (auto r = transpose_into(inter, rows, out_w, c, transposed.data()); !r) {
    return std::unexpected(task_failure_error(r.error()));
  }
  return transposed;
}

}  // namespace mavrel::ops::kvx_resize
