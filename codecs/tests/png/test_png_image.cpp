// The image-data stage of the PNG reader: sample conversion for every colour
// type and depth, filters, Adam7, the exact inflate length, the palette.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "codecs/compression/deflate.hpp"
#include "codecs/limits.hpp"
#include "codecs/png/decode.hpp"
#include "codecs/png/unfilter.hpp"
#include "png/png_test_support.hpp"

namespace {

using namespace pngtest;
using mavrel::codecs::AlphaKind;
using mavrel::codecs::CodecColorType;
using mavrel::codecs::CodecFault;
using mavrel::codecs::LimitResource;
using mavrel::codecs::LimitsController;
using mavrel::codecs::PixelLayout;
using mavrel::codecs::png::decode_png;
using mavrel::codecs::png::decode_png_image_data;
using mavrel::codecs::png::PngImageHeader;

// Samples per pixel for a PNG colour type. Grey (0) and indexed (3) share the default of 1. The
// tests size their sample vectors with it and pass it to pack_image, so both sides must use the
// same count.
unsigned channels_of(int color_type) {
  switch (color_type) {
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    default: return 1;
  }
}

// What a decode of known samples must give: the layout, the colour type and the packed bytes,
// compared one by one with the decoder's image.
struct Expected {
  PixelLayout layout;
  CodecColorType color;
  Bytes pixels;
};

// The output raster that the conversion rules give for these samples.
Expected convert(std::uint32_t w, std::uint32_t h, int ct, unsigned depth, const std::vector<std::uint16_t>& s) {
  Expected e{};
  const std::size_t n = std::size_t{w} * h;
  // Brings a sample down to 8 bits by dropping the low byte of a 16-bit value, without rounding:
  // 0x12FF gives 0x12, not 0x13. Samples of other depths pass through unchanged.
  auto hi = [&](std::size_t i) { return static_cast<std::uint8_t>(depth == 16 ? s[i] >> 8 : s[i]); };
  if (ct == 0 && depth == 1) {
    // One-bit grey stays packed, and each row starts on a fresh byte: a width of 13 takes (13 + 7)
    // / 8 = 2 bytes. The buffer starts at zero and only set samples are ORed in, leftmost pixel in
    // the top bit, so the padding bits at a row's end stay clear.
    e = {PixelLayout::L1, CodecColorType::L8, Bytes(((w + 7) / 8) * h, 0)};
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
        if (s[y * w + x]) e.pixels[y * ((w + 7) / 8) + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
  } else if (ct == 0 && depth == 16) {
    e = {PixelLayout::L16, CodecColorType::L16, {}};
    // PNG stores 16-bit samples high byte first, but the L16 raster wants the low byte first:
    // 0x1234 becomes 0x34, 0x12.
    for (std::size_t i = 0; i < n; ++i) {
      e.pixels.push_back(static_cast<std::uint8_t>(s[i]));
      e.pixels.push_back(static_cast<std::uint8_t>(s[i] >> 8));
    }
  } else if (ct == 0) {
    e = {PixelLayout::L8, CodecColorType::L8, {}};
    // Stretches 2- and 4-bit grey to the full 0 to 255 range: the factor is 255 / 3 = 85 for 2
    // bits, 255 / 15 = 17 for 4 bits and 1 for 8 bits. The division leaves no remainder, so there
    // is no rounding to agree on.
    for (std::size_t i = 0; i < n; ++i) e.pixels.push_back(static_cast<std::uint8_t>(s[i] * 255 / ((1u << depth) - 1)));
  } else if (ct == 3) {
    e = {PixelLayout::P8, CodecColorType::L8, {}};
    // Palette indices must not be scaled like grey, or they would point at other entries: index 3
    // at 2 bits stays 3, where grey would become 255.
    for (std::size_t i = 0; i < n; ++i) e.pixels.push_back(static_cast<std::uint8_t>(s[i]));
  } else if (ct == 4 && depth == 16) {
    e = {PixelLayout::Rgba8, CodecColorType::Rgba8, {}};
    // Grey with alpha at 16 bits widens to RGBA: the grey sample 2 * i is repeated for red, green
    // and blue, and sample 2 * i + 1 becomes the alpha.
    for (std::size_t i = 0; i < n; ++i) {
      for (int k = 0; k < 3; ++k) e.pixels.push_back(hi(2 * i));
      e.pixels.push_back(hi(2 * i + 1));
    }
  } else {
    if (ct == 2) e = {PixelLayout::Rgb8, CodecColorType::Rgb8, {}};
    if (ct == 4) e = {PixelLayout::La8, CodecColorType::La8, {}};
    if (ct == 6) e = {PixelLayout::Rgba8, CodecColorType::Rgba8, {}};
    // The formats left over keep their channel order, so samples map one to one onto output bytes;
    // 16-bit RGB and RGBA lose their low bytes through hi().
    for (std::size_t i = 0; i < n * channels_of(ct); ++i) e.pixels.push_back(hi(i));
  }
  return e;
}

// Samples masked to the depth's range, so 2 bits gives 0 to 3. The fixed seed makes a failing case
// repeat with the same input.
std::vector<std::uint16_t> random_samples(std::size_t count, unsigned depth, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint16_t> s(count);
  for (auto& v : s) v = static_cast<std::uint16_t>(rng() & ((1u << depth) - 1));
  return s;
}

// A PLTE body of RGB triples. Red equals the index, so up to 256 entries are all different; blue
// wraps at 256, so entry 37 has 259 - 256 = 3.
Bytes palette_of(unsigned entries) {
  Bytes p;
  for (unsigned i = 0; i < entries; ++i) {
    p.push_back(static_cast<std::uint8_t>(i));
    p.push_back(static_cast<std::uint8_t>(255 - i));
    p.push_back(static_cast<std::uint8_t>(i * 7));
  }
  return p;
}

struct Format {
  int color_type;
  unsigned depth;
};

// Carries only the colour type and depth under test; the fixture itself holds no state.
class PngImageConversion : public ::testing::TestWithParam<Format> {};

// Every colour type and depth, through every filter, plain and interlaced:
// the pixels are those of the conversion table, and Adam7 gives the same
// raster as its plain twin.
TEST_P(PngImageConversion, DecodesEveryFilterPlainAndInterlaced) {
  const auto [ct, depth] = GetParam();
  // The small sizes leave some Adam7 passes empty, and widths such as 13 and 9 end a row in the
  // middle of a byte at the depths below 8.
  for (const auto& [w, h] : {std::pair{1u, 1u}, std::pair{3u, 3u}, std::pair{13u, 11u}, std::pair{9u, 17u}}) {
    const unsigned channels = channels_of(ct);
    const auto samples = random_samples(std::size_t{w} * h * channels, depth, w * 131 + h + ct * 7 + depth);
    // Worked out once, outside the interlace loop, so the plain and the Adam7 file are both held
    // to the same raster.
    const Expected want = convert(w, h, ct, depth, samples);
    // An indexed image gets 1 << depth entries, 4 for 2 bits for example, so each index the random
    // samples can hold has a palette entry.
    const Bytes before = ct == 3 ? chunk("PLTE", palette_of(1u << depth)) : Bytes{};
    for (const bool interlaced : {false, true}) {
      // The callback picks the filter type of a row. r % 5 runs through types 0 to 4, so 11
      // consecutive rows use each type at least twice.
      const Bytes raw =
          pack_image(w, h, channels, depth, interlaced, samples, [](std::uint32_t r) { return int(r % 5); });
      const Bytes file =
          simple_png(ihdr(w, h, static_cast<std::uint8_t>(depth), static_cast<std::uint8_t>(ct), interlaced ? 1 : 0),
                     zlib_stored(raw, 7), before);
      auto got = decode_png(file, nullptr);
      ASSERT_TRUE(got.has_value()) << got.error().debug() << " ct " << ct << " depth " << depth << " " << w << "x" << h
                                   << " interlaced " << interlaced;
      EXPECT_EQ(got->image.layout, want.layout);
      EXPECT_EQ(got->image.color_type, want.color);
      EXPECT_EQ(got->image.width, w);
      EXPECT_EQ(got->image.height, h);
      EXPECT_EQ(got->image.pixels, want.pixels)
          << "ct " << ct << " depth " << depth << " " << w << "x" << h << " interlaced " << interlaced;
      EXPECT_TRUE(mavrel::codecs::validate_decoded_raster(got->image).has_value());
      // Only the colour types with an alpha channel may report transparency. Indexed images have
      // none here because their files carry no tRNS chunk.
      const bool alpha = ct == 4 || ct == 6;
      EXPECT_EQ(got->image.transparency, alpha ? std::optional(AlphaKind::Unassociated) : std::nullopt);
    }
  }
}

// These 15 pairs are all the combinations of colour type and bit depth that PNG permits.
INSTANTIATE_TEST_SUITE_P(AllFormats, PngImageConversion,
                         ::testing::Values(Format{0, 1}, Format{0, 2}, Format{0, 4}, Format{0, 8}, Format{0, 16},
                                           Format{2, 8}, Format{2, 16}, Format{3, 1}, Format{3, 2}, Format{3, 4},
                                           Format{3, 8}, Format{4, 8}, Format{4, 16}, Format{6, 8}, Format{6, 16}),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // suffixes, and they must be unique; the result reads like
                           // type0_depth16.
                           return "type" + std::to_string(info.param.color_type) + "_depth" +
                                  std::to_string(info.param.depth);
                         });

// One hand-worked row: the samples going in and the exact bytes expected out. The height is fixed
// at 1 by the test.
struct PixelCase {
  const char* name;
  std::uint32_t width;
  int color_type;
  unsigned depth;
  std::vector<std::uint16_t> samples;
  PixelLayout layout;
  Bytes pixels;
};

// The expected bytes are written out as literals rather than taken from convert(), so a wrong rule
// in that helper cannot hide the same mistake in the decoder. For instance, the samples 1, 0, 1
// fill the top bits as 1010 0000, which is 0xA0.
TEST(PngImageData, ConvertsSamplesByTheTable) {
  const std::vector<PixelCase> cases = {
      {"grey 1 bit", 1, 0, 1, {1}, PixelLayout::L1, {0x80}},
      {"grey 1 bit, padding stays clear", 3, 0, 1, {1, 0, 1}, PixelLayout::L1, {0xA0}},
      {"grey 2 bits", 4, 0, 2, {0, 1, 2, 3}, PixelLayout::L8, {0, 85, 170, 255}},
      {"grey 4 bits", 3, 0, 4, {0, 1, 15}, PixelLayout::L8, {0, 17, 255}},
      {"grey 16 bits", 1, 0, 16, {0x1234}, PixelLayout::L16, {0x34, 0x12}},
      {"rgb 16 bits", 1, 2, 16, {0x12FF, 0x3401, 0x5680}, PixelLayout::Rgb8, {0x12, 0x34, 0x56}},
      {"grey alpha 16 bits", 1, 4, 16, {0xAB00, 0x7F7F}, PixelLayout::Rgba8, {0xAB, 0xAB, 0xAB, 0x7F}},
      {"rgba 16 bits", 1, 6, 16, {0x0102, 0x0304, 0x0506, 0x0708}, PixelLayout::Rgba8, {1, 3, 5, 7}},
      {"indexed 2 bits unscaled", 4, 3, 2, {3, 2, 1, 0}, PixelLayout::P8, {3, 2, 1, 0}},
  };
  for (const auto& c : cases) {
    // Leaves out the filter callback and the interlacing, so that sample conversion is what a
    // failure points to.
    const Bytes raw = pack_image(c.width, 1, channels_of(c.color_type), c.depth, false, c.samples);
    const Bytes file =
        simple_png(ihdr(c.width, 1, static_cast<std::uint8_t>(c.depth), static_cast<std::uint8_t>(c.color_type)),
                   zlib_stored(raw), c.color_type == 3 ? chunk("PLTE", palette_of(4)) : Bytes{});
    auto got = decode_png(file, nullptr);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().debug();
    EXPECT_EQ(got->image.layout, c.layout) << c.name;
    EXPECT_EQ(got->image.pixels, c.pixels) << c.name;
  }
}

TEST(PngImageData, InvalidFilterByteFails) {
  Bytes raw = pack_image(2, 2, 1, 8, false, {1, 2, 3, 4});
  // Each row is one filter byte and two pixels, so the second row starts at offset 3. The value 5
  // is the first one past the valid types 0 to 4.
  raw[3] = 5;  // filter byte of the second row
  auto got = decode_png(simple_png(ihdr(2, 2, 8, 0), zlib_stored(raw)), nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), CodecFault::Kind::Malformed);
  EXPECT_EQ(got.error().message(), "PNG scanline uses an invalid filter");
}

