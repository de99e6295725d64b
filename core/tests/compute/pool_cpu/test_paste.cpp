/*
 * Checks the paste executor, op_effects_paste, against bytes worked out by hand and against a
 * plain loop over the pixels, together with the helpers that clip the region and decide where a
 * mask keeps its weights. The mode argument helps choose between a native kernel and the general
 * path, so the same paste is often run with and without it and must give the same bytes. Records
 * are built by paste and run by run_paste; tests that expect a refusal call the executor directly
 * and look at its error.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "compute/pool_cpu/ops/blend_rows.hpp"
#include "compute/pool_cpu/ops/paste.hpp"
#include "compute/pool_cpu/ops/region_rows.hpp"
#include "compute/telemetry.hpp"
#include "compute/telemetry_entries.hpp"
#include "image/image.hpp"
#include "pool_cpu_fixtures.hpp"
#include "support/simd_targets.hpp"

using namespace mavrel;
using namespace mavrel::compute;
using namespace mavrel::compute::pool_cpu;
using namespace pool_cpu_test;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The record's width and height keep their defaults here, so the size of the pasted region comes
// from the source's pixels.
ImageOp paste(SharedImage source, std::int32_t x, std::int32_t y, SharedImage mask = nullptr,
              bool mask_alpha = false) {
  ImageOp::Paste p;
  p.x = x;
  p.y = y;
  p.mask = std::move(mask);
  p.mask_alpha = mask_alpha;
  p.image = std::move(source);
  return ImageOp(std::move(p));
}

// An error becomes an exception, which ends the test as a failure, so callers can use the image
// without checking for one.
DynamicImage run_paste(const DynamicImage& dst, const ImageOp& op, ModeName mode) {
  auto out = op_effects_paste(dst, op, mode);
  if (!out) throw std::runtime_error(out.error().text());
  return std::move(*out);
}

// The paste written out pixel by pixel: c bytes per pixel in both images, a
// mask of one weight byte per source pixel.
Bytes paste_reference(const DynamicImage& dst, const DynamicImage& src, std::size_t c, int x, int y,
                const Bytes* mask) {
  // Starting from the destination's bytes leaves every pixel the source does not cover as it was.
  Bytes out = bytes_of(dst);
  const Bytes s = bytes_of(src);
  for (std::int64_t j = 0; j < src.height(); ++j) {
    for (std::int64_t i = 0; i < src.width(); ++i) {
      // Sums in 64 bits, with negative results skipped below, so offsets may reach past any side
      // of the destination.
      const std::int64_t dx = x + i, dy = y + j;
      if (dx < 0 || dy < 0 || dx >= dst.width() || dy >= dst.height()) continue;
      // The mask is indexed by source position and has the source's row length, so clipping at the
      // destination never shifts the weights.
      const std::uint8_t m = mask ? (*mask)[j * src.width() + i] : 255;
      for (std::size_t b = 0; b < c; ++b) {
        std::uint8_t& d = out[(dy * dst.width() + dx) * c + b];
        const std::uint8_t v = s[(j * src.width() + i) * c + b];
        d = mask ? blend_masked_byte(v, d, m) : v;
      }
    }
  }
  return out;
}

}  // namespace

TEST(Paste, RegionClipsBothSides) {
  // Two columns and one row lie left of and above the destination, so reading starts at source (2,
  // 1), writing at (0, 0), and 4 - 2 by 4 - 1 pixels remain.
  EXPECT_EQ(paste_region(-2, -1, 4, 4, 5, 5), (PasteRegion{2, 1, 0, 0, 2, 3}));
  // Clipped at the far sides instead: 5 - 3 = 2 columns and 5 - 4 = 1 row fit.
  EXPECT_EQ(paste_region(3, 4, 4, 4, 5, 5), (PasteRegion{0, 0, 3, 4, 2, 1}));
  // The first column past the edge already counts as outside; touching the image is not
  // overlapping it.
  EXPECT_TRUE(paste_region(5, 0, 4, 4, 5, 5).empty());
  EXPECT_TRUE(paste_region(-4, 0, 4, 4, 5, 5).empty());
  // INT32_MAX + 4 does not fit in 32 bits, so the far edge must be found without wrapping round
  // into the image.
  EXPECT_TRUE(paste_region(INT32_MIN, INT32_MAX, 4, 4, 5, 5).empty());
}

TEST(Paste, LayoutChannelsAndMaskPlans) {
  // A count is given only where the mode's pixel is made of whole bytes in that storage: "I" keeps
  // its four bytes in an RGBA raster, while "RGB" in four-byte storage and 16-bit grey give none.
  EXPECT_EQ(paste_layout_channels("P", DynamicTag::ImageLuma8), 1u);
  EXPECT_EQ(paste_layout_channels("PA", DynamicTag::ImageLumaA8), 2u);
  EXPECT_EQ(paste_layout_channels("LAB", DynamicTag::ImageRgb8), 3u);
  EXPECT_EQ(paste_layout_channels("I", DynamicTag::ImageRgba8), 4u);
  EXPECT_EQ(paste_layout_channels("RGB", DynamicTag::ImageRgba8), std::nullopt);
  EXPECT_EQ(paste_layout_channels("I;16", DynamicTag::ImageLuma16), std::nullopt);

  struct Case {
    const char* mode;
    DynamicTag tag;
    bool alpha;
    // Left empty when the mask has no plan; that is an answer, not an error.
    std::optional<std::size_t> bpp, index;
    bool premultiplied;
  };
  // With alpha asked for, the weight is the last byte of the pixel, such as byte 3 of 4 in "RGBA".
  // A mask without an alpha band, 16-bit storage, or a two-band mask without the alpha flag has no
  // plan.
  const Case cases[] = {
      {"L", DynamicTag::ImageLuma8, false, 1, 0, false},   {"1", DynamicTag::ImageLuma8, false, 1, 0, false},
      {"LA", DynamicTag::ImageLumaA8, true, 2, 1, false},  {"RGBA", DynamicTag::ImageRgba8, true, 4, 3, false},
      {"RGBa", DynamicTag::ImageRgba8, true, 4, 3, true},  {"L", DynamicTag::ImageLuma8, true, {}, {}, false},
      {"LA", DynamicTag::ImageLumaA8, false, {}, {}, false}, {"RGB", DynamicTag::ImageRgb8, true, {}, {}, false},
      {"RGBA", DynamicTag::ImageRgba16, true, {}, {}, false},
  };
  for (const Case& c : cases) {
    auto plan = paste_mask_plan(*shared_native(zeroed(c.tag, 3, 2), c.mode), c.alpha);
    // Two layers: the outer one tells whether the question could be answered, the inner one
    // whether there is a plan.
    ASSERT_TRUE(plan.has_value()) << c.mode;
    ASSERT_EQ(plan->has_value(), c.bpp.has_value()) << c.mode;
    if (!c.bpp) continue;
    EXPECT_EQ((*plan)->bytes_per_pixel, *c.bpp) << c.mode;
    EXPECT_EQ((*plan)->weight_index, *c.index) << c.mode;
    EXPECT_EQ((*plan)->premultiplied, c.premultiplied) << c.mode;
    EXPECT_EQ((*plan)->width, 3u);
  }
}

TEST(Paste, MaskOf128BlendsHalfway) {
  // Every masked road: the native kernels by mode, and the general path.
  const std::vector<std::pair<std::size_t, std::optional<std::string>>> layouts = {
      {1, "L"}, {2, "LA"}, {3, "RGB"}, {3, "HSV"}, {4, "RGBA"}, {4, "CMYK"}, {3, std::nullopt}, {1, "P"}};
  for (const auto& [c, mode] : layouts) {
    // Black under white at weight 128 gives (255 * 128 + 0 * 127 + 127) / 255 = 128 in every band,
    // alpha included.
    const DynamicImage dst = bytes_image(c, 3, 3, Bytes(9 * c, 0));
    const SharedImage src = shared_native(bytes_image(c, 2, 2, Bytes(4 * c, 255)), mode);
    const SharedImage mask = shared_native(bytes_image(1, 2, 2, Bytes(4, 128)));
    const ModeName m = mode ? ModeName(*mode) : std::nullopt;
    const DynamicImage out = run_paste(dst, paste(src, 1, 1, mask), m);
    Bytes expected(9 * c, 0);
    // A 2 x 2 source at (1, 1) of a 3 x 3 image covers the last two columns of the last two rows.
    for (std::size_t p : {4u, 5u, 7u, 8u}) {
      for (std::size_t b = 0; b < c; ++b) expected[p * c + b] = 128;
    }
    EXPECT_EQ(bytes_of(out), expected) << (mode ? *mode : "no mode");
    EXPECT_EQ(out.tag(), dst.tag());
  }
}

// The native paths and the general path give the reference's bytes, on
// images large enough to run in parallel and with offsets on every side.
TEST(Paste, PathsMatchTheReference) {
  const std::pair<std::size_t, const char*> layouts[] = {{1, "L"}, {2, "LA"}, {3, "RGB"}, {4, "RGBA"}};
  // In order: flush with the top left corner, cut at the left, cut at the top and right (150 + 500
  // > 520), wholly outside because the source is only 500 wide, and wholly inside.
  const std::pair<int, int> offsets[] = {{0, 0}, {-37, 11}, {150, -90}, {-700, 0}, {13, 17}};
  for (const auto& [c, mode] : layouts) {
    const DynamicTag tag = BYTE_TAGS[c - 1];
    const DynamicImage dst = patterned(tag, 520, 512, 1);
    const DynamicImage src_px = patterned(tag, 500, 400, 2);
    const DynamicImage mask_px = patterned(DynamicTag::ImageLuma8, 500, 400, 3);
    const Bytes weights = bytes_of(mask_px);
    const SharedImage src = shared_native(src_px.clone(), mode);
    const SharedImage mask = shared_native(mask_px.clone());
    for (const auto& [x, y] : offsets) {
      // Computed once for each offset and used for both paths, so an error the paths share would
      // still show.
      const Bytes masked = paste_reference(dst, src_px, c, x, y, &weights);
      const Bytes plain = paste_reference(dst, src_px, c, x, y, nullptr);
      EXPECT_EQ(bytes_of(run_paste(dst, paste(src, x, y, mask), mode)), masked) << mode << " native, masked";
      EXPECT_EQ(bytes_of(run_paste(dst, paste(src, x, y), mode)), plain) << mode << " same-mode copy";
      // Without a mode argument the masked paste takes the general path.
      EXPECT_EQ(bytes_of(run_paste(dst, paste(src, x, y, mask), std::nullopt)), masked) << mode << " general, masked";
    }
  }
}

TEST(Paste, AlphaBandMasksAndPremultipliedWeights) {
  // A 2-pixel RGB source over an RGB destination, the weights in the
  // mask's alpha band: 0 and 255.
  const DynamicImage dst = bytes_image(3, 2, 1, {100, 100, 100, 100, 100, 100});
  const SharedImage src = shared_native(bytes_image(3, 2, 1, {200, 200, 200, 50, 60, 70}), "RGB");
  // The 9s are the mask's grey values. They must not be taken for weights, which would then leave
  // both pixels nearly unchanged.
  const SharedImage la = shared_native(bytes_image(2, 2, 1, {9, 0, 9, 255}), "LA");
  EXPECT_EQ(bytes_of(run_paste(dst, paste(src, 0, 0, la, true), "RGB")), (Bytes{100, 100, 100, 50, 60, 70}));
  // Premultiplied: weight 0 adds the bytes modulo 256, weight 255 gives the
  // source.
  const SharedImage rgba_mask = shared_native(bytes_image(4, 2, 1, {0, 0, 0, 0, 0, 0, 0, 255}), "RGBa");
  // At weight 0 the sum is 200 + 100 = 300, stored as 300 - 256 = 44. A straight blend would have
  // kept 100.
  EXPECT_EQ(bytes_of(run_paste(dst, paste(src, 0, 0, rgba_mask, true), "RGB")), (Bytes{44, 44, 44, 50, 60, 70}));
  // The same weights through the general path (no mode argument).
  EXPECT_EQ(bytes_of(run_paste(dst, paste(src, 0, 0, rgba_mask, true), std::nullopt)), (Bytes{44, 44, 44, 50, 60, 70}));
}

TEST(Paste, MixedModes) {
  // RGB into RGBA without a mask: alpha 255 in the region, and the path label.
  const DynamicImage rgba = bytes_image(4, 2, 1, {1, 2, 3, 4, 5, 6, 7, 8});
  const SharedImage rgb = shared_native(bytes_image(3, 1, 1, {10, 20, 30}));
  set_pipeline_telemetry(true);
  // Drops entries left from earlier work, since the test counts on finding exactly one.
  compute_test::take_entries();
  // The executor names its path on the open entry, so one has to be open around the call; in a
  // pipeline the caller opens it.
  push_route_span("Paste");
  auto out = op_effects_paste(rgba, paste(rgb, 1, 0), "RGBA");
  pop_route_span();
  const auto entries = compute_test::take_entries();
  // Switched off before the assertions, so that one that fails cannot leave telemetry on for later
  // tests.
  set_pipeline_telemetry(false);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(bytes_of(*out), (Bytes{1, 2, 3, 4, 10, 20, 30, 255}));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].path, "native-rgb-to-rgba-copy");

  // RGBA into RGB without a mask: the colour bytes, the alpha dropped.
  const DynamicImage rgb_dst = bytes_image(3, 2, 1, {1, 2, 3, 4, 5, 6});
  const SharedImage rgba_src = shared_native(bytes_image(4, 1, 1, {10, 20, 30, 0}));
  // The source pixel has alpha 0 and is copied even so: without a mask its alpha is no weight.
  const DynamicImage dropped = run_paste(rgb_dst, paste(rgba_src, 0, 0), "RGB");
  EXPECT_EQ(dropped.tag(), DynamicTag::ImageRgb8);
  EXPECT_EQ(bytes_of(dropped), (Bytes{10, 20, 30, 4, 5, 6}));
}

TEST(Paste, OutsideTheImageGivesAnUnchangedCopy) {
  for (DynamicTag tag : ALL_TAGS) {
    const DynamicImage dst = patterned(tag, 4, 3, 1);
    const SharedImage src = shared_native(patterned(tag, 2, 2, 2));
    // On a 4 x 3 image these are the nearest offsets at which a 2 x 2 source misses it: right,
    // below, left and above.
    for (const auto& [x, y] : {std::pair{4, 0}, std::pair{0, 3}, std::pair{-2, 0}, std::pair{0, -2}}) {
      const DynamicImage out = run_paste(dst, paste(src, x, y), std::nullopt);
      // Comparing images and not bytes also requires the storage to be unchanged.
      EXPECT_EQ(out, dst);
    }
  }
}

TEST(Paste, PaletteDestinationTakesStoredIndices) {
  image::CoreImage::Indexed ix;
  ix.indices = raster::L8Buffer::from_pixel(2, 1, mavrel::raster::Luma<std::uint8_t>{{7}});
  // Every palette byte is 200, so a source expanded to colours would show 200s. The expected 7s
  // prove that the index itself is pasted.
  ix.palette = Bytes(768, 200);
  ix.cache = std::make_shared<MaterializedCache>();
  const auto src = std::make_shared<const image::CoreImage>(std::move(ix));
  const DynamicImage dst = bytes_image(1, 3, 1, {1, 2, 3});
  EXPECT_EQ(bytes_of(run_paste(dst, paste(src, 1, 0), "P")), (Bytes{1, 7, 7}));
  const SharedImage mask = shared_native(bytes_image(1, 2, 1, {255, 0}), "1");
  EXPECT_EQ(bytes_of(run_paste(dst, paste(src, 1, 0, mask), "P")), (Bytes{1, 7, 3}));
}

// A masked paste into a 16-bit grey image blends whole samples (not single
// bytes at byte positions); a "1" mask copies whole samples.
TEST(Paste, Grey16BlendsWholeSamples) {
  const DynamicImage dst = raster::L16Buffer::from_pixel(6, 1, mavrel::raster::Luma<std::uint16_t>{{1000}});
  const SharedImage src =
      shared_native(DynamicImage(raster::L16Buffer::from_pixel(4, 1, mavrel::raster::Luma<std::uint16_t>{{3000}})), "I;16");
  const SharedImage mask = shared_native(bytes_image(1, 4, 1, {128, 0, 255, 128}));
  // The two modes name different byte orders, yet the raster holds samples as numbers, so both
  // give the same values.
  for (const char* mode : {"I;16", "I;16B"}) {
    const DynamicImage out = run_paste(dst, paste(src, 2, 0, mask), mode);
    ASSERT_EQ(out.tag(), DynamicTag::ImageLuma16);
    const auto& s = out.get_if<raster::L16Buffer>()->samples();
    // (3000 * 128 + 1000 * 127 + 127) / 255 = 2004
    EXPECT_EQ(std::vector<std::uint16_t>(s.begin(), s.end()),
              (std::vector<std::uint16_t>{1000, 1000, 2004, 1000, 3000, 2004}))
        << mode;
  }
  // A bilevel mask is tested against zero. Read as a weight, the 1 would give (3000 + 1000 * 254 +
  // 127) / 255 = 1008 and not 3000.
  const SharedImage bilevel = shared_native(bytes_image(1, 4, 1, {1, 0, 255, 0}), "1");
  const DynamicImage out = run_paste(dst, paste(src, 2, 0, bilevel), "I;16");
  const auto& s = out.get_if<raster::L16Buffer>()->samples();
  EXPECT_EQ(std::vector<std::uint16_t>(s.begin(), s.end()),
            (std::vector<std::uint16_t>{1000, 1000, 3000, 1000, 3000, 1000}));
  // A premultiplied ("RGBa") mask adds the weighted destination: weight 0
  // gives 3000 + 1000, weight 255 the source, weight 128
  // 3000 + (1000 · 127 + 127) / 255 = 3498.
  const SharedImage rgba_weights =
      shared_native(bytes_image(4, 4, 1, {0, 0, 0, 0, 0, 0, 0, 255, 0, 0, 0, 128, 0, 0, 0, 0}), "RGBa");
  // The cap holds for one round of the loop, so each tier up to the one this machine has gets its
  // turn at the same row.
  for (int t = 0; t <= static_cast<int>(support::detected_tier()); ++t) {
    support::ScopedTierCap cap(static_cast<support::SimdTier>(t));
    const DynamicImage pm = run_paste(dst, paste(src, 2, 0, rgba_weights, true), "I;16");
    const auto& v = pm.get_if<raster::L16Buffer>()->samples();
    EXPECT_EQ(std::vector<std::uint16_t>(v.begin(), v.end()),
              (std::vector<std::uint16_t>{1000, 1000, 4000, 3000, 3498, 4000}))
        << support::tier_name(static_cast<support::SimdTier>(t));
  }
  // Without a mask the samples are copied, whatever the source's storage.
  const SharedImage grey8 = shared_native(bytes_image(1, 1, 1, {255}));
  const DynamicImage widened = run_paste(dst, paste(grey8, 0, 0), "I;16");
  // Widening scales to the full range: 255 becomes 65,535, not 255.
  EXPECT_EQ(widened.get_if<raster::L16Buffer>()->samples()[0], 65535);
}

// The image layer never records a mask smaller than the source; an executor
// handed one refuses it instead of reading past the mask.
TEST(Paste, MaskSmallerThanTheRegionIsRefused) {
  const DynamicImage dst = bytes_image(3, 4, 4, Bytes(48, 0));
  const SharedImage src = shared_native(bytes_image(3, 3, 3, Bytes(27, 255)), "RGB");
  const SharedImage mask = shared_native(bytes_image(1, 2, 2, Bytes(4, 255)));
  // The native and the general path must both refuse: the mask is 2 x 2 and the region 3 x 3, so
  // its third row and column do not exist.
  for (const ModeName mode : {ModeName("RGB"), ModeName()}) {
    auto out = op_effects_paste(dst, paste(src, 0, 0, mask), mode);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), "images do not match");
  }
  // 16-bit grey blends whole samples instead of bytes, so its refusal is checked separately.
  const DynamicImage grey16 = zeroed(DynamicTag::ImageLuma16, 4, 4);
  const SharedImage src16 = shared_native(zeroed(DynamicTag::ImageLuma16, 3, 3), "I;16");
  auto out = op_effects_paste(grey16, paste(src16, 0, 0, mask), "I;16");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "images do not match");
}

TEST(Paste, RecordOfAnotherKind) {
  // The executor checks the kind of record itself and returns an error before it looks for paste
  // fields.
  auto out = op_effects_paste(zeroed(DynamicTag::ImageRgb8, 2, 2), ImageOp(ImageOp::Invert{}), "RGB");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "expected Paste op");
}
