// The BMP reader on files assembled field by field: header refusals with
// their offsets and labels, every depth's pixels, masks, colour tables,
// row order, checkpoints, and failures that come before any large
// allocation.
#include <gtest/gtest.h>

#include <climits>

#include "bmp/bmp_test_support.hpp"
#include "codecs/bmp/decode.hpp"

namespace {

using namespace bmptest;
using mavrel::codecs::CodecColorType;
using mavrel::codecs::LimitResource;
using mavrel::codecs::LimitsController;
using mavrel::codecs::bmp::decode_bmp;
using mavrel::codecs::bmp::scale_bmp_channel;
using K = CodecFault::Kind;

// Parameters of a 24-bit file in which each pixel byte is 0x40. A negative h stands for a top-down
// file, so the row count is its absolute value. The width must not be negative here, as it is cast
// to the length of a row; tests of a bad width set it afterwards through with(). rgb24(2, 2) has
// two rows of 6 bytes, which padding makes 8 each: the 16 pixel bytes that the fault table counts
// on.
BmpParams rgb24(std::int32_t w, std::int32_t h) {
  BmpParams s;
  s.width = w;
  s.height = h;
  s.bits = 24;
  std::vector<Bytes> rows(static_cast<std::size_t>(h < 0 ? -h : h), Bytes(static_cast<std::size_t>(3 * w), 0x40));
  s.pixels = padded_rows(rows, static_cast<std::uint32_t>(w), 24);
  return s;
}

// Cuts a file to its first n bytes. n must not exceed the file's length: resize would then append
// zeros, and the case would test a longer file instead of a truncated one.
Bytes prefix(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}

using FaultCase = ExpectedFault;

// Edits a copy, so that one base can serve many cases. The pixel bytes are not rebuilt after the
// edit: a case that changes the width or the depth keeps the pixels of the base, which does no
// harm where the header is refused first.
BmpParams with(BmpParams s, const std::function<void(BmpParams&)>& edit) {
  edit(s);
  return s;
}

// Offsets count from the start of the file. The file header takes 14 bytes, so the DIB header
// starts at 14, with the width at 18, the depth at 28 and the compression at 30; the 12-byte core
// header has its depth at 24. Faults of the height are expected at 18 too, the offset of the
// width.
std::vector<FaultCase> fault_cases() {
  const BmpParams base = rgb24(2, 2);
  const std::vector<std::uint32_t> colours = {rgb_entry(1, 2, 3), rgb_entry(4, 5, 6)};
  // A 2 x 1 file with a colour table. A count of 0 leaves the table's size to the depth; a count
  // above the entries given makes a short table. With two entries and a count of 3, the file cut
  // at 64 holds two whole entries (54 to 62) and half of the third, so the fault is at 62 and asks
  // for 66 bytes.
  auto indexed = [&](std::uint16_t bits, std::vector<std::uint32_t> table, std::uint32_t used = 0) {
    BmpParams s;
    s.width = 2;
    s.height = 1;
    s.bits = bits;
    s.table = std::move(table);
    s.colours_used = used;
    // One row padded to four bytes, which is enough for two pixels at 4 bits as well as at 8.
    s.pixels = Bytes(4, 0);
    return s;
  };
  // Sixteen entries of four bytes: the grey table is refused once it has been read to its end,
  // hence the expected offset of 54 + 64 rather than 54.
  std::vector<std::uint32_t> grey16 = grey_ramp(16);
  // All 300 entries are present in the file, so the case meets the limit of 256 and not a missing
  // entry.
  std::vector<std::uint32_t> many(300, rgb_entry(9, 9, 9));
  // The last number of a NeedMore case is the length the whole file must have for the failed read
  // to succeed, not the count of missing bytes: a 32-bit field at offset 2 needs 6, and two rows
  // of 8 bytes at offset 1000 need 1016. The other kinds leave it at 0, and expect_fault doesn't
  // compare it for them.
  return {
      {"one byte", {'B'}, K::NeedMore, "truncated BMP file signature", 0, "bmp_signature", 2},
      {"bad signature", {'B', 'A', 0, 0, 0, 0}, K::Malformed, "invalid BMP file signature", 0, "bmp_signature"},
      {"five bytes", {'B', 'M', 0, 0, 0}, K::NeedMore, "truncated BMP 32-bit field", 2, "bmp_field", 6},
      {"no pixel offset", prefix(bmp_file(base), 12), K::NeedMore, "truncated BMP 32-bit field", 10, "bmp_field", 14},
      {"no header size", prefix(bmp_file(base), 16), K::NeedMore, "truncated BMP 32-bit field", 14, "bmp_field", 18},
      {"info header cut in the colour counts", prefix(bmp_file(base), 52), K::NeedMore, "truncated BMP 32-bit field",
       50, "bmp_field", 54},
      {"header size 16", bmp_file(with(base, [](BmpParams& s) { s.header_size = 16; })), K::Unsupported,
       "unsupported BMP DIB header size 16", 14, "bmp_dib_header"},
      {"core width 0", bmp_file(with(base, [](BmpParams& s) { s.header_size = 12, s.width = 0; })), K::Malformed,
       "BMP width must be positive", 18, "bmp_dib_header"},
      {"negative width", bmp_file(with(base, [](BmpParams& s) { s.width = -2; })), K::Malformed,
       "BMP width must be positive", 18, "bmp_dib_header"},
      {"width 16385", bmp_file(with(base, [](BmpParams& s) { s.width = 16385; })), K::Malformed,
       "BMP dimensions are empty or exceed the supported bounds", 18, "bmp_dib_header"},
      {"height 0", bmp_file(with(base, [](BmpParams& s) { s.height = 0; })), K::Malformed,
       "BMP dimensions are empty or exceed the supported bounds", 18, "bmp_dib_header"},
      {"height 16385", bmp_file(with(base, [](BmpParams& s) { s.height = -16385; })), K::Malformed,
       "BMP dimensions are empty or exceed the supported bounds", 18, "bmp_dib_header"},
      {"most negative height", bmp_file(with(base, [](BmpParams& s) { s.height = INT32_MIN; })), K::Malformed,
       "BMP dimensions are empty or exceed the supported bounds", 18, "bmp_dib_header"},
      {"2 bits", bmp_file(with(base, [](BmpParams& s) { s.bits = 2; })), K::Unsupported,
       "unsupported BMP pixel depth 2", 28, "bmp_dib_header"},
      {"core header, 2 bits", bmp_file(with(base, [](BmpParams& s) { s.header_size = 12, s.bits = 2; })),
       K::Unsupported, "unsupported BMP pixel depth 2", 24, "bmp_dib_header"},
      {"embedded PNG", bmp_file(with(base, [](BmpParams& s) { s.header_size = 124, s.compression = 5; })),
       K::Unsupported, "unsupported BMP embedded PNG (compression 5, DIB header 124)", 30, "bmp_compression_png"},
      {"embedded JPEG", bmp_file(with(base, [](BmpParams& s) { s.compression = 4; })), K::Unsupported,
       "unsupported BMP embedded JPEG (compression 4, DIB header 40)", 30, "bmp_compression_jpeg"},
      {"compression 6", bmp_file(with(base, [](BmpParams& s) { s.compression = 6; })), K::Unsupported,
       "unsupported BMP unknown compression (compression 6, DIB header 40)", 30, "bmp_compression_unknown"},
      {"compression 4 with a 41-byte header", bmp_file(with(base, [](BmpParams& s) { s.header_size = 41, s.compression = 4; })),
       K::Unsupported, "unsupported BMP unknown compression (compression 4, DIB header 41)", 30,
       "bmp_compression_unknown"},
      {"OS/2 RLE24", bmp_file(with(base, [](BmpParams& s) { s.header_size = 64, s.compression = 4; })), K::Unsupported,
       "unsupported BMP OS/2 RLE24 (compression 4, DIB header 64)", 30, "bmp_compression_os2_rle24"},
      {"OS/2 Huffman", bmp_file(with(indexed(8, grey_ramp(256)), [](BmpParams& s) { s.header_size = 64, s.compression = 3; })),
       K::Unsupported, "unsupported BMP OS/2 Huffman 1D (compression 3, DIB header 64)", 30,
       "bmp_compression_os2_huffman_1d"},
      {"refused compression, header cut", prefix(bmp_file(with(base, [](BmpParams& s) {
                                                   // This compression is refused when the header is
                                                   // complete, but here the file ends at 100 and the
                                                   // header at 14 + 124 = 138. The truncation has to be
                                                   // reported first: a caller that reads on can then
                                                   // learn the real refusal.
                                                   s.header_size = 124, s.compression = 5;
                                                 })),
                                                 100),
       K::NeedMore, "truncated BMP DIB header", 14, "bmp_dib_header", 138},
      {"RLE8 with 24 bits", bmp_file(with(base, [](BmpParams& s) { s.compression = 1; })), K::Malformed,
       "BMP RLE compression requires indexed pixels", 30, "bmp_dib_header"},
      {"zero green mask", bmp_file(with(base, [](BmpParams& s) {
         // The masks follow the 40-byte header: red at 54, green at 58, blue at 62. A zero mask in
         // the middle is reported at 54, the start of the group, while the next case, cut at 60,
         // fails at the green field itself.
         s.bits = 16, s.compression = 3, s.masks = Masks{0xF800, 0, 0x1F, 0};
       })),
       K::Unsupported, "unsupported BMP bitfields layout", 54, "bmp_bitfields"},
      {"masks cut", prefix(bmp_file(with(base, [](BmpParams& s) { s.bits = 16, s.compression = 3, s.masks = Masks{1, 2, 4, 0}; })), 60),
       K::NeedMore, "truncated BMP 32-bit field", 58, "bmp_field", 62},
      {"four-bit grey table", bmp_file(indexed(4, grey16)), K::Malformed,
       "Mavrel rejects four-bit BMP grayscale palettes", 54 + 64, "bmp_palette"},
      {"short table", prefix(bmp_file(indexed(8, colours, 3)), 54 + 8 + 2), K::NeedMore, "truncated BMP palette",
       54 + 8, "bmp_palette", 54 + 12},
      {"table beyond the input", prefix(bmp_file(indexed(8, colours)), 54), K::NeedMore, "truncated BMP palette", 54,
       "bmp_palette", 58},
      {"300 colours", bmp_file(indexed(8, many, 300)), K::Malformed, "BMP indexed palette contains more than 256 entries",
       54, "bmp_palette"},
      {"pixel offset past the end", bmp_file(with(base, [](BmpParams& s) { s.pixel_offset = 1000; })), K::NeedMore,
       "truncated BMP pixel data", 1000, "bmp_pixels", 1000 + 16},
      {"last row cut", prefix(bmp_file(base), 54 + 15), K::NeedMore, "truncated BMP pixel data", 54, "bmp_pixels",
       54 + 16},
  };
}

// The assertion that decoding failed must end the test at once, since error() is read right after
// it. The trace names the case in the output.
TEST(BmpDecode, HeaderFaultsCarryTheirMessageOffsetAndLabel) {
  for (const FaultCase& c : fault_cases()) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_bmp(c.file, nullptr);
    ASSERT_FALSE(decoded.has_value());
    expect_fault(decoded.error(), c);
  }
}

