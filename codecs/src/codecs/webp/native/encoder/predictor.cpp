// Predictor search and residuals.
#include "codecs/webp/native/encoder/predictor.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "codecs/webp/native/encoder/entropy.hpp"
#include "codecs/webp/native/encoder/tile_sampling.hpp"
#include "support/pool.hpp"

namespace mavrel::codecs::webp {

namespace {

constexpr std::int64_t ONE_BIT = std::int64_t{1} << ENTROPY_FRACTION_BITS;

std::uint32_t average2(std::uint32_t a, std::uint32_t b) {
  return (((a ^ b) & 0xFEFEFEFEu) >> 1) + (a & b);
}

std::uint32_t channel(std::uint32_t v, int shift) { return (v >> shift) & 0xFF; }

// The largest count a population of the image can hold.
std::uint32_t pixel_count(std::uint32_t width, std::uint32_t height) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{width} * height, 0xFFFFFFFFu));
}

// The neighbour nearer to the gradient estimate left + top - top_left
// (top on ties).
std::uint32_t select(std::uint32_t left, std::uint32_t top, std::uint32_t top_left) {
  int to_left = 0, to_top = 0;
  for (int s = 0; s < 32; s += 8) {
    const int l = static_cast<int>(channel(left, s)), t = static_cast<int>(channel(top, s)),
              tl = static_cast<int>(channel(top_left, s));
    to_left += std::abs(t - tl);
    to_top += std::abs(l - tl);
  }
  return to_left < to_top ? left : top;
}

std::uint32_t clamp255(int v) { return static_cast<std::uint32_t>(std::clamp(v, 0, 255)); }

std::uint32_t clamped_add_subtract_full(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  std::uint32_t r = 0;
  for (int s = 0; s < 32; s += 8)
    r |= clamp255(static_cast<int>(channel(a, s)) + static_cast<int>(channel(b, s)) -
                  static_cast<int>(channel(c, s)))
         << s;
  return r;
}

std::uint32_t clamped_add_subtract_half(std::uint32_t a, std::uint32_t b) {
  std::uint32_t r = 0;
  for (int s = 0; s < 32; s += 8) {
    const int x = static_cast<int>(channel(a, s)), y = static_cast<int>(channel(b, s));
    r |= clamp255(x + (x - y) / 2) << s;
  }
  return r;
}

std::uint32_t subtract_pixels(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t ag = 0x00FF00FFu + (a & 0xFF00FF00u) - (b & 0xFF00FF00u);
  const std::uint32_t rb = 0xFF00FF00u + (a & 0x00FF00FFu) - (b & 0x00FF00FFu);
  return (ag & 0xFF00FF00u) | (rb & 0x00FF00FFu);
}

// Residuals of the row in `current` (w + 1 entries) over `upper`, for the
// columns [x0, x1), with the prediction of each column from
// `predict(x, left, top_left, top, top_right)`; transparent pixels are
// replaced in `current` (and upper's extra entry) by what the reader will
// reconstruct. `out(x, residual)` receives every residual.
template <class Predict, class Out>
void row_residuals(std::uint32_t y, std::uint32_t width, std::uint32_t x0, std::uint32_t x1,
                   std::vector<std::uint32_t>& upper, std::vector<std::uint32_t>& current, Predict predict,
                   Out out) {
  for (std::uint32_t x = x0; x < x1; ++x) {
    std::uint32_t pred;
    if (y == 0) {
      pred = x == 0 ? 0xFF000000u : current[x - 1];
    } else if (x == 0) {
      pred = upper[0];
    } else {
      pred = predict(x, current[x - 1], upper[x - 1], upper[x], upper[x + 1]);
    }
    const std::uint32_t pixel = current[x];
    std::uint32_t residual = subtract_pixels(pixel, pred);
    if ((pixel >> 24) == 0) {
      residual &= 0xFF000000u;
      const std::uint32_t seen = pred & 0x00FFFFFFu;
      current[x] = seen;
      if (x == 0 && y != 0) upper[width] = seen;
    }
    out(x, residual);
  }
}

void load_row(std::span<const std::uint32_t> pixels, std::uint32_t width, std::uint32_t height, std::uint32_t y,
              std::vector<std::uint32_t>& row) {
  std::copy_n(pixels.begin() + std::size_t{y} * width, width, row.begin());
  row[width] = y + 1 < height ? pixels[std::size_t{y + 1} * width] : 0;
}

// load_row for the columns [lo, hi) and the extra entry only.
void load_row_part(std::span<const std::uint32_t> pixels, std::uint32_t width, std::uint32_t height, std::uint32_t y,
                   std::uint32_t lo, std::uint32_t hi, std::vector<std::uint32_t>& row) {
  std::copy(pixels.begin() + std::size_t{y} * width + lo, pixels.begin() + std::size_t{y} * width + hi,
            row.begin() + lo);
  row[width] = y + 1 < height ? pixels[std::size_t{y + 1} * width] : 0;
}

// The weights of the counts of +-1 .. +-15: start bits, then six tenths of
// the one before, rounded.
template <std::int64_t START>
constexpr std::array<std::int64_t, 16> BIAS_WEIGHTS = [] {
  std::array<std::int64_t, 16> w{};
  std::int64_t e = START * ONE_BIT;
  for (int i = 1; i < 16; ++i) {
    w[i] = e;
    e = (6 * e + 5) / 10;
  }
  return w;
}();

template <std::int64_t FIRST_WEIGHT, std::int64_t START>
std::int64_t predictor_bias(const std::array<std::uint32_t, 256>& counts) {
  std::int64_t bits = FIRST_WEIGHT * counts[0] * ONE_BIT;
  for (int i = 1; i < 16; ++i)
    bits += (BIAS_WEIGHTS<START>[i] * (std::int64_t{counts[i]} + counts[256 - i]) + 50) / 100;
  return -((bits + 5) / 10);
}

