// Text masks: the fast coverage mask of the basic layout, the stroked mask,
// the colour (RGBA) mask, the dispatchers that pick one by the options and
// place the result by the anchored text box, and masks as images.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "font/ttfont.hpp"
#include "font/ttfont_detail.hpp"
#include "font/ttfont_rows.hpp"
#include "fontengine/handles/glyph_slot.hpp"
#include "fontengine/stroker/stroker.hpp"
#include "fontengine/render/render.hpp"
#include "fontengine/outline/outline_build.hpp"
#include "ops/array.hpp"
#include "ops/convert/helpers.hpp"
#include "raster/buffer.hpp"
#include "raster/dynamic.hpp"
#include "support/checked.hpp"
#include "support/simd_targets.hpp"

namespace mavrel::font::ttfont {

// The last two parameters are unused here; they exist so that this function fits the CombineRow
// type. The caller passes in them the bytes left in the mask and in the bitmap, counted from `dst`
// and `src`.
void combine_row_scalar(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, std::size_t, std::size_t) {
  for (std::size_t i = 0; i < n; ++i) {
    if (src[i] != 0) dst[i] = combine_coverage(dst[i], src[i]);
  }
}

// The choice is made at run time, so the AVX2 routine is entered only on a machine whose reported
// tier reaches it; the scalar loop serves the rest.
CombineRow combine_row() {
  return support::tier_at_least(support::SimdTier::Avx2) ? combine_row_avx2 : combine_row_scalar;
}

namespace {

using detail::add_sat;
using detail::px;


// ceil of a start coordinate, clamped to i32, NaN 0.
std::int32_t ceil_start(double v) { return support::saturate_cast<std::int32_t>(std::ceil(v)); }

// round half away from zero of v × 64, clamped, NaN 0.
std::int32_t offset26(double v) { return support::saturate_cast<std::int32_t>(std::round(v * 64.0)); }

// A glyph bitmap kept for merging into a mask.
struct PlacedGlyph {
  std::shared_ptr<const CachedGlyph> owner;  // keeps a bitmap the glyph cache has no room for alive
  // Points into the bitmap of a CachedGlyph and owns nothing. It holds while `owner` keeps that
  // glyph alive or, with a null `owner`, while the font's glyph cache is not cleared.
  const std::vector<std::uint8_t>* bytes = nullptr;
  std::uint32_t rows = 0, width = 0;
  // A negative pitch means the rows are stored bottom row first; its absolute value is the
  // distance in bytes between rows.
  std::int32_t pitch = 0;
  std::uint32_t pixel_mode = 0;
  // `left` and `top` are whole pixels with `top` counted upwards from the baseline, while `pen_x`
  // below is still a 26.6 value that is rounded at placement.
  std::int32_t left = 0, top = 0;
  std::int32_t pen_x = 0;
};

// The coverage of pixel x of a bitmap row (bytes from `row` on, `avail`
// of them).
std::uint8_t coverage_at(const std::uint8_t* row, std::size_t avail, std::uint32_t mode, std::uint32_t x) {
  // A byte beyond the stored data reads as 0, so a bitmap shorter than its rows and pitch promise
  // fades to no coverage instead of reading out of bounds.
  const auto byte = [&](std::size_t i) -> std::uint32_t { return i < avail ? row[i] : 0; };
  switch (mode) {
    // One bit per pixel, highest bit first: x = 10 reads byte 1 and shifts it by 7 - 2 = 5.
    case 1: return ((byte(x / 8) >> (7 - x % 8)) & 1) ? 255 : 0;
    // Two bits per pixel, highest pair first: x = 5 reads byte 1 shifted by 4. The factor 85
    // spreads 0..3 over 0..255.
    case 3: return static_cast<std::uint8_t>(((byte(x / 4) >> (2 * (3 - x % 4))) & 3) * 85);
    // Four bits per pixel, the even pixel in the high half of the byte. The factor 17 turns 15
    // into 255.
    case 4: return static_cast<std::uint8_t>(((x % 2 == 0) ? (byte(x / 2) >> 4) : (byte(x / 2) & 0xF)) * 17);
    // Blue, green, red, alpha with the colours premultiplied: coverage is alpha less a weighted
    // brightness, so dark ink covers and light ink does not. The weights sum to 65536: opaque
    // black gives 255, opaque white 255 - 65025 / 255 = 0. Even that largest sum, 65536 × 65025,
    // still fits 32 bits.
    case 7: {
      const std::uint32_t b = byte(std::size_t{x} * 4), g = byte(std::size_t{x} * 4 + 1),
                          r = byte(std::size_t{x} * 4 + 2), a = byte(std::size_t{x} * 4 + 3);
      // Guards the division by alpha on the next line.
      if (a == 0) return 0;
      return static_cast<std::uint8_t>(a - ((4731 * b * b + 46868 * g * g + 13937 * r * r) >> 16) / a);
    }
    default: return static_cast<std::uint8_t>(byte(x));
  }
}

// Calls `put(mask_x, mask_y, source_row, avail, bitmap_x)` for every pixel
// of every bitmap that lands inside a w × h mask.
template <class Put>
void place_glyphs(const std::vector<PlacedGlyph>& glyphs, std::uint32_t w, std::uint32_t h, std::int32_t x_offset,
                  std::int32_t y_offset, Put&& put) {
  for (const PlacedGlyph& g : glyphs) {
    // The mask column of bitmap column 0. Offset and pen are added as 26.6 values and rounded
    // once: 20 + 20 gives px(40) = 1, whereas rounding each first would give 0.
    const std::int64_t px0 = std::int64_t{px(add_sat(x_offset, g.pen_x))} + g.left;
    // Bitmap row i lands in mask row i - q. With a highest top of 10 and no start, y_offset is
    // -640: a glyph with top 10 has q = 0 and starts in row 0, one with top 7 has q = -3 and
    // starts in row 3.
    const std::int64_t q = std::int64_t{g.top} + px(y_offset);
    const std::size_t stride = static_cast<std::size_t>(std::abs(std::int64_t{g.pitch}));
    const std::size_t total = g.bytes->size();
    for (std::uint32_t i = 0; i < g.rows; ++i) {
      const std::int64_t my = std::int64_t{i} - q;
      if (my < 0 || my >= h) continue;
      // `i` counts from the visual top, so with a negative pitch the top row is the last one in
      // storage.
      const std::size_t storage_row = g.pitch < 0 ? g.rows - 1 - i : i;
      const std::size_t start = storage_row * stride;
      // The clamp keeps the pointer within the buffer, or one past its end, when the row starts
      // beyond the data; `avail` is then 0 and the readers see zeros.
      const std::uint8_t* row = g.bytes->data() + std::min(start, total);
      const std::size_t avail = start < total ? total - start : 0;
      // Clips the columns once per row instead of testing each pixel. With px0 = -3, a bitmap 10
      // wide and a mask 5 wide, x runs from 3 to 7 and fills mask columns 0 to 4.
      const std::int64_t x_from = std::max<std::int64_t>(0, -px0);
      const std::int64_t x_to = std::min<std::int64_t>(g.width, std::int64_t{w} - px0);
      for (std::int64_t x = x_from; x < x_to; ++x) {
        // The pixel mode goes along as a sixth argument because glyphs of one text may differ in
        // it.
        put(static_cast<std::uint32_t>(px0 + x), static_cast<std::uint32_t>(my), row, avail,
            static_cast<std::uint32_t>(x), g.pixel_mode);
      }
    }
  }
}


// Grey (8-bit) bitmaps row by row: the same pixels and order as
// place_glyphs with coverage_at, without the per-pixel calls.
void blit_grey_glyph(const PlacedGlyph& g, std::uint8_t* mask, std::uint32_t w, std::uint32_t h, std::int32_t x_offset,
                     std::int32_t y_offset) {
  const std::int64_t px0 = std::int64_t{px(add_sat(x_offset, g.pen_x))} + g.left;
  const std::int64_t q = std::int64_t{g.top} + px(y_offset);
  const std::size_t stride = static_cast<std::size_t>(std::abs(std::int64_t{g.pitch}));
  const std::size_t total = g.bytes->size();
  // The column range is the same for the whole glyph, so it is worked out once, before the rows.
  // The early return below also ensures that the lengths computed later are not negative.
  const std::int64_t x_from = std::max<std::int64_t>(0, -px0);
  const std::int64_t x_to = std::min<std::int64_t>(g.width, std::int64_t{w} - px0);
  if (x_from >= x_to) return;
  const CombineRow merge = combine_row();
  for (std::uint32_t i = 0; i < g.rows; ++i) {
    const std::int64_t my = std::int64_t{i} - q;
    if (my < 0 || my >= h) continue;
    const std::size_t storage_row = g.pitch < 0 ? g.rows - 1 - i : i;
    const std::size_t start = storage_row * stride;
    // A row with no stored bytes is skipped, which matches place_glyphs, where such pixels read as
    // zero and change nothing.
    if (start >= total) continue;
    const std::uint8_t* row = g.bytes->data() + start;
    // Cuts the run where the stored data ends, so a truncated last row is merged up to its final
    // byte.
    const std::int64_t end = std::min<std::int64_t>(x_to, static_cast<std::int64_t>(total - start));
    if (end <= x_from) continue;
    // px0 + x_from is at least 0 because x_from is at least -px0, so the cast to an unsigned index
    // cannot wrap.
    const std::size_t at = static_cast<std::size_t>(my) * w + static_cast<std::size_t>(px0 + x_from);
    // The two sizes at the end count from the pointers passed to the end of the mask and of the
    // bitmap, not to the end of the row, so they can exceed the run length.
    merge(mask + at, row + x_from, static_cast<std::size_t>(end - x_from), std::size_t{w} * h - at,
          total - start - static_cast<std::size_t>(x_from));
  }
}

void blit_glyphs_into_mask(const std::vector<PlacedGlyph>& glyphs, std::vector<std::uint8_t>& mask, std::uint32_t w,
                           std::uint32_t h, std::int32_t x_offset, std::int32_t y_offset) {
  // The row-wise path needs mode 2 throughout: a single glyph of another mode sends the whole list
  // through the per-pixel path. Both merge glyphs in list order, and an empty list leaves the mask
  // as it is.
  if (std::all_of(glyphs.begin(), glyphs.end(), [](const PlacedGlyph& g) { return g.pixel_mode == 2; })) {
    for (const PlacedGlyph& g : glyphs) blit_grey_glyph(g, mask.data(), w, h, x_offset, y_offset);
    return;
  }
  place_glyphs(glyphs, w, h, x_offset, y_offset,
               [&](std::uint32_t mx, std::uint32_t my, const std::uint8_t* row, std::size_t avail, std::uint32_t x,
                   std::uint32_t mode) {
                 const std::uint32_t v = coverage_at(row, avail, mode, x);
                 if (v == 0) return;
                 std::uint8_t& d = mask[std::size_t{my} * w + mx];
                 d = combine_coverage(d, v);
               });
}

// The mask size for pixel extents of `span_x` × `span_y` and a start.
CoreResult<std::pair<std::uint32_t, std::uint32_t>> mask_size(std::int64_t span_x, std::int64_t span_y,
                                                              std::int32_t cx, std::int32_t cy) {
  // The start is added to the size because it shifts the glyphs inside the mask: a span of 20 with
  // a start of 3 gives 23. Saturation keeps the sign of the 64-bit sum, which the check below
  // relies on.
  const std::int32_t w = support::saturate_cast<std::int32_t>(span_x + cx);
  const std::int32_t h = support::saturate_cast<std::int32_t>(span_y + cy);
  // A negative start may shrink the mask (20 with -5 gives 15) but not below zero: -30 is an
  // error. With an empty span the same start is accepted and the side is clamped to 0.
  if ((span_x > 0 && w < 0) || (span_y > 0 && h < 0)) return std::unexpected(CoreError::ValueError("bad image size"));
  const auto uw = static_cast<std::uint32_t>(std::max(w, 0));
  const auto uh = static_cast<std::uint32_t>(std::max(h, 0));
  // The product is taken in 64 bits and checked here, before the callers allocate the bytes.
  if (std::uint64_t{uw} * uh > raster::MAX_PIXELS) {
    return std::unexpected(raster::pixel_limit_error(std::uint64_t{uw} * uh));
  }
  return std::pair{uw, uh};
}

// The layout, its box and the mask size of the fast and colour masks.
struct MaskPlan {
  TextLayout layout;
  // In y-down coordinates measured from the rounded ascender line, unlike the y-up extents it is
  // made from.
  IntBox box;
  // Stay 0 when the layout has no glyphs, whatever the start is.
  std::uint32_t width = 0, height = 0;
};

// Works out the geometry without rendering glyphs into the mask, so that the fast and colour masks
// agree on box and size. Bad sizes are reported here, ahead of the render pass.
CoreResult<MaskPlan> plan_mask(const TrueTypeFont& font, std::string_view text, std::uint32_t flags, double sx,
                               double sy) {
  MaskPlan plan;
  auto layout = layout_text_basic(font, text, flags);
  if (!layout) return std::unexpected(std::move(layout.error()));
  plan.layout = std::move(*layout);
  // Leaves a zero box and size; the callers test for the empty glyph list and return an empty
  // mask.
  if (plan.layout.glyphs.empty()) return plan;
  const detail::Extents e = detail::layout_extents(plan.layout.glyphs, plan.layout.pen_extent);
  const std::int32_t a = detail::rounded_ascender(font);
  // Turns y-up extents into a y-down box: with ascender 20, y_hi 15 and y_lo -4, the top is 5 and
  // the bottom 24.
  plan.box = IntBox{e.x_lo, add_sat(a, -e.y_hi), e.x_hi, add_sat(a, -e.y_lo)};
  // The start is rounded up so that a fractional shift has room: a start of 0.25 adds one whole
  // column.
  auto size = mask_size(std::int64_t{e.x_hi} - e.x_lo, std::int64_t{e.y_hi} - e.y_lo, ceil_start(sx), ceil_start(sy));
  if (!size) return std::unexpected(std::move(size.error()));
  plan.width = size->first;
  plan.height = size->second;
  return plan;
}

// Renders every glyph of the layout and keeps its bitmap; L and T as the
// masks place them.
CoreResult<std::vector<PlacedGlyph>> rendered_glyphs(const TrueTypeFont& font, const TextLayout& layout,
                                                     std::uint32_t flags, std::int32_t& L, std::int32_t& T) {
  std::vector<PlacedGlyph> out;
  out.reserve(layout.glyphs.size());
  L = 0;
  T = 0;
  for (const LaidOutGlyph& g : layout.glyphs) {
    // A fresh holder for each glyph: it is filled when the cache has no room and then moves into
    // the PlacedGlyph.
    std::shared_ptr<const CachedGlyph> keep;
    auto glyph =
        detail::load_cached(font, static_cast<std::uint32_t>(g.glyph_index), flags | load_flag::Render, keep);
    if (!glyph) return std::unexpected(std::move(glyph.error()));
    const CachedGlyph& c = **glyph;
    // L begins at 0 and can only fall, so it is the leftmost bitmap edge or the origin. With L =
    // -2 the callers shift everything right by 2, which puts that edge in column 0. T on the next
    // line likewise never drops below the baseline.
    L = std::min(L, add_sat(px(g.pen_x), c.left));
    T = std::max(T, c.top);
    // A blank glyph, such as a space, has already counted towards L and T but has nothing to
    // merge.
    if (c.has_bitmap && c.rows > 0 && c.width > 0) {
      // Moving `keep` hands over ownership without moving the glyph itself, so the reference `c`
      // and the address of its bitmap stay valid.
      out.push_back(
          PlacedGlyph{std::move(keep), &c.bitmap, c.rows, c.width, c.pitch, c.pixel_mode, c.left, c.top, g.pen_x});
    }
  }
  return out;
}

// The orientation border: 0 for a negative signed area (clockwise), else 1.
std::uint32_t outside_border(const fontengine::FontOutline& o) {
  // An outline that is empty, flat, too large or has inconsistent contours falls back to border 1,
  // the same answer as a zero area.
  if (o.points.empty()) return 1;
  std::int64_t lo_x = std::numeric_limits<std::int64_t>::max(), lo_y = lo_x, hi_x = std::numeric_limits<std::int64_t>::min(),
               hi_y = hi_x;
  for (const auto& p : o.points) {
    lo_x = std::min<std::int64_t>(lo_x, p.x);
    lo_y = std::min<std::int64_t>(lo_y, p.y);
    hi_x = std::max<std::int64_t>(hi_x, p.x);
    hi_y = std::max<std::int64_t>(hi_y, p.y);
  }
  if (lo_x == hi_x || lo_y == hi_y) return 1;
  constexpr std::int64_t LIMIT = 0x1000000;
  if (lo_x < -LIMIT || lo_y < -LIMIT || hi_x > LIMIT || hi_y > LIMIT) return 1;
  const std::int64_t extent = std::max(std::abs(lo_x), std::max(std::abs(hi_x), std::max(std::abs(lo_y), std::abs(hi_y))));
  // Scales the coordinates down until the largest magnitude is at most 0x3FFF, which keeps the
  // products of the area sum small. An extent of 0x8000 needs a shift of 2 and becomes 0x2000.
  int shift = 0;
  while ((extent >> shift) > 0x3FFF) ++shift;
  std::int64_t area = 0;
  std::int64_t first = 0;
  for (std::int16_t end_i : o.contours) {
    // Contour ends are stored in 16 signed bits but read as unsigned, so point indices above 32767
    // still work.
    const std::int64_t end = static_cast<std::uint16_t>(end_i);
    if (end < first || end >= static_cast<std::int64_t>(o.points.size())) return 1;
    // Starting from the last point of the contour includes the closing edge in the sum.
    auto prev = o.points[static_cast<std::size_t>(end)];
    for (std::int64_t i = first; i <= end; ++i) {
      const auto cur = o.points[static_cast<std::size_t>(i)];
      // Adds twice the signed area under each edge. A counter-clockwise square of side 64 at the
      // origin (y up) gets 64 × 128 = 8192 from its right edge and 0 from the others, hence border
      // 1; traversed clockwise it gives -8192 and border 0.
      area += ((std::int64_t{cur.y} >> shift) - (std::int64_t{prev.y} >> shift)) *
              ((std::int64_t{cur.x} >> shift) + (std::int64_t{prev.x} >> shift));
      prev = cur;
    }
    first = end + 1;
  }
  return area < 0 ? 0 : 1;
}

// A stroked outline as a grey bitmap with its offsets.
CoreResult<fontengine::GlyphBitmap> outline_bitmap(fontengine::FontOutline outline, fontengine::GrayCellPool& pool) {
  // Contour ends must rise strictly, so no contour is empty; starting at -1 permits a first
  // contour that consists of point 0 alone.
  std::int64_t previous = -1;
  for (std::int16_t e : outline.contours) {
    const std::int64_t end = static_cast<std::uint16_t>(e);
    if (end <= previous) return std::unexpected(engine_error_to_oserror(fontengine::public_error::InvalidOutline));
    previous = end;
  }
  // The last contour must end at the last point, leaving no point outside a contour. An outline
  // without contours skips this test.
  if (!outline.contours.empty() && previous != static_cast<std::int64_t>(outline.points.size()) - 1) {
    return std::unexpected(engine_error_to_oserror(fontengine::public_error::InvalidOutline));
  }
  if (!fontengine::outline_points_fit(outline.points.size())) return std::unexpected(engine_error_to_oserror(fontengine::public_error::InvalidOutline));
  // The contour count and control box are derived from the checked vectors, and must be set before
  // the outline is moved into the renderer.
  outline.n_contours = static_cast<std::int32_t>(outline.contours.size());
  outline.box = fontengine::outline_control_box(outline.points);
  auto bitmap = fontengine::render_glyph(fontengine::render_outline_of(std::move(outline)),
                                         fontengine::RenderMode::Normal, 0, pool);
  if (!bitmap) return std::unexpected(engine_error_to_oserror(static_cast<std::int32_t>(fontengine::error_code(std::move(bitmap.error())))));
  return std::move(*bitmap);
}

// The stroke of one glyph outline into `out`; an error code or 0.
std::int32_t stroke_outline(fontengine::StrokerHandle h, const fontengine::FontOutline& glyph, bool filled,
                            bool advance_is_builtin, fontengine::FontOutline& out) {
  using namespace fontengine;
  // The stored result is used when stroker parameters and outline both match it; an unfilled
  // stroke must match in its advance as well. Otherwise the general path below runs.
  if (stroker_matches_builtin_params(h) && matches_builtin_outline(glyph) && (filled || advance_is_builtin)) {
    FontOutline fixed = builtin_stroked_outline();
    // The filled form keeps the first 35 points as two contours, points 0 to 2 and 3 to 34; the
    // contour ends have to agree with the cut.
    if (filled) {
      fixed.points.resize(std::min<std::size_t>(fixed.points.size(), 35));
      if (fixed.tags.size() > 35) fixed.tags.resize(35);
      fixed.contours = {2, 34};
    }
    out = std::move(fixed);
    return 0;
  }
  // Parsing builds the borders under the handle, so it has to succeed before they are counted or
  // exported.
  if (const int status = stroker_parse_outline(h, glyph); status != 0) return status;
  {
    // The exclusive access lives in this block alone and is given up before the exports below use
    // the handle again.
    StrokerAccess s = stroker_exclusive(h);
    if (!s) return 6;
    if (!s->export_stored) {
      if (!border_counts(s->borders[0]) || !border_counts(s->borders[1])) return 0x14;
    }
  }
  // A filled stroke takes just the outer border, chosen by the direction of the glyph's contours,
  // which covers the interior too. Otherwise both borders go into the same outline and leave the
  // interior open.
  if (filled) {
    stroker_export_border(h, outside_border(glyph), out);
  } else {
    stroker_export_border(h, 0, out);
    stroker_export_border(h, 1, out);
  }
  return 0;
}

// The stroker of one call, released on every path.
struct StrokerScope {
  fontengine::StrokerHandle handle;
  explicit StrokerScope(std::int32_t radius) : handle(fontengine::register_stroker(fontengine::make_stroker(radius))) {}
  ~StrokerScope() { fontengine::stroker_done(handle); }
  // A copy would release the same handle a second time in its destructor.
  StrokerScope(const StrokerScope&) = delete;
  StrokerScope& operator=(const StrokerScope&) = delete;
};

// Glyph g loaded without its bitmap, stroked by the stroker under `h` and
// rendered: the bitmap with its offsets, or the error of the glyph.
CoreResult<std::shared_ptr<const CachedGlyph>> stroked_glyph(const TrueTypeFont& font, fontengine::StrokerHandle h,
                                                             std::uint32_t gi, std::uint32_t flags, bool filled,
                                                             fontengine::GrayCellPool& pool) {
  // A stroke needs the outline, so embedded bitmaps are turned off; a glyph that still arrives as
  // a bitmap gets its own error below.
  auto slot = fontengine::load_glyph_by_handle(font.face, gi, flags | load_flag::NoBitmap);
  if (!slot) return std::unexpected(engine_error_to_oserror(static_cast<std::int32_t>(slot.error())));
  if (slot->format == fontengine::glyph_format_tag::Bitmap) return std::unexpected(invalid_argument_error());
  if (!slot->loaded.outline || slot->format != fontengine::glyph_format_tag::Outline) {
    return std::unexpected(engine_error_to_oserror(fontengine::public_error::UnsupportedGlyphFormat));
  }
  // Widening to 64 bits first keeps the absolute value defined for the lowest 32-bit number. The
  // bound itself is already refused.
  if (std::abs(std::int64_t{slot->metrics[8]}) >= 0x200000 || std::abs(std::int64_t{slot->metrics[9]}) >= 0x200000) {
    return std::unexpected(engine_error_to_oserror(fontengine::public_error::InvalidArgument));
  }
  fontengine::FontOutline out;
  const bool builtin_advance = slot->metrics[8] == 1024 && slot->metrics[9] == 0;
  if (const std::int32_t code = stroke_outline(h, *slot->loaded.outline, filled, builtin_advance, out); code != 0) {
    return std::unexpected(engine_error_to_oserror(code));
  }
  auto bitmap = outline_bitmap(std::move(out), pool);
  if (!bitmap) return std::unexpected(std::move(bitmap.error()));
  // Repackages the bitmap in the type the glyph cache uses, so stroked and plain glyphs share the
  // placing code. has_bitmap is not set here; readers of a stroked glyph test rows and width
  // instead.
  auto holder = std::make_shared<CachedGlyph>();
  holder->bitmap = std::move(bitmap->buffer);
  // Negative sizes become 0 before the unsigned cast, which would otherwise make them huge.
  holder->rows = static_cast<std::uint32_t>(std::max(bitmap->rows, 0));
  holder->width = static_cast<std::uint32_t>(std::max(bitmap->width, 0));
  holder->pitch = bitmap->pitch;
  holder->left = bitmap->left;
  holder->top = bitmap->top;
  holder->pixel_mode = 2;
  return holder;
}

}  // namespace

// ---------------------------------------------------------------------------
// Fast masks

CoreResult<TextMask> render_text_mask_fast(const TrueTypeFont& font, std::string_view text, std::uint32_t flags,
                                           double sx, double sy) {
  auto plan = plan_mask(font, text, flags, sx, sy);
  if (!plan) return std::unexpected(std::move(plan.error()));
  TextMask mask;
  mask.box = plan->box;
  mask.width = plan->width;
  mask.height = plan->height;
  // An empty mask returns before any glyph is rendered, so a glyph that would fail to render
  // raises no error in that case.
  if (plan->layout.glyphs.empty() || std::uint64_t{mask.width} * mask.height == 0) return mask;
  std::int32_t L = 0, T = 0;
  auto glyphs = rendered_glyphs(font, plan->layout, flags, L, T);
  if (!glyphs) return std::unexpected(std::move(glyphs.error()));
  mask.bytes.assign(std::size_t{mask.width} * mask.height, 0);
  // Subtracting L brings the leftmost edge to column 0, then the start moves it on. With L = -2
  // and sx = 0.5 the offset is 160, px gives 3, and a glyph with left -2 lands in column 1. The y
  // offset is negated because `top` counts upwards.
  blit_glyphs_into_mask(*glyphs, mask.bytes, mask.width, mask.height, offset26(sx - L), offset26(-T - sy));
  return mask;
}

// The length check comes before layout; render_text_mask_fast itself does not check, so its other
// callers must have done so.
CoreResult<TextMask> render_text_mask_fast_checked(const TrueTypeFont& font, std::string_view text) {
  if (auto e = check_text_length(text)) return std::unexpected(std::move(*e));
  return render_text_mask_fast(font, text, 0, 0.0, 0.0);
}

CoreResult<TextMask> render_text_mask_fast_at(const TrueTypeFont& font, std::string_view text, double sx, double sy) {
  if (auto e = check_text_length(text)) return std::unexpected(std::move(*e));
  return render_text_mask_fast(font, text, 0, sx, sy);
}

CoreResult<TextMask> render_text_mask_fast_origin(const TrueTypeFont& font, std::string_view text) {
  return render_text_mask_fast_at(font, text, 0.0, 0.0);
}

// The bytes are read as Latin-1 and converted first, so the length check applies to the converted
// text.
CoreResult<TextMask> render_text_mask_fast_bytes(const TrueTypeFont& font, std::string_view bytes, double sx,
                                                 double sy) {
  return render_text_mask_fast_at(font, latin1_to_string(bytes), sx, sy);
}

// ---------------------------------------------------------------------------
// Stroked masks

CoreResult<TextMask> render_text_mask(const TrueTypeFont& font, std::string_view text, std::uint32_t flags, double sx,
                                      double sy, float w, bool filled) {
  TextMask mask;
  // Empty text still gets a blank square as large as the stroke alone: w = 1.5 gives 3 × 3. The
  // start is not added here.
  if (text.empty()) {
    const std::int32_t s = support::saturate_cast<std::int32_t>(std::ceil(2.0f * w));
    if (s < 0) return std::unexpected(CoreError::ValueError("bad image size"));
    if (std::uint64_t(s) * std::uint64_t(s) > raster::MAX_PIXELS) {
      return std::unexpected(raster::pixel_limit_error(std::uint64_t(s) * std::uint64_t(s)));
    }
    mask.width = mask.height = static_cast<std::uint32_t>(s);
    mask.bytes.assign(std::size_t{mask.width} * mask.height, 0);
    return mask;
  }
  // The radius is the stroke width in 26.6 units, so 1.5 pixels become 96. It is also part of the
  // cache key, so widths that round to the same radius share strokes.
  const std::int32_t radius = support::saturate_cast<std::int32_t>(std::round(64.0f * w));
  StrokerScope stroker(radius);
  auto first = layout_text_basic(font, text, flags);
  if (!first) return std::unexpected(std::move(first.error()));

  std::int32_t L = 0, T = 0;
  std::vector<PlacedGlyph> placed;
  fontengine::GrayCellPool pool;
  auto& kept = font.caches.stroked;
  for (const LaidOutGlyph& g : first->glyphs) {
    const auto gi = static_cast<std::uint32_t>(g.glyph_index);
    std::shared_ptr<const CachedGlyph> keep;
    // The unstroked glyph is loaded even when its stroke is already kept, because L and T are
    // measured on the plain bitmap; the stroke width enters later, through the offsets.
    auto rendered = detail::load_cached(font, gi, flags | load_flag::Render | load_flag::NoBitmap, keep);
    if (!rendered) return std::unexpected(std::move(rendered.error()));
    if ((*rendered)->has_bitmap) {
      L = std::min(L, add_sat(px(g.pen_x), (*rendered)->left));
      T = std::max(T, (*rendered)->top);
    }
    // The stroke of a glyph depends on the glyph alone, not on its place: a
    // glyph stroked before with these flags and this radius is taken as it is.
    const StrokedGlyphKey key{gi, flags, radius, filled};
    std::shared_ptr<const CachedGlyph> holder;
    if (auto it = kept.find(key); it != kept.end()) {
      holder = it->second;
    } else {
      auto made = stroked_glyph(font, stroker.handle, gi, flags, filled, pool);
      if (!made) return std::unexpected(std::move(made.error()));
      holder = std::move(*made);
      // A full cache takes no new strokes and evicts none; the glyph then lives through `holder`
      // and the placed list until the call ends.
      if (kept.size() < GlyphCaches::GLYPH_LIMIT) kept.emplace(key, holder);
    }
    if (holder->rows > 0 && holder->width > 0) {
      placed.push_back(PlacedGlyph{holder, &holder->bitmap, holder->rows, holder->width, holder->pitch, 2,
                                   holder->left, holder->top, g.pen_x});
    }
  }
  // A second layout without embedded bitmaps supplies the glyph measurements for the mask size,
  // since the strokes are made from outlines. Index, pen and advance are copied from the first
  // layout, so size and placement use the same positions.
  auto second = layout_text_basic(font, text, flags | load_flag::NoBitmap);
  if (!second) return std::unexpected(std::move(second.error()));
  std::vector<LaidOutGlyph> records;
  // Guards the indexing should the two layouts differ in length.
  const std::size_t n = std::min(first->glyphs.size(), second->glyphs.size());
  for (std::size_t i = 0; i < n; ++i) {
    LaidOutGlyph r = second->glyphs[i];
    r.glyph_index = first->glyphs[i].glyph_index;
    r.pen_x = first->glyphs[i].pen_x;
    r.advance = first->glyphs[i].advance;
    records.push_back(r);
  }
  const detail::Extents e = detail::layout_extents(records, first->pen_extent);
  // The stroke adds w on both sides of a span: 10 with w = 1.5 gives 13, with w = 0.25 it gives 11
  // after rounding up. A negative width cannot push the result below 0.
  const auto grown = [&](std::int64_t span) {
    return std::max<std::int32_t>(0, support::saturate_cast<std::int32_t>(std::ceil(2.0f * w + static_cast<float>(span))));
  };
  auto size = mask_size(grown(std::int64_t{e.x_hi} - e.x_lo), grown(std::int64_t{e.y_hi} - e.y_lo), ceil_start(sx),
                        ceil_start(sy));
  if (!size) return std::unexpected(std::move(size.error()));
  mask.width = size->first;
  mask.height = size->second;
  mask.bytes.assign(std::size_t{mask.width} * mask.height, 0);
  // The stroke reaches w beyond the plain bitmap's edges, so the glyphs move w further right and
  // down than in the fast mask; in y-up terms, down is a subtraction.
  blit_glyphs_into_mask(placed, mask.bytes, mask.width, mask.height, offset26(sx - L + w), offset26(-T - w - sy));
  // The box keeps its default value; TrueTypeFont::render takes the offset from text_bbox instead.
  return mask;
}

// ---------------------------------------------------------------------------
// Colour masks

std::vector<std::uint8_t> colorize_mask(const std::vector<std::uint8_t>& coverage, std::uint32_t ink) {
  std::vector<std::uint8_t> out(coverage.size() * 4, 0);
  for (std::size_t i = 0; i < coverage.size(); ++i) {
    // Uncovered pixels keep all four bytes at 0, so the ink colour does not appear under zero
    // alpha.
    if (coverage[i] == 0) continue;
    // The lowest byte of the ink is red: 0x0000FF gives 255, 0, 0. The top byte of the ink is
    // ignored, and alpha is the coverage.
    out[i * 4] = static_cast<std::uint8_t>(ink);
    out[i * 4 + 1] = static_cast<std::uint8_t>(ink >> 8);
    out[i * 4 + 2] = static_cast<std::uint8_t>(ink >> 16);
    out[i * 4 + 3] = coverage[i];
  }
  return out;
}

CoreResult<TextMask> render_text_mask_color(const TrueTypeFont& font, std::string_view text, std::uint32_t flags,
                                            double sx, double sy, std::uint32_t ink) {
  if ((font.face.face_flags & 0x8u) != 0) {
    // Swaps red and blue and forces the top byte to 0xFF: ink 0x112233 becomes 0xFF332211. This
    // must precede the layout and the rendering, which load glyphs from this face, and the colour
    // stays set on the face after the call.
    const std::uint32_t bgra = ((ink >> 16) & 0xFF) | (ink & 0xFF00) | ((ink & 0xFF) << 16) | 0xFF000000u;
    *font.face.foreground_color.borrow_mut() = bgra;
    *font.face.foreground_set.borrow_mut() = true;
  }
  auto plan = plan_mask(font, text, flags, sx, sy);
  if (!plan) return std::unexpected(std::move(plan.error()));
  TextMask mask;
  mask.box = plan->box;
  mask.width = plan->width;
  mask.height = plan->height;
  if (plan->layout.glyphs.empty() || std::uint64_t{mask.width} * mask.height == 0) return mask;
  // The glyphs first: a glyph that fails ends the call before the mask exists.
  std::int32_t L = 0, T = 0;
  auto glyphs = rendered_glyphs(font, plan->layout, flags, L, T);
  if (!glyphs) return std::unexpected(std::move(glyphs.error()));
  mask.bytes.assign(std::size_t{mask.width} * mask.height * 4, 0);
  const std::uint32_t ink_rgb[3] = {ink & 0xFF, (ink >> 8) & 0xFF, (ink >> 16) & 0xFF};
  const std::uint32_t w = mask.width;
  place_glyphs(*glyphs, mask.width, mask.height, offset26(sx - L), offset26(-T - sy),
               [&](std::uint32_t mx, std::uint32_t my, const std::uint8_t* row, std::size_t avail, std::uint32_t x,
                   std::uint32_t mode) {
                 std::uint32_t src[3];
                 std::uint32_t sa = 0;
                 if (mode == 7) {
                   const auto byte = [&](std::size_t i) -> std::uint32_t { return i < avail ? row[i] : 0; };
                   sa = byte(std::size_t{x} * 4 + 3);
                   if (sa == 0) return;
                   // Undoes the premultiplication and reorders blue, green, red to red, green,
                   // blue: 64 at alpha 128 becomes 127. The limit of 255 catches a component
                   // larger than its alpha.
                   src[0] = std::min<std::uint32_t>(255, byte(std::size_t{x} * 4 + 2) * 255 / sa);
                   src[1] = std::min<std::uint32_t>(255, byte(std::size_t{x} * 4 + 1) * 255 / sa);
                   src[2] = std::min<std::uint32_t>(255, byte(std::size_t{x} * 4) * 255 / sa);
                 } else {
                   // A glyph without colours of its own is drawn in the ink, with its coverage as
                   // alpha.
                   sa = coverage_at(row, avail, mode, x);
                   if (sa == 0) return;
                   src[0] = ink_rgb[0];
                   src[1] = ink_rgb[1];
                   src[2] = ink_rgb[2];
                 }
                 std::uint8_t* d = mask.bytes.data() + (std::size_t{my} * w + mx) * 4;
                 // Source-over on colours that are not premultiplied. `t` is the weight left for
                 // the pixel already there, scaled by 255: sa = 128 over alpha 255 gives t = 32385
                 // and a new alpha of 128 + 127 = 255.
                 const std::uint32_t t = d[3] * (255 - sa);
                 const std::uint32_t oa = sa + (t + 127) / 255;
                 for (int c = 0; c < 3; ++c) {
                   // Dividing by the new alpha keeps the result unpremultiplied; it is at least
                   // sa, which is not 0 here. In the same example, red 255 over red 0 gives (32640
                   // + 127) / 255 = 128.
                   const std::uint32_t v = (src[c] * sa + (t * d[c] + 127) / 255 + oa / 2) / oa;
                   d[c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, v));
                 }
                 d[3] = static_cast<std::uint8_t>(oa);
               });
  return mask;
}

