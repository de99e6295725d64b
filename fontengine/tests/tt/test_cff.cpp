// 'CFF ' and 'CFF2' tables: INDEX and DICT data, the Top and Private DICTs,
// charsets, local subroutines and the CFF2 variation store.
#include <gtest/gtest.h>

#include "fontengine/tt/cff.hpp"
#include "postscript_support.hpp"

namespace mavrel::fontengine {
namespace {

using testing::build_cff;
using testing::build_cff2;
using testing::ByteVec;
using testing::cff_index;
using testing::CffParts;
using testing::dict_int;
using testing::t2;

Bytes view(const ByteVec& v) { return Bytes(v); }

// Decodes one operand per row and checks its integer form, its 16.16 form and the index of the
// byte after it. The integer is the floor of the value, so -0.5 gives -1, while the 16.16 form
// keeps the fraction.
TEST(CffDict, NumbersDecodeToIntegerAndFixed) {
  struct Case {
    ByteVec bytes;
    std::int32_t integer, fixed;
    std::uint64_t next;
  };
  // The 16.16 form saturates symmetrically: 32768 gives 0x7FFFFFFF and -32768 gives -0x7FFFFFFF.
  // One-byte operands are the byte less 139, so 0x8B is 0. The two-byte forms add 108: 0xF7 0x00
  // is 0 * 256 + 0 + 108 = 108, and 0xFE 0xFF is -(3 * 256) - 255 - 108 = -1131. The last row
  // shows that byte 27 is decoded by the one-byte rule too.
  const Case cases[] = {
      {{0x1D, 0x00, 0x00, 0x80, 0x00}, 32768, 0x7FFFFFFF, 5},
      {{0x1D, 0xFF, 0xFF, 0x80, 0x00}, -32768, -0x7FFFFFFF, 5},
      {{0x1D, 0x00, 0x00, 0x7F, 0xFF}, 32767, 32767 * 65536, 5},
      {{0x1C, 0x80, 0x00}, -32768, -0x7FFFFFFF, 3},
      {{0x1C, 0x01, 0x00}, 256, 256 * 65536, 3},
      {{0x1E, 0x2A, 0x5F}, 2, 0x28000, 3},          // 2.5
      {{0x1E, 0x1C, 0x3F}, 0, 66, 3},               // 1E-3: 65.536 rounds to 66
      {{0x1E, 0xE2, 0xA5, 0xFF}, -3, -0x28000, 4},  // -2.5: floor -3
      {{0x1E, 0x2A, 0x5F, 0x99}, 2, 0x28000, 3},    // the end nibble ends it
      {{0x1E, 0x12, 0x34}, 0, 0, 3},                // no end nibble: 0, at the end
      {{0x1E, 0x1B, 0x9F}, 0x7FFF, 0x7FFFFFFF, 3},  // 1E9 saturates
      {{0x1E, 0xA1, 0xAF}, 0, 0, 3},                // ".1." does not parse
      {{0x8B}, 0, 0, 1},
      {{0xF7, 0x00}, 108, 108 * 65536, 2},
      {{0xFE, 0xFF}, -1131, -1131 * 65536, 2},
      {{0xFF, 0x00, 0x01, 0x80, 0x00}, 1, 0x18000, 5},
      {{0xFF, 0xFF, 0xFF, 0x80, 0x00}, -1, -0x8000, 5},
      {{27}, 27 - 139, (27 - 139) * 65536, 1},
  };
  for (const Case& c : cases) {
    const auto n = read_dict_number(view(c.bytes), 0);
    ASSERT_TRUE(n.has_value()) << n.error().display();
    // The printed bytes identify the failing row, since the loop has no row names.
    EXPECT_EQ(n->operand.integer, c.integer) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(n->operand.fixed, c.fixed) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(n->next, c.next) << ::testing::PrintToString(c.bytes);
  }
}

TEST(CffDict, NumberErrorsNameTheirForm) {
  struct Case {
    ByteVec bytes;
    FontErrorKind kind;
    const char* text;
  };
  // The error kind is part of the contract as well as the text. A two-byte form cut short is an
  // InvalidFontTable error, while the 0x1C, 0x1D and 0xFF forms and empty input report
  // InvalidTrueTypeFont. Bytes 0x16 and 31 fail although nothing is missing after them.
  const Case cases[] = {
      {{}, FontErrorKind::InvalidTrueTypeFont, "CFF: dict number overflow"},
      {{0x16}, FontErrorKind::InvalidFontTable, "CFF: invalid DICT number"},
      {{31}, FontErrorKind::InvalidFontTable, "CFF: invalid DICT number"},
      {{0xF7}, FontErrorKind::InvalidFontTable, "CFF: positive number overflow"},
      {{0xFB}, FontErrorKind::InvalidFontTable, "CFF: negative number overflow"},
      {{0x1C, 0x00}, FontErrorKind::InvalidTrueTypeFont, "CFF: shortint overflow"},
      {{0x1D, 0, 0, 0}, FontErrorKind::InvalidTrueTypeFont, "CFF: longint overflow"},
      {{0xFF, 0, 0}, FontErrorKind::InvalidTrueTypeFont, "CFF: fixed number overflow"},
  };
  for (const Case& c : cases) {
    const auto n = read_dict_number(view(c.bytes), 0);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error(), FontError(c.kind, c.text));
  }
}

TEST(CffIndexTest, EmptyIndexesAreTwoOrFourBytes) {
  // CFF counts items in two bytes and CFF2 in four. A count of zero ends the INDEX at once,
  // without an offSize or offsets, so the trailing 9 is not consumed.
  const ByteVec empty = {0, 0, 0, 0, 9};
  EXPECT_EQ(read_cff_index(view(empty), 0)->end, 2u);
  EXPECT_EQ(read_cff2_index(view(empty), 0)->end, 4u);
}

TEST(CffIndexTest, FirstOffsetNeedNotBeOne) {
  // count 1, offSize 1, offsets 3 and 5: the item starts two bytes after the
  // offset array.
  const ByteVec index = {0, 1, 1, 3, 5, 0xAA, 0xBB, 0xCC, 0xDD};
  // Offsets count from the byte before the data, here byte 4, so the item spans bytes 4 + 3 = 7 up
  // to 4 + 5 = 9. The bytes 0xAA and 0xBB are skipped.
  const auto r = read_cff_index(view(index), 0);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->items.size(), 1u);
  EXPECT_EQ(ByteVec(r->items[0].begin(), r->items[0].end()), (ByteVec{0xCC, 0xDD}));
  EXPECT_EQ(r->end, 9u);
}

