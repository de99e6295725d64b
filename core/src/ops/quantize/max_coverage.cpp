#include "ops/quantize/max_coverage.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace mavrel::ops::quantize {

namespace {

// Colours as 24-bit keys R << 16 | G << 8 | B: ascending keys are ascending
// colours (red, then green, then blue).
std::uint32_t key_of(const Color& c) {
  return (std::uint32_t{c[0]} << 16) | (std::uint32_t{c[1]} << 8) | std::uint32_t{c[2]};
}

// The set of colours present in an image: one bit per colour of the RGB cube
// and, per 64-bit word, the number of present colours before it, so that a
// colour's rank among the present ones (in ascending colour order) costs one
// popcount. 2 MiB of bits and 1 MiB of counts, whatever the image size; this
// replaces a hash lookup per pixel.
class ColourSet {
 public:
  explicit ColourSet(std::span<const Color> pixels) : bits_(kWords, 0), before_(kWords, 0) {
    for (const Color& c : pixels) {
      const std::uint32_t k = key_of(c);
      bits_[k >> 6] |= std::uint64_t{1} << (k & 63);
    }
    std::uint32_t total = 0;
    for (std::size_t w = 0; w < kWords; ++w) {
      before_[w] = total;
      total += static_cast<std::uint32_t>(std::popcount(bits_[w]));
    }
    size_ = total;
  }

  std::uint32_t size() const { return size_; }

  // Position of a present colour among all present colours.
  std::uint32_t rank(const Color& c) const {
    const std::uint32_t k = key_of(c);
    const std::uint64_t below = (std::uint64_t{1} << (k & 63)) - 1;
    return before_[k >> 6] + static_cast<std::uint32_t>(std::popcount(bits_[k >> 6] & below));
  }

  // The present colours in ascending order.
  std::vector<Color> colours() const {
    std::vector<Color> out;
    out.reserve(size_);
    for (std::size_t w = 0; w < kWords; ++w) {
      for (std::uint64_t word = bits_[w]; word != 0; word &= word - 1) {
        const auto k = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(word)));
        out.push_back(Color{static_cast<std::uint8_t>(k >> 16), static_cast<std::uint8_t>(k >> 8),
                            static_cast<std::uint8_t>(k)});
      }
    }
    return out;
  }

 private:
  static constexpr std::size_t kWords = (std::size_t{1} << 24) / 64;
  std::vector<std::uint64_t> bits_;
  std::vector<std::uint32_t> before_;
  std::uint32_t size_ = 0;
};

// Distinct colours as separate channel arrays, so that the selection loop
// streams through contiguous memory and the compiler can vectorise it.
struct Channels {
  std::vector<std::int16_t> r, g, b;
  explicit Channels(std::size_t n) : r(n), g(n), b(n) {}
  void set(std::size_t i, const Color& c) {
    r[i] = c[0];
    g[i] = c[1];
    b[i] = c[2];
  }
  Color at(std::size_t i) const {
    return Color{static_cast<std::uint8_t>(r[i]), static_cast<std::uint8_t>(g[i]), static_cast<std::uint8_t>(b[i])};
  }
};

