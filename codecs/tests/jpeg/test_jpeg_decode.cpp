// Tests of the JPEG decode route and the baseline decoder on files built
// by hand: output layouts, restart handling, partial data, faults with their
// labels, checkpoints and the pixel limit.
#include <gtest/gtest.h>

#include <limits>

#include "codecs/jpeg/decode/decode.hpp"
#include "codecs/jpeg/decode/progressive.hpp"
#include "codecs/jpeg/inspect.hpp"
#include "jpeg/jpeg_test_support.hpp"

namespace mavrel::codecs::jpeg {
namespace {

using namespace testing;
using Kind = CodecFault::Kind;

const std::vector<FrameComponent> kGrey = {{1, 1, 1, 0}};

// A flat block per (component, block row, block column) from a value table.
BlockSource flat(std::function<int(std::size_t, std::size_t, std::size_t)> sample) {
  return [sample](std::size_t c, std::size_t row, std::size_t col) {
    return dc_block(dc_for_sample(sample(c, row, col)));
  };
}

DecodedImage decode_ok(const Bytes& file, LimitsController* controller = nullptr) {
  auto r = decode_jpeg(file, controller);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().debug());
  if (!r) return {};
  return std::move(r->image);
}

const CodecFault& innermost(const CodecFault& f) { return f.kind() == Kind::At ? innermost(*f.inner()) : f; }

TEST(JpegBaseline, GreyOfOddSize) {
  const Bytes file = make_baseline_jpeg(
      13, 10, kGrey, flat([](auto, auto row, auto col) { return static_cast<int>(40 + 60 * row + 20 * col); }));
  const DecodedImage img = decode_ok(file);
  EXPECT_EQ(img.layout, PixelLayout::L8);
  EXPECT_EQ(img.color_type, CodecColorType::L8);
  EXPECT_EQ(img.width, 13u);
  EXPECT_EQ(img.height, 10u);
  ASSERT_EQ(img.pixels.size(), 130u);
  EXPECT_EQ(img.pixels[0], 40);
  EXPECT_EQ(img.pixels[12], 60);
  EXPECT_EQ(img.pixels[9 * 13], 100);
  EXPECT_EQ(img.pixels[9 * 13 + 12], 120);
  EXPECT_TRUE(validate_decoded_raster(img).has_value());
}

TEST(JpegBaseline, DcOnlyAndFullBlocksAgree) {
  // The same flat block coded as DC only and with an explicit zero-run to the
  // end (which takes the full transform) decodes to the same samples.
  const BlockSource with_ac = [](std::size_t, std::size_t, std::size_t col) {
    std::array<int, 64> b = dc_block(dc_for_sample(77));
    if (col == 1) b[63] = 1;  // a tiny last coefficient forces the transform
    return b;
  };
  const DecodedImage img = decode_ok(make_baseline_jpeg(16, 8, kGrey, with_ac));
  {
    std::array<std::int32_t, 64> b{};
    b[0] = dc_for_sample(77);
    b[63] = 1;
    std::array<std::int32_t, 64> ws{};
    jpeg_idct_islow_scalar(b, ws);
    for (std::size_t y = 0; y < 8; ++y) {
      for (std::size_t x = 0; x < 8; ++x) {
        ASSERT_EQ(img.pixels[y * 16 + x], 77);
        ASSERT_EQ(img.pixels[y * 16 + 8 + x], b[y * 8 + x]);
      }
    }
  }
}

TEST(JpegBaseline, FourComponentsAreInverted) {
  const std::vector<FrameComponent> cmyk = {{1, 1, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}, {4, 1, 1, 1}};
  const BlockSource values = flat([](std::size_t c, auto, auto) { return static_cast<int>(10 + 60 * c); });
  // Adobe transform 0 (no colour transform) and files without the segment.
  for (const bool adobe : {true, false}) {
    BaselineOptions options;
    if (adobe) options.adobe_transform = 0;
    const DecodedImage img = decode_ok(make_baseline_jpeg(9, 3, cmyk, values, options));
    EXPECT_EQ(img.layout, PixelLayout::Cmyk8);
    EXPECT_EQ(img.color_type, CodecColorType::Cmyk8);
    ASSERT_EQ(img.pixels.size(), 9u * 3 * 4);
    for (std::size_t i = 0; i < 27; ++i) {
      ASSERT_EQ(img.pixels[4 * i], 245);
      ASSERT_EQ(img.pixels[4 * i + 1], 185);
      ASSERT_EQ(img.pixels[4 * i + 2], 125);
      ASSERT_EQ(img.pixels[4 * i + 3], 65);
    }
  }
}

// Adobe transform 2 (YCCK): the first three components are Y, Cb, Cr. They
// are converted to RGB and stored as C, M, Y = 255 - value; K is kept; then
// every sample is inverted, as for Adobe CMYK. The 1 x 1 file holds
// (Y, Cb, Cr, K) = (132, 54, 162, 252), which is CMYK (180, 133, 1, 3).
TEST(JpegBaseline, YcckIsConvertedBeforeTheInversion) {
  const std::vector<FrameComponent> four = {{1, 1, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}, {4, 1, 1, 1}};
  BaselineOptions ycck;
  ycck.adobe_transform = 2;
  const int one[4] = {132, 54, 162, 252};
  const DecodedImage a = decode_ok(make_baseline_jpeg(1, 1, four, flat([&](std::size_t c, auto, auto) {
                                                        return one[c];
                                                      }),
                                                      ycck));
  EXPECT_EQ(a.layout, PixelLayout::Cmyk8);
  EXPECT_EQ(a.pixels, (Bytes{180, 133, 1, 3}));

  // Wider than a vector step of the conversion, with every block of its own
  // colour and the chroma of components 2 and 3 sampled 1 x 1 under a 2 x 1
  // luma and K: each pixel takes its nearest samples.
  const std::vector<FrameComponent> sub = {{1, 2, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}, {4, 2, 1, 1}};
  const auto sample = [](std::size_t c, std::size_t col) {
    return static_cast<int>((37 * c + 53 * col + 11) % 256);
  };
  const std::size_t w = 37, h = 3;
  const DecodedImage b = decode_ok(make_baseline_jpeg(static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), sub,
                                                      flat([&](std::size_t c, auto, std::size_t col) {
                                                        return sample(c, col);
                                                      }),
                                                      ycck));
  ASSERT_EQ(b.pixels.size(), w * h * 4);
  for (std::size_t x = 0; x < w; ++x) {
    const auto at = [&](std::size_t c, std::size_t block_w) { return static_cast<std::uint8_t>(sample(c, x / block_w)); };
    Bytes rgb(3);
    convert_jpeg_color_rows_scalar(Bytes{at(0, 8)}, Bytes{at(1, 16)}, Bytes{at(2, 16)}, rgb);
    const Bytes want{rgb[0], rgb[1], rgb[2], static_cast<std::uint8_t>(255 - at(3, 8))};
    for (std::size_t y = 0; y < h; ++y) {
      const std::size_t i = (y * w + x) * 4;
      ASSERT_EQ(Bytes(b.pixels.begin() + i, b.pixels.begin() + i + 4), want) << "pixel " << x << ", " << y;
    }
  }
}

