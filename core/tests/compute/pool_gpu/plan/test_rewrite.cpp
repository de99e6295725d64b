#include "compute/pool_gpu/plan/rewrite.hpp"

#include <gtest/gtest.h>

#include "compute/pool_cpu/pipeline.hpp"
#include "compute/pool_cpu/pool_cpu_fixtures.hpp"
#include "compute/pool_gpu/gpu_host_fixtures.hpp"
#include "image/image.hpp"

namespace mavrel::compute::pool_gpu {
namespace {

using pool_cpu_test::patterned;
using pool_cpu_test::zeroed;
using raster::DynamicImage;
using raster::DynamicTag;
using K = ImageOpKind;
using O = GpuRewrite::Outcome;

ImageOp transpose(TransposeMethod m) { return ImageOp(ImageOp::Transpose{m}); }

GpuRewrite rewrite(const std::vector<ImageOp>& ops, const DynamicImage& image, ModeName mode = std::nullopt) {
  auto r = rewrite_gpu_batch(ops, image, mode);
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

std::vector<K> kinds(const std::vector<ImageOp>& ops) {
  std::vector<K> k;
  for (const ImageOp& op : ops) k.push_back(op.kind());
  return k;
}

DynamicImage cpu(const std::vector<ImageOp>& ops, const DynamicImage& image, ModeName mode = std::nullopt) {
  return pool_cpu_test::ok_image(pool_cpu::run_cpu_pipeline(ops, image, mode));
}

TEST(GpuRewrite, PointRunsFoldIntoOneTableWithTheCpuBytes) {
  const std::vector<ImageOp> ops = {ImageOp(ImageOp::Invert{}), ImageOp(ImageOp::Posterize{4}),
                                    ImageOp(ImageOp::Invert{})};
  const DynamicImage l = patterned(DynamicTag::ImageLuma8, 64, 64);
  const GpuRewrite r = rewrite(ops, l);
  ASSERT_EQ(r.outcome, O::Batch);
  ASSERT_EQ(kinds(r.ops), std::vector<K>{K::Eval});
  EXPECT_EQ(r.ops[0].get_if<ImageOp::Eval>()->lut->size(), 256u);
  EXPECT_EQ(cpu(r.ops, l), cpu(ops, l));
  // Posterize gives no table where there is alpha: nothing folds on LA.
  const GpuRewrite la = rewrite(ops, patterned(DynamicTag::ImageLumaA8, 8, 8));
  EXPECT_EQ(kinds(la.ops), (std::vector<K>{K::Invert, K::Posterize, K::Invert}));

  // Every layout, runs of every table kind: the folded table is the CPU's.
  const std::vector<ImageOp> run = {ImageOp(ImageOp::Solarize{100}), ImageOp(ImageOp::Invert{}),
                                    ImageOp(ImageOp::InvertChops{}), ImageOp(ImageOp::Posterize{3})};
  for (DynamicTag tag : pool_cpu_test::BYTE_TAGS) {
    const DynamicImage image = patterned(tag, 17, 5, 3);
    const GpuRewrite f = rewrite(run, image);
    EXPECT_EQ(cpu(f.ops, image), cpu(run, image)) << static_cast<int>(tag);
  }
  // A mode other than the storage's own keeps the operations.
  EXPECT_EQ(rewrite(ops, l, "P").ops.size(), 3u);
}

// The table the point programs run for one operation is, band by band, what
// the CPU executor makes of every byte value on each 8-bit layout; a record
// the programs do not carry there has no table.
TEST(GpuRewrite, PointTablesAreTheCpuExecutorsBytes) {
  auto eval_of = [](std::size_t bands, std::uint32_t seed) {
    return ImageOp(ImageOp::Eval{
        std::make_shared<const std::vector<std::uint8_t>>(pool_cpu_test::pattern_bytes(256 * bands, seed))});
  };
  for (std::size_t bands = 1; bands <= 4; ++bands) {
    const bool alpha = bands == 2 || bands == 4;
    std::vector<std::uint8_t> ramp(256 * bands);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::uint8_t>(i / bands);
    const DynamicImage image = pool_cpu_test::bytes_image(bands, 256, 1, ramp);
    struct Case {
      ImageOp op;
      bool table;
    };
    std::vector<Case> cases = {{ImageOp(ImageOp::Invert{}), true},      {ImageOp(ImageOp::InvertChops{}), true},
                               {eval_of(bands, 7), true},               {eval_of(bands == 1 ? 2 : 1, 8), false},
                               {ImageOp(ImageOp::Posterize{0}), false}, {ImageOp(ImageOp::Posterize{9}), false},
                               {ImageOp(ImageOp::Sharpness{1.5}), false}};
    for (std::uint8_t bits = 1; bits <= 8; ++bits) cases.push_back({ImageOp(ImageOp::Posterize{bits}), !alpha});
    for (std::uint8_t t : {0, 1, 100, 128, 254, 255}) cases.push_back({ImageOp(ImageOp::Solarize{t}), !alpha});
    for (const Case& c : cases) {
      const auto table = build_op_lut(c.op, static_cast<std::uint32_t>(bands));
      ASSERT_EQ(table.has_value(), c.table) << static_cast<int>(c.op.kind()) << " bands " << bands;
      if (!table) continue;
      ASSERT_EQ(table->size(), 256 * bands);
      const DynamicImage want = cpu({c.op}, image);
      const std::span<const std::uint8_t> bytes = want.as_bytes();
      ASSERT_EQ(bytes.size(), 256 * bands);
      for (std::size_t v = 0; v < 256; ++v) {
        for (std::size_t b = 0; b < bands; ++b) {
          ASSERT_EQ((*table)[256 * b + v], bytes[v * bands + b])
              << static_cast<int>(c.op.kind()) << " bands " << bands << " value " << v << " band " << b;
        }
      }
    }
  }
}

TEST(GpuRewrite, TransposeRunsComposeAsTheCpuTransposes) {
  const DynamicImage rgb = patterned(DynamicTag::ImageRgb8, 5, 3);
  const GpuRewrite cancel = rewrite({transpose(TransposeMethod::Rotate90), transpose(TransposeMethod::Rotate270)}, rgb);
  EXPECT_EQ(cancel.outcome, O::CopySource);
  EXPECT_TRUE(cancel.native_copy);
  EXPECT_TRUE(cancel.record_zero_dispatches);

  const GpuRewrite one = rewrite({transpose(TransposeMethod::FlipLeftRight), transpose(TransposeMethod::Rotate90)}, rgb);
  ASSERT_EQ(one.ops.size(), 1u);
  EXPECT_EQ(one.ops[0].get_if<ImageOp::Transpose>()->method, TransposeMethod::Transpose);

  // Every pair and a few triples give the CPU's pixels.
  for (int a = 0; a < 7; ++a) {
    for (int b = 0; b < 7; ++b) {
      for (int c = -1; c < 7; c += 3) {
        std::vector<ImageOp> ops = {transpose(static_cast<TransposeMethod>(a)),
                                    transpose(static_cast<TransposeMethod>(b))};
        if (c >= 0) ops.push_back(transpose(static_cast<TransposeMethod>(c)));
        const GpuRewrite r = rewrite(ops, rgb);
        const DynamicImage got = r.outcome == O::CopySource ? rgb.clone() : cpu(r.ops, rgb);
        EXPECT_EQ(got, cpu(ops, rgb)) << a << " " << b << " " << c;
      }
    }
  }
}

TEST(GpuRewrite, IdentitiesBordersAndRotations) {
  const DynamicImage rgb = patterned(DynamicTag::ImageRgb8, 6, 6);
  const GpuRewrite sharp = rewrite({ImageOp(ImageOp::Sharpness{1.0})}, rgb);
  EXPECT_EQ(sharp.outcome, O::CopySource);
  EXPECT_TRUE(sharp.record_zero_dispatches);
  EXPECT_FALSE(sharp.native_copy);
  EXPECT_EQ(rewrite({}, rgb).outcome, O::CopySource);
  EXPECT_FALSE(rewrite({}, rgb).record_zero_dispatches);

  const GpuRewrite borders =
      rewrite({ImageOp(ImageOp::CropBorder{1}), ImageOp(ImageOp::CropBorder{1}), ImageOp(ImageOp::CropBorder{0})}, rgb);
  ASSERT_EQ(borders.ops.size(), 1u);
  EXPECT_EQ(borders.ops[0].get_if<ImageOp::CropBorder>()->border, 2u);
  const GpuRewrite overflow =
      rewrite({ImageOp(ImageOp::CropBorder{4294967295u}), ImageOp(ImageOp::CropBorder{1})}, rgb);
  EXPECT_EQ(overflow.ops.size(), 2u);

  ImageOp::Rotate full;
  full.angle = 360.0;
  EXPECT_EQ(kinds(rewrite({ImageOp(full)}, rgb).ops), std::vector<K>{K::Duplicate});
  ImageOp::Rotate minus90;
  minus90.angle = -90.0;
  const GpuRewrite quarter = rewrite({ImageOp(minus90)}, rgb);
  ASSERT_EQ(kinds(quarter.ops), std::vector<K>{K::Transpose});
  EXPECT_EQ(quarter.ops[0].get_if<ImageOp::Transpose>()->method, TransposeMethod::Rotate270);
  EXPECT_EQ(cpu(quarter.ops, rgb), cpu({ImageOp(minus90)}, rgb));
}

// A nearest turn that is no quarter turn becomes the affine Transform of its
// six coefficients, with the CPU Rotate's bytes; one whose fixed-point walk
// the Transform would not take (no rotation or shear) stays a Rotate.
TEST(GpuRewrite, NearestRotationsBecomeTheirTransform) {
  struct Case {
    double angle;
    bool expand;
    std::optional<std::array<double, 2>> center;
    std::optional<std::array<double, 2>> translate;
    OptionalColor fill;
    bool lowered;
  };
  const std::vector<Case> cases = {
      {30.0, false, std::nullopt, std::nullopt, std::nullopt, true},
      {270.0, false, std::nullopt, std::nullopt, std::nullopt, true},  // not square: no quarter turn
      {90.0, false, std::nullopt, std::nullopt, 0x80C0FF20u, true},
      {326.5, true, std::nullopt, std::nullopt, 0xFF102030u, true},
      {12.5, false, std::array<double, 2>{1.0, 2.0}, std::array<double, 2>{3.0, -1.5}, 0x11223344u, true},
      {0.0, false, std::nullopt, std::array<double, 2>{1.5, -0.5}, std::nullopt, false},
  };
  struct Layout {
    DynamicTag tag;
    ModeName mode;
  };
  const std::vector<Layout> layouts = {
      {DynamicTag::ImageLuma8, std::nullopt}, {DynamicTag::ImageLuma8, "1"},     {DynamicTag::ImageLuma8, "P"},
      {DynamicTag::ImageLumaA8, std::nullopt}, {DynamicTag::ImageLumaA8, "LA"}, {DynamicTag::ImageRgb8, "RGB"},
      {DynamicTag::ImageRgba8, std::nullopt}, {DynamicTag::ImageRgba8, "CMYK"},
  };
  for (const Layout& l : layouts) {
    const DynamicImage image = patterned(l.tag, 7, 4, 3);
    for (const Case& c : cases) {
      ImageOp::Rotate r;
      r.nearest = true;
      r.angle = c.angle;
      r.expand = c.expand;
      r.center = c.center;
      r.translate = c.translate;
      r.fillcolor = c.fill;
      const std::vector<ImageOp> ops = {ImageOp(r)};
      const GpuRewrite out = rewrite(ops, image, l.mode);
      const std::string what = std::to_string(static_cast<int>(l.tag)) + " " + std::string(l.mode.value_or("-")) +
                               " " + std::to_string(c.angle);
      EXPECT_EQ(kinds(out.ops), std::vector<K>{c.lowered ? K::Transform : K::Rotate}) << what;
      EXPECT_EQ(cpu(out.ops, image, l.mode), cpu(ops, image, l.mode)) << what;
    }
  }
}

TEST(GpuRewrite, ResizeFamilyKeepsTheCpuBytes) {
  using F = ResampleFilter;
  // Same-size resizes and contains of translucent images are copies, as on
  // the CPU; lowered Contain, Cover and Scale are the CPU's resizes.
  for (DynamicTag tag : pool_cpu_test::BYTE_TAGS) {
    const DynamicImage image = patterned(tag, 20, 10, 7);
    const std::vector<std::vector<ImageOp>> batches = {
        {ImageOp(ImageOp::Resize{F::Bicubic, 20, 10})},
        {ImageOp(ImageOp::Contain{F::Lanczos, 20, 10})},
        {ImageOp(ImageOp::Contain{F::Bilinear, 11, 7})},
        {ImageOp(ImageOp::Cover{F::Bilinear, 9, 9})},
        {ImageOp(ImageOp::Scale{F::Hamming, 0.5})},
    };
    for (const auto& ops : batches) {
      const GpuRewrite r = rewrite(ops, image);
      EXPECT_EQ(cpu(r.ops, image), cpu(ops, image)) << static_cast<int>(tag) << " " << ops[0].name();
    }
    EXPECT_EQ(kinds(rewrite(batches[0], image).ops), std::vector<K>{K::Duplicate});
  }
  // A thumbnail that the CPU pre-reduces stays a Thumbnail; one that it
  // resamples directly is that Resize.
  for (auto [w, h] : {std::pair{200u, 100u}, std::pair{120u, 30u}, std::pair{64u, 64u}}) {
    const DynamicImage rgb = patterned(DynamicTag::ImageRgb8, w, h, w);
    const std::vector<ImageOp> ops = {ImageOp(ImageOp::Thumbnail{F::Bicubic, 30, 30})};
    const GpuRewrite r = rewrite(ops, rgb);
    EXPECT_EQ(cpu(r.ops, rgb), cpu(ops, rgb)) << w << "x" << h;
    if (w >= 120) {
      EXPECT_EQ(kinds(r.ops), std::vector<K>{K::Thumbnail}) << w;
    }
  }
}

TEST(GpuRewrite, UniformBlurBecomesOneCopyUpToAMebipixel) {
  const std::vector<ImageOp> blur = {ImageOp(ImageOp::GaussianBlur{2.0f})};
  const DynamicImage flat = zeroed(DynamicTag::ImageRgb8, 1024, 1024);
  EXPECT_EQ(kinds(rewrite(blur, flat).ops), std::vector<K>{K::Duplicate});
  EXPECT_EQ(kinds(rewrite(blur, zeroed(DynamicTag::ImageRgb8, 1025, 1024)).ops), std::vector<K>{K::GaussianBlur});
  EXPECT_EQ(kinds(rewrite(blur, patterned(DynamicTag::ImageRgb8, 16, 16)).ops), std::vector<K>{K::GaussianBlur});
}

TEST(GpuRewrite, ModeChangesCutTheBatch) {
  const DynamicImage rgb = patterned(DynamicTag::ImageRgb8, 4, 4);
  const GpuRewrite r = rewrite({ImageOp(ImageOp::Grayscale{}), ImageOp(ImageOp::Invert{})}, rgb);
  ASSERT_EQ(r.outcome, O::Split);
  EXPECT_EQ(kinds(r.ops), std::vector<K>{K::Grayscale});
  EXPECT_EQ(kinds(r.rest), std::vector<K>{K::Invert});
  const DynamicImage grey = cpu(r.ops, rgb);
  EXPECT_EQ(split_mode_after(r.ops.back(), std::nullopt, grey), std::optional<std::string>("L"));
  // The last operation may change the mode without a cut.
  EXPECT_EQ(rewrite({ImageOp(ImageOp::Invert{}), ImageOp(ImageOp::Grayscale{})}, rgb).outcome, O::Batch);
  // Every resize of an "F" chain runs alone.
  const DynamicImage f = gpu_host_test::float_image(4, 4, std::vector<float>(16, 1.0f));
  const GpuRewrite chain = rewrite({ImageOp(ImageOp::Resize{ResampleFilter::Bilinear, 3, 3}),
                                    ImageOp(ImageOp::Resize{ResampleFilter::Bilinear, 2, 2})},
                                   f, "F");
  EXPECT_EQ(chain.outcome, O::Split);
  EXPECT_EQ(chain.ops.size(), 1u);
  // Past the cut nothing is lowered against the source's storage: on RGBA a
  // thumbnail would resample directly, after a conversion to RGB the CPU
  // pre-reduces, and the part after the cut is rewritten by itself.
  const DynamicImage rgba = patterned(DynamicTag::ImageRgba8, 33, 3);
  ImageOp::Convert to_rgb;
  to_rgb.target = image::ImageMode::RGB;
  const std::vector<ImageOp> thumb{ImageOp(to_rgb), ImageOp(ImageOp::Thumbnail{ResampleFilter::Hamming, 3, 3})};
  const GpuRewrite converted = rewrite(thumb, rgba);
  ASSERT_EQ(converted.outcome, O::Split);
  EXPECT_EQ(kinds(converted.rest), std::vector<K>{K::Thumbnail});
  const DynamicImage rgb_part = cpu(converted.ops, rgba);
  EXPECT_EQ(cpu(converted.rest, rgb_part, "RGB"), cpu(thumb, rgba));
}

TEST(GpuRewrite, CutsComeFirstOnTheOperationsAsGiven) {
  using image::CoreImage;
  const DynamicImage l = patterned(DynamicTag::ImageLuma8, 4, 3);
  // A Merge, a 3D table to another mode and a composite change the mode the
  // operations after them read.
  auto band = CoreImage::create("L", 4, 3, 9);
  ASSERT_TRUE(band.has_value());
  ImageOp::Merge merge;
  merge.target = image::ImageMode::LA;
  merge.mode = "LA";
  merge.bands = std::make_shared<const std::vector<CoreImage>>(std::vector<CoreImage>{*band, *band});
  const GpuRewrite merged = rewrite({ImageOp(merge), transpose(TransposeMethod::FlipTopBottom)}, l, "L");
  ASSERT_EQ(merged.outcome, O::Split);
  EXPECT_EQ(kinds(merged.ops), std::vector<K>{K::Merge});
  EXPECT_EQ(split_mode_after(merged.ops.back(), "L", l), std::optional<std::string>("LA"));
  ImageOp::Color3DLut lut;
  lut.size = {2, 2, 2};
  lut.channels = 4;
  lut.source_mode = image::PixelMode::RGBA;
  lut.target_mode = image::PixelMode::CMYK;
  lut.table = std::make_shared<const std::vector<double>>(32, 0.5);
  const DynamicImage rgba = patterned(DynamicTag::ImageRgba8, 4, 3);
  EXPECT_EQ(rewrite({ImageOp(lut), ImageOp(ImageOp::BoxBlur{2})}, rgba, "RGBA").outcome, O::Split);
  lut.target_mode = image::PixelMode::RGBA;
  EXPECT_EQ(rewrite({ImageOp(lut), ImageOp(ImageOp::BoxBlur{2})}, rgba, "RGBA").outcome, O::Batch);

  // The parts are the caller's records: a Contain before the cut is not
  // lowered there, and the point tables after a conversion fold (if at all)
  // over the converted bands.
  const std::vector<ImageOp> contain = {ImageOp(ImageOp::Contain{ResampleFilter::Bicubic, 8, 4}),
                                        ImageOp(ImageOp::Grayscale{}),
                                        ImageOp(ImageOp::Resize{ResampleFilter::Bicubic, 4, 4})};
  const GpuRewrite parts = rewrite(contain, patterned(DynamicTag::ImageLuma8, 2, 1), "1");
  ASSERT_EQ(parts.outcome, O::Split);
  EXPECT_EQ(kinds(parts.ops), (std::vector<K>{K::Contain, K::Grayscale}));
  EXPECT_EQ(kinds(parts.rest), std::vector<K>{K::Resize});
  ImageOp::Convert to_rgb;
  to_rgb.target = image::ImageMode::RGB;
  const GpuRewrite points = rewrite({ImageOp(to_rgb), ImageOp(ImageOp::Posterize{6}), ImageOp(ImageOp::Solarize{128})}, l);
  ASSERT_EQ(points.outcome, O::Split);
  EXPECT_EQ(kinds(points.rest), (std::vector<K>{K::Posterize, K::Solarize}));

  // A spread draws before an operand whose pixels are still to be computed
  // is read: the batch is cut in front of that operand's operation.
  auto base = CoreImage::create("L", 4, 3, 7);
  ASSERT_TRUE(base.has_value());
  const auto lazy = std::make_shared<const CoreImage>(base->apply_op(ImageOp(ImageOp::EffectSpread{2})));
  const std::vector<ImageOp> spread_add = {ImageOp(ImageOp::EffectSpread{3}), ImageOp(ImageOp::Add{1.0, 0.0, lazy})};
  const GpuRewrite drawn = rewrite(spread_add, l, "L");
  ASSERT_EQ(drawn.outcome, O::Split);
  EXPECT_EQ(kinds(drawn.ops), std::vector<K>{K::EffectSpread});
  EXPECT_EQ(kinds(drawn.rest), std::vector<K>{K::Add});
  // A computed operand, or a spread that draws nothing before an operand
  // that draws nothing either, keeps one batch.
  const auto computed = std::make_shared<const CoreImage>(*base);
  EXPECT_EQ(rewrite({ImageOp(ImageOp::EffectSpread{3}), ImageOp(ImageOp::Add{1.0, 0.0, computed})}, l, "L").outcome,
            O::Batch);
  const auto inverted = std::make_shared<const CoreImage>(base->apply_op(ImageOp(ImageOp::Invert{})));
  EXPECT_EQ(rewrite({ImageOp(ImageOp::EffectSpread{0}), ImageOp(ImageOp::Add{1.0, 0.0, inverted})}, l, "L").outcome,
            O::Batch);
  // An operand that draws when it is computed begins a batch of its own,
  // whatever comes before it: the driver reads it first, as the CPU does.
  const GpuRewrite own = rewrite({ImageOp(ImageOp::Invert{}), ImageOp(ImageOp::Add{1.0, 0.0, lazy})}, l, "L");
  ASSERT_EQ(own.outcome, O::Split);
  EXPECT_EQ(kinds(own.ops), std::vector<K>{K::Invert});
  EXPECT_EQ(kinds(own.rest), std::vector<K>{K::Add});
  EXPECT_EQ(rewrite({ImageOp(ImageOp::Add{1.0, 0.0, lazy}), ImageOp(ImageOp::Invert{})}, l, "L").outcome, O::Batch);
}

TEST(GpuRewrite, BilevelResizesAndUniformIBlursStayForTheCpuRule) {
  // The CPU's resize of a "1" image makes every sample 0 or 255, also at the
  // same size; its blur of a uniform "I" image past 4,096 pixels moves large
  // values.
  const DynamicImage grey = patterned(DynamicTag::ImageLuma8, 3, 1);
  EXPECT_EQ(kinds(rewrite({ImageOp(ImageOp::Resize{ResampleFilter::Bilinear, 3, 1})}, grey, "1").ops),
            std::vector<K>{K::Resize});
  const std::vector<ImageOp> blur = {ImageOp(ImageOp::BoxBlur{1})};
  EXPECT_EQ(kinds(rewrite(blur, zeroed(DynamicTag::ImageRgba8, 70, 70), "I").ops), std::vector<K>{K::BoxBlur});
  EXPECT_EQ(kinds(rewrite(blur, zeroed(DynamicTag::ImageRgba8, 64, 64), "I").ops), std::vector<K>{K::Duplicate});
}

TEST(GpuRewrite, AutocontrastTableIsTheHosts) {
  const DynamicImage l = patterned(DynamicTag::ImageLuma8, 9, 9);
  const std::vector<ImageOp> ops = {ImageOp(ImageOp::Autocontrast{2.0, nullptr})};
  const GpuRewrite r = rewrite(ops, l);
  ASSERT_EQ(kinds(r.ops), std::vector<K>{K::Eval});
  EXPECT_TRUE(r.host_autocontrast);
  EXPECT_EQ(cpu(r.ops, l), cpu(ops, l));
  EXPECT_EQ(kinds(rewrite(ops, patterned(DynamicTag::ImageLumaA8, 9, 9)).ops), std::vector<K>{K::Autocontrast});
}

}  // namespace
}  // namespace mavrel::compute::pool_gpu
