// Outline scaling of glyf, CFF and CFF2 glyphs, and the metrics of the
// scaled glyph.
#include "fontengine/scaler/scaler.hpp"

#include <algorithm>
#include <cstdlib>

#include "fontengine/autohint/globals.hpp"
#include "fontengine/autohint/loader.hpp"
#include "fontengine/autohint/style_coverage.hpp"
#include "fontengine/autohint/styles.hpp"
#include "fontengine/font/sfnt_face.hpp"
#include "fontengine/fixed/fixed.hpp"
#include "fontengine/outline/glyph_cache.hpp"
#include "fontengine/tt/gvar.hpp"
#include "fontengine/tt/varstore.hpp"

namespace mavrel::fontengine {

namespace {

// Ascender and descender of the vertical fallbacks: OS/2's typographic values
// when the face has OS/2, else hhea's.
std::pair<std::int32_t, std::int32_t> typo_or_hhea(const ParsedTables& t) {
  if (t.os2) return {t.os2->sTypoAscender, t.os2->sTypoDescender};
  return {t.hhea.ascender, t.hhea.descender};
}

// Glyphs past the long entries reuse the last entry's advance height and take their bearing from
// the second array: with 10 long entries, glyph 12 reads bearing 2 there, or 0 if the array is
// shorter. On nullptr *tsb is left untouched, so callers start it at 0.
const LongVerMetric* vmtx_entry(const ParsedTables& t, std::uint16_t glyph, std::int16_t* tsb) {
  if (!t.vmtx || t.vmtx->long_metrics.empty()) return nullptr;
  const auto& v = *t.vmtx;
  if (glyph < v.long_metrics.size()) {
    *tsb = v.long_metrics[glyph].top_side_bearing;
    return &v.long_metrics[glyph];
  }
  const std::size_t extra = glyph - v.long_metrics.size();
  *tsb = extra < v.top_side_bearings.size() ? v.top_side_bearings[extra] : 0;
  return &v.long_metrics.back();
}

// The unscaled pair goes to the hinter and to the vertical table metrics, the scaled pair into
// ScaledGlyph::phantoms when no hinter result or component replaces it.
struct Phantoms {
  std::int32_t top = 0;     // font units
  std::int32_t bottom = 0;
  std::int32_t top_scaled = 0;  // 26.6
  std::int32_t bottom_scaled = 0;
};

// The vertical phantom points of a glyph (of its last use-metrics component
// for a composite), with gvar deltas at the face's coordinates.
FontResult<Phantoms> vertical_phantoms(const ParsedTables& t, const GlyphRecord& rec, std::uint16_t glyph,
                                       std::int32_t y_scale, int depth = 0) {
  // Past eight levels the composite's own metrics are used, which ends the recursion even for
  // components that refer to each other.
  if (rec.composite && depth < 8) {
    for (auto it = rec.components.rbegin(); it != rec.components.rend(); ++it) {
      if (!it->use_my_metrics) continue;
      auto sub = load_glyph_record(t, it->glyph);
      if (!sub) return std::unexpected(std::move(sub.error()));
      return vertical_phantoms(t, **sub, it->glyph, y_scale, depth + 1);
    }
  }
  Phantoms p;
  std::int16_t tsb = 0;
  if (const LongVerMetric* v = vmtx_entry(t, glyph, &tsb)) {
    // With a header maximum of 700, a bearing of 100 and an advance height of 1000, top is 800 and
    // bottom -200.
    p.top = rec.header_y_max + tsb;
    p.bottom = p.top - v->advance_height;
  } else {
    const auto [asc, desc] = typo_or_hhea(t);
    p.top = asc;
    // The absolute difference keeps bottom from rising above top when the descender exceeds the
    // ascender.
    p.bottom = asc - std::abs(asc - desc);
  }
  // Kept a second time in 1/64 font units, so that fractional deltas survive until after scaling.
  std::int64_t top26 = std::int64_t{p.top} * 64, bottom26 = std::int64_t{p.bottom} * 64;
  const bool coords = variation_coords_active(t);
  if (t.gvar && coords) {
    // gvar counts a composite's components as its points, and four phantom points follow: n + 2 is
    // the top and n + 3 the bottom.
    const std::size_t n = rec.composite ? rec.components.size() : rec.points.size();
    auto d = apply_gvar(*t.gvar, glyph, n + 4, t.normalized, nullptr, nullptr);
    if (!d) return std::unexpected(std::move(d.error()));
    if (*d && (*d)->size() >= n + 4) {
      const PointI32 d3 = (**d)[n + 2], d4 = (**d)[n + 3];
      // The 16.16 deltas are rounded to whole units here and to 1/64 units below: 98304, or 1.5
      // units, adds 2 to top and 96 to top26.
      p.top = saturate_i32(p.top + ((std::int64_t{d3.y} + 0x8000) >> 16));
      p.bottom = saturate_i32(p.bottom + ((std::int64_t{d4.y} + 0x8000) >> 16));
      top26 += (std::int64_t{d3.y} + 512) >> 10;
      bottom26 += (std::int64_t{d4.y} + 512) >> 10;
    }
  }
  if (coords) {
    p.top_scaled = saturate_i32((std::int64_t{mul_fix(top26, y_scale)} + 32) >> 6);
    p.bottom_scaled = saturate_i32((std::int64_t{mul_fix(bottom26, y_scale)} + 32) >> 6);
  } else {
    p.top_scaled = mul_fix(p.top, y_scale);
    p.bottom_scaled = mul_fix(p.bottom, y_scale);
  }
  return p;
}

// One point coordinate of a record in 26.6 (before the horizontal shift).
std::int32_t cff_grid_coord(std::int64_t fixed, std::int32_t scale) {
  // The scale is first divided by 64 with rounding, the product then comes out as 16.16 pixels,
  // and the last shift floors it to 26.6. With a scale of 65536, s is 1024 and 100 units (6553600)
  // give 102400 and then 100. The casts keep the low 32 bits of a larger value.
  const std::int64_t s = (std::int64_t{scale} + 32) / 64;
  const std::int64_t p = fixed * s;
  const auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>((p + 0x8000 - (p < 0 ? 1 : 0)) >> 16)));
  return v >> 10;
}

