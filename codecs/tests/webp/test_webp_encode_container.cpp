// The WebP encode front's container writing: chunk forms, the extended file
// around finished image chunks, and the two assembly strategies.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "codecs/webp/decode.hpp"
#include "codecs/webp/encode/mod.hpp"
#include "codecs/webp/native/decoder.hpp"
#include "webp/webp_test_support.hpp"

namespace mavrel::codecs::webp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Only the top byte is widened before its shift: a byte promotes to int, where a value of 128 or
// more moved up 24 places would reach the sign bit. There is no bounds check, so four bytes must
// exist from at onwards.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}
std::string fourcc_at(std::span<const std::uint8_t> b, std::size_t at) {
  return std::string(b.begin() + at, b.begin() + at + 4);
}

// The chunks of a file: FourCC and payload, checking sizes and even offsets.
std::vector<std::pair<std::string, Bytes>> chunks_of(std::span<const std::uint8_t> file) {
  std::vector<std::pair<std::string, Bytes>> out;
  EXPECT_EQ(fourcc_at(file, 0), "RIFF");
  // The RIFF size field leaves out the FourCC and the field itself, hence the 8 bytes less than
  // the file.
  EXPECT_EQ(le32(file, 4), file.size() - 8);
  EXPECT_EQ(fourcc_at(file, 8), "WEBP");
  std::size_t at = 12;
  while (at + 8 <= file.size()) {
    EXPECT_EQ(at % 2, 0u);
    const std::uint32_t n = le32(file, at + 4);
    out.emplace_back(fourcc_at(file, at), Bytes(file.begin() + at + 8, file.begin() + at + 8 + n));
    // An odd payload is followed by one pad byte that its size field does not count: n = 5 moves
    // on by 8 + 5 + 1 = 14, which keeps the next chunk at an even offset.
    at += 8 + n + n % 2;
  }
  // The loop also ends when fewer than 8 bytes remain, so this catches stray bytes after the last
  // chunk.
  EXPECT_EQ(at, file.size());
  return out;
}

Bytes lossless_file(std::uint32_t w, std::uint32_t h, std::uint32_t argb) {
  return testing::riff(testing::chunk("VP8L", testing::solid_vp8l(w, h, argb)));
}

// A file's bytes as the encoder holds them.
mavrel::support::FileBytes as_file(const Bytes& bytes) {
  return mavrel::support::FileBytes(bytes.begin(), bytes.end());
}

TEST(WebpEncodeContainer, ChunkForms) {
  mavrel::support::FileBytes out;
  const std::uint8_t tag[4] = {'A', 'B', 'C', 'D'};
  ASSERT_TRUE(append_riff_chunk(out, tag, Bytes{1, 2, 3, 4, 5}, nullptr).has_value());
  // The size field says 5 although six bytes follow it, the last being padding.
  EXPECT_EQ(out, (Bytes{'A', 'B', 'C', 'D', 5, 0, 0, 0, 1, 2, 3, 4, 5, 0}));

  // Exactly 8 header bytes, 5 of payload and 1 of padding. The 0xEE fill shows that the pad byte
  // is really written as zero and not just left as it was.
  Bytes buffer(14, 0xEE);
  std::size_t cursor = 0;
  ASSERT_TRUE(put_riff_chunk_at(buffer, cursor, tag, Bytes{1, 2, 3, 4, 5}).has_value());
  EXPECT_EQ(buffer, out);
  EXPECT_EQ(cursor, 14u);
  // From offset 2 only 12 bytes remain for a chunk of 14.
  cursor = 2;
  const auto short_buffer = put_riff_chunk_at(buffer, cursor, tag, Bytes{1, 2, 3, 4, 5});
  ASSERT_FALSE(short_buffer.has_value());
  EXPECT_EQ(short_buffer.error().message(), "WebP output buffer is too short for its metadata");

  // A bare prefix is a success with an empty payload, which differs from the failures below: a
  // wrong sixth byte, and input shorter than the prefix.
  EXPECT_EQ(strip_exif_prefix(Bytes{'E', 'x', 'i', 'f', 0, 0})->size(), 0u);
  EXPECT_EQ(strip_exif_prefix(Bytes{'E', 'x', 'i', 'f', 0, 0, 9})->size(), 1u);
  EXPECT_FALSE(strip_exif_prefix(Bytes{'E', 'x', 'i', 'f', 0, 1, 9}).has_value());
  EXPECT_FALSE(strip_exif_prefix(Bytes{'E', 'x', 'i', 'f', 0}).has_value());
}

