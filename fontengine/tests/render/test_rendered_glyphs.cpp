// The coverage of whole real fonts is pinned by recorded digests: every glyph
// of DejaVuSans (conics) and NimbusSans (cubics) rendered from its loaded
// render outline, and the same glyphs stroked (both borders exported, the
// long contours of round joins and offset curves that the rasterizer meets
// in stroked text) and rendered, in the gray and the LCD modes. Any change
// to the rasterizer's cells, flattening or sweep shows here as a changed
// digest.
#include <gtest/gtest.h>

#include <optional>

#include "../handles/face_support.hpp"
#include "fontengine/handles/glyph_slot.hpp"
#include "fontengine/stroker/stroker.hpp"
#include "fontengine/render/render.hpp"
#include "fontengine/outline/outline_build.hpp"

namespace mavrel::fontengine {
namespace {

struct Digest {
  std::uint64_t h = 0xCBF29CE484222325ull;
  void add(std::uint64_t v, int bytes = 8) {
    for (int i = 0; i < bytes; ++i) {
      h ^= (v >> (8 * i)) & 0xFF;
      h *= 0x100000001B3ull;
    }
  }
};

void add_bitmap(Digest& d, std::uint32_t glyph, const FontResult<GlyphBitmap>& b) {
  d.add(glyph, 4);
  if (!b) {
    d.add(0xFFFFFFFFu, 4);
    return;
  }
  d.add(static_cast<std::uint32_t>(b->width), 4);
  d.add(static_cast<std::uint32_t>(b->rows), 4);
  d.add(static_cast<std::uint32_t>(b->pitch), 4);
  d.add(static_cast<std::uint32_t>(b->left), 4);
  d.add(static_cast<std::uint32_t>(b->top), 4);
  for (std::uint8_t v : b->buffer) d.add(v, 1);
}

// The stroke of a glyph as the text layer renders it, or nothing when the
// stroke fails or does not fit the rasterizers.
std::optional<RenderOutline> stroked(StrokerHandle h, const FontOutline& glyph) {
  if (stroker_parse_outline(h, glyph) != 0) return std::nullopt;
  {
    StrokerAccess s = stroker_exclusive(h);
    if (!s->export_stored && (!border_counts(s->borders[0]) || !border_counts(s->borders[1]))) return std::nullopt;
  }
  FontOutline out;
  stroker_export_border(h, 0, out);
  stroker_export_border(h, 1, out);
  out.n_contours = static_cast<std::int32_t>(out.contours.size());
  if (!outline_points_fit(out.points.size())) return std::nullopt;
  out.box = outline_control_box(out.points);
  return render_outline_of(std::move(out));
}

struct RenderedFontCase {
  const char* font;
  std::int64_t ppem;
  std::int32_t radius;  // 0: the glyphs themselves
  RenderMode mode;
  std::uint64_t digest;
};

TEST(RenderedGlyphs, RecordedDigestsOfWholeFonts) {
  const RenderedFontCase cases[] = {
      {"truetype/dejavu/DejaVuSans.ttf", 32, 0, RenderMode::Normal, 0x512c2f3828bb8ac8ull},
      {"truetype/dejavu/DejaVuSans.ttf", 32, 64, RenderMode::Normal, 0x4468ab33801658faull},
      {"truetype/dejavu/DejaVuSans.ttf", 11, 24, RenderMode::Normal, 0x996e7b040d66cdfdull},
      {"truetype/dejavu/DejaVuSans.ttf", 13, 40, RenderMode::Lcd, 0x17b05868743163d1ull},
      {"opentype/urw-base35/NimbusSans-Regular.otf", 32, 0, RenderMode::Normal, 0xac6f9bc21ae253a9ull},
      {"opentype/urw-base35/NimbusSans-Regular.otf", 32, 64, RenderMode::Normal, 0x3f57f3e1ac55b7d7ull},
      {"opentype/urw-base35/NimbusSans-Regular.otf", 13, 0, RenderMode::LcdV, 0x32e22fc1286b925dull},
  };
  GrayCellPool pool;
  for (const RenderedFontCase& c : cases) {
    FontFace face = testing::open_system_face(c.font);
    ASSERT_EQ(testing::set_pixel_size(face, c.ppem), SizeStatus::Ok) << c.font;
    const StrokerHandle sh = register_stroker(make_stroker(c.radius));
    Digest d;
    std::size_t rendered = 0;
    for (std::uint32_t g = 0; g < static_cast<std::uint32_t>(face.info.num_glyphs); ++g) {
      auto slot = load_glyph_by_handle(face, g, public_load_flag::NoHinting);
      if (!slot || !slot->loaded.outline || !slot->loaded.render_outline || slot->loaded.outline->points.empty()) {
        continue;
      }
      std::optional<RenderOutline> ro =
          c.radius == 0 ? std::optional<RenderOutline>(*slot->loaded.render_outline) : stroked(sh, *slot->loaded.outline);
      if (!ro) continue;
      add_bitmap(d, g, render_glyph(std::move(*ro), c.mode, 0, pool));
      ++rendered;
    }
    stroker_done(sh);
    EXPECT_GT(rendered, 800u) << c.font;
    EXPECT_EQ(d.h, c.digest) << c.font << " at " << c.ppem << " px, radius " << c.radius << ": 0x" << std::hex << d.h;
  }
}

// The same bytes from both cell stores: each glyph (plain and stroked) into
// a buffer of its own box (dense cells) and into the corner of a box too
// large for them (cell lists), where the rest of the box stays empty.
TEST(RenderedGlyphs, DenseAndListedCellsGiveTheSameBytes) {
  const char* fonts[] = {"truetype/dejavu/DejaVuSans.ttf", "opentype/urw-base35/NimbusSans-Regular.otf"};
  constexpr std::int64_t kMargin = 256;
  GrayCellPool dense, listed;
  std::vector<std::uint8_t> big;
  for (const char* font : fonts) {
    FontFace face = testing::open_system_face(font);
    ASSERT_EQ(testing::set_pixel_size(face, 32), SizeStatus::Ok) << font;
    const StrokerHandle sh = register_stroker(make_stroker(64));
    std::size_t compared = 0;
    for (std::uint32_t g = 0; g < static_cast<std::uint32_t>(face.info.num_glyphs); g += 3) {
      auto slot = load_glyph_by_handle(face, g, public_load_flag::NoHinting);
      if (!slot || !slot->loaded.outline || !slot->loaded.render_outline || slot->loaded.outline->points.empty()) {
        continue;
      }
      for (int pass = 0; pass < 2; ++pass) {
        std::optional<RenderOutline> ro =
            pass == 0 ? std::optional<RenderOutline>(*slot->loaded.render_outline) : stroked(sh, *slot->loaded.outline);
        if (!ro || (ro->outline.flags & outline_flag::Overlap)) continue;
        const FontOutline& o = ro->outline;
        const std::int64_t w = o.box[2] - o.box[0], h = o.box[3] - o.box[1];
        if (w <= 0 || h <= 0) continue;
        std::vector<std::uint8_t> small(static_cast<std::size_t>(w * h), 0);
        GrayTarget t;
        t.buffer = small;
        t.rows = h;
        t.pitch = w;
        t.flags = o.flags;
        ASSERT_TRUE(rasterize_gray(dense, t, o.points, o.tags, o.contours, o.n_contours,
                                   GrayClip{0, static_cast<std::int32_t>(w), 0, static_cast<std::int32_t>(h)}));
        const std::int64_t bw = w + kMargin, bh = h + kMargin;
        ASSERT_GT(bw * bh, kGrayDenseCells);
        big.assign(static_cast<std::size_t>(bw * bh), 0);
        t.buffer = big;
        t.rows = bh;
        t.pitch = bw;
        ASSERT_TRUE(rasterize_gray(listed, t, o.points, o.tags, o.contours, o.n_contours,
                                   GrayClip{0, static_cast<std::int32_t>(bw), 0, static_cast<std::int32_t>(bh)}));
        // The glyph's rows are the big view's last h rows, its columns the first w.
        std::vector<std::uint8_t> corner;
        for (std::int64_t y = bh - h; y < bh; ++y) {
          corner.insert(corner.end(), big.begin() + y * bw, big.begin() + y * bw + w);
        }
        ASSERT_EQ(corner, small) << font << " glyph " << g << (pass ? " stroked" : "");
        std::int64_t outside = 0;
        for (std::uint8_t v : big) outside += v;
        for (std::uint8_t v : small) outside -= v;
        ASSERT_EQ(outside, 0) << font << " glyph " << g;
        ++compared;
      }
    }
    stroker_done(sh);
    EXPECT_GT(compared, 500u) << font;
  }
}

}  // namespace
}  // namespace mavrel::fontengine