// The render form of a scaled outline and its boxes.
void finish_boxes(ScaledGlyph& sg) {
  // The order matters: both boxes are measured on the absolute points, and only then do the points
  // move.
  sg.cbox = outline_control_box(sg.outline.points);
  sg.outline.box = sg.cbox;
  sg.bbox = outline_exact_box(sg.outline);
  // The move is by whole pixels, so positions inside a pixel are kept. For a box from 70 to 200 in
  // x, dx is 64, the points end up between 6 and 136, and the pixel box runs from 1 to 4, a width
  // of 3.
  const std::int32_t dx = sg.cbox[0] & ~63, dy = sg.cbox[1] & ~63;
  for (OutlinePoint& p : sg.outline.points) {
    p.x = saturate_i32(std::int64_t{p.x} - dx);
    p.y = saturate_i32(std::int64_t{p.y} - dy);
  }
  const std::int32_t left = sg.cbox[0] >> 6, bottom = sg.cbox[1] >> 6;
  const std::int32_t right = saturate_i32((std::int64_t{sg.cbox[2]} + 63) >> 6);
  const std::int32_t top = saturate_i32((std::int64_t{sg.cbox[3]} + 63) >> 6);
  sg.pixel_box = {left, bottom, right, top};
  // From here on the outline's box counts pixels, which is the form render_normal reads.
  sg.outline.box = {0, 0, saturate_i32(std::int64_t{right} - left), saturate_i32(std::int64_t{top} - bottom)};
}

FontResult<void> set_contours(FontOutline& o, const std::vector<std::uint16_t>& ends) {
  o.contours.clear();
  o.contours.reserve(ends.size());
  for (std::uint16_t e : ends) {
    // Ends are stored in signed 16 bits, so one at the limit is refused before the cast.
    if (e >= kMaxOutlinePoints) return invalid_glyph_outline("outline: more than 32768 points");
    o.contours.push_back(static_cast<std::int16_t>(e));
  }
  o.n_contours = static_cast<std::int32_t>(o.contours.size());
  return {};
}

// Plain scales go with the auto-hinter: a given style, or glyph locations without TrueType
// programs, the case where scale_outline looks up a style itself. The rounded ones serve bytecode
// and faces without glyph locations.
ScaleParams params_for_gridded(const ParsedTables& t, bool style) {
  if (style) return plain_scale_params(t);
  if (has_truetype_programs(t)) return rounded_scale_params(t);
  if (!t.loca_bytes.empty()) return plain_scale_params(t);
  return rounded_scale_params(t);
}

// Runs the glyph's instructions on the outline `o` (26.6, not shifted) with
// the hinter instance; the points come back shifted by the origin the
// hinter chose. Sets the outline's tags, drop-out bytes and flags, the
// advance and the phantom values.
struct BytecodeResult {
  std::int32_t advance = 0;
  std::array<std::int32_t, 4> phantoms{};
  std::uint8_t flags = 0;
};
FontResult<BytecodeResult> run_glyph_hinting(const ParsedTables& t, const GlyphRecord& rec, FontOutline& o,
                                             const std::vector<std::uint16_t>& ends, const ScaleParams& params,
                                             std::uint8_t mode, const HinterState& hinter, bool composite,
                                             std::int64_t shift_units, std::int64_t adv, std::int32_t pp1,
                                             std::int32_t top, std::int32_t bottom) {
  const std::size_t n = o.points.size();
  // A composite passes no unscaled points, because its points come from components that were
  // already scaled and fitted.
  std::vector<Vec2> pts(n), unscaled(composite ? 0 : n);
  for (std::size_t i = 0; i < n; ++i) pts[i] = {o.points[i].x, o.points[i].y};
  if (!composite) {
    for (std::size_t i = 0; i < n && i < rec.points.size(); ++i) unscaled[i] = {rec.points[i].x, rec.points[i].y};
  }
  HinterParams hp = hinter_params_for(t, params, mode, hinter.pedantic != 0);
  hp.composite = composite ? 1 : 0;
  hp.origin_mode = composite ? 1 : 0;
  PhantomInputs ph;
  ph.advance = saturate_i32(adv);
  ph.pp1_x = saturate_i32(shift_units);
  ph.pp1_x_scaled = pp1;
  ph.top = top;
  ph.bottom = bottom;
  auto hinted = hint_glyph_outline(pts, unscaled, o.tags, ends, ph, hp, rec.instructions, hinter);
  if (!hinted) return std::unexpected(std::move(hinted.error()));
  for (std::size_t i = 0; i < n; ++i) {
    o.points[i].x = pts[i].x;
    o.points[i].y = pts[i].y;
  }
  o.tags = std::move(hinted->tags);
  o.dropouts = std::move(hinted->dropouts);
  return BytecodeResult{hinted->advance, {hinted->pp1_x, hinted->pp2_x, hinted->pp3_y, hinted->pp4_y},
                        hinted->outline_flags};
}