// Builds the header by hand so that a test can call decode_png_image_data without a PNG container.
// The values are positional and must follow the field order of PngImageHeader. At one 8-bit
// channel, a row of w pixels takes w + 1 bytes with its filter byte.
PngImageHeader grey8(std::uint32_t w, std::uint32_t h, bool interlaced) {
  return PngImageHeader{w, h, 0, 8, CodecColorType::L8, 1, interlaced};
}

// The expected length counts only the rows of non-empty passes: one pass for
// an interlaced 1 x 1 image; passes 1, 4, 5, 6 and 7 for 3 x 3.
TEST(PngImageData, InterlacedExpectedLengthCountsOnlyNonEmptyPasses) {
  // For 3 x 3, passes 1 and 4 hold one pixel each (2 bytes with the filter byte), pass 5 one row
  // of two (3), pass 6 two rows of one (4) and pass 7 one row of three (4): 15 bytes in all.
  // Passes 2 and 3 start at column 4 and row 4, outside the image, and add not even a filter byte.
  for (const auto& [size, expected] : {std::pair{1u, 2u}, std::pair{3u, 2u + 2u + 3u + 4u + 4u}}) {
    // Zero bytes serve as valid rows here: wherever a filter byte falls, it reads as type 0.
    const Bytes exact(expected, 0);
    auto ok = decode_png_image_data(grey8(size, size, true), zlib_stored(exact), std::nullopt, {}, nullptr);
    ASSERT_TRUE(ok.has_value()) << ok.error().debug();
    EXPECT_FALSE(ok->oversized);

    // One byte less must fail, which together with the exact case pins the length from below: 14
    // bytes are refused where 15 are accepted.
    const Bytes short_by_one(expected - 1, 0);
    auto shorter = decode_png_image_data(grey8(size, size, true), zlib_stored(short_by_one), std::nullopt, {}, nullptr);
    ASSERT_FALSE(shorter.has_value());
    EXPECT_EQ(shorter.error().message(), "PNG image data has an unexpected decompressed length");
  }
}

