// Size requests and bitmap strikes, the bitmap sizes a face publishes, and
// the face summary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "face_support.hpp"

namespace mavrel::fontengine {
namespace {

using testing::core_of;

// One resolution serves both axes, and the fixed ascent 10, leading 2 and widths 8 and 6 are the
// numbers behind the Windows FNT results expected below. Changing one here changes those
// expectations.
FntHeader fnt_header(std::uint16_t points, std::uint16_t resolution, std::uint16_t pixel_height) {
  FntHeader h;
  h.points = points;
  h.vertical_resolution = h.horizontal_resolution = resolution;
  h.pixel_height = pixel_height;
  h.ascent = 10;
  h.external_leading = 2;
  h.max_width = 8;
  h.avg_width = 6;
  return h;
}

// The tables stay empty, so whatever size a test reads back from this core has to come from the
// FNT header.
FaceCore fnt_core(const FntHeader& h) {
  FontFormat format;
  format.kind = FontFormat::Kind::WindowsFnt;
  format.fnt = h;
  return core_of(ParsedTables{}, format);
}

// Sizes are in 26.6 fixed point and scales in 16.16. 12 points at 72 dpi make 768, and 768 * 65536
// / 2048 units gives the scale 0x6000. The zero width borrows the height for its scale and ppem.
TEST(SizeRequest, EmSquareOnAnOutlineFace) {
  FontFace face = testing::open_system_face("truetype/dejavu/DejaVuSans.ttf");
  auto core = face.core.borrow_mut();
  ASSERT_EQ(core->parsed_tables->units_per_em, 2048);
  // Taken before the request, because a successful size change replaces the state and the old
  // value is needed for the comparison.
  const auto before = core->shared_state;
  ASSERT_EQ(request_size(*core, {0, 12 * 64, 72, 72, SizeRequestKind::EmSquare}), SizeStatus::Ok);
  const SizeMetrics& m = core->size_metrics;
  EXPECT_EQ(m.x_ppem, 12);
  EXPECT_EQ(m.y_ppem, 12);
  EXPECT_EQ(m.x_scale, 0x6000);
  EXPECT_EQ(m.y_scale, 0x6000);
  // The recorded width stays zero as requested, even though x_scale was filled from the height.
  EXPECT_EQ(m.char_width, 0);
  EXPECT_EQ(m.char_height, 768);
  EXPECT_EQ(m.x_resolution, 72u);
  EXPECT_EQ(core->size, 12.0f);
  // The size is kept twice, in the core and in its tables, and the two have to agree.
  EXPECT_EQ(core->parsed_tables->size, 12.0f);
  EXPECT_NE(core->shared_state, before);  // new auto-hinter state for the new size
  // No remainder by 64 means the ascender and descender were brought to whole pixels.
  EXPECT_EQ(m.ascender % 64, 0);
  EXPECT_EQ(m.descender % 64, 0);
  // 12 pt at 144 dpi is 24 px; width only: both scales from the width.
  ASSERT_EQ(request_size(*core, {12 * 64, 0, 144, 144, SizeRequestKind::EmSquare}), SizeStatus::Ok);
  EXPECT_EQ(core->size_metrics.x_ppem, 24);
  EXPECT_EQ(core->size_metrics.y_ppem, 24);
  // 24 px is 1536 in 26.6, and 1536 * 65536 / 2048 is 0xC000.
  EXPECT_EQ(core->size_metrics.y_scale, 0xC000);
  // A zero request on an outline face: zero scales and ppem.
  ASSERT_EQ(request_size(*core, {0, 0, 0, 0, SizeRequestKind::EmSquare}), SizeStatus::Ok);
  EXPECT_EQ(core->size_metrics.x_scale, 0);
  EXPECT_EQ(core->size_metrics.y_ppem, 0);
  // Direct scales: a zero height takes the width.
  ASSERT_EQ(request_size(*core, {0x10000, 0, 0, 0, SizeRequestKind::DirectScales}), SizeStatus::Ok);
  EXPECT_EQ(core->size_metrics.y_scale, 0x10000);
  // Scale 0x10000 turns one font unit into one 26.6 unit, so the em of 2048 units spans 2048 / 64
  // = 32 pixels.
  EXPECT_EQ(core->size_metrics.y_ppem, 32);  // 2048 units at scale 1
}

TEST(SizeRequest, ColourStrikesAndBitmapOnlyFaces) {
  FontFace face = testing::open_system_face("truetype/noto/NotoColorEmoji.ttf");
  auto core = face.core.borrow_mut();
  ASSERT_TRUE(core->parsed_tables->sbit && core->parsed_tables->sbit->is_color);
  // Unlike the outline face above, which accepts a zero request, a colour bitmap face refuses it.
  EXPECT_EQ(request_size(*core, {0, 0, 0, 0, SizeRequestKind::EmSquare}), SizeStatus::InvalidPpem);
  ASSERT_EQ(request_size(*core, {0, 109 * 64, 72, 72, SizeRequestKind::EmSquare}), SizeStatus::Ok);
  const SbitStrike& s = core->parsed_tables->sbit->strikes.at(0);
  // The strike is looked up again on its own, so the expected line metrics come from the same
  // strike data that the request must copy.
  const StrikeMetrics want = find_bitmap_strike(core->parsed_tables->sbit->strikes, 109, 109);
  ASSERT_TRUE(want.found);
  const SizeMetrics ok = core->size_metrics;
  EXPECT_EQ(ok.x_ppem, 109);
  EXPECT_EQ(ok.ascender, want.ascender);
  EXPECT_EQ(ok.descender, want.descender);
  EXPECT_EQ(ok.height, want.pixel_height * 64);
  // width_max is read as a signed byte before the two bearings are added, so a stored 200 would
  // count as -56. The reference to strike 0 holds as long as it is the 109 px strike.
  EXPECT_EQ(ok.max_advance, (static_cast<std::int8_t>(s.width_max) + s.min_origin_sb + s.min_advance_sb) * 64);
  EXPECT_EQ(ok.char_height, 109 * 64);
  const std::int64_t u = core->parsed_tables->units_per_em;
  // Adding half of the em before the division rounds the 16.16 scale to the nearest value instead
  // of cutting it off.
  EXPECT_EQ(ok.y_scale, static_cast<std::int32_t>((109 * 64 * 65536 + u / 2) / u));
  // Any other size is refused and the face keeps its size and state.
  const auto state = core->shared_state;
  EXPECT_EQ(request_size(*core, {0, 110 * 64, 72, 72, SizeRequestKind::EmSquare}), SizeStatus::InvalidPixelSize);
  EXPECT_EQ(core->size_metrics, ok);
  EXPECT_EQ(core->shared_state, state);
  EXPECT_EQ(size_status_code(SizeStatus::InvalidPixelSize), 23u);
  EXPECT_EQ(size_status_code(SizeStatus::InvalidPpem), 151u);
}

TEST(SizeRequest, WindowsFntSizes) {
  // This font has a single size, 13 pixels high, and the requests below are measured against that
  // height.
  FaceCore core = fnt_core(fnt_header(10, 96, 13));
  // 832 is 13 * 64. With a resolution of zero the height counts as pixels already, not as points
  // to convert.
  EXPECT_EQ(request_size(core, {0, 832, 0, 0, SizeRequestKind::AscenderDescender}), SizeStatus::Ok);
  const SizeMetrics m = core.size_metrics;
  EXPECT_EQ(m.x_scale, 0x10000);
  // The metrics are header pixels times 64: ascent 10 gives 640, 10 - 13 gives a descender of
  // -192, 13 + 2 of leading gives 960, and the maximum width 8 gives 512.
  EXPECT_EQ(m.ascender, 640);
  EXPECT_EQ(m.descender, -192);
  EXPECT_EQ(m.height, 960);
  EXPECT_EQ(m.max_advance, 512);
  EXPECT_EQ(m.x_ppem, 13);
  EXPECT_EQ(m.y_ppem, 13);
  EXPECT_EQ(request_size(core, {0, 14 * 64, 0, 0, SizeRequestKind::AscenderDescender}), SizeStatus::InvalidPixelSize);
  EXPECT_EQ(core.size_metrics, m);  // kept
  // An em-square request for the same 13 pixels is accepted too, so both kinds compare with the
  // pixel height.
  EXPECT_EQ(request_size(core, {0, 13 * 64, 0, 0, SizeRequestKind::EmSquare}), SizeStatus::Ok);
  // The height is the one just accepted, which shows that the request kind alone leads to
  // Unimplemented.
  EXPECT_EQ(request_size(core, {0, 13 * 64, 0, 0, SizeRequestKind::BoundingBox}), SizeStatus::Unimplemented);
  EXPECT_EQ(request_size(core, {0, 13 * 64, 0, 0, SizeRequestKind::DirectScales}), SizeStatus::Unimplemented);
}

TEST(SizeRequest, DesignMetricChoicesAndRounding) {
  ParsedTables t;
  t.units_per_em = 1000;
  t.hhea.ascender = 800;
  t.hhea.descender = -200;
  // A single byte makes the glyf data non-empty. No glyph is loaded in this test, so its content
  // does not matter.
  t.glyf_bytes = {0};
  Os2Table os2;
  // Bit 7 of fsSelection selects the typographic metrics. They win over the 800 and -200 in hhea
  // even when they are zero, with no fall-back.
  os2.fsSelection = 0x80;  // typographic metrics, all zero
  t.os2 = os2;
  FaceCore core = core_of(t);
  ASSERT_EQ(request_size(core, {0, 20 * 64, 72, 72, SizeRequestKind::EmSquare}), SizeStatus::Ok);
  EXPECT_EQ(core.size_metrics.ascender, 0);
  EXPECT_EQ(core.size_metrics.descender, 0);
  EXPECT_EQ(core.size_metrics.height, 0);
  // Without OS/2: hhea; a descender of -0.5 px floors to a whole pixel.
  t.os2.reset();
  t.hhea.descender = -200;
  FaceCore plain = core_of(t);
  // 0x2800 is 0.15625 in 16.16, so -200 units become -31.25 in 26.6, about -0.49 px. Flooring
  // takes that to -64, one whole pixel down, where rounding to nearest would give 0.
  ASSERT_EQ(request_size(plain, {0x2800, 0x2800, 0, 0, SizeRequestKind::DirectScales}), SizeStatus::Ok);
  EXPECT_EQ(plain.size_metrics.descender, -64);
  // A zero design metric divides by zero.
  t.units_per_em = 0;
  FaceCore zero = core_of(t);
  // units_per_em is the divisor of the scale, so zero has to come back as a status and not reach
  // the division.
  EXPECT_EQ(request_size(zero, {0, 640, 0, 0, SizeRequestKind::EmSquare}), SizeStatus::DivisionByZero);
}

TEST(SizeRequest, ResetClearsTheSize) {
  FontFace face = testing::open_system_face("truetype/dejavu/DejaVuSans.ttf");
  auto core = face.core.borrow_mut();
  ASSERT_EQ(request_size(*core, {0, 16 * 64, 72, 72, SizeRequestKind::EmSquare}), SizeStatus::Ok);
  // Copied before the reset, so that the last check can tell a replaced hinter cell from one that
  // was merely kept.
  const auto cells = core->hinter_cells;
  reset_face_size_state(*core);
  EXPECT_EQ(core->size_metrics, SizeMetrics{});
  EXPECT_EQ(core->size, 0.0f);
  EXPECT_EQ(core->parsed_tables->size, 0.0f);
  // The reset has to reach the tables as well as the core, or a stale scale would outlive the
  // cleared size.
  EXPECT_EQ(core->parsed_tables->x_scale, 0);
  EXPECT_NE(core->hinter_cells[0], cells[0]);
}

TEST(BitmapStrikes, LineMetricsOfAStrike) {
  // Inputs are signed bytes in pixels. The wanted ascender and descender are in 26.6, but the
  // wanted height is in whole pixels.
  struct Case {
    std::int8_t asc, desc, before, after;
    std::uint8_t ppem;
    std::int32_t want_asc, want_desc;
    std::uint16_t want_height;
  };
  // The height is ascender minus descender: 12 - -4 = 16, 12 - 4 = 8, 11 - -3 = 14. When ascender
  // and descender are equal, as with 5 and 5, the descender becomes 5 - 16 = -11 so that the
  // height equals the ppem.
  const std::vector<Case> cases = {
      {12, 4, 12, -4, 16, 12 * 64, -4 * 64, 16},  // a positive descender below the baseline
      {12, 4, 12, 4, 16, 12 * 64, 4 * 64, 8},
      {0, 0, 11, -3, 16, 11 * 64, -3 * 64, 14},   // from the baseline extremes
      {0, 0, 0, 0, 16, 16 * 64, 0, 16},           // the ppem
      {5, 5, 0, 0, 16, 5 * 64, (5 - 16) * 64, 16},
  };
  for (const Case& c : cases) {
    SbitStrike s;
    s.ppem_x = s.ppem_y = c.ppem;
    s.ascender = c.asc;
    s.descender = c.desc;
    s.max_before_bl = c.before;
    s.min_after_bl = c.after;
    s.width_max = 10;
    s.min_origin_sb = -1;
    s.min_advance_sb = 2;
    const StrikeMetrics m = find_bitmap_strike({s}, c.ppem, c.ppem);
    ASSERT_TRUE(m.found);
    EXPECT_EQ(m.ascender, c.want_asc);
    EXPECT_EQ(m.descender, c.want_desc);
    EXPECT_EQ(m.pixel_height, c.want_height);
    // Width 10 plus the bearings -1 and 2 makes 11 pixels.
    EXPECT_EQ(m.max_advance, 11 * 64);
    // A strike has to match on both axes: here the horizontal ppem fits and the vertical one does
    // not.
    EXPECT_FALSE(find_bitmap_strike({s}, c.ppem, 17).found);
  }
}

TEST(AvailableSizes, BdfFromPropertiesAndSizeLines) {
  const auto prop = [](const char* name, std::int32_t v) { return FontProperty{name, v, std::nullopt}; };
  struct Case {
    std::vector<FontProperty> props;
    std::string text;
    BitmapSize want;
  };
  // The wanted values are height, width, size, then horizontal and vertical ppem, the last three
  // in 26.6. POINT_SIZE 120 is 12 points of 72.27 to the inch, hence 765 and not 768. Without
  // PIXEL_SIZE, 765 * 75 / 72 rounds to 797. The width is AVERAGE_WIDTH 74 in tenths, rounded to
  // 7, or two thirds of the height 14, giving 9.
  const std::vector<Case> cases = {
      {{prop("POINT_SIZE", 120), prop("RESOLUTION_X", 75), prop("RESOLUTION_Y", 75), prop("PIXEL_SIZE", 13),
        prop("FONT_ASCENT", 11), prop("FONT_DESCENT", 3)},
       "SIZE 12 75 75\n",
       {14, 9, 765, 832, 832}},
      {{prop("POINT_SIZE", 120), prop("RESOLUTION_X", 75), prop("RESOLUTION_Y", 75), prop("FONT_ASCENT", 11),
        prop("FONT_DESCENT", 3), prop("AVERAGE_WIDTH", 74)},
       "SIZE 12 75 75\n",
       {14, 7, 765, 797, 797}},
      // Two SIZE lines: the later one counts; a negative resolution property is passed over.
      {{prop("FONT_ASCENT", 11), prop("FONT_DESCENT", 3), prop("RESOLUTION_Y", -5)},
       "STARTFONT 2.1\r\nSIZE 10 75 75\r\nCOMMENT x\nSIZE 12 100 100\nENDFONT\n",
       {14, 9, 768, 1067, 1067}},
  };
  for (const Case& c : cases) {
    ParsedTables t;
    // SIZE lines are read from the raw text, while the properties are set on the core separately,
    // so a case can give either source without the other.
    t.font_bytes.assign(c.text.begin(), c.text.end());
    FontFormat f;
    f.kind = FontFormat::Kind::Bdf;
    FaceCore core = core_of(t, f);
    core.font_properties = c.props;
    const auto sizes = compute_available_sizes(core);
    ASSERT_EQ(sizes.size(), 1u) << c.text;
    EXPECT_EQ(sizes[0], c.want) << c.text;
  }
}

TEST(AvailableSizes, StrikesAndWindowsFnt) {
  ParsedTables t;
  t.units_per_em = 1000;
  SbitTables sbit;
  SbitStrike zero, sixteen;
  sixteen.ppem_x = sixteen.ppem_y = 16;
  sixteen.ascender = 12;
  sixteen.descender = -4;
  sbit.strikes = {zero, sixteen};
  t.sbit = sbit;
  Os2Table os2;
  os2.xAvgCharWidth = 500;
  t.os2 = os2;
  const auto sizes = compute_available_sizes(core_of(t));
  // Two strikes go in and one size comes out: the strike with zero ppem is dropped.
  ASSERT_EQ(sizes.size(), 1u);
  // Height is 12 + 4 = 16, width is 500 * 16 / 1000 = 8, and 16 pixels are 1024 in 26.6.
  EXPECT_EQ(sizes[0], (BitmapSize{16, 8, 1024, 1024, 1024}));

  const auto fnt = compute_available_sizes(fnt_core(fnt_header(10, 96, 13)));
  ASSERT_EQ(fnt.size(), 1u);
  // Height 15 includes the leading of 2, and 640 is 10 points. The ppem is 13 whole pixels, 832,
  // although 10 points at 96 dpi come to 13.33.
  EXPECT_EQ(fnt[0], (BitmapSize{15, 6, 640, 832, 832}));
  EXPECT_TRUE(compute_available_sizes(core_of(ParsedTables{})).empty());
}

TEST(FaceSummary, DesignValuesAndNames) {
  ParsedTables t;
  t.hhea.ascender = 0;
  t.hhea.descender = 0;
  t.hhea.line_gap = 300;
  PostTable post;
  post.underline_position = -100;
  post.underline_thickness = 51;
  t.post = std::make_shared<const PostTable>(post);
  t.mac_style = 3;
  FaceSummary s = face_metrics(core_of(t));
  EXPECT_EQ(s.ascender, 0);
  EXPECT_EQ(s.descender, 0);
  // The line gap of 300 does not count when ascender and descender are both zero.
  EXPECT_EQ(s.height, 0);
  // The position moves from the top of the line to its middle: -100 - 51 / 2 = -125, with the half
  // cut to 25.
  EXPECT_EQ(s.underline_position, -125);
  EXPECT_EQ(s.underline_thickness, 51);
  // Both low style bits are set, so this value cannot show which bit stands for which style.
  EXPECT_EQ(s.style_flags, 3u);
  EXPECT_EQ(s.max_advance_height, 0);

  FvarTable fvar;
  fvar.axes = {FvarAxis{make_tag("wght"), 100 << 16, 400 << 16, 900 << 16, 0, 256}};
  // None of the four instances lies at the axis default of 400, which matters for the count that
  // follows.
  for (int w : {100, 300, 700, 900}) fvar.instances.push_back(FvarInstance{{w << 16}, false, 0, 0});
  t.fvar = fvar;
  // The upper 16 bits count named instances. The default location is added as a fifth because no
  // listed instance sits there.
  EXPECT_EQ(face_metrics(core_of(t)).style_flags >> 16, 5u);
  // Moving the second instance from 300 to 400 makes it the default location, so nothing is added
  // and the count falls to 4.
  t.fvar->instances[1].coordinates = {400 << 16};
  EXPECT_EQ(face_metrics(core_of(t)).style_flags >> 16, 4u);

  // The format name reads the face's own offset table in a collection.
  t.font_bytes = {'t', 't', 'c', 'f', 0, 1, 0, 0, 'O', 'T', 'T', 'O'};
  // Offset 8 lands on OTTO, while offset 4 lands on the bytes 0 1 0 0, the version tag of a
  // TrueType font. The leading ttcf must not be consulted.
  t.sfnt_offset = 8;
  EXPECT_EQ(font_format_name(core_of(t)), "CFF");
  t.sfnt_offset = 4;
  EXPECT_EQ(font_format_name(core_of(t)), "TrueType");
}

TEST(FaceSummary, FormatEquality) {
  FontFormat a, b;
  a.kind = b.kind = FontFormat::Kind::WindowsFnt;
  a.fnt = b.fnt = fnt_header(10, 96, 13);
  EXPECT_TRUE(a.eq(b));
  b.fnt->copyright[59] = 'x';
  EXPECT_FALSE(a.eq(b));
  FontFormat t1a, t1b;
  t1a.kind = t1b.kind = FontFormat::Kind::Type1;
  // The kinds match and the payload byte does not, so comparing kinds alone would pass wrongly.
  t1b.byte = 1;
  EXPECT_FALSE(t1a.eq(t1b));
  FontFormat bdf, pcf;
  bdf.kind = FontFormat::Kind::Bdf;
  pcf.kind = FontFormat::Kind::Pcf;
  EXPECT_FALSE(bdf.eq(pcf));
  EXPECT_TRUE(FontFormat{}.eq(FontFormat{}));
}

}  // namespace
}  // namespace mavrel::fontengine