// Besides the usual sizes this takes 41, which is no standard header: the reader is expected to go
// by the fields of the first 40 bytes and to step over the rest. If it took the extra bytes for
// pixels, the bytes compared below would differ.
TEST(BmpDecode, HeaderSizesOfTheInfoFamilyReadAlike) {
  for (std::uint32_t size : {40u, 41u, 52u, 56u, 64u, 108u, 124u}) {
    BmpParams s = rgb24(2, 1);
    s.header_size = size;
    // Six differing bytes and two of padding replace the uniform 0x40, so that a channel left in
    // stored order or a shifted start shows. The file stores blue, green, red, hence 3, 2, 1 for
    // the first pixel.
    s.pixels = Bytes{1, 2, 3, 4, 5, 6, 0, 0};
    auto decoded = decode_bmp(bmp_file(s), nullptr);
    ASSERT_TRUE(decoded.has_value()) << size << ": " << decoded.error().debug();
    EXPECT_EQ(decoded->pixels, (Bytes{3, 2, 1, 6, 5, 4})) << size;
  }
}

// Bottom-up files store the last row first; a negative height stores rows
// top first. Rows are padded to four bytes in the file, not in the raster.
TEST(BmpDecode, RowOrderAndPadding) {
  BmpParams s = rgb24(3, 2);
  // A row of three pixels takes 9 bytes and is stored as 12. No two bytes are equal, so an
  // exchanged row, a swapped channel or a padding byte left in the raster changes the result.
  s.pixels = padded_rows({{1, 2, 3, 4, 5, 6, 7, 8, 9}, {10, 11, 12, 13, 14, 15, 16, 17, 18}}, 3, 24);
  const Bytes first_stored_row = {3, 2, 1, 6, 5, 4, 9, 8, 7};
  const Bytes second_stored_row = {12, 11, 10, 15, 14, 13, 18, 17, 16};

  auto bottom_up = decode_bmp(bmp_file(s), nullptr);
  ASSERT_TRUE(bottom_up.has_value());
  EXPECT_EQ(bottom_up->width, 3u);
  EXPECT_EQ(bottom_up->height, 2u);
  EXPECT_EQ(bottom_up->layout, PixelLayout::Rgb8);
  EXPECT_EQ(bottom_up->color_type, CodecColorType::Rgb8);
  Bytes expect = second_stored_row;
  expect.insert(expect.end(), first_stored_row.begin(), first_stored_row.end());
  EXPECT_EQ(bottom_up->pixels, expect);

  // The sign alone changes and the stored bytes stay the same, so the two expected rasters are the
  // same two rows in opposite order. The height reported must be positive again.
  s.height = -2;
  auto top_down = decode_bmp(bmp_file(s), nullptr);
  ASSERT_TRUE(top_down.has_value());
  EXPECT_EQ(top_down->height, 2u);
  expect = first_stored_row;
  expect.insert(expect.end(), second_stored_row.begin(), second_stored_row.end());
  EXPECT_EQ(top_down->pixels, expect);
}

