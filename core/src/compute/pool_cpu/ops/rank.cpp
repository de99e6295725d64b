/*
 * Replaces each sample by the value of a given rank, 0 being the smallest, among the samples of
 * its channel in an odd square window; positions beyond an edge are clamped to the nearest row or
 * column. The four executors turn their record into a size and a rank and meet in
 * rank_filter_impl, which chooses a path by mode and storage. 8-bit images get a kernel suited to
 * the rank and window size, while wider samples are gathered and then sorted or selected. Pool
 * work is split by rows or bands, and scratch belongs to one range of them.
 */
#include "compute/pool_cpu/ops/rank.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "compute/pool_cpu/ops/rank_float.hpp"
#include "compute/pool_cpu/ops/rank_median3.hpp"
#include "compute/pool_cpu/ops/rank_select.hpp"
#include "compute/telemetry.hpp"
#include "compute/pool_cpu/ops/filter_support.hpp"
#include "raster/buffer.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

using filter_support::uniform_pixels;
using raster::Samples;

constexpr std::uint64_t UNIFORM_SHORTCUT_MAX_PIXELS = 4096;
// Seven by seven. The arrays in network_bytes are fixed at 7 rows and 49 values, so raising this
// limit alone would overrun them.
constexpr std::uint64_t SMALL_WINDOW = 49;
// Of the small odd windows, those of 1 and 9 values fall under this limit and those of 25 and 49
// above it. With floats the choice can show in the result, because the two sorts place NaNs and
// signed zeros differently.
constexpr std::uint64_t INSERTION_SORT_MAX = 20;

std::int64_t clamp_index(std::int64_t p, std::int64_t n) { return std::clamp<std::int64_t>(p, 0, n - 1); }

// How many of the positions centre - half .. centre + half clamp to `p`,
// for a position p of [max(centre - half, 0), min(centre + half, n - 1)].
std::uint64_t clamp_weight(std::int64_t p, std::int64_t centre, std::int64_t half, std::int64_t n) {
  // With n = 10, centre = 1 and half = 3 the window covers -2 to 4, so position 0 weighs 1 + (3 -
  // 1) = 3. Both conditions hold when n is 1, and the single position then carries the full 2 *
  // half + 1. Over a window the weights add up to that same total.
  std::uint64_t w = 1;
  if (p == 0 && centre - half < 0) w += static_cast<std::uint64_t>(half - centre);
  if (p == n - 1 && centre + half > n - 1) w += static_cast<std::uint64_t>(centre + half - (n - 1));
  return w;
}


using filter_support::rows;

// ---------------------------------------------------------------------------
// 8-bit: minimum and maximum, separably, in bands of rows over the pool
// (rank_select.hpp): each band reads the source rows its windows cover and
// keeps nothing but two padded rows of scratch.

// Rows per band: enough that the rows a band's windows share with the next
// band's are read from memory a few times at most, few enough that the
// pool has bands to balance.
constexpr std::size_t EXTREME_BAND_ROWS = 32;

template <bool Max>
CoreResult<void> extreme_bytes(std::span<const std::uint8_t> src, std::uint8_t* out, std::uint32_t width,
                               std::uint32_t height, std::size_t c, std::uint64_t half) {
  ExtremeFrame f;
  f.src = src.data();
  f.out = out;
  f.width = width;
  f.height = height;
  f.channels = c;
  // Positions further out only repeat edge samples, which cannot change a minimum or maximum, so
  // the reach can stop at the image size. The subtraction does not wrap because rank_bytes refuses
  // empty images first.
  f.hx = static_cast<std::size_t>(std::min<std::uint64_t>(half, width - 1));
  f.hy = static_cast<std::size_t>(std::min<std::uint64_t>(half, height - 1));
  const ExtremeBandKernel kernel = extreme_band_kernel(Max);
  const std::size_t scratch_bytes = extreme_scratch_bytes(f);
  // Rounded up so that a partial band is counted: 70 rows give (70 + 31) / 32 = 3 bands, and the
  // min with height below ends the last one at row 70 instead of 96.
  const std::size_t bands = (std::size_t{height} + EXTREME_BAND_ROWS - 1) / EXTREME_BAND_ROWS;
  const bool parallel = pixel_count(width, height) >= PARALLEL_MIN_PIXELS;
  return run_range(bands, parallel, [&](std::size_t begin, std::size_t end) {
    // One allocation per range, shared by its bands and by no other range. It is handed over
    // uninitialised, so the kernel has to write scratch before reading it.
    const auto scratch = std::make_unique_for_overwrite<std::uint8_t[]>(scratch_bytes);
    kernel(f, begin * EXTREME_BAND_ROWS, std::min<std::size_t>(end * EXTREME_BAND_ROWS, height), scratch.get());
  });
}

