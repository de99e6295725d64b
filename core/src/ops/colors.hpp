#pragma once
// Counting the distinct colours of an image, and the extrema folds of the
// scalar modes.
//
// The colours of images of more than one band and of "I" and "F" images are
// listed in the slot order of a fixed open-addressing table, so the table's
// sizes, its probe sequence and its overflow rule decide the order of the
// result. Every colour is packed into an unsigned 32-bit key:
//   grey and alpha        grey × 0x010101 + alpha × 2^24
//   red, green, blue      red + green × 2^8 + blue × 2^16
//   four bands            the four bytes as stored, first band lowest
//   "I" and "F"           the 32-bit sample's bits
// A key is placed at slot (NOT key) AND mask; on a collision the step is
// (key XOR key >> 3) AND mask (mask when 0), doubled after every further
// miss and folded with the table's polynomial when it outgrows the mask.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "image/image.hpp"
#include "raster/buffer.hpp"
#include "support/error.hpp"

namespace mavrel::ops::colors {

// (mask, poly) of the first table size greater than `maxcolors`; none for
// 2^30 and above.
std::optional<std::pair<std::uint32_t, std::uint32_t>> color_table_size(std::uint32_t maxcolors);

// The slots of one count: a dense array of (key, count) cells for small
// tables or tables comparable to the image, else a map holding only the
// occupied slots. Both forms behave the same.
class ColorTable {
 public:
  ColorTable(std::uint32_t mask, std::size_t capacity_hint, std::uint64_t pixel_count);

  bool dense() const { return !sparse_; }
  // The cell of `slot`: key and count (count 0: empty).
  std::pair<std::uint32_t, std::uint32_t> get(std::uint32_t slot) const;
  void set(std::uint32_t slot, std::uint32_t key, std::uint32_t count);
  // Occupied slots in ascending order, with their keys and counts.
  std::vector<std::array<std::uint32_t, 3>> occupied() const;

 private:
  std::uint32_t mask_;
  std::vector<std::uint64_t> cells_;  // dense form: key low, count high
  // Sparse form: open addressing over the slot numbers.
  struct Entry {
    std::uint32_t slot = 0, key = 0, count = 0;
  };
  std::vector<Entry> entries_;
  std::size_t used_ = 0;
  bool sparse_ = false;
  std::size_t find(std::uint32_t slot) const;
  void grow();
};

// A new, empty table: dense when mask < 1024, or when mask < 2^20 and below
// twice the pixel count; sparse otherwise, with room for the hint.
ColorTable new_color_table(std::uint32_t mask, std::size_t capacity_hint, std::uint64_t pixel_count);

// Adds one pixel of colour `key`. False exactly when the key is new and
// `maxcolors` colours are already present.
bool count_colors(ColorTable& table, std::uint32_t& distinct, std::uint32_t key, std::uint32_t maxcolors,
                  std::uint32_t mask, std::uint32_t poly);

struct ColorEntry {
  std::uint32_t slot = 0, key = 0, count = 0;
  friend bool operator==(const ColorEntry&, const ColorEntry&) = default;
};

// Entries of a count, in the large-buffer allocator: a count of many
// colours lists millions of them.
using ColorEntries = raster::Samples<ColorEntry>;

// The entries in ascending slot order.
ColorEntries sorted_color_entries(const ColorTable& table, std::uint32_t distinct);

// The 2 to 4 bytes of a colour of several bands.
struct ColorBytes {
  std::array<std::uint8_t, 4> bytes{};
  std::uint8_t size = 0;
  ColorBytes() = default;
  ColorBytes(std::initializer_list<std::uint8_t> values) {
    for (const std::uint8_t v : values) bytes[size++] = v;
  }
  friend bool operator==(const ColorBytes&, const ColorBytes&) = default;
};

// One colour of the result: its count and value.
struct ColorItem {
  std::uint32_t count = 0;
  // A byte ("1", "L", "P"), an "I" sample, an "F" sample, or 2 to 4 bytes.
  std::variant<std::uint8_t, std::int32_t, double, ColorBytes> value;
  friend bool operator==(const ColorItem&, const ColorItem&) = default;
};

// Entries as items of 2, 3 or 4 bands (other counts: internal invariant
// failure "getcolors only supports one through four bands").
std::vector<ColorItem> color_entries_to_items(std::span<const ColorEntry> entries, std::size_t bands);

// Grey pictures stored as RGB: every pixel with equal bytes, counted per
// value and placed at their first slots. Refuses with NotGrey or TooMany.
enum class GreyRefusal : std::uint8_t { NotGrey, TooMany };
std::variant<std::vector<ColorItem>, GreyRefusal> count_grey_rgb_colors(std::span<const std::uint8_t> rgb,
                                                                       std::uint32_t maxcolors, std::uint32_t mask,
                                                                       std::uint32_t poly);

// The distinct colours of an image as counted: items for the modes of one
// band and the 32-bit modes; for 2 to 4 bands (`bands` not 0) the entries in
// slot order instead, whose keys color_entries_to_items() turns into items.
struct ColorCount {
  std::vector<ColorItem> items;
  ColorEntries entries;
  std::size_t bands = 0;
};

// image_getcolors() without the items of several bands: the same colours in
// the same order, with the same errors.
CoreResult<std::optional<ColorCount>> image_color_count(const image::CoreImage& image, std::int32_t maxcolors);

// The distinct colours of the image with their counts, or none when there
// are more than `maxcolors` (a negative maxcolors gives none once the pixels
// are computed). Errors: ValueError "image has wrong mode" for the "I;16"
// family (before computing anything); MemoryError "" when a table is needed
// and maxcolors is 2^30 or more; those of the mode name and the pixels.
CoreResult<std::optional<std::vector<ColorItem>>> image_getcolors(const image::CoreImage& image,
                                                                  std::int32_t maxcolors);

// Extrema of the first four bytes of each pixel of `pixel_len` bytes, read as
// a float (NaN never replaces a number) or as a signed 32-bit integer.
std::optional<std::pair<double, double>> fold_float_extrema(std::optional<std::pair<double, double>> acc,
                                                            std::span<const std::uint8_t> bytes,
                                                            std::size_t pixel_len);
std::optional<std::pair<std::int64_t, std::int64_t>> fold_int32_extrema(
    std::optional<std::pair<std::int64_t, std::int64_t>> acc, std::span<const std::uint8_t> bytes,
    std::size_t pixel_len);

}  // namespace mavrel::ops::colors
