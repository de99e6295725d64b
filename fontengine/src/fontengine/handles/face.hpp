#pragma once
// The face layer: a FontFace stands for one opened font face. The text layer
// keeps it inline in its font object and passes it to every face operation:
//
//   FontLibrary lib;                                   // settings, interpreter 40
//   auto face = open_face(lib, shared_bytes, 0, 0.0f);  // or a numeric error code
//   {
//     auto core = face->core.borrow_mut();
//     request_size(*core, {0, 12 * 64, 72, 72, SizeRequestKind::EmSquare});
//   }
//   face->update_size_info();
//   std::uint16_t g = char_to_glyph_index(face->core, U'A');
//   auto slot = load_glyph_by_handle(*face, g, public_load_flag::Render);
//   std::int32_t kern[2]; kerning(*face, g, g2, kern);
//   set_var_design_coordinates(*face, n, coords, n);
//
// A face and everything it points to belong to the thread that opened it
// (single-thread counts and borrow counters); only the parsed tables inside
// the core are shared across threads. Faces of identical bytes can reuse a
// template face's parsed tables (open_face_sharing_tables). Operations report
// failures as the public numeric codes of handles/error_codes.hpp.
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fontengine/bytes.hpp"
#include "fontengine/font/bitmap_sizes.hpp"
#include "fontengine/font/face_summary.hpp"
#include "fontengine/font/size_request.hpp"
#include "fontengine/handles/error_codes.hpp"
#include "fontengine/handles/shared_cell.hpp"
#include "fontengine/tt/colr.hpp"
#include "fontengine/tt/head.hpp"
#include "fontengine/tt/maxp.hpp"
#include "fontengine/tt/metrics_header.hpp"
#include "fontengine/tt/os2.hpp"
#include "fontengine/tt/post.hpp"

