/*
 * Reads variation stores and computes from them how much a value changes at given axis
 * coordinates. The store parser checks counts, region indexes and row sizes up front, so that
 * item_variation_delta can index without failing. parse_hvar and parse_mvar wrap that parser and
 * turn its errors into an absent table. A lookup first gets an (outer, inner) pair, from
 * hvar_advance_entry or an MVAR record, and then passes it with the coordinates to
 * item_variation_delta: outer picks a data block, inner a row in it.
 */
#include "fontengine/tt/varstore.hpp"

#include <algorithm>

namespace mavrel::fontengine {
namespace {

FontResult<std::uint16_t> need_u16(Bytes t, std::uint64_t off) {
  if (auto v = read_u16(t, off)) return *v;
  return invalid_truetype_font("u16 out of range");
}

FontResult<std::uint32_t> need_u32(Bytes t, std::uint64_t off) {
  if (auto v = read_u32(t, off)) return *v;
  return invalid_truetype_font("u32 out of range");
}

// Each row holds its word_count wide columns first, then the narrow ones. With 2-byte wide columns
// and a word_count of 2, column 3 sits at 2 * 2 + 1 * 1 = 5 bytes into the row and is one byte
// long. A column outside the bytes counts as 0.
std::int32_t read_delta(const ItemVariationData& d, std::size_t row_at, std::size_t column) {
  const Bytes b(d.delta_bytes);
  const std::size_t wide = d.long_words ? 4 : 2;
  const std::size_t narrow = d.long_words ? 2 : 1;
  std::size_t at = 0;
  std::size_t size = 0;
  if (column < d.word_count) {
    at = row_at + column * wide;
    size = wide;
  } else {
    at = row_at + d.word_count * wide + (column - d.word_count) * narrow;
    size = narrow;
  }
  if (!has_range(b, at, size)) return 0;
  switch (size) {
    case 4:
      return i32_at(b, at);
    case 2:
      return i16_at(b, at);
    default:
      return i8_at(b, at);
  }
}

}  // namespace

FontResult<ItemVariationStore> parse_item_variation_store(Bytes t, std::uint64_t offset, std::uint16_t axis_count) {
  auto format = need_u16(t, offset);
  if (!format) return std::unexpected(format.error());
  if (*format != 1) return invalid_truetype_font("unsupported item variation store format");
  auto region_list_off = need_u32(t, offset + 2);
  if (!region_list_off) return std::unexpected(region_list_off.error());
  auto data_count = need_u16(t, offset + 6);
  if (!data_count) return std::unexpected(data_count.error());
  if (*data_count == 0) return invalid_truetype_font("item variation store has no varData");
  // The whole offset array is checked before a vector is sized from the count.
  if (!has_range(t, offset + 8, 4ull * *data_count)) return invalid_truetype_font("u32 out of range");
  std::vector<std::uint32_t> data_offsets(*data_count);
  for (std::size_t i = 0; i < *data_count; ++i) {
    auto o = need_u32(t, offset + 8 + 4 * i);
    if (!o) return std::unexpected(o.error());
    data_offsets[i] = *o;
  }

  ItemVariationStore store;
  store.axis_count = axis_count;
  const std::uint64_t regions_at = offset + *region_list_off;
  auto region_axes = need_u16(t, regions_at);
  if (!region_axes) return std::unexpected(region_axes.error());
  // Regions are matched with coordinates axis by axis, so the store must have as many axes as the
  // caller states.
  if (*region_axes != axis_count) return invalid_truetype_font("item variation store axis count mismatch");
  auto region_count = need_u16(t, regions_at + 2);
  if (!region_count) return std::unexpected(region_count.error());
  if (*region_count >= 0x8000) return invalid_truetype_font("item variation store has too many regions");
  // Six bytes per axis hold start, peak and end. The product can pass 32 bits, hence the 64-bit
  // arithmetic.
  const std::uint64_t region_bytes = std::uint64_t{*region_count} * axis_count * 6;
  if (!has_range(t, regions_at + 4, region_bytes)) return invalid_truetype_font("i16 out of range");
  store.regions.resize(*region_count);
  for (std::size_t r = 0; r < *region_count; ++r) {
    VariationRegion& region = store.regions[r];
    region.resize(axis_count);
    for (std::size_t a = 0; a < axis_count; ++a) {
      const std::size_t at = static_cast<std::size_t>(regions_at + 4 + (r * axis_count + a) * 6);
      RegionAxis& ax = region[a];
      // Multiplying by 4 takes F2Dot14 to 16.16: 0x4000 (1.0) becomes 0x10000.
      ax.start = std::int32_t{i16_at(t, at)} * 4;
      ax.peak = std::int32_t{i16_at(t, at + 2)} * 4;
      ax.end = std::int32_t{i16_at(t, at + 4)} * 4;
      // A disordered triple, or one that spans zero, does not fail the store. Its peak becomes 0,
      // which makes item_variation_delta skip the axis as if it had no influence.
      if (ax.start > ax.peak || ax.peak > ax.end || (ax.start < 0 && ax.end > 0)) ax.peak = 0;
    }
  }

  store.data.resize(*data_count);
  for (std::size_t i = 0; i < *data_count; ++i) {
    // Data block offsets, like the region list offset, count from the start of the store and not
    // of the table.
    const std::uint64_t at = offset + data_offsets[i];
    auto item_count = need_u16(t, at);
    if (!item_count) return std::unexpected(item_count.error());
    auto word_field = need_u16(t, at + 2);
    if (!word_field) return std::unexpected(word_field.error());
    auto index_count = need_u16(t, at + 4);
    if (!index_count) return std::unexpected(index_count.error());
    ItemVariationData& d = store.data[i];
    d.item_count = *item_count;
    d.word_count = *word_field & 0x7FFF;
    d.long_words = (*word_field & 0x8000) != 0;
    // A word_count above the index count would make the count of narrow columns negative, both
    // here and in item_variation_delta.
    if (d.word_count > *index_count || *index_count > *region_count) {
      return invalid_truetype_font("invalid item variation delta counts");
    }
    if (!has_range(t, at + 6, 2ull * *index_count)) return invalid_truetype_font("u16 out of range");
    d.region_indexes.resize(*index_count);
    for (std::size_t k = 0; k < *index_count; ++k) {
      const std::uint16_t r = u16_at(t, static_cast<std::size_t>(at + 6 + 2 * k));
      // This check is what lets item_variation_delta look up regions without testing the index
      // again.
      if (r >= *region_count) return invalid_truetype_font("item variation region index out of range");
      d.region_indexes[k] = r;
    }
    // Three regions with one 2-byte word column give rows of 2 + 2 * 1 = 4 bytes.
    const std::uint64_t row = std::uint64_t{d.word_count} * (d.long_words ? 4 : 2) +
                              std::uint64_t{static_cast<std::uint64_t>(*index_count - d.word_count)} * (d.long_words ? 2 : 1);
    const std::uint64_t total = row * d.item_count;
    // The limit is applied before the rows are copied, so a huge claimed size is refused without
    // allocating.
    if (total >= (1ull << 31)) return font_error(FontErrorKind::ArrayTooLarge);
    const std::uint64_t rows_at = at + 6 + 2ull * *index_count;
    if (!has_range(t, rows_at, total)) return invalid_truetype_font("item variation delta set truncated");
    d.delta_bytes.assign(t.begin() + static_cast<std::ptrdiff_t>(rows_at),
                         t.begin() + static_cast<std::ptrdiff_t>(rows_at + total));
  }
  return store;
}

// Adds up the row's deltas, each weighted by its region's scalar. The scalar starts at 1.0 in
// 16.16 and is multiplied by one factor per axis; a coordinate outside an axis range makes it 0.
std::int32_t item_variation_delta(const ItemVariationStore& store, std::uint16_t outer, std::uint16_t inner,
                                  std::span<const std::int16_t> coords) {
  if (outer == 0xFFFF && inner == 0xFFFF) return 0;
  if (outer >= store.data.size()) return 0;
  const ItemVariationData& d = store.data[outer];
  if (inner >= d.item_count || d.region_indexes.empty() || coords.size() < store.axis_count) return 0;
  // Must give the same row size as parse_item_variation_store, since the rows were copied
  // unchanged.
  const std::size_t row_size = std::size_t{d.word_count} * (d.long_words ? 4 : 2) +
                               (d.region_indexes.size() - d.word_count) * (d.long_words ? 2 : 1);
  const std::size_t row_at = row_size * inner;
  std::int64_t sum = 0;
  for (std::size_t col = 0; col < d.region_indexes.size(); ++col) {
    const VariationRegion& region = store.regions[d.region_indexes[col]];
    std::int64_t scalar = 0x10000;
    for (std::size_t a = 0; a < region.size() && a < coords.size(); ++a) {
      const RegionAxis& ax = region[a];
      if (ax.peak == 0) continue;
      const std::int64_t c = std::int64_t{coords[a]} * 4;
      // Comes before the range test because the peak may equal start or end. With peak and end
      // both at 1.0, a coordinate of 1.0 must keep full weight instead of dropping to 0.
      if (c == ax.peak) continue;
      if (c <= ax.start || c >= ax.end) {
        scalar = 0;
        break;
      }
      if (c < ax.peak) {
        const std::int64_t span = std::int64_t{ax.peak} - ax.start;
        // With start 0, peak 0x10000 and c 0x8000, a scalar of 0x10000 becomes 0x8000, or one
        // half. The span is above zero here, as c lies strictly between start and peak.
        scalar = (scalar * (c - ax.start) + span / 2) / span;
      } else {
        const std::int64_t span = std::int64_t{ax.end} - ax.peak;
        scalar = (scalar * (ax.end - c) + span / 2) / span;
      }
    }
    if (scalar == 0) continue;
    sum += scalar * read_delta(d, row_at, col);
  }
  // Rounding happens once, on the sum, with halves going up: a delta of 5 at scalar 0x8000 is 2.5
  // and gives 3, while -5 gives -2.
  return static_cast<std::int32_t>((sum + 0x8000) >> 16);
}

std::optional<HvarTable> parse_hvar(bool has_fvar, std::uint16_t axis_count, Bytes t) {
  if (!has_fvar || t.size() < 12 || u16_at(t, 0) != 1) return std::nullopt;
  auto store = parse_item_variation_store(t, u32_at(t, 4), axis_count);
  if (!store) return std::nullopt;
  HvarTable out;
  out.store = std::move(*store);
  const std::uint64_t map_at = u32_at(t, 8);
  if (map_at != 0) {
    const auto format = read_u8(t, map_at);
    const auto entry_format = read_u8(t, map_at + 1);
    if (!format || !entry_format || *format > 1 || *entry_format > 63) return std::nullopt;
    std::uint64_t count = 0;
    std::uint64_t entries_at = 0;
    if (*format == 0) {
      const auto c = read_u16(t, map_at + 2);
      if (!c) return std::nullopt;
      count = *c;
      entries_at = map_at + 4;
    } else {
      const auto c = read_u32(t, map_at + 2);
      if (!c) return std::nullopt;
      count = *c;
      entries_at = map_at + 6;
    }
    // The format byte packs the entry size and the width of the inner index. For 0x11, entries
    // take 2 bytes with 2 inner bits, so entry 0x0006 splits into outer 1 and inner 2.
    const std::size_t size = (*entry_format >> 4) + 1;
    const unsigned inner_bits = (*entry_format & 0x0F) + 1;
    if (!has_range(t, entries_at, count * size)) return std::nullopt;
    DeltaSetIndexMap map;
    map.entries.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint32_t entry = 0;
      for (std::size_t k = 0; k < size; ++k) entry = (entry << 8) | t[static_cast<std::size_t>(entries_at + i * size + k)];
      // Must be tested before the split: the all-ones entry would yield an outer index out of
      // range and lose the whole table.
      if (size == 4 && entry == 0xFFFFFFFFu) {
        map.entries.push_back({0xFFFF, 0xFFFF});
        continue;
      }
      const std::uint32_t outer = entry >> inner_bits;
      const std::uint32_t inner = entry & ((1u << inner_bits) - 1);
      // Also guarantees that both indexes fit the 16-bit casts below.
      if (outer >= out.store.data.size() || inner >= out.store.data[outer].item_count) return std::nullopt;
      map.entries.push_back({static_cast<std::uint16_t>(outer), static_cast<std::uint16_t>(inner)});
    }
    out.advance_map = std::move(map);
  }
  return out;
}

