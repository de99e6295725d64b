#pragma once
// The axis variations table 'avar' and the normalisation of design
// coordinates (through avar when present) into 16.16 and F2Dot14 form.
#include <cstdint>
#include <span>
#include <vector>

#include "fontengine/bytes.hpp"
#include "fontengine/error.hpp"
#include "fontengine/tt/fvar.hpp"

namespace mavrel::fontengine {

struct AvarPair {
  std::int32_t from = 0;  // 16.16 (the file's F2Dot14 widened)
  std::int32_t to = 0;
  bool operator==(const AvarPair&) const = default;
};

struct AvarTable {
  std::vector<std::vector<AvarPair>> segment_maps;  // one per axis, in axis order
};

// Versions 1 and 2 (only the segment maps are read).
FontResult<AvarTable> parse_avar(Bytes table, std::uint16_t axis_count);

// One normalised 16.16 value per fvar axis (missing trailing design values
// count as the default); empty without fvar.
std::vector<std::int32_t> normalize_design_coords(const FvarTable* fvar, const AvarTable* avar,
                                                  std::span<const std::int32_t> design);

// The same in F2Dot14, with the avar step done by apply_avar_f2dot14.
std::vector<std::int16_t> normalized_coords_f2dot14(const FvarTable* fvar, const AvarTable* avar,
                                                    std::span<const std::int32_t> design);

// Maps F2Dot14 values through the avar segment maps in place.
void apply_avar_f2dot14(const AvarTable& avar, std::span<std::int16_t> coords);

}  // namespace mavrel::fontengine
