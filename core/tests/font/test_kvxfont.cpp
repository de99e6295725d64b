// Bitmap fonts: metrics parsing and clamping, atlas sources, the built-in
// font, text measuring, masks, the PBM reader and loading from disk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "codecs/encode.hpp"
#include "font/kvxfont.hpp"
#include "image/image.hpp"
#include "image/open.hpp"
#include "ops/array.hpp"

namespace mavrel::font::kvxfont {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Builds metrics files and small atlases in memory or in a temporary directory and follows them
// through the bitmap font code. Metrics and an atlas are parsed into a font, which holds a table
// of 256 glyph records and one byte per atlas pixel behind shared pointers. Text is then measured
// against the table alone, or rendered into a mask by copying boxes out of the atlas. A font may
// carry a pending error from an unreadable atlas; it loads normally and fails only once it renders
// some text. Many checks depend on which of several refusals wins, so the order of validation is
// part of what is tested.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Metrics store signed 16-bit numbers with the high byte first: -2 becomes FF FE. Values outside
// that range would lose their upper bits.
void put_i16(Bytes& out, std::int32_t v) {
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// A metrics file: magic, a second line, `header` lines, DATA, the 256
// records (all zero but `glyphs`), then `table_bytes - 5120` more (or fewer).
Bytes metrics_file(const std::vector<std::pair<int, KvxGlyph>>& glyphs, const std::vector<std::string>& header = {},
                   std::size_t table_bytes = 5120) {
  // With no extra header lines the text before the table is 8 + 10 + 5 = 23 bytes.
  std::string head = "KVXfont\n;;;;;;10;\n";
  for (const auto& line : header) head += line;
  head += "DATA\n";
  Bytes out(head.begin(), head.end());
  Bytes table;
  std::vector<KvxGlyph> all(256);
  // The code indexes the table directly, so it has to lie in 0 to 255; a code listed twice keeps
  // its last record.
  for (const auto& [code, g] : glyphs) all[code] = g;
  for (const KvxGlyph& g : all) {
    // This is the field order of the file: pen move, destination box, source box. Ten numbers of
    // two bytes make a 20-byte record, and 256 records make 5120 bytes.
    for (std::int32_t v : {g.dx, g.dy, g.dst_x0, g.dst_y0, g.dst_x1, g.dst_y1, g.src_x0, g.src_y0, g.src_x1,
                           g.src_y1}) {
      put_i16(table, v);
    }
  }
  // Cuts or zero-pads the finished table, which is how the tests get a table one byte short or one
  // byte long.
  table.resize(table_bytes, 0);
  out.insert(out.end(), table.begin(), table.end());
  return out;
}

AtlasBytes atlas_of(std::uint32_t w, std::uint32_t h, std::uint8_t fill = 0) {
  // Widening before the multiplication keeps the product from wrapping in 32 bits.
  AtlasBytes a = raster::zeroed_samples<std::uint8_t>(std::size_t{w} * h);
  std::fill(a.begin(), a.end(), fill);
  return a;
}

// The default 4 x 4 atlas is small, and source boxes reaching past it are clamped, so tests with
// larger boxes pass their own size.
CoreResult<KvxBitmapFont> parse(std::span<const std::uint8_t> metrics, std::uint32_t w = 4, std::uint32_t h = 4) {
  return parse_kvxfont(metrics, ATLAS_MODE_1, w, h, atlas_of(w, h), std::nullopt);
}

// The kind and the message (the text form of a few kinds adds a prefix).
std::string error_text(const CoreError& e) {
  // Some errors carry no separate message; their text form is used instead, so a comparison never
  // sees an empty description.
  return std::string(CoreError::kind_name(e.kind())) + ": " + (e.message().empty() ? e.text() : e.message());
}

// --- parsing -----------------------------------------------------------------

TEST(KvxFontParse, RefusesBrokenMetrics) {
  // The table below stores spans, so these buffers have to be named variables that outlive the
  // loop.
  const Bytes good = metrics_file({});
  std::string no_second_line = "KVXfont\n;;;;;;10;";
  std::string nothing_after = "KVXfont\n;;;;;;10;\n";
  std::string no_data = "KVXfont\n;;;;;;10;\nsize 10\nDAT\n";
  // One byte below 5120, the largest table that is still refused.
  Bytes short_table = metrics_file({}, {}, 5119);
  Bytes other_magic = good;
  other_magic[0] = 'k';
  struct Case {
    std::span<const std::uint8_t> metrics;
    const char* expected;
  };
  // The magic includes its newline: "KVXfont" alone is not recognised, while "KVXfont\n" is and
  // then fails for lack of a table. A missing DATA line gives the same error as a short table.
  const Case cases[] = {
      {as_bytes(""), "SyntaxError: Not a KVXfont file"},
      {as_bytes("KVXfont"), "SyntaxError: Not a KVXfont file"},
      {other_magic, "SyntaxError: Not a KVXfont file"},
      {as_bytes("KVXfont\n"), "ValueError: descriptor table has wrong size"},
      {as_bytes(no_second_line), "ValueError: descriptor table has wrong size"},
      {as_bytes(nothing_after), "ValueError: descriptor table has wrong size"},
      {as_bytes(no_data), "ValueError: descriptor table has wrong size"},
      {short_table, "ValueError: descriptor table has wrong size"},
  };
  for (const Case& c : cases) {
    auto font = parse(c.metrics);
    ASSERT_FALSE(font) << c.expected;
    EXPECT_EQ(error_text(font.error()), c.expected);
  }
  // Bytes after the 5120 are ignored.
  auto longer = parse(metrics_file({}, {}, 5121));
  EXPECT_TRUE(longer) << error_text(longer.error());
}

TEST(KvxFontParse, KeepsHeaderLinesAndSkipsTheSecondLine) {
  auto font = parse(metrics_file({}, {"name tiny\n", "size 10\n"}));
  ASSERT_TRUE(font);
  // Header lines keep their newlines. The magic, the second line and DATA itself are not among
  // them.
  EXPECT_EQ(*font->info, (std::vector<std::string>{"name tiny\n", "size 10\n"}));

  // A second line reading DATA is skipped like any other second line.
  std::string head = "KVXfont\nDATA\nnote\nDATA\n";
  Bytes m(head.begin(), head.end());
  m.resize(m.size() + 5120, 0);
  auto skipped = parse(m);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(*skipped->info, std::vector<std::string>{"note\n"});
}

TEST(KvxFontParse, AtlasSidesBeyondI32) {
  // 0x80000000 is one more than the largest signed 32-bit value. The other side is 0, so an empty
  // atlas has the right number of bytes and the side limit is what gets tested.
  auto wide = parse_kvxfont(metrics_file({}), ATLAS_MODE_1, 0x8000'0000u, 0, AtlasBytes{}, std::nullopt);
  ASSERT_FALSE(wide);
  EXPECT_EQ(error_text(wide.error()), "DimensionError: KVXfont bitmap width exceeds i32");
  auto tall = parse_kvxfont(metrics_file({}), ATLAS_MODE_1, 0, 0x8000'0000u, AtlasBytes{}, std::nullopt);
  ASSERT_FALSE(tall);
  EXPECT_EQ(error_text(tall.error()), "DimensionError: KVXfont bitmap height exceeds i32");
}

TEST(KvxFontParse, ClampsSourceBoxesToTheAtlas) {
  // Atlas 10 x 8.
  const KvxGlyph left_top{6, 0, 1, -5, 4, 0, -2, -1, 1, 4};
  const KvxGlyph right_bottom{6, 0, 0, -4, 5, 2, 7, 4, 13, 10};
  auto font = parse(metrics_file({{65, left_top}, {66, right_bottom}}), 10, 8);
  ASSERT_TRUE(font);
  // Cutting the source box moves the destination edge by the same amount. Source x0 goes from -2
  // to 0, so destination x0 goes from 1 to 3; source y0 goes from -1 to 0, so destination y0 goes
  // from -5 to -4. Without this the glyph would be shifted or its boxes would differ in size.
  EXPECT_EQ((*font->glyphs)[65], (KvxGlyph{6, 0, 3, -4, 4, 0, 0, 0, 1, 4}));
  // At the far edges it is the end that moves: source x1 from 13 to 10 takes destination x1 from 5
  // to 2, and source y1 from 10 to 8 takes destination y1 from 2 to 0.
  EXPECT_EQ((*font->glyphs)[66], (KvxGlyph{6, 0, 0, -4, 2, 0, 7, 4, 10, 8}));
  // Baseline and height come from the clamped boxes: the highest row is now -4, where the raw
  // record of 'A' would have given a baseline of 5.
  EXPECT_EQ(font->baseline, 4);
  EXPECT_EQ(font->height, 4);
}

TEST(KvxFontParse, GlyphsBelowTheBaselineGiveBaselineZero) {
  // The glyph spans rows 1 to 3 below the baseline. The top is counted from 0 and not from 1, so
  // the height is 3 and not 2.
  auto font = parse(metrics_file({{65, KvxGlyph{6, 0, 0, 1, 2, 3, 0, 0, 2, 2}}}));
  ASSERT_TRUE(font);
  EXPECT_EQ(font->baseline, 0);
  EXPECT_EQ(font->height, 3);
}

// --- atlas sources -------------------------------------------------------------

TEST(KvxFontAtlas, ModesOfDecodedAtlases) {
  const Bytes metrics = metrics_file({});
  auto rgb = image::CoreImage::create("RGB", 3, 2, 0);
  ASSERT_TRUE(rgb);
  // An RGB image is refused rather than converted to grey.
  auto refused = load_kvxfont_with_image(metrics, AtlasSource(*rgb));
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_text(refused.error()), "TypeError: invalid font image mode");

  const std::uint8_t grey[] = {0, 17, 128, 255, 3, 90};
  auto l = ops::array::from_raw_bytes("L", 3, 2, grey);
  ASSERT_TRUE(l);
  auto font = load_kvxfont_with_image(metrics, AtlasSource(*l));
  ASSERT_TRUE(font);
  EXPECT_EQ(font->atlas_mode, ATLAS_MODE_L);
  EXPECT_EQ(font->atlas_width, 3);
  EXPECT_EQ(Bytes(font->atlas->begin(), font->atlas->end()), Bytes(std::begin(grey), std::end(grey)));

  // Each row of packed bits starts on a new byte: 101 gives 255, 0, 255 and 010 gives 0, 255, 0.
  // The font unpacks them to one byte per pixel.
  const std::uint8_t bits[] = {0b1010'0000, 0b0100'0000};
  auto one = ops::array::from_raw_bytes("1", 3, 2, bits);
  ASSERT_TRUE(one);
  auto mono = load_kvxfont_with_image(metrics, AtlasSource(*one));
  ASSERT_TRUE(mono);
  EXPECT_EQ(mono->atlas_mode, ATLAS_MODE_1);
  EXPECT_EQ(Bytes(mono->atlas->begin(), mono->atlas->end()), (Bytes{255, 0, 255, 0, 255, 0}));
}

TEST(KvxFontAtlas, UnreadableAtlas) {
  const Bytes metrics = metrics_file({});
  // The dimensions are checked before the stored error matters, so this fails for its zero width
  // and "late" is not reported.
  auto zero = load_kvxfont_with_image(metrics, UnreadableAtlas{CoreError::SystemError("late"), 0, 5});
  ASSERT_FALSE(zero);
  EXPECT_EQ(error_text(zero.error()), "DimensionError: image dimensions cannot be zero: 0\u00d75");
  // 65536 * 4097 = 268,500,992, which is one row of 65536 pixels over the limit.
  auto huge = load_kvxfont_with_image(metrics, UnreadableAtlas{CoreError::SystemError("late"), 65536, 4097});
  ASSERT_FALSE(huge);
  EXPECT_EQ(error_text(huge.error()),
            "DimensionError: image size 268500992 exceeds MAX_PIXELS (268435456) \u2014 increase limit with "
            "CheckedDims::set_max_pixels()");
  auto blank = load_kvxfont_with_image(metrics, UnreadableAtlas{CoreError::SystemError("late"), 4, 3});
  ASSERT_TRUE(blank);
  // With usable dimensions the font loads: its atlas is 4 * 3 = 12 blank pixels and the read error
  // travels along for rendering to report.
  ASSERT_TRUE(blank->pending_error);
  EXPECT_EQ(error_text(*blank->pending_error), "SystemError: late");
  EXPECT_EQ(Bytes(blank->atlas->begin(), blank->atlas->end()), Bytes(12, 0));
}

// --- the built-in font ---------------------------------------------------------

TEST(KvxFontDefault, MeetsItsDescription) {
  // 5143 is the 23-byte header plus the 5120-byte table, so there are no header lines, as the
  // empty info confirms.
  EXPECT_EQ(default_bitmap_font_metrics().size(), 5143u);
  EXPECT_EQ(default_bitmap_font_atlas().size(), 1273u);
  auto font = default_kvxfont();
  ASSERT_TRUE(font) << error_text(font.error());
  EXPECT_EQ(font->height, 11);
  EXPECT_EQ(font->baseline, 9);
  EXPECT_EQ(font->atlas_width, 798);
  EXPECT_EQ(font->atlas_mode, ATLAS_MODE_1);
  EXPECT_FALSE(font->pending_error);
  EXPECT_TRUE(font->info->empty());
  // 798 * 20 pixels, one byte each, although the atlas is a two-level image.
  ASSERT_EQ(font->atlas->size(), 15960u);
  for (std::uint8_t v : *font->atlas) ASSERT_TRUE(v == 0 || v == 255);

  // No glyph needed clamping: the records as stored equal the font's.
  const std::uint8_t* table = default_bitmap_font_metrics().data() + 23;
  for (int code = 0; code < 256; ++code) {
    const KvxGlyph& g = (*font->glyphs)[code];
    // Records are 20 bytes each and sit in code order.
    const std::uint8_t* r = table + code * 20;
    std::int32_t stored[10];
    // The cast to a signed 16-bit type restores the sign: FF FA reads as -6 instead of 65530.
    for (int k = 0; k < 10; ++k) stored[k] = static_cast<std::int16_t>((r[2 * k] << 8) | r[2 * k + 1]);
    EXPECT_EQ(g, (KvxGlyph{stored[0], stored[1], stored[2], stored[3], stored[4], stored[5], stored[6], stored[7],
                           stored[8], stored[9]}))
        << code;
    // Control codes, 127 and the range 128 to 160 have all-zero records: they draw nothing and do
    // not advance the pen.
    const bool has_glyph = (code >= 32 && code <= 126) || code >= 161;
    if (has_glyph) {
      EXPECT_EQ(g.dx, 6) << code;
      EXPECT_EQ(g.dy, 0) << code;
    } else {
      EXPECT_EQ(g, KvxGlyph{}) << code;
    }
  }
  EXPECT_EQ((*font->glyphs)[32], (KvxGlyph{6, 0, 0, -1, 1, 0, 0, 0, 1, 1}));
  // This box starts one column left of the pen and is 7 wide with an advance of 6, so neighbouring
  // letters can share a column. The mask tests rely on this.
  EXPECT_EQ((*font->glyphs)[65], (KvxGlyph{6, 0, -1, -6, 6, 0, 139, 0, 146, 6}));
  EXPECT_EQ((*font->glyphs)[97], (KvxGlyph{6, 0, 0, -5, 6, 0, 320, 0, 326, 5}));
  EXPECT_EQ((*font->glyphs)[103], (KvxGlyph{6, 0, 0, -5, 6, 2, 353, 0, 359, 7}));
  EXPECT_EQ((*font->glyphs)[233], (KvxGlyph{6, 0, 0, -8, 5, 0, 79, 10, 84, 18}));
  // The space is blank.
  EXPECT_EQ((*font->atlas)[0], 0);
}

TEST(KvxFontDefault, CopiesShareTheTables) {
  auto a = default_kvxfont();
  auto b = default_kvxfont();
  ASSERT_TRUE(a && b);
  // The fonts are returned by value, yet both point at one glyph table and one atlas, so a copy
  // costs no table data.
  EXPECT_EQ(a->glyphs.get(), b->glyphs.get());
  EXPECT_EQ(a->atlas.get(), b->atlas.get());
}

TEST(KvxFontDefault, EmbeddedPngHoldsTheAtlas) {
  auto font = default_kvxfont();
  ASSERT_TRUE(font);
  auto png = default_bitmap_font_atlas();
  auto image = image::open_image_from_bytes(Bytes(png.begin(), png.end()), std::nullopt);
  ASSERT_TRUE(image) << error_text(image.error());
  auto mode = image::image_mode_name(*image);
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode, "1");
  auto pixels = image->pixels();
  ASSERT_TRUE(pixels) << error_text(pixels.error());
  raster::L8Buffer grey = (*pixels)->to_luma8();
  // The size has to match first, because the comparison below walks only the PNG's samples.
  ASSERT_EQ(grey.width(), 798u);
  ASSERT_EQ(grey.height(), 20u);
  EXPECT_TRUE(std::equal(grey.samples().begin(), grey.samples().end(), font->atlas->begin()));
}

TEST(KvxFontDefault, RepositoryFilesAreTheEmbeddedOnes) {
  // The assets directory is found relative to the test data path, two levels above it.
  const fs::path dir = fs::path(MAVREL_TEST_DATA).parent_path().parent_path() / "assets" / "default_bitmap_font";
  // A file that cannot be opened reads as empty, so a wrong path shows up as a failed comparison.
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  };
  const auto metrics = default_bitmap_font_metrics();
  const auto png = default_bitmap_font_atlas();
  EXPECT_EQ(read(dir / "default.fnt"), Bytes(metrics.begin(), metrics.end()));
  EXPECT_EQ(read(dir / "default.png"), Bytes(png.begin(), png.end()));
}

// --- text ------------------------------------------------------------------------

const GlyphTable& default_glyphs() {
  // The font is static because the function hands out a reference into its table.
  static const KvxBitmapFont font = *default_kvxfont();
  return *font.glyphs;
}

TEST(KvxFontText, MeasuresWithTheDefaultFont) {
  using F = KvxBitmapFont;
  EXPECT_EQ(F::getlength(default_glyphs(), "Hello"), 30);
  // Measuring stops at the first NUL: five letters of 6 pixels count and "abc" does not.
  EXPECT_EQ(F::getlength(default_glyphs(), std::string_view("Hello\0abc", 9)), 30);
  EXPECT_EQ(F::getlength(default_glyphs(), ""), 0);
  // Six characters give 36 although the text takes eight bytes in UTF-8, so the width follows
  // characters.
  EXPECT_EQ(F::getlength(default_glyphs(), "caf\u00e9 \u00ff"), 36);
  // Code points 128..255 index the same glyphs as their bytes (0x80..0x9f have none).
  for (std::uint32_t cp = 128; cp < 256; ++cp) {
    // Builds the two-byte UTF-8 form by hand: 0xE9 becomes C3 A9.
    const std::string utf8{static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    const std::uint8_t byte = static_cast<std::uint8_t>(cp);
    EXPECT_EQ(F::getlength(default_glyphs(), utf8).value(), F::text_width(default_glyphs(), {&byte, 1}).value()) << cp;
  }
  const std::uint8_t bytes[] = {'a', 0, 'b'};
  // The byte form stops at NUL too. Going on past it would give 12, as NUL has no advance but 'b'
  // does.
  EXPECT_EQ(F::text_width(default_glyphs(), bytes), 6);
}

TEST(KvxFontText, Latin1Errors) {
  auto euro = KvxBitmapFont::getlength(default_glyphs(), "abc\u20ac");
  ASSERT_FALSE(euro);
  ASSERT_EQ(euro.error().kind(), CoreError::Kind::UnicodeEncodeError);
  const UnicodeEncodeErrorInfo& u = euro.error().unicode();
  EXPECT_EQ(u.message, "'latin-1' codec can't encode character '\\u20ac' in position 3: ordinal not in range(256)");
  EXPECT_EQ(u.encoding, "latin-1");
  EXPECT_EQ(u.object, "abc\u20ac");
  // Start and end are character positions with the end exclusive, so one bad character at 3 spans
  // 3 to 4.
  EXPECT_EQ(u.start, 3u);
  EXPECT_EQ(u.end, 4u);
  EXPECT_EQ(u.reason, "ordinal not in range(256)");

  // The flag true marks the value as text to encode. Position 2 counts characters; in bytes the
  // emoji would start at 3, because the accented letter takes two.
  auto emoji = kvxfont_text_bytes({true, "\u00e9x\U0001F600"});
  ASSERT_FALSE(emoji);
  EXPECT_EQ(emoji.error().unicode().message,
            "'latin-1' codec can't encode character '\\U0001f600' in position 2: ordinal not in range(256)");

  auto latin = kvxfont_text_bytes({true, "A\u00e9\u00ff"});
  ASSERT_TRUE(latin);
  EXPECT_EQ(*latin, (Bytes{'A', 0xE9, 0xFF}));
  // With the flag false the bytes pass through as they are, even though these three are the UTF-8
  // form of a character that Latin-1 lacks.
  auto raw = kvxfont_text_bytes({false, "\xe2\x82\xac"});
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, (Bytes{0xE2, 0x82, 0xAC}));
}

TEST(KvxFontText, LengthLimit) {
  // One million characters is the last length allowed.
  const std::string million(1'000'000, 'a');
  EXPECT_EQ(KvxBitmapFont::getlength(default_glyphs(), million), 6'000'000);
  const std::string over = million + "a";
  // The second text has 999,999 + 2 = 1,000,001 characters, so it is over the limit by one just
  // like the first.
  for (const std::string& text : {over, std::string(999'999, 'a') + "\u00e9\u00e9"}) {
    auto r = KvxBitmapFont::getlength(default_glyphs(), text);
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r.error()), "ValueError: too many characters in string");
  }
  // One million two-byte characters are within the limit.
  std::string accents;
  for (int i = 0; i < 1'000'000; ++i) accents += "\u00e9";
  EXPECT_EQ(KvxBitmapFont::getlength(default_glyphs(), accents), 6'000'000);
  // The encoding error wins over the length.
  auto both = KvxBitmapFont::getlength(default_glyphs(), over + "\u20ac");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().kind(), CoreError::Kind::UnicodeEncodeError);
  auto bytes = KvxBitmapFont::text_width(default_glyphs(), as_bytes(over));
  ASSERT_FALSE(bytes);
  EXPECT_EQ(error_text(bytes.error()), "ValueError: too many characters in string");
}

