/*
 * Refines a palette and its pixel assignment by k-means. kmeans_refine drives the rest: it turns
 * running sums into mean colours, rebuilds the distance table and neighbour rows, then sends each
 * pixel through the colour cache and, on a miss, through the pruned search. The search relies on
 * rows that match the palette, so update has to follow every palette change. Rows, sums and counts
 * live across passes, while the cache is new for each.
 */
#include "ops/quantize/nearest.hpp"

#include <algorithm>
#include <cmath>

namespace mavrel::ops::quantize {

namespace {

bool color_less(const Color& a, const Color& b) { return a < b; }  // red, then green, then blue

// Accepts odd numbers except those with remainder 5 or 15. Accepted values are at most 4 apart, so
// the upward search in resized_bucket_count ends quickly.
bool good_bucket_count(std::uint32_t v) {
  switch (v % 16) {
    case 1: case 3: case 7: case 9: case 11: case 13: return true;
    default: return false;
  }
}

// One channel of a recomputed entry: the rounded mean, limited to a byte.
std::uint8_t mean_channel(std::uint64_t sum, std::uint32_t count) {
  // An entry without pixels has sum 0; dividing by 1 makes it black. Otherwise halves round up:
  // sum 7 over 2 pixels gives 3.5 + 0.5, so 4.
  const double c = count == 0 ? 1.0 : static_cast<double>(count);
  const double v = std::min(255.0, std::max(0.0, static_cast<double>(sum) / c + 0.5));
  return static_cast<std::uint8_t>(v);
}

}  // namespace

std::vector<Color> colors_from_bytes(std::span<const std::uint8_t> bytes) {
  std::vector<Color> out(bytes.size() / 3);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = {bytes[3 * i], bytes[3 * i + 1], bytes[3 * i + 2]};
  return out;
}

// ---------------------------------------------------------------------------
// Distance table and neighbour rows

PaletteNeighbours::PaletteNeighbours(std::span<const Color> palette, bool include_self)
    : n_(palette.size()), row_len_(include_self ? palette.size() : (palette.empty() ? 0 : palette.size() - 1)) {
  fill_table(palette);
  rows_.resize(n_ * row_len_);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  pairs.reserve(n_);
  for (std::size_t i = 0; i < n_; ++i) {
    pairs.clear();
    for (std::size_t j = 0; j < n_; ++j) {
      if (!include_self && j == i) continue;
      pairs.emplace_back(distance(i, j), static_cast<std::uint32_t>(j));
    }
    std::sort(pairs.begin(), pairs.end());  // by distance, then index
    for (std::size_t k = 0; k < pairs.size(); ++k) rows_[i * row_len_ + k] = pairs[k].second;
  }
}

void PaletteNeighbours::fill_table(std::span<const Color> palette) {
  table_.assign(n_ * n_, 0);
  for (std::size_t i = 0; i < n_; ++i) {
    for (std::size_t j = 0; j < n_; ++j) table_[i * n_ + j] = color_distance(palette[i], palette[j]);
  }
}

// Expects a palette of the constructor's size, since n_ and the row length stay fixed. Sorting
// starts from the previous order, so rows that hardly changed need few moves.
void PaletteNeighbours::update(std::span<const Color> palette) {
  fill_table(palette);
  for (std::size_t i = 0; i < n_; ++i) {
    std::uint32_t* row = rows_.data() + i * row_len_;
    for (std::size_t k = 1; k < row_len_; ++k) {
      const std::uint32_t moving = row[k];
      const std::uint32_t d = distance(i, moving);
      std::size_t pos = k;
      while (pos > 0 && distance(i, row[pos - 1]) > d) {
        row[pos] = row[pos - 1];
        --pos;
      }
      row[pos] = moving;
    }
  }
}

std::uint32_t PaletteNeighbours::search(std::span<const Color> palette, const Color& c,
                                        std::uint32_t start) const {
  std::uint32_t best = start;
  std::uint32_t d_best = color_distance(c, palette[start]);
  // Squared distances turn the factor 2 of the triangle inequality into 4. If c lies 5 from start,
  // d_best is 25 and the limit 100; a neighbour 11 from start (121) is at least 6 from c and
  // cannot win. The limit stays tied to start even after a better entry turns up.
  const std::uint32_t limit = 4 * d_best;  // at most 4 × 3 × 255², fits 32 bits
  for (const std::uint32_t j : row(start)) {
    if (distance(start, j) > limit) break;
    const std::uint32_t d = color_distance(c, palette[j]);
    if (d < d_best) {
      best = j;
      d_best = d;
    }
  }
  return best;
}

// ---------------------------------------------------------------------------
// ColorIndexMap

ColorIndexMap::ColorIndexMap(std::span<const Color> pixels) : pixels_(pixels), buckets_(11) {}

std::uint32_t ColorIndexMap::bucket_of(const Color& c, std::size_t buckets) {
  const std::uint32_t h = (std::uint32_t{c[0]} * 463u) ^ (std::uint32_t{c[1]} * 0x275500u) ^
                          (std::uint32_t{c[2]} * 0xFDE50000u);
  return static_cast<std::uint32_t>(h % buckets);
}

std::pair<bool, std::uint32_t> ColorIndexMap::get(std::uint32_t pixel) const {
  const Color& key = pixels_[pixel];
  for (const auto& [p, value] : buckets_[bucket_of(key, buckets_.size())]) {
    const Color& c = pixels_[p];
    if (c == key) return {true, value};
    if (color_less(key, c)) break;
  }
  return {false, 0};
}

void ColorIndexMap::place(std::vector<Bucket>& buckets, std::uint32_t bucket, std::span<const Color> pixels,
                          std::uint32_t pixel, std::uint32_t value, bool* added) {
  Bucket& b = buckets[bucket];
  const Color& key = pixels[pixel];
  auto it = b.begin();
  for (; it != b.end(); ++it) {
    const Color& c = pixels[it->first];
    if (c == key) {
      // An equal colour keeps the pixel index it was first stored under, and the caller must not
      // count it again.
      it->second = value;
      *added = false;
      return;
    }
    if (color_less(key, c)) break;
  }
  b.insert(it, {pixel, value});
  *added = true;
}

void ColorIndexMap::insert(std::uint32_t pixel, std::uint32_t value) {
  bool added = false;
  place(buckets_, bucket_of(pixels_[pixel], buckets_.size()), pixels_, pixel, value, &added);
  if (!added) return;
  ++count_;
  maybe_resize();
}

// Grows above 3 entries per bucket and shrinks below one entry per 3 buckets. From 11 buckets, the
// 34th entry starts the search at 23, which qualifies; from 23, the 70th starts at 47 and settles
// on 49.
std::uint64_t ColorIndexMap::resized_bucket_count(std::uint64_t buckets, std::uint64_t count) {
  std::uint64_t candidate = buckets;
  if (3 * count < buckets) {
    for (std::uint64_t v = buckets / 2 - 1; v > 1; --v) {
      if (good_bucket_count(static_cast<std::uint32_t>(v))) {
        candidate = v;
        break;
      }
    }
  } else if (3 * buckets < count) {
    for (std::uint64_t v = 2 * buckets + 1;; ++v) {
      if (good_bucket_count(static_cast<std::uint32_t>(v))) {
        candidate = v;
        break;
      }
    }
  }
  // Keeps a new table at 11: its first entry satisfies 3 < 11 and finds candidate 3, which is
  // rejected here.
  return candidate < 11 ? buckets : candidate;
}

std::uint32_t ColorIndexMap::bucket_count_for(std::uint32_t entries) {
  std::uint64_t buckets = 11;
  // Growth depends on the path, so inserts are replayed singly: 70 entries reach 49 buckets, while
  // one step from 11 would give 23.
  for (std::uint64_t count = 1; count <= entries; ++count) buckets = resized_bucket_count(buckets, count);
  return static_cast<std::uint32_t>(buckets);
}

void ColorIndexMap::maybe_resize() {
  const std::uint64_t candidate = resized_bucket_count(buckets_.size(), count_);
  if (candidate == buckets_.size()) return;
  std::vector<Bucket> fresh(candidate);
  std::uint32_t recount = 0;
  for (const auto& bucket : buckets_) {
    for (const auto& [p, value] : bucket) {
      bool added = false;
      place(fresh, bucket_of(pixels_[p], fresh.size()), pixels_, p, value, &added);
      if (added) ++recount;
    }
  }
  buckets_ = std::move(fresh);
  count_ = recount;
}

// ---------------------------------------------------------------------------
// k-means

std::uint32_t kmeans_refine(std::span<const Color> pixels, std::span<Color> palette,
                            std::span<std::uint32_t> indices, std::uint32_t threshold, std::uint32_t max_passes) {
  const std::size_t n = palette.size();
  const std::size_t count = std::min(pixels.size(), indices.size());
  if (n == 0) return 0;
  std::vector<std::array<std::uint64_t, 3>> sums(n, {0, 0, 0});
  std::vector<std::uint32_t> counts(n, 0);
  for (std::size_t p = 0; p < count; ++p) {
    const std::uint32_t u = indices[p];
    // Checked before recompute first writes to the palette.
    if (u >= n) return 0;
    for (int c = 0; c < 3; ++c) sums[u][c] += pixels[p][c];
    ++counts[u];
  }
  auto recompute = [&] {
    for (std::size_t i = 0; i < n; ++i) {
      for (int c = 0; c < 3; ++c) palette[i][c] = mean_channel(sums[i][c], counts[i]);
    }
  };
  recompute();
  PaletteNeighbours rows(palette, /*include_self=*/true);
  std::uint32_t passes = 0;
  for (;;) {
    // Cached answers hold only for the current palette. Pixels of one colour all get the entry
    // found for the first of them, whatever index they held before.
    ColorIndexMap cache(pixels.first(count));
    std::uint32_t changes = 0;
    for (std::size_t p = 0; p < count; ++p) {
      const auto pi = static_cast<std::uint32_t>(p);
      const auto [found, stored] = cache.get(pi);
      std::uint32_t t = stored;
      if (!found) {
        t = rows.search(palette, pixels[p], indices[p]);
        cache.insert(pi, t);
      }
      const std::uint32_t u = indices[p];
      if (t != u) {
        for (int c = 0; c < 3; ++c) {
          // Pixel p was counted under u, so the unsigned subtraction cannot go below zero, and the
          // sums stay exact without another scan.
          sums[u][c] -= pixels[p][c];
          sums[t][c] += pixels[p][c];
        }
        --counts[u];
        ++counts[t];
        indices[p] = t;
        ++changes;
      }
    }
    ++passes;
    // Leaves before recompute, so the returned indices were chosen against the palette as it
    // stands. Even max_passes 0 runs one pass.
    if (changes <= threshold || passes >= max_passes) return passes;
    recompute();
    rows.update(palette);
  }
}

}  // namespace mavrel::ops::quantize
