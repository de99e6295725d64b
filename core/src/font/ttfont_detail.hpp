#pragma once
// What the files of the text layer share among themselves: glyphs through
// the font's caches and the pixel extents of a layout.
#include <cstdint>
#include <memory>
#include <vector>

#include "font/ttfont.hpp"
#include "support/checked.hpp"

namespace mavrel::font::ttfont::detail {

constexpr std::int32_t add_sat(std::int32_t a, std::int32_t b) {
  return support::saturate_cast<std::int32_t>(std::int64_t{a} + b);
}
// A 26.6 value rounded to whole pixels.
constexpr std::int32_t px(std::int32_t v) { return static_cast<std::int32_t>((std::int64_t{v} + 32) >> 6); }

// The pixel extents of a layout, y up, always including the origin.
struct Extents {
  std::int32_t x_lo = 0, x_hi = 0, y_lo = 0, y_hi = 0;
};

std::uint32_t glyph_of(const TrueTypeFont& font, char32_t c);
// Glyph g loaded with `flags`, from the font's cache or loaded now. The
// glyph stays valid while the cache is not cleared; one that finds no room
// in the cache is held by `keep`, which the caller keeps as long as it uses
// the glyph.
CoreResult<const CachedGlyph*> load_cached(const TrueTypeFont& font, std::uint32_t g, std::uint32_t flags,
                                           std::shared_ptr<const CachedGlyph>& keep);
std::int32_t kerning_px(const TrueTypeFont& font, std::uint32_t left, std::uint32_t right);
Extents layout_extents(const std::vector<LaidOutGlyph>& glyphs, std::int32_t pen_extent);
std::int32_t rounded_ascender(const TrueTypeFont& font);
std::int32_t rounded_descender(const TrueTypeFont& font);

}  // namespace mavrel::font::ttfont::detail
