#pragma once
// The TrueType text layer: the scalable-font object (one face of the font
// engine opened from shared bytes and sized), the per-call text options, the
// basic layout (glyphs left to right with pair kerning, no shaping), text
// boxes and anchors, advance lengths, coverage masks (fast, stroked, colour),
// masks as images, and the font's variation description and setters.
//
// Geometry stays in 26.6 fixed point until the last step; pixel values are
// (v + 32) >> 6. Boxes are whole pixels with y down from the ascender line.
// A font and its engine face belong to the thread that opened it.
#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fontengine/handles/error_codes.hpp"
#include "fontengine/handles/face.hpp"
#include "image/image.hpp"
#include "support/error.hpp"

namespace mavrel::font::ttfont {

using fontengine::SharedBytes;

// Longest text (in characters) that the text operations take.
inline constexpr std::size_t MAX_TEXT_CHARS = 1'000'000;
// Fonts up to this size take part in the per-thread face and variation caches.
inline constexpr std::size_t SMALL_FONT_BYTES = 262'144;

// Load flags of the text layer, the engine's public ones; its Monochrome is
// the mono render target (mode "1").
namespace load_flag {
using fontengine::public_load_flag::Color;
using fontengine::public_load_flag::NoBitmap;
using fontengine::public_load_flag::Render;
inline constexpr std::uint32_t Monochrome =
    fontengine::public_load_flag::target(fontengine::public_load_flag::TargetMono);
}  // namespace load_flag

// The built-in scalable font (an SFNT of 12,676 bytes).
std::span<const std::uint8_t> default_scalable_font();

struct TextOptions {
  std::optional<std::pair<double, double>> start;
  std::optional<std::int64_t> ink;
  std::optional<std::string> mode;
  std::optional<std::string> direction;
  std::optional<std::vector<std::string>> features;
  std::optional<std::string> language;
  std::optional<std::string> anchor;
  float stroke_width = 0.0f;
  bool embedded_color = false;
  bool features_invalid = false;
  bool stroke_filled = false;
  bool strict_anchor_length = false;
  bool start_invalid = false;
  bool has_args = false;
  bool has_kwargs = false;

