// Glyph loading: flag resolution, the source of a glyph (sbix, SVG, embedded
// bitmaps, outlines), the hinting choice, unscaled loads, the transform and
// rendering; and the face flag word.
#include "fontengine/api/load.hpp"

#include <algorithm>
#include <cstdlib>

#include "fontengine/autohint/globals.hpp"
#include "fontengine/autohint/loader.hpp"
#include "fontengine/bytes.hpp"
#include "fontengine/font/pfr.hpp"
#include "fontengine/font/type1.hpp"
#include "fontengine/render/render.hpp"
#include "fontengine/fixed/fixed.hpp"
#include "fontengine/outline/glyph_cache.hpp"
#include "fontengine/tt/cff.hpp"
#include "fontengine/tt/sbix.hpp"
#include "support/invariant.hpp"

namespace mavrel::fontengine {

namespace {

// True when at least one bit of the mask is set, so a mask joined from several flags asks for any
// of them, not for all.
bool has(LoadFlags f, LoadFlags bit) { return (f & bit) != 0; }

// The descender is normally negative, so callers get the line height as ascender minus descender.
// The OS/2 pair is taken whatever the table's version, while metrics_without_image passes over
// version 0xFFFF.
std::pair<std::int32_t, std::int32_t> os2_or_hhea(const ParsedTables& t) {
  if (t.os2) return {t.os2->sTypoAscender, t.os2->sTypoDescender};
  return {t.hhea.ascender, t.hhea.descender};
}

// The vmtx entry of a glyph: (advance height, top side bearing).
std::optional<std::pair<std::int32_t, std::int32_t>> vmtx_of(const ParsedTables& t, std::uint16_t glyph) {
  // A table without long metrics counts as absent; the back() call below needs at least one entry.
  if (!t.vmtx || t.vmtx->long_metrics.empty()) return std::nullopt;
  const auto& v = *t.vmtx;
  if (glyph < v.long_metrics.size()) return std::pair{std::int32_t{v.long_metrics[glyph].advance_height},
                                                      std::int32_t{v.long_metrics[glyph].top_side_bearing}};
  // Glyphs past the long metrics share the last advance height and have only a bearing of their
  // own. With 3 long entries, glyph 5 reads top_side_bearings[2]; a bearing beyond the array is 0.
  const std::size_t extra = glyph - v.long_metrics.size();
  return std::pair{std::int32_t{v.long_metrics.back().advance_height},
                   std::int32_t{extra < v.top_side_bearings.size() ? v.top_side_bearings[extra] : 0}};
}

// The pen moves along one axis and the other component is 0. Callers pass slots 4 and 7 of the
// metrics array, or the same two advances by name.
std::array<std::int32_t, 2> advance_vector(LoadFlags flags, std::int32_t horizontal, std::int32_t vertical) {
  return has(flags, load_flag::VerticalLayout) ? std::array<std::int32_t, 2>{0, vertical}
                                               : std::array<std::int32_t, 2>{horizontal, 0};
}

// The metrics of a bitmap glyph without image: hmtx side bearing and advance,
// vmtx (or the ascender and the line height), all scaled.
std::array<std::int32_t, 8> metrics_without_image(const ParsedTables& t, std::uint16_t glyph) {
  // The slots are width, height, horizontal bearing x and y, horizontal advance, vertical bearing
  // x and y, vertical advance. Width, height and slots 3 and 5 stay 0 because there is no image to
  // measure.
  std::array<std::int32_t, 8> out{};
  out[2] = mul_fix(glyph_lsb(t.hmtx, glyph), t.x_scale);
  out[4] = mul_fix(glyph_advance(t.hmtx, glyph), t.x_scale);
  if (auto v = vmtx_of(t, glyph)) {
    out[6] = mul_fix(v->second, t.y_scale);
    out[7] = mul_fix(v->first, t.y_scale);
  } else {
    std::int32_t asc = t.hhea.ascender, desc = t.hhea.descender;
    // Version 0xFFFF is treated as if the font had no OS/2 table, which leaves the hhea values in
    // place.
    if (t.os2 && t.os2->version != 0xFFFF) {
      asc = t.os2->sTypoAscender;
      desc = t.os2->sTypoDescender;
    }
    out[6] = mul_fix(asc, t.y_scale);
    // The difference is taken in 64 bits and made positive, so a descender stored with either sign
    // order cannot give a negative height. Ascender 800 and descender -200 give 1000 units before
    // scaling.
    out[7] = mul_fix(std::abs(std::int64_t{asc} - desc), t.y_scale);
  }
  return out;
}

// The result has the Bitmap format but no bitmap attached; a caller must look at the bitmap member
// and not at the format to know whether there are pixels.
LoadedGlyph bitmap_glyph_without_image(const ParsedTables& t, std::uint16_t glyph, LoadFlags flags) {
  LoadedGlyph g;
  g.metrics = metrics_without_image(t, glyph);
  g.advance = advance_vector(flags, g.metrics[4], g.metrics[7]);
  g.glyph_index = glyph;
  g.format = GlyphFormat::Bitmap;
  return g;
}

std::optional<LoadedGlyph> sbix_metrics_only_glyph(const FaceTables& face, std::uint16_t glyph, std::uint16_t ppem,
                                                   LoadFlags flags) {
  const ParsedTables& t = *face.parsed_tables;
  // Applies to faces without scalable outlines only; a scalable face can still get its glyph from
  // the outline.
  if (!t.sbix || (face_flags(face) & face_flag::Scalable) || t.sbix->strikes.empty()) return std::nullopt;
  const bool strike = std::any_of(t.sbix->strikes.begin(), t.sbix->strikes.end(),
                                  [&](const SbixStrike& s) { return s.ppem == ppem; });
  if (!strike) return std::nullopt;
  const FontError answer = load_sbix_glyph(*t.sbix, glyph, t.maxp.num_glyphs, ppem);
  // Just this answer means that the strike exists and the glyph has no image in it. After any
  // other answer load_glyph goes on to its remaining sources.
  if (answer.kind() != FontErrorKind::MissingEmbeddedBitmap) return std::nullopt;
  return bitmap_glyph_without_image(t, glyph, flags);
}

// The two packed gray depths have a fixed number of levels, 4 and 16; the other codes pass on the
// count stored in the image. A code outside the enumeration leaves the switch and is treated as
// 8-bit gray.
PixelMode pixel_mode_of(const SbitImage& image, std::uint16_t& grays) {
  switch (static_cast<SbitPixelCode>(image.pixel_code)) {
    case SbitPixelCode::Mono:
      grays = image.num_grays;
      return PixelMode::Mono;
    case SbitPixelCode::Gray2:
      grays = 4;
      return PixelMode::Gray2;
    case SbitPixelCode::Gray4:
      grays = 16;
      return PixelMode::Gray4;
    case SbitPixelCode::Gray8:
      grays = image.num_grays;
      return PixelMode::Gray;
    case SbitPixelCode::Bgra:
      grays = image.num_grays;
      return PixelMode::Bgra;
  }
  grays = image.num_grays;
  return PixelMode::Gray;
}

FontResult<LoadedGlyph> embedded_bitmap_glyph(FaceTables& face, std::uint16_t glyph, LoadFlags flags) {
  auto image = load_embedded_bitmap_glyph(face, glyph);
  if (!image) return std::unexpected(std::move(image.error()));
  // Without the Color flag the image is converted first. The call hands back nothing but an error,
  // so its work shows in the image itself, and the pixel code, pitch and buffer must be read after
  // it.
  if (!has(flags, load_flag::Color)) {
    if (auto r = sbit_to_glyph_bitmap(*image); !r) return std::unexpected(std::move(r.error()));
  }
  LoadedGlyph g;
  const GlyphMetrics& m = image->metrics;
  g.metrics = {m.width, m.height, m.hori_bearing_x, m.hori_bearing_y, m.hori_advance,
               m.vert_bearing_x, m.vert_bearing_y, m.vert_advance};
  g.advance = advance_vector(flags, m.hori_advance, m.vert_advance);
  g.glyph_index = glyph;
  g.format = GlyphFormat::Bitmap;
  g.rendered = image->has_pixels;
  // An image can carry metrics alone. The glyph then keeps its advance and the Bitmap format, but
  // gets no bitmap.
  if (image->has_pixels == 1) {
    GlyphBitmap b;
    b.pixel_mode = pixel_mode_of(*image, b.num_grays);
    b.width = static_cast<std::int32_t>(image->width);
    b.rows = static_cast<std::int32_t>(image->rows);
    b.pitch = image->pitch;
    const bool vertical = has(flags, load_flag::VerticalLayout);
    // Bearings are in 1/64 pixel and become whole pixels here. Integer division rounds toward
    // zero, so 130 gives 2 and -70 gives -1. Vertical layout places the bitmap by the vertical
    // bearings.
    b.left = (vertical ? m.vert_bearing_x : m.hori_bearing_x) / 64;
    b.top = (vertical ? m.vert_bearing_y : m.hori_bearing_y) / 64;
    b.buffer = std::move(image->buffer);
    g.bitmap_left = b.left;
    g.bitmap_top = b.top;
    g.bitmap = std::move(b);
  }
  return g;
}

// The loaders of the hinting choice.
enum class Loader : std::uint8_t { Unhinted, Autohinted, LightAutohinted, Light, DefaultHinted, NoAutohint };

// The order of the tests decides between flags that conflict. NoHinting wins over everything, and
// NoAutohint cancels both ForceAutohint and the light target: ForceAutohint, NoAutohint and
// TargetLight together end at NoAutohint.
Loader choose_loader(LoadFlags f) {
  const bool autohint_allowed = !has(f, load_flag::NoAutohint);
  if (has(f, load_flag::NoHinting)) return Loader::Unhinted;
  if (has(f, load_flag::ForceAutohint) && autohint_allowed && has(f, load_flag::TargetLight)) return Loader::LightAutohinted;
  if (has(f, load_flag::ForceAutohint) && autohint_allowed) return Loader::Autohinted;
  if (has(f, load_flag::TargetLight) && autohint_allowed) return Loader::Light;
  if (has(f, load_flag::NoAutohint)) return Loader::NoAutohint;
  return Loader::DefaultHinted;
}

// How one loader's glyph is made here. The auto-hinter (with its per-face
// style metrics) takes the rows that call for it; until it exists those rows
// load the glyph unhinted.
enum class Scaling : std::uint8_t {
  Unhinted,         // scale_outline without grid fitting, metrics as they are
  UngriddedFitted,  // the same outline with grid-fitted metrics
  Gridded,          // scale_outline_gridded without a hinter, grid-fitted metrics
  Bytecode,         // scale_outline_gridded with the face's hinter instance for the target
  CheckedBytecode,  // the same, with the sanity check of the hinted result
};

// Picks the scaler call for a face that has neither a Type 1 nor a CID Type 1 program. In
// load_scaled_outline it runs after autohint_row has declined, so the cases that function accepts
// do not get this far; a condition changed in one of the two has to be changed in the other.
Scaling scaling_for(Loader loader, const ParsedTables& t) {
  const bool tt = has_truetype_outlines(t);
  // The same condition as in prepare_mode_hinter, which gives a null hinter when fpgm is empty or
  // cvt is absent. The Bytecode choices therefore come with a real hinter instance.
  const bool bytecode = !t.fpgm.empty() && t.cvt.has_value();
  switch (loader) {
    case Loader::Unhinted:
    case Loader::Autohinted:
    case Loader::LightAutohinted:
      return Scaling::Unhinted;
    case Loader::Light:
      return tt ? Scaling::Unhinted : Scaling::Gridded;
    case Loader::NoAutohint:
      if (tt && bytecode) return Scaling::Bytecode;
      return tt ? Scaling::UngriddedFitted : Scaling::Gridded;
    case Loader::DefaultHinted: {
      if (bytecode) return Scaling::CheckedBytecode;
      // An fpgm without a cvt, or a prep of at least 8 bytes, counts as having programs: the
      // outline goes through the gridded scaler without a hinter. A prep of 7 bytes with no fpgm
      // counts as none.
      const bool programs = !t.fpgm.empty() || t.prep.size() >= 8;
      if (programs) return Scaling::Gridded;
      return tt && !t.loca_bytes.empty() ? Scaling::Unhinted : Scaling::Gridded;
    }
  }
  return Scaling::Unhinted;
}

// The rows of the choice table that the auto-hinter serves: the scaler's
// option bytes, its mono argument, whether the auto-hinter's advance is taken
// and the metric mode.
struct AutohintRow {
  ScaleOptions options = 0;
  bool mono = false;
  bool advance = false;
  // Passed to finish_scaled_glyph: 1, or 2 where the row follows vertical layout.
  int metric_mode = 1;
};

// An empty result means that the auto-hinter does not serve this load and the caller must choose
// another scaler. The target number tm is the one load_glyph resolves: 1 for mono, 2 for LCD, 3
// for vertical LCD and 0 for the rest.
std::optional<AutohintRow> autohint_row(Loader loader, const ParsedTables& t, std::uint8_t tm, bool vertical,
                                        bool italic) {
  const bool tt = has_truetype_outlines(t);
  auto by_target = [&](bool vertical_option) {
    AutohintRow r;
    // The four middle arguments follow the target. Target 0 gives false, true, false, false; 1
    // gives false, true, true, true; 2 gives true, false, true, false; 3 gives false, true, false,
    // true.
    r.options = scale_options(italic, tm == 2, tm != 2, tm == 1 || tm == 2, tm == 1 || tm == 3, vertical_option);
    r.mono = tm == 1;
    r.advance = true;
    // Follows the layout flag itself and not vertical_option. DefaultHinted passes false for the
    // option, yet still gets mode 2 in vertical layout.
    r.metric_mode = 1 + (vertical ? 1 : 0);
    return r;
  };
  switch (loader) {
    case Loader::Autohinted:
      return by_target(vertical);
    case Loader::LightAutohinted: {
      AutohintRow r;
      r.options = scale_options(italic, true, false, false, false, vertical);
      r.metric_mode = 1 + (vertical ? 1 : 0);
      return r;
    }
    case Loader::Light: {
      // Light goes to the auto-hinter for TrueType outlines only; other outlines get the gridded
      // scaler from scaling_for. The row ignores vertical layout in both its options and its
      // metric mode.
      if (!tt) return std::nullopt;
      AutohintRow r;
      r.options = scale_options(italic, true, false, false, false, false);
      r.metric_mode = 1;
      return r;
    }
    case Loader::DefaultHinted: {
      const bool bytecode = !t.fpgm.empty() && t.cvt.has_value();
      const bool programs = !t.fpgm.empty() || t.prep.size() >= 8;
      // Default hinting falls back to the auto-hinter when a TrueType face has a loca table but no
      // programs to run.
      if (bytecode || programs || !tt || t.loca_bytes.empty()) return std::nullopt;
      return by_target(false);
    }
    default:
      return std::nullopt;
  }
}

FontResult<ScaledGlyphResult> load_autohinted_outline(FaceTables& face, std::uint16_t glyph, const AutohintRow& row,
                                                      std::uint8_t target_mode) {
  ParsedTables& t = *face.parsed_tables;
  auto style = style_metrics_for_glyph(face, glyph);
  if (!style) return std::unexpected(std::move(style.error()));
  ScaleRequest rq;
  // A bare pointer into the object that style owns, so style has to stay alive until the scaler
  // call below has returned.
  rq.style = style->get();
  rq.options = row.options;
  rq.mono = row.mono;
  rq.mode = target_mode;
  rq.autohint_advance = row.advance;
  // A face without shared state counts as having the option off.
  rq.face_option = face.shared_state && face.shared_state->hinting_option != 0;
  auto sg = scale_outline_gridded(t, glyph, rq);
  if (!sg) return std::unexpected(std::move(sg.error()));
  return finish_scaled_glyph(t, glyph, std::move(*sg), row.metric_mode);
}

// The hinter instance for a render target: the face's cell for it, made on
// first use; with PEDANTIC one made for this load only. A creation that
// failed is not run again for the size: the cell keeps its error.
FontResult<std::shared_ptr<HinterState>> prepare_mode_hinter(FaceTables& face, std::uint8_t mode, bool pedantic) {
  const ParsedTables& t = *face.parsed_tables;
  // Success with a null pointer: the face has nothing to run, which is not an error.
  if (t.fpgm.empty() || !t.cvt) return std::shared_ptr<HinterState>{};
  const ScaleParams params = gridded_scale_params(t, false);
  // A pedantic load neither reads nor fills the cell, so a failure under the stricter run is not
  // remembered for ordinary loads.
  if (pedantic) return create_call_hinter(t, params, mode, true);
  // The mask keeps the index within 0 to 3, one cell for each render target number.
  FaceStateCell& cell = face.hinter_cells[mode & 3];
  if (!cell) cell = std::make_shared<FaceStateSlot>();
  // The kept instance was made with the scale parameters of an earlier call and is not compared
  // with params here, so the cells have to be emptied whenever the size changes.
  if (cell->hinter) return cell->hinter;
  if (cell->failure) return std::unexpected(*cell->failure);
  auto made = create_call_hinter(t, params, mode, false);
  if (!made) {
    // Copies the error into the cell before the next line moves it out to the caller.
    cell->failure = made.error();
    return std::unexpected(std::move(made.error()));
  }
  cell->hinter = *made;
  return made;
}

// The hinted result is kept only when its box, size and advance stay within
// 256 pixels (and the advance within 256 pixels of the linear one).
bool hinted_result_sane(const ScaledGlyph& sg) {
  // Values are in 1/64 pixel, so 256 pixels are 256 * 64 = 16384, with both ends allowed. The
  // differences below are widened to 64 bits first, so extreme coordinates fail the test instead
  // of overflowing.
  auto ok = [](std::int64_t v) { return v >= -16384 && v <= 16384; };
  const OutlineBox& b = sg.cbox;
  return ok(b[0]) && ok(b[1]) && ok(b[2]) && ok(b[3]) && ok(std::int64_t{b[2]} - b[0]) &&
         ok(std::int64_t{b[3]} - b[1]) && ok(sg.advance) && ok(std::int64_t{sg.advance} - sg.linear_advance);
}

FontResult<ScaledGlyph> bytecode_hinted(FaceTables& face, std::uint16_t glyph, LoadFlags flags, ScaleRequest rq,
                                        bool checked) {
  ParsedTables& t = *face.parsed_tables;
  auto hinter = prepare_mode_hinter(face, rq.mode, has(flags, load_flag::Pedantic));
  if (!hinter) return std::unexpected(std::move(hinter.error()));
  rq.hinter = *hinter;
  // Every target but mono, number 1, runs the hinter in subpixel mode.
  rq.subpixel = rq.mode != 1;
  auto sg = scale_outline_gridded(t, glyph, rq);
  // A scaler error is returned as it is. The second attempt below is only for a checked load that
  // succeeded with values out of range.
  if (!sg || !checked || hinted_result_sane(*sg)) return sg;
  // An unusable hinted result: scaled again for render target 0 with stem
  // adjust only; by the auto-hinter with the glyph's style, and glyph 0 (or
  // a glyph without a style) by a hinter instance made for this call.
  ScaleRequest again;
  // The request starts from its defaults, so the hinter, mode and subpixel setting of the failed
  // attempt are not carried over.
  again.options = scale_options(face.italic != 0, false, true, false, false, false);
  // Declared outside the block because the request keeps a bare pointer to the style until the
  // final scaler call.
  std::shared_ptr<const StyleMetrics> style;
  if (glyph != 0) {
    auto found = style_metrics_for_glyph(face, glyph);
    if (!found) return std::unexpected(std::move(found.error()));
    style = std::move(*found);
    again.style = style.get();
    again.face_option = face.shared_state && face.shared_state->hinting_option != 0;
  }
  return scale_outline_gridded(t, glyph, again);
}

// Sends a scaled load to one of four paths. Type 1 faces with an auto-hinting loader come first,
// then the auto-hinter rows of the other formats, then the remaining Type 1 and CID loads, and
// last the plain, gridded or bytecode scaler. The last path takes its horizontal or vertical
// metric mode from the layout flag.
FontResult<ScaledGlyphResult> load_scaled_outline(FaceTables& face, std::uint16_t glyph, LoadFlags flags,
                                                  std::uint8_t target_mode) {
  ParsedTables& t = *face.parsed_tables;
  const Loader loader = choose_loader(flags);
  const bool vertical = has(flags, load_flag::VerticalLayout);
  if (face.format.kind == FontFormat::Kind::Type1 &&
      (loader == Loader::Autohinted || loader == Loader::LightAutohinted)) {
    // The light auto-hinter always runs as target 2 here, whatever target the flags named.
    return load_type1_glyph_autohinted(face, glyph, loader == Loader::LightAutohinted ? 2 : target_mode);
  }
  if (face.format.kind != FontFormat::Kind::Type1 && face.format.kind != FontFormat::Kind::CidType1) {
    if (auto row = autohint_row(loader, t, target_mode, vertical, face.italic != 0)) {
      return load_autohinted_outline(face, glyph, *row, target_mode);
    }
  }
  if (face.format.kind == FontFormat::Kind::Type1 || face.format.kind == FontFormat::Kind::CidType1) {
    // CID faces with an auto-hinting loader arrive here too, since the branch above takes plain
    // Type 1 only; they are loaded without grid fitting.
    const bool grid = loader != Loader::Unhinted && loader != Loader::Autohinted && loader != Loader::LightAutohinted;
    return load_type1_glyph(face, glyph, grid);
  }
  const Scaling scaling = scaling_for(loader, t);
  ScaleRequest rq;
  rq.options = scale_options(face.italic != 0, false, false, false, false, false);
  rq.mode = target_mode;
  rq.mono = target_mode == 1;
  FontResult<ScaledGlyph> sg = scaling == Scaling::Bytecode          ? bytecode_hinted(face, glyph, flags, rq, false)
                               : scaling == Scaling::CheckedBytecode ? bytecode_hinted(face, glyph, flags, rq, true)
                               : scaling == Scaling::Gridded         ? scale_outline_gridded(t, glyph, rq)
                                                                     : scale_outline(t, glyph, plain_scale_params(t), rq);
  if (!sg) return std::unexpected(std::move(sg.error()));
  // Mode 0 leaves the metrics as scaled. Grid-fitted results use 1 for horizontal and 2 for
  // vertical layout.
  const int metric_mode = scaling == Scaling::Unhinted ? 0 : (loader == Loader::Light && has_truetype_outlines(t) ? 1 : 1 + (vertical ? 1 : 0));
  return finish_scaled_glyph(t, glyph, std::move(*sg), metric_mode);
}

// An outline glyph from the glyph result of the scaler (or of an unscaled load).
LoadedGlyph glyph_from_result(ScaledGlyphResult&& r, std::uint16_t glyph, LoadFlags flags) {
  LoadedGlyph g;
  g.glyph_index = glyph;
  g.subglyphs = std::move(r.subglyphs);
  g.outline = std::move(r.outline);
  g.render_outline = std::move(r.render_outline);
  g.metrics = r.metrics;
  g.cbox = r.cbox;
  g.bbox = r.bbox;
  g.advance = advance_vector(flags, r.metrics[4], r.metrics[7]);
  // Composite here tells how the glyph was built. The assembled outline is still attached, unlike
  // in the NoRecurse result that load_glyph makes.
  g.format = r.composite ? GlyphFormat::Composite : GlyphFormat::Outline;
  return g;
}

// NO_RECURSE: the glyph's own glyf entry, through loca.
FontResult<std::optional<GlyphRecord>> unassembled_composite(const ParsedTables& t, std::uint16_t glyph) {
  const Bytes loca = t.loca_bytes;
  const bool long_loca = t.index_to_loc_format != 0;
  // Both the glyph's own offset and the next one must be present. Glyph 5 needs 4 * 5 + 8 = 28
  // bytes with long offsets and 2 * 5 + 4 = 14 with short ones.
  const std::size_t need = long_loca ? 4 * std::size_t{glyph} + 8 : 2 * std::size_t{glyph} + 4;
  if (loca.size() < need) return invalid_glyph_outline("loca: glyph index out of range");
  std::uint64_t start, end;
  if (long_loca) {
    start = u32_at(loca, 4 * std::size_t{glyph});
    end = u32_at(loca, 4 * std::size_t{glyph} + 4);
  } else {
    // The short form stores half of each byte offset, hence the factor of 2.
    start = 2ull * u16_at(loca, 2 * std::size_t{glyph});
    end = 2ull * u16_at(loca, 2 * std::size_t{glyph} + 2);
  }
  const std::uint64_t length = t.glyf_bytes.size();
  const std::size_t entries = loca.size() / (long_loca ? 4 : 2);
  // Only the last glyph may run past the table and is then cut to its end. With 11 entries that
  // means glyph 9 or above, while an earlier glyph is refused below.
  if (end > length && std::size_t{glyph} + 2 >= entries) end = length;
  // Offsets in falling order are read as running to the end of the table. The range test below
  // still refuses a start that lies beyond it.
  if (end < start) end = length;
  if (end == start) return std::optional<GlyphRecord>{};
  if (end > length || start > length) return invalid_glyph_outline("glyf: data out of range");
  // The contour count at the start of a glyph takes two bytes.
  if (end - start == 1) return invalid_glyph_outline("glyf: glyph too short");
  // The top bit of the first byte is the sign of the contour count, and a negative count marks a
  // composite. A simple glyph gives an empty result, as does a glyph without data, and load_glyph
  // then uses the outline it has already loaded.
  if ((t.glyf_bytes[start] & 0x80) == 0) return std::optional<GlyphRecord>{};
  GlyfLoadContext ctx;
  ctx.keep_instructions = true;
  auto rec = load_glyf_glyph(t.glyf_bytes, t.loca_bytes, t.index_to_loc_format, glyph, t.hmtx, ctx);
  if (!rec) return std::unexpected(std::move(rec.error()));
  return std::optional<GlyphRecord>(std::move(*rec));
}

}  // namespace

// ---- the unscaled glyph ---------------------------------------------------

FontResult<ScaledGlyphResult> load_outline_for_format(FaceTables& face, std::uint16_t glyph, bool vertical) {
  ParsedTables& t = *face.parsed_tables;
  ScaledGlyphResult out;
  if (face.format.kind == FontFormat::Kind::Type1 || face.format.kind == FontFormat::Kind::CidType1) {
    // Font units: the Type 1 path at unit scales.
    return load_type1_glyph_at(face, glyph, false, 0x10000, 0x10000);
  }

  const std::int32_t adv = glyph_advance(t.hmtx, glyph);
  const auto [asc, desc] = os2_or_hhea(t);
  const auto vm = vmtx_of(t, glyph);
  if (has_truetype_outlines(t)) {
    GlyfLoadContext ctx;
    ctx.keep_instructions = true;
    auto rec = load_glyf_glyph(t.glyf_bytes, t.loca_bytes, t.index_to_loc_format, glyph, t.hmtx, ctx);
    if (!rec) return std::unexpected(std::move(rec.error()));
    // Moves the outline so that the header's left edge falls on the left side bearing. With x_min
    // 50 and bearing 30 the shift is 20, and a point at 50 lands on 30.
    const std::int32_t shift = saturate_i32(std::int64_t{rec->header_x_min} - rec->lsb);
    OutlineBox box{};
    // A glyph without points keeps the zero box. Otherwise the extreme start values are replaced
    // by the first point.
    if (!rec->points.empty()) {
      box = {INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
      for (const GlyphPoint& p : rec->points) {
        box[0] = std::min(box[0], saturate_i32(std::int64_t{p.x} - shift));
        box[1] = std::min(box[1], p.y);
        box[2] = std::max(box[2], saturate_i32(std::int64_t{p.x} - shift));
        box[3] = std::max(box[3], p.y);
      }
    }
    std::int32_t vadv, vby;
    if (vm) {
      vadv = vm->first;
      // The header's top plus the top side bearing is the vertical origin, and the distance is
      // measured from there to the real top of the points. When both tops agree, the result is the
      // bearing itself.
      vby = saturate_i32(std::int64_t{rec->header_y_max} + vm->second - box[3]);
    } else {
      vadv = saturate_i32(std::int64_t{asc} - desc);
      // Without vmtx the glyph is centred in the line height. Ascender 800, descender -200 and a
      // box from 0 to 700 give an advance of 1000 and a bearing of (1000 - 700) / 2 = 150.
      vby = saturate_i32((std::int64_t{vadv} + box[1] - box[3]) / 2);
    }
    out.metrics = {saturate_i32(std::int64_t{box[2]} - box[0]), saturate_i32(std::int64_t{box[3]} - box[1]), box[0],
                   box[3], adv, saturate_i32(std::int64_t{box[0]} - adv / 2), vby, vadv};
    out.cbox = out.bbox = box;
    for (const GlyfComponent& c : rec->components) {
      out.subglyphs.push_back({c.xx, c.xy, c.yx, c.yy, c.argument1, c.argument2, c.glyph, c.flags});
    }
    // Both outlines are built with the same shift and box, so that the one handed out and the one
    // rendered stay in step.
    auto o = outline_from_glyph_record(*rec, shift, box);
    if (!o) return std::unexpected(std::move(o.error()));
    auto ro = render_outline_from_glyph_record(*rec, shift, box);
    if (!ro) return std::unexpected(std::move(ro.error()));
    out.outline = std::move(*o);
    out.render_outline = std::move(*ro);
    return out;
  }

  // CFF and CFF2: the record as the cache gives it.
  auto rec = fetch_glyph_outline(t, glyph);
  if (!rec) return std::unexpected(std::move(rec.error()));
  // The record is only read through this reference; unlike the glyf record above, it comes from
  // the cache.
  const GlyphRecord& r = **rec;
  const OutlineBox box{r.x_min, r.y_min, r.x_max, r.y_max};
  auto o = outline_from_glyph_record(r, 0, box);
  if (!o) return std::unexpected(std::move(o.error()));
  // The flags are set after the conversion and copied to the render outline below so that the two
  // agree. High precision is on up to 23 pixels per em and off from 24.
  o->flags = static_cast<std::int32_t>(r.overlap_flag) | outline_flag::ReverseFill |
             (face.size_metrics.y_ppem <= 23 ? outline_flag::HighPrecision : 0);
  auto ro = render_outline_from_glyph_record(r, 0, box);
  if (!ro) return std::unexpected(std::move(ro.error()));
  ro->outline.flags = o->flags;
  const std::int32_t w = saturate_i32(std::int64_t{box[2]} - box[0]), h = saturate_i32(std::int64_t{box[3]} - box[1]);
  // In horizontal layout without vmtx both vertical bearings stay 0; only the advance is filled
  // in.
  std::int32_t vbx = 0, vby = 0, vadv;
  if (vm) {
    vadv = vm->first;
    vby = vm->second;
    vbx = saturate_i32(std::int64_t{box[0]} - vm->first / 2);
  } else {
    vadv = saturate_i32(std::int64_t{asc} - desc);
    if (vertical) {
      vbx = saturate_i32(std::int64_t{box[0]} - vadv / 2);
      // For a glyph whose top is not below the baseline, k is the depth below it. A box from -200
      // to 700 gives k = 200, and with a line height of 1000 the bearing is (1000 - 200) / 2 =
      // 400.
      const std::int64_t k = box[3] < 0 ? std::max<std::int64_t>(h, box[3]) : -std::int64_t{box[1]};
      // A line height of 0 is replaced by 1.2 times k, so k = 200 gives 240. This has to come
      // before vby, which is computed from the new value.
      if (asc == desc) vadv = saturate_i32(k * 4 * 3 / 10);
      vby = saturate_i32((std::int64_t{vadv} - k) / 2);
    }
  }
  out.metrics = {w, h, box[0], box[3], adv, vbx, vby, vadv};
  out.cbox = out.bbox = box;
  out.outline = std::move(*o);
  out.render_outline = std::move(*ro);
  return out;
}

// ---- transforms and bitmaps ---------------------------------------------

void transform_render_outline(RenderOutline& ro, std::int32_t xx, std::int32_t xy, std::int32_t yx, std::int32_t yy,
                              std::int32_t dx, std::int32_t dy) {
  FontOutline& o = ro.outline;
  if (o.points.empty() || o.contours.empty()) return;
  // The points are stored relative to the whole-pixel corner left, bottom. Adding it back, in 1/64
  // pixel, makes the matrix turn about the glyph's origin and not about that corner.
  const std::int64_t ox = std::int64_t{ro.left} * 64, oy = std::int64_t{ro.bottom} * 64;
  for (OutlinePoint& p : o.points) {
    // Both old coordinates are read before either is written, because each new one depends on
    // both.
    const std::int64_t x = p.x + ox, y = p.y + oy;
    p.x = saturate_i32(std::int64_t{mul_fix(xx, x)} + mul_fix(xy, y) + dx);
    p.y = saturate_i32(std::int64_t{mul_fix(yx, x)} + mul_fix(yy, y) + dy);
  }
  o.box = outline_control_box(o.points);
  // o refers into ro, which this line empties and rebuilds, so o must not be used afterwards.
  ro = render_outline_of(std::move(o));
}

void transform_loaded_glyph(LoadedGlyph& g, std::int32_t xx, std::int32_t xy, std::int32_t yx, std::int32_t yy,
                            std::int32_t dx, std::int32_t dy) {
  // The advance is a direction, so it takes the matrix but not the offset. With xx = 0, xy =
  // -0x10000, yx = 0x10000 and yy = 0, an advance of (640, 0) becomes (0, 640). The metrics array
  // is left as it was.
  const std::int64_t ax = g.advance[0], ay = g.advance[1];
  g.advance = {saturate_i32(std::int64_t{mul_fix(xx, ax)} + mul_fix(xy, ay)),
               saturate_i32(std::int64_t{mul_fix(yx, ax)} + mul_fix(yy, ay))};
  if (g.svg) {
    auto& m = g.svg->matrix;
    // A copy, because each new entry needs two old ones. The result is the given matrix times the
    // document's own, so the new transform applies after the earlier one.
    const std::array<std::int32_t, 4> old = m;
    m = {saturate_i32(std::int64_t{mul_fix(xx, old[0])} + mul_fix(xy, old[2])),
         saturate_i32(std::int64_t{mul_fix(xx, old[1])} + mul_fix(xy, old[3])),
         saturate_i32(std::int64_t{mul_fix(yx, old[0])} + mul_fix(yy, old[2])),
         saturate_i32(std::int64_t{mul_fix(yx, old[1])} + mul_fix(yy, old[3]))};
    const std::int64_t ddx = g.svg->delta[0], ddy = g.svg->delta[1];
    g.svg->delta = {saturate_i32(std::int64_t{mul_fix(xx, ddx)} + mul_fix(xy, ddy) + dx),
                    saturate_i32(std::int64_t{mul_fix(yx, ddx)} + mul_fix(yy, ddy) + dy)};
  }
  if (g.outline) {
    for (OutlinePoint& p : g.outline->points) {
      const std::int64_t x = p.x, y = p.y;
      p.x = saturate_i32(std::int64_t{mul_fix(xx, x)} + mul_fix(xy, y) + dx);
      p.y = saturate_i32(std::int64_t{mul_fix(yx, x)} + mul_fix(yy, y) + dy);
    }
  }
  if (g.render_outline) transform_render_outline(*g.render_outline, xx, xy, yx, yy, dx, dy);
  // The boxes are taken from the moved points. A glyph without an outline, such as an SVG one,
  // ends with zero boxes.
  const OutlineBox box = g.outline && !g.outline->points.empty() ? outline_control_box(g.outline->points) : OutlineBox{};
  if (g.outline) g.outline->box = box;
  g.cbox = g.bbox = box;
}

void store_rendered_bitmap(LoadedGlyph& g, GlyphBitmap bitmap) {
  // Set even when there are no pixels, so a blank glyph counts as rendered but has no bitmap.
  g.rendered = 1;
  if (!bitmap.buffer.empty()) {
    g.bitmap_left = bitmap.left;
    g.bitmap_top = bitmap.top;
    g.bitmap = std::move(bitmap);
  } else {
    g.bitmap_left = 0;
    g.bitmap_top = 0;
    g.bitmap.reset();
  }
  g.format = GlyphFormat::Bitmap;
}

// ---- advances and embedded bitmaps ---------------------------------------

std::int32_t scaled_horizontal_advance(FaceTables& face, std::uint16_t glyph) {
  ParsedTables& t = *face.parsed_tables;
  std::int64_t adv;
  auto rec = fetch_glyph_outline(t, glyph);
  // The count of points, or of components for a composite, goes with the request for the varied
  // advance. If the outline cannot be loaded, the error is dropped and the plain hmtx advance is
  // used.
  if (rec) {
    const auto& r = **rec;
    adv = advance_with_variation_fallback(t, glyph, static_cast<std::uint32_t>(r.composite ? r.components.size() : r.points.size()));
  } else {
    adv = glyph_advance(t.hmtx, glyph);
  }
  return mul_fix(adv, t.x_scale);
}

FontResult<SbitImage> load_embedded_bitmap_glyph(const FaceTables& face, std::uint16_t glyph) {
  const ParsedTables& t = *face.parsed_tables;
  if (!t.sbit) return std::unexpected(FontError::invalid_argument("embedded bitmap strike not selected"));
  const SbitTables& sb = *t.sbit;
  const SizeMetrics& sm = face.size_metrics;
  const SbitStrike* strike = nullptr;
  for (const SbitStrike& s : sb.strikes) {
    // Both axes must match exactly; no nearby strike is scaled, and the first match wins.
    if (s.ppem_x == sm.x_ppem && s.ppem_y == sm.y_ppem) {
      strike = &s;
      break;
    }
  }
  // A colour table answers a missing strike or glyph with bare metrics instead of an error.
  // load_glyph takes that as success and does not go on to the outlines.
  auto colour_without_image = [&]() {
    SbitImage image;
    const auto m = metrics_without_image(t, glyph);
    image.metrics = {m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7]};
    return image;
  };
  if (strike == nullptr) {
    if (sb.is_color) return colour_without_image();
    return std::unexpected(FontError::invalid_argument("embedded bitmap strike not selected"));
  }
  auto image = find_sbit_glyph_location(*strike, sb.location_bytes, sb.data_bytes, glyph, 0);
  if (!image) {
    if (sb.is_color) return colour_without_image();
    return image;
  }
  if (!sb.is_color) {
    // An advance of 0 in a strike without colour is taken as not given and filled in from the
    // scaled font metrics.
    if (image->metrics.hori_advance == 0) {
      // The helper wants a mutable face because fetching an outline needs mutable tables. It
      // reaches them through parsed_tables and changes no member of the face itself.
      FaceTables& mutable_face = const_cast<FaceTables&>(face);
      image->metrics.hori_advance = scaled_horizontal_advance(mutable_face, glyph);
    }
    if (image->metrics.vert_advance == 0) {
      const auto v = vmtx_of(t, glyph);
      const auto [asc, desc] = os2_or_hhea(t);
      image->metrics.vert_advance = mul_fix(v ? v->first : std::int64_t{asc} - desc, t.y_scale);
    }
  }
  return image;
}

// ---- load_glyph ----------------------------------------------------------------

FontResult<LoadedGlyph> load_glyph(FaceTables& face, std::uint32_t glyph_index, LoadFlags flags,
                                   GlyphTransform& transform) {
  invariant(face.parsed_tables != nullptr, "glyph load on a face without tables");
  ParsedTables& t = *face.parsed_tables;
  // Only the low 16 bits count, so index 0x10005 loads glyph 5.
  const auto glyph = static_cast<std::uint16_t>(glyph_index & 0xFFFF);
  const SizeMetrics& sm = face.size_metrics;

  // 1. Flag resolution.
  if (has(flags, load_flag::NoRecurse) || sm.x_ppem == 0 || sm.y_ppem == 0) flags |= load_flag::NoScale;
  // NoRecurse or a size of 0 on either axis has just set NoScale, so this must follow that step.
  // Such a load succeeds in font units and is neither hinted nor rendered.
  if (has(flags, load_flag::NoScale)) {
    flags &= ~load_flag::Render;
    flags |= load_flag::NoHinting | load_flag::NoBitmap;
  }
  // The transform is the caller's own object, so the caller also sees it switched off.
  if (has(flags, load_flag::NoRecurse)) transform.present = 0;
  // When several targets are set, the first in this order wins. TargetLight has no number of its
  // own and stays at 0; choose_loader reads it from the flags.
  const std::uint8_t target_mode = has(flags, load_flag::TargetMono)  ? 1
                                   : has(flags, load_flag::TargetLcd) ? 2
                                   : has(flags, load_flag::TargetLcdV) ? 3
                                                                       : 0;
  const FaceFlags fflags = face_flags(face);
  const bool scalable = (fflags & face_flag::Scalable) != 0;

  // Applies the caller's transform to a finished glyph. Embedded bitmaps are returned without
  // passing through here.
  auto finish = [&](LoadedGlyph g) -> LoadedGlyph {
    if (transform.present) transform_loaded_glyph(g, transform.xx, transform.xy, transform.yx, transform.yy, transform.dx, transform.dy);
    return g;
  };

  // 2. sbix size check; 3. sbix glyphs without image.
  if (t.sbix && !scalable && !t.sbix->strikes.empty()) {
    const bool strike = std::any_of(t.sbix->strikes.begin(), t.sbix->strikes.end(),
                                    [&](const SbixStrike& s) { return s.ppem == sm.x_ppem; });
    // The strike was matched on x_ppem alone, so unequal sizes are refused. After this line either
    // size may stand for both.
    if (sm.x_ppem != sm.y_ppem || !strike) return font_error(FontErrorKind::InvalidPixelSize);
    if (auto g = sbix_metrics_only_glyph(face, glyph, sm.y_ppem, flags)) return finish(std::move(*g));
  }

  // 4. SVG documents.
  if (has(flags, load_flag::Color) && t.svg) {
    for (const SvgDocumentRecord& r : t.svg->documents) {
      // Ranges include both ends and the first match is used. When none covers the glyph, the load
      // goes on to bitmaps and outlines.
      if (r.start_glyph <= glyph && glyph <= r.end_glyph) {
        LoadedGlyph g;
        SvgDocument doc;
        doc.document = r.document;
        doc.size_metrics = sm;
        doc.units_per_em = t.units_per_em;
        doc.start_glyph = r.start_glyph;
        doc.end_glyph = r.end_glyph;
        g.svg = std::move(doc);
        g.metrics[4] = scaled_horizontal_advance(face, glyph);
        const auto v = vmtx_of(t, glyph);
        const auto [asc, desc] = os2_or_hhea(t);
        g.metrics[7] = mul_fix(v ? v->first : std::int64_t{asc} - desc, t.y_scale);
        g.advance = advance_vector(flags, g.metrics[4], g.metrics[7]);
        g.glyph_index = glyph;
        g.format = GlyphFormat::Svg;
        return finish(std::move(g));
      }
    }
  }

  // 5. Source choice.
  if (has(flags, load_flag::NoScale)) {
    // An unscaled load does not look at strikes, so a request for bitmaps alone cannot be met.
    if (has(flags, load_flag::SbitsOnly)) {
      return std::unexpected(FontError::invalid_argument("embedded bitmap strike not selected"));
    }
    // 8. Unscaled loads.
    auto r = load_outline_for_format(face, glyph, has(flags, load_flag::NoRecurse) ? false : has(flags, load_flag::VerticalLayout));
    if (!r) return std::unexpected(std::move(r.error()));
    LoadedGlyph g;
    g.glyph_index = glyph;
    // The assembled outline has been loaded by now, so a broken component has already ended the
    // load. The outline is used below if the glyph is not a composite.
    if (has(flags, load_flag::NoRecurse)) {
      auto comp = unassembled_composite(t, glyph);
      if (!comp) return std::unexpected(std::move(comp.error()));
      if (*comp) {
        const GlyphRecord& rec = **comp;
        for (const GlyfComponent& c : rec.components) {
          g.subglyphs.push_back({c.xx, c.xy, c.yx, c.yy, c.argument1, c.argument2, c.glyph, c.flags});
        }
        const OutlineBox box{rec.header_x_min, rec.y_min, rec.x_max, rec.header_y_max};
        const std::int32_t adv = glyph_advance(t.hmtx, glyph);
        std::int32_t vadv, vby;
        if (auto v = vmtx_of(t, glyph)) {
          vadv = v->first;
          vby = v->second;
        } else {
          const auto [asc, desc] = os2_or_hhea(t);
          vadv = saturate_i32(std::int64_t{asc} - desc);
          vby = saturate_i32((std::int64_t{vadv} + box[1] - box[3]) / 2);
        }
        g.metrics = {saturate_i32(std::int64_t{box[2]} - box[0]), saturate_i32(std::int64_t{box[3]} - box[1]), box[0],
                     box[3], adv, saturate_i32(std::int64_t{box[0]} - adv / 2), vby, vadv};
        g.advance = advance_vector(flags, adv, vadv);
        g.cbox = g.bbox = box;
        g.format = GlyphFormat::Composite;
        // Needs no finish, since NoRecurse has already cleared the transform.
        return g;
      }
    }
    return finish(glyph_from_result(std::move(*r), glyph, flags));
  }
  const bool no_bitmap = has(flags, load_flag::NoBitmap), sbits_only = has(flags, load_flag::SbitsOnly);
  if (no_bitmap && sbits_only && scalable) {
    return std::unexpected(FontError::invalid_argument("embedded bitmap strike not selected"));
  }
  // NoBitmap is obeyed only on a scalable face. Without outlines, bitmaps are tried all the same.
  if (!(no_bitmap && scalable)) {
    auto g = embedded_bitmap_glyph(face, glyph, flags);
    if (g) return std::move(*g);
    // Unless bitmaps alone were asked for, the reason for the failure is dropped and the outline
    // is tried.
    if (sbits_only) return std::unexpected(FontError::invalid_argument("embedded bitmap image not available"));
  }

  // 7. Outlines.
  auto r = load_scaled_outline(face, glyph, flags, target_mode);
  if (!r) return std::unexpected(std::move(r.error()));
  // 9. Assembling; 10. the transform.
  LoadedGlyph g = finish(glyph_from_result(std::move(*r), glyph, flags));
  // 11. Rendering.
  if (has(flags, load_flag::Render) && g.render_outline) {
    RenderMode mode = RenderMode::Normal;
    const bool light_or_lcd = has(flags, load_flag::TargetLight | load_flag::TargetLcd | load_flag::TargetLcdV);
    // TargetMono always gives a mono rendering. The Monochrome flag does so only when no light or
    // LCD target is set.
    if (has(flags, load_flag::TargetMono) || (has(flags, load_flag::Monochrome) && !light_or_lcd)) {
      mode = RenderMode::Mono;
    } else if (has(flags, load_flag::TargetLcd)) {
      mode = RenderMode::Lcd;
    } else if (has(flags, load_flag::TargetLcdV)) {
      mode = RenderMode::LcdV;
    }
    if (!face.raster_pool) face.raster_pool = std::make_shared<GrayPoolSlot>();
    GrayPoolSlot& slot = *face.raster_pool;
    // The face has one pool for all its renders, so a second render must not start while the first
    // still uses it.
    invariant(!slot.borrowed, "the face's rasterizer pool is already lent");
    slot.borrowed = true;
    RenderOutline ro = std::move(*g.render_outline);
    // Moving from an optional leaves it engaged, so it is cleared to show that the glyph no longer
    // has a render outline.
    g.render_outline.reset();
    auto bitmap = render_glyph(std::move(ro), mode, render_size_check(sm.x_ppem, sm.y_ppem), slot.pool);
    // Given back before the error is checked, so a failed render does not leave the pool marked as
    // lent.
    slot.borrowed = false;
    if (!bitmap) return std::unexpected(std::move(bitmap.error()));
    store_rendered_bitmap(g, std::move(*bitmap));
  }
  return g;
}

}  // namespace mavrel::fontengine
