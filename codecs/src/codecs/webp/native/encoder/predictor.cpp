// Predictor search and residuals.
#include "codecs/webp/native/encoder/predictor.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "codecs/webp/native/encoder/entropy.hpp"
#include "codecs/webp/native/encoder/tile_sampling.hpp"

namespace mavrel::codecs::webp {

namespace {

constexpr std::int64_t ONE_BIT = std::int64_t{1} << ENTROPY_FRACTION_BITS;

std::uint32_t average2(std::uint32_t a, std::uint32_t b) {
  return (((a ^ b) & 0xFEFEFEFEu) >> 1) + (a & b);
}

std::uint32_t channel(std::uint32_t v, int shift) { return (v >> shift) & 0xFF; }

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
                    const TileRect& t, PredictorScratch& s, std::uint32_t* out) {
  std::size_t k = 0;
  if (t.y0 > 0) load_row_part(pixels, width, height, t.y0 - 1, t.lo, t.hi, s.current);
  for (std::uint32_t y = t.y0; y < t.y1; ++y) {
    std::swap(s.upper, s.current);
    load_row_part(pixels, width, height, y, t.lo, t.hi, s.current);
    row_residuals(
        y, width, t.x0, t.x1, s.upper, s.current,
        [](std::uint32_t, std::uint32_t l, std::uint32_t tl, std::uint32_t tp, std::uint32_t tr) {
          return predict_with<M>(l, tl, tp, tr);
        },
        [&](std::uint32_t, std::uint32_t v) { out[k++] = v; });
  }
}

using TileResiduals = void (*)(std::span<const std::uint32_t>, std::uint32_t, std::uint32_t, const TileRect&,
                               PredictorScratch&, std::uint32_t*);
constexpr std::array<TileResiduals, 14> TILE_RESIDUALS = {
    tile_residuals<0>, tile_residuals<1>, tile_residuals<2>,  tile_residuals<3>,  tile_residuals<4>,
    tile_residuals<5>, tile_residuals<6>, tile_residuals<7>,  tile_residuals<8>,  tile_residuals<9>,
    tile_residuals<10>, tile_residuals<11>, tile_residuals<12>, tile_residuals<13>};

}  // namespace

