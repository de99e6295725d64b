// PNG and APNG header inspection.
#include <gtest/gtest.h>

#include <string>

#include "codecs/png/inspect.hpp"
#include "png/png_test_support.hpp"

namespace {

using namespace pngtest;
using mavrel::codecs::AlphaKind;
using mavrel::codecs::CodecFault;
using mavrel::codecs::ImageFormat;
using mavrel::codecs::PixelLayout;
using mavrel::codecs::png::check_apng_sequence;
using mavrel::codecs::png::inspect_png;
using mavrel::codecs::png::inspect_png_chunk;
using mavrel::codecs::png::PngHeaderRecord;

// Payload alone, to be wrapped by chunk(): the frame count, then a play count of zero.
Bytes actl_chunk(std::uint32_t frames) {
  Bytes p;
  put32(p, frames);
  put32(p, 0);
  return p;
}

// Five 32-bit values fill 20 bytes, and resize pads with zeros to the 26 an fcTL payload must
// have, so the delay, dispose and blend fields are zero.
Bytes fctl_chunk(std::uint32_t sequence, std::uint32_t w, std::uint32_t h, std::uint32_t x = 0, std::uint32_t y = 0) {
  Bytes p;
  for (std::uint32_t v : {sequence, w, h, x, y}) put32(p, v);
  p.resize(26);
  return p;
}

// A file of IHDR, the given chunks, and an IDAT whose payload is not zlib data.
Bytes file_with(const Bytes& chunks, const Bytes& header = ihdr(4, 3, 8, 2)) {
  // The given chunks start at offset 33, after the 8-byte signature and the 25-byte IHDR chunk.
  // Tests that break the first of them rely on that offset.
  return cat({signature(), header, chunks, chunk("IDAT", bytes_of("not inflated")), iend()});
}

void expect_inspect_fault(const mavrel::codecs::CodecResult<PngHeaderRecord>& got, CodecFault::Kind kind,
                  const std::string& message) {
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), kind) << got.error().debug();
  EXPECT_EQ(got.error().message(), message) << got.error().debug();
}

// Checks a fault met while reading a chunk: an At fault holds the chunk's start, and the cause
// sits in inner(). The kind is asserted first because inner() is dereferenced below.
void expect_inspect_chunk_fault(const mavrel::codecs::CodecResult<PngHeaderRecord>& got, std::uint64_t offset,
                        CodecFault::Kind kind, const std::string& message) {
  ASSERT_FALSE(got.has_value());
  ASSERT_EQ(got.error().kind(), CodecFault::Kind::At) << got.error().debug();
  EXPECT_EQ(got.error().offset(), offset);
  EXPECT_STREQ(got.error().identity(), "png_chunk");
  EXPECT_EQ(got.error().inner()->kind(), kind);
  EXPECT_EQ(got.error().inner()->message(), message);
}

TEST(PngInspect, RecordOfAPlainFile) {
  auto got = inspect_png(file_with({}));
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  PngHeaderRecord want;
  want.width = 4;
  want.height = 3;
  want.layout = PixelLayout::Rgb8;
  want.bit_depth = 8;
  want.frame_count = 1;
  want.format = ImageFormat::Png;
  EXPECT_EQ(*got, want);
  EXPECT_TRUE(got->complete);
  EXPECT_FALSE(got->animated);
}

