// Run-length streams of BMP files: encoded and absolute runs, ends of line,
// deltas, padding to even file offsets, clipping, truncation at every
// command, and whole files through the reader.
#include <gtest/gtest.h>

#include "bmp/bmp_test_support.hpp"
#include "codecs/bmp/decode.hpp"

namespace {

using namespace bmptest;
using mavrel::codecs::LimitResource;
using mavrel::codecs::LimitsController;
using mavrel::codecs::bmp::BmpRleMode;
using mavrel::codecs::bmp::decode_bmp;
using mavrel::codecs::bmp::decode_bmp_rle;
using K = CodecFault::Kind;

// A stream that must decode completely, with the geometry needed to expand it. Both row orders are
// tested from the one expected raster below, so a new case lists its pixels only once.
struct Case {
  const char* name;
  Bytes stream;
  std::uint32_t width;
  std::uint32_t height;
  BmpRleMode mode;
  // File offset of the stream's first byte, which decides the padding after an absolute run. The
  // same five-byte RLE8 run ends at 54 + 5 = 59, which is odd, and takes a pad byte; at 55 + 5 =
  // 60 it takes none.
  std::uint64_t base;
  // Rows in stream order (the first stream row is the bottom row).
  Bytes stream_order;
};

// The expected pixels can be traced by hand. The delta {0, 2, 1, 1} at width 4 writes 1 + 4 * 1 =
// 5 zeros, and the run of three 7s fills the other 3 of 8 pixels. In the overshoot case the delta
// asks for 3 + 2 * 1 = 5 zeros while the canvas holds 2, and decoding still succeeds.
std::vector<Case> decoded_cases() {
  const auto R8 = BmpRleMode::Rle8;
  const auto R4 = BmpRleMode::Rle4;
  return {
      {"an encoded run fills the canvas without an end of bitmap", {4, 7}, 4, 1, R8, 0, {7, 7, 7, 7}},
      {"RLE4 runs alternate the nibbles", {5, 0xAB}, 5, 1, R4, 0, {0xA, 0xB, 0xA, 0xB, 0xA}},
      {"RLE4 absolute run, even base: no pad after 2 data bytes", {0, 3, 0x12, 0x30, 0, 0, 3, 0x45}, 3, 2, R4, 100,
       {1, 2, 3, 4, 5, 4}},
      {"RLE8 absolute run, even base: one pad byte", {0, 3, 1, 2, 3, 0xEE, 2, 9}, 5, 1, R8, 54, {1, 2, 3, 9, 9}},
      {"RLE8 absolute run, odd base: no pad byte", {0, 3, 1, 2, 3, 2, 9}, 5, 1, R8, 55, {1, 2, 3, 9, 9}},
      {"a delta writes dx + width * dy zeros", {0, 2, 1, 1, 3, 7}, 4, 2, R8, 0, {0, 0, 0, 0, 0, 7, 7, 7}},
      {"an end of line after a full row moves nothing", {4, 1, 0, 0, 4, 2}, 4, 2, R8, 0, {1, 1, 1, 1, 2, 2, 2, 2}},
      {"an end of line mid-row fills it with zeros", {2, 1, 0, 0, 4, 2}, 4, 2, R8, 0, {1, 1, 0, 0, 2, 2, 2, 2}},
      {"encoded runs are clipped at the end of the row", {5, 9, 0, 0, 3, 8}, 3, 2, R8, 0, {9, 9, 9, 8, 8, 8}},
      {"absolute runs continue into the next row; encoded runs then add nothing",
       {0, 3, 1, 2, 3, 0, 1, 4, 0, 0}, 2, 2, R8, 0, {1, 2, 3, 0}},
      {"the last command may overshoot the canvas", {0, 2, 3, 1}, 2, 1, R8, 0, {0, 0}},
  };
}

// Stream order to top-first output order.
Bytes flipped(const Bytes& stream_order, std::uint32_t width, std::uint32_t height) {
  Bytes out;
  // Testing r before decrementing it lets the unsigned counter visit height - 1 down to 0 without
  // wrapping, and a height of 0 gives no rows. At width 3, {9, 9, 9, 8, 8, 8} becomes {8, 8, 8, 9,
  // 9, 9}.
  for (std::uint32_t r = height; r-- > 0;) {
    out.insert(out.end(), stream_order.begin() + std::ptrdiff_t{r} * width,
               stream_order.begin() + std::ptrdiff_t{r + 1} * width);
  }
  return out;
}

TEST(BmpRle, StreamsExpand) {
  for (const Case& c : decoded_cases()) {
    SCOPED_TRACE(c.name);
    // The fifth argument selects top-down output, where stream order is already output order; the
    // second decode passes false and must give the same rows reversed.
    auto top_down = decode_bmp_rle(c.stream, c.width, c.height, c.mode, true, c.base, nullptr);
    ASSERT_TRUE(top_down.has_value()) << top_down.error().debug();
    EXPECT_EQ(*top_down, c.stream_order);
    auto bottom_up = decode_bmp_rle(c.stream, c.width, c.height, c.mode, false, c.base, nullptr);
    ASSERT_TRUE(bottom_up.has_value());
    EXPECT_EQ(*bottom_up, flipped(c.stream_order, c.width, c.height));
  }
}

struct RleFaultCase {
  const char* name;
  Bytes stream;
  std::uint32_t width;
  std::uint32_t height;
  BmpRleMode mode;
  K kind;
  std::string message;
  // File length that would let the failing read succeed. It stays 0 for malformed streams, where
  // it is not checked.
  std::uint64_t minimum = 0;
};

TEST(BmpRle, FaultsCountFromTheStartOfTheFile) {
  // A non-zero base shows whether minimum lengths include it: the 3-byte stream {1, 1, 0} lacks
  // its fourth byte, so 1078 + 4 = 1082 is expected. A cut literal run asks for all its data at
  // once: 5 RLE4 pixels take 3 bytes, giving 2 + 3 = 5 past the base.
  const std::uint64_t base = 1078;
  const std::vector<RleFaultCase> cases = {
      {"end of bitmap before the canvas is full", {3, 7, 0, 1}, 4, 1, BmpRleMode::Rle8, K::Malformed,
       "BMP RLE stream ended before filling the canvas"},
      {"a clipped run, then nothing", {5, 9}, 3, 2, BmpRleMode::Rle8, K::NeedMore, "truncated BMP RLE command count",
       base + 3},
      {"empty stream", {}, 1, 1, BmpRleMode::Rle8, K::NeedMore, "truncated BMP RLE command count", base + 1},
      {"one byte of a command", {1, 1, 0}, 2, 1, BmpRleMode::Rle8, K::NeedMore, "truncated BMP RLE command value",
       base + 4},
      {"delta without dx", {0, 2}, 2, 2, BmpRleMode::Rle8, K::NeedMore, "truncated BMP RLE delta x", base + 3},
      {"delta without dy", {0, 2, 1}, 2, 2, BmpRleMode::Rle8, K::NeedMore, "truncated BMP RLE delta y", base + 4},
      {"RLE8 literal run cut", {0, 4, 1, 2, 3}, 8, 1, BmpRleMode::Rle8, K::NeedMore, "truncated BMP RLE literal run",
       base + 6},
      {"RLE4 literal run cut", {0, 5, 0x12, 0x34}, 8, 1, BmpRleMode::Rle4, K::NeedMore,
       "truncated BMP RLE literal run", base + 5},
  };
  for (const RleFaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_bmp_rle(c.stream, c.width, c.height, c.mode, false, base, nullptr);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind(), c.kind);
    EXPECT_EQ(decoded.error().message(), c.message);
    if (c.kind == K::NeedMore) {
      EXPECT_EQ(decoded.error().minimum(), c.minimum);
    }
  }
}

