#include "fontengine/font/face_summary.hpp"

#include <algorithm>

#include "fontengine/api/load.hpp"
#include "fontengine/font/size_metrics.hpp"

namespace mavrel::fontengine {

bool FontFormat::eq(const FontFormat& other) const {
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

std::string_view font_format_name(const FaceCore& core) {
  switch (core.format.kind) {
    case FontFormat::Kind::Sfnt: {
      if (core.parsed_tables) {
        const auto& b = core.parsed_tables->font_bytes;
        const std::uint64_t at = core.parsed_tables->sfnt_offset;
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
  const bool default_instance = std::any_of(f.instances.begin(), f.instances.end(), [&](const FvarInstance& inst) {
    for (std::size_t i = 0; i < f.axes.size(); ++i) {
      const std::int32_t v = i < inst.coordinates.size() ? inst.coordinates[i] : f.axes[i].default_value;
      if (v != f.axes[i].default_value) return false;
    }
    return true;
  });
  const std::uint64_t n = f.instances.size() + (default_instance ? 0 : 1);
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
  s.max_advance_height = t.has_vertical ? std::int32_t{t.advance_height_max} : std::int32_t{s.height};
  s.units_per_em = t.units_per_em;
  s.num_glyphs = t.maxp.num_glyphs;
  const bool type1_family = core.format.kind == FontFormat::Kind::CidType1 ||
                            core.format.kind == FontFormat::Kind::Type1 || core.format.kind == FontFormat::Kind::Type42;
  if (type1_family && core.ps_font_info) {
    s.underline_position = core.ps_font_info->underline_position;
    s.underline_thickness = static_cast<std::int16_t>(core.ps_font_info->underline_thickness);
  } else if (t.post) {
    s.underline_position = static_cast<std::int16_t>(t.post->underline_position - t.post->underline_thickness / 2);
    s.underline_thickness = t.post->underline_thickness;
  }
  std::uint32_t style = named_instance_count(t) << 16;
  if (t.mac_style & 2) style |= 1;
  if (t.mac_style & 1) style |= 2;
  s.style_flags = style;
  s.fs_type = t.os2 ? t.os2->fsType : 0;
  return s;
}

}  // namespace mavrel::fontengine