EncodeResult<std::uint8_t> build_predictor_image(std::span<std::uint32_t> pixels, std::uint32_t width,
                                                 std::uint32_t height, std::uint8_t bits, PredictorScratch& s,
                                                 LimitsController* controller) {
  const std::uint32_t tw = ((width - 1) >> bits) + 1;
  const std::uint32_t th = ((height - 1) >> bits) + 1;
  s.tiles.assign(std::size_t{tw} * th, 0xFF000000u);
  s.upper.assign(std::size_t{width} + 1, 0);
  s.current.assign(std::size_t{width} + 1, 0);
  std::array<AccumulatedPopulation, 4> accumulated;
  const std::uint32_t size = 1u << bits;
  s.residuals.resize(std::size_t{1} << (2 * bits));
  // Two sets of the four populations: the best predictor's so far and the one being tried.
  std::array<std::array<SparsePopulation, 4>, 2> pops;
  for (std::uint32_t ty = 0; ty < th; ++ty) {
    for (std::uint32_t tx = 0; tx < tw; ++tx) {
      if (tx % 4 == 0) MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
      const int left_mode = tx > 0 ? static_cast<int>((s.tiles[std::size_t{ty} * tw + tx - 1] >> 8) & 0xFF) : -1;
      const int above_mode = ty > 0 ? static_cast<int>((s.tiles[std::size_t{ty - 1} * tw + tx] >> 8) & 0xFF) : -1;
      TileRect rect;
      rect.y0 = ty * size;
      rect.y1 = std::min(rect.y0 + size, height);
      rect.x0 = tx * size;
      rect.x1 = std::min(rect.x0 + size, width);
      // Only the columns x0 - 1 ..= x1 of a row (and its extra entry) are read.
      rect.lo = rect.x0 == 0 ? 0 : rect.x0 - 1;
      rect.hi = std::min(rect.x1 + 1, width);
      const std::size_t tile_pixels = std::size_t{rect.y1 - rect.y0} * (rect.x1 - rect.x0);
      std::int64_t best_cost = 0;
      std::uint32_t best_mode = 0;
      std::size_t best_set = 0;
      for (std::uint32_t m = 0; m < 14; ++m) {
        std::uint32_t* r = s.residuals.data();
        TILE_RESIDUALS[m](pixels, width, height, rect, s, r);
        std::array<SparsePopulation, 4>& p = pops[m == 0 ? 0 : 1 - best_set];
        for (std::size_t i = 0; i < tile_pixels; ++i) {
          p[0].add(r[i] >> 24);
          p[1].add((r[i] >> 16) & 0xFF);
          p[2].add((r[i] >> 8) & 0xFF);
          p[3].add(r[i] & 0xFF);
        }
        std::int64_t cost = 0;
        for (int c = 0; c < 4; ++c)
          cost += predictor_bias(p[c].counts, 1, 94) + combined_shannon_entropy(p[c], accumulated[c]);
        if (left_mode == static_cast<int>(m)) cost -= 15 * ONE_BIT;
        if (above_mode == static_cast<int>(m)) cost -= 15 * ONE_BIT;
        if (m == 0 || cost < best_cost) {
          best_cost = cost;
          best_mode = m;
          if (m != 0) {
            for (auto& q : pops[best_set]) q.clear();
            best_set = 1 - best_set;
          }
        } else {
          for (auto& q : p) q.clear();
        }
      }
      for (int c = 0; c < 4; ++c) {
        accumulated[c].add(pops[best_set][c]);
        pops[best_set][c].clear();
      }
      s.tiles[std::size_t{ty} * tw + tx] = 0xFF000000u | (best_mode << 8);
    }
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
                      const AccumulatedPopulation& acc, SparsePopulation& hist) {
  for (std::uint32_t y = 0; y < v.h; ++y)
    for (std::uint32_t x = 0; x < v.w; ++x) {
      const std::uint32_t p = v.pixels[std::size_t{y} * v.stride + x];
      hist.add(static_cast<std::uint32_t>(static_cast<int>((p >> 16) & 0xFF) - colour_delta(t, (p >> 8) & 0xFF)) &
               0xFF);
    }
  std::int64_t cost = combined_shannon_entropy(hist, acc) + predictor_bias(hist.counts, 3, 240);
  hist.clear();
  const auto low = static_cast<std::uint8_t>(t);
  if (low == left.green_to_red) cost -= 3 * ONE_BIT;
  if (low == above.green_to_red) cost -= 3 * ONE_BIT;
  if (low == 0) cost -= 3 * ONE_BIT;
  return cost;
}

std::int64_t blue_cost(const TileView& v, Multipliers left, Multipliers above, int gb, int rb,
                       const AccumulatedPopulation& acc, SparsePopulation& hist) {
  for (std::uint32_t y = 0; y < v.h; ++y)
    for (std::uint32_t x = 0; x < v.w; ++x) {
      const std::uint32_t p = v.pixels[std::size_t{y} * v.stride + x];
      const int b = static_cast<int>(p & 0xFF) - colour_delta(gb, (p >> 8) & 0xFF) - colour_delta(rb, (p >> 16) & 0xFF);
      hist.add(static_cast<std::uint32_t>(b) & 0xFF);
    }
  std::int64_t cost = combined_shannon_entropy(hist, acc) + predictor_bias(hist.counts, 3, 240);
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
                                                    std::vector<std::uint32_t>& tiles, LimitsController* controller) {
  const std::uint32_t tw = ((width - 1) >> bits) + 1;
  const std::uint32_t th = ((height - 1) >> bits) + 1;
  const std::uint32_t size = 1u << bits;
  tiles.assign(std::size_t{tw} * th, 0xFF000000u);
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
      std::int64_t best = red_cost(view, left, above, 0, acc_red, hist);
      for (int step : {32, 16, 8, 4, 2, 1}) {
        MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
        for (int sign : {-1, 1}) {
          const int cand = g2r + sign * step;
          const std::int64_t c = red_cost(view, left, above, cand, acc_red, hist);
          if (c < best) {
            best = c;
            g2r = cand;
          }
        }
      }
      int gb = 0, rb = 0;
      std::int64_t best_blue = blue_cost(view, left, above, 0, 0, acc_blue, hist);
      static constexpr int STEPS[7] = {16, 16, 8, 4, 2, 2, 2};
      static constexpr int DIRS[8][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}, {-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
      for (int d : STEPS) {
        MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
        for (const auto& dir : DIRS) {
          const int cg = gb + d * dir[0], cr = rb + d * dir[1];
          const std::int64_t c = blue_cost(view, left, above, cg, cr, acc_blue, hist);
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
      acc_red.add(add_red);
      acc_blue.add(add_blue);
      add_red.clear();
      add_blue.clear();
    }
  }
  return reduce_transform_sampling(tiles, width, height, bits, controller);
}

}  // namespace mavrel::codecs::webp