  TextOptions clone() const { return *this; }
  bool is_plain_measure() const;
  bool is_plain_mask() const;
  bool wants_color() const;
  std::uint32_t load_flags() const;
  // A direction, features (or unreadable features) or a language.
  bool asks_complex_layout() const;
};

struct LaidOutGlyph {
  std::int32_t x_min = 0, y_min = 0, x_max = 0, y_max = 0;  // 26.6, y up, from the glyph origin
  std::int32_t glyph_index = 0;
  std::int32_t pen_x = 0;    // 26.6
  std::int32_t advance = 0;  // 26.6
};

struct TextLayout {
  std::vector<LaidOutGlyph> glyphs;
  std::int32_t pen_end = 0;
  std::int32_t pen_extent = 0;
};

struct IntBox {
  std::int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  friend bool operator==(const IntBox&, const IntBox&) = default;
};
struct FloatBox {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  friend bool operator==(const FloatBox&, const FloatBox&) = default;
};

struct TextMask {
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  IntBox box;
};

struct RenderedText {
  std::vector<std::uint8_t> bytes;  // coverage, or RGBA when the options want colour
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t offset_x = 0;
  std::int32_t offset_y = 0;
};

struct VariationAxis {
  std::string name;  // bytes of the name (decoded for the description, raw for the table readers)
  std::int32_t minimum = 0;
  std::int32_t def = 0;
  std::int32_t maximum = 0;
  friend bool operator==(const VariationAxis&, const VariationAxis&) = default;
};

struct VariationInfo {
  std::vector<std::string> names;
  std::vector<VariationAxis> axes;
  std::vector<std::vector<std::int32_t>> instance_coordinates;
  std::vector<std::string> instance_names;
};

// A glyph as loaded once at the font's size and coordinates, kept for
// layout and rendering.
struct CachedGlyph {
  std::int32_t box[4] = {0, 0, 0, 0};  // as the layout reads it
  std::int32_t advance = 0;            // horizontal advance (26.6)
  std::int32_t advance_x = 0;          // advance vector (26.6)
  std::int32_t advance_y = 0;
  bool has_bitmap = false;
  std::int32_t left = 0, top = 0;  // bitmap offsets, pixels, top up from the baseline
  std::uint32_t rows = 0, width = 0;
  std::int32_t pitch = 0;
  std::uint32_t pixel_mode = 0;
  std::vector<std::uint8_t> bitmap;
};

// The key of a stroked glyph bitmap: the glyph and load flags, the stroke
// radius (26.6) and whether only the outside border was kept.
struct StrokedGlyphKey {
  std::uint32_t glyph = 0;
  std::uint32_t flags = 0;
  std::int32_t radius = 0;
  bool filled = false;
  friend bool operator==(const StrokedGlyphKey&, const StrokedGlyphKey&) = default;
};

struct StrokedGlyphKeyHash {
  std::size_t operator()(const StrokedGlyphKey& k) const {
    std::uint64_t h = (std::uint64_t{k.glyph} << 32 | k.flags) * 0x9E3779B97F4A7C15ull;
    h ^= (std::uint64_t{static_cast<std::uint32_t>(k.radius)} << 1 | (k.filled ? 1u : 0u)) * 0xC2B2AE3D27D4EB4Full;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

// The per-font caches: glyph indices, advances and kerning (at most 512
// entries each), loaded glyphs by (glyph, flags), and stroked glyph bitmaps
// by (glyph, flags, radius, filled) (at most GLYPH_LIMIT each).
struct GlyphCaches {
  static constexpr std::size_t LIMIT = 512;
  static constexpr std::size_t GLYPH_LIMIT = 4096;
  static constexpr std::uint32_t NO_GLYPH = 0xFFFFFFFFu;
  std::unordered_map<std::uint32_t, std::uint32_t> glyph_index;
  // The entries of glyph_index for characters below 128, looked up directly
  // (NO_GLYPH where the map has none).
  std::array<std::uint32_t, 128> ascii_glyph = filled_ascii();
  std::unordered_map<std::uint64_t, std::int32_t> advance;
  std::unordered_map<std::uint64_t, std::int32_t> kerning;
  std::unordered_map<std::uint64_t, std::shared_ptr<const CachedGlyph>> glyphs;
  // A direct-mapped view of `glyphs` in front of it: (key, glyph) of
  // entries the map holds, emptied with it.
  struct GlyphSlot {
    std::uint64_t key = ~std::uint64_t{0};
    const CachedGlyph* glyph = nullptr;
  };
  static constexpr std::size_t GLYPH_SLOTS = 1024;
  std::vector<GlyphSlot> glyph_slots;
  std::unordered_map<StrokedGlyphKey, std::shared_ptr<const CachedGlyph>, StrokedGlyphKeyHash> stroked;

  static constexpr std::array<std::uint32_t, 128> filled_ascii() {
    std::array<std::uint32_t, 128> a{};
    a.fill(NO_GLYPH);
    return a;
  }
};

// The face state a rendered mask depends on beyond its text and options:
// the engine core's cell and its generation (new at every exclusive borrow,
// which every size, charmap and variation change takes), the sizes cell,
// and the face fields and font metrics the text layer reads.
struct MaskStamp {
  const void* core = nullptr;
  std::uint64_t core_generation = 0;
  const void* sizes = nullptr;
  std::uint64_t sizes_generation = 0;
  std::int32_t face_index = 0;
  std::int32_t charmap_index = 0;
  std::uint32_t face_flags = 0;
  std::int32_t hinting_option = 0;
  std::array<std::int32_t, 4> transform{};
  std::array<std::int32_t, 2> delta{};
  fontengine::SizeInfo size_metrics;
  float size = 0.0f;
  friend bool operator==(const MaskStamp&, const MaskStamp&) = default;
};

// Rendered text masks by (options, text), kept for a redraw of the same
// text: at most BYTE_LIMIT bytes of masks, keys and bookkeeping, the least
// recently used entries evicted first, a mask over ENTRY_LIMIT bytes never
// kept. Every lookup first compares the font's state with the stamp the
// entries were made under and empties the cache on any difference; the
// variation setters empty it through clear_glyph_cache. A copy starts empty.
class MaskCache {
 public:
  static constexpr std::size_t BYTE_LIMIT = 8u << 20;
  static constexpr std::size_t ENTRY_LIMIT = 1u << 20;
  // Bookkeeping counted per entry besides its key and mask bytes.
  static constexpr std::size_t ENTRY_OVERHEAD = 192;

  MaskCache() = default;
  MaskCache(const MaskCache&) {}
  MaskCache& operator=(const MaskCache&) {
    clear();
    return *this;
  }
  MaskCache(MaskCache&&) noexcept = default;
  MaskCache& operator=(MaskCache&&) noexcept = default;

  // The mask under `key` made under `stamp`, marked as used last; null when
  // absent. A different stamp empties the cache first.
  std::shared_ptr<const RenderedText> find(const MaskStamp& stamp, std::string_view key);
  // Keeps `mask` under `key` (for `stamp`) when it fits, evicting the least
  // recently used entries as needed.
  void insert(const MaskStamp& stamp, std::string_view key, std::shared_ptr<const RenderedText> mask);
  void clear();

  std::size_t bytes() const { return bytes_; }
  std::size_t size() const { return entries_.size(); }
  // The key of the call being made, built in place to spare an allocation.
  std::string scratch;

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const RenderedText> mask;
    std::size_t cost = 0;
  };
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
  std::size_t bytes_ = 0;
  MaskStamp stamp_;
};

struct TrueTypeFont {
  fontengine::FontLibrary library;
  mutable fontengine::FontFace face;  // glyph loading goes through it
  std::optional<std::string> encoding;
  std::optional<std::string> layout_engine;
  std::optional<std::string> family;
  std::optional<std::string> style;
  SharedBytes source;
  std::uint64_t index = 0;            // refreshed from the face after variation changes
  std::uint64_t requested_index = 0;  // as opened
  mutable GlyphCaches caches;
  mutable MaskCache masks;
  std::optional<VariationInfo> variation;
  float size = 0.0f;
  fontengine::SizeInfo size_metrics;
  std::int32_t face_index = 0;
  std::optional<std::uint64_t> selected_instance;