// The outline flags of the instance's scan settings (a composite without
// instructions).
std::uint8_t scan_flags(const GraphicsState& gs) {
  if (!gs.scan_control) return 0x08;
  switch (gs.scan_type) {
    case 0: return 0x20;
    case 1: return 0x00;
    case 4: return 0x30;
    case 5: return 0x10;
    default: return 0x08;
  }
}

// Outlines other than TrueType take the ordinary fetch. For TrueType the record is read anew with
// its instructions kept and with the face's rounded scales for the component offsets, so it
// belongs to the face's current size.
FontResult<SharedGlyphRecord> hinting_source(ParsedTables& t, std::uint16_t glyph) {
  if (!has_truetype_outlines(t)) return fetch_glyph_outline(t, glyph);
  GlyfLoadContext ctx;
  ctx.grid_fit_offsets = true;
  ctx.keep_instructions = true;
  ctx.offset_x_scale = t.x_scale;
  ctx.offset_y_scale = t.y_scale;
  if (t.gvar && variation_coords_active(t)) {
    ctx.variations = &*t.gvar;
    ctx.coords = t.normalized;
    ctx.fine_rounding = true;
  }
  auto r = load_glyf_glyph(t.glyf_bytes, t.loca_bytes, t.index_to_loc_format, glyph, t.hmtx, ctx);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::make_shared<const GlyphRecord>(std::move(*r));
}

}  // namespace

ScaleParams gridded_scale_params(const ParsedTables& t, bool style) { return params_for_gridded(t, style); }

// Limits come from maxp and the scales from params, not from the face, so an instance and the
// glyph runs on it agree only when both get the same params.
HinterParams hinter_params_for(const ParsedTables& t, const ScaleParams& params, std::uint8_t mode, bool pedantic) {
  HinterParams hp;
  hp.max_storage = t.maxp.max_storage;
  hp.max_function_defs = t.maxp.max_function_defs;
  hp.max_instruction_defs = t.maxp.max_instruction_defs;
  hp.max_stack_elements = t.maxp.max_stack_elements;
  hp.num_glyphs = t.maxp.num_glyphs;
  hp.max_twilight_points = t.maxp.max_twilight_points;
  hp.x_scale = params.x_scale;
  hp.y_scale = params.y_scale;
  hp.cvt_scale = params.tt_scale;
  hp.ppem = params.max_ppem;
  hp.x_ratio = params.x_ratio;
  hp.y_ratio = params.y_ratio;
  hp.point_size = params.point_size;
  hp.interpreter_version = static_cast<std::int32_t>(t.interpreter_version);
  hp.render_target = mode;
  hp.pedantic = pedantic ? 1 : 0;
  return hp;
}

FontResult<std::shared_ptr<HinterState>> create_call_hinter(const ParsedTables& t, const ScaleParams& params,
                                                            std::uint8_t mode, bool pedantic) {
  // A null pointer without an error means that the face has no font program or no control values;
  // the glyph is then scaled without bytecode.
  if (t.fpgm.empty() || !t.cvt) return std::shared_ptr<HinterState>{};
  auto made = create_hinter(t.cvt->values, t.fpgm, t.prep, hinter_params_for(t, params, mode, pedantic));
  if (!made) return std::unexpected(std::move(made.error()));
  return std::make_shared<HinterState>(std::move(*made));
}

ScaleParams plain_scale_params(const ParsedTables& t) {
  return {t.req_x_scale, t.req_y_scale, t.max_scale, static_cast<std::int32_t>(t.max_ppem), t.x_ratio, t.y_ratio,
          t.point_size};
}

ScaleParams rounded_scale_params(const ParsedTables& t) {
  return {t.x_scale, t.y_scale, t.max_scale, static_cast<std::int32_t>(t.max_ppem), t.x_ratio, t.y_ratio,
          t.point_size};
}

// Without a font program, a prep of fewer than 8 bytes counts as none.
bool has_truetype_programs(const ParsedTables& t) { return !t.fpgm.empty() || t.prep.size() >= 8; }

