// The chunk walk of the PNG reader: signature and IHDR checks, CRC rules,
// APNG control checks, the findings it records, truncation and work charges.
#include <gtest/gtest.h>

#include <string>

#include "codecs/limits.hpp"
#include "codecs/png/decode.hpp"
#include "png/png_test_support.hpp"

namespace {

using namespace pngtest;
using mavrel::codecs::CodecDiagnostic;
using mavrel::codecs::CodecFault;
using mavrel::codecs::ImageFormat;
using mavrel::codecs::LimitResource;
using mavrel::codecs::LimitsController;
using mavrel::codecs::PixelLayout;
using mavrel::codecs::png::decode_png;
using mavrel::codecs::png::PngDecoded;

// A 2 x 2 grey image of depth 8 and its zlib data.
const Bytes& grey_raw() {
  // Built on first use and then shared, so tests must copy it before changing anything.
  static const Bytes raw = pack_image(2, 2, 1, 8, false, {10, 20, 30, 40});
  return raw;
}
const Bytes& grey_idat() {
  // Calling grey_raw() here forces its static to be built first, so the order of initialisation
  // cannot go wrong.
  static const Bytes z = zlib_stored(grey_raw());
  return z;
}
// The chunk takes 25 bytes: 4 length, 4 type, 13 payload, 4 CRC. With the 8-byte signature before
// it, the next chunk starts at 33, the offset that many expectations below use.
Bytes grey_ihdr() { return ihdr(2, 2, 8, 0); }

// Keeps the order in which the decoder recorded the findings, which the tests treat as part of the
// result.
std::vector<std::string> identities(const PngDecoded& d) {
  std::vector<std::string> out;
  for (const auto& x : d.diagnostics) out.emplace_back(x.identity);
  return out;
}

std::vector<std::pair<std::string, std::uint64_t>> decode_findings(const PngDecoded& d) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  // A finding without an offset shows up as the largest 64-bit value, so it fails the comparison
  // with a real offset instead of reading an empty optional.
  for (const auto& x : d.diagnostics) out.emplace_back(x.identity, x.offset.value_or(~0ull));
  return out;
}

void expect_fault(const mavrel::codecs::CodecResult<PngDecoded>& got, CodecFault::Kind kind,
                  const std::string& message) {
  // ASSERT leaves only this helper, not the calling test. A caller that reads got.error()
  // afterwards still runs when the decode succeeded, so loops that must carry on guard that access
  // themselves.
  ASSERT_FALSE(got.has_value()) << "decoded unexpectedly";
  EXPECT_EQ(got.error().kind(), kind) << got.error().debug();
  EXPECT_EQ(got.error().message(), message) << got.error().debug();
}

// The fault is `At` {offset, "png_chunk"} around `kind` with `message`.
void expect_chunk_fault(const mavrel::codecs::CodecResult<PngDecoded>& got, std::uint64_t offset, CodecFault::Kind kind,
                        const std::string& message) {
  ASSERT_FALSE(got.has_value()) << "decoded unexpectedly";
  // The kind has to be settled before inner() is read below, since it is the At fault that wraps
  // another one. expect_fault() is for faults that arrive without this wrapper.
  ASSERT_EQ(got.error().kind(), CodecFault::Kind::At) << got.error().debug();
  EXPECT_EQ(got.error().offset(), offset);
  EXPECT_STREQ(got.error().identity(), "png_chunk");
  EXPECT_EQ(got.error().inner()->kind(), kind) << got.error().debug();
  EXPECT_EQ(got.error().inner()->message(), message);
}