TEST(JpegBaseline, AdobeTransformZeroIsRgb) {
  const std::vector<FrameComponent> three = {{'R', 1, 1, 0}, {'G', 1, 1, 1}, {'B', 1, 1, 1}};
  const BlockSource values = flat([](std::size_t c, auto, auto) { return c == 0 ? 200 : c == 1 ? 100 : 50; });
  BaselineOptions rgb;
  rgb.adobe_transform = 0;
  const DecodedImage a = decode_ok(make_baseline_jpeg(4, 4, three, values, rgb));
  EXPECT_EQ(Bytes(a.pixels.begin(), a.pixels.begin() + 3), (Bytes{200, 100, 50}));
  // With transform 1, or without the segment, the samples are YCbCr.
  for (const std::optional<std::uint8_t> transform : {std::optional<std::uint8_t>(1), std::optional<std::uint8_t>()}) {
    BaselineOptions ycc;
    ycc.adobe_transform = transform;
    const DecodedImage b = decode_ok(make_baseline_jpeg(4, 4, three, values, ycc));
    Bytes want(3);
    convert_jpeg_color_rows_scalar(Bytes{200}, Bytes{100}, Bytes{50}, want);
    EXPECT_EQ(Bytes(b.pixels.begin(), b.pixels.begin() + 3), want);
  }
}