// ---------------------------------------------------------------------------
// 8-bit: the median of 5 x 5 windows in bands of rows over the pool
// (rank_select.hpp), sorted runs and merges kept per tile of a band.

constexpr std::size_t MEDIAN_BAND_ROWS = 64;

CoreResult<void> median5_bytes(std::span<const std::uint8_t> src, std::uint8_t* out, std::uint32_t width,
                               std::uint32_t height, std::size_t c) {
  MedianFrame f;
  f.src = src.data();
  f.out = out;
  f.width = width;
  f.height = height;
  f.channels = c;
  // The kernel is fixed to 5 x 5 windows and the middle rank, which is why this function takes
  // neither a size nor a rank; rank_bytes must have checked both, along with the channel limit.
  const MedianBandKernel kernel = median5_band_kernel();
  const std::size_t scratch_bytes = median5_scratch_bytes(f);
  const std::size_t bands = (std::size_t{height} + MEDIAN_BAND_ROWS - 1) / MEDIAN_BAND_ROWS;
  const bool parallel = pixel_count(width, height) >= PARALLEL_MIN_PIXELS;
  return run_range(bands, parallel, [&](std::size_t begin, std::size_t end) {
    const auto scratch = std::make_unique_for_overwrite<std::uint8_t[]>(scratch_bytes);
    kernel(f, begin * MEDIAN_BAND_ROWS, std::min<std::size_t>(end * MEDIAN_BAND_ROWS, height), scratch.get());
  });
}

// ---------------------------------------------------------------------------
// 8-bit: windows of up to 49 values through the selection network.

CoreResult<void> network_bytes(std::span<const std::uint8_t> src, std::uint8_t* out, std::uint32_t width,
                               std::uint32_t height, std::size_t c, std::uint32_t size, std::uint64_t rank) {
  const std::size_t half = size / 2;
  const std::size_t values = std::size_t{size} * size;
  // The network and the kernel are both chosen from the same value count and rank and are used
  // together, so the two calls must keep identical arguments.
  const SelectNetwork net = select_network(values, static_cast<std::size_t>(rank));
  const SelectKernel kernel = select_kernel_for(values, static_cast<std::size_t>(rank));
  const std::size_t step_lanes = kernel.lanes;
  const std::size_t row_len = std::size_t{width} * c;
  const auto w = static_cast<std::int64_t>(width);
  const auto h = static_cast<std::int64_t>(height);
  return rows(height, true, [&](std::size_t y) {
    const std::uint8_t* rp[7];
    for (std::size_t dy = 0; dy < size; ++dy) {
      // The sum is made signed before half is subtracted. Row 0 with half 3 therefore starts at -3
      // and clamps to 0, where unsigned arithmetic would wrap to a huge index.
      rp[dy] = src.data() + static_cast<std::size_t>(clamp_index(static_cast<std::int64_t>(y + dy) -
                                                                     static_cast<std::int64_t>(half), h)) *
                                row_len;
    }
    std::uint8_t* d = out + y * row_len;
    // Computes one sample with clamped columns, for places where the window crosses a side edge or
    // the row is too short for a vector step. The index i counts samples, so i / c is the column
    // and i % c the channel. A rank below n keeps the selected element inside the gathered values.
    auto scalar = [&](std::size_t i) {
      const auto x = static_cast<std::int64_t>(i / c);
      const std::size_t ch = i % c;
      std::uint8_t v[49];
      std::size_t n = 0;
      for (std::size_t dy = 0; dy < size; ++dy) {
        for (std::size_t dx = 0; dx < size; ++dx) {
          const auto xx = clamp_index(x + static_cast<std::int64_t>(dx) - static_cast<std::int64_t>(half), w);
          v[n++] = rp[dy][static_cast<std::size_t>(xx) * c + ch];
        }
      }
      std::nth_element(v, v + rank, v + n);
      d[i] = v[rank];
    };
    const std::size_t begin = half * c;
    // Samples from begin to end have their whole window inside the row and need no column
    // clamping. With width 10, 3 channels and size 7 the range is 9 to 21. A row no wider than 2 *
    // half has no such samples, and the empty range sends it all to the scalar path.
    const std::size_t end = width > 2 * half ? row_len - half * c : begin;
    if (end >= begin + step_lanes) {
      const std::uint8_t* in[49];
      auto step = [&](std::size_t i) {
        std::size_t n = 0;
        for (std::size_t dy = 0; dy < size; ++dy) {
          // Stepping by c keeps each pointer on the same channel as sample i, so consecutive lanes
          // can hold different channels without mixing them.
          for (std::size_t dx = 0; dx < size; ++dx) in[n++] = rp[dy] + i - half * c + dx * c;
        }
        kernel.fn(net, in, d + i);
      };
      std::size_t i = begin;
      for (; i + step_lanes <= end; i += step_lanes) step(i);
      // The last step is moved back to finish exactly at end. With begin 3, end 45 and 16 lanes,
      // steps run at 3 and 19, and this one at 29 covers the remaining samples from 35. Rewriting
      // 29 to 34 gives the same values, because the kernel reads from the source and not from the
      // output.
      if (i < end) step(end - step_lanes);
      for (std::size_t j = 0; j < begin; ++j) scalar(j);
      for (std::size_t j = end; j < row_len; ++j) scalar(j);
    } else {
      for (std::size_t j = 0; j < row_len; ++j) scalar(j);
    }
  });
}