TEST(KvxFontText, WidthOverflow) {
  // Uses the extreme 16-bit advances, so the 32-bit sum overflows well before the limit of one
  // million characters.
  GlyphTable wide{};
  GlyphTable back{};
  for (auto& g : wide) g.dx = 32767;
  for (auto& g : back) g.dx = -32768;
  // 65,538 * 32767 = 2,147,483,646, one below the largest signed 32-bit value; another glyph no
  // longer fits.
  EXPECT_EQ(KvxBitmapFont::getlength(wide, std::string(65'538, 'x')), 2'147'483'646);
  for (auto r : {KvxBitmapFont::getlength(wide, std::string(65'539, 'x')),
                 KvxBitmapFont::text_width(wide, as_bytes(std::string(65'539, 'x'))),
                 KvxBitmapFont::getlength(back, std::string(65'537, 'x'))}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r.error()), "DimensionError: KVXfont text width overflow");
  }
  // 65,536 * -32768 is exactly the smallest signed 32-bit value. It is still returned, so
  // measuring allows a negative width that rendering refuses.
  EXPECT_EQ(KvxBitmapFont::getlength(back, std::string(65'536, 'x')), -2'147'483'648);
}

// --- masks -----------------------------------------------------------------------

// The mask a reader of the glyph table expects: each glyph's source box
// copied to the pen position, columns outside cut.
Bytes expected_mask(const KvxBitmapFont& font, std::string_view text, std::int32_t width) {
  // An independent, slow rendering to compare with. It ignores vertical pen moves, so it suits
  // only fonts whose dy is 0, such as the built-in one.
  Bytes mask(std::size_t(width) * font.height, 0);
  std::int32_t pen = 0;
  // Reading the text as unsigned char keeps bytes from 128 up from becoming negative indexes.
  for (unsigned char ch : text) {
    const KvxGlyph& g = (*font.glyphs)[ch];
    for (std::int32_t y = g.src_y0; y < g.src_y1; ++y) {
      for (std::int32_t x = g.src_x0; x < g.src_x1; ++x) {
        // Position in the source box plus the destination offset, relative to the pen across and
        // the baseline down.
        const std::int32_t tx = pen + g.dst_x0 + (x - g.src_x0);
        const std::int32_t ty = font.baseline + g.dst_y0 + (y - g.src_y0);
        // Pixels are overwritten, not merged: where two boxes overlap, the later glyph wins even
        // with blank pixels.
        if (tx >= 0 && tx < width) mask[ty * width + tx] = (*font.atlas)[y * font.atlas_width + x];
      }
    }
    pen += g.dx;
  }
  return mask;
}

Bytes mask_bytes(const image::CoreImage& image) {
  auto pixels = image.pixels();
  EXPECT_TRUE(pixels);
  auto grey = (*pixels)->to_luma8();
  return Bytes(grey.samples().begin(), grey.samples().end());
}

TEST(KvxFontMask, DefaultFontTextMatchesTheAtlas) {
  const KvxBitmapFont font = *default_kvxfont();
  // The middle text holds the raw Latin-1 byte E9, not UTF-8. "AAA" makes boxes overlap: the
  // second one starts at column 5, which the first also covers.
  for (std::string_view text : {"Hello", "Ag\xe9 {[~]}", "AAA"}) {
    auto mask = render_kvxfont_mask(font, as_bytes(text));
    ASSERT_TRUE(mask) << error_text(mask.error());
    EXPECT_EQ(image::image_mode_name(*mask).value(), "1");
    // Holds because each byte in these texts has a glyph with an advance of 6.
    const std::int32_t width = static_cast<std::int32_t>(text.size()) * 6;
    ASSERT_EQ(mask->size()->width, static_cast<std::uint32_t>(width));
    ASSERT_EQ(mask->size()->height, 11u);
    EXPECT_EQ(mask_bytes(*mask), expected_mask(font, text, width)) << text;
  }
  // "A" reaches one column left of the pen: cut at the mask's left edge.
  auto a = render_kvxfont_mask(font, as_bytes("A"));
  ASSERT_TRUE(a);
  const Bytes pixels = mask_bytes(*a);
  const KvxGlyph& g = (*font.glyphs)['A'];
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 6; ++x) {
      // The box starts at row 9 - 6 = 3 of the mask. The atlas column is offset by 1 because the
      // first column of the box falls at -1 and is cut.
      EXPECT_EQ(pixels[(3 + y) * 6 + x], (*font.atlas)[y * 798 + g.src_x0 + 1 + x]);
    }
  }
}

TEST(KvxFontMask, EmptyAndCutTexts) {
  const KvxBitmapFont font = *default_kvxfont();
  // No text, and text that begins with NUL, both succeed with a mask of width 0 that keeps the
  // font's height.
  for (std::string_view text : {std::string_view(""), std::string_view("\0abc", 4)}) {
    auto mask = render_kvxfont_mask(font, as_bytes(text));
    ASSERT_TRUE(mask);
    EXPECT_EQ(*mask->size(), (image::ImageSize{0, 11}));
    EXPECT_EQ(image::image_mode_name(*mask).value(), "1");
  }
  // Only "ab" counts, hence a width of 12 instead of the 30 that five bytes might suggest.
  auto cut = render_kvxfont_mask(font, as_bytes(std::string_view("ab\0cd", 5)));
  auto whole = render_kvxfont_mask(font, as_bytes("ab"));
  ASSERT_TRUE(cut && whole);
  EXPECT_EQ(*cut->size(), (image::ImageSize{12, 11}));
  EXPECT_EQ(mask_bytes(*cut), mask_bytes(*whole));
}

KvxBitmapFont tiny_font(std::vector<std::pair<int, KvxGlyph>> glyphs, std::uint8_t mode = ATLAS_MODE_1,
                        std::optional<CoreError> pending = std::nullopt) {
  AtlasBytes atlas = atlas_of(4, 2);
  // The atlas holds 10, 20 and so on up to 80, all different, so a mask byte tells which atlas
  // pixel it came from.
  for (std::size_t i = 0; i < atlas.size(); ++i) atlas[i] = static_cast<std::uint8_t>(10 * (i + 1));
  auto font = parse_kvxfont(metrics_file(glyphs), mode, 4, 2, std::move(atlas), std::move(pending));
  EXPECT_TRUE(font);
  return *font;
}

TEST(KvxFontMask, RefusalsInOrder) {
  struct Case {
    std::vector<std::pair<int, KvxGlyph>> glyphs;
    std::string text;
    const char* expected;
  };
  const KvxGlyph plain{2, 0, 0, -2, 2, 0, 0, 0, 2, 2};
  // In order: a negative total width; a box with no rows; a destination 3 wide for a source 2
  // wide; a source running from column 2 back to 1. The last two follow a sound 'a', so a bad
  // glyph is found later in the text as well.
  const Case cases[] = {
      {{{'a', KvxGlyph{-2, 0, 0, -1, 1, 0, 0, 0, 1, 1}}}, "a", "ValueError: KVXfont text width is negative"},
      {{{'a', KvxGlyph{2, 0, 0, 0, 1, 0, 0, 0, 1, 0}}}, "a",
       "SystemError: <method 'getmask' of 'KvxFont' objects> returned a result with an exception set"},
      {{{'a', plain}, {'b', KvxGlyph{2, 0, 0, -2, 3, 0, 0, 0, 2, 2}}}, "ab",
       "SystemError: <method 'getmask' of 'KvxFont' objects> returned a result with an exception set"},
      {{{'a', plain}, {'b', KvxGlyph{2, 0, 0, -2, 0, 0, 2, 0, 1, 2}}}, "ab",
       "SystemError: <method 'getmask' of 'KvxFont' objects> returned a result with an exception set"},
  };
  for (const Case& c : cases) {
    auto r = render_kvxfont_mask(tiny_font(c.glyphs), as_bytes(c.text));
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(error_text(r.error()), c.expected);
  }
  // Parsing never gives a negative height (both ends start from 0); a record
  // that has one is refused after the width, for an empty text too.
  KvxBitmapFont negative = tiny_font({{'a', plain}, {'b', KvxGlyph{-4, 0, 0, -1, 1, 0, 0, 0, 1, 1}}});
  negative.height = -1;
  // The widths are 0, 2 and 2 - 4 = -2. Only "ab" has a negative width, and its error is reported
  // ahead of the height's.
  for (const char* text : {"", "a", "ab"}) {
    auto r = render_kvxfont_mask(negative, as_bytes(text));
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r.error()), std::string(text) == "ab" ? "ValueError: KVXfont text width is negative"
                                                                : "ValueError: KVXfont height is negative");
  }

  // The pending error comes after the box checks of an empty text, before the pixel limit.
  const KvxBitmapFont late = tiny_font({{'a', plain}}, ATLAS_MODE_1, CoreError::SystemError("deferred"));
  // An empty text renders even though the atlas could not be read, since it needs no atlas pixels.
  EXPECT_TRUE(render_kvxfont_mask(late, {}));
  auto deferred = render_kvxfont_mask(late, as_bytes("a"));
  ASSERT_FALSE(deferred);
  EXPECT_EQ(error_text(deferred.error()), "SystemError: deferred");

  const KvxBitmapFont big = tiny_font({{'a', KvxGlyph{30000, 0, 0, -2, 2, 0, 0, 0, 2, 2}}});
  // 4475 * 30000 = 134,250,000 columns by 2 rows is 268,500,000 pixels, just over the limit. The
  // width itself still fits in 32 bits.
  auto huge = render_kvxfont_mask(big, as_bytes(std::string(4475, 'a')));
  ASSERT_FALSE(huge);
  EXPECT_EQ(error_text(huge.error()),
            "DimensionError: image size 268500000 exceeds MAX_PIXELS (268435456) \u2014 increase limit with "
            "CheckedDims::set_max_pixels()");
}

TEST(KvxFontMask, GreyAtlasAndVerticalPenMoves) {
  // Atlas rows (10 20 30 40) and (50 60 70 80). 'a' is the top-left 2 x 1
  // box on the row above the baseline; 'b' the right 2 x 2 box, moving the
  // pen one row up. Baseline 2, height 2.
  const KvxBitmapFont font = tiny_font({{'a', KvxGlyph{2, 0, 0, -1, 2, 0, 0, 0, 2, 1}},
                                        {'b', KvxGlyph{2, -1, 0, -2, 2, 0, 2, 0, 4, 2}}},
                                       ATLAS_MODE_L);
  EXPECT_EQ(font.baseline, 2);
  EXPECT_EQ(font.height, 2);
  // 'a' puts 10 20 on row 1 and 'b' fills both rows beside it. The move of 'b' takes effect only
  // after it is drawn, so it raises just what follows.
  auto mask = render_kvxfont_mask(font, as_bytes("aba"));
  ASSERT_TRUE(mask) << error_text(mask.error());
  EXPECT_EQ(image::image_mode_name(*mask).value(), "L");
  // The second 'a', one row higher, lands on row 0.
  EXPECT_EQ(mask_bytes(*mask), (Bytes{0, 0, 30, 40, 10, 20, 10, 20, 70, 80, 0, 0}));
  // Rows that the raised pen takes above the mask are skipped.
  auto higher = render_kvxfont_mask(font, as_bytes("bba"));
  ASSERT_TRUE(higher);
  // The second 'b' starts at row -1, so only its lower row, 70 80, shows, on row 0. The pen is
  // then two rows up and the final 'a' misses the mask entirely, leaving its columns zero.
  EXPECT_EQ(mask_bytes(*higher), (Bytes{30, 40, 70, 80, 0, 0, 70, 80, 0, 0, 0, 0}));
}

// --- PBM ---------------------------------------------------------------------------

TEST(KvxFontPbm, HeaderNumbers) {
  struct Case {
    std::optional<std::string> token;
    std::string expected;  // the number, or the error
  };
  // The range is 1 to 4294967295, with an optional plus sign. A missing token has its own message;
  // zero, signs alone, trailing letters and overflow share the other.
  const Case cases[] = {
      {"12", "12"},
      {"+12", "12"},
      {"4294967295", "4294967295"},
      {std::nullopt, "ValueError: missing PBM width"},
      {"0", "ValueError: invalid PBM width"},
      {"-1", "ValueError: invalid PBM width"},
      {"12a", "ValueError: invalid PBM width"},
      {"+", "ValueError: invalid PBM width"},
      {"-", "ValueError: invalid PBM width"},
      {"4294967296", "ValueError: invalid PBM width"},
      {"\xff", "ValueError: invalid PBM width"},
  };
  for (const Case& c : cases) {
    std::optional<std::span<const std::uint8_t>> token;
    // An absent token stays an empty optional, which is different from a token that is present but
    // invalid.
    if (c.token) token = as_bytes(*c.token);
    auto r = parse_pbm_header_number(token, "width");
    EXPECT_EQ(r ? std::to_string(*r) : error_text(r.error()), c.expected) << c.token.value_or("(none)");
  }
}

TEST(KvxFontPbm, RasterSeparator) {
  struct Case {
    std::string file;
    // The index of the separator itself; "P4 1 1" takes up positions 0 to 5.
    std::size_t at;
    std::string expected;  // rest and flag, or the error
  };
  // Exactly one separator is consumed, except that CR LF counts as one and sets a flag. That flag
  // matters later, when the raster turns out too short. A vertical tab is refused.
  const Case cases[] = {
      {"P4 1 1\r\nxy", 6, "xy crlf"},
      {"P4 1 1\rxy", 6, "xy"},
      {"P4 1 1\nxy", 6, "xy"},
      {"P4 1 1\fxy", 6, "xy"},
      {"P4 1 1\txy", 6, "xy"},
      {"P4 1 1 xy", 6, "xy"},
      {"P4 1 1\vxy", 6, "ValueError: invalid PBM raster separator"},
      {"P4 1 1", 6, "IOError: image file is truncated (0 bytes not processed)"},
  };
  for (const Case& c : cases) {
    PbmCursor cursor{as_bytes(c.file), c.at};
    auto r = pbm_expect_raster_separator(cursor);
    std::string got = r ? std::string(r->rest.begin(), r->rest.end()) + (r->crlf ? " crlf" : "") : error_text(r.error());
    EXPECT_EQ(got, c.expected);
    if (r) {
      // The cursor ends on the first raster byte, with the two bytes "xy" left.
      EXPECT_EQ(cursor.position, c.file.size() - 2);
    }
  }
}

Bytes pixels_of(const AtlasSource& source) {
  // std::get throws if the atlas is unreadable instead of decoded, which fails the test.
  return mask_bytes(std::get<image::CoreImage>(source));
}

TEST(KvxFontPbm, Atlases) {
  // 10 x 2: black is a set bit, white reads 255.
  const std::string binary = std::string("P4\n# a comment\n10 2\n") + "\xF0\x40" + "\x0F\xC0";
  auto p4 = decode_pbm_atlas(as_bytes(binary));
  ASSERT_TRUE(p4 && std::holds_alternative<image::CoreImage>(*p4));
  // Ten pixels take two bytes per row. F0 40 is 1111 0000 01 and then padding: four black, five
  // white, one black.
  EXPECT_EQ(pixels_of(*p4), (Bytes{0, 0, 0, 0, 255, 255, 255, 255, 255, 0,  //
                                   255, 255, 255, 255, 0, 0, 0, 0, 0, 0}));
  // In the plain form, digits may be split over lines and comments may stand between them; 1 is
  // black and reads as 0.
  auto p1 = decode_pbm_atlas(as_bytes("P1 3 2 1 0 1\n0 #x\n 0 1"));
  ASSERT_TRUE(p1);
  EXPECT_EQ(pixels_of(*p1), (Bytes{0, 255, 0, 255, 255, 0}));

  EXPECT_FALSE(decode_pbm_atlas(as_bytes("P1 2 1 0 2")));
  EXPECT_FALSE(decode_pbm_atlas(as_bytes("P1 2 1 0")));
  // "00" is one token, not two pixels.
  EXPECT_FALSE(decode_pbm_atlas(as_bytes("P1 2 1 00 1")));
  EXPECT_FALSE(decode_pbm_atlas(as_bytes("P2 2 1 0 1")));
  EXPECT_FALSE(decode_pbm_atlas(as_bytes("P4 0 1\n")));
  // Eight by two needs two raster bytes and only one is there. After a plain newline this is
  // refused outright.
  EXPECT_FALSE(decode_pbm_atlas(as_bytes("P4 8 2\nA")));
  EXPECT_FALSE(decode_pbm_atlas(as_bytes("P4 8 1")));

  // The same short raster after CR LF is accepted, with its size kept and the error put off.
  auto deferred = decode_pbm_atlas(as_bytes("P4 8 2\r\nA"));
  ASSERT_TRUE(deferred);
  const auto* unreadable = std::get_if<UnreadableAtlas>(&*deferred);
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->width, 8u);
  EXPECT_EQ(unreadable->height, 2u);
  EXPECT_EQ(error_text(unreadable->error),
            "SystemError: <method 'getmask' of 'KvxFont' objects> returned a result with an exception set");
}

// --- loading from disk -------------------------------------------------------------

class KvxFontLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("kvxfont-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left, since a stray image would
    // change which file the loader picks.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, std::span<const std::uint8_t> bytes) {
    const fs::path p = dir_ / name;
    // The stream is a temporary, so the file is flushed and closed by the end of the statement,
    // before a loader reads it. Writing an existing name replaces its content.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
    return p.string();
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

// Goes through the library's own save path, so the loader tests read a complete PNG file.
Bytes png_of(const image::CoreImage& image) {
  auto raster = image::prepare_save_raster(image);
  EXPECT_TRUE(raster);
  auto png = codecs::encode_with_defaults(*raster, codecs::ImageFormat::Png);
  EXPECT_TRUE(png);
  return Bytes(png->begin(), png->end());
}

// A font whose 'a' is the 2 x 2 atlas box at the origin.
Bytes small_metrics() { return metrics_file({{'a', KvxGlyph{2, 0, 0, -2, 2, 0, 0, 0, 2, 2}}}, {"x\n"}); }

TEST_F(KvxFontLoad, GlyphImageBesideTheMetrics) {
  write("x.fnt", small_metrics());
  write("x.pbm", as_bytes("P1 2 2 0 1 1 0"));
  auto pbm = load_bitmap_font(path("x.fnt"));
  ASSERT_TRUE(pbm) << error_text(pbm.error());
  EXPECT_EQ(pbm->file, path("x.pbm"));
  // The PBM digits 0 1 1 0 turn into 255, 0, 0, 255, since a set bit is black.
  EXPECT_EQ(Bytes(pbm->font.atlas->begin(), pbm->font.atlas->end()), (Bytes{255, 0, 0, 255}));
  EXPECT_EQ(*pbm->font.info, std::vector<std::string>{"x\n"});

  auto grey = ops::array::from_raw_bytes("L", 2, 2, std::vector<std::uint8_t>{1, 2, 3, 4});
  // The PBM is still there, so this also shows that the PNG is preferred when both can be used.
  write("x.png", png_of(*grey));
  auto png = load_bitmap_font(path("x.fnt"));
  ASSERT_TRUE(png) << error_text(png.error());
  EXPECT_EQ(png->file, path("x.png"));
  EXPECT_EQ(png->font.atlas_mode, ATLAS_MODE_L);
  EXPECT_EQ(Bytes(png->font.atlas->begin(), png->font.atlas->end()), (Bytes{1, 2, 3, 4}));

  // An RGB picture is passed over for the PBM beside it.
  write("x.png", png_of(*image::CoreImage::create("RGB", 2, 2, 0x00FFFFFF)));
  auto skipped = load_bitmap_font(path("x.fnt"));
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->file, path("x.pbm"));

  // A PBM with a bad token gives no font; nothing else is left.
  write("x.pbm", as_bytes("P1 2 2 0 1 2 0"));
  // Both candidates now fail, the PNG for its mode and the PBM for its digit 2. The error names
  // the stem with the extensions tried, not either cause.
  auto none = load_bitmap_font(path("x.fnt"));
  ASSERT_FALSE(none);
  EXPECT_EQ(error_text(none.error()), "OsError: cannot find glyph data file " + path("x") + ".{gif|pbm|png}");
}

TEST_F(KvxFontLoad, Stems) {
  // Only the last extension is removed, and only within the file name. A leading dot does not
  // start an extension, ".." is left whole, and a dot in a directory name is ignored.
  EXPECT_EQ(bitmap_font_stem("fonts/x.fnt"), "fonts/x");
  EXPECT_EQ(bitmap_font_stem("fonts/x"), "fonts/x");
  EXPECT_EQ(bitmap_font_stem("fonts/.hidden"), "fonts/.hidden");
  EXPECT_EQ(bitmap_font_stem("fonts/x.tar.fnt"), "fonts/x.tar");
  EXPECT_EQ(bitmap_font_stem("fonts/x."), "fonts/x");
  EXPECT_EQ(bitmap_font_stem("fonts/.."), "fonts/..");
  EXPECT_EQ(bitmap_font_stem("a.b/x"), "a.b/x");

  // Metrics without an extension are their own stem, so the image is sought as "plain.pbm".
  write("plain", small_metrics());
  write("plain.pbm", as_bytes("P1 2 2 0 1 1 0"));
  auto r = load_bitmap_font(path("plain"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->file, path("plain.pbm"));
}

TEST_F(KvxFontLoad, ErrorsOfTheMetrics) {
  auto missing = load_bitmap_font(path("nothing.fnt"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::Io);
  // The system's error code survives, so a caller can tell a missing file from other failures.
  EXPECT_EQ(missing.error().io()->code, ENOENT);

  write("bad.fnt", as_bytes("not a font"));
  // A usable image beside the bad metrics makes sure the error comes from the metrics and not from
  // a failed image search.
  write("bad.pbm", as_bytes("P1 2 2 0 1 1 0"));
  auto bad = load_bitmap_font(path("bad.fnt"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(error_text(bad.error()), "SyntaxError: Not a KVXfont file");
}

TEST_F(KvxFontLoad, ShortBinaryRasterDefersItsError) {
  write("d.fnt", small_metrics());
  write("d.pbm", as_bytes("P4 8 2\r\nA"));
  auto r = load_bitmap_font(path("d.fnt"));
  ASSERT_TRUE(r) << error_text(r.error());
  // Loading succeeds with the error stored in the font; rendering "a" below then returns it.
  ASSERT_TRUE(r->font.pending_error);
  auto mask = render_kvxfont_mask(r->font, as_bytes("a"));
  ASSERT_FALSE(mask);
  EXPECT_EQ(mask.error().kind(), CoreError::Kind::SystemError);
}

TEST_F(KvxFontLoad, CacheSharesSmallFonts) {
  write("c.fnt", small_metrics());
  write("c.pbm", as_bytes("P1 2 2 0 1 1 0"));
  write("copy.fnt", small_metrics());
  write("copy.pbm", as_bytes("P1 2 2 0 1 1 0"));
  auto first = load_bitmap_font(path("c.fnt"));
  auto again = load_bitmap_font(path("copy.fnt"));
  ASSERT_TRUE(first && again);
  // The two files have different paths but equal bytes, so sharing depends on content. The
  // reported file is still the one asked for.
  EXPECT_EQ(first->font.glyphs.get(), again->font.glyphs.get());
  EXPECT_EQ(again->file, path("copy.pbm"));

  // Files of 131,073 bytes together never reach the cache.
  const Bytes metrics = small_metrics();
  std::string pbm = "P1 2 2 0 1 1 0\n";
  // Pads with spaces, which leave the picture unchanged, until both files together are one byte
  // over 128 KiB.
  pbm.resize(131'073 - metrics.size(), ' ');
  write("big.fnt", metrics);
  write("big.pbm", as_bytes(pbm));
  auto big1 = load_bitmap_font(path("big.fnt"));
  auto big2 = load_bitmap_font(path("big.fnt"));
  ASSERT_TRUE(big1 && big2);
  EXPECT_NE(big1->font.glyphs.get(), big2->font.glyphs.get());

  // Nor do atlases of more than 65,536 pixels.
  std::string wide = "P4 65537 1\n";
  // 65,537 pixels need 8193 bytes, the last one for a single pixel. The files stay far below the
  // byte limit, so it is the pixel count that keeps this font out of the cache.
  wide.resize(wide.size() + 8193, '\0');
  write("wide.fnt", metrics);
  write("wide.pbm", as_bytes(wide));
  auto wide1 = load_bitmap_font(path("wide.fnt"));
  auto wide2 = load_bitmap_font(path("wide.fnt"));
  ASSERT_TRUE(wide1 && wide2);
  EXPECT_NE(wide1->font.glyphs.get(), wide2->font.glyphs.get());
}

TEST_F(KvxFontLoad, BuiltInFilesGiveTheBuiltInFont) {
  write("builtin.fnt", default_bitmap_font_metrics());
  write("builtin.png", default_bitmap_font_atlas());
  auto r = load_bitmap_font(path("builtin.fnt"));
  ASSERT_TRUE(r) << error_text(r.error());
  EXPECT_EQ(r->file, path("builtin.png"));
  auto builtin = default_kvxfont();
  // Equal pointers, not just equal contents: files with the built-in bytes lead to the tables the
  // built-in font already holds.
  EXPECT_EQ(r->font.glyphs.get(), builtin->glyphs.get());
  EXPECT_EQ(r->font.atlas.get(), builtin->atlas.get());
}

}  // namespace
}  // namespace mavrel::font::kvxfont
