/*
 * Turns the bytes of an sfnt font into a filled FaceTables and works out metrics and scales for a
 * requested size. assemble_sfnt_face reads the tables in order of dependency, since later parsers
 * need the glyph count from maxp and the axis count from fvar. The result becomes one shared
 * ParsedTables. The size functions read its units per em and bitmap strikes to make a SizeMetrics,
 * and apply_size_to_scaler writes the scales back into it, so metrics must be computed before they
 * are applied.
 */
#include "fontengine/font/sfnt_face.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "fontengine/font/size_metrics.hpp"
#include "fontengine/tt/cff.hpp"
#include "fontengine/tt/head.hpp"
#include "support/checked.hpp"

namespace mavrel::fontengine {
namespace {

std::vector<std::uint8_t> copy_bytes(Bytes b) { return std::vector<std::uint8_t>(b.begin(), b.end()); }

std::int32_t saturate_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

// (ppem x 64 x 65536 + upem / 2) / upem, 0x7FFFFFFF when upem is 0.
std::int32_t ppem_scale(std::uint64_t ppem, std::uint16_t upem) {
  // The result is a 16.16 factor from font units to 26.6 pixels. For 16 ppem and 2048 units it is
  // 0x8000, which takes 2048 units to 1024, or 16 pixels.
  if (upem == 0) return 0x7FFFFFFF;
  return saturate_i32(static_cast<std::int64_t>((ppem * 64 * 65536 + upem / 2) / upem));
}

bool is_colour_strike_face(const ParsedTables& t) { return t.sbit && t.sbit->is_color && !t.sbit->strikes.empty(); }

// Needs t.sbit to be set; both callers test is_colour_strike_face first. Both ppem values must
// match exactly, and the first such strike wins.
const SbitStrike* matching_strike(const ParsedTables& t, std::uint32_t ppem_x, std::uint32_t ppem_y) {
  for (const SbitStrike& s : t.sbit->strikes) {
    if (s.ppem_x == ppem_x && s.ppem_y == ppem_y) return &s;
  }
  return nullptr;
}

// Builds metrics from the strike's own whole-pixel values, falling back step by step when they are
// zero. Ascender 12 and descender -4 give a height of 16, stored in 26.6 as 768, -256 and 1024.
SizeMetrics strike_metrics(const ParsedTables& t, const SbitStrike& s, std::uint32_t ppem_x, std::uint32_t ppem_y) {
  std::int32_t a = s.ascender;
  std::int32_t d = s.descender;
  // The height below is a - d, which needs a descender below the baseline to be negative. A
  // descender of 3 with min_after_bl -3 becomes -3.
  if (d > 0 && s.min_after_bl < 0) d = -d;
  if (a == 0 && d == 0) {
    a = s.max_before_bl;
    d = s.min_after_bl;
    if (a == 0 && d == 0) {
      a = static_cast<std::int32_t>(ppem_y);
      d = 0;
    }
  }
  std::int32_t height = a - d;
  // Equal values would give a height of zero, so the ppem is used and the descender moved to fit:
  // a = d = 5 at 16 ppem gives height 16 and descender -11.
  if (a == d) {
    height = static_cast<std::int32_t>(ppem_y);
    d = a - static_cast<std::int32_t>(ppem_y);
  }
  SizeMetrics m;
  m.ascender = a * 64;
  m.descender = d * 64;
  m.height = height * 64;
  m.max_advance = (std::int32_t{s.min_origin_sb} + s.width_max + s.min_advance_sb) * 64;
  m.x_scale = ppem_scale(ppem_x, t.units_per_em);
  m.y_scale = ppem_scale(ppem_y, t.units_per_em);
  m.x_resolution = m.y_resolution = 72;
  m.char_width = static_cast<std::int32_t>(ppem_x * 64);
  m.char_height = static_cast<std::int32_t>(ppem_y * 64);
  m.x_ppem = static_cast<std::uint16_t>(ppem_x);
  m.y_ppem = static_cast<std::uint16_t>(ppem_y);
  return m;
}

FontResult<HeadTable> read_head(const TableDirectory& dir, Bytes data) {
  const auto bytes = find_table(dir, data, make_tag("head"));
  if (!bytes) return invalid_truetype_font("missing 'head' table");
  auto head = parse_head(*bytes);
  // Both limits are accepted. An error from parse_head itself is passed on unchanged.
  if (head && (head->units_per_em < 16 || head->units_per_em > 16384)) {
    return invalid_font_table("head: units_per_em " + std::to_string(head->units_per_em) + " is outside 16..=16384");
  }
  return head;
}

// The F2Dot14 coordinate of a named instance's value on one axis.
std::int16_t instance_f2dot14(const FvarAxis& axis, std::int32_t v) {
  // Maps the value to -1..1 around the default, with 16384 as 1. On an axis of 100 to 900 with
  // default 400, 650 gives 250 / 500, or 8192, and 250 gives -150 / 300, or -8192.
  const std::int64_t def = axis.default_value;
  if (v == def) return 0;
  // Divides magnitudes and puts the sign on afterwards, so halves round away from zero on both
  // sides of the default.
  const auto quotient = [](std::int64_t num, std::int64_t div, bool negative) -> std::int64_t {
    const std::uint64_t n = num < 0 ? 0 - static_cast<std::uint64_t>(num) : static_cast<std::uint64_t>(num);
    const std::uint64_t d = div < 0 ? 0 - static_cast<std::uint64_t>(div) : static_cast<std::uint64_t>(div);
    const std::int64_t q = static_cast<std::int64_t>((n * 65536 + d / 2) / d);
    return negative ? -q : q;
  };
  std::int64_t r = 0;
  if (v < def) {
    // Returning here also keeps the divisor above zero: the division is reached only when min < v
    // < default. The test against max does the same on the other side.
    if (v <= axis.min) return -16384;
    // The quotient has 16 fraction bits, and the shift leaves the 14 of F2Dot14.
    r = quotient(def - v, def - axis.min, true) >> 2;
  } else {
    if (v >= axis.max) return 16384;
    r = quotient(v - def, axis.max - def, false) >> 2;
  }
  if (r >= 16384) return 16384;
  return static_cast<std::int16_t>(std::max<std::int64_t>(r, INT16_MIN));
}

// Coordinates come from one of three sources: the caller's list first, then the named instance,
// then the axis defaults. Without fvar the tables are left as they are.
void set_variation_coords(ParsedTables& t, std::uint32_t instance, std::optional<std::span<const std::int32_t>> given) {
  if (!t.fvar) return;
  const FvarTable& fvar = *t.fvar;
  const AvarTable* avar = t.avar ? &*t.avar : nullptr;
  t.design_coords.resize(fvar.axes.size());
  if (given) {
    for (std::size_t i = 0; i < fvar.axes.size(); ++i) {
      // A list shorter than the axes is filled up with defaults, and extra values are ignored.
      t.design_coords[i] = i < given->size() ? (*given)[i] : fvar.axes[i].default_value;
    }
    t.normalized_f2dot14 = normalized_coords_f2dot14(&fvar, avar, t.design_coords);
  } else if (instance != 0) {
    // Instance numbers start at 1, as 0 means none. assemble_sfnt_face rejects a number above the
    // instance count before it gets here.
    const FvarInstance& inst = fvar.instances[instance - 1];
    for (std::size_t i = 0; i < fvar.axes.size(); ++i) {
      const FvarAxis& axis = fvar.axes[i];
      std::int32_t v = i < inst.coordinates.size() ? inst.coordinates[i] : axis.default_value;
      // An axis whose minimum lies above its maximum: the maximum wins.
      v = std::min(std::max(v, axis.min), axis.max);
      t.design_coords[i] = v;
    }
    // An instance that lists fewer values than there are axes gets that many F2Dot14 coordinates,
    // while design_coords still covers the full set of axes.
    const std::size_t n = std::min(inst.coordinates.size(), fvar.axes.size());
    t.normalized_f2dot14.resize(n);
    for (std::size_t i = 0; i < n; ++i) t.normalized_f2dot14[i] = instance_f2dot14(fvar.axes[i], t.design_coords[i]);
    if (avar != nullptr) apply_avar_f2dot14(*avar, t.normalized_f2dot14);
  } else {
    for (std::size_t i = 0; i < fvar.axes.size(); ++i) t.design_coords[i] = fvar.axes[i].default_value;
    // At the defaults the F2Dot14 list is left empty, but normalized and blend_coords below are
    // still computed from the design coordinates.
    t.normalized_f2dot14.clear();
  }
  t.normalized = normalize_design_coords(&fvar, avar, t.design_coords);
  t.blend_coords = t.normalized;
}

}  // namespace

// Converts to 26.6, so 12.5 becomes 800. Not-a-number becomes 0, and sizes too large for the type
// are held at its limits.
std::int32_t size_to_26_6(float size) {
  if (std::isnan(size)) return 0;
  return support::saturate_cast<std::int32_t>(std::round(static_cast<double>(size) * 64.0));
}

std::expected<SizeMetrics, SizeError> char_size_metrics(std::int32_t w, std::int32_t h, const ParsedTables& t) {
  // A zero dimension takes the value of the other. If both are zero they stay so, and the ppem and
  // scale below are held at one pixel.
  if (w == 0) w = h;
  if (h == 0) h = w;
  // Rounds 26.6 to whole pixels, with 1 as the minimum: 800 gives (800 + 32) >> 6 = 13.
  const auto ppem_of = [](std::int32_t v) -> std::int64_t { return std::max<std::int64_t>((std::int64_t{v} + 32) >> 6, 1); };
  const std::int64_t ppem_x = ppem_of(w);
  const std::int64_t ppem_y = ppem_of(h);
  if (ppem_x >= 65536 || ppem_y >= 65536) return std::unexpected(SizeError::NoUsableSize);
  // Colour bitmaps are not scaled here, so a size without an exactly matching strike is an error
  // that the caller must handle.
  if (is_colour_strike_face(t)) {
    const SbitStrike* s = matching_strike(t, static_cast<std::uint32_t>(ppem_x), static_cast<std::uint32_t>(ppem_y));
    if (s == nullptr) return std::unexpected(SizeError::NoUsableSize);
    return strike_metrics(t, *s, static_cast<std::uint32_t>(ppem_x), static_cast<std::uint32_t>(ppem_y));
  }
  SizeMetrics m;
  const std::uint16_t upem = t.units_per_em;
  // Scales from the requested size, not from the rounded ppem. At 1000 units per em, 800 (12.5
  // pixels) gives 52429, where 13 whole pixels would give 54526. Sizes under 64 count as one
  // pixel.
  const auto scale = [upem](std::int32_t v) -> std::int32_t {
    if (upem == 0) return 0x7FFFFFFF;
    return saturate_i32((std::max<std::int64_t>(v, 64) * 65536 + upem / 2) / upem);
  };
  m.x_scale = scale(w);
  m.y_scale = scale(h);
  m.x_resolution = m.y_resolution = 72;
  m.char_width = w;
  m.char_height = h;
  m.x_ppem = static_cast<std::uint16_t>(ppem_x);
  m.y_ppem = static_cast<std::uint16_t>(ppem_y);
  compute_size_metrics(m, t);
  return m;
}

// Has no failure result, unlike char_size_metrics: a colour face without a matching strike goes on
// to the scaled metrics. A ppem too large for 16 bits is stored as 65535.
SizeMetrics pixel_size_metrics(std::uint32_t ppem_x, std::uint32_t ppem_y, const ParsedTables& t) {
  if (is_colour_strike_face(t)) {
    if (const SbitStrike* s = matching_strike(t, ppem_x, ppem_y)) return strike_metrics(t, *s, ppem_x, ppem_y);
  }
  SizeMetrics m;
  m.x_scale = ppem_scale(ppem_x, t.units_per_em);
  m.y_scale = ppem_scale(ppem_y, t.units_per_em);
  m.x_resolution = m.y_resolution = 72;
  m.char_width = saturate_i32(std::int64_t{ppem_x} * 64);
  m.char_height = saturate_i32(std::int64_t{ppem_y} * 64);
  m.x_ppem = support::saturate_cast<std::uint16_t>(ppem_x);
  m.y_ppem = support::saturate_cast<std::uint16_t>(ppem_y);
  compute_size_metrics(m, t);
  return m;
}

SizeMetrics initial_size_metrics(float size, const ParsedTables& t) {
  const std::int32_t s = size_to_26_6(size);
  // Fails for a ppem of 65536 or more, or for a colour face without a matching strike. The face
  // then starts at one pixel, so opening it does not fail because of the size.
  if (auto m = char_size_metrics(s, s, t)) return *m;
  return pixel_size_metrics(1, 1, t);
}

void apply_size_to_scaler(ParsedTables& t, const SizeMetrics& m) {
  t.req_x_scale = m.x_scale;
  t.req_y_scale = m.y_scale;
  // Bit 3 of the head flags asks for whole ppem values, so a face without CFF outlines is scaled
  // by the rounded ppem. At 12.5 pixels it uses the scale of 13, while req_x_scale and req_y_scale
  // keep the requested one.
  if (!t.cff && !t.cff2 && (t.flags & 0x8) != 0) {
    t.x_scale = ppem_scale(m.x_ppem, t.units_per_em);
    t.y_scale = ppem_scale(m.y_ppem, t.units_per_em);
  } else {
    t.x_scale = m.x_scale;
    t.y_scale = m.y_scale;
  }
  // Takes the scale of the axis with the larger ppem, matching max_ppem; on a tie that is x.
  t.max_scale = m.x_ppem < m.y_ppem ? t.y_scale : t.x_scale;
  t.max_ppem = std::max(m.x_ppem, m.y_ppem);
  // The larger axis gets 1.0 in 16.16 and the other its share of it: 20 by 10 ppem gives x_ratio
  // 0x10000 and y_ratio 0x8000. The divisor is the larger ppem, so it cannot be zero.
  if (m.x_ppem == m.y_ppem) {
    t.x_ratio = t.y_ratio = 0x10000;
  } else if (m.y_ppem < m.x_ppem) {
    t.x_ratio = 0x10000;
    t.y_ratio = static_cast<std::int32_t>((std::uint64_t{m.y_ppem} * 65536 + m.x_ppem / 2) / m.x_ppem);
  } else {
    t.y_ratio = 0x10000;
    t.x_ratio = static_cast<std::int32_t>((std::uint64_t{m.x_ppem} * 65536 + m.y_ppem / 2) / m.y_ppem);
  }
  t.point_size = m.char_height != 0 ? m.char_height : m.char_width;
}

std::array<FaceStateCell, 4> new_face_state_cells() {
  // Four separate allocations: filling the array with copies of one pointer would make the cells
  // share a single slot.
  return {std::make_shared<FaceStateSlot>(), std::make_shared<FaceStateSlot>(), std::make_shared<FaceStateSlot>(),
          std::make_shared<FaceStateSlot>()};
}

std::shared_ptr<AutohintGlobals> new_face_shared_state(const std::shared_ptr<ParsedTables>& tables, std::uint8_t italic) {
  auto g = std::make_shared<AutohintGlobals>();
  g->tables = tables;
  // Null tables are accepted and count as a font without glyphs.
  g->glyph_count = tables ? tables->maxp.num_glyphs : 0;
  g->italic = italic;
  return g;
}

// Searches twice from the back, so the last suitable record wins within a pass. The first pass
// wants full-range Unicode, the second accepts less: in (0,3), (3,10), (3,1) the result is index
// 1, although the last record would also do for the second pass.
std::optional<std::size_t> find_unicode_cmap_record(std::span<const CmapRecord> records) {
  for (std::size_t i = records.size(); i-- > 0;) {
    const CmapRecord& r = records[i];
    if ((r.platform_id == 3 && r.encoding_id == 10) || (r.platform_id == 0 && r.encoding_id == 4) ||
        (r.platform_id == 0 && r.encoding_id == 6 && r.format == 13)) {
      return i;
    }
  }
  for (std::size_t i = records.size(); i-- > 0;) {
    const CmapRecord& r = records[i];
    if (r.platform_id == 0 || r.platform_id == 2 || (r.platform_id == 3 && (r.encoding_id == 1 || r.encoding_id == 10))) {
      return i;
    }
  }
  return std::nullopt;
}

BitmapSizeIter::BitmapSizeIter(const std::vector<SbixStrike>& strikes, const ParsedTables& tables,
                               const std::int32_t& width_numerator, const std::int32_t& width_denominator,
                               std::size_t next, std::size_t end)
    : strikes_(strikes), tables_(tables), numerator_(width_numerator), denominator_(width_denominator), next_(next),
      end_(end) {}

// Gives the next strike with a nonzero ppem and remembers where to resume, so repeated calls walk
// the range once and then keep returning nothing.
std::optional<BitmapSize> BitmapSizeIter::next_bitmap_size() {
  const std::int64_t u = tables_.units_per_em;
  const std::int64_t h = std::int64_t{tables_.hhea.ascender} - tables_.hhea.descender + tables_.hhea.line_gap;
  for (std::size_t i = next_; i < end_; ++i) {
    if (i >= strikes_.size() || strikes_[i].ppem == 0) continue;
    const std::int64_t p = strikes_[i].ppem;
    const std::int32_t f = u == 0 ? 0x7FFFFFFF : static_cast<std::int32_t>((p * (1ll << 22) + u / 2) / u);
    std::int64_t v = std::int64_t{f} * h;
    // Together with the half added below, this rounds negative products away from zero as well.
    if (v < 0) v -= 1;
    BitmapSize size;
    // Rounds the product to 26.6 and then drops the fraction of a pixel. With 20 ppem, 1000 units
    // and a line height of 1200, v is 100663200, just under 24 pixels; the added half brings the
    // result to 24 instead of 23.
    size.height = static_cast<std::int16_t>(static_cast<std::uint16_t>((v * 1024 + (1ll << 25)) >> 32));
    const std::int64_t a = numerator_;
    const std::int64_t b = denominator_;
    // A zero denominator gives width 0 instead of a division by zero.
    size.width = static_cast<std::int16_t>(b == 0 ? 0 : (p * a + b / 2) / b);
    size.size = size.x_ppem = size.y_ppem = static_cast<std::int32_t>(p * 64);
    next_ = i + 1;
    return size;
  }
  next_ = end_;
  return std::nullopt;
}

FontResult<FaceTables> assemble_sfnt_face(Bytes data, std::uint64_t face_index_word, float size,
                                          std::uint8_t caller_flag,
                                          std::optional<std::span<const std::int32_t>> design_coords,
                                          std::uint8_t variations_active, const TableBytes* file) {
  // The shared buffer is used only when it is exactly the range in data. Otherwise offsets
  // measured from data.data() would not be offsets into that buffer, and the tables are copied.
  if (file && (file->data() != data.data() || file->size() != data.size())) file = nullptr;
  // A table's bytes: a part of the shared file buffer, or a copy.
  const auto keep = [&](Bytes b) -> TableBytes {
    if (file) return file->part(static_cast<std::size_t>(b.data() - data.data()), b.size());
    return TableBytes(copy_bytes(b));
  };
  // The low 16 bits select the face in a collection, and bits 16 to 30 the named instance, read
  // below. 0x00020001 means face 1, instance 2.
  auto ttc = read_ttc_header(data, static_cast<std::uint16_t>(face_index_word & 0xFFFF));
  if (!ttc) return FontResult<FaceTables>(std::unexpect, std::move(ttc.error()));
  auto dir = read_offset_table(data, ttc->offset);
  if (!dir) return FontResult<FaceTables>(std::unexpect, std::move(dir.error()));
  const auto fail = [](FontError e) { return FontResult<FaceTables>(std::unexpect, std::move(e)); };

  ParsedTables t;
  const auto table = [&](const char (&tag)[5]) { return find_table(*dir, data, make_tag(tag)); };

  // 3-5: variation axes, the avar maps, the named instance.
  if (const auto b = table("fvar")) {
    // An fvar that does not parse is treated as absent. The font then loads without axes, and avar
    // is not read because it needs the axis count.
    if (auto f = parse_fvar(*b)) t.fvar = std::move(*f);
  }
  if (t.fvar) {
    if (const auto b = table("avar")) {
      if (auto a = parse_avar(*b, t.fvar->axis_count)) t.avar = std::move(*a);
    }
  }
  const std::uint32_t instance = static_cast<std::uint32_t>((face_index_word >> 16) & 0x7FFF);
  // Asking for an instance the font does not have is an error; it does not fall back to the
  // default style.
  if (instance != 0 && (!t.fvar || instance > t.fvar->instance_count)) {
    return fail(FontError::invalid_truetype_font("named instance " + std::to_string(instance) + " is unavailable"));
  }

  // 6: head.
  auto head = read_head(*dir, data);
  if (!head) return fail(std::move(head.error()));
  t.units_per_em = head->units_per_em;
  t.x_min = head->x_min;
  t.y_min = head->y_min;
  t.x_max = head->x_max;
  t.y_max = head->y_max;
  t.index_to_loc_format = head->index_to_loc_format;
  t.flags = head->flags;
  t.mac_style = head->mac_style;
  t.lowest_rec_ppem = head->lowest_rec_ppem;

  // 7: maxp, handed everything to the end of the file.
  const TableRecord* maxp = find_table_record_any_length(*dir, make_tag("maxp"));
  if (maxp == nullptr) return fail(FontError::invalid_truetype_font("missing 'maxp' table"));
  if (maxp->offset > data.size()) return fail(FontError::invalid_truetype_font("invalid 'maxp' table offset"));
  // A maxp that does not parse leaves the default values in place. The glyph count taken from it
  // next is handed to the hmtx, vmtx, hdmx and gvar parsers, so it must be settled first.
  if (auto m = parse_maxp(data.subspan(maxp->offset))) t.maxp = *m;
  const std::uint16_t num_glyphs = t.maxp.num_glyphs;

  // 8-10: cmap, hhea, hmtx.
  const auto cmap = table("cmap");
  if (!cmap) return fail(FontError::invalid_truetype_font("missing 'cmap' table"));
  if (auto c = parse_cmap(*cmap)) t.cmap = std::move(*c);
  const auto hhea = table("hhea");
  if (!hhea) return fail(FontError::invalid_truetype_font("missing 'hhea' table"));
  auto hh = parse_hhea(*hhea);
  // A malformed hhea stops the load, while cmap and hmtx need only be present. The metric count
  // that hmtx is parsed with comes from here.
  if (!hh) return fail(std::move(hh.error()));
  t.hhea = *hh;
  const auto hmtx = table("hmtx");
  if (!hmtx) return fail(FontError::invalid_truetype_font("missing 'hmtx' table"));
  if (auto h = parse_hmtx(*hmtx, t.hhea.number_of_hmetrics, num_glyphs)) t.hmtx = std::move(*h);

  // 11-12: names (which read OS/2 for the WWS choice), OS/2.
  if (const auto b = table("OS/2")) t.os2 = parse_os2(*b);
  if (const auto b = table("name")) {
    if (auto n = parse_name(*b)) t.names = std::move(*n);
  }
  const bool skip_wws = skips_wws(t.os2);
  // Set even when the name table is missing or does not parse, so the face has a family and a
  // style name in either case.
  t.names.edit().family = preferred_family_name(t.names->name_records, skip_wws).value_or("Unknown");
  t.names.edit().style = preferred_style_name(t.names->name_records, skip_wws).value_or("Regular");
  // A named instance replaces the PostScript name if one can be made for it; otherwise the name
  // already read stays.
  if (instance != 0) {
    if (auto ps = named_instance_postscript_name(t.names->name_records, t.fvar ? &*t.fvar : nullptr, instance)) {
      t.names.edit().postscript_name = std::move(*ps);
    }
  }

  // 13-18.
  if (const auto b = table("post")) {
    if (auto post = parse_post(*b)) t.post = std::make_shared<const PostTable>(std::move(*post));
  }
  if (const TableRecord* gasp = find_table_record_any_length(*dir, make_tag("gasp"));
      gasp != nullptr && gasp->offset <= data.size()) {
    if (auto g = parse_gasp(data.subspan(gasp->offset))) t.gasp = std::move(*g);
  }
  if (const auto b = table("vhea")) {
    auto v = parse_vhea(*b);
    // A font may leave vhea out, but one that is present and malformed stops the load. vmtx is
    // read only along with vhea, which holds its metric count.
    if (!v) return fail(std::move(v.error()));
    t.has_vertical = 1;
    t.advance_height_max = v->advance_height_max;
    t.num_long_ver_metrics = v->num_long_ver_metrics;
    t.vmtx = parse_vmtx(*dir, data, num_glyphs, t.num_long_ver_metrics);
  }
  if (const auto b = table("hdmx")) {
    if (auto h = parse_hdmx(*b, num_glyphs)) t.hdmx = std::move(*h);
  }
  if (const auto b = table("gvar")) {
    auto g = parse_gvar(*b, num_glyphs);
    if (!g) {
      // A bad gvar does not stop the load; the error is kept in gvar_status. On an axis count
      // mismatch both the error and the parsed table are kept, so the presence of t.gvar does not
      // prove that it fits the axes.
      t.gvar_status = std::move(g.error());
    } else {
      if (t.fvar && g->axis_count != t.fvar->axis_count) {
        t.gvar_status = FontError::invalid_font_table("gvar axis count mismatch");
      }
      t.gvar = std::move(*g);
    }
  }

  // 19-20: coordinates, HVAR and MVAR.
  set_variation_coords(t, instance, design_coords);
  // Without fvar the count is 0, and the two parsers are also told that there are no axes.
  const std::uint16_t axis_count = t.fvar ? t.fvar->axis_count : 0;
  if (const auto b = table("HVAR")) t.hvar = parse_hvar(t.fvar.has_value(), axis_count, *b);
  if (const auto b = table("MVAR")) t.mvar = parse_mvar(t.fvar.has_value(), axis_count, *b);

  // 21-25.
  if (const auto b = table("kern")) {
    if (auto k = parse_kern(*b)) t.kern = std::make_shared<const KernTable>(std::move(*k));
  }
  std::optional<BdfPropertyTable> bdf_properties;
  if (const auto b = table("BDF ")) bdf_properties = parse_bdf_table(*b);
  t.sbit = load_sbit_tables(*dir, data);
  // The sbix strikes are looked for only when load_sbit_tables finds nothing.
  if (!t.sbit) t.sbix = parse_sbix(*dir, data);
  if (const auto b = table("SVG ")) {
    if (auto s = parse_svg(*b)) t.svg = std::move(*s);
  }

  // 26-27: PostScript outlines.
  if (const auto b = table("CFF ")) {
    auto c = parse_cff(*b);
    if (!c) return fail(std::move(c.error()));
    t.cff = std::make_shared<const CffFont>(std::move(*c));
  }
  if (const auto b = table("CFF2")) {
    auto c = parse_cff2(*b);
    if (!c) return fail(std::move(c.error()));
    t.cff2 = std::make_shared<const Cff2Font>(std::move(*c));
  }

  // 28-29: TrueType outlines, required unless the glyphs come from CFF,
  // CFF2, sbix or colour bitmaps (CBLC/CBDT).
  const bool other_source = t.cff || t.cff2 || t.sbix || (t.sbit && t.sbit->is_color);
  const auto loca = table("loca");
  if (!loca && !other_source) return fail(FontError(FontErrorKind::LocationsTableMissing));
  const auto glyf = table("glyf");
  if (!glyf && !other_source) return fail(FontError::invalid_truetype_font("missing 'glyf' table"));
  // Kept whenever present, even if another glyph source made them optional.
  if (loca) t.loca_bytes = keep(*loca);
  if (glyf) t.glyf_bytes = keep(*glyf);

  // 30-31.
  if (const auto b = table("fpgm")) t.fpgm = keep(*b);
  if (const auto b = table("prep")) t.prep = keep(*b);
  if (const auto b = table("cvt ")) {
    if (auto c = parse_cvt(*b)) t.cvt = std::move(*c);
  }

  // 32: the build.
  t.font_bytes = file ? *file : TableBytes(copy_bytes(data));
  // The directory can be moved only now, because the table lookups above read it through dir.
  t.directory = std::move(*dir);
  t.interpreter_version = 40;
  t.size = size;
  t.sfnt_offset = ttc->offset;
  t.face_index_arg = face_index_word;
  t.num_faces = ttc->num_faces;
  t.variations_active = variations_active;
  // From here on t is moved from, and further changes go through shared, which the face and its
  // shared state both receive.
  std::shared_ptr<ParsedTables> shared = share_parsed_tables(std::move(t));

  FaceTables face;
  face.italic = static_cast<std::uint8_t>((shared->mac_style >> 1) & 1);
  face.shared_state = new_face_shared_state(shared, face.italic);
  face.size_metrics = initial_size_metrics(size, *shared);
  // Writes into the shared tables, so it must follow the metrics computed on the line before.
  apply_size_to_scaler(*shared, face.size_metrics);
  const auto unicode = find_unicode_cmap_record(shared->cmap->records);
  // The index of the chosen cmap record, or -1 when the font has no Unicode one.
  face.unicode_charmap = unicode ? static_cast<std::int64_t>(*unicode) : -1;
  face.family_name = shared->names->family;
  face.style_name = shared->names->style;
  face.hinter_cells = new_face_state_cells();
  face.format = FontFormat{};
  face.bdf_properties = std::move(bdf_properties);
  face.size = size;
  face.caller_flag = caller_flag;
  // Moved last, because the names, the cmap records and the size set-up above still read through
  // shared.
  face.parsed_tables = std::move(shared);
  return face;
}

}  // namespace mavrel::fontengine