// ---------------------------------------------------------------------------
// 8-bit: larger windows through a sliding histogram per row, each clamped
// row and column counted with its weight.

CoreResult<void> histogram_bytes(std::span<const std::uint8_t> src, std::uint8_t* out, std::uint32_t width,
                                 std::uint32_t height, std::size_t c, std::uint64_t half, std::uint64_t rank) {
  const std::size_t row_len = std::size_t{width} * c;
  const auto w = static_cast<std::int64_t>(width);
  const auto h = static_cast<std::int64_t>(height);
  // The bound keeps sums of a position and hf far from the int64 limits. A half taken from a
  // 32-bit size lies below 2^31 and passes unchanged.
  const auto hf = static_cast<std::int64_t>(std::min<std::uint64_t>(half, std::uint64_t{1} << 40));
  return run_range(height, true, [&](std::size_t begin, std::size_t end) {
    // Two levels of counts per channel: 256 single values, and 16 groups of 16 values each. Every
    // update must change both by the same amount or the lookup goes wrong. Counts are 64 bits wide
    // since a window's weights add up to (2 * half + 1) squared, however small the image is.
    std::vector<std::uint64_t> fine(c * 256);
    std::vector<std::uint64_t> coarse(c * 16);
    std::vector<const std::uint8_t*> row_ptr;
    std::vector<std::uint64_t> row_weight;
    for (std::size_t yy = begin; yy < end; ++yy) {
      const auto y = static_cast<std::int64_t>(yy);
      std::fill(fine.begin(), fine.end(), 0);
      std::fill(coarse.begin(), coarse.end(), 0);
      row_ptr.clear();
      row_weight.clear();
      for (std::int64_t r = std::max<std::int64_t>(y - hf, 0); r <= std::min(y + hf, h - 1); ++r) {
        row_ptr.push_back(src.data() + static_cast<std::size_t>(r) * row_len);
        row_weight.push_back(clamp_weight(r, y, hf, h));
      }
      // Adds or removes one source column across the rows of the window, each row counted by its
      // clamp weight. A removal takes out counts that an earlier call put in, so the unsigned
      // counts do not wrap.
      auto add_column = [&](std::int64_t col, std::uint64_t times, bool remove) {
        for (std::size_t r = 0; r < row_ptr.size(); ++r) {
          const std::uint64_t n = row_weight[r] * times;
          const std::uint8_t* px = row_ptr[r] + static_cast<std::size_t>(col) * c;
          for (std::size_t ch = 0; ch < c; ++ch) {
            const std::size_t v = px[ch];
            if (remove) {
              fine[ch * 256 + v] -= n;
              coarse[ch * 16 + v / 16] -= n;
            } else {
              fine[ch * 256 + v] += n;
              coarse[ch * 16 + v / 16] += n;
            }
          }
        }
      };
      // Builds the window of column 0 from scratch for each row. Column 0 stands for itself and
      // the hf positions to its left, and in a narrow image the last column also takes the
      // positions beyond the right edge.
      for (std::int64_t q = 0; q <= std::min(hf, w - 1); ++q) add_column(q, clamp_weight(q, 0, hf, w), false);
      std::uint8_t* d = out + yy * row_len;
      for (std::int64_t x = 0; x < w; ++x) {
        if (x > 0) {
          // Positions enter and leave one at a time, also where they clamp to the same column.
          // With hf = 3 and w = 10, moving to x = 2 drops position -2, which is column 0, and adds
          // column 5; the weight of column 0 falls from 3 to 2.
          const std::int64_t gone = clamp_index(x - 1 - hf, w);
          const std::int64_t come = clamp_index(x + hf, w);
          if (gone != come) {
            add_column(gone, 1, true);
            add_column(come, 1, false);
          }
        }
        for (std::size_t ch = 0; ch < c; ++ch) {
          // Finds the smallest value whose cumulative count exceeds rank. Whole groups are skipped
          // first: with rank 24 and group counts 10 and 20, group 0 is passed with cum = 10, and
          // the search stops in group 1 because 30 exceeds 24. The scan of single values then goes
          // on from 16 with the same cum.
          std::uint64_t cum = 0;
          std::size_t b = 0;
          while (b < 15 && cum + coarse[ch * 16 + b] <= rank) cum += coarse[ch * 16 + b++];
          std::size_t v = b * 16;
          while (v < 255 && cum + fine[ch * 256 + v] <= rank) cum += fine[ch * 256 + v++];
          d[static_cast<std::size_t>(x) * c + ch] = static_cast<std::uint8_t>(v);
        }
      }
    }
  });
}

