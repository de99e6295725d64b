/*
 * Checks colour counting against worked examples and against a slow reference that places every
 * pixel in the hash table in turn. The table calls depend on each other: color_table_size yields
 * the mask and polynomial, new_color_table needs that mask, count_colors updates the table and the
 * running number of distinct colours, and sorted_color_entries with color_entries_to_items turns
 * both into the final list. Lists are compared with their order, since the order of slots is part
 * of the result. The last test covers the minimum and maximum folds over raw bytes.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "image/image.hpp"
#include "ops/array.hpp"
#include "ops/colors.hpp"
#include "ops/convert/convert_fixtures.hpp"

namespace mavrel::ops::colors {
namespace {

using image::CoreImage;
using Items = std::vector<ColorItem>;
using B = ColorBytes;

// Throws when the bytes are refused, so a bad fixture stops the test instead of reaching the
// comparison. The span borrows the by-value vector, which lives until the function returns.
CoreImage raw(const char* mode, std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> bytes) {
  auto im = array::from_raw_bytes(mode, w, h, std::span<const std::uint8_t>(bytes));
  if (!im) throw std::runtime_error(im.error().text());
  return std::move(*im);
}

// Separates the two ways of getting no list: an error is thrown, while an image with more than
// maxcolors colours comes back as nullopt. EXPECT_FALSE on this result therefore checks the limit
// and not some other failure.
std::optional<Items> colors_of(const CoreImage& im, std::int32_t maxcolors) {
  auto r = image_getcolors(im, maxcolors);
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

// The count as the table rule states it: every pixel placed in turn.
std::optional<Items> count_pixel_by_pixel(const std::vector<std::uint8_t>& rgb, std::uint32_t maxcolors) {
  // Dereferenced without a check, so maxcolors must stay below 2^30, where color_table_size stops
  // giving a value.
  const auto [mask, poly] = *color_table_size(maxcolors);
  ColorTable table = new_color_table(mask, 0, rgb.size() / 3);
  std::uint32_t distinct = 0;
  // The bound skips an incomplete pixel at the end, and empty input leaves the table untouched.
  for (std::size_t i = 0; i + 3 <= rgb.size(); i += 3) {
    // The first band is the low byte: (1, 2, 3) becomes 0x030201, and (4, 0, 0) is simply key 4.
    // The slots, and so the listed order, follow from this packing.
    const std::uint32_t key = rgb[i] | (rgb[i + 1] << 8) | (rgb[i + 2] << 16);
    if (!count_colors(table, distinct, key, maxcolors, mask, poly)) return std::nullopt;
  }
  return color_entries_to_items(sorted_color_entries(table, distinct), 3);
}

}  // namespace

// The mask is the number of slots less one, and the number of slots is the first power of two
// above maxcolors, with a minimum of 4. A limit of 255 fits 256 slots, but 256 needs 512, so even
// a full count leaves a slot free.
TEST(ColorTableSize, FirstSizeAboveMaxcolors) {
  EXPECT_EQ(color_table_size(255), (std::pair<std::uint32_t, std::uint32_t>{255, 29}));
  EXPECT_EQ(color_table_size(256), (std::pair<std::uint32_t, std::uint32_t>{511, 17}));
  EXPECT_EQ(color_table_size(3), (std::pair<std::uint32_t, std::uint32_t>{3, 3}));
  EXPECT_EQ(color_table_size(0), (std::pair<std::uint32_t, std::uint32_t>{3, 3}));
  // The largest limit that still has a table; one more gives no value.
  EXPECT_EQ(color_table_size((1u << 30) - 1), (std::pair<std::uint32_t, std::uint32_t>{(1u << 30) - 1, 83}));
  EXPECT_FALSE(color_table_size(1u << 30));
}

TEST(ColorTable, DenseAndSparseFormsAgree) {
  // mask 2^20 - 1 is dense for an image of a million pixels and sparse for a
  // small one; the placements are the same.
  const std::uint32_t mask = (1u << 20) - 1;
  EXPECT_TRUE(new_color_table(mask, 4, 1u << 20).dense());
  EXPECT_FALSE(new_color_table(mask, 4, 16).dense());
  // The choice depends on the slots as well as the pixels: 1024 slots are dense even for one
  // pixel, and 2^21 slots are sparse even for 2^24 pixels.
  EXPECT_TRUE(new_color_table(1023, 0, 1).dense());
  EXPECT_FALSE(new_color_table((1u << 21) - 1, 0, 1u << 24).dense());
  ColorTable a = new_color_table(mask, 0, 1u << 20);
  ColorTable b = new_color_table(mask, 0, 1);
  std::uint32_t na = 0, nb = 0;
  for (std::uint32_t i = 0; i < 20000; ++i) {
    // The multiplier is odd, so the first 16384 steps produce each 14-bit key once and the
    // remaining 3616 repeat earlier ones. Both new entries and increments are exercised.
    const std::uint32_t key = (i * 40503u) & 0x3FFF;  // collisions galore
    // The result can be ignored because 16384 distinct keys stay far below the limit of 2^20.
    count_colors(a, na, key, 1u << 20, mask, 9);
    count_colors(b, nb, key, 1u << 20, mask, 9);
  }
  EXPECT_EQ(na, nb);
  EXPECT_EQ(sorted_color_entries(a, na), sorted_color_entries(b, nb));
}

TEST(GetColors, SlotOrderNotOrderOfAppearance) {
  // (255, 0, 0): key 255, slot (NOT 255) AND 511 = 256.
  EXPECT_EQ(colors_of(raw("RGB", 1, 1, {255, 0, 0}), 256), (Items{{1, B{255, 0, 0}}}));
  // (0, 0, 0) lands in slot 511, (1, 0, 0) in slot 510.
  EXPECT_EQ(colors_of(raw("RGB", 2, 1, {0, 0, 0, 1, 0, 0}), 256), (Items{{1, B{1, 0, 0}}, {1, B{0, 0, 0}}}));
  // Keys 0 and 4 share their first slot (3) in a 4-slot table; the one that
  // comes second moves on to slot 2 and is listed first.
  EXPECT_EQ(colors_of(raw("RGB", 3, 1, {4, 0, 0, 0, 0, 0, 4, 0, 0}), 3), (Items{{1, B{0, 0, 0}}, {2, B{4, 0, 0}}}));
  // Here key 0 arrives first and keeps slot 3, so key 4 moves to slot 2 and leads the list. The
  // counts are those of the previous line; only the order flips.
  EXPECT_EQ(colors_of(raw("RGB", 3, 1, {0, 0, 0, 4, 0, 0, 4, 0, 0}), 3), (Items{{2, B{4, 0, 0}}, {1, B{0, 0, 0}}}));
}

TEST(GetColors, CountingDistinctKeysFirstGivesTheTableOfThePixelByPixelCount) {
  // Crowded tables: 600 colours in 1024 and 700 slots' worth of limits; a
  // table of more than 2^16 slots, whose slots are sorted in two passes.
  const auto pattern = pool_cpu_test::pattern_bytes(600 * 3, 11);
  const auto picks = pool_cpu_test::pattern_bytes(30000 * 2, 12);
  std::vector<std::uint8_t> rgb;
  for (std::size_t i = 0; i < 30000; ++i) {
    // Two bytes form a 16-bit number that is reduced to a colour index: bytes 0x59, 0x02 give 601,
    // hence colour 1, copied from pattern bytes 3 to 5.
    const std::size_t c = (picks[2 * i] | (picks[2 * i + 1] << 8)) % 600;
    rgb.insert(rgb.end(), pattern.begin() + 3 * c, pattern.begin() + 3 * c + 3);
  }
  const CoreImage im = raw("RGB", 300, 100, rgb);
  // There are at most 600 colours, so 599 and 600 sit at the edge between no list and a list.
  // Limits 599 to 1000 share 1024 slots, while 100000 needs 131072 and takes the table past 2^16.
  for (const std::uint32_t maxcolors : {599u, 600u, 700u, 1000u, 4096u, 100000u, 1u << 25}) {
    EXPECT_EQ(colors_of(im, static_cast<std::int32_t>(maxcolors)), count_pixel_by_pixel(rgb, maxcolors)) << maxcolors;
  }
}

TEST(GetColors, GreyAlphaKeysPlaceLikeThePixelByPixelCount) {
  const auto bytes = pool_cpu_test::pattern_bytes(20000 * 2, 21);
  std::vector<std::uint8_t> la(bytes.size());
  // Forty values per band allow at most 1600 pairs, which puts the limits 1599 and 1600 on either
  // side of that maximum.
  for (std::size_t i = 0; i < la.size(); ++i) la[i] = static_cast<std::uint8_t>(bytes[i] % 40);
  const CoreImage im = raw("LA", 200, 100, la);
  for (const std::uint32_t maxcolors : {1599u, 1600u, 2000u}) {
    const auto [mask, poly] = *color_table_size(maxcolors);
    ColorTable table = new_color_table(mask, 0, 20000);
    std::uint32_t distinct = 0;
    bool overflow = false;
    for (std::size_t i = 0; i < la.size() && !overflow; i += 2) {
      // Grey fills the three low bytes and alpha the top one, so (10, 200) becomes 0xC80A0A0A.
      // Packing the two bands side by side would choose other slots and change the order.
      const std::uint32_t key = la[i] * 0x010101u + (std::uint32_t{la[i + 1]} << 24);
      overflow = !count_colors(table, distinct, key, maxcolors, mask, poly);
    }
    std::optional<Items> expect;
    if (!overflow) expect = color_entries_to_items(sorted_color_entries(table, distinct), 2);
    EXPECT_EQ(colors_of(im, static_cast<std::int32_t>(maxcolors)), expect) << maxcolors;
  }
}

TEST(GetColors, LimitsAndModes) {
  const CoreImage two = raw("RGB", 2, 1, {1, 2, 3, 4, 5, 6});
  EXPECT_FALSE(colors_of(two, 1));
  EXPECT_EQ(colors_of(two, 2)->size(), 2u);
  // Negative and zero limits also mean too many colours once there is a pixel; the empty image
  // below yields an empty list even at limit 0.
  EXPECT_FALSE(colors_of(two, -1));
  EXPECT_FALSE(colors_of(two, 0));
  EXPECT_EQ(colors_of(raw("RGB", 0, 0, {}), 0), Items{});

  const CoreImage l = raw("L", 3, 1, {3, 1, 3});
  // Single-band results are listed by value, not by slot or first appearance: 3 is seen first but
  // 1 leads.
  EXPECT_EQ(colors_of(l, 2), (Items{{1, std::uint8_t{1}}, {2, std::uint8_t{3}}}));
  EXPECT_FALSE(colors_of(l, 1));
  EXPECT_EQ(colors_of(l, 1 << 30)->size(), 2u);
  // A limit of 2^30 has no table size, so the multi-band count fails with a memory error, while
  // the "L" count above accepts the same limit.
  EXPECT_EQ(image_getcolors(two, 1 << 30).error().kind(), CoreError::Kind::MemoryError);

  EXPECT_EQ(colors_of(raw("LA", 1, 1, {10, 200}), 256), (Items{{1, B{10, 200}}}));
  EXPECT_EQ(colors_of(raw("RGBA", 1, 1, {1, 2, 3, 4}), 256), (Items{{1, B{1, 2, 3, 4}}}));
  std::vector<std::uint8_t> minus_one(4, 0xFF);
  EXPECT_EQ(colors_of(raw("I", 1, 1, minus_one), 256), (Items{{1, std::int32_t{-1}}}));
  std::vector<std::uint8_t> half(4);
  // 0.5 has an exact binary form, so widening the float to double still compares equal.
  const float h = 0.5f;
  std::memcpy(half.data(), &h, 4);
  EXPECT_EQ(colors_of(raw("F", 1, 1, half), 256), (Items{{1, 0.5}}));
  // A palette image counts its indices; "1" its 0/255 samples.
  EXPECT_EQ(colors_of(convert_test::indexed(2, 1, {9, 9}, {}), 256), (Items{{2, std::uint8_t{9}}}));
  // The byte packs both pixels as bits, one set and one clear, hence one sample of 255 and one of
  // 0.
  EXPECT_EQ(colors_of(raw("1", 2, 1, {0x80}), 256), (Items{{1, std::uint8_t{0}}, {1, std::uint8_t{255}}}));

  for (const char* mode : {"I;16", "I;16B"}) {
    // The limit of -5 would give no list for other modes; getting the error shows that the mode
    // check comes first.
    const auto r = image_getcolors(raw(mode, 1, 1, {0, 0}), -5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "image has wrong mode");
  }
}

TEST(GetColors, GreyRgbFastPathMatchesTheGeneralCount) {
  std::vector<std::uint8_t> rgb;
  const auto values = pool_cpu_test::pattern_bytes(65536, 5);
  // Three equal bands per pixel leave at most 256 colours, well under the limit of 2048.
  for (const std::uint8_t v : values) rgb.insert(rgb.end(), {v, v, v});
  const CoreImage grey = raw("RGB", 256, 256, rgb);
  EXPECT_EQ(colors_of(grey, 2048), count_pixel_by_pixel(rgb, 2048));
  const auto [mask, poly] = *color_table_size(2048);
  const auto fast = count_grey_rgb_colors(rgb, 2048, mask, poly);
  ASSERT_TRUE(std::holds_alternative<Items>(fast));
  EXPECT_EQ(std::get<Items>(fast), *count_pixel_by_pixel(rgb, 2048));
  // The table still has its size for 2048; it is the limit of 3 alone that makes the count refuse.
  EXPECT_EQ(std::get<GreyRefusal>(count_grey_rgb_colors(rgb, 3, mask, poly)), GreyRefusal::TooMany);
  // 210000 modulo 196608 is 13392, so this flips the lowest bit of the green byte of pixel 4464.
  // One unequal band is enough to refuse the fast path, and the public call must then still match
  // the reference.
  rgb[3 * 70000 % rgb.size() + 1] ^= 1;
  EXPECT_EQ(std::get<GreyRefusal>(count_grey_rgb_colors(rgb, 2048, mask, poly)), GreyRefusal::NotGrey);
  EXPECT_EQ(colors_of(raw("RGB", 256, 256, rgb), 2048), count_pixel_by_pixel(rgb, 2048));
}

TEST(ColorItems, BandsAndInvariant) {
  const std::vector<ColorEntry> e = {{0, 0xC80A0A0Au, 1}};
  // Two bands take the lowest and the highest byte of the key, the reverse of the grey and alpha
  // packing; four bands take all bytes from the lowest up.
  EXPECT_EQ(color_entries_to_items(e, 2), (Items{{1, B{10, 200}}}));
  EXPECT_EQ(color_entries_to_items(e, 4), (Items{{1, B{10, 10, 10, 200}}}));
  EXPECT_THROW(color_entries_to_items(e, 1), InvariantFailure);
}

TEST(ExtremaFolds, NaNNeverReplacesANumber) {
  // NaN stands first and last: a leading NaN has to give way to the first number, and a trailing
  // one must leave the result alone.
  const float values[] = {NAN, 2.0f, -1.0f, NAN};
  std::vector<std::uint8_t> b(sizeof(values));
  std::memcpy(b.data(), values, b.size());
  EXPECT_EQ(fold_float_extrema(std::nullopt, b, 4), (std::pair<double, double>{-1.0, 2.0}));
  EXPECT_FALSE(fold_float_extrema(std::nullopt, {}, 4));
  const std::int32_t ints[] = {5, -7, 3};
  std::vector<std::uint8_t> c(sizeof(ints));
  std::memcpy(c.data(), ints, c.size());
  // The fold continues from the given pair: -7 replaces the minimum 0 and 5 replaces the maximum
  // 4.
  EXPECT_EQ(fold_int32_extrema(std::pair<std::int64_t, std::int64_t>{0, 4}, c, 4),
            (std::pair<std::int64_t, std::int64_t>{-7, 5}));
  // Only the first four bytes of longer pixels count.
  EXPECT_EQ(fold_int32_extrema(std::nullopt, c, 8), (std::pair<std::int64_t, std::int64_t>{5, 5}));
  // A two-byte pixel cannot hold a 32-bit value, so the step is refused rather than read across
  // pixels.
  EXPECT_THROW(fold_int32_extrema(std::nullopt, c, 2), InvariantFailure);
}

}  // namespace mavrel::ops::colors
