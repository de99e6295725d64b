/*
 * Takes a glyph request to a stored result. load_glyph_by_handle checks the active size, then the
 * index, maps the flags, builds the transform, refreshes the auto-hinter globals shared through
 * the face core and calls load_glyph. store_loaded_glyph spreads the LoadedGlyph over the slot's
 * flat fields and moves the whole result in last. The globals are derived data:
 * refresh_autohint_globals rebuilds them only when the face's packed style words differ from the
 * words they were built from.
 */
#include "fontengine/handles/glyph_slot.hpp"

#include <algorithm>
#include <cstring>

#include "fontengine/autohint/globals.hpp"
#include "fontengine/autohint/style_coverage.hpp"

namespace mavrel::fontengine {
namespace {

std::uint32_t format_tag(GlyphFormat f) {
  switch (f) {
    case GlyphFormat::None: return glyph_format_tag::None;
    case GlyphFormat::Outline: return glyph_format_tag::Outline;
    case GlyphFormat::Composite: return glyph_format_tag::Composite;
    case GlyphFormat::Bitmap: return glyph_format_tag::Bitmap;
    case GlyphFormat::Svg: return glyph_format_tag::Svg;
  }
  return glyph_format_tag::None;
}

std::uint32_t public_pixel_mode(PixelMode mode) {
  // The two numberings differ by more than an offset: 0 becomes 2 (gray) and 1 stays 1 (mono),
  // while 2 to 6 become 3 to 7. A value past the table is reported as gray.
  static constexpr std::uint32_t kModes[7] = {2, 1, 3, 4, 5, 6, 7};
  const auto m = static_cast<std::size_t>(mode);
  return m < 7 ? kModes[m] : 2;
}

bool same_styles(const std::vector<std::uint16_t>& a, const std::vector<std::uint16_t>& b) {
  // Sizes are compared first because memcmp reads a.size() elements from both sides. Empty vectors
  // skip memcmp, since their data() may be null.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(std::uint16_t)) == 0);
}

}  // namespace

// Closes the gaps between style ids: the ranges land on consecutive indices 0 to 57, so id 45
// gives 45 - 39 + 21 = 27. Ids 58, 59 and 57 give 30, 31 and 32, in that order, and an id outside
// the ranges, such as 13 or 86, gives 58.
std::uint8_t autohint_style_of_id(std::uint16_t id) {
  if (id <= 12) return static_cast<std::uint8_t>(id);
  if (id >= 22 && id <= 29) return static_cast<std::uint8_t>(id - 22 + 13);
  if (id >= 39 && id <= 47) return static_cast<std::uint8_t>(id - 39 + 21);
  if (id == 57) return 32;
  if (id == 58) return 30;
  if (id == 59) return 31;
  if (id >= 60 && id <= 65) return static_cast<std::uint8_t>(id - 60 + 33);
  if (id >= 67 && id <= 85) return static_cast<std::uint8_t>(id - 67 + 39);
  return 58;
}

void refresh_autohint_globals(AutohintGlobals& g, const std::shared_ptr<const std::vector<std::uint16_t>>& styles,
                              std::int32_t hinting_option) {
  static const std::vector<std::uint16_t> kNone;
  const std::vector<std::uint16_t>& s = styles ? *styles : kNone;
  const bool unchanged =
      g.coverage_source && g.coverage && (g.coverage_source == styles || same_styles(*g.coverage_source, s));
  if (!unchanged) {
    AutohintCellWrite replace(g.coverage_borrow);
    // A null list is stored as an empty one, so the next call with null finds equal contents
    // instead of rebuilding.
    g.coverage_source = styles ? styles : std::make_shared<const std::vector<std::uint16_t>>();
    auto c = std::make_shared<StyleCoverage>();
    // The globals' glyph count sets the array size, not the style list: glyphs past the list's end
    // keep style 58 and cleared flags, and surplus list entries are ignored.
    const std::size_t n = g.glyph_count;
    c->styles.assign(n, 58);
    c->non_base.assign(n, 0);
    c->digit.assign(n, 0);
    for (std::size_t i = 0; i < std::min(n, s.size()); ++i) {
      // The low 13 bits hold the style id, bit 14 the non-base flag and bit 15 the digit flag; bit
      // 13 is not read here. So 0xC016 gives id 22, hence index 13, with both flags set.
      const std::uint16_t v = s[i];
      c->styles[i] = autohint_style_of_id(static_cast<std::uint16_t>(v & 0x1FFF));
      c->non_base[i] = static_cast<std::uint8_t>((v >> 14) & 1);
      c->digit[i] = static_cast<std::uint8_t>((v >> 15) & 1);
    }
    g.coverage = std::move(c);
  } else if (g.coverage_source != styles && styles) {
    g.coverage_source = styles;  // the same bytes: later loads compare by identity
  }
  if (g.hinting_option != hinting_option) g.hinting_option = hinting_option;
}

FaceResult<GlyphSlot> load_glyph_by_handle(FontFace& face, std::uint32_t glyph_index, PublicLoadFlags load_flags) {
  {
    auto list = face.sizes.borrow();
    // A set, non-zero handle is not enough: it must also match a size in the list.
    const bool active = list->active && *list->active != 0 &&
                        std::any_of(list->sizes.begin(), list->sizes.end(),
                                    [&](const FaceSize& s) { return s.handle() == *list->active; });
    if (!active) return std::unexpected(face_code::InvalidSizeHandle);
  }
  // Must come before the narrowing below: 0x10000 cast to 16 bits would be 0 and pass the glyph
  // count check.
  if (glyph_index >= 0x10000) return std::unexpected(face_code::InvalidArgument);
  auto core = face.core.borrow();
  if (!core->parsed_tables) return std::unexpected(face_code::InvalidArgument);
  const ParsedTables& t = *core->parsed_tables;
  const auto glyph = static_cast<std::uint16_t>(glyph_index);
  if (glyph >= t.maxp.num_glyphs) return std::unexpected(face_code::InvalidArgument);

  if (t.sbix) {
    const std::uint16_t ppem = face.size_info.y_ppem;
    const bool strike = std::any_of(t.sbix->strikes.begin(), t.sbix->strikes.end(),
                                    [&](const SbixStrike& s) { return s.ppem == ppem; });
    if (strike) {
      // Reached only when a strike's ppem equals the current vertical ppem. The answer is an error
      // value in every case: MissingEmbeddedBitmap lets the load go on below, while another kind
      // ends it.
      FontError answer = load_sbix_glyph(*t.sbix, glyph, t.maxp.num_glyphs, ppem);
      if (answer.kind() != FontErrorKind::MissingEmbeddedBitmap) return std::unexpected(error_code(std::move(answer)));
    }
  }

  const auto internal = internal_load_flags(load_flags);
  if (!internal) return std::unexpected(internal.error());

  GlyphTransform transform;
  const bool identity = face.transform == std::array<std::int32_t, 4>{0x10000, 0, 0, 0x10000} &&
                        face.delta == std::array<std::int32_t, 2>{0, 0};
  if (!(load_flags & public_load_flag::IgnoreTransform) && !identity) {
    transform.present = 1;
    transform.xx = face.transform[0];
    transform.xy = face.transform[1];
    transform.yx = face.transform[2];
    transform.yy = face.transform[3];
    transform.dx = face.delta[0];
    transform.dy = face.delta[1];
  }

  // Runs before load_glyph so that the shared globals already carry this face's styles and hinting
  // option when the glyph is loaded.
  if (core->shared_state) refresh_autohint_globals(*core->shared_state, face.glyph_styles, face.hinting_option);

  // Glyph loading changes nothing of the face's state: it only makes the
  // core's rasterizer pool on its first render.
  auto loaded = load_glyph(const_cast<FaceCore&>(*core), glyph_index, *internal, transform);
  if (!loaded) return std::unexpected(error_code(std::move(loaded.error())));
  return store_loaded_glyph(face, std::move(*loaded), *internal);
}

GlyphSlot store_loaded_glyph(const FontFace& face, LoadedGlyph loaded, std::uint32_t internal_flags) {
  GlyphSlot slot;
  slot.format = format_tag(loaded.format);
  if (loaded.bitmap) {
    const GlyphBitmap& b = *loaded.bitmap;
    slot.bitmap_rows = static_cast<std::uint32_t>(b.rows);
    slot.bitmap_width = static_cast<std::uint32_t>(b.width);
    slot.bitmap_pitch = b.pitch;
    slot.num_grays = b.num_grays;
    slot.bitmap_buffer = b.buffer;
    slot.pixel_mode = public_pixel_mode(b.pixel_mode);
    slot.owns_bitmap = slot.format == glyph_format_tag::Bitmap;
  }
  if (loaded.format != GlyphFormat::Composite) {
    for (std::size_t i = 0; i < 4; ++i) {
      slot.extra_metrics[i] = loaded.cbox[i];
      slot.extra_metrics[4 + i] = loaded.bbox[i];
    }
  }
  if (loaded.outline) {
    const FontOutline& o = *loaded.outline;
    slot.points.reserve(o.points.size());
    for (const OutlinePoint& p : o.points) slot.points.push_back({p.x, p.y});
    // Without tag bytes in the outline, the point kinds are used, one for each point.
    if (!o.tags.empty()) {
      slot.tags = o.tags;
    } else {
      slot.tags.reserve(o.points.size());
      for (const OutlinePoint& p : o.points) slot.tags.push_back(p.kind);
    }
    slot.contours.reserve(o.contours.size());
    for (std::int16_t e : o.contours) slot.contours.push_back(static_cast<std::uint16_t>(e));
    slot.outline_flags = static_cast<std::uint32_t>(o.flags);
  }
  if (loaded.svg) {
    const SvgDocument& d = *loaded.svg;
    slot.svg_document = d.document;
    slot.svg_transform = d.matrix;
    slot.svg_delta = d.delta;
    slot.svg_size_metrics = d.size_metrics;
    slot.svg_units_per_em = d.units_per_em;
    slot.svg_start_glyph = d.start_glyph;
    slot.svg_end_glyph = d.end_glyph;
  }
  slot.core_copy = face.core_snapshot();
  slot.glyph_cache_ref = slot.core_copy->glyph_cache;
  slot.settings = face.settings;
  for (std::size_t i = 0; i < 8; ++i) slot.metrics[i] = loaded.metrics[i];
  slot.metrics[8] = loaded.advance[0];
  slot.metrics[9] = loaded.advance[1];
  slot.bitmap_offset = {loaded.bitmap_left, loaded.bitmap_top};
  slot.element_count = static_cast<std::uint32_t>(std::min<std::size_t>(loaded.subglyphs.size(), 0xFFFFFFFFu));
  slot.glyph_index = loaded.glyph_index;
  slot.glyph_flag = loaded.rendered;
  slot.load_flags = internal_flags;
  // Must stay last: the fields above are read from `loaded`, and the move may leave it empty.
  slot.loaded = std::move(loaded);
  return slot;
}

}  // namespace mavrel::fontengine