// 8-bit: the median of 3 x 3 windows through the median twins
// (rank_median3.hpp), in bands of rows over the pool.
constexpr std::size_t MEDIAN3_BAND_ROWS = 32;

CoreResult<support::SimdTier> median3_bytes(std::span<const std::uint8_t> src, std::uint8_t* out, std::uint32_t width,
                                std::uint32_t height, std::size_t c) {
  MedianFrame f;
  f.src = src.data();
  f.out = out;
  f.width = width;
  f.height = height;
  f.channels = c;
  // Picked once before the bands start, so all of them run the same function and the returned tier
  // holds for the whole image.
  const support::Picked<Median3Band> twin = median3_band_twins().pick();
  const std::size_t bands = (std::size_t{height} + MEDIAN3_BAND_ROWS - 1) / MEDIAN3_BAND_ROWS;
  const bool parallel = pixel_count(width, height) >= PARALLEL_MIN_PIXELS;
  auto done = run_range(bands, parallel, [&](std::size_t begin, std::size_t end) {
    twin.fn(f, begin * MEDIAN3_BAND_ROWS, std::min<std::size_t>(end * MEDIAN3_BAND_ROWS, height));
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return twin.tier;
}

// Chooses the 8-bit strategy. The caller passes the odd window side and a rank already limited to
// the window. The tier is written only when the 3 x 3 median runs; the other paths leave it as the
// caller set it.
CoreResult<DynamicImage> rank_bytes(const DynamicImage& image, std::uint32_t size, std::uint64_t rank,
                                    std::optional<support::SimdTier>* tier) {
  const std::uint32_t width = image.width();
  const std::uint32_t height = image.height();
  const std::size_t c = image.channels();
  const std::span<const std::uint8_t> src = image.as_bytes();
  // In an image of equal pixels each window holds one value per channel, so any rank returns the
  // source. The test for empty images leaves those to the dimension check below.
  if (width != 0 && height != 0 && pixel_count(width, height) <= UNIFORM_SHORTCUT_MAX_PIXELS &&
      uniform_pixels(src, c)) {
    return image.clone();
  }
  auto dims = raster::CheckedDims::create(width, height, static_cast<std::uint8_t>(c));
  if (!dims) return std::unexpected(std::move(dims.error()));
  // The kernels receive bare pointers and derive their offsets from width, height and channels, so
  // a source of another length has to be stopped here.
  if (src.size() != dims->bytes) return std::unexpected(CoreError::InternalError("rank filter source does not match its image"));
  // Every strategy writes every sample, so the buffer needs no zero fill.
  Samples<std::uint8_t> out = raster::uninit_samples<std::uint8_t>(src.size());
  record_host_buffer(src.size());
  const std::uint64_t half = size >> 1;
  const std::uint64_t values = (2 * half + 1) * (2 * half + 1);
  CoreResult<void> done;
  // The extremes are tested first because their path takes any window size. A window of one value
  // has rank 0 and ends here too, which returns the sample itself.
  if (rank == 0) {
    done = extreme_bytes<false>(src, out.data(), width, height, c, half);
  } else if (rank == values - 1) {
    done = extreme_bytes<true>(src, out.data(), width, height, c, half);
  } else if (values == 9 && rank == 4) {
    auto ran = median3_bytes(src, out.data(), width, height, c);
    if (!ran) return std::unexpected(std::move(ran.error()));
    if (tier != nullptr) *tier = *ran;
  } else if (values == 25 && rank == 12 && c <= 4) {
    done = median5_bytes(src, out.data(), width, height, c);
  } else if (values <= SMALL_WINDOW) {
    done = network_bytes(src, out.data(), width, height, c, static_cast<std::uint32_t>(2 * half + 1), rank);
  } else {
    done = histogram_bytes(src, out.data(), width, height, c, half, rank);
  }
  if (!done) return std::unexpected(std::move(done.error()));
  auto img = raster::raw_bytes_to_image(width, height, std::move(out), c, false);
  if (!img) return std::unexpected(std::move(img.error()));
  return raster::convert_storage(image.tag(), std::move(*img));
}

// ---------------------------------------------------------------------------
// Samples of other types: "F" (floats in four-byte pixels), "I" (signed
// 32-bit integers there), and the 16-bit and float storages.

// A key whose unsigned order is the IEEE total order of the float.
std::uint32_t total_order_key(float v) {
  // Bits of negative floats grow with magnitude, so inverting them reverses their order, and
  // setting the top bit puts the positives above them. Negative zero becomes 0x7FFFFFFF and
  // positive zero 0x80000000, which makes them neighbours in a fixed order.
  const auto b = std::bit_cast<std::uint32_t>(v);
  return (b & 0x80000000u) != 0 ? ~b : b | 0x80000000u;
}

// std::sort needs a strict weak ordering, which the plain comparison of floats does not give once
// a NaN is present; the key gives NaNs a definite place.
template <class T>
bool before(T a, T b) {
  if constexpr (std::is_same_v<T, float>) {
    return total_order_key(a) < total_order_key(b);
  } else {
    return a < b;
  }
}

// Each value moves left past every predecessor that compares greater; a
// comparison with NaN is false, so NaNs keep their gathered positions.
template <class T>
void insertion_sort(T* v, std::size_t n) {
  // Equal values are not swapped either, so negative and positive zero also stay in gathered
  // order. The row by row gathering in rank_samples is therefore part of the result for floats.
  for (std::size_t i = 1; i < n; ++i) {
    const T x = v[i];
    std::size_t j = i;
    while (j > 0 && x < v[j - 1]) {
      v[j] = v[j - 1];
      --j;
    }
    v[j] = x;
  }
}

// Tells whether the plain comparison could leave the choice of value open. Without NaNs and
// without zeros of both signs, floats that compare equal have equal bits, so any selection method
// returns the same value as the total order.
template <class T>
bool has_nan_or_both_zeros(std::span<const T> s) {
  if constexpr (std::is_same_v<T, float>) {
    bool pos = false;
    bool neg = false;
    for (float v : s) {
      if (std::isnan(v)) return true;
      if (v == 0.0f) (std::signbit(v) ? neg : pos) = true;
    }
    return pos && neg;
  } else {
    return false;
  }
}

template <class T>
CoreResult<void> rank_samples(std::span<const T> src, std::span<T> out, std::uint32_t width, std::uint32_t height,
                              std::size_t c, std::uint64_t half, std::uint64_t rank) {
  const std::size_t row_len = std::size_t{width} * c;
  const auto w = static_cast<std::int64_t>(width);
  const auto h = static_cast<std::int64_t>(height);
  const auto hf = static_cast<std::int64_t>(std::min<std::uint64_t>(half, std::uint64_t{1} << 40));
  const std::uint64_t values = (2 * half + 1) * (2 * half + 1);
  // Small windows are gathered in full, with clamped positions repeated as separate values, so
  // v[rank] needs no weights after sorting.
  if (values <= SMALL_WINDOW) {
    T v[SMALL_WINDOW];
    for (std::int64_t y = 0; y < h; ++y) {
      for (std::size_t i = 0; i < row_len; ++i) {
        const auto x = static_cast<std::int64_t>(i / c);
        const std::size_t ch = i % c;
        std::size_t n = 0;
        for (std::int64_t dy = -hf; dy <= hf; ++dy) {
          const T* row = src.data() + static_cast<std::size_t>(clamp_index(y + dy, h)) * row_len;
          for (std::int64_t dx = -hf; dx <= hf; ++dx) v[n++] = row[static_cast<std::size_t>(clamp_index(x + dx, w)) * c + ch];
        }
        if (n <= INSERTION_SORT_MAX) {
          insertion_sort(v, n);
        } else {
          std::sort(v, v + n, before<T>);
        }
        out[static_cast<std::size_t>(y) * row_len + i] = v[rank];
      }
    }
    return {};
  }
  // Decided once for the whole image and not per window: a single NaN, or zeros of both signs
  // anywhere, sends all large windows through the sorted path.
  const bool ordered = has_nan_or_both_zeros(src);
  return run_range(height, true, [&](std::size_t begin, std::size_t end) {
    std::vector<std::pair<T, std::uint64_t>> entries;
    std::vector<T> plain;
    for (std::size_t yy = begin; yy < end; ++yy) {
      const auto y = static_cast<std::int64_t>(yy);
      const std::int64_t r0 = std::max<std::int64_t>(y - hf, 0);
      const std::int64_t r1 = std::min(y + hf, h - 1);
      for (std::size_t i = 0; i < row_len; ++i) {
        const auto x = static_cast<std::int64_t>(i / c);
        const std::size_t ch = i % c;
        const std::int64_t q0 = std::max<std::int64_t>(x - hf, 0);
        const std::int64_t q1 = std::min(x + hf, w - 1);
        // True when no position is clamped. Each sample then counts once, plain holds the full
        // window, and rank is a direct index into it.
        const bool inside = y - hf >= 0 && y + hf < h && x - hf >= 0 && x + hf < w;
        T result{};
        if (inside && !ordered) {
          plain.clear();
          for (std::int64_t r = r0; r <= r1; ++r) {
            const T* row = src.data() + static_cast<std::size_t>(r) * row_len + ch;
            for (std::int64_t q = q0; q <= q1; ++q) plain.push_back(row[static_cast<std::size_t>(q) * c]);
          }
          std::nth_element(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(rank), plain.end());
          result = plain[rank];
        } else {
          entries.clear();
          for (std::int64_t r = r0; r <= r1; ++r) {
            const std::uint64_t wr = clamp_weight(r, y, hf, h);
            const T* row = src.data() + static_cast<std::size_t>(r) * row_len + ch;
            for (std::int64_t q = q0; q <= q1; ++q) {
              // A sample near an edge is stored once with the product of its row and column
              // weights. In the top left corner with half 4, sample (0, 0) stands for 5 * 5 = 25
              // of the 81 positions.
              entries.emplace_back(row[static_cast<std::size_t>(q) * c], wr * clamp_weight(q, x, hf, w));
            }
          }
          std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return before<T>(a.first, b.first); });
          // Walks the sorted samples until their weights pass rank. With weights 25 and 5 and rank
          // 27, the first leaves cum at 25 and the second is chosen, as 30 exceeds 27. The weights
          // add up to the full window, so a rank below that is reached inside the loop.
          std::uint64_t cum = 0;
          result = entries.back().first;
          for (const auto& [value, weight] : entries) {
            if (cum + weight > rank) {
              result = value;
              break;
            }
            cum += weight;
          }
        }
        out[yy * row_len + i] = result;
      }
    }
  });
}