// One checkpoint per command, the same count whether the stream is valid or
// fails: a budget that the stream's fault would otherwise hide is reported.
TEST(BmpRle, WorkIsChargedPerCommand) {
  // Three runs of one pixel fill the 3x1 canvas, so the stream costs exactly three units and a
  // budget of two stops at the third command.
  const Bytes valid = {1, 1, 1, 2, 1, 3};
  auto enough = LimitsController::create(3, LimitResource::DecodeWorkUnits);
  EXPECT_TRUE(decode_bmp_rle(valid, 3, 1, BmpRleMode::Rle8, false, 0, &*enough).has_value());
  EXPECT_EQ(enough->counter(), 3u);
  auto two = LimitsController::create(2, LimitResource::DecodeWorkUnits);
  auto over = decode_bmp_rle(valid, 3, 1, BmpRleMode::Rle8, false, 0, &*two);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), K::WorkBudgetExceeded);

  // The third command is an end of bitmap with only two of three pixels written. Under a budget of
  // 2 its charge fails before the command is judged, so the budget error is reported; with 3 the
  // stream's own fault appears.
  const Bytes broken = {1, 1, 1, 2, 0, 1};
  auto budget = LimitsController::create(2, LimitResource::DecodeWorkUnits);
  auto first = decode_bmp_rle(broken, 3, 1, BmpRleMode::Rle8, false, 0, &*budget);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind(), K::WorkBudgetExceeded);
  auto roomy = LimitsController::create(3, LimitResource::DecodeWorkUnits);
  auto second = decode_bmp_rle(broken, 3, 1, BmpRleMode::Rle8, false, 0, &*roomy);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), K::Malformed);
}

