// The GIF LZW decoder and encoder, image-data framing and row interlacing.
#include <gtest/gtest.h>

#include <random>

#include "codecs/gif/lzw_decode.hpp"
#include "codecs/gif/lzw_encode.hpp"
#include "gif/gif_test_support.hpp"

namespace mavrel::codecs::gif {
namespace {

using giftest::Bytes;
using giftest::pack_codes;

CodecResult<Bytes> decode(const std::vector<std::pair<std::uint32_t, int>>& codes, std::uint8_t m, std::uint64_t n) {
  return decode_gif_lzw(pack_codes(codes), m, n, nullptr);
}

TEST(GifLzwDecode, CodeEqualToTheNextFreeCodeRepeatsThePreviousString) {
  // 2 x 2, m = 2: clear, 1, 6 (= next free code: "1" + "1"), 1; no end code.
  auto out = decode({{4, 3}, {1, 3}, {6, 3}, {1, 3}}, 2, 4);
  ASSERT_TRUE(out) << out.error().debug();
  EXPECT_EQ(*out, (Bytes{1, 1, 1, 1}));
}

TEST(GifLzwDecode, MinimumCodeSizeOutsideTwoToEightIsRefused) {
  for (std::uint8_t m : {0, 1, 9, 12}) {
    auto out = decode_gif_lzw(pack_codes({{4, 3}, {1, 3}}), m, 1, nullptr);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "invalid GIF LZW minimum code size") << int{m};
  }
  EXPECT_TRUE(decode({{256, 9}, {7, 9}}, 8, 1));
}

struct LzwFailure {
  const char* name;
  std::vector<std::pair<std::uint32_t, int>> codes;
  std::uint64_t pixels;
  const char* message;
};

class GifLzwDecodeFailure : public ::testing::TestWithParam<LzwFailure> {};

TEST_P(GifLzwDecodeFailure, ReportsItsMessage) {
  auto out = decode(GetParam().codes, 2, GetParam().pixels);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), CodecFault::Kind::Malformed);
  EXPECT_EQ(out.error().message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GifLzwDecodeFailure,
    ::testing::Values(
        // After three literals the width is 4 bits.
        LzwFailure{"EndAfterThreeOfFour", {{4, 3}, {1, 3}, {2, 3}, {3, 3}, {5, 4}}, 4,
                   "GIF LZW stream ended before filling the frame"},
        // 16 bits: the padding of a last byte is read as codes too, so the
        // stream ends exactly at a byte boundary after four of five pixels.
        LzwFailure{"RunsOutAfterFourOfFive", {{4, 3}, {1, 3}, {2, 3}, {3, 3}, {1, 4}}, 5,
                   "truncated GIF LZW bitstream"},
        LzwFailure{"EmptyPayload", {}, 1, "truncated GIF LZW bitstream"},
        LzwFailure{"FirstCodeNotALiteral", {{4, 3}, {6, 3}}, 2, "invalid first GIF LZW code"},
        LzwFailure{"FirstCodeAfterClearNotALiteral", {{4, 3}, {1, 3}, {4, 3}, {7, 3}}, 3,
                   "invalid first GIF LZW code"},
        LzwFailure{"FutureEntry", {{4, 3}, {1, 3}, {7, 3}}, 3, "GIF LZW code references a future dictionary entry"},
        // A frame far larger than its few codes could fill (a frame header
        // of a small file can claim 65535 x 65535): the same faults, with no
        // output allocated at the claimed size.
        LzwFailure{"EndInAHugeFrame", {{4, 3}, {1, 3}, {2, 3}, {3, 3}, {5, 4}}, std::uint64_t{1} << 40,
                   "GIF LZW stream ended before filling the frame"},
        LzwFailure{"RunsOutInAHugeFrame", {{4, 3}, {1, 3}, {6, 3}, {7, 3}, {8, 4}, {9, 4}}, std::uint64_t{1} << 40,
                   "truncated GIF LZW bitstream"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GifLzwDecode, EndPlusOneRightAfterALiteralIsTheNextFreeCode) {
  // m = 2: code 6 after the literal 3 is the next free code, giving 3, 3.
  auto out = decode({{4, 3}, {3, 3}, {6, 3}}, 2, 3);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (Bytes{3, 3, 3}));
}

TEST(GifLzwDecode, CodeWidthGrowsWhenTheNextFreeCodeReachesAPowerOfTwo) {
  // clear, 1, 1, 1 add entries 6 and 7; the next code is read with 4 bits.
  auto out = decode({{4, 3}, {1, 3}, {1, 3}, {1, 3}, {2, 4}, {5, 4}}, 2, 4);
  ASSERT_TRUE(out) << out.error().debug();
  EXPECT_EQ(*out, (Bytes{1, 1, 1, 2}));
}

TEST(GifLzwDecode, StringLongerThanTheRoomLeftIsCutAndDataAfterTheFrameIgnored) {
  // 1, 1 then 6 ("1 1") then 7 ("1 1 1"): 7 bytes of strings for 5 pixels;
  // the garbage code after them is never read.
  auto out = decode({{4, 3}, {1, 3}, {6, 3}, {7, 3}, {7, 4}, {15, 4}}, 2, 5);
  ASSERT_TRUE(out) << out.error().debug();
  EXPECT_EQ(*out, (Bytes{1, 1, 1, 1, 1}));
}

TEST(GifLzwDecode, LongestStringsFillTheLargestFrameTheirCodesAllow) {
  // m = 2: a literal, then codes that each repeat the newest entry, so the
  // strings grow by one byte per code: 1 + 2 + ... + k pixels from k codes,
  // the most that many codes can give.
  for (const std::uint32_t k : {2u, 5u, 12u, 40u}) {
    std::vector<std::pair<std::uint32_t, int>> codes{{4, 3}, {1, 3}};
    std::uint32_t next = 6, width = 3;
    for (std::uint32_t i = 1; i < k; ++i) {
      codes.push_back({next, width});
      ++next;
      if (next == (1u << width) && width < 12) ++width;
    }
    const std::uint64_t pixels = std::uint64_t{k} * (k + 1) / 2;
    auto out = decode(codes, 2, pixels);
    ASSERT_TRUE(out) << k << ": " << out.error().debug();
    EXPECT_EQ(*out, Bytes(pixels, 1)) << k;
  }
}

TEST(GifLzwDecode, FullDictionaryKeepsTwelveBitCodesUntilAClear) {
  // m = 8: literal 0, then 4,095 - 258 codes that each repeat the newest entry
  // fill the dictionary; codes then stay 12 bits wide.
  std::vector<std::pair<std::uint32_t, int>> codes{{256, 9}, {0, 9}};
  std::uint64_t pixels = 1;
  std::uint32_t next = 258, width = 9, length = 1;
  while (next < 4096) {
    codes.push_back({next, width});
    length += 1;
    pixels += length;
    ++next;
    if (next == (1u << width) && width < 12) ++width;
  }
  ASSERT_EQ(width, 12);
  codes.push_back({7, 12});
  codes.push_back({7, 12});
  codes.push_back({256, 12});
  codes.push_back({9, 9});
  codes.push_back({257, 9});
  pixels += 3;
  auto out = decode(codes, 8, pixels);
  ASSERT_TRUE(out) << out.error().debug();
  EXPECT_EQ((*out)[pixels - 3], 7);
  EXPECT_EQ((*out)[pixels - 2], 7);
  EXPECT_EQ((*out)[pixels - 1], 9);
}

TEST(GifLzwDecode, CancelledControllerStopsBeforeTheFirstCode) {
  auto limited = LimitsController::create(UINT64_MAX, LimitResource::DecodeWorkUnits);
  ASSERT_TRUE(limited);
  limited->cancel();
  auto out = decode_gif_lzw(pack_codes({{4, 3}, {1, 3}}), 2, 1, &*limited);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), CodecFault::Kind::Cancelled);
}