// Filters `samples` (width × height × c values) into a new vector, or copies
// them when every pixel is bit for bit the first and the window is wider
// than one value.
template <class T>
CoreResult<std::vector<T>> rank_values(std::span<const T> samples, std::uint32_t width, std::uint32_t height,
                                       std::size_t c, std::uint64_t half, std::uint64_t rank) {
  // Pixels are compared as bytes, so NaNs with equal bits count as equal, while zeros of different
  // sign do not.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(samples.data()),
                                            samples.size_bytes());
  if (half > 0 && width != 0 && height != 0 && samples.size() == pixel_count(width, height) * c &&
      uniform_pixels(bytes, c * sizeof(T))) {
    return std::vector<T>(samples.begin(), samples.end());
  }
  auto dims = raster::CheckedDims::create(width, height, static_cast<std::uint8_t>(c));
  if (!dims) return std::unexpected(std::move(dims.error()));
  // The dimensions were built for c channels of one byte, so the bytes member is here the number
  // of samples, whatever the size of T.
  if (samples.size() != dims->bytes) {
    return std::unexpected(CoreError::ValueError("rank_filter_impl(F): buffer error"));
  }
  std::vector<T> out(samples.size());
  record_host_buffer(samples.size_bytes());
  if (auto done = rank_samples<T>(samples, out, width, height, c, half, rank); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return out;
}

