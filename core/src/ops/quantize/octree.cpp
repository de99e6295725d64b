/*
 * Builds a palette of the requested size from two colour grids and maps pixels to it by table
 * lookup. Pixels are tallied in a fine grid, which is folded into a coarse one; used coarse
 * buckets get palette slots first, and the most populated fine buckets fill the rest after their
 * pixels are subtracted from the coarse grid. Two further grids then hold palette indices in place
 * of counts, so the final pass is one lookup per pixel. The descending sort decides which buckets
 * are kept and their palette order.
 */
#include "ops/quantize/octree.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "raster/buffer.hpp"
#include "support/checked.hpp"

namespace mavrel::ops::quantize {

namespace {

using Rgba = std::array<std::uint8_t, 4>;

// Grid over four channels, stored as one array with channel 0 in the highest index bits; bits {4,
// 4, 4, 0} give 4096 buckets. A bucket's count is a pixel tally in the histogram cubes but a
// palette index in the lookup cubes.
class ColorCube {
 public:
  explicit ColorCube(std::array<unsigned, 4> bits) : bits_(bits) {
    std::size_t n = 1;
    for (unsigned b : bits_) n <<= b;
    buckets_.resize(n);
  }

  const std::array<unsigned, 4>& bits() const { return bits_; }
  std::span<ColorBucket> buckets() { return buckets_; }
  std::span<const ColorBucket> buckets() const { return buckets_; }

  // Joins the top bits of each channel: with bits {4, 4, 4, 0}, colour (200, 16, 255, 0) gives 12,
  // 1 and 15, so 12 × 256 + 1 × 16 + 15 = 3103.
  std::size_t index_of(const Rgba& c) const {
    std::size_t idx = 0;
    for (int ch = 0; ch < 4; ++ch) {
      const std::size_t v = bits_[ch] == 0 ? 0 : (c[ch] >> (8 - bits_[ch]));
      idx = (idx << bits_[ch]) | v;
    }
    return idx;
  }
  ColorBucket& bucket_of(const Rgba& c) { return buckets_[index_of(c)]; }

  // A new cube of `bits`, from this one: the loop runs per channel over the
  // finer resolution, adding each visited source bucket into the target
  // bucket that shares its position (coarser target: buckets fold together;
  // finer target: every target bucket receives the bucket that contains it).
  ColorCube copy_to(std::array<unsigned, 4> bits) const {
    ColorCube target(bits);
    std::array<unsigned, 4> fine{};
    for (int ch = 0; ch < 4; ++ch) fine[ch] = std::max(bits_[ch], bits[ch]);
    std::array<unsigned, 4> pos{};
    for (pos[0] = 0; pos[0] < (1u << fine[0]); ++pos[0]) {
      for (pos[1] = 0; pos[1] < (1u << fine[1]); ++pos[1]) {
        for (pos[2] = 0; pos[2] < (1u << fine[2]); ++pos[2]) {
          for (pos[3] = 0; pos[3] < (1u << fine[3]); ++pos[3]) {
            std::size_t si = 0;
            std::size_t ti = 0;
            for (int ch = 0; ch < 4; ++ch) {
              si = (si << bits_[ch]) | (pos[ch] >> (fine[ch] - bits_[ch]));
              ti = (ti << bits[ch]) | (pos[ch] >> (fine[ch] - bits[ch]));
            }
            const ColorBucket& s = buckets_[si];
            ColorBucket& t = target.buckets_[ti];
            // When the target is at least as fine in every channel, each target bucket is visited
            // once and the addition is a plain copy. The lookup cubes depend on this, since their
            // counts are indices and must not be summed.
            for (int k = 0; k < 4; ++k) t.sum[k] = support::saturating_add<std::uint64_t>(t.sum[k], s.sum[k]);
            t.count = support::saturating_add<std::uint32_t>(t.count, s.count);
          }
        }
      }
    }
    return target;
  }

  std::size_t used() const {
    return static_cast<std::size_t>(
        std::count_if(buckets_.begin(), buckets_.end(), [](const ColorBucket& b) { return b.count != 0; }));
  }