TEST(PngImageData, ExtraDecompressedDataIsAcceptedAndFlagged) {
  const Bytes raw = pack_image(2, 2, 1, 8, false, {1, 2, 3, 4});
  Bytes longer = raw;
  // The 2 x 2 image needs 6 bytes, so the stream now unpacks to 16. The surplus must not reach the
  // pixels.
  longer.insert(longer.end(), 10, 0xEE);
  Bytes z = zlib_stored(longer);
  z.back() ^= 0xFF;  // the checksum is never reached
  auto got = decode_png(simple_png(ihdr(2, 2, 8, 0), z), nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_EQ(got->image.pixels, (Bytes{1, 2, 3, 4}));
  ASSERT_EQ(got->diagnostics.size(), 1u);
  EXPECT_STREQ(got->diagnostics[0].identity, "png_oversized_scanline");
  // The 8-byte signature plus the 25-byte IHDR chunk (4 length, 4 type, 13 data, 4 CRC) put the
  // first IDAT at offset 33.
  EXPECT_EQ(got->diagnostics[0].offset, 33u);  // the first IDAT chunk
}

TEST(PngImageData, ZlibFailuresCarryTheirLabel) {
  const Bytes raw = pack_image(2, 2, 1, 8, false, {1, 2, 3, 4});
  Bytes bad_adler = zlib_stored(raw);
  // The last byte belongs to the Adler-32 trailer, so the compressed data stays intact and only
  // the checksum comparison can fail.
  bad_adler.back() ^= 1;
  auto got = decode_png(simple_png(ihdr(2, 2, 8, 0), bad_adler), nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), CodecFault::Kind::Malformed);
  EXPECT_EQ(got.error().message(),
            "decode PNG zlib stream: invalid compressed stream: zlib Adler-32 checksum does not match");

  // A stream cut short: the inflater wants more, which is Malformed once IEND was seen...
  const Bytes z = zlib_stored(raw);
  // Six bytes are the four of the checksum and the last two of the DEFLATE data, so the inflater
  // runs dry inside the data and never gets as far as the checksum.
  const Bytes cut(z.begin(), z.end() - 6);
  auto with_iend = decode_png(simple_png(ihdr(2, 2, 8, 0), cut), nullptr);
  ASSERT_FALSE(with_iend.has_value());
  EXPECT_EQ(with_iend.error().kind(), CodecFault::Kind::Malformed);
  EXPECT_EQ(with_iend.error().message(),
            "decode PNG zlib stream: invalid compressed stream: DEFLATE bit read exceeds the input");

  // ... and NeedMore past the input's end without IEND.
  const Bytes no_iend = cat({signature(), ihdr(2, 2, 8, 0), chunk("IDAT", cut)});
  auto open_end = decode_png(no_iend, nullptr);
  ASSERT_FALSE(open_end.has_value());
  EXPECT_EQ(open_end.error().kind(), CodecFault::Kind::NeedMore);
  // The reader asks for 8 bytes beyond what it has, the size of the length and type fields that
  // open a PNG chunk.
  EXPECT_EQ(open_end.error().minimum(), no_iend.size() + 8);
  // Only the kind of fault depends on whether IEND was seen; the inflater's message is the same on
  // both paths.
  EXPECT_EQ(open_end.error().message(), with_iend.error().message());
}

