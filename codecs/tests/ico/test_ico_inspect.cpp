// The ICO and CUR probe: its own container texts, the entry it describes,
// PNG, icon DIB and cursor DIB records, and its agreement with the reader.
#include <gtest/gtest.h>

#include <random>

#include "bmp/bmp_test_support.hpp"
#include "codecs/ico/decode.hpp"
#include "codecs/ico/inspect.hpp"
#include "frontend_test_support.hpp"

namespace {

using namespace icotest;
using bmptest::expect_record_describes;
using bmptest::rgb_entry;
using bmptest::view;
using mavrel::codecs::CodecFault;
using mavrel::codecs::Hotspot;
using mavrel::codecs::ImageFormat;
using mavrel::codecs::PixelLayout;
using mavrel::codecs::ico::decode_ico_file;
using mavrel::codecs::ico::inspect_ico;
using K = CodecFault::Kind;

// The directory size bytes are passed apart from the DIB's own size, so a test can make the two
// disagree. field4 and field6 keep their defaults; cursor tests set them on the returned entry.
Entry dib_entry(const Dib& d, std::uint8_t w, std::uint8_t h) {
  Entry e;
  e.width_byte = w, e.height_byte = h;
  e.payload = dib_payload(d);
  return e;
}

// At 32 bits a row of 4 * w bytes is already a multiple of four, so no row padding is needed. A
// caller that changes bits or height_field afterwards must check that the rows still fit.
Dib rgba_dib(std::uint32_t w, std::uint32_t rows) {
  Dib d;
  d.width = w, d.rows = rows, d.bits = 32;
  d.xor_rows.assign(rows, Bytes(4 * w, 0x55));
  return d;
}

TEST(IcoInspect, ContainerTextsOfTheProbe) {
  // These files are bare six-byte headers holding three little-endian words: reserved, type and
  // count. In the third case the count bytes 0, 1 read as 256; in the fourth the header promises
  // two entries and none follow.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{1, 0, 1, 0, 1, 0}, "invalid ICO reserved header field"},
      {{0, 0, 3, 0, 1, 0}, "invalid ICO container type"},
      {{0, 0, 1, 0, 0, 1}, "invalid ICO directory count"},
      {{0, 0, 1, 0, 2, 0}, "truncated ICO directory"},
  };
  for (const auto& [file, message] : cases) {
    auto record = inspect_ico(file);
    ASSERT_FALSE(record.has_value()) << message;
    EXPECT_EQ(view(record.error()).message, message);
  }
}

TEST(IcoInspect, DescribesTheLargestEntry) {
  // A directory size byte of 0 stands for 256, so this entry ranks above the ones marked 16 and 48
  // although its bitmap is 3 x 3. The expected width of 3 shows that the directory picks the entry
  // and the DIB supplies the size. Placing it in the middle rules out a plain first or last
  // choice.
  Entry big = dib_entry(rgba_dib(3, 3), 0, 0);
  auto record = inspect_ico(ico_file(1, {dib_entry(rgba_dib(1, 1), 16, 16), big, dib_entry(rgba_dib(2, 2), 48, 48)}));
  ASSERT_TRUE(record.has_value()) << record.error().debug();
  EXPECT_EQ(record->width, 3u);
  EXPECT_EQ(record->format, ImageFormat::Ico);
  EXPECT_EQ(record->layout, PixelLayout::Rgba8);
  EXPECT_EQ(record->bit_depth, 32);
  EXPECT_FALSE(record->hotspot.has_value());

  // A 32 x 64 DIB height gives a 32 x 32 record.
  auto square = inspect_ico(ico_file(1, {dib_entry(rgba_dib(32, 32), 32, 32)}));
  ASSERT_TRUE(square.has_value());
  EXPECT_EQ(square->width, 32u);
  EXPECT_EQ(square->height, 32u);
}

TEST(IcoInspect, PngEntriesTakeTheContainersFormatAndHotspot) {
  Entry png;
  png.payload = frontendtest::rgb_png(5, 4);
  // In a cursor entry these two words are the hotspot's x and y, which is why the record must
  // report {2, 3}.
  png.field4 = 2, png.field6 = 3;
  auto cursor = inspect_ico(ico_file(2, {png}));
  ASSERT_TRUE(cursor.has_value()) << cursor.error().debug();
  EXPECT_EQ(cursor->format, ImageFormat::Ico);
  EXPECT_EQ(cursor->width, 5u);
  EXPECT_EQ(cursor->height, 4u);
  EXPECT_EQ(cursor->layout, PixelLayout::Rgb8);
  EXPECT_EQ(cursor->hotspot, (Hotspot{2, 3}));
  EXPECT_EQ(cursor->frame_count, 1u);

  // Twenty bytes keep the 8-byte signature, the IHDR length and type, and the width, and cut
  // before the height. The payload can thus still be recognised as PNG but not described.
  png.payload.resize(20);
  auto cut = inspect_ico(ico_file(1, {png}));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(view(cut.error()).kind, K::Malformed);
  EXPECT_EQ(view(cut.error()).identity, "ico_png");
  // The offset counts from the start of the whole file: a 6-byte header plus one 16-byte directory
  // entry puts the payload at 22.
  EXPECT_EQ(view(cut.error()).offset, 22u);
}