TEST(GifLzwDecode, ControllerPollsBeforeEveryCode) {
  // clear, 1, 6: three codes, three checkpoints; the frame is full after the third.
  const Bytes payload = pack_codes({{4, 3}, {1, 3}, {6, 3}});
  auto enough = LimitsController::create(3, LimitResource::DecodeWorkUnits);
  EXPECT_TRUE(decode_gif_lzw(payload, 2, 3, &*enough));
  auto short_by_one = LimitsController::create(2, LimitResource::DecodeWorkUnits);
  auto out = decode_gif_lzw(payload, 2, 3, &*short_by_one);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), CodecFault::Kind::WorkBudgetExceeded);
  EXPECT_EQ(out.error().observed(), 3u);
}

TEST(GifLzwEncode, RepeatedIndexIsCodedThroughTheNewEntry) {
  auto code = gif_lzw_encode(Bytes{1, 1, 1, 1}, nullptr);
  ASSERT_TRUE(code);
  EXPECT_EQ(giftest::unpack_codes(*code, {9, 9, 9, 9, 9}), (std::vector<std::uint32_t>{256, 1, 258, 1, 257}));
  EXPECT_EQ(code->size(), 6u);  // 45 bits
}

TEST(GifLzwEncode, SinglePixelAndFourDistinctIndices) {
  auto one = gif_lzw_encode(Bytes{0}, nullptr);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (Bytes{0x00, 0x01, 0x04, 0x04}));
  mavrel::support::FileBytes data;
  append_gif_image_data(data, *one);
  EXPECT_EQ(data, (Bytes{0x08, 0x04, 0x00, 0x01, 0x04, 0x04, 0x00}));

  auto four = gif_lzw_encode(Bytes{0, 1, 2, 3}, nullptr);
  ASSERT_TRUE(four);
  EXPECT_EQ(giftest::unpack_codes(*four, {9, 9, 9, 9, 9, 9}), (std::vector<std::uint32_t>{256, 0, 1, 2, 3, 257}));
}