// Runs the same bytes through both readers, which disagree about where the count ends and so fail
// at different steps. With {0, 1, 1, 3, 2, 0, 0}, CFF sees one item whose offsets fall from 3 to
// 2, while CFF2 sees a count of 0x00010103 and an offSize of 2, with far too few bytes left for
// the offsets.
TEST(CffIndexTest, DamagedIndexesFail) {
  struct Case {
    ByteVec bytes;
    FontError cff, cff2;
  };
  auto tt = [](const char* t) { return FontError(FontErrorKind::InvalidTrueTypeFont, t); };
  auto ft = [](const char* t) { return FontError(FontErrorKind::InvalidFontTable, t); };
  const Case cases[] = {
      {{0}, tt("CFF: INDEX count overflow"), ft("CFF2: INDEX count overflow")},
      {{0, 1}, tt("CFF: INDEX offSize missing"), ft("CFF2: INDEX count overflow")},
      {{0, 1, 5}, ft("CFF: invalid INDEX offSize"), ft("CFF2: INDEX count overflow")},
      {{0, 1, 1, 1}, ft("CFF: INDEX offset overflow"), ft("CFF2: INDEX offSize missing")},
      {{0, 1, 1, 0, 1}, tt("CFF: INDEX offset underflow"), ft("CFF2: INDEX offset overflow")},
      {{0, 1, 1, 3, 2, 0, 0}, tt("CFF: INDEX offsets out of order"), ft("CFF2: INDEX offset overflow")},
      {{0, 1, 1, 1, 9, 0}, tt("CFF: INDEX object overflow"), ft("CFF2: invalid INDEX offSize")},
      {{0, 0, 0, 1, 0}, tt("CFF: INDEX count overflow"), ft("CFF2: invalid INDEX offSize")},
      {{0, 0, 0, 2, 1, 1, 3, 2, 0, 0}, tt("CFF: INDEX count overflow"), ft("CFF2: INDEX offsets out of order")},
      {{0, 0, 0, 1, 1, 1, 4, 0}, tt("CFF: INDEX count overflow"), ft("CFF2: INDEX object overflow")},
      {{0, 0, 0, 1, 1, 0, 1}, tt("CFF: INDEX count overflow"), ft("CFF2: INDEX offset underflow")},
      {{0, 0, 0, 1}, tt("CFF: INDEX count overflow"), ft("CFF2: INDEX offSize missing")},
  };
  for (const Case& c : cases) {
    const auto a = read_cff_index(view(c.bytes), 0);
    const auto b = read_cff2_index(view(c.bytes), 0);
    // At least one reader has to fail. Rows that begin with two zero bytes are a valid empty INDEX
    // to the CFF reader, so their first error goes uncompared.
    ASSERT_FALSE(a.has_value() && b.has_value()) << ::testing::PrintToString(c.bytes);
    if (!a) {
      EXPECT_EQ(a.error(), c.cff) << ::testing::PrintToString(c.bytes);
    }
    if (!b) {
      EXPECT_EQ(b.error(), c.cff2) << ::testing::PrintToString(c.bytes);
    }
  }
}