TEST(IcoInspect, IconDibFaults) {
  // An icon's DIB height covers the colour rows and the mask rows together, so a stored height of
  // 1 halves to zero image rows.
  Dib one_row = rgba_dib(1, 1);
  one_row.height_field = 1;
  // The byte 0x05 holds two 4-bit pixels, index 0 and then index 5, while the table has two
  // colours. Refusing it means the probe has to look at the indices, not just the headers.
  Dib four;
  four.width = 2, four.bits = 4, four.colours_used = 2;
  four.table = {0, 1};
  four.xor_rows = {{0x05}};
  Dib cut = rgba_dib(2, 2);
  Entry short_bitmap = dib_entry(cut, 2, 2);
  short_bitmap.payload.resize(short_bitmap.payload.size() - 1);
  // The 4-byte row also fits one 16-bit pixel padded to four bytes, so the depth is what gets this
  // entry refused.
  Dib sixteen = rgba_dib(1, 1);
  sixteen.bits = 16;
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {ico_file(1, {dib_entry(one_row, 1, 1)}), "ICO DIB dimensions are empty or exceed the supported bounds"},
      {ico_file(1, {dib_entry(four, 2, 1)}), "4-bit ICO pixel references a missing palette entry"},
      {ico_file(1, {short_bitmap}), "truncated ICO bitmap payload"},
      {ico_file(1, {dib_entry(sixteen, 1, 1)}), "unsupported ICO BMP pixel depth 16"},
  };
  for (const auto& [file, message] : cases) {
    auto record = inspect_ico(file);
    ASSERT_FALSE(record.has_value()) << message;
    EXPECT_EQ(view(record.error()).message, message);
    EXPECT_EQ(view(record.error()).identity, "ico_dib");
    // The container itself is complete, so asking for more input could not mend the entry.
    EXPECT_NE(view(record.error()).kind, K::NeedMore);
  }
}

