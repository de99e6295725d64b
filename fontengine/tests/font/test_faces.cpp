// Non-SFNT faces: the bitmap and scalable face builders, Windows FNT, the
// Type 1 family's faces, and format detection.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "font_files.hpp"
#include "fontengine/font/builders.hpp"
#include "fontengine/font/detect.hpp"
#include "fontengine/font/fnt.hpp"
#include "fontengine/tt/cmap.hpp"
#include "bitmap_builder.hpp"
#include "postscript_support.hpp"

namespace mavrel::fontengine {
namespace {

using namespace testing;

// The builder tests both pass this value in and compare the finished face's format with it, so two
// calls must give equal values.
FontFormat bdf_format() { return FontFormat{FontFormat::Kind::Bdf, 0, {}}; }

TEST(BitmapFaceBuilder, CharacterMapAndTables) {
  BitmapFontDescription d;
  d.family_name = "Fam";
  // Each pair is a character code and its glyph. The list is out of order, holds 65 twice and
  // sends 10 to glyph 0, so one input tests sorting, duplicates and dropped entries. Only 65 to 2
  // and 66 to 1 remain.
  d.codes = {{65, 2}, {65, 3}, {10, 0}, {66, 1}};
  d.cell_width = 0;
  d.cell_height = 10;
  d.cell_x_offset = -1;
  d.cell_y_offset = -2;
  d.pixel_size = 9;
  d.glyph_count = 3;
  d.complete_glyph_count = 0;
  d.unicode = true;
  d.properties = {FontProperty{"A", std::int32_t{1}, std::nullopt}};
  const ByteVec file = {1, 2, 3};
  const auto face = build_bitmap_face(Bytes(file), 0, 12.0f, d, bdf_format());
  ASSERT_TRUE(face.has_value()) << face.error().display();
  const ParsedTables& t = *face->parsed_tables;
  // Short lists keep the earlier of equal codes; glyph 0 entries are dropped.
  ASSERT_EQ(t.cmap->format12.size(), 1u);
  EXPECT_EQ(t.cmap->format12[0].start_codes, (std::vector<std::uint32_t>{65, 66}));
  EXPECT_EQ(t.cmap->format12[0].start_glyph_ids, (std::vector<std::uint32_t>{2, 1}));
  EXPECT_EQ(t.cmap->records.at(0), (CmapRecord{2, 0, 0, 3, 1, 0}));
  EXPECT_EQ(cmap_lookup(t.cmap, 65), 2u);
  // A zero cell width: advances of 1 and a one-pixel-wide first size.
  EXPECT_EQ(glyph_advance(t.hmtx, 0), 1);
  EXPECT_EQ(glyph_lsb(t.hmtx, 0), -1);
  EXPECT_EQ(t.hhea.advance_width_max, 1);
  EXPECT_EQ(face->size_metrics.x_ppem, 1);
  EXPECT_EQ(face->size_metrics.y_ppem, 10);
  EXPECT_EQ(t.units_per_em, 10);
  // The box runs from the cell offset to the offset plus the cell size: -1 + 1 = 0 across, with
  // the zero width taken as one, and -2 + 10 = 8 upwards. The ascender and descender below are the
  // same 8 and -2.
  EXPECT_EQ(std::make_tuple(t.x_min, t.y_min, t.x_max, t.y_max), std::make_tuple(-1, -2, 0, 8));
  EXPECT_EQ(t.hhea.ascender, 8);
  EXPECT_EQ(t.hhea.descender, -2);
  // The pixel size is 9 and the cell height 10, so this value shows that the pixel size is what
  // counts here.
  EXPECT_EQ(t.lowest_rec_ppem, 9);  // no complete glyph
  // The description counts 3 glyphs and the face has one more.
  EXPECT_EQ(t.maxp.num_glyphs, 4);
  EXPECT_EQ(t.font_bytes, file);
  EXPECT_EQ(face->family_name, "Fam");
  EXPECT_EQ(face->style_name, "Regular");
  EXPECT_EQ(face->font_properties, d.properties);
  EXPECT_EQ(face->format, bdf_format());
  EXPECT_EQ(face->size, 12.0f);
  // Glyph count -1 (65535 glyphs): 65535; a face index other than 0 fails.
  d.glyph_count = -1;
  // As an unsigned 16-bit number -1 is 65535. Adding one glyph, as 3 became 4 above, would wrap
  // the count to 0, so the expected total stays at the top of the range.
  EXPECT_EQ(build_bitmap_face(Bytes(file), 0, 12.0f, d, bdf_format())->parsed_tables->maxp.num_glyphs, 65535);
  EXPECT_EQ(build_bitmap_face(Bytes(file), 2, 12.0f, d, bdf_format()).error(),
            FontError::invalid_truetype_font("face index 2 out of range for 1 face(s)"));
}

TEST(BitmapFaceBuilder, LongCodeListsAreSortedToo) {
  BitmapFontDescription d;
  // The codes run down from 120 to 3 while the glyphs run from 40 to 1, so the list arrives in
  // exactly reverse order. Neighbouring codes are three apart and no glyph is 0, so nothing may be
  // merged or dropped and all 40 entries must come out.
  for (std::uint32_t c = 40; c > 0; --c) d.codes.emplace_back(c * 3, static_cast<std::uint16_t>(c));
  d.cell_width = d.cell_height = 8;
  const auto face = build_bitmap_face({}, 0, 12.0f, d, bdf_format());
  const auto& codes = face->parsed_tables->cmap->format12[0].start_codes;
  ASSERT_EQ(codes.size(), 40u);
  EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end()));
  EXPECT_EQ(face->parsed_tables->cmap->records[0].platform_id, 0);  // not Unicode
}

