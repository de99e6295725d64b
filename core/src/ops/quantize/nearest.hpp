#pragma once
// Pieces shared by the median-cut and maximum-coverage quantizers: the
// palette distance table with its sorted neighbour rows, the pruned
// nearest-colour search, the colour-keyed cache map and the k-means passes.
// Everything is plain integer arithmetic with fixed orders and tie-breaks,
// so equal inputs always give equal palettes and indices.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace mavrel::ops::quantize {

using Color = std::array<std::uint8_t, 3>;

// (ΔR)² + (ΔG)² + (ΔB)², at most 3 × 255².
inline std::uint32_t color_distance(const Color& a, const Color& b) {
  const int dr = int{a[0]} - int{b[0]};
  const int dg = int{a[1]} - int{b[1]};
  const int db = int{a[2]} - int{b[2]};
  return static_cast<std::uint32_t>(dr * dr + dg * dg + db * db);
}

// The pixels of an RGB8 byte array as colours (trailing bytes ignored).
std::vector<Color> colors_from_bytes(std::span<const std::uint8_t> bytes);

// Distance table of a palette (n × n, row-major) and, per entry, the other
// entries in ascending order of (distance, index). With `include_self` an
// entry's own row contains it (first, unless a lower index has distance 0).
class PaletteNeighbours {
 public:
  PaletteNeighbours(std::span<const Color> palette, bool include_self);

  std::size_t size() const { return n_; }
  std::uint32_t distance(std::size_t i, std::size_t j) const { return table_[i * n_ + j]; }
  std::span<const std::uint32_t> row(std::size_t i) const {
    return std::span<const std::uint32_t>(rows_).subspan(i * row_len_, row_len_);
  }

  // Recomputes the distance table from a changed palette and re-sorts each
  // row by the new distances with a stable insertion sort (equal distances
  // keep their previous order).
  void update(std::span<const Color> palette);

  // The nearest entry to `c` found from `start`: `start` is the initial best,
  // its row is walked until a neighbour lies farther from `start` than four
  // times the start's distance to `c` (such an entry cannot be closer); only
  // strictly closer entries replace the best.
  std::uint32_t search(std::span<const Color> palette, const Color& c, std::uint32_t start) const;

 private:
  void fill_table(std::span<const Color> palette);

  std::size_t n_ = 0;
  std::size_t row_len_ = 0;
  std::vector<std::uint32_t> table_;
  std::vector<std::uint32_t> rows_;
};

// A map from a colour to a 32-bit value over one pixel array: it stores
// (pixel index, value) pairs and reads the key colour from the array. Each
// bucket is kept sorted by colour (red, then green, then blue); the bucket
// count follows the entry count (see insert).
class ColorIndexMap {
 public:
  explicit ColorIndexMap(std::span<const Color> pixels);

  // The value stored for the colour of pixel `pixel`, if any.
  std::pair<bool, std::uint32_t> get(std::uint32_t pixel) const;
  // Stores `value` for the colour of pixel `pixel`, overwriting the value of
  // an equal colour.
  void insert(std::uint32_t pixel, std::uint32_t value);

  std::uint32_t bucket_count() const { return static_cast<std::uint32_t>(buckets_.size()); }
  std::uint32_t entry_count() const { return count_; }

  // The bucket of colour `c` in a table of `buckets` buckets.
  static std::uint32_t bucket_of(const Color& c, std::size_t buckets);
  // The bucket count of a new map after `entries` distinct colours were
  // inserted (in any order). With it and bucket_of, a caller that knows the
  // distinct colours can reproduce the iteration order without the map.
  static std::uint32_t bucket_count_for(std::uint32_t entries);

  // Visits every entry in bucket order, then list order: f(pixel index, value&).
  template <class F>
  void for_each(F&& f) {
    for (auto& bucket : buckets_) {
      for (auto& [pixel, value] : bucket) f(pixel, value);
    }
  }

 private:
  using Bucket = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // The bucket count after an insertion or removal left `count` entries in
  // `buckets` buckets (`buckets` itself when the table stays as it is).
  static std::uint64_t resized_bucket_count(std::uint64_t buckets, std::uint64_t count);
  static void place(std::vector<Bucket>& buckets, std::uint32_t bucket, std::span<const Color> pixels,
                    std::uint32_t pixel, std::uint32_t value, bool* added);
  void maybe_resize();

  std::span<const Color> pixels_;
  std::vector<Bucket> buckets_;
  std::uint32_t count_ = 0;
};

// The largest number of assignment passes of one refinement. The passes
// normally settle after a few dozen at most; rounding the means to whole
// colours can in rare cases make the assignment cycle, and the bound stops
// such a run with the last consistent assignment.
inline constexpr std::uint32_t KMEANS_MAX_PASSES = 1000;

// Moves every palette entry to the rounded mean of its pixels and remaps the
// pixels until a pass changes at most `threshold` assignments (callers pass
// kmeans − 1), or KMEANS_MAX_PASSES passes have run. An index not below the
// palette size leaves palette and indices unchanged. Returns the number of
// passes run.
std::uint32_t kmeans_refine(std::span<const Color> pixels, std::span<Color> palette,
                            std::span<std::uint32_t> indices, std::uint32_t threshold,
                            std::uint32_t max_passes = KMEANS_MAX_PASSES);

}  // namespace mavrel::ops::quantize
