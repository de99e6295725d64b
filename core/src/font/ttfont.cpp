// The TrueType font object (opening, charmaps, sizes, variants, the engine's
// error texts) and the text layer's common ground: options, the basic
// layout, text boxes with anchors, and advance lengths with their caches.
#include "font/ttfont.hpp"

#include "font/ttfont_detail.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "fontengine/font/face_summary.hpp"
#include "fontengine/handles/glyph_slot.hpp"
#include "fontengine/public_errors.hpp"
#include "support/checked.hpp"

namespace mavrel::font::ttfont {

namespace {

using detail::add_sat;
using detail::px;

using fontengine::FontFace;



// Matches bytes of the form 10xxxxxx, 0x80 to 0xBF. ASCII bytes and lead bytes of sequences do not
// match.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Characters of UTF-8 text (every byte that does not continue a sequence).
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += is_continuation(c) ? 0 : 1;
  return n;
}

// Decodes the next character; invalid sequences give U+FFFD one byte at a time.
char32_t next_char(std::string_view text, std::size_t& at) {
  // Reads text[at] without a bounds check, so callers must keep `at` below text.size(). Each
  // return path moves `at` forward by at least one, which is what ends the loops in
  // layout_text_basic and text_length.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c = b(at);
  if (c < 0x80) {
    ++at;
    return c;
  }
  // The lead byte gives the sequence length: 0xC3 means 2, 0xE2 means 3, 0xF0 means 4. A stray
  // continuation byte gives 0 and is refused together with a sequence cut off by the end of the
  // text.
  std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || at + len > text.size()) {
    ++at;
    return 0xFFFD;
  }
  // The shifted mask keeps the payload bits of the lead byte, 0x1F for two bytes, 0x0F for three
  // and 0x07 for four. The bytes C3 A9 give 3, then (3 << 6) | 0x29 = 0xE9.
  char32_t v = c & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    // Only the lead byte is consumed here, so the byte that broke the sequence is decoded again as
    // a possible start of its own.
    if (!is_continuation(b(at + i))) {
      ++at;
      return 0xFFFD;
    }
    v = (v << 6) | (b(at + i) & 0x3F);
  }
  at += len;
  return v;
}