// Farthest-point selection over the distinct colours, visited in the
// iteration order of a ColorIndexMap holding them (bucket order, then list
// order), which fixes the tie-breaks: on equal coverage distances the colour
// met first wins. Entry 0 is the colour farthest from the mean; at entry 1
// the distances to the mean are replaced by the distances to entry 0; later
// entries keep, per colour, the distance to the nearest entry chosen so far.
// When every value is 0 (every distinct colour chosen) the entry is the
// first pixel's colour.
std::vector<Color> select_entries(const std::vector<Color>& distinct, const Color& mean, const Color& first_pixel,
                                  std::size_t count) {
  // A map holding these colours would visit them bucket by bucket, each
  // bucket sorted by colour. Its bucket count follows from the number of
  // entries alone (the table grows at fixed entry counts), so the order is
  // rebuilt without the map: a stable counting sort of the ascending colours
  // by their bucket.
  const std::size_t m = distinct.size();
  const std::uint32_t buckets = ColorIndexMap::bucket_count_for(static_cast<std::uint32_t>(m));
  std::vector<std::uint32_t> bucket(m);
  std::vector<std::uint32_t> start(std::size_t{buckets} + 1, 0);
  for (std::size_t i = 0; i < m; ++i) {
    bucket[i] = ColorIndexMap::bucket_of(distinct[i], buckets);
    ++start[bucket[i] + 1];
  }
  for (std::size_t k = 0; k < buckets; ++k) start[k + 1] += start[k];
  Channels ch(m);
  for (std::size_t i = 0; i < m; ++i) ch.set(start[bucket[i]]++, distinct[i]);

  // Coverage distances fit 18 bits (at most 3 × 255²), so signed 32-bit
  // values suffice; the initial "infinite" value is never compared, because
  // the first entry's pass replaces it by the distance itself.
  std::vector<std::int32_t> value(m, 0);
  std::vector<Color> palette(count);
  // The values are updated in blocks, each block remembering its largest
  // value, so that finding the first colour of the largest value scans one
  // block instead of the whole array.
  constexpr std::size_t kBlock = 2048;
  for (std::size_t l = 0; l < count; ++l) {
    const Color prev = l == 0 ? mean : palette[l - 1];
    const std::int32_t pr = prev[0], pg = prev[1], pb = prev[2];
    const std::int16_t* r = ch.r.data();
    const std::int16_t* g = ch.g.data();
    const std::int16_t* b = ch.b.data();
    std::int32_t* v = value.data();
    std::int32_t best = 0;
    std::size_t best_block = 0;
    for (std::size_t lo = 0; lo < m; lo += kBlock) {
      const std::size_t hi = std::min(m, lo + kBlock);
      std::int32_t local = 0;
      if (l <= 1) {
        for (std::size_t i = lo; i < hi; ++i) {
          const std::int32_t dr = r[i] - pr, dg = g[i] - pg, db = b[i] - pb;
          const std::int32_t d = dr * dr + dg * dg + db * db;
          v[i] = d;
          local = std::max(local, d);
        }
      } else {
        for (std::size_t i = lo; i < hi; ++i) {
          const std::int32_t dr = r[i] - pr, dg = g[i] - pg, db = b[i] - pb;
          const std::int32_t d = std::min(v[i], dr * dr + dg * dg + db * db);
          v[i] = d;
          local = std::max(local, d);
        }
      }
      if (local > best) {  // strictly: an equal value in a later block never wins
        best = local;
        best_block = lo;
      }
    }
    if (best == 0) {
      // Every distinct colour is already an entry (this cannot happen for
      // the first entry, as at least two colours differ); all values stay 0
      // from here on, so every remaining entry is the first pixel's colour.
      std::fill(palette.begin() + static_cast<std::ptrdiff_t>(l), palette.end(), first_pixel);
      break;
    }
    const std::size_t first_best =
        static_cast<std::size_t>(std::find(v + best_block, v + m, best) - v);
    palette[l] = ch.at(first_best);
  }
  return palette;
}