TEST(BmpDecode, LargestTopDownHeightDecodes) {
  // The bound is inclusive: 16384 rows pass, while the fault table has -16385 refused. The sign
  // has to be removed before the height is compared with the bound.
  BmpParams s = rgb24(1, -16384);
  auto decoded = decode_bmp(bmp_file(s), nullptr);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->height, 16384u);
}

// Up to 8 bits, a channel is moved down to bit 0 and scaled by 255 over the mask's largest value,
// with the fraction dropped: 16 of 31 gives 4080 / 31 = 131, not 132. Wider channels keep their
// top 8 bits: 0x200 of 10 bits is shifted down by two to 0x80.
TEST(BmpDecode, ScaleChannel) {
  EXPECT_EQ(scale_bmp_channel(0x0001, 0x001F), 8);
  EXPECT_EQ(scale_bmp_channel(0x0010, 0x001F), 131);
  EXPECT_EQ(scale_bmp_channel(0x001F, 0x001F), 255);
  EXPECT_EQ(scale_bmp_channel(0x0000, 0x001F), 0);
  EXPECT_EQ(scale_bmp_channel(0x07E0, 0x07E0), 255);   // 6 bits
  EXPECT_EQ(scale_bmp_channel(0x0020, 0x07E0), 4);     // 1 * 255 / 63
  EXPECT_EQ(scale_bmp_channel(0xAB000000, 0xFF000000), 0xAB);
  EXPECT_EQ(scale_bmp_channel(0x3FF, 0x3FF), 0xFF);    // 10 bits: top 8
  EXPECT_EQ(scale_bmp_channel(0x200, 0x3FF), 0x80);
  EXPECT_EQ(scale_bmp_channel(0x5, 0x5), 255);         // a mask with a gap saturates
}

