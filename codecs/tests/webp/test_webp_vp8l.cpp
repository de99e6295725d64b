// The lossless decoder on streams built bit by bit: prefix codes, colour
// cache, backward references, transforms and their error cases, the colour
// cache seen by the RGB road, the bounded group storage; the inverse
// transforms on their own; the ALPH chunk.
#include <gtest/gtest.h>

#include "codecs/webp/native/extended.hpp"
#include "codecs/webp/native/huffman.hpp"
#include "codecs/webp/native/lossless.hpp"
#include "codecs/webp/native/lossless_transform.hpp"
#include "webp/webp_test_support.hpp"

namespace mavrel::codecs::webp {
namespace {

using namespace testing;
// The test stream writer, not the encoder's writer of the same name.
using testing::Vp8lBitWriter;

std::uint32_t cache_slot(std::uint32_t argb, int bits) { return (argb * 0x1E35A7BDu) >> (32 - bits); }

WebpResult<Bytes> decode(const Bytes& payload, std::uint32_t w, std::uint32_t h, int bpp = 4) {
  Bytes out(std::size_t{w} * h * static_cast<std::size_t>(bpp));
  auto r = decode_vp8l_bitstream(payload, w, h, out.data(), bpp);
  if (!r) return std::unexpected(r.error());
  return out;
}

// Header, no transform, no cache, no meta codes: the image stream follows.
Vp8lBitWriter plain_stream(std::uint32_t w, std::uint32_t h, bool alpha = true) {
  Vp8lBitWriter b;
  vp8l_header(b, w, h, alpha);
  b.put(0, 1);
  b.put(0, 1);
  b.put(0, 1);
  return b;
}

// ---------------------------------------------------------------- prefix codes

TEST(Vp8lHuffman, BuildRules) {
  HuffmanTables t;
  EXPECT_EQ(t.build(std::vector<std::uint8_t>(10, 0)).error(), WebpDecodingError::HuffmanError);
  EXPECT_EQ(t.build(std::vector<std::uint8_t>{1, 1, 2}).error(), WebpDecodingError::HuffmanError);  // over-full
  EXPECT_EQ(t.build(std::vector<std::uint8_t>{1, 2}).error(), WebpDecodingError::HuffmanError);     // incomplete
  auto one = t.build(std::vector<std::uint8_t>{0, 0, 3, 0});
  ASSERT_TRUE(one.has_value());
  Vp8lBitReader none;
  EXPECT_EQ(t.read_symbol(*one, none), 2);  // no bits needed
}

TEST(Vp8lHuffman, LongCodesUseSecondLevelTables) {
  // Lengths 1, 2, ..., 14, 15, 15: a complete code reaching 15 bits.
  std::vector<std::size_t> symbols;
  for (std::size_t s = 0; s < 16; ++s) symbols.push_back(s * 3);
  const PrefixCode code = prefix_code(complete_lengths(60, symbols));
  HuffmanTables t;
  auto built = t.build(code.lengths);
  ASSERT_TRUE(built.has_value());
  Vp8lBitWriter w;
  for (std::size_t s : symbols) put_symbol(w, code, s);
  for (std::size_t s = symbols.size(); s-- > 0;) put_symbol(w, code, symbols[s]);
  const Bytes bits = w.bytes();
  Vp8lBitReader r(bits);
  for (std::size_t s : symbols) {
    r.fill();
    ASSERT_EQ(t.read_symbol(*built, r), static_cast<std::int32_t>(s));
  }
  for (std::size_t s = symbols.size(); s-- > 0;) {
    r.fill();
    ASSERT_EQ(t.read_symbol(*built, r), static_cast<std::int32_t>(symbols[s]));
  }
  Vp8lBitReader empty;
  EXPECT_EQ(t.read_symbol(*built, empty), -1);  // no bits to read
}

TEST(Vp8lStream, SingleSymbolCodesReadNoPixelBits) {
  auto out = decode(solid_vp8l(1, 1, 0x80112233u), 1, 1);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, (Bytes{0x11, 0x22, 0x33, 0x80}));
  auto big = decode(solid_vp8l(7, 5, 0xFF102030u), 7, 5, 3);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ((*big)[3 * 34 + 2], 0x30);
}

TEST(Vp8lStream, SizeMustMatchTheContainer) {
  EXPECT_EQ(decode(solid_vp8l(3, 2, 0), 2, 3).error(), WebpDecodingError::InconsistentImageSizes);
}

TEST(Vp8lStream, NormalCodeWithOneLength) {
  Vp8lBitWriter b = plain_stream(1, 1);
  std::vector<std::uint8_t> lengths(280, 0);
  lengths[7] = 3;
  put_normal_code(b, prefix_code(lengths));
  for (int i = 0; i < 3; ++i) b.single_symbol_code(0);
  b.single_symbol_code(0);
  auto out = decode(b.bytes(), 1, 1);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ((*out)[1], 7);

  Vp8lBitWriter empty = plain_stream(1, 1);
  put_normal_code(empty, prefix_code(std::vector<std::uint8_t>(280, 0)));
  EXPECT_EQ(decode(empty.bytes(), 1, 1).error(), WebpDecodingError::HuffmanError);
}

TEST(Vp8lStream, ColorCacheBits) {
  for (std::uint32_t bits : {0u, 12u, 15u}) {
    Vp8lBitWriter b;
    vp8l_header(b, 1, 1, true);
    b.put(0, 1);
    b.put(1, 1);
    b.put(bits, 4);
    EXPECT_EQ(decode(b.bytes(), 1, 1).error(), WebpDecodingError::InvalidColorCacheBits) << bits;
  }
  // Eleven bits: 2,048 entries and a green alphabet of 2,328 symbols; the
  // last cache code reads entry 2,047.
  Vp8lBitWriter b;
  vp8l_header(b, 2, 1, true);
  b.put(0, 1);
  b.put(1, 1);
  b.put(11, 4);
  b.put(0, 1);
  const PrefixCode green = prefix_code(complete_lengths(2328, {0, 2327}));
  put_normal_code(b, green);
  b.single_symbol_code(0x10);
  b.single_symbol_code(0x20);
  b.single_symbol_code(0xFF);
  b.single_symbol_code(0);
  put_symbol(b, green, 0);
  put_symbol(b, green, 2327);
  auto out = decode(b.bytes(), 2, 1);
  ASSERT_TRUE(out.has_value());
  const bool hit = cache_slot(0xFF100020u, 11) == 2047;
  EXPECT_EQ(Bytes(out->begin() + 4, out->end()), hit ? (Bytes{0x10, 0, 0x20, 0xFF}) : (Bytes{0, 0, 0, 0}));
}

TEST(Vp8lStream, SimpleCodeSymbolsOutsideTheAlphabet) {
  // The distance alphabet has 40 symbols: a first or a second symbol of 45
  // is refused.
  for (bool second : {false, true}) {
    Vp8lBitWriter b = plain_stream(1, 1);
    for (int i = 0; i < 4; ++i) b.single_symbol_code(1);
    if (second)
      b.two_symbol_code(3, 45);
    else
      b.single_symbol_code(45);
    EXPECT_EQ(decode(b.bytes(), 1, 1).error(), WebpDecodingError::BitStreamError) << second;
  }
}

// Two-symbol simple codes are codes of two lengths of 1: the lower symbol
// takes bit 0 whatever the order written, and one symbol given twice is a
// code of zero bits.
TEST(Vp8lStream, SimpleCodesFollowTheirCodeLengths) {
  Vp8lBitWriter b = plain_stream(2, 1);
  b.two_symbol_code(9, 3);
  for (int i = 0; i < 4; ++i) b.single_symbol_code(0);
  b.put(1, 1);
  b.put(0, 1);
  auto out = decode(b.bytes(), 2, 1);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ((*out)[1], 9);
  EXPECT_EQ((*out)[5], 3);

  Vp8lBitWriter same = plain_stream(1, 2);
  same.two_symbol_code(5, 5);
  for (int i = 0; i < 4; ++i) same.single_symbol_code(0);
  auto twice = decode(same.bytes(), 1, 2);  // no pixel bits follow
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ((*twice)[5], 5);
}

// Green codes for literals 0..9 and the length prefix 262 (lengths 9 to 12).
struct RefStream {
  PrefixCode green = prefix_code(complete_lengths(280, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 262}));
  PrefixCode distance = prefix_code(complete_lengths(40, {0, 1, 39}));
  Vp8lBitWriter b;
  RefStream(std::uint32_t w, std::uint32_t h) : b(plain_stream(w, h)) {
    put_normal_code(b, green);
    b.single_symbol_code(0x40);
    b.single_symbol_code(0x50);
    b.single_symbol_code(0xFF);
    put_normal_code(b, distance);
  }
  void literal(int g) { put_symbol(b, green, static_cast<std::size_t>(g)); }
  // A copy of 9 + extra pixels (extra 0 to 3) with distance symbol d.
  void copy(std::uint32_t extra, std::size_t d, std::uint32_t distance_extra_bits = 0, int distance_extra = 0) {
    put_symbol(b, green, 262);
    b.put(extra, 2);
    put_symbol(b, distance, d);
    if (distance_extra) b.put(distance_extra_bits, distance_extra);
  }
};

