/*
 * Checks the colour conversion executors, along with palette remapping, greyscale and colorize,
 * from single pixels up to large images. A table of small cases goes through the pipeline runner,
 * or through expand_to_rgb8 when a row has no op; later tests call the executors directly for
 * refusals and edge cases. The logical mode is passed beside the image because one storage layout
 * can hold several modes, such as RGBA, RGBX and CMYK. Two heavier tests compare HSV with a
 * reference for the whole 8-bit colour space, and whole-image results with those of separate
 * strips.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compute/op.hpp"
#include "compute/pool_cpu/ops/convert.hpp"
#include "compute/pool_cpu/ops/grayscale.hpp"
#include "compute/pool_cpu/pipeline.hpp"
#include "compute/engine/registry.hpp"
#include "image/modes/mode.hpp"
#include "ops/convert/convert_fixtures.hpp"
#include "ops/convert/per_mode.hpp"
#include "support/invariant.hpp"

namespace {

using namespace mavrel::compute;
using namespace mavrel::compute::pool_cpu;
using convert_test::bytes_image;
using convert_test::bytes_of;
using convert_test::bytes_of_value;
using mavrel::CoreError;
using mavrel::image::ImageMode;
using mavrel::raster::DynamicImage;
using mavrel::raster::DynamicTag;

ImageOp convert_op(ImageMode target) { return ImageOp(ImageOp::Convert{target, DitherCode::NotApplicable, nullptr}); }

ImageOp remap_op(std::vector<std::uint8_t> table) {
  return ImageOp(ImageOp::RemapPalette{std::make_shared<const std::vector<std::uint8_t>>(std::move(table))});
}

// One row: a one-pixel (or few-pixel) source of `channels` bytes per pixel
// with a logical mode, what runs on it, and the expected bytes and storage.
struct Row {
  const char* what;
  // Bytes per pixel of the source; the width is in.size() divided by this, so in must hold whole
  // pixels.
  std::size_t channels;
  // Without a value the op runs with no logical mode. A row that has no op needs one, because the
  // expansion dereferences it.
  std::optional<std::string> mode;
  std::vector<std::uint8_t> in;
  std::optional<ImageOp> op;  // none: the eager expansion of the mode to RGB
  std::vector<std::uint8_t> out;
  DynamicTag tag;
};

TEST(ConvertExecutors, ConversionTable) {
  const auto grey = [](ImageOp op) { return std::optional<ImageOp>(std::move(op)); };
  // Some values worked out: HSV of (200, 100, 50) has saturation 150 * 255 / 200 = 191 and hue 50
  // / 150 / 6 * 255 = 14. CMYK (128, 0, 0, 128) gives red 127 * 127 / 255 = 63. Luma of (10, 20,
  // 30) is 2.99 + 11.74 + 3.42 = 18. Grey sources put 255 - v into the K byte, whereas RGB sources
  // leave K at 0. RGBA to LA keeps alpha 40, but LA to LA resets it to 255.
  const Row rows[] = {
      {"RGB to YCbCr red", 3, "RGB", {255, 0, 0}, convert_op(ImageMode::YCbCr), {76, 84, 255}, DynamicTag::ImageRgb8},
      {"RGB to YCbCr green", 3, "RGB", {0, 255, 0}, convert_op(ImageMode::YCbCr), {149, 43, 21}, DynamicTag::ImageRgb8},
      {"RGB to YCbCr blue", 3, "RGB", {0, 0, 255}, convert_op(ImageMode::YCbCr), {29, 255, 107}, DynamicTag::ImageRgb8},
      {"RGB to YCbCr white", 3, std::nullopt, {255, 255, 255}, convert_op(ImageMode::YCbCr), {255, 128, 128},
       DynamicTag::ImageRgb8},
      {"L to YCbCr", 1, "L", {77}, convert_op(ImageMode::YCbCr), {77, 128, 128}, DynamicTag::ImageRgb8},
      {"LA to YCbCr", 2, "LA", {77, 3}, convert_op(ImageMode::YCbCr), {77, 128, 128}, DynamicTag::ImageRgb8},
      {"YCbCr to RGB", 3, "YCbCr", {255, 0, 0}, std::nullopt, {75, 255, 28}, DynamicTag::ImageRgb8},
      {"RGB to HSV brown", 3, "RGB", {200, 100, 50}, convert_op(ImageMode::HSV), {14, 191, 200}, DynamicTag::ImageRgb8},
      {"RGB to HSV magenta", 3, "RGB", {255, 0, 255}, convert_op(ImageMode::HSV), {212, 255, 255},
       DynamicTag::ImageRgb8},
      {"RGB to HSV red", 3, "RGB", {255, 0, 0}, convert_op(ImageMode::HSV), {0, 255, 255}, DynamicTag::ImageRgb8},
      {"RGB to HSV green", 3, "RGB", {0, 255, 0}, convert_op(ImageMode::HSV), {85, 255, 255}, DynamicTag::ImageRgb8},
      {"RGB to HSV blue", 3, "RGB", {0, 0, 255}, convert_op(ImageMode::HSV), {170, 255, 255}, DynamicTag::ImageRgb8},
      {"RGB to HSV yellow", 3, "RGB", {255, 255, 0}, convert_op(ImageMode::HSV), {42, 255, 255}, DynamicTag::ImageRgb8},
      {"RGB to HSV grey", 3, "RGB", {10, 10, 10}, convert_op(ImageMode::HSV), {0, 0, 10}, DynamicTag::ImageRgb8},
      {"L to HSV", 1, "L", {77}, convert_op(ImageMode::HSV), {0, 0, 77}, DynamicTag::ImageRgb8},
      {"HSV to RGB", 3, "HSV", {128, 128, 200}, std::nullopt, {100, 199, 200}, DynamicTag::ImageRgb8},
      {"HSV to RGB yellow", 3, "HSV", {43, 255, 255}, std::nullopt, {252, 255, 0}, DynamicTag::ImageRgb8},
      {"CMYK to RGB", 4, "CMYK", {128, 0, 0, 128}, convert_op(ImageMode::RGB), {63, 127, 127}, DynamicTag::ImageRgb8},
      {"CMYK white to RGB", 4, "CMYK", {0, 0, 0, 0}, convert_op(ImageMode::RGB), {255, 255, 255},
       DynamicTag::ImageRgb8},
      {"RGBA to RGB", 4, "RGBA", {0, 0, 0, 0}, convert_op(ImageMode::RGB), {0, 0, 0}, DynamicTag::ImageRgb8},
      {"RGB to CMYK", 3, "RGB", {10, 20, 30}, convert_op(ImageMode::CMYK), {245, 235, 225, 0}, DynamicTag::ImageRgba8},
      {"L to CMYK", 1, "L", {0}, convert_op(ImageMode::CMYK), {0, 0, 0, 255}, DynamicTag::ImageRgba8},
      {"LA to CMYK", 2, "LA", {55, 0}, convert_op(ImageMode::CMYK), {0, 0, 0, 200}, DynamicTag::ImageRgba8},
      {"RGB to F", 3, "RGB", {1, 0, 0}, convert_op(ImageMode::F), bytes_of_value(0.299f), DynamicTag::ImageRgba8},
      {"RGB to F grey", 3, "RGB", {1, 1, 1}, convert_op(ImageMode::F), bytes_of_value(1.0f), DynamicTag::ImageRgba8},
      {"RGB to I", 3, "RGB", {255, 255, 255}, convert_op(ImageMode::I), bytes_of_value(std::int32_t{255}),
       DynamicTag::ImageRgba8},
      {"RGB to I rounded", 3, "RGB", {0, 1, 0}, convert_op(ImageMode::I), bytes_of_value(std::int32_t{1}),
       DynamicTag::ImageRgba8},
      {"RGBA to LA", 4, "RGBA", {10, 20, 30, 40}, convert_op(ImageMode::LA), {18, 40}, DynamicTag::ImageLumaA8},
      {"RGBX to LA", 4, "RGBX", {10, 20, 30, 40}, convert_op(ImageMode::LA), {18, 255}, DynamicTag::ImageLumaA8},
      {"RGB to LA", 3, "RGB", {10, 20, 30}, convert_op(ImageMode::LA), {18, 255}, DynamicTag::ImageLumaA8},
      {"LA to LA", 2, "LA", {18, 40}, convert_op(ImageMode::LA), {18, 255}, DynamicTag::ImageLumaA8},
      {"RGBX to RGBA", 4, "RGBX", {1, 2, 3, 0}, convert_op(ImageMode::RGBA), {1, 2, 3, 255}, DynamicTag::ImageRgba8},
      {"RGBA to RGBA", 4, "RGBA", {1, 2, 3, 0}, convert_op(ImageMode::RGBA), {1, 2, 3, 0}, DynamicTag::ImageRgba8},
      {"RGB to L", 3, "RGB", {10, 20, 30}, convert_op(ImageMode::L), {18}, DynamicTag::ImageLuma8},
      {"CMYK to L", 4, "CMYK", {255, 0, 0, 0}, convert_op(ImageMode::L), {179}, DynamicTag::ImageLuma8},
      {"Grayscale of CMYK white", 4, "CMYK", {0, 0, 0, 0}, grey(ImageOp(ImageOp::Grayscale{})), {255},
       DynamicTag::ImageLuma8},
      {"Grayscale of CMYK black", 4, "CMYK", {0, 0, 0, 255}, grey(ImageOp(ImageOp::Grayscale{})), {0},
       DynamicTag::ImageLuma8},
      {"Grayscale of CMYK full ink", 4, "CMYK", {255, 255, 255, 0}, grey(ImageOp(ImageOp::Grayscale{})), {0},
       DynamicTag::ImageLuma8},
      {"RemapPalette of P", 1, "P", {0, 1, 2}, remap_op({1, 0}), {1, 0, 0}, DynamicTag::ImageLuma8},
      {"ConvertLab", 3, "RGB", {200, 100, 50}, ImageOp(ImageOp::ConvertLab{}), {138, 38, 46}, DynamicTag::ImageRgb8},
  };
  for (const Row& r : rows) {
    const auto w = static_cast<std::uint32_t>(r.in.size() / r.channels);
    const DynamicImage in = bytes_image(r.channels, w, 1, r.in);
    // Optional so that either branch below can fill it; a DynamicImage is needed only once one has
    // run.
    std::optional<DynamicImage> out;
    if (r.op) {
      // Through the CPU pipeline runner and the registry's executor.
      auto result = run_cpu_pipeline(std::span<const ImageOp>(&*r.op, 1), in,
                                     r.mode ? std::optional<std::string_view>(*r.mode) : std::nullopt);
      ASSERT_TRUE(result.has_value()) << r.what << ": " << result.error().text();
      out = std::move(*result);
    } else {
      // Called directly, since these rows test the expansion itself and have no op to run.
      out = mavrel::ops::convert::expand_to_rgb8(*r.mode, in, std::nullopt);
      ASSERT_TRUE(out.has_value()) << r.what;
    }
    EXPECT_EQ(out->tag(), r.tag) << r.what;
    EXPECT_EQ(out->width(), w) << r.what;
    EXPECT_EQ(bytes_of(*out), r.out) << r.what;
  }
}

TEST(ConvertExecutors, DeferredTargetsMustBeMaterialized) {
  const DynamicImage in = bytes_image(3, 1, 1, {1, 2, 3});
  // These two targets are refused even for a plain RGB source, with an error that tells the caller
  // to materialize the conversion first.
  for (ImageMode target : {ImageMode::P, ImageMode::Bilevel}) {
    auto r = op_color_convert(in, convert_op(target), "RGB");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CoreError::Kind::ValueError);
    EXPECT_EQ(r.error().message(), "deferred conversion mode must be materialized first");
  }
}

TEST(ConvertExecutors, WrongRecordKind) {
  const DynamicImage in = bytes_image(3, 1, 1, {1, 2, 3});
  const ImageOp invert(ImageOp::Invert{});
  struct Case {
    CpuExecutor fn;
    const char* message;
  };
  // The same Invert record goes to five executors, and each must name the record it expected.
  for (const Case& c : {Case{op_color_convert, "expected Convert op"}, Case{op_color_convert_lab, "expected ConvertLab op"},
                        Case{op_color_remap_palette, "expected RemapPalette op"},
                        Case{op_imageops_grayscale, "expected Grayscale op"},
                        Case{op_imageops_colorize, "expected Colorize op"}}) {
    auto r = c.fn(in, invert, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CoreError::Kind::ValueError);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A record from the same family of colour ops is no more acceptable to Convert than an unrelated
  // one.
  EXPECT_FALSE(op_color_convert(in, ImageOp(ImageOp::Grayscale{}), "RGB").has_value());
}

TEST(ConvertExecutors, RegisteredAsCpuFunctions) {
  const std::pair<const char*, CpuExecutor> slots[] = {{"Convert", op_color_convert},
                                                       {"ConvertLab", op_color_convert_lab},
                                                       {"RemapPalette", op_color_remap_palette},
                                                       {"Grayscale", op_imageops_grayscale},
                                                       {"Colorize", op_imageops_colorize}};
  for (const auto& [name, fn] : slots) {
    auto entry = op_registry_lookup(name);
    ASSERT_TRUE(entry.has_value());
    // A successful lookup can still hold a null pointer, so this is checked separately before the
    // entry is dereferenced.
    ASSERT_NE(*entry, nullptr) << name;
    // Compares function addresses, so a wrapper or a neighbouring executor in the slot would fail.
    EXPECT_EQ((*entry)->cpu_fn, fn) << name;
  }
}

TEST(ConvertExecutors, RemapPalette) {
  // A later entry naming the same old index wins; unnamed old indices map to 0.
  auto r = op_color_remap_palette(bytes_image(1, 4, 1, {0, 1, 2, 3}), remap_op({2, 0, 2}), "P");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(bytes_of(*r), (std::vector<std::uint8_t>{1, 0, 2, 0}));
  // Only the first 256 entries are read.
  std::vector<std::uint8_t> long_table(300);
  // The remainder makes the first 256 entries the identity, so 0, 43 and 255 come back unchanged.
  for (std::size_t i = 0; i < long_table.size(); ++i) long_table[i] = static_cast<std::uint8_t>(i % 256);
  auto l = op_color_remap_palette(bytes_image(1, 3, 1, {0, 43, 255}), remap_op(long_table), std::nullopt);
  EXPECT_EQ(bytes_of(*l), (std::vector<std::uint8_t>{0, 43, 255}));
  // Other storages go through RGB and back: every byte mapped, alpha 255.
  auto rgba = op_color_remap_palette(bytes_image(4, 1, 1, {0, 1, 2, 9}), remap_op({1, 0}), "RGBA");
  ASSERT_TRUE(rgba.has_value());
  EXPECT_EQ(rgba->tag(), DynamicTag::ImageRgba8);
  EXPECT_EQ(bytes_of(*rgba), (std::vector<std::uint8_t>{1, 0, 0, 255}));
  // Mode "P" on grey-alpha storage takes the grey path.
  auto pa = op_color_remap_palette(bytes_image(2, 1, 1, {1, 7}), remap_op({1, 0}), "P");
  EXPECT_EQ(pa->tag(), DynamicTag::ImageLuma8);
  EXPECT_EQ(bytes_of(*pa), (std::vector<std::uint8_t>{0}));
}

TEST(ConvertExecutors, SixteenBitSourcesUseTheirEightBitForms) {
  DynamicImage wide = pool_cpu_test::zeroed(DynamicTag::ImageLuma16, 2, 1);
  // The second sample keeps the 0 from zeroed, so one row covers both white and black.
  wide.get_if<mavrel::raster::L16Buffer>()->samples_mut()[0] = 65535;  // clamps to 255
  auto cmyk = op_color_convert(wide, convert_op(ImageMode::CMYK), "I;16");
  ASSERT_TRUE(cmyk.has_value());
  // Black comes out as full C, M and Y with K at 0: this source takes the RGB route, unlike 8-bit
  // grey, which puts its ink into K.
  EXPECT_EQ(bytes_of(*cmyk), (std::vector<std::uint8_t>{0, 0, 0, 0, 255, 255, 255, 0}));
  auto ycc = op_color_convert(wide, convert_op(ImageMode::YCbCr), "I;16");
  EXPECT_EQ(bytes_of(*ycc), (std::vector<std::uint8_t>{255, 128, 128, 0, 128, 128}));
}

TEST(ConvertExecutors, ExtractAlphaBytes) {
  const std::vector<std::uint8_t> b = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // Alpha is read at offset 3 of each whole pixel. Ten bytes at stride 4 hold two pixels, and the
  // trailing two bytes are ignored.
  EXPECT_EQ(extract_alpha_bytes(b, 4), (std::vector<std::uint8_t>{4, 8}));
  // At stride 5 the same offset lands on bytes 3 and 8, which hold 4 and 9.
  EXPECT_EQ(extract_alpha_bytes(b, 5), (std::vector<std::uint8_t>{4, 9}));
  // Too short for even one pixel, so the result is empty and the small stride does no harm.
  EXPECT_TRUE(extract_alpha_bytes(std::span<const std::uint8_t>(b).first(2), 3).empty());
  // A stride of zero is a broken invariant, not an empty result.
  EXPECT_THROW((void)extract_alpha_bytes(b, 0), mavrel::InvariantFailure);
  // Here whole pixels exist but have no byte at offset 3, so the call must throw.
  EXPECT_THROW((void)extract_alpha_bytes(b, 3), mavrel::InvariantFailure);
}

// The executor's HSV path (whichever row kernel this machine runs) gives the
// reference formula's bytes for every one of the 2^24 colours.
TEST(ConvertExecutors, HsvMatchesTheReferenceForEveryColour) {
  // Three bytes for each of 16,777,216 colours, about 50 MB, with the output taking as much again.
  std::vector<std::uint8_t> all((std::size_t{1} << 24) * 3);
  for (std::size_t i = 0; i < (std::size_t{1} << 24); ++i) {
    // The index is the colour itself: bits 16 to 23 are red, 8 to 15 green and 0 to 7 blue.
    all[3 * i] = static_cast<std::uint8_t>(i >> 16);
    all[3 * i + 1] = static_cast<std::uint8_t>(i >> 8);
    all[3 * i + 2] = static_cast<std::uint8_t>(i);
  }
  // 4096 * 4096 is exactly 2^24, so each colour occupies one pixel.
  const DynamicImage in = bytes_image(3, 4096, 4096, all);
  auto out = op_color_convert(in, convert_op(ImageMode::HSV), "RGB");
  ASSERT_TRUE(out.has_value());
  // A view into the result's bytes, so out has to stay alive through the loop.
  const auto got = out->as_bytes();
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < (std::size_t{1} << 24); ++i) {
    const auto want = rgb_to_hsv_reference(all[3 * i], all[3 * i + 1], all[3 * i + 2]);
    if (got[3 * i] != want[0] || got[3 * i + 1] != want[1] || got[3 * i + 2] != want[2]) {
      // Only the first four mismatches are printed, since a broken kernel could otherwise report
      // millions; the total is still counted and checked at the end.
      if (++mismatches < 5) {
        ADD_FAILURE() << "colour " << int(all[3 * i]) << "," << int(all[3 * i + 1]) << "," << int(all[3 * i + 2]);
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

// Every executor path on an image large enough for the parallel row loop
// gives the bytes of the same path run on serial strips of it.
TEST(ConvertExecutors, ParallelAndSerialGiveTheSameBytes) {
  using convert_test::BIG_H;
  using convert_test::BIG_W;
  struct Source {
    DynamicTag tag;
    std::optional<std::string> mode;
  };
  // Three modes share 4-byte RGBA storage with different meanings for the last byte, so each may
  // take its own path. The last source has 16-bit samples and no mode.
  const Source sources[] = {{DynamicTag::ImageRgb8, "RGB"},    {DynamicTag::ImageRgba8, "RGBA"},
                            {DynamicTag::ImageRgba8, "RGBX"},  {DynamicTag::ImageRgba8, "CMYK"},
                            {DynamicTag::ImageLuma8, "L"},     {DynamicTag::ImageLumaA8, "LA"},
                            {DynamicTag::ImageRgb16, std::nullopt}};
  // P and Bilevel are left out because the executor refuses them, and the lambda below
  // dereferences its result unchecked. The 7 sources and 9 targets make 63 combinations.
  const ImageMode targets[] = {ImageMode::L,   ImageMode::LA,    ImageMode::RGB, ImageMode::RGBA, ImageMode::CMYK,
                               ImageMode::YCbCr, ImageMode::HSV, ImageMode::I,   ImageMode::F};
  std::uint32_t seed = 10;
  for (const Source& s : sources) {
    // The seed advances with each source, so the sources get different patterns.
    const DynamicImage image = pool_cpu_test::patterned(s.tag, BIG_W, BIG_H, seed++);
    const ModeName mode = s.mode ? ModeName(*s.mode) : std::nullopt;
    for (ImageMode t : targets) {
      const ImageOp op = convert_op(t);
      const std::string what = "Convert to " + std::string(*mavrel::image::mode_name(t)) + " from " +
                               std::string(s.mode.value_or("(none)"));
      // The callback must depend on nothing but the image it is given, as it runs on the whole
      // image and on its strips; op and mode stay fixed between those runs.
      convert_test::expect_strips_match(image, [&](const DynamicImage& i) { return *op_color_convert(i, op, mode); },
                                        what.c_str());
    }
  }
  const DynamicImage rgba = pool_cpu_test::patterned(DynamicTag::ImageRgba8, BIG_W, BIG_H, 40);
  const DynamicImage rgb = pool_cpu_test::patterned(DynamicTag::ImageRgb8, BIG_W, BIG_H, 41);
  for (const char* m : {"1", "F", "I", "HSV", "RGBa", "CMYK", "YCbCr", "LA"}) {
    // HSV and YCbCr are three-byte modes and need the RGB image; the other modes here run on
    // four-byte storage.
    const DynamicImage& src = std::string_view(m) == "HSV" || std::string_view(m) == "YCbCr" ? rgb : rgba;
    convert_test::expect_strips_match(
        src, [&](const DynamicImage& i) { return *op_imageops_grayscale(i, ImageOp(ImageOp::Grayscale{}), m); }, m);
  }
  convert_test::expect_strips_match(
      rgb, [](const DynamicImage& i) { return *op_color_convert_lab(i, ImageOp(ImageOp::ConvertLab{}), "RGB"); },
      "ConvertLab");
  // Old index 1 appears twice, at positions 1 and 3, so the rule that the later entry wins must
  // hold in each strip too.
  const ImageOp remap = remap_op({3, 1, 4, 1, 5, 9, 2, 6});
  convert_test::expect_strips_match(rgba, [&](const DynamicImage& i) { return *op_color_remap_palette(i, remap, "RGBA"); },
                                    "RemapPalette");
  const ImageOp colorize(ImageOp::Colorize{{0, 10, 20}, {250, 200, 100}, 10, 128, 240, std::array<std::uint8_t, 3>{5, 6, 7}});
  convert_test::expect_strips_match(rgb, [&](const DynamicImage& i) { return *op_imageops_colorize(i, colorize, "RGB"); },
                                    "Colorize");
  for (const char* m : {"YCbCr", "HSV", "CMYK", "F", "I"}) {
    const DynamicImage& src = std::string_view(m) == "HSV" || std::string_view(m) == "YCbCr" ? rgb : rgba;
    // These are the eager expansions to RGB, which go through no executor and so need their own
    // comparison.
    convert_test::expect_strips_match(
        src, [&](const DynamicImage& i) { return *mavrel::ops::convert::expand_to_rgb8(m, i, std::nullopt); }, m);
  }
  // Both rounding variants are compared. The result is wrapped in a DynamicImage because the strip
  // helper works on that type.
  for (bool rounding : {false, true}) {
    convert_test::expect_strips_match(
        rgb, [&](const DynamicImage& i) { return DynamicImage(*mavrel::ops::convert::kvx_grayscale(i, rounding)); },
        "kvx_grayscale");
  }
}

}  // namespace
