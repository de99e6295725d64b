// The ICO and CUR reader: container refusals, the entry choice, payload
// bounds, PNG entries, icon DIBs with their AND mask at every depth, and
// cursor DIBs through the BMP reader with their hotspot.
#include <gtest/gtest.h>

#include "bmp/bmp_test_support.hpp"
#include "codecs/ico/decode.hpp"
#include "frontend_test_support.hpp"

namespace {

using namespace icotest;
using bmptest::expect_fault;
using bmptest::ExpectedFault;
using bmptest::FaultView;
using bmptest::rgb_entry;
using bmptest::view;
using mavrel::codecs::CodecFault;
using mavrel::codecs::DecodedImage;
using mavrel::codecs::Hotspot;
using mavrel::codecs::LimitResource;
using mavrel::codecs::LimitsController;
using mavrel::codecs::PixelLayout;
using mavrel::codecs::ico::decode_ico_file;
using K = CodecFault::Kind;

// A 32-bit icon entry of w x h whose every pixel is (w, h, 7, 255).
Entry icon32(std::uint8_t w, std::uint8_t h) {
  // Red carries the width and green the height, so a test can tell from one decoded pixel which
  // entry was picked.
  Dib d;
  d.width = w, d.rows = h, d.bits = 32;
  d.xor_rows.assign(h, {});
  // Bytes go in as blue, green, red, alpha, the order a DIB stores them; an icon32(2, 3) pixel is
  // 7, 3, 2, 255 here and 2, 3, 7, 255 once decoded.
  for (Bytes& r : d.xor_rows)
    for (unsigned x = 0; x < w; ++x) r.insert(r.end(), {7, h, w, 255});
  d.and_rows.assign(h, Bytes{});
  Entry e;
  e.width_byte = w, e.height_byte = h;
  e.payload = dib_payload(d);
  return e;
}

using FaultCase = ExpectedFault;

// Each case damages one thing and pins the kind, message, offset and identity of the fault.
// NeedMore also names the byte count that would satisfy the reader, while Malformed means that
// more input cannot help.
TEST(IcoDecode, ContainerAndEntryFaults) {
  Entry empty_size = icon32(3, 3);
  // The size field lies 8 bytes into a 16-byte directory entry and the directory starts at byte 6.
  // The first entry's size is therefore at 14 and the second's, which is the one zeroed here, at
  // 30.
  empty_size.size = 0;
  Entry empty_offset = icon32(1, 1);
  // The offset field lies 12 bytes into the entry, so the fault is reported at 6 + 12 = 18.
  empty_offset.offset = 0;
  Entry far = icon32(1, 1);
  // The payload would have to run from 1000 to 1000 plus its size, and that end is the length the
  // fault asks for.
  far.offset = 1000;
  // Header and directory take 6 + 16 = 22 bytes, so a 21-byte prefix is one byte short of a whole
  // directory.
  const Bytes one = ico_file(1, {icon32(1, 1)});
  Bytes short_png = frontendtest::rgb_png(2, 2);
  // Twenty bytes are more than the 12-byte IEND chunk that ends a PNG, so the cut reaches into the
  // chunk before it. The ICO file itself holds all the bytes its entry declares, which is why this
  // is Malformed and not NeedMore.
  short_png.resize(short_png.size() - 20);
  Entry png;
  png.payload = short_png;
  const std::vector<FaultCase> cases = {
      {"five bytes", Bytes(one.begin(), one.begin() + 5), K::NeedMore, "truncated ICO header", 0, "ico_header", 6},
      {"reserved 1", Bytes{1, 0, 1, 0, 1, 0}, K::Malformed, "ICO reserved header field is nonzero", 0, "ico_header"},
      {"type 3", Bytes{0, 0, 3, 0, 1, 0}, K::Malformed, "ICO container type is neither icon nor cursor", 2,
       "ico_header"},
      {"count 0", Bytes{0, 0, 1, 0, 0, 0}, K::Malformed, "ICO directory count is empty or exceeds Mavrel's limit", 4,
       "ico_header"},
      {"count 256", Bytes{0, 0, 1, 0, 0, 1}, K::Malformed, "ICO directory count is empty or exceeds Mavrel's limit", 4,
       "ico_header"},
      {"directory cut", Bytes(one.begin(), one.begin() + 21), K::NeedMore, "truncated ICO directory", 6,
       "ico_directory", 22},
      {"empty size", ico_file(1, {icon32(2, 2), empty_size}), K::Malformed, "ICO directory entry has an empty size",
       14 + 16, "ico_entry"},
      {"empty offset", ico_file(1, {empty_offset}), K::Malformed, "ICO directory entry has an empty offset", 18,
       "ico_entry"},
      {"payload out of bounds", ico_file(1, {far}), K::NeedMore, "ICO entry payload is out of bounds", 1000,
       "ico_entry", 1000 + far.payload.size()},
      {"PNG entry cut short", ico_file(1, {png}), K::Malformed, "PNG chunk payload is truncated", 22, "ico_png"},
  };
  // A null controller decodes without limits, so no budget or cancellation fault can hide the one
  // under test.
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_ico_file(c.file, nullptr);
    ASSERT_FALSE(decoded.has_value());
    expect_fault(decoded.error(), c);
  }
}

