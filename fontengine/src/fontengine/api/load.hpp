#pragma once
// Glyph loading: one glyph of a face at the face's current size, as its
// outline (scaled, or in font units), its embedded bitmap or SVG document,
// with its metrics and advance and, on request, its rendered bitmap. The
// handle layer's load-by-handle and the text layer's advance measuring both
// come through load_glyph.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "fontengine/error.hpp"
#include "fontengine/font/face_summary.hpp"
#include "fontengine/font/face_tables.hpp"
#include "fontengine/grays/gray_raster.hpp"
#include "fontengine/render/bitmap.hpp"
#include "fontengine/outline/outline.hpp"
#include "fontengine/scaler/scaler.hpp"
#include "fontengine/tt/sbit.hpp"

namespace mavrel::fontengine {

// The engine's internal load flags.
using LoadFlags = std::uint32_t;
namespace load_flag {
inline constexpr LoadFlags Render = 0x1;
inline constexpr LoadFlags ForceAutohint = 0x2;
inline constexpr LoadFlags NoHinting = 0x4;
inline constexpr LoadFlags TargetMono = 0x8;
inline constexpr LoadFlags TargetLcd = 0x10;
inline constexpr LoadFlags TargetLcdV = 0x20;
inline constexpr LoadFlags NoAutohint = 0x40;
inline constexpr LoadFlags NoScale = 0x80;
inline constexpr LoadFlags VerticalLayout = 0x100;
inline constexpr LoadFlags TargetLight = 0x200;
inline constexpr LoadFlags Monochrome = 0x400;
inline constexpr LoadFlags NoRecurse = 0x800;
inline constexpr LoadFlags SbitsOnly = 0x2000;
inline constexpr LoadFlags NoBitmap = 0x4000;
inline constexpr LoadFlags Pedantic = 0x8000;
inline constexpr LoadFlags Color = 0x20000;
}  // namespace load_flag

// The face's transform for one load: (x, y) maps to (xx·x + xy·y + dx,
// yx·x + yy·y + dy), 16.16 products; the delta in 26.6.
struct GlyphTransform {
  std::uint8_t present = 0;
  std::int32_t xx = 0x10000, xy = 0, yx = 0, yy = 0x10000;
  std::int32_t dx = 0, dy = 0;
};

enum class GlyphFormat : std::uint8_t { None = 0, Outline = 1, Composite = 2, Bitmap = 3, Svg = 4 };

struct SvgDocument {
  std::vector<std::uint8_t> document;
  SizeMetrics size_metrics;
  std::uint16_t units_per_em = 0;
  std::uint16_t start_glyph = 0;
  std::uint16_t end_glyph = 0;
  std::array<std::int32_t, 4> matrix{0x10000, 0, 0, 0x10000};
  std::array<std::int32_t, 2> delta{};
};

// metrics: width, height, horizontal bearing x and y, horizontal advance,
// vertical bearing x and y, vertical advance (26.6; font units under NO_SCALE).
struct LoadedGlyph {
  std::vector<SubGlyph> subglyphs;
  std::optional<GlyphBitmap> bitmap;
  std::optional<SvgDocument> svg;
  std::optional<FontOutline> outline;
  std::optional<RenderOutline> render_outline;
  std::array<std::int32_t, 8> metrics{};
  std::array<std::int32_t, 2> advance{};
  OutlineBox cbox{};
  OutlineBox bbox{};
  std::int32_t bitmap_left = 0;
  std::int32_t bitmap_top = 0;
  std::uint16_t glyph_index = 0;
  std::uint8_t rendered = 0;
  GlyphFormat format = GlyphFormat::None;
};

// The face's coverage-rasterizer pool, lent to one render at a time.
struct GrayPoolSlot {
  GrayCellPool pool;
  bool borrowed = false;
};

// Loads glyph `glyph_index` (its low 16 bits) of `face`. `transform` may have
// its present flag cleared (NO_RECURSE ignores it).
FontResult<LoadedGlyph> load_glyph(FaceTables& face, std::uint32_t glyph_index, LoadFlags flags,
                                   GlyphTransform& transform);

// The glyph's horizontal advance in 26.6 (with variations where the glyph
// record can be had).
std::int32_t scaled_horizontal_advance(FaceTables& face, std::uint16_t glyph);

// The embedded bitmap of the current size (EBLC/EBDT and CBLC/CBDT).
FontResult<SbitImage> load_embedded_bitmap_glyph(const FaceTables& face, std::uint16_t glyph);

// The unscaled glyph of NO_SCALE loads.
FontResult<ScaledGlyphResult> load_outline_for_format(FaceTables& face, std::uint16_t glyph, bool vertical);

// Applies a transform to a loaded glyph or a render outline in place.
void transform_loaded_glyph(LoadedGlyph& glyph, std::int32_t xx, std::int32_t xy, std::int32_t yx, std::int32_t yy,
                            std::int32_t dx, std::int32_t dy);
void transform_render_outline(RenderOutline& outline, std::int32_t xx, std::int32_t xy, std::int32_t yx,
                              std::int32_t yy, std::int32_t dx, std::int32_t dy);

// Moves a rendered bitmap into the glyph: format Bitmap, rendered set; an
// empty bitmap leaves the glyph without one and its offsets at (0, 0).
void store_rendered_bitmap(LoadedGlyph& glyph, GlyphBitmap bitmap);

}  // namespace mavrel::fontengine