EncodeResult<void> apply_predictor_residuals(std::span<std::uint32_t> pixels, std::uint32_t width,
                                             std::uint32_t height, std::uint8_t bits, PredictorScratch& s,
                                             LimitsController* controller) {
  s.copy.assign(pixels.begin(), pixels.end());
  s.upper.assign(std::size_t{width} + 1, 0);
  s.current.assign(std::size_t{width} + 1, 0);
  const std::uint32_t tw = ((width - 1) >> bits) + 1;
  for (std::uint32_t y = 0; y < height; ++y) {
    if (y % 16 == 0) MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
    std::swap(s.upper, s.current);
    load_row(s.copy, width, height, y, s.current);
    const std::uint32_t* modes = s.tiles.data() + std::size_t{y >> bits} * tw;
    std::uint32_t* out_row = pixels.data() + std::size_t{y} * width;
    row_residuals(
        y, width, 0, width, s.upper, s.current,
        [&](std::uint32_t x, std::uint32_t l, std::uint32_t tl, std::uint32_t t, std::uint32_t tr) {
          return vp8l_predict((modes[x >> bits] >> 8) & 0xFF, l, tl, t, tr);
        },
        [&](std::uint32_t x, std::uint32_t r) { out_row[x] = r; });
  }
  return {};
}

}  // namespace

std::uint32_t vp8l_predict(std::uint32_t mode, std::uint32_t l, std::uint32_t tl, std::uint32_t t, std::uint32_t tr) {
  switch (mode) {
    case 0: return 0xFF000000u;
    case 1: return l;
    case 2: return t;
    case 3: return tr;
    case 4: return tl;
    case 5: return average2(average2(l, tr), t);
    case 6: return average2(l, tl);
    case 7: return average2(l, t);
    case 8: return average2(tl, t);
    case 9: return average2(t, tr);
    case 10: return average2(average2(l, tl), average2(t, tr));
    case 11: return select(l, t, tl);
    case 12: return clamped_add_subtract_full(l, t, tl);
    case 13: return clamped_add_subtract_half(average2(l, t), tl);
    default: return 0xFF000000u;
  }
}

namespace {

// vp8l_predict of a fixed predictor.
template <std::uint32_t M>
std::uint32_t predict_with(std::uint32_t l, std::uint32_t tl, std::uint32_t t, std::uint32_t tr) {
  if constexpr (M == 0) return 0xFF000000u;
  else if constexpr (M == 1) return l;
  else if constexpr (M == 2) return t;
  else if constexpr (M == 3) return tr;
  else if constexpr (M == 4) return tl;
  else if constexpr (M == 5) return average2(average2(l, tr), t);
  else if constexpr (M == 6) return average2(l, tl);
  else if constexpr (M == 7) return average2(l, t);
  else if constexpr (M == 8) return average2(tl, t);
  else if constexpr (M == 9) return average2(t, tr);
  else if constexpr (M == 10) return average2(average2(l, tl), average2(t, tr));
  else if constexpr (M == 11) return select(l, t, tl);
  else if constexpr (M == 12) return clamped_add_subtract_full(l, t, tl);
  else return clamped_add_subtract_half(average2(l, t), tl);
}

// Counts bin(i) for i in [0, n) into `counts`, listing each bin met once
// into `listed` (room for 257); returns how many are listed. Even and odd i
// are counted apart, the odd ones in `odd` (zero, and left zero) with their
// own list, so that equal bins one after the other do not wait on each
// other; then merged.
template <class Bin>
std::uint32_t count_and_list(std::size_t n, Bin bin, std::uint32_t* __restrict counts,
                             std::uint8_t* __restrict listed, std::uint32_t* __restrict odd,
                             std::uint8_t* __restrict odd_listed) {
  std::uint32_t used = 0, odd_used = 0;
  std::size_t i = 0;
  for (; i + 1 < n; i += 2) {
    const std::uint32_t a = bin(i), b = bin(i + 1);
    const std::uint32_t before_a = counts[a]++, before_b = odd[b]++;
    listed[used] = static_cast<std::uint8_t>(a);
    used += before_a == 0 ? 1 : 0;
    odd_listed[odd_used] = static_cast<std::uint8_t>(b);
    odd_used += before_b == 0 ? 1 : 0;
  }
  if (i < n) {
    const std::uint32_t a = bin(i);
    const std::uint32_t before_a = counts[a]++;
    listed[used] = static_cast<std::uint8_t>(a);
    used += before_a == 0 ? 1 : 0;
  }
  for (std::uint32_t k = 0; k < odd_used; ++k) {
    const std::uint32_t b = odd_listed[k];
    listed[used] = static_cast<std::uint8_t>(b);
    used += counts[b] == 0 ? 1 : 0;
    counts[b] += odd[b];
    odd[b] = 0;
  }
  return used;
}

struct TileRect {
  std::uint32_t x0, x1, y0, y1;
  std::uint32_t lo, hi;  // the columns of a row the tile reads
};

// The residuals of one tile under predictor M, in row order, into `out`.
template <std::uint32_t M>
void tile_residuals(std::span<const std::uint32_t> pixels, std::uint32_t width, std::uint32_t height,
                    const TileRect& t, std::vector<std::uint32_t>& upper, std::vector<std::uint32_t>& current,
                    std::uint32_t* out) {
  std::size_t k = 0;
  if (t.y0 > 0) load_row_part(pixels, width, height, t.y0 - 1, t.lo, t.hi, current);
  for (std::uint32_t y = t.y0; y < t.y1; ++y) {
    std::swap(upper, current);
    load_row_part(pixels, width, height, y, t.lo, t.hi, current);
    row_residuals(
        y, width, t.x0, t.x1, upper, current,
        [](std::uint32_t, std::uint32_t l, std::uint32_t tl, std::uint32_t tp, std::uint32_t tr) {
          return predict_with<M>(l, tl, tp, tr);
        },
        [&](std::uint32_t, std::uint32_t v) { out[k++] = v; });
  }
}

using TileResiduals = void (*)(std::span<const std::uint32_t>, std::uint32_t, std::uint32_t, const TileRect&,
                               std::vector<std::uint32_t>&, std::vector<std::uint32_t>&, std::uint32_t*);
constexpr std::array<TileResiduals, 14> TILE_RESIDUALS = {
    tile_residuals<0>, tile_residuals<1>, tile_residuals<2>,  tile_residuals<3>,  tile_residuals<4>,
    tile_residuals<5>, tile_residuals<6>, tile_residuals<7>,  tile_residuals<8>,  tile_residuals<9>,
    tile_residuals<10>, tile_residuals<11>, tile_residuals<12>, tile_residuals<13>};

// tile_residuals for a tile without transparent pixels: nothing is replaced
// then, and every neighbour is read where it lies (a row's extra entry, the
// first pixel of the next row, is the pixel after the row's end).
template <std::uint32_t M>
void opaque_tile_residuals(const std::uint32_t* pixels, std::uint32_t width, const TileRect& t, std::uint32_t* out) {
  std::size_t k = 0;
  for (std::uint32_t y = t.y0; y < t.y1; ++y) {
    const std::uint32_t* row = pixels + std::size_t{y} * width;
    std::uint32_t x = t.x0;
    if (y == 0) {
      for (; x < t.x1; ++x) out[k++] = subtract_pixels(row[x], x == 0 ? 0xFF000000u : row[x - 1]);
      continue;
    }
    const std::uint32_t* up = row - width;
    if (x == 0) {
      out[k++] = subtract_pixels(row[0], up[0]);
      ++x;
    }
    for (; x < t.x1; ++x) out[k++] = subtract_pixels(row[x], predict_with<M>(row[x - 1], up[x - 1], up[x], up[x + 1]));
  }
}

using OpaqueTileResiduals = void (*)(const std::uint32_t*, std::uint32_t, const TileRect&, std::uint32_t*);
constexpr std::array<OpaqueTileResiduals, 14> OPAQUE_TILE_RESIDUALS = {
    opaque_tile_residuals<0>,  opaque_tile_residuals<1>,  opaque_tile_residuals<2>,  opaque_tile_residuals<3>,
    opaque_tile_residuals<4>,  opaque_tile_residuals<5>,  opaque_tile_residuals<6>,  opaque_tile_residuals<7>,
    opaque_tile_residuals<8>,  opaque_tile_residuals<9>,  opaque_tile_residuals<10>, opaque_tile_residuals<11>,
    opaque_tile_residuals<12>, opaque_tile_residuals<13>};

constexpr std::uint32_t PREDICTORS = 14;

// The predictor search of an image. Each tile's choice prices its residual
// populations against the populations of every tile chosen before it, so the
// choices are made tile after tile; but what a tile's trials need of the tile
// alone (residuals, populations, biases, the slog2 of its own counts) depends
// only on the pixels, and is worked out a row of tiles ahead, on the pool.
class PredictorSearch {
 public:
  PredictorSearch(std::span<const std::uint32_t> pixels, std::uint32_t width, std::uint32_t height,
                  std::uint8_t bits, PredictorScratch& s)
      : pixels_(pixels),
        width_(width),
        height_(height),
        bits_(bits),
        tw_(((width - 1) >> bits) + 1),
        th_(((height - 1) >> bits) + 1),
        region_(std::size_t{PREDICTORS} * 4 * std::min<std::size_t>(std::size_t{1} << (2 * bits), 256)),
        s_(s) {
    for (PredictorRowTrials& r : s_.rows) {
      r.trials.resize(std::size_t{tw_} * PREDICTORS);
      r.entries.resize(std::size_t{tw_} * region_);
    }
  }