namespace mavrel::fontengine {

// The engine settings the text layer builds and passes to face opening.
struct FontLibrary {
  std::array<std::uint64_t, 5> settings{};  // copied into every face
  std::int32_t interpreter_setting = 40;
  std::int32_t seed_setting = 0;  // CFF random seed; 0 keeps the font's own
};

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// A face operation's result: the value, or a public error code.
template <class T>
using FaceResult = std::expected<T, std::uint32_t>;

// --- Table copies (fields in table order, host byte order) ----------------

// 'head', 'hhea', 'vhea', 'maxp' and 'post' are copied as their readers in
// tt/ give them (`HeadTable`, `MetricsHeader`, `MaxpValues`, `PostHeader`).
struct PcltTableCopy {
  std::uint32_t version = 0;
  std::uint32_t font_number = 0;
  std::uint16_t pitch = 0, x_height = 0, style = 0, type_family = 0, cap_height = 0, symbol_set = 0;
  std::array<std::uint8_t, 16> typeface{};
  std::array<std::uint8_t, 8> character_complement{};
  std::array<std::uint8_t, 6> file_name{};
  std::int8_t stroke_weight = 0;
  std::int8_t width_type = 0;
  std::uint8_t serif_style = 0;
  std::uint8_t reserved = 0;
  bool operator==(const PcltTableCopy&) const = default;
};

// The CPAL palettes: colours as the little-endian u32 of their blue, green,
// red and alpha bytes (alpha in the top byte).
struct PaletteData {
  std::vector<std::uint16_t> palette_types;
  std::vector<std::uint16_t> palette_labels;
  std::vector<std::uint16_t> palette_entry_labels;
  std::vector<std::vector<std::uint32_t>> palettes;
  std::vector<std::uint32_t> selected_colors;  // a copy of the selected palette
  std::uint16_t selected_palette = 0;
  bool operator==(const PaletteData&) const = default;
};

// COLR version 0: base glyph -> its (layer glyph, palette index) pairs.
using ColrLayers = std::map<std::uint32_t, std::vector<std::pair<std::uint16_t, std::uint16_t>>>;

// The face's descriptive values, as build_public_face derives them.
struct PublicFaceData {
  std::array<std::optional<std::string>, 5> font_info_strings;  // version, notice, full name, family, weight
  std::vector<std::string> axis_names;                          // Type 1 multiple-master axes
  std::optional<std::string> family_name;
  std::optional<std::string> style_name;
  std::optional<std::string> postscript_name;
  std::vector<BitmapSizeInfo> available_sizes;
  std::int32_t num_fixed_sizes = 0;
  std::array<std::int32_t, 4> bbox{};
  std::optional<Os2Table> os2_table;
  std::optional<HeadTable> head_table;
  std::optional<MaxpValues> maxp_table;
  std::optional<MetricsHeader> hhea_table;
  std::optional<PostHeader> post_table;
  std::optional<PcltTableCopy> pclt_table;
  std::optional<MetricsHeader> vertical_metrics;  // with the MVAR deltas of the current coordinates
  std::optional<std::string> cid_registry;
  std::optional<std::string> cid_ordering;
  std::int32_t cid_supplement = 0;
  SharedCell<PaletteData> palette_data;  // empty when the face has none
  std::shared_ptr<const ColrLayers> colr_layers;
  std::shared_ptr<const ColrV1Table> colr_paint_data;
  std::int32_t num_faces = 0;
  std::uint32_t face_flags = 0;
  std::uint32_t style_flags = 0;
  std::int32_t num_glyphs = 0;
  std::uint16_t units_per_em = 0;
  std::int16_t ascender = 0;
  std::int16_t descender = 0;
  std::int16_t height = 0;
  std::uint16_t max_advance_width = 0;
  std::uint16_t max_advance_height = 0;
  std::int16_t underline_position = 0;
  std::int16_t underline_thickness = 0;
};

// --- Sizes ------------------------------------------------------------------

// The identity of one FaceSize: the address of a small heap cell allocated
// with the size and freed with it; 0 for none.
using SizeHandle = std::uint64_t;

// A snapshot of one size of the face.
struct FaceSize {
  float pixel_size = 0.0f;
  SizeMetrics metrics;
  std::shared_ptr<AutohintGlobals> shared_state;
  std::array<FaceStateCell, 4> state_cells;
  std::shared_ptr<const std::uint8_t> handle_cell;
  SizeHandle handle() const { return static_cast<SizeHandle>(reinterpret_cast<std::uintptr_t>(handle_cell.get())); }
};

struct SizeList {
  std::optional<SizeHandle> active;
  std::vector<FaceSize> sizes;
};

// The face's copy of its core's current size.
struct SizeInfo {
  std::uint16_t x_ppem = 0;
  std::uint16_t y_ppem = 0;
  std::int32_t x_scale = 0;
  std::int32_t y_scale = 0;
  std::int32_t ascender = 0;
  std::int32_t descender = 0;
  std::int32_t height = 0;
  std::int32_t max_advance = 0;
  bool operator==(const SizeInfo&) const = default;
};

struct CharmapInfo {
  std::uint32_t encoding = 0;  // four ASCII letters big-endian ('unic'); 0 for none
  std::uint16_t platform_id = 0;
  std::uint16_t encoding_id = 0;
  bool operator==(const CharmapInfo&) const = default;
};

struct CharmapFormatInfo {
  std::int32_t format = -1;  // cmap subtable format, -1 when not backed by one
  std::uint32_t language = 0;
  bool operator==(const CharmapFormatInfo&) const = default;
};

struct FaceStream {
  const std::uint8_t* data = nullptr;
  std::uint32_t size = 0;  // saturated
  std::uint32_t cvt_offset = 0;
};

// --- The face ----------------------------------------------------------------

struct FontFace {
  std::array<std::uint64_t, 5> settings{};
  PublicFaceData info;
  std::vector<CharmapInfo> charmaps;
  std::vector<CharmapFormatInfo> charmap_formats;
  std::int32_t charmap_index = -1;
  std::int32_t face_index = 0;  // face in bits 0-15, named instance in bits 16-30
  std::uint32_t face_flags = 0;
  std::array<std::int32_t, 4> transform{0x10000, 0, 0, 0x10000};  // xx, xy, yx, yy (16.16)
  std::array<std::int32_t, 2> delta{};                            // 26.6
  SizeInfo size_info;
  SizeHandle active_size = 0;
  // Auto-hinter style per glyph: style id in bits 0-12, bits 13-15 flags.
  std::shared_ptr<const std::vector<std::uint16_t>> glyph_styles;
  std::int32_t hinting_option = 0;
  FaceStream stream;
  SharedBytes source;
  SharedCell<FaceCore> core;
  SharedCell<SizeList> sizes;
  SharedCell<bool> foreground_set;
  SharedCell<std::uint32_t> foreground_color;  // alpha in the top byte

  // After a size change of the core: the active size's snapshot and
  // size_info follow it.
  void update_size_info();
  // After a change of the core's selected charmap.
  void update_charmap_index();
  // Moves the face to named instance `instance` (0: the default instance),
  // or its Type 1 multiple-master face back to its default weights.
  std::uint32_t set_named_instance(std::uint32_t instance);