// A file that must decode, with the raster expected of it. The pixels are in the raster's order,
// top row first and without padding. An empty palette means that the raster must have none, not
// that it is left unchecked.
struct PixelCase {
  const char* name;
  BmpParams params;
  PixelLayout layout;
  Bytes pixels;
  std::optional<Bytes> palette = std::nullopt;
};

std::vector<PixelCase> pixel_cases() {
  std::vector<PixelCase> cases;
  {
    BmpParams s;
    s.width = 3, s.height = 1, s.bits = 16;
    // The words are little-endian: 0x0001, 0x7FFF and 0x8000. The first has blue 1 of 31, which
    // scales to 8; the second has all three channels full; the third has just the unused top bit
    // and must come out black.
    s.pixels = padded_rows({{0x01, 0x00, 0xFF, 0x7F, 0x00, 0x80}}, 3, 16);
    cases.push_back({"16-bit 5-5-5, top bit ignored", s, PixelLayout::Rgb8, {0, 0, 8, 255, 255, 255, 0, 0, 0}});
  }
  {
    BmpParams s;
    s.width = 2, s.height = 1, s.bits = 16, s.compression = 3, s.masks = Masks{0xF800, 0x07E0, 0x001F, 0};
    // The words are 0xF800, red at its full 31, and 0x0020, green 1 of 63, which scales to 255 /
    // 63 = 4. Read as 5-5-5, the second would give green 8.
    s.pixels = padded_rows({{0x00, 0xF8, 0x20, 0x00}}, 2, 16);
    cases.push_back({"16-bit 5-6-5 masks", s, PixelLayout::Rgb8, {255, 0, 0, 0, 4, 0}});
  }
  {
    BmpParams s;
    s.header_size = 124, s.width = 2, s.height = 1, s.bits = 32, s.compression = 3;
    s.masks = Masks{0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
    // Read as a little-endian word the first pixel is 0x04030201, so the red mask picks 3, green
    // 2, blue 1 and alpha 4. Four bytes a pixel need no row padding.
    s.pixels = {1, 2, 3, 4, 5, 6, 7, 8};
    cases.push_back({"32-bit with an alpha mask", s, PixelLayout::Rgba8, {3, 2, 1, 4, 7, 6, 5, 8}});
    // The same bytes and header size without the bitfields compression: the alpha mask still set
    // in the parameters must not turn the fourth byte into alpha.
    s.compression = 0;
    cases.push_back({"32-bit uncompressed drops the fourth byte", s, PixelLayout::Rgb8, {3, 2, 1, 7, 6, 5}});
    s.header_size = 40, s.compression = 3;
    cases.push_back({"32-bit masks after a 40-byte header, no alpha", s, PixelLayout::Rgb8, {3, 2, 1, 7, 6, 5}});
  }
  {
    BmpParams s;
    s.width = 10, s.height = 2, s.bits = 1, s.table = {rgb_entry(0, 0, 0), rgb_entry(255, 255, 255)};
    // Ten pixels take one byte and the top two bits of the next, so 0x40 ends a row with black,
    // white. Index 0 is black and 1 is white, as in L1, so the rows are taken over as they are and
    // just their order is reversed.
    s.pixels = padded_rows({{0xA5, 0xC0}, {0x0F, 0x40}}, 10, 1);
    cases.push_back({"1-bit black and white keeps its packed rows", s, PixelLayout::L1, {0x0F, 0x40, 0xA5, 0xC0}});
    // With the colours exchanged, a set bit means black, so the packed bits can't serve as L1 and
    // the raster keeps indices and a palette. 0x50 starts with the bits 0101, which become the
    // indices 0, 1, 0, 1.
    s.width = 4, s.height = 1, s.table = {rgb_entry(255, 255, 255), rgb_entry(0, 0, 0)};
    s.pixels = padded_rows({{0x50}}, 4, 1);
    cases.push_back({"1-bit white and black is indexed", s, PixelLayout::P8, {0, 1, 0, 1},
                     Bytes{255, 255, 255, 0, 0, 0}});
  }
  {
    BmpParams s;
    s.width = 3, s.height = 1, s.bits = 4, s.colours_used = 3;
    s.table = {rgb_entry(10, 20, 30), rgb_entry(40, 50, 60), rgb_entry(70, 80, 90)};
    // 0x12 gives the indices 1 and 2, and the high half of 0x0F gives 0. Its low half, 15, belongs
    // to no pixel at this width; it lies beyond the three entries and must not be read as an index
    // or refused.
    s.pixels = padded_rows({{0x12, 0x0F}}, 3, 4);
    cases.push_back({"4-bit high nibble first, odd width", s, PixelLayout::P8, {1, 2, 0},
                     Bytes{10, 20, 30, 40, 50, 60, 70, 80, 90}});
  }
  {
    BmpParams s;
    s.width = 3, s.height = 1, s.bits = 8, s.table = grey_ramp(256);
    s.pixels = padded_rows({{7, 200, 0}}, 3, 8);
    cases.push_back({"8-bit grey ramp", s, PixelLayout::L8, {7, 200, 0}});
    // The value 200 has no entry in a table of 16, yet the file decodes: once the table counts as
    // grey, the stored bytes are themselves the levels and are not looked up.
    s.table = grey_ramp(16);
    s.colours_used = 16;
    cases.push_back({"8-bit with a 16-entry grey table", s, PixelLayout::L8, {7, 200, 0}});
    s.table = grey_ramp(256);
    s.colours_used = 0;
    // The one coloured entry is the last, so a check that stops early would still take the table
    // for a grey ramp.
    s.table[255] = rgb_entry(1, 2, 3);
    s.pixels = padded_rows({{7, 255, 0}}, 3, 8);
    Bytes palette;
    for (unsigned i = 0; i < 255; ++i) palette.insert(palette.end(), {std::uint8_t(i), std::uint8_t(i), std::uint8_t(i)});
    palette.insert(palette.end(), {1, 2, 3});
    cases.push_back({"8-bit with one non-grey entry", s, PixelLayout::P8, {7, 255, 0}, palette});
    // Two entries, black and white: grey only for 1-bit rows; read as grey
    // here, index 1 would be level 1 instead of white.
    s.table = {rgb_entry(0, 0, 0), rgb_entry(255, 255, 255)};
    s.colours_used = 2;
    s.pixels = padded_rows({{1, 0, 1}}, 3, 8);
    cases.push_back({"8-bit with a black and white table is indexed", s, PixelLayout::P8, {1, 0, 1},
                     Bytes{0, 0, 0, 255, 255, 255}});
  }
  {
    BmpParams s;
    s.header_size = 12, s.width = 2, s.height = 1, s.bits = 8;
    s.table = {rgb_entry(1, 2, 3), rgb_entry(4, 5, 6)};
    // The core header has no field for a colour count, so the table must have all 256 entries an
    // 8-bit file can use. At three bytes each they give the 768 bytes of the expected palette.
    s.table.resize(256, rgb_entry(0, 0, 0));
    s.pixels = padded_rows({{1, 0}}, 2, 8);
    Bytes palette = {1, 2, 3, 4, 5, 6};
    palette.resize(768, 0);
    cases.push_back({"core header with 3-byte entries", s, PixelLayout::P8, {1, 0}, palette});
  }
  {
    BmpParams s;
    // Three masks of four bytes stand between the header and the table, which therefore starts at
    // 14 + 40 + 12 = 66. Reading it at 54 would take the masks 1 and 2 for the two colours.
    s.width = 1, s.height = 1, s.bits = 8, s.compression = 3, s.masks = Masks{1, 2, 4, 0}, s.colours_used = 2;
    s.table = {rgb_entry(9, 8, 7), rgb_entry(6, 5, 4)};
    s.pixels = padded_rows({{1}}, 1, 8);
    cases.push_back({"table after the masks of a 40-byte header", s, PixelLayout::P8, {1}, Bytes{9, 8, 7, 6, 5, 4}});
  }
  {
    BmpParams s = rgb24(1, 1);
    // The ten entries put 40 bytes between the header and the pixels. The raster must have no
    // palette, and its pixel must not come from the table, whose entries would give 1, 1, 1.
    s.colours_used = 10;
    s.table = std::vector<std::uint32_t>(10, rgb_entry(1, 1, 1));
    s.pixels = {1, 2, 3, 0};
    cases.push_back({"a true-colour file's table is read and dropped", s, PixelLayout::Rgb8, {3, 2, 1}});
  }
  return cases;
}

TEST(BmpDecode, EveryDepthDecodesToItsLayout) {
  for (const PixelCase& c : pixel_cases()) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_bmp(bmp_file(c.params), nullptr);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().debug();
    EXPECT_EQ(decoded->layout, c.layout);
    EXPECT_EQ(decoded->color_type, mavrel::codecs::layout_color_type(c.layout));
    EXPECT_EQ(decoded->pixels, c.pixels);
    // This has to end the case on a mismatch, because the palette is dereferenced just below when
    // one is expected.
    ASSERT_EQ(decoded->palette.has_value(), c.palette.has_value());
    if (c.palette) {
      EXPECT_EQ(decoded->palette->rgb, *c.palette);
      EXPECT_TRUE(decoded->palette->alpha.empty());
    }
    EXPECT_TRUE(mavrel::codecs::validate_decoded_raster(*decoded).has_value());
  }
}