// The nearest entry to each distinct colour by the pruned search from entry
// 0: entry 0's neighbour row (entries by ascending distance to it, then
// index; entry 0 itself first) is walked while a neighbour lies within four
// times the colour's distance to entry 0, and only strictly closer entries
// replace the best. Every entry at least as close to the colour as entry 0
// lies within that limit (its distance to entry 0 is at most twice the
// colour's, in plain Euclidean terms), so the walk returns, among the entries
// nearest to the colour, the one that comes first in entry 0's row. That is
// computed here with a search over the entries sorted by red: the colours
// arrive in ascending order, so the previous colour's answer gives a tight
// first bound, and an entry whose red difference alone exceeds the best
// distance so far cannot be nearer.
std::vector<std::uint8_t> nearest_per_colour(const std::vector<Color>& distinct, const std::vector<Color>& palette) {
  const PaletteNeighbours rows(palette, /*include_self=*/true);
  const std::span<const std::uint32_t> row = rows.row(0);
  const std::size_t n = row.size();
  struct Entry {
    std::int32_t r, g, b;
    std::uint32_t position;  // place in entry 0's row: the tie-break
    std::uint32_t index;
  };
  std::vector<Entry> by_red(n);
  for (std::size_t k = 0; k < n; ++k) {
    const Color& e = palette[row[k]];
    by_red[k] = Entry{e[0], e[1], e[2], static_cast<std::uint32_t>(k), row[k]};
  }
  std::sort(by_red.begin(), by_red.end(), [](const Entry& a, const Entry& b) {
    return a.r != b.r ? a.r < b.r : a.position < b.position;
  });
  // first_at_or_above[v]: the first sorted entry with red ≥ v.
  std::array<std::uint32_t, 257> first_at_or_above{};
  for (std::int32_t v = 0, k = 0; v <= 256; ++v) {
    while (k < static_cast<std::int32_t>(n) && by_red[static_cast<std::size_t>(k)].r < v) ++k;
    first_at_or_above[static_cast<std::size_t>(v)] = static_cast<std::uint32_t>(k);
  }

  std::vector<std::uint8_t> out(distinct.size());
  std::size_t previous = 0;  // sorted place of the previous colour's answer
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    const std::int32_t cr = distinct[i][0], cg = distinct[i][1], cb = distinct[i][2];
    auto dist = [&](const Entry& e) {
      const std::int32_t dr = e.r - cr, dg = e.g - cg, db = e.b - cb;
      return dr * dr + dg * dg + db * db;
    };
    std::size_t best = previous;
    std::int32_t d_best = dist(by_red[best]);
    auto consider = [&](std::size_t k) {
      const std::int32_t d = dist(by_red[k]);
      if (d < d_best || (d == d_best && by_red[k].position < by_red[best].position)) {
        best = k;
        d_best = d;
      }
    };
    const std::size_t mid = first_at_or_above[static_cast<std::size_t>(cr)];
    for (std::size_t k = mid; k < n; ++k) {
      const std::int32_t dr = by_red[k].r - cr;
      if (dr * dr > d_best) break;
      consider(k);
    }
    for (std::size_t k = mid; k-- > 0;) {
      const std::int32_t dr = cr - by_red[k].r;
      if (dr * dr > d_best) break;
      consider(k);
    }
    previous = best;
    out[i] = static_cast<std::uint8_t>(by_red[best].index);
  }
  return out;
}

}  // namespace

std::pair<std::vector<std::uint8_t>, std::vector<Color>> max_coverage_quantize(std::span<const std::uint8_t> rgb,
                                                                               std::uint64_t count_in,
                                                                               std::int32_t kmeans) {
  const std::size_t count = count_in == 0 ? 1 : (count_in > 256 ? 256 : static_cast<std::size_t>(count_in));
  const std::vector<Color> pixels = colors_from_bytes(rgb);
  const std::size_t n = pixels.size();
  if (n == 0) return {{}, {Color{0, 0, 0}}};
  if (std::all_of(pixels.begin(), pixels.end(), [&](const Color& c) { return c == pixels[0]; })) {
    return {std::vector<std::uint8_t>(n, 0), std::vector<Color>(count, pixels[0])};
  }

  std::array<std::uint64_t, 3> sums{};
  for (const Color& c : pixels) {
    for (int i = 0; i < 3; ++i) sums[i] += c[i];
  }
  Color mean{};
  for (int i = 0; i < 3; ++i) {
    const double v = std::min(255.0, std::max(0.0, static_cast<double>(sums[i]) / static_cast<double>(n) + 0.5));
    mean[i] = static_cast<std::uint8_t>(v);
  }

  const ColourSet present(pixels);
  const std::vector<Color> distinct = present.colours();
  std::vector<Color> palette = select_entries(distinct, mean, pixels[0], count);

  // The search result depends only on the colour, so it is computed once per
  // distinct colour and every pixel takes the answer of its colour.
  const std::vector<std::uint8_t> nearest = nearest_per_colour(distinct, palette);
  std::vector<std::uint8_t> out(n);
  for (std::size_t p = 0; p < n; ++p) out[p] = nearest[present.rank(pixels[p])];

  if (kmeans != 0) {
    std::vector<std::uint32_t> indices(out.begin(), out.end());
    kmeans_refine(pixels, palette, indices, static_cast<std::uint32_t>(kmeans) - 1u);
    for (std::size_t p = 0; p < n; ++p) out[p] = static_cast<std::uint8_t>(indices[p]);
  }
  return {std::move(out), std::move(palette)};
}

}  // namespace mavrel::ops::quantize
