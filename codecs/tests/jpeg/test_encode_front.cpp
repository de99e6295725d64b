// The JPEG encoder front: accepted layouts and their refusals, the header
// segments it writes, and the agreement of the one-pass roads with the
// general road for every sampling over a range of sizes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "codecs/jpeg/encode/mod.hpp"
#include "jpeg/encode_test_support.hpp"

namespace mavrel::codecs::jpeg {
namespace {

using namespace encode_testing;

Bytes encode_ok(const DecodedImage& image, const JpegEncodeOptions& options = {},
                LimitsController* controller = nullptr) {
  auto r = encode_jpeg(image, options, controller);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().debug());
  return r ? Bytes(r->begin(), r->end()) : Bytes{};
}

std::string fault_of(const DecodedImage& image, const JpegEncodeOptions& options = {},
                     LimitsController* controller = nullptr) {
  auto r = encode_jpeg(image, options, controller);
  return r ? std::string("success") : r.error().debug();
}

// Offsets of every marker segment before SOS: (marker, offset).
std::vector<std::pair<std::uint8_t, std::size_t>> segments(const Bytes& f) {
  std::vector<std::pair<std::uint8_t, std::size_t>> out;
  std::size_t p = 2;
  while (p + 4 <= f.size() && f[p] == 0xFF) {
    out.emplace_back(f[p + 1], p);
    if (f[p + 1] == 0xDA) break;
    p += 2 + (std::size_t{f[p + 2]} << 8 | f[p + 3]);
  }
  return out;
}

// Equality of two files, naming the first differing byte.
::testing::AssertionResult same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i] != b[i]) {
      return ::testing::AssertionFailure() << "first difference at byte " << i << " of " << a.size() << " / "
                                           << b.size();
    }
  }
  if (a.size() != b.size()) return ::testing::AssertionFailure() << "lengths " << a.size() << " / " << b.size();
  return ::testing::AssertionSuccess();
}

std::vector<std::uint8_t> markers(const Bytes& f) {
  std::vector<std::uint8_t> m;
  for (const auto& s : segments(f)) m.push_back(s.first);
  return m;
}

TEST(JpegEncodeFront, FlatGrey8x8IsTheMinimalBaselineFile) {
  DecodedImage image = make_raster(PixelLayout::L8, 8, 8);
  std::fill(image.pixels.begin(), image.pixels.end(), 128);
  const Bytes f = encode_ok(image);
  ASSERT_EQ(f.size(), 331u);
  const Bytes tail(f.end() - 5, f.end());
  EXPECT_EQ(tail, (Bytes{0x3F, 0x00, 0x2B, 0xFF, 0xD9}));
  EXPECT_EQ(markers(f), (std::vector<std::uint8_t>{0xE0, 0xDB, 0xC0, 0xC4, 0xC4, 0xDA}));
}

TEST(JpegEncodeFront, RefusesLayoutsItCannotWrite) {
  const struct {
    PixelLayout layout;
    const char* name;
  } cases[] = {{PixelLayout::Rgba8, "Rgba8"}, {PixelLayout::La8, "La8"},       {PixelLayout::P8, "P8"},
               {PixelLayout::L16, "L16"},     {PixelLayout::Rgb32F, "Rgb32F"}, {PixelLayout::F32, "F32"}};
  for (const auto& c : cases) {
    const DecodedImage image = make_raster(c.layout, 4, 4);
    EXPECT_EQ(fault_of(image), std::string("Unsupported(\"JPEG cannot encode mode ") + c.name + "\")") << c.name;
  }
}

TEST(JpegEncodeFront, RefusesProgressiveCmykAndInvalidRasters) {
  JpegEncodeOptions progressive;
  progressive.progressive = true;
  EXPECT_EQ(fault_of(make_raster(PixelLayout::Cmyk8, 16, 16), progressive),
            "Unsupported(\"progressive CMYK JPEG encoding is not supported\")");
  DecodedImage broken = make_raster(PixelLayout::Rgb8, 4, 4);
  broken.pixels.pop_back();
  EXPECT_EQ(fault_of(broken), "Dimensions(\"decoded dimensions and pixel byte length do not agree\")");
}

TEST(JpegEncodeFront, RefusesImagesBeyondTheFrameHeaderLimit) {
  DecodedImage wide = make_raster(PixelLayout::L8, 1, 1);
  wide.width = 65536;
  wide.pixels.assign(65536, 0);
  EXPECT_EQ(fault_of(wide), "Dimensions(\"JPEG cannot encode an image wider or taller than 65535 pixels\")");
  DecodedImage tall = wide;
  tall.width = 1;
  tall.height = 65536;
  EXPECT_EQ(fault_of(tall), "Dimensions(\"JPEG cannot encode an image wider or taller than 65535 pixels\")");
  DecodedImage widest = make_raster(PixelLayout::L8, 1, 1);
  widest.width = 65535;
  widest.pixels.assign(65535, 7);
  const Bytes f = encode_ok(widest);
  const std::size_t sof = segments(f)[2].second;
  EXPECT_EQ(f[sof + 7], 0xFF);
  EXPECT_EQ(f[sof + 8], 0xFF);
}