 private:
  std::array<unsigned, 4> bits_;
  std::vector<ColorBucket> buckets_;
};

// Truncates rather than rounds: sum 7 over count 2 gives 3.
Rgba average(const ColorBucket& b) {
  if (b.count == 0) return {0, 0, 0, 0};
  Rgba out{};
  const float n = static_cast<float>(b.count);
  for (int k = 0; k < 4; ++k) {
    const float v = static_cast<float>(b.sum[k]) / n;
    out[k] = v >= 255.0f ? 255 : (v <= 0.0f ? 0 : static_cast<std::uint8_t>(v));
  }
  return out;
}

// Finds the bucket of each run entry through its average colour and removes its pixels there, so
// they do not count twice. Counts and sums stop at 0 instead of wrapping.
void subtract_buckets(ColorCube& cube, std::span<const ColorBucket> run) {
  for (const ColorBucket& r : run) {
    if (r.count == 0) continue;
    ColorBucket& b = cube.bucket_of(average(r));
    b.count = b.count > r.count ? b.count - r.count : 0;
    for (int k = 0; k < 4; ++k) b.sum[k] = b.sum[k] > r.sum[k] ? b.sum[k] - r.sum[k] : 0;
  }
}

// Entries last down to first: the lowest index stays when several share a bucket.
void add_lookup_buckets(ColorCube& cube, std::span<const ColorBucket> palette, std::size_t first,
                        std::size_t last_plus_one) {
  // Empty buckets average to {0, 0, 0, 0} and all claim that position; sorted behind the used
  // ones, they cannot displace a used entry of the same run there.
  for (std::size_t i = last_plus_one; i > first; --i) {
    cube.bucket_of(average(palette[i - 1])).count = static_cast<std::uint32_t>(i - 1);
  }
}

std::vector<std::uint8_t> buckets_to_palette(std::span<const ColorBucket> palette) {
  std::vector<std::uint8_t> out;
  out.reserve(palette.size() * 4);
  for (const ColorBucket& b : palette) {
    const Rgba c = average(b);
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

// Pixels as RGBA; the RGB input gets alpha 0.
template <std::size_t Channels>
Rgba pixel_at(std::span<const std::uint8_t> bytes, std::size_t p) {
  const std::uint8_t* s = bytes.data() + p * Channels;
  if constexpr (Channels == 4) {
    return {s[0], s[1], s[2], s[3]};
  } else {
    return {s[0], s[1], s[2], 0};
  }
}

template <std::size_t Channels>
CoreResult<OctreeResult> fastoctree(std::span<const std::uint8_t> bytes, std::uint32_t width, std::uint32_t height,
                                    std::uint32_t colours, bool alpha, const char* shape_message) {
  if (width == 0 || height == 0) return OctreeResult{};
  const std::uint64_t n = std::uint64_t{width} * height;
  if (n > raster::MAX_PIXELS) return std::unexpected(raster::pixel_limit_error(n));
  if (bytes.size() != n * Channels) return std::unexpected(CoreError::InternalError(shape_message));
  const std::size_t count = n;

  const std::array<unsigned, 4> fine_bits = alpha ? std::array<unsigned, 4>{3, 4, 3, 3}
                                                  : std::array<unsigned, 4>{4, 4, 4, 0};
  const std::array<unsigned, 4> coarse_bits = alpha ? std::array<unsigned, 4>{2, 2, 2, 2}
                                                    : std::array<unsigned, 4>{2, 2, 2, 0};

  // Every fully transparent pixel stands for the first one's colour.
  std::optional<Rgba> transparent;
  // Fully transparent pixels may carry different hidden colours; sharing one puts them in one
  // bucket, so they all get the same index.
  if (alpha) {
    for (std::size_t p = 0; p < count; ++p) {
      const Rgba c = pixel_at<Channels>(bytes, p);
      if (c[3] == 0) {
        transparent = Rgba{c[0], c[1], c[2], 0};
        break;
      }
    }
  }
  auto colour_of = [&](std::size_t p) {
    Rgba c = pixel_at<Channels>(bytes, p);
    if (!alpha) {
      c[3] = 0;
    } else if (transparent && c[3] == 0) {
      c = *transparent;
    }
    return c;
  };

  ColorCube fine(fine_bits);
  for (std::size_t p = 0; p < count; ++p) {
    const Rgba c = colour_of(p);
    ColorBucket& b = fine.bucket_of(c);
    b.count = support::saturating_add<std::uint32_t>(b.count, 1);
    for (int k = 0; k < 4; ++k) b.sum[k] = support::saturating_add<std::uint64_t>(b.sum[k], c[k]);
  }

  ColorCube coarse = fine.copy_to(coarse_bits);
  std::size_t n_coarse = std::min<std::size_t>(colours, coarse.used());
  std::size_t n_fine = colours - n_coarse;

  std::vector<ColorBucket> fine_sorted(fine.buckets().begin(), fine.buckets().end());
  sort_buckets_by_count(fine_sorted);
  subtract_buckets(coarse, std::span<const ColorBucket>(fine_sorted).first(n_fine));
  // Subtracting can empty coarse buckets, whose slots then pass to further fine buckets. With 10
  // colours and 6 used coarse buckets the split starts at 6 and 4; if only 4 stay in use it
  // becomes 4 and 6, and just fine buckets 4 and 5 are subtracted, as the first four already were.
  // n_coarse falls every round, so the loop ends.
  for (;;) {
    const std::size_t used = coarse.used();
    if (used >= n_coarse) break;
    n_coarse = used;
    const std::size_t new_fine = colours - n_coarse;
    subtract_buckets(coarse, std::span<const ColorBucket>(fine_sorted).subspan(n_fine, new_fine - n_fine));
    n_fine = new_fine;
  }

  std::vector<ColorBucket> coarse_sorted(coarse.buckets().begin(), coarse.buckets().end());
  sort_buckets_by_count(coarse_sorted);
  std::vector<ColorBucket> palette(coarse_sorted.begin(), coarse_sorted.begin() + static_cast<std::ptrdiff_t>(n_coarse));
  palette.insert(palette.end(), fine_sorted.begin(), fine_sorted.begin() + static_cast<std::ptrdiff_t>(n_fine));

  // Order matters: coarse indices are spread over the fine grid first, then the fine entries
  // overwrite their own buckets and win over the coarse entry around them.
  ColorCube coarse_lookup(coarse_bits);
  add_lookup_buckets(coarse_lookup, palette, 0, n_coarse);
  ColorCube lookup = coarse_lookup.copy_to(fine_bits);
  add_lookup_buckets(lookup, palette, n_coarse, colours);

  std::vector<std::uint8_t> indices(count);
  for (std::size_t p = 0; p < count; ++p) {
    // One byte per index fits palettes of up to 256 entries.
    indices[p] = static_cast<std::uint8_t>(lookup.bucket_of(colour_of(p)).count & 0xFF);
  }
  return OctreeResult{std::move(indices), buckets_to_palette(palette)};
}

// The three-way median pick of the sort below.
std::size_t med3(std::span<const ColorBucket> a, std::size_t x, std::size_t y, std::size_t z) {
  // Yields a position, not a count: counts 5, 9 and 7 at x, y and z return z.
  const auto cx = a[x].count;
  const auto cy = a[y].count;
  const auto cz = a[z].count;
  if (cy < cx) return cz < cy ? y : (cz < cx ? z : x);
  return cz > cy ? y : (cz < cx ? x : z);
}

// Insertion sort, descending; with a swap budget it gives up (keeping its
// swaps) once the budget is exceeded and returns false.
bool insertion_sort(std::span<ColorBucket> a, std::optional<std::size_t> budget) {
  std::size_t swaps = 0;
  for (std::size_t i = 1; i < a.size(); ++i) {
    for (std::size_t j = i; j > 0 && a[j - 1].count < a[j].count; --j) {
      std::swap(a[j - 1], a[j]);
      ++swaps;
      if (budget && swaps > *budget) return false;
    }
  }
  return true;
}

}  // namespace

// Quicksort with a three-way partition, largest count first. It is not stable: the order of equal
// counts follows from the exact pivots and swaps, and that order can decide which buckets enter
// the palette. Another sort could therefore change the output.
void sort_buckets_by_count(std::span<ColorBucket> a) {
  for (;;) {
    const std::size_t n = a.size();
    if (n < 8) {
      insertion_sort(a, std::nullopt);
      return;
    }
    std::size_t m = n / 2;
    std::size_t l = 0;
    std::size_t h = n - 1;
    // Larger spans use the median of three medians: for n = 64, d is 8 and the samples sit at 0,
    // 8, 16, then 24, 32, 40, then 47, 55, 63.
    if (n > 40) {
      const std::size_t d = n / 8;
      l = med3(a, 0, d, 2 * d);
      m = med3(a, m - d, m, m + d);
      h = med3(a, n - 1 - 2 * d, n - 1 - d, n - 1);
    }
    m = med3(a, l, m, h);
    std::swap(a[0], a[m]);
    const std::uint32_t p = a[0].count;

    // During the scan, elements before pa equal the pivot, those from pa to before pb are larger,
    // those after pc up to pd are smaller, and those after pd equal it again; pb to pc is unread.
    std::size_t pa = 1, pb = 1, pc = n - 1, pd = n - 1;
    bool swapped = false;
    for (;;) {
      while (pb <= pc && a[pb].count >= p) {
        if (a[pb].count == p) {
          std::swap(a[pa], a[pb]);
          ++pa;
          swapped = true;
        }
        ++pb;
      }
      while (pb <= pc && a[pc].count <= p) {
        if (a[pc].count == p) {
          std::swap(a[pc], a[pd]);
          --pd;
          swapped = true;
        }
        --pc;
      }
      if (pb > pc) break;
      std::swap(a[pb], a[pc]);
      swapped = true;
      ++pb;
      --pc;
    }
    std::size_t left = 0;
    std::size_t right = 0;
    // No swap during the scan hints at nearly sorted input, so a limited insertion sort is tried
    // before splitting: at n = 40 the budget is 11 and the 12th swap ends it.
    if (!swapped && insertion_sort(a, n / 4 + 1)) return;
    if (!swapped) {
      // The insertion sort gave up after moving the pivot away from a[0], so
      // the swap below would put another element where the pivot belongs.
      // No other element equals the pivot, a[1 .. pb) held only larger
      // counts and a[pb ..) only smaller ones, and the insertion sort never
      // moves an element across that boundary: the pivot is the smallest of
      // a[0 .. pb) and goes to its last place.
      std::size_t j = 0;
      while (a[j].count != p) ++j;
      std::swap(a[j], a[pb - 1]);
      left = pb - 1;
      right = n - pb;
    } else {
      // Brings the pivot-equal runs from both ends to the middle, swapping only as many elements
      // as the shorter neighbouring run has. They are then in their final place and belong to
      // neither part.
      std::size_t s = std::min(pa, pb - pa);
      for (std::size_t i = 0; i < s; ++i) std::swap(a[i], a[pb - s + i]);
      s = std::min(pd - pc, n - 1 - pd);
      for (std::size_t i = 0; i < s; ++i) std::swap(a[pb + i], a[n - s + i]);
      left = pb - pa;
      right = pd - pc;
    }
    // Recursing into the shorter part, which holds fewer than n / 2 elements, and looping on the
    // longer one keeps the recursion depth logarithmic.
    if (left <= right) {
      if (left > 1) sort_buckets_by_count(a.first(left));
      if (right < 2) return;
      a = a.subspan(n - right);
    } else {
      if (right > 1) sort_buckets_by_count(a.subspan(n - right));
      if (left < 2) return;
      a = a.first(left);
    }
  }
}

CoreResult<OctreeResult> fastoctree_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t colours, bool alpha) {
  return fastoctree<4>(rgba, width, height, colours, alpha, "FASTOCTREE RGBA input buffer shape mismatch");
}

CoreResult<OctreeResult> fastoctree_rgb(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t colours) {
  return fastoctree<3>(rgb, width, height, colours, false, "FASTOCTREE RGB input buffer shape mismatch");
}

}  // namespace mavrel::ops::quantize
