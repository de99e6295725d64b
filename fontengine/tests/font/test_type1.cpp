// Type 1 font programs, CID-keyed Type 1 and Type 42: the clear text and its
// keys, the Multiple Master description, the Private dictionary, Subrs,
// CharStrings and the encoding.
#include <gtest/gtest.h>

#include <string>

#include "font_files.hpp"
#include "fontengine/font/ps_text.hpp"
#include "fontengine/font/type1.hpp"
#include "postscript_support.hpp"

namespace mavrel::fontengine {
namespace {

using testing::ByteVec;
using testing::make_pfb;
using testing::make_type1_private;
using testing::t1;

// Builds the unencrypted half of a Type 1 file, up to and including the eexec operator. The extra
// text lands inside the FontInfo dictionary straight before its "end", so it must finish with
// white space or its last word fuses with that "end". FontBBox deliberately holds five numbers:
// 1000.5 is not an integer and is passed over, and the other four make the box that
// NamesBoxAndAngles expects.
std::string clear_text(std::string_view extra = "", std::string_view encoding = "StandardEncoding") {
  return "%!PS-AdobeFont-1.0: Test 001\n12 dict begin\n/FontName /Test-Bold def\n/FontInfo 4 dict dup begin\n" +
         std::string(extra) + "end def\n/FontBBox {-10 -250 1000.5 900 1100} def\n/Encoding " + std::string(encoding) +
         " def\ncurrentdict end\ncurrentfile eexec\r";
}

// Makes a Private part with two glyphs and no Subrs, passing keys and len_iv on to the builder.
// Other tests rely on its contents: the glyph count of 2, the order .notdef then A, and the exact
// program of A, which GlyphsInFileOrderAndLenIV spells out again.
ByteVec simple_private(std::string_view keys = "", int len_iv = 4) {
  return make_type1_private({{".notdef", t1("0 500 hsbw endchar")}, {"A", t1("0 600 hsbw 0 0 rmoveto 100 0 rlineto endchar")}},
                            {}, keys, len_iv);
}

// Callers hand in a temporary file and read the result after that temporary is gone, so the parsed
// program has to own its names and charstrings and not point back into the file.
FontResult<Type1Program> parse(const ByteVec& file) { return parse_type1_program(Bytes(file)); }

// Covers the lookups that the dictionary parsers depend on. One text serves nearly all the checks,
// so the order of its keys matters: a lookup takes the first match, and a new key placed early can
// shadow a later one.
TEST(PsText, KeyHelpers) {
  const std::string_view text = "/A 1 def /Abc (x) /B [1 [2 3] {4}] /C { 1 } /D +7 /E 2147483648 /F -1.5e2x /Ex 5";
  EXPECT_EQ(ps_key_i32(text, "A"), 1);
  EXPECT_EQ(ps_key_token(text, "Abc"), "(x)");
  EXPECT_EQ(ps_key_string(text, "Abc"), "x");
  // Only the outer brackets are removed. Nested arrays keep theirs, so the result can go straight
  // to split_ps_array, which yields the three elements 1, [2 3] and {4}.
  EXPECT_EQ(ps_key_array(text, "B"), "1 [2 3] {4}");
  const auto elements = split_ps_array(*ps_key_array(text, "B"));
  ASSERT_TRUE(elements.has_value());
  ASSERT_EQ(elements->size(), 3u);
  EXPECT_EQ((*elements)[1].text, "2 3");
  EXPECT_TRUE((*elements)[1].is_array);
  // Braces delimit an array as well as square brackets do, and the white space inside them is
  // kept.
  EXPECT_EQ(ps_key_array(text, "C"), " 1 ");
  EXPECT_EQ(ps_key_i32(text, "D"), 7);
  // 2147483648 is one more than the largest 32-bit signed value. The result is empty; the number
  // is neither clamped nor wrapped.
  EXPECT_EQ(ps_key_i32(text, "E"), std::nullopt);  // overflows
  EXPECT_EQ(ps_key_i16(text, "D"), 7);
  // The prefix form reads as far as the number goes and ignores the rest: -1.5e2 is -150 and the x
  // is dropped. Text without a leading number gives 0.0, while parse_ps_number refuses a token
  // with anything left over.
  EXPECT_EQ(parse_ps_real_prefix("-1.5e2x"), -150.0);
  EXPECT_EQ(parse_ps_real_prefix("x1"), 0.0);
  EXPECT_EQ(parse_ps_number("1.5"), 1.5);
  EXPECT_EQ(parse_ps_number("1.5x"), std::nullopt);
  // The first occurrence counts, even as a prefix of a longer key; the exact
  // form needs white space after the key.
  EXPECT_EQ(ps_key_token(text, "Ab"), "c");
  // "/Ab" occurs only as the start of "/Abc", and the c that follows is not white space, so the
  // exact form finds nothing where ps_key_token above returned "c".
  EXPECT_EQ(find_ps_key_value_exact(text, "Ab"), std::nullopt);
  EXPECT_EQ(find_ps_key_value_exact(text, "Abc").value_or("").substr(0, 3), "(x)");
  // next_ps_int moves the view forward on each call, so the calls below depend on their order. It
  // skips whole tokens that are not integers: "a" and "0.5" are passed over to reach -3, then "b"
  // to reach 4, and the end of the text gives an empty result.
  std::string_view ints = "a 0.5 -3 b 4";
  EXPECT_EQ(next_ps_int(ints), -3);
  EXPECT_EQ(next_ps_int(ints), 4);
  EXPECT_EQ(next_ps_int(ints), std::nullopt);
  // White space is the Unicode set.
  EXPECT_EQ(ps_key_i32("/K\u30009", "K"), 9);
}

TEST(Type1Info, NamesBoxAndAngles) {
  const auto p = parse(make_pfb(clear_text("/version (1.0) def /ItalicAngle -12 def /UnderlinePosition -100 def "
                                           "/UnderlineThickness 50 def /isFixedPitch true def\n"),
                                simple_private()));
  ASSERT_TRUE(p.has_value()) << p.error().display();
  EXPECT_EQ(p->info.font_name, "Test-Bold");
  EXPECT_EQ(p->info.family_name, "Test-Bold");  // no FamilyName: the FontName
  // The clear text has no Weight key, so this is the default.
  EXPECT_EQ(p->info.weight, "Regular");
  EXPECT_EQ(p->info.version, "1.0");
  EXPECT_EQ(p->info.font_bbox, (std::array<std::int32_t, 4>{-10, -250, 900, 1100}));
  EXPECT_EQ(p->info.italic_angle, -12);
  // The angle is kept twice: as whole degrees in info, and as 16.16 fixed point in font_info,
  // where -12 becomes -786432.
  EXPECT_EQ(p->font.font_info.italic_angle, -12 * 65536);
  EXPECT_EQ(p->font.font_info.underline_thickness, 50);
  EXPECT_TRUE(p->font.font_info.is_fixed_pitch);
  EXPECT_EQ(p->font.font_info.family_name, "Test-Bold");
  // Neither value is an error. An angle with a fraction is not read as an integer and falls back
  // to 0, not to -12, and a negative thickness also becomes 0.
  const auto frac = parse(make_pfb(clear_text("/ItalicAngle -12.5 def /UnderlineThickness -3 def\n"), simple_private()));
  EXPECT_EQ(frac->info.italic_angle, 0);
  EXPECT_EQ(frac->font.font_info.underline_thickness, 0);
}

TEST(Type1Info, Faults) {
  struct Case {
    std::string text;
    const char* error;
  };
  // In order: no FontName at all, a name without its slash, a box of three numbers, a box without
  // brackets or braces, and a byte that cannot occur in UTF-8. Each text is otherwise good enough
  // to reach the check it is meant for.
  const Case cases[] = {
      {"%!x /FontBBox {0 0 1 1} def", "Type 1 missing FontName"},
      {"%!x /FontName Test /FontBBox {0 0 1 1} def", "Type 1 missing FontName"},
      {"%!x /FontName /T /FontBBox {0 0 1} def", "Type 1 missing FontBBox"},
      {"%!x /FontName /T /FontBBox 0 0 1 1 def", "Type 1 missing FontBBox"},
      {"%!x /FontName /T \xff /FontBBox {0 0 1 1}", "Type 1 clear-text dictionary is not UTF-8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_type1_font_info(c.text).error(), FontError::invalid_truetype_font(c.error)) << c.text;
  }
  // Not "%!", a PFB header that does not fit, a PFA (no PFB segments).
  const std::string text = clear_text();
  ByteVec plain(text.begin(), text.end());
  plain[0] = 'X';
  EXPECT_EQ(parse(plain).error(), FontError::invalid_truetype_font("missing Type 1 clear-text dictionary"));
  // The header announces a segment of type 1 with a little-endian length of 255, but only two
  // bytes follow it.
  EXPECT_EQ(parse(ByteVec{0x80, 1, 0xFF, 0, 0, 0, '%', '!'}).error(),
            FontError::invalid_truetype_font("missing Type 1 clear-text dictionary"));
  // The clear text is accepted here, so the error comes from the next stage, the search for the
  // binary part. Hex digits after eexec do not count as one.
  const std::string pfa = clear_text() + "\nA1B2C3D4E5F6\n";
  EXPECT_EQ(parse(ByteVec(pfa.begin(), pfa.end())).error(),
            FontError::invalid_truetype_font("Type 1 eexec private dictionary is missing"));
}

TEST(Type1Private, ValuesAndDefaults) {
  const auto p = parse(make_pfb(clear_text(), simple_private("/BlueValues [-15 0 500 515.5 700 715] def "
                                                             "/OtherBlues [1 2 40000] def /BlueScale 0.05 def "
                                                             "/BlueShift 9 def /ForceBold true def /StdHW [81] def "
                                                             "/StdVW [-1] def /StemSnapH [43 46] def "
                                                             "/ExpansionFactor 0.5 def /UniqueID 77 def")));
  ASSERT_TRUE(p.has_value()) << p.error().display();
  const PsPrivate& pr = p->font.private_dict;
  // Six numbers went in and five come out: 515.5 is not an integer and is left out, and the values
  // after it close the gap. A dropped value therefore shifts the pairing of the rest.
  EXPECT_EQ(pr.blue_values.count, 5);
  EXPECT_EQ((std::vector<std::int16_t>(pr.blue_values.values.begin(), pr.blue_values.values.begin() + 5)),
            (std::vector<std::int16_t>{-15, 0, 500, 700, 715}));
  // 40000 does not fit a 16-bit signed value, so only 1 and 2 remain.
  EXPECT_EQ(pr.other_blues.count, 2);
  EXPECT_EQ(pr.blue_scale, 3276800);  // 0.05 x 1000 x 65536
  EXPECT_EQ(pr.blue_shift, 9);
  EXPECT_EQ(pr.blue_fuzz, 1);
  EXPECT_TRUE(pr.force_bold);
  // StdHW feeds standard_width and StdVW feeds standard_height, just as StemSnapH feeds
  // snap_widths. The negative StdVW turns into 0.
  EXPECT_EQ(pr.standard_width, 81);
  EXPECT_EQ(pr.standard_height, 0);
  EXPECT_EQ(pr.snap_widths.count, 2);
  // The factor is 16.16 fixed point: 0.5 x 65536 = 0x8000.
  EXPECT_EQ(pr.expansion_factor, 0x8000);
  EXPECT_EQ(pr.unique_id, 77);
  EXPECT_EQ(pr.password, 5839);
  EXPECT_EQ(pr.len_iv, 4);
}

TEST(Type1CharStrings, GlyphsInFileOrderAndLenIV) {
  // Must stay the same as the program of glyph A in simple_private, since the loop below compares
  // the two.
  const ByteVec program = t1("0 600 hsbw 0 0 rmoveto 100 0 rlineto endchar");
  // lenIV is the number of extra bytes in front of each encrypted charstring, and -1 stands for
  // charstrings that are not encrypted. The parser has to undo either form, so the stored program
  // comes out the same for all three values.
  for (int len_iv : {-1, 0, 4}) {
    const auto p = parse(make_pfb(clear_text(), simple_private("", len_iv)));
    ASSERT_TRUE(p.has_value()) << len_iv << ": " << p.error().display();
    ASSERT_EQ(p->font.glyphs.size(), 2u);
    EXPECT_EQ(p->font.glyphs[0].name, ".notdef");
    EXPECT_EQ(p->font.glyphs[1].name, "A");
    EXPECT_EQ(p->font.glyphs[1].charstring, program) << len_iv;
  }
  // 300 glyphs.
  std::vector<std::pair<std::string, ByteVec>> many;
  // 300 glyphs are more than a one-byte count or index could hold, and the last name shows that
  // the order still matches the file.
  for (int i = 0; i < 300; ++i) many.emplace_back("g" + std::to_string(i), t1("0 500 hsbw endchar"));
  const auto p = parse(make_pfb(clear_text(), make_type1_private(many, {})));
  EXPECT_EQ(p->font.glyphs.size(), 300u);
  EXPECT_EQ(p->font.glyphs[299].name, "g299");
}

TEST(Type1CharStrings, Faults) {
  const std::string head = "dup /Private 8 dict dup begin\n";
  struct Case {
    std::string text;
    const char* error;
  };
  // In order: no CharStrings key, an entry without its byte count, a count of 99 with only a few
  // bytes left, an absurd Subrs size, and subroutine index 5 in an array of two. The Subrs texts
  // still carry a CharStrings section, so the Subrs fault is the one reported.
  const Case cases[] = {
      {head + "/Foo 3\n", "Type 1 CharStrings dictionary is missing"},
      {head + "/CharStrings 1 dict dup begin\n/A RD xx ND\n", "Type 1 CharStrings length is invalid"},
      {head + "/CharStrings 1 dict dup begin\n/A 99 RD xx ND\n", "Type 1 CharString data is truncated"},
      {head + "/Subrs 1000000 array\n/CharStrings 1 dict dup begin\n", "Type 1 Subrs count is invalid"},
      {head + "/Subrs 2 array\ndup 5 1 RD x NP\n/CharStrings 1 dict dup begin\n", "Type 1 Subrs entry is invalid"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse(make_pfb(clear_text(), ByteVec(c.text.begin(), c.text.end()))).error(),
              FontError::invalid_truetype_font(c.error))
        << c.text;
  }
  // No "begin" after /CharStrings: a font without glyphs.
  const std::string none = head + "/CharStrings 0 dict\n";
  // Compare the first case above: a missing /CharStrings key is an error, but a key that opens no
  // dictionary gives a valid program with no glyphs.
  const auto p = parse(make_pfb(clear_text(), ByteVec(none.begin(), none.end())));
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->font.glyphs.empty());
}

TEST(Type1CharStrings, EverySpellingOfTheEntryWords) {
  // Every Subrs entry is read whichever way the font spells the words around
  // its bytes; a reader that stopped after the first entry would leave the
  // later subroutines empty.
  const std::vector<ByteVec> subrs = {t1("3 0 callothersubr pop pop setcurrentpoint return"), t1("return"),
                                      t1("0 0 rmoveto return"), t1("100 0 rlineto return")};
  const std::vector<std::pair<std::string, ByteVec>> glyphs = {{".notdef", t1("0 500 hsbw endchar")},
                                                               {"A", t1("0 600 hsbw 2 callsubr 3 callsubr endchar")}};
  // Each row gives the word before the bytes, then the ending of a Subrs entry, then the ending of
  // a CharStrings entry. Endings of one, two and three words are mixed, so a reader cannot skip a
  // fixed number of tokens.
  const testing::Type1Spelling spellings[] = {
      {"RD", "NP", "ND"},
      {"-|", "|", "|-"},
      {"RD", "noaccess put", "noaccess def"},
      {"RD", "readonly put", "readonly def"},
      {"-|", "put", "def"},
      {"RD", "executeonly noaccess put", "ND"},
  };
  for (const auto& s : spellings) {
    const auto p = parse(make_pfb(clear_text(), make_type1_private(glyphs, subrs, "", 4, s)));
    const std::string what = s.rd + " / " + s.np + " / " + s.nd;
    ASSERT_TRUE(p.has_value()) << what << ": " << p.error().display();
    // The size checks are ASSERTs because the subscripts after them would run out of range if an
    // entry were lost.
    ASSERT_EQ(p->font.subrs.size(), subrs.size()) << what;
    for (std::size_t i = 0; i < subrs.size(); ++i) EXPECT_EQ(p->font.subrs[i], subrs[i]) << what << ", subr " << i;
    ASSERT_EQ(p->font.glyphs.size(), 2u) << what;
    EXPECT_EQ(p->font.glyphs[1].charstring, glyphs[1].second) << what;
  }
}

TEST(Type1CharStrings, BinaryPartInSeveralSegments) {
  // The eexec part may be split over consecutive PFB segments.
  for (int segments : {1, 2, 7}) {
    // The segments have to be joined before the Private text is read, because a cut can fall
    // anywhere, even inside the bytes of a charstring.
    const auto p = parse(make_pfb(clear_text(), simple_private(), segments));
    ASSERT_TRUE(p.has_value()) << segments << ": " << p.error().display();
    EXPECT_EQ(p->font.glyphs.size(), 2u);
  }
}

TEST(Type1Encoding, Kinds) {
  struct Case {
    const char* value;
    std::uint8_t kind;
  };
  // Kinds 2, 3 and 4 are the named encodings, 1 is an array written out in the font, and 0 is a
  // name the parser does not know, which is not an error. The array case also checks that the
  // "for" loop filling it with .notdef does not disturb the entries and that the index +66 is read
  // as 66.
  const Case cases[] = {{"StandardEncoding", 2}, {"ISOLatin1Encoding", 3}, {"ExpertEncoding", 4},
                        {"256 array 0 1 255 {1 index exch /.notdef put} for dup 65 /A put dup +66 /B put dup 67 C put "
                         "readonly",
                         1},
                        {"MyEncoding", 0}};
  for (const Case& c : cases) {
    const auto p = parse(make_pfb(clear_text("", c.value), simple_private()));
    ASSERT_TRUE(p.has_value()) << p.error().display();
    EXPECT_EQ(p->font.encoding.kind, c.kind) << c.value;
    if (c.kind == 1) {
      ASSERT_EQ(p->font.encoding.names.size(), 256u);
      EXPECT_EQ(p->font.encoding.names[65], "A");
      EXPECT_EQ(p->font.encoding.names[66], "B");
      EXPECT_EQ(p->font.encoding.names[67], ".notdef");  // a name without "/"
    }
  }
  // A code must lie in 0 to 255. One outside that range fails the whole parse, and with
  // invalid_argument, unlike the other Type 1 faults in these tests.
  EXPECT_EQ(parse(make_pfb(clear_text("", "256 array dup 300 /A put"), simple_private())).error(),
            FontError::invalid_argument("Type 1 encoding index is invalid"));
  EXPECT_EQ(parse(make_pfb(clear_text("", "256 array dup -1 /A put"), simple_private())).error(),
            FontError::invalid_argument("Type 1 encoding index is invalid"));
}

TEST(Type1MultipleMaster, Description) {
  // Two axes need a master at each corner of the design space, 2 x 2 = 4, so there are four
  // positions and four weights. BlendDesignMap has one list per axis, made of pairs of a design
  // value and its normalized value.
  const std::string two_axes =
      "/BlendAxisTypes [/Weight /Width] def\n/BlendDesignPositions [[0 0] [1 0] [0 1] [1 1]] def\n"
      "/BlendDesignMap [[[100 0] [900 1]] [[50 0] [200 1]]] def\n/WeightVector [0.25 0.25 0.25 0.25] def\n";
  const auto mm = parse_mm_description(two_axes);
  ASSERT_TRUE(mm.has_value()) << mm.error().display();
  // There are two layers: the outer result tells whether parsing failed, the inner optional
  // whether the font has a description at all. Both must be checked before the axes are read.
  ASSERT_TRUE(mm->has_value());
  ASSERT_EQ((*mm)->axes.size(), 2u);
  EXPECT_EQ((*mm)->axes[0].name, "Weight");
  // The limits come from the ends of the axis's map, 100 and 900. Design values stay whole
  // numbers, while normalized values and weights are 16.16: 1 becomes 0x10000 and 0.25 becomes
  // 0x4000.
  EXPECT_EQ((*mm)->axes[0].minimum, 100);
  EXPECT_EQ((*mm)->axes[0].maximum, 900);
  EXPECT_EQ((*mm)->axes[1].map[1], (std::pair<std::int32_t, std::int32_t>{200, 0x10000}));
  EXPECT_EQ((*mm)->weight_vector, (std::vector<std::int32_t>(4, 0x4000)));
  // Three masters for two axes: no description, no error.
  const std::string three = "/BlendAxisTypes [/Weight /Width] def /BlendDesignPositions [[0 0] [1 0] [0 1]] def "
                            "/BlendDesignMap [[[100 0]] [[50 0]]] def /WeightVector [0.5 0.25 0.25] def";
  EXPECT_FALSE(parse_mm_description(three)->has_value());
  EXPECT_FALSE(parse_mm_description("/FontName /X")->has_value());
  struct Case {
    std::string text;
    const char* error;
  };
  // The texts follow the order axis types, positions, map, weights, and each is sound up to the
  // array under test. Five axes and zero axes both break the limit. An empty point list fails,
  // while the single point [0 0] gets through to the weight checks. The last case has one weight
  // for two positions.
  const Case cases[] = {
      {"/BlendAxisTypes [/A /B /C /D /E] def", "Type 1 MM axis count is outside the engine limit"},
      {"/BlendAxisTypes [] def", "Type 1 MM axis count is outside the engine limit"},
      {"/BlendAxisTypes [/A [/B] def", "Type 1 MM axis array is malformed"},
      {"/BlendAxisTypes [/A] /BlendDesignPositions [[0] [x]] def", "Type 1 MM design positions are malformed"},
      {"/BlendAxisTypes [/A] /BlendDesignPositions [] def", "Type 1 MM design positions are empty"},
      {"/BlendAxisTypes [/A] /BlendDesignPositions [[0 1] [1]] def", "Type 1 MM design-position axis counts disagree"},
      {"/BlendAxisTypes [/A] /BlendDesignPositions [[0] [1]] /BlendDesignMap [[[0 0] 5]]",
       "Type 1 MM design map is malformed"},
      {"/BlendAxisTypes [/A] /BlendDesignPositions [[0] [1]] /BlendDesignMap [[]]",
       "Type 1 MM design map has an invalid point count"},
      {"/BlendAxisTypes [/A] /BlendDesignPositions [[0] [1]] /BlendDesignMap [[[0 0]]] /WeightVector [a]",
       "Type 1 MM weight vector is malformed"},
      {"/BlendAxisTypes [/A] /BlendDesignPositions [[0] [1]] /BlendDesignMap [[[0 0]]] /WeightVector [1]",
       "Type 1 MM dictionary array lengths disagree"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_mm_description(c.text).error(), FontError::invalid_file_format(c.error)) << c.text;
  // A font with a description keeps it and its weights.
  const auto p = parse(make_pfb(clear_text(two_axes), simple_private()));
  ASSERT_TRUE(p.has_value()) << p.error().display();
  ASSERT_NE(p->font.mm, nullptr);
  EXPECT_EQ(p->font.weight_vector, (std::vector<std::int32_t>(4, 0x4000)));
}

// Writes a CID resource whose data is hex text closed by ">". The 60 before StartData is fixed and
// does not follow hex_digits, so a test can supply less data than the dictionary calls for.
std::string cid_text(std::string_view keys, std::size_t hex_digits) {
  return "%!PS-Adobe-3.0 Resource-CIDFont\n/FontName /CID def /FontBBox [0 0 1000 1000] def\n"
         "/Registry (Adobe) def /Ordering (Japan1) def /Supplement 6 def\n" +
         std::string(keys) + "\n(Hex) 60 StartData " + std::string(hex_digits, 'A') + ">\n";
}

TEST(CidType1, DictionaryChecks) {
  // A CIDMap entry takes FDBytes + GDBytes = 3 bytes, so 10 CIDs need 30 bytes, which is 60 hex
  // digits. The first case below passes 59 and is one digit short.
  const std::string good_keys = "/CIDCount 10 def /FDBytes 1 def /GDBytes 2 def";
  const std::string good = cid_text(good_keys, 60);
  const auto p = parse_cid_type1_program(Bytes(reinterpret_cast<const std::uint8_t*>(good.data()), good.size()));
  ASSERT_TRUE(p.has_value()) << p.error().display();
  EXPECT_EQ(p->cid, (CidType1Info{"Adobe", "Japan1", 6, 10}));
  EXPECT_EQ(p->info.font_name, "CID");
  struct Case {
    std::string text;
    const char* error;
  };
  // After the short map come sizes out of range, a header that is not a CIDFont, and missing
  // pieces. In the StartData offset case the token before StartData is the string (B) where a
  // number is expected.
  const Case cases[] = {
      {cid_text(good_keys, 59), "CID Type 1 CIDMap is truncated"},
      {cid_text("/CIDCount 10 def /FDBytes 1 def /GDBytes 0 def", 60), "CID Type 1 GDBytes is invalid"},
      {cid_text("/CIDCount 10 def /FDBytes 5 def /GDBytes 1 def", 60), "CID Type 1 FDBytes is invalid"},
      {cid_text("/CIDCount 0 def /FDBytes 1 def /GDBytes 1 def", 60), "CID Type 1 CIDCount is invalid"},
      {"%!PS-Adobe-3.0 Resource-Font\nStartData", "CID Type 1 resource header is missing"},
      {"%!PS-Adobe-3.0 Resource-CIDFont\n/FontName /X", "CID Type 1 StartData is missing"},
      {"%!PS-Adobe-3.0 Resource-CIDFont\n/FontName /X /FontBBox [0 0 1 1] StartData", "CID Type 1 Registry is missing"},
      {"%!PS-Adobe-3.0 Resource-CIDFont\n/FontName /X /FontBBox [0 0 1 1] /Registry (A) /CIDCount 1 /FDBytes 0 "
       "/GDBytes 1 /Ordering (B) StartData",
       "CID Type 1 StartData offset is invalid"},
      {"%!PS-Adobe-3.0 Resource-CIDFont\n\xff StartData", "CID Type 1 dictionary is not UTF-8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_cid_type1_program(Bytes(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size())).error(),
              FontError::invalid_truetype_font(c.error))
        << c.text;
  }
  // FDBytes 0 is accepted.
  const std::string fd0 = cid_text("/CIDCount 10 def /FDBytes 0 def /GDBytes 1 def", 20);
  EXPECT_TRUE(parse_cid_type1_program(Bytes(reinterpret_cast<const std::uint8_t*>(fd0.data()), fd0.size())).has_value());
  // The made resource.
  const auto made = parse_cid_type1_program(Bytes(testing::made_font("cid-type1.ps")));
  ASSERT_TRUE(made.has_value()) << made.error().display();
  EXPECT_EQ(made->cid.cid_count, 10);
  EXPECT_EQ(made->info.family_name, "Mavrel CID");
}

TEST(Type42, SfntsData) {
  auto decode = [](const std::string& text) {
    return decode_type42_sfnts(Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
  // White space inside a hex string is ignored and the strings are joined. The lone digit 4 is
  // completed with a zero, giving 0x40.
  EXPECT_EQ(decode("%!PS-TrueTypeFont\n/FontType 42 def\n/sfnts [<0001 0203> <4>] def"),
            (std::vector<std::uint8_t>{0, 1, 2, 3, 0x40}));
  // These four give an empty result and no error text: a FontType other than 42, a hex string that
  // is not closed, an array without any data, and data outside an array.
  EXPECT_EQ(decode("%!\n/FontType 1 def /sfnts [<00>] def"), std::nullopt);
  EXPECT_EQ(decode("%!\n/FontType 42 def /sfnts [<00 ] def"), std::nullopt);
  EXPECT_EQ(decode("%!\n/FontType 42 def /sfnts [<>] def"), std::nullopt);
  EXPECT_EQ(decode("%!\n/FontType 42 def /sfnts <00> def"), std::nullopt);
  // The made Type 42 font carries DejaVuSans whole.
  const auto sfnt = decode_type42_sfnts(Bytes(testing::made_font("DejaVuSans.t42")));
  ASSERT_TRUE(sfnt.has_value());
  // Compares byte for byte with the font installed on the system, so the made file and the
  // installed one must come from the same release.
  EXPECT_EQ(*sfnt, testing::system_font("truetype/dejavu/DejaVuSans.ttf"));
}

TEST(Type1Fonts, NimbusSansRegular) {
  const auto p = parse_type1_program(Bytes(testing::made_font("NimbusSans-Regular.pfb")));
  ASSERT_TRUE(p.has_value()) << p.error().display();
  const Type1Font& f = p->font;
  ASSERT_EQ(f.glyphs.size(), 855u);
  EXPECT_EQ(f.glyphs[0].name, "A");
  // The file keeps .notdef last, and the parser does not move it to the front, so glyph 0 is A
  // here. Code that takes index 0 for .notdef would be wrong for this font.
  EXPECT_EQ(f.glyphs[854].name, ".notdef");
  EXPECT_EQ(f.encoding.kind, 2);
  EXPECT_EQ(p->info.family_name, "Nimbus Sans");
  EXPECT_EQ(p->info.weight, "Regular");
  EXPECT_EQ(p->info.font_bbox, (std::array<std::int32_t, 4>{-210, -299, 1032, 1075}));
  EXPECT_EQ(p->info.italic_angle, 0);  // "0.0" is not an integer
  EXPECT_EQ(p->info.underline_position, -151);
  EXPECT_EQ(f.private_dict.blue_values.count, 8);
  EXPECT_EQ(f.private_dict.standard_width, 81);
  EXPECT_EQ(f.subrs.size(), 5u);
  // The italic font reads upright: its ItalicAngle is fractional.
  const auto italic = parse_type1_program(Bytes(testing::made_font("NimbusSans-Italic.pfb")));
  ASSERT_TRUE(italic.has_value());
  // As with -12.5 above, the fraction makes the angle 0, so this field alone cannot tell an italic
  // font from an upright one.
  EXPECT_EQ(italic->info.italic_angle, 0);
}

}  // namespace
}  // namespace mavrel::fontengine