  std::uint32_t tile_rows() const { return th_; }
  std::uint32_t tile_columns() const { return tw_; }

  // The rows and populations one worker needs for try_tiles.
  struct Worker {
    std::vector<std::uint32_t> upper, current, residuals;
    std::array<std::array<std::uint32_t, 256>, 4> counts{};
    std::array<std::array<std::uint8_t, 257>, 4> used{};  // one spare entry for the branch-free listing
    std::array<std::uint32_t, 256> odd_counts{};
    std::array<std::uint8_t, 257> odd_used{};
  };
  Worker worker() const {
    Worker w;
    w.upper.assign(std::size_t{width_} + 1, 0);
    w.current.assign(std::size_t{width_} + 1, 0);
    w.residuals.resize(std::size_t{1} << (2 * bits_));
    return w;
  }

  // The trials of the tiles [tx0, tx1) of row ty.
  void try_tiles(std::uint32_t ty, std::uint32_t tx0, std::uint32_t tx1, Worker& w) const {
    PredictorRowTrials& row = s_.rows[ty % 2];
    const std::uint32_t size = 1u << bits_;
    // Counts of a tile are below the table's end (it holds the pixel count, or 2^22 - 1 > 2^18).
    const std::uint64_t* slog = s_.slogs.data();
    for (std::uint32_t tx = tx0; tx < tx1; ++tx) {
      TileRect rect;
      rect.y0 = ty * size;
      rect.y1 = std::min(rect.y0 + size, height_);
      rect.x0 = tx * size;
      rect.x1 = std::min(rect.x0 + size, width_);
      // Only the columns x0 - 1 ..= x1 of a row (and its extra entry) are read.
      rect.lo = rect.x0 == 0 ? 0 : rect.x0 - 1;
      rect.hi = std::min(rect.x1 + 1, width_);
      const std::size_t tile_pixels = std::size_t{rect.y1 - rect.y0} * (rect.x1 - rect.x0);
      const std::uint64_t whole = slog[tile_pixels];
      std::uint32_t* entries = row.entries.data() + std::size_t{tx} * region_;
      std::uint32_t n = 0;
      bool opaque = true;
      for (std::uint32_t y = rect.y0; y < rect.y1 && opaque; ++y)
        for (std::uint32_t x = rect.x0; x < rect.x1; ++x)
          if ((pixels_[std::size_t{y} * width_ + x] >> 24) == 0) opaque = false;
      for (std::uint32_t m = 0; m < PREDICTORS; ++m) {
        const std::uint32_t* r = w.residuals.data();
        if (opaque) {
          OPAQUE_TILE_RESIDUALS[m](pixels_.data(), width_, rect, w.residuals.data());
        } else {
          TILE_RESIDUALS[m](pixels_, width_, height_, rect, w.upper, w.current, w.residuals.data());
        }
        std::array<std::uint32_t, 4> used_count{};
        // Alpha residuals are mostly one value throughout a tile: counted at once then.
        std::uint32_t all = ~0u, any = 0;
        for (std::size_t i = 0; i < tile_pixels; ++i) {
          all &= r[i];
          any |= r[i];
        }
        std::size_t first = 0;
        if (((all ^ any) >> 24) == 0) {
          w.counts[0][any >> 24] = static_cast<std::uint32_t>(tile_pixels);
          w.used[0][0] = static_cast<std::uint8_t>(any >> 24);
          used_count[0] = 1;
          first = 1;
        }
        for (std::size_t c = first; c < 4; ++c) {
          const unsigned shift = 24 - 8 * static_cast<unsigned>(c);
          used_count[c] = count_and_list(
              tile_pixels, [r, shift](std::size_t i) { return (r[i] >> shift) & 0xFF; }, w.counts[c].data(),
              w.used[c].data(), w.odd_counts.data(), w.odd_used.data());
        }
        PredictorTrial& trial = row.trials[std::size_t{tx} * PREDICTORS + m];
        trial.bias = 0;
        for (std::size_t c = 0; c < 4; ++c) {
          std::array<std::uint32_t, 256>& counts = w.counts[c];
          trial.bias += predictor_bias<1, 94>(counts);
          trial.at[c] = n;
          std::uint64_t own = whole;
          for (std::uint32_t k = 0; k < used_count[c]; ++k) {
            const std::uint32_t bin = w.used[c][k], count = counts[bin];
            own -= slog[count];
            entries[n++] = bin | count << 8;
            counts[bin] = 0;
          }
          trial.own[c] = own;
        }
        trial.at[4] = n;
      }
    }
  }