// Gives the shortest digits that read back as the same float, without an exponent, for the refusal
// message of open_truetype_face. NaN is replaced at the end because to_chars spells it in lower
// case.
std::string format_size(float size) {
  char buf[128];
  auto r = std::to_chars(buf, buf + sizeof buf, size, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (std::isnan(size)) return "NaN";
  return s;
}

// One parsed face per thread and the face index it was opened with. open_face_for compares only
// the index itself and leaves the font bytes to open_face_sharing_tables.
struct FaceCacheSlot {
  std::optional<FontFace> face;
  std::int32_t index = 0;
};
FaceCacheSlot& face_cache() {
  thread_local FaceCacheSlot slot;
  return slot;
}

// Makes the charmap at `position` in face.charmaps the active one. The engine's cached glyphs are
// dropped with the switch, and the inner block ends the exclusive borrow of the core before the
// face refreshes its own charmap index.
void select_charmap(FontFace& face, std::size_t position) {
  {
    auto core = face.core.borrow_mut();
    core->unicode_charmap = static_cast<std::int64_t>(position);
    if (core->glyph_cache) core->glyph_cache->entries.clear();
  }
  face.update_charmap_index();
}

std::string format_name_of(const FontFace& face) {
  auto core = face.core.borrow();
  return std::string(fontengine::font_format_name(*core));
}

// An empty result means success, and that includes an encoding that is absent, not four bytes long
// or not recognised: the face then keeps the charmap it was opened with. Only a recognised
// encoding without a matching charmap is an error.
std::optional<CoreError> apply_encoding(FontFace& face, const std::optional<std::string>& encoding) {
  if (!encoding || encoding->size() != 4) return std::nullopt;
  const std::string& e = *encoding;
  if (e == "unic") {
    // Type 1 faces take their first charmap for "unic" without looking at platform ids, and having
    // no charmap at all is still no error.
    if (format_name_of(face) == "Type 1") {
      if (!face.charmaps.empty()) select_charmap(face, 0);
      return std::nullopt;
    }
    const std::size_t n = face.charmaps.size();
    // The first pass looks for the charmaps that reach beyond the 16-bit range, last one first.
    // The test-then-decrement form keeps the unsigned counter valid: n = 3 visits 2, 1, 0 and n =
    // 0 visits nothing.
    for (std::size_t k = n; k-- > 0;) {
      const auto& c = face.charmaps[k];
      // A charmap without a format record gets -1, so it cannot pass the format 13 test below.
      const std::int32_t format = k < face.charmap_formats.size() ? face.charmap_formats[k].format : -1;
      if ((c.platform_id == 3 && c.encoding_id == 10) || (c.platform_id == 0 && c.encoding_id == 4) ||
          (c.platform_id == 0 && c.encoding_id == 6 && format == 13)) {
        select_charmap(face, k);
        return std::nullopt;
      }
    }
    // The second pass settles for any other Unicode charmap, again last one first. It must come
    // after the pass above, or a 16-bit map placed later in the list would win over a full one.
    for (std::size_t k = n; k-- > 0;) {
      const auto& c = face.charmaps[k];
      if ((c.platform_id == 3 && (c.encoding_id == 1 || c.encoding_id == 10)) || c.platform_id == 0 ||
          c.platform_id == 2) {
        select_charmap(face, k);
        return std::nullopt;
      }
    }
    return engine_error_to_oserror(fontengine::public_error::InvalidCharmapHandle);
  }
  static constexpr std::string_view KNOWN[] = {"symb", "ADOB", "ADBE", "ADBC", "armn", "sjis", "gb  ",
                                               "big5", "wans", "joha", "lat1", "lat2"};
  bool known = false;
  for (std::string_view k : KNOWN) known = known || k == e;
  if (!known) return std::nullopt;
  // Packs the four characters with the first in the highest byte, so "symb" becomes 0x73796D62,
  // the form in which charmaps carry their encoding. Unlike the "unic" search, the loop below
  // takes the first match from the front.
  const std::uint32_t tag = (std::uint32_t{static_cast<unsigned char>(e[0])} << 24) |
                            (std::uint32_t{static_cast<unsigned char>(e[1])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(e[2])} << 8) | static_cast<unsigned char>(e[3]);
  for (std::size_t k = 0; k < face.charmaps.size(); ++k) {
    if (face.charmaps[k].encoding == tag) {
      select_charmap(face, k);
      return std::nullopt;
    }
  }
  return engine_error_to_oserror(fontengine::public_error::InvalidArgument);
}

// Sizes the face for an em square of `size` pixels in both directions. The face must already have
// an active size object, otherwise it is refused before anything changes.
std::optional<CoreError> apply_size(FontFace& face, float size) {
  if (face.active_size == 0) return engine_error_to_oserror(fontengine::public_error::InvalidSizeHandle);
  // Converts pixels to 26.6 fixed point, so 12.5 becomes 800. Very large sizes saturate instead of
  // overflowing the 32-bit field.
  const std::int32_t size26 = support::saturate_cast<std::int32_t>(static_cast<double>(size) * 64.0);
  fontengine::SizeStatus status;
  {
    auto core = face.core.borrow_mut();
    status = fontengine::request_size(
        *core, fontengine::SizeRequest{size26, size26, 0, 0, fontengine::SizeRequestKind::EmSquare});
    // Glyphs cached in the engine belong to the previous size, so they are dropped whatever status
    // the request returned.
    if (core->glyph_cache) core->glyph_cache->entries.clear();
  }
  if (const std::uint32_t code = fontengine::size_status_code(status); code != 0) {
    return engine_error_to_oserror(static_cast<std::int32_t>(code));
  }
  // Runs only after a successful request and after the core borrow has ended. open_truetype_face
  // copies face.size_info into the font, so the refresh has to happen first.
  face.update_size_info();
  return std::nullopt;
}

// The face of the font: from the template or the per-thread cache where the
// bytes allow it, else parsed afresh.
CoreResult<FontFace> open_face_for(const fontengine::FontLibrary& library, const SharedBytes& source,
                                   std::uint32_t face_index, const TrueTypeFont* template_font) {
  const fontengine::Bytes data(source->data(), source->size());
  const auto idx = static_cast<std::int32_t>(face_index);
  // With a template the per-thread slot is neither read nor written. If its tables cannot be
  // shared, for instance because the bytes differ, control falls through to a full parse.
  if (template_font) {
    if (auto shared = fontengine::open_face_sharing_tables(library, template_font->face, data, idx)) {
      return std::move(*shared);
    }
  } else if (source->size() <= SMALL_FONT_BYTES) {
    FaceCacheSlot& slot = face_cache();
    if (slot.face && slot.index == idx) {
      if (auto shared = fontengine::open_face_sharing_tables(library, *slot.face, data, idx)) {
        return std::move(*shared);
      }
    }
  }
  auto fresh = fontengine::open_face(library, source, face_index, 0.0f);
  if (!fresh) return std::unexpected(engine_error_to_oserror(static_cast<std::int32_t>(fresh.error())));
  if (!template_font && source->size() <= SMALL_FONT_BYTES) {
    // The parsed face stays in the slot and the caller gets a second face opened on its tables,
    // which it goes on to give a charmap and a size. If the second cannot be opened, the slot
    // keeps its old content and the parsed face itself is returned.
    if (auto second = fontengine::open_face_sharing_tables(library, *fresh, data, idx)) {
      FaceCacheSlot& slot = face_cache();
      slot.face = std::move(*fresh);
      slot.index = idx;
      return std::move(*second);
    }
  }
  return std::move(*fresh);
}

}  // namespace