// Whatever follows the pixel data is ignored.
TEST(BmpDecode, TrailingBytesAreIgnored) {
  Bytes file = bmp_file(rgb24(1, 1));
  auto plain = decode_bmp(file, nullptr);
  file.insert(file.end(), 100, 0xEE);
  auto trailing = decode_bmp(file, nullptr);
  ASSERT_TRUE(plain.has_value() && trailing.has_value());
  EXPECT_EQ(plain->pixels, trailing->pixels);
}

// A large image is converted on the pool without a controller and row by
// row with one: the bytes are the same.
TEST(BmpDecode, PooledAndCheckpointedConversionAgree) {
  // 701 x 403 is 282,503 pixels, more than the 262,144 that the writer's tests give for the pool.
  // The odd width leaves part of a byte unused at 1 and 4 bits and needs row padding at most
  // depths.
  for (std::uint16_t bits : {1, 4, 8, 16, 24, 32}) {
    BmpParams s;
    s.width = 701, s.height = 403, s.bits = bits;
    if (bits <= 8) {
      // The table is full, so that whatever index the pixel bytes produce has an entry, and its
      // colours are not grey, so that the file stays indexed.
      for (unsigned i = 0; i < (1u << bits); ++i) s.table.push_back(rgb_entry(i, 255 - i, i / 2));
    }
    // The bits of a row rounded up to whole 32-bit words: at 24 bits, 16,824 bits make 526 words,
    // or 2104 bytes for 2103 bytes of pixels.
    const std::size_t stride = (std::size_t{bits} * 701 + 31) / 32 * 4;
    s.pixels.resize(stride * 403);
    // With i * 7 alone, 24-bit rows of 2104 bytes would repeat after 32 rows, as each starts 136
    // further on modulo 256. The slow second term breaks this, so rows put in the wrong place are
    // noticed.
    for (std::size_t i = 0; i < s.pixels.size(); ++i) s.pixels[i] = static_cast<std::uint8_t>(i * 7 + i / 1000);
    const Bytes file = bmp_file(s);
    auto pooled = decode_bmp(file, nullptr);
    // The budget can't run out here; the controller is passed for its presence alone, which
    // selects the row-by-row conversion.
    auto controller = LimitsController::create(UINT64_MAX, LimitResource::DecodeWorkUnits);
    auto serial = decode_bmp(file, &*controller);
    ASSERT_TRUE(pooled.has_value() && serial.has_value()) << bits;
    EXPECT_EQ(pooled->pixels, serial->pixels) << bits;
  }
}