TEST(CffIndexTest, HugeCountFailsBeforeAnyReservation) {
  // 0xFFFFFFFF items of 4-byte offsets claimed by a 10-byte index.
  const ByteVec index = {0xFF, 0xFF, 0xFF, 0xFF, 4, 0, 0, 0, 1, 0};
  EXPECT_EQ(read_cff2_index(view(index), 0).error(), FontError::invalid_font_table("CFF2: INDEX offset overflow"));
}

TEST(CffTopDictTest, EntriesAndDefaults) {
  ByteVec dict;
  // Operands come before their operator in a DICT. Two-byte operators start with the escape byte
  // 12.
  testing::append(dict, dict_int(391));
  dict.push_back(2);  // FullName
  // 0xF7 0x00 is 108, 0xF8 0x00 is 256 + 108 = 364 and 0x8B is 0.
  testing::append(dict, {0xF7, 0x00, 0xF8, 0x00, 0x8B});
  dict.insert(dict.end(), {12, 30});  // ROS 108 364 0
  // The nibbles read minus, 1, 2, point, 5, end. In 16.16 that is -12.5 * 65536 = -0xC8000.
  testing::append(dict, {0x1E, 0xE1, 0x2A, 0x5F});
  dict.insert(dict.end(), {12, 2});  // ItalicAngle -12.5
  testing::append(dict, dict_int(-70000));
  dict.insert(dict.end(), {12, 3});  // UnderlinePosition saturates
  // The thickness is clamped to the unsigned 16-bit range, so 70000 becomes 65535, while the
  // position above is clamped to the signed minimum, -32768.
  testing::append(dict, dict_int(70000));
  dict.insert(dict.end(), {12, 4});
  testing::append(dict, {0x8C});
  dict.insert(dict.end(), {12, 1});
  // A negative string number does not fail the DICT; the entry just counts as not present.
  testing::append(dict, dict_int(-1));
  dict.push_back(0);  // version: negative, absent
  const auto top = parse_cff_top_dict(view(dict));
  ASSERT_TRUE(top.has_value()) << top.error().display();
  EXPECT_EQ(top->full_name, (CffSid{true, 391}));
  EXPECT_FALSE(top->version.present);
  EXPECT_TRUE(top->ros_present);
  EXPECT_EQ(top->registry, (CffSid{true, 108}));
  EXPECT_EQ(top->ordering, (CffSid{true, 364}));
  EXPECT_EQ(top->supplement, 0);
  EXPECT_EQ(top->italic_angle, -0xC8000);
  EXPECT_EQ(top->underline_position, -32768);
  EXPECT_EQ(top->underline_thickness, 65535);
  EXPECT_TRUE(top->is_fixed_pitch);
  EXPECT_TRUE(top->has_entries);
  // A Top DICT without CharStrings still parses here. parse_cff is the one that rejects it.
  EXPECT_FALSE(top->charstrings_present);

  // An empty DICT is valid and yields the defaults.
  const auto empty = parse_cff_top_dict({});
  EXPECT_EQ(empty->underline_position, -100);
  EXPECT_EQ(empty->underline_thickness, 50);
  EXPECT_FALSE(empty->has_entries);
}