TEST(Vp8lStream, BackwardReferences) {
  // Distance code 1 in a 10-pixel row is the pixel above.
  RefStream up(10, 2);
  for (int g = 0; g < 10; ++g) up.literal(g);
  up.copy(1, 0);  // length 10, distance code 1
  auto out = decode(up.b.bytes(), 10, 2);
  ASSERT_TRUE(out.has_value()) << webp_decoding_error_name(out.error());
  for (int x = 0; x < 10; ++x) EXPECT_EQ((*out)[4 * (10 + x) + 1], x);

  // Distance code 2 is the pixel to the left: a run.
  RefStream run(10, 1);
  run.literal(7);
  run.copy(0, 1);  // length 9, distance code 2
  out = decode(run.b.bytes(), 10, 1);
  ASSERT_TRUE(out.has_value());
  for (int x = 0; x < 10; ++x) EXPECT_EQ((*out)[4 * x + 1], 7);

  // Distance codes above 120 are plain distances: symbol 39 with 18 extra
  // bits of 0 is code 786,433, distance 786,313: far beyond pixel 1.
  RefStream far(20, 1);
  far.literal(1);
  far.copy(0, 39, 0, 18);
  EXPECT_EQ(decode(far.b.bytes(), 20, 1).error(), WebpDecodingError::BitStreamError);

  // A reference before the first pixel, and one longer than the pixels left.
  RefStream first(10, 1);
  first.copy(0, 1);
  EXPECT_EQ(decode(first.b.bytes(), 10, 1).error(), WebpDecodingError::BitStreamError);
  RefStream long_copy(5, 1);
  long_copy.literal(1);
  long_copy.copy(0, 1);
  EXPECT_EQ(decode(long_copy.b.bytes(), 5, 1).error(), WebpDecodingError::BitStreamError);
}