  // --- Measuring and rendering with options ---
  CoreResult<FloatBox> getbbox(std::string_view text, const TextOptions& options) const;
  CoreResult<FloatBox> getbbox_bytes(std::string_view bytes, const TextOptions& options) const;
  CoreResult<float> getlength(std::string_view text, const TextOptions& options) const;
  CoreResult<float> getlength_bytes(std::string_view bytes, const TextOptions& options) const;
  CoreResult<RenderedText> render(std::string_view text, const TextOptions& options) const;
  CoreResult<RenderedText> getmask2(std::string_view text, const TextOptions& options) const;
  // getmask2's mask, from the rendered-mask cache when this text was
  // rendered with the same options and font state before.
  CoreResult<std::shared_ptr<const RenderedText>> getmask2_cached(std::string_view text,
                                                                   const TextOptions& options) const;
  MaskStamp mask_stamp() const;
  CoreResult<RenderedText> getmask_alpha(std::string_view text, const TextOptions& options) const;

  // Empties the advance, kerning, loaded-glyph and rendered-mask caches.
  void clear_glyph_cache() const;
  // New coordinates (one per axis, axis units).
  std::optional<CoreError> set_variation_by_axes(const std::vector<float>& axes);
  // Index, names and size metrics copied again from the face.
  void sync_face_info();

