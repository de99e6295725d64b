#pragma once
// Glyph loading through a face: the one glyph-loading entry of the face
// layer. It checks the glyph index and the face's size, prechecks an sbix
// bitmap of the current strike, maps the public load flags, applies the
// face's transform, keeps the auto-hinter's per-glyph style arrays in step
// with the face's glyph styles and returns the loaded glyph as a
// self-contained GlyphSlot.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "fontengine/api/load.hpp"
#include "fontengine/handles/face.hpp"

namespace mavrel::fontengine {

// Glyph format tags (four ASCII letters big-endian).
namespace glyph_format_tag {
inline constexpr std::uint32_t None = 0;
inline constexpr std::uint32_t Outline = 0x6F75746C;    // 'outl'
inline constexpr std::uint32_t Composite = 0x636F6D70;  // 'comp'
inline constexpr std::uint32_t Bitmap = 0x62697473;     // 'bits'
inline constexpr std::uint32_t Svg = 0x53564720;        // 'SVG '
}  // namespace glyph_format_tag

struct GlyphSlot {
  std::array<std::uint64_t, 5> settings{};
  LoadedGlyph loaded;                            // the glyph loader's result, whole
  std::shared_ptr<const FaceCore> core_copy;     // the face core as it was at the load
  std::shared_ptr<FaceGlyphCache> glyph_cache_ref;
  std::vector<std::array<std::int32_t, 2>> points;  // 26.6
  std::vector<std::uint8_t> tags;
  std::vector<std::uint16_t> contours;
  std::uint32_t outline_flags = 0;
  std::vector<std::uint8_t> svg_document;
  std::array<std::int32_t, 4> svg_transform{0x10000, 0, 0, 0x10000};
  std::array<std::int32_t, 2> svg_delta{};
  SizeMetrics svg_size_metrics;
  std::uint16_t svg_units_per_em = 0;
  std::uint16_t svg_start_glyph = 0;
  std::uint16_t svg_end_glyph = 0;
  std::uint32_t bitmap_rows = 0;
  std::uint32_t bitmap_width = 0;
  std::int32_t bitmap_pitch = 0;
  std::vector<std::uint8_t> bitmap_buffer;
  std::uint16_t num_grays = 0;
  std::uint32_t pixel_mode = 0;  // 1 mono, 2 gray, 3 gray2, 4 gray4, 5 LCD, 6 LCD-V, 7 BGRA
  // width, height, bearing x and y, advance, vertical bearing x and y,
  // vertical advance, then the advance vector x and y (26.6).
  std::array<std::int32_t, 10> metrics{};
  // The values after the metric block: control box and exact box (26.6);
  // all 0 for a composite glyph.
  std::array<std::int32_t, 8> extra_metrics{};
  std::array<std::int32_t, 2> bitmap_offset{};  // left, top in whole pixels
  std::uint32_t element_count = 0;              // subglyphs
  std::uint32_t glyph_index = 0;
  std::uint32_t format = glyph_format_tag::None;
  std::uint32_t load_flags = 0;  // internal
  bool owns_bitmap = false;
  std::uint8_t glyph_flag = 0;
};

// The auto-hinter style index of a glyph style id (58: none).
std::uint8_t autohint_style_of_id(std::uint16_t style_id);

// Loads glyph `glyph_index` of the face at its current size.
FaceResult<GlyphSlot> load_glyph_by_handle(FontFace& face, std::uint32_t glyph_index, PublicLoadFlags load_flags);

// Brings the auto-hinter's per-glyph arrays in step with the face's glyph
// styles (rebuilt only when the styles changed) and its hinting option.
void refresh_autohint_globals(AutohintGlobals& globals, const std::shared_ptr<const std::vector<std::uint16_t>>& styles,
                              std::int32_t hinting_option);

GlyphSlot store_loaded_glyph(const FontFace& face, LoadedGlyph loaded, std::uint32_t internal_flags);

}  // namespace mavrel::fontengine