TEST(PngDecode, DecodesAPlainFile) {
  const Bytes file = simple_png(grey_ihdr(), grey_idat());
  auto got = decode_png(file, nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_EQ(got->image.pixels, (Bytes{10, 20, 30, 40}));
  EXPECT_EQ(got->image.layout, PixelLayout::L8);
  // On a file that ends with IEND, the consumed count covers everything, IEND's CRC included.
  EXPECT_EQ(got->consumed, file.size());
  EXPECT_TRUE(got->diagnostics.empty());
}

TEST(PngDecode, ConsumedStopsAtIend) {
  const Bytes file = cat({simple_png(grey_ihdr(), grey_idat()), bytes_of("trailing bytes")});
  auto got = decode_png(file, nullptr);
  ASSERT_TRUE(got.has_value());
  // "trailing bytes" is 14 characters long, so the count ends right after the IEND chunk and the
  // rest is left to the caller.
  EXPECT_EQ(got->consumed, file.size() - 14);
  EXPECT_TRUE(got->diagnostics.empty());
  // IEND's payload is not examined.
  const Bytes odd_iend = cat({signature(), grey_ihdr(), chunk("IDAT", grey_idat()), chunk("IEND", {1, 2, 3})});
  auto odd = decode_png(odd_iend, nullptr);
  ASSERT_TRUE(odd.has_value()) << odd.error().debug();
  EXPECT_EQ(odd->consumed, odd_iend.size());
  EXPECT_TRUE(odd->diagnostics.empty());
}

TEST(PngDecode, SignatureMustBePresent) {
  Bytes wrong = simple_png(grey_ihdr(), grey_idat());
  wrong[1] = 'Q';
  // An input too short to hold the signature is Malformed, not NeedMore: the empty and the 7-byte
  // input get the same answer as one with a wrong byte.
  for (const Bytes& input : {Bytes{}, Bytes(signature().begin(), signature().begin() + 7), wrong}) {
    expect_fault(decode_png(input, nullptr), CodecFault::Kind::Malformed, "PNG signature is missing or invalid");
  }
}

TEST(PngDecode, SignatureAloneNeedsTheHeader) {
  auto got = decode_png(signature(), nullptr);
  expect_fault(got, CodecFault::Kind::NeedMore, "PNG is missing its IHDR chunk");
  // The 8 signature bytes plus the 8 bytes of length and type with which the next chunk begins.
  EXPECT_EQ(got.error().minimum(), 16u);
}

// The trailing arguments of ihdr_payload() are interlace, compression and filter, in that order.
// Apart from the first two rows, each header has the right type and length and a single bad field
// or combination, so the message shows which check answered.
TEST(PngDecode, HeaderChecks) {
  struct Case {
    const char* name;
    Bytes header_chunk;
    CodecFault::Kind kind;
    const char* message;
  };
  // The 65536 x 65536 row has 2^32 pixels, a product that wraps to 0 in 32 bits and would slip
  // under the limit. Its depth of 1 also shows that the limit counts pixels, not bytes.
  const std::vector<Case> cases = {
      {"not IHDR", chunk("IHDX", ihdr_payload(2, 2, 8, 0)), CodecFault::Kind::Malformed,
       "PNG IHDR chunk has an invalid type or length"},
      {"14 bytes", chunk("IHDR", cat({ihdr_payload(2, 2, 8, 0), Bytes{0}})), CodecFault::Kind::Malformed,
       "PNG IHDR chunk has an invalid type or length"},
      {"interlace 2", chunk("IHDR", ihdr_payload(2, 2, 8, 0, 2)), CodecFault::Kind::Malformed,
       "PNG IHDR fields are invalid"},
      {"filter 1", chunk("IHDR", ihdr_payload(2, 2, 8, 0, 0, 0, 1)), CodecFault::Kind::Malformed,
       "PNG IHDR fields are invalid"},
      {"width 0", ihdr(0, 2, 8, 0), CodecFault::Kind::Malformed, "PNG IHDR fields are invalid"},
      {"height 0", ihdr(2, 0, 8, 0), CodecFault::Kind::Malformed, "PNG IHDR fields are invalid"},
      {"one pixel over the bomb limit", ihdr(178'956'971, 1, 8, 0), CodecFault::Kind::Dimensions,
       "PNG dimensions exceed Mavrel's decompression-bomb limit"},
      {"bomb in two dimensions", ihdr(65536, 65536, 1, 0), CodecFault::Kind::Dimensions,
       "PNG dimensions exceed Mavrel's decompression-bomb limit"},
      {"grey depth 3", ihdr(2, 2, 3, 0), CodecFault::Kind::Malformed, "PNG color type and bit depth are incompatible"},
      {"rgb depth 4", ihdr(2, 2, 4, 2), CodecFault::Kind::Malformed, "PNG color type and bit depth are incompatible"},
      {"colour type 5", ihdr(2, 2, 8, 5), CodecFault::Kind::Malformed, "PNG color type and bit depth are incompatible"},
      {"colour type 1", ihdr(2, 2, 8, 1), CodecFault::Kind::Malformed, "PNG color type and bit depth are incompatible"},
      {"colour type 7", ihdr(2, 2, 8, 7), CodecFault::Kind::Malformed, "PNG color type and bit depth are incompatible"},
      {"indexed depth 16", ihdr(2, 2, 16, 3), CodecFault::Kind::Malformed,
       "PNG color type and bit depth are incompatible"},
      {"grey alpha depth 4", ihdr(2, 2, 4, 4), CodecFault::Kind::Malformed,
       "PNG color type and bit depth are incompatible"},
      {"rgba depth 1", ihdr(2, 2, 1, 6), CodecFault::Kind::Malformed, "PNG color type and bit depth are incompatible"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message; the rows after a failing one still run, because the
    // helper's ASSERT does not end the loop.
    SCOPED_TRACE(c.name);
    expect_fault(decode_png(simple_png(c.header_chunk, grey_idat()), nullptr), c.kind, c.message);
  }
}

TEST(PngDecode, BombLimitItselfPassesTheHeaderCheck) {
  // 178,956,970 pixels are accepted; this file then has no image data.
  expect_fault(decode_png(cat({signature(), ihdr(178'956'970, 1, 8, 0), iend()}), nullptr), CodecFault::Kind::Malformed,
               "PNG contains no image data");
  // 89,478,485 x 2 is again exactly 178,956,970. Reaching the image data fault proves that the
  // header was accepted, without a file that holds so many pixels.
  expect_fault(decode_png(cat({signature(), ihdr(89'478'485, 2, 1, 0), iend()}), nullptr), CodecFault::Kind::Malformed,
               "PNG contains no image data");
}

TEST(PngDecode, CompressionMethodByteIsNotExamined) {
  // The last argument puts 1 in the compression byte. Unlike a wrong filter or interlace byte, it
  // changes nothing.
  auto got = decode_png(simple_png(chunk("IHDR", ihdr_payload(2, 2, 8, 0, 0, 1)), grey_idat()), nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_EQ(got->image.pixels, (Bytes{10, 20, 30, 40}));
}

TEST(PngDecode, HeaderCrcIsChecked) {
  // The third argument of chunk() spoils the CRC and leaves the payload intact, so only the CRC
  // check can object.
  const Bytes file = cat({signature(), chunk("IHDR", ihdr_payload(2, 2, 8, 0), true), chunk("IDAT", grey_idat()), iend()});
  // Offset 8 is where IHDR starts. A CRC fault is wrapped with the chunk's position, while the
  // faults about header fields are not.
  expect_chunk_fault(decode_png(file, nullptr), 8, CodecFault::Kind::Malformed, "PNG chunk CRC does not match");
}

// Critical or ancillary makes no difference here: up to the first IDAT a wrong CRC ends the decode
// for PLTE and tEXt alike.
TEST(PngDecode, CrcMismatchBeforeImageDataIsFatal) {
  const Bytes plte = chunk("PLTE", Bytes{1, 2, 3}, true);
  expect_chunk_fault(decode_png(simple_png(grey_ihdr(), grey_idat(), plte), nullptr), 33, CodecFault::Kind::Malformed,
                     "PNG chunk CRC does not match");
  const Bytes text = chunk("tEXt", bytes_of("a\0b"), true);
  expect_chunk_fault(decode_png(simple_png(grey_ihdr(), grey_idat(), text), nullptr), 33, CodecFault::Kind::Malformed,
                     "PNG chunk CRC does not match");
}

TEST(PngDecode, CrcMismatchFromImageDataOnIsRecorded) {
  const Bytes idat_bad = chunk("IDAT", grey_idat(), true);
  // Start of the chunk that follows the image data: spoiling a CRC does not change a chunk's size,
  // so the sum holds for the good and the bad IDAT.
  const std::uint64_t after = 33 + idat_bad.size();
  {
    auto got = decode_png(cat({signature(), grey_ihdr(), idat_bad, iend()}), nullptr);
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    EXPECT_EQ(got->image.pixels, (Bytes{10, 20, 30, 40}));
    EXPECT_EQ(decode_findings(*got), (std::vector<std::pair<std::string, std::uint64_t>>{{"png_IDAT_crc", 33}}));
  }
  const Bytes text = chunk("tEXt", bytes_of("k\0v"), true);
  auto got =
      decode_png(cat({signature(), grey_ihdr(), chunk("IDAT", grey_idat()), text, chunk("IEND", {}, true)}), nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  // The tEXt chunk gives two findings at one offset, the CRC first and its position second, since
  // the CRC is looked at before the chunk is processed.
  EXPECT_EQ(
      decode_findings(*got),
      (std::vector<std::pair<std::string, std::uint64_t>>{
          {"png_post_idat_crc", after}, {"png_ancillary_after_idat", after}, {"png_IEND_crc", after + text.size()}}));
  // The chunk with the wrong CRC is still processed.
  ASSERT_EQ(got->image.kept_segments.size(), 1u);
  EXPECT_EQ(got->image.kept_segments[0].tag, bytes_of("tEXt"));
}

TEST(PngDecode, ApngChunkCrcFindingsAreNamedAfterTheChunk) {
  Bytes fctl;
  // Sequence 1, a 2 x 2 frame, offset (0, 0). With the fields pushed below, the payload comes to
  // the full 26 bytes.
  for (std::uint32_t v : {1u, 2u, 2u, 0u, 0u}) put32(fctl, v);
  put16(fctl, 1);
  put16(fctl, 10);
  fctl.push_back(0);
  fctl.push_back(0);
  Bytes actl;
  put32(actl, 2);
  put32(actl, 0);
  const Bytes file = cat({signature(), grey_ihdr(), chunk("IDAT", grey_idat()), chunk("acTL", actl, true),
                          chunk("fcTL", fctl, true), chunk("fdAT", cat({Bytes{0, 0, 0, 2}, grey_idat()}), true), iend()});
  auto got = decode_png(file, nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  // The CRC identity carries the chunk type as spelt in the file. acTL gets a second finding for
  // its place after the image data; fcTL and fdAT belong there and get none.
  EXPECT_EQ(identities(*got),
            (std::vector<std::string>{"png_acTL_crc", "png_actl_after_idat", "png_fcTL_crc", "png_fdAT_crc"}));
}

TEST(PngDecode, ImageDataMayBeSplitAndInterrupted) {
  const Bytes& z = grey_idat();
  // The pieces are joined before inflation, so a cut after 5 bytes, still within the headers of
  // the stream, does no harm. Neither the tEXt in between nor the empty IDAT ends the image data.
  const Bytes file =
      cat({signature(), grey_ihdr(), chunk("IDAT", Bytes(z.begin(), z.begin() + 5)), chunk("tEXt", bytes_of("k\0v")),
           chunk("IDAT", {}), chunk("IDAT", Bytes(z.begin() + 5, z.end())), iend()});
  auto got = decode_png(file, nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_EQ(got->image.pixels, (Bytes{10, 20, 30, 40}));
  EXPECT_EQ(identities(*got), (std::vector<std::string>{"png_ancillary_after_idat"}));
}

// The first PLTE and the first tRNS count; later ones leave a finding and are otherwise ignored.
TEST(PngDecode, DuplicatePaletteAndTransparency) {
  const Bytes raw = pack_image(2, 1, 1, 8, false, {0, 1});
  const Bytes plte1 = chunk("PLTE", Bytes{1, 2, 3, 4, 5, 6});
  const Bytes plte2 = chunk("PLTE", Bytes{9, 9, 9});
  const Bytes trns1 = chunk("tRNS", Bytes{7});
  const Bytes trns2 = chunk("tRNS", Bytes{8, 8});
  const Bytes file = simple_png(ihdr(2, 1, 8, 3), zlib_stored(raw), cat({plte1, trns1, plte2, trns2}));
  auto got = decode_png(file, nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  ASSERT_TRUE(got->image.palette.has_value());
  EXPECT_EQ(got->image.palette->rgb, (Bytes{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(got->image.palette->alpha, (Bytes{7}));
  // With 12 bytes of overhead per chunk, this is 33 + 18 + 13 = 64, the start of the second PLTE.
  // That chunk takes 15 bytes, so the second tRNS is expected at 79.
  const std::uint64_t p2 = 33 + plte1.size() + trns1.size();
  EXPECT_EQ(decode_findings(*got), (std::vector<std::pair<std::string, std::uint64_t>>{
                                {"png_duplicate_plte", p2}, {"png_duplicate_trns", p2 + plte2.size()}}));
}

TEST(PngDecode, PaletteAcceptedAnywhereAndForAnyColourType) {
  // A PLTE after the image data of an RGB image: no finding for its place, no palette.
  const Bytes raw = pack_image(1, 1, 3, 8, false, {1, 2, 3});
  // Colour type 2 stores its colours directly, so the palette is not needed to read the pixels.
  auto got = decode_png(simple_png(ihdr(1, 1, 8, 2), zlib_stored(raw), {}, chunk("PLTE", Bytes{1, 2, 3})), nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_FALSE(got->image.palette.has_value());
  EXPECT_TRUE(got->diagnostics.empty());
}

// Palette defects of an indexed image are findings, never faults: each row still decodes to the
// same two indices.
TEST(PngDecode, PaletteFindingsOfIndexedImages) {
  const Bytes raw = pack_image(2, 1, 1, 8, false, {0, 0});
  const Bytes z = zlib_stored(raw);
  struct Case {
    const char* name;
    Bytes before;
    std::vector<std::pair<std::string, std::uint64_t>> want;
  };
  const Bytes empty_plte = chunk("PLTE", {});
  // Four bytes make one whole entry and a stray byte. The palette therefore has one entry, and the
  // two alpha values used with it below are one too many.
  const Bytes partial = chunk("PLTE", Bytes{1, 2, 3, 4});
  const Bytes whole = chunk("PLTE", Bytes{1, 2, 3});
  // png_missing_plte is placed at 33, the end of IHDR, and not at the image data: an empty tRNS
  // moves IDAT to 45 and the offset stays. A non-empty tRNS without a palette is reported instead
  // of the missing palette, not along with it.
  const std::vector<Case> cases = {
      {"empty", empty_plte, {{"png_empty_plte", 33}}},
      {"partial", partial, {{"png_partial_plte", 33}}},
      {"partial with overlong tRNS",
       cat({partial, chunk("tRNS", {1, 2})}),
       {{"png_partial_plte", 33}, {"png_trns_overlong", 33 + partial.size()}}},
      {"overlong tRNS", cat({whole, chunk("tRNS", {1, 2})}), {{"png_trns_overlong", 33 + whole.size()}}},
      {"tRNS without PLTE", chunk("tRNS", {1, 2}), {{"png_trns_without_plte", 33}}},
      {"empty tRNS without PLTE", chunk("tRNS", {}), {{"png_missing_plte", 33}}},
      {"nothing", {}, {{"png_missing_plte", 33}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_png(simple_png(ihdr(2, 1, 8, 3), z, c.before), nullptr);
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    EXPECT_EQ(decode_findings(*got), c.want);
    EXPECT_EQ(got->image.layout, PixelLayout::P8);
    EXPECT_EQ(got->image.pixels, (Bytes{0, 0}));
  }
}

TEST(PngDecode, IndexedImageWithoutPaletteKeepsItsIndices) {
  // Three 4-bit samples take a byte and a half, so the row ends in a padding nibble that must not
  // turn into a fourth pixel. Each index comes out in a byte of its own, unscaled: 15 stays 15.
  const Bytes raw = pack_image(3, 1, 1, 4, false, {5, 0, 15});
  auto got = decode_png(simple_png(ihdr(3, 1, 4, 3), zlib_stored(raw)), nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_EQ(got->image.pixels, (Bytes{5, 0, 15}));
  EXPECT_FALSE(got->image.palette.has_value());
  EXPECT_EQ(decode_findings(*got), (std::vector<std::pair<std::string, std::uint64_t>>{{"png_missing_plte", 33}}));
  // The front end's validation refuses it later; the decoder does not.
}

TEST(PngDecode, ReservedBitAndUnknownCriticalChunks) {
  // The small third letter of IDaT sets the reserved bit, which is the one thing reported. ABCD is
  // critical by its capital first letter, yet it is skipped silently, as is the second IHDR.
  const Bytes file =
      simple_png(grey_ihdr(), grey_idat(),
                 cat({chunk("IDaT", Bytes{1}), chunk("ABCD", Bytes{2}), chunk("IHDR", ihdr_payload(9, 9, 8, 2))}));
  auto got = decode_png(file, nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_EQ(decode_findings(*got), (std::vector<std::pair<std::string, std::uint64_t>>{{"png_reserved_bit", 33}}));
  // Still the width of the first header; the later 9 x 9 IHDR was not taken over.
  EXPECT_EQ(got->image.width, 2u);
  EXPECT_TRUE(got->image.unrecognised_segments.empty());
}

TEST(PngDecode, MissingImageData) {
  expect_fault(decode_png(cat({signature(), grey_ihdr(), iend()}), nullptr), CodecFault::Kind::Malformed,
               "PNG contains no image data");
  // An IDAT without payload counts as no image data at all.
  expect_fault(decode_png(cat({signature(), grey_ihdr(), chunk("IDAT", {}), iend()}), nullptr),
               CodecFault::Kind::Malformed, "PNG contains no image data");
  // Without IEND the image data could still follow, so the same message now comes as NeedMore.
  // Once IEND has been read, more input cannot help and the fault is Malformed.
  const Bytes open = cat({signature(), grey_ihdr(), chunk("tEXt", bytes_of("a\0b"))});
  auto got = decode_png(open, nullptr);
  expect_fault(got, CodecFault::Kind::NeedMore, "PNG contains no image data");
  // Asks for the length and type of one further chunk, 8 bytes past the end of the input.
  EXPECT_EQ(got.error().minimum(), open.size() + 8);
}

TEST(PngDecode, MissingIendAfterCompleteImageData) {
  const Bytes file = cat({signature(), grey_ihdr(), chunk("IDAT", grey_idat())});
  auto got = decode_png(file, nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_EQ(got->consumed, file.size());
  // The offset is the end of the input, the place where IEND should have started.
  EXPECT_EQ(decode_findings(*got), (std::vector<std::pair<std::string, std::uint64_t>>{{"png_missing_iend", file.size()}}));
  const CodecDiagnostic& d = got->diagnostics[0];
  // Category 0 here, where the dropped ancillary chunks of the other tests have category 1.
  EXPECT_EQ(d.category, 0);
  EXPECT_FALSE(d.stage.has_value());
  EXPECT_EQ(d.format, ImageFormat::Png);
}

// ---------------------------------------------------------------- APNG

Bytes actl(std::uint32_t frames, std::size_t extra = 0) {
  Bytes p;
  put32(p, frames);
  put32(p, 0);
  // The regular payload is 8 bytes, the frame count and the play count; `extra` lengthens it for
  // the overlong cases.
  p.insert(p.end(), extra, 0);
  return p;
}

// The defaults give a well-formed payload for a frame at the top left corner, so a test names only
// the fields it wants to break.
Bytes fctl(std::uint32_t sequence, std::uint32_t w, std::uint32_t h, std::uint32_t x = 0, std::uint32_t y = 0,
           std::size_t size = 26) {
  Bytes p;
  for (std::uint32_t v : {sequence, w, h, x, y}) put32(p, v);
  put16(p, 1);
  put16(p, 10);
  p.push_back(0);
  p.push_back(0);
  // Cuts or zero-fills to the requested size: 25 drops the last field byte and yields the
  // truncated case.
  p.resize(size);
  return p;
}

Bytes fdat(std::uint32_t sequence, const Bytes& data) {
  Bytes p;
  // fdAT is an IDAT payload behind a 4-byte sequence number.
  put32(p, sequence);
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

TEST(PngDecode, WellFormedApngDecodesToItsDefaultImage) {
  // A pixel value that the default image does not contain, so frame data leaking into the result
  // would be noticed.
  const Bytes other = zlib_stored(pack_image(1, 1, 1, 8, false, {99}));
  const Bytes file =
      cat({signature(), grey_ihdr(), chunk("acTL", actl(3)), chunk("fcTL", fctl(0, 2, 2)), chunk("IDAT", grey_idat()),
           chunk("fcTL", fctl(1, 1, 1)), chunk("fdAT", fdat(2, other)), chunk("tEXt", bytes_of("k\0v")),
           // Frames after the default image are not checked: wrong numbers pass.
           chunk("fcTL", fctl(77, 9, 9, 5, 5)), chunk("fdAT", fdat(1, other)), iend()});
  auto got = decode_png(file, nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_EQ(got->image.pixels, (Bytes{10, 20, 30, 40}));
  // The finding belongs to the tEXt chunk alone; APNG chunks after the image data are not reported
  // for their place.
  EXPECT_EQ(identities(*got), (std::vector<std::string>{"png_ancillary_after_idat"}));
  EXPECT_TRUE(got->image.unrecognised_segments.empty());
}

TEST(PngDecode, AnimationControlFindings) {
  struct Case {
    const char* name;
    Bytes before;
    Bytes after;
    std::vector<std::string> want;
  };
  // An overlong acTL is reported and still read, hence the second finding for zero frames. The
  // highest count accepted is 2^31, and one more is out of range. In the last row the chunk is
  // both a repeat and late, and only its being late is reported.
  const std::vector<Case> cases = {
      {"overlong with zero frames", chunk("acTL", actl(0, 4)), {}, {"png_actl_overlong", "png_apng_zero_frames"}},
      {"nine bytes", chunk("acTL", actl(1, 1)), {}, {"png_actl_overlong"}},
      {"frame count out of range", chunk("acTL", actl(2'147'483'649u)), {}, {"png_apng_frame_count_out_of_range"}},
      {"largest frame count", chunk("acTL", actl(2'147'483'648u)), {}, {}},
      {"duplicate",
       cat({chunk("acTL", actl(0)), chunk("acTL", actl(2))}),
       {},
       {"png_apng_zero_frames", "png_duplicate_actl"}},
      {"after image data", chunk("acTL", actl(2)), chunk("acTL", actl(2)), {"png_actl_after_idat"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_png(simple_png(grey_ihdr(), grey_idat(), c.before, c.after), nullptr);
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    EXPECT_EQ(identities(*got), c.want);
  }
  // Too short is fatal where too long is not: 7 bytes cannot hold both 4-byte fields.
  expect_fault(decode_png(simple_png(grey_ihdr(), grey_idat(), chunk("acTL", Bytes(7, 0))), nullptr),
               CodecFault::Kind::Malformed, "PNG acTL chunk has an invalid length");
}

TEST(PngDecode, DefaultImageFrameControlChecks) {
  struct Case {
    const char* name;
    Bytes before;
    CodecFault::Kind kind;
    const char* message;
  };
  // The canvas is 2 x 2, so an offset of 1 with a size of 2 ends at 3 and is refused. In the last
  // row 0xFFFFFFFF + 2 wraps to 1 in 32 bits and would appear to fit, so the sum has to be taken
  // in a wider type.
  const std::vector<Case> cases = {
      {"truncated", chunk("fcTL", fctl(0, 2, 2, 0, 0, 25)), CodecFault::Kind::Malformed,
       "APNG contains a truncated fcTL chunk"},
      {"first sequence 1", chunk("fcTL", fctl(1, 2, 2)), CodecFault::Kind::Malformed,
       "APNG frame sequence numbers are not continuous"},
      {"repeated sequence", cat({chunk("fcTL", fctl(0, 2, 2)), chunk("fcTL", fctl(0, 2, 2))}),
       CodecFault::Kind::Malformed, "APNG frame sequence numbers are not continuous"},
      {"zero width", chunk("fcTL", fctl(0, 0, 2)), CodecFault::Kind::Dimensions,
       "APNG frame dimensions must be non-zero"},
      {"zero height", chunk("fcTL", fctl(0, 2, 0)), CodecFault::Kind::Dimensions,
       "APNG frame dimensions must be non-zero"},
      {"too wide", chunk("fcTL", fctl(0, 2, 2, 1, 0)), CodecFault::Kind::Malformed,
       "APNG contains an invalid frame rectangle"},
      {"too high", chunk("fcTL", fctl(0, 1, 2, 0, 1)), CodecFault::Kind::Malformed,
       "APNG contains an invalid frame rectangle"},
      {"offset overflowing 32 bits", chunk("fcTL", fctl(0, 2, 2, 0xFFFFFFFFu, 0)), CodecFault::Kind::Malformed,
       "APNG contains an invalid frame rectangle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_fault(decode_png(simple_png(grey_ihdr(), grey_idat(), c.before), nullptr), c.kind, c.message);
  }
  // A smaller frame inside the canvas, two in sequence, and no acTL at all: accepted.
  auto ok = decode_png(
      simple_png(grey_ihdr(), grey_idat(), cat({chunk("fcTL", fctl(0, 1, 1, 1, 1)), chunk("fcTL", fctl(1, 2, 1))})),
      nullptr);
  // The frame at (1, 1) with size 1 x 1 ends exactly on the canvas edge, which is still inside.
  ASSERT_TRUE(ok.has_value()) << ok.error().debug();
  EXPECT_TRUE(ok->diagnostics.empty());
}

TEST(PngDecode, FrameDataRightAfterImageDataIsChecked) {
  const Bytes before = chunk("fcTL", fctl(0, 2, 2));
  // Sequence 1 follows the default image's fcTL (0): accepted, and the next one must be 2.
  auto ok = decode_png(
      simple_png(grey_ihdr(), grey_idat(), before, cat({chunk("fdAT", fdat(1, {})), chunk("fdAT", fdat(2, {}))})),
      nullptr);
  ASSERT_TRUE(ok.has_value()) << ok.error().debug();
  EXPECT_EQ(ok->image.pixels, (Bytes{10, 20, 30, 40}));

  // After 1 the number 2 is due, so the repeated 1 breaks the sequence that fcTL and fdAT share.
  expect_fault(decode_png(simple_png(grey_ihdr(), grey_idat(), before,
                                     cat({chunk("fdAT", fdat(1, {})), chunk("fdAT", fdat(1, {}))})),
                          nullptr),
               CodecFault::Kind::Malformed, "APNG frame sequence numbers are not continuous");
  // No fcTL came before, so nothing has been counted yet and 5 cannot be the next number.
  expect_fault(decode_png(simple_png(grey_ihdr(), grey_idat(), {}, chunk("fdAT", fdat(5, {}))), nullptr),
               CodecFault::Kind::Malformed, "APNG frame sequence numbers are not continuous");
  // Three bytes cannot hold the 4-byte sequence number; the length is tested before the number is
  // read.
  expect_fault(decode_png(simple_png(grey_ihdr(), grey_idat(), {}, chunk("fdAT", Bytes{0, 0, 0})), nullptr),
               CodecFault::Kind::Malformed, "APNG contains a truncated fdAT chunk");

  // Before image data, or while a frame control is pending, fdAT is not checked.
  auto unchecked = decode_png(simple_png(grey_ihdr(), grey_idat(), chunk("fdAT", Bytes{1}),
                                         cat({chunk("fcTL", Bytes{1}), chunk("fdAT", Bytes{2})})),
                              nullptr);
  // Payloads of one byte pass here although three bytes were fatal above, so it is the position in
  // the file that decides whether fdAT and fcTL are examined.
  ASSERT_TRUE(unchecked.has_value()) << unchecked.error().debug();
}

// ------------------------------------------------------------ truncation

// Every prefix of a small file gives the answer its cut position calls for:
// the signature or header faults, the chunk reader's NeedMore inside a chunk,
// NeedMore past the end at a chunk boundary before the image data is
// complete, and a decoded image (with "png_missing_iend") after it.
TEST(PngDecode, TruncationAtEveryPosition) {
  // Two rows of three RGB pixels; all 18 samples differ, so a lost or shifted byte shows in the
  // pixels.
  const Bytes raw = pack_image(3, 2, 3, 8, false, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18});
  const Bytes z = zlib_stored(raw);
  // The first IDAT holds part of the stored block only.
  const Bytes idat1 = chunk("IDAT", Bytes(z.begin(), z.begin() + 12));
  // The cut at 12 lies past the 2-byte zlib header and the 5-byte stored block header. With the
  // first IDAT alone, inflation starts and then runs out of input.
  const Bytes idat2 = chunk("IDAT", Bytes(z.begin() + 12, z.end()));
  const Bytes text = chunk("tEXt", bytes_of("Title\0x"));
  // The branches below refer to these positions: 0 IHDR, 1 tEXt, 2 and 3 the two IDATs, 4 IEND.
  const std::vector<Bytes> chunks = {ihdr(3, 2, 8, 2), text, idat1, idat2, iend()};
  const Bytes file = cat({signature(), chunks[0], chunks[1], chunks[2], chunks[3], chunks[4]});

  std::vector<std::uint64_t> starts;
  // The signature comes first, so the chunks start at 8, 33 and so on.
  std::uint64_t pos = 8;
  for (const Bytes& c : chunks) {
    starts.push_back(pos);
    pos += c.size();
  }
  // The upper bound is included, so the last round decodes the whole file.
  for (std::size_t n = 0; n <= file.size(); ++n) {
    SCOPED_TRACE("prefix length " + std::to_string(n));
    const Bytes prefix(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
    auto got = decode_png(prefix, nullptr);
    if (n < 8) {
      expect_fault(got, CodecFault::Kind::Malformed, "PNG signature is missing or invalid");
      continue;
    }
    // Also a chunk boundary, but before IHDR, where the message is a different one; it is taken
    // out here so that k is at least 1 in the boundary case below.
    if (n == 8) {
      expect_fault(got, CodecFault::Kind::NeedMore, "PNG is missing its IHDR chunk");
      continue;
    }
    // Which chunk the cut falls in, or after which chunk it falls on a boundary.
    std::size_t k = 0;
    while (k + 1 < starts.size() && starts[k + 1] <= n) ++k;
    // The last chunk start at or below n. For n = 40 it is 33, the tEXt chunk, and the cut lies 7
    // bytes into it.
    const std::uint64_t start = starts[k];
    // Payload length only: 12 bytes of each chunk are its length, type and CRC.
    const std::uint64_t length = chunks[k].size() - 12;
    // Two ways to succeed: the whole file, or a cut exactly before IEND, when both IDATs are
    // complete.
    if (n == file.size() || (n == start && k == 4)) {
      ASSERT_TRUE(got.has_value()) << got.error().debug();
      EXPECT_EQ(got->consumed, n);
      EXPECT_EQ(identities(*got),
                n == file.size() ? std::vector<std::string>{} : std::vector<std::string>{"png_missing_iend"});
      EXPECT_EQ(got->image.pixels, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}));
      continue;
    }
    if (n == start) {
      // A boundary after chunk k - 1, before the image data is complete.
      if (k <= 2) {
        // At k = 1 or 2 just the header, or the header and tEXt, have been read, so not one IDAT
        // has been seen.
        expect_fault(got, CodecFault::Kind::NeedMore, "PNG contains no image data");
      } else {
        // Only k = 3 gets here: the first IDAT is present and the second is not, so the fault
        // comes from the zlib stream. It is still NeedMore, since further input can complete it.
        expect_fault(got, CodecFault::Kind::NeedMore,
                     "decode PNG zlib stream: invalid compressed stream: DEFLATE bit read exceeds the input");
      }
      // Needed because the helper above returns normally after a failure, and a successful result
      // has no error to read.
      if (!got) {
        EXPECT_EQ(got.error().minimum(), n + 8);
      }
      continue;
    }
    // At least 1 here, since a cut on the boundary has been dealt with.
    const std::uint64_t left = n - start;
    std::uint64_t minimum;
    const char* message;
    if (left < 4) {
      // Each stage asks only for the end of the part it is reading. With the cut at 40 in the
      // chunk at 33, left is 7, so the type is truncated and 41 bytes are needed.
      minimum = start + 4, message = "PNG chunk length is truncated";
    } else if (left < 8) {
      minimum = start + 8, message = "PNG chunk type is truncated";
    } else if (left < 8 + length) {
      minimum = start + 8 + length, message = "PNG chunk payload is truncated";
    } else {
      // All of the payload is there. An empty chunk such as IEND goes from the type straight to
      // this case, as its payload cannot be cut.
      minimum = start + 12 + length, message = "PNG chunk CRC is truncated";
    }
    // A cut inside IEND faults as well, although the image data is complete by then; leaving the
    // chunk out altogether is what the decoder tolerates.
    expect_chunk_fault(got, start, CodecFault::Kind::NeedMore, message);
    // inner() is read only from a wrapped fault, so one wrong prefix is reported and the loop goes
    // on to the next.
    if (!got && got.error().kind() == CodecFault::Kind::At) {
      EXPECT_EQ(got.error().inner()->minimum(), minimum);
    }
  }
}

// ---------------------------------------------------------- work charges

TEST(PngDecode, ChargesEntryAndEveryChunk) {
  // The budget is the largest 64-bit value, so the counter shows the cost and never stops the
  // decode.
  auto counter_for = [](const Bytes& file) {
    auto controller =
        LimitsController::create(std::numeric_limits<std::uint64_t>::max(), LimitResource::DecodeWorkUnits);
    EXPECT_TRUE(decode_png(file, &*controller).has_value());
    return controller->counter();
  };
  const Bytes plain = simple_png(grey_ihdr(), grey_idat());
  const Bytes more = simple_png(grey_ihdr(), grey_idat(), cat({chunk("tEXt", bytes_of("a\0b")), chunk("abCD", {})}));
  // Subtracting removes what both files cost alike, entry and image data included. The two added
  // chunks remain at one unit each, even the unknown one without payload.
  EXPECT_EQ(counter_for(more) - counter_for(plain), 2u);
}

TEST(PngDecode, CancelledControllerStopsAtEntry) {
  auto controller = LimitsController::create(std::numeric_limits<std::uint64_t>::max(), LimitResource::DecodeWorkUnits);
  controller->cancel();
  // An empty input would otherwise be Malformed for its missing signature, so Cancelled proves
  // that the controller is asked before any byte is examined.
  auto got = decode_png(Bytes{}, &*controller);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), CodecFault::Kind::Cancelled);
}

TEST(PngDecode, BudgetFaultPrecedesTheChunkReadFault) {
  // The chunk after IHDR is cut; the walk's checkpoint for it comes first.
  const Bytes file = cat({signature(), grey_ihdr(), Bytes{0, 0, 0}});
  auto controller = LimitsController::create(1, LimitResource::DecodeWorkUnits);
  auto got = decode_png(file, &*controller);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), CodecFault::Kind::WorkBudgetExceeded);
  // The same bytes without a controller give the read fault, which confirms that the budget fault
  // above hid it and that the order of the two checks matters.
  auto unlimited = decode_png(file, nullptr);
  expect_chunk_fault(unlimited, 33, CodecFault::Kind::NeedMore, "PNG chunk length is truncated");
}

}  // namespace
