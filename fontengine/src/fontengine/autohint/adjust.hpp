#pragma once
// The auto-hinter's character adjustments: for glyphs of characters whose
// generic fitting goes wrong (tildes, accents, tails below the baseline), a
// built-in table from code point to adjustment flags and the corrections it
// selects, applied by the per-glyph pipeline on the glyph's contours.
#include <cstdint>
#include <functional>
#include <utility>

#include "fontengine/autohint/hints.hpp"
#include "fontengine/autohint/metrics.hpp"
#include "fontengine/font/face_tables.hpp"

namespace mavrel::fontengine {

namespace adjust_flag {
inline constexpr std::uint32_t SeparateUp = 0x1;
inline constexpr std::uint32_t SeparateDown = 0x2;
inline constexpr std::uint32_t BelowTop = 0x4;
inline constexpr std::uint32_t TildeTop = 0x10;
inline constexpr std::uint32_t TildeBottom = 0x20;
inline constexpr std::uint32_t TildeBelowTop = 0x40;
inline constexpr std::uint32_t IgnoreAboveCap = 0x100;
inline constexpr std::uint32_t IgnoreBelowCapBase = 0x200;
inline constexpr std::uint32_t IgnoreAboveXHeight = 0x400;
inline constexpr std::uint32_t IgnoreBelowSmallBase = 0x800;
inline constexpr std::uint32_t NoHeightLimit = 0x1000;
}  // namespace adjust_flag

// The flags of the first table character that the face's Unicode charmap
// maps to `glyph` (an unmapped character counts as glyph 0); 0 when none.
std::uint32_t find_adjustment(const ParsedTables& tables, std::uint16_t glyph);
// Calls f(code point, flags) for every character of the table, in order.
void for_each_adjustment(const std::function<void(std::uint32_t, std::uint32_t)>& f);
// The number of characters in the table.
std::size_t adjustment_table_size();

void update_contour_extents(GlyphHints& hints);
std::pair<std::int32_t, std::int32_t> contour_y_extent(const GlyphHints& hints, std::size_t contour);
std::size_t top_contour(const GlyphHints& hints);
std::size_t contour_below_top(const GlyphHints& hints);
std::int32_t stretch_tilde(GlyphHints& hints, std::size_t contour);
std::int32_t accent_height_limit(const StyleMetrics& metrics, std::int32_t y_scale, std::uint32_t flags);
bool overlaps_horizontally(const GlyphHints& hints, std::size_t contour);
void lift_contours_above(GlyphHints& hints, std::int32_t limit, std::int32_t amount);
void lower_contours_below(GlyphHints& hints, std::int32_t limit, std::int32_t amount);

// The three groups of corrections, at their places in the pipeline: before
// vertical detection, after it (edges ignored) and after vertical hinting.
void adjust_before_vertical(GlyphHints& hints, std::uint32_t flags);
void adjust_ignore_edges(GlyphHints& hints, std::uint32_t flags);
void adjust_after_vertical(GlyphHints& hints, std::uint32_t flags);

}  // namespace mavrel::fontengine
