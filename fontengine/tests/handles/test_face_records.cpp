// Face records: opening (the table precheck, the loader's errors as codes),
// opening from a template face's parsed tables, and the public face record
// (table copies, charmaps, palettes, colour layers, vertical metrics).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../sfnt_builder.hpp"
#include "face_support.hpp"
#include "fontengine/font/detect.hpp"
#include "fontengine/handles/glyph_slot.hpp"
#include "fontengine/handles/variations.hpp"

namespace mavrel::fontengine {
namespace {

using testing::ByteWriter;
using testing::core_of;
using testing::shared_bytes;

// Packs the first four characters big-endian, so "zero" becomes 0x7A65726F. The cast to uint8_t
// keeps characters above 127 from spreading sign bits into the other bytes. Shorter strings are
// not padded, so callers write "gb  " with its spaces.
std::uint32_t tag_of(const std::string& s) {
  return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
         (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint8_t(s[3]);
}

FontFace built_face(FaceCore core) {
  FontFace f;
  build_public_face(f, std::move(core), {});
  return f;
}

// A core whose file holds just the given tables (the directory by hand).
FaceCore core_with_tables(const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& tables) {
  ParsedTables t;
  for (const auto& [tag, bytes] : tables) {
    // The offset is taken before the bytes are appended, which makes it the table's start. There
    // is no file header, so the first table lies at offset 0; an empty table gets the offset where
    // the next one begins.
    const auto offset = static_cast<std::uint32_t>(t.font_bytes.size());
    t.directory.push_back({tag_of(tag), offset, static_cast<std::uint32_t>(bytes.size())});
    t.font_bytes.insert(t.font_bytes.end(), bytes.begin(), bytes.end());
  }
  return core_of(std::move(t));
}

// Opens face 0 and folds the result into one number: 0 for success, otherwise the public error
// code.
std::uint32_t open_code(std::vector<std::uint8_t> bytes) {
  auto f = open_face(FontLibrary{}, shared_bytes(std::move(bytes)), 0, 0.0f);
  return f ? 0u : f.error();
}

// The loader's error does not settle the code alone. Sixteen bytes give 0x55 and seventeen give 3,
// although the table in test_face_codes.cpp expects 2 for an invalid_truetype_font error starting
// with "unknown sfVersion". When the first byte is 0x80 the code is again the one error_code
// assigns to the loader's error.
TEST(OpenFace, LoaderErrorsBecomeCodes) {
  const std::vector<std::uint8_t> sixteen(16, 'x'), seventeen(17, 'x');
  auto loader = open_face_from_bytes(Bytes(seventeen), 0, 0.0f);
  ASSERT_FALSE(loader.has_value());
  ASSERT_TRUE(loader.error().text().starts_with("unknown sfVersion")) << loader.error().display();
  EXPECT_EQ(open_code(sixteen), 0x55u);
  EXPECT_EQ(open_code(seventeen), 3u);
  std::vector<std::uint8_t> marked = seventeen;
  marked[0] = 0x80;
  auto own = open_face_from_bytes(Bytes(marked), 0, 0.0f);
  ASSERT_FALSE(own.has_value());
  EXPECT_EQ(open_code(marked), error_code(own.error()));

  // A table record running one byte past the data fails before the loader.
  std::vector<std::uint8_t> font = testing::build_sfnt(testing::minimal_tables());
  EXPECT_EQ(open_code(font), 0u);
  const std::uint16_t tables = static_cast<std::uint16_t>((font[4] << 8) | font[5]);
  for (std::size_t i = 0; i < tables; ++i) {
    // The directory starts after the 12-byte header, and each 16-byte record holds tag, checksum,
    // offset at 8 and length at 12, all big-endian.
    const std::size_t rec = 12 + 16 * i;
    if (std::memcmp(&font[rec], "hmtx", 4) != 0) continue;
    const std::uint32_t offset = (std::uint32_t{font[rec + 8]} << 24) | (font[rec + 9] << 16) | (font[rec + 10] << 8) |
                                 font[rec + 11];
    // The new length ends one byte past the file: with 1000 bytes and an offset of 900 it becomes
    // 101, and 900 + 101 = 1001.
    const auto length = static_cast<std::uint32_t>(font.size() - offset + 1);
    font[rec + 12] = static_cast<std::uint8_t>(length >> 24);
    font[rec + 13] = static_cast<std::uint8_t>(length >> 16);
    font[rec + 14] = static_cast<std::uint8_t>(length >> 8);
    font[rec + 15] = static_cast<std::uint8_t>(length);
  }
  EXPECT_EQ(open_code(font), 2u);
  // An absent face index.
  EXPECT_EQ(open_face(FontLibrary{}, shared_bytes(testing::build_sfnt(testing::minimal_tables())), 3, 0.0f).error(), 6u);
}

TEST(OpenFace, ARealFaceRecord) {
  FontFace face = testing::open_system_face("truetype/dejavu/DejaVuSans.ttf");
  ASSERT_TRUE(face.core);
  EXPECT_EQ(face.info.family_name, "DejaVu Sans");
  EXPECT_EQ(face.info.style_name, "Book");
  EXPECT_EQ(face.info.postscript_name, "DejaVuSans");
  EXPECT_EQ(face.info.units_per_em, 2048);
  EXPECT_TRUE(face.face_flags & face_flag::Sfnt);
  ASSERT_TRUE(face.info.head_table && face.info.hhea_table && face.info.maxp_table && face.info.post_table);
  EXPECT_EQ(face.info.head_table->magic_number, 0x5F0F3CF5u);
  EXPECT_EQ(face.info.maxp_table->num_glyphs, face.info.num_glyphs);
  // Opening already creates an active size, as the handle checked next shows, but its public
  // metrics stay at their defaults until a pixel size is set.
  EXPECT_EQ(face.size_info, SizeInfo{});  // no size yet
  ASSERT_NE(face.active_size, 0u);
  ASSERT_GE(face.charmap_index, 0);
  EXPECT_EQ(face.charmaps[static_cast<std::size_t>(face.charmap_index)].encoding, make_tag("unic"));
  EXPECT_EQ(face.charmaps.size(), face.charmap_formats.size());
  EXPECT_EQ(face.transform, (std::array<std::int32_t, 4>{0x10000, 0, 0, 0x10000}));
  EXPECT_EQ(*face.foreground_set.borrow(), false);
  ASSERT_TRUE(face.source);
  // The stream points into the source buffer and not at a copy, so the buffer has to live as long
  // as the stream is read.
  EXPECT_EQ(face.stream.data, face.source->data());
  EXPECT_EQ(face.stream.size, face.source->size());
  ASSERT_TRUE(face.glyph_styles);
  EXPECT_EQ(face.glyph_styles->size(), static_cast<std::size_t>(face.info.num_glyphs));
  EXPECT_NE(face.stream.cvt_offset, 0u);
}

// A face opened from a shared buffer keeps the file and its whole tables as
// parts of that buffer (no copy), also after its coordinates move, and stays
// usable once the caller has dropped its own reference.
TEST(OpenFace, BorrowsTheSourceBuffer) {
  // True when the whole table lies within the file's buffer. An empty table is refused, since it
  // would prove nothing about borrowing.
  const auto inside = [](const TableBytes& t, const std::vector<std::uint8_t>& file) {
    return !t.empty() && t.data() >= file.data() && t.data() + t.size() <= file.data() + file.size();
  };
  for (const char* rel : {"truetype/dejavu/DejaVuSans.ttf", "truetype/inter-vf/Inter-roman.var.ttf"}) {
    SharedBytes source = testing::shared_bytes(testing::system_font(rel));
    const std::vector<std::uint8_t>& file = *source;
    auto opened = open_face(FontLibrary{}, source, 0, 0.0f);
    ASSERT_TRUE(opened.has_value()) << rel;
    FontFace face = std::move(*opened);
    const auto check = [&](const char* when) {
      const ParsedTables& t = *face.core.borrow()->parsed_tables;
      EXPECT_EQ(t.font_bytes.data(), file.data()) << rel << when;
      EXPECT_EQ(t.font_bytes.size(), file.size()) << rel << when;
      EXPECT_TRUE(inside(t.glyf_bytes, file)) << rel << when;
      EXPECT_TRUE(inside(t.loca_bytes, file)) << rel << when;
      if (!t.prep.empty()) {
        EXPECT_TRUE(inside(t.prep, file)) << rel << when;
      }
    };
    check(" at open");
    ASSERT_EQ(testing::set_pixel_size(face, 24), SizeStatus::Ok);
    auto before = load_glyph_by_handle(face, 36, public_load_flag::Render);
    ASSERT_TRUE(before.has_value());
    if (face.face_flags & face_flag::MultipleMasters) {
      // Design coordinates are 16.16 fixed point, so 700 is passed as 700 << 16. The second call,
      // with no coordinates, has to come before the later rendering, which must match the bitmap
      // made before the move.
      const std::int32_t bold = 700 << 16;
      ASSERT_EQ(set_var_design_coordinates(face, 1, &bold, 1), 0u);
      check(" after a move");
      ASSERT_EQ(set_var_design_coordinates(face, 0, nullptr, 0), 0u);
    }
    // Only the address is kept, not a reference count. Reading through it after both resets works
    // because the parsed tables still own the buffer; if they held plain pointers it would dangle.
    const std::vector<std::uint8_t>* address = source.get();
    source.reset();
    face.source.reset();  // the parsed tables alone keep the buffer alive
    EXPECT_EQ(face.core.borrow()->parsed_tables->font_bytes.data(), address->data());
    auto after = load_glyph_by_handle(face, 36, public_load_flag::Render);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->bitmap_buffer, before->bitmap_buffer) << rel;
  }
}

TEST(OpenFace, SharingTheTemplatesTables) {
  const auto bytes = testing::system_font("truetype/dejavu/DejaVuSans.ttf");
  FontFace tmpl = testing::open_test_face(bytes);
  std::optional<FontFace> shared = open_face_sharing_tables(FontLibrary{}, tmpl, Bytes(bytes), 0);
  ASSERT_TRUE(shared.has_value());
  // The template's buffer holds the same bytes: the new face shares it.
  EXPECT_EQ(shared->source, tmpl.source);
  EXPECT_EQ(shared->stream.data, tmpl.source->data());
  // The new face has a core and a ParsedTables object of its own, which lets it be sized apart
  // from the template. Sharing happens one level down, in the byte ranges and records inside.
  EXPECT_FALSE(shared->core.same_cell(tmpl.core));
  EXPECT_NE(shared->core.borrow()->parsed_tables, tmpl.core.borrow()->parsed_tables);
  {
    // The copy refers to the template's file and table bytes instead of
    // copying them; storing new bytes in the copy leaves the template's.
    const ParsedTables& mine = *shared->core.borrow()->parsed_tables;
    const ParsedTables& theirs = *tmpl.core.borrow()->parsed_tables;
    EXPECT_TRUE(mine.font_bytes.shares_with(theirs.font_bytes));
    EXPECT_TRUE(mine.glyf_bytes.shares_with(theirs.glyf_bytes));
    EXPECT_TRUE(mine.loca_bytes.shares_with(theirs.loca_bytes));
    EXPECT_TRUE(mine.fpgm.shares_with(theirs.fpgm));
    ParsedTables copy(theirs);
    const std::vector<std::uint8_t> extra{1, 2, 3};
    // The insert gives the copy its own storage: it is three bytes longer, starts with the same
    // bytes and no longer shares with the template.
    copy.glyf_bytes.insert(copy.glyf_bytes.end(), extra.begin(), extra.end());
    EXPECT_EQ(copy.glyf_bytes.size(), theirs.glyf_bytes.size() + 3);
    EXPECT_FALSE(copy.glyf_bytes.shares_with(theirs.glyf_bytes));
    EXPECT_TRUE(std::equal(theirs.glyf_bytes.begin(), theirs.glyf_bytes.end(), copy.glyf_bytes.begin()));

    // The metrics, names, character maps and kerning pairs are the template's
    // own records, not copies; changing them in a copy leaves the template's.
    EXPECT_EQ(&*mine.hmtx, &*theirs.hmtx);
    EXPECT_EQ(&*mine.names, &*theirs.names);
    EXPECT_EQ(&*mine.cmap, &*theirs.cmap);
    // Without this check two null pointers would count as a shared table.
    ASSERT_NE(theirs.kern, nullptr);
    EXPECT_EQ(mine.kern, theirs.kern);
    const std::uint16_t advance = glyph_advance(theirs.hmtx, 36);
    // Writing goes through edit(), which separates the copy from the shared record first. The copy
    // then reads advance + 1 while the template keeps the old value.
    copy.hmtx.edit().metrics[36].advance = static_cast<std::uint16_t>(advance + 1);
    copy.names.edit().family = "Changed";
    copy.cmap.edit().records.clear();
    EXPECT_EQ(glyph_advance(copy.hmtx, 36), advance + 1);
    EXPECT_EQ(glyph_advance(theirs.hmtx, 36), advance);
    EXPECT_EQ(theirs.names->family, "DejaVu Sans");
    EXPECT_FALSE(theirs.cmap->records.empty());
    EXPECT_EQ(&*mine.hmtx, &*theirs.hmtx);
  }
  EXPECT_EQ(shared->charmaps, tmpl.charmaps);
  EXPECT_EQ(shared->charmap_index, tmpl.charmap_index);
  EXPECT_EQ(shared->info.family_name, tmpl.info.family_name);
  EXPECT_NE(shared->active_size, tmpl.active_size);

  // Glyphs and metrics equal the template's; sizing one leaves the other.
  ASSERT_EQ(testing::set_pixel_size(*shared, 20), SizeStatus::Ok);
  ASSERT_EQ(testing::set_pixel_size(tmpl, 20), SizeStatus::Ok);
  for (std::uint32_t g : {0u, 36u, 68u, 500u}) {
    auto a = load_glyph_by_handle(*shared, g, public_load_flag::Render);
    auto b = load_glyph_by_handle(tmpl, g, public_load_flag::Render);
    ASSERT_TRUE(a && b) << g;
    EXPECT_EQ(a->points, b->points) << g;
    EXPECT_EQ(a->metrics, b->metrics) << g;
    EXPECT_EQ(a->bitmap_buffer, b->bitmap_buffer) << g;
  }
  ASSERT_EQ(testing::set_pixel_size(*shared, 31), SizeStatus::Ok);
  EXPECT_EQ(tmpl.size_info.y_ppem, 20);
  EXPECT_EQ(shared->size_info.y_ppem, 31);

  // A template without a source of its own: the bytes stay the caller's.
  std::optional<FontFace> second = open_face_sharing_tables(FontLibrary{}, *shared, Bytes(bytes), 0);
  ASSERT_TRUE(second.has_value());
  // A template that has lost its source cannot hand one on, so the face opened from it has none
  // and its stream points straight at the caller's bytes. Those bytes must then outlive the use of
  // the stream.
  second->source.reset();
  std::optional<FontFace> callers = open_face_sharing_tables(FontLibrary{}, *second, Bytes(bytes), 0);
  ASSERT_TRUE(callers.has_value());
  EXPECT_FALSE(callers->source);
  EXPECT_EQ(callers->stream.data, bytes.data());

  // Declined: another face index, other bytes, another interpreter, variable
  // and PostScript-outline fonts.
  EXPECT_FALSE(open_face_sharing_tables(FontLibrary{}, tmpl, Bytes(bytes), 1).has_value());
  std::vector<std::uint8_t> other = bytes;
  // Flips one bit in the middle and keeps the length, so a comparison by size or by the first
  // bytes would not notice.
  other[other.size() / 2] ^= 1;
  EXPECT_FALSE(open_face_sharing_tables(FontLibrary{}, tmpl, Bytes(other), 0).has_value());
  FontLibrary old;
  old.interpreter_setting = 35;
  EXPECT_FALSE(open_face_sharing_tables(old, tmpl, Bytes(bytes), 0).has_value());
  for (const auto& file : {testing::made_font("variable.ttf"), testing::made_font("cff2.otf"),
                           testing::system_font("opentype/urw-base35/NimbusSans-Regular.otf")}) {
    // The template is opened from the very same file, and the index is 0, which leaves the kind of
    // font as the reason for the refusal.
    FontFace t = testing::open_test_face(file);
    EXPECT_FALSE(open_face_sharing_tables(FontLibrary{}, t, Bytes(file), 0).has_value());
  }
}

TEST(PublicFace, TableCopiesNeedTheirLength) {
  std::vector<std::uint8_t> head = testing::head_table();
  ASSERT_EQ(head.size(), 54u);
  EXPECT_TRUE(built_face(core_with_tables({{"head", head}})).info.head_table.has_value());
  head.pop_back();
  EXPECT_FALSE(built_face(core_with_tables({{"head", head}})).info.head_table.has_value());

  ByteWriter v1;
  v1.u32(0x00010000).u16(7);
  // Version 1.0 has 13 fields after the glyph count, filled with 100 to 112 by position, so
  // max_points is 100 and max_component_depth 112. The 10 at position 7 comes back as 64, a lower
  // limit for function definitions.
  for (int i = 0; i < 13; ++i) v1.u16(i == 7 ? 10 : 100 + i);  // maxFunctionDefs 10
  const auto maxp = built_face(core_with_tables({{"maxp", v1.b}})).info.maxp_table;
  ASSERT_TRUE(maxp.has_value());
  EXPECT_EQ(maxp->max_function_defs, 64);
  EXPECT_EQ(maxp->max_points, 100);
  EXPECT_EQ(maxp->max_component_depth, 112);
  // Version 0.5 is six bytes: version and glyph count. The remaining fields stay 0, and the limit
  // of 64 is not applied. With five bytes there is no table at all.
  const auto half = built_face(core_with_tables({{"maxp", ByteWriter().u32(0x00005000).u16(9).b}})).info.maxp_table;
  ASSERT_TRUE(half.has_value());
  EXPECT_EQ(half->num_glyphs, 9);
  EXPECT_EQ(half->max_points, 0);
  EXPECT_EQ(half->max_function_defs, 0);
  EXPECT_FALSE(built_face(core_with_tables({{"maxp", ByteWriter().u32(0x00005000).u8(0).b}})).info.maxp_table);

  const auto post = built_face(core_with_tables({{"post", ByteWriter().u32(0x00030000).i32(-12 << 16).i16(-100).i16(50)
                                                              .u32(1).zeros(16).b}}))
                        .info.post_table;
  ASSERT_TRUE(post.has_value());
  EXPECT_EQ(post->underline_position, -100);
  EXPECT_EQ(post->is_fixed_pitch, 1u);
}

TEST(PublicFace, SfntTablesByTag) {
  FaceCore core = core_with_tables({{"abcd", {1, 2, 3}}, {"zero", {}}});
  auto t = get_sfnt_table(core, tag_of("abcd"));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, (std::vector<std::uint8_t>{1, 2, 3}));
  // A directory entry of length 0 counts as not found, with the same message as an absent tag.
  EXPECT_EQ(get_sfnt_table(core, tag_of("zero")).error(),
            FontError::invalid_truetype_font("SFNT table 0x7A65726F not found"));
  EXPECT_EQ(get_sfnt_table(core, tag_of("none")).error(),
            FontError::invalid_truetype_font("SFNT table 0x6E6F6E65 not found"));
  // Offset 1 plus length 3 ends at 4, but the file holds 3 bytes.
  core.parsed_tables->directory.push_back({tag_of("long"), 1, 3});
  EXPECT_EQ(get_sfnt_table(core, tag_of("long")).error(), FontError::invalid_truetype_font("SFNT table read exceeds data"));
  // The format decides before the directory does: "abcd" is still there, yet the answer is that
  // the face is not SFNT.
  core.format.kind = FontFormat::Kind::Bdf;
  EXPECT_EQ(get_sfnt_table(core, tag_of("abcd")).error(), FontError::invalid_truetype_font("face is not SFNT"));
}

TEST(PublicFace, CharmapTags) {
  struct Case {
    std::uint16_t platform, encoding;
    const char* tag;  // nullptr: none
  };
  const std::vector<Case> cases = {{0, 3, "unic"}, {2, 1, "unic"}, {1, 0, "armn"}, {1, 1, nullptr},
                                   {3, 0, "symb"}, {3, 1, "unic"}, {3, 2, "sjis"}, {3, 3, "gb  "},
                                   {3, 4, "big5"}, {3, 5, "wans"}, {3, 6, "joha"}, {3, 8, nullptr},
                                   {3, 10, "unic"}, {3, 11, nullptr}, {7, 0, "ADOB"}, {7, 1, "ADBE"},
                                   {7, 2, "ADBC"}, {7, 3, "lat1"}, {7, 4, nullptr}, {4, 0, nullptr}};
  for (const Case& c : cases) {
    EXPECT_EQ(charmap_encoding_tag(c.platform, c.encoding), c.tag ? tag_of(c.tag) : 0u)
        << c.platform << "," << c.encoding;
  }
  // A PCF face's charmaps are not backed by cmap subtables.
  FontFace pcf = testing::open_test_face(testing::made_font("pcf/10x20-ISO8859-1.pcf"));
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(pcf.charmap_formats.empty());
  for (const CharmapFormatInfo& f : pcf.charmap_formats) EXPECT_EQ(f.format, -1);
  EXPECT_TRUE(pcf.info.available_sizes.empty());  // only BDF and FNT faces have one
  EXPECT_GE(pcf.charmap_index, 0);
  EXPECT_EQ(get_sfnt_table(*pcf.core.borrow(), tag_of("head")).error(), FontError::invalid_truetype_font("face is not SFNT"));
}

TEST(PublicFace, Palettes) {
  // Two palettes of two entries over `records` colour records.
  const auto table = [](std::uint16_t second_first, std::uint16_t records) {
    ByteWriter w;
    // The header takes 12 bytes and the two first-record indices 4, so the colour records start at
    // 16.
    w.u16(0).u16(2).u16(2).u16(records).u32(16).u16(0).u16(second_first);
    for (std::uint32_t i = 0; i < records; ++i) w.u8(0x10 + i).u8(0x20 + i).u8(0x30 + i).u8(0xFF);
    return w.b;
  };
  auto ok = parse_cpal_palettes(table(2, 4));
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->palettes.size(), 2u);
  // Records are stored blue, green, red, alpha. Palette 1 starts at record 2, so its entry 1 is
  // record 3 with the bytes 13 23 33 FF, read as 0xFF332313.
  EXPECT_EQ(ok->palettes[1][1], 0xFF332313u);
  EXPECT_EQ(ok->selected_colors, ok->palettes[0]);
  EXPECT_EQ(ok->selected_palette, 0);
  // The last palette one record beyond the colour records: no palettes at all.
  EXPECT_FALSE(parse_cpal_palettes(table(3, 4)).has_value());
  // Colours outside the table.
  std::vector<std::uint8_t> cut = table(2, 4);
  cut.pop_back();
  EXPECT_FALSE(parse_cpal_palettes(cut).has_value());
  // Version 1: label lists from their offsets; 0 offsets give empty lists.
  ByteWriter v1;
  // The first-record index ends at byte 14 and three 4-byte offsets follow up to 26. The colour
  // takes bytes 26 to 29 and the palette label starts at 30; the types and entry labels have
  // offset 0.
  v1.u16(1).u16(1).u16(1).u16(1).u32(26).u16(0).u32(0).u32(30).u32(0);
  v1.u8(1).u8(2).u8(3).u8(4).u16(9);
  auto labelled = parse_cpal_palettes(v1.b);
  ASSERT_TRUE(labelled.has_value());
  EXPECT_TRUE(labelled->palette_types.empty());
  EXPECT_EQ(labelled->palette_labels, (std::vector<std::uint16_t>{9}));
  EXPECT_TRUE(labelled->palette_entry_labels.empty());
  // No palettes still yields a record.
  auto none = parse_cpal_palettes(ByteWriter().u16(0).u16(3).u16(0).u16(0).u32(12).b);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->selected_colors.empty());
  // Two palettes are announced, but the data ends at byte 12, where their first-record indices
  // would start.
  EXPECT_FALSE(parse_cpal_palettes(ByteWriter().u16(0).u16(3).u16(2).u16(0).u32(12).b).has_value());
}

