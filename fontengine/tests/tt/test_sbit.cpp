/*
 * Checks embedded bitmap lookup in EBLC/EBDT and CBLC/CBDT tables, conversion of colour bitmaps to
 * coverage, and the answers for sbix glyphs. Two made fonts are decoded in full and compared with
 * reference pixels; the other bitmap tests build a location table by hand. For lookups,
 * location_table lays out one strike, index1 and compound supply its subtables and image data, and
 * strike_of gives the matching SbitStrike, so find_sbit_glyph_location can run without a font
 * file. The sbix tests wrap their table in a minimal font, because parse_sbix works from a table
 * directory.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "font_files.hpp"
#include "fontengine/font/sfnt_face.hpp"
#include "fontengine/tt/sbit.hpp"
#include "fontengine/tt/sbix.hpp"
#include "sfnt_builder.hpp"
#include "support/invariant.hpp"

namespace mavrel::fontengine {
namespace {

using testing::ByteWriter;

// Reads one pixel in the packing the decoder writes, leftmost pixel in the highest bits. At depth
// 2, column 3 starts at bit 6, so the shift is 8 - 2 - 6 = 0. Depths 1, 2 and 4 divide 8, so a
// pixel never straddles two bytes. Rows are found by a plain multiple of the pitch, which must not
// be negative.
std::uint32_t pixel_value(const SbitImage& img, std::uint32_t depth, std::uint32_t r, std::uint32_t c) {
  const std::uint8_t* row = img.buffer.data() + std::size_t{r} * static_cast<std::size_t>(img.pitch);
  if (depth == 32) return support::load_be32(row + 4 * c);
  if (depth == 8) return row[c];
  const std::uint32_t bit = c * depth;
  return (row[bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1);
}

// Every image of the made bitmap fonts, pixel by pixel, against the pixels
// their builder wrote (byte-aligned, bit-aligned and compound images at
// depths 1, 2, 4, 8 and 32).
TEST(EmbeddedBitmaps, MadeStrikesDecodeToTheirPixels) {
  for (const char* stem : {"bitmap", "colorbitmap"}) {
    const auto bytes = testing::made_font(std::string(stem) + ".ttf");
    auto face = assemble_sfnt_face(bytes, 0, 12.0f, 0, std::nullopt, 0);
    ASSERT_TRUE(face.has_value()) << face.error().display();
    const ParsedTables& t = *face->parsed_tables;
    ASSERT_TRUE(t.sbit.has_value());
    EXPECT_EQ(t.sbit->is_color, std::string(stem) == "colorbitmap");
    std::istringstream in(testing::reference_dump(std::string(stem) + ".sbit.txt"));
    int images = 0;
    for (std::string line; std::getline(in, line);) {
      std::istringstream f(line);
      std::string word, values;
      std::size_t strike = 0;
      std::uint32_t gid = 0, depth = 0, width = 0, rows = 0;
      // A reference line holds a leading word, strike, glyph, depth, width and rows, then the
      // pixel values separated by commas without spaces, so that one extraction takes the whole
      // list.
      f >> word >> strike >> gid >> depth >> width >> rows >> values;
      // Must be an ASSERT: the next statement indexes the strikes with this number.
      ASSERT_LT(strike, t.sbit->strikes.size());
      EXPECT_EQ(t.sbit->strikes[strike].bit_depth, depth);
      auto img = find_sbit_glyph_location(t.sbit->strikes[strike], t.sbit->location_bytes, t.sbit->data_bytes,
                                          static_cast<std::uint16_t>(gid), 0);
      ASSERT_TRUE(img.has_value()) << line << ": " << img.error().display();
      EXPECT_EQ(img->width, width);
      EXPECT_EQ(img->rows, rows);
      EXPECT_EQ(img->has_pixels, 1);
      std::istringstream vs(values);
      // The values run row by row from the top, so this nesting has to match the order in which
      // they are consumed.
      for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t c = 0; c < width; ++c) {
          std::string v;
          std::getline(vs, v, ',');
          EXPECT_EQ(pixel_value(*img, depth, r, c), std::stoul(v)) << stem << " " << line.substr(0, 12) << " (" << r << "," << c << ")";
        }
      }
      ++images;
    }
    // Without the count, an empty or shortened reference file would let the loop pass having
    // compared little or nothing.
    EXPECT_EQ(images, std::string(stem) == "bitmap" ? 16 : 4);
  }
}

// A location table of one strike (depth `depth`) whose index subtable array
// lists `ranges` (first, last, subtable); `subtables` are appended after.
struct Location {
  std::vector<std::uint8_t> bytes;
};

std::vector<std::uint8_t> location_table(std::uint8_t depth, const std::vector<std::array<std::uint32_t, 2>>& ranges,
                                         const std::vector<std::vector<std::uint8_t>>& subtables,
                                         std::uint32_t strike_count = 1) {
  ByteWriter w;
  w.u32(0x00020000).u32(strike_count);
  // The subtable array follows the 8-byte table header and one 48-byte strike record, at 56. One
  // record is written whatever `strike_count` claims, which lets a test claim more strikes than
  // the table holds.
  const std::uint32_t array_at = 8 + 48;
  w.u32(array_at).u32(0).u32(static_cast<std::uint32_t>(ranges.size())).u32(0).zeros(24).u16(0).u16(0xFFFF)
      .u8(10).u8(10).u8(depth).u8(1);
  // Subtable offsets count from the start of the array, whose entries take 8 bytes. With three
  // ranges the first subtable is at 24 and, after a 16-byte index1, the next at 40. Ranges and
  // subtables are paired by position, so both lists need the same order.
  std::uint32_t off = 8 * static_cast<std::uint32_t>(ranges.size());
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    w.u16(ranges[i][0]).u16(ranges[i][1]).u32(off);
    off += static_cast<std::uint32_t>(subtables[i].size());
  }
  for (const auto& s : subtables) w.bytes(s);
  return w.b;
}

// Index format 1 over one glyph: an image of format `format` at data offset `start`, `len` bytes.
std::vector<std::uint8_t> index1(std::uint16_t format, std::uint32_t start, std::uint32_t len) {
  // Format 1 stores one more offset than there are glyphs, relative to `start`; the gap between
  // neighbours is the image length. The pair 0 and `len` therefore describes the first glyph of
  // the range.
  return ByteWriter().u16(1).u16(format).u32(start).u32(0).u32(len).b;
}

TEST(EmbeddedBitmaps, TablesFoundAndStrikesCounted) {
  auto tables = testing::minimal_tables();
  tables["EBLC"] = location_table(1, {}, {});
  tables["EBDT"] = {0, 2, 0, 0};
  tables["CBLC"] = location_table(32, {}, {});
  tables["CBDT"] = {0, 3, 0, 0};
  auto bytes = testing::build_sfnt(tables);
  // A copy of the directory, so the test can falsify a record's length below without rebuilding
  // the file.
  TableDirectory dir = *read_offset_table(bytes, 0);
  auto s = load_sbit_tables(dir, bytes);
  ASSERT_TRUE(s.has_value());
  // With both pairs present, the colour tables take precedence over EBLC and EBDT.
  EXPECT_TRUE(s->is_color);
  EXPECT_EQ(s->strikes[0].bit_depth, 32);
  // CBLC running past the end of the file: EBLC is used.
  for (TableRecord& r : dir) {
    if (r.tag == make_tag("CBLC")) r.length = 100000;
  }
  s = load_sbit_tables(dir, bytes);
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->is_color);
  EXPECT_EQ(s->strikes[0].bit_depth, 1);

  // Returns how many strikes are accepted from a table claiming `claimed` of them in `length`
  // bytes, or -1 if loading fails. Strike records take 48 bytes after the 8-byte header: 200 bytes
  // hold four, 199 only three whole ones. A claim of 5 is cut down to what fits, but 70000 is
  // refused outright.
  const auto count = [](std::uint32_t claimed, std::size_t length) {
    std::vector<std::uint8_t> loc = location_table(1, {}, {}, claimed);
    loc.resize(length, 0);
    const auto file = testing::build_sfnt(
        std::vector<std::pair<std::string, std::vector<std::uint8_t>>>{{"EBDT", {0, 2, 0, 0}}, {"EBLC", loc}});
    auto t = load_sbit_tables(*read_offset_table(file, 0), file);
    return t ? static_cast<int>(t->strikes.size()) : -1;
  };
  EXPECT_EQ(count(5, 200), 4);
  EXPECT_EQ(count(5, 199), 3);
  EXPECT_EQ(count(70000, 200), -1);
}

// Rebuilds the strike description from the table bytes. The record starts at byte 8, with the
// big-endian subtable count 8 bytes into it and the depth at 46; these offsets and the array
// position 56 must stay in step with location_table.
SbitStrike strike_of(const std::vector<std::uint8_t>& loc) {
  SbitStrike s;
  s.index_array_offset = 56;
  s.index_count = (static_cast<std::uint32_t>(loc[8 + 8]) << 24) | (loc[8 + 9] << 16) | (loc[8 + 10] << 8) | loc[8 + 11];
  s.bit_depth = loc[8 + 46];
  s.ppem_x = s.ppem_y = 10;
  return s;
}

TEST(EmbeddedBitmaps, LookupFailures) {
  // Image formats and depths that are refused; a glyph only the second range covers.
  const std::vector<std::uint8_t> small1{1, 3, 0, 1, 4, 0xE0};  // 1 row x 3 pixels, depth 1
  struct Case {
    std::uint8_t depth;
    std::uint16_t format;
    std::string error;
  };
  const Case cases[] = {
      {1, 6, "Invalid TrueType font: unsupported embedded bitmap image format 6"},
      {1, 17, "Invalid TrueType font: unsupported embedded bitmap image format 17"},
      {16, 1, "Invalid TrueType font: unsupported embedded bitmap bit depth 16"},
  };
  for (const Case& c : cases) {
    // Each case is a well-formed table for glyph 5 alone, so the format or depth is what causes
    // the refusal.
    const auto loc = location_table(c.depth, {{{5, 5}}}, {index1(c.format, 0, 6)});
    auto img = find_sbit_glyph_location(strike_of(loc), loc, small1, 5, 0);
    ASSERT_FALSE(img.has_value());
    EXPECT_EQ(img.error().display(), c.error);
  }
  // The ranges cover 0 to 3, 5 to 9 and 5 alone. Glyph 5 lies in two of them and glyph 12 in none.
  const auto loc = location_table(1, {{{0, 3}}, {{5, 9}}, {{5, 5}}},
                                  {index1(1, 0, 0), index1(1, 0, 6), index1(1, 0, 6)});
  const SbitStrike strike = strike_of(loc);
  // Glyph 2 in the first range has an empty image: not found.
  EXPECT_EQ(find_sbit_glyph_location(strike, loc, small1, 2, 0).error(), FontError(FontErrorKind::MissingEmbeddedBitmap));
  // The same miss with 1 as the last argument is reported as a broken composite instead of a
  // missing bitmap.
  EXPECT_EQ(find_sbit_glyph_location(strike, loc, small1, 2, 1).error(), FontError(FontErrorKind::InvalidGlyphComposite));
  EXPECT_TRUE(find_sbit_glyph_location(strike, loc, small1, 5, 0).has_value());
  EXPECT_EQ(find_sbit_glyph_location(strike, loc, small1, 12, 0).error(), FontError(FontErrorKind::MissingEmbeddedBitmap));
  // The image past the data table.
  EXPECT_EQ(find_sbit_glyph_location(strike, loc, std::vector<std::uint8_t>{1, 3, 0}, 5, 0).error().display(),
            "Invalid TrueType font: embedded bitmap image exceeds data");
  // Truncated image data and metrics.
  const auto cut = location_table(1, {{{5, 5}}}, {index1(1, 0, 5)});
  EXPECT_EQ(find_sbit_glyph_location(strike_of(cut), cut, small1, 5, 0).error().display(),
            "Invalid TrueType font: embedded bitmap image data truncated");
  const auto cut2 = location_table(1, {{{5, 5}}}, {index1(1, 0, 3)});
  EXPECT_EQ(find_sbit_glyph_location(strike_of(cut2), cut2, small1, 5, 0).error().display(),
            "Invalid TrueType font: embedded bitmap small metrics missing");
}

TEST(EmbeddedBitmaps, BitAlignedImage) {
  // Width 3, 2 rows, depth 1: bits 0..2 are row 0, bits 3..5 row 1.
  ByteWriter sub;
  // Index format 2 gives one image size and one set of big metrics for the whole range, and image
  // format 5 holds pixels alone. The metrics here start with height 2 and width 3.
  sub.u16(2).u16(5).u32(0).u32(1).u8(2).u8(3).u8(0).u8(2).u8(3).u8(0).u8(0).u8(2);
  const auto loc = location_table(1, {{{7, 7}}}, {sub.b});
  // The bits split as 101, 011 and two of padding. Rows are packed without a gap in the source but
  // start on a byte boundary in the result, giving 10100000 and 01100000.
  auto img = find_sbit_glyph_location(strike_of(loc), loc, std::vector<std::uint8_t>{0b10101100}, 7, 0);
  ASSERT_TRUE(img.has_value()) << img.error().display();
  EXPECT_EQ(img->pitch, 1);
  EXPECT_EQ(img->buffer, (std::vector<std::uint8_t>{0b10100000, 0b01100000}));
  // Metrics are in 26.6 units, 64 to the pixel.
  EXPECT_EQ(img->metrics.width, 3 * 64);
  EXPECT_EQ(img->metrics.hori_advance, 3 * 64);
}

// A compound image (format 9: big metrics) of `w` x `h` from `components`.
std::vector<std::uint8_t> compound(std::uint8_t w, std::uint8_t h, const std::vector<std::array<int, 3>>& components) {
  // Big metrics are 8 bytes, height before width, with the rest left at zero here. A 2-byte count
  // follows, then 4 bytes per component: glyph id, x and y. One component makes 14 bytes.
  ByteWriter c;
  c.u8(h).u8(w).zeros(6).u16(static_cast<std::uint32_t>(components.size()));
  for (const auto& comp : components) c.u16(comp[0]).u8(static_cast<std::uint8_t>(comp[1])).u8(static_cast<std::uint8_t>(comp[2]));
  return c.b;
}

TEST(EmbeddedBitmaps, CompoundPlacementAndBounds) {
  // Depth 2: component glyph 1 is one row of one pixel of value 3; glyph 2
  // puts it at x 3 of a 5-pixel target: bits 6 and 7 of the row, the low
  // two bits of its first byte.
  std::vector<std::uint8_t> data{1, 1, 0, 1, 1, 0xC0};
  // Five pixels at depth 2 take 10 bits, hence the pitch of 2 expected below. The image goes
  // directly behind the 6 bytes of glyph 1, which is why its subtable starts at 6.
  const auto comp = compound(5, 1, {{1, 3, 0}});
  data.insert(data.end(), comp.begin(), comp.end());
  // The target is 3 pixels wide and the component covers column 3, so its right edge is at 3 + 1 =
  // 4, one past the target.
  const auto too_wide = compound(3, 1, {{1, 3, 0}});
  // The offset is taken before the append, so it marks where the image will begin: 6 + 14 = 20,
  // and 34 for the next one.
  const std::uint32_t wide_at = static_cast<std::uint32_t>(data.size());
  data.insert(data.end(), too_wide.begin(), too_wide.end());
  const auto self = compound(5, 1, {{4, 0, 0}});
  const std::uint32_t self_at = static_cast<std::uint32_t>(data.size());
  data.insert(data.end(), self.begin(), self.end());
  const auto loc = location_table(2, {{{1, 1}}, {{2, 2}}, {{3, 3}}, {{4, 4}}},
                                  {index1(1, 0, 6), index1(9, 6, static_cast<std::uint32_t>(comp.size())),
                                   index1(9, wide_at, static_cast<std::uint32_t>(too_wide.size())),
                                   index1(9, self_at, static_cast<std::uint32_t>(self.size()))});
  const SbitStrike strike = strike_of(loc);
  auto img = find_sbit_glyph_location(strike, loc, data, 2, 0);
  ASSERT_TRUE(img.has_value()) << img.error().display();
  EXPECT_EQ(img->pitch, 2);
  EXPECT_EQ(img->buffer, (std::vector<std::uint8_t>{0x03, 0x00}));
  EXPECT_EQ(find_sbit_glyph_location(strike, loc, data, 3, 0).error().display(),
            "Invalid TrueType font: embedded bitmap compound component outside target");
  // A compound that contains itself stops at the nesting bound.
  EXPECT_EQ(find_sbit_glyph_location(strike, loc, data, 4, 0).error(), FontError(FontErrorKind::InvalidGlyphComposite));
}

TEST(EmbeddedBitmaps, ComponentBudget) {
  // Glyph i (1..14) uses glyph i + 1 twice; glyph 15 is one pixel: 2^14
  // expansions from glyph 1, refused; from glyph 5 (2^10) it composes.
  std::vector<std::uint8_t> data{1, 1, 0, 1, 1, 0x80};
  std::vector<std::array<std::uint32_t, 2>> ranges;
  std::vector<std::vector<std::uint8_t>> subs;
  // Each glyph gets its own one-glyph range and subtable, pushed together so that the two lists
  // stay aligned for location_table.
  for (std::uint16_t g = 1; g <= 14; ++g) {
    const auto c = compound(1, 1, {{g + 1, 0, 0}, {g + 1, 0, 0}});
    ranges.push_back({g, g});
    subs.push_back(index1(9, static_cast<std::uint32_t>(data.size()), static_cast<std::uint32_t>(c.size())));
    data.insert(data.end(), c.begin(), c.end());
  }
  ranges.push_back({15, 15});
  subs.push_back(index1(1, 0, 6));
  const auto loc = location_table(1, ranges, subs);
  const SbitStrike strike = strike_of(loc);
  EXPECT_EQ(find_sbit_glyph_location(strike, loc, data, 1, 0).error(), FontError(FontErrorKind::InvalidGlyphComposite));
  // Glyph 6 is nine doublings above glyph 15, so it draws the pixel 2^9 = 512 times. The copies
  // fall on the same spot and leave a single set bit.
  auto img = find_sbit_glyph_location(strike, loc, data, 6, 0);
  ASSERT_TRUE(img.has_value()) << img.error().display();
  EXPECT_EQ(img->buffer, (std::vector<std::uint8_t>{0x80}));
}

TEST(EmbeddedBitmaps, ColourToCoverage) {
  SbitImage img;
  img.width = 3;
  img.rows = 1;
  img.pitch = 12;
  img.pixel_code = 4;
  // Three BGRA pixels: opaque black, fully transparent and opaque white. Coverage grows with alpha
  // and with darkness, so they become 255, 0 and 0. The conversion happens in place, shrinking the
  // pitch from 12 to 3 and changing the pixel code.
  img.buffer = {0, 0, 0, 255, 10, 20, 30, 0, 255, 255, 255, 255};
  ASSERT_TRUE(sbit_to_glyph_bitmap(img).has_value());
  EXPECT_EQ(img.buffer, (std::vector<std::uint8_t>{255, 0, 0}));
  EXPECT_EQ(img.pitch, 3);
  EXPECT_EQ(img.pixel_code, 3);
  EXPECT_EQ(img.num_grays, 256);
  // Starts from the converted image, so the code is set back to 4 to reach the colour path, where
  // the negative pitch is refused.
  SbitImage negative = img;
  negative.pixel_code = 4;
  negative.pitch = -3;
  EXPECT_EQ(sbit_to_glyph_bitmap(negative).error().display(), "Invalid TrueType font: embedded bitmap pitch invalid");
  // An image that is already 8-bit gray passes through with its pixels unchanged.
  SbitImage gray = img;
  ASSERT_TRUE(sbit_to_glyph_bitmap(gray).has_value());
  EXPECT_EQ(gray.buffer, img.buffer);
}

// An sbix table of one strike (ppem 20) with the given glyph records.
std::vector<std::uint8_t> sbix_table(const std::vector<std::vector<std::uint8_t>>& records) {
  ByteWriter w;
  w.u16(1).u16(1).u32(1).u32(12);
  // Glyph offsets count from the start of the strike, which lies at 12, right after the table
  // header. The strike has 4 bytes of ppem and resolution, then one offset more than there are
  // records, the extra one closing the last record. One record gives a header of 4 + 8 = 12.
  const std::uint32_t strike_header = 4 + 4 * static_cast<std::uint32_t>(records.size() + 1);
  w.u16(20).u16(72);
  std::uint32_t off = strike_header;
  for (const auto& r : records) {
    w.u32(off);
    off += static_cast<std::uint32_t>(r.size());
  }
  w.u32(off);
  for (const auto& r : records) w.bytes(r);
  w.zeros(8);
  return w.b;
}

std::vector<std::uint8_t> sbix_record(const char* type, std::uint16_t redirect = 0) {
  ByteWriter w;
  w.i16(0).i16(0).tag(type);
  // A dupe or flip record holds the glyph id to use instead of image data; other types get four
  // filler bytes.
  if (std::string(type) == "dupe" || std::string(type) == "flip") {
    w.u16(redirect);
  } else {
    w.zeros(4);
  }
  return w.b;
}

TEST(Sbix, GlyphAnswers) {
  // 0..3: dupes to the next; 4: empty; 5..9: a five-dupe chain ending in a png.
  std::vector<std::vector<std::uint8_t>> recs = {sbix_record("dupe", 1), sbix_record("flip", 2), sbix_record("dupe", 3),
                                                 sbix_record("dupe", 4), {}};
  // Glyph 5 needs five redirects to reach the png at 10 and glyph 6 needs four. Glyph 0 also needs
  // four and ends at an empty record. Together they fix the limit: four redirects are followed, a
  // fifth is an error.
  for (std::uint16_t g = 5; g < 10; ++g) recs.push_back(sbix_record("dupe", g + 1));
  recs.push_back(sbix_record("png "));
  recs.push_back(sbix_record("jpg "));
  recs.push_back(sbix_record("emjc"));
  const auto table = sbix_table(recs);
  auto tables = testing::minimal_tables();
  tables["sbix"] = table;
  const auto file = testing::build_sfnt(tables);
  auto sbix = parse_sbix(*read_offset_table(file, 0), file);
  ASSERT_TRUE(sbix.has_value());
  ASSERT_EQ(sbix->strikes.size(), 1u);
  EXPECT_EQ(sbix->strikes[0].ppem, 20);
  const std::uint16_t count = static_cast<std::uint16_t>(recs.size());
  EXPECT_EQ(load_sbix_glyph(*sbix, 0, count, 20), FontError(FontErrorKind::MissingEmbeddedBitmap));
  EXPECT_EQ(load_sbix_glyph(*sbix, 5, count, 20).display(),
            "Invalid file format: sbix duplicate/flip recursion too deep");
  EXPECT_EQ(load_sbix_glyph(*sbix, 6, count, 20).display(),
            "Unimplemented feature: sbix PNG decoding is disabled in the pinned build");
  EXPECT_EQ(load_sbix_glyph(*sbix, 11, count, 20).display(),
            "Unknown file format: sbix graphic type requires an unavailable decoder");
  EXPECT_EQ(load_sbix_glyph(*sbix, 12, count, 20).display(), "Unimplemented feature: unsupported sbix graphic type");
  // Valid ids end at count - 1, so the count itself is the first one refused.
  EXPECT_EQ(load_sbix_glyph(*sbix, count, count, 20).display(), "Invalid argument: glyph index out of range");
  // No strike has ppem 21. Asking for a missing size breaks a precondition, so it throws instead
  // of returning a FontError.
  EXPECT_THROW(load_sbix_glyph(*sbix, 0, count, 21), InvariantFailure);
  EXPECT_EQ(load_sbix_glyph(*sbix, 0, static_cast<std::uint16_t>(count + 4), 20), FontError(FontErrorKind::MissingEmbeddedBitmap));
}

TEST(Sbix, TableChecks) {
  const auto good = sbix_table({sbix_record("png ")});
  // Puts the bytes into a complete minimal font and parses it, so each case below can vary a
  // single detail of a table known to load.
  const auto parse = [](std::vector<std::uint8_t> t) {
    auto tables = testing::minimal_tables();
    tables["sbix"] = std::move(t);
    const auto file = testing::build_sfnt(tables);
    return parse_sbix(*read_offset_table(file, 0), file);
  };
  EXPECT_TRUE(parse(good).has_value());
  auto v0 = good;
  v0[1] = 0;
  EXPECT_FALSE(parse(v0).has_value());
  auto flags = good;
  // Byte 3 is the low byte of the flags: this clears bit 0, which the good table has set, and sets
  // bit 1.
  flags[3] = 2;
  EXPECT_FALSE(parse(flags).has_value());
  auto many = good;
  many[5] = 9;  // strike count 9 in a table with room for fewer: reduced, then offsets checked
  EXPECT_FALSE(parse(many).has_value());
  // Seven bytes cannot hold the 8-byte header of version, flags and strike count.
  EXPECT_FALSE(parse(std::vector<std::uint8_t>(7, 0)).has_value());
}

}  // namespace
}  // namespace mavrel::fontengine