// ---------------------------------------------------------------------------
// Dispatchers

CoreResult<RenderedText> TrueTypeFont::render(std::string_view text, const TextOptions& o) const {
  if (auto e = check_text_length(text)) return std::unexpected(std::move(*e));
  if (o.asks_complex_layout()) return std::unexpected(CoreError::UnsupportedComplexLayout());
  if (o.start_invalid) return std::unexpected(CoreError::TypeError("render() argument 11 must be 2-item sequence, not float"));
  // Options that ask for nothing special skip the anchor and bounding-box work: the offset is the
  // corner of the mask's own box. A set start, even 0, 0, leaves this path.
  if ((!o.mode || o.mode->empty()) && o.stroke_width == 0.0f && !o.anchor && !o.embedded_color &&
      (!o.ink || *o.ink == 0) && !o.start) {
    auto m = render_text_mask_fast_origin(*this, text);
    if (!m) return std::unexpected(std::move(m.error()));
    return RenderedText{std::move(m->bytes), m->width, m->height, m->box.x0, m->box.y0};
  }
  const std::uint32_t F = o.load_flags();
  const auto ink = static_cast<std::uint32_t>(o.ink.value_or(0));
  const double sx = o.start ? o.start->first : 0.0;
  const double sy = o.start ? o.start->second : 0.0;
  const float w = o.stroke_width;
  RenderedText out;
  // The stroke is tested before colour, so stroked text never draws embedded colour glyphs; when
  // colour is wanted, its coverage is tinted with the ink.
  if (w != 0.0f) {
    auto m = render_text_mask(*this, text, F, sx, sy, w, o.stroke_filled);
    if (!m) return std::unexpected(std::move(m.error()));
    out.width = m->width;
    out.height = m->height;
    out.bytes = o.wants_color() ? colorize_mask(m->bytes, ink) : std::move(m->bytes);
  } else if ((o.mode && *o.mode == "RGBA") || o.embedded_color) {
    auto m = render_text_mask_color(*this, text, F, sx, sy, ink);
    if (!m) return std::unexpected(std::move(m.error()));
    out.width = m->width;
    out.height = m->height;
    out.bytes = std::move(m->bytes);
  } else {
    auto m = render_text_mask_fast(*this, text, F, sx, sy);
    if (!m) return std::unexpected(std::move(m.error()));
    out.width = m->width;
    out.height = m->height;
    out.bytes = std::move(m->bytes);
  }
  // The box is measured with embedded bitmaps off for a stroke, like the layout that sized the
  // stroked mask. The start is not passed on: it moves the ink inside the mask, not the reported
  // offset.
  auto box = text_bbox(*this, text, w != 0.0f ? (F | load_flag::NoBitmap) : F);
  if (!box) return std::unexpected(std::move(box.error()));
  auto anchored = resolve_anchor(*this, *box, o.anchor, o.strict_anchor_length);
  if (!anchored) return std::unexpected(std::move(anchored.error()));
  // The stroke extends the mask by w to the left and above the text, so the offset moves back by
  // the same amount.
  float ox = anchored->x0 - w;
  float oy = anchored->y0 - w;
  if (w != 0.0f) {
    // x is rounded down but y away from zero: with w = 1.5, x0 = 2 gives 0.5 and then 0, y0 = 5
    // gives 3.5 and then 4, and y0 = -1 gives -2.5 and then -3.
    ox = std::floor(ox);
    oy = oy >= 0.0f ? std::ceil(oy) : std::floor(oy);
  }
  out.offset_x = support::saturate_cast<std::int32_t>(ox);
  out.offset_y = support::saturate_cast<std::int32_t>(oy);
  return out;
}