// The directory sizes and the payload sizes are made to disagree on purpose: the decoded width
// then shows which payload was read.
TEST(IcoDecode, TheLargestEntryIsChosen) {
  auto size_of = [](const Bytes& file) {
    auto decoded = decode_ico_file(file, nullptr);
    EXPECT_TRUE(decoded.has_value()) << decoded.error().debug();
    // EXPECT does not leave the lambda, so a failed decode returns zeros; no payload here is 0
    // wide, and the caller's comparison fails too.
    return decoded ? std::pair{decoded->width, decoded->pixels[0]} : std::pair{0u, std::uint8_t{0}};
  };
  // 0 x 0 stands for 256 x 256; the directory's sizes decide, not the payload's.
  Entry big = icon32(3, 3);
  // As 256 x 256 this entry has an area of 65536 against 4 and 16, so it wins although its payload
  // is only 3 wide and it is neither first nor last.
  big.width_byte = 0, big.height_byte = 0;
  EXPECT_EQ(size_of(ico_file(1, {icon32(2, 2), big, icon32(4, 4)})).first, 3u);
  // Equal areas keep the earlier entry.
  Entry a = icon32(5, 5), b = icon32(6, 6);
  // Both entries claim 48 x 48, and only the payload widths 5 and 6 tell them apart.
  a.width_byte = a.height_byte = b.width_byte = b.height_byte = 48;
  EXPECT_EQ(size_of(ico_file(1, {a, b})).first, 5u);
  // Here the larger entry comes second, which rules out a reader that just keeps the first one.
  EXPECT_EQ(size_of(ico_file(1, {icon32(1, 1), a})).first, 5u);
}

// The same PNG is wrapped first as an icon and then as a cursor; the container type may change the
// hotspot but not the pixels.
TEST(IcoDecode, PngEntries) {
  Entry png;
  png.payload = frontendtest::rgb_png(3, 2);
  auto icon = decode_ico_file(ico_file(1, {png}), nullptr);
  ASSERT_TRUE(icon.has_value()) << icon.error().debug();
  // The PNG's own layout is passed through: unlike an icon DIB, it is not widened to RGBA.
  EXPECT_EQ(icon->layout, PixelLayout::Rgb8);
  EXPECT_EQ(icon->pixels, frontendtest::rgb_png_pixels(3, 2));
  EXPECT_FALSE(icon->hotspot.has_value());

  // In a cursor entry the 16-bit fields at bytes 4 and 6 are the hotspot's x and y; in an icon
  // they describe the colour format and yield no hotspot.
  png.field4 = 5, png.field6 = 9;
  auto cursor = decode_ico_file(ico_file(2, {png}), nullptr);
  ASSERT_TRUE(cursor.has_value());
  EXPECT_EQ(cursor->hotspot, (Hotspot{5, 9}));
  EXPECT_EQ(cursor->pixels, icon->pixels);
}

// One icon DIB with the RGBA pixels it must decode to. The DIB lists its rows from the bottom up,
// the expected bytes from the top down, so every case of more than one row also checks the flip.
struct DibCase {
  const char* name;
  Dib dib;
  Bytes rgba;  // top row first
};