TEST(PublicFace, ColourLayers) {
  ByteWriter w;
  // Three base records of 6 bytes follow the 14-byte header, so the layers start at 14 + 18 = 32.
  // A base record is glyph, first layer and layer count; a layer is glyph and palette entry.
  w.u16(0).u16(3).u32(14).u32(32).u16(3);
  w.u16(5).u16(0).u16(1);  // base glyph 5: layer 0
  w.u16(5).u16(1).u16(2);  // again: layers 1-2 replace it
  w.u16(7).u16(2).u16(0);  // no layers
  w.u16(10).u16(1).u16(11).u16(2).u16(12).u16(3);
  auto layers = parse_colr_layers(w.b);
  ASSERT_TRUE(layers.has_value());
  ASSERT_EQ(layers->size(), 2u);
  EXPECT_EQ(layers->at(5), (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{11, 2}, {12, 3}}));
  EXPECT_TRUE(layers->at(7).empty());
  // Reading stops at the first record past the layers.
  ByteWriter bad = w;
  // Byte 24 is the layer count of the second record. Starting at layer 1 with a count of 3 it
  // would need 4 layers and only 3 exist, so glyph 5 keeps the first record's layer and glyph 7 is
  // never reached.
  bad.put_u16(14 + 6 + 4, 3);
  auto stopped = parse_colr_layers(bad.b);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->at(5), (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{10, 1}}));
  EXPECT_EQ(stopped->count(7), 0u);
  EXPECT_FALSE(parse_colr_layers(std::vector<std::uint8_t>(13)).has_value());
}