// ---------------------------------------------------------------------------
// Errors and text helpers

CoreError engine_error_to_oserror(std::int32_t code) {
  if (auto message = fontengine::public_error_message(code)) return CoreError::OsError(std::string(*message));
  return CoreError::OsError("unknown font engine error");
}

CoreError invalid_argument_error() { return CoreError::OsError("invalid argument"); }

std::optional<CoreError> check_text_length(std::string_view text) {
  if (text.size() <= 31) return std::nullopt;
  // The byte count is never below the character count, so characters are counted only when the
  // bytes exceed the limit. A text of 1,000,000 two-byte characters has 2,000,000 bytes and still
  // passes.
  if (text.size() > MAX_TEXT_CHARS && char_count(text) > MAX_TEXT_CHARS) {
    return CoreError::ValueError("too many characters in string");
  }
  return std::nullopt;
}

std::string latin1_to_string(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char b : bytes) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      // Code points 0x80 to 0xFF take two UTF-8 bytes: 0xE9 becomes C3 A9. The output can
      // therefore grow to twice the reserved size.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Options

bool TextOptions::asks_complex_layout() const {
  // Presence is what counts, so an empty direction string or an empty feature list also asks for
  // complex layout, which getbbox and getlength refuse.
  return direction.has_value() || features.has_value() || features_invalid || language.has_value();
}

bool TextOptions::is_plain_measure() const {
  return (!mode || mode->empty()) && !asks_complex_layout() && stroke_width == 0.0f && !anchor;
}

bool TextOptions::is_plain_mask() const {
  // An ink of 0 counts as no ink. A valid `start` does not stop the options from being plain, only
  // an invalid one does.
  return is_plain_measure() && !embedded_color && !start_invalid && (!ink || *ink == 0);
}

bool TextOptions::wants_color() const {
  // Mode "RGBA" wants colour even with a stroke, while embedded_color alone counts only without
  // one.
  return (mode && *mode == "RGBA") || (embedded_color && stroke_width == 0.0f);
}

std::uint32_t TextOptions::load_flags() const {
  // "RGBA" yields the colour flag alone. Mode "1" yields the monochrome target, joined by the
  // colour flag when embedded colour is asked for without a stroke.
  if (mode && *mode == "RGBA") return load_flag::Color;
  std::uint32_t f = (mode && *mode == "1") ? load_flag::Monochrome : 0;
  if (embedded_color && stroke_width == 0.0f) f |= load_flag::Color;
  return f;
}