TEST(JpegEncodeFront, BilevelImagesExpandToGrey) {
  // Width 10: each row reads two bytes; the bits past the tenth are ignored.
  DecodedImage bilevel = make_raster(PixelLayout::L1, 10, 40, 3);
  DecodedImage grey = make_raster(PixelLayout::L8, 10, 40);
  for (std::uint32_t y = 0; y < 40; ++y) {
    for (std::uint32_t x = 0; x < 10; ++x) {
      grey.pixels[y * 10 + x] = (bilevel.pixels[y * 2 + x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
    }
  }
  const Bytes expected = encode_ok(grey);
  EXPECT_EQ(encode_ok(bilevel), expected);
  for (std::uint32_t y = 0; y < 40; ++y) bilevel.pixels[y * 2 + 1] ^= 0x3F;  // bits 11..16
  EXPECT_EQ(encode_ok(bilevel), expected);
  LimitsController c = unlimited_controller();
  EXPECT_EQ(encode_ok(bilevel, {}, &c), expected);
}

TEST(JpegEncodeFront, CmykIsStoredInvertedUnderAnAdobeSegment) {
  // (0, 0, 0, 0) goes in as 255 in all four planes: every block is DC 127
  // (8 x 127 x 8 / 64), category 7 (11110), bits 1111111, EOB (1010). The
  // C, M, Y and K blocks of an MCU each have their own predictor.
  DecodedImage cmyk = make_raster(PixelLayout::Cmyk8, 8, 8);
  std::fill(cmyk.pixels.begin(), cmyk.pixels.end(), 0);
  const Bytes f = encode_ok(cmyk);
  EXPECT_EQ(markers(f), (std::vector<std::uint8_t>{0xEE, 0xDB, 0xC0, 0xC4, 0xC4, 0xDA}));
  const std::size_t sof = segments(f)[2].second;
  EXPECT_EQ(Bytes(f.begin() + static_cast<std::ptrdiff_t>(sof) + 10, f.begin() + static_cast<std::ptrdiff_t>(sof) + 22),
            (Bytes{0x43, 0x11, 0, 0x4D, 0x11, 0, 0x59, 0x11, 0, 0x4B, 0x11, 0}));
  EXPECT_EQ(Bytes(f.end() - 10, f.end()), (Bytes{0xF7, 0xFA, 0xF7, 0xFA, 0xF7, 0xFA, 0xF7, 0xFA, 0xFF, 0xD9}));

  // 32 x 8 (the one-pass member): four MCUs, the later ones difference 0
  // (00) and EOB.
  DecodedImage wider = make_raster(PixelLayout::Cmyk8, 32, 8);
  std::fill(wider.pixels.begin(), wider.pixels.end(), 0);
  const Bytes w = encode_ok(wider);
  ReferenceBits bits;
  for (int i = 0; i < 4; ++i) bits.put(0xF7FA, 16);
  for (int i = 0; i < 12; ++i) bits.put(0b001010, 6);
  const Bytes scan = bits.finish();
  EXPECT_EQ(Bytes(w.end() - 2 - static_cast<std::ptrdiff_t>(scan.size()), w.end() - 2), scan);
}

TEST(JpegEncodeFront, ExifSegments) {
  JpegEncodeOptions o;
  o.exif = Bytes{'E', 'x', 'i', 'f', 0, 0};
  const DecodedImage rgb = make_raster(PixelLayout::Rgb8, 48, 32);
  for (LimitsController* controller : {static_cast<LimitsController*>(nullptr)}) {
    const Bytes f = encode_ok(rgb, o, controller);
    EXPECT_EQ(markers(f), (std::vector<std::uint8_t>{0xE0, 0xE1, 0xDB, 0xDB, 0xC0, 0xC4, 0xC4, 0xC4, 0xC4, 0xDA}));
    EXPECT_EQ(Bytes(f.begin() + 20, f.begin() + 30), (Bytes{0xFF, 0xE1, 0, 8, 'E', 'x', 'i', 'f', 0, 0}));
  }
  o.exif = Bytes{};
  LimitsController c = unlimited_controller();
  const Bytes empty = encode_ok(make_raster(PixelLayout::L8, 8, 8), o, &c);
  EXPECT_EQ(Bytes(empty.begin() + 20, empty.begin() + 24), (Bytes{0xFF, 0xE1, 0x00, 0x02}));
  o.exif = Bytes(65534, 1);
  EXPECT_EQ(fault_of(make_raster(PixelLayout::L8, 8, 8), o), "Parameter(\"JPEG EXIF payload is too large\")");
  o.progressive = true;
  EXPECT_EQ(fault_of(make_raster(PixelLayout::Rgb8, 8, 8), o), "Parameter(\"JPEG EXIF payload is too large\")");
}

TEST(JpegEncodeFront, RestartIntervals) {
  // 64,000 samples wide: 8,000 MCUs per row; 8 rows fit, 9 do not, on every road.
  const DecodedImage wide = make_raster(PixelLayout::L8, 64000, 8);
  JpegEncodeOptions o;
  o.restart_interval = 8;
  const Bytes f = encode_ok(wide, o);
  EXPECT_EQ(markers(f), (std::vector<std::uint8_t>{0xE0, 0xDB, 0xC0, 0xC4, 0xC4, 0xDD, 0xDA}));
  const std::size_t dri = segments(f)[5].second;
  EXPECT_EQ(f[dri + 4], 0xFA);
  EXPECT_EQ(f[dri + 5], 0x00);
  o.restart_interval = 9;
  EXPECT_EQ(fault_of(wide, o), "Parameter(\"JPEG restart interval exceeds 65535 MCUs\")");
  LimitsController c = unlimited_controller();
  EXPECT_EQ(fault_of(wide, o, &c), "Parameter(\"JPEG restart interval exceeds 65535 MCUs\")");
  o.optimize_huffman = true;
  EXPECT_EQ(fault_of(wide, o), "Parameter(\"JPEG restart interval exceeds 65535 MCUs\")");
  // Progressive files check the interval too, but carry neither DRI nor markers.
  o.optimize_huffman = false;
  o.progressive = true;
  EXPECT_EQ(fault_of(wide, o), "Parameter(\"JPEG restart interval exceeds 65535 MCUs\")");
  const DecodedImage rgb = make_raster(PixelLayout::Rgb8, 64, 48);
  JpegEncodeOptions progressive;
  progressive.progressive = true;
  const Bytes plain = encode_ok(rgb, progressive);
  progressive.restart_interval = 1;
  EXPECT_EQ(encode_ok(rgb, progressive), plain);
  // The statistics pass is a baseline matter: progressive files build their own tables.
  progressive.optimize_huffman = true;
  EXPECT_EQ(encode_ok(rgb, progressive), plain);
}

TEST(JpegEncodeFront, QualityEdges) {
  const DecodedImage rgb = make_raster(PixelLayout::Rgb8, 64, 64);
  JpegEncodeOptions a, b;
  a.quality = 200;
  b.quality = 100;
  EXPECT_EQ(encode_ok(rgb, a), encode_ok(rgb, b));
  a.quality = 0;
  b.quality = 1;
  EXPECT_EQ(encode_ok(rgb, a), encode_ok(rgb, b));
  // Quality 25 (planar member, shortened AC loop) and 26 (packed member)
  // both give what the general road gives.
  for (const std::uint8_t q : {25, 26}) {
    JpegEncodeOptions o;
    o.quality = q;
    LimitsController c = unlimited_controller();
    EXPECT_EQ(encode_ok(rgb, o), encode_ok(rgb, o, &c)) << int(q);
  }
}

TEST(JpegEncodeFront, ControllerFaults) {
  const DecodedImage rgb = make_raster(PixelLayout::Rgb8, 40, 24);
  LimitsController cancelled = unlimited_controller();
  cancelled.cancel();
  EXPECT_EQ(fault_of(rgb, {}, &cancelled), "Cancelled");
  LimitsController none = budget_controller(0);
  EXPECT_EQ(fault_of(rgb, {}, &none), "WorkBudgetExceeded { maximum: 0, observed: 1, resource: EncodeWorkUnits }");
  // Every budget below the encode's checkpoint count stops it there; from
  // that count on the file is the same as without a budget.
  for (const bool progressive : {false, true}) {
    for (const bool optimize : {false, true}) {
      JpegEncodeOptions o;
      o.progressive = progressive;
      o.optimize_huffman = optimize;
      o.restart_interval = 1;
      LimitsController counted = unlimited_controller();
      const Bytes full = encode_ok(rgb, o, &counted);
      const std::uint64_t polls = counted.counter();
      ASSERT_GT(polls, 50u);
      for (std::uint64_t budget = 0; budget < polls; budget += 1 + budget / 8) {
        LimitsController limited = budget_controller(budget);
        EXPECT_EQ(fault_of(rgb, o, &limited), "WorkBudgetExceeded { maximum: " + std::to_string(budget) +
                                                   ", observed: " + std::to_string(budget + 1) +
                                                   ", resource: EncodeWorkUnits }");
      }
      LimitsController enough = budget_controller(polls);
      EXPECT_EQ(encode_ok(rgb, o, &enough), full);
      // A progress callback that asks to cancel ends the encode at once.
      LimitsController stop = unlimited_controller();
      stop.set_progress([](std::uint64_t n) { return n == 30; });
      EXPECT_EQ(fault_of(rgb, o, &stop), "Cancelled");
      EXPECT_EQ(stop.counter(), 30u);
    }
  }
}

// Every size from 1 x 1 to 80 x 40 for every layout and sampling: the bytes
// written without a controller (one-pass members where the size allows, the
// fast whole-scan coders and the sequential coder elsewhere) equal those of
// the general road under a controller, block by block with checkpoints.
TEST(JpegEncodeFront, OnePassRoadsEqualTheGeneralRoad) {
  struct Case {
    const char* name;
    PixelLayout layout;
    std::optional<ChromaSubsampling> subsampling;
    std::optional<std::uint8_t> quality;
  };
  const Case cases[] = {
      {"grey", PixelLayout::L8, std::nullopt, std::nullopt},
      {"cmyk", PixelLayout::Cmyk8, std::nullopt, 60},
      {"420 packed", PixelLayout::Rgb8, std::nullopt, std::nullopt},
      {"420 planes", PixelLayout::Rgb8, ChromaSubsampling::Chroma420, 20},
      {"422", PixelLayout::Rgb8, ChromaSubsampling::Chroma422, 90},
      {"444", PixelLayout::Rgb8, ChromaSubsampling::Chroma444, std::nullopt},
  };
  for (const Case& c : cases) {
    JpegEncodeOptions options;
    options.subsampling = c.subsampling;
    options.quality = c.quality;
    // Every size is cut from one source image.
    const DecodedImage source = make_raster(c.layout, 80, 40, 9);
    const std::size_t bpp = layout_bytes_per_pixel(c.layout);
    for (std::uint32_t w = 1; w <= 80; ++w) {
      for (std::uint32_t h = 1; h <= 40; ++h) {
        DecodedImage image = source;
        image.width = w;
        image.height = h;
        image.pixels.clear();
        for (std::uint32_t y = 0; y < h; ++y) {
          const auto row = source.pixels.begin() + static_cast<std::ptrdiff_t>(y * 80 * bpp);
          image.pixels.insert(image.pixels.end(), row, row + static_cast<std::ptrdiff_t>(w * bpp));
        }
        LimitsController controller = unlimited_controller();
        const auto fast = encode_jpeg(image, options, nullptr);
        const auto general = encode_jpeg(image, options, &controller);
        ASSERT_TRUE(fast && general) << c.name << " " << w << "x" << h;
        ASSERT_TRUE(same_bytes(*fast, *general)) << c.name << " " << w << "x" << h;
      }
    }
  }
}


// Images large enough for the pool: the colour conversion, the chroma
// reduction and the CMYK inversion run in pieces on the pool before the
// one-pass roads, and the files are those of the general road (serial, under
// a controller).
TEST(JpegEncodeFrontPooled, LargeImagesEqualTheGeneralRoad) {
  struct Case {
    const char* name;
    PixelLayout layout;
    std::optional<ChromaSubsampling> subsampling;
    std::optional<std::uint8_t> quality;
    std::uint32_t width;
  };
  const Case cases[] = {
      {"cmyk", PixelLayout::Cmyk8, std::nullopt, std::nullopt, 1283},
      {"420 planes", PixelLayout::Rgb8, ChromaSubsampling::Chroma420, 20, 1283},
      {"422", PixelLayout::Rgb8, ChromaSubsampling::Chroma422, std::nullopt, 1283},
      {"444", PixelLayout::Rgb8, ChromaSubsampling::Chroma444, std::nullopt, 1280},
      {"444 general", PixelLayout::Rgb8, ChromaSubsampling::Chroma444, 60, 1283},
  };
  for (const Case& c : cases) {
    JpegEncodeOptions options;
    options.subsampling = c.subsampling;
    options.quality = c.quality;
    const DecodedImage image = make_raster(c.layout, c.width, 917, 5);
    LimitsController controller = unlimited_controller();
    const auto pooled = encode_jpeg(image, options, nullptr);
    const auto general = encode_jpeg(image, options, &controller);
    ASSERT_TRUE(pooled && general) << c.name;
    EXPECT_TRUE(same_bytes(*pooled, *general)) << c.name;
  }
}

}  // namespace
}  // namespace mavrel::codecs::jpeg