TEST(PngImageData, CompleteStreamOneByteShortFails) {
  const Bytes raw = pack_image(2, 2, 1, 8, false, {1, 2, 3, 4});
  // The 5 bytes are compressed as a whole stream with a matching checksum, so inflating succeeds
  // and the fault has to come from the length check.
  const Bytes shorter(raw.begin(), raw.end() - 1);
  auto got = decode_png(simple_png(ihdr(2, 2, 8, 0), zlib_stored(shorter)), nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), CodecFault::Kind::Malformed);
  EXPECT_EQ(got.error().message(), "PNG image data has an unexpected decompressed length");
}

// A 2 x 1 indexed image with pixels 0 and 1 and whatever palette bytes the caller wants to try. An
// empty trns leaves the tRNS chunk out altogether; otherwise it follows PLTE, as PNG requires.
Bytes indexed_file(const Bytes& plte, const Bytes& trns) {
  const Bytes raw = pack_image(2, 1, 1, 8, false, {0, 1});
  Bytes before = chunk("PLTE", plte);
  if (!trns.empty()) before = cat({before, chunk("tRNS", trns)});
  return simple_png(ihdr(2, 1, 8, 3), zlib_stored(raw), before);
}

TEST(PngImageData, PaletteIsCutToWholeEntriesAndBounded) {
  // 771 bytes make 257 whole entries, one more than an 8-bit index can reach.
  auto too_many = decode_png(indexed_file(Bytes(771, 9), {}), nullptr);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().kind(), CodecFault::Kind::Malformed);
  EXPECT_EQ(too_many.error().message(), "PNG palette is invalid");

  // 770 bytes are 256 entries and two stray bytes. The strays are dropped, leaving 256 * 3 = 768
  // bytes, so the limit applies to whole entries and not to the raw chunk length.
  auto cut = decode_png(indexed_file(Bytes(770, 9), {}), nullptr);
  ASSERT_TRUE(cut.has_value()) << cut.error().debug();
  ASSERT_TRUE(cut->image.palette.has_value());
  EXPECT_EQ(cut->image.palette->rgb.size(), 768u);
  EXPECT_FALSE(cut->image.transparency.has_value());

  // Fewer than 3 bytes: no palette at all (the pixels stay indices).
  auto tiny = decode_png(indexed_file(Bytes(2, 9), {}), nullptr);
  ASSERT_TRUE(tiny.has_value()) << tiny.error().debug();
  EXPECT_FALSE(tiny->image.palette.has_value());
  EXPECT_EQ(tiny->image.layout, PixelLayout::P8);
}

