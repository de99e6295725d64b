// The PostScript rows: "cff" runs bare 'CFF ' and 'CFF2' tables through their
// parsers and every glyph through the Type 2 interpreter (CFF2 at several
// coordinates); "type1" opens Type 1, CID-keyed Type 1 and Type 42 files by
// format detection and runs every Type 1 glyph through the charstring
// interpreter and the Type 1 scaling path.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "font_fuzz.hpp"
#include "fontengine/font/detect.hpp"
#include "fontengine/font/type1_charstring.hpp"
#include "fontengine/scaler/scaler.hpp"
#include "fontengine/tt/cff.hpp"
#include "postscript_builder.hpp"
#include "sfnt_builder.hpp"

namespace mavrel::fontengine::fuzz {
namespace {

// Caps the glyphs run per input, so that a mutated count cannot make one input take very long.
constexpr std::size_t kPsMaxGlyphs = 300;

// Reads a font from the directory named by MAVREL_TEST_FONTS. An unset variable, an empty one and
// a file that does not open all give empty bytes, so callers need just one test.
Bytes ps_made_font(const char* name) {
  const char* dir = std::getenv("MAVREL_TEST_FONTS");
  if (dir == nullptr || *dir == '\0') return {};
  std::ifstream in(std::filesystem::path(dir) / name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The bytes of one table of an SFNT file, or nothing.
Bytes ps_sfnt_table(const Bytes& font, const char* tag) {
  if (font.size() < 12) return {};
  const std::size_t count = (std::size_t{font[4]} << 8) | font[5];
  // The directory starts after a 12-byte header and has 16 bytes per table. A record is read only
  // if it lies wholly in the file, so a file of 27 bytes has none and one of 28 has one.
  for (std::size_t i = 0; i < count && 12 + 16 * (i + 1) <= font.size(); ++i) {
    const std::uint8_t* rec = font.data() + 12 + 16 * i;
    // Compares exactly four characters, so shorter tags must be padded, as in "CFF " with its
    // space.
    if (!std::equal(tag, tag + 4, rec)) continue;
    // Within a record the offset is at byte 8 and the length at byte 12, both big-endian.
    const std::size_t off = support::load_be32(rec + 8), len = support::load_be32(rec + 12);
    if (off + len > font.size()) return {};
    return Bytes(font.begin() + off, font.begin() + off + len);
  }
  return {};
}

// Checks one loaded glyph for agreement between its parallel lists. It stops at the first problem
// that would make later reads run past a list or repeat the same finding.
void check_cff_record(const GlyphRecord& r, std::size_t glyph, std::vector<std::string>& findings) {
  const std::string where = "glyph " + std::to_string(glyph) + ": ";
  if (r.points.empty()) {
    // A glyph without points must equal a default record, so that no box, ends or count is left
    // over in it.
    if (!(r == GlyphRecord{})) findings.push_back(where + "an empty record with contents");
    return;
  }
  // The point loop below dereferences fixed_points and indexes it by point, so presence and length
  // are settled here.
  if (!r.cff_tags || !r.fixed_points || r.fixed_points->size() != r.points.size()) {
    findings.push_back(where + "CFF marks or 16.16 points missing");
    return;
  }
  for (std::size_t i = 0; i < r.contour_ends.size(); ++i) {
    if ((i > 0 && r.contour_ends[i] <= r.contour_ends[i - 1]) || r.contour_ends[i] >= r.points.size()) {
      findings.push_back(where + "contour ends out of order or past the points");
      return;
    }
  }
  // The count is stored apart from the list of ends, so the two could drift.
  if (r.contour_count != r.contour_ends.size()) findings.push_back(where + "contour count differs from the ends");
  for (std::size_t i = 0; i < r.points.size(); ++i) {
    const GlyphPoint& p = r.points[i];
    // Flag 1 marks a point on the curve and 2 a control point. The whole coordinate is the 16.16
    // value shifted right, which rounds down: 2.5 gives 2 and -0.5 gives -1. Control points must
    // lie in the box too, not just those on the curve.
    if ((p.flag != 1 && p.flag != 2) || p.on_curve != (p.flag == 1 ? 1 : 0) || p.x != ((*r.fixed_points)[i].x >> 16) ||
        p.y != ((*r.fixed_points)[i].y >> 16) || p.x < r.x_min || p.x > r.x_max || p.y < r.y_min || p.y > r.y_max) {
      findings.push_back(where + "a point disagrees with its tag, its 16.16 value or the box");
      return;
    }
  }
}

// The Type 1 counterpart of check_cff_record, with no 16.16 values or box to compare.
void check_type1_outline(const Type1GlyphOutline& o, std::size_t glyph, std::vector<std::string>& findings) {
  const std::string where = "glyph " + std::to_string(glyph) + ": ";
  if (o.tags.size() != o.points.size()) findings.push_back(where + "tags differ in number from the points");
  for (std::size_t i = 0; i < o.contour_ends.size(); ++i) {
    if ((i > 0 && o.contour_ends[i] <= o.contour_ends[i - 1]) || o.contour_ends[i] >= o.points.size()) {
      findings.push_back(where + "contour ends out of order or past the points");
      return;
    }
  }
  // A difference in length is reported above without returning, so the loop stops at the shorter
  // list.
  for (std::size_t i = 0; i < o.points.size() && i < o.tags.size(); ++i) {
    if ((o.tags[i] != 1 && o.tags[i] != 2) || o.points[i].on_curve != (o.tags[i] == 1 ? 1 : 0)) {
      findings.push_back(where + "a point's tag and on-curve byte disagree");
      return;
    }
  }
}

// Programs are written as operator text and turned into charstring bytes by testing::t2. Global
// subroutines come before local ones in the arguments, and leaving out priv gives a small default
// Private DICT, not an empty one.
Bytes cff_seed(std::vector<std::string> programs, std::vector<std::string> gsubrs = {},
               std::vector<std::string> lsubrs = {}, testing::ByteVec top = {}, testing::ByteVec priv = {0x8B, 0x8B, 10}) {
  testing::CffParts parts;
  for (const auto& p : programs) parts.charstrings.push_back(testing::t2(p));
  for (const auto& p : gsubrs) parts.global_subrs.push_back(testing::t2(p));
  for (const auto& p : lsubrs) parts.local_subrs.push_back(testing::t2(p));
  parts.top_dict = std::move(top);
  parts.private_dict = std::move(priv);
  return testing::build_cff(parts);
}

Bytes cff2_seed(std::vector<std::string> programs, std::vector<std::string> gsubrs = {},
                std::vector<std::string> lsubrs = {}) {
  testing::Cff2Parts parts;
  for (const auto& p : programs) parts.charstrings.push_back(testing::t2(p));
  for (const auto& p : gsubrs) parts.global_subrs.push_back(testing::t2(p));
  for (const auto& p : lsubrs) parts.local_subrs.push_back(testing::t2(p));
  // Two axes and two regions, with 16384 standing for 1.0. Data set 0 uses both regions and set 1
  // only the second, which fixes how many deltas a blend must supply: two per value in set 0, one
  // in set 1.
  parts.vstore = testing::build_item_variation_store(
      2, {testing::VarRegion{{{0, 16384, 16384}, {0, 0, 0}}}, testing::VarRegion{{{-16384, -16384, 0}, {0, 8192, 16384}}}},
      {{0, 1}, {1}});
  return testing::build_cff2(parts);
}

// A Type 1 font in PFB segments.
Bytes t1_seed(const std::string& clear_extra, const std::vector<std::pair<std::string, std::string>>& glyphs,
              const std::vector<std::string>& subrs, const std::string& encoding = "StandardEncoding",
              const std::string& private_keys = "", int len_iv = 4, int segments = 1) {
  // The clear text ends with eexec and a carriage return; the encrypted private part follows
  // directly after it.
  const std::string clear = "%!PS-AdobeFont-1.0: Seed 001\n12 dict begin\n/FontName /Seed def\n" + clear_extra +
                            "/FontBBox {-10 -250 1000 900} def\n/Encoding " + encoding +
                            " def\ncurrentdict end\ncurrentfile eexec\r";
  // Names stay paired with their programs, and the order of the glyphs is kept.
  std::vector<std::pair<std::string, testing::ByteVec>> g;
  for (const auto& [name, program] : glyphs) g.emplace_back(name, testing::t1(program));
  std::vector<testing::ByteVec> s;
  for (const auto& p : subrs) s.push_back(testing::t1(p));
  return testing::make_pfb(clear, testing::make_type1_private(g, s, private_keys, len_iv), segments);
}

// The position is the subroutine number that the seeds call. 0 to 2 end, start and add a point to
// a flex, through the OtherSubrs of the same numbers, and 3 is a bare return. 4 and 5, a stem hint
// and a short line, serve glyph B of the flex seed.
const std::vector<std::string> kFlexSubrs = {"3 0 callothersubr pop pop setcurrentpoint return",
                                             "0 1 callothersubr return", "0 2 callothersubr return", "return",
                                             "10 20 hstem return", "5 0 rlineto return"};

}  // namespace

// Hand-made tables, each aimed at other parts of the parser and interpreter, so that mutations
// start from input that reaches them.
std::vector<Bytes> cff_seeds() {
  std::vector<Bytes> seeds;
  // In the second glyph the odd operand count before hstemhm makes 600 the width. Two horizontal
  // stems and one vertical need three mask bits, hence one byte, and e0 sets all three. The third
  // glyph runs the four flex operators.
  seeds.push_back(cff_seed({"500 endchar", "600 0 10 100 20 hstemhm 50 30 vstemhm hintmask x:e0 0 0 rmoveto "
                                          "10 20 30 40 50 60 70 80 rcurveline 10 20 30 40 hvcurveto endchar",
                            "0 0 rmoveto 0 0 100 0 100 100 100 0 0 100 100 100 50 flex 10 0 20 10 30 40 50 hflex "
                            "1 2 3 4 5 6 7 8 9 hflex1 1 2 3 4 5 6 7 8 9 10 11 flex1 endchar"}));
  // Subroutine numbers carry a bias of 107 in lists this short, so -107 calls number 0 and -106
  // number 1. The second glyph reaches the local subroutine from inside a global one, which tests
  // nested calls.
  seeds.push_back(cff_seed({"0 0 rmoveto -107 callgsubr -107 callsubr endchar", "-106 callgsubr endchar"},
                           {"10 0 rlineto return", "0 10 rlineto -107 callsubr return"}, {"5 5 rlineto return"}));
  // Runs the arithmetic and storage operators. Before the first rmoveto, roll, drop, exch and sub
  // leave -2; put stores 42 in slot 3, get fetches it, and mul makes -84.
  seeds.push_back(cff_seed({"3 4 add 7 2 div 1 2 3 3 1 roll drop exch sub 42 3 put 3 get mul 0 rmoveto 5 5 rlineto "
                            "2 sqrt 1 2 ifelse dup neg abs 0 eq not 1 and 0 or random index 0 rmoveto endchar"}));
  {
    // Four operands after the width make endchar build an accented glyph from the standard codes
    // 65 and 66. Under the predefined ISOAdobe charset these are glyphs 34 and 35, so 36 glyphs
    // are just enough.
    std::vector<std::string> glyphs(36, "0 0 rmoveto 10 0 rlineto 0 10 rlineto endchar");
    glyphs[1] = "600 100 200 65 66 endchar";
    seeds.push_back(cff_seed(glyphs));
  }
  // CID-keyed: ROS and a format 0 charset at the end of the table.
  {
    testing::ByteVec top = {0x8C, 0x8D, 0x8B, 12, 30};
    testing::append(top, testing::dict_int(0));
    top.push_back(15);
    // A first build with offset 0, made only to learn how long the table is.
    Bytes t = cff_seed({"endchar", "0 0 rmoveto 1 1 rlineto endchar"}, {}, {}, top, {});
    // Keeps the five bytes of ROS and drops the provisional offset with its operator. The second
    // build must come out as long as the first, so dict_int has to take the same number of bytes
    // for 0 and for the real offset.
    top.resize(5);
    testing::append(top, testing::dict_int(static_cast<std::int32_t>(t.size())));
    top.push_back(15);
    t = cff_seed({"endchar", "0 0 rmoveto 1 1 rlineto endchar"}, {}, {}, top, {});
    // The charset lands exactly at the offset written above. Glyph 0 is not listed in it, so the
    // single entry gives glyph 1 the CID 7.
    testing::append(t, {0, 0, 7});
    seeds.push_back(t);
  }
  // A Private DICT with a random seed and real numbers.
  seeds.push_back(cff_seed({"random 0 rmoveto 100 0 rlineto endchar"}, {}, {}, {0x1E, 0xE1, 0x2A, 0x5F, 12, 2},
                           {0x86, 12, 19, 0x1E, 0x1C, 0x3F, 10}));
  // With data set 0, two blended values take two deltas each, so six operands stand before the
  // count 2. After 1 vsindex one delta per value is enough, hence 5 3 1 blend. CFF2 programs have
  // no endchar.
  seeds.push_back(cff2_seed({"100 50 40 20 -10 0 2 blend rmoveto 10 0 rlineto 1 vsindex 5 3 1 blend hlineto",
                             "0 0 rmoveto -107 callgsubr -107 callsubr", "10 20 hstem hintmask x:80 0 0 rmoveto"},
                            {"10 0 rlineto"}, {"0 10 rlineto"}));
  seeds.push_back(cff2_seed({"0 0 rmoveto 1 2 3 4 5 6 rrcurveto 1 2 3 4 vvcurveto 1 2 3 4 hhcurveto"}));
  // Added only when the test font is at hand, so the number of seeds depends on the environment.
  if (Bytes t = ps_sfnt_table(ps_made_font("cffops.otf"), "CFF "); !t.empty()) seeds.push_back(std::move(t));
  return seeds;
}

// Writes one byte in place; the size never changes, and inputs under 8 bytes are left alone.
bool mutate_cff(Bytes& f, Rng& rng) {
  if (f.size() < 8) return false;
  // Mostly in the back half, where the charstrings, the Private DICT and the
  // subroutines lie: bytes become operators, escapes and number prefixes.
  const std::size_t at = rng.chance(80) ? f.size() / 2 + rng.below(f.size() - f.size() / 2) : rng.below(f.size());
  const std::uint8_t values[] = {1, 10, 11, 12, 14, 15, 16, 19, 21, 28, 29, 30, 31, 139, 247, 251, 255, 0, 0xFF};
  f[at] = rng.chance(70) ? values[rng.below(std::size(values))] : static_cast<std::uint8_t>(rng.next());
  return true;
}

// The first byte, the major version, picks the parser: 2 goes to CFF2, everything else, empty
// input too, to CFF. A table that does not parse is a refusal, and a glyph that fails to load is
// passed over, so only records that were returned can give findings.
FontExerciseReport exercise_cff(std::span<const std::uint8_t> input) {
  FontExerciseReport report;
  if (!input.empty() && input[0] == 2) {
    auto font = parse_cff2(input);
    if (!font) {
      report.refusal = font.error().display();
      return report;
    }
    report.opened = true;
    // One value per axis of the seeds' two-axis store: the default, a mixed point and both maxima.
    // For the first CFF2 seed's 100 with deltas 40 and 20, the first region counts half at 8192
    // and fully at 16384, and the second not at all, giving 100, 120 and 140.
    const std::int16_t coords[3][2] = {{0, 0}, {8192, -8192}, {16384, 16384}};
    for (std::size_t g = 0; g < font->charstrings.size() && g < kPsMaxGlyphs; ++g) {
      for (const auto& c : coords) {
        auto r = load_cff2_glyph(*font, static_cast<std::uint16_t>(g), c);
        if (r) check_cff_record(*r, g, report.findings);
      }
    }
    (void)load_cff2_glyph(*font, 0xFFFF);
    return report;
  }
  auto font = parse_cff(input);
  if (!font) {
    report.refusal = font.error().display();
    return report;
  }
  report.opened = true;
  // A CID-keyed font needs one CID per glyph, since the list is indexed by glyph.
  if (font->cid && font->cid->cids.size() != font->charstrings.size()) {
    report.findings.push_back("the CID list differs in length from the glyphs");
  }
  // Each entry is an index into private_fonts, so one equal to the size is already past the end.
  for (std::uint16_t fd : font->fd_select) {
    if (fd >= font->private_fonts.size()) report.findings.push_back("a glyph names a missing Font DICT");
  }
  for (std::size_t g = 0; g < font->charstrings.size() && g < kPsMaxGlyphs; ++g) {
    auto r = load_cff_glyph(*font, static_cast<std::uint16_t>(g));
    if (r) check_cff_record(*r, g, report.findings);
  }
  (void)load_cff_glyph(*font, 0xFFFF);
  return report;
}

// Covers the three kinds of file the row opens: Type 1 in PFB segments, a CID-keyed text and a
// Type 42 wrapper.
std::vector<Bytes> type1_seeds() {
  std::vector<Bytes> seeds;
  if (Bytes t = ps_made_font("t1ops.pfb"); !t.empty()) seeds.push_back(std::move(t));
  seeds.push_back(t1_seed("", {{".notdef", "0 500 hsbw endchar"}, {"A", "30 600 hsbw 0 0 rmoveto 100 0 rlineto "
                                                                        "0 100 rlineto closepath endchar"}},
                          {}));
  // Glyph A draws a flex: subroutine 1 starts it, seven moves each followed by subroutine 2 give
  // its points, and subroutine 0 ends it. The moves add up to (100, 0), the end point passed with
  // the flex height 50. In glyph B, OtherSubr 3 hands back the number of the subroutine to call
  // for replacing hints.
  seeds.push_back(t1_seed("/FontInfo 2 dict dup begin /ItalicAngle -12 def /Weight (Bold) def end def\n",
                          {{"A", "0 600 hsbw 0 0 rmoveto 1 callsubr 50 0 rmoveto 2 callsubr -30 10 rmoveto 2 callsubr "
                                 "10 0 rmoveto 2 callsubr 20 0 rmoveto 2 callsubr 20 0 rmoveto 2 callsubr 10 0 rmoveto 2 "
                                 "callsubr 20 -10 rmoveto 2 callsubr 50 100 0 0 callsubr 0 5 rlineto endchar"},
                           {"B", "0 600 hsbw 0 0 rmoveto 4 1 3 callothersubr pop callsubr 5 callsubr 10 20 30 40 "
                                 "hvcurveto 7 2 div 0 rlineto endchar"}},
                          kFlexSubrs));
  // seac joins base 65 (A) and accent 194 (acute), both codes of StandardEncoding whatever the
  // font's own encoding says, so both glyphs must be present. Its first operand, 40, repeats the
  // side bearing of acute. The custom array also feeds the check for 256 names.
  seeds.push_back(t1_seed("", {{"A", "30 600 hsbw 0 0 rmoveto 10 0 rlineto endchar"},
                               {"acute", "40 300 hsbw 0 600 rmoveto 100 100 rlineto endchar"},
                               {"Aacute", "30 600 hsbw 40 150 100 65 194 seac"}},
                          {}, "256 array dup 65 /A put dup 66 /Aacute put readonly"));
  // A multiple master font with two equal weights: OtherSubr 14 takes 50 and the delta 60 and
  // returns 50 + 0.5 * 60 = 80. A lenIV of -1 means charstrings without encryption.
  seeds.push_back(t1_seed("/BlendAxisTypes [/Weight] def /BlendDesignPositions [[0] [1]] def "
                          "/BlendDesignMap [[[100 0] [900 1]]] def /WeightVector [0.5 0.5] def\n",
                          {{"A", "0 600 hsbw 10 20 30 40 50 60 2 14 callothersubr pop 0 rmoveto 5 0 rlineto endchar"}},
                          {}, "StandardEncoding", "/BlueValues [-15 0 500 515] def /StemSnapH [40 50] def", -1, 3));
  // Uses sbw, which also sets vertical values, calls setcurrentpoint outside a flex and ends
  // without endchar.
  seeds.push_back(t1_seed("", {{"A", "10 20 700 30 sbw 0 0 rmoveto 5 0 rlineto 100 200 setcurrentpoint 5 5 rlineto"}},
                          {}, "ISOLatin1Encoding", "/lenIV 0 def", 0));
  // Has two moves in a row and a second closepath on a path already closed, cases where an
  // interpreter might start or end a contour without points.
  seeds.push_back(t1_seed("", {{"A", "0 500 hsbw 10 10 rmoveto 20 30 rmoveto 100 hlineto 100 vlineto -50 hmoveto "
                                     "30 vmoveto 10 10 rlineto closepath closepath 0 20 30 40 50 hvcurveto 1 2 3 "
                                     "vhcurveto dotsection 1 2 3 4 5 6 hstem3 endchar"}},
                          {}));
  {
    // CIDCount 4 is the number exercise_type1 expects to find again as the glyph count.
    const std::string cid = "%!PS-Adobe-3.0 Resource-CIDFont\n/FontName /CID def /FontBBox [0 0 1000 1000] def\n"
                            "/Registry (Adobe) def /Ordering (Japan1) def /Supplement 6 def\n/CIDCount 4 def "
                            "/FDBytes 1 def /GDBytes 2 def\n(Hex) 40 StartData " + std::string(40, 'A') + ">\n";
    seeds.emplace_back(cid.begin(), cid.end());
  }
  {
    const Bytes sfnt = testing::build_sfnt(testing::minimal_tables());
    std::string hex;
    for (std::uint8_t b : sfnt) {
      // The high half of the byte goes first, so 0x4F becomes 4F.
      static const char* digits = "0123456789ABCDEF";
      hex += digits[b >> 4];
      hex += digits[b & 15];
    }
    // The font is split after 64 hex digits, 32 bytes, so that the reader has to join two strings.
    // The sfnt must be at least that long, or substr throws.
    const std::string t42 = "%!PS-TrueTypeFont\n/FontName /T42 def /FontType 42 def /FontBBox [0 0 1 1] def\n"
                            "/sfnts [<" + hex.substr(0, 64) + "> <" + hex.substr(64) + ">] def\n";
    seeds.emplace_back(t42.begin(), t42.end());
  }
  return seeds;
}

// The eexec cipher (key 55665) one way or the other.
void ps_eexec(std::span<std::uint8_t> bytes, bool encrypt) {
  std::uint16_t r = 55665;
  for (std::uint8_t& b : bytes) {
    // c is the encrypted byte in both directions, and the key moves on from it, so encrypting and
    // decrypting walk through the same keys. When decrypting it has to be kept before b is
    // overwritten. The first key byte is 55665 >> 8 = 217, so a leading 0 encrypts to 217.
    const std::uint8_t c = encrypt ? static_cast<std::uint8_t>(b ^ (r >> 8)) : b;
    if (!encrypt) b = static_cast<std::uint8_t>(c ^ (r >> 8));
    if (encrypt) b = c;
    r = static_cast<std::uint16_t>((c + r) * 52845 + 22719);
  }
}

// Overwrites a byte without changing the length, so the segment headers still fit.
bool mutate_type1(Bytes& f, Rng& rng) {
  // In the first binary PFB segment a byte of the decrypted text changes and
  // the segment is encrypted again, so that the text after it stays intact;
  // elsewhere (or without segments) a digit of the text changes.
  std::size_t p = 0;
  // A segment header is six bytes: the mark 0x80, the type, and a little-endian length of four
  // bytes.
  while (p + 6 <= f.size() && f[p] == 0x80) {
    const std::size_t len = std::size_t{f[p + 2]} | (std::size_t{f[p + 3]} << 8) | (std::size_t{f[p + 4]} << 16) |
                            (std::size_t{f[p + 5]} << 24);
    // Subtracting from the file size keeps a huge length from overflowing a sum. A segment that
    // runs past the end stops the walk, and the digit search below takes over.
    if (len > f.size() - p - 6) break;
    if (f[p + 1] == 2 && len > 8 && rng.chance(85)) {
      std::span<std::uint8_t> seg(f.data() + p + 6, len);
      ps_eexec(seg, false);
      // The first four bytes are the random lead that eexec readers discard, so a change there
      // would be lost.
      const std::size_t at = 4 + rng.below(len - 4);
      seg[at] = seg[at] >= '0' && seg[at] <= '9' && rng.chance(50) ? static_cast<std::uint8_t>('0' + rng.below(10))
                                                                    : static_cast<std::uint8_t>(rng.next());
      // The key depends on the encrypted bytes before it, so the whole segment is encrypted again,
      // not just the changed byte.
      ps_eexec(seg, true);
      return true;
    }
    p += 6 + len;
  }
  for (int tries = 0; tries < 16; ++tries) {
    const std::size_t at = rng.below(f.size());
    if (f[at] >= '0' && f[at] <= '9') {
      f[at] = static_cast<std::uint8_t>('0' + rng.below(10));
      return true;
    }
  }
  // Reached when 16 random draws met no digit, even if the text has some.
  return false;
}

// Opens the input by format detection and checks by the kind of face found. An input that does not
// open returns early, so unlike in exercise_bitmap it does not reach the face layer.
FontExerciseReport exercise_type1(std::span<const std::uint8_t> input) {
  FontExerciseReport report;
  auto face = open_face_from_bytes(input, 0, 12.0f);
  if (!report.opened_face(face)) return report;
  const ParsedTables& t = *face->parsed_tables;
  if (face->type1) {
    const Type1Font& font = *face->type1;
    if (t.maxp.num_glyphs != font.glyphs.size()) report.findings.push_back("the glyph count differs from CharStrings");
    // Codes are single bytes, so a custom encoding needs a name for each of the 256.
    if (font.encoding.kind == 1 && font.encoding.names.size() != 256) {
      report.findings.push_back("a custom encoding without 256 names");
    }
    // Each glyph runs bare through the interpreter, where the outline is checked, then twice
    // through the scaling path, where it only has to return.
    for (std::size_t g = 0; g < font.glyphs.size() && g < kPsMaxGlyphs; ++g) {
      const auto glyph = static_cast<std::uint16_t>(g);
      auto o = run_type1_charstring(font, glyph);
      if (o) check_type1_outline(*o, g, report.findings);
      (void)load_type1_glyph(*face, glyph, false);
      (void)load_type1_glyph(*face, glyph, true);
    }
    (void)run_type1_charstring(font, 0xFFFF);
  } else if (face->format.kind == FontFormat::Kind::CidType1) {
    // The record is tested before its count is read, so a missing one is a finding and not a null
    // access.
    if (!face->cid_type1 || t.maxp.num_glyphs != face->cid_type1->cid_count) {
      report.findings.push_back("a CID-keyed face without its CIDCount glyphs");
    }
  } else if (face->format.kind != FontFormat::Kind::Type42 && face->format.kind != FontFormat::Kind::Sfnt) {
    // Other formats open too when a mutation makes them; nothing more here.
  }
  if (face_layer_sampled(input)) exercise_face_layer(input, report.findings);
  return report;
}

}  // namespace mavrel::fontengine::fuzz