TEST(ScalableFaceBuilder, StyleAndLineGap) {
  // The first four fields are put into the font info and the last two are the results expected
  // from them. In mac_style, 1 stands for bold and 2 for italic, so a bold italic face has 3.
  struct Case {
    const char* weight;
    std::int16_t italic;
    std::int32_t y_min, y_max;
    std::uint16_t mac_style;
    std::int16_t line_gap;
  };
  // The line gap is 1200 less the height of the bounding box: 1200 - (1000 + 100) = 100 in the
  // first row and 1200 - (1000 + 300) = -100 in the third, so it may be negative. "Bold" and
  // "bold" differ only in case, and only the first sets the bold bit. "Black" counts as bold too.
  const Case cases[] = {{"Bold", -12, -100, 1000, 3, 100},
                        {"bold", -12, -100, 1000, 2, 100},
                        {"Black", 0, -300, 1000, 1, -100},
                        {"Regular", 0, 0, 1200, 0, 0}};
  for (const Case& c : cases) {
    Type1FontInfo info;
    info.weight = c.weight;
    info.family_name = "F";
    info.font_name = "F-B";
    info.italic_angle = c.italic;
    info.font_bbox = {-50, c.y_min, 900, c.y_max};
    // The last two arguments lie beyond either end of the unsigned 16-bit range. The results
    // expected below are the ends themselves, 65535 for 70000 and 0 for -5, where a plain cast
    // would wrap 70000 to 4464.
    const auto t = build_scalable_tables({}, 10.0f, info, 300, 1000, 70000, -5);
    EXPECT_EQ(t->mac_style, c.mac_style) << c.weight;
    EXPECT_EQ(t->hhea.line_gap, c.line_gap) << c.weight;
    // Glyph 299 is the last of the 300, so the advance has to hold up to the end of the glyph
    // range.
    EXPECT_EQ(glyph_advance(t->hmtx, 299), 65535);
    EXPECT_EQ(t->hhea.advance_width_max, 0);
    EXPECT_EQ(t->maxp.num_glyphs, 300);
    EXPECT_EQ(t->names->postscript_name, "F-B");
    EXPECT_EQ(t->names->style, c.weight);
    // The tables must hand out the very object the builder returned: comparing the pointers would
    // fail for an equal copy.
    EXPECT_EQ(t->shared_self(), t);
  }
}