CoreResult<RenderedText> TrueTypeFont::getmask2(std::string_view text, const TextOptions& o) const {
  // Options beyond a plain mask go through render, which resolves anchor, stroke and colour. The
  // plain path lays out with flags 0 and reports the corner of the mask's box as the offset.
  if (!o.is_plain_mask()) return render(text, o);
  auto m = o.start ? render_text_mask_fast_at(*this, text, o.start->first, o.start->second)
                   : render_text_mask_fast_at(*this, text, 0.0, 0.0);
  if (!m) return std::unexpected(std::move(m.error()));
  return RenderedText{std::move(m->bytes), m->width, m->height, m->box.x0, m->box.y0};
}

CoreResult<RenderedText> TrueTypeFont::getmask_alpha(std::string_view text, const TextOptions& o) const {
  if (!o.is_plain_mask()) {
    auto r = render(text, o);
    if (!r) return r;
    // The caller gets the mask alone, so the offset is cleared to match the plain path below,
    // which returns 0, 0.
    r->offset_x = r->offset_y = 0;
    return r;
  }
  auto m = o.start ? render_text_mask_fast_at(*this, text, o.start->first, o.start->second)
                   : render_text_mask_fast_checked(*this, text);
  if (!m) return std::unexpected(std::move(m.error()));
  return RenderedText{std::move(m->bytes), m->width, m->height, 0, 0};
}