TEST(WebpEncodeContainer, ExtendedFileAroundTheImageChunks) {
  const Bytes simple = lossless_file(3, 2, 0xFF102030u);
  WebpEncodeOptions o;
  o.icc_profile = Bytes{1, 2, 3};
  // Nothing remains once the prefix is stripped, and the XMP is set but empty. Both must still
  // give a chunk and a flag, because presence counts and not size.
  o.exif = Bytes{'E', 'x', 'i', 'f', 0, 0};
  o.xmp = Bytes{};
  auto built = build_extended_webp(as_file(simple), o, false, 3, 2, nullptr);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  const auto c = chunks_of(*built);
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[0].first, "VP8X");
  // The flags are ICC, EXIF and XMP, with alpha (0x10) clear as the false argument asks. The
  // canvas follows as two 24-bit values stored minus one, so 3x2 becomes 2 and 1.
  EXPECT_EQ(c[0].second, (Bytes{0x20 | 0x08 | 0x04, 0, 0, 0, 2, 0, 0, 1, 0, 0}));
  EXPECT_EQ(c[1], (std::pair<std::string, Bytes>{"ICCP", {1, 2, 3}}));
  EXPECT_EQ(c[2].first, "VP8L");
  // The image chunk starts at 42: 12 bytes of RIFF header, 18 of VP8X and 12 of padded ICCP. It
  // must be carried over byte for byte, its own header included.
  EXPECT_EQ(Bytes(built->begin() + 38 + 4, built->begin() + 38 + 4 + (simple.size() - 12)),
            Bytes(simple.begin() + 12, simple.end()));
  EXPECT_EQ(c[3], (std::pair<std::string, Bytes>{"EXIF", {}}));
  EXPECT_EQ(c[4], (std::pair<std::string, Bytes>{"XMP ", {}}));

  // Our decoder reads the pixels back; without the alpha flag the canvas is
  // RGB, whatever the lossless header's alpha hint says.
  auto decoded = decode_webp(*built, nullptr);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().debug();
  EXPECT_EQ(decoded->image.layout, PixelLayout::Rgb8);
  EXPECT_EQ(decoded->image.pixels, (Bytes{0x10, 0x20, 0x30, 0x10, 0x20, 0x30, 0x10, 0x20, 0x30, 0x10, 0x20, 0x30,
                                          0x10, 0x20, 0x30, 0x10, 0x20, 0x30}));
  EXPECT_EQ(decoded->consumed, built->size());
}

TEST(WebpEncodeContainer, TheEncodersOwnVp8xChunkIsReplaced) {
  // An encoder file of VP8X (alpha), ALPH, "VP8 ".
  const Bytes vp8 = testing::vp8_frame([] {
    testing::Vp8FrameParams s;
    s.width = 4;
    s.height = 4;
    return s;
  }());
  // The 17-byte ALPH payload is odd, so the chunk walk has to step over its padding to find "VP8
  // ".
  const Bytes own = testing::riff(
      testing::cat({testing::vp8x(0x10, 4, 4), testing::chunk("ALPH", Bytes(17, 0)), testing::chunk("VP8 ", vp8)}));
  WebpEncodeOptions o;
  o.icc_profile = Bytes{7};
  for (LimitsController* controller : {static_cast<LimitsController*>(nullptr)}) {
    auto built = build_extended_webp(as_file(own), o, true, 4, 4, controller);
    ASSERT_TRUE(built.has_value());
    const auto c = chunks_of(*built);
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[0].first, "VP8X");
    // 0x20 for the new profile plus 0x10 for alpha. Four chunks in all means that the input's VP8X
    // was dropped, not kept beside the new one.
    EXPECT_EQ(c[0].second[0], 0x30);
    EXPECT_EQ(c[1].first, "ICCP");
    EXPECT_EQ(c[2].first, "ALPH");
    EXPECT_EQ(c[3].first, "VP8 ");
  }
}

TEST(WebpEncodeContainer, BothStrategiesGiveTheSameBytes) {
  const Bytes simple = lossless_file(5, 1, 0x80FFFFFFu);
  WebpEncodeOptions o;
  o.icc_profile = Bytes(3001, 0x11);  // odd and several 1024-byte pieces
  // The sixth byte is 1 and not 0, so this does not count as a prefix and all seven bytes must
  // survive.
  o.exif = Bytes{'E', 'x', 'i', 'f', 0, 1, 2};
  o.xmp = Bytes(5, 0x22);
  auto plain = build_extended_webp(as_file(simple), o, true, 5, 1, nullptr);
  // The largest possible maximum keeps the controller from stopping the work, so it only counts
  // the checkpoints passed.
  auto controller = LimitsController::create(std::numeric_limits<std::uint64_t>::max(), LimitResource::NoBudget);
  auto checked = build_extended_webp(as_file(simple), o, true, 5, 1, &*controller);
  ASSERT_TRUE(plain.has_value());
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(*plain, *checked);
  EXPECT_EQ(chunks_of(*plain)[3].second, *o.exif);  // written whole: no "Exif\0\0" prefix
  // Two 1024-byte pieces of the profile, plus the fixed checkpoints.
  EXPECT_EQ(controller->counter(), 2u + 2 + 1 + 1 + 1 + 1);

  auto cancelled = LimitsController::create(std::numeric_limits<std::uint64_t>::max(), LimitResource::NoBudget);
  // Cancelled before the call, so the build has to notice it at a checkpoint and return no partial
  // file.
  cancelled->cancel();
  auto stopped = build_extended_webp(as_file(simple), o, true, 5, 1, &*cancelled);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind(), CodecFault::Kind::Cancelled);

  // One byte short of the 12-byte RIFF header.
  const auto too_short = build_extended_webp(as_file(Bytes(11, 0)), o, false, 1, 1, nullptr);
  ASSERT_FALSE(too_short.has_value());
  EXPECT_EQ(too_short.error().message(), "WebP encoded chunks are missing their RIFF header");
}

}  // namespace
}  // namespace mavrel::codecs::webp