TEST(GifLzwEncode, ImageDataIsCutIntoFullSubBlocks) {
  mavrel::support::FileBytes data;
  append_gif_image_data(data, Bytes(600, 0xAB));
  ASSERT_EQ(data.size(), 1 + 1 + 255 + 1 + 255 + 1 + 90 + 1);
  EXPECT_EQ(data[0], 8);
  EXPECT_EQ(data[1], 255);
  EXPECT_EQ(data[257], 255);
  EXPECT_EQ(data[513], 90);
  EXPECT_EQ(data.back(), 0);
}

TEST(GifLzwEncode, WidthGrowsAfterEntry512AndClearsAtTwelveBits) {
  // Distinct pairs keep adding entries: 0..255 then pairs of every (a, b).
  Bytes indices;
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 32; ++b) {
      indices.push_back(static_cast<std::uint8_t>(a));
      indices.push_back(static_cast<std::uint8_t>(b * 7));
    }
  auto code = gif_lzw_encode(indices, nullptr);
  ASSERT_TRUE(code);
  auto back = decode_gif_lzw(*code, 8, indices.size(), nullptr);
  ASSERT_TRUE(back) << back.error().debug();
  EXPECT_EQ(*back, indices);
  // Every pair is new: far more than the 3,838 entries one dictionary holds,
  // so the round trip crosses clears written at 12 bits.
  EXPECT_GT(indices.size() / 2, 3838u);
}

TEST(GifLzwRoundTrip, RandomIndexStreamsDecodeToThemselves) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 40; ++trial) {
    const std::size_t n = 1 + rng() % 20000;
    const unsigned alphabet = 1 + rng() % 256;
    Bytes indices(n);
    // Runs and noise in turn, so strings of every length occur.
    for (std::size_t i = 0; i < n; ++i)
      indices[i] = (rng() % 4 == 0 || i == 0) ? static_cast<std::uint8_t>(rng() % alphabet) : indices[i - 1];
    auto code = gif_lzw_encode(indices, nullptr);
    ASSERT_TRUE(code);
    auto back = decode_gif_lzw(*code, 8, n, nullptr);
    ASSERT_TRUE(back) << back.error().debug();
    ASSERT_EQ(*back, indices) << "trial " << trial;
  }
}

TEST(GifLzwEncode, ControllerPollsBeforeEveryIndexAfterTheFirst) {
  const Bytes indices(100, 3);
  auto enough = LimitsController::create(99, LimitResource::EncodeWorkUnits);
  EXPECT_TRUE(gif_lzw_encode(indices, &*enough));
  auto short_by_one = LimitsController::create(98, LimitResource::EncodeWorkUnits);
  auto out = gif_lzw_encode(indices, &*short_by_one);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), CodecFault::Kind::WorkBudgetExceeded);
}

TEST(GifInterlace, RowsGoBackToTopToBottomOrder) {
  EXPECT_EQ(gif_interlace_order(1), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(gif_interlace_order(5), (std::vector<std::uint32_t>{0, 4, 2, 1, 3}));
  EXPECT_EQ(gif_interlace_order(10), (std::vector<std::uint32_t>{0, 8, 4, 2, 6, 1, 3, 5, 7, 9}));
  // Stored rows 0..4 of a 2-wide image land on rows 0, 4, 2, 1, 3.
  const Bytes stored{0, 0, 4, 4, 2, 2, 1, 1, 3, 3};
  EXPECT_EQ(deinterlace_gif_rows(stored, 2, 5), (Bytes{0, 0, 1, 1, 2, 2, 3, 3, 4, 4}));
  for (std::uint32_t h = 1; h < 40; ++h) {
    auto order = gif_interlace_order(h);
    std::sort(order.begin(), order.end());
    for (std::uint32_t r = 0; r < h; ++r) ASSERT_EQ(order[r], r) << "height " << h;
  }
}

}  // namespace
}  // namespace mavrel::codecs::gif