// Runs in fixed stages: choose a hinter and a glyph record, compute advances, build the points on
// one of three paths, hint them, settle the advance and phantoms, and finally take the boxes and
// move the points in finish_boxes. Composites call it again for their components. On success
// sg.hinter is set only if this call made the instance.
FontResult<ScaledGlyph> scale_outline(ParsedTables& t, std::uint16_t glyph, const ScaleParams& params,
                                      const ScaleRequest& rq) {
  const bool tt = has_truetype_outlines(t);
  const bool coords = variation_coords_active(t);

  // The bytecode hinter: the caller's instance, or one made for this call.
  std::shared_ptr<HinterState> hinter;
  std::shared_ptr<HinterState> call_hinter;
  // Bytecode needs both a font program and control values, and a given style rules it out.
  if (tt && rq.grid_fit && rq.style == nullptr && !t.fpgm.empty() && t.cvt) {
    hinter = rq.hinter;
    if (!hinter) {
      auto made = create_call_hinter(t, params, rq.mode, false);
      if (!made) return std::unexpected(std::move(made.error()));
      // Held twice so that sg.hinter hands back an instance made here, while one lent by the
      // caller is not returned.
      hinter = call_hinter = std::move(*made);
    }
  }

  // Source.
  FontResult<SharedGlyphRecord> source = [&]() -> FontResult<SharedGlyphRecord> {
    // The first matching rule wins. Faces without programs but with glyph locations read the plain
    // record, because they go to the auto-hinter below.
    if (rq.hinting_source) return hinting_source(t, glyph);
    if (!rq.grid_fit) return load_glyph_record(t, glyph);
    if (has_truetype_programs(t)) return fetch_glyph_outline(t, glyph);
    if (!t.loca_bytes.empty()) return load_glyph_record(t, glyph);
    return fetch_glyph_outline(t, glyph);
  }();
  if (!source) return std::unexpected(std::move(source.error()));
  // rec refers to the record that source owns, so source has to live until the return.
  const GlyphRecord& rec = **source;

  // Advances in font units.
  const auto n_points = static_cast<std::uint32_t>(rec.composite ? rec.components.size() : rec.points.size());
  // n_points counts components for a composite, since the variation data has one point for each of
  // them.
  auto adv_r = advance_with_variations(t, glyph, n_points);
  if (!adv_r) return std::unexpected(std::move(adv_r.error()));
  const std::int64_t adv = *adv_r;
  // A grid-fitted load without a style, of a face without TrueType programs
  // that has glyph locations, takes the auto-hinter's style of the glyph from
  // a state made for this call (style 58 for glyph 0); the style then counts
  // as given.
  std::shared_ptr<const StyleMetrics> temporary_style;
  const StyleMetrics* style = rq.style;
  if (rq.grid_fit && style == nullptr && !rq.hinting_source && !has_truetype_programs(t) && !t.loca_bytes.empty()) {
    // The auto-hinter's state needs shared ownership of the tables; when t has no shared handle, a
    // copy is made for this call.
    std::shared_ptr<ParsedTables> self = t.shared_self();
    if (!self) self = share_parsed_tables(ParsedTables(t));
    const auto globals = new_face_shared_state(self, scale_option(rq.options, 0) ? 1 : 0);
    if (glyph == 0) {
      temporary_style = compute_style_metrics(*globals, kCjkFallbackStyle);
    } else {
      compute_style_coverage(*globals);
      // A glyph without a valid style leaves temporary_style null and is scaled without
      // auto-hinting.
      if (globals->coverage && glyph < globals->coverage->styles.size() &&
          globals->coverage->styles[glyph] < kAutohintStyleCount) {
        temporary_style = compute_style_metrics(*globals, static_cast<std::size_t>(globals->coverage->styles[glyph]));
      }
    }
    style = temporary_style.get();
  }
  // With a style the vertical scale is the style's own; the horizontal one always comes from
  // params.
  const std::int32_t xs = params.x_scale, ys = style ? style->axis[1].scale : params.y_scale;
  ScaledGlyph sg;
  sg.hinter = call_hinter;
  sg.linear_advance = mul_fix(adv, xs);
  std::int32_t working = sg.linear_advance;
  if (tt && !rq.grid_fit) {
    // Scales both ends and subtracts, so the advance matches rounded end positions and can differ
    // slightly from linear_advance.
    const std::int64_t s3 = std::int64_t{rec.header_x_min} - rec.lsb;
    working = saturate_i32(std::int64_t{mul_fix(adv + s3, xs)} - mul_fix(s3, xs));
  }
  sg.scaled_lsb = mul_fix(glyph_lsb(t.hmtx, glyph), xs);

  // An empty glyph.
  if (rec.contour_count == 0 || rec.points.empty()) {
    if (style) {
      // The auto-hinter's vertical metrics of an empty glyph.
      sg.auto_hinted = true;
      std::int16_t tsb = 0;
      const LongVerMetric* vm = vmtx_entry(t, glyph, &tsb);
      const auto [asc, desc] = typo_or_hhea(t);
      // Without a vertical entry the advance is ascender minus descender and the bearing half of
      // that: 800 and -200 give 1000 and 500.
      const std::int64_t vadv_units = vm ? std::int64_t{vm->advance_height} : std::int64_t{asc} - desc;
      const std::int64_t vby_units = vm ? std::int64_t{tsb} : (std::int64_t{asc} - desc) / 2;
      sg.hinted_vertical[2] = round64(mul_fix(vadv_units, ys));
      sg.hinted_vertical[1] = floor64(mul_fix(vby_units, ys));
      sg.hinted_vertical[0] = floor64(mul_fix(-adv / 2, xs));
      // Outlines that are not TrueType keep only the vertical advance when there is no entry and
      // option 5 is off.
      if (!tt && !vm && !scale_option(rq.options, 5)) sg.hinted_vertical[0] = sg.hinted_vertical[1] = 0;
      sg.advance = working;
      sg.metric_advance = working;
      return sg;
    }
    sg.outline.flags = params.max_ppem < 24 ? 0x100 : static_cast<std::int32_t>(rec.overlap_flag);
    sg.advance = working;
    sg.metric_advance = working;
    return sg;
  }

  // The distance that puts the glyph's left edge at its bearing: x_min 50 and a bearing of 30 give
  // 20, so the origin is at 20 and the advance ends at 20 + adv.
  std::int64_t shift_units = std::int64_t{rec.x_min} - rec.lsb;
  auto phantoms = vertical_phantoms(t, rec, glyph, ys);
  if (!phantoms) return std::unexpected(std::move(phantoms.error()));
  std::int32_t pp1 = mul_fix(shift_units, xs);
  std::int32_t pp2 = mul_fix(shift_units + adv, xs);
  std::optional<std::int32_t> metrics_advance;  // from a use-metrics component
  std::optional<ScaledGlyph> metrics_component;

  FontOutline& o = sg.outline;
  bool assembled = false;
  std::optional<BytecodeResult> hinted;
  std::uint8_t hinter_flags = 0;
  if (rec.composite && tt && rq.grid_fit && !style) {
    // assemble_composite: every component scaled and grid-fitted on its own.
    assembled = true;
    const ScaleParams sub_params = params_for_gridded(t, false);
    std::vector<std::uint16_t> ends;
    for (const GlyfComponent& c : rec.components) {
      ScaleRequest sub_rq;
      sub_rq.options = scale_options(scale_option(rq.options, 0), false, true, false, false, false);
      sub_rq.grid_fit = true;
      sub_rq.mono = rq.mono;
      sub_rq.mode = rq.mode;
      sub_rq.subpixel = rq.subpixel;
      sub_rq.hinter = hinter;
      auto sub = scale_outline(t, c.glyph, sub_params, sub_rq);
      if (!sub) return std::unexpected(std::move(sub.error()));
      // If several components carry the flag, the last one wins.
      if (c.use_my_metrics) {
        metrics_advance = sub->advance;
        metrics_component = *sub;
        sg.phantoms = sub->phantoms;
      }
      // finish_boxes left the component's points relative to its whole-pixel corner; adding the
      // corner back restores absolute positions before the transform.
      const std::int32_t bx = sub->cbox[0] & ~63, by = sub->cbox[1] & ~63;
      std::vector<OutlinePoint> pts;
      for (const OutlinePoint& p : sub->outline.points) {
        const std::int64_t x = std::int64_t{p.x} + bx, y = std::int64_t{p.y} + by;
        pts.push_back({saturate_i32(std::int64_t{mul_fix(c.xx, x)} + mul_fix(c.xy, y)),
                       saturate_i32(std::int64_t{mul_fix(c.yx, x)} + mul_fix(c.yy, y)), p.kind});
      }
      std::int64_t ox, oy;
      // The offsets are scaled but not passed through the component's matrix. Rounding to the grid
      // affects y in every mode and x only in mode 1.
      if (c.args_are_xy) {
        ox = mul_fix(c.argument1, xs);
        oy = mul_fix(c.argument2, ys);
        if (c.round_xy_to_grid) {
          oy = round64(oy);
          if (rq.mode == 1) ox = round64(ox);
        }
      } else {
        // a1 indexes the points assembled so far and a2 this component's transformed points. The
        // first component cannot be placed this way, as nothing is assembled yet.
        const std::int64_t a1 = c.argument1, a2 = c.argument2;
        if (a1 < 0 || a1 >= static_cast<std::int64_t>(o.points.size()) || a2 < 0 ||
            a2 >= static_cast<std::int64_t>(pts.size())) {
          return font_error(FontErrorKind::InvalidGlyphComposite);
        }
        ox = std::int64_t{o.points[static_cast<std::size_t>(a1)].x} - pts[static_cast<std::size_t>(a2)].x;
        oy = std::int64_t{o.points[static_cast<std::size_t>(a1)].y} - pts[static_cast<std::size_t>(a2)].y;
      }
      if (!outline_points_fit(o.points.size() + pts.size())) return invalid_glyph_outline("outline: more than 32768 points");
      // Taken before the points are appended, since the component's contour ends are counted from
      // here: end 3 with base 10 becomes 13.
      const std::size_t base = o.points.size();
      const std::vector<std::uint8_t>& sub_tags = sub->outline.tags;
      for (std::size_t i = 0; i < pts.size(); ++i) {
        o.points.push_back({saturate_i32(pts[i].x + ox), saturate_i32(pts[i].y + oy), pts[i].kind});
        o.tags.push_back(static_cast<std::uint8_t>((i < sub_tags.size() ? sub_tags[i] : pts[i].kind) & 1));
      }
      for (std::int16_t e : sub->outline.contours) ends.push_back(static_cast<std::uint16_t>(e + base));
    }
    if (auto r = set_contours(o, ends); !r) return std::unexpected(std::move(r.error()));
    if (rec.instructions.empty()) {
      // No instructions run, so the origin shift that the hinter would otherwise make happens
      // here.
      const std::int32_t w = mul_fix(shift_units, xs);
      for (OutlinePoint& p : o.points) p.x = saturate_i32(std::int64_t{p.x} - w);
      working = metrics_advance ? *metrics_advance : saturate_i32(std::int64_t{mul_fix(shift_units + adv, xs)} - w);
      if (hinter) hinter_flags = scan_flags(hinter->gs);
    } else if (hinter && !o.points.empty()) {
      auto r = run_glyph_hinting(t, rec, o, ends, params, rq.mode, *hinter, true, shift_units, adv, pp1,
                                 phantoms->top, phantoms->bottom);
      if (!r) return std::unexpected(std::move(r.error()));
      hinted = *r;
    }
  } else if (rec.composite && tt && !style) {
    // Read again with the reader scaling the points (two-step rounding,
    // deltas); components with the use-metrics flag supply the origin.
    GlyfLoadContext ctx;
    ctx.scale_points = 1;
    ctx.x_scale = xs;
    ctx.y_scale = ys;
    if (t.gvar && coords) {
      ctx.variations = &*t.gvar;
      ctx.coords = t.normalized;
      ctx.fine_rounding = true;
    }
    auto scaled = load_glyf_glyph(t.glyf_bytes, t.loca_bytes, t.index_to_loc_format, glyph, t.hmtx, ctx);
    if (!scaled) return std::unexpected(std::move(scaled.error()));
    // This loop must precede the points, because a flagged component replaces pp1 and the points
    // are shifted by it.
    for (const GlyfComponent& c : rec.components) {
      if (!c.use_my_metrics) continue;
      ScaleRequest sub_rq;
      sub_rq.mode = rq.mode;
      auto sub = scale_outline(t, c.glyph, params, sub_rq);
      if (!sub) return std::unexpected(std::move(sub.error()));
      pp1 = sub->phantoms[0];
      pp2 = sub->phantoms[1];
      working = saturate_i32(std::int64_t{pp2} - pp1);
      metrics_advance = working;
      metrics_component = *sub;
    }
    if (!outline_points_fit(scaled->points.size())) return invalid_glyph_outline("outline: more than 32768 points");
    for (const GlyphPoint& p : scaled->points) {
      o.points.push_back({saturate_i32(std::int64_t{p.x} - pp1), p.y, p.on_curve});
      o.tags.push_back(static_cast<std::uint8_t>(p.on_curve & 1));
    }
    if (auto r = set_contours(o, scaled->contour_ends); !r) return std::unexpected(std::move(r.error()));
  } else {
    // Simple glyphs and CFF outlines.
    if (!outline_points_fit(rec.points.size())) return invalid_glyph_outline("outline: more than 32768 points");
    // The origin is subtracted once: here for plain TrueType scaling, in font units for the
    // auto-hinter, and by the hinter itself for bytecode. Other outlines without a style are not
    // shifted.
    const std::int32_t shift = tt && !style && !hinter ? pp1 : 0;
    o.points.reserve(rec.points.size());
    o.tags.reserve(rec.points.size());
    for (std::size_t i = 0; i < rec.points.size(); ++i) {
      const GlyphPoint& p = rec.points[i];
      std::int32_t x, y;
      if (style) {
        // The auto-hinter scales the record's whole font units.
        x = mul_fix(std::int64_t{p.x} - shift_units, xs);
        y = mul_fix(p.y, ys);
      } else if (!tt && rq.grid_fit) {
        const bool fixed = rec.fixed_points && i < rec.fixed_points->size();
        const std::int64_t fx = fixed ? (*rec.fixed_points)[i].x : std::int64_t{p.x} * 65536;
        const std::int64_t fy = fixed ? (*rec.fixed_points)[i].y : std::int64_t{p.y} * 65536;
        x = cff_grid_coord(fx, xs);
        y = cff_grid_coord(fy, ys);
      } else if (tt && (rec.precise_points || coords)) {
        // Coordinates in 1/64 units are scaled first and rounded after, which keeps the fractions
        // of variation deltas.
        const bool precise = rec.precise_points && i < rec.precise_points->size();
        const std::int64_t px = precise ? (*rec.precise_points)[i].x : std::int64_t{p.x} * 64;
        const std::int64_t py = precise ? (*rec.precise_points)[i].y : std::int64_t{p.y} * 64;
        x = saturate_i32((std::int64_t{mul_fix(px, xs)} + 32) >> 6);
        y = saturate_i32((std::int64_t{mul_fix(py, ys)} + 32) >> 6);
      } else {
        x = mul_fix(p.x, xs);
        y = mul_fix(p.y, ys);
      }
      o.points.push_back({saturate_i32(std::int64_t{x} - shift), y, p.on_curve});
      o.tags.push_back(static_cast<std::uint8_t>(rec.cff_tags ? (p.flag & 3) : (p.on_curve & 1)));
    }
    if (auto r = set_contours(o, rec.contour_ends); !r) return std::unexpected(std::move(r.error()));
    if (hinter && tt) {
      auto r = run_glyph_hinting(t, rec, o, rec.contour_ends, params, rq.mode, *hinter, false, shift_units, adv, pp1,
                                 phantoms->top, phantoms->bottom);
      if (!r) return std::unexpected(std::move(r.error()));
      hinted = *r;
    }
  }

  // Auto-hinting.
  if (style) {
    AutohintRequest ah;
    ah.points = o.points;
    ah.tags = o.tags;
    ah.outline = HintSource{rec.points, rec.contour_ends, rec.cff_tags};
    ah.x_scale = xs;
    ah.y_scale = ys;
    ah.glyph = glyph;
    ah.metrics = style;
    ah.switches.flags = (scale_option(rq.options, 3) ? hint_switch::HorizontalSnap : 0u) |
                        (scale_option(rq.options, 4) ? hint_switch::VerticalSnap : 0u) |
                        (scale_option(rq.options, 2) ? hint_switch::StemAdjust : 0u) |
                        (rq.mono ? hint_switch::Mono : 0u);
    ah.switches.light = scale_option(rq.options, 1);
    ah.face_option = rq.face_option;
    ah.tables = &t;
    ah.shift = saturate_i32(shift_units);
    const AutohintResult r = autohint_glyph(ah);
    // The hinted advance replaces the scaled one only if the request asks for it; the vertical
    // metrics below then use the result.
    if (rq.autohint_advance && r.advance_hinted) working = r.advance;
    sg.auto_hinted = true;
    sg.hinted_vertical = autohint_vertical_metrics(t, glyph, o.points, working, xs, ys);
  }

  // Advance.
  if (hinted) {
    // The instructions may have moved the advance points, so their result replaces what the
    // branches above computed.
    working = hinted->advance;
    hinter_flags = hinted->flags;
  }
  sg.advance = working;
  sg.metric_advance = working;
  if (rq.grid_fit) {
    std::optional<std::uint8_t> device;
    // Device widths hold only for whole-pixel advances of the unvaried face, hence the conditions.
    // A byte of 7 gives 7 * 64 = 448.
    if (!rq.subpixel && !coords && t.hdmx) device = hdmx_advance(static_cast<std::uint32_t>(params.max_ppem), glyph, *t.hdmx);
    if (device) {
      sg.advance = sg.metric_advance = std::int32_t{*device} * 64;
    } else if (rq.mode == 1) {
      // Only metric_advance changes here; finish_scaled_glyph uses it for the vertical bearing x,
      // while advance stays the horizontal result.
      if (metrics_component) {
        sg.metric_advance = metrics_component->advance;
      } else if (assembled && rec.instructions.empty()) {
        sg.metric_advance = sg.linear_advance;
      }
    }
  }
  if (hinted) {
    // A hinter's result comes first, then the values stored from a flagged component, then this
    // glyph's own.
    sg.phantoms = hinted->phantoms;
  } else if (!assembled || !metrics_component) {
    sg.phantoms = {pp1, pp2, phantoms->top_scaled, phantoms->bottom_scaled};
  }

  // Vertical metrics from the phantom points (with vmtx).
  sg.table_vertical = vertical_metrics_from_phantoms(t.vmtx.has_value() && !t.vmtx->long_metrics.empty(), ys,
                                                     phantoms->top, phantoms->bottom, rec.header_y_max);

  // Flags, boxes, render form.
  o.flags = hinter_flags | static_cast<std::int32_t>(rec.overlap_flag) |
            ((!tt && rq.grid_fit) ? outline_flag::ReverseFill : 0) |
            (params.max_ppem < 24 && !style ? outline_flag::HighPrecision : 0);
  // Comes last because it moves the points away from absolute positions, which the steps above
  // rely on.
  finish_boxes(sg);
  return sg;
}