TEST(PngImageData, TransparencyIsCutToThePaletteEntries) {
  // 300 alpha values for 16 palette entries: the surplus is dropped without a fault, and one alpha
  // value per entry remains.
  auto got = decode_png(indexed_file(palette_of(16), Bytes(300, 0x40)), nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  ASSERT_TRUE(got->image.palette.has_value());
  EXPECT_EQ(got->image.palette->rgb, palette_of(16));
  EXPECT_EQ(got->image.palette->alpha, Bytes(16, 0x40));
  EXPECT_EQ(got->image.transparency, AlphaKind::Unassociated);
}

TEST(PngImageData, ColourKeyOfGreyOrRgbIsNotUsed) {
  const Bytes raw = pack_image(1, 1, 3, 8, false, {1, 2, 3});
  // The key names exactly the colour of the only pixel (1, 2, 3), so if the decoder applied it,
  // the image would report transparency.
  Bytes key;
  put16(key, 1);
  put16(key, 2);
  put16(key, 3);
  auto got = decode_png(simple_png(ihdr(1, 1, 8, 2), zlib_stored(raw), chunk("tRNS", key)), nullptr);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->image.transparency.has_value());
  // The chunk is also not passed on: it shows up neither among the kept segments nor among the
  // unrecognised ones.
  EXPECT_TRUE(got->image.kept_segments.empty());
  EXPECT_TRUE(got->image.unrecognised_segments.empty());
}

// Each row is charged twice (unfiltering and storing): ten more rows cost
// twenty more checkpoints when everything else stays the same.
TEST(PngImageData, EveryRowIsChargedTwice) {
  // Decodes a one-pixel-wide image under a budget too large to run out and returns the units
  // charged. Only the row count changes between calls, so subtracting two results cancels the
  // fixed costs.
  auto counter_for = [](std::uint32_t rows) {
    const Bytes raw = pack_image(1, rows, 1, 8, false, std::vector<std::uint16_t>(rows, 7));
    auto controller =
        LimitsController::create(std::numeric_limits<std::uint64_t>::max(), LimitResource::DecodeWorkUnits);
    auto got = decode_png(simple_png(ihdr(1, rows, 8, 0), zlib_stored(raw)), &*controller);
    EXPECT_TRUE(got.has_value());
    return controller->counter();
  };
  EXPECT_EQ(counter_for(20) - counter_for(10), 20u);
  // The second difference shows that the charge grows evenly with the rows, with no step between
  // 20 and 30.
  EXPECT_EQ(counter_for(30) - counter_for(20), 20u);
}