// Builds one case for each icon depth, plus one for an odd height field. Mask bits run from the
// high bit of each byte, and a set bit makes its pixel transparent.
std::vector<DibCase> dib_cases() {
  std::vector<DibCase> cases;
  {
    Dib d;
    d.width = 2, d.rows = 2, d.bits = 32;
    d.xor_rows = {{1, 2, 3, 4, 5, 6, 7, 8}, {9, 10, 11, 12, 13, 14, 15, 16}};
    // 0xC0 sets the mask bit of both pixels in each row, yet alphas 4, 8, 12 and 16 must survive.
    d.and_rows = {{0xC0}, {0xC0}};
    cases.push_back({"32 bits keep their alpha, the mask is ignored", d,
                     {11, 10, 9, 12, 15, 14, 13, 16, 3, 2, 1, 4, 7, 6, 5, 8}});
  }
  {
    Dib d;
    d.width = 2, d.rows = 1, d.bits = 24;
    d.xor_rows = {{1, 2, 3, 4, 5, 6}};
    // 0x40 is binary 01000000: only the second pixel gets alpha 0, and its colour 6, 5, 4 is kept.
    d.and_rows = {{0x40}};
    cases.push_back({"24 bits take alpha from the mask", d, {3, 2, 1, 255, 6, 5, 4, 0}});
  }
  {
    Dib d;
    d.width = 3, d.rows = 1, d.bits = 8, d.colours_used = 2;
    d.table = {rgb_entry(10, 20, 30), rgb_entry(40, 50, 60)};
    // Index 5 lies past the two-colour table and gives opaque black, not a fault. The mask byte
    // 0x20 clears the third pixel, which still keeps the colour of index 0.
    d.xor_rows = {{1, 5, 0}};
    d.and_rows = {{0x20}};
    cases.push_back({"8 bits: an index past the table is black", d, {40, 50, 60, 255, 0, 0, 0, 255, 10, 20, 30, 0}});
  }
  {
    Dib d;
    d.width = 3, d.rows = 1, d.bits = 4, d.colours_used = 3;
    d.table = {rgb_entry(1, 1, 1), rgb_entry(2, 2, 2), rgb_entry(3, 3, 3)};
    // 0x21 holds index 2 and then index 1, and the next byte's high nibble is index 0; the low
    // nibble of that byte is beyond the width.
    d.xor_rows = {{0x21, 0x00}};
    d.and_rows = {{0x00}};
    cases.push_back({"4 bits, high nibble first", d, {3, 3, 3, 255, 2, 2, 2, 255, 1, 1, 1, 255}});
  }
  {
    Dib d;
    d.width = 9, d.rows = 1, d.bits = 1;
    d.table = {rgb_entry(0, 0, 0), rgb_entry(255, 0, 0)};
    // Nine pixels need a second byte, whose high bit is pixel 8. Pixels 0 and 8 are red, and the
    // second mask byte makes only pixel 8 transparent.
    d.xor_rows = {{0x80, 0x80}};
    d.and_rows = {{0x00, 0x80}};
    Bytes expect;
    for (int x = 0; x < 9; ++x) {
      const bool red = x == 0 || x == 8;
      expect.insert(expect.end(), {std::uint8_t(red ? 255 : 0), 0, 0, std::uint8_t(x == 8 ? 0 : 255)});
    }
    cases.push_back({"1 bit across a byte boundary", d, expect});
  }
  {
    Dib d;
    // The height field counts colour and mask rows together, so 33 / 2 gives 16 rows.
    d.width = 1, d.rows = 16, d.height_field = 33, d.bits = 24;
    for (std::uint8_t r = 0; r < 16; ++r) d.xor_rows.push_back({r, r, r});
    d.and_rows.assign(16, Bytes{});
    Bytes expect;
    // Testing before the decrement lets an unsigned counter run from 15 down to 0 and stop there.
    for (std::uint8_t r = 16; r-- > 0;) expect.insert(expect.end(), {r, r, r, 255});
    cases.push_back({"an odd height field rounds down", d, expect});
  }
  return cases;
}

TEST(IcoDecode, IconDibsAtEveryDepth) {
  for (const DibCase& c : dib_cases()) {
    SCOPED_TRACE(c.name);
    // The entry's size bytes are not set from the DIB, so the width and height expected below have
    // to come from the DIB header.
    Entry e;
    e.payload = dib_payload(c.dib);
    auto decoded = decode_ico_file(ico_file(1, {e}), nullptr);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().debug();
    EXPECT_EQ(decoded->layout, PixelLayout::Rgba8);
    EXPECT_EQ(decoded->width, c.dib.width);
    EXPECT_EQ(decoded->height, c.dib.rows);
    EXPECT_EQ(decoded->pixels, c.rgba);
  }
}

