// Ancillary chunks of the PNG reader: classification, trial inflation of
// compressed chunks (and its work charge), colour metadata, unknown chunks.
#include <gtest/gtest.h>

#include <string>

#include "codecs/limits.hpp"
#include "codecs/png/decode.hpp"
#include "png/png_test_support.hpp"

namespace {

using namespace pngtest;
using mavrel::codecs::CodecFault;
using mavrel::codecs::ColorMetadata;
using mavrel::codecs::IccProfile;
using mavrel::codecs::KeptSegment;
using mavrel::codecs::LimitResource;
using mavrel::codecs::LimitsController;
using mavrel::codecs::UnrecognisedSegment;
using mavrel::codecs::png::decode_png;
using mavrel::codecs::png::PngDecoded;

// Drives decode_png over a one-pixel grey image and checks what becomes of the chunks placed
// around its image data. Test bodies build payloads with named() and itxt(), wrap them with
// chunk() and hand them to decode_with(), which sets them before or after the image data. A chunk
// can then end up as colour metadata, a kept segment, an unrecognised segment, a finding or a
// fatal fault, and the tests compare those lists in file order. Compressed payloads come from
// text_z(), which inflates, or corrupt_z(), which does not.
const Bytes& grey_z() {
  static const Bytes z = zlib_stored(pack_image(1, 1, 1, 8, false, {42}));
  return z;
}

// Chunks in `before` sit between IHDR and the image data, so the first of them starts at offset
// 33: 8 signature bytes plus the 25-byte IHDR chunk.
mavrel::codecs::CodecResult<PngDecoded> decode_with(const Bytes& before, const Bytes& after = {},
                                                    LimitsController* controller = nullptr) {
  return decode_png(simple_png(ihdr(1, 1, 8, 0), grey_z(), before, after), controller);
}

KeptSegment kept(std::string_view type, const Bytes& payload) { return KeptSegment{bytes_of(type), payload}; }

// Copies each identity into a std::string, so that the vectors compare by text and not by pointer.
std::vector<std::pair<std::string, int>> findings(const PngDecoded& d) {
  std::vector<std::pair<std::string, int>> out;
  for (const auto& x : d.diagnostics) out.emplace_back(x.identity, x.category);
  return out;
}

// keyword, NUL, method, data
Bytes named(std::string_view name, std::uint8_t method, const Bytes& data) {
  // An empty name leaves the NUL at position 0, which the tests below use as the empty-keyword
  // case.
  Bytes p = bytes_of(name);
  p.push_back(0);
  p.push_back(method);
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

// keyword, NUL, flag, method, language, NUL, translated keyword, NUL, text
Bytes itxt(std::uint8_t flag, std::uint8_t method, const Bytes& text) {
  Bytes p = bytes_of("Comment");
  p.push_back(0);
  p.push_back(flag);
  p.push_back(method);
  // Language and translated keyword are both non-empty, so a reader has to step over two inner
  // NULs before it reaches the text.
  const Bytes lang = bytes_of("en");
  p.insert(p.end(), lang.begin(), lang.end());
  p.push_back(0);
  const Bytes tr = bytes_of("Note");
  p.insert(p.end(), tr.begin(), tr.end());
  p.push_back(0);
  p.insert(p.end(), text.begin(), text.end());
  return p;
}

const Bytes& text_z() {
  static const Bytes z = zlib_stored(bytes_of("some compressed text"));
  return z;
}

// A zlib stream ends with its Adler-32 checksum, so changing the last byte leaves the compressed
// data readable and makes only the final check fail. Works on a copy, because text_z() hands out a
// shared stream.
Bytes corrupt_z() {
  Bytes z = text_z();
  z.back() ^= 0x55;
  return z;
}

TEST(PngAncillary, MetadataChunksAreKeptInFileOrder) {
  const std::vector<std::pair<std::string_view, Bytes>> chunks = {
      {"tEXt", bytes_of("Title\0x")}, {"bKGD", {0, 1}}, {"pHYs", Bytes(9, 1)}, {"tIME", Bytes(7, 2)}, {"sBIT", {8}},
      {"eXIf", bytes_of("MM\0*")},    {"hIST", {0, 5}},
  };
  Bytes before, after;
  std::vector<KeptSegment> want;
  // Even table positions go before the image data and odd ones after it, so both sides of IDAT are
  // covered by one decode.
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    (i % 2 ? after : before) = cat({i % 2 ? after : before, chunk(chunks[i].first, chunks[i].second)});
  }
  // File order differs from table order: first entries 0, 2, 4, 6 (tEXt, pHYs, sBIT, hIST), then
  // 1, 3, 5 (bKGD, tIME, eXIf).
  for (std::size_t i = 0; i < chunks.size(); i += 2) want.push_back(kept(chunks[i].first, chunks[i].second));
  for (std::size_t i = 1; i < chunks.size(); i += 2) want.push_back(kept(chunks[i].first, chunks[i].second));
  auto got = decode_with(before, after);
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_EQ(got->image.kept_segments, want);
  EXPECT_TRUE(got->image.unrecognised_segments.empty());
  EXPECT_EQ(got->image.metadata.color, ColorMetadata{});
}

TEST(PngAncillary, UnknownChunksCarryTheirSafeToCopyBit) {
  auto got = decode_with(chunk("sPLT", bytes_of("p\0\x08")), chunk("prVt", {1, 2, 3}));
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  // The last field is the safe-to-copy bit, the case of the fourth type letter: the capital T of
  // sPLT gives 0, the small t of prVt gives 1.
  EXPECT_EQ(
      got->image.unrecognised_segments,
      (std::vector<UnrecognisedSegment>{{bytes_of("sPLT"), bytes_of("p\0\x08"), 0}, {bytes_of("prVt"), {1, 2, 3}, 1}}));
  // The one after the image data is kept too, after its finding.
  ASSERT_EQ(got->diagnostics.size(), 1u);
  EXPECT_STREQ(got->diagnostics[0].identity, "png_ancillary_after_idat");
}

TEST(PngAncillary, ApngChunksAndColourKeysAreNotKept) {
  Bytes key;
  put16(key, 42);
  Bytes fctl_payload;
  // Sequence 0 and a 1 x 1 frame at (0, 0) fit the canvas exactly. Other values here would hit the
  // frame control checks and fail the decode.
  for (std::uint32_t v : {0u, 1u, 1u, 0u, 0u}) put32(fctl_payload, v);
  // The five words fill 20 bytes; the resize adds six zero bytes to reach the 26 that an fcTL
  // payload needs.
  fctl_payload.resize(26);
  auto got =
      decode_with(cat({chunk("acTL", {0, 0, 0, 1, 0, 0, 0, 0}), chunk("fcTL", fctl_payload), chunk("tRNS", key)}));
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_TRUE(got->image.kept_segments.empty());
  EXPECT_TRUE(got->image.unrecognised_segments.empty());
}

// The first well-formed chunk of a type fills its field, and a later one is kept raw instead of
// replacing it. sRGB and iCCP do not exclude each other.
TEST(PngAncillary, ColourChunksSetTheColourMetadataOnce) {
  Bytes chrm;
  for (std::uint32_t v = 1; v <= 8; ++v) put32(chrm, v * 1000);
  Bytes gama;
  put32(gama, 45455);
  Bytes gama2;
  put32(gama2, 100000);
  const Bytes iccp = named("ICC", 0, text_z());
  auto got = decode_with(
      cat({chunk("cHRM", chrm), chunk("gAMA", gama), chunk("gAMA", gama2), chunk("sRGB", {2}), chunk("iCCP", iccp)}));
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  const ColorMetadata& color = got->image.metadata.color;
  EXPECT_EQ(color.chromaticities, (std::array<std::uint32_t, 8>{1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000}));
  EXPECT_EQ(color.gamma, 45455u);
  EXPECT_EQ(color.srgb_intent, 2);
  ASSERT_TRUE(color.icc_profile.has_value());
  EXPECT_EQ(color.icc_profile->name, bytes_of("ICC"));
  EXPECT_EQ(color.icc_profile->payload, cat({Bytes{0}, text_z()}));  // method byte and the stored stream
  // Only the second gAMA shows up here: chunks that were turned into metadata are not stored a
  // second time as segments.
  EXPECT_EQ(got->image.kept_segments, (std::vector<KeptSegment>{kept("gAMA", gama2)}));
}

TEST(PngAncillary, MisshapenColourChunksBecomeMetadataRecords) {
  Bytes chrm31(31, 1);
  // Each payload breaks one rule: gAMA has 5 bytes where 4 are due, sRGB intent 4 is past the
  // highest value 3, cHRM is one byte short of 32, the second sRGB has two bytes, and the iCCP
  // name is empty.
  auto got = decode_with(cat({chunk("gAMA", Bytes(5, 1)), chunk("sRGB", {4}), chunk("cHRM", chrm31),
                              chunk("sRGB", {0, 0}), chunk("iCCP", named("", 0, text_z()))}));
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_EQ(got->image.metadata.color, ColorMetadata{});
  EXPECT_EQ(got->image.kept_segments,
            (std::vector<KeptSegment>{kept("gAMA", Bytes(5, 1)), kept("sRGB", {4}), kept("cHRM", chrm31),
                                      kept("sRGB", {0, 0}), kept("iCCP", named("", 0, text_z()))}));
}

// The first profile wins even though the second is equally valid; the second survives byte for
// byte, method byte included.
TEST(PngAncillary, SecondIccProfileIsKeptRaw) {
  const Bytes first = named("one", 0, text_z());
  const Bytes second = named("two", 0, text_z());
  auto got = decode_with(cat({chunk("iCCP", first), chunk("iCCP", second)}));
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  ASSERT_TRUE(got->image.metadata.color.icc_profile.has_value());
  EXPECT_EQ(got->image.metadata.color.icc_profile->name, bytes_of("one"));
  EXPECT_EQ(got->image.kept_segments, (std::vector<KeptSegment>{kept("iCCP", second)}));
}

TEST(PngAncillary, UnsupportedCompressionMethodIsFatal) {
  for (const char* type : {"zTXt", "iCCP"}) {
    SCOPED_TRACE(type);
    const Bytes text = chunk("tEXt", bytes_of("a\0b"));
    // The valid tEXt comes first so that the expected offset is not just the end of IHDR, which
    // proves that the fault points at the offending chunk.
    auto got = decode_with(cat({text, chunk(type, named("key", 1, text_z()))}));
    ASSERT_FALSE(got.has_value());
    ASSERT_EQ(got.error().kind(), CodecFault::Kind::At);
    EXPECT_EQ(got.error().offset(), 33 + text.size());
    EXPECT_STREQ(got.error().identity(), "png_chunk");
    EXPECT_EQ(got.error().inner()->kind(), CodecFault::Kind::Malformed);
    EXPECT_EQ(got.error().inner()->message(), std::string("PNG png_") + type + " compression method is unsupported");
  }
}

// Damaged compressed data costs only the chunk, not the image: each one leaves a finding of
// category 1 at the offset where the chunk starts, and the pixel still decodes.
TEST(PngAncillary, ChunksThatDoNotDecompressAreDroppedWithAFinding) {
  const Bytes ztxt = chunk("zTXt", named("key", 0, corrupt_z()));
  const Bytes iccp = chunk("iCCP", named("icc", 0, corrupt_z()));
  const Bytes it = chunk("iTXt", itxt(1, 0, corrupt_z()));
  auto got = decode_with(cat({ztxt, iccp, it}));
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_TRUE(got->image.kept_segments.empty());
  EXPECT_FALSE(got->image.metadata.color.icc_profile.has_value());
  EXPECT_EQ(findings(*got),
            (std::vector<std::pair<std::string, int>>{{"png_zTXt", 1}, {"png_iCCP", 1}, {"png_iTXt", 1}}));
  EXPECT_EQ(got->diagnostics[0].offset, 33u);
  EXPECT_EQ(got->diagnostics[1].offset, 33u + ztxt.size());
  EXPECT_EQ(got->diagnostics[2].offset, 33u + ztxt.size() + iccp.size());
  EXPECT_EQ(got->image.pixels, (Bytes{42}));
}

TEST(PngAncillary, CompressedChunksThatDecompressAreKept) {
  // With the flag at 0 the iTXt text is plain, so neither the method byte 7 nor the broken stream
  // in the last entry is looked at.
  const std::vector<KeptSegment> want = {kept("zTXt", named("key", 0, text_z())), kept("iTXt", itxt(1, 0, text_z())),
                                         kept("iTXt", itxt(0, 0, bytes_of("plain"))),
                                         kept("iTXt", itxt(0, 7, corrupt_z()))};
  Bytes chunks;
  for (const auto& k : want) chunks = cat({chunks, chunk(std::string(k.tag.begin(), k.tag.end()), k.payload)});
  auto got = decode_with(chunks);
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_EQ(got->image.kept_segments, want);
  EXPECT_TRUE(got->diagnostics.empty());
}

// An unknown method in a compressed iTXt only drops the chunk, whereas the same problem in zTXt or
// iCCP is fatal.
TEST(PngAncillary, CompressedItxtWithAnotherMethodIsDropped) {
  auto got = decode_with(chunk("iTXt", itxt(1, 2, text_z())));
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_TRUE(got->image.kept_segments.empty());
  EXPECT_EQ(findings(*got), (std::vector<std::pair<std::string, int>>{{"png_iTXt", 1}}));
}

TEST(PngAncillary, PayloadsTooShortToExamineAreKept) {
  // The empty-keyword payload carries method 1, which would be fatal if it were examined. Being
  // kept shows that the keyword check comes before the method check.
  const std::vector<Bytes> payloads = {
      bytes_of("no nul at all"), named("", 1, {}),  // empty keyword: a NUL at position 0
      bytes_of("key\0"),                            // NUL as the last byte: no method byte
  };
  Bytes chunks;
  std::vector<KeptSegment> want;
  for (const Bytes& p : payloads) {
    chunks = cat({chunks, chunk("zTXt", p)});
    want.push_back(kept("zTXt", p));
  }
  // iTXt without room after the flag and method bytes, or without the two inner NULs.
  const std::vector<Bytes> itxts = {bytes_of("k\0\x01\x00"), Bytes{'k', 0, 1, 0, 'e', 'n'},
                                    Bytes{'k', 0, 1, 0, 'e', 'n', 0, 't'}, bytes_of("\0\x01\x00zz")};
  for (const Bytes& p : itxts) {
    chunks = cat({chunks, chunk("iTXt", p)});
    want.push_back(kept("iTXt", p));
  }
  auto got = decode_with(chunks);
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_EQ(got->image.kept_segments, want);
  EXPECT_TRUE(got->diagnostics.empty());
}

// Here the method byte is present, so the trial does run, and zero bytes are not a valid zlib
// stream. Compare the payload without a method byte above, which is kept.
TEST(PngAncillary, EmptyCompressedDataDoesNotDecompress) {
  auto got = decode_with(chunk("zTXt", named("key", 0, {})));
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_TRUE(got->image.kept_segments.empty());
  EXPECT_EQ(findings(*got), (std::vector<std::pair<std::string, int>>{{"png_zTXt", 1}}));
}

TEST(PngAncillary, TrialInflationStopsAtOneMebibyteAndKeeps) {
  // 100 bytes more than the limit, so the trial stops before it can reach the checksum at the end
  // of the stream.
  Bytes big(1'048'576 + 100, 'a');
  Bytes z = zlib_stored(big);
  z.back() ^= 1;  // beyond the limit: never checked
  auto got = decode_with(chunk("zTXt", named("big", 0, z)));
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  ASSERT_EQ(got->image.kept_segments.size(), 1u);
  EXPECT_TRUE(got->diagnostics.empty());
}

// The trial inflation of compressed chunks is charged to the decode's
// controller like the image data, so that many such chunks cannot run
// unbounded work past a budget.
TEST(PngAncillary, TrialInflationIsCharged) {
  // Uses a budget that cannot run out, so the counter afterwards is the full cost of the decode.
  auto counter_for = [](const Bytes& before) {
    auto controller =
        LimitsController::create(std::numeric_limits<std::uint64_t>::max(), LimitResource::DecodeWorkUnits);
    EXPECT_TRUE(decode_with(before, {}, &*controller).has_value());
    return controller->counter();
  };
  const Bytes z = zlib_stored(Bytes(5000, 'x'));
  // The tEXt chunk has the same payload and so the same size as the zTXt one; whatever the second
  // costs on top is the trial inflation.
  const std::uint64_t plain = counter_for(chunk("tEXt", named("key", 0, z)));
  const std::uint64_t compressed = counter_for(chunk("zTXt", named("key", 0, z)));
  EXPECT_GT(compressed, plain + 3);

  Bytes many;
  // At least 4 units of inflation per chunk, as just checked, plus 1 for the walk make about 250
  // units for 50 chunks. The walk alone would stay near 50 and fit the budget of 100.
  for (int i = 0; i < 50; ++i) many = cat({many, chunk("zTXt", named("key", 0, z))});
  auto controller = LimitsController::create(100, LimitResource::DecodeWorkUnits);
  auto got = decode_with(many, {}, &*controller);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), CodecFault::Kind::WorkBudgetExceeded);

  // A cancellation from the progress callback during a trial ends the decode.
  auto cancelling = LimitsController::create(std::numeric_limits<std::uint64_t>::max(), LimitResource::DecodeWorkUnits);
  // Returning true asks for cancellation, so the decode ends as Cancelled and not as an exceeded
  // budget.
  cancelling->set_progress([](std::uint64_t n) { return n >= 5; });
  auto cancelled = decode_with(chunk("zTXt", named("key", 0, z)), {}, &*cancelling);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind(), CodecFault::Kind::Cancelled);
}

}  // namespace