TEST(JpegBaseline, RestartIntervals) {
  // 4 x 2 blocks of distinct values.
  const BlockSource values =
      flat([](auto, std::size_t row, std::size_t col) { return static_cast<int>(30 + 20 * (row * 4 + col)); });
  auto sample_of_block = [](const DecodedImage& img, std::size_t row, std::size_t col) {
    return img.pixels[(row * 8 + 3) * 32 + col * 8 + 3];
  };
  BaselineOptions with_markers;
  with_markers.restart_interval = 3;
  const DecodedImage all = decode_ok(make_baseline_jpeg(32, 16, kGrey, values, with_markers));
  for (std::size_t b = 0; b < 8; ++b) EXPECT_EQ(sample_of_block(all, b / 4, b % 4), 30 + 20 * b) << b;

  // The same interval without the markers: only the first interval decodes.
  BaselineOptions without = with_markers;
  without.restart_markers = false;
  const DecodedImage first = decode_ok(make_baseline_jpeg(32, 16, kGrey, values, without));
  for (std::size_t b = 0; b < 8; ++b) EXPECT_EQ(sample_of_block(first, b / 4, b % 4), b < 3 ? 30 + 20 * b : 128) << b;
}

TEST(JpegBaseline, TruncatedDataKeepsTheFill) {
  Bytes file = make_baseline_jpeg(64, 8, kGrey,
                                  flat([](auto, auto, std::size_t col) { return static_cast<int>(20 + 25 * col); }));
  auto parsed = parse_jpeg_markers(file);
  ASSERT_TRUE(parsed.has_value());
  // Keep four bytes of entropy data: the first block (23 bits) decodes, the
  // second runs out of data and is completed with zero bits, the rest keeps
  // the fill.
  Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(parsed->entropy_start + 4));
  cut.push_back(0xFF);
  cut.push_back(0xD9);
  const DecodedImage img = decode_ok(cut);
  EXPECT_EQ(img.pixels[0], 20);
  for (std::size_t col = 2; col < 8; ++col) EXPECT_EQ(img.pixels[col * 8 + 3], 128) << col;
}

TEST(JpegBaseline, PartialScanLeavesOtherPlanesAtTheFill) {
  // A three-component frame whose only scan codes component 1 (a
  // non-interleaved scan, one block per MCU over that component's grid).
  const std::vector<FrameComponent> three = {{1, 1, 1, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}};
  JpegWriter w;
  w.soi().dqt(0).dqt(1).sof(0xC0, 16, 8, three).standard_tables().sos({{1, 0, 0}});
  w.raw(encode_interleaved_scan(16, 8, {{1, 1, 1, 0}},
                                flat([](auto, auto, std::size_t col) { return col == 0 ? 60 : 190; })));
  w.eoi();
  const DecodedImage img = decode_ok(w.bytes);
  EXPECT_EQ(Bytes(img.pixels.begin(), img.pixels.begin() + 3), (Bytes{60, 60, 60}));
  EXPECT_EQ(Bytes(img.pixels.begin() + 3 * 9, img.pixels.begin() + 3 * 10), (Bytes{190, 190, 190}));
}

TEST(JpegBaseline, SingleComponentScanUsesItsOwnBlockGrid) {
  // One component sampled 2x2: its scan codes 8x8 blocks in raster order, not
  // 2x2 groups.
  const std::vector<FrameComponent> grey22 = {{1, 2, 2, 0}};
  JpegWriter w;
  w.soi().dqt(0).sof(0xC0, 24, 16, grey22).standard_tables().sos({{1, 0, 0}});
  w.raw(encode_interleaved_scan(24, 16, kGrey, flat([](auto, std::size_t row, std::size_t col) {
                                  return static_cast<int>(10 + 30 * (row * 3 + col));
                                })));
  w.eoi();
  const DecodedImage img = decode_ok(w.bytes);
  ASSERT_EQ(img.pixels.size(), 24u * 16);
  for (std::size_t b = 0; b < 6; ++b) {
    EXPECT_EQ(img.pixels[(b / 3 * 8 + 4) * 24 + b % 3 * 8 + 4], 10 + 30 * b) << b;
  }
}

// A grey 8x8 file whose scan data and tables the case chooses.
Bytes grey_file_with(const std::function<void(JpegWriter&)>& tables, const Bytes& data, bool quant = true) {
  JpegWriter w;
  w.soi();
  if (quant) w.dqt(0);
  w.sof(0xC0, 8, 8, kGrey);
  tables(w);
  w.sos({{1, 0, 0}}).raw(data).eoi();
  return w.bytes;
}