// An entry that ends with its colour bitmap has no AND mask: every pixel is
// opaque (32 bits keep their own alpha), whatever the bitmap's last bytes
// hold. A mask cut short counts only for its rows that are whole.
TEST(IcoDecode, IconDibsWithoutAWholeMask) {
  // A DIB, how much of its tail to drop, and the alpha expected for each pixel. Colours are not
  // compared.
  struct MaskCase {
    const char* name;
    Dib dib;
    std::size_t cut;      // bytes taken off the payload's end
    Bytes alpha;          // of every pixel, top row first
  };
  std::vector<MaskCase> cases;
  // Adds a case with no AND rows, so the payload ends with the colour bitmap. The colours_used
  // field and the real number of table entries are separate arguments because they may differ.
  auto add = [&](const char* name, std::uint32_t width, std::uint16_t bits, std::vector<Bytes> rows,
                 std::uint32_t colours_used, std::size_t entries, Bytes alpha) {
    Dib d;
    d.width = width, d.rows = static_cast<std::uint32_t>(rows.size()), d.bits = bits, d.colours_used = colours_used;
    for (std::size_t i = 0; i < entries; ++i) d.table.push_back(rgb_entry(9, 9, 9));
    d.xor_rows = std::move(rows);
    cases.push_back({name, d, 0, std::move(alpha)});
  };
  // The bitmaps' last bytes have their high bits set, so that read as a mask
  // they would make pixels transparent.
  add("1 bit", 2, 1, {{0xC0}, {0xC0}}, 2, 2, {255, 255, 255, 255});
  // A colours_used of 0 means the full table for the depth, 2^4 = 16 entries, so index 12 from
  // 0xCC is present.
  add("4 bits", 2, 4, {{0xCC}, {0xCC}}, 0, 16, {255, 255, 255, 255});
  // Index 255 is past the two-entry table; at 8 bits that is black and opaque, not a fault.
  add("8 bits", 2, 8, {{0xFF, 0xFF}, {0xFF, 0xFF}}, 2, 2, {255, 255, 255, 255});
  add("24 bits", 1, 24, {{0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF}}, 0, 0, {255, 255});
  // The bottom row is stored first, so stored alphas 7 and 9 come out as 9 and 7.
  add("32 bits keep their alpha", 1, 32, {{0xFF, 0xFF, 0xFF, 7}, {0xFF, 0xFF, 0xFF, 9}}, 0, 0, {9, 7});
  {
    Dib d;
    d.width = 1, d.rows = 3, d.bits = 24;
    d.xor_rows = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    // Each mask row is padded to 4 bytes and the top row is stored last. Cutting 4 bytes removes
    // the top row, 2 leaves half of it, and 8 leaves the bottom row alone; the rows lost become
    // opaque.
    d.and_rows = {{0x80}, {0x00}, {0x80}};  // bottom row first
    cases.push_back({"a whole mask", d, 0, {0, 255, 0}});
    cases.push_back({"a mask without its top row", d, 4, {255, 255, 0}});
    cases.push_back({"a mask whose top row is cut", d, 2, {255, 255, 0}});
    cases.push_back({"a mask of one row", d, 8, {255, 255, 0}});
  }
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(c.name);
    Entry e;
    e.payload = dib_payload(c.dib);
    // The cut is made before ico_file builds the container, so the directory is written for the
    // shortened payload.
    e.payload.resize(e.payload.size() - c.cut);
    auto decoded = decode_ico_file(ico_file(1, {e}), nullptr);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().debug();
    Bytes alpha;
    // Alpha is every fourth byte from index 3, which relies on icon DIBs decoding to Rgba8.
    for (std::size_t i = 3; i < decoded->pixels.size(); i += 4) alpha.push_back(decoded->pixels[i]);
    EXPECT_EQ(alpha, c.alpha);
  }
}