// One checkpoint at entry, one per 1,024 bytes of stored data, one per row.
TEST(BmpDecode, WorkIsChargedPerKilobyteAndPerRow) {
  BmpParams s = rgb24(400, 3);  // stride 1200: 3600 bytes, four units
  const Bytes file = bmp_file(s);
  // 3600 / 1024 is 3.5, and the part unit counts as a whole one, giving 4. With the entry and
  // three rows the sum is 8.
  const std::uint64_t expected = 1 + 4 + 3;
  auto enough = LimitsController::create(expected, LimitResource::DecodeWorkUnits);
  EXPECT_TRUE(decode_bmp(file, &*enough).has_value());
  EXPECT_EQ(enough->counter(), expected);

  // With a budget of 7 the eighth and last charge fails. The count observed includes the refused
  // charge, so it is 8 and not 7.
  auto short_by_one = LimitsController::create(expected - 1, LimitResource::DecodeWorkUnits);
  auto failed = decode_bmp(file, &*short_by_one);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), K::WorkBudgetExceeded);  // not wrapped
  EXPECT_EQ(failed.error().observed(), expected);

  auto cancelled = LimitsController::create(UINT64_MAX, LimitResource::DecodeWorkUnits);
  // Cancelled before the call and with an unlimited budget, so the checkpoint has no other reason
  // to stop the decoding.
  cancelled->cancel();
  auto stopped = decode_bmp(file, &*cancelled);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind(), K::Cancelled);
}

