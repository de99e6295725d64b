#pragma once
// SFNT face assembly: one face of an SFNT file (or of a collection) into a
// FaceTables with every table parsed, its names chosen, its variation
// coordinates set and its initial size applied; and the size step (character
// and pixel sizes to SizeMetrics, the scaler state), the per-face state, the
// choice of the Unicode character map and the sbix bitmap sizes.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "fontengine/bytes.hpp"
#include "fontengine/error.hpp"
#include "fontengine/font/face_tables.hpp"

namespace mavrel::fontengine {

// Opens one face. `face_index_word`: bits 0-15 the face index in a
// collection, bits 16-30 the named instance (1-based, 0 for none), higher
// bits ignored. `design_coords`: one 16.16 design value per fvar axis (absent
// for a plain open or a named instance); missing trailing axes take their
// defaults. The result keeps the bytes of the file and of its loca, glyf,
// fpgm and prep tables: borrowed from `file` when that is given and holds
// exactly `data` (no copy), else copies of them.
FontResult<FaceTables> assemble_sfnt_face(Bytes data, std::uint64_t face_index_word, float size,
                                          std::uint8_t caller_flag,
                                          std::optional<std::span<const std::int32_t>> design_coords,
                                          std::uint8_t variations_active, const TableBytes* file = nullptr);

// New parsed tables for other design coordinates of the same face: a copy
// of `tables` (sharing nothing mutable; its glyph record cache and self
// handle start empty) assembled at `base_face_index` without a named
// instance, carrying the full design coordinate list, its normalised F2Dot14
// and 16.16 forms and the variations-active flag.
std::shared_ptr<ParsedTables> reinstance_face_tables(const ParsedTables& tables, std::uint16_t base_face_index,
                                                     std::span<const std::int32_t> design,
                                                     std::vector<std::int16_t> normalized_f2dot14,
                                                     std::vector<std::int32_t> normalized, std::uint8_t nonzero);

// Writes the scaler state of `tables` for size `metrics`.
void apply_size_to_scaler(ParsedTables& tables, const SizeMetrics& metrics);

std::array<FaceStateCell, 4> new_face_state_cells();
std::shared_ptr<AutohintGlobals> new_face_shared_state(const std::shared_ptr<ParsedTables>& tables,
                                                       std::uint8_t italic);

// The size error of the size step: no usable size (for example a colour
// bitmap face without a strike of the requested ppem). Every caller answers
// it with pixel_size_metrics(1, 1).
enum class SizeError : std::uint8_t { NoUsableSize = 1 };

// Width and height in 26.6 (a zero one takes the other's value), at 72 dpi.
std::expected<SizeMetrics, SizeError> char_size_metrics(std::int32_t char_width, std::int32_t char_height,
                                                        const ParsedTables& tables);
// Never fails: a colour-strike face without a matching strike gets scaled metrics.
SizeMetrics pixel_size_metrics(std::uint32_t ppem_x, std::uint32_t ppem_y, const ParsedTables& tables);
// char_size_metrics of round(64 x size) in both directions (saturated, NaN
// as 0), else pixel_size_metrics(1, 1).
SizeMetrics initial_size_metrics(float size, const ParsedTables& tables);
// round(size x 64) saturated into i32, NaN as 0.
std::int32_t size_to_26_6(float size);

// The cmap record to use for Unicode: full repertoire first ((3,10), (0,4),
// (0,6) of format 13), then basic ((0|2, any), (3,1), (3,10)); among equal
// candidates the last in the list.
std::optional<std::size_t> find_unicode_cmap_record(std::span<const CmapRecord> records);

// The bitmap sizes of a face's sbix strikes: one per strike with a non-zero
// ppem. `width_numerator` / `width_denominator`: the OS/2 average character
// width and units_per_em when the face has OS/2 (version not 0xFFFF) and
// units_per_em is not 0, else 1 and 1.
class BitmapSizeIter {
 public:
  BitmapSizeIter(const std::vector<SbixStrike>& strikes, const ParsedTables& tables, const std::int32_t& width_numerator,
                 const std::int32_t& width_denominator, std::size_t next, std::size_t end);
  std::optional<BitmapSize> next_bitmap_size();

 private:
  const std::vector<SbixStrike>& strikes_;
  const ParsedTables& tables_;
  const std::int32_t& numerator_;
  const std::int32_t& denominator_;
  std::size_t next_;
  std::size_t end_;
};

}  // namespace mavrel::fontengine