TEST(WindowsFnt, OpensAsABitmapOnlyFace) {
  const ByteVec v2 = fnt_file(0x0200, 130, 130);
  const auto face = load_windows_fnt(Bytes(v2), 0, 12.0f);
  ASSERT_TRUE(face.has_value()) << face.error().display();
  EXPECT_EQ(face->family_name, "Sys");  // up to the first zero byte
  EXPECT_EQ(face->style_name, "Regular");
  EXPECT_EQ(face->italic, 1);
  EXPECT_EQ(face->format.kind, FontFormat::Kind::WindowsFnt);
  ASSERT_TRUE(face->format.fnt.has_value());
  EXPECT_EQ(face->format.fnt->first_char, 32);
  EXPECT_EQ(face->format.fnt->flags, 0u);  // a version 2 header has no version 3 fields
  const ParsedTables& t = *face->parsed_tables;
  EXPECT_EQ(t.maxp.num_glyphs, 95);
  // The em of 16 is the 12 units above the baseline plus the 4 below it. Here y_ppem is 12 and
  // differs from the em, while in the BitmapFaceBuilder test both are 10.
  EXPECT_EQ(t.units_per_em, 16);
  EXPECT_EQ(glyph_advance(t.hmtx, 0), 9);
  EXPECT_EQ(t.hhea.ascender, 12);
  EXPECT_EQ(t.hhea.descender, -4);
  EXPECT_EQ(t.hhea.line_gap, 2);
  // The italic flag of the header shows up twice, in the face's italic field and as the value 2 in
  // mac_style.
  EXPECT_EQ(t.mac_style, 2);
  EXPECT_EQ(face->size_metrics.y_ppem, 12);
  EXPECT_TRUE(looks_like_windows_fnt(Bytes(v2)));
  ByteVec v3 = fnt_file(0x0300, 160, 160);
  // The version 2 header is 118 bytes long, so offset 118 is the first byte that only version 3
  // defines. It is the low byte of the little-endian flags, which is why the whole field reads as
  // 0x5A.
  v3[118] = 0x5A;
  EXPECT_EQ(load_windows_fnt(Bytes(v3), 0, 12.0f)->format.fnt->flags, 0x5Au);
}

TEST(WindowsFnt, HeaderFaults) {
  struct Case {
    ByteVec file;
    std::uint64_t index;
    FontError error;
  };
  ByteVec vector_font = fnt_file(0x0200, 130, 130);
  // This sets the lowest bit of the font type field, which marks a vector font.
  vector_font[66] = 1;
  ByteVec no_name = fnt_file(0x0200, 130, 130);
  // Offset 105 is the low byte of the face name's file offset, and 200 points past the end of a
  // 130-byte file.
  no_name[105] = 200;
  ByteVec chars = fnt_file(0x0200, 130, 130);
  // Offset 96 holds the last character. With 32 as the first one, as the test above reads it, 31
  // would make the character range empty.
  chars[96] = 31;
  ByteVec height = fnt_file(0x0200, 130, 130);
  // Offset 88 is the low byte of the pixel height. A height of zero is refused as bad metadata,
  // not passed on to the face builder.
  height[88] = 0;
  // The 117 zero bytes are one short of a version 2 header. Their version field is unsupported as
  // well, so the expected message shows that the length is tested before the version. The 120-byte
  // version 3 file has room for the version 2 header but not for the longer version 3 one.
  const Case cases[] = {
      {fnt_file(0x0200, 130, 130), 1, FontError::invalid_truetype_font("face index 1 out of range for 1 face(s)")},
      {ByteVec(117, 0), 0, FontError::invalid_truetype_font("Windows FNT header too short")},
      {fnt_file(0x0100, 130, 130), 0, FontError::unknown_file_format("unsupported Windows FNT version")},
      {fnt_file(0x0300, 120, 120), 0, FontError::invalid_truetype_font("Windows FNT v3 header too short")},
      {fnt_file(0x0200, 130, 200), 0, FontError::unknown_file_format("invalid Windows FNT file size")},
      {fnt_file(0x0300, 150, 140), 0, FontError::unknown_file_format("invalid Windows FNT file size")},
      {vector_font, 0, FontError::unknown_file_format("Windows FNT vector fonts are unsupported")},
      {no_name, 0, FontError::invalid_truetype_font("invalid Windows FNT face metadata")},
      {chars, 0, FontError::invalid_truetype_font("invalid Windows FNT face metadata")},
      {height, 0, FontError::invalid_truetype_font("invalid Windows FNT face metadata")},
  };
  for (const Case& c : cases) EXPECT_EQ(load_windows_fnt(Bytes(c.file), c.index, 12.0f).error(), c.error);
  ByteVec name117 = fnt_file(0x0200, 130, 130);
  // The name offset 117 lies within the file but still inside the 118-byte header, so the
  // plausibility test must look at more than the end of the file.
  name117[105] = 117;
  EXPECT_FALSE(looks_like_windows_fnt(Bytes(name117)));
}