TEST(PngInspect, SignatureAndHeader) {
  expect_inspect_fault(inspect_png(Bytes(signature().begin(), signature().begin() + 7)), CodecFault::Kind::NeedMore,
               "truncated PNG signature");
  // Length is tested before content: seven zero bytes are no signature, yet the answer is a
  // request for 8 bytes.
  EXPECT_EQ(inspect_png(Bytes(7, 0)).error().minimum(), 8u);
  Bytes wrong = file_with({});
  wrong[0] = 0x88;
  expect_inspect_fault(inspect_png(wrong), CodecFault::Kind::Malformed, "invalid PNG signature");

  auto only_ihdr = inspect_png(cat({signature(), ihdr(1, 1, 8, 0)}));
  expect_inspect_fault(only_ihdr, CodecFault::Kind::NeedMore, "PNG ends immediately after its IHDR chunk");
  // 8 for the signature, 25 for the IHDR chunk and 8 for the length and type of a following chunk
  // make 41.
  EXPECT_EQ(only_ihdr.error().minimum(), 41u);

  expect_inspect_fault(inspect_png(cat({signature(), chunk("IHDX", ihdr_payload(1, 1, 8, 0)), iend()})),
               CodecFault::Kind::Malformed, "PNG must begin with a 13-byte IHDR chunk");
  expect_inspect_fault(inspect_png(cat({signature(), chunk("IHDR", Bytes(12, 1)), iend()})), CodecFault::Kind::Malformed,
               "PNG must begin with a 13-byte IHDR chunk");
  expect_inspect_fault(inspect_png(file_with({}, ihdr(0, 1, 8, 0))), CodecFault::Kind::Malformed,
               "PNG dimensions must be nonzero");
  // The limit is inclusive: at height 1, a width of 178,956,971 is refused and 178,956,970 passes.
  // The kind is Dimensions, while a zero width is Malformed.
  expect_inspect_fault(inspect_png(file_with({}, ihdr(178'956'971, 1, 8, 0))), CodecFault::Kind::Dimensions,
               "PNG dimensions exceed Mavrel's decompression-bomb limit");
  EXPECT_TRUE(inspect_png(file_with({}, ihdr(178'956'970, 1, 8, 0))).has_value());
  // The seventh argument is the filter method; the fifth and sixth are the compression and
  // interlace bytes. That is not the order inside IHDR, where filter comes before interlace.
  expect_inspect_fault(inspect_png(file_with({}, chunk("IHDR", ihdr_payload(1, 1, 8, 0, 0, 0, 1)))),
               CodecFault::Kind::Malformed, "invalid PNG filter method");
  expect_inspect_fault(inspect_png(file_with({}, ihdr(1, 1, 3, 0))), CodecFault::Kind::Malformed,
               "invalid PNG color type and bit-depth combination");
  // Compression and interlace bytes are not examined.
  EXPECT_TRUE(inspect_png(file_with({}, chunk("IHDR", ihdr_payload(1, 1, 8, 0, 7, 9)))).has_value());
}

TEST(PngInspect, HeaderChunkReadFaultsAreWrapped) {
  expect_inspect_chunk_fault(inspect_png(cat({signature(), Bytes{0, 0, 0, 13, 'I', 'H'}})), 8, CodecFault::Kind::NeedMore,
                     "truncated PNG chunk header");
  auto cut = inspect_png(cat({signature(), Bytes{0, 0, 0, 13, 'I', 'H', 'D', 'R', 1}}));
  expect_inspect_chunk_fault(cut, 8, CodecFault::Kind::NeedMore, "truncated PNG chunk payload");
  // The minimum counts the CRC as well as the payload: offset 8, plus 8 for length and type, 13
  // for the payload and 4 for the CRC, is 33.
  EXPECT_EQ(cut.error().inner()->minimum(), 33u);
  expect_inspect_chunk_fault(inspect_png(cat({signature(), chunk("IHDR", ihdr_payload(1, 1, 8, 0), true), iend()})), 8,
                     CodecFault::Kind::Malformed, "PNG chunk CRC mismatch");
}

// Sixteen bits survive for plain grey alone; the other 16-bit colour types drop to eight, and grey
// with alpha then widens to Rgba8 although its 8-bit form is La8. Grey of 2 or 4 bits becomes L8,
// while 1 bit has its own layout, L1.
TEST(PngInspect, LayoutsByColourTypeAndDepth) {
  struct Case {
    std::uint8_t ct, depth;
    PixelLayout layout;
    bool alpha;
  };
  const std::vector<Case> cases = {
      {0, 1, PixelLayout::L1, false},    {0, 2, PixelLayout::L8, false},    {0, 4, PixelLayout::L8, false},
      {0, 8, PixelLayout::L8, false},    {0, 16, PixelLayout::L16, false},  {2, 8, PixelLayout::Rgb8, false},
      {2, 16, PixelLayout::Rgb8, false}, {3, 1, PixelLayout::P8, false},    {3, 8, PixelLayout::P8, false},
      {4, 8, PixelLayout::La8, true},    {4, 16, PixelLayout::Rgba8, true}, {6, 8, PixelLayout::Rgba8, true},
      {6, 16, PixelLayout::Rgba8, true},
  };
  for (const auto& c : cases) {
    auto got = inspect_png(file_with({}, ihdr(2, 2, c.depth, c.ct)));
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    EXPECT_EQ(got->layout, c.layout) << int(c.ct) << "/" << int(c.depth);
    // The depth is the file's, not the layout's: colour type 2 at 16 bits gives Rgb8 with a
    // bit_depth of 16.
    EXPECT_EQ(got->bit_depth, c.depth);
    EXPECT_EQ(got->transparency, c.alpha ? std::optional(AlphaKind::Unassociated) : std::nullopt);
  }
}

