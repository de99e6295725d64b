/*
 * Turns a size request into SizeMetrics and installs them in the face. request_size hands a
 * Windows FNT face to its own matcher; for other faces it picks the design distance that the
 * request measures, derives scales and pixels per EM from it, and takes the line metrics from an
 * exactly matching colour strike or from compute_size_metrics. Both paths return their errors
 * before install_size, the one function here that writes to the face, so a refused request leaves
 * the old size in force. A reset goes through the same function with zero metrics.
 */
#include "fontengine/font/size_request.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "fontengine/font/sfnt_face.hpp"
#include "fontengine/font/size_metrics.hpp"
#include "fontengine/fixed/fixed.hpp"

namespace mavrel::fontengine {
namespace {

bool fits_i32(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

// Negates in unsigned arithmetic, so the lowest 64-bit value has a magnitude too, where -v would
// overflow.
std::uint64_t magnitude(std::int64_t v) {
  return v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

// v · dpi / 72 rounded (v unchanged for dpi 0); nothing on overflow.
std::optional<std::int64_t> scale_res(std::int64_t v, std::uint32_t dpi) {
  if (dpi == 0) return v;
  std::int64_t p = 0, s = 0;
  if (__builtin_mul_overflow(v, static_cast<std::int64_t>(dpi), &p) || __builtin_add_overflow(p, 36, &s)) {
    return std::nullopt;
  }
  // The 36 added above is half the divisor. 12 points (768) at 96 dpi give (73728 + 36) / 72 =
  // 1024, which is 16 pixels.
  return s / 72;
}

// (|a| · b + c / 2) / c with the sign of a, in unsigned 64-bit; a scale
// keeps the low 32 bits of its quotient.
std::int64_t scaled_quotient(std::int64_t a, std::uint64_t b, std::uint64_t c, bool scale = false) {
  // The callers check c for zero first. A 16 pixel em (1024) over 1000 units gives (1024 x 65536 +
  // 500) / 1000 = 67109, a 16.16 scale of about 1.024.
  std::uint64_t q = (magnitude(a) * b + c / 2) / c;
  if (scale) q &= 0xFFFFFFFFu;
  const auto v = static_cast<std::int64_t>(q);
  return a < 0 ? -v : v;
}

// EmSquare scales are not range-checked and can lie outside signed 32 bits; the cast through
// unsigned keeps their low 32 bits.
std::int32_t low32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

bool has_outlines(const ParsedTables& t) { return !t.glyf_bytes.empty() || t.cff || t.cff2; }

// Size and metrics are written before the hinter state is rebuilt, so the tables handed to the new
// state already carry the new size. Parsed tables may be absent here, since the FNT path does not
// ask for them.
void install_size(FaceCore& core, const SizeMetrics& m) {
  core.size_metrics = m;
  core.size = static_cast<float>(m.y_ppem);
  if (core.parsed_tables) {
    core.parsed_tables->size = core.size;
    apply_size_to_scaler(*core.parsed_tables, m);
  }
  core.shared_state = new_face_shared_state(core.parsed_tables, core.italic);
  core.hinter_cells = new_face_state_cells();
}

// Nothing is scaled here: the font has one bitmap size, and the request must hit it in whole
// pixels. Only the requested height decides the match; the width is merely recorded.
SizeStatus request_fnt_size(FaceCore& core, const FntHeader& h, const SizeRequest& r) {
  const std::int64_t res = h.vertical_resolution == 0 ? 72 : h.vertical_resolution;
  // 10 points at 96 dpi give (61440 + 32) / 72 = 853, rounded to 832, or 13 pixels. The smaller of
  // this and the pixel height then serves as the em size.
  const std::int64_t nominal = round64(((res * h.points * 64) + 32) / 72);
  const std::int64_t pixel = std::int64_t{h.pixel_height} * 64;
  const std::int64_t size = std::min(nominal, pixel);
  const auto hh = scale_res(r.height, r.y_resolution);
  if (r.kind == SizeRequestKind::BoundingBox || r.kind == SizeRequestKind::MaxAdvanceCell ||
      r.kind == SizeRequestKind::DirectScales) {
    return SizeStatus::Unimplemented;
  }
  if (!hh) return SizeStatus::InvalidPixelSize;
  const std::int64_t px = (*hh + 32) >> 6;
  // An em-square request is compared with the em size, an ascender/descender request with the full
  // pixel height.
  if (r.kind == SizeRequestKind::EmSquare ? px != (size >> 6) : px != h.pixel_height) {
    return SizeStatus::InvalidPixelSize;
  }
  std::int64_t points = std::int64_t{h.points} * 64;
  // When the pixel height is the smaller one, the points are worked back from it. 4608 is 64 x 72,
  // so 16 pixels at 96 dpi give (73728 + 48) / 96 = 768, which is 12 points.
  if (nominal > pixel) points = (std::int64_t{h.pixel_height} * 4608 + res / 2) / res;
  SizeMetrics m;
  m.x_scale = m.y_scale = 0x10000;
  m.ascender = h.ascent * 64;
  // The part of the cell below the baseline, as a negative number: ascent 13 in a cell of 16 gives
  // -3 pixels, stored as -192.
  m.descender = (std::int32_t{h.ascent} - h.pixel_height) * 64;
  m.height = static_cast<std::uint16_t>(h.pixel_height + h.external_leading) * 64;
  m.max_advance = h.max_width * 64;
  m.x_resolution = r.x_resolution == 0 ? 72 : r.x_resolution;
  m.y_resolution = r.y_resolution == 0 ? 72 : r.y_resolution;
  m.char_width = fits_i32(r.width) ? static_cast<std::int32_t>(r.width) : static_cast<std::int32_t>(points);
  m.char_height = fits_i32(r.height) ? static_cast<std::int32_t>(r.height) : static_cast<std::int32_t>(points);
  const std::int64_t hres = h.horizontal_resolution == 0 ? 72 : h.horizontal_resolution;
  m.x_ppem = static_cast<std::uint16_t>(std::min<std::int64_t>((((points * hres) + 36) / 72 + 32) >> 6, 0xFFFF));
  m.y_ppem = static_cast<std::uint16_t>(std::min<std::int64_t>(size >> 6, 0xFFFF));
  install_size(core, m);
  return SizeStatus::Ok;
}

}  // namespace

std::uint32_t size_status_code(SizeStatus status) {
  switch (status) {
    case SizeStatus::DivisionByZero: return 133;
    case SizeStatus::InvalidPixelSize: return 23;
    case SizeStatus::InvalidPpem: return 151;
    case SizeStatus::Unimplemented: return 7;
    case SizeStatus::Ok: return 0;
  }
  return 0;
}

// A positive descender is flipped when min_after_bl is negative, which shows that the strike does
// reach below the baseline. When both values are 0, the glyph extents stand in for them, and when
// those are 0 too, the vertical ppem becomes the ascender.
StrikeLine strike_line_metrics(const SbitStrike& s) {
  std::int32_t asc = s.ascender, desc = s.descender;
  if (desc > 0) {
    if (s.min_after_bl < 0) desc = -desc;
  } else if (asc == 0 && desc == 0) {
    asc = s.max_before_bl;
    desc = s.min_after_bl;
    if (asc == 0 && desc == 0) asc = s.ppem_y;
  }
  return {asc, desc};
}

StrikeMetrics find_bitmap_strike(const std::vector<SbitStrike>& strikes, std::uint16_t x_ppem, std::uint16_t y_ppem) {
  StrikeMetrics out;
  for (const SbitStrike& s : strikes) {
    if (s.ppem_x != x_ppem || s.ppem_y != y_ppem) continue;
    const StrikeLine line = strike_line_metrics(s);
    out.found = true;
    out.ascender = line.ascender * 64;
    if (line.ascender != line.descender) {
      out.descender = line.descender * 64;
      out.pixel_height = static_cast<std::uint16_t>(line.ascender - line.descender);
    } else {
      // Equal ascender and descender would give a line of no height, so the ppem is used as height
      // and the descender is placed that far below the ascender.
      out.descender = (line.ascender - s.ppem_y) * 64;
      out.pixel_height = s.ppem_y;
    }
    out.max_advance =
        (std::int32_t{static_cast<std::int8_t>(s.width_max)} + s.min_origin_sb + s.min_advance_sb) * 64;
    out.x_ppem = s.ppem_x;
    out.y_ppem = s.ppem_y;
    return out;
  }
  return out;
}

SizeStatus request_size(FaceCore& core, const SizeRequest& r) {
  if (core.format.kind == FontFormat::Kind::WindowsFnt && core.format.fnt) {
    return request_fnt_size(core, *core.format.fnt, r);
  }
  if (!core.parsed_tables) return SizeStatus::InvalidPixelSize;
  const ParsedTables& t = *core.parsed_tables;
  const std::int64_t units = t.units_per_em;

  std::int64_t big_h = 0, big_v = 0;
  switch (r.kind) {
    case SizeRequestKind::EmSquare:
      big_h = big_v = units;
      break;
    case SizeRequestKind::AscenderDescender:
      big_h = big_v = std::int64_t{t.hhea.ascender} - t.hhea.descender;
      break;
    case SizeRequestKind::BoundingBox:
      big_h = std::int64_t{t.x_max} - t.x_min;
      big_v = std::int64_t{t.y_max} - t.y_min;
      break;
    case SizeRequestKind::MaxAdvanceCell:
      big_h = t.hhea.advance_width_max;
      big_v = std::int64_t{t.hhea.ascender} - t.hhea.descender;
      break;
    case SizeRequestKind::DirectScales:
      break;
  }
  // Magnitudes keep the divisors positive, so a reversed box or an ascender below the descender
  // does not change the sign of a scale.
  const std::uint64_t abs_h = magnitude(big_h), abs_v = magnitude(big_v);

  std::int64_t x_scale = 0, y_scale = 0, w = 0, h = 0;
  if (r.kind == SizeRequestKind::DirectScales) {
    x_scale = r.width;
    y_scale = r.height;
    // A zero scale takes the value of the other one; with both 0 the size is 0.
    if (r.width == 0) {
      x_scale = y_scale = r.height;
    } else if (r.height == 0) {
      x_scale = y_scale = r.width;
    }
  } else {
    const auto ws = scale_res(r.width, r.x_resolution), hs = scale_res(r.height, r.y_resolution);
    if (!ws || !hs) return SizeStatus::InvalidPixelSize;
    w = *ws;
    h = *hs;
    // With only a width given, it sets both scales, and the height follows in the proportion of
    // the two design distances.
    if (r.height == 0 && r.width != 0) {
      if (abs_h == 0) return SizeStatus::DivisionByZero;
      if (!fits_i32(w)) return SizeStatus::InvalidPixelSize;
      x_scale = y_scale = scaled_quotient(w, 65536, abs_h, true);
      h = scaled_quotient(w, abs_v, abs_h);
    } else {
      if (abs_v == 0) return SizeStatus::DivisionByZero;
      if (!fits_i32(h)) return SizeStatus::InvalidPixelSize;
      y_scale = scaled_quotient(h, 65536, abs_v, true);
      if (r.width != 0) {
        if (abs_h == 0) return SizeStatus::DivisionByZero;
        if (!fits_i32(w)) return SizeStatus::InvalidPixelSize;
        x_scale = scaled_quotient(w, 65536, abs_h, true);
      } else {
        x_scale = y_scale;
        w = scaled_quotient(h, abs_h, abs_v);
        // Here both dimensions are 0. The sizes stay 0, but a zero horizontal distance is still
        // reported as a division by zero.
        if (r.height == 0) {
          if (abs_h == 0) return SizeStatus::DivisionByZero;
          h = scaled_quotient(w, abs_v, abs_h);
        }
      }
    }
    // The smaller scale is used both ways, so the cell fits the requested width and height without
    // distortion.
    if (r.kind == SizeRequestKind::MaxAdvanceCell) x_scale = y_scale = std::min(x_scale, y_scale);
  }
  // For EmSquare, w and h are already the size of the em. The other kinds measured something else,
  // so the em size is found from the scales: 67109 over 1000 units gives 1024, or 16 pixels.
  if (r.kind != SizeRequestKind::EmSquare) {
    if (!fits_i32(x_scale) || !fits_i32(y_scale)) return SizeStatus::InvalidPixelSize;
    w = mul_fix(x_scale, units);
    h = mul_fix(y_scale, units);
  }
  const std::int64_t x_ppem = (w + 32) >> 6, y_ppem = (h + 32) >> 6;
  if (x_ppem < 0 || x_ppem > 0xFFFF || y_ppem < 0 || y_ppem > 0xFFFF) return SizeStatus::InvalidPixelSize;
  // An outline face may round to 0 pixels per EM; a face without outlines may not.
  if (!has_outlines(t) && (x_ppem == 0 || y_ppem == 0)) return SizeStatus::InvalidPpem;

  SizeMetrics m;
  m.x_ppem = static_cast<std::uint16_t>(x_ppem);
  m.y_ppem = static_cast<std::uint16_t>(y_ppem);
  // A colour strike has a fixed pixel size, so only an exact ppem match will do. The scales then
  // follow the strike and not the request: 109 ppem over 2048 units give 109 x 64 x 65536 / 2048 =
  // 223232.
  if (t.sbit && t.sbit->is_color && !t.sbit->strikes.empty()) {
    const StrikeMetrics s = find_bitmap_strike(t.sbit->strikes, m.x_ppem, m.y_ppem);
    if (!s.found) return SizeStatus::InvalidPixelSize;
    const auto ppem_scale = [units](std::int64_t ppem) {
      return units == 0 ? 0x7FFFFFFF : static_cast<std::int32_t>((ppem * 64 * 65536 + units / 2) / units);
    };
    m.x_scale = ppem_scale(m.x_ppem);
    m.y_scale = ppem_scale(m.y_ppem);
    m.ascender = s.ascender;
    m.descender = s.descender;
    m.max_advance = s.max_advance;
    m.height = std::int32_t{s.pixel_height} * 64;
    m.x_resolution = m.y_resolution = 72;
    // At 72 dpi a point is a pixel, so the recorded character size is the strike's own ppem.
    m.char_width = std::int32_t{m.x_ppem} * 64;
    m.char_height = std::int32_t{m.y_ppem} * 64;
  } else {
    m.x_scale = low32(x_scale);
    m.y_scale = low32(y_scale);
    m.x_resolution = r.x_resolution == 0 ? 72 : r.x_resolution;
    m.y_resolution = r.y_resolution == 0 ? 72 : r.y_resolution;
    m.char_width = fits_i32(r.width) ? static_cast<std::int32_t>(r.width) : 0;
    m.char_height = fits_i32(r.height) ? static_cast<std::int32_t>(r.height) : 0;
    compute_size_metrics(m, t);
  }
  install_size(core, m);
  return SizeStatus::Ok;
}

void reset_face_size_state(FaceCore& core) { install_size(core, SizeMetrics{}); }

}  // namespace mavrel::fontengine