  // An immutable copy of the core as it is now, shared by the glyph slots
  // filled while the core is unchanged.
  std::shared_ptr<const FaceCore> core_snapshot() const;

 private:
  mutable std::shared_ptr<const FaceCore> snapshot_;
  mutable const void* snapshot_cell_ = nullptr;
  mutable std::uint64_t snapshot_generation_ = 0;
};

// Opens face `face_index` of the font in `source` (bits 16-30: a named
// instance); `requested_size` goes to the format loader unchanged.
FaceResult<FontFace> open_face(const FontLibrary& library, SharedBytes source, std::uint32_t face_index,
                               float requested_size);

// A face of the same bytes and face index as `template_face`, made from a
// copy of its parsed tables instead of parsing again; nothing ("not
// applicable") unless the template qualifies (an SFNT face without fvar,
// CFF or CFF2 at default coordinates, opened from these bytes). The bytes
// stay the caller's unless the template's source holds exactly them.
std::optional<FontFace> open_face_sharing_tables(const FontLibrary& library, const FontFace& template_face,
                                                 Bytes data, std::int32_t face_index);

// --- Public face record ---------------------------------------------------

struct CharmapEntry {
  std::uint64_t index = 0;
  std::uint32_t language = 0;
  std::uint16_t platform_id = 0;
  std::uint16_t encoding_id = 0;
  std::uint16_t format = 0;
  bool operator==(const CharmapEntry&) const = default;
};

std::vector<CharmapEntry> list_face_charmaps(const FaceCore& core);

// An owned copy of table `tag` of an SFNT face.
FontResult<std::vector<std::uint8_t>> get_sfnt_table(const FaceCore& core, std::uint32_t tag);

// The encoding tag of a charmap ('unic', 'symb', ...; 0 for none).
std::uint32_t charmap_encoding_tag(std::uint16_t platform_id, std::uint16_t encoding_id);

// Fills every field of `out` from `core` (taken over) and the settings.
void build_public_face(FontFace& out, FaceCore core, const std::array<std::uint64_t, 5>& settings);

// The CPAL palettes of the table bytes, or nothing for a missing or
// malformed table.
std::optional<PaletteData> parse_cpal_palettes(Bytes table);
// The COLR version 0 layer records.
std::optional<ColrLayers> parse_colr_layers(Bytes table);
// The vertical header with the MVAR deltas at the current coordinates.
std::optional<MetricsHeader> varied_vertical_metrics(const FaceCore& core);
// The family and style names of an SFNT face's public record: the summary's,
// each only where the name table has a preferred one.
void set_sfnt_names(PublicFaceData& d, const FaceCore& core, const FaceSummary& s);
// The summary's design metrics in the public record (the values a change of
// coordinates moves).
void set_design_metrics(PublicFaceData& d, const FaceSummary& s);

// --- Glyph styles -----------------------------------------------------------

// One entry per glyph: the style number of the first script that reaches the
// glyph through the face's Unicode mapping (bit 13 set), bit 14 when reached
// from a non-base character of that style, bit 15 for the ten digits; the
// fallback style 86 for the rest.
std::vector<std::uint16_t> assign_glyph_styles(const FaceCore& core);

// --- Character mapping, kerning, advances ------------------------------------

// The glyph of `code` through the selected charmap (glyph names for a Type 1
// face's charmap 0); 0 when unmapped or past the glyph count.
std::uint16_t char_to_glyph_index(const FaceCore& core, std::uint32_t code);
std::uint16_t char_to_glyph_index(const SharedCell<FaceCore>& core, std::uint32_t code);

// The kerning vector of a pair in whole 26.6 pixels.
void kerning(const FontFace& face, std::uint32_t left, std::uint32_t right, std::int32_t out[2]);

// The unscaled advance (font units), with variation deltas at non-default
// coordinates.
FontResult<std::int32_t> variable_glyph_advance(const FaceCore& core, std::uint32_t glyph);
// The scaled advance in 16.16 pixels (never an error).
std::int32_t glyph_advance(const FaceCore& core, std::uint32_t glyph);

// The character value of a Type 1 glyph name ("uni0041", "u1F600", "A",
// "space", ...); nothing for names without one.
std::optional<std::uint32_t> glyph_name_char_value(std::string_view name);

}  // namespace mavrel::fontengine