  // Chooses the predictors of row ty from its trials (made by try_tiles),
  // tile after tile, and adds each chosen tile's populations to the running
  // ones.
  EncodeResult<void> choose_row(std::uint32_t ty, LimitsController* controller) {
    // No count of the image is past a table that holds its pixel count.
    if (s_.slogs.size() > pixel_count(width_, height_)) {
      const std::uint64_t* table = s_.slogs.data();
      return choose_row_with(ty, controller, [table](std::uint32_t v) { return table[v]; });
    }
    return choose_row_with(ty, controller, [&t = s_.slogs](std::uint32_t v) { return t(v); });
  }
  std::uint32_t rows_chosen() const { return rows_chosen_; }

 private:
  template <class Slog>
  EncodeResult<void> choose_row_with(std::uint32_t ty, LimitsController* controller, Slog slog) {
    const PredictorRowTrials& row = s_.rows[ty % 2];
    const std::uint32_t size = 1u << bits_;
    const std::uint32_t tile_height = std::min(size, height_ - ty * size);
    const std::uint32_t tw = tw_;
    std::uint32_t* tiles = s_.tiles.data();
    std::array<AccumulatedPopulation, 4>& accumulated = accumulated_;
    for (std::uint32_t tx = 0; tx < tw; ++tx) {
      if (tx % 4 == 0) MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
      const int left_mode = tx > 0 ? static_cast<int>((tiles[std::size_t{ty} * tw + tx - 1] >> 8) & 0xFF) : -1;
      const int above_mode = ty > 0 ? static_cast<int>((tiles[std::size_t{ty - 1} * tw + tx] >> 8) & 0xFF) : -1;
      const std::uint32_t tile_pixels = tile_height * std::min(size, width_ - tx * size);
      // The part of each channel's entropy that is the same for every trial.
      std::array<std::uint64_t, 4> shared;
      for (int c = 0; c < 4; ++c)
        shared[c] = slog(tile_pixels + accumulated[c].base.sum) - accumulated[c].base.slog_total;
      const std::uint32_t* entries = row.entries.data() + std::size_t{tx} * region_;
      const PredictorTrial* trials = row.trials.data() + std::size_t{tx} * PREDICTORS;
      std::int64_t best_cost = 0;
      std::uint32_t best_mode = 0;
      for (std::uint32_t m = 0; m < PREDICTORS; ++m) {
        const PredictorTrial& trial = trials[m];
        std::int64_t cost = trial.bias;
        for (int c = 0; c < 4; ++c) {
          const std::uint32_t* counts = accumulated[c].counts.data();
          const std::uint64_t* slogs = accumulated[c].slogs.data();
          std::uint64_t joint = 0;
          const std::uint32_t end = trial.at[c + 1];
          for (std::uint32_t k = trial.at[c]; k < end; ++k) {
            const std::uint32_t e = entries[k], bin = e & 0xFF;
            joint += slog((e >> 8) + counts[bin]) - slogs[bin];
          }
          cost += static_cast<std::int64_t>(trial.own[c] + shared[c] - joint);
        }
        if (left_mode == static_cast<int>(m)) cost -= 15 * ONE_BIT;
        if (above_mode == static_cast<int>(m)) cost -= 15 * ONE_BIT;
        if (m == 0 || cost < best_cost) {
          best_cost = cost;
          best_mode = m;
        }
      }
      const PredictorTrial& chosen = trials[best_mode];
      for (int c = 0; c < 4; ++c) {
        AccumulatedPopulation& acc = accumulated[c];
        for (std::uint32_t k = chosen.at[c]; k < chosen.at[c + 1]; ++k) {
          const std::uint32_t bin = entries[k] & 0xFF;
          acc.counts[bin] += entries[k] >> 8;
          const std::uint64_t v = slog(acc.counts[bin]);
          acc.base.slog_total += v - acc.slogs[bin];
          acc.slogs[bin] = v;
        }
        acc.base.sum += tile_pixels;
      }
      tiles[std::size_t{ty} * tw + tx] = 0xFF000000u | (best_mode << 8);
    }
    rows_chosen_ = ty + 1;
    return {};
  }

  std::span<const std::uint32_t> pixels_;
  std::uint32_t width_, height_;
  std::uint8_t bits_;
  std::uint32_t tw_, th_;
  std::size_t region_;  // entries per tile
  PredictorScratch& s_;
  std::array<AccumulatedPopulation, 4> accumulated_;
  std::uint32_t rows_chosen_ = 0;
};

}  // namespace