// Files that declare far more than they hold fail before anything of the
// declared size is allocated.
TEST(BmpDecode, ShortFilesFailWithoutLargeAllocations) {
  BmpParams huge_stored;
  // Both sides are at the bound and pass the header checks. The rows would take 16384 x 16384 x 4
  // bytes, 1 GiB, while the file holds 64 bytes of them.
  huge_stored.width = 16384, huge_stored.height = 16384, huge_stored.bits = 32;
  huge_stored.pixels = Bytes(64, 0);

  BmpParams huge_table;
  // A table of 4,294,967,295 entries would take nearly 16 GiB. One entry is present, so the
  // expected fault is the missing second one, not the limit of 256 that the complete table of 300
  // meets.
  huge_table.width = 1, huge_table.height = 1, huge_table.bits = 8, huge_table.colours_used = 0xFFFFFFFF;
  huge_table.table = {rgb_entry(1, 2, 3)};

  BmpParams huge_rle;
  huge_rle.width = 16384, huge_rle.height = 16384, huge_rle.bits = 8, huge_rle.compression = 1;
  huge_rle.table = grey_ramp(256);
  // A delta (0, 2, right, down) moves the position without storing a pixel. The header asks for a
  // raster of 256 MiB, yet these eight bytes can't fill it, and the reader has to find this out
  // before it reserves the space.
  huge_rle.pixels = {0, 2, 255, 255, 0, 2, 255, 255};  // two deltas, then the stream ends

  // The check itself: an allocation beyond the budget ends the call.
  EXPECT_FALSE(succeeds_within(std::uint64_t{64} << 20, [] { return !Bytes(std::size_t{256} << 20).empty(); }));
  for (const BmpParams* s : {&huge_stored, &huge_table, &huge_rle}) {
    // Built before the fork, so the file's own memory is part of the address space the child
    // starts with and doesn't use up the budget.
    const Bytes file = bmp_file(*s);
    // The lambda reports through its return value because it runs in a child process, where a
    // failed gtest expectation would be lost. A successful decoding, another kind of fault and a
    // failed allocation all come back as false.
    EXPECT_TRUE(succeeds_within(std::uint64_t{64} << 20, [&] {
      auto decoded = decode_bmp(file, nullptr);
      return !decoded.has_value() && innermost(decoded.error()).kind() == K::NeedMore;
    })) << s->width << "x" << s->height << " colours " << s->colours_used;
  }
}

}  // namespace