TEST(PngImageData, WorkBudgetStopsTheRows) {
  const Bytes raw = pack_image(1, 50, 1, 8, false, std::vector<std::uint16_t>(50, 7));
  const Bytes file = simple_png(ihdr(1, 50, 8, 0), zlib_stored(raw));
  // Fifty rows at two charges each need at least 100 units, so a limit of 40 must run out. The
  // fault reports 41, the first count past the limit.
  auto controller = LimitsController::create(40, LimitResource::DecodeWorkUnits);
  auto got = decode_png(file, &*controller);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), CodecFault::Kind::WorkBudgetExceeded);
  EXPECT_EQ(got.error().maximum(), 40u);
  EXPECT_EQ(got.error().observed(), 41u);
}

// Real DEFLATE data (Python's zlib at several levels), cut across IDAT
// chunks of various sizes.
TEST(PngImageData, DecodesCompressedDataSplitOverManyChunks) {
  if (!have_python()) GTEST_SKIP() << "/usr/bin/python3 is not available";
  constexpr std::uint32_t w = 301, h = 203;
  const auto samples = random_samples(std::size_t{w} * h * 3, 8, 5);
  std::vector<std::uint16_t> smooth(samples.size());
  // A ramp over column and row, halved, with noise of 0 to 3, so the data compresses but is not
  // uniform. The peak is (300 + 202) / 2 + 3 = 254, which still fits an 8-bit sample.
  for (std::size_t i = 0; i < smooth.size(); ++i)
    smooth[i] = static_cast<std::uint16_t>((i / 3 % w + i / (3 * w)) / 2 + samples[i] % 4);
  for (const bool interlaced : {false, true}) {
    // Multiplying by 3 visits the filter types in the order 0, 3, 1, 4, 2, so other neighbours
    // meet than in the plain r % 5 cycle.
    const Bytes raw = pack_image(w, h, 3, 8, interlaced, smooth, [](std::uint32_t r) { return int(r * 3 % 5); });
    for (int level : {1, 6, 9}) {
      const auto z = python_zlib(raw, level);
      ASSERT_TRUE(z.has_value());
      Bytes file = cat({signature(), ihdr(w, h, 8, 2, interlaced ? 1 : 0)});
      // Chunk sizes grow as 1, 4, 13, 40 and so on. The first chunk splits even the two-byte zlib
      // header. In the step, pos must advance by the old size before size grows, or bytes would be
      // skipped.
      for (std::size_t pos = 0, size = 1; pos < z->size(); pos += size, size = size * 3 + 1) {
        const std::size_t n = std::min(size, z->size() - pos);
        file = cat({file, chunk("IDAT", Bytes(z->begin() + static_cast<std::ptrdiff_t>(pos),
                                              z->begin() + static_cast<std::ptrdiff_t>(pos + n)))});
      }
      file = cat({file, iend()});
      auto got = decode_png(file, nullptr);
      ASSERT_TRUE(got.has_value()) << got.error().debug();
      EXPECT_EQ(got->image.pixels, convert(w, h, 2, 8, smooth).pixels) << "level " << level;
      EXPECT_TRUE(got->diagnostics.empty());
    }
  }
}