BmpParams rle_file(std::uint16_t bits, std::uint32_t compression, Bytes stream, std::vector<std::uint32_t> table) {
  BmpParams s;
  s.width = 3, s.height = 2, s.bits = bits, s.compression = compression;
  // The count has to be read before the next line moves the table away, after which its size is no
  // longer dependable.
  s.colours_used = static_cast<std::uint32_t>(table.size());
  s.table = std::move(table);
  s.pixels = std::move(stream);
  return s;
}

TEST(BmpRle, FilesDecodeThroughTheReader) {
  const std::vector<std::uint32_t> colours = {rgb_entry(1, 1, 1), rgb_entry(200, 0, 0), rgb_entry(0, 200, 0),
                                              rgb_entry(0, 0, 200)};
  // RLE8, bottom row first: row 0 = 1 1 1, row 1 = 2 3 0.
  const Bytes rle8 = {3, 1, 0, 0, 1, 2, 1, 3, 0, 0};
  auto p8 = decode_bmp(bmp_file(rle_file(8, 1, rle8, colours)), nullptr);
  ASSERT_TRUE(p8.has_value()) << p8.error().debug();
  EXPECT_EQ(p8->layout, PixelLayout::P8);
  // The end of line after 2 3 supplies the missing third pixel as 0, and the positive height puts
  // the later stream row first.
  EXPECT_EQ(p8->pixels, (Bytes{2, 3, 0, 1, 1, 1}));
  ASSERT_TRUE(p8->palette.has_value());
  EXPECT_EQ(p8->palette->entry_count(), 4u);

  // RLE8 with a grey table: grey bytes; RLE4 in a 4-bit file.
  auto l8 = decode_bmp(bmp_file(rle_file(8, 1, {3, 9, 0, 0, 3, 200}, grey_ramp(256))), nullptr);
  ASSERT_TRUE(l8.has_value());
  EXPECT_EQ(l8->layout, PixelLayout::L8);
  EXPECT_EQ(l8->pixels, (Bytes{200, 200, 200, 9, 9, 9}));
  auto p4 = decode_bmp(bmp_file(rle_file(4, 2, {3, 0x12, 0, 0, 3, 0x30}, colours)), nullptr);
  ASSERT_TRUE(p4.has_value());
  // Nibbles alternate inside each run: 0x12 over three pixels gives 1 2 1 on the bottom row, and
  // 0x30 gives 3 0 3 above it.
  EXPECT_EQ(p4->pixels, (Bytes{3, 0, 3, 1, 2, 1}));

  // A top-down stream keeps its order.
  BmpParams top = rle_file(8, 1, rle8, colours);
  top.height = -2;
  auto top_down = decode_bmp(bmp_file(top), nullptr);
  ASSERT_TRUE(top_down.has_value());
  EXPECT_EQ(top_down->pixels, (Bytes{1, 1, 1, 2, 3, 0}));

  // A 1-bit file coded with RLE8 stays indexed, even with a black-and-white table.
  auto one_bit = decode_bmp(bmp_file(rle_file(1, 1, {3, 1, 0, 0, 3, 0}, {rgb_entry(0, 0, 0), rgb_entry(255, 255, 255)})),
                            nullptr);
  ASSERT_TRUE(one_bit.has_value());
  EXPECT_EQ(one_bit->layout, PixelLayout::P8);
  EXPECT_EQ(one_bit->pixels, (Bytes{0, 0, 0, 1, 1, 1}));
}

TEST(BmpRle, StreamFaultsAreLabelledAtThePixelOffset) {
  // Two bytes fill only one of the two rows, so the decoder looks for a third byte and the minimum
  // ends at the pixel offset + 3.
  BmpParams s = rle_file(8, 1, {3, 1}, grey_ramp(256));
  s.pixel_offset = 54 + 1024;
  auto decoded = decode_bmp(bmp_file(s), nullptr);
  ASSERT_FALSE(decoded.has_value());
  const FaultView v = view(decoded.error());
  EXPECT_EQ(v.message, "truncated BMP RLE command count");
  EXPECT_EQ(v.offset, 54u + 1024);
  EXPECT_EQ(v.identity, "bmp_rle");
  EXPECT_EQ(v.minimum, 54u + 1024 + 3);

  // A pixel offset past the end leaves an empty stream.
  s.pixel_offset = 5000;
  auto past = decode_bmp(bmp_file(s), nullptr);
  ASSERT_FALSE(past.has_value());
  // No stream bytes are present, so the first command count needs one byte beyond the offset: 5000
  // + 1.
  EXPECT_EQ(view(past.error()).minimum, 5001u);
}

}  // namespace