TEST(PngInspect, PaletteAndTransparency) {
  Bytes big_palette(900, 0);
  for (std::size_t i = 0; i < big_palette.size(); ++i) big_palette[i] = static_cast<std::uint8_t>(i);
  // The first usable chunk of each type wins. Two PLTE bytes hold no whole entry and an empty tRNS
  // holds no alpha, so both are passed over, and the later {9, 9, 9} and {1} change nothing.
  auto got = inspect_png(file_with(cat({chunk("PLTE", {1, 2}), chunk("PLTE", big_palette), chunk("PLTE", {9, 9, 9}),
                                        chunk("tRNS", {}), chunk("tRNS", Bytes(300, 7)), chunk("tRNS", {1})}),
                                   ihdr(2, 2, 8, 3)));
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  ASSERT_TRUE(got->palette.has_value());
  // Oversized chunks are cut, not refused: 900 bytes are 300 entries, of which 256 stay, or 768
  // bytes; the 300 alpha values are cut to 256 too.
  EXPECT_EQ(got->palette->rgb, Bytes(big_palette.begin(), big_palette.begin() + 768));
  EXPECT_EQ(got->palette->alpha, Bytes(256, 7));
  EXPECT_EQ(got->transparency, AlphaKind::Unassociated);

  // tRNS bytes without a palette still declare transparency; no palette.
  auto no_plte = inspect_png(file_with(chunk("tRNS", {1, 2}), ihdr(2, 2, 8, 3)));
  ASSERT_TRUE(no_plte.has_value());
  EXPECT_FALSE(no_plte->palette.has_value());
  EXPECT_EQ(no_plte->transparency, AlphaKind::Unassociated);

  // A grey image with tRNS, or an RGB image with PLTE: neither palette nor transparency.
  for (const auto& [chunks, header] :
       {std::pair{chunk("tRNS", {0, 1}), ihdr(2, 2, 8, 0)}, std::pair{chunk("PLTE", {1, 2, 3}), ihdr(2, 2, 8, 2)}}) {
    auto plain = inspect_png(file_with(chunks, header));
    ASSERT_TRUE(plain.has_value());
    EXPECT_FALSE(plain->palette.has_value());
    EXPECT_FALSE(plain->transparency.has_value());
  }
}