// Images of a megabyte of rows or more inflate and unfilter side by side on
// the pool (with more than one worker); a controller keeps the serial road.
// The two roads give the same pixels and findings for every layout, plain and
// interlaced, and the same fault, in the same order, for damaged streams:
// cut anywhere, bytes flipped, a bad filter byte alone or behind a bad
// checksum, too few or too many rows. The streams are real DEFLATE data full
// of back-references, so a row unfiltered in place while the inflater still
// reads it would show.
TEST(PngImageData, InflatingBesideTheRowsGivesTheSerialResult) {
  struct Case {
    const char* name;
    std::uint32_t w, h;
    int ct;
    unsigned depth;
    bool interlaced;
  };
  // The sizes are chosen so that the packed rows reach 1 MiB: 640 x 560 RGB gives 560 * (1 + 1920)
  // = 1075760 bytes. The layouts cover packed bits, palette indices and 16-bit samples.
  const Case cases[] = {
      {"rgb 8", 640, 560, 2, 8, false},         {"rgb 8 interlaced", 640, 560, 2, 8, true},
      {"grey 16", 640, 840, 0, 16, false},      {"rgba 16 interlaced", 400, 350, 6, 16, true},
      {"indexed 4", 2100, 1000, 3, 4, false},   {"grey 1 interlaced", 3000, 2800, 0, 1, true},
  };
  // The budget is never meant to run out; passing a controller at all is what selects the serial
  // path.
  auto unlimited = [] {
    return LimitsController::create(std::numeric_limits<std::uint64_t>::max(), LimitResource::DecodeWorkUnits);
  };
  // Decodes one file both ways and demands the same result, whether that is an image or a fault.
  // It does not say which of the two is right for the file. A failed ASSERT leaves only this
  // lambda, so the variants after it still run.
  auto same_outcome = [&](const Bytes& file, const std::string& what) {
    auto controller = unlimited();
    auto serial = decode_png(file, &*controller);
    auto pooled = decode_png(file, nullptr);
    ASSERT_EQ(pooled.has_value(), serial.has_value()) << what;
    if (!serial) {
      EXPECT_EQ(pooled.error().kind(), serial.error().kind()) << what;
      EXPECT_EQ(pooled.error().debug(), serial.error().debug()) << what;
      return;
    }
    EXPECT_EQ(pooled->image.layout, serial->image.layout) << what;
    EXPECT_TRUE(std::ranges::equal(pooled->image.pixels, serial->image.pixels)) << what;
    ASSERT_EQ(pooled->diagnostics.size(), serial->diagnostics.size()) << what;
    for (std::size_t i = 0; i < serial->diagnostics.size(); ++i)
      EXPECT_STREQ(pooled->diagnostics[i].identity, serial->diagnostics[i].identity) << what;
  };
  // Uses the library's own deflater, so this test, unlike the one above, does not depend on
  // Python.
  auto compress = [](const Bytes& raw) {
    auto z = mavrel::codecs::compression::deflate_zlib(raw, raw.size(), 1, 6, nullptr);
    EXPECT_TRUE(z.has_value());
    return Bytes(z->begin(), z->end());
  };

  for (const Case& c : cases) {
    const unsigned channels = channels_of(c.ct);
    const std::size_t count = std::size_t{c.w} * c.h * channels;
    // Smooth ramps with a little noise: long matches at every distance.
    const auto noise = random_samples(count, 2, c.w + c.ct);
    std::vector<std::uint16_t> samples(count);
    const unsigned top = (1u << c.depth) - 1;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t x = i / channels % c.w, y = i / channels / c.w;
      // The remainder keeps each sample within its depth: at 4 bits values wrap at 16, at 1 bit
      // only the lowest bit is left. The channel term offsets the channels against each other.
      samples[i] = static_cast<std::uint16_t>(((x * 7 + y * 3 + i % channels * 50) / 9 + noise[i]) % (top + 1));
    }
    const Bytes plte = c.ct == 3 ? chunk("PLTE", palette_of(16)) : Bytes{};
    const Bytes head = ihdr(c.w, c.h, static_cast<std::uint8_t>(c.depth), static_cast<std::uint8_t>(c.ct),
                            c.interlaced ? 1 : 0);
    const Bytes raw = pack_image(c.w, c.h, channels, c.depth, c.interlaced, samples,
                                 [](std::uint32_t r) { return int(r * 7 % 5); });
    // Guards the sizes in the table: a case shrunk below 1 MiB would no longer exercise the pooled
    // path, and the comparison would pass without testing anything.
    ASSERT_GE(raw.size(), std::size_t{1} << 20) << c.name;
    const Bytes z = compress(raw);

    const Bytes file = simple_png(head, z, plte);
    auto controller = unlimited();
    auto got = decode_png(file, nullptr);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().debug();
    // Checks the pooled result against the independently computed raster first; same_outcome alone
    // would accept two paths that are wrong in the same way.
    EXPECT_TRUE(got->image.pixels == convert(c.w, c.h, c.ct, c.depth, samples).pixels) << c.name;
    same_outcome(file, std::string(c.name) + ", whole");

    // The cuts fall near the start, in the middle and close to the end of the stream. Each is
    // tried with and without IEND, since that decides between a Malformed and a NeedMore fault.
    for (const double at : {0.0005, 0.3, 0.77, 0.9999}) {
      const auto cut = static_cast<std::ptrdiff_t>(static_cast<double>(z.size()) * at);
      const Bytes shorter(z.begin(), z.begin() + cut);
      same_outcome(simple_png(head, shorter, plte), std::string(c.name) + ", cut at " + std::to_string(cut));
      same_outcome(cat({signature(), head, plte, chunk("IDAT", shorter)}),
                   std::string(c.name) + ", cut at " + std::to_string(cut) + " without IEND");
    }
    for (const std::uint32_t seed : {1u, 2u, 3u, 4u}) {
      Bytes flipped = z;
      std::mt19937 rng(seed * 977 + c.w);
      // The position runs from 2 to size - 5, which spares the two-byte zlib header and the
      // four-byte checksum, so the flipped bit always lies in the DEFLATE data.
      flipped[2 + rng() % (flipped.size() - 6)] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      same_outcome(simple_png(head, flipped, plte), std::string(c.name) + ", flipped, seed " + std::to_string(seed));
    }

    // A bad filter byte two thirds in: alone, then behind a bad checksum
    // (the checksum's fault comes first, as on the serial road).
    Bytes bad_row = raw;
    // Rounds the two-thirds point down to the start of a row, where the filter byte sits. For the
    // plain RGB case a row is 1921 bytes, so 717172 / 1921 gives row 373 and offset 716533.
    bad_row[bad_row.size() / 3 * 2 / (raw.size() / c.h) * (raw.size() / c.h)] = 7;
    // Interlaced rows differ in length from pass to pass, so the row arithmetic above finds a
    // filter byte only in plain images.
    if (!c.interlaced) {
      const Bytes bad = compress(bad_row);
      same_outcome(simple_png(head, bad, plte), std::string(c.name) + ", bad filter");
      auto pooled = decode_png(simple_png(head, bad, plte), nullptr);
      ASSERT_FALSE(pooled.has_value());
      EXPECT_EQ(pooled.error().message(), "PNG scanline uses an invalid filter") << c.name;
      Bytes bad_sum = bad;
      bad_sum.back() ^= 1;
      same_outcome(simple_png(head, bad_sum, plte), std::string(c.name) + ", bad filter and checksum");
    }
    // Too few rows (the stream ends early but is whole), too many.
    same_outcome(simple_png(head, compress(Bytes(raw.begin(), raw.end() - 1)), plte),
                 std::string(c.name) + ", one byte short");
    Bytes longer = raw;
    // The surplus of 70000 bytes is more than two full DEFLATE windows of 32768 bytes, so it goes
    // well beyond a few stray bytes after the last row.
    longer.insert(longer.end(), 70000, 3);
    same_outcome(simple_png(head, compress(longer), plte), std::string(c.name) + ", longer");
  }
}

