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

std::int64_t predictor_bias(const std::array<std::uint32_t, 256>& counts, std::int64_t first_weight,
                            std::int64_t start) {
  std::int64_t bits = first_weight * counts[0] * ONE_BIT;
  std::int64_t e = start * ONE_BIT;
  for (int i = 1; i < 16; ++i) {
    bits += (e * (std::int64_t{counts[i]} + counts[256 - i]) + 50) / 100;
    e = (6 * e + 5) / 10;
  }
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
      for (std::uint32_t m = 0; m < PREDICTORS; ++m) {
        const std::uint32_t* r = w.residuals.data();
        TILE_RESIDUALS[m](pixels_, width_, height_, rect, w.upper, w.current, w.residuals.data());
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
        for (std::size_t i = 0; i < tile_pixels; ++i) {
          const std::uint32_t v = r[i];
          for (std::size_t c = first; c < 4; ++c) {
            const std::uint32_t bin = (v >> (24 - 8 * c)) & 0xFF;
            const std::uint32_t before = w.counts[c][bin]++;
            w.used[c][used_count[c]] = static_cast<std::uint8_t>(bin);
            used_count[c] += before == 0 ? 1 : 0;
          }
        }
        PredictorTrial& trial = row.trials[std::size_t{tx} * PREDICTORS + m];
        trial.bias = 0;
        for (std::size_t c = 0; c < 4; ++c) {
          std::array<std::uint32_t, 256>& counts = w.counts[c];
          trial.bias += predictor_bias(counts, 1, 94);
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

int colour_delta(int t, std::uint32_t c) {
  return (static_cast<int>(static_cast<std::int8_t>(t)) * static_cast<int>(static_cast<std::int8_t>(c))) >> 5;
}

struct TileView {
  const std::uint32_t* pixels;
  std::uint32_t stride, w, h;
};

std::int64_t red_cost(const TileView& v, Multipliers left, Multipliers above, int t,
                      const AccumulatedPopulation& acc, SparsePopulation& hist, const SlogTable& slogs) {
  for (std::uint32_t y = 0; y < v.h; ++y)
    for (std::uint32_t x = 0; x < v.w; ++x) {
      const std::uint32_t p = v.pixels[std::size_t{y} * v.stride + x];
      hist.add(static_cast<std::uint32_t>(static_cast<int>((p >> 16) & 0xFF) - colour_delta(t, (p >> 8) & 0xFF)) &
               0xFF);
    }
  std::int64_t cost = combined_shannon_entropy(hist, acc, slogs) + predictor_bias(hist.counts, 3, 240);
  hist.clear();
  const auto low = static_cast<std::uint8_t>(t);
  if (low == left.green_to_red) cost -= 3 * ONE_BIT;
  if (low == above.green_to_red) cost -= 3 * ONE_BIT;
  if (low == 0) cost -= 3 * ONE_BIT;
  return cost;
}

std::int64_t blue_cost(const TileView& v, Multipliers left, Multipliers above, int gb, int rb,
                       const AccumulatedPopulation& acc, SparsePopulation& hist, const SlogTable& slogs) {
  for (std::uint32_t y = 0; y < v.h; ++y)
    for (std::uint32_t x = 0; x < v.w; ++x) {
      const std::uint32_t p = v.pixels[std::size_t{y} * v.stride + x];
      const int b = static_cast<int>(p & 0xFF) - colour_delta(gb, (p >> 8) & 0xFF) - colour_delta(rb, (p >> 16) & 0xFF);
      hist.add(static_cast<std::uint32_t>(b) & 0xFF);
    }
  std::int64_t cost = combined_shannon_entropy(hist, acc, slogs) + predictor_bias(hist.counts, 3, 240);
  hist.clear();
  const auto g = static_cast<std::uint8_t>(gb), r = static_cast<std::uint8_t>(rb);
  if (g == left.green_to_blue) cost -= 3 * ONE_BIT;
  if (g == above.green_to_blue) cost -= 3 * ONE_BIT;
  if (r == left.red_to_blue) cost -= 3 * ONE_BIT;
  if (r == above.red_to_blue) cost -= 3 * ONE_BIT;
  if (g == 0) cost -= 3 * ONE_BIT;
  if (r == 0) cost -= 3 * ONE_BIT;
  return cost;
}

}  // namespace

EncodeResult<std::uint8_t> build_cross_colour_image(std::span<std::uint32_t> pixels, std::uint32_t width,
                                                    std::uint32_t height, std::uint8_t bits,
                                                    std::vector<std::uint32_t>& tiles, PredictorScratch& s,
                                                    LimitsController* controller) {
  const std::uint32_t tw = ((width - 1) >> bits) + 1;
  const std::uint32_t th = ((height - 1) >> bits) + 1;
  const std::uint32_t size = 1u << bits;
  tiles.assign(std::size_t{tw} * th, 0xFF000000u);
  s.slogs.prepare(pixel_count(width, height), controller == nullptr);
  AccumulatedPopulation acc_red, acc_blue;
  SparsePopulation hist, add_red, add_blue;
  Multipliers left{};
  for (std::uint32_t ty = 0; ty < th; ++ty) {
    for (std::uint32_t tx = 0; tx < tw; ++tx) {
      MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
      Multipliers above{};
      if (ty > 0) {
        const std::uint32_t e = tiles[std::size_t{ty - 1} * tw + tx];
        above = {static_cast<std::uint8_t>(e & 0xFF), static_cast<std::uint8_t>((e >> 8) & 0xFF),
                 static_cast<std::uint8_t>((e >> 16) & 0xFF)};
      }
      const std::uint32_t x0 = tx * size, y0 = ty * size;
      const TileView view{pixels.data() + std::size_t{y0} * width + x0, width, std::min(size, width - x0),
                          std::min(size, height - y0)};
      int g2r = 0;
      std::int64_t best = red_cost(view, left, above, 0, acc_red, hist, s.slogs);
      for (int step : {32, 16, 8, 4, 2, 1}) {
        MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
        for (int sign : {-1, 1}) {
          const int cand = g2r + sign * step;
          const std::int64_t c = red_cost(view, left, above, cand, acc_red, hist, s.slogs);
          if (c < best) {
            best = c;
            g2r = cand;
          }
        }
      }
      int gb = 0, rb = 0;
      std::int64_t best_blue = blue_cost(view, left, above, 0, 0, acc_blue, hist, s.slogs);
      static constexpr int STEPS[7] = {16, 16, 8, 4, 2, 2, 2};
      static constexpr int DIRS[8][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}, {-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
      for (int d : STEPS) {
        MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
        for (const auto& dir : DIRS) {
          const int cg = gb + d * dir[0], cr = rb + d * dir[1];
          const std::int64_t c = blue_cost(view, left, above, cg, cr, acc_blue, hist, s.slogs);
          if (c < best_blue) {
            best_blue = c;
            gb = cg;
            rb = cr;
          }
        }
        if (d == 2 && gb == 0 && rb == 0) break;
      }
      const Multipliers chosen{static_cast<std::uint8_t>(g2r), static_cast<std::uint8_t>(gb),
                               static_cast<std::uint8_t>(rb)};
      tiles[std::size_t{ty} * tw + tx] = 0xFF000000u | (std::uint32_t{chosen.red_to_blue} << 16) |
                                         (std::uint32_t{chosen.green_to_blue} << 8) | chosen.green_to_red;
      left = chosen;
      for (std::uint32_t y = y0; y < y0 + view.h; ++y) {
        for (std::uint32_t x = x0; x < x0 + view.w; ++x) {
          std::uint32_t& p = pixels[std::size_t{y} * width + x];
          const std::uint32_t g = (p >> 8) & 0xFF, r = (p >> 16) & 0xFF;
          const auto nr = static_cast<std::uint32_t>(static_cast<int>(r) - colour_delta(g2r, g)) & 0xFF;
          const auto nb = static_cast<std::uint32_t>(static_cast<int>(p & 0xFF) - colour_delta(gb, g) -
                                                     colour_delta(rb, r)) &
                          0xFF;
          p = (p & 0xFF00FF00u) | (nr << 16) | nb;
        }
      }
      for (std::uint32_t y = y0; y < y0 + view.h; ++y) {
        for (std::uint32_t x = x0; x < x0 + view.w; ++x) {
          const std::size_t i = std::size_t{y} * width + x;
          const std::uint32_t p = pixels[i];
          if (i >= 2 && p == pixels[i - 1] && p == pixels[i - 2]) continue;
          if (i >= std::size_t{width} + 2 && pixels[i - 2] == pixels[i - width - 2] &&
              pixels[i - 1] == pixels[i - width - 1] && p == pixels[i - width])
            continue;
          add_red.add((p >> 16) & 0xFF);
          add_blue.add(p & 0xFF);
        }
      }
      add_population(acc_red, add_red, s.slogs);
      add_population(acc_blue, add_blue, s.slogs);
      add_red.clear();
      add_blue.clear();
    }
  }
  return reduce_transform_sampling(tiles, width, height, bits, controller);
}

}  // namespace mavrel::codecs::webp