// ---------------------------------------------------------------------------
// Masks as images

CoreResult<image::CoreImage> build_l_mask(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> bytes) {
  const std::uint64_t expected = std::uint64_t{width} * height;
  // The length is compared with a 64-bit product, so large sides cannot wrap to a matching value.
  if (expected != bytes.size()) {
    return std::unexpected(CoreError::ValueError("mask byte length mismatch: expected " + std::to_string(expected) +
                                                 ", got " + std::to_string(bytes.size())));
  }
  raster::Samples<std::uint8_t> samples(bytes.size());
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(samples.data(), bytes.data(), bytes.size());
  auto made = ops::array::from_raw_bytes("L", width, height, std::move(samples));
  // A dimension error is passed on unchanged so that the caller sees its cause; other failures are
  // replaced by one internal error.
  if (!made && made.error().kind() != CoreError::Kind::DimensionError) {
    return std::unexpected(CoreError::InternalError("failed to construct L mask"));
  }
  return made;
}

CoreResult<image::CoreImage> mask_to_image(std::vector<std::uint8_t> bytes, std::uint32_t width, std::uint32_t height,
                                           const TextOptions& options) {
  // The options must be those the bytes were rendered with, since they decide between four bytes
  // per pixel and one. The colour case lends the bytes as a span; the grey case gives them away.
  if (options.wants_color()) return ops::array::from_raw_bytes("RGBA", width, height, std::span<const std::uint8_t>(bytes));
  return build_l_mask(width, height, std::move(bytes));
}

}  // namespace mavrel::font::ttfont