  std::int32_t glyph_count() const { return face.info.num_glyphs; }
};

struct FontVariantOverrides {
  std::optional<std::uint64_t> index;
  std::optional<std::vector<std::uint8_t>> font_bytes;
  std::optional<std::string> encoding;
  std::optional<std::string> layout_engine;
  std::optional<float> size;
};

// Opens face `index` of `source` at `size` pixels (see the messages of each
// refusal in the implementation). `template_font` offers its face's parsed
// tables for identical bytes.
CoreResult<TrueTypeFont> open_truetype_face(SharedBytes source, float size, std::uint64_t index,
                                            std::optional<std::string> encoding,
                                            std::optional<std::string> layout_engine,
                                            const TrueTypeFont* template_font);
CoreResult<TrueTypeFont> font_variant(const TrueTypeFont& font, FontVariantOverrides overrides);

// OsError with the engine's message for `code`, "unknown font engine error"
// for a code the list lacks.
CoreError engine_error_to_oserror(std::int32_t code);
CoreError invalid_argument_error();

// --- Text helpers ---
std::optional<CoreError> check_text_length(std::string_view text);
// Every byte as the character of that code point, in UTF-8.
std::string latin1_to_string(std::string_view bytes);

// --- Layout, boxes, lengths ---
CoreResult<TextLayout> layout_text_basic(const TrueTypeFont& font, std::string_view text, std::uint32_t flags);
CoreResult<IntBox> text_bbox(const TrueTypeFont& font, std::string_view text, std::uint32_t flags);
CoreResult<IntBox> text_bbox_limited(const TrueTypeFont& font, std::string_view text);
CoreResult<FloatBox> resolve_anchor(const TrueTypeFont& font, IntBox box, const std::optional<std::string>& anchor,
                                    bool strict_anchor_length);
CoreResult<std::int32_t> text_length(const TrueTypeFont& font, std::string_view text, std::uint32_t flags);
CoreResult<float> text_length_checked(const TrueTypeFont& font, std::string_view text);

// --- Masks ---
CoreResult<TextMask> render_text_mask_fast(const TrueTypeFont& font, std::string_view text, std::uint32_t flags,
                                           double start_x, double start_y);
CoreResult<TextMask> render_text_mask_fast_checked(const TrueTypeFont& font, std::string_view text);
CoreResult<TextMask> render_text_mask_fast_at(const TrueTypeFont& font, std::string_view text, double start_x,
                                              double start_y);
CoreResult<TextMask> render_text_mask_fast_origin(const TrueTypeFont& font, std::string_view text);
CoreResult<TextMask> render_text_mask_fast_bytes(const TrueTypeFont& font, std::string_view bytes, double start_x,
                                                 double start_y);
CoreResult<TextMask> render_text_mask(const TrueTypeFont& font, std::string_view text, std::uint32_t flags,
                                      double start_x, double start_y, float stroke_width, bool stroke_filled);
CoreResult<TextMask> render_text_mask_color(const TrueTypeFont& font, std::string_view text, std::uint32_t flags,
                                            double start_x, double start_y, std::uint32_t ink);
std::vector<std::uint8_t> colorize_mask(const std::vector<std::uint8_t>& coverage, std::uint32_t ink);

// --- Masks as images ---
CoreResult<image::CoreImage> build_l_mask(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> bytes);
CoreResult<image::CoreImage> mask_to_image(std::vector<std::uint8_t> bytes, std::uint32_t width, std::uint32_t height,
                                           const TextOptions& options);

// --- Variations ---
std::optional<CoreError> load_variation_info(TrueTypeFont& font);
std::optional<std::uint32_t> type1_mm_axis_count(const TrueTypeFont& font);
CoreResult<std::optional<std::vector<VariationAxis>>> read_mm_axes(const TrueTypeFont& font);
// The fvar axes (raw name bytes) and every named instance's raw name bytes.
struct RawVariationTables {
  std::vector<VariationAxis> axes;                 // names as stored
  std::vector<std::string> instance_names;         // as stored
  std::vector<std::string> instance_names_decoded; // decoded, zero bytes removed
  std::vector<std::vector<std::int32_t>> instance_coordinates;
};
CoreResult<RawVariationTables> read_raw_variation_tables(const TrueTypeFont& font);
// Sets the design coordinates of named instance `instance` (0: default).
std::uint32_t set_named_instance(TrueTypeFont& font, std::uint32_t instance);

}  // namespace mavrel::font::ttfont
