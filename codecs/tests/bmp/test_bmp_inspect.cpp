// The BMP probe: the record it reports, and its agreement with the reader
// (a file the probe accepts decodes to the size, layout and palette it
// reported, unless its pixel data is broken).
#include <gtest/gtest.h>

#include <random>

#include "bmp/bmp_test_support.hpp"
#include "codecs/bmp/decode.hpp"
#include "codecs/bmp/inspect.hpp"

namespace {

using namespace bmptest;
using mavrel::codecs::ImageFormat;
using mavrel::codecs::bmp::decode_bmp;
using mavrel::codecs::bmp::inspect_bmp;
using K = CodecFault::Kind;

// The 8 pixel bytes suit 1, 4 and 8 bits alike: three pixels take 1, 2 or 3 bytes, each padded to
// a 4-byte row, times two rows. Leaving used at 0 declares the full table for the depth, so the
// table passed must then have 2^bits entries.
BmpParams indexed(std::uint16_t bits, std::vector<std::uint32_t> table, std::uint32_t used = 0) {
  BmpParams s;
  s.width = 3, s.height = 2, s.bits = bits, s.colours_used = used;
  s.table = std::move(table);
  s.pixels = Bytes(8, 0);
  return s;
}

TEST(BmpInspect, RecordsOfTheLayouts) {
  struct Case {
    const char* name;
    BmpParams params;
    PixelLayout layout;
    // Three bytes per entry, without the file's fourth byte: 256 entries give 768 and 2 entries
    // give 6.
    std::size_t palette_bytes;  // 0: no palette
  };
  BmpParams top_down;
  // A negative height marks rows stored top to bottom; the record must report 7.
  top_down.width = 2, top_down.height = -7, top_down.bits = 24;
  BmpParams rgb32;
  rgb32.bits = 32;
  BmpParams v4_alpha = rgb32;
  // Compression 3 means the channel masks are explicit. The alpha mask counts with this 108-byte
  // header, while the same masks after a 40-byte header must give Rgb8.
  v4_alpha.header_size = 108, v4_alpha.compression = 3, v4_alpha.masks = Masks{0xFF0000, 0xFF00, 0xFF, 0xFF000000};
  BmpParams info_masks = v4_alpha;
  info_masks.header_size = 40;
  std::vector<std::uint32_t> almost_grey = grey_ramp(256);
  // Blue differs by one in a single entry, which is enough to turn the file from L8 without a
  // palette into P8 with one.
  almost_grey[17] = rgb_entry(17, 17, 18);
  BmpParams true_colour_table;
  true_colour_table.colours_used = 10;
  true_colour_table.table = std::vector<std::uint32_t>(10, 0);
  // Entry order matters for one bit: black then white matches what L1 bits mean, so no palette is
  // needed, while white then black has to stay P8 or the picture would be inverted. A table in a
  // true-colour file is not reported.
  const std::vector<Case> cases = {
      {"top-down", top_down, PixelLayout::Rgb8, 0},
      {"32-bit uncompressed", rgb32, PixelLayout::Rgb8, 0},
      {"32-bit V4 with alpha mask", v4_alpha, PixelLayout::Rgba8, 0},
      {"32-bit masks after a 40-byte header", info_masks, PixelLayout::Rgb8, 0},
      {"8-bit grey ramp", indexed(8, grey_ramp(256)), PixelLayout::L8, 0},
      {"8-bit, one entry off grey", indexed(8, almost_grey), PixelLayout::P8, 768},
      {"1-bit black, white", indexed(1, {0, 0xFFFFFF}), PixelLayout::L1, 0},
      {"1-bit white, black", indexed(1, {0xFFFFFF, 0}), PixelLayout::P8, 6},
      {"24-bit with a table of 10", true_colour_table, PixelLayout::Rgb8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = inspect_bmp(bmp_file(c.params));
    ASSERT_TRUE(record.has_value()) << record.error().debug();
    EXPECT_EQ(record->format, ImageFormat::Bmp);
    EXPECT_EQ(record->width, static_cast<std::uint32_t>(c.params.width));
    EXPECT_EQ(record->height, static_cast<std::uint32_t>(c.params.height < 0 ? -c.params.height : c.params.height));
    EXPECT_EQ(record->layout, c.layout);
    EXPECT_EQ(record->bit_depth, c.params.bits);
    EXPECT_EQ(record->frame_count, 1u);
    EXPECT_TRUE(record->complete);
    EXPECT_FALSE(record->animated);
    EXPECT_FALSE(record->transparency.has_value());
    EXPECT_EQ(record->palette.has_value(), c.palette_bytes != 0);
    if (record->palette) {
      EXPECT_EQ(record->palette->rgb.size(), c.palette_bytes);
      EXPECT_TRUE(record->palette->alpha.empty());
    }
  }
}

// The probe refuses what the reader refuses in the header: four-bit grey
// tables, sizes beyond 16384, colour tables cut short, run-length coding of
// true-colour pixels, tables of more than 256 colours.
TEST(BmpInspect, RefusesWhatTheReaderRefuses) {
  BmpParams wide;
  wide.width = 16385;
  BmpParams rle24;
  rle24.compression = 1;
  std::vector<std::uint32_t> many(300, rgb_entry(1, 2, 3));
  Bytes short_table = bmp_file(indexed(4, {1, 2, 3}, 3));
  // Headers take 54 bytes, so one 4-byte entry survives of the three declared.
  short_table.resize(54 + 4);
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {bmp_file(indexed(4, grey_ramp(16))), "Mavrel rejects four-bit BMP grayscale palettes"},
      {bmp_file(wide), "BMP dimensions are empty or exceed the supported bounds"},
      {short_table, "truncated BMP palette"},
      {bmp_file(rle24), "BMP RLE compression requires indexed pixels"},
      {bmp_file(indexed(8, many, 300)), "BMP indexed palette contains more than 256 entries"},
      {Bytes{'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "truncated BMP 32-bit field"},
  };
  for (const auto& [file, message] : cases) {
    SCOPED_TRACE(message);
    auto record = inspect_bmp(file);
    ASSERT_FALSE(record.has_value());
    // The text is compared on the innermost fault, so context wrapped around it does not matter.
    // For the reader, refusal alone is checked.
    EXPECT_EQ(innermost(record.error()).message(), message);
    EXPECT_FALSE(decode_bmp(file, nullptr).has_value());
  }
  // This relies on the 12-byte file staying last in the list. Its 32-bit fields at 2 and 6 fit,
  // but the one at 10 needs bytes up to 13, hence a minimum length of 14.
  auto twelve = inspect_bmp(cases.back().first);
  EXPECT_EQ(innermost(twelve.error()).minimum(), 14u);
}

// Random headers, tables and lengths: whenever the reader decodes a file,
// the probe reported exactly its size, layout and palette; whenever the
// probe refuses a file, the reader refuses it too; when only the reader
// fails, it failed in the pixel data.
TEST(BmpInspect, ProbeAndReaderAgree) {
  // The fixed seed repeats the same cases on every run, so a failing case number can be
  // reproduced.
  std::mt19937 rng(27);
  // Repeating a value in the list raises its odds: 40 stands three times among the ten header
  // sizes below, so it comes up about three times in ten.
  auto pick = [&](std::initializer_list<std::uint32_t> values) {
    return *(values.begin() + rng() % values.size());
  };
  int decoded_count = 0;
  for (int n = 0; n < 4000; ++n) {
    BmpParams s;
    s.header_size = pick({12, 40, 40, 40, 52, 56, 64, 108, 124, 20});
    s.width = static_cast<std::int32_t>(pick({1, 2, 3, 7, 0, 16384, 16385}));
    s.height = static_cast<std::int32_t>(pick({1, 2, 5})) * (rng() % 3 == 0 ? -1 : 1);
    if (rng() % 50 == 0) s.height = 0;
    s.bits = static_cast<std::uint16_t>(pick({1, 4, 8, 16, 24, 32, 2}));
    // A 12-byte header has no compression field, so any other value could not be written to the
    // file.
    s.compression = s.header_size == 12 ? 0 : pick({0, 0, 0, 1, 2, 3, 4, 5, 7});
    if (s.compression == 3) s.masks = Masks{pick({0, 0x7C00, 0xF800}), 0x3E0, 0x1F, pick({0, 0x8000})};
    const unsigned table_size = pick({0, 1, 2, 3, 16, 256, 257, 300});
    const bool grey = rng() % 2 == 0;
    // Sizes 257 and 300 exceed what a byte can index, so components wrap: entry 256 repeats entry
    // 0.
    for (unsigned i = 0; i < table_size; ++i) {
      s.table.push_back(grey ? rgb_entry(i & 0xFF, i & 0xFF, i & 0xFF) : rgb_entry(i & 0xFF, 7, 9));
    }
    // A two-entry ramp would be 0 and 1, nearly black twice. Swapping in true black and white half
    // the time lets the L1 case occur.
    if (table_size == 2 && grey && rng() % 2) s.table = {0, 0xFFFFFF};
    // Half the files declare the count truthfully and the rest draw a value that may contradict
    // the table. 0xFFFFFFFF checks that a huge count is refused or bounded, since four bytes per
    // entry would not fit in 32 bits.
    s.colours_used = rng() % 2 ? static_cast<std::uint32_t>(s.table.size()) : pick({0, 2, 5, 0xFFFFFFFF});
    if (s.width == 16384) s.width = 16384 - static_cast<std::int32_t>(rng() % 2);
    // At most 63 bytes, so uncompressed rows of the widest images cannot be complete; these
    // exercise the branch where the probe accepts and the reader fails.
    s.pixels = Bytes(rng() % 64, 0x11);
    Bytes file = bmp_file(s);
    // The modulus is size + 1, so the cut can leave anything from an empty file to the whole one.
    if (rng() % 4 == 0) file.resize(rng() % (file.size() + 1));

    SCOPED_TRACE(testing::Message() << "case " << n << ": header " << s.header_size << ", " << s.width << "x"
                                    << s.height << ", bits " << s.bits << ", compression " << s.compression
                                    << ", table " << s.table.size() << ", used " << s.colours_used);
    auto record = inspect_bmp(file);
    auto decoded = decode_bmp(file, nullptr);
    // If both sides refuse, neither branch runs and the case passes. A decoded file without a
    // record fails at the assertion.
    if (decoded) {
      ++decoded_count;
      ASSERT_TRUE(record.has_value()) << record.error().debug();
      expect_record_describes(*record, *decoded);
    } else if (record) {
      // An identity is read just from faults of kind At. Other kinds leave the string empty, which
      // matches neither name and so fails the check.
      const char* where = decoded.error().kind() == K::At ? decoded.error().identity() : "";
      EXPECT_TRUE(std::string(where) == "bmp_pixels" || std::string(where) == "bmp_rle") << decoded.error().debug();
    }
  }
  // Without this floor the loop could pass while nearly every random file was refused, and the
  // comparison of records would prove little.
  EXPECT_GT(decoded_count, 100);
}

}  // namespace
