/*
 * Derives the descriptive values of an opened face from its format tag and parsed tables, without
 * changing the face. face_metrics is the collector: it takes the names, the format name and the
 * flag word first, as these work without parsed tables, and returns early when there are none,
 * leaving the numbers at 0. Otherwise it adds the design-unit metrics and packs the instance count
 * into the style word. Format equality stands apart from this path.
 */
#include "fontengine/font/face_summary.hpp"

#include <algorithm>

#include "fontengine/font/pfr.hpp"
#include "fontengine/font/size_metrics.hpp"
#include "fontengine/font/type1.hpp"

namespace mavrel::fontengine {

bool FontFormat::eq(const FontFormat& other) const {
  // Looser than the defaulted ==, which compares all fields: two Sfnt formats with bytes 0 and 1
  // are equal here but differ under ==.
  if (kind != other.kind) return false;
  switch (kind) {
    case Kind::CidType1:
    case Kind::Type1:
    case Kind::Type42:
      return byte == other.byte;
    case Kind::WindowsFnt:
      return fnt == other.fnt;
    default:
      return true;
  }
}

FaceFlags face_flags(const FaceTables& face) {
  using namespace face_flag;
  switch (face.format.kind) {
    case FontFormat::Kind::Bdf:
    case FontFormat::Kind::Pcf:
      return FixedSizes | Horizontal;
    case FontFormat::Kind::WindowsFnt: {
      FaceFlags f = FixedSizes | Horizontal;
      // A nonzero pixel_width marks a fixed-width font; with 0, an average width equal to the
      // maximum does too, so 8 and 8 is fixed and 6 and 8 is not.
      if (face.format.fnt && (face.format.fnt->pixel_width != 0 || face.format.fnt->avg_width == face.format.fnt->max_width)) {
        f |= FixedWidth;
      }
      return f;
    }
    case FontFormat::Kind::Pfr: {
      if (!face.pfr) return 0;
      FaceFlags f = Scalable | Kerning | (face.pfr->vertical ? Vertical : Horizontal);
      if (!face.pfr->proportional) f |= FixedWidth;
      if (face.pfr->kerning_pairs.empty()) f &= ~Kerning;
      return f;
    }
    case FontFormat::Kind::CidType1:
      return Scalable | Horizontal | Hinter | CidKeyed;
    case FontFormat::Kind::Type1: {
      FaceFlags f = Scalable | Horizontal | GlyphNames | Hinter;
      if (face.type1) {
        if (face.type1->mm) f |= MultipleMasters;
        if (face.type1->font_info.is_fixed_pitch) f |= FixedWidth;
      }
      if (face.parsed_tables && face.parsed_tables->variations_active) f |= Variation;
      return f;
    }
    case FontFormat::Kind::Type42: {
      FaceFlags f = Scalable | Horizontal | GlyphNames | Hinter;
      const bool fixed = (face.type1 && face.type1->font_info.is_fixed_pitch) ||
                         (face.parsed_tables && face.parsed_tables->post && face.parsed_tables->post->is_fixed_pitch);
      if (fixed) f |= FixedWidth;
      return f;
    }
    case FontFormat::Kind::Sfnt:
      break;
  }
  if (!face.parsed_tables) return 0;
  const ParsedTables& t = *face.parsed_tables;
  FaceFlags f = Scalable | Sfnt | Horizontal;
  if (t.sbit) {
    // This assignment replaces the word and so drops Scalable: a face with colour strikes is not
    // reported as scalable. It has to stay ahead of the steps that add flags.
    if (t.sbit->is_color) f = Color | Sfnt | Horizontal;
    if (!t.sbit->strikes.empty()) f |= FixedSizes;
  }
  if (t.sbix) {
    // The mask keeps the bits below 0x4000 and Scalable is removed: 0x19 (Scalable, Sfnt,
    // Horizontal) becomes 0x4018 with Color. Outlines are then reported through Sbix instead of
    // Scalable.
    f = (f & 0x3FFF & ~Scalable) | Color;
    if (!t.glyf_bytes.empty() || t.cff || t.cff2) f |= Sbix;
    if (t.sbix->flags & 2) f |= SbixOverlay;
    if (!t.sbix->strikes.empty()) f |= FixedSizes;
  }
  if (t.post && t.post->is_fixed_pitch) f |= FixedWidth;
  // A CFF font that is not CID-keyed names its own glyphs. Others depend on post, where versions
  // 1.0, 2.0 and 2.5 carry names and 3.0 does not.
  if (t.cff && !t.cff->cid) {
    f |= GlyphNames;
  } else if (t.post && (t.post->version == 0x10000 || t.post->version == 0x20000 || t.post->version == 0x25000)) {
    f |= GlyphNames;
  }
  if (t.has_vertical && t.vmtx) f |= Vertical;
  if (t.kern && !t.kern->pairs.empty()) f |= Kerning;
  if (t.fvar && !t.fvar->axes.empty()) f |= MultipleMasters;
  if (t.variations_active) f |= Variation;
  if (t.svg) f |= Svg;
  const auto& b = t.font_bytes;
  // This looks at the first four bytes of the whole file. A collection starts with "ttcf" there,
  // so for its faces the glyf entry in the directory decides.
  const bool truetype_tag = b.size() >= 4 && b[0] == 0 && b[1] == 1 && b[2] == 0 && b[3] == 0;
  const bool glyf_record = std::any_of(t.directory.begin(), t.directory.end(),
                                       [](const TableRecord& r) { return r.tag == make_tag("glyf"); });
  if (truetype_tag || glyf_record) f |= Hinter;
  return f;
}

std::string_view font_format_name(const FaceCore& core) {
  switch (core.format.kind) {
    case FontFormat::Kind::Sfnt: {
      if (core.parsed_tables) {
        const auto& b = core.parsed_tables->font_bytes;
        const std::uint64_t at = core.parsed_tables->sfnt_offset;
        // The offset is checked against the size before the subtraction, which is unsigned and
        // would wrap. Using sfnt_offset lets a collection face be judged by its own offset table.
        if (at <= b.size() && b.size() - at >= 4 && b[at] == 'O' && b[at + 1] == 'T' && b[at + 2] == 'T' &&
            b[at + 3] == 'O') {
          return "CFF";
        }
      }
      return "TrueType";
    }
    case FontFormat::Kind::Bdf: return "BDF";
    case FontFormat::Kind::Pcf: return "PCF";
    case FontFormat::Kind::Pfr: return "PFR";
    case FontFormat::Kind::CidType1: return "CID Type 1";
    case FontFormat::Kind::Type1: return "Type 1";
    case FontFormat::Kind::Type42: return "Type 42";
    case FontFormat::Kind::WindowsFnt: return "Windows FNT";
  }
  return "TrueType";
}

std::uint32_t named_instance_count(const ParsedTables& t) {
  if (!t.fvar) return 0;
  const FvarTable& f = *t.fvar;
  // A coordinate the instance lacks counts as the axis default. With one axis defaulting to 400,
  // instances at 400 and 700 count as 2, while 300 and 700 count as 3 because the default is
  // added.
  const bool default_instance = std::any_of(f.instances.begin(), f.instances.end(), [&](const FvarInstance& inst) {
    for (std::size_t i = 0; i < f.axes.size(); ++i) {
      const std::int32_t v = i < inst.coordinates.size() ? inst.coordinates[i] : f.axes[i].default_value;
      if (v != f.axes[i].default_value) return false;
    }
    return true;
  });
  const std::uint64_t n = f.instances.size() + (default_instance ? 0 : 1);
  // The cap keeps the count within the upper 16 bits of the style word that face_metrics builds.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 65535));
}

FaceSummary face_metrics(const FaceCore& core) {
  FaceSummary s;
  s.family_name = core.family_name;
  s.style_name = core.style_name;
  s.format_name = font_format_name(core);
  s.face_flags = face_flags(core);
  if (!core.parsed_tables) return s;
  const ParsedTables& t = *core.parsed_tables;
  s.postscript_name = t.names->postscript_name;
  s.num_faces = t.num_faces;
  s.face_index = t.face_index_arg;
  s.bbox = {t.x_min, t.y_min, t.x_max, t.y_max};
  s.max_advance_width = t.hhea.advance_width_max;
  const DesignLineMetrics d = design_line_metrics(t);
  s.ascender = static_cast<std::int16_t>(d.ascender);
  s.descender = static_cast<std::int16_t>(d.descender);
  s.height = static_cast<std::int16_t>(d.height);
  // Without vertical metrics the line height stands in, so s.height must be set before this.
  s.max_advance_height = t.has_vertical ? std::int32_t{t.advance_height_max} : std::int32_t{s.height};
  s.units_per_em = t.units_per_em;
  s.num_glyphs = t.maxp.num_glyphs;
  const bool type1_family = core.format.kind == FontFormat::Kind::CidType1 ||
                            core.format.kind == FontFormat::Kind::Type1 || core.format.kind == FontFormat::Kind::Type42;
  if (type1_family && core.ps_font_info) {
    s.underline_position = core.ps_font_info->underline_position;
    s.underline_thickness = static_cast<std::int16_t>(core.ps_font_info->underline_thickness);
  } else if (t.post) {
    // The post position is the top of the underline; half the thickness moves it to the centre, so
    // -100 with thickness 50 gives -125. The PostScript value above is used as it is.
    s.underline_position = static_cast<std::int16_t>(t.post->underline_position - t.post->underline_thickness / 2);
    s.underline_thickness = t.post->underline_thickness;
  }
  // The two low bits trade places: mac_style has bold in bit 0 and italic in bit 1, the style word
  // the reverse. Three instances and a bold face give 0x30002.
  std::uint32_t style = named_instance_count(t) << 16;
  if (t.mac_style & 2) style |= 1;
  if (t.mac_style & 1) style |= 2;
  s.style_flags = style;
  s.fs_type = t.os2 ? t.os2->fsType : 0;
  return s;
}

}  // namespace mavrel::fontengine