DeltaSetEntry hvar_advance_entry(const HvarTable& hvar, std::uint16_t glyph) {
  if (!hvar.advance_map) return {0, glyph};
  const auto& entries = hvar.advance_map->entries;
  if (entries.empty()) return {0xFFFF, 0xFFFF};  // a map without entries varies nothing
  return entries[std::min<std::size_t>(glyph, entries.size() - 1)];
}

std::optional<MvarTable> parse_mvar(bool has_fvar, std::uint16_t axis_count, Bytes t) {
  if (!has_fvar || t.size() < 12 || u16_at(t, 0) != 1) return std::nullopt;
  const std::size_t record_size = u16_at(t, 6);
  // Records are stepped by their stated size, so longer ones are accepted and the bytes after the
  // first 8 are ignored.
  if (record_size < 8) return std::nullopt;
  const std::size_t count = u16_at(t, 8);
  MvarTable out;
  out.records.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t at = 12 + std::uint64_t{i} * record_size;
    if (!has_range(t, at, 8)) return std::nullopt;
    const std::size_t a = static_cast<std::size_t>(at);
    out.records.push_back({u32_at(t, a), u16_at(t, a + 4), u16_at(t, a + 6)});
  }
  // The store offset is 16 bits wide here, while HVAR has a 32-bit one.
  auto store = parse_item_variation_store(t, u16_at(t, 10), axis_count);
  if (!store) return std::nullopt;
  out.store = std::move(*store);
  return out;
}

}  // namespace mavrel::fontengine