// The optimised unfilter gives the bytes of the byte-by-byte reference for
// every filter and filter unit, in place and out of place.
TEST(PngUnfilter, MatchesTheReference) {
  std::mt19937 rng(99);
  // These are the whole-byte pixel sizes PNG can have, from 8-bit grey (1) to 16-bit RGBA (8); the
  // depths below 8 bits filter with a unit of 1.
  for (std::size_t unit : {1, 2, 3, 4, 6, 8}) {
    // Each length is a multiple of the unit. Zero is the empty row, and a single unit has no left
    // neighbour. The last one rounds 257 down: 255 for a unit of 3, 256 for 8.
    for (std::size_t n : {std::size_t{0}, unit, unit * 1, unit * 5, unit * 37 + 0, std::size_t{257} / unit * unit}) {
      for (std::uint8_t f = 0; f <= 4; ++f) {
        Bytes in(n), above(n);
        for (auto& b : in) b = static_cast<std::uint8_t>(rng());
        for (auto& b : above) b = static_cast<std::uint8_t>(rng());
        Bytes want(n), got(n), in_place = in;
        // The row read 3 bytes to the right of where it is written.
        Bytes shifted(n + 3);
        std::copy(in.begin(), in.end(), shifted.begin() + 3);
        ASSERT_TRUE(mavrel::codecs::png::unfilter_png_row_reference(f, in.data(), want.data(), above.data(), n, unit));
        ASSERT_TRUE(mavrel::codecs::png::unfilter_png_row(f, in.data(), got.data(), above.data(), n, unit));
        ASSERT_TRUE(mavrel::codecs::png::unfilter_png_row(f, in_place.data(), in_place.data(), above.data(), n, unit));
        // Output byte i lands on input byte i - 3, so the row must be worked from left to right,
        // with input read before it is overwritten.
        ASSERT_TRUE(
            mavrel::codecs::png::unfilter_png_row(f, shifted.data() + 3, shifted.data(), above.data(), n, unit));
        EXPECT_EQ(got, want) << "filter " << int(f) << " unit " << unit << " n " << n;
        EXPECT_EQ(in_place, want) << "filter " << int(f) << " unit " << unit << " n " << n;
        // Only the first n bytes are output; the last three still hold the end of the input row.
        EXPECT_EQ(Bytes(shifted.begin(), shifted.begin() + static_cast<std::ptrdiff_t>(n)), want)
            << "filter " << int(f) << " unit " << unit << " n " << n;
      }
    }
  }
  Bytes row(4), above(4);
  // A filter type above 4 is reported through the return value, by both versions: 5 is the nearest
  // invalid type and 255 the largest a byte can hold.
  EXPECT_FALSE(mavrel::codecs::png::unfilter_png_row(5, row.data(), row.data(), above.data(), 4, 1));
  EXPECT_FALSE(mavrel::codecs::png::unfilter_png_row_reference(255, row.data(), row.data(), above.data(), 4, 1));
}

}  // namespace
