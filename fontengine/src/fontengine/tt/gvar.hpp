#pragma once
// The glyph variations table 'gvar': per-glyph point deltas for a set of
// normalised coordinates, with untouched points inferred.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fontengine/bytes.hpp"
#include "fontengine/error.hpp"
#include "fontengine/tt/glyf.hpp"

namespace mavrel::fontengine {

struct GvarTable {
  std::vector<std::vector<std::int16_t>> shared_tuples;  // axis_count F2Dot14 values each
  // glyph_count + 1 entries relative to the data array, non-decreasing and
  // never past the table.
  std::vector<std::uint32_t> glyph_offsets;
  std::vector<std::uint8_t> table_bytes;  // an owned copy of the table
  std::uint16_t axis_count = 0;
  std::uint32_t data_array_offset = 0;  // clamped to the table length
};

FontResult<GvarTable> parse_gvar(Bytes table, std::uint16_t num_glyphs);

// The deltas (16.16 font units) of `point_count` points (the glyph's points
// then its four phantom points) at `coords` (normalised 16.16; at least
// axis_count of them); nothing when the glyph has no variation data. With the
// glyph's unvaried points (16.16) and contour ends, untouched points are
// inferred.
FontResult<std::optional<std::vector<PointI32>>> apply_gvar(const GvarTable& gvar, std::uint16_t glyph,
                                                            std::size_t point_count,
                                                            std::span<const std::int32_t> coords,
                                                            const std::vector<PointI32>* unvaried_points,
                                                            const std::vector<std::uint16_t>* contour_ends);

}  // namespace mavrel::fontengine