EncodeResult<std::uint8_t> build_predictor_image(std::span<std::uint32_t> pixels, std::uint32_t width,
                                                 std::uint32_t height, std::uint8_t bits, PredictorScratch& s,
                                                 LimitsController* controller) {
  const std::uint32_t tw = ((width - 1) >> bits) + 1;
  const std::uint32_t th = ((height - 1) >> bits) + 1;
  s.tiles.assign(std::size_t{tw} * th, 0xFF000000u);
  const bool pooled = controller == nullptr && support::worker_count() > 1;
  s.slogs.prepare(pixel_count(width, height), pooled);
  PredictorSearch search(pixels, width, height, bits, s);
  // Round r tries the tiles of row r while the choices of row r - 1 are made.
  bool serial = !pooled;
  for (std::uint32_t r = 0; r <= th; ++r) {
    const std::uint32_t trying = r < th ? tw : 0;
    const std::uint32_t choosing = r > 0 ? 1 : 0;
    if (!serial) {
      auto round = support::parallel_for(std::size_t{choosing} + trying, 8, [&](std::size_t lo, std::size_t hi) {
        if (lo < choosing) {
          (void)search.choose_row(r - 1, nullptr);  // cannot stop without a controller
          ++lo;
        }
        if (lo >= hi) return;
        PredictorSearch::Worker w = search.worker();
        search.try_tiles(r, static_cast<std::uint32_t>(lo - choosing), static_cast<std::uint32_t>(hi - choosing), w);
      });
      if (round) continue;
      // The pool could not run the whole round: it is finished here, and
      // every later round too (a row's choices are made once, whole).
      serial = true;
    }
    PredictorSearch::Worker w = search.worker();
    if (trying != 0) search.try_tiles(r, 0, tw, w);
    if (choosing != 0 && search.rows_chosen() < r) MAVREL_ENCODE_TRY(search.choose_row(r - 1, controller));
  }
  MAVREL_ENCODE_TRY(apply_predictor_residuals(pixels, width, height, bits, s, controller));
  return reduce_transform_sampling(s.tiles, width, height, bits, controller);
}

EncodeResult<std::uint8_t> build_grey_predictor_image(std::span<std::uint32_t> pixels, std::uint32_t width,
                                                      std::uint32_t height, std::uint8_t bits, PredictorScratch& s,
                                                      LimitsController* controller) {
  const std::uint32_t tw = ((width - 1) >> bits) + 1;
  const std::uint32_t th = ((height - 1) >> bits) + 1;
  s.tiles.assign(std::size_t{tw} * th, 0xFF000C00u);
  MAVREL_ENCODE_TRY(apply_predictor_residuals(pixels, width, height, bits, s, controller));
  return reduce_transform_sampling(s.tiles, width, height, bits, controller);
}

EncodeResult<std::uint8_t> reduce_transform_sampling(std::vector<std::uint32_t>& tiles, std::uint32_t width,
                                                     std::uint32_t height, std::uint8_t bits,
                                                     LimitsController* controller) {
  return coarsen_tile_map(tiles, width, height, bits, 16, controller);
}