// "F" and "I": one 32-bit value per four-byte pixel, returned in that storage.
template <class T>
CoreResult<DynamicImage> rank_four_byte(const DynamicImage& image, std::uint64_t half, std::uint64_t rank) {
  // An image without pixels is refused before any of its (absent) samples
  // is read.
  if (image.width() == 0 || image.height() == 0) {
    auto dims = raster::CheckedDims::create(image.width(), image.height(), 1);
    // The error is read without a test, which relies on create refusing a zero width or height.
    return std::unexpected(std::move(dims.error()));
  }
  // Declared outside the branch because bytes may view its storage, which has to live until the
  // values are copied out.
  std::optional<raster::Rgba8Buffer> converted;
  std::span<const std::uint8_t> bytes;
  if (const auto* b = image.get_if<raster::Rgba8Buffer>()) {
    bytes = b->as_bytes();
  } else {
    converted = image.to_rgba8();
    bytes = converted->as_bytes();
  }
  // Copied into typed storage and not read through a cast pointer, as a byte buffer need not be
  // aligned for T and aliasing rules forbid such reads.
  std::vector<T> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  auto out = rank_values<T>(values, image.width(), image.height(), 1, half, rank);
  if (!out) return std::unexpected(std::move(out.error()));
  Samples<std::uint8_t> b = raster::uninit_samples<std::uint8_t>(out->size() * 4);
  std::memcpy(b.data(), out->data(), b.size());
  auto buffer = raster::Rgba8Buffer::from_raw(image.width(), image.height(), std::move(b));
  if (!buffer) return std::unexpected(CoreError::ValueError("rank_filter_impl(F): buffer error"));
  return raster::convert_storage(image.tag(), DynamicImage(std::move(*buffer)));
}

