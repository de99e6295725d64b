/*
 * Tests the building blocks the image codecs share: the CRC-32, the pull reader for PNG chunks,
 * bounds-checked payload slices, the step that turns an overflowed size into a fault, and the
 * start state of the WebP lossless histogram. PNG inputs are assembled in memory by signature()
 * and chunk(), and walk() drains a reader into one string that is compared whole. The reader keeps
 * its state between calls in position, idat_seen and done, so the order of reads within a test
 * matters. Expected offsets follow from the chunk layout.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/common.hpp"
#include "support/checked.hpp"

using namespace mavrel::codecs;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes text(std::string_view s) { return {s.begin(), s.end()}; }

// The shift has to be signed: after the last byte it goes from 0 to -8, which ends the loop. An
// unsigned one would wrap and stay at or above zero.
void put_be32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Appends one chunk; `crc_delta` is XORed into the correct CRC to damage it.
void chunk(Bytes& out, std::string_view type, const Bytes& payload, std::uint32_t crc_delta = 0) {
  // The length field counts the payload alone. Length, type and CRC add 4 bytes each, so a chunk
  // takes 12 bytes more than its payload: a 13-byte IHDR takes 25.
  put_be32(out, static_cast<std::uint32_t>(payload.size()));
  Bytes body(type.begin(), type.end());
  body.insert(body.end(), payload.begin(), payload.end());
  out.insert(out.end(), body.begin(), body.end());
  // The CRC covers type and payload but not the length. A non-zero delta flips at least one bit,
  // so such a chunk is sure to mismatch.
  put_be32(out, crc32(body) ^ crc_delta);
}

// Eight bytes long, so a reader started at position 8 begins at the first chunk.
Bytes signature() { return {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}; }

std::string type_of(const PngChunk& c) { return std::string(c.type.begin(), c.type.end()); }

// The chunk types a walk returns, then "!" and the fault's debug form if it
// ended in one, or "." when it ended cleanly.
std::string walk(PngChunkReader& reader, std::vector<bool>* crc = nullptr) {
  std::string out;
  // The bound turns a reader that fails to advance into a string mismatch instead of an endless
  // loop.
  for (int guard = 0; guard < 100; ++guard) {
    auto r = read_png_chunk(reader);
    // Two layers are unwrapped in order: the outer result holds a fault or a value, and the value
    // is empty at the end of the input. A fault must be ruled out before *r may be read.
    if (!r) return out + "!" + r.error().debug();
    if (!*r) return out + ".";
    out += type_of(**r) + " ";
    // The flags line up with the names in the string; a chunk rejected with a fault adds neither.
    if (crc) crc->push_back((*r)->crc_matches);
  }
  return out + "(no end)";
}

}  // namespace

TEST(Crc32, KnownValues) {
  EXPECT_EQ(crc32(text("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32(text("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
  EXPECT_EQ(crc32(text("IEND")), 0xAE426082u);  // the CRC every PNG ends with
  EXPECT_EQ(crc32({}), 0u);
  const Bytes all = text("123456789");
  // A finished CRC can be carried on: the CRC of "1234" extended by "56789" must equal that of all
  // nine digits in one pass.
  EXPECT_EQ(crc32_update(crc32(std::span(all).first(4)), std::span(all).subspan(4)), 0xCBF43926u);
}

TEST(PngChunkReader, WalksChunksAndEndsCleanly) {
  Bytes png = signature();
  chunk(png, "IHDR", Bytes(13, 1));
  chunk(png, "IDAT", {1, 2, 3});
  chunk(png, "IEND", {});
  chunk(png, "tEXt", text("after"));  // IEND does not stop the reader

  // The last argument selects strict CRC checking; false tolerates mismatches from the first IDAT
  // onward. The chunks are views, so png must stay alive and unchanged while they are used.
  PngChunkReader reader(png, 8, false);
  auto first = read_png_chunk(reader);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(type_of(**first), "IHDR");
  // A chunk's offset is where its length field starts, so the payload begins 8 bytes later, at 16.
  EXPECT_EQ((*first)->offset, 8u);
  EXPECT_EQ((*first)->data.size(), 13u);
  EXPECT_EQ((*first)->data.data(), png.data() + 16);  // a view into the input
  EXPECT_TRUE((*first)->crc_matches);
  EXPECT_EQ(reader.position, 33u);
  EXPECT_FALSE(reader.idat_seen);

  auto second = read_png_chunk(reader);
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ(type_of(**second), "IDAT");
  EXPECT_EQ((*second)->offset, 33u);
  EXPECT_EQ((*second)->data[2], 3);
  EXPECT_TRUE(reader.idat_seen);

  EXPECT_EQ(walk(reader), "IEND tEXt .");
  EXPECT_EQ(reader.position, png.size());
  // done records a fault, not the end of the input, so it stays false here and further reads yield
  // the empty value again.
  EXPECT_FALSE(reader.done);
  EXPECT_EQ(walk(reader), ".");  // stays at the end
}

TEST(PngChunkReader, TruncationsReportTheNeededLength) {
  Bytes base = signature();
  chunk(base, "IHDR", Bytes(13, 0));  // next chunk at 33
  Bytes full = base;
  chunk(full, "tEXt", text("0123456789"));  // 12 + 10 bytes: payload ends at 51, CRC at 55
  struct Case {
    // keep is how many bytes of full survive; minimum is the total input length that would
    // complete the field being read. From 33 the fields end at 37 (length), 41 (type), 41 + 10 =
    // 51 (payload) and 55 (CRC).
    std::size_t keep;
    std::uint64_t minimum;
    const char* message;
  };
  const Case cases[] = {
      {33 + 3, 37, "PNG chunk length is truncated"},
      {33 + 1, 37, "PNG chunk length is truncated"},
      {33 + 4, 41, "PNG chunk type is truncated"},
      {33 + 7, 41, "PNG chunk type is truncated"},
      {33 + 8, 51, "PNG chunk payload is truncated"},
      {50, 51, "PNG chunk payload is truncated"},
      {51, 55, "PNG chunk CRC is truncated"},
      {54, 55, "PNG chunk CRC is truncated"},
  };
  for (const auto& c : cases) {
    const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(c.keep));
    PngChunkReader reader(cut, 8, false);
    // The shortest prefix is 34 bytes, so the IHDR ending at 33 is whole in each case and the
    // second read is the one that fails.
    ASSERT_TRUE(read_png_chunk(reader).has_value());
    auto r = read_png_chunk(reader);
    ASSERT_FALSE(r.has_value()) << c.keep;
    EXPECT_EQ(r.error().debug(), "At { error: NeedMore { minimum: " + std::to_string(c.minimum) + ", message: \"" +
                                     c.message + "\" }, offset: 33, identity: \"png_chunk\" }");
    EXPECT_TRUE(reader.done);
    EXPECT_EQ(reader.position, 33u);  // left where the failing chunk starts
    EXPECT_EQ(walk(reader), ".");     // no chunk after a failure
  }
}

TEST(PngChunkReader, HugeLengthOnShortInput) {
  Bytes png = signature();
  put_be32(png, 0xFFFFFFFFu);
  png.insert(png.end(), {'I', 'D', 'A', 'T', 1, 2, 3});
  PngChunkReader reader(png, 8, false);
  auto r = read_png_chunk(reader);
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(r.error().kind(), CodecFault::Kind::At);
  EXPECT_EQ(r.error().inner()->message(), "PNG chunk payload is truncated");
  // The sum, 4294967311, needs 64 bits. In 32 bits it would wrap to 15 and appear to fit the
  // 19-byte input.
  EXPECT_EQ(r.error().inner()->minimum(), 8ull + 8ull + 4294967295ull);
}

TEST(PngChunkReader, PositionPastTheEnd) {
  // verify starts after a 25-byte IHDR even when the input is shorter.
  const Bytes png = signature();
  // Size minus position is 8 - 33 here, which would wrap if computed unsigned. The expected answer
  // is a request for 33 + 4 = 37 bytes.
  PngChunkReader reader(png, 33, true);
  EXPECT_EQ(walk(reader),
            "!At { error: NeedMore { minimum: 37, message: \"PNG chunk length is truncated\" }, offset: 33, identity: "
            "\"png_chunk\" }");
}

TEST(PngChunkReader, CrcToleranceRules) {
  // The chunks start at 8 (IHDR), 33 (PLTE), 48 (IDAT), 61 (tEXt) and 74 (IEND); the fault offsets
  // expected below come from these.
  auto stream = [](bool bad_plte, bool bad_idat, bool bad_after) {
    Bytes png = signature();
    chunk(png, "IHDR", Bytes(13, 0));
    chunk(png, "PLTE", {1, 2, 3}, bad_plte ? 1 : 0);
    chunk(png, "IDAT", {9}, bad_idat ? 0x80000000u : 0);
    chunk(png, "tEXt", text("k"), bad_after ? 2 : 0);
    chunk(png, "IEND", {}, bad_after ? 4 : 0);
    return png;
  };
  const std::string crc_fault_at_33 =
      "!At { error: Malformed(\"PNG chunk CRC does not match\"), offset: 33, identity: \"png_chunk\" }";
  {
    const Bytes png = stream(true, false, false);
    PngChunkReader reader(png, 8, false);
    EXPECT_EQ(walk(reader), "IHDR " + crc_fault_at_33);  // before any IDAT: fatal
    EXPECT_TRUE(reader.done);
    EXPECT_EQ(reader.position, 33u);
  }
  {
    // The tolerance starts with the first IDAT itself, not after it. The mismatch is not hidden:
    // callers see it in crc_matches.
    const Bytes png = stream(false, true, true);
    PngChunkReader reader(png, 8, false);
    std::vector<bool> crc;
    EXPECT_EQ(walk(reader, &crc), "IHDR PLTE IDAT tEXt IEND .");
    EXPECT_EQ(crc, (std::vector<bool>{true, true, false, false, false}));
  }
  {
    const Bytes png = stream(false, false, true);  // good IDAT, damaged chunks after it
    PngChunkReader reader(png, 8, false);
    std::vector<bool> crc;
    EXPECT_EQ(walk(reader, &crc), "IHDR PLTE IDAT tEXt IEND .");
    EXPECT_EQ(crc, (std::vector<bool>{true, true, true, false, false}));
  }
  {
    const Bytes png = stream(false, true, false);
    PngChunkReader reader(png, 8, true);  // strict: even IDAT must match
    EXPECT_EQ(walk(reader),
              "IHDR PLTE !At { error: Malformed(\"PNG chunk CRC does not match\"), offset: 48, identity: "
              "\"png_chunk\" }");
  }
  {
    const Bytes png = stream(false, false, true);
    PngChunkReader reader(png, 33, true);  // the verify walk
    EXPECT_EQ(walk(reader),
              "PLTE IDAT !At { error: Malformed(\"PNG chunk CRC does not match\"), offset: 61, identity: "
              "\"png_chunk\" }");
  }
}

TEST(PngChunkReader, FaultReachesUsersWithLocation) {
  Bytes png = signature();
  chunk(png, "IHDR", Bytes(13, 0), 1);
  PngChunkReader reader(png, 8, false);
  auto r = read_png_chunk(reader);
  ASSERT_FALSE(r.has_value());
  // The context goes in front of the message, while the reader's offset and identity survive the
  // conversion. The move gives up r's error, so r must not be read afterwards.
  const CodecError e = std::move(r).error().with_context("decode").into_codec_error(ImageFormat::Png,
                                                                                     CodecStage::StillDecode);
  EXPECT_EQ(e.fmt(), "malformed Png image data: decode: PNG chunk CRC does not match");
  EXPECT_EQ(e.offset(), std::optional<std::uint64_t>(8));
  EXPECT_STREQ(e.identity(), "png_chunk");
}

TEST(PayloadSlice, BoundsAndFaults) {
  const Bytes data = text("0123456789");
  // The range is half-open, start then end: 2 to 5 gives three bytes. An end equal to the size is
  // in bounds, so 10 to 10 is a valid empty slice.
  auto ok = payload_slice(data, 2, 5, "m");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(std::string(ok->begin(), ok->end()), "234");
  EXPECT_EQ(ok->data(), data.data() + 2);
  auto whole = payload_slice(data, 0, 10, "m");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size(), 10u);
  auto empty = payload_slice(data, 10, 10, "m");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // A start after its end is malformed, since more input could not repair it. An end past the data
  // asks for more input, with that end as the minimum.
  EXPECT_EQ(payload_slice(data, 6, 5, "ICO entry payload is out of bounds").error().debug(),
            "Malformed(\"ICO entry payload is out of bounds\")");
  EXPECT_EQ(payload_slice(data, 4, 11, "TIFF directory offset is truncated").error().debug(),
            "NeedMore { minimum: 11, message: \"TIFF directory offset is truncated\" }");
  EXPECT_EQ(payload_slice(data, 0, std::numeric_limits<std::uint64_t>::max(), "m").error().minimum(),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(CheckedDimension, PassesSizeOrFails) {
  auto ok = checked_dimension(mavrel::support::checked_mul<std::uint64_t>(4096, 4096), "too big");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 4096u * 4096u);
  // 2^40 times 2^40 is 2^80, which does not fit 64 bits, so the checked product is empty and the
  // caller's message becomes the fault.
  auto bad = checked_dimension(mavrel::support::checked_mul<std::uint64_t>(1ull << 40, 1ull << 40),
                               "TIFF tile width is missing");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().debug(), "Dimensions(\"TIFF tile width is missing\")");
  EXPECT_EQ(std::move(bad).error().into_codec_error(ImageFormat::Tiff, CodecStage::StillDecode).fmt(),
            "invalid Tiff dimensions: TIFF tile width is missing");
  EXPECT_FALSE(checked_dimension(std::optional<std::uint32_t>{}, "m").has_value());
}

TEST(Vp8lHistogram, FreshState) {
  // The literal table has 280 entries plus 2 to the power of a non-zero argument: 1 gives 282, and
  // 10 gives 280 + 1024 = 1304. Zero adds none, rather than one.
  const Vp8lHistogram none = Vp8lHistogram::create(0);
  EXPECT_EQ(none.literal.size(), 280u);
  EXPECT_EQ(Vp8lHistogram::create(1).literal.size(), 282u);
  const Vp8lHistogram cached = Vp8lHistogram::create(10);
  EXPECT_EQ(cached.literal.size(), 1304u);
  for (const Vp8lHistogram* h : {&none, &cached}) {
    EXPECT_EQ(h->red.size(), 256u);
    EXPECT_EQ(h->blue.size(), 256u);
    EXPECT_EQ(h->alpha.size(), 256u);
    EXPECT_EQ(h->distance.size(), 40u);
    for (const auto* table : {&h->literal, &h->red, &h->blue, &h->alpha, &h->distance}) {
      for (std::uint32_t v : *table) ASSERT_EQ(v, 0u);
    }
    for (std::uint64_t c : h->costs) EXPECT_EQ(c, 0u);
    EXPECT_EQ(h->bit_cost, 0u);
    EXPECT_EQ(h->bin, 0u);
    for (std::uint16_t s : h->trivial_symbols) EXPECT_EQ(s, 0xFFFF);
    for (bool u : h->used) EXPECT_TRUE(u);
  }
}

// The eight-bytes-at-a-time path must agree with the bitwise definition for
// every length and alignment, and when the stream is fed in pieces.
TEST(Crc32, WideStepsMatchBitwiseDefinition) {
  // The reference takes one bit at a time, lowest first, with the same all-ones start and final
  // inversion as the standard CRC-32.
  auto bitwise = [](std::span<const std::uint8_t> data) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::uint8_t b : data) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
  };
  std::vector<std::uint8_t> data(1000);
  std::uint32_t x = 12345;
  // Unsigned arithmetic wraps, so this fixed seed gives the same bytes on each run and a failure
  // can be repeated.
  for (auto& b : data) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  for (std::size_t start : {0u, 1u, 3u, 7u}) {
    // Lengths sit on and beside multiples of 8 to exercise the leftover bytes. The largest pair, 7
    // + 993, ends exactly at the 1000 bytes available.
    for (std::size_t len : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 100u, 993u}) {
      const auto part = std::span<const std::uint8_t>(data).subspan(start, len);
      EXPECT_EQ(crc32(part), bitwise(part)) << start << "+" << len;
      // Cutting at a third puts the second piece at another alignment: 17 splits into 5 and 12. A
      // length of 1 gives an empty first piece, which must leave the CRC ready to continue.
      const std::size_t cut = len / 3;
      EXPECT_EQ(crc32_update(crc32(part.first(cut)), part.subspan(cut)), bitwise(part));
    }
  }
}
