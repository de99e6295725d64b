// The Type 1 charstring interpreter on crafted programs, and every glyph of
// the fonts-urw-base35 Type 1 fonts (wrapped in PFB segments), of
// xfonts-scalable's and of a made font against the outlines fontTools' Type 1
// glyph sets draw.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "font_files.hpp"
#include "fontengine/font/type1_charstring.hpp"
#include "postscript_support.hpp"

namespace mavrel::fontengine {
namespace {

using testing::ByteVec;
using testing::t1;

// Builds small Type 1 fonts from program text, runs single glyphs through run_type1_charstring and
// checks the resulting points, tags, contour ends, advance width or exact error. font_of assembles
// such a font, run1 runs its glyph 0, and xy reduces the outline to coordinate pairs for
// comparison. The whole-font tests take a longer path: expect_type1_font_matches parses a file
// with parse_type1_program, then compares the glyphs with a reference dump found under the same
// label. The made fonts and the dumps must therefore exist before those tests run.
Type1Font font_of(std::vector<std::string> programs, std::vector<std::string> subrs = {}) {
  Type1Font font;
  // The names g0, g1, … match no StandardEncoding name, so seac finds a component only after a
  // test renames a glyph.
  for (std::size_t i = 0; i < programs.size(); ++i) font.glyphs.push_back(Type1Glyph{"g" + std::to_string(i), t1(programs[i])});
  for (const std::string& s : subrs) font.subrs.emplace_back(t1(s));
  return font;
}

// Without subrs the font has no subroutines at all, so a program that uses callsubr must pass its
// own list.
FontResult<Type1GlyphOutline> run1(const std::string& program, std::vector<std::string> subrs = {}) {
  return run_type1_charstring(font_of({program}, std::move(subrs)), 0);
}

// Leaves out the on-curve flags and tags, so a test that cares about the kind of a point has to
// check tags separately.
std::vector<std::pair<std::int32_t, std::int32_t>> xy(const Type1GlyphOutline& o) {
  std::vector<std::pair<std::int32_t, std::int32_t>> out;
  for (const Type1Point& p : o.points) out.emplace_back(p.x, p.y);
  return out;
}

using Points = std::vector<std::pair<std::int32_t, std::int32_t>>;

TEST(Type1Charstring, SideBearingMovesAndLines) {
  const auto a = run1("50 600 hsbw 0 100 rmoveto 100 0 rlineto endchar");
  ASSERT_TRUE(a.has_value()) << a.error().display();
  // hsbw puts the current point at (50, 0), and the relative moveto adds (0, 100) to it: the side
  // bearing is part of the coordinates.
  EXPECT_EQ(xy(*a), (Points{{50, 100}, {150, 100}}));
  EXPECT_EQ(a->advance_width, 600);
  EXPECT_EQ(a->contour_ends, (std::vector<std::uint16_t>{1}));
  EXPECT_EQ(a->tags, (std::vector<std::uint8_t>{1, 1}));
  // Two movetos in a row: only the second start point.
  EXPECT_EQ(xy(*run1("0 0 hsbw 10 10 rmoveto 5 5 rmoveto 1 0 rlineto")), (Points{{15, 15}, {16, 15}}));
  // closepath right after a moveto records nothing.
  const auto c = run1("0 0 hsbw 10 10 rmoveto closepath endchar");
  EXPECT_TRUE(c->points.empty());
  EXPECT_TRUE(c->contour_ends.empty());
  // sbw: the point and the advance; the vertical width is not kept.
  const auto s = run1("10 20 700 30 sbw 0 0 rmoveto 5 0 rlineto");
  // The zero moveto starts the contour at the side bearing point (10, 20) itself.
  EXPECT_EQ(xy(*s), (Points{{10, 20}, {15, 20}}));
  EXPECT_EQ(s->advance_width, 700);
  // A charstring without endchar ends like endchar; an empty one is empty.
  EXPECT_EQ(run1("0 0 hsbw 0 0 rmoveto 5 0 rlineto 0 5 rlineto")->contour_ends, (std::vector<std::uint16_t>{2}));
  EXPECT_EQ(*run1(""), Type1GlyphOutline{});
}

TEST(Type1Charstring, CurvesAndSetCurrentPoint) {
  // The first control lies 10 to the right, (10, 0); the second adds (20, 30), giving (30, 30);
  // the end goes up by 40 to (30, 70), and the extra 50 makes it (80, 70).
  const auto h = run1("0 0 hsbw 0 0 rmoveto 10 20 30 40 50 hvcurveto endchar");
  ASSERT_TRUE(h.has_value()) << h.error().display();
  // One curve, then its end point moves right by the fifth operand.
  EXPECT_EQ(xy(*h), (Points{{0, 0}, {10, 0}, {30, 30}, {80, 70}}));
  // Tag 1 marks a point on the curve, tag 2 a cubic control point.
  EXPECT_EQ(h->tags, (std::vector<std::uint8_t>{1, 2, 2, 1}));
  EXPECT_EQ(h->points[1].on_curve, 0);
  EXPECT_EQ(run1("0 0 hsbw 0 0 rmoveto 5 vhcurveto").error(),
            FontError::invalid_file_format("Type 1 alternating curve stack underflow"));
  // The mirror case leaves vertically: (0, 10), then (20, 40) after adding (20, 30), then 40 to
  // the right, (60, 40).
  const auto v = run1("0 0 hsbw 0 0 rmoveto 10 20 30 40 vhcurveto");
  EXPECT_EQ(xy(*v), (Points{{0, 0}, {0, 10}, {20, 40}, {60, 40}}));
  // setcurrentpoint moves a pending moveto too.
  EXPECT_EQ(xy(*run1("0 0 hsbw 5 5 rmoveto 100 200 setcurrentpoint 1 0 rlineto")), (Points{{100, 200}, {101, 200}}));
  // Coordinates saturate instead of wrapping.
  EXPECT_EQ(xy(*run1("0 0 hsbw 2147483647 0 rmoveto 10 0 rlineto")).back().first, 2147483647);
}

TEST(Type1Charstring, StackFaults) {
  struct Case {
    const char* program;
    FontError error;
  };
  // For callothersubr the top operand is the procedure number and the one below it the argument
  // count. So "3 5" promises three arguments that are not there, while "1 1 2 0" supplies its two
  // arguments but procedure 0 does not accept that count. In the last two rows the byte ff
  // announces four more bytes and f7 one more, and the program ends first.
  const Case cases[] = {
      {"5 hsbw", FontError::invalid_file_format("Type 1 hsbw stack underflow")},
      {"1 2 3 sbw", FontError::invalid_file_format("Type 1 sbw stack underflow")},
      {"5 rmoveto", FontError::invalid_file_format("Type 1 rmoveto stack underflow")},
      {"hmoveto", FontError::invalid_file_format("Type 1 charstring stack underflow")},
      {"vmoveto", FontError::invalid_file_format("Type 1 charstring stack underflow")},
      {"5 setcurrentpoint", FontError::invalid_file_format("Type 1 setcurrentpoint stack underflow")},
      {"5 callothersubr", FontError::invalid_file_format("Type 1 callothersubr stack underflow")},
      {"-1 5 callothersubr", FontError::invalid_file_format("Type 1 callothersubr argument count is invalid")},
      {"3 5 callothersubr", FontError::invalid_file_format("Type 1 callothersubr arguments are missing")},
      {"1 1 2 0 callothersubr", FontError::invalid_file_format("Type 1 callothersubr procedure is invalid")},
      {"1 1 1 callothersubr", FontError::invalid_file_format("Type 1 callothersubr procedure is invalid")},
      {"0 -1 callothersubr", FontError::invalid_file_format("Type 1 callothersubr procedure is invalid")},
      {"x:ff x:00 x:01", FontError::invalid_glyph_outline("Type 1 number truncated")},
      {"x:f7", FontError::invalid_glyph_outline("Type 1 number truncated")},
  };
  for (const Case& c : cases) EXPECT_EQ(run1(c.program).error(), c.error) << c.program;
  // Procedure 1 passes with no arguments, unlike the "1 1 1" row above, and a flex left open at
  // endchar is not an error.
  EXPECT_TRUE(run1("0 1 callothersubr endchar").has_value());
  std::string deep;
  // No operator follows the numbers, so nothing empties the stack before the 129th push.
  for (int i = 0; i < 129; ++i) deep += "1 ";
  EXPECT_EQ(run1(deep).error(), FontError::invalid_file_format("Type 1 charstring stack overflow"));
  // The font has one glyph, so index 1 is the first one out of range.
  EXPECT_EQ(run_type1_charstring(font_of({"endchar"}), 1).error(),
            FontError::invalid_argument("Type 1 glyph index out of range"));
}

TEST(Type1Charstring, ContourEndLimit) {
  // 32769 points fail at the first contour end.
  std::string program = "0 0 hsbw 0 0 rmoveto ";
  // Each operand of hlineto adds one point, and the batches of 16 keep the stack shallow. 2048
  // batches give 32768 lines, and with the start point the last index is 32768.
  for (int i = 0; i < 32768 / 16; ++i) program += "1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 hlineto ";
  EXPECT_EQ(run1(program + "closepath").error(), FontError::invalid_glyph_outline("Type 1 contour endpoint out of range"));
  program = "0 0 hsbw 0 0 rmoveto ";
  // 2047 batches make 32752 lines and the next loop adds the remaining 15. That is 32767 lines and
  // a last index of 32767, the highest that is accepted although contour_ends could hold up to
  // 65535.
  for (int i = 0; i < 32767 / 16; ++i) program += "1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 hlineto ";
  for (int i = 0; i < 32767 % 16; ++i) program += "1 hlineto ";
  const auto ok = run1(program + "closepath");
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_EQ(ok->contour_ends, (std::vector<std::uint16_t>{32767}));
}

TEST(Type1Charstring, SubroutinesFlexAndHintReplacement) {
  // The programs below call these by position, so the order matters: 0 ends a flex, 1 starts it, 2
  // records a flex point, 4 holds a hint, and 5 calls 6, which has no return of its own.
  const std::vector<std::string> standard = {"3 0 callothersubr pop pop setcurrentpoint return",
                                             "0 1 callothersubr return", "0 2 callothersubr return", "return",
                                             "10 20 hstem return", "0 10 rlineto 6 callsubr return", "5 0 rlineto"};
  // Hint replacement calls the hint subroutine; a nested call; a subroutine's
  // end returns like return.
  const auto a = run1("0 0 hsbw 0 0 rmoveto 4 1 3 callothersubr pop callsubr 5 callsubr 1 1 rlineto", standard);
  ASSERT_TRUE(a.has_value()) << a.error().display();
  // The hint replacement adds no points. Subroutine 5 draws to (0, 10), its nested call to (5,
  // 10), and the main program resumes there with the line to (6, 11).
  EXPECT_EQ(xy(*a), (Points{{0, 0}, {0, 10}, {5, 10}, {6, 11}}));
  // A flex: reference point and six points, drawn as two curves; the end
  // point comes back through pop and setcurrentpoint.
  const auto f = run1("0 0 hsbw 0 0 rmoveto 1 callsubr 50 0 rmoveto 2 callsubr -30 10 rmoveto 2 callsubr "
                      "10 0 rmoveto 2 callsubr 20 0 rmoveto 2 callsubr 20 0 rmoveto 2 callsubr 10 0 rmoveto 2 callsubr "
                      "20 -10 rmoveto 2 callsubr 50 100 0 0 callsubr 0 5 rlineto",
                      standard);
  ASSERT_TRUE(f.has_value()) << f.error().display();
  // The first flex moveto only sets the reference point (50, 0), which is not drawn. The next one,
  // (-30, 10), is relative to it and gives the first control, (20, 10). None of these movetos
  // starts a new contour.
  EXPECT_EQ(xy(*f), (Points{{0, 0}, {20, 10}, {30, 10}, {50, 10}, {70, 10}, {80, 10}, {100, 0}, {100, 5}}));
  EXPECT_EQ(f->tags, (std::vector<std::uint8_t>{1, 2, 2, 1, 2, 2, 1, 1}));
  // Faults: a flex of the wrong length, bad indexes, nesting, return.
  struct Case {
    std::string program;
    const char* error;
  };
  // The first row records one flex point instead of seven, the second ends a flex that was never
  // started. Index 9 lies past the seven subroutines of the list.
  const Case cases[] = {
      {"0 0 hsbw 1 callsubr 2 callsubr 50 100 0 0 callsubr", "Type 1 flex sequence is malformed"},
      {"0 0 hsbw 50 100 0 0 callsubr", "Type 1 flex sequence is malformed"},
      {"0 0 hsbw 9 callsubr", "Type 1 subroutine index is invalid"},
      {"0 0 hsbw -1 callsubr", "Type 1 subroutine index is invalid"},
      {"callsubr", "Type 1 charstring stack underflow"},
      {"0 0 hsbw return", "Type 1 return outside a subroutine"},
      {"0 0 hsbw pop", "Type 1 pop has no value"},
      {"1 0 div", "Type 1 division by zero"},
  };
  for (const Case& c : cases) EXPECT_EQ(run1(c.program, standard).error(), FontError::invalid_file_format(c.error)) << c.program;
  // Ten levels of nesting pass, eleven fail.
  std::vector<std::string> chain;
  // Subroutine k calls k + 1. With twelve entries the depth limit is hit on entering subroutine
  // 10, before the last entry could ask for the nonexistent 12 and raise the index error instead.
  for (int k = 0; k < 12; ++k) chain.push_back(std::to_string(k + 1) + " callsubr");
  std::vector<std::string> ten = chain;
  // Subroutines 0 to 9 are the ten levels, and this one ends the chain.
  ten[9] = "return";
  EXPECT_TRUE(run1("0 callsubr", ten).has_value());
  EXPECT_EQ(run1("0 callsubr", chain).error(), FontError::invalid_file_format("Type 1 subroutine nesting is too deep"));
  // Exponential fan-out is bounded.
  std::vector<std::string> fan;
  // Ten subroutines stay within the nesting limit, so only the bound on total work can stop the
  // run: nine levels of 200 calls would enter the last one 200^9 times.
  for (int k = 0; k < 10; ++k) {
    std::string body;
    for (int i = 0; i < 200 && k < 9; ++i) body += std::to_string(k + 1) + " callsubr ";
    fan.push_back(body.empty() ? "return" : body);
  }
  EXPECT_EQ(run1("0 callsubr", fan).error(), FontError::invalid_file_format("Type 1 charstring runs too long"));
  // An unknown othersubr returns its arguments through pop, in order.
  EXPECT_EQ(xy(*run1("0 0 hsbw 7 8 2 12 callothersubr pop pop rmoveto 1 0 rlineto")), (Points{{7, 8}, {8, 8}}));
  // div: halves round away from zero.
  EXPECT_EQ(xy(*run1("0 0 hsbw 7 2 div -7 2 div rmoveto 1 0 rlineto")), (Points{{4, -4}, {5, -4}}));
}

TEST(Type1Charstring, AccentedCharacters) {
  // StandardEncoding 65 is "A", 194 "acute".
  Type1Font font = font_of({"30 600 hsbw 40 150 100 65 194 seac", "30 600 hsbw 0 0 rmoveto 10 0 rlineto endchar",
                            "40 300 hsbw 0 600 rmoveto 100 100 rlineto endchar", "0 0 100 65 66 seac"});
  // seac turns its character codes into names and looks the components up by name, so these must
  // be the StandardEncoding ones.
  font.glyphs[1].name = "A";
  font.glyphs[2].name = "acute";
  const auto r = run_type1_charstring(font, 0);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // The accent moves by (adx + sbx - asb, ady) = (140, 100).
  EXPECT_EQ(xy(*r), (Points{{30, 0}, {40, 0}, {180, 700}, {280, 800}}));
  // The accent's own contour ends at index 1; the base's two points come first, which shifts it to
  // 3.
  EXPECT_EQ(r->contour_ends, (std::vector<std::uint16_t>{1, 3}));
  EXPECT_EQ(r->advance_width, 600);
  // Code 66 is "B", and no glyph has that name.
  EXPECT_EQ(run_type1_charstring(font, 3).error(), FontError::invalid_file_format("Type 1 seac component glyph is missing"));
  // The accent now uses seac itself, which has to be refused rather than followed.
  font.glyphs[2].charstring = t1("0 0 100 65 65 seac");
  EXPECT_EQ(run_type1_charstring(font, 0).error(),
            FontError::invalid_file_format("Type 1 seac component is itself an accented character"));
}

std::vector<std::string> urw_type1_names() {
  std::vector<std::string> names;
  // No error_code is passed, so a missing folder throws instead of giving an empty list.
  for (const auto& e : std::filesystem::directory_iterator(testing::system_font_path("type1/urw-base35"))) {
    if (e.path().extension() == ".t1") names.push_back(e.path().stem().string());
  }
  // Directory order is unspecified; sorting keeps the order of the runs stable.
  std::sort(names.begin(), names.end());
  return names;
}

// The label also selects the dump, so it must equal the stem the dump was written under. A failed
// ASSERT leaves only this function, and a caller's loop goes on with its next font.
void expect_type1_font_matches(const std::string& label, const std::vector<std::uint8_t>& file) {
  const auto program = parse_type1_program(Bytes(file));
  ASSERT_TRUE(program.has_value()) << label << ": " << program.error().display();
  const auto refs = testing::parse_reference_outlines(testing::reference_dump(label + ".t1.outlines.txt"));
  ASSERT_EQ(program->font.glyphs.size(), refs.size()) << label;
  for (const testing::RefGlyph& ref : refs) {
    const std::string where = label + " glyph " + std::to_string(ref.gid);
    const auto r = run_type1_charstring(program->font, static_cast<std::uint16_t>(ref.gid));
    ASSERT_TRUE(r.has_value()) << where << ": " << r.error().display();
    ASSERT_TRUE(ref.drawn) << where;
    EXPECT_EQ(r->advance_width, ref.advance) << where;
    ASSERT_EQ(r->contour_ends, ref.ends) << where;
    // The loop below indexes the result by the reference's length, so the sizes must agree first.
    ASSERT_EQ(r->points.size(), ref.points.size()) << where;
    for (std::size_t i = 0; i < ref.points.size(); ++i) {
      ASSERT_EQ(r->points[i].x, ref.points[i].x) << where << " point " << i;
      ASSERT_EQ(r->points[i].y, ref.points[i].y) << where << " point " << i;
      ASSERT_EQ(r->tags[i], ref.points[i].tag) << where << " point " << i;
    }
  }
}

TEST(Type1Fonts, UrwBase35GlyphsEqualFontTools) {
  const auto names = urw_type1_names();
  // The exact count keeps an empty or partial listing from passing without having compared the
  // full set.
  ASSERT_EQ(names.size(), 35u);
  for (const std::string& name : names) expect_type1_font_matches(name, testing::made_font(name + ".pfb"));
}

TEST(Type1Fonts, MadeFontEqualsFontTools) {
  // Flex, hint replacement, nested Subrs, div and seac.
  expect_type1_font_matches("t1ops", testing::made_font("t1ops.pfb"));
}

TEST(Type1Fonts, BitstreamGlyphsEqualFontTools) {
  // xfonts-scalable's fonts end their Subrs entries with "noaccess put".
  const auto names = testing::bitstream_type1_names();
  // This package is optional, so an empty list skips the test, whereas the URW fonts are required.
  if (names.empty()) GTEST_SKIP() << "xfonts-scalable is not installed";
  for (const std::string& name : names) {
    expect_type1_font_matches(name, testing::read_font_file(testing::bitstream_type1_path(name + ".pfb")));
  }
}

TEST(Type1Fonts, NimbusSansRegularGlyphZero) {
  const auto program = parse_type1_program(Bytes(testing::made_font("NimbusSans-Regular.pfb")));
  ASSERT_TRUE(program.has_value());
  const auto a = run_type1_charstring(program->font, 0);
  ASSERT_TRUE(a.has_value());
  // Two contours of 8 and 3 points. These fixed values need the font file but no reference dump.
  EXPECT_EQ(a->contour_ends, (std::vector<std::uint16_t>{7, 10}));
  EXPECT_EQ(a->advance_width, 667);
}

}  // namespace
}  // namespace mavrel::fontengine
