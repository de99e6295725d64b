// Tests of the progressive JPEG decoder on files built by hand: spectral
// selection, successive approximation, restart segments, smoothing of DC-only
// files, out-of-range scan parameters, output layouts, faults and checkpoints.
#include <gtest/gtest.h>

#include <limits>

#include "codecs/jpeg/decode/decode.hpp"
#include "codecs/jpeg/decode/progressive.hpp"
#include "jpeg/jpeg_test_support.hpp"

namespace mavrel::codecs::jpeg {
namespace {

using namespace testing;
using Kind = CodecFault::Kind;

const std::vector<FrameComponent> kProgressiveGrey = {{1, 1, 1, 0}};
const CodeTable kDc = standard_code_table(StandardJpegTable::LuminanceDc);
const CodeTable kAc = standard_code_table(StandardJpegTable::LuminanceAc);

// DC first-scan data: one value per unit (already shifted right by Al), the
// predictor restarting every `interval` units; restart markers between
// intervals when `markers` is set.
Bytes dc_first(const std::vector<int>& values, std::size_t interval = 0, bool markers = true) {
  EntropyWriter w;
  Bytes out;
  int predictor = 0;
  for (std::size_t u = 0; u < values.size(); ++u) {
    if (interval != 0 && u != 0 && u % interval == 0) {
      const Bytes part = w.finish();
      out.insert(out.end(), part.begin(), part.end());
      if (markers) {
        out.push_back(0xFF);
        out.push_back(static_cast<std::uint8_t>(0xD0 + ((u / interval - 1) & 7)));
      }
      predictor = 0;
    }
    const int diff = values[u] - predictor;
    predictor = values[u];
    const int s = magnitude_category(diff);
    w.symbol(kDc, s);
    w.magnitude(diff, s);
  }
  const Bytes part = w.finish();
  out.insert(out.end(), part.begin(), part.end());
  return out;
}

// AC first-scan data where every block is empty: one end-of-block each.
Bytes ac_all_empty(std::size_t blocks) {
  EntropyWriter w;
  for (std::size_t b = 0; b < blocks; ++b) w.symbol(kAc, 0x00);
  return w.finish();
}

JpegWriter progressive_header(std::uint16_t width, std::uint16_t height,
                              const std::vector<FrameComponent>& comps = kProgressiveGrey) {
  JpegWriter w;
  w.soi().dqt(0).dqt(1).sof(0xC2, width, height, comps).standard_tables();
  return w;
}

DecodedImage decode_progressive_ok(const Bytes& file, LimitsController* controller = nullptr) {
  auto r = decode_jpeg(file, controller);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().debug());
  if (!r) return {};
  return std::move(r->image);
}

// The samples of a block of quantiser 1 given in zig-zag order.
std::array<std::int32_t, 64> samples_of(const std::array<int, 64>& zz) {
  std::array<std::int32_t, 64> nat{};
  for (std::size_t k = 0; k < 64; ++k) nat[JPEG_NATURAL_ORDER[k]] = zz[k];
  std::array<std::int32_t, 64> ws{};
  jpeg_idct_islow_scalar(nat, ws);
  return nat;
}

std::uint8_t block_sample(const DecodedImage& img, std::size_t block_col, std::size_t x = 3, std::size_t y = 3) {
  return img.pixels[y * img.width + block_col * 8 + x];
}

TEST(JpegProgressive, DcRestartIntervalWithoutMarkers) {
  const std::vector<int> dcs = {dc_for_sample(40), dc_for_sample(80), dc_for_sample(120), dc_for_sample(160)};
  JpegWriter w = progressive_header(32, 8);
  w.dri(2).sos({{1, 0, 0}}, 0, 0).raw(dc_first(dcs, 2, false));
  w.dri(0).sos({{1, 0, 0}}, 1, 63).raw(ac_all_empty(4)).eoi();
  const DecodedImage img = decode_progressive_ok(w.bytes);
  EXPECT_EQ(block_sample(img, 0), 40);
  EXPECT_EQ(block_sample(img, 1), 80);
  EXPECT_EQ(block_sample(img, 2), 128);
  EXPECT_EQ(block_sample(img, 3), 128);

  // With the markers every interval decodes.
  JpegWriter m = progressive_header(32, 8);
  m.dri(2).sos({{1, 0, 0}}, 0, 0).raw(dc_first(dcs, 2, true));
  m.dri(0).sos({{1, 0, 0}}, 1, 63).raw(ac_all_empty(4)).eoi();
  const DecodedImage all = decode_progressive_ok(m.bytes);
  EXPECT_EQ(block_sample(all, 2), 120);
  EXPECT_EQ(block_sample(all, 3), 160);
}

TEST(JpegProgressive, ScanWithoutDataIsSkippedUnderARestartInterval) {
  // A second DC first scan whose header is followed directly by the next
  // marker. Under a restart interval it has no segment and changes nothing;
  // without one, its single empty segment decodes unit 0 from zero bits.
  for (const std::uint16_t interval : {std::uint16_t{1}, std::uint16_t{0}}) {
    JpegWriter w = progressive_header(16, 8);
    w.sos({{1, 0, 0}}, 0, 0).raw(dc_first({dc_for_sample(30), dc_for_sample(60)}));
    w.dri(interval).sos({{1, 0, 0}}, 0, 0);  // no entropy-coded bytes
    w.dri(0).sos({{1, 0, 0}}, 1, 63).raw(ac_all_empty(2)).eoi();
    const DecodedImage img = decode_progressive_ok(w.bytes);
    EXPECT_EQ(block_sample(img, 0), interval != 0 ? 30 : 128) << interval;
    EXPECT_EQ(block_sample(img, 1), 60) << interval;
  }
}

TEST(JpegProgressive, DcOnlyFilesAreSmoothed) {
  // Flat: every estimate of an AC target is 0 and the DC estimate is the DC.
  {
    JpegWriter w = progressive_header(32, 16);
    w.sos({{1, 0, 0}}, 0, 0).raw(dc_first(std::vector<int>(8, dc_for_sample(90)))).eoi();
    const DecodedImage img = decode_progressive_ok(w.bytes);
    for (std::uint8_t v : img.pixels) ASSERT_EQ(v, 90);
  }
  // A step from bright blocks (left) to dark ones (right): the blocks on both
  // sides of the step get a positive horizontal estimate and fall from left
  // to right; with an AC scan present (even an empty one) nothing is smoothed.
  const std::vector<int> step = {dc_for_sample(200), dc_for_sample(200), dc_for_sample(50), dc_for_sample(50),
                                 dc_for_sample(200), dc_for_sample(200), dc_for_sample(50), dc_for_sample(50)};
  JpegWriter smooth = progressive_header(32, 16);
  smooth.sos({{1, 0, 0}}, 0, 0).raw(dc_first(step)).eoi();
  const DecodedImage img = decode_progressive_ok(smooth.bytes);
  for (const std::size_t col : {std::size_t{1}, std::size_t{2}}) {
    EXPECT_GT(block_sample(img, col, 0), block_sample(img, col, 7)) << col;
  }

  JpegWriter plain = progressive_header(32, 16);
  plain.sos({{1, 0, 0}}, 0, 0).raw(dc_first(step)).sos({{1, 0, 0}}, 1, 63).raw(ac_all_empty(8)).eoi();
  const DecodedImage flat = decode_progressive_ok(plain.bytes);
  for (std::size_t col = 0; col < 4; ++col) {
    EXPECT_EQ(block_sample(flat, col, 0), block_sample(flat, col, 7));
    EXPECT_EQ(block_sample(flat, col), col < 2 ? 200 : 50);
  }
}

TEST(JpegProgressive, SpectralSelectionStopsAtItsBand) {
  // Band 1..5. Block 0: run 2 then a value at position 3, then a run of 5
  // that jumps past position 5 and ends the block before its value bit.
  // Block 1 follows directly: a value -1 at position 1, then end-of-block.
  EntropyWriter ac;
  ac.symbol(kAc, 0x22);
  ac.magnitude(3, 2);
  ac.symbol(kAc, 0x51);  // no value bit follows
  ac.symbol(kAc, 0x01);
  ac.magnitude(-1, 1);
  ac.symbol(kAc, 0x00);
  JpegWriter w = progressive_header(16, 8);
  w.sos({{1, 0, 0}}, 0, 0).raw(dc_first({dc_for_sample(100), dc_for_sample(150)}));
  w.sos({{1, 0, 0}}, 1, 5).raw(ac.finish()).eoi();
  const DecodedImage img = decode_progressive_ok(w.bytes);

  std::array<int, 64> b0{}, b1{};
  b0[0] = dc_for_sample(100);
  b0[3] = 3;
  b1[0] = dc_for_sample(150);
  b1[1] = -1;
  const auto s0 = samples_of(b0), s1 = samples_of(b1);
  for (std::size_t y = 0; y < 8; ++y) {
    for (std::size_t x = 0; x < 8; ++x) {
      ASSERT_EQ(img.pixels[y * 16 + x], s0[y * 8 + x]);
      ASSERT_EQ(img.pixels[y * 16 + 8 + x], s1[y * 8 + x]);
    }
  }
}

// Values beyond 16 bits (the store's width for conforming files) give what
// 32-bit coefficients give: an AC value 5 under Al = 13 is 40960, which 16
// bits would wrap to -24576; under Al = 12 it is 20480 and fits.
TEST(JpegProgressive, CoefficientsBeyondSixteenBits) {
  for (std::uint8_t al : {12, 13}) {
    EntropyWriter ac;
    ac.symbol(kAc, 0x03);  // block 0: run 0, three value bits, the band's only position
    ac.magnitude(5, 3);
    ac.symbol(kAc, 0x00);  // block 1: end of band
    JpegWriter w = progressive_header(16, 8);
    w.sos({{1, 0, 0}}, 0, 0).raw(dc_first({dc_for_sample(100), dc_for_sample(150)}));
    w.sos({{1, 0, 0}}, 1, 1, 0, al).raw(ac.finish()).eoi();
    const DecodedImage img = decode_progressive_ok(w.bytes);
    std::array<int, 64> b0{}, b1{};
    b0[0] = dc_for_sample(100);
    b0[1] = 5 << al;
    b1[0] = dc_for_sample(150);
    const auto s0 = samples_of(b0), s1 = samples_of(b1);
    for (std::size_t y = 0; y < 8; ++y) {
      for (std::size_t x = 0; x < 8; ++x) {
        ASSERT_EQ(img.pixels[y * 16 + x], s0[y * 8 + x]) << "Al " << int(al) << " at " << x << "," << y;
        ASSERT_EQ(img.pixels[y * 16 + 8 + x], s1[y * 8 + x]) << "Al " << int(al);
      }
    }
  }
}

// A grey 8x8 file: DC first scan, an AC first scan with one value at
// position 1 under Al = 1, then an AC refinement scan over [1, se] that
// ends its band at once and corrects the value with a 1-bit.
Bytes refinement_file(std::uint8_t se, std::uint8_t ss = 1) {
  EntropyWriter first;
  first.symbol(kAc, 0x01);
  first.magnitude(1, 1);  // stored as 1 << 1
  first.symbol(kAc, 0x00);
  EntropyWriter refine;
  refine.symbol(kAc, 0x00);  // end-of-band run of one block
  refine.put(1, 1);          // correction bit of position 1
  JpegWriter w = progressive_header(8, 8);
  w.sos({{1, 0, 0}}, 0, 0).raw(dc_first({dc_for_sample(128)}));
  w.sos({{1, 0, 0}}, 1, 63, 0, 1).raw(first.finish());
  w.sos({{1, 0, 0}}, ss, se, 1, 0).raw(refine.finish()).eoi();
  return w.bytes;
}

TEST(JpegProgressive, RefinementBandStaysInsideTheBlock) {
  const DecodedImage in_range = decode_progressive_ok(refinement_file(63));
  std::array<int, 64> want{};
  want[1] = 3;  // 2, corrected upward by 1
  const auto s = samples_of(want);
  for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(in_range.pixels[i], s[i]) << i;
  // An end of band beyond 63 is read as 63.
  EXPECT_EQ(decode_progressive_ok(refinement_file(200)).pixels, in_range.pixels);
  EXPECT_EQ(decode_progressive_ok(refinement_file(255)).pixels, in_range.pixels);
  // A band starting beyond 63 refines nothing.
  const DecodedImage none = decode_progressive_ok(refinement_file(255, 70));
  const auto s2 = samples_of([] {
    std::array<int, 64> b{};
    b[1] = 2;
    return b;
  }());
  for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(none.pixels[i], s2[i]) << i;
}

TEST(JpegProgressive, FourComponentsInvertOnlyWithAdobe) {
  const std::vector<FrameComponent> cmyk = {{1, 1, 1, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}, {4, 1, 1, 0}};
  // Samples 20, 70, 120, 170: as stored without the Adobe segment, inverted
  // under transform 0, and under transform 2 (YCCK) the first three are
  // Y, Cb, Cr converted to RGB (C, M, Y = 255 - value, then inverted).
  Bytes ycck(3);
  convert_jpeg_color_rows_scalar(Bytes{20}, Bytes{70}, Bytes{120}, ycck);
  const struct {
    std::optional<std::uint8_t> transform;
    Bytes want;
  } cases[] = {
      {std::nullopt, {20, 70, 120, 170}},
      {0, {235, 185, 135, 85}},
      {2, {ycck[0], ycck[1], ycck[2], 85}},
  };
  for (const auto& t : cases) {
    JpegWriter w;
    w.soi();
    if (t.transform) w.app14(*t.transform);
    w.dqt(0).sof(0xC2, 8, 8, cmyk).standard_tables();
    // One interleaved DC scan: the four blocks of the MCU in order.
    EntropyWriter dc;
    for (int c = 0; c < 4; ++c) {
      const int v = dc_for_sample(20 + 50 * c);
      dc.symbol(kDc, magnitude_category(v));
      dc.magnitude(v, magnitude_category(v));
    }
    w.sos({{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}}, 0, 0).raw(dc.finish()).eoi();
    const DecodedImage img = decode_progressive_ok(w.bytes);
    EXPECT_EQ(img.layout, PixelLayout::Cmyk8);
    EXPECT_EQ(Bytes(img.pixels.begin(), img.pixels.begin() + 4), t.want)
        << (t.transform ? "transform " + std::to_string(*t.transform) : "no Adobe segment");
  }
}

// The YCCK file of the baseline test, as a progressive file: CMYK
// (180, 133, 1, 3).
TEST(JpegProgressive, YcckOfOnePixel) {
  const std::vector<FrameComponent> four = {{1, 1, 1, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}, {4, 1, 1, 0}};
  JpegWriter w;
  w.soi().app14(2).dqt(0).sof(0xC2, 1, 1, four).standard_tables();
  EntropyWriter dc;
  for (const int sample : {132, 54, 162, 252}) {
    const int v = dc_for_sample(sample);
    dc.symbol(kDc, magnitude_category(v));
    dc.magnitude(v, magnitude_category(v));
  }
  w.sos({{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}}, 0, 0).raw(dc.finish()).eoi();
  EXPECT_EQ(decode_progressive_ok(w.bytes).pixels, (Bytes{180, 133, 1, 3}));
}

TEST(JpegProgressive, AdobeTransformZeroIsRgb) {
  const std::vector<FrameComponent> three = {{1, 1, 1, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}};
  for (const bool adobe : {false, true}) {
    JpegWriter w;
    w.soi();
    if (adobe) w.app14(0);
    w.dqt(0).sof(0xC2, 8, 8, three).standard_tables();
    EntropyWriter dc;
    for (const int sample : {200, 100, 50}) {
      const int v = dc_for_sample(sample);
      dc.symbol(kDc, magnitude_category(v));
      dc.magnitude(v, magnitude_category(v));
    }
    w.sos({{1, 0, 0}, {2, 0, 0}, {3, 0, 0}}, 0, 0).raw(dc.finish()).eoi();
    const DecodedImage img = decode_progressive_ok(w.bytes);
    Bytes want(3);
    if (adobe) {
      want = {200, 100, 50};
    } else {
      convert_jpeg_color_rows_scalar(Bytes{200}, Bytes{100}, Bytes{50}, want);
    }
    EXPECT_EQ(Bytes(img.pixels.begin(), img.pixels.begin() + 3), want) << adobe;
  }
}

TEST(JpegProgressive, Faults) {
  const std::array<std::uint8_t, 16> two = {2};
  struct Case {
    const char* name;
    Bytes file;
    std::string message;
  };
  auto file = [](const std::function<void(JpegWriter&)>& body) {
    JpegWriter w;
    w.soi().dqt(0).sof(0xC2, 8, 8, kProgressiveGrey);
    body(w);
    w.eoi();
    return w.bytes;
  };
  const Case cases[] = {
      {"missing_dc", file([](JpegWriter& w) {
         w.standard_tables().sos({{1, 2, 0}}, 0, 0).raw({0x00});
       }),
       "missing progressive JPEG DC Huffman table"},
      {"missing_ac", file([](JpegWriter& w) {
         w.standard_tables().sos({{1, 0, 3}}, 1, 63).raw({0x00});
       }),
       "missing progressive JPEG AC Huffman table"},
      {"missing_ac_refinement", file([](JpegWriter& w) {
         w.standard_tables().sos({{1, 0, 3}}, 1, 63, 1, 0).raw({0x00});
       }),
       "missing progressive JPEG AC Huffman table"},
      {"dc_category", file([&](JpegWriter& w) {
         w.dht(0x00, two, Bytes{0, 16}).sos({{1, 0, 0}}, 0, 0).raw({0x80});
       }),
       "invalid progressive JPEG DC coefficient category"},
      {"empty_table", file([&](JpegWriter& w) {
         w.dht(0x00, {}, {}).sos({{1, 0, 0}}, 0, 0).raw({0x80});
       }),
       "invalid empty JPEG Huffman table"},
      {"missing_quant",
       [] {
         JpegWriter w;
         w.soi().dqt(0).sof(0xC2, 8, 8, {{1, 1, 1, 1}}).standard_tables().sos({{1, 0, 0}}, 0, 0).raw({0x00}).eoi();
         return w.bytes;
       }(),
       "missing JPEG quantization table"},
  };
  for (const Case& c : cases) {
    auto r = decode_jpeg(c.file, nullptr);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), Kind::Malformed) << c.name << ": " << r.error().debug();
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  // A scan that decodes no unit never needs its table.
  JpegWriter w;
  w.soi().dqt(0).sof(0xC2, 8, 8, kProgressiveGrey).standard_tables();
  w.sos({{1, 0, 0}}, 0, 0).raw(dc_first({dc_for_sample(70)}));
  w.dri(1).sos({{1, 2, 0}}, 0, 0).segment(0xFE, {'x'}).eoi();
  const DecodedImage img = decode_progressive_ok(w.bytes);
  EXPECT_EQ(img.pixels[0], 70);
}