TEST(IcoInspect, CursorDibsAreJudgedAsBmp) {
  Dib d;
  d.width = 2, d.rows = 3, d.bits = 16;
  d.xor_rows.assign(3, Bytes(4, 0));
  Entry e = dib_entry(d, 2, 3);
  e.field4 = 1, e.field6 = 2;
  auto record = inspect_ico(ico_file(2, {e}));
  ASSERT_TRUE(record.has_value()) << record.error().debug();
  EXPECT_EQ(record->height, 3u);
  EXPECT_EQ(record->layout, PixelLayout::Rgb8);
  // The layout describes the decoded pixels, while bit_depth keeps the depth stored in the DIB;
  // here they are 8-bit RGB channels and 16 bits per pixel.
  EXPECT_EQ(record->bit_depth, 16);
  EXPECT_EQ(record->hotspot, (Hotspot{1, 2}));

  // The same DIB in an icon is refused.
  auto icon = inspect_ico(ico_file(1, {e}));
  ASSERT_FALSE(icon.has_value());
  EXPECT_EQ(view(icon.error()).message, "unsupported ICO BMP pixel depth 16");

  // An 8-bit cursor with a non-grey table has its palette.
  Dib p;
  p.width = 1, p.rows = 1, p.bits = 8, p.colours_used = 2;
  p.table = {rgb_entry(9, 8, 7), rgb_entry(1, 2, 3)};
  p.xor_rows = {{1}};
  auto indexed = inspect_ico(ico_file(2, {dib_entry(p, 1, 1)}));
  ASSERT_TRUE(indexed.has_value());
  EXPECT_EQ(indexed->layout, PixelLayout::P8);
  ASSERT_TRUE(indexed->palette.has_value());
  // The palette is flat RGB in table order, and the first colour stays in it although the single
  // pixel uses index 1.
  EXPECT_EQ(indexed->palette->rgb, (Bytes{9, 8, 7, 1, 2, 3}));

  // A cursor whose colour table runs past its payload: malformed, not short.
  p.colours_used = 200;
  // The header now claims 200 colours, 800 bytes at four bytes each, while p.table still holds
  // two.
  auto short_table = inspect_ico(ico_file(2, {dib_entry(p, 1, 1)}));
  ASSERT_FALSE(short_table.has_value());
  EXPECT_EQ(view(short_table.error()).kind, K::Malformed);
  EXPECT_EQ(view(short_table.error()).message, "truncated BMP palette");
  EXPECT_EQ(view(short_table.error()).identity, "ico_cur_dib");

  Dib core = d;
  core.header_size = 12;
  Entry core_entry = dib_entry(core, 2, 3);
  // Forty bytes leave room for a full-size info header, so the refusal comes from the header size
  // field of 12 and not from a short payload.
  core_entry.payload.resize(40, 0);
  auto refused = inspect_ico(ico_file(2, {core_entry}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(view(refused.error()).message, "unsupported CUR DIB header size");
}

// Random entries: a file the reader decodes was described by the probe with
// its size and layout; a file the probe refuses is refused by the reader.
TEST(IcoInspect, ProbeAndReaderAgree) {
  // The fixed seed repeats the same sequence on each run, so the case number in the trace is
  // enough to find a failing file again.
  std::mt19937 rng(2727);
  // Listing a value more than once raises its odds: a header size of 40 fills three of five places
  // and is drawn about 60% of the time.
  auto pick = [&](std::initializer_list<std::uint32_t> values) { return *(values.begin() + rng() % values.size()); };
  int decoded_count = 0;
  for (int n = 0; n < 3000; ++n) {
    std::vector<Entry> entries;
    const unsigned count = 1 + rng() % 3;
    for (unsigned i = 0; i < count; ++i) {
      Dib d;
      d.width = pick({1, 2, 5, 0});
      d.rows = pick({1, 2, 3});
      d.bits = static_cast<std::uint16_t>(pick({1, 4, 8, 16, 24, 32, 2}));
      d.header_size = pick({40, 40, 40, 12, 108});
      d.compression = pick({0, 0, 0, 1, 3, 5});
      d.colours_used = pick({0, 0, 1, 2, 3, 16, 300});
      // A zero colours_used means a full table of 2^bits colours, so 4 bits give 16. The value 300
      // goes past the 256 colours that 8 bits can address, and the component values wrap through &
      // 0xFF.
      const unsigned table = d.bits <= 8 ? (d.colours_used ? d.colours_used : 1u << d.bits) : 0;
      const bool grey = rng() % 2;
      for (unsigned k = 0; k < table; ++k) d.table.push_back(grey ? rgb_entry(k & 0xFF, k & 0xFF, k & 0xFF) : rgb_entry(k & 0xFF, 1, 2));
      // Rows are rounded up to 32-bit units: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32
      // gives 4 units, hence 16 bytes.
      const std::size_t stride = (std::size_t{d.bits} * d.width + 31) / 32 * 4;
      for (unsigned r = 0; r < d.rows; ++r) {
        Bytes row(stride);
        for (auto& b : row) b = static_cast<std::uint8_t>(rng());
        d.xor_rows.push_back(row);
        // One mask byte covers a row because the width drawn above is at most 5.
        d.and_rows.push_back(Bytes{static_cast<std::uint8_t>(rng())});
      }
      Entry e;
      e.width_byte = static_cast<std::uint8_t>(pick({0, 1, 16, 32}));
      e.height_byte = e.width_byte;
      if (rng() % 8 == 0) {
        e.payload = frontendtest::rgb_png(1 + rng() % 3, 1 + rng() % 3);
      } else {
        e.payload = dib_payload(d);
      }
      // The modulus is size + 1, so the cut can leave anything from nothing to the whole payload.
      if (rng() % 5 == 0) e.payload.resize(rng() % (e.payload.size() + 1));
      if (e.payload.empty()) e.payload.push_back(0);
      entries.push_back(e);
    }
    Bytes file = ico_file(static_cast<std::uint16_t>(pick({1, 2})), entries);
    // This cut hits the finished file and can therefore also fall inside the header or the
    // directory.
    if (rng() % 6 == 0) file.resize(rng() % (file.size() + 1));
    SCOPED_TRACE(testing::Message() << "case " << n);
    auto record = inspect_ico(file);
    auto decoded = decode_ico_file(file, nullptr);
    // A decoded file without a record fails the test. A record without a decoded image is allowed
    // for pixel data errors alone, and when both refuse there is nothing to compare.
    if (decoded) {
      ++decoded_count;
      ASSERT_TRUE(record.has_value()) << record.error().debug();
      expect_record_describes(*record, *decoded);
    } else if (record) {
      // Only pixel data the probe does not read may be broken.
      const std::string message = bmptest::innermost(decoded.error()).message();
      EXPECT_TRUE(message.find("pixel data") != std::string::npos || message.find("RLE") != std::string::npos ||
                  message.find("IDAT") != std::string::npos || message.find("zlib") != std::string::npos ||
                  message.find("PNG") != std::string::npos)
          << decoded.error().debug();
    }
  }
  // Without this floor the loop could pass while nearly every random file was refused and the
  // descriptions went unchecked.
  EXPECT_GT(decoded_count, 100);
}

}  // namespace
