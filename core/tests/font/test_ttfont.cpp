// The TrueType text layer: opening, the engine's error texts, layout, boxes
// and anchors, lengths, the fast, stroked and colour masks, masks as images,
// variations, and text drawn into images by drawing mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "draw/image_draw.hpp"
#include "font/mod.hpp"
#include "font/ttfont.hpp"
#include "fontengine/font/face_summary.hpp"
#include "fontengine/public_errors.hpp"
#include "image/image.hpp"
#include "image/modes/mode.hpp"

using namespace mavrel;
using namespace mavrel::font::ttfont;
using image::CoreImage;

namespace {

SharedBytes shared(std::vector<std::uint8_t> b) { return std::make_shared<const std::vector<std::uint8_t>>(std::move(b)); }

SharedBytes default_bytes() {
  auto d = default_scalable_font();
  return shared({d.begin(), d.end()});
}

std::vector<std::uint8_t> file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

const char* const DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char* const INTER = "/usr/share/fonts/truetype/inter-vf/Inter.var.ttf";

TrueTypeFont open_font(SharedBytes bytes, float size) {
  auto f = open_truetype_face(std::move(bytes), size, 0, std::nullopt, std::nullopt, nullptr);
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().text());
  return std::move(*f);
}

TrueTypeFont default_font(float size = 10.0f) { return open_font(default_bytes(), size); }

std::string message(const CoreError& e) { return e.text(); }

TEST(TrueTypeFont, DefaultFontProperties) {
  EXPECT_EQ(default_scalable_font().size(), 12676u);
  TrueTypeFont f = default_font();
  EXPECT_EQ(f.glyph_count(), 116);
  EXPECT_EQ(f.style, "Regular");
  EXPECT_TRUE(f.family.has_value());
  EXPECT_EQ(f.size_metrics.y_ppem, 10);
  // Every mapped character but the space draws ink.
  std::vector<char32_t> mapped;
  for (char32_t c = 0x21; c < 0x7F; ++c) mapped.push_back(c);
  for (char32_t c : {0xA9, 0xAB, 0xB0, 0xB1, 0xB4, 0xB7, 0xBB, 0x2018, 0x2019, 0x201C, 0x201D, 0x2026, 0x2039, 0x203A,
                     0x2044, 0x2122, 0xFB01, 0xFB02}) {
    mapped.push_back(c);
  }
  TrueTypeFont big = default_font(24.0f);
  for (char32_t c : mapped) {
    std::string utf8;
    if (c < 0x80) {
      utf8.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      utf8 += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    } else {
      utf8 += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
               static_cast<char>(0x80 | (c & 0x3F))};
    }
    auto m = render_text_mask_fast_origin(big, utf8);
    ASSERT_TRUE(m.has_value());
    EXPECT_TRUE(std::any_of(m->bytes.begin(), m->bytes.end(), [](std::uint8_t v) { return v != 0; }))
        << "U+" << std::hex << static_cast<std::uint32_t>(c);
  }
  auto space = render_text_mask_fast_origin(big, " ");
  ASSERT_TRUE(space.has_value());
  EXPECT_GT(space->width, 0u);
  EXPECT_EQ(space->height, 0u);
}

TEST(TrueTypeFont, EmbeddedCopyEqualsTheAsset) {
  const std::string path =
      (std::filesystem::path(MAVREL_TEST_DATA).parent_path().parent_path() / "assets" / "default_scalable_font" /
       "default.ttf")
          .string();
  const auto file = file_bytes(path);
  const auto embedded = default_scalable_font();
  ASSERT_EQ(file.size(), 12676u) << path;
  EXPECT_TRUE(std::equal(file.begin(), file.end(), embedded.begin(), embedded.end()));
}

TEST(TrueTypeFont, OpeningRefusals) {
  const auto size_message = [](float size) {
    auto f = open_truetype_face(default_bytes(), size, 0, std::nullopt, std::nullopt, nullptr);
    return f ? std::string() : message(f.error());
  };
  EXPECT_EQ(size_message(0.0f), "font size must be greater than 0, not 0");
  EXPECT_EQ(size_message(-2.5f), "font size must be greater than 0, not -2.5");
  EXPECT_EQ(size_message(-3.0f), "font size must be greater than 0, not -3");
  EXPECT_EQ(size_message(std::nanf("")), "font size must be greater than 0, not NaN");
  auto big = open_truetype_face(default_bytes(), 10.0f, 2147483648ull, std::nullopt, std::nullopt, nullptr);
  ASSERT_FALSE(big);
  EXPECT_EQ(message(big.error()), "invalid argument");
  auto empty = open_truetype_face(shared({}), 10.0f, 0, std::nullopt, std::nullopt, nullptr);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), CoreError::Kind::OsError);
  EXPECT_EQ(message(empty.error()), "cannot open resource");
  auto junk = open_truetype_face(shared({1, 2, 3, 4, 5, 6, 7, 8}), 10.0f, 0, std::nullopt, std::nullopt, nullptr);
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().kind(), CoreError::Kind::OsError);
  // A symbol charmap the font lacks; an unknown tag is ignored.
  auto symb = open_truetype_face(default_bytes(), 10.0f, 0, std::string("symb"), std::nullopt, nullptr);
  ASSERT_FALSE(symb);
  EXPECT_EQ(message(symb.error()), "invalid argument");
  EXPECT_TRUE(open_truetype_face(default_bytes(), 10.0f, 0, std::string("abcd"), std::nullopt, nullptr));
  EXPECT_TRUE(open_truetype_face(default_bytes(), 10.0f, 0, std::string("unic"), std::nullopt, nullptr));
  // A huge size reaches the engine saturated to the 26.6 range, which the
  // engine's size request refuses.
  auto huge = open_truetype_face(default_bytes(), 1e30f, 0, std::nullopt, std::nullopt, nullptr);
  ASSERT_FALSE(huge);
  EXPECT_EQ(message(huge.error()), "invalid pixel size");
}