TEST(JpegProgressive, Checkpoints) {
  // 32 x 32 blocks: the route polls twice, the decoder once at entry, once
  // per scan and once after unit 1023 of each scan that reaches it.
  JpegWriter w = progressive_header(256, 256);
  w.sos({{1, 0, 0}}, 0, 0).raw(dc_first(std::vector<int>(1024, dc_for_sample(10))));
  w.sos({{1, 0, 0}}, 1, 63).raw(ac_all_empty(1024));
  w.sos({{1, 0, 0}}, 1, 63).raw(ac_all_empty(1000));  // ends before unit 1023
  w.eoi();
  auto controller = LimitsController::create(std::numeric_limits<std::uint64_t>::max(), LimitResource::DecodeWorkUnits);
  ASSERT_TRUE(controller.has_value());
  const DecodedImage img = decode_progressive_ok(w.bytes, &*controller);
  EXPECT_EQ(controller->counter(), 2u + 1 + 3 + 2);
  EXPECT_EQ(img.pixels.back(), 10);
  EXPECT_EQ(decode_progressive_ok(w.bytes).pixels, img.pixels);
}

TEST(JpegProgressive, CoefficientStoreGeometry) {
  // A 4:2:0 frame 17 pixels wide: two MCUs across, so the store holds four
  // luma blocks per row while a luma-only scan codes the three blocks the
  // image covers.
  const std::vector<FrameComponent> ycc = {{1, 2, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}};
  JpegWriter w = progressive_header(17, 16, ycc);
  // DC of all components, interleaved: per MCU four luma blocks then Cb, Cr.
  EntropyWriter dc;
  const CodeTable dc1 = standard_code_table(StandardJpegTable::ChrominanceDc);
  int pred[3] = {0, 0, 0};
  for (int mcu = 0; mcu < 2; ++mcu) {
    for (int b = 0; b < 6; ++b) {
      const int c = b < 4 ? 0 : b - 3;
      const int v = c == 0 ? dc_for_sample(mcu == 0 ? 60 : 160) : 0;
      const int diff = v - pred[c];
      pred[c] = v;
      dc.symbol(c == 0 ? kDc : dc1, magnitude_category(diff));
      dc.magnitude(diff, magnitude_category(diff));
    }
  }
  w.sos({{1, 0, 0}, {2, 1, 1}, {3, 1, 1}}, 0, 0).raw(dc.finish());
  // Luma AC: 3 x 2 blocks; the last block of each row gets a value at
  // position 1, which must land in block column 2, not 3.
  EntropyWriter ac;
  for (int row = 0; row < 2; ++row) {
    for (int col = 0; col < 3; ++col) {
      if (col == 2) {
        ac.symbol(kAc, 0x01);
        ac.magnitude(1, 1);
      }
      ac.symbol(kAc, 0x00);
    }
  }
  w.sos({{1, 0, 0}}, 1, 63).raw(ac.finish()).eoi();
  auto parsed = parse_jpeg_markers(w.bytes);
  ASSERT_TRUE(parsed.has_value());
  const DecodedImage img = decode_progressive_ok(w.bytes);
  ASSERT_EQ(img.width, 17u);
  // Column 16 lies in luma block column 2 of the second MCU: not flat.
  std::array<int, 64> zz{};
  zz[0] = dc_for_sample(160);
  zz[1] = 1;
  const auto s = samples_of(zz);
  const std::size_t x = 16, y = 3;
  Bytes want(3);
  convert_jpeg_color_rows_scalar(Bytes{static_cast<std::uint8_t>(s[y * 8 + 0])}, Bytes{128}, Bytes{128}, want);
  EXPECT_EQ(Bytes(img.pixels.begin() + 3 * (y * 17 + x), img.pixels.begin() + 3 * (y * 17 + x) + 3), want);
}

}  // namespace
}  // namespace mavrel::codecs::jpeg