TEST(CffTopDictTest, OperatorFaults) {
  struct Case {
    ByteVec bytes;
    FontError error;
  };
  // Operators 15 and 17 stand without an operand, and 18 needs two, the size and then the offset.
  // In the rows with a negative value, 0x8A is -1 and 0x8C is 1, so swapping them moves the fault
  // from the size to the offset. Byte 24 is not taken as an operator but read as a number, which
  // fails.
  const Case cases[] = {
      {{12}, FontError::invalid_argument("CFF: escaped dict op overflow")},
      {{15}, FontError::invalid_argument("CFF: charset operand missing")},
      {{17}, FontError::invalid_argument("CFF: CharStrings operand missing")},
      {{0x8C, 18}, FontError(FontErrorKind::CffDictStackUnderflow)},
      {{0x8A, 0x8C, 18}, FontError::invalid_file_format("CFF: Private size is negative")},
      {{0x8C, 0x8A, 18}, FontError::invalid_file_format("CFF: Private offset is negative")},
      {{0x8C, 0x8C, 12, 30}, FontError::invalid_argument("CFF: ROS operands missing")},
      {{0x8B, 24}, FontError::invalid_font_table("CFF: invalid DICT number")},
  };
  for (const Case& c : cases) {
    const auto top = parse_cff_top_dict(view(c.bytes));
    ASSERT_FALSE(top.has_value()) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(top.error(), c.error);
  }
}

TEST(CffTable, MissingCharStringsVariantDependsOnOtherEntries) {
  CffParts parts;
  parts.charstrings = {t2("endchar")};
  ByteVec table = build_cff(parts);
  // Replace the Top DICT by one that holds only a charset entry.
  auto with_top = [](ByteVec top) {
    // A four-byte header, then the Name, Top DICT, String and global subroutine INDEXes in the
    // order the format fixes.
    ByteVec t = {1, 0, 4, 4};
    testing::append(t, cff_index({{'T'}}));
    testing::append(t, cff_index({top}));
    testing::append(t, cff_index({}));
    testing::append(t, cff_index({}));
    return t;
  };
  // With the charset as the sole entry, the missing CharStrings offset is an invalid argument.
  ByteVec charset_only = dict_int(0);
  charset_only.push_back(15);
  EXPECT_EQ(parse_cff(view(with_top(charset_only))).error(),
            FontError::invalid_argument("CFF: missing CharStrings offset"));
  // One more entry, FullName with string 0, turns the same message into an invalid font table
  // error.
  ByteVec with_name = charset_only;
  testing::append(with_name, {0x8B, 2});
  EXPECT_EQ(parse_cff(view(with_top(with_name))).error(),
            FontError::invalid_font_table("CFF: missing CharStrings offset"));
  EXPECT_EQ(parse_cff(view(ByteVec{1, 0, 4})).error(), FontError::invalid_font_table("CFF: header too short"));
  // Here the Name and Top DICT INDEXes are both empty, so there is no font to read.
  EXPECT_EQ(parse_cff(view(ByteVec{1, 0, 4, 4, 0, 0, 0, 0})).error(),
            FontError::invalid_truetype_font("CFF: missing Top DICT"));
  // The undamaged table parses, so the failures above come from the replaced parts.
  EXPECT_TRUE(parse_cff(view(table)).has_value());
}

TEST(CffTable, RandomSeedFromThePrivateDict) {
  struct Case {
    ByteVec private_dict;
    bool with_private;
    std::int32_t seed;
  };
  ByteVec minus5 = {0x86, 12, 19};
  ByteVec zero = {0x8B, 12, 19};
  // A negative seed is negated, so -5 becomes 5. A seed of zero, or a Private DICT that gives
  // none, becomes 987654321, and a font without a Private DICT gets 0.
  const Case cases[] = {
      {{}, true, 987654321},
      {minus5, true, 5},
      {zero, true, 987654321},
      {{0x8C, 12, 19}, true, 1},
      {{}, false, 0},
  };
  for (const Case& c : cases) {
    CffParts parts;
    parts.charstrings = {t2("endchar")};
    parts.private_dict = c.private_dict;
    parts.with_private = c.with_private;
    // An empty Private DICT has size 0: the seed is then 0 too.
    if (c.with_private && c.private_dict.empty()) parts.private_dict = {0x8B, 0x8B, 10};  // StdHW-like filler
    const auto font = parse_cff(view(build_cff(parts)));
    ASSERT_TRUE(font.has_value()) << font.error().display();
    EXPECT_EQ(font->initial_random_seed, c.seed);
    // The running random state starts out equal to the seed.
    EXPECT_EQ(font->random_state.get(), c.seed);
  }
  CffParts missing;
  missing.charstrings = {t2("endchar")};
  // The seed operator without an operand fails the whole font and does not fall back to the
  // default.
  missing.private_dict = {12, 19};
  EXPECT_EQ(parse_cff(view(build_cff(missing))).error(),
            FontError::invalid_argument("CFF: initialRandomSeed operand missing"));
}

