// The stroker's output for whole real fonts is pinned by recorded digests:
// every glyph of DejaVuSans (conics), NimbusSans and a Type 1 font made from
// NimbusRoman Italic (cubics), loaded through the face layer at a few sizes,
// stroked with a few radii, both borders exported. Any change to the
// stroker's arithmetic (the trigonometry, the segment and corner steps)
// shows here as a changed digest.
#include <gtest/gtest.h>

#include <string>

#include "handles/face_support.hpp"
#include "fontengine/handles/glyph_slot.hpp"
#include "fontengine/stroker/stroker.hpp"

namespace mavrel::fontengine {
namespace {

std::uint64_t stroked_fnv(std::uint64_t h, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    h ^= (v >> (8 * i)) & 0xFF;
    h *= 0x100000001B3ull;
  }
  return h;
}

struct StrokedFontCase {
  const char* font;  // a system font, or a made one (of the test-font folder) when `made`
  bool made;
  std::int64_t ppem;
  std::int32_t radius;
  std::uint64_t digest;
};

// Strokes every glyph of the face at its current size; the digest covers the
// status, the points with their tags and the contour ends of each glyph.
std::uint64_t stroked_glyphs_digest(FontFace& face, std::int32_t radius, std::size_t* stroked) {
  std::uint64_t h = 0xCBF29CE484222325ull;
  const StrokerHandle sh = register_stroker(make_stroker(radius));
  const auto count = static_cast<std::uint32_t>(face.info.num_glyphs);
  for (std::uint32_t g = 0; g < count; ++g) {
    auto slot = load_glyph_by_handle(face, g, public_load_flag::NoHinting);
    if (!slot || !slot->loaded.outline || slot->loaded.outline->points.empty()) continue;
    const int status = stroker_parse_outline(sh, *slot->loaded.outline);
    h = stroked_fnv(h, (std::uint64_t{g} << 8) | static_cast<std::uint8_t>(status));
    if (status != 0) continue;
    {
      StrokerAccess s = stroker_exclusive(sh);
      if (!s->export_stored) {
        border_counts(s->borders[0]);
        border_counts(s->borders[1]);
      }
    }
    FontOutline out;
    stroker_export_border(sh, 0, out);
    stroker_export_border(sh, 1, out);
    for (const OutlinePoint& p : out.points) {
      h = stroked_fnv(h, (static_cast<std::uint64_t>(static_cast<std::uint32_t>(p.x)) << 32) |
                             static_cast<std::uint32_t>(p.y));
      h = stroked_fnv(h, p.kind);
    }
    for (std::int16_t e : out.contours) h = stroked_fnv(h, static_cast<std::uint16_t>(e));
    ++*stroked;
  }
  stroker_done(sh);
  return h;
}

TEST(StrokedGlyphs, RecordedDigestsOfWholeFonts) {
  const StrokedFontCase cases[] = {
      {"truetype/dejavu/DejaVuSans.ttf", false, 32, 64, 0x578d9199e60e8ab3ull},
      {"truetype/dejavu/DejaVuSans.ttf", false, 11, 24, 0xdad990b0d114c502ull},
      {"truetype/dejavu/DejaVuSans.ttf", false, 11, 150, 0xdf2e77f781d18183ull},
      {"truetype/dejavu/DejaVuSans.ttf", false, 48, 320, 0x4d537d901294be25ull},
      {"opentype/urw-base35/NimbusSans-Regular.otf", false, 32, 64, 0x3caf258402cc24c2ull},
      {"opentype/urw-base35/NimbusSans-Regular.otf", false, 13, 40, 0xa7b3357e50359ad1ull},
      {"NimbusRoman-Italic.pfb", true, 32, 64, 0x99bb66071dcae076ull},
      {"NimbusRoman-Italic.pfb", true, 20, 160, 0x8584fd2033b9fd24ull},
  };
  for (const StrokedFontCase& c : cases) {
    FontFace face = c.made ? testing::open_test_face(testing::made_font(c.font)) : testing::open_system_face(c.font);
    ASSERT_EQ(testing::set_pixel_size(face, c.ppem), SizeStatus::Ok) << c.font;
    std::size_t stroked = 0;
    const std::uint64_t digest = stroked_glyphs_digest(face, c.radius, &stroked);
    EXPECT_GT(stroked, 800u) << c.font;
    EXPECT_EQ(digest, c.digest) << c.font << " at " << c.ppem << " px, radius " << c.radius << ": 0x" << std::hex
                                << digest;
  }
}

}  // namespace
}  // namespace mavrel::fontengine