// "F" windows of up to FLOAT_RANK_MAX_SIZE values a side through the float
// rank twins (rank_float.hpp), in bands of rows over the pool; the same
// values as rank_four_byte.
CoreResult<DynamicImage> rank_float_image(const DynamicImage& image, std::uint64_t half, std::uint64_t rank,
                                          std::optional<support::SimdTier>* tier) {
  const std::uint32_t width = image.width();
  const std::uint32_t height = image.height();
  if (width == 0 || height == 0) {
    auto dims = raster::CheckedDims::create(width, height, 1);
    return std::unexpected(std::move(dims.error()));
  }
  std::optional<raster::Rgba8Buffer> converted;
  std::span<const std::uint8_t> bytes;
  if (const auto* b = image.get_if<raster::Rgba8Buffer>()) {
    bytes = b->as_bytes();
  } else {
    converted = image.to_rgba8();
    bytes = converted->as_bytes();
  }
  auto dims = raster::CheckedDims::create(width, height, 1);
  if (!dims) return std::unexpected(std::move(dims.error()));
  if (bytes.size() != pixel_count(width, height) * 4) {
    return std::unexpected(CoreError::ValueError("rank_filter_impl(F): buffer error"));
  }
  Samples<std::uint8_t> out = raster::uninit_samples<std::uint8_t>(bytes.size());
  // A window of one value skips this shortcut. When the copy is taken, no twin runs and the tier
  // stays as the caller set it.
  if (half > 0 && uniform_pixels(bytes, 4)) {
    std::memcpy(out.data(), bytes.data(), bytes.size());
  } else {
    record_host_buffer(bytes.size());
    const std::size_t size = static_cast<std::size_t>(2 * half + 1);
    std::optional<SelectNetwork> net;
    if (size >= 3 && size <= FLOAT_RANK_NETWORK_MAX_SIZE) net = select_network(size * size, static_cast<std::size_t>(rank));
    FloatRankFrame f;
    f.src = bytes.data();
    f.out = out.data();
    f.width = width;
    f.height = height;
    f.size = size;
    f.rank = static_cast<std::size_t>(rank);
    // A null pointer tells the twin that the window side is outside the network range. Otherwise
    // it points into net, which must outlive the bands.
    f.network = net ? &*net : nullptr;
    const support::Picked<FloatRankBand> twin = float_rank_band_twins().pick();
    if (tier != nullptr) *tier = twin.tier;
    // Rows per band: the ring of window rows a band fills first is a small
    // part of its work.
    const std::size_t band_rows = std::max<std::size_t>(16, 2 * size);
    // A side of 5 gives bands of 16 rows and a side of 11 gives 22, so the band grows with the
    // number of window rows it has to load first.
    const std::size_t bands = (std::size_t{height} + band_rows - 1) / band_rows;
    auto done = run_range(bands, pixel_count(width, height) >= PARALLEL_MIN_PIXELS,
                          [&](std::size_t begin, std::size_t end) {
                            // Each band is a call of its own, where the 8-bit kernels get the
                            // whole range in one call.
                            for (std::size_t b = begin; b < end; ++b) {
                              twin.fn(f, b * band_rows, std::min<std::size_t>((b + 1) * band_rows, height));
                            }
                          });
    if (!done) return std::unexpected(std::move(done.error()));
  }
  auto buffer = raster::Rgba8Buffer::from_raw(width, height, std::move(out));
  if (!buffer) return std::unexpected(CoreError::ValueError("rank_filter_impl(F): buffer error"));
  return raster::convert_storage(image.tag(), DynamicImage(std::move(*buffer)));
}

