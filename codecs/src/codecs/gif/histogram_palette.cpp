// The RGBA histogram palette.
#include "codecs/gif/histogram_palette.hpp"

#include <algorithm>
#include <limits>

#include "support/byte_order.hpp"
#include "support/checked.hpp"
#include "support/invariant.hpp"

namespace mavrel::codecs::gif {

namespace {

constexpr std::size_t CHECK_STEP = 1024;
constexpr std::size_t ENTRIES = 256;

// Pixels are packed with red in the low byte and alpha in the high one, as a little-endian load of
// R, G, B, A bytes gives.
std::uint8_t alpha_of(std::uint32_t rgba) { return static_cast<std::uint8_t>(rgba >> 24); }

void add_into(HistogramCell& to, const HistogramCell& from) {
  using support::saturating_add;
  to.sum_r = saturating_add(to.sum_r, from.sum_r);
  to.sum_g = saturating_add(to.sum_g, from.sum_g);
  to.sum_b = saturating_add(to.sum_b, from.sum_b);
  to.sum_a = saturating_add(to.sum_a, from.sum_a);
  to.count = saturating_add(to.count, from.count);
}

// Stops at zero, so a cell cannot wrap to a huge count and pass for an occupied one.
void subtract_from(HistogramCell& to, const HistogramCell& from) {
  using support::saturating_sub;
  to.sum_r = saturating_sub(to.sum_r, from.sum_r);
  to.sum_g = saturating_sub(to.sum_g, from.sum_g);
  to.sum_b = saturating_sub(to.sum_b, from.sum_b);
  to.sum_a = saturating_sub(to.sum_a, from.sum_a);
  to.count = saturating_sub(to.count, from.count);
}

// A checkpoint before the elements at positions 1024, 2048, ... of a loop.
CodecResult<void> poll_at(LimitsController* controller, std::size_t position) {
  if (controller != nullptr && position != 0 && position % CHECK_STEP == 0)
    return LimitsController::checkpoint(controller);
  return {};
}

std::size_t nonzero_cells(const ColorHistogram& histogram) {
  return static_cast<std::size_t>(std::count_if(histogram.cells().begin(), histogram.cells().end(),
                                                [](const HistogramCell& c) { return c.count != 0; }));
}

// Takes F[from, to) out of the coarse cells that enclose them.
void subtract_selected_cells(ColorHistogram& coarse, std::span<const HistogramCell> sorted, std::size_t from,
                             std::size_t to) {
  // The pixels of a fine cell agree in the high bits of every channel, and their rounded-down mean
  // keeps those bits, so the mean leads back to the coarse cell they were summed into. An empty
  // cell has mean 0 and would name cell 0, so it is passed over.
  for (std::size_t i = from; i < to; ++i) {
    const HistogramCell& cell = sorted[i];
    if (cell.count == 0) continue;
    subtract_from(coarse.cells()[coarse.cell_of(cell_mean_color(cell))], cell);
  }
}

// Marks the lookup cell of every entry's mean colour with the entry's index,
// from `length` - 1 down to `start`, so the lowest index wins a shared cell.
CodecResult<void> fill_cell_lookup(ColorHistogram& lookup, std::span<const HistogramCell> entries, std::size_t length,
                                   std::size_t start, LimitsController* controller) {
  std::size_t processed = 0;
  // The entry index is stored in `count`, which in a lookup is therefore no number of pixels. With
  // length 3 and start 0 the loop visits 2, 1, 0.
  for (std::size_t e = length; e-- > start;) {
    MAVREL_CODEC_TRY(poll_at(controller, processed++));
    lookup.cells()[lookup.cell_of(cell_mean_color(entries[e]))].count = static_cast<std::uint32_t>(e);
  }
  return {};
}

}  // namespace

ColorHistogram::ColorHistogram(std::array<std::uint32_t, 4> bits) : bits_(bits) {
  // Red takes the highest bits of a cell index and alpha the lowest. Bits {2, 2, 2, 2}, for
  // example, give shifts 6, 4, 2, 0 and 256 cells.
  shifts_ = {bits[1] + bits[2] + bits[3], bits[2] + bits[3], bits[3], 0};
  cells_.resize(std::size_t{1} << (bits[0] + bits[1] + bits[2] + bits[3]));
  for (int c = 0; c < 4; ++c) {
    for (std::uint32_t v = 0; v < 256; ++v) {
      // Each channel value's share of the cell index is worked out once here: with 3 bits, 200
      // falls in bin 200 >> 5 = 6, which is then moved to the channel's place.
      const std::uint32_t bin = bits_[c] >= 8 ? v : v >> (8 - bits_[c]);
      parts_[c][v] = (bin & ((1u << bits_[c]) - 1)) << shifts_[c];
    }
  }
}

void ColorHistogram::add_pixel(std::uint32_t rgba) {
  HistogramCell& cell = cells_[cell_of(rgba)];
  cell.count = support::saturating_add<std::uint32_t>(cell.count, 1);
  cell.sum_r += rgba & 0xFF;
  cell.sum_g += (rgba >> 8) & 0xFF;
  cell.sum_b += (rgba >> 16) & 0xFF;
  cell.sum_a += rgba >> 24;
}

// Works in both directions by walking the finer layout. Towards coarse, cells are added up;
// towards fine, each cell receives its coarse cell's contents undivided, which is how an entry
// index spreads over a lookup. Dropping one bit takes fine bin 6 to coarse bin 3.
CodecResult<ColorHistogram> ColorHistogram::rebin(std::array<std::uint32_t, 4> bits,
                                                  LimitsController* controller) const {
  ColorHistogram out(bits);
  // Both layouts in use nest channel by channel: one is finer in every channel.
  const bool coarser = bits[0] <= bits_[0];
  const ColorHistogram& fine = coarser ? *this : out;
  const ColorHistogram& coarse = coarser ? out : *this;
  std::array<std::uint32_t, 4> drop{};
  for (int c = 0; c < 4; ++c) drop[c] = fine.bits_[c] - coarse.bits_[c];
  std::size_t iteration = 0;
  for (std::uint32_t r = 0; r < (1u << fine.bits_[0]); ++r)
    for (std::uint32_t g = 0; g < (1u << fine.bits_[1]); ++g)
      for (std::uint32_t b = 0; b < (1u << fine.bits_[2]); ++b)
        for (std::uint32_t a = 0; a < (1u << fine.bits_[3]); ++a) {
          MAVREL_CODEC_TRY(poll_at(controller, iteration++));
          const std::size_t fi = (std::size_t{r} << fine.shifts_[0]) | (std::size_t{g} << fine.shifts_[1]) |
                                 (std::size_t{b} << fine.shifts_[2]) | a;
          const std::size_t ci = (std::size_t{r >> drop[0]} << coarse.shifts_[0]) |
                                 (std::size_t{g >> drop[1]} << coarse.shifts_[1]) |
                                 (std::size_t{b >> drop[2]} << coarse.shifts_[2]) | (a >> drop[3]);
          if (coarser) {
            add_into(out.cells_[ci], cells_[fi]);
          } else {
            out.cells_[fi] = cells_[ci];
          }
        }
  return out;
}

// An empty cell gives clear black instead of a division by zero. The mean is rounded down: a sum
// of 511 over 2 pixels gives 255.
std::uint32_t cell_mean_color(const HistogramCell& cell) {
  if (cell.count == 0) return 0;
  const std::uint64_t n = cell.count;
  const auto channel = [n](std::uint64_t sum) { return static_cast<std::uint32_t>((sum / n) & 0xFF); };
  return channel(cell.sum_r) | (channel(cell.sum_g) << 8) | (channel(cell.sum_b) << 16) | (channel(cell.sum_a) << 24);
}

// Splits the 256 entries between selected fine cells, each kept by itself, and one entry per
// coarse cell that still holds other pixels. Pixels are then mapped by table lookup, with no
// search for the nearest colour.
CodecResult<GifFrameColors> rgba_histogram_palette(std::span<const std::uint8_t> rgba, LimitsController* controller) {
  const std::size_t n = rgba.size() / 4;

  // 1. Packed copy.
  std::vector<std::uint32_t> pixels(n);
  for (std::size_t i = 0; i < n; ++i) {
    MAVREL_CODEC_TRY(poll_at(controller, i));
    const std::uint8_t* p = rgba.data() + 4 * i;
    pixels[i] = support::load_le32(p);
  }

  // 2. Every fully transparent pixel takes the RGB of the first one.
  const auto first_clear = std::find_if(pixels.begin(), pixels.end(), [](std::uint32_t v) { return alpha_of(v) == 0; });
  const bool any_clear = first_clear != pixels.end();
  // The colour under full transparency is not seen, so unifying it gathers such pixels in one fine
  // cell instead of scattering them over many.
  if (any_clear) {
    const std::uint32_t clear = *first_clear;
    for (std::size_t i = 0; i < n; ++i) {
      MAVREL_CODEC_TRY(poll_at(controller, i));
      if (alpha_of(pixels[i]) == 0) pixels[i] = clear;
    }
  }

  // 3-4. Fine and coarse histograms.
  ColorHistogram fine(FINE_BITS);
  for (std::size_t i = 0; i < n; ++i) {
    MAVREL_CODEC_TRY(poll_at(controller, i));
    fine.add_pixel(pixels[i]);
  }
  auto coarse = fine.rebin(COARSE_BITS, controller);
  if (!coarse) return std::unexpected(std::move(coarse).error());
  const std::size_t k0 = nonzero_cells(*coarse);

  // 5-6. Selection of fine cells, repeated while coarse cells keep emptying.
  auto sorted_fine = sort_cells_by_count(fine.cells(), controller);
  if (!sorted_fine) return std::unexpected(std::move(sorted_fine).error());
  // Every occupied coarse cell keeps a slot and the rest go to fine cells. k0 must not exceed 256,
  // or this would wrap.
  std::size_t e = ENTRIES - k0;
  subtract_selected_cells(*coarse, *sorted_fine, 0, e);
  std::size_t k = k0;
  // Taking fine cells out can empty coarse ones, and each slot freed goes to the next fine cell.
  // With k0 = 40, e is 216; if 10 coarse cells empty, k becomes 30 and fine cells 216 to 225 are
  // taken next. Each further pass needs a smaller k, so the loop ends.
  for (;;) {
    const std::size_t now = nonzero_cells(*coarse);
    if (now >= k) break;
    k = now;
    const std::size_t e_next = ENTRIES - k;
    subtract_selected_cells(*coarse, *sorted_fine, e, e_next);
    e = e_next;
  }
  invariant(k + e == ENTRIES, "GIF histogram palette entry count");

  // 7-8. Entry cells: the coarse remainders by count, then the selected fine cells.
  auto sorted_coarse = sort_cells_by_count(coarse->cells(), controller);
  if (!sorted_coarse) return std::unexpected(std::move(sorted_coarse).error());
  std::vector<HistogramCell> entries(ENTRIES);
  // k counts the occupied coarse cells, so copying the first k relies on the sort placing empty
  // cells last.
  std::copy_n(sorted_coarse->begin(), k, entries.begin());
  std::copy_n(sorted_fine->begin(), e, entries.begin() + static_cast<std::ptrdiff_t>(k));

  // 9-10. Lookups: coarse remainders, spread to fine cells, then the fine entries.
  ColorHistogram coarse_lookup(COARSE_BITS);
  MAVREL_CODEC_TRY(fill_cell_lookup(coarse_lookup, entries, k, 0, controller));
  auto lookup = coarse_lookup.rebin(FINE_BITS, controller);
  if (!lookup) return std::unexpected(std::move(lookup).error());
  // Has to follow the spread: a selected fine cell then overwrites the coarse entry around it, and
  // its pixels get their own colour.
  MAVREL_CODEC_TRY(fill_cell_lookup(*lookup, entries, ENTRIES, k, controller));

  // 11. Indices through the fine lookup.
  GifFrameColors result;
  result.indices.resize(n);
  const std::vector<HistogramCell>& cells = lookup->cells();
  for (std::size_t i = 0; i < n; ++i) {
    MAVREL_CODEC_TRY(poll_at(controller, i));
    result.indices[i] = static_cast<std::uint8_t>(cells[lookup->cell_of(pixels[i])].count);
  }
  pixels = {};

  // 12. Entry colours.
  std::array<std::uint32_t, ENTRIES> colours{};
  for (std::size_t i = 0; i < ENTRIES; ++i) colours[i] = cell_mean_color(entries[i]);

  // 14. Used entries.
  std::array<bool, ENTRIES> used{};
  for (std::uint8_t index : result.indices) used[index] = true;
  std::vector<std::uint8_t> listed;
  for (std::size_t i = 0; i < ENTRIES; ++i)
    if (used[i]) listed.push_back(static_cast<std::uint8_t>(i));

  // 13. The transparent entry: the first used entry whose colour is fully
  // transparent. (An unused entry would be trimmed away, and its position
  // would then name some other colour.)
  std::optional<std::uint8_t> transparent;
  if (any_clear) {
    for (std::uint8_t i : listed) {
      if (alpha_of(colours[i]) == 0) {
        transparent = i;
        break;
      }
    }
  }

  // 15-16. Trimming.
  const std::size_t g = listed.size();
  // `listed` ascends, so a last index below g means the used entries are 0 to g - 1 without a gap.
  // More than 128 of them need a 256-entry table anyway and are left alone, while 100 gain a
  // shorter one. The test for zero comes first because back() needs an element.
  const bool trim = g == 0 || listed.back() >= g || g <= ENTRIES / 2;
  if (trim) {
    std::array<std::uint8_t, ENTRIES> renumber{};
    // Used entries 0, 3 and 7 become 0, 1 and 2, in the same order.
    for (std::size_t j = 0; j < g; ++j) renumber[listed[j]] = static_cast<std::uint8_t>(j);
    for (std::size_t i = 0; i < n; ++i) {
      MAVREL_CODEC_TRY(poll_at(controller, i));
      result.indices[i] = renumber[result.indices[i]];
    }
    // Chosen from `listed`, the transparent entry has a new number and must move together with the
    // pixels that use it.
    if (transparent) transparent = renumber[*transparent];
    result.table.reserve(3 * g);
    for (std::uint8_t old : listed) {
      result.table.push_back(static_cast<std::uint8_t>(colours[old]));
      result.table.push_back(static_cast<std::uint8_t>(colours[old] >> 8));
      result.table.push_back(static_cast<std::uint8_t>(colours[old] >> 16));
    }
  } else {
    result.table.reserve(3 * ENTRIES);
    for (std::uint32_t c : colours) {
      result.table.push_back(static_cast<std::uint8_t>(c));
      result.table.push_back(static_cast<std::uint8_t>(c >> 8));
      result.table.push_back(static_cast<std::uint8_t>(c >> 16));
    }
  }
  result.transparent_index = transparent;
  return result;
}

}  // namespace mavrel::codecs::gif