TEST(CffTable, FontInfoResolvesStandardAndCustomStrings) {
  CffIndex strings;
  const ByteVec custom = {'N', 'a', 'm', 'e'};
  const ByteVec bad = {0xFF};
  // SIDs 0 to 390 are the standard strings, so SID 391 is item 0 here, 392 is the invalid item 1
  // and 393 lies past the end.
  strings.items = {Bytes(custom), Bytes(bad)};
  EXPECT_EQ(cff_string(0, strings), ".notdef");
  EXPECT_EQ(cff_string(1, strings), "space");
  EXPECT_EQ(cff_string(389, strings), "Roman");
  EXPECT_EQ(cff_string(390, strings), "Semibold");
  EXPECT_EQ(cff_string(391, strings), "Name");
  EXPECT_EQ(cff_string(392, strings), std::nullopt);  // not UTF-8
  EXPECT_EQ(cff_string(393, strings), std::nullopt);
  EXPECT_EQ(cff_string(0xFFFF, strings), std::nullopt);
  // StandardEncoding: A is SID 34, acute (194) SID 125, germandbls (251) 149.
  EXPECT_EQ(standard_encoding_sid('A'), 34);
  EXPECT_EQ(standard_encoding_sid(194), 125);
  EXPECT_EQ(standard_encoding_sid(251), 149);
  // Code 176 has no glyph in StandardEncoding and maps to SID 0, .notdef.
  EXPECT_EQ(standard_encoding_sid(176), 0);
}

