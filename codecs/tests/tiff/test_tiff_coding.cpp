// TIFF LZW, PackBits and the horizontal predictor, both directions.
#include <gtest/gtest.h>

#include <random>

#include "codecs/tiff/lzw.hpp"
#include "codecs/tiff/packbits.hpp"
#include "codecs/tiff/predictor.hpp"
#include "codecs/tiff/segment.hpp"
#include "tiff/tiff_test_support.hpp"

namespace {

using namespace mavrel::codecs;
using namespace mavrel::codecs::tiff;
using tifftest::Bytes;

// Codes packed most significant bit first, each with its own width.
Bytes pack_codes(const std::vector<std::pair<std::uint32_t, unsigned>>& codes) {
  // Packs 256, 0x41 and 257 at 9 bits as 27 bits: three whole bytes 0x80 0x10 0x60, then 001
  // padded to 0x20. The caller picks the widths, so a test must switch to 10 bits at the same code
  // as the decoder.
  Bytes out;
  std::uint64_t buffer = 0;
  unsigned count = 0;
  for (auto [code, width] : codes) {
    // A code has to fit its width, or the OR would change bits of the code before it. Bytes
    // already written are not cleared from the buffer; they move up, and the cast to 8 bits below
    // drops them.
    buffer = (buffer << width) | code;
    count += width;
    while (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> count));
    }
  }
  // The last bits go to the top of the final byte, with zeros below them.
  if (count > 0) out.push_back(static_cast<std::uint8_t>(buffer << (8 - count)));
  return out;
}

CodecResult<Bytes> lzw(const Bytes& stream, std::size_t expected) {
  // The fill of 0xEE makes an output byte that the decoder left unwritten show up in the
  // comparison. The size also tells the decoder how many bytes to produce.
  Bytes out(expected, 0xEE);
  // A fault returns from here, so the tests see the decoder's own error and not a partly filled
  // buffer.
  MAVREL_CODEC_TRY(tiff_lzw_decompress(stream, out, nullptr));
  return out;
}

CodecResult<Bytes> packbits(const Bytes& stream, std::size_t expected) {
  Bytes out(expected, 0xEE);
  MAVREL_CODEC_TRY(tiff_packbits_decompress(stream, out, nullptr));
  return out;
}

TEST(TiffLzw, DecodesLiteralsAndDictionaryCodes) {
  // Clear, A, B (258 = AB), 258 (259 = BA), 260: the code not yet in the
  // dictionary, the previous string plus its own first byte, "ABA".
  const Bytes stream = pack_codes({{256, 9}, {'A', 9}, {'B', 9}, {258, 9}, {260, 9}, {257, 9}});
  // A and B give 2 bytes, code 258 gives 2 and code 260 gives 3, so the length asked for is
  // exactly what the codes produce.
  auto got = lzw(stream, 2 + 2 + 3);
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_EQ(*got, (Bytes{'A', 'B', 'A', 'B', 'A', 'B', 'A'}));
}