TEST(Type1Faces, NimbusSansRegular) {
  const auto file = testing::made_font("NimbusSans-Regular.pfb");
  const auto face = open_face_from_bytes(Bytes(file), 0, 10.0f);
  ASSERT_TRUE(face.has_value()) << face.error().display();
  EXPECT_EQ(face->format.kind, FontFormat::Kind::Type1);
  EXPECT_EQ(face->format.byte, 0);
  ASSERT_NE(face->type1, nullptr);
  EXPECT_EQ(face->type1->glyphs.size(), 855u);
  EXPECT_EQ(face->type1->glyphs[0].name, "A");
  // Glyph ids follow the order of the font program here, so .notdef is the last glyph and not
  // glyph 0. Code that takes glyph 0 to be the missing glyph would draw an "A" for this face.
  EXPECT_EQ(face->type1->glyphs[854].name, ".notdef");
  EXPECT_EQ(face->type1->encoding.kind, 2);  // StandardEncoding
  const ParsedTables& t = *face->parsed_tables;
  EXPECT_EQ(t.units_per_em, 1000);
  EXPECT_EQ(t.maxp.num_glyphs, 855);
  // The line gap follows the same rule as in the ScalableFaceBuilder test: 1200 - (1075 + 299) =
  // -174.
  EXPECT_EQ(std::make_tuple(t.hhea.ascender, t.hhea.descender, t.hhea.line_gap), std::make_tuple(1075, -299, -174));
  EXPECT_EQ(face->family_name, "Nimbus Sans");
  EXPECT_EQ(face->style_name, "Regular");
  EXPECT_EQ(face->italic, 0);
  EXPECT_EQ(face->size_metrics.y_ppem, 10);
  EXPECT_EQ(t.x_scale, face->size_metrics.x_scale);
  ASSERT_TRUE(face->ps_font_info.has_value());
  EXPECT_EQ(face->ps_font_info->underline_position, -151);
  // A string value ends at the first ")": the Notice "((URW)++,Copyright ...)".
  EXPECT_EQ(face->ps_font_info->notice, "(URW");
  // The monospaced font carries the fixed-pitch byte.
  const auto mono = open_face_from_bytes(Bytes(testing::made_font("NimbusMonoPS-Regular.pfb")), 0, 10.0f);
  ASSERT_TRUE(mono.has_value());
  EXPECT_EQ(mono->format.byte, 1);
}

TEST(Type1Faces, MadeFontAndCidKeyed) {
  const auto ops = open_face_from_bytes(Bytes(testing::made_font("t1ops.pfb")), 0, 10.0f);
  ASSERT_TRUE(ops.has_value()) << ops.error().display();
  EXPECT_EQ(ops->italic, 1);
  EXPECT_EQ(ops->parsed_tables->mac_style, 3);  // Bold, italic
  EXPECT_EQ(ops->style_name, "Bold");
  EXPECT_EQ(ops->format.byte, 1);
  const auto cid = open_face_from_bytes(Bytes(testing::made_font("cid-type1.ps")), 0, 10.0f);
  ASSERT_TRUE(cid.has_value()) << cid.error().display();
  EXPECT_EQ(cid->format.kind, FontFormat::Kind::CidType1);
  // A CID-keyed face fills cid_type1 and leaves type1 null, so callers can tell the two kinds
  // apart by these pointers as well as by the format.
  ASSERT_NE(cid->cid_type1, nullptr);
  EXPECT_EQ(cid->cid_type1->registry, "Adobe");
  EXPECT_EQ(cid->parsed_tables->maxp.num_glyphs, 10);
  EXPECT_EQ(cid->type1, nullptr);
  EXPECT_EQ(open_face_from_bytes(Bytes(testing::made_font("cid-type1.ps")), 1, 10.0f).error(),
            FontError::invalid_truetype_font("face index 1 out of range for 1 face(s)"));
}

