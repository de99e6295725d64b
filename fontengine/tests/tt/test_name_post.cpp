/*
 * Checks how the name and post tables are read, and which strings are picked from them for display
 * and PostScript use. For parsing tests, small builders turn records into table bytes that go
 * through parse_name or parse_post. Tests of choice skip the parser and hand NameRecord lists
 * straight to the lookup functions, so record order and ids are under direct control.
 * Instance-name tests pair such a list with an fvar table made by two_axes, because a name may
 * come from a record or be composed from axis values.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fontengine/tt/name.hpp"
#include "fontengine/tt/post.hpp"
#include "sfnt_builder.hpp"

namespace mavrel::fontengine {
namespace {

using testing::ByteWriter;

// One name record before serialization. The string is kept as raw bytes, so a test can store text
// that is malformed for its platform, such as UTF-16 with an odd length.
struct Rec {
  std::uint16_t platform, encoding, language, name_id;
  std::vector<std::uint8_t> bytes;
};

// Writes each code unit high byte first, as the table stores them. A character outside the BMP
// stays a surrogate pair and takes four bytes.
std::vector<std::uint8_t> utf16(const std::u16string& s) {
  std::vector<std::uint8_t> out;
  for (char16_t c : s) {
    out.push_back(static_cast<std::uint8_t>(c >> 8));
    out.push_back(static_cast<std::uint8_t>(c));
  }
  return out;
}

std::vector<std::uint8_t> ascii(const std::string& s) { return {s.begin(), s.end()}; }

// A name table of `recs` (format 0), or of format 1 with language tags.
std::vector<std::uint8_t> name_table(const std::vector<Rec>& recs, const std::vector<std::string>* tags = nullptr) {
  ByteWriter w;
  const std::uint32_t n = static_cast<std::uint32_t>(recs.size());
  const std::uint32_t t = tags ? static_cast<std::uint32_t>(tags->size()) : 0;
  // String storage starts after a 6-byte header, 12 bytes per record and, in format 1, a 2-byte
  // tag count with 4 bytes per tag. Three records with one tag give 6 + 36 + 2 + 4 = 48.
  const std::uint32_t storage = 6 + 12 * n + (tags ? 2 + 4 * t : 0);
  w.u16(tags ? 1 : 0).u16(n).u16(storage);
  std::vector<std::uint8_t> strings;
  // The current size of `strings` is the record's offset, so it must be written before the
  // record's own bytes are appended.
  for (const Rec& r : recs) {
    w.u16(r.platform).u16(r.encoding).u16(r.language).u16(r.name_id).u16(static_cast<std::uint32_t>(r.bytes.size()))
        .u16(static_cast<std::uint32_t>(strings.size()));
    strings.insert(strings.end(), r.bytes.begin(), r.bytes.end());
  }
  // Tag records follow the name records, and their text goes into the same storage area, so their
  // offsets continue where the record strings end.
  if (tags) {
    w.u16(t);
    for (const std::string& tag : *tags) {
      const auto b = utf16(std::u16string(tag.begin(), tag.end()));
      w.u16(static_cast<std::uint32_t>(b.size())).u16(static_cast<std::uint32_t>(strings.size()));
      strings.insert(strings.end(), b.begin(), b.end());
    }
  }
  w.bytes(strings);
  return w.b;
}

// Windows records hold UTF-16BE and default to US English (0x409); Macintosh records hold one byte
// per character.
Rec win(std::uint16_t id, const std::u16string& s, std::uint16_t lang = 0x409) { return {3, 1, lang, id, utf16(s)}; }
Rec mac(std::uint16_t id, const std::string& s, std::uint16_t lang = 0) { return {1, 0, lang, id, ascii(s)}; }

TEST(NameTable, HeaderFailuresAndDefaults) {
  auto t = parse_name(ByteWriter().u16(0).u16(0).u16(6).b);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->family, "Unknown");
  EXPECT_EQ(t->style, "Regular");
  EXPECT_TRUE(t->name_records.empty());
  EXPECT_FALSE(t->postscript_name.has_value());
  // Each table stops just short of what it promises: 5 bytes of a 6-byte header; 17 bytes where
  // one record needs 6 + 12 = 18; format 1 ending before its tag count; one 4-byte tag record of
  // which 2 bytes are present.
  const std::pair<std::vector<std::uint8_t>, const char*> cases[] = {
      {{0, 0, 0, 1, 0}, "name table too short (need 6 bytes)"},
      {ByteWriter().u16(0).u16(1).u16(18).zeros(11).b, "name table: records overflow data"},
      {ByteWriter().u16(1).u16(0).u16(8).b, "name table: language-tag count missing"},
      {ByteWriter().u16(1).u16(0).u16(8).u16(1).u16(2).b, "name table: language-tag records overflow data"},
  };
  for (const auto& [bytes, message] : cases) EXPECT_EQ(parse_name(bytes).error(), FontError::invalid_truetype_font(message));
}

TEST(NameTable, RecordsKeptAndDropped) {
  auto bytes = name_table({win(1, u"Fam"), win(2, u"Sty"), win(4, u""), {3, 1, 0x8001, 5, utf16(u"v")}});
  // Point record 1's string into the record array (offset below the header end).
  ByteWriter w;
  w.b = bytes;
  // The four records end at 6 + 4 * 12 = 54, while the strings now resolve to bytes 6 to 20,
  // inside the record array. The parse still succeeds and simply keeps no records.
  w.put_u16(4, 6);  // storage offset 6: every string lies in the header
  auto t = parse_name(w.b);
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->name_records.empty());
  t = parse_name(bytes);
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->name_records.size(), 3u);  // the empty one is dropped
  EXPECT_EQ(t->name_records[2].language_id, 0x8001);  // format 0 keeps high language ids
  EXPECT_EQ(t->family, "Fam");
  EXPECT_EQ(t->style, "Sty");
  const std::vector<std::string> one_tag{"en"};
  // In format 1 a language id from 0x8000 up indexes the tag list: 0x8000 is tag 0, present here,
  // so ids 1 and 6 survive.
  t = parse_name(name_table({win(1, u"Fam"), {3, 1, 0x8001, 5, utf16(u"v")}, {3, 1, 0x8000, 6, utf16(u"w")}}, &one_tag));
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->name_records.size(), 2u);  // 0x8001 names tag 1, which does not exist
  EXPECT_EQ(t->name_records[1].name_id, 6);
  ASSERT_EQ(t->language_tags.size(), 1u);
  EXPECT_EQ(t->language_tags[0], utf16(u"en"));
  EXPECT_EQ(t->format, 1);
}

TEST(NameTable, DisplayStringsAndChoices) {
  EXPECT_EQ(utf16be_to_ascii(utf16(u"ABC\u00e9")), "ABC?");
  EXPECT_EQ(utf16be_to_ascii(utf16(u"AB\0CD")), "AB");
  // Conversion works per UTF-16 unit, so one emoji, a surrogate pair, becomes two question marks.
  EXPECT_EQ(utf16be_to_ascii(utf16(u"\U0001F600")), "??");
  // The Turkish Windows record comes first, yet the Macintosh one wins: a Windows record in
  // another language ranks below it. Byte 0x8E is outside ASCII and becomes a question mark.
  const std::vector<NameRecord> turkish_and_mac = {{utf16(u"Tr"), 3, 1, 0x41F, 1}, {ascii("Mac\x8E"), 1, 0, 0, 1}};
  EXPECT_EQ(lookup_name_string(turkish_and_mac, 1), "Mac?");
  std::vector<NameRecord> with_english = turkish_and_mac;
  // 0x809 is British English, so the preference for English is not tied to 0x409. It beats both
  // earlier records although it comes last.
  with_english.push_back({utf16(u"En"), 3, 1, 0x809, 1});
  EXPECT_EQ(lookup_name_string(with_english, 1), "En");
  const std::vector<NameRecord> windows_only = {{utf16(u"First"), 3, 1, 0x41F, 1}, {utf16(u"Second"), 3, 1, 0x407, 1}};
  EXPECT_EQ(lookup_name_string(windows_only, 1), "First");
  const std::vector<NameRecord> unicode_only = {{utf16(u"Uni"), 0, 3, 0, 1}};
  EXPECT_EQ(lookup_name_string(unicode_only, 1), "Uni");
  EXPECT_EQ(lookup_name_string(unicode_only, 2), std::nullopt);
  const std::vector<NameRecord> mac_languages = {{ascii("Roman"), 1, 0, 5, 1}, {ascii("Other"), 1, 3, 5, 1}};
  EXPECT_EQ(lookup_name_string(mac_languages, 1), "Roman");

  // Passing true skips id 21 and takes id 16, while false lets 21 win. The style lookup finds id
  // 17 in the same way.
  const std::vector<NameRecord> wws = {{utf16(u"A"), 3, 1, 0x409, 21}, {utf16(u"B"), 3, 1, 0x409, 16},
                                       {utf16(u"C"), 3, 1, 0x409, 1}, {utf16(u"S"), 3, 1, 0x409, 17}};
  EXPECT_EQ(preferred_family_name(wws, false), "A");
  EXPECT_EQ(preferred_family_name(wws, true), "B");
  EXPECT_EQ(preferred_style_name(wws, true), "S");
  EXPECT_EQ(preferred_style_name({}, true), std::nullopt);
}

TEST(NameTable, PostScriptName) {
  // The Windows record wins over the Macintosh one, and the space and parentheses are dropped from
  // it.
  auto t = parse_name(name_table({win(6, u"My Font(1)"), mac(6, "MacName")}));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->postscript_name, "MyFont1");
  // An odd-length Windows record is passed over for the Macintosh one.
  Rec odd = win(6, u"Win");
  odd.bytes.pop_back();
  t = parse_name(name_table({odd, mac(6, "Mac Name")}));
  EXPECT_EQ(t->postscript_name, "MacName");
  // With no usable character left, the result is no name at all rather than an empty string.
  t = parse_name(name_table({win(6, u"\u00e9\u00e9")}));
  EXPECT_FALSE(t->postscript_name.has_value());
}

TEST(NameTable, ValueTexts) {
  // Values are 16.16 fixed point, printed without a leading zero and with no more decimals than
  // needed. 0x4CCD is 19661 / 65536, about 0.300003, and prints as .3; the smallest step, 1 /
  // 65536, is about 0.000015 and prints as .00002.
  const std::pair<std::int32_t, const char*> cases[] = {
      {0, "0"},           {0x8000, ".5"},     {-0x8000, "-.5"},   {-0x14000, "-1.25"},
      {400 << 16, "400"}, {0x4CCD, ".3"},     {0x199A, ".1"},     {0x10000, "1"},
      {1, ".00002"},      {0x7FFFFFFF, "32767.99998"}, {static_cast<std::int32_t>(0x80000000), "-32768"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(fixed_value_text(v), text) << v;
}

FvarTable two_axes(std::vector<FvarInstance> instances) {
  FvarTable f;
  f.axes = {{make_tag("wght"), 100 << 16, 400 << 16, 900 << 16, 0, 256},
            {make_tag("wdth"), -(2 << 16), 0, 2 << 16, 0, 257}};
  f.axis_count = 2;
  f.instances = std::move(instances);
  // Counted from the member, since the parameter has already been moved from.
  f.instance_count = static_cast<std::uint16_t>(f.instances.size());
  return f;
}

TEST(NameTable, NamedInstancePostScriptNames) {
  const std::vector<NameRecord> records = {{utf16(u"Fam Ily"), 3, 1, 0x409, 16},
                                           {utf16(u"Light Cond"), 3, 1, 0x409, 300},
                                           {utf16(u"Custom-PS"), 3, 1, 0x409, 301}};
  // Id 999 has no record, so instances 1 and 2 are named from their coordinates, leaving out an
  // axis at its default: instance 2 has wght 400 and yields just _1wdth. Instance 3 finds its
  // style under id 300. Instance 4 carries its own PostScript name, id 301, which wins over the
  // style name. Instance numbers start at 1, so 0 and 5 have no answer.
  const FvarTable fvar = two_axes({{{0x8000, -0x14000}, false, 0, 999},
                                   {{400 << 16, 0x10000}, false, 0, 999},
                                   {{400 << 16, 0}, false, 0, 300},
                                   {{0, 0}, true, 301, 300}});
  EXPECT_EQ(named_instance_postscript_name(records, &fvar, 1), "FamIly_.5wght_-1.25wdth");
  EXPECT_EQ(named_instance_postscript_name(records, &fvar, 2), "FamIly_1wdth");
  EXPECT_EQ(named_instance_postscript_name(records, &fvar, 3), "FamIly-LightCond");
  EXPECT_EQ(named_instance_postscript_name(records, &fvar, 4), "Custom-PS");
  EXPECT_EQ(named_instance_postscript_name(records, &fvar, 0), std::nullopt);
  EXPECT_EQ(named_instance_postscript_name(records, &fvar, 5), std::nullopt);
  EXPECT_EQ(named_instance_postscript_name(records, nullptr, 1), std::nullopt);
  EXPECT_EQ(named_instance_postscript_name({}, &fvar, 1), std::nullopt);
  const FvarTable at400 = two_axes({{{401 << 16, 0}, false, 0, 999}});
  EXPECT_EQ(named_instance_postscript_name(records, &at400, 1), "FamIly_401wght");
}

TEST(NameTable, LongNamesAreShortened) {
  const std::u16string letters(100, u'x');
  // Prefix and style join to 100 + 1 + 40 = 141 characters, over the limit of 127. The short form
  // keeps 91 letters of the prefix, then a hyphen, 32 uppercase hex digits and three dots: 91 + 1
  // + 32 + 3 = 127.
  const std::vector<NameRecord> records = {{utf16(letters), 3, 1, 0x409, 25},
                                           {utf16(std::u16string(40, u'y')), 3, 1, 0x409, 300}};
  FvarTable fvar = two_axes({{{0x8000, -0x14000}, false, 0, 300}});
  const auto name = named_instance_postscript_name(records, &fvar, 1);
  ASSERT_TRUE(name.has_value());
  ASSERT_EQ(name->size(), 127u);
  EXPECT_EQ(name->substr(0, 92), std::string(91, 'x') + "-");
  EXPECT_EQ(name->substr(124), "...");
  for (char c : name->substr(92, 32)) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) && !std::islower(c));
  // The boundary: 126 characters pass unchanged, while 127 are already replaced by the hashed
  // form.
  EXPECT_EQ(shorten_postscript_name("p", std::string(126, 'a')), std::string(126, 'a'));
  EXPECT_EQ(shorten_postscript_name("p", std::string(127, 'a')).size(), 1u + 1 + 32 + 3);
}

TEST(NameTable, Murmur3Vectors) {
  EXPECT_EQ(murmur3_x86_128({}, 0), (std::array<std::uint32_t, 4>{0, 0, 0, 0}));
  // Different seeds and lengths over every tail size give different words.
  std::set<std::array<std::uint32_t, 4>> seen;
  std::vector<std::uint8_t> data;
  // The hash takes 16-byte blocks, so lengths 0 to 39 meet each tail size from 0 to 15 at least
  // twice. Hashing before the push makes the first input empty; a set of 40 means no two results
  // were equal.
  for (int n = 0; n < 40; ++n) {
    seen.insert(murmur3_x86_128(data, 123456789));
    data.push_back(static_cast<std::uint8_t>(n * 7));
  }
  EXPECT_EQ(seen.size(), 40u);
}

// The header is 32 bytes long, so a glyph count appended to it lies at 32 and the per-glyph data
// starts at 34.
std::vector<std::uint8_t> post_header(std::uint32_t version) {
  return ByteWriter().u32(version).u32(0).i16(-75).i16(50).u32(1).zeros(16).b;
}

TEST(PostTable, Version2Names) {
  ByteWriter w;
  // Indices from 258 up point into the strings that follow, so 258 is the first and 260 the third;
  // 0 and 36 refer to the standard Macintosh names. The byte 0xFF is not valid UTF-8 and is read
  // as U+FFFD.
  w.bytes(post_header(0x00020000)).u16(4).u16(0).u16(258).u16(260).u16(36);
  w.u8(3).bytes(ascii("one")).u8(3).bytes(ascii("tw\xFF")).u8(5).bytes(ascii("three"));
  auto p = parse_post(w.b);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->version, 0x00020000u);
  EXPECT_EQ(p->underline_position, -75);
  EXPECT_EQ(p->underline_thickness, 50);
  EXPECT_EQ(p->is_fixed_pitch, 1u);
  EXPECT_EQ(p->glyph_name_indices, (std::vector<std::uint16_t>{0, 258, 260, 36}));
  EXPECT_EQ(p->glyph_names, (std::vector<std::string>{"one", "tw\xEF\xBF\xBD", "three"}));
  // The table ends after the second name's length byte.
  std::vector<std::uint8_t> cut(w.b.begin(), w.b.begin() + 34 + 8 + 4 + 1);
  p = parse_post(cut);
  EXPECT_EQ(p->glyph_names, (std::vector<std::string>{"one", "", ".notdef"}));
  // An index array past the table: no lists.
  ByteWriter big;
  big.bytes(post_header(0x00020000)).u16(40).u16(0);
  EXPECT_TRUE(parse_post(big.b)->glyph_name_indices.empty());
  EXPECT_FALSE(parse_post(std::vector<std::uint8_t>(15, 0)).has_value());
}

TEST(PostTable, Version25Offsets) {
  ByteWriter w;
  // Each byte is a signed offset added to the glyph's own number: glyph 2 gives 2 + 2 = 4 and
  // glyph 4 gives 4 + 5 = 9. Glyph 3 with 0xFB (-5) would give -2 and falls back to 0.
  w.bytes(post_header(0x00025000)).u16(5).u8(0).u8(1).u8(2).u8(0xFB).u8(0x05);
  auto p = parse_post(w.b);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->glyph_name_indices, (std::vector<std::uint16_t>{0, 2, 4, 0, 9}));
  EXPECT_TRUE(p->glyph_names.empty());
  ByteWriter w3;
  w3.bytes(post_header(0x00025000)).u16(4).u8(0).u8(0).u8(0).u8(0x05);
  EXPECT_EQ(parse_post(w3.b)->glyph_name_indices[3], 8);
  EXPECT_TRUE(parse_post(post_header(0x00030000))->glyph_name_indices.empty());
}

}  // namespace
}  // namespace mavrel::fontengine