TEST(TiffLzw, Faults) {
  struct Case {
    const char* name;
    Bytes stream;
    std::size_t expected;
    const char* error;
  };
  // After Clear there is no previous string, so 300 cannot be resolved. After A the next free
  // entry is 258, which a code may still name as in the test above; 259 is one too far. Both an
  // early end code and running out of input are errors while output is still owed.
  const Case cases[] = {
      {"first code not a byte", pack_codes({{256, 9}, {300, 9}}), 4, "TIFF LZW stream starts with an invalid code"},
      {"end too early", pack_codes({{256, 9}, {'A', 9}, {257, 9}}), 4, "TIFF LZW end code preceded the expected output"},
      {"code beyond next", pack_codes({{256, 9}, {'A', 9}, {259, 9}}), 4, "TIFF LZW code exceeds the current dictionary"},
      {"stream ends", pack_codes({{256, 9}, {'A', 9}}), 4, "TIFF LZW stream ended before the expected output"},
      {"empty stream", Bytes{}, 1, "TIFF LZW stream ended before the expected output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = lzw(c.stream, c.expected);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(TiffLzw, CodeWidthGrowsOneEntryEarly) {
  // The 254th code after Clear creates entry 510; the next is read in 10 bits.
  std::vector<std::pair<std::uint32_t, unsigned>> codes = {{256, 9}};
  Bytes want;
  // The first code after Clear adds no entry and the second adds 258, so code n adds 256 + n. The
  // modulo keeps the values below 256, so that every code is a literal giving one byte.
  for (int i = 0; i < 254; ++i) {
    codes.push_back({static_cast<std::uint32_t>(i % 200), 9});
    want.push_back(static_cast<std::uint8_t>(i % 200));
  }
  // In 10 bits 'Z' is 0001011010. A decoder still reading 9 bits would take 000101101, which is 45
  // and not 90, so a late width change shows in the last byte.
  codes.push_back({'Z', 10});
  want.push_back('Z');
  auto got = lzw(pack_codes(codes), want.size());
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_EQ(*got, want);
}

TEST(TiffLzw, OutputIsCutAtTheExpectedLength) {
  // A 2-byte string where one byte is wanted; what follows is never read.
  const Bytes stream = pack_codes({{256, 9}, {'A', 9}, {'B', 9}, {258, 9}, {0x1FF, 9}});
  // A and B leave room for one byte of the string AB. The code after it, 511, is far beyond the
  // entries made so far, so success also shows that decoding stopped in time.
  auto got = lzw(stream, 3);
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_EQ(*got, (Bytes{'A', 'B', 'A'}));
}

TEST(TiffLzw, EncodesEmptyAndSingleBytes) {
  // Empty input gives an empty stream, without even a Clear or an end code.
  auto empty = tiff_lzw_compress({}, nullptr);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  const Bytes one = {0x41};
  auto single = tiff_lzw_compress(one, nullptr);
  ASSERT_TRUE(single.has_value());
  // One byte is framed by Clear and the end code: 27 bits, rounded up to 4 bytes.
  EXPECT_EQ(*single, pack_codes({{256, 9}, {0x41, 9}, {257, 9}}));
  EXPECT_EQ(single->size(), 4u);
}

// Inputs that take the encoder through its width steps, the full-table
// reset and the ratio reset: random bytes, long runs, repeating patterns
// and a mix, with lengths around the edges of each phase.
TEST(TiffLzw, RoundTrips) {
  // The fixed seed makes a failing input come back on the next run.
  std::mt19937 rng(28);
  std::vector<Bytes> inputs;
  for (std::size_t n : {2u, 3u, 255u, 256u, 511u, 4096u, 70000u}) {
    Bytes random(n);
    for (auto& b : random) b = static_cast<std::uint8_t>(rng());
    inputs.push_back(random);
    inputs.push_back(Bytes(n, 0x33));
    Bytes pattern(n);
    // The two terms repeat after 35 and 3 bytes, so the pattern as a whole repeats after 105 and
    // its values stay between 0 and 6.
    for (std::size_t i = 0; i < n; ++i) pattern[i] = static_cast<std::uint8_t>((i / 7) % 5 + (i % 3));
    inputs.push_back(pattern);
  }
  Bytes mixed;
  for (int part = 0; part < 40; ++part) {
    // Parts 0, 3, 6 and so on are random, the others are runs of 50 equal bytes. The switch
    // between them changes how well the data compresses in the middle of one stream.
    const bool noisy = part % 3 == 0;
    for (int i = 0; i < 5000; ++i)
      mixed.push_back(static_cast<std::uint8_t>(noisy ? rng() : (i / 50) & 0xFF));
  }
  inputs.push_back(mixed);
  for (const Bytes& in : inputs) {
    SCOPED_TRACE(in.size());
    auto coded = tiff_lzw_compress(in, nullptr);
    ASSERT_TRUE(coded.has_value());
    auto back = lzw(*coded, in.size());
    ASSERT_TRUE(back.has_value()) << back.error().debug();
    EXPECT_TRUE(*back == in);
  }
}

TEST(TiffPackBits, Decodes) {
  // A header above 0x80 repeats the next byte 257 minus header times: 0xFE is 254, so three times.
  auto repeat = packbits({0xFE, 0x41}, 3);
  ASSERT_TRUE(repeat.has_value());
  EXPECT_EQ(*repeat, (Bytes{0x41, 0x41, 0x41}));
  // 0x80 does nothing, 0x01 copies two bytes, 0xFF repeats c twice and 0x00 copies one: 2 + 2 + 1
  // = 5.
  auto mixed = packbits({0x80, 0x01, 'a', 'b', 0xFF, 'c', 0x00, 'd'}, 5);
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(*mixed, (Bytes{'a', 'b', 'c', 'c', 'd'}));
  // Packets running past the output are cut; the rest is ignored.
  auto cut = packbits({0x81, 'x', 0x05, 1, 2}, 3);
  // 0x81 asks for 128 bytes and three fit. The packet after it lacks four of its six literals, yet
  // is no error because the output is already full.
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(*cut, (Bytes{'x', 'x', 'x'}));

  struct Case {
    Bytes stream;
    std::size_t expected;
    const char* error;
  };
  // The first case holds enough literals for the 2 bytes wanted but fails all the same, since the
  // packet must be whole in the input before it is cut to the output.
  const Case cases[] = {
      {{0x04, 1, 2, 3}, 2, "TIFF PackBits literal packet is truncated"},
      {{0xFE}, 2, "TIFF PackBits repeat packet is truncated"},
      {{0x80, 0x80, 0x80}, 1, "TIFF PackBits stream ended before the expected output"},
      {{0x00, 7}, 2, "TIFF PackBits stream ended before the expected output"},
  };
  for (const Case& c : cases) {
    auto got = packbits(c.stream, c.expected);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(TiffPackBits, EncodesByTheStateRules) {
  struct Case {
    const char* name;
    Bytes row;
    Bytes coded;
  };
  Bytes literal128;
  for (int i = 0; i < 130; ++i) literal128.push_back(static_cast<std::uint8_t>(i));
  // Header 127 stands for 128 literals, the most one packet can hold. The two bytes left over need
  // a second packet with header 1.
  Bytes literal128_coded = {127};
  literal128_coded.insert(literal128_coded.end(), literal128.begin(), literal128.begin() + 128);
  literal128_coded.insert(literal128_coded.end(), {1, 128, 129});
  // Folding BB into the literal in ABBC takes 5 bytes where separate packets would take 6. A run
  // of three, or a pair with another pair after it, stays a repeat. A run of 130 splits into 128
  // and 2, and with 129 the single byte left becomes a literal.
  const Case cases[] = {
      {"AAB", {'A', 'A', 'B'}, {0xFF, 'A', 0x00, 'B'}},
      {"ABBC folds the pair", {'A', 'B', 'B', 'C'}, {0x03, 'A', 'B', 'B', 'C'}},
      {"ABBB keeps the repeat", {'A', 'B', 'B', 'B'}, {0x00, 'A', 0xFE, 'B'}},
      {"ABBCC", {'A', 'B', 'B', 'C', 'C'}, {0x00, 'A', 0xFF, 'B', 0xFF, 'C'}},
      {"run of 130", Bytes(130, 'Q'), {0x81, 'Q', 0xFF, 'Q'}},
      {"run of 129", Bytes(129, 'Q'), {0x81, 'Q', 0x00, 'Q'}},
      {"literal of 130", literal128, literal128_coded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row length equals the input size, so the whole case is coded as one row.
    auto coded = tiff_packbits_compress(c.row, c.row.size(), nullptr);
    ASSERT_TRUE(coded.has_value());
    EXPECT_EQ(*coded, c.coded);
    auto back = packbits(*coded, c.row.size());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.row);
  }
  // Packets never cross rows, and a trailing partial row is not encoded.
  auto rows = tiff_packbits_compress(Bytes{'A', 'A', 'A', 'A', 'A'}, 2, nullptr);
  ASSERT_TRUE(rows.has_value());
  // Two rows of AA give two packets, where a single run of four would be 0xFD. The fifth byte is
  // dropped.
  EXPECT_EQ(*rows, (Bytes{0xFF, 'A', 0xFF, 'A'}));
}

TEST(TiffPredictor, UndoesAndAppliesDifferencing) {
  Bytes rgb = {10, 20, 30, 1, 1, 1};
  // The distance between summed samples is 3, so red adds to red: 10 + 1, 20 + 1, 30 + 1.
  ASSERT_TRUE(undo_tiff_predictor(rgb, 6, 3, 8, ByteOrder::LittleEndian, nullptr).has_value());
  EXPECT_EQ(rgb, (Bytes{10, 20, 30, 11, 21, 31}));

  // Big-endian 16-bit samples are summed as big-endian numbers, with carries.
  Bytes be16 = {0x01, 0xFF, 0x00, 0x02, 0xFF, 0xFF};
  ASSERT_TRUE(undo_tiff_predictor(be16, 6, 1, 16, ByteOrder::BigEndian, nullptr).has_value());
  // 0x01FF + 0x0002 is 0x0201, and adding 0xFFFF wraps modulo 65536 to 0x0200.
  EXPECT_EQ(be16, (Bytes{0x01, 0xFF, 0x02, 0x01, 0x02, 0x00}));

  // Two rows: each starts afresh; a trailing partial row is left alone.
  Bytes rows = {5, 1, 7, 1, 9};
  ASSERT_TRUE(undo_tiff_predictor(rows, 2, 1, 8, ByteOrder::LittleEndian, nullptr).has_value());
  EXPECT_EQ(rows, (Bytes{5, 6, 7, 8, 9}));

  // The encoder's direction undoes exactly, for every sample width.
  std::mt19937 rng(7);
  for (unsigned bits : {8u, 16u, 32u}) {
    SCOPED_TRACE(bits);
    // Three rows of 5 pixels with 4 samples each: 60 bytes at 8 bits, 240 at 32.
    Bytes original(3 * 4 * 5 * (bits / 8));
    for (auto& b : original) b = static_cast<std::uint8_t>(rng());
    Bytes work = original;
    const std::uint64_t row = original.size() / 3;
    ASSERT_TRUE(apply_tiff_predictor(work, row, 4, bits, nullptr).has_value());
    // Without this check, two functions that both did nothing would pass the round trip.
    EXPECT_NE(work, original);
    // Applying takes no byte order, and its result is undone as little-endian.
    ASSERT_TRUE(undo_tiff_predictor(work, row, 4, bits, ByteOrder::LittleEndian, nullptr).has_value());
    EXPECT_EQ(work, original);
  }
}

// 8-bit rows of 1 to 6 samples a pixel, with and without a controller (whose
// pieces of 1,024 bytes start in the middle of a pixel): every sample is the
// sum of itself and the sums before it at its own position, modulo 256.
TEST(TiffPredictor, EightBitSumsForEverySampleCount) {
  std::mt19937 rng(11);
  auto budget = LimitsController::create(UINT64_MAX, LimitResource::DecodeWorkUnits);
  for (std::uint64_t samples = 1; samples <= 6; ++samples) {
    // A row of one pixel must stay unchanged, samples * 5 + 1 ends within a pixel when there are
    // two or more samples, and 3001 bytes span several metered pieces.
    for (std::uint64_t row : {samples, samples * 5 + 1, std::uint64_t{3001}}) {
      Bytes original(row * 3 + row / 2);  // three rows and a partial one
      for (auto& b : original) b = static_cast<std::uint8_t>(rng());
      Bytes expected = original;
      // The reference sums start again at each row, and the bound leaves the partial row at the
      // end as it was.
      for (std::size_t y = 0; y + row <= expected.size(); y += row)
        for (std::size_t i = samples; i < row; ++i)
          expected[y + i] = static_cast<std::uint8_t>(expected[y + i] + expected[y + i - samples]);
      for (LimitsController* controller : {static_cast<LimitsController*>(nullptr), &*budget}) {
        SCOPED_TRACE(::testing::Message() << samples << " samples, rows of " << row
                                          << (controller ? ", metered" : ""));
        Bytes work = original;
        ASSERT_TRUE(undo_tiff_predictor(work, row, samples, 8, ByteOrder::LittleEndian, controller).has_value());
        EXPECT_EQ(work, expected);
      }
    }
  }
}

TEST(TiffSegment, CompressionsAndShortDeflate) {
  const Bytes data = {1, 2, 3, 4, 5, 6};
  Bytes out(6);
  auto unsupported = decompress_tiff_segment(7, data, out, nullptr);
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error().message(), "TIFF compression method is unsupported");

  const Bytes zlib = pngtest::zlib_stored(data);
  // Both codes select Deflate and must give the same bytes.
  for (std::uint64_t code : {8u, 32946u}) {
    ASSERT_TRUE(decompress_tiff_segment(code, zlib, out, nullptr).has_value());
    EXPECT_EQ(out, data);
  }
  // A Deflate segment that ends early is an error, not a shifted image.
  Bytes longer(7);
  // The stream holds six bytes and seven are asked for.
  auto short_segment = decompress_tiff_segment(8, zlib, longer, nullptr);
  ASSERT_FALSE(short_segment.has_value());
  EXPECT_EQ(short_segment.error().message(), "TIFF Deflate stream ended before the expected output");
  // Inflater faults carry the Deflate label.
  auto broken = decompress_tiff_segment(8, Bytes{0x78, 0x01, 0xFF}, out, nullptr);
  ASSERT_FALSE(broken.has_value());
  // Searching backwards from position 0 can match just at the start, so this tests the prefix and
  // leaves the inflater's own text open.
  EXPECT_EQ(broken.error().message().rfind("decode TIFF Deflate stream: ", 0), 0u) << broken.error().message();
}

TEST(TiffCoding, ControllerCancelsAndBudgetsGiveTheSameBytes) {
  Bytes input(50000);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>((i * 31) >> 6);
  auto plain = tiff_lzw_compress(input, nullptr);
  ASSERT_TRUE(plain.has_value());
  // This budget is too large to run out, so the controller can change how the work is divided but
  // must not change the result.
  auto budget = LimitsController::create(UINT64_MAX, LimitResource::DecodeWorkUnits);
  auto metered = tiff_lzw_compress(input, &*budget);
  ASSERT_TRUE(metered.has_value());
  EXPECT_EQ(*metered, *plain);
  Bytes back(input.size());
  ASSERT_TRUE(tiff_lzw_decompress(*plain, back, &*budget).has_value());
  EXPECT_EQ(back, input);

  auto cancelled = LimitsController::create(UINT64_MAX, LimitResource::DecodeWorkUnits);
  // Cancelling before the call means the very first check has to stop the work, although the
  // budget is untouched.
  cancelled->cancel();
  auto stopped = tiff_lzw_decompress(*plain, back, &*cancelled);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind(), CodecFault::Kind::Cancelled);
  EXPECT_EQ(tiff_packbits_compress(input, 1000, &*cancelled).error().kind(), CodecFault::Kind::Cancelled);
}

}  // namespace