TEST(Vp8lStream, TruncatedPixelData) {
  RefStream s(10, 2);
  for (int g = 0; g < 10; ++g) s.literal(g);
  s.copy(1, 0);
  const Bytes full = s.b.bytes();
  for (std::size_t n = 0; n < full.size(); ++n)
    EXPECT_FALSE(decode(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n)), 10, 2).has_value()) << n;
}

TEST(Vp8lStream, ATransformTypeReadTwice) {
  Vp8lBitWriter b;
  vp8l_header(b, 4, 4, true);
  for (int i = 0; i < 2; ++i) {
    b.put(1, 1);
    b.put(0, 2);  // predictor
    b.put(0, 3);  // blocks of 4
    b.put(0, 1);  // sub-image: no cache
    b.solid_group(0xFF000100u);
  }
  EXPECT_EQ(decode(b.bytes(), 4, 4).error(), WebpDecodingError::TransformError);
}

TEST(Vp8lStream, ColorIndexingPacksPixels) {
  for (auto [entries, coded] : {std::pair{3u, 3u}, std::pair{17u, 9u}, std::pair{2u, 2u}}) {
    Vp8lBitWriter b;
    vp8l_header(b, 9, 1, true);
    b.put(1, 1);
    b.put(3, 2);
    b.put(entries - 1, 8);
    b.put(0, 1);
    b.solid_group(0x01010101u);
    b.put(0, 1);
    const Bytes bits = b.bytes();
    Vp8lDecoder d(bits);
    ASSERT_TRUE(d.read_header(9, 1).has_value());
    auto width = d.read_transforms();
    ASSERT_TRUE(width.has_value());
    EXPECT_EQ(*width, coded) << entries;
    // The table is the running sum of the sub-image, zero beyond its size.
    const auto& table = d.transforms()[0].data;
    EXPECT_EQ(table[entries - 1], 0x01010101u * entries);
    EXPECT_EQ(table[entries], 0u);
  }
}

