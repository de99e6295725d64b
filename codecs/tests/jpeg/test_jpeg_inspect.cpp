/*
 * Checks how JPEG headers are probed, mostly on small streams put together in memory: frame builds
 * a header payload, segment wraps it in a marker, and cat joins it with SOI and SOS. inspect_jpeg
 * walks the markers up to SOS and hands back the raw frame payload, if there is one.
 * inspect_jpeg_info goes on to read size and layout from that payload. Faults are either NeedMore,
 * with the number of bytes required, or Malformed, which more input can't cure. The last test runs
 * real encoder output through the general inspect_image.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/inspect.hpp"
#include "codecs/jpeg/inspect.hpp"
#include "frontend_test_support.hpp"

using namespace mavrel::codecs;
using frontendtest::Bytes;

namespace {

Bytes cat(std::initializer_list<Bytes> parts) { return pngtest::cat(parts); }

// A marker segment: FF, code, length (counting itself), payload.
Bytes segment(std::uint8_t code, const Bytes& payload) {
  // The 16-bit field is written high byte first, so the five bytes of APP0 give length 7, stored
  // as 00 07. A payload over 65533 bytes would not fit, and the casts would silently drop the
  // upper bits.
  const std::size_t length = payload.size() + 2;
  Bytes out = {0xFF, code, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A frame header payload: precision, height, width, then `components`
// component records of three bytes.
Bytes frame(std::uint16_t width, std::uint16_t height, std::uint8_t components, std::uint8_t precision = 8) {
  // Height comes before width in the payload, the reverse of the parameter order: frame(7, 5, 1)
  // starts 8, 0, 5, 0, 7, 1. The component count is written unchecked, so tests can also build
  // headers that must be rejected.
  Bytes p = {precision,
             static_cast<std::uint8_t>(height >> 8),
             static_cast<std::uint8_t>(height),
             static_cast<std::uint8_t>(width >> 8),
             static_cast<std::uint8_t>(width),
             components};
  for (std::uint8_t i = 0; i < components; ++i) {
    p.push_back(static_cast<std::uint8_t>(i + 1));
    p.push_back(0x11);
    p.push_back(0);
  }
  return p;
}

const Bytes SOI = {0xFF, 0xD8};
const Bytes SOS = segment(0xDA, {1, 1, 0, 0, 63, 0});
const Bytes APP0 = segment(0xE0, {'J', 'F', 'I', 'F', 0});

struct FaultCase {
  const char* name;
  Bytes data;
  CodecFault::Kind kind;
  const char* message;
  std::uint64_t minimum;  // NeedMore only
};

}  // namespace

// minimum is the total input size needed to get further, counted from the start of the data. In
// "payload cut" the length field sits at offset 4 and holds 16, itself included, so 4 + 16 = 20
// bytes are needed. Where no length is known yet, it is just one byte more than given, as in
// "garbage to the end" with 5 bytes and a minimum of 6.
TEST(JpegProbe, WalkFaults) {
  const FaultCase cases[] = {
      {"empty", {}, CodecFault::Kind::NeedMore, "truncated JPEG signature", 2},
      {"one byte", {0xFF}, CodecFault::Kind::NeedMore, "truncated JPEG signature", 2},
      {"bad signature", {0xFF, 0xD9}, CodecFault::Kind::Malformed, "invalid JPEG signature", 0},
      {"only SOI", SOI, CodecFault::Kind::NeedMore, "truncated JPEG marker stream", 3},
      {"garbage to the end", cat({SOI, {1, 2, 3}}), CodecFault::Kind::NeedMore, "truncated JPEG marker stream", 6},
      {"lone FF", {0xFF, 0xD8, 0xFF}, CodecFault::Kind::NeedMore, "truncated JPEG marker code", 4},
      {"ends among fill bytes",
       {0xFF, 0xD8, 0xFF, 0xFF, 0xFF},
       CodecFault::Kind::NeedMore,
       "truncated JPEG fill marker",
       6},
      {"EOI before a scan",
       {0xFF, 0xD8, 0xFF, 0xD9},
       CodecFault::Kind::Malformed,
       "JPEG reached EOI or TEM before a scan",
       0},
      {"TEM before a scan",
       {0xFF, 0xD8, 0xFF, 0xFF, 0x01},
       CodecFault::Kind::Malformed,
       "JPEG reached EOI or TEM before a scan",
       0},
      {"length cut", {0xFF, 0xD8, 0xFF, 0xE0, 0x00}, CodecFault::Kind::NeedMore, "truncated JPEG 16-bit field", 6},
      {"payload cut",
       {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 1, 2},
       CodecFault::Kind::NeedMore,
       "truncated JPEG marker payload",
       20},
      {"SOS length below 2",
       {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x01},
       CodecFault::Kind::Malformed,
       "JPEG SOS marker has an invalid length",
       0},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = jpeg::inspect_jpeg(c.data);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), c.kind);
    EXPECT_EQ(got.error().message(), c.message);
    if (c.kind == CodecFault::Kind::NeedMore) {
      EXPECT_EQ(got.error().minimum(), c.minimum);
    }
  }
}

TEST(JpegProbe, WalkFindsTheFirstBaselineOrProgressiveFrame) {
  // Two SOF0 segments: the first describes the image.
  const Bytes two_frames = cat({SOI, segment(0xC0, frame(7, 5, 1)), segment(0xC0, frame(9, 9, 3)), SOS});
  // The result has two layers: the outer one tells whether the walk failed, the inner one whether
  // a frame was found. The payload comes back without its marker and length, so it can be compared
  // with what frame built.
  auto two = jpeg::inspect_jpeg(two_frames);
  ASSERT_TRUE(two.has_value());
  ASSERT_TRUE(two->has_value());
  EXPECT_EQ(Bytes((*two)->begin(), (*two)->end()), frame(7, 5, 1));

  // SOF1 is passed over, SOF2 is taken.
  const Bytes sof1_then_sof2 = cat({SOI, segment(0xC1, frame(1, 1, 1)), segment(0xC2, frame(4, 3, 3)), SOS});
  auto progressive = jpeg::inspect_jpeg(sof1_then_sof2);
  ASSERT_TRUE(progressive.has_value() && progressive->has_value());
  EXPECT_EQ(Bytes((*progressive)->begin(), (*progressive)->end()), frame(4, 3, 3));

  // SOS first: none.
  auto none = jpeg::inspect_jpeg(cat({SOI, SOS}));
  ASSERT_TRUE(none.has_value());
  // A scan with no frame before it is no fault at this level; inspect_jpeg_info is what turns it
  // into one.
  EXPECT_FALSE(none->has_value());

  // The walk stops at SOS: whatever follows is not read.
  auto stops = jpeg::inspect_jpeg(cat({SOI, segment(0xC0, frame(2, 2, 1)), SOS, {0xFF, 0xD9, 0xFF}}));
  EXPECT_TRUE(stops.has_value());
}

// The bad length of FF E1 00 01 is tolerated because the walk can go on to the next marker,
// whereas the same length on SOS is a fault in WalkFaults.
TEST(JpegProbe, WalkToleratesStrayBytes) {
  // Bytes between segments, stuffed zeros, RST and repeated SOI, fill bytes
  // before a code, and a non-SOS length below 2 (its bytes walked like any
  // others) are all passed over.
  const Bytes data = cat({SOI,
                          {0x00, 0x12, 0x34},
                          APP0,
                          {0xFF, 0x00, 0xFF, 0xD3, 0xFF, 0xD8},
                          {0xFF, 0xFF, 0xFF},
                          segment(0xC0, frame(6, 4, 3)),
                          {0xFF, 0xE1, 0x00, 0x01},
                          SOS});
  auto got = jpeg::inspect_jpeg_info(data);
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_EQ(got->width, 6u);
  EXPECT_EQ(got->height, 4u);
}

// Here minimum counts from the start of the frame payload, not of the file: one precision byte and
// two height bytes make 3, and two width bytes more make 5. A missing precision or component count
// is Malformed instead, though the input is short there too.
TEST(JpegProbe, FrameHeaderChecks) {
  struct Case {
    const char* name;
    Bytes frame_payload;
    CodecFault::Kind kind;
    const char* message;
    std::uint64_t minimum;
  };
  const Case cases[] = {
      {"empty frame header", {}, CodecFault::Kind::Malformed, "truncated JPEG frame header", 0},
      {"12-bit precision", frame(8, 8, 1, 12), CodecFault::Kind::Malformed, "unsupported JPEG sample precision", 0},
      {"height cut", {8, 0}, CodecFault::Kind::NeedMore, "truncated JPEG 16-bit field", 3},
      {"width cut", {8, 0, 1, 0}, CodecFault::Kind::NeedMore, "truncated JPEG 16-bit field", 5},
      {"zero height", frame(8, 0, 1), CodecFault::Kind::Malformed, "JPEG frame dimensions must be nonzero", 0},
      {"zero width", frame(0, 8, 1), CodecFault::Kind::Malformed, "JPEG frame dimensions must be nonzero", 0},
      {"no component count", {8, 0, 1, 0, 1}, CodecFault::Kind::Malformed, "truncated JPEG component count", 0},
      {"two components", frame(8, 8, 2), CodecFault::Kind::Malformed, "unsupported JPEG frame component count", 0},
      {"five components", frame(8, 8, 5), CodecFault::Kind::Malformed, "unsupported JPEG frame component count", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The segment length always matches the payload, even a cut one, so the marker walk succeeds
    // and the fault has to come from reading the frame header.
    auto got = jpeg::inspect_jpeg_info(cat({SOI, segment(0xC0, c.frame_payload), SOS}));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), c.kind);
    EXPECT_EQ(got.error().message(), c.message);
    if (c.kind == CodecFault::Kind::NeedMore) {
      EXPECT_EQ(got.error().minimum(), c.minimum);
    }
  }

  // SOF1 is passed over by the walk, so a file with no other frame fails just like one with no
  // frame at all.
  for (const Bytes& data : {cat({SOI, SOS}), cat({SOI, segment(0xC1, frame(8, 8, 3)), SOS})}) {
    auto got = jpeg::inspect_jpeg_info(data);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "JPEG reached SOS before a frame header");
  }
}

TEST(JpegProbe, LayoutByComponentCount) {
  struct Case {
    std::uint8_t components;
    PixelLayout layout;
  };
  for (const Case& c : {Case{1, PixelLayout::L8}, Case{3, PixelLayout::Rgb8}, Case{4, PixelLayout::Cmyk8}}) {
    auto got = jpeg::inspect_jpeg_info(cat({SOI, segment(0xC2, frame(640, 480, c.components)), SOS}));
    ASSERT_TRUE(got.has_value());
    // Starting from the common record for the format and comparing whole records also checks the
    // fields that the probe must leave at their defaults.
    CoreImageInfo want = probe_record(ImageFormat::Jpeg);
    want.width = 640;
    want.height = 480;
    want.layout = c.layout;
    want.bit_depth = 8;
    EXPECT_EQ(*got, want);
  }
}

TEST(JpegProbe, CjpegFilesInspect) {
  if (!frontendtest::have_cjpeg()) GTEST_SKIP() << "cjpeg (libjpeg-turbo-progs) is not installed";
  struct Case {
    std::uint32_t w, h;
    int channels;
    const char* options;
    PixelLayout layout;
  };
  // The options vary what precedes the scan: -progressive writes an SOF2 frame, and -restart adds
  // a restart interval segment that the walk has to pass over. The odd sizes are no multiple of a
  // block, so a size rounded up to whole blocks would show.
  const Case cases[] = {
      {33, 17, 3, "-quality 90", PixelLayout::Rgb8},
      {16, 40, 1, "-grayscale", PixelLayout::L8},
      {25, 9, 3, "-progressive", PixelLayout::Rgb8},
      {50, 30, 3, "-restart 1 -optimize", PixelLayout::Rgb8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    auto file = frontendtest::cjpeg(c.w, c.h, c.channels, c.options);
    ASSERT_TRUE(file.has_value());
    auto got = inspect_image(*file, ImageFormat::Jpeg);
    ASSERT_TRUE(got.has_value()) << got.error().fmt();
    EXPECT_EQ(got->width, c.w);
    EXPECT_EQ(got->height, c.h);
    EXPECT_EQ(got->layout, c.layout);
    EXPECT_EQ(got->bit_depth, 8);
    EXPECT_EQ(got->format, ImageFormat::Jpeg);
    EXPECT_EQ(got->frame_count, 1u);
    EXPECT_FALSE(got->palette.has_value());
    EXPECT_FALSE(got->transparency.has_value());
  }
}
