// The Type 2 charstring interpreter on crafted programs: moves, widths, hints
// and masks, subroutines, arithmetic and storage, accented characters, CFF2
// blends, and the bounds of a run.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <tuple>

#include "fontengine/tt/cff.hpp"
#include "postscript_support.hpp"

namespace mavrel::fontengine {
namespace {

using testing::build_cff;
using testing::build_cff2;
using testing::ByteVec;
using testing::CffParts;
using testing::t2;

// The tag is copied from the record's point flag; the points expected in these tests all carry 1.
// The defaulted comparison lets whole point lists be matched with one EXPECT_EQ.
struct Pt {
  std::int32_t x, y;
  int tag;
  bool operator==(const Pt&) const = default;
};

// Keeps the integer coordinates and drops the 16.16 ones, so a test that cares about fractions has
// to read fixed_points instead.
std::vector<Pt> points_of(const GlyphRecord& r) {
  std::vector<Pt> out;
  for (const GlyphPoint& p : r.points) out.push_back(Pt{p.x, p.y, p.flag});
  return out;
}

// Builds a whole CFF font in memory and parses it, so each program reaches the interpreter through
// the real table reader. The error text is streamed on the failing branch of EXPECT_TRUE, so
// error() is not called on a font that parsed.
CffFont cff_font(std::vector<ByteVec> charstrings, std::vector<ByteVec> gsubrs = {}, std::vector<ByteVec> lsubrs = {}) {
  CffParts parts;
  parts.charstrings = std::move(charstrings);
  parts.global_subrs = std::move(gsubrs);
  parts.local_subrs = std::move(lsubrs);
  parts.private_dict = {0x8B, 0x8B, 10};
  auto font = parse_cff(Bytes(build_cff(parts)));
  EXPECT_TRUE(font.has_value()) << font.error().display();
  return std::move(*font);
}

// Makes the program glyph 0 of a one-glyph font and loads it. The font is rebuilt for each call,
// so nothing a program does, such as advancing the random state, carries over into the next run.
FontResult<GlyphRecord> run(const std::string& program, std::vector<ByteVec> gsubrs = {},
                            std::vector<ByteVec> lsubrs = {}) {
  const CffFont font = cff_font({t2(program)}, std::move(gsubrs), std::move(lsubrs));
  return load_cff_glyph(font, 0);
}

TEST(Type2, MovesAndTheOptionalWidth) {
  const auto a = run("100 hmoveto 10 0 rlineto endchar");
  ASSERT_TRUE(a.has_value()) << a.error().display();
  EXPECT_EQ(points_of(*a), (std::vector<Pt>{{100, 0, 1}, {110, 0, 1}}));
  // The extra leading operand is taken as the width, leaving 100 for the move, so the outline must
  // equal the one without it.
  const auto b = run("50 100 hmoveto 10 0 rlineto endchar");
  EXPECT_EQ(points_of(*b), points_of(*a));
  // The width can be taken once. The first move already took 50, so the second hmoveto has one
  // operand too many.
  EXPECT_EQ(run("50 100 hmoveto 10 20 hmoveto endchar").error(),
            FontError::invalid_glyph_outline("CFF: hmoveto argument count"));
  // The first rmoveto uses 1 as the width and moves by 2 3; the second has three operands and no
  // width left to absorb the extra one.
  EXPECT_EQ(run("1 2 3 rmoveto 4 5 6 rmoveto").error(), FontError::invalid_glyph_outline("CFF: rmoveto argument count"));
  EXPECT_EQ(run("vmoveto").error(), FontError::invalid_glyph_outline("CFF: vmoveto argument count"));
  // rlineto consumes pairs, so an odd operand is a fault even after a valid move.
  EXPECT_EQ(run("0 0 rmoveto 1 2 3 rlineto").error(), FontError::invalid_glyph_outline("CFF: rlineto argument count"));
}

TEST(Type2, ClosingAndEmptyContours) {
  // The last line leads back to the start at (0, 0). That fourth point would repeat the first one,
  // so it is dropped on closing and the contour ends at point index 2.
  const auto triangle = run("0 0 rmoveto 10 0 rlineto 0 10 rlineto -10 -10 rlineto endchar");
  ASSERT_TRUE(triangle.has_value());
  EXPECT_EQ(points_of(*triangle), (std::vector<Pt>{{0, 0, 1}, {10, 0, 1}, {10, 10, 1}}));
  EXPECT_EQ(triangle->contour_ends, (std::vector<std::uint16_t>{2}));
  EXPECT_EQ(triangle->contour_count, 1);
  EXPECT_TRUE(triangle->cff_tags);
  EXPECT_EQ(std::tie(triangle->x_min, triangle->y_min, triangle->x_max, triangle->y_max),
            std::make_tuple(0, 0, 10, 10));
  // fixed_points runs parallel to points but in 16.16, so x = 10 appears as 10 << 16.
  EXPECT_EQ(triangle->fixed_points->at(1), (PointI32{10 << 16, 0}));

  const auto empty = run("0 0 rmoveto 0 0 rmoveto endchar");
  ASSERT_TRUE(empty.has_value());
  // Two moves that draw nothing leave no one-point contours behind: the record equals a
  // default-constructed one.
  EXPECT_EQ(*empty, GlyphRecord{});

  // Without endchar the last contour keeps its points but has no end.
  const auto open = run("0 0 rmoveto 10 0 rlineto");
  // Only the end of the contour is absent here; the point of the move and the point of the line
  // are both kept.
  EXPECT_EQ(open->points.size(), 2u);
  EXPECT_TRUE(open->contour_ends.empty());
}

TEST(Type2, StemHintsAndMasks) {
  // The width comes before the stems (an odd count); a hint mask of 3 stems is
  // one byte, which must not be read as a number.
  const auto a = run("500 0 10 100 20 hstemhm 50 30 vstemhm hintmask x:ff 0 0 rmoveto 10 0 rlineto endchar");
  ASSERT_TRUE(a.has_value()) << a.error().display();
  // Of the five operands before hstemhm one is the width and four make two stems; vstemhm adds the
  // third. Read as a number, the byte ff would take the four bytes after it as its value and
  // swallow the move.
  EXPECT_EQ(points_of(*a), (std::vector<Pt>{{0, 0, 1}, {10, 0, 1}}));
  // Operands before hintmask are an implied vstem: 1 + 8 stems, two mask bytes.
  const auto b = run("10 20 hstem 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 hintmask x:ff x:ff "
                     "cntrmask x:ff x:ff 0 0 rmoveto 10 0 rlineto endchar");
  ASSERT_TRUE(b.has_value()) << b.error().display();
  // Nine stems need (9 + 7) / 8 = 2 mask bytes. cntrmask follows with an empty stack, so it adds
  // no stems and must skip the same two bytes.
  EXPECT_EQ(points_of(*b), (std::vector<Pt>{{0, 0, 1}, {10, 0, 1}}));
  // A mask at the very end of the program is cut short without error.
  EXPECT_TRUE(run("0 0 rmoveto 10 0 rlineto 1 2 hstem hintmask").has_value());
}

TEST(Type2, GlobalAndLocalSubroutines) {
  std::vector<ByteVec> ten(10, t2("return"));
  // With fewer than 1240 subroutines the bias is 107, so the operand -107 calls index 0. The other
  // nine entries just fill the list, which makes -97 (index 10) the first index past its end.
  ten[0] = t2("10 0 rlineto return");
  const auto a = run("0 0 rmoveto -107 callgsubr 0 10 rlineto endchar", ten);
  ASSERT_TRUE(a.has_value()) << a.error().display();
  EXPECT_EQ(points_of(*a), (std::vector<Pt>{{0, 0, 1}, {10, 0, 1}, {10, 10, 1}}));
  // The f: prefix pushes -107 in 16.16 form. Its value is whole, but the operand is refused
  // because it was not written as an integer.
  EXPECT_EQ(run("0 0 rmoveto f:-107 callgsubr endchar", ten).error(),
            FontError::invalid_file_format("CFF: global subroutine operand is not an integer"));
  EXPECT_EQ(run("0 0 rmoveto -97 callgsubr endchar", ten).error(),
            FontError::invalid_file_format("CFF: global subroutine index out of range"));
  EXPECT_EQ(run("callgsubr", ten).error(), FontError(FontErrorKind::CffTooFewArguments));
  // Local subroutines with the same bias; a subroutine's end returns.
  const auto b = run("0 0 rmoveto -106 callsubr endchar", {}, {t2("return"), t2("0 20 rlineto")});
  ASSERT_TRUE(b.has_value()) << b.error().display();
  // -106 + 107 = 1 picks the second local subroutine, which has no return; running off its end
  // resumes the caller, whose endchar closes the contour.
  EXPECT_EQ(points_of(*b), (std::vector<Pt>{{0, 0, 1}, {0, 20, 1}}));
  EXPECT_EQ(run("0 0 rmoveto -107 callsubr endchar").error(),
            FontError::invalid_file_format("CFF: local subroutine index out of range"));
  // endchar inside a subroutine finishes the glyph.
  const auto c = run("0 0 rmoveto -107 callsubr 50 50 rlineto", {}, {t2("5 0 rlineto endchar")});
  // The line by 50 50 after the call must not run: two points remain, one from the move and one
  // from the subroutine's line.
  EXPECT_EQ(c->points.size(), 2u);
  EXPECT_EQ(c->contour_ends, (std::vector<std::uint16_t>{1}));
  EXPECT_EQ(run("return").error(), FontError::invalid_file_format("CFF: return outside global subroutine"));
}

TEST(Type2, ElevenNestedCallsFail) {
  std::vector<ByteVec> chain;
  // Subroutine k calls k + 1. Twelve entries make the chain longer than the allowed nesting, so
  // the recursion limit is met before the last entry's call to the missing index 12 could fail for
  // another reason.
  for (int k = 0; k < 12; ++k) chain.push_back(t2(std::to_string(k + 1 - 107) + " callgsubr"));
  EXPECT_EQ(run("-107 callgsubr", chain).error(),
            FontError::invalid_file_format("CFF: global subroutine recursion limit"));
  std::vector<ByteVec> nine = chain;
  // Cutting the chain at index 9 leaves ten nested calls, 0 to 9, which must still run and return
  // to the endchar.
  nine[9] = t2("return");
  EXPECT_TRUE(run("-107 callgsubr endchar", nine).has_value());
}

TEST(Type2, OperandLimit) {
  std::string program;
  // 48 operands fill the stack exactly and also divide into eight curves of six, so rrcurveto
  // accepts them. The 49th push in the second program overflows before any operator runs.
  for (int i = 0; i < 48; ++i) program += "1 ";
  EXPECT_TRUE(run("0 0 rmoveto " + program + "rrcurveto endchar").has_value());
  EXPECT_EQ(run(program + "1 endchar").error(), FontError(FontErrorKind::CffStackOverflow));
}

TEST(Type2, RandomContinuesFromLoadToLoad) {
  // The font is kept across the loop because it holds the generator's state; a font built for each
  // load would give the first value every time.
  const CffFont font = cff_font({t2("random 0 rmoveto 10 0 rlineto endchar")});
  // Must be unsigned: the left shifts then wrap at 32 bits and the right shift brings in zeros, as
  // the expected sequence needs.
  std::uint32_t x = 987654321;
  for (int load = 0; load < 3; ++load) {
    const auto r = load_cff_glyph(font, 0);
    ASSERT_TRUE(r.has_value());
    // The value is compared before x advances, so the first load uses the starting state itself.
    // Masking to 16 bits and adding 1 gives a 16.16 number above 0 and at most 1.0.
    EXPECT_EQ(r->fixed_points->at(0).x, static_cast<std::int32_t>((x & 0xFFFF) + 1)) << load;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
  }
  // Each load draws one number, so after three loads the font's state equals x advanced three
  // times.
  EXPECT_EQ(font.random_state.get(), static_cast<std::int32_t>(x));
  EXPECT_EQ(load_cff_glyph(font, 1).error(), FontError::invalid_argument("CFF: glyph index out of range"));
}

TEST(Type2, ArithmeticAndStorage) {
  // Each program leaves one value that the rmoveto uses as x (16.16).
  struct Case {
    const char* expr;
    std::int32_t fixed;
  };
  // Results that do not fit 16.16 are cut, not rounded: the square root of 2 is 92681.9 / 65536
  // and gives 92681. ifelse keeps its first value when the third operand is at most the fourth. In
  // "7 8 9 2 index", index 2 counts down from the top and copies the 7, so the sum is 31.
  const Case cases[] = {
      {"3 4 add", 7 << 16},
      {"f:1.5 2 add", 0x38000},
      {"3 10 sub", -7 << 16},
      {"7 2 div", 0x38000},
      {"-9 3 div", -3 << 16},
      {"1 3 div", 21845},
      {"-5 abs", 5 << 16},
      {"5 neg", -5 << 16},
      {"3 f:0.5 mul", 0x18000},
      {"2 3 mul", 6 << 16},
      {"4 sqrt", 2 << 16},
      {"2 sqrt", 92681},
      {"3 3 eq", 1 << 16},
      {"3 4 eq", 0},
      {"1 0 and", 0},
      {"1 2 and", 1 << 16},
      {"1 0 or", 1 << 16},
      {"0 not", 1 << 16},
      {"7 not", 0},
      {"10 20 1 2 ifelse", 10 << 16},
      {"10 20 2 1 ifelse", 20 << 16},
      {"5 8 drop", 5 << 16},
      {"6 dup add", 12 << 16},
      {"1 9 exch sub", 8 << 16},
      {"7 8 9 2 index add add add", 31 << 16},
      {"1 2 3 3 1 roll drop drop", 3 << 16},
      {"1 2 3 3 -1 roll drop drop", 2 << 16},
      {"42 3 put 3 get", 42 << 16},
      {"9 get", 0},
  };
  for (const Case& c : cases) {
    // The appended 0 becomes y, and the value the expression left below it becomes x of the first
    // point.
    const auto r = run(std::string(c.expr) + " 0 rmoveto 10 0 rlineto endchar");
    ASSERT_TRUE(r.has_value()) << c.expr << ": " << r.error().display();
    EXPECT_EQ(r->fixed_points->at(0).x, c.fixed) << c.expr;
  }
  EXPECT_EQ(run("1 0 div 0 rmoveto").error(), FontError::invalid_glyph_outline("CFF: division by zero"));
  EXPECT_EQ(run("1 add").error(), FontError(FontErrorKind::CffTooFewArguments));
  EXPECT_EQ(run("1 40 put").error(), FontError::invalid_glyph_outline("CFF: transient array index out of range"));
  // The roll asks for five values while two are left under its own operands; it must fail and not
  // reach below the stack.
  EXPECT_EQ(run("1 2 5 1 roll").error(), FontError(FontErrorKind::CffTooFewArguments));
  EXPECT_EQ(run("1 5 index").error(), FontError(FontErrorKind::CffTooFewArguments));
}

TEST(Type2, UnsupportedAndReservedOperators) {
  for (int op : {0, 2, 9, 13, 15, 16, 17}) {
    // Holds "x:", two hex digits and the terminator, five bytes in all. The x: form places the
    // operator byte in the program as it is, without needing a name for it.
    char hex[8];
    std::snprintf(hex, sizeof hex, "x:%02x", op);
    EXPECT_EQ(run(hex).error(),
              FontError::invalid_glyph_outline("CFF: Type2 op " + std::to_string(op) + " unsupported"))
        << op;
  }
  // Reserved escapes and dotsection only empty the stack.
  const auto r = run("1 2 3 x:0c x:26 0 0 rmoveto 10 0 rlineto 5 dotsection endchar");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // Had 1 2 3 stayed on the stack, rmoveto would have seen five operands and failed on its
  // argument count.
  EXPECT_EQ(r->points.size(), 2u);
  // An escape as the last byte ends the program.
  EXPECT_TRUE(run("0 0 rmoveto 10 0 rlineto x:0c").has_value());
}

TEST(Type2, AccentedCharacters) {
  // Glyph i has string id i (ISOAdobe): code 65 (A) is glyph 34, code 66 (B)
  // glyph 35.
  std::vector<ByteVec> glyphs(36, t2("endchar"));
  glyphs[34] = t2("0 0 rmoveto 10 0 rlineto 0 10 rlineto endchar");
  glyphs[35] = t2("5 5 rmoveto 1 0 rlineto 0 1 rlineto endchar");
  // Five operands before endchar: width 600, accent offset (100, 200), base code 65 and accent
  // code 66.
  glyphs[1] = t2("600 100 200 65 66 endchar");
  glyphs[2] = t2("100 200 65 1 endchar");     // code 1 is .notdef: no glyph
  glyphs[3] = t2("0 0 65 194 endchar");       // acute: SID 125, not in the font
  const CffFont font = cff_font(glyphs);
  const auto r = load_cff_glyph(font, 1);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // The base keeps its place and comes first. The accent starts at (5, 5) and is shifted by (100,
  // 200) to (105, 205); its contour end is renumbered from 2 to 5 because three points precede it.
  EXPECT_EQ(points_of(*r), (std::vector<Pt>{{0, 0, 1}, {10, 0, 1}, {10, 10, 1}, {105, 205, 1}, {106, 205, 1}, {106, 206, 1}}));
  EXPECT_EQ(r->contour_ends, (std::vector<std::uint16_t>{2, 5}));
  EXPECT_EQ(load_cff_glyph(font, 2).error(), FontError::invalid_glyph_outline("CFF: seac component glyph missing"));
  EXPECT_EQ(load_cff_glyph(font, 3).error(), FontError::invalid_glyph_outline("CFF: seac component glyph missing"));
  // A component that is itself accented: glyph 35 made accented.
  glyphs[35] = t2("0 0 65 65 endchar");
  const CffFont nested = cff_font(glyphs);
  EXPECT_EQ(load_cff_glyph(nested, 1).error(),
            FontError::invalid_glyph_outline("CFF: seac component is itself an accented character"));
}

TEST(Type2, WorkOfOneGlyphIsBounded) {
  // Ten levels of subroutines that each call the next 200 times: 200^10
  // calls without a bound.
  std::vector<ByteVec> subrs;
  // Subroutines 0 to 8 hold the calls and subroutine 9 just returns. That is ten levels, which the
  // nesting limit allows, so the bound on total work is what has to stop the run.
  for (int k = 0; k < 10; ++k) {
    std::string body;
    for (int i = 0; i < 200; ++i) body += k < 9 ? std::to_string(k + 1 - 107) + " callgsubr " : "";
    subrs.push_back(t2(body.empty() ? "return" : body));
  }
  EXPECT_EQ(run("-107 callgsubr endchar", subrs).error(), FontError::invalid_glyph_outline("CFF: charstring runs too long"));
  // Points are bounded by what a record can index.
  std::vector<ByteVec> lines;
  for (int k = 0; k < 10; ++k) {
    std::string body;
    if (k < 9) {
      for (int i = 0; i < 20; ++i) body += std::to_string(k + 1 - 107) + " callgsubr ";
    } else {
      // 48 operands, the most the stack holds, give 24 points for each run of the innermost
      // subroutine. About 2,731 such runs pass 65,535 points; the fan-out of 20 is kept small so
      // that the point bound is met before the bound on work.
      for (int i = 0; i < 24; ++i) body += "1 0 ";
      body += "rlineto";
    }
    lines.push_back(t2(body));
  }
  EXPECT_EQ(run("0 0 rmoveto -107 callgsubr", lines).error(), FontError::invalid_glyph_outline("CFF: too many points"));
}

// CFF2: blends at the face's coordinates, vsindex, subroutines.
Cff2Font cff2_font(std::vector<ByteVec> charstrings, ByteVec private_dict = {}, std::vector<ByteVec> gsubrs = {},
                   std::vector<ByteVec> lsubrs = {}) {
  using testing::VarRegion;
  // The variation store is the same for each font built here. Its coordinates are F2Dot14, so
  // 16384 is 1.0, and an axis given as {0, 0, 0} has no influence on its region.
  testing::Cff2Parts parts;
  parts.charstrings = std::move(charstrings);
  parts.global_subrs = std::move(gsubrs);
  parts.local_subrs = std::move(lsubrs);
  parts.private_dict = std::move(private_dict);
  // Two axes; region 0 peaks at axis 0 = 1, region 1 at axis 1 = 1, region 2
  // at axis 0 = -1. Data 0 uses regions 0 and 1, data 1 region 2.
  parts.vstore = testing::build_item_variation_store(
      2, {VarRegion{{{0, 16384, 16384}, {0, 0, 0}}}, VarRegion{{{0, 0, 0}, {0, 16384, 16384}}},
          VarRegion{{{-16384, -16384, 0}, {0, 0, 0}}}},
      {{0, 1}, {2}});
  auto font = parse_cff2(Bytes(build_cff2(parts)));
  EXPECT_TRUE(font.has_value()) << font.error().display();
  return std::move(*font);
}

TEST(Type2Cff2, BlendAtCoordinates) {
  // x = 100 + 40 r0 + 20 r1, y = 50 - 10 r0 + 0 r1.
  const Cff2Font font = cff2_font({t2("100 50 40 20 -10 0 2 blend rmoveto 10 0 rlineto")});
  struct Case {
    std::vector<std::int16_t> coords;
    std::int32_t x, y;  // 16.16
  };
  // At {8192, 16384} the scalars are 0.5 and 1, so x = 100 + 20 + 20 = 140 and y = 50 - 5 = 45. At
  // -8192 neither region of data 0 applies and the defaults remain.
  const Case cases[] = {
      {{}, 100 << 16, 50 << 16},
      {{0, 0}, 100 << 16, 50 << 16},
      {{16384, 0}, 140 << 16, 40 << 16},
      {{8192, 16384}, 140 << 16, 45 << 16},
      {{-8192, 0}, 100 << 16, 50 << 16},
      {{4096}, 110 << 16, 0x2F8000},  // a missing coordinate reads as 0
  };
  for (const Case& c : cases) {
    const auto r = load_cff2_glyph(font, 0, c.coords);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->fixed_points->at(0), (PointI32{c.x, c.y}));
    // The end of a CFF2 charstring closes the contour.
    EXPECT_EQ(r->contour_ends, (std::vector<std::uint16_t>{1}));
  }
}

TEST(Type2Cff2, VsindexSelectsTheRegions) {
  // vsindex 1: one region (axis 0 negative).
  const Cff2Font font = cff2_font({t2("1 vsindex 100 -30 1 blend 0 rmoveto 10 0 rlineto"),
                                   t2("100 -30 1 blend 0 rmoveto 10 0 rlineto"), t2("2 vsindex")});
  // Axis 0 at -0.5 lies halfway to the peak of region 2 at -1, so x = 100 - 30 x 0.5 = 85.
  const std::int16_t coords[] = {-8192, 0};
  EXPECT_EQ(load_cff2_glyph(font, 0, coords)->fixed_points->at(0).x, 85 << 16);
  // The Private DICT's vsindex is the default.
  const Cff2Font private_one = cff2_font({t2("100 -30 1 blend 0 rmoveto 10 0 rlineto")}, {0x8C, 22});
  EXPECT_EQ(load_cff2_glyph(private_one, 0, coords)->fixed_points->at(0).x, 85 << 16);
  // Without vsindex, data 0 has two regions: "100 -30 1 blend" lacks a delta.
  EXPECT_EQ(load_cff2_glyph(font, 1, coords).error(), FontError(FontErrorKind::CffTooFewArguments));
  // The store has data subtables 0 and 1, so index 2 is the first one past the end.
  EXPECT_EQ(load_cff2_glyph(font, 2, coords).error(), FontError::invalid_glyph_outline("CFF2: vsindex out of range"));
  EXPECT_EQ(load_cff2_glyph(font, 3).error(), FontError::invalid_argument("CFF2: glyph index out of range"));
}

TEST(Type2Cff2, SubroutinesAndTheLargerOperandLimit) {
  // Each list has one subroutine, again with bias 107. The subroutines have no return and the
  // glyph no endchar: the ends of the programs do both jobs.
  const Cff2Font font = cff2_font({t2("0 0 rmoveto -107 callgsubr -107 callsubr")}, {}, {t2("10 0 rlineto")},
                                  {t2("0 10 rlineto")});
  const auto r = load_cff2_glyph(font, 0);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(points_of(*r), (std::vector<Pt>{{0, 0, 1}, {10, 0, 1}, {10, 10, 1}}));
  std::string many;
  for (int i = 0; i < 512; ++i) many += "0 ";
  // The first program clears the stack with its move and then draws with 512 operands, far past
  // the 48 of CFF. The second pushes 514 and overflows before its rlineto is reached.
  const Cff2Font wide = cff2_font({t2("0 0 rmoveto " + many + "rlineto"), t2(many + "0 0 rlineto")});
  EXPECT_TRUE(load_cff2_glyph(wide, 0).has_value());
  EXPECT_EQ(load_cff2_glyph(wide, 1).error(), FontError(FontErrorKind::CffStackOverflow));
  // CFF2 has no widths: an extra operand is an argument fault.
  const Cff2Font widths = cff2_font({t2("5 0 0 rmoveto")});
  EXPECT_EQ(load_cff2_glyph(widths, 0).error(), FontError::invalid_glyph_outline("CFF: rmoveto argument count"));
}

}  // namespace
}  // namespace mavrel::fontengine