TEST(CffTable, CidCharsetFormats) {
  const ByteVec ros = [] {
    // The ROS operator, 12 30, is what makes the font CID-keyed. Its operands are 1, 2 and 0, and
    // SIDs 1 and 2 resolve to the "space" and "exclam" checked below.
    ByteVec d = {0x8C, 0x8D, 0x8B, 12, 30};  // registry SID 1, ordering 2
    return d;
  }();
  struct Case {
    ByteVec charset;  // at the end of the table
    std::size_t glyphs;
    std::vector<std::uint16_t> cids;
    std::optional<FontError> error;
  };
  // The first byte is the format. Glyph 0 has CID 0 without being stored, so three glyphs need two
  // entries. Format 1 stores a first CID and a one-byte count of those that follow: 7 and 2 give
  // 7, 8, 9. Format 2 widens that count to two bytes. In {1, 0, 7, 0} the range covers one glyph,
  // and the next range is missing. A range starting at 0xFFFF with five more would leave the
  // 16-bit CIDs.
  const Case cases[] = {
      {{0, 0, 5, 0, 9}, 3, {0, 5, 9}, {}},
      {{1, 0, 7, 2}, 4, {0, 7, 8, 9}, {}},
      {{2, 0, 7, 0, 0, 1, 0, 0, 0}, 3, {0, 7, 256}, {}},
      {{0, 0, 5}, 3, {}, FontError::invalid_font_table("CFF: charset format 0 CID overflow")},
      {{1, 0, 7}, 3, {}, FontError::unknown_file_format("CFF: charset format 1 range overflow")},
      {{1, 0, 7, 0}, 3, {}, FontError::invalid_font_table("CFF: charset format 1 first CID overflow")},
      {{2, 0, 7, 0}, 3, {}, FontError::invalid_font_table("CFF: charset format 2 range overflow")},
      {{1, 0xFF, 0xFF, 5}, 3, {}, FontError::invalid_font_table("CFF: charset CID range overflow")},
      {{3}, 3, {}, FontError::invalid_file_format("CFF: unsupported charset format")},
  };
  for (const Case& c : cases) {
    CffParts parts;
    parts.charstrings.assign(c.glyphs, t2("endchar"));
    parts.with_private = false;
    // The charset offset is the table size before the charset is appended:
    // build once to learn it (the offsets have a fixed size).
    parts.top_dict = ros;
    testing::append(parts.top_dict, dict_int(0));
    parts.top_dict.push_back(15);
    ByteVec table = build_cff(parts);
    parts.top_dict = ros;
    testing::append(parts.top_dict, dict_int(static_cast<std::int32_t>(table.size())));
    parts.top_dict.push_back(15);
    table = build_cff(parts);
    testing::append(table, c.charset);
    const auto font = parse_cff(view(table));
    if (c.error) {
      ASSERT_FALSE(font.has_value());
      EXPECT_EQ(font.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(font.has_value()) << font.error().display();
    ASSERT_TRUE(font->cid.has_value());
    EXPECT_EQ(font->cid->cids, c.cids);
    EXPECT_EQ(font->cid->registry, "space");
    EXPECT_EQ(font->cid->ordering, "exclam");
  }
}

TEST(CffTable, CidCharsetNeededOnlyForSeveralGlyphs) {
  // A charset of -1 stands for no charset operator. One glyph needs none, as glyph 0 has CID 0
  // anyway; with two, neither a missing charset nor predefined charset 1 can supply the second
  // CID. The offset 100000 lies beyond the end of the small table.
  for (const auto& [glyphs, charset, error] :
       {std::tuple{std::size_t{1}, -1, std::optional<FontError>{}},
        std::tuple{std::size_t{2}, -1, std::optional(FontError::invalid_file_format("CFF: CID charset missing"))},
        std::tuple{std::size_t{2}, 1,
                   std::optional(FontError::invalid_file_format("CFF: predefined charset cannot supply CID mapping"))},
        std::tuple{std::size_t{2}, 100000, std::optional(FontError::invalid_font_table("CFF: charset format missing"))}}) {
    CffParts parts;
    parts.charstrings.assign(glyphs, t2("endchar"));
    parts.with_private = false;
    parts.top_dict = {0x8C, 0x8D, 0x8B, 12, 30};
    if (charset >= 0) {
      testing::append(parts.top_dict, dict_int(charset));
      parts.top_dict.push_back(15);
    }
    const auto font = parse_cff(view(build_cff(parts)));
    if (error) {
      EXPECT_EQ(font.error(), *error);
    } else {
      ASSERT_TRUE(font.has_value());
      EXPECT_EQ(font->cid->cids, (std::vector<std::uint16_t>{0}));
    }
  }
}

TEST(Cff2Table, HeaderFaults) {
  struct Case {
    ByteVec bytes;
    FontError error;
  };
  // The header is the major and minor version, the header size and a two-byte Top DICT length, so
  // four bytes are too few. The fourth row claims a 9-byte Top DICT with one byte left. The last
  // has an empty Top DICT and an empty global subroutine INDEX, and gets as far as the CharStrings
  // check.
  const Case cases[] = {
      {{2, 0, 5, 0}, FontError::invalid_font_table("CFF2: header too short")},
      {{1, 0, 5, 0, 0}, FontError::unknown_file_format("CFF2: unsupported major version")},
      {{2, 0, 4, 0, 0}, FontError::unknown_file_format("CFF2: invalid header size")},
      {{2, 0, 5, 0, 9, 0}, FontError::unknown_file_format("CFF2: Top DICT truncated")},
      {{2, 0, 5, 0, 0, 0, 0, 0, 0}, FontError::invalid_font_table("CFF2: missing CharStrings offset")},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_cff2(view(c.bytes)).error(), c.error);
}

TEST(Cff2Table, GlobalSubrFaultsAreUnknownFormatCharStringFaultsAreNot) {
  testing::Cff2Parts parts;
  parts.charstrings = {t2("0 0 rmoveto")};
  parts.global_subrs = {t2("return")};
  const ByteVec good = build_cff2(parts);
  ASSERT_TRUE(parse_cff2(view(good)).has_value());
  // The global subroutine INDEX starts right after the 5-byte header and the
  // Top DICT; its first offset lies 5 bytes in: set it above the second.
  const std::size_t gsubr_at = 5 + good[4];
  ByteVec bad = good;
  // After the four-byte count and the offSize, the first four-byte offset has its low byte at 5 +
  // 3. Raising it from 1 to 9 puts it above the end offset of the one-byte subroutine.
  bad[gsubr_at + 5 + 3] = 9;
  EXPECT_EQ(parse_cff2(view(bad)).error(), FontError::unknown_file_format("CFF2: INDEX offsets out of order"));
  // The CharStrings INDEX follows it.
  const std::size_t charstrings_at = gsubr_at + testing::cff_index(parts.global_subrs, true).size();
  // Starts again from the good table so that the earlier damage cannot be the fault reported.
  bad = good;
  bad[charstrings_at + 5 + 3] = 9;
  EXPECT_EQ(parse_cff2(view(bad)).error(), FontError::invalid_font_table("CFF2: INDEX offsets out of order"));
}

}  // namespace
}  // namespace mavrel::fontengine