// Without alpha hint and transforms, an RGB decode sees pixels copied by
// backward references enter the colour cache with alpha 255.
TEST(Vp8lStream, RgbRoadCachesCopiesAsOpaque) {
  const std::uint32_t literal = 0x80114033u;  // A 0x80, R 0x11, G 0x40, B 0x33
  const std::uint32_t opaque = literal | 0xFF000000u;
  ASSERT_NE(cache_slot(literal, 1), cache_slot(opaque, 1));
  const std::size_t slot = cache_slot(opaque, 1);
  Vp8lBitWriter b;
  vp8l_header(b, 3, 1, false);
  b.put(0, 1);
  b.put(1, 1);
  b.put(1, 4);  // cache of 2 entries
  b.put(0, 1);
  const PrefixCode green = prefix_code(complete_lengths(282, {0x40, 256, 280 + slot}));
  put_normal_code(b, green);
  b.single_symbol_code(0x11);
  b.single_symbol_code(0x33);
  b.single_symbol_code(0x80);
  b.single_symbol_code(1);  // distance code 2: the pixel to the left
  put_symbol(b, green, 0x40);
  put_symbol(b, green, 256);  // a copy of 1
  put_symbol(b, green, 280 + slot);
  auto rgb = decode(b.bytes(), 3, 1, 3);
  ASSERT_TRUE(rgb.has_value());
  EXPECT_EQ(*rgb, (Bytes{0x11, 0x40, 0x33, 0x11, 0x40, 0x33, 0x11, 0x40, 0x33}));
  // With alpha the copy keeps its alpha, so that cache entry was never written.
  auto rgba = decode(b.bytes(), 3, 1, 4);
  ASSERT_TRUE(rgba.has_value());
  EXPECT_EQ(Bytes(rgba->begin() + 8, rgba->end()), (Bytes{0, 0, 0, 0}));
}

