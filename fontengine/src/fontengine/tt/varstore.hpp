#pragma once
// The item variation store (shared by HVAR, MVAR, COLR and CFF2), the
// delta-set index map, and the HVAR and MVAR tables.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fontengine/bytes.hpp"
#include "fontengine/error.hpp"

namespace mavrel::fontengine {

struct RegionAxis {
  std::int32_t start = 0;  // 16.16
  std::int32_t peak = 0;   // stored as 0 when the triple is not a valid region
  std::int32_t end = 0;
  bool operator==(const RegionAxis&) const = default;
};

using VariationRegion = std::vector<RegionAxis>;  // axis_count triples

struct ItemVariationData {
  std::vector<std::uint16_t> region_indexes;  // each below the region count
  std::vector<std::uint8_t> delta_bytes;      // item_count rows
  std::uint16_t item_count = 0;
  std::uint16_t word_count = 0;  // low 15 bits of wordDeltaCount
  bool long_words = false;       // its top bit
};

struct ItemVariationStore {
  std::vector<VariationRegion> regions;
  std::vector<ItemVariationData> data;
  std::uint16_t axis_count = 0;
};

struct DeltaSetEntry {
  std::uint16_t outer = 0;
  std::uint16_t inner = 0;
  bool operator==(const DeltaSetEntry&) const = default;
};

// (0xFFFF, 0xFFFF) means no variation.
struct DeltaSetIndexMap {
  std::vector<DeltaSetEntry> entries;
};

struct HvarTable {
  ItemVariationStore store;
  std::optional<DeltaSetIndexMap> advance_map;  // absent: glyph g uses (0, g)
};

struct MvarValueRecord {
  std::uint32_t tag = 0;
  std::uint16_t outer = 0;
  std::uint16_t inner = 0;
};

struct MvarTable {
  ItemVariationStore store;
  std::vector<MvarValueRecord> records;  // file order
};

// The store at `offset` inside `table`; `axis_count` is the fvar axis count.
FontResult<ItemVariationStore> parse_item_variation_store(Bytes table, std::uint64_t offset,
                                                          std::uint16_t axis_count);

// The delta (units of the varied value) of entry (outer, inner) at the
// F2Dot14 coordinates; 0 for every missing entry. Never fails.
std::int32_t item_variation_delta(const ItemVariationStore& store, std::uint16_t outer, std::uint16_t inner,
                                  std::span<const std::int16_t> coords_f2dot14);

// Nothing without fvar or on any defect.
std::optional<HvarTable> parse_hvar(bool has_fvar, std::uint16_t axis_count, Bytes table);
std::optional<MvarTable> parse_mvar(bool has_fvar, std::uint16_t axis_count, Bytes table);

// The advance-width entry of glyph g: the map's entry min(g, count - 1), or
// (0, g) without a map.
DeltaSetEntry hvar_advance_entry(const HvarTable& hvar, std::uint16_t glyph);

}  // namespace mavrel::fontengine