TEST(Type1Faces, Type42WrapsDejaVuSans) {
  const auto face = open_face_from_bytes(Bytes(testing::made_font("DejaVuSans.t42")), 0, 12.0f);
  ASSERT_TRUE(face.has_value()) << face.error().display();
  EXPECT_EQ(face->format.kind, FontFormat::Kind::Type42);
  EXPECT_EQ(face->parsed_tables->maxp.num_glyphs, 6253);
  // The character map comes from the TrueType font embedded in the Type 42 text, while the family
  // name checked below comes from the PostScript part.
  EXPECT_EQ(cmap_lookup(face->parsed_tables->cmap, 0x41), 36u);
  ASSERT_TRUE(face->ps_font_info.has_value());
  EXPECT_EQ(face->ps_font_info->family_name, "DejaVu Sans");
  // Embedded bytes that SFNT assembly refuses.
  const std::string bad = "%!PS-TrueTypeFont\n/FontName /X def /FontBBox [0 0 1 1] def /FontType 42 def\n"
                          "/sfnts [<74727565 0000>] def\n";
  // The hex string holds six bytes, fewer than the twelve of an SFNT header. The failure has to be
  // reported as a Type 42 error, and the reader is called directly so that format detection plays
  // no part.
  EXPECT_EQ(read_type42_face(Bytes(reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size()), 12.0f).error(),
            FontError::invalid_file_format("invalid Type42 embedded sfnt"));
  const std::string none = "%!PS-TrueTypeFont\n/FontName /X def /FontBBox [0 0 1 1] def /FontType 42 def\n";
  EXPECT_EQ(read_type42_face(Bytes(reinterpret_cast<const std::uint8_t*>(none.data()), none.size()), 12.0f).error(),
            FontError::invalid_truetype_font("missing Type 42 sfnts data"));
}

// The byte count comes from the string's size, so zero bytes inside it are part of the data. A
// test that needs them has to build the string with an explicit length, because a plain literal
// ends at its first zero byte.
FontResult<FaceTables> open(const std::string& s, std::uint64_t index = 0) {
  return open_face_from_bytes(Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()), index, 12.0f);
}

TEST(FormatDetection, SignaturesAndTheirReaders) {
  // The content is the same in these two checks and only the length differs: 16 zero bytes end
  // with the SFNT error and 17 with one from the BDF reader.
  EXPECT_EQ(open(std::string(16, '\0')).error(), FontError::invalid_truetype_font("unknown sfVersion: 0x00000000"));
  EXPECT_EQ(open(std::string(17, '\0')).error(),
            FontError::invalid_file_format("BDF stream ended before a complete line"));
  // The literal is split because a hex escape takes in every hex digit that follows, and "f" and
  // "c" are hex digits. The five bytes are enough to choose the PCF reader, which then fails at
  // the table count.
  EXPECT_EQ(open("\x01" "fcp\x01").error(), FontError::invalid_truetype_font("PCF stream operation: table count"));
  EXPECT_EQ(open("PFR0").error(), FontError::invalid_truetype_font("PFR stream operation: invalid PFR header"));
  // The two bytes are version 0x0300 in little-endian order. They alone select the FNT reader,
  // even though the data is far too short for any header.
  EXPECT_EQ(open(std::string("\x00\x03", 2) + "x").error(), FontError::invalid_truetype_font("Windows FNT header too short"));
  EXPECT_EQ(open("STARTCHAR a\n").error(), FontError(FontErrorKind::BdfMissingStartfont));
  EXPECT_EQ(open("\n  \n ENDFONT\n").error(), FontError(FontErrorKind::BdfMissingStartfont));
  // STARTPROPERTIES is no first keyword: not BDF at all.
  EXPECT_EQ(open("STARTPROPERTIES 1\n").error().kind(), FontErrorKind::InvalidTrueTypeFont);
  // Leading blank lines and spaces are allowed; a byte-order mark is not.
  EXPECT_EQ(open("\n\n   STARTFONT 2.1\n").error(), FontError(FontErrorKind::BdfHeaderCorrupted));
  EXPECT_EQ(open("\xEF\xBB\xBFSTARTFONT 2.1\n").error().kind(), FontErrorKind::InvalidTrueTypeFont);
  // A BDF syntax error is reported before the face index.
  EXPECT_EQ(open("STARTFONT 2.1\nCHARS 1\n", 1).error(), FontError(FontErrorKind::BdfMissingFont));
  // The Type 1 family checks the face index first.
  EXPECT_EQ(open("%!PS-Adobe-3.0 Resource-CIDFont\n", 1).error(),
            FontError::invalid_truetype_font("face index 1 out of range for 1 face(s)"));
  EXPECT_EQ(open("%!PS-AdobeFont-1.0\n", 1).error(),
            FontError::invalid_truetype_font("face index 1 out of range for 1 face(s)"));
  // This is the text of the check above with a valid index, so the reader now gets as far as the
  // missing font name.
  EXPECT_EQ(open("%!PS-AdobeFont-1.0\n").error(), FontError::invalid_truetype_font("Type 1 missing FontName"));
  // BDF must be UTF-8 as a whole; a bare CFF table is no font file.
  EXPECT_EQ(open("STARTFONT 2.1\nCOMMENT \xff\n").error().kind(), FontErrorKind::InvalidTrueTypeFont);
  const auto bare = testing::build_cff(testing::CffParts{{testing::t2("endchar")}, {}, {}, {}, {}, true});
  EXPECT_EQ(open_face_from_bytes(Bytes(bare), 0, 12.0f).error().kind(), FontErrorKind::InvalidTrueTypeFont);
  // An executable is not recognised.
  EXPECT_EQ(open("MZ\x90\x00" + std::string(60, 'x')).error().kind(), FontErrorKind::InvalidTrueTypeFont);
}