TEST(JpegBaseline, Faults) {
  const auto standard = [](JpegWriter& w) { w.standard_tables(); };
  // DC table: category 0 -> code 0, category 16 -> code 1.
  const std::array<std::uint8_t, 16> two = {2};
  const Bytes dc_16 = {0, 16};
  // AC table: EOB -> 0, the size-0 symbol 0x10 -> 1.
  const Bytes ac_bad = {0x00, 0x10};
  struct Case {
    const char* name;
    Bytes file;
    std::string message;
  };
  const Case cases[] = {
      {"dc_category",
       grey_file_with(
           [&](JpegWriter& w) {
             w.dht(0x00, two, dc_16);
             w.dht_standard(0x10, StandardJpegTable::LuminanceAc);
           },
           {0b10000000}),
       "baseline block: invalid JPEG DC coefficient category"},
      {"ac_run_length",
       grey_file_with(
           [&](JpegWriter& w) {
             w.dht(0x00, two, dc_16);
             w.dht(0x10, two, ac_bad);
           },
           {0b01000000}),
       "baseline block: invalid JPEG AC run-length symbol"},
      {"empty_table",
       grey_file_with(
           [&](JpegWriter& w) {
             w.dht(0x00, {}, {});
             w.dht_standard(0x10, StandardJpegTable::LuminanceAc);
           },
           {0x00}),
       "baseline block: invalid empty JPEG Huffman table"},
      {"missing_dc",
       grey_file_with([&](JpegWriter& w) { w.dht_standard(0x10, StandardJpegTable::LuminanceAc); }, {0x00}),
       "missing JPEG DC Huffman table"},
      {"missing_ac",
       grey_file_with([&](JpegWriter& w) { w.dht_standard(0x00, StandardJpegTable::LuminanceDc); }, {0x00}),
       "missing JPEG AC Huffman table"},
      {"missing_quant", grey_file_with(standard, {0x00}, false), "missing JPEG quantization table"},
      {"marker_in_data", grey_file_with(standard, {0x00, 0xFF, 0xC4, 0x00, 0x02}), "JPEG contains no entropy segment"},
  };
  for (const Case& c : cases) {
    auto r = decode_jpeg(c.file, nullptr);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), Kind::Malformed) << c.name << ": " << r.error().debug();
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

// A quantisation table may run past its segment's length; the parser then
// reads on after the table, while the marker walk of inspection goes by the
// length. A segment 4 bytes longer than its table starts a second table that
// swallows the frame header inspection sees (grey 8 x 8), so the parser
// reaches another one behind it. Such a file would open as one image and load
// as another, whatever the hidden frame claims: it is refused before any
// decoding. A hidden frame equal to the visible one decodes as before.
TEST(JpegDecode, FrameHiddenBehindAQuantisationTableIsRefused) {
  const auto file = [](std::uint16_t width, std::uint16_t height, const std::vector<FrameComponent>& hidden) {
    JpegWriter w;
    w.soi();
    Bytes dqt{0x00};
    dqt.insert(dqt.end(), 64, 1);
    dqt.insert(dqt.end(), {0x00, 1, 1, 1});  // a second table, 61 of its bytes past the segment
    w.segment(0xDB, dqt);
    const std::size_t table_end = w.bytes.size() + 61;
    w.sof(0xC0, 8, 8, kGrey);
    w.raw(Bytes(table_end - w.bytes.size(), 1));
    w.sof(0xC0, width, height, hidden);
    w.standard_tables().sos({{1, 0, 0}});
    w.raw(encode_interleaved_scan(8, 8, kGrey, flat([](auto, auto, auto) { return 90; }))).eoi();
    return w.bytes;
  };
  const struct {
    const char* name;
    std::uint16_t width, height;
    std::vector<FrameComponent> hidden;
  } cases[] = {
      {"colour 16 x 16", 16, 16, {{1, 1, 1, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}}},
      {"grey 16 x 8", 16, 8, kGrey},
      {"grey 65535 x 65535", 65535, 65535, kGrey},
  };
  for (const auto& c : cases) {
    const Bytes bytes = file(c.width, c.height, c.hidden);
    const auto inspected = inspect_jpeg_info(bytes);
    ASSERT_TRUE(inspected.has_value()) << c.name << ": " << inspected.error().debug();
    EXPECT_EQ(inspected->width, 8u) << c.name;
    EXPECT_EQ(inspected->layout, PixelLayout::L8) << c.name;
    auto r = decode_jpeg(bytes, nullptr);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), Kind::Malformed) << c.name << ": " << r.error().debug();
    EXPECT_EQ(r.error().message(), "ambiguous JPEG frame header (segment lengths disagree with their contents)")
        << c.name;
  }
  const DecodedImage plain = decode_ok(file(8, 8, kGrey));
  EXPECT_EQ(plain.width, 8u);
  EXPECT_EQ(plain.pixels, Bytes(64, 90));
}