TEST(IcoDecode, IconDibFaults) {
  // Wraps the DIB in a one-entry icon and returns the fault, after dropping cut bytes from the
  // payload's end. An unexpected success is reported and gives an empty view, so the caller's
  // comparison fails as well.
  auto fault_of = [](const Dib& d, std::size_t cut = 0) {
    Entry e;
    e.payload = dib_payload(d);
    if (cut != 0) e.payload.resize(e.payload.size() - cut);
    auto decoded = decode_ico_file(ico_file(1, {e}), nullptr);
    EXPECT_FALSE(decoded.has_value());
    return decoded ? FaultView{} : view(decoded.error());
  };
  Dib one_row;
  // Halving 1 leaves no rows, so the image counts as empty.
  one_row.height_field = 1;
  EXPECT_EQ(fault_of(one_row).message, "ICO DIB dimensions are empty or exceed the supported bounds");
  Dib negative;
  // Read as a signed number this is -2, the BMP way to mark a top-down image; icon DIBs refuse it.
  negative.height_field = 0xFFFFFFFE;
  EXPECT_EQ(fault_of(negative).message, "ICO DIB dimensions are empty or exceed the supported bounds");
  Dib wide;
  wide.width = 16385;
  EXPECT_EQ(fault_of(wide).message, "ICO DIB dimensions are empty or exceed the supported bounds");
  Dib sixteen;
  // Only the icon path refuses 16 bits: a cursor of that depth decodes through the BMP reader.
  sixteen.bits = 16;
  EXPECT_EQ(fault_of(sixteen).message, "unsupported ICO BMP pixel depth 16");
  EXPECT_EQ(fault_of(sixteen).kind, K::Unsupported);

  Dib rgb;
  rgb.width = 2, rgb.rows = 2, rgb.bits = 24;
  // Six bytes of pixels are padded to 8 per row, so the byte cut below is padding of the last row.
  // The bitmap must be whole, padding included, even where no mask is required.
  rgb.xor_rows.assign(2, Bytes(6, 1));
  const FaultView truncated = fault_of(rgb, 1);  // no AND mask, one byte of the XOR bitmap missing
  EXPECT_EQ(truncated.kind, K::Malformed);
  EXPECT_EQ(truncated.message, "truncated 24-bit ICO bitmap");
  // 22 is where the payload starts, not the place where the data ran out.
  EXPECT_EQ(truncated.offset, 22u);
  EXPECT_EQ(truncated.identity, "ico_dib");

  Dib header_only;
  Bytes short_header = dib_payload(header_only);
  // One byte less than the 40-byte header.
  short_header.resize(39);
  Entry e;
  e.payload = short_header;
  auto cut = decode_ico_file(ico_file(1, {e}), nullptr);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(view(cut.error()).message, "truncated ICO DIB header");

  Dib four;
  four.width = 2, four.bits = 4, four.colours_used = 3;
  four.table = {0, 1, 2};
  // 0x17 is index 1, which exists, then index 7, which the three-entry table lacks. At 1 and 4
  // bits a missing entry is a fault, while at 8 bits it is black.
  four.xor_rows = {{0x17}};
  four.and_rows = {{0}};
  EXPECT_EQ(fault_of(four).message, "4-bit ICO pixel references a missing palette entry");
  Dib bilevel;
  bilevel.width = 2, bilevel.bits = 1, bilevel.colours_used = 1;
  bilevel.table = {0};
  // 0x40 gives index 0 and then index 1, and the table has only index 0.
  bilevel.xor_rows = {{0x40}};
  bilevel.and_rows = {{0}};
  EXPECT_EQ(fault_of(bilevel).message, "1-bit ICO pixel references a missing palette entry");
}