// Handles the 16-bit and float storages, whose interleaved channels are ranked separately, and
// rebuilds the same buffer type from the result.
template <class Buffer>
CoreResult<DynamicImage> rank_wide(const Buffer& in, std::uint64_t half, std::uint64_t rank) {
  using S = typename Buffer::Sample;
  auto out = rank_values<S>(in.samples(), in.width(), in.height(), Buffer::CHANNELS, half, rank);
  if (!out) return std::unexpected(std::move(out.error()));
  auto b = Buffer::from_raw(in.width(), in.height(), Samples<S>(out->begin(), out->end()));
  if (!b) return std::unexpected(CoreError::InternalError("rank filter output does not match its image"));
  return DynamicImage(std::move(*b));
}

}  // namespace

CoreResult<DynamicImage> rank_filter_impl(const DynamicImage& image, std::uint32_t size, std::uint32_t rank,
                                          ModeName mode, std::optional<support::SimdTier>* tier) {
  // The window is the odd square around the pixel: 2 (size >> 1) + 1 wide.
  const std::uint64_t half = size >> 1;
  const std::uint64_t values = (2 * half + 1) * (2 * half + 1);
  // A rank beyond the window selects its maximum (size · size wraps as an
  // unsigned 32-bit product; the window count bounds it for sizes the image
  // layer never builds).
  const std::uint32_t last = size * size - 1;
  // For size 3 and rank 20, last is 8 and so is r. Size 0 makes last wrap to 2^32 - 1, but the
  // window then has one value and r becomes 0. Later code indexes with r unchecked and depends on
  // this bound.
  const std::uint64_t r = std::min<std::uint64_t>(std::min(rank, last), values - 1);
  if (mode && *mode == "F") {
    if (2 * half + 1 <= FLOAT_RANK_MAX_SIZE) return rank_float_image(image, half, r, tier);
    return rank_four_byte<float>(image, half, r);
  }
  if (mode && *mode == "I") return rank_four_byte<std::int32_t>(image, half, r);
  switch (image.tag()) {
    case DynamicTag::ImageLuma16: return rank_wide(*image.get_if<raster::L16Buffer>(), half, r);
    case DynamicTag::ImageLumaA16: return rank_wide(*image.get_if<raster::La16Buffer>(), half, r);
    case DynamicTag::ImageRgb16: return rank_wide(*image.get_if<raster::Rgb16Buffer>(), half, r);
    case DynamicTag::ImageRgba16: return rank_wide(*image.get_if<raster::Rgba16Buffer>(), half, r);
    case DynamicTag::ImageRgb32F: return rank_wide(*image.get_if<raster::Rgb32FBuffer>(), half, r);
    case DynamicTag::ImageRgba32F: return rank_wide(*image.get_if<raster::Rgba32FBuffer>(), half, r);
    default: return rank_bytes(image, static_cast<std::uint32_t>(2 * half + 1), r, tier);
  }
}

// Half the squared size is the middle rank for an odd size: 4 of 9 for size 3 and 12 of 25 for
// size 5, the pairs for which rank_bytes has dedicated kernels.
ExecutorResult op_filter_median_filter(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::MedianFilter)) return std::unexpected(std::move(*e));
  const std::uint32_t size = op.get_if<ImageOp::MedianFilter>()->size;
  return rank_filter_impl(image, size, (size * size) >> 1, mode);
}

// The last rank of an odd window, such as 24 for size 5, which rank_bytes recognises as the
// maximum.
ExecutorResult op_filter_max_filter(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::MaxFilter)) return std::unexpected(std::move(*e));
  const std::uint32_t size = op.get_if<ImageOp::MaxFilter>()->size;
  return rank_filter_impl(image, size, size * size - 1, mode);
}

// Rank 0 lies within any window, so the size needs no arithmetic here.
ExecutorResult op_filter_min_filter(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::MinFilter)) return std::unexpected(std::move(*e));
  return rank_filter_impl(image, op.get_if<ImageOp::MinFilter>()->size, 0, mode);
}

// The rank is passed on as the record holds it; rank_filter_impl limits it to the window.
ExecutorResult op_filter_rank_filter(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::RankFilter)) return std::unexpected(std::move(*e));
  const auto& r = *op.get_if<ImageOp::RankFilter>();
  return rank_filter_impl(image, r.size, r.rank, mode);
}

}  // namespace mavrel::compute::pool_cpu