TEST(PngInspect, AnimationFrameCount) {
  struct Case {
    const char* name;
    Bytes chunks;
    std::uint32_t frames;
  };
  // Without an fcTL before IDAT the default image counts as one more frame, so 3 gives 4. A second
  // acTL cancels the first and a third starts afresh. Counts of zero or above 2,147,483,648 leave
  // a still image.
  const std::vector<Case> cases = {
      {"acTL, default image outside the animation", chunk("acTL", actl_chunk(3)), 4},
      {"acTL and fcTL before IDAT", cat({chunk("acTL", actl_chunk(3)), chunk("fcTL", fctl_chunk(0, 4, 3))}), 3},
      {"two acTL", cat({chunk("acTL", actl_chunk(3)), chunk("acTL", actl_chunk(3))}), 1},
      {"third acTL", cat({chunk("acTL", actl_chunk(3)), chunk("acTL", actl_chunk(3)), chunk("acTL", actl_chunk(5))}), 6},
      {"zero frames", chunk("acTL", actl_chunk(0)), 1},
      {"too many frames", chunk("acTL", actl_chunk(2'147'483'649u)), 1},
      {"largest frame count", cat({chunk("acTL", actl_chunk(2'147'483'648u)), chunk("fcTL", fctl_chunk(0, 1, 1))}), 2'147'483'648u},
      {"fcTL without acTL", chunk("fcTL", fctl_chunk(0, 4, 3)), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = inspect_png(file_with(c.chunks));
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    EXPECT_EQ(got->frame_count, c.frames);
    EXPECT_EQ(got->animated, c.frames >= 2);
  }
  // Without fcTL: 3 + 1 with the default image; with the third acTL of 5 frames: 5 + 1.
  auto third = inspect_png(file_with(
      cat({chunk("acTL", actl_chunk(3)), chunk("acTL", actl_chunk(3)), chunk("acTL", actl_chunk(5)), chunk("fcTL", fctl_chunk(0, 4, 3))})));
  ASSERT_TRUE(third.has_value());
  // The fcTL marks the default image as part of the animation, so the count is 5, where the same
  // acTL chunks without it gave 6.
  EXPECT_EQ(third->frame_count, 5u);
}

// Bad contents in a chunk that was read whole are reported without At, unlike a truncation or a
// CRC mismatch.
TEST(PngInspect, AnimationChunkFaults) {
  expect_inspect_fault(inspect_png(file_with(chunk("acTL", Bytes(7, 0)))), CodecFault::Kind::Malformed,
               "invalid PNG animation control chunk");
  expect_inspect_fault(inspect_png(file_with(chunk("fcTL", Bytes(25, 0)))), CodecFault::Kind::Malformed,
               "invalid PNG frame control chunk");
  expect_inspect_fault(inspect_png(file_with(chunk("fcTL", fctl_chunk(1, 1, 1)))), CodecFault::Kind::Malformed,
               "PNG animation frame sequence is invalid");
  // Numbering starts at 0 and rises by one, so after 0 the next fcTL must carry 1, and 2 leaves a
  // gap.
  expect_inspect_fault(inspect_png(file_with(cat({chunk("fcTL", fctl_chunk(0, 1, 1)), chunk("fcTL", fctl_chunk(2, 1, 1))}))),
               CodecFault::Kind::Malformed, "PNG animation frame sequence is invalid");
  expect_inspect_fault(inspect_png(file_with(chunk("fcTL", fctl_chunk(0, 4, 3, 1, 0)))), CodecFault::Kind::Malformed,
               "PNG animation frame rectangle is invalid");
  // In 32 bits, y 0xFFFFFFFF plus height 3 would wrap to 2 and seem to fit in the image height of
  // 3, so the check must not let the sum wrap.
  expect_inspect_fault(inspect_png(file_with(chunk("fcTL", fctl_chunk(0, 4, 3, 0, 0xFFFFFFFFu)))), CodecFault::Kind::Malformed,
               "PNG animation frame rectangle is invalid");
  // fdAT is skipped, whatever it holds.
  EXPECT_TRUE(inspect_png(file_with(chunk("fdAT", {}))).has_value());
}

TEST(PngInspect, SequenceCheck) {
  std::uint32_t expected = 5;
  // A match moves expected on by one through the reference, which is why the same number fails on
  // the next call.
  EXPECT_TRUE(check_apng_sequence(5, expected).has_value());
  EXPECT_EQ(expected, 6u);
  auto wrong = check_apng_sequence(5, expected);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "PNG animation frame sequence is invalid");
  expected = 0xFFFFFFFFu;
  // The number matches, but there is no 32-bit value after it to expect next, so the match itself
  // is refused.
  auto overflow = check_apng_sequence(0xFFFFFFFFu, expected);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().message(), "PNG animation sequence number overflows");
}

TEST(PngInspect, CrcIsCheckedExceptOnImageData) {
  const Bytes bad_idat = cat({signature(), ihdr(1, 1, 8, 0), chunk("IDAT", {1, 2}, true), iend()});
  EXPECT_TRUE(inspect_png(bad_idat).has_value());
  expect_inspect_chunk_fault(inspect_png(file_with(chunk("tEXt", bytes_of("a\0b"), true))), 33, CodecFault::Kind::Malformed,
                     "PNG chunk CRC mismatch");
}

TEST(PngInspect, WalkStopsAtImageDataOrIend) {
  // Nothing after IDAT or IEND is read, not even a broken chunk.
  const Bytes after_idat = cat({file_with({}), chunk("acTL", Bytes(2, 0)), Bytes{1, 2}});
  EXPECT_TRUE(inspect_png(after_idat).has_value());
  const Bytes after_iend = cat({signature(), ihdr(1, 1, 8, 0), iend(), chunk("acTL", Bytes(2, 0))});
  EXPECT_TRUE(inspect_png(after_iend).has_value());
  // The input may end before any image data at a chunk boundary...
  const Bytes open = cat({signature(), ihdr(1, 1, 8, 0), chunk("acTL", actl_chunk(2))});
  auto got = inspect_png(open);
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  // The walk met no IDAT, so no default image is added: 2 stays 2, where an acTL of 2 frames
  // followed directly by IDAT would give 3.
  EXPECT_EQ(got->frame_count, 2u);
  // ... but not inside a chunk.
  auto cut = inspect_png(Bytes(open.begin(), open.end() - 1));
  expect_inspect_chunk_fault(cut, 33, CodecFault::Kind::NeedMore, "truncated PNG chunk payload");
  EXPECT_EQ(cut.error().inner()->minimum(), open.size());
}

TEST(PngInspect, ChunkReader) {
  const Bytes file = file_with({});
  auto first = inspect_png_chunk(file, 8);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->length, 13u);
  EXPECT_EQ(first->next, 33u);
  EXPECT_EQ(Bytes(first->type.begin(), first->type.end()), bytes_of("IHDR"));
  // The declared length is the largest 32 bits can hold, with no payload behind it. Called
  // directly, the reader returns NeedMore without the At that inspect_png adds.
  Bytes huge = cat({signature(), Bytes{0xFF, 0xFF, 0xFF, 0xFF, 't', 'E', 'X', 't'}});
  auto need = inspect_png_chunk(huge, 8);
  ASSERT_FALSE(need.has_value());
  EXPECT_EQ(need.error().kind(), CodecFault::Kind::NeedMore);
  // The sum needs 64 bits: 8 + 12 + 4,294,967,295 is 4,294,967,315, which would wrap to 19 in 32
  // bits.
  EXPECT_EQ(need.error().minimum(), std::uint64_t{8 + 12} + 0xFFFFFFFFu);
}

}  // namespace