// A cursor's DIB goes through the BMP reader: any of its layouts, the height
// halved, the hotspot from the entry.
TEST(IcoDecode, CursorDibs) {
  Dib d;
  d.width = 2, d.rows = 2, d.bits = 8, d.colours_used = 2;
  d.table = {rgb_entry(10, 20, 30), rgb_entry(40, 50, 60)};
  // Stored bottom row first, so the top row 0, 1 comes out ahead of 1, 0.
  d.xor_rows = {{1, 0}, {0, 1}};
  d.and_rows = {{0}, {0}};
  Entry e;
  e.payload = dib_payload(d);
  e.field4 = 3, e.field6 = 4;
  auto decoded = decode_ico_file(ico_file(2, {e}), nullptr);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().debug();
  // Unlike an icon, a cursor DIB keeps its indices and palette and gains no alpha channel.
  EXPECT_EQ(decoded->layout, PixelLayout::P8);
  EXPECT_EQ(decoded->height, 2u);
  EXPECT_EQ(decoded->pixels, (Bytes{0, 1, 1, 0}));
  ASSERT_TRUE(decoded->palette.has_value());
  EXPECT_EQ(decoded->palette->rgb, (Bytes{10, 20, 30, 40, 50, 60}));
  EXPECT_EQ(decoded->hotspot, (Hotspot{3, 4}));

  // A 16-bit cursor is a BMP like any other.
  Dib wide;
  wide.width = 1, wide.rows = 1, wide.bits = 16;
  // The little-endian word is 0x0001, the lowest blue bit of a 5-5-5 pixel; 1 of 31 scales to 8 of
  // 255.
  wide.xor_rows = {{0x01, 0x00}};
  wide.and_rows = {{0}};
  e.payload = dib_payload(wide);
  auto sixteen = decode_ico_file(ico_file(2, {e}), nullptr);
  ASSERT_TRUE(sixteen.has_value()) << sixteen.error().debug();
  EXPECT_EQ(sixteen->pixels, (Bytes{0, 0, 8}));

  Dib core;
  core.header_size = 12;
  e.payload = dib_payload(core);
  auto refused = decode_ico_file(ico_file(2, {e}), nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(view(refused.error()).message, "unsupported CUR DIB header size");
  EXPECT_EQ(view(refused.error()).identity, "ico_cur_dib");

  e.payload = dib_payload(d);
  // The 4-byte size field is still readable at 20 bytes but the 40-byte header is not whole; at 3
  // bytes not even the size can be read. The two have separate messages.
  e.payload.resize(20);
  auto cut = decode_ico_file(ico_file(2, {e}), nullptr);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(view(cut.error()).message, "truncated CUR DIB header");
  e.payload.resize(3);
  auto tiny = decode_ico_file(ico_file(2, {e}), nullptr);
  ASSERT_FALSE(tiny.has_value());
  EXPECT_EQ(view(tiny.error()).message, "truncated CUR DIB header size");

  // Truncation inside the cursor's pixel data is malformed data.
  e.payload = dib_payload(d);
  // The payload ends with two 4-byte mask rows, so a cut of 10 takes those 8 bytes and 2 more from
  // the pixel rows. A shorter cut of up to 8 would touch only the mask.
  e.payload.resize(e.payload.size() - 10);
  auto short_pixels = decode_ico_file(ico_file(2, {e}), nullptr);
  ASSERT_FALSE(short_pixels.has_value());
  EXPECT_EQ(view(short_pixels.error()).kind, K::Malformed);
  EXPECT_EQ(view(short_pixels.error()).message, "truncated BMP pixel data");
}

// A cursor with bit-field compression behind a 40-byte header keeps its
// pixels after the three masks.
TEST(IcoDecode, CursorMasksAfterAnInfoHeader) {
  Dib d;
  d.width = 2, d.rows = 1, d.bits = 16, d.compression = 3;
  Bytes payload = dib_payload(d);
  Bytes masks;
  for (std::uint32_t m : {0xF800u, 0x07E0u, 0x001Fu}) put32(masks, m);
  // The masks go right after the 40-byte header. A reader that took them for pixels would see
  // 0xF800 and then 0, red and black, so the blue second pixel proves that they were skipped.
  payload.insert(payload.begin() + 40, masks.begin(), masks.end());
  Entry e;
  e.payload = payload;
  // The XOR row: pure red, pure blue; the AND row follows.
  e.payload.resize(40 + 12);
  // 0xF800 and 0x001F in little-endian order fill a 4-byte row without padding; the four zeros are
  // the mask row.
  e.payload.insert(e.payload.end(), {0x00, 0xF8, 0x1F, 0x00, 0, 0, 0, 0});
  auto decoded = decode_ico_file(ico_file(2, {e}), nullptr);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().debug();
  EXPECT_EQ(decoded->pixels, (Bytes{255, 0, 0, 0, 0, 255}));
}

TEST(IcoDecode, Checkpoints) {
  // The 2 x 3 entry is chosen for its area of 6. The 1 x 1 entry costs one unit in the directory
  // but none for rows, giving 1 + 2 + 1 + 3 = 7.
  const Bytes file = ico_file(1, {icon32(2, 3), icon32(1, 1)});
  // Route, two entries, the entry, three rows.
  auto enough = LimitsController::create(7, LimitResource::DecodeWorkUnits);
  EXPECT_TRUE(decode_ico_file(file, &*enough).has_value());
  EXPECT_EQ(enough->counter(), 7u);
  // One unit less must fail the whole decode, which pins the count from below as the counter check
  // does from above.
  auto six = LimitsController::create(6, LimitResource::DecodeWorkUnits);
  auto over = decode_ico_file(file, &*six);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), K::WorkBudgetExceeded);
  // The budget is ample, so the stop can only come from the cancellation.
  auto cancelled = LimitsController::create(100, LimitResource::DecodeWorkUnits);
  cancelled->cancel();
  auto stopped = decode_ico_file(file, &*cancelled);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind(), K::Cancelled);
}

}  // namespace