// ---------------------------------------------------------------------------
// Opening

CoreResult<TrueTypeFont> open_truetype_face(SharedBytes source, float size, std::uint64_t index,
                                            std::optional<std::string> encoding,
                                            std::optional<std::string> layout_engine,
                                            const TrueTypeFont* template_font) {
  // The negated comparison also refuses NaN, which `size <= 0` would let through.
  if (!(size > 0.0f)) return std::unexpected(CoreError::ValueError("font size must be greater than 0, not " + format_size(size)));
  // The index is later narrowed to a signed 32-bit value here and in open_face_for, so anything
  // above its maximum is refused first.
  if (index > 2'147'483'647u) return std::unexpected(invalid_argument_error());
  fontengine::FontLibrary library;
  if (!source || source->empty()) return std::unexpected(engine_error_to_oserror(fontengine::public_error::CannotOpenResource));
  auto face = open_face_for(library, source, static_cast<std::uint32_t>(index), template_font);
  if (!face) return std::unexpected(std::move(face.error()));
  if (auto e = apply_encoding(*face, encoding)) return std::unexpected(std::move(*e));
  if (auto e = apply_size(*face, size)) return std::unexpected(std::move(*e));

  TrueTypeFont font;
  font.library = library;
  font.face = std::move(*face);
  font.encoding = std::move(encoding);
  font.layout_engine = std::move(layout_engine);
  // Names and metrics are read from font.face because the local `face` has been moved from by now.
  font.family = font.face.info.family_name;
  font.style = font.face.info.style_name;
  font.source = std::move(source);
  font.index = index;
  font.requested_index = index;
  font.size = size;
  font.size_metrics = font.face.size_info;
  font.face_index = static_cast<std::int32_t>(index);
  // The result of loading the variation description is discarded, so a failure there does not keep
  // the font from opening.
  if ((font.face.face_flags & 0x100u) != 0 && format_name_of(font.face) != "Type 1") {
    (void)load_variation_info(font);
  }
  return font;
}

CoreResult<TrueTypeFont> font_variant(const TrueTypeFont& font, FontVariantOverrides o) {
  // Each missing override falls back to the font's own value, so an override can replace an
  // encoding or layout engine but not remove it. The font itself serves as template, which lets a
  // change of size alone reuse its parsed tables.
  SharedBytes source = font.source;
  if (o.font_bytes) source = std::make_shared<const std::vector<std::uint8_t>>(std::move(*o.font_bytes));
  return open_truetype_face(std::move(source), o.size.value_or(font.size), o.index.value_or(font.index),
                            o.encoding ? std::move(o.encoding) : font.encoding,
                            o.layout_engine ? std::move(o.layout_engine) : font.layout_engine, &font);
}

void TrueTypeFont::clear_glyph_cache() const {
  // These caches hold values that depend on size and variation coordinates. The character-to-glyph
  // maps stay, since they depend only on the charmap.
  caches.advance.clear();
  caches.kerning.clear();
  caches.glyphs.clear();
  // The slots hold raw pointers to glyphs owned by caches.glyphs, so the two must be emptied
  // together or a slot could hand out a freed glyph. load_cached sizes the vector again on its
  // next call.
  caches.glyph_slots.clear();
  caches.stroked.clear();
  masks.clear();
}

void TrueTypeFont::sync_face_info() {
  // A negative face index leaves the stored one alone. requested_index is never touched here, so
  // it still tells how the font was opened.
  if (face.face_index >= 0) index = static_cast<std::uint64_t>(face.face_index);
  family = face.info.family_name;
  style = face.info.style_name;
  size_metrics = face.size_info;
}

// ---------------------------------------------------------------------------
// Glyphs through the caches

namespace detail {

std::uint32_t glyph_of(const TrueTypeFont& font, char32_t c) {
  auto& ascii = font.caches.ascii_glyph;
  // NO_GLYPH marks an entry not looked up yet. Glyph 0 is an ordinary cached answer, so characters
  // the font lacks are not searched for again.
  if (c < ascii.size() && ascii[c] != GlyphCaches::NO_GLYPH) return ascii[c];
  auto& cache = font.caches.glyph_index;
  if (auto it = cache.find(c); it != cache.end()) return it->second;
  const std::uint32_t g = fontengine::char_to_glyph_index(font.face.core, c);
  // Once the map is full, further characters are looked up in the engine each time. The ASCII
  // table is filled only along with the map, which keeps it a mirror of map entries.
  if (cache.size() < GlyphCaches::LIMIT) {
    cache.emplace(c, g);
    if (c < ascii.size()) ascii[c] = g;
  }
  return g;
}

CoreResult<const CachedGlyph*> load_cached(const TrueTypeFont& font, std::uint32_t g, std::uint32_t flags,
                                           std::shared_ptr<const CachedGlyph>& keep) {
  // Returns a glyph owned either by the cache or, when the cache is full, by `keep`, so the caller
  // must hold `keep` for as long as it uses the pointer. Glyph and flags share the key because the
  // same glyph loads differently under other flags.
  const std::uint64_t key = (std::uint64_t{g} << 32) | flags;
  auto& slots = font.caches.glyph_slots;
  if (slots.empty()) slots.resize(GlyphCaches::GLYPH_SLOTS);
  // Each key has exactly one possible slot, and a newer glyph simply overwrites an older one
  // there. The map below still finds the overwritten one.
  GlyphCaches::GlyphSlot& front = slots[(g * 2654435761u ^ flags * 40503u) % GlyphCaches::GLYPH_SLOTS];
  if (front.key == key) return front.glyph;
  auto& cache = font.caches.glyphs;
  if (auto it = cache.find(key); it != cache.end()) {
    front = {key, it->second.get()};
    return it->second.get();
  }
  auto slot = fontengine::load_glyph_by_handle(font.face, g, flags);
  if (!slot) return std::unexpected(engine_error_to_oserror(static_cast<std::int32_t>(slot.error())));
  auto glyph = std::make_shared<CachedGlyph>();
  glyph->advance = slot->metrics[4];
  glyph->advance_x = slot->metrics[8];
  glyph->advance_y = slot->metrics[9];
  glyph->has_bitmap = slot->format == fontengine::glyph_format_tag::Bitmap && slot->loaded.bitmap.has_value();
  glyph->left = slot->bitmap_offset[0];
  glyph->top = slot->bitmap_offset[1];
  if (glyph->has_bitmap) {
    glyph->rows = slot->bitmap_rows;
    glyph->width = slot->bitmap_width;
    glyph->pitch = slot->bitmap_pitch;
    glyph->pixel_mode = slot->pixel_mode;
    glyph->bitmap = std::move(slot->bitmap_buffer);
    // The bitmap box in 26.6 with y up: left 2, top 10, width 8 and 12 rows give (128, -128, 640,
    // 640). The sums are made in 64 bits and saturated on the way back.
    glyph->box[0] = support::saturate_cast<std::int32_t>(std::int64_t{glyph->left} * 64);
    glyph->box[1] = support::saturate_cast<std::int32_t>((std::int64_t{glyph->top} - glyph->rows) * 64);
    glyph->box[2] = support::saturate_cast<std::int32_t>((std::int64_t{glyph->left} + glyph->width) * 64);
    glyph->box[3] = support::saturate_cast<std::int32_t>(std::int64_t{glyph->top} * 64);
  } else if (!slot->points.empty()) {
    // The inverted start values are replaced by the first point. The check for an empty point list
    // above keeps them from ending up in the box.
    std::int32_t b[4] = {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max(),
                         std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::min()};
    for (const auto& p : slot->points) {
      b[0] = std::min(b[0], p[0]);
      b[1] = std::min(b[1], p[1]);
      b[2] = std::max(b[2], p[0]);
      b[3] = std::max(b[3], p[1]);
    }
    for (int i = 0; i < 4; ++i) glyph->box[i] = b[i];
  } else {
    for (int i = 0; i < 4; ++i) glyph->box[i] = slot->extra_metrics[i];
  }
  const CachedGlyph* loaded = glyph.get();
  if (cache.size() < GlyphCaches::GLYPH_LIMIT) {
    cache.emplace(key, std::move(glyph));
    front = {key, loaded};
  } else {
    // With the cache full, ownership goes to the caller and the slot stays as it was, since a
    // pointer stored there would outlive the glyph.
    keep = std::move(glyph);
  }
  return loaded;
}

std::int32_t kerning_px(const TrueTypeFont& font, std::uint32_t left, std::uint32_t right) {
  // The order of the pair matters, so (left, right) and (right, left) have separate entries. Pairs
  // with zero kerning are cached too, which spares the engine call for the common case.
  const std::uint64_t key = (std::uint64_t{left} << 32) | right;
  auto& cache = font.caches.kerning;
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  std::int32_t k[2] = {0, 0};
  fontengine::kerning(font.face, left, right, k);
  const std::int32_t v = px(k[0]);
  if (cache.size() < GlyphCaches::LIMIT) cache.emplace(key, v);
  return v;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Layout and boxes

CoreResult<TextLayout> layout_text_basic(const TrueTypeFont& font, std::string_view text, std::uint32_t flags) {
  TextLayout layout;
  std::int32_t pen = 0;
  std::uint32_t previous = 0;
  bool first = true;
  for (std::size_t at = 0; at < text.size();) {
    const char32_t c = next_char(text, at);
    const std::uint32_t g = detail::glyph_of(font, c);
    // Declared inside the loop so that an uncached glyph lives until the end of this round.
    // Everything needed later is copied into LaidOutGlyph.
    std::shared_ptr<const CachedGlyph> keep;
    auto glyph = detail::load_cached(font, g, flags, keep);
    if (!glyph) return std::unexpected(std::move(glyph.error()));
    const CachedGlyph& gl = **glyph;
    // The limit is just under 32,768 pixels in 26.6. Widening to 64 bits first keeps abs defined
    // for the lowest 32-bit value. text_length refuses the same range.
    if (std::abs(std::int64_t{gl.advance_x}) > 0x1FFFFF) return std::unexpected(invalid_argument_error());
    // Kerning moves the pen before the glyph is placed, so pen_x below already includes it. Pairs
    // with glyph 0 on either side get none.
    if (!first && previous != 0 && g != 0) pen = add_sat(pen, detail::kerning_px(font, previous, g));
    LaidOutGlyph out{gl.box[0], gl.box[1], gl.box[2], gl.box[3], static_cast<std::int32_t>(g), pen, gl.advance};
    layout.glyphs.push_back(out);
    pen = add_sat(pen, gl.advance);
    // Keeps the farthest pen position, which differs from pen_end when an advance is negative:
    // advances of 640 and -128 end at 512 with an extent of 640.
    layout.pen_extent = std::max(layout.pen_extent, pen);
    previous = g;
    first = false;
  }
  layout.pen_end = pen;
  return layout;
}

namespace detail {

Extents layout_extents(const std::vector<LaidOutGlyph>& glyphs, std::int32_t pen_extent) {
  Extents e;
  for (const LaidOutGlyph& g : glyphs) {
    const std::int32_t p = px(g.pen_x);
    // Low edges round down and high edges round up, so partly covered pixels are inside. With the
    // pen at 640 (pixel 10), an x_min of -10 gives 9 and an x_max of 500 gives 18. The advance
    // counts as well, so a trailing space widens the box.
    e.x_hi = std::max({e.x_hi, p, px(add_sat(g.pen_x, g.advance)),
                       add_sat(p, static_cast<std::int32_t>((std::int64_t{g.x_max} + 63) >> 6))});
    e.x_lo = std::min(e.x_lo, add_sat(p, g.x_min >> 6));
    e.y_lo = std::min(e.y_lo, g.y_min >> 6);
    e.y_hi = std::max(e.y_hi, static_cast<std::int32_t>((std::int64_t{g.y_max} + 63) >> 6));
  }
  e.x_hi = std::max(e.x_hi, px(pen_extent));
  return e;
}

std::int32_t rounded_ascender(const TrueTypeFont& font) { return px(font.size_metrics.ascender); }
std::int32_t rounded_descender(const TrueTypeFont& font) { return px(font.size_metrics.descender); }

}  // namespace detail

CoreResult<IntBox> text_bbox(const TrueTypeFont& font, std::string_view text, std::uint32_t flags) {
  auto layout = layout_text_basic(font, text, flags);
  if (!layout) return std::unexpected(std::move(layout.error()));
  if (layout->glyphs.empty()) return IntBox{};
  const detail::Extents e = detail::layout_extents(layout->glyphs, layout->pen_extent);
  const std::int32_t a = detail::rounded_ascender(font);
  // Turns y-up extents around the baseline into y-down rows from the ascender line, swapping high
  // and low: ascender 15 with y from -3 to 12 gives rows 3 to 18.
  return IntBox{e.x_lo, add_sat(a, -e.y_hi), e.x_hi, add_sat(a, -e.y_lo)};
}

CoreResult<IntBox> text_bbox_limited(const TrueTypeFont& font, std::string_view text) {
  if (auto e = check_text_length(text)) return std::unexpected(std::move(*e));
  return text_bbox(font, text, 0);
}

CoreResult<FloatBox> resolve_anchor(const TrueTypeFont& font, IntBox b, const std::optional<std::string>& anchor,
                                    bool strict_anchor_length) {
  const auto f = [](std::int64_t v) { return static_cast<float>(v); };
  if (!anchor) return FloatBox{f(b.x0), f(b.y0), f(b.x1), f(b.y1)};
  const std::string& an = *anchor;
  // Length is counted in bytes. The strict option changes only the message for a wrong length; two
  // bytes with an unknown letter get the "bad anchor" text either way.
  if (an.size() != 2) {
    if (strict_anchor_length) return std::unexpected(CoreError::ValueError("anchor must be a 2 character string"));
    return std::unexpected(CoreError::ValueError("bad anchor specified: " + an));
  }
  const std::int64_t a = detail::rounded_ascender(font);
  const std::int64_t d = detail::rounded_descender(font);
  std::int64_t dx = 0, dy = 0;
  switch (an[0]) {
    case 'l': dx = 0; break;
    // Horizontal anchors shift by the box width and not by its position, so x0 stays as an offset.
    // Half of an odd width rounds up: width 7 moves left by 4, and so does width 8.
    case 'm': dx = -((std::int64_t{b.x1} - b.x0 + 1) / 2); break;
    case 'r': dx = -(std::int64_t{b.x1} - b.x0); break;
    default: return std::unexpected(CoreError::ValueError("bad anchor specified: " + an));
  }
  switch (an[1]) {
    case 'a': dy = 0; break;
    case 't': dy = -std::int64_t{b.y0}; break;
    // With ascender 15 and descender -4, 'm' shifts by -9, 's' by -15 and 'd' by -19. 't' and 'b'
    // instead use the box itself and bring its top or bottom edge to 0.
    case 'm': dy = -((a - d) / 2); break;
    case 's': dy = -a; break;
    case 'b': dy = -std::int64_t{b.y1}; break;
    case 'd': dy = d - a; break;
    default: return std::unexpected(CoreError::ValueError("bad anchor specified: " + an));
  }
  return FloatBox{f(b.x0 + dx), f(b.y0 + dy), f(b.x1 + dx), f(b.y1 + dy)};
}

CoreResult<FloatBox> TrueTypeFont::getbbox(std::string_view text, const TextOptions& o) const {
  if (o.is_plain_measure()) {
    auto b = text_bbox_limited(*this, text);
    if (!b) return std::unexpected(std::move(b.error()));
    return FloatBox{static_cast<float>(b->x0), static_cast<float>(b->y0), static_cast<float>(b->x1),
                    static_cast<float>(b->y1)};
  }
  if (auto e = check_text_length(text)) return std::unexpected(std::move(*e));
  // The length check comes first, so an overlong text reports its length even when complex layout
  // was also asked for.
  if (o.asks_complex_layout()) return std::unexpected(CoreError::UnsupportedComplexLayout());
  auto b = text_bbox(*this, text, o.load_flags());
  if (!b) return std::unexpected(std::move(b.error()));
  auto r = resolve_anchor(*this, *b, o.anchor, o.strict_anchor_length);
  if (!r) return std::unexpected(std::move(r.error()));
  const float w = o.stroke_width;
  // The stroke widens the box after anchoring, so the anchor refers to the unstroked text and the
  // result can begin at fractional pixels.
  return FloatBox{r->x0 - w, r->y0 - w, r->x1 + w, r->y1 + w};
}

CoreResult<FloatBox> TrueTypeFont::getbbox_bytes(std::string_view bytes, const TextOptions& o) const {
  // Each byte becomes one character, so for bytes the length limit is a limit on the byte count.
  return getbbox(latin1_to_string(bytes), o);
}

// ---------------------------------------------------------------------------
// Lengths

CoreResult<std::int32_t> text_length(const TrueTypeFont& font, std::string_view text, std::uint32_t flags) {
  std::int32_t total = 0;
  std::uint32_t previous = 0;
  bool first = true;
  for (std::size_t at = 0; at < text.size();) {
    const char32_t c = next_char(text, at);
    const std::uint32_t g = detail::glyph_of(font, c);
    const std::uint64_t key = (std::uint64_t{g} << 32) | flags;
    std::int32_t advance = 0;
    // A hit needs no range check, because only advances that passed it are stored. It also spares
    // loading the glyph. The sum uses advance_x, whereas the layout moves its pen by `advance`.
    if (auto it = font.caches.advance.find(key); it != font.caches.advance.end()) {
      advance = it->second;
    } else {
      std::shared_ptr<const CachedGlyph> keep;
      auto glyph = detail::load_cached(font, g, flags, keep);
      if (!glyph) return std::unexpected(std::move(glyph.error()));
      advance = (*glyph)->advance_x;
      if (std::abs(std::int64_t{advance}) > 0x1FFFFF) return std::unexpected(invalid_argument_error());
      if (font.caches.advance.size() < GlyphCaches::LIMIT) font.caches.advance.emplace(key, advance);
    }
    if (!first && previous != 0 && g != 0) total = add_sat(total, detail::kerning_px(font, previous, g));
    total = add_sat(total, advance);
    previous = g;
    first = false;
  }
  return total;
}

CoreResult<float> text_length_checked(const TrueTypeFont& font, std::string_view text) {
  if (auto e = check_text_length(text)) return std::unexpected(std::move(*e));
  auto n = text_length(font, text, 0);
  if (!n) return std::unexpected(std::move(n.error()));
  // Converts 26.6 to pixels without rounding: 800 gives 12.5.
  return static_cast<float>(*n) * (1.0f / 64.0f);
}

CoreResult<float> TrueTypeFont::getlength(std::string_view text, const TextOptions& o) const {
  if (o.is_plain_measure()) return text_length_checked(*this, text);
  if (auto e = check_text_length(text)) return std::unexpected(std::move(*e));
  if (o.asks_complex_layout()) return std::unexpected(CoreError::UnsupportedComplexLayout());
  // Only mode "1" changes how lengths are measured, with the same flags load_flags() gives for it.
  // Other modes, an anchor or a stroke width leave the plain length as it is.
  if (o.mode && *o.mode == "1") {
    std::uint32_t flags = load_flag::Monochrome;
    if (o.embedded_color && o.stroke_width == 0.0f) flags |= load_flag::Color;
    auto n = text_length(*this, text, flags);
    if (!n) return std::unexpected(std::move(n.error()));
    return static_cast<float>(*n) * (1.0f / 64.0f);
  }
  return text_length_checked(*this, text);
}

CoreResult<float> TrueTypeFont::getlength_bytes(std::string_view bytes, const TextOptions& o) const {
  // Only plain options take this shortcut. Empty bytes with a direction, features or a language
  // still go on to getlength and are refused there.
  if (bytes.empty() && o.is_plain_measure()) return 0.0f;
  return getlength(latin1_to_string(bytes), o);
}

}  // namespace mavrel::font::ttfont