TEST(FormatDetection, PfbHeadersAndFntPlausibility) {
  // A PFB header that runs past the data is ignored: the bytes begin with
  // 0x80 and are no Type 1 text.
  std::string pfb = std::string("\x80\x01\xFF\x00\x00\x00", 6) + "%!PS-AdobeFont";
  EXPECT_EQ(open(pfb).error().kind(), FontErrorKind::InvalidTrueTypeFont);
  // Both outcomes have the same error kind, so the message has to be compared to show that the
  // Type 1 reader was not the one that failed.
  EXPECT_NE(open(pfb).error(), FontError::invalid_truetype_font("Type 1 missing FontName"));
  // The length is now 14, exactly the size of the text, so the header is accepted and the Type 1
  // reader is reached.
  pfb[2] = 14;
  EXPECT_EQ(open(pfb).error(), FontError::invalid_truetype_font("Type 1 missing FontName"));
  // Bytes that SFNT assembly refuses but that pass the FNT header test.
  ByteVec fake = fnt_file(0x0200, 130, 130);
  // The low byte of the version becomes 0x78, making it 0x0278. The header still looks plausible
  // enough to pick the FNT reader, which then refuses the version.
  fake[0] = 'x';
  EXPECT_EQ(open_face_from_bytes(Bytes(fake), 0, 12.0f).error(),
            FontError::unknown_file_format("unsupported Windows FNT version"));
  EXPECT_EQ(open_face_from_bytes(Bytes(fake), 1, 12.0f).error().kind(), FontErrorKind::InvalidTrueTypeFont);
  // SFNT fonts open through detection too.
  const auto otf = open_face_from_bytes(Bytes(testing::system_font("opentype/urw-base35/NimbusSans-Regular.otf")), 0, 12.0f);
  ASSERT_TRUE(otf.has_value()) << otf.error().display();
  EXPECT_EQ(otf->format.kind, FontFormat::Kind::Sfnt);
  ASSERT_NE(otf->parsed_tables->cff, nullptr);
  // The OpenType font has as many glyphs as the Type 1 file of the same face in the
  // NimbusSansRegular test.
  EXPECT_EQ(otf->parsed_tables->cff->charstrings.size(), 855u);
  EXPECT_EQ(std::string(otf->parsed_tables->font_bytes.begin(), otf->parsed_tables->font_bytes.begin() + 4), "OTTO");
}

TEST(FormatDetection, BdfKeywords) {
  EXPECT_EQ(first_bdf_word("\n \t\n  FONT x\n"), "FONT");
  EXPECT_EQ(first_bdf_word("\u3000STARTFONT\u20002.1"), "STARTFONT");
  EXPECT_EQ(first_bdf_word(" \n\n"), std::nullopt);
  for (const char* w : {"BBX", "FONT", "SIZE", "CHARS", "SWIDTH", "DWIDTH", "BITMAP", "COMMENT", "ENDCHAR", "ENDFONT",
                        "ENCODING", "STARTFONT", "STARTCHAR", "FONTBOUNDINGBOX"}) {
    EXPECT_TRUE(is_bdf_keyword(w)) << w;
  }
  // The match covers the whole word and its case: "font" and "FONTS" both fail although "FONT" is
  // a keyword.
  for (const char* w : {"STARTPROPERTIES", "ENDPROPERTIES", "font", "FONTS", ""}) EXPECT_FALSE(is_bdf_keyword(w)) << w;
}

}  // namespace
}  // namespace mavrel::fontengine