TEST(JpegDecode, TwelveBitPrecisionFails) {
  JpegWriter w;
  w.soi().dqt(0).sof(0xC0, 8, 8, kGrey, 12).standard_tables().sos({{1, 0, 0}}).raw({0}).eoi();
  auto r = decode_jpeg(w.bytes, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::At);
  EXPECT_STREQ(r.error().identity(), "jpeg_sof");
  EXPECT_EQ(innermost(r.error()).message(), "unsupported JPEG sample precision");
}

TEST(JpegDecode, KeptSegmentsAndConsumedLength) {
  JpegWriter w;
  w.soi().segment(0xE0, {'J', 'F', 'I', 'F', 0}).segment(0xFE, {'o', 'k'}).app14(1).dqt(0).sof(0xC0, 8, 8, kGrey);
  w.standard_tables().sos({{1, 0, 0}});
  w.raw(encode_interleaved_scan(8, 8, kGrey, flat([](auto, auto, auto) { return 99; })));
  w.eoi();
  const std::size_t length = w.bytes.size();
  w.raw({0x00, 0x11, 0x22});  // trailing bytes are not part of the image
  auto r = decode_jpeg(w.bytes, nullptr);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->consumed, length);
  ASSERT_EQ(r->image.kept_segments.size(), 3u);
  EXPECT_EQ(r->image.kept_segments[0], (KeptSegment{{0xE0}, {'J', 'F', 'I', 'F', 0}}));
  EXPECT_EQ(r->image.kept_segments[1], (KeptSegment{{0xFE}, {'o', 'k'}}));
  EXPECT_EQ(r->image.kept_segments[2].tag, Bytes{0xEE});
  EXPECT_EQ(r->image.pixels[0], 99);
}

TEST(JpegDecode, Checkpoints) {
  // 1024 MCUs: entry, after the parse, before the baseline set-up, one per
  // segment and one after MCU 1023.
  const BlockSource values = flat([](auto, auto, auto) { return 50; });
  struct Case {
    std::uint32_t interval;
    std::uint64_t checkpoints;
  };
  for (const Case c : {Case{0, 5}, Case{256, 8}, Case{1000, 6}}) {
    BaselineOptions options;
    options.restart_interval = c.interval;
    const Bytes file = make_baseline_jpeg(512, 128, kGrey, values, options);
    auto controller =
        LimitsController::create(std::numeric_limits<std::uint64_t>::max(), LimitResource::DecodeWorkUnits);
    ASSERT_TRUE(controller.has_value());
    const DecodedImage img = decode_ok(file, &*controller);
    EXPECT_EQ(controller->counter(), c.checkpoints) << c.interval;
    EXPECT_EQ(img.pixels[512 * 128 - 1], 50);
    // Without a controller the same bytes come out.
    EXPECT_EQ(decode_ok(file).pixels, img.pixels);
  }
  // A budget of two units stops the call at the third checkpoint.
  auto limited = LimitsController::create(2, LimitResource::DecodeWorkUnits);
  auto r = decode_jpeg(make_baseline_jpeg(8, 8, kGrey, values), &*limited);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::WorkBudgetExceeded);
  EXPECT_EQ(r.error().maximum(), 2u);
  EXPECT_EQ(r.error().observed(), 3u);
  // A cancelled controller stops it at once.
  auto cancelled = LimitsController::create(std::numeric_limits<std::uint64_t>::max(), LimitResource::DecodeWorkUnits);
  ASSERT_TRUE(cancelled.has_value());
  cancelled->cancel();
  auto c = decode_jpeg(make_baseline_jpeg(8, 8, kGrey, values), &*cancelled);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind(), Kind::Cancelled);
}

TEST(JpegDecode, PixelLimitBeforeAllocation) {
  for (const std::uint8_t sof : {std::uint8_t{0xC0}, std::uint8_t{0xC2}}) {
    JpegWriter w;
    w.soi().dqt(0).sof(sof, 65535, 65535, kGrey).standard_tables().sos({{1, 0, 0}}, 0, sof == 0xC0 ? 63 : 0);
    w.raw({0x00}).eoi();
    auto r = decode_jpeg(w.bytes, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::Dimensions);
    EXPECT_EQ(r.error().message(),
              "image size 4294836225 exceeds MAX_PIXELS (268435456) \u2014 increase limit with "
              "CheckedDims::set_max_pixels()");
  }
  EXPECT_TRUE(check_jpeg_pixel_limit(16384, 16384).has_value());
  EXPECT_FALSE(check_jpeg_pixel_limit(16384, 16385).has_value());
}

}  // namespace
}  // namespace mavrel::codecs::jpeg