FontResult<ScaledGlyph> scale_outline_gridded(ParsedTables& t, std::uint16_t glyph, const ScaleRequest& rq) {
  ScaleRequest r = rq;
  r.grid_fit = true;
  auto sg = scale_outline(t, glyph, params_for_gridded(t, rq.style != nullptr), r);
  // The instance is dropped so that the returned glyph does not keep it alive.
  if (sg) sg->hinter.reset();
  return sg;
}

// Builds two outlines from one: absolute points for the caller and pixel-relative points for
// render_glyph. The metrics then come from the box and the advances, and modes 1 and 2 round them
// to whole pixels.
ScaledGlyphResult finish_scaled_glyph(const ParsedTables& t, std::uint16_t glyph, ScaledGlyph sg, int metric_mode) {
  ScaledGlyphResult out;
  OutlineBox box = sg.cbox;
  const std::int32_t xs = t.req_x_scale ? t.req_x_scale : t.x_scale;
  (void)xs;
  // Absolute outline and render outline.
  out.outline = sg.outline;
  // The same whole-pixel shift that finish_boxes took off, so the sum restores the absolute
  // points.
  const std::int32_t dx = box[0] & ~63, dy = box[1] & ~63;
  for (OutlinePoint& p : out.outline.points) {
    p.x = saturate_i32(std::int64_t{p.x} + dx);
    p.y = saturate_i32(std::int64_t{p.y} + dy);
  }
  out.outline.box = box;
  out.render_outline.outline = std::move(sg.outline);
  out.render_outline.left = sg.pixel_box[0];
  out.render_outline.bottom = sg.pixel_box[1];
  out.render_outline.top = sg.pixel_box[3];

  const std::int32_t ys = t.y_scale;
  const bool tt = has_truetype_outlines(t);
  std::int32_t vbx = 0, vby = 0, vadv = 0;
  if (sg.auto_hinted) {
    // The box grows to whole pixels for auto-hinted glyphs, but out.cbox still receives the
    // unrounded one.
    box[3] = ceil64(box[3]);
    box[2] = ceil64(box[2]);
    box[1] = floor64(box[1]);
    box[0] = floor64(box[0]);
    vbx = sg.hinted_vertical[0];
    vby = sg.hinted_vertical[1];
    vadv = sg.hinted_vertical[2];
  } else {
    std::int16_t tsb = 0;
    const LongVerMetric* vm = vmtx_entry(t, glyph, &tsb);
    // Values from the phantom points win over the plain table entry, as they can include variation
    // deltas.
    if (sg.table_vertical) {
      vby = (*sg.table_vertical)[0];
      vadv = (*sg.table_vertical)[1];
    } else if (vm) {
      vby = mul_fix(tsb, ys);
      vadv = mul_fix(vm->advance_height, ys);
    } else {
      const auto [asc, desc] = typo_or_hhea(t);
      if (tt) {
        const std::int64_t h = -std::int64_t{div_fix(std::int64_t{box[3]} - box[1], ys)};
        vadv = mul_fix(std::int64_t{asc} - desc, ys);
        // Centres the glyph in the line height: ascender 800, descender -200 and a box of 600
        // units give h = -600 and a bearing of 200 units before scaling.
        vby = mul_fix((h + asc - desc) / 2, ys);
      } else {
        vadv = mul_fix(std::int64_t{asc} - desc, ys);
        vby = 0;
        if (metric_mode == 2) {
          const std::int64_t height = std::int64_t{box[3]} - box[1];
          const std::int64_t k = box[3] < 0 ? std::max<std::int64_t>(height, box[3]) : -std::int64_t{box[1]};
          // A zero advance is replaced by 1.2 times k: 100 gives 120.
          if (vadv == 0) vadv = saturate_i32(k * 4 * 3 / 10);
          vby = saturate_i32((std::int64_t{vadv} - k) / 2);
        }
      }
    }
    // Puts the vertical origin at the middle of the advance: a left edge at 64 and an advance of
    // 640 give -256. Otherwise vbx stays 0.
    if (tt || metric_mode == 2 || vm) vbx = saturate_i32(std::int64_t{box[0]} - sg.metric_advance / 2);
  }
  std::int64_t width = std::int64_t{box[2]} - box[0], height = std::int64_t{box[3]} - box[1];
  std::int32_t bx = box[0], by = box[3], ha = sg.advance;
  if (metric_mode == 1 || metric_mode == 2) {
    bx = floor64(bx);
    by = ceil64(by);
    ha = round64(ha);
    vadv = round64(vadv);
    vbx = floor64(vbx);
    vby = floor64(vby);
    if (metric_mode == 1) {
      // Rounds the outer edges, not the width: 70 to 200 becomes 64 to 256, so 192 instead of 130.
      width = std::int64_t{ceil64(std::int64_t{box[0]} + width)} - floor64(box[0]);
      height = std::int64_t{ceil64(box[3])} - floor64(box[1]);
    } else {
      // Mode 2 lays the box at the vertical bearing, which was floored above, before rounding its
      // far edge: -256 with a width of 130 ends at -64, again 192.
      width = std::int64_t{ceil64(std::int64_t{vbx} + width)} - floor64(vbx);
      height = std::int64_t{ceil64(std::int64_t{vby} + height)} - floor64(vby);
    }
  }
  out.metrics = {saturate_i32(width), saturate_i32(height), bx, by, ha, vbx, vby, vadv};
  out.cbox = sg.cbox;
  out.bbox = sg.bbox;
  return out;
}

}  // namespace mavrel::fontengine