namespace {

struct Multipliers {
  std::uint8_t green_to_red = 0;
  std::uint8_t green_to_blue = 0;
  std::uint8_t red_to_blue = 0;
};

Multipliers multipliers_of(std::uint32_t e) {
  return {static_cast<std::uint8_t>(e & 0xFF), static_cast<std::uint8_t>((e >> 8) & 0xFF),
          static_cast<std::uint8_t>((e >> 16) & 0xFF)};
}

std::uint32_t tile_entry_of(Multipliers m) {
  return 0xFF000000u | (std::uint32_t{m.red_to_blue} << 16) | (std::uint32_t{m.green_to_blue} << 8) | m.green_to_red;
}

int colour_delta(int t, std::uint32_t c) {
  return (static_cast<int>(static_cast<std::int8_t>(t)) * static_cast<int>(static_cast<std::int8_t>(c))) >> 5;
}

// Keys of the trials. A candidate's population depends only on its
// multipliers' low bytes (the search's positions can leave -128..127).
constexpr std::uint32_t RED_KEYS = 1u << 16;
constexpr std::uint32_t KEYS = RED_KEYS + 256;
std::uint32_t red_key(int t) { return RED_KEYS + static_cast<std::uint8_t>(t); }
std::uint32_t blue_key(int gb, int rb) {
  return std::uint32_t{static_cast<std::uint8_t>(gb)} << 8 | static_cast<std::uint8_t>(rb);
}

// Trials one tile's search prices at most: 1 + 6 * 2 green-to-red, 1 + 7 * 8 blue.
constexpr std::uint32_t MAX_COLOUR_TRIALS = 13 + 57;

// The multipliers of one tile: green to red by halving steps from 32, then
// the blue pair by rounds over the eight neighbours, each candidate kept only
// when strictly cheaper. `red(t)` and `blue(gb, rb)` price a candidate
// without the neighbour bonuses.
template <class RedPrice, class BluePrice>
EncodeResult<Multipliers> search_multipliers(Multipliers left, Multipliers above, RedPrice red, BluePrice blue,
                                             LimitsController* controller) {
  auto red_cost = [&](int t) {
    std::int64_t cost = red(t);
    const auto low = static_cast<std::uint8_t>(t);
    if (low == left.green_to_red) cost -= 3 * ONE_BIT;
    if (low == above.green_to_red) cost -= 3 * ONE_BIT;
    if (low == 0) cost -= 3 * ONE_BIT;
    return cost;
  };
  auto blue_cost = [&](int gb, int rb) {
    std::int64_t cost = blue(gb, rb);
    const auto g = static_cast<std::uint8_t>(gb), r = static_cast<std::uint8_t>(rb);
    if (g == left.green_to_blue) cost -= 3 * ONE_BIT;
    if (g == above.green_to_blue) cost -= 3 * ONE_BIT;
    if (r == left.red_to_blue) cost -= 3 * ONE_BIT;
    if (r == above.red_to_blue) cost -= 3 * ONE_BIT;
    if (g == 0) cost -= 3 * ONE_BIT;
    if (r == 0) cost -= 3 * ONE_BIT;
    return cost;
  };
  int g2r = 0;
  std::int64_t best = red_cost(0);
  for (int step : {32, 16, 8, 4, 2, 1}) {
    MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
    for (int sign : {-1, 1}) {
      const int cand = g2r + sign * step;
      const std::int64_t c = red_cost(cand);
      if (c < best) {
        best = c;
        g2r = cand;
      }
    }
  }
  int gb = 0, rb = 0;
  std::int64_t best_blue = blue_cost(0, 0);
  static constexpr int STEPS[7] = {16, 16, 8, 4, 2, 2, 2};
  static constexpr int DIRS[8][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}, {-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
  for (int d : STEPS) {
    MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
    for (const auto& dir : DIRS) {
      const int cg = gb + d * dir[0], cr = rb + d * dir[1];
      const std::int64_t c = blue_cost(cg, cr);
      if (c < best_blue) {
        best_blue = c;
        gb = cg;
        rb = cr;
      }
    }
    if (d == 2 && gb == 0 && rb == 0) break;
  }
  return Multipliers{static_cast<std::uint8_t>(g2r), static_cast<std::uint8_t>(gb), static_cast<std::uint8_t>(rb)};
}

// The cross-colour search of an image. A tile's candidates are priced
// against the populations of the tiles chosen before it, so the choices are
// made tile after tile. With the pool, the tiles of the next row are searched
// ahead against the populations as they stood a row earlier; the candidates
// that search prices keep what they need of the tile alone (population, bias,
// slog2 of the own counts), and the search that chooses takes them from
// there, pricing afresh only candidates that were not met ahead. The choices
// are those of the plain search.
template <class Slog>
class ColourSearch {
 public:
  ColourSearch(std::span<std::uint32_t> pixels, std::uint32_t width, std::uint32_t height, std::uint8_t bits,
               std::vector<std::uint32_t>& tiles, PredictorScratch& s, Slog slog)
      : pixels_(pixels),
        width_(width),
        height_(height),
        size_(1u << bits),
        tw_(((width - 1) >> bits) + 1),
        th_(((height - 1) >> bits) + 1),
        region_(std::size_t{MAX_COLOUR_TRIALS} * std::min<std::size_t>(std::size_t{1} << (2 * bits), 256)),
        tiles_(tiles),
        s_(s),
        slog_(slog) {}

  std::uint32_t tile_rows() const { return th_; }
  std::uint32_t tile_columns() const { return tw_; }

  void prepare_rows() {
    for (ColourRowTrials& r : s_.colour_rows) {
      r.trials.resize(std::size_t{tw_} * MAX_COLOUR_TRIALS);
      r.trial_counts.assign(tw_, 0);
      r.entries.resize(std::size_t{tw_} * region_);
      r.expected.assign(tw_, 0xFF000000u);
    }
  }

  struct Populations {
    AccumulatedPopulation red, blue;
  };

  // The pixels of one tile by channel, and a population to count into.
  struct Worker {
    std::vector<std::int32_t> red, blue, green_signed, red_signed;
    std::vector<std::uint8_t> bins;
    std::array<std::uint32_t, 256> counts{};
    std::array<std::uint8_t, 257> used{};  // one spare entry for the branch-free listing
    std::array<std::uint32_t, 256> odd_counts{};
    std::array<std::uint8_t, 257> odd_used{};
    std::uint32_t used_count = 0;
    std::uint32_t n = 0;  // pixels of the tile
    // Trial lookup of the tile being chosen: key -> index, valid where stamp matches.
    std::vector<std::uint32_t> stamp;
    std::vector<std::uint16_t> index;
    std::uint32_t stamp_now = 0;
  };
  Worker worker() const {
    Worker w;
    const std::size_t n = std::size_t{size_} * size_;
    w.red.resize(n);
    w.blue.resize(n);
    w.green_signed.resize(n);
    w.red_signed.resize(n);
    w.bins.resize(n);
    return w;
  }

  void load_tile(std::uint32_t tx, std::uint32_t ty, Worker& w) const {
    const std::uint32_t x0 = tx * size_, y0 = ty * size_;
    const std::uint32_t tw = std::min(size_, width_ - x0), th = std::min(size_, height_ - y0);
    std::uint32_t k = 0;
    for (std::uint32_t y = 0; y < th; ++y) {
      const std::uint32_t* row = pixels_.data() + std::size_t{y0 + y} * width_ + x0;
      for (std::uint32_t x = 0; x < tw; ++x, ++k) {
        const std::uint32_t p = row[x];
        w.red[k] = static_cast<std::int32_t>((p >> 16) & 0xFF);
        w.blue[k] = static_cast<std::int32_t>(p & 0xFF);
        w.green_signed[k] = static_cast<std::int8_t>((p >> 8) & 0xFF);
        w.red_signed[k] = static_cast<std::int8_t>((p >> 16) & 0xFF);
      }
    }
    w.n = k;
  }

  // Counts w.bins into w.counts, listing the bins met.
  static void count_bins(Worker& w) {
    const std::uint8_t* __restrict bins = w.bins.data();
    w.used_count = count_and_list(
        w.n, [bins](std::size_t i) { return std::uint32_t{bins[i]}; }, w.counts.data(), w.used.data(),
        w.odd_counts.data(), w.odd_used.data());
  }
  void red_bins(int t, Worker& w) const {
    const int m = static_cast<std::int8_t>(t);
    const std::int32_t* __restrict red = w.red.data();
    const std::int32_t* __restrict green = w.green_signed.data();
    std::uint8_t* __restrict bins = w.bins.data();
    const std::uint32_t n = w.n;
    for (std::uint32_t i = 0; i < n; ++i) bins[i] = static_cast<std::uint8_t>(red[i] - ((m * green[i]) >> 5));
    count_bins(w);
  }
  void blue_bins(int gb, int rb, Worker& w) const {
    const int mg = static_cast<std::int8_t>(gb), mr = static_cast<std::int8_t>(rb);
    const std::int32_t* __restrict blue = w.blue.data();
    const std::int32_t* __restrict green = w.green_signed.data();
    const std::int32_t* __restrict red = w.red_signed.data();
    std::uint8_t* __restrict bins = w.bins.data();
    const std::uint32_t n = w.n;
    for (std::uint32_t i = 0; i < n; ++i)
      bins[i] = static_cast<std::uint8_t>(blue[i] - ((mg * green[i]) >> 5) - ((mr * red[i]) >> 5));
    count_bins(w);
  }

  // slog2(total + acc's sum) less acc's slog2 total: the part of the entropy
  // of every candidate of a tile that is the same.
  std::uint64_t shared_part(std::uint32_t total, const AccumulatedPopulation& acc) const {
    return slog_(total + acc.base.sum) - acc.base.slog_total;
  }
  std::uint64_t joint_part(const std::uint32_t* entries, std::uint32_t at, std::uint32_t end,
                           const AccumulatedPopulation& acc) const {
    std::uint64_t joint = 0;
    for (std::uint32_t k = at; k < end; ++k) {
      const std::uint32_t e = entries[k], bin = e & 0xFF;
      joint += slog_((e >> 8) + acc.counts[bin]) - acc.slogs[bin];
    }
    return joint;
  }

  // The price of the population counted in w against acc, without the
  // neighbour bonuses; the counts are cleared. When `trial` is given, what
  // the tile alone gives is kept there, its entries from entries[at] on.
  std::int64_t price_counted(Worker& w, const AccumulatedPopulation& acc, ColourTrial* trial,
                             std::uint32_t* entries, std::uint32_t at) const {
    const std::int64_t bias = predictor_bias<3, 240>(w.counts);
    std::uint64_t own = slog_(w.n), joint = 0;
    for (std::uint32_t k = 0; k < w.used_count; ++k) {
      const std::uint32_t bin = w.used[k], count = w.counts[bin];
      own -= slog_(count);
      joint += slog_(count + acc.counts[bin]) - acc.slogs[bin];
      if (trial != nullptr) entries[at + k] = bin | count << 8;
      w.counts[bin] = 0;
    }
    if (trial != nullptr) {
      trial->bias = bias;
      trial->own = own;
      trial->at = at;
      trial->end = at + w.used_count;
    }
    return bias + static_cast<std::int64_t>(own + shared_part(w.n, acc) - joint);
  }

  // Searches the tiles [tx0, tx1) of row ty against `acc` (the populations
  // as they stood earlier) and keeps every candidate priced.
  void search_ahead(std::uint32_t ty, std::uint32_t tx0, std::uint32_t tx1, const Populations& acc,
                    const ColourRowTrials* above_row, Worker& w) const {
    ColourRowTrials& row = s_.colour_rows[ty % 2];
    Multipliers left{};
    for (std::uint32_t tx = tx0; tx < tx1; ++tx) {
      load_tile(tx, ty, w);
      const Multipliers above = above_row != nullptr ? multipliers_of(above_row->expected[tx]) : Multipliers{};
      if (tx == tx0) left = tx > 0 && above_row != nullptr ? multipliers_of(above_row->expected[tx - 1]) : Multipliers{};
      ColourTrial* trials = row.trials.data() + std::size_t{tx} * MAX_COLOUR_TRIALS;
      std::uint32_t* entries = row.entries.data() + std::size_t{tx} * region_;
      std::uint32_t count = 0, at = 0;
      auto keep = [&](std::uint32_t key, const AccumulatedPopulation& a) {
        ColourTrial& t = trials[count++];
        t.key = key;
        const std::int64_t price = price_counted(w, a, &t, entries, at);
        at = t.end;
        return price;
      };
      auto chosen = search_multipliers(
          left, above,
          [&](int t) {
            red_bins(t, w);
            return keep(red_key(t), acc.red);
          },
          [&](int gb, int rb) {
            blue_bins(gb, rb, w);
            return keep(blue_key(gb, rb), acc.blue);
          },
          nullptr);
      row.trial_counts[tx] = count;
      left = *chosen;
      row.expected[tx] = tile_entry_of(left);
    }
  }

  // Chooses the multipliers of row ty tile after tile, applies them and adds
  // each tile to the running populations; candidates found among the row's
  // trials (when `ahead`) are priced from there.
  EncodeResult<void> choose_row(std::uint32_t ty, bool ahead, Worker& w, LimitsController* controller) {
    const ColourRowTrials& row = s_.colour_rows[ty % 2];
    if (w.stamp.empty()) {
      w.stamp.assign(KEYS, 0);
      w.index.assign(KEYS, 0);
    }
    for (std::uint32_t tx = 0; tx < tw_; ++tx) {
      MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
      const Multipliers above = ty > 0 ? multipliers_of(tiles_[std::size_t{ty - 1} * tw_ + tx]) : Multipliers{};
      load_tile(tx, ty, w);
      const ColourTrial* trials = row.trials.data() + std::size_t{tx} * MAX_COLOUR_TRIALS;
      const std::uint32_t* entries = row.entries.data() + std::size_t{tx} * region_;
      const std::uint32_t stamp = ++w.stamp_now;
      if (ahead) {
        for (std::uint32_t k = 0; k < row.trial_counts[tx]; ++k) {
          w.stamp[trials[k].key] = stamp;
          w.index[trials[k].key] = static_cast<std::uint16_t>(k);
        }
      }
      const std::uint64_t shared_red = shared_part(w.n, acc_.red), shared_blue = shared_part(w.n, acc_.blue);
      auto price = [&](std::uint32_t key, const AccumulatedPopulation& a, std::uint64_t shared, auto count) {
        if (w.stamp[key] == stamp) {
          const ColourTrial& t = trials[w.index[key]];
          return t.bias + static_cast<std::int64_t>(t.own + shared - joint_part(entries, t.at, t.end, a));
        }
        count();
        return price_counted(w, a, nullptr, nullptr, 0);
      };
      auto chosen = search_multipliers(
          left_, above,
          [&](int t) { return price(red_key(t), acc_.red, shared_red, [&] { red_bins(t, w); }); },
          [&](int gb, int rb) {
            return price(blue_key(gb, rb), acc_.blue, shared_blue, [&] { blue_bins(gb, rb, w); });
          },
          controller);
      if (!chosen) return std::unexpected(chosen.error());
      left_ = *chosen;
      tiles_[std::size_t{ty} * tw_ + tx] = tile_entry_of(left_);
      apply_and_add(tx, ty, left_);
    }
    rows_chosen_ = ty + 1;
    return {};
  }
  std::uint32_t rows_chosen() const { return rows_chosen_; }
  const Populations& populations() const { return acc_; }

 private:
  // Applies the tile's multipliers to its pixels, then adds the tile's new
  // red and blue values to the running populations, less the pixels that
  // repeat the two before them or the row above.
  void apply_and_add(std::uint32_t tx, std::uint32_t ty, Multipliers chosen) {
    const std::uint32_t x0 = tx * size_, y0 = ty * size_;
    const std::uint32_t x1 = x0 + std::min(size_, width_ - x0), y1 = y0 + std::min(size_, height_ - y0);
    const int g2r = static_cast<std::int8_t>(chosen.green_to_red), gb = static_cast<std::int8_t>(chosen.green_to_blue),
              rb = static_cast<std::int8_t>(chosen.red_to_blue);
    std::uint32_t* pixels = pixels_.data();
    const std::size_t width = width_;
    for (std::uint32_t y = y0; y < y1; ++y) {
      for (std::uint32_t x = x0; x < x1; ++x) {
        std::uint32_t& p = pixels[y * width + x];
        const std::uint32_t g = (p >> 8) & 0xFF, r = (p >> 16) & 0xFF;
        const auto nr = static_cast<std::uint32_t>(static_cast<int>(r) - colour_delta(g2r, g)) & 0xFF;
        const auto nb =
            static_cast<std::uint32_t>(static_cast<int>(p & 0xFF) - colour_delta(gb, g) - colour_delta(rb, r)) &
            0xFF;
        p = (p & 0xFF00FF00u) | (nr << 16) | nb;
      }
    }
    for (std::uint32_t y = y0; y < y1; ++y) {
      for (std::uint32_t x = x0; x < x1; ++x) {
        const std::size_t i = y * width + x;
        const std::uint32_t p = pixels[i];
        if (i >= 2 && p == pixels[i - 1] && p == pixels[i - 2]) continue;
        if (i >= width + 2 && pixels[i - 2] == pixels[i - width - 2] && pixels[i - 1] == pixels[i - width - 1] &&
            p == pixels[i - width])
          continue;
        add_red_.add((p >> 16) & 0xFF);
        add_blue_.add(p & 0xFF);
      }
    }
    add_to(acc_.red, add_red_);
    add_to(acc_.blue, add_blue_);
    add_red_.clear();
    add_blue_.clear();
  }
  void add_to(AccumulatedPopulation& y, const SparsePopulation& x) const { add_population_with(y, x, slog_); }

  std::span<std::uint32_t> pixels_;
  std::uint32_t width_, height_, size_;
  std::uint32_t tw_, th_;
  std::size_t region_;  // entries per tile
  std::vector<std::uint32_t>& tiles_;
  PredictorScratch& s_;
  Slog slog_;
  Populations acc_;
  SparsePopulation add_red_, add_blue_;
  Multipliers left_{};
  std::uint32_t rows_chosen_ = 0;
};

template <class Slog>
EncodeResult<void> run_cross_colour_search(std::span<std::uint32_t> pixels, std::uint32_t width,
                                           std::uint32_t height, std::uint8_t bits, std::vector<std::uint32_t>& tiles,
                                           PredictorScratch& s, bool pooled, Slog slog,
                                           LimitsController* controller) {
  using Search = ColourSearch<Slog>;
  Search search(pixels, width, height, bits, tiles, s, slog);
  const std::uint32_t tw = search.tile_columns(), th = search.tile_rows();
  typename Search::Worker chooser = search.worker();
  if (!pooled || th < 2) {
    for (std::uint32_t ty = 0; ty < th; ++ty) MAVREL_ENCODE_TRY(search.choose_row(ty, false, chooser, controller));
    return {};
  }
  search.prepare_rows();
  // Round r searches row r ahead while the choices of row r - 1 are made;
  // row r is searched against the populations as they stood after row r - 2.
  typename Search::Populations earlier;
  for (std::uint32_t r = 0; r <= th; ++r) {
    const std::uint32_t ahead = r < th ? tw : 0;
    const std::uint32_t choosing = r > 0 ? 1 : 0;
    const ColourRowTrials* above = r > 0 ? &s.colour_rows[(r - 1) % 2] : nullptr;
    auto round = support::parallel_for(std::size_t{choosing} + ahead, 4, [&](std::size_t lo, std::size_t hi) {
      if (lo < choosing) {
        (void)search.choose_row(r - 1, true, chooser, nullptr);  // cannot stop without a controller
        ++lo;
      }
      if (lo >= hi) return;
      typename Search::Worker w = search.worker();
      search.search_ahead(r, static_cast<std::uint32_t>(lo - choosing), static_cast<std::uint32_t>(hi - choosing),
                          earlier, above, w);
    });
    if (!round) {
      // The pool could not run the whole round: the rest is chosen here
      // (the trials of row r - 1 are complete; a row's choices are made
      // once, whole).
      if (choosing != 0 && search.rows_chosen() < r) MAVREL_ENCODE_TRY(search.choose_row(r - 1, true, chooser, nullptr));
      for (std::uint32_t ty = r; ty < th; ++ty) MAVREL_ENCODE_TRY(search.choose_row(ty, false, chooser, nullptr));
      return {};
    }
    earlier = search.populations();  // after row r - 1, for row r + 1
  }
  return {};
}

}  // namespace

EncodeResult<std::uint8_t> build_cross_colour_image(std::span<std::uint32_t> pixels, std::uint32_t width,
                                                    std::uint32_t height, std::uint8_t bits,
                                                    std::vector<std::uint32_t>& tiles, PredictorScratch& s,
                                                    LimitsController* controller) {
  const std::uint32_t tw = ((width - 1) >> bits) + 1;
  const std::uint32_t th = ((height - 1) >> bits) + 1;
  tiles.assign(std::size_t{tw} * th, 0xFF000000u);
  const bool pooled = controller == nullptr && support::worker_count() > 1;
  s.slogs.prepare(pixel_count(width, height), pooled);
  // No count of the image is past a table that holds its pixel count.
  if (s.slogs.size() > pixel_count(width, height)) {
    const std::uint64_t* table = s.slogs.data();
    MAVREL_ENCODE_TRY(run_cross_colour_search(pixels, width, height, bits, tiles, s, pooled,
                                              [table](std::uint32_t v) { return table[v]; }, controller));
  } else {
    MAVREL_ENCODE_TRY(run_cross_colour_search(pixels, width, height, bits, tiles, s, pooled,
                                              [&t = s.slogs](std::uint32_t v) { return t(v); }, controller));
  }
  return reduce_transform_sampling(tiles, width, height, bits, controller);
}

}  // namespace mavrel::codecs::webp