TEST(PublicFace, VerticalMetricsWithMvarDeltas) {
  ByteWriter vhea;
  // Builds the 36 bytes of a vhea table; the resize to 35 at the end of the test makes it too
  // short to be read.
  vhea.u32(0x00011000).i16(500).i16(-500).i16(0).u16(1000).zeros(22).u16(1);
  FaceCore core = core_with_tables({{"vhea", vhea.b}});
  auto plain = varied_vertical_metrics(core);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->ascender, 500);
  // 'vasc' +20 at the current coordinates (one region peaking at 1.0).
  MvarTable mvar;
  mvar.store.axis_count = 1;
  mvar.store.regions = {{RegionAxis{0, 0x10000, 0x10000}}};
  ItemVariationData data;
  data.region_indexes = {0};
  data.item_count = 1;
  // The region rises from 0 to its peak at 1.0, and 16384 is 1.0 in 2.14, so the whole delta
  // applies: 500 + 20 = 520. At 8192, half way, it would add 10.
  data.delta_bytes = {20};
  mvar.store.data = {data};
  // Both records refer to the same delta. The 'hasc' one must not touch the vertical metrics, and
  // the descender stays at -500 because it has no record.
  mvar.records = {{make_tag("vasc"), 0, 0}, {make_tag("hasc"), 0, 0}};
  core.parsed_tables->mvar = mvar;
  core.parsed_tables->normalized_f2dot14 = {16384};
  auto varied = varied_vertical_metrics(core);
  ASSERT_TRUE(varied.has_value());
  EXPECT_EQ(varied->ascender, 520);
  EXPECT_EQ(varied->descender, -500);
  EXPECT_EQ(built_face(core).info.vertical_metrics->ascender, 520);
  vhea.b.resize(35);
  EXPECT_FALSE(varied_vertical_metrics(core_with_tables({{"vhea", vhea.b}})).has_value());
}

}  // namespace
}  // namespace mavrel::fontengine