TEST(TrueTypeFont, EngineErrorTexts) {
  for (const auto& entry : fontengine::public_error_table()) {
    EXPECT_EQ(message(engine_error_to_oserror(entry.code)), entry.message);
  }
  EXPECT_EQ(fontengine::public_error_table().size(), 94u);
  EXPECT_EQ(message(engine_error_to_oserror(0x01)), "cannot open resource");
  EXPECT_EQ(message(engine_error_to_oserror(0x24)), "invalid size handle");
  EXPECT_EQ(message(engine_error_to_oserror(0xBA)), "Font glyphs corrupted or missing fields");
  for (int unknown : {0, 0x0D, 0xBB, -1, 100000}) {
    EXPECT_EQ(message(engine_error_to_oserror(unknown)), "unknown font engine error") << unknown;
  }
}

TEST(TextLayer, LengthLimitAndLatin1) {
  EXPECT_FALSE(check_text_length(std::string(1'000'000, 'a')));
  auto over = check_text_length(std::string(1'000'001, 'a'));
  ASSERT_TRUE(over);
  EXPECT_EQ(message(*over), "too many characters in string");
  // Characters, not bytes: 600,000 two-byte characters pass.
  std::string two;
  for (int i = 0; i < 600'000; ++i) two += "\xc3\xa9";
  EXPECT_FALSE(check_text_length(two));
  EXPECT_EQ(latin1_to_string("\xe9"), "\xc3\xa9");
  EXPECT_EQ(latin1_to_string("a\x7f"), "a\x7f");
  TrueTypeFont f = default_font();
  auto a = f.getbbox_bytes("\xb0", TextOptions{});
  auto b = f.getbbox("\xc2\xb0", TextOptions{});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

TEST(TextLayer, LayoutBoxesAndAnchors) {
  TrueTypeFont f = open_font(shared(file_bytes(DEJAVU)), 20.0f);
  auto empty = layout_text_basic(f, "", 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->glyphs.empty());
  EXPECT_EQ(empty->pen_end, 0);
  EXPECT_EQ(*text_bbox(f, "", 0), IntBox{});
  const std::int32_t a = (f.size_metrics.ascender + 32) >> 6;
  // A space: zero height on the baseline row, as wide as its advance.
  auto sp = text_bbox(f, " ", 0);
  ASSERT_TRUE(sp);
  EXPECT_EQ(sp->y0, a);
  EXPECT_EQ(sp->y1, a);
  EXPECT_GT(sp->x1, 0);
  // Trailing spaces count in x1.
  EXPECT_GT(text_bbox(f, "A  ", 0)->x1, text_bbox(f, "A", 0)->x1);

  auto plain = f.getbbox("AB", TextOptions{});
  ASSERT_TRUE(plain);
  TextOptions la;
  la.anchor = "la";
  EXPECT_EQ(*f.getbbox("AB", la), *plain);
  TextOptions ls;
  ls.anchor = "ls";
  auto moved = f.getbbox("AB", ls);
  EXPECT_EQ(moved->y0, plain->y0 - float(a));
  TextOptions stroked;
  stroked.stroke_width = 2.0f;
  auto grown = f.getbbox("AB", stroked);
  EXPECT_EQ(*grown, (FloatBox{plain->x0 - 2, plain->y0 - 2, plain->x1 + 2, plain->y1 + 2}));
  // An empty text with anchor "ls" and stroke w.
  TextOptions lsw;
  lsw.anchor = "ls";
  lsw.stroke_width = 1.5f;
  EXPECT_EQ(*f.getbbox("", lsw), (FloatBox{-1.5f, -float(a) - 1.5f, 1.5f, -float(a) + 1.5f}));
  // "mm" of a box 11 wide moves it left by 6.
  auto mm = resolve_anchor(f, IntBox{0, 0, 11, 4}, std::string("mm"), false);
  ASSERT_TRUE(mm);
  EXPECT_EQ(mm->x0, -6.0f);
  for (const auto& [anchor, text] : std::vector<std::pair<std::string, std::string>>{
           {"xx", "bad anchor specified: xx"}, {"l", "bad anchor specified: l"}, {"lz", "bad anchor specified: lz"},
           {"abc", "bad anchor specified: abc"}}) {
    TextOptions o;
    o.anchor = anchor;
    auto r = f.getbbox("A", o);
    ASSERT_FALSE(r) << anchor;
    EXPECT_EQ(message(r.error()), text);
  }
  auto strict = resolve_anchor(f, IntBox{}, std::string("abc"), true);
  ASSERT_FALSE(strict);
  EXPECT_EQ(message(strict.error()), "anchor must be a 2 character string");
  TextOptions rtl;
  rtl.direction = "rtl";
  EXPECT_EQ(f.getbbox("A", rtl).error().kind(), CoreError::Kind::UnsupportedComplexLayout);
  TextOptions bad_features;
  bad_features.features_invalid = true;
  EXPECT_EQ(f.getlength("A", bad_features).error().kind(), CoreError::Kind::UnsupportedComplexLayout);
}

TEST(TextLayer, LengthsAndCaches) {
  TrueTypeFont f = open_font(shared(file_bytes(DEJAVU)), 16.0f);
  EXPECT_EQ(*text_length(f, "", 0), 0);
  EXPECT_EQ(*f.getlength("", TextOptions{}), 0.0f);
  auto n = text_length(f, "Hello", 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(*f.getlength("Hello", TextOptions{}), float(*n) / 64.0f);
  // The layout's pen agrees with the length.
  EXPECT_EQ(layout_text_basic(f, "Hello", 0)->pen_end, *n);
  // More distinct characters than the caches hold: the same length twice.
  std::string many;
  for (char32_t c = 0x100; c < 0x100 + 600; ++c) {
    many += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
  }
  auto first = text_length(f, many, 0);
  auto second = text_length(f, many, 0);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_LE(f.caches.advance.size(), GlyphCaches::LIMIT);
  EXPECT_LE(f.caches.glyph_index.size(), GlyphCaches::LIMIT);
}

// Once the loaded-glyph cache is full, glyphs outside it are loaded for the
// call alone and give the same masks.
TEST(TextLayer, MasksBeyondAFullGlyphCache) {
  TrueTypeFont f = open_font(shared(file_bytes(DEJAVU)), 12.0f);
  std::string many;
  for (char32_t c = 0x100; c < 0xD800; ++c) {
    if (c < 0x800) {
      many += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    } else {
      many += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
               static_cast<char>(0x80 | (c & 0x3F))};
    }
  }
  ASSERT_TRUE(layout_text_basic(f, many, 0));
  ASSERT_EQ(f.caches.glyphs.size(), GlyphCaches::GLYPH_LIMIT);
  TrueTypeFont fresh = open_font(shared(file_bytes(DEJAVU)), 12.0f);
  auto late = render_text_mask_fast(f, "Hamburg", 0, 0, 0);
  auto clean = render_text_mask_fast(fresh, "Hamburg", 0, 0, 0);
  ASSERT_TRUE(late && clean);
  EXPECT_EQ(late->bytes, clean->bytes);
  EXPECT_EQ(f.caches.glyphs.size(), GlyphCaches::GLYPH_LIMIT);
}

TEST(TextLayer, FastMasks) {
  TrueTypeFont f = open_font(shared(file_bytes(DEJAVU)), 20.0f);
  auto empty = render_text_mask_fast(f, "", 0, 0, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->width, 0u);
  EXPECT_EQ(empty->height, 0u);
  EXPECT_EQ(empty->box, IntBox{});
  auto at0 = render_text_mask_fast(f, "Ag", 0, 0, 0);
  auto half = render_text_mask_fast(f, "Ag", 0, 0.5, 0.5);
  auto left = render_text_mask_fast(f, "Ag", 0, -1.5, 0);
  ASSERT_TRUE(at0 && half && left);
  EXPECT_EQ(half->width, at0->width + 1);
  EXPECT_EQ(half->height, at0->height + 1);
  EXPECT_EQ(left->width, at0->width - 1);
  auto negative = render_text_mask_fast(f, "Ag", 0, -1000.0, 0);
  ASSERT_FALSE(negative);
  EXPECT_EQ(message(negative.error()), "bad image size");
  // The box is text_bbox's.
  EXPECT_EQ(at0->box, *text_bbox(f, "Ag", 0));
  EXPECT_EQ(at0->width, std::uint32_t(at0->box.x1 - at0->box.x0));
  // Monochrome rendering gives only 0 and 255.
  auto mono = render_text_mask_fast(f, "Ag", load_flag::Monochrome, 0, 0);
  ASSERT_TRUE(mono);
  std::set<std::uint8_t> values(mono->bytes.begin(), mono->bytes.end());
  EXPECT_EQ(values, (std::set<std::uint8_t>{0, 255}));
  // The dispatchers: a plain call returns the fast mask at the box corner.
  auto r = f.getmask2("Ag", TextOptions{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes, at0->bytes);
  EXPECT_EQ(r->offset_x, at0->box.x0);
  EXPECT_EQ(r->offset_y, at0->box.y0);
  TextOptions start_bad;
  start_bad.start_invalid = true;
  auto refused = f.render("A", start_bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(message(refused.error()), "render() argument 11 must be 2-item sequence, not float");
  start_bad.direction = "rtl";
  EXPECT_EQ(f.render("A", start_bad).error().kind(), CoreError::Kind::UnsupportedComplexLayout);
}

// Hinted loads take the font's own instructions: DejaVuSans' "H" at 16
// pixels gets its cap height (11.66 pixels unhinted) on whole pixels, so its
// first and last rows equal the rows inside, which the unhinted outline's
// partly covered top row does not; the result is the same on every open.
TEST(TextLayer, HintedMasks) {
  const auto rows = [](const TextMask& m, std::uint32_t y) {
    return std::vector<std::uint8_t>(m.bytes.begin() + std::ptrdiff_t{y} * m.width,
                                     m.bytes.begin() + std::ptrdiff_t{y + 1} * m.width);
  };
  TrueTypeFont f = open_font(shared(file_bytes(DEJAVU)), 16.0f);
  auto hinted = render_text_mask_fast(f, "H", 0, 0, 0);
  auto unhinted = render_text_mask_fast(f, "H", 0x2, 0, 0);
  ASSERT_TRUE(hinted && unhinted);
  EXPECT_NE(hinted->bytes, unhinted->bytes);
  ASSERT_EQ(hinted->height, 12u);
  EXPECT_EQ(rows(*hinted, 0), rows(*hinted, 1));
  EXPECT_EQ(rows(*hinted, 11), rows(*hinted, 10));
  const auto top = rows(*unhinted, 0), inner = rows(*unhinted, 1);
  EXPECT_LT(*std::max_element(top.begin(), top.end()), *std::max_element(inner.begin(), inner.end()));
  // The stems are fully covered somewhere in every hinted row.
  for (std::uint32_t y = 0; y < hinted->height; ++y) {
    const auto r = rows(*hinted, y);
    EXPECT_EQ(*std::max_element(r.begin(), r.end()), 255) << y;
  }
  TrueTypeFont again = open_font(shared(file_bytes(DEJAVU)), 16.0f);
  EXPECT_EQ(render_text_mask_fast(again, "H", 0, 0, 0)->bytes, hinted->bytes);
  // Monochrome hinted rendering keeps the same rows.
  auto mono = render_text_mask_fast(f, "H", load_flag::Monochrome, 0, 0);
  ASSERT_TRUE(mono);
  EXPECT_EQ(mono->height, 12u);
}

TEST(TextLayer, StrokedMasks) {
  TrueTypeFont f = open_font(shared(file_bytes(DEJAVU)), 20.0f);
  for (const auto& [w, side] : std::vector<std::pair<float, std::uint32_t>>{{1.5f, 3u}, {0.2f, 1u}}) {
    auto m = render_text_mask(f, "", 0, 0, 0, w, true);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->width, side);
    EXPECT_EQ(m->height, side);
  }
  auto fast = render_text_mask_fast(f, "O", 0, 0, 0);
  auto filled = render_text_mask(f, "O", 0, 0, 0, 2.0f, true);
  auto ring = render_text_mask(f, "O", 0, 0, 0, 2.0f, false);
  ASSERT_TRUE(fast && filled && ring);
  EXPECT_EQ(filled->width, fast->width + 4);
  EXPECT_EQ(filled->height, fast->height + 4);
  // The counter of the O: inked with the filled stroke, empty without.
  const std::size_t centre = std::size_t{filled->height / 2} * filled->width + filled->width / 2;
  EXPECT_EQ(ring->bytes[centre], 0);
  const auto inked = [](const TextMask& m) { return std::count_if(m.bytes.begin(), m.bytes.end(), [](auto v) { return v > 128; }); };
  EXPECT_GT(inked(*filled), inked(*ring) / 2);
  // Stroke width 1 with anchor "la": one pixel up and left of the plain offset.
  TextOptions one;
  one.stroke_width = 1.0f;
  one.anchor = "la";
  auto s = f.render("A", one);
  auto p = f.render("A", TextOptions{});
  ASSERT_TRUE(s && p);
  EXPECT_EQ(s->offset_x, p->offset_x - 1);
  EXPECT_EQ(s->offset_y, p->offset_y - 1);
  // Colour output of a stroke: the ink where covered, transparent elsewhere.
  TextOptions rgba;
  rgba.stroke_width = 2.0f;
  rgba.mode = "RGBA";
  rgba.ink = 0x0000FF;
  auto c = f.render("A", rgba);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->bytes.size(), std::size_t{c->width} * c->height * 4);
  for (std::size_t i = 0; i < c->bytes.size(); i += 4) {
    if (c->bytes[i + 3] == 0) {
      EXPECT_EQ(c->bytes[i], 0);
    } else {
      EXPECT_EQ(c->bytes[i], 255);
      EXPECT_EQ(c->bytes[i + 2], 0);
    }
  }
}

// Stroked glyphs are kept by glyph, flags, radius and fill: a font that has
// stroked other texts with other options gives the masks of a fresh font, and
// a variation change drops what was kept.
TEST(TextLayer, StrokedGlyphsKeptByRadiusAndFill) {
  const SharedBytes dejavu = shared(file_bytes(DEJAVU));
  TrueTypeFont warm = open_font(dejavu, 20.0f);
  const std::vector<std::tuple<const char*, float, bool>> table = {
      {"abcab", 1.0f, false}, {"bca", 1.0f, true}, {"cab", 2.0f, false}, {"abc", 1.5f, false}, {"ba", 1.0f, false}};
  for (const auto& [text, w, filled] : table) {
    TrueTypeFont fresh = open_font(dejavu, 20.0f);
    auto kept = render_text_mask(warm, text, 0, 0, 0, w, filled);
    auto made = render_text_mask(fresh, text, 0, 0, 0, w, filled);
    ASSERT_TRUE(kept && made);
    EXPECT_EQ(kept->width, made->width) << text << " " << w << " " << filled;
    EXPECT_EQ(kept->height, made->height) << text << " " << w << " " << filled;
    EXPECT_EQ(kept->bytes, made->bytes) << text << " " << w << " " << filled;
  }
  EXPECT_EQ(warm.caches.stroked.size(), 4u * 3u);  // a, b, c at (1, ring), (1, filled), 2 and 1.5

  TrueTypeFont inter = open_font(shared(file_bytes(INTER)), 20.0f);
  auto regular = render_text_mask(inter, "Hamburg", 0, 0, 0, 1.0f, false);
  std::vector<float> heavy(inter.variation->axes.size(), 0.0f);
  heavy[0] = 900.0f;
  ASSERT_FALSE(inter.set_variation_by_axes(heavy));
  EXPECT_TRUE(inter.caches.stroked.empty());
  auto bold = render_text_mask(inter, "Hamburg", 0, 0, 0, 1.0f, false);
  TrueTypeFont fresh = open_font(shared(file_bytes(INTER)), 20.0f);
  ASSERT_FALSE(fresh.set_variation_by_axes(heavy));
  auto bold_fresh = render_text_mask(fresh, "Hamburg", 0, 0, 0, 1.0f, false);
  ASSERT_TRUE(regular && bold && bold_fresh);
  EXPECT_NE(bold->bytes, regular->bytes);
  EXPECT_EQ(bold->bytes, bold_fresh->bytes);
}

TEST(TextLayer, ColourMasksAndImages) {
  TrueTypeFont f = open_font(shared(file_bytes(DEJAVU)), 20.0f);
  TextOptions rgba;
  rgba.mode = "RGBA";
  rgba.ink = 0x00FF00;
  auto c = f.render("H", rgba);
  auto g = f.render("H", TextOptions{});
  ASSERT_TRUE(c && g);
  ASSERT_EQ(c->width, g->width);
  for (std::size_t i = 0; i < g->bytes.size(); ++i) {
    EXPECT_EQ(c->bytes[i * 4 + 3], g->bytes[i]);
    if (g->bytes[i]) {
      EXPECT_EQ(c->bytes[i * 4 + 1], 255);
    }
  }
  auto l = mask_to_image(g->bytes, g->width, g->height, TextOptions{});
  ASSERT_TRUE(l);
  EXPECT_EQ(*image::image_mode_name(*l), "L");
  auto col = mask_to_image(c->bytes, c->width, c->height, rgba);
  ASSERT_TRUE(col);
  EXPECT_EQ(*image::image_mode_name(*col), "RGBA");
  auto bad = build_l_mask(3, 2, std::vector<std::uint8_t>(5));
  ASSERT_FALSE(bad);
  EXPECT_EQ(message(bad.error()), "mask byte length mismatch: expected 6, got 5");
  auto none = build_l_mask(0, 0, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->size()->width, 0u);
  // A stroked rendering with embedded colour and no mode is coverage.
  TextOptions se;
  se.embedded_color = true;
  se.stroke_width = 1.0f;
  EXPECT_FALSE(se.wants_color());
  se.stroke_width = 0.0f;
  EXPECT_TRUE(se.wants_color());
  // The mask size is checked against the pixel limit before allocating.
  TrueTypeFont huge = open_font(shared(file_bytes(DEJAVU)), 20.0f);
  auto limit = render_text_mask_fast(huge, "A", 0, 0, 1e9);
  ASSERT_FALSE(limit);
  EXPECT_EQ(limit.error().kind(), CoreError::Kind::DimensionError);
}

TEST(TextLayer, MultilineBoxes) {
  TrueTypeFont f = open_font(shared(file_bytes(DEJAVU)), 20.0f);
  EXPECT_EQ(font::split_lines("a\n\nb\n", '\n'), (std::vector<std::string_view>{"a", "", "b", ""}));
  EXPECT_EQ(font::split_lines("", '\n'), (std::vector<std::string_view>{""}));
  auto one = font::multiline_textbbox(f, 3, 4, "Ab", 4, "left", TextOptions{});
  auto single = f.getbbox("Ab", TextOptions{});
  ASSERT_TRUE(one && single);
  EXPECT_EQ(one->x0, std::int32_t(single->x0) + 3);
  EXPECT_EQ(one->y1, std::int32_t(single->y1) + 4);
  auto two = font::multiline_textbbox(f, 0, 0, "A\nA", 4, "left", TextOptions{});
  const std::int32_t h = std::int32_t(f.getbbox("A", TextOptions{})->y1);
  EXPECT_EQ(two->y1, h + 4 + h);
  auto right = font::multiline_textbbox(f, 0, 0, "i\nWWW", 4, "right", TextOptions{});
  auto left = font::multiline_textbbox(f, 0, 0, "i\nWWW", 4, "justify", TextOptions{});
  EXPECT_EQ(right->x1, left->x1);
}

TEST(TextLayer, Variations) {
  TrueTypeFont f = open_font(shared(file_bytes(INTER)), 20.0f);
  ASSERT_TRUE(f.variation.has_value());
  ASSERT_GE(f.variation->axes.size(), 1u);
  EXPECT_EQ(f.variation->axes[0].minimum, 100);
  EXPECT_EQ(f.variation->axes[0].maximum, 900);
  EXPECT_EQ(f.variation->names.size(), f.variation->instance_coordinates.size());
  const auto regular = text_length(f, "Hamburg", 0);
  auto mask_regular = render_text_mask_fast_origin(f, "Hamburg");
  std::vector<float> heavy(f.variation->axes.size(), 0.0f);
  heavy[0] = 900.0f;
  ASSERT_FALSE(f.set_variation_by_axes(heavy));
  const auto bold = text_length(f, "Hamburg", 0);
  auto mask_bold = render_text_mask_fast_origin(f, "Hamburg");
  ASSERT_TRUE(regular && bold && mask_regular && mask_bold);
  EXPECT_GT(*bold, *regular);
  EXPECT_NE(mask_bold->bytes, mask_regular->bytes);
  // Back to the default: the old values again, nothing kept from 900.
  heavy[0] = 400.0f;
  ASSERT_FALSE(f.set_variation_by_axes(heavy));
  EXPECT_EQ(*text_length(f, "Hamburg", 0), *regular);
  EXPECT_EQ(render_text_mask_fast_origin(f, "Hamburg")->bytes, mask_regular->bytes);
  // A static font has no variations.
  TrueTypeFont plain = default_font();
  auto refused = plain.set_variation_by_axes({1.0f});
  ASSERT_TRUE(refused);
  EXPECT_EQ(message(*refused), "invalid argument");
  EXPECT_EQ(message(*load_variation_info(plain)), "invalid argument");
}

// The rendered-mask cache: the same masks cold, warm (the very entry), after
// eviction and after every font state change, and a changed option never
// finds another option's entry.
bool same_mask(const RenderedText& a, const RenderedText& b) {
  return a.bytes == b.bytes && a.width == b.width && a.height == b.height && a.offset_x == b.offset_x &&
         a.offset_y == b.offset_y;
}

std::vector<TextOptions> option_table() {
  std::vector<TextOptions> t(11);
  t[1].mode = "1";
  t[2].mode = "RGBA";
  t[2].ink = 0x123456;
  t[3] = t[2];
  t[3].ink = 0x654321;  // ink enters a colour mask
  t[4].stroke_width = 1.0f;
  t[5].stroke_width = 1.0f;
  t[5].stroke_filled = true;
  t[6].stroke_width = 2.0f;
  t[7].anchor = "mm";
  t[8].start = std::pair{0.5, 0.25};
  t[9].embedded_color = true;
  t[9].ink = 0xFF;
  t[10].anchor = "ls";
  return t;
}

TEST(TextLayer, RenderedMaskCacheByOptions) {
  TrueTypeFont f = open_font(shared(file_bytes(DEJAVU)), 16.0f);
  const auto table = option_table();
  std::vector<std::shared_ptr<const RenderedText>> kept;
  for (const std::string_view text : {"Hamburg", "AV Wy"}) {
    for (std::size_t i = 0; i < table.size(); ++i) {
      TrueTypeFont reference = open_font(shared(file_bytes(DEJAVU)), 16.0f);
      auto expected = reference.getmask2(text, table[i]);
      ASSERT_TRUE(expected) << i;
      auto cold = f.getmask2_cached(text, table[i]);
      auto warm = f.getmask2_cached(text, table[i]);
      ASSERT_TRUE(cold && warm) << i;
      EXPECT_EQ(cold->get(), warm->get()) << i;  // the kept entry
      EXPECT_TRUE(same_mask(**cold, *expected)) << i;
      kept.push_back(*cold);
    }
  }
  // One entry per (text, options): every option set above is told apart.
  EXPECT_EQ(f.masks.size(), kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(kept[i].get(), kept[j].get());
  }
  // Errors are not kept: the same error again.
  TextOptions complex;
  complex.direction = "rtl";
  EXPECT_EQ(f.getmask2_cached("A", complex).error().kind(), CoreError::Kind::UnsupportedComplexLayout);
  EXPECT_EQ(f.getmask2_cached("A", complex).error().kind(), CoreError::Kind::UnsupportedComplexLayout);
  EXPECT_EQ(f.masks.size(), kept.size());
  // A copy of the font starts with an empty cache and renders the same.
  TrueTypeFont copy = f;
  EXPECT_EQ(copy.masks.size(), 0u);
  EXPECT_TRUE(same_mask(**copy.getmask2_cached("Hamburg", TextOptions{}), *kept[0]));
}

TEST(TextLayer, RenderedMaskCacheEvictsWithinItsBound) {
  TrueTypeFont f = open_font(shared(file_bytes(DEJAVU)), 40.0f);
  const std::string line(60, 'W');
  auto first = f.getmask2_cached("0" + line, TextOptions{});
  ASSERT_TRUE(first);
  const std::size_t per_entry = f.masks.bytes();
  ASSERT_GT(per_entry, (*first)->bytes.size());
  const std::size_t fit = MaskCache::BYTE_LIMIT / per_entry;
  // Entry k is "k" + line; touching entry 0 again keeps it the most recent.
  std::shared_ptr<const RenderedText> last;
  for (std::size_t k = 1; k <= fit + 3; ++k) {
    if (k == fit / 2) {
      ASSERT_EQ(f.getmask2_cached("0" + line, TextOptions{})->get(), first->get());
    }
    auto m = f.getmask2_cached(std::to_string(k) + line, TextOptions{});
    ASSERT_TRUE(m);
    last = *m;
    EXPECT_LE(f.masks.bytes(), MaskCache::BYTE_LIMIT);
  }
  EXPECT_LT(f.masks.size(), fit + 4);
  EXPECT_EQ(f.getmask2_cached("0" + line, TextOptions{})->get(), first->get());
  // Entry 1 was the least recently used: evicted, rendered again the same.
  TrueTypeFont reference = open_font(shared(file_bytes(DEJAVU)), 40.0f);
  auto again = f.getmask2_cached("1" + line, TextOptions{});
  auto expected = reference.getmask2("1" + line, TextOptions{});
  ASSERT_TRUE(again && expected);
  EXPECT_TRUE(same_mask(**again, *expected));
  EXPECT_EQ(f.getmask2_cached("1" + line, TextOptions{})->get(), again->get());
  // A mask over the entry limit is rendered for its call alone.
  TrueTypeFont big = open_font(shared(file_bytes(DEJAVU)), 400.0f);
  auto huge = big.getmask2_cached("WWWWWWWWWWWW", TextOptions{});
  ASSERT_TRUE(huge);
  ASSERT_GT((*huge)->bytes.size(), MaskCache::ENTRY_LIMIT);
  EXPECT_EQ(big.masks.size(), 0u);
  EXPECT_TRUE(same_mask(**huge, *big.getmask2("WWWWWWWWWWWW", TextOptions{})));
}

TEST(TextLayer, RenderedMaskCacheFollowsFontState) {
  const auto inter = [] { return open_font(shared(file_bytes(INTER)), 20.0f); };
  TrueTypeFont f = inter();
  ASSERT_TRUE(f.variation.has_value());
  const auto table = option_table();
  const auto check = [&](TrueTypeFont& reference, const char* what) {
    for (std::size_t i = 0; i < table.size(); ++i) {
      auto expected = reference.getmask2("Hamburg", table[i]);
      auto got = f.getmask2_cached("Hamburg", table[i]);
      ASSERT_TRUE(expected && got) << what << " " << i;
      EXPECT_TRUE(same_mask(**got, *expected)) << what << " " << i;
    }
  };
  TrueTypeFont plain = inter();
  check(plain, "default");
  auto regular = f.getmask2_cached("Hamburg", TextOptions{});
  // New coordinates by axes.
  std::vector<float> heavy(f.variation->axes.size(), 0.0f);
  heavy[0] = 900.0f;
  ASSERT_FALSE(f.set_variation_by_axes(heavy));
  EXPECT_EQ(f.masks.size(), 0u);
  TrueTypeFont heavy_ref = inter();
  ASSERT_FALSE(heavy_ref.set_variation_by_axes(heavy));
  check(heavy_ref, "axes");
  EXPECT_FALSE(same_mask(**f.getmask2_cached("Hamburg", TextOptions{}), **regular));
  // A named instance.
  const std::uint32_t last = static_cast<std::uint32_t>(f.variation->names.size());
  ASSERT_GT(last, 1u);
  ASSERT_EQ(set_named_instance(f, last), 0u);
  TrueTypeFont named_ref = inter();
  ASSERT_EQ(set_named_instance(named_ref, last), 0u);
  check(named_ref, "named instance");
  // Back to the default instance: the default masks again.
  ASSERT_EQ(set_named_instance(f, 0), 0u);
  check(plain, "back to default");

  // A write to the engine core that bypasses the setters (as a charmap or
  // size change does) still empties the cache.
  TrueTypeFont d = open_font(shared(file_bytes(DEJAVU)), 16.0f);
  auto before = d.getmask2_cached("Hamburg", TextOptions{});
  ASSERT_TRUE(before);
  {
    auto core = d.face.core.borrow_mut();
    core->unicode_charmap = core->unicode_charmap;
  }
  auto after = d.getmask2_cached("Hamburg", TextOptions{});
  ASSERT_TRUE(after);
  EXPECT_NE(before->get(), after->get());
  EXPECT_TRUE(same_mask(**before, **after));
  EXPECT_EQ(d.masks.size(), 1u);
  // Another size is another font (a variant): its own masks.
  FontVariantOverrides at_24;
  at_24.size = 24.0f;
  auto bigger = font_variant(d, at_24);
  ASSERT_TRUE(bigger);
  TrueTypeFont bigger_ref = open_font(shared(file_bytes(DEJAVU)), 24.0f);
  EXPECT_TRUE(same_mask(**bigger->getmask2_cached("Hamburg", TextOptions{}), *bigger_ref.getmask2("Hamburg", TextOptions{})));
  EXPECT_FALSE(same_mask(**bigger->getmask2_cached("Hamburg", TextOptions{}), **after));
}

// --- Text drawn into images ---

draw::ImageDraw context(std::string_view mode, std::uint32_t colour = 0, std::uint32_t w = 40, std::uint32_t h = 30) {
  CoreImage im = CoreImage::create(mode, w, h, colour).value();
  draw::ImageDraw ctx{std::string(mode), std::nullopt, std::move(im), {}};
  ctx.mode = ctx.image_mode;
  return ctx;
}

std::vector<std::uint8_t> bytes_of(const CoreImage& im) {
  auto px = im.pixels();
  EXPECT_TRUE(px);
  auto b = (*px)->as_bytes();
  return {b.begin(), b.end()};
}

TEST(DrawText, ByDrawingMode) {
  TrueTypeFont f = open_font(shared(file_bytes(DEJAVU)), 24.0f);
  const TextOptions none;
  // RGB: full coverage writes the ink exactly.
  auto rgb = context("RGB");
  auto size = draw::draw_text(rgb, 2, 0, "H", f, 0x00FFFFFF, none);
  ASSERT_TRUE(size);
  const auto rgb_bytes = bytes_of(rgb.image);
  std::set<std::uint8_t> seen(rgb_bytes.begin(), rgb_bytes.end());
  EXPECT_TRUE(seen.count(255));
  EXPECT_EQ(*image::image_mode_name(rgb.image), "RGB");
  // A second call draws into the pixels the context owns: same result as one
  // call on a fresh copy.
  ASSERT_TRUE(draw::draw_text(rgb, 20, 0, "H", f, 0x00FFFFFF, none));
  auto fresh = context("RGB");
  ASSERT_TRUE(draw::draw_text(fresh, 20, 0, "H", f, 0x00FFFFFF, none));
  ASSERT_TRUE(draw::draw_text(fresh, 2, 0, "H", f, 0x00FFFFFF, none));
  EXPECT_EQ(bytes_of(rgb.image), bytes_of(fresh.image));
  // An image record held elsewhere is never changed.
  CoreImage held = rgb.image.clone();
  const auto before = bytes_of(held);
  ASSERT_TRUE(draw::draw_text(rgb, 10, 5, "W", f, 0x000000FF, none));
  EXPECT_EQ(bytes_of(held), before);
  EXPECT_NE(bytes_of(rgb.image), before);

  // "1": 255 for any non-zero ink, whatever the coverage.
  auto one = context("1");
  ASSERT_TRUE(draw::draw_text(one, 0, 0, "H", f, 1, none));
  for (std::uint8_t v : bytes_of(one.image)) EXPECT_TRUE(v == 0 || v == 255);
  // "P": the palette stays and covered pixels take the index.
  auto pal = context("P", 3);
  ASSERT_TRUE(draw::draw_text(pal, 0, 0, "H", f, 7, none));
  EXPECT_EQ(*image::image_mode_name(pal.image), "P");
  std::set<std::uint8_t> idx;
  for (std::uint8_t v : bytes_of(pal.image)) idx.insert(v);
  EXPECT_EQ(idx, (std::set<std::uint8_t>{0, 7}));
  // CMYK: the default text ink turns a fully covered pixel into 255, 0, 0, 0.
  auto cmyk = context("CMYK");
  ASSERT_TRUE(draw::draw_text(cmyk, 0, 0, "H", f, 0xFFFFFFFF, none));
  EXPECT_EQ(*image::image_mode_name(cmyk.image), "CMYK");
  const auto cb = bytes_of(cmyk.image);
  bool full = false;
  for (std::size_t i = 0; i < cb.size(); i += 4) {
    if (cb[i] == 255) {
      full = full || (cb[i + 1] == 0 && cb[i + 2] == 0 && cb[i + 3] == 0);
    }
  }
  EXPECT_TRUE(full);
  // "LA" with alpha 0: covered pixels take ink0 as grey at any coverage.
  auto la = context("LA");
  ASSERT_TRUE(draw::draw_text(la, 0, 0, "H", f, 0xFF000080, none));
  const auto lb = bytes_of(la.image);
  for (std::size_t i = 0; i < lb.size(); i += 2) {
    if (lb[i + 1] != 0) {
      EXPECT_EQ(lb[i], 0x80);
    }
  }
  // "PA" becomes "RGBA", its colours from the palette conversion.
  auto pa = context("PA");
  ASSERT_TRUE(draw::draw_text(pa, 0, 0, "H", f, 0xFFFFFFFF, none));
  EXPECT_EQ(*image::image_mode_name(pa.image), "RGBA");
  // "I;16" keeps its mode and 16-bit samples.
  auto i16 = context("I;16");
  ASSERT_TRUE(draw::draw_text(i16, 0, 0, "H", f, 1000, none));
  EXPECT_EQ(*image::image_mode_name(i16.image), "I;16");
  const auto ib = bytes_of(i16.image);
  bool has1000 = false;
  for (std::size_t i = 0; i + 1 < ib.size(); i += 2) has1000 = has1000 || (ib[i] | (ib[i + 1] << 8)) == 1000;
  EXPECT_TRUE(has1000);
  // Embedded colour outside RGB and RGBA fails before the font is used.
  auto l = context("L");
  TextOptions ec;
  ec.embedded_color = true;
  auto refused = draw::draw_text(l, 0, 0, "H", f, 255, ec);
  ASSERT_FALSE(refused);
  EXPECT_EQ(message(refused.error()), "Embedded color supported only in RGB and RGBA modes");
  // An empty text draws nothing and keeps the record.
  auto keep = context("L");
  const auto* before_px = keep.image.get_if<CoreImage::Native>()->pixels.get();
  auto empty = draw::draw_text(keep, 0, 0, "", f, 255, none);
  ASSERT_TRUE(empty);
  EXPECT_EQ(keep.image.get_if<CoreImage::Native>()->pixels.get(), before_px);
  // Far off the image: nothing drawn.
  auto off = context("L");
  ASSERT_TRUE(draw::draw_text(off, 2147483647, 0, "H", f, 255, none));
  for (std::uint8_t v : bytes_of(off.image)) EXPECT_EQ(v, 0);
}

// A run of text calls draws into the pixels the context made in its first
// call: the same bytes as calls on fresh copies, and a record taken from the
// context in between keeps its pixels.
TEST(DrawText, RepeatedCallsDrawInPlace) {
  TrueTypeFont f = open_font(shared(file_bytes(DEJAVU)), 24.0f);
  const TextOptions none;
  for (const std::string_view mode : {"RGB", "L", "1", "LA", "RGBA"}) {
    const draw::Ink ink = mode == "LA" ? 0xFF0000C0u : mode == "RGBA" ? 0xC0C0A080u : 0x00C0A080u;
    auto ctx = context(mode);
    ASSERT_TRUE(draw::draw_text(ctx, 2, 0, "H", f, ink, none));
    const auto* first = ctx.image.get_if<CoreImage::Native>()->pixels.get();
    ASSERT_TRUE(draw::draw_text(ctx, 14, 2, "W", f, ink, none));
    EXPECT_EQ(ctx.image.get_if<CoreImage::Native>()->pixels.get(), first) << mode;
    CoreImage held = ctx.image.clone();
    const auto before = bytes_of(held);
    ASSERT_TRUE(draw::draw_text(ctx, 8, 6, "o", f, ink, none));
    EXPECT_EQ(bytes_of(held), before) << mode;
    EXPECT_EQ(*image::image_mode_name(ctx.image), mode);
    // The same three calls, each on a copy of the record before it.
    auto fresh = context(mode);
    for (const auto& [x, y, t] : std::vector<std::tuple<int, int, const char*>>{{2, 0, "H"}, {14, 2, "W"}, {8, 6, "o"}}) {
      fresh.image = fresh.image.clone();
      fresh.text_pixels.reset();
      ASSERT_TRUE(draw::draw_text(fresh, x, y, t, f, ink, none));
    }
    EXPECT_EQ(bytes_of(ctx.image), bytes_of(fresh.image)) << mode;
    EXPECT_NE(bytes_of(ctx.image), before) << mode;
  }
}

TEST(DrawText, RgbaCoverageMixesOnlyAlpha) {
  TrueTypeFont f = open_font(shared(file_bytes(DEJAVU)), 24.0f);
  auto ctx = context("RGBA");
  ASSERT_TRUE(draw::draw_text(ctx, 0, 0, "O", f, 0xFF0000FF, TextOptions{}));
  const auto b = bytes_of(ctx.image);
  for (std::size_t i = 0; i < b.size(); i += 4) {
    if (b[i + 3] != 0) {
      EXPECT_EQ(b[i], 255);
      EXPECT_EQ(b[i + 1], 0);
    }
  }
}

TEST(DrawText, MultilineLinePositions) {
  TrueTypeFont f = open_font(shared(file_bytes(DEJAVU)), 20.0f);
  auto ctx = context("L", 0, 60, 120);
  ASSERT_FALSE(draw::draw_multiline_text(ctx, 0, 0, "A\n\nB", f, 255, 4.0, TextOptions{}));
  auto scratch = context("L", 0, 60, 120);
  auto a = draw::draw_text(scratch, 0, 0, "A", f, 255, TextOptions{});
  ASSERT_TRUE(a);
  // B starts at y = h(A) + 4 + 10 + 4.
  auto expected = context("L", 0, 60, 120);
  ASSERT_TRUE(draw::draw_text(expected, 0, 0, "A", f, 255, TextOptions{}));
  ASSERT_TRUE(draw::draw_text(expected, 0, static_cast<std::int32_t>(a->second) + 18, "B", f, 255, TextOptions{}));
  EXPECT_EQ(bytes_of(ctx.image), bytes_of(expected.image));
}

}  // namespace