// A meta code naming group 300 on a 2x2 image: every group's codes are read,
// the one the image uses decodes it.
TEST(Vp8lStream, GroupsBeyondTheUsedOnes) {
  auto stream = [](int groups) {
    Vp8lBitWriter b;
    vp8l_header(b, 2, 2, true);
    b.put(0, 1);
    b.put(0, 1);
    b.put(1, 1);
    b.put(0, 3);                  // meta bits 2: one block
    b.put(0, 1);                  // entropy image: no cache
    b.solid_group(0x0001'2C00u);  // group (1 << 8) | 0x2C = 300
    for (int g = 0; g < groups; ++g) b.solid_group(g == 300 ? 0xFF0A0B0Cu : 0xFF000000u);
    return b.bytes();
  };
  auto out = decode(stream(301), 2, 2);
  ASSERT_TRUE(out.has_value()) << webp_decoding_error_name(out.error());
  EXPECT_EQ(Bytes(out->begin(), out->begin() + 4), (Bytes{0x0A, 0x0B, 0x0C, 0xFF}));
  EXPECT_EQ(decode(stream(200), 2, 2).error(), WebpDecodingError::BitStreamError);
}

// ---------------------------------------------------------------- inverse transforms

Vp8lTransform predictor(std::uint32_t width, std::uint32_t height, std::uint8_t bits,
                        std::vector<std::uint32_t> modes) {
  Vp8lTransform t;
  t.kind = Vp8lTransformKind::Predictor;
  t.size_bits = bits;
  t.width = width;
  t.data = std::move(modes);
  (void)height;
  return t;
}

std::vector<std::uint32_t> undo(const std::vector<Vp8lTransform>& ts, std::vector<std::uint32_t> coded,
                                std::uint32_t coded_width, std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint32_t> out(std::size_t{width} * height);
  apply_vp8l_inverse_transforms(ts, coded.data(), coded_width, width, height, out.data());
  return out;
}

TEST(Vp8lTransforms, PredictorEdgesAndModes) {
  // 1x1: 255 is added to A only.
  EXPECT_EQ(undo({predictor(1, 1, 2, {0})}, {0x10203040u}, 1, 1, 1)[0], 0x0F203040u);
  // Mode bytes 14 and 200 leave the residuals; the first column still adds T.
  for (std::uint32_t mode : {14u, 200u}) {
    const auto out = undo({predictor(2, 2, 2, {mode << 8})}, {0, 0x01010101u, 0x02020202u, 0x05050505u}, 2, 2, 2);
    EXPECT_EQ(out[3], 0x05050505u) << mode;
    EXPECT_EQ(out[2], 0x02020202u + 0xFF000000u) << mode;
  }
  // Select with equal distances takes T: L, T equally far from TL.
  const std::uint32_t tl = 0xFF101010u;
  const auto sel = undo({predictor(2, 2, 2, {11u << 8})}, {tl - 0xFF000000u, 0x00100000u, 0x00000010u, 0}, 2, 2, 2);
  // Row 0: TL, T = TL + (0, 16, 0, 0); row 1: L = TL + (0, 0, 0, 16).
  EXPECT_EQ(sel[3], sel[1]);
  // TR of the last pixel in a row is the first pixel of the same row (mode 3).
  const auto tr = undo({predictor(2, 2, 2, {3u << 8})}, {0xFF000000u, 0x00000001u, 0x00000007u, 0}, 2, 2, 2);
  EXPECT_EQ(tr[3], tr[2]);
}

TEST(Vp8lTransforms, CrossColorDeltas) {
  Vp8lTransform t;
  t.kind = Vp8lTransformKind::CrossColor;
  t.size_bits = 2;
  t.width = 2;
  // green_to_red 0x80 (-128) in B, green_to_blue 0x7F (127) in G, red_to_blue 0.
  t.data = {0x00007F80u};
  const auto out = undo({t}, {0xFF401050u, 0}, 2, 2, 1);
  // R 0x40 - 64 = 0x00; B 0x50 + 63 = 0x8F.
  EXPECT_EQ(out[0], 0xFF00108Fu);
}

TEST(Vp8lTransforms, ColorIndexing) {
  Vp8lTransform t;
  t.kind = Vp8lTransformKind::ColorIndexing;
  t.table_size = 2;
  t.pack_bits = 3;
  t.width = 9;
  t.coded_width = 2;
  t.data.assign(256, 0);
  t.data[0] = 0xFF0000FFu;
  t.data[1] = 0xFFFF0000u;
  // Eight indices in the first coded pixel (0b10110001), one in the second;
  // its seven unused bits are dropped.
  const auto out = undo({t}, {0xB100u, 0xFF00u}, 2, 9, 1);
  const std::uint32_t a = 0xFF0000FFu, b = 0xFFFF0000u;
  EXPECT_EQ(out, (std::vector<std::uint32_t>{b, a, a, a, b, b, a, b, b}));
  // An index at or above the table size is transparent black.
  Vp8lTransform three = t;
  three.table_size = 3;
  three.pack_bits = 2;
  three.coded_width = 1;
  three.width = 1;
  three.data[2] = 0xFF00FF00u;
  EXPECT_EQ(undo({three}, {0x0300u}, 1, 1, 1)[0], 0u);
}

TEST(Vp8lTransforms, UndoneInReverseOrder) {
  Vp8lTransform green;
  green.kind = Vp8lTransformKind::SubtractGreen;
  green.width = 2;
  // Read as subtract-green then predictor: the predictor is undone first
  // (on values before green is added back).
  const std::vector<std::uint32_t> coded = {0x00100000u, 0x00010101u};
  const auto out = undo({green, predictor(2, 1, 2, {1u << 8})}, coded, 2, 2, 1);
  const std::uint32_t p0 = 0xFF100000u;
  const std::uint32_t p1 = 0xFF110101u;  // p0 + residual, before green is added
  auto add_green = [](std::uint32_t v) {
    const std::uint32_t g = (v >> 8) & 0xFF;
    return (v & 0xFF00FF00u) | (((v & 0x00FF00FFu) + ((g << 16) | g)) & 0x00FF00FFu);
  };
  EXPECT_EQ(out[0], add_green(p0));
  EXPECT_EQ(out[1], add_green(p1));
}

// The vector predictor row gives the bytes of the scalar one for every mode
// byte, block size and width, on the first row and the others.
TEST(Vp8lTransforms, VectorPredictorRowMatchesTheScalarOne) {
  std::mt19937 rng(17);
  for (int round = 0; round < 3000; ++round) {
    const std::uint32_t width = 1 + rng() % 70;
    const int bits = 2 + static_cast<int>(rng() % 4);
    const std::uint32_t y = rng() % 4 == 0 ? 0 : 1 + rng() % 5;
    std::vector<std::uint32_t> modes((width >> bits) + 1);
    for (std::uint32_t& m : modes) m = (rng() % 16 == 0 ? rng() % 256 : rng() % 14) << 8 | (rng() & 0xFFFF00FFu);
    std::vector<std::uint32_t> up(width + 1), cur(width);
    // Pixels of a few nearby values make ties in Select and clamps likely.
    const bool narrow = rng() % 2 == 0;
    for (std::uint32_t& v : up) v = narrow ? (rng() & 0x03030303u) * 0x3F : rng();
    for (std::uint32_t& v : cur) v = narrow ? (rng() & 0x03030303u) * 0x3F : rng();
    std::vector<std::uint32_t> a = cur, b = cur;
    vp8l_predictor_row(a.data(), up.data(), width, y, modes.data(), bits);
    vp8l_predictor_row_scalar(b.data(), up.data(), width, y, modes.data(), bits);
    ASSERT_EQ(a, b) << "round " << round << " width " << width << " bits " << bits << " y " << y;
  }
}

// ---------------------------------------------------------------- ALPH

void expect_alpha(const Bytes& payload, std::uint16_t w, std::uint16_t h, const Bytes& expected) {
  auto chunk = decode_alpha_chunk(payload, w, h);
  ASSERT_TRUE(chunk.has_value()) << webp_decoding_error_name(chunk.error());
  Bytes rgba(std::size_t{w} * h * 4, 0x55);
  apply_alpha_plane(*chunk, rgba.data(), w, h);
  Bytes alpha;
  for (std::size_t i = 3; i < rgba.size(); i += 4) alpha.push_back(rgba[i]);
  EXPECT_EQ(alpha, expected);
  EXPECT_EQ(rgba[0], 0x55);  // colour bytes unchanged
}

TEST(WebpAlpha, FiltersAndHeaders) {
  expect_alpha({0x00, 1, 2, 3, 4}, 2, 2, {1, 2, 3, 4});
  expect_alpha({0x04, 10, 5, 5, 5}, 2, 2, {10, 15, 15, 20});           // horizontal
  expect_alpha({0x08, 10, 5, 5, 5}, 2, 2, {10, 15, 15, 20});           // vertical
  expect_alpha({0x0C, 100, 10, 10, 250}, 2, 2, {100, 110, 110, 114});  // gradient
  expect_alpha({0x10, 1, 2, 3, 4}, 2, 2, {1, 2, 3, 4});                // level reduction decodes normally
  expect_alpha({0xC0, 1, 2, 3, 4, 99}, 2, 2, {1, 2, 3, 4});            // reserved bits, trailing byte
  EXPECT_EQ(decode_alpha_chunk(Bytes{0x22, 1, 2, 3, 4}, 2, 2).error(), WebpDecodingError::InvalidAlphaPreprocessing);
  EXPECT_EQ(decode_alpha_chunk(Bytes{0x02, 1, 2, 3, 4}, 2, 2).error(), WebpDecodingError::InvalidCompressionMethod);
  EXPECT_EQ(decode_alpha_chunk(Bytes{0x00, 1, 2, 3}, 2, 2).error(), WebpDecodingError::IoError);
  EXPECT_EQ(decode_alpha_chunk(Bytes{}, 2, 2).error(), WebpDecodingError::IoError);
}

TEST(WebpAlpha, CompressedPlaneIsTheGreenOfAHeaderlessStream) {
  Vp8lBitWriter b;
  b.put(0, 1);  // no transform
  b.put(0, 1);
  b.put(0, 1);
  b.solid_group(0x00003700u);
  Bytes payload{0x01};
  const Bytes stream = b.bytes();
  payload.insert(payload.end(), stream.begin(), stream.end());
  expect_alpha(payload, 3, 2, {0x37, 0x37, 0x37, 0x37, 0x37, 0x37});
}

}  // namespace
}  // namespace mavrel::codecs::webp
