// The GPU back end through the back-end table: its support answers, the
// preflight's reasons, and the rule over everything: the CPU's mode, size
// and bytes, or the CPU's own result with the reason recorded.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <thread>

#include "../pool_cpu/pool_cpu_fixtures.hpp"
#include "../telemetry_entries.hpp"
#include "compute/dispatch/backend.hpp"
#include "compute/effect_rng.hpp"
#include "compute/pool_cpu/pipeline.hpp"
#include "compute/pool_gpu/run/driver.hpp"
#include "compute/pool_gpu/run/preflight.hpp"
#include "compute/pool_gpu/runtime/coverage.hpp"
#include "compute/pool_gpu/runtime/pools.hpp"
#include "compute/telemetry.hpp"
#include "gpu_host_fixtures.hpp"
#include "gpu_test_support.hpp"

namespace mavrel::compute::pool_gpu {
namespace {

using mavrel_gpu_test::LogCapture;
using pool_cpu_test::patterned;
using pool_cpu_test::shared_native;
using pool_cpu_test::zeroed;
using raster::DynamicImage;
using raster::DynamicTag;
using F = ResampleFilter;

// Builds the table anew on each call and takes the Gpu entry by dereferencing the lookup, so the
// table must hold such an entry. The tests go through this reference rather than the driver's own
// functions, which keeps the routing of the back-end table under test as well.
const ComputeBackend& gpu() { return *find_backend(build_backend_table(), BackendKind::Gpu); }

// Gives each test a clean start: a GPU context must exist, telemetry is on, and nothing recorded
// earlier is left over. The tests read the reason, the dispatch count, the resources and the
// entries through take functions that empty what they return, so the order of reading matters
// within a test.
class GpuPoolTest : public ::testing::Test {
 protected:
  // A failed ASSERT here returns before telemetry is switched on, and gtest then skips the test
  // body but still runs TearDown.
  void SetUp() override {
    ASSERT_NE(mavrel_gpu_test::test_context(), nullptr);
    set_pipeline_telemetry(true);
    clear();
  }
  // Drains the records before switching telemetry off, so the next test cannot read figures of
  // this one.
  void TearDown() override {
    clear();
    set_pipeline_telemetry(false);
  }
  // Takes and drops the four kinds of record the tests look at. Tests call it between cases too,
  // because a reason or count left by one batch would otherwise be read as the next one's.
  static void clear() {
    (void)take_fallback_reason();
    (void)take_resource_record();
    (void)take_dispatch_count();
    (void)compute_test::take_entries();
  }
  // Reads the recorded reason and removes it: a second call without a new batch gives nullopt. A
  // test that needs the text twice must keep the result in a variable, as
  // LongShaderLoopsRunOnTheCpu does.
  static std::optional<std::string> reason() {
    auto r = take_fallback_reason();
    return r ? std::optional<std::string>(r->text) : std::nullopt;
  }
};

// Runs the batch through both GPU entry points and on the CPU alone:
// mode-less results must agree in storage, size and bytes.
void expect_cpu_bytes(const std::vector<ImageOp>& ops, const DynamicImage& image, ModeName mode,
                      const std::string& what) {
  // The CPU result is computed once and serves both GPU runs. The three runs draw from the shared
  // effect generator one after the other, so a batch whose pixels depend on that generator cannot
  // be compared here; ARefusedSpreadDrawsTheGeneratorOnce reseeds before each run for that reason.
  auto want = pool_cpu::run_cpu_pipeline(ops, image, mode);
  // The two entry points differ on faults: execute falls back to the CPU's pixels, while
  // execute_variant, the locked route, keeps the error, as AFaultRetiresTheBackEnd checks.
  for (bool variant : {false, true}) {
    auto got = variant ? gpu().execute_variant(ops, image, mode) : gpu().execute(ops, image, mode);
    // Both sides must succeed or both must fail. The ASSERT leaves this helper only, so the
    // calling test goes on with its next batch.
    ASSERT_EQ(got.has_value(), want.has_value()) << what << (got ? "" : got.error().text());
    if (!got) {
      // A batch that the CPU rejects is a valid case: it passes when the GPU route rejects it with
      // exactly the same text, and there is no image left to compare.
      EXPECT_EQ(got.error().text(), want.error().text()) << what;
      continue;
    }
    // Storage and size are compared ahead of the whole image, so that a failure tells a wrong
    // shape from wrong bytes.
    EXPECT_EQ(got->tag(), want->tag()) << what;
    EXPECT_EQ(got->width(), want->width()) << what;
    EXPECT_EQ(got->height(), want->height()) << what;
    EXPECT_TRUE(*got == *want) << what << (variant ? " (locked)" : " (automatic)");
  }
}

// Checks the two support questions against each other: supports_op, which sees the operation
// alone, and supports, which also gets an image and a mode.
TEST_F(GpuPoolTest, SupportAnswers) {
  // A Transform is answered by its program even when its parameters fail;
  // an Invert with a registered program is taken.
  std::vector<double> huge(8, 1e300);
  const ImageOp transform =
      gpu_host_test::transform_op(TransformMethod::Affine, F::Nearest, 4, 4, std::move(huge));
  EXPECT_EQ(gpu().supports_op(transform), true);
  EXPECT_EQ(gpu().supports_op(ImageOp(ImageOp::Invert{})), true);
  EXPECT_EQ(gpu().supports_op(ImageOp(ImageOp::BoxBlur{100000})), false);
  // Elsewhere in these tests "I" goes with four-byte RGBA storage. Pairing it with an L image
  // shows that for these three operations the answer follows the operation and not the image or
  // mode.
  const DynamicImage l = zeroed(DynamicTag::ImageLuma8, 2, 2);
  for (const ImageOp& op : {transform, ImageOp(ImageOp::Invert{}), ImageOp(ImageOp::BoxBlur{100000})}) {
    // The two defaults differ on purpose: if neither call gave an answer, false would meet true
    // and the check would fail, so two missing answers do not count as agreement.
    EXPECT_EQ(gpu().supports(op, l, "I").value_or(false), gpu().supports_op(op).value_or(true));
  }
}

// Walks one batch for each refusal and checks three things: the exact reason, the log line where
// one is given, and that the caller still gets the CPU's pixels.
TEST_F(GpuPoolTest, PreflightReasons) {
  const DynamicImage l = patterned(DynamicTag::ImageLuma8, 64, 64);
  // At 64×64 this image is as small as the L image, yet the LA row below expects the reason about
  // primary dimensions. That text therefore stands for more than a plain limit on size.
  const DynamicImage la = patterned(DynamicTag::ImageLumaA8, 64, 64);
  const DynamicImage rgb = patterned(DynamicTag::ImageRgb8, 40, 20);
  const DynamicImage tall = patterned(DynamicTag::ImageLuma8, 10, 1001);
  const std::vector<ImageOp> ipi = {ImageOp(ImageOp::Invert{}), ImageOp(ImageOp::Posterize{4}),
                                    ImageOp(ImageOp::Invert{})};
  const struct {
    const char* name;
    // A reference, not a copy. Most rows bind the images declared above; the 16-bit row binds a
    // temporary, which lives as long as the array because brace initialisation of an aggregate
    // extends its lifetime. Giving this struct a constructor would end that and leave the row
    // dangling.
    const DynamicImage& image;
    ModeName mode;
    std::vector<ImageOp> ops;
    std::string reason;
    // Empty when the row makes no claim about the log; the loop then checks only the reason and
    // the bytes.
    std::string log_line;
  } cases[] = {
      {"LA Posterize", la, std::nullopt, ipi, "unsafe primary image dimensions",
       "[GPU] dispatch preflight routed batch to CPU: unsafe primary image dimensions"},
      {"Contrast after Invert", rgb, std::nullopt,
       {ImageOp(ImageOp::Invert{}), ImageOp(ImageOp::Contrast{0.5})},
       "Contrast midpoint requires the current host image", ""},
      {"Invert under P", l, "P", {ImageOp(ImageOp::Invert{})}, "GPU logical-mode operation contract is not proven",
       "[GPU] dispatch preflight routed batch to exact host semantic control: logical layout"},
      {"boxed bilinear", tall, std::nullopt,
       {ImageOp(ImageOp::ResizeBoxed{F::Bilinear, 5, 500, {0.0, 0.0, 10.0, 1001.0}})},
       "exact host semantic control: ResizeBoxed requires Mavrel vertical-first pass order", ""},
      {"palette index", l, "L", {ImageOp(ImageOp::PutPixel{1, 0, 0, 5})}, "palette index requires P logical mode", ""},
      {"16-bit storage", zeroed(DynamicTag::ImageRgb16, 4, 4), std::nullopt, {ImageOp(ImageOp::Invert{})},
       "unsupported native pixel layout",
       "[GPU] dispatch preflight routed batch to CPU: unsupported native pixel layout"},
  };
  for (const auto& c : cases) {
    // A new capture for each row, so that lines of earlier rows do not enter the count.
    LogCapture log;
    // A refusal is not an error: the call must succeed with the CPU's image, and the refusal shows
    // only in the recorded reason and the log.
    auto got = gpu().execute(c.ops, c.image, c.mode);
    ASSERT_TRUE(got) << c.name << got.error().text();
    EXPECT_EQ(reason(), c.reason) << c.name;
    if (!c.log_line.empty()) {
      // Must come before expect_cpu_bytes, which runs the same batch again through both entry
      // points while this capture is still alive and could log the line again.
      EXPECT_EQ(log.starting_with(c.log_line).size(), 1u) << c.name;
    }
    expect_cpu_bytes(c.ops, c.image, c.mode, c.name);
    // Drops the reasons that expect_cpu_bytes left behind, so the next row reads its own.
    clear();
  }
}

// Pins the bound from both sides. 4096×4096 is 16,777,216 pixels and must not be refused for its
// dimensions; one more column makes 16,781,312 and must be.
TEST_F(GpuPoolTest, PrimaryDimensionLimit) {
  const std::vector<ImageOp> ops = {ImageOp(ImageOp::Invert{})};
  ASSERT_TRUE(gpu().execute(ops, zeroed(DynamicTag::ImageLuma8, 4097, 4096), std::nullopt));
  EXPECT_EQ(reason(), "unsafe primary image dimensions");
  clear();
  ASSERT_TRUE(gpu().execute(ops, zeroed(DynamicTag::ImageLuma8, 4096, 4096), std::nullopt));
  // Claims only that this one reason is absent. Another bound may still send an image of this size
  // to the CPU without failing the test.
  EXPECT_NE(reason(), "unsafe primary image dimensions");
}

// Covers batches that leave the image as it was. They must give the input's pixels with no
// dispatch at all, but still record what was done and keep side effects such as the generator's
// draws.
TEST_F(GpuPoolTest, HostCopiesRecordNoDispatches) {
  const DynamicImage rgb = patterned(DynamicTag::ImageRgb8, 10, 10);
  // A turn by 90 degrees followed by one by 270 makes a full circle, so the pair equals a copy of
  // the input.
  const std::vector<ImageOp> turns = {ImageOp(ImageOp::Transpose{TransposeMethod::Rotate90}),
                                      ImageOp(ImageOp::Transpose{TransposeMethod::Rotate270})};
  auto got = gpu().execute(turns, rgb, std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == rgb);
  EXPECT_EQ(take_dispatch_count(), 0u);
  // The two turns leave a single entry under one name, which shows they were folded together
  // before any work was planned. No fallback reason may be recorded either, as nothing was
  // refused.
  EXPECT_EQ(compute_test::take_entries(), (std::vector<compute_test::Entry>{{"Transpose", "native-copy", 0, 0}}));
  EXPECT_EQ(reason(), std::nullopt);

  // A factor of 1.0 leaves the sharpness as it is, so no dispatch is expected. The pixels of such
  // a step are compared in DifferentialAgainstTheCpu, where it opens a chain.
  const std::vector<ImageOp> sharp = {ImageOp(ImageOp::Sharpness{1.0})};
  ASSERT_TRUE(gpu().execute(sharp, rgb, std::nullopt));
  EXPECT_EQ(take_dispatch_count(), 0u);

  // A spread by one advances the shared generator by two draws a pixel.
  std::uint32_t before = 0;
  {
    // The inner braces release the generator before execute runs. The batch needs the same
    // generator for its draws and could not get it while this test held the lock.
    auto lock = lock_effect_rng();
    ASSERT_TRUE(lock);
    before = lock->state();
  }
  const std::vector<ImageOp> spread = {ImageOp(ImageOp::EffectSpread{1})};
  got = gpu().execute(spread, rgb, std::nullopt);
  ASSERT_TRUE(got);
  // The image comes back unchanged although the generator moves: the draws are a side effect that
  // later random operations rely on, so the shortcut may not skip them.
  EXPECT_TRUE(*got == rgb);
  EXPECT_EQ(take_dispatch_count(), 0u);
  EXPECT_EQ(compute_test::take_entries(),
            (std::vector<compute_test::Entry>{{"EffectSpread", "native-identity", 0, 0}}));
  std::uint32_t expected = before;
  // 10×10 pixels at two draws each make 200 steps. Stepping a local copy by hand gives the state
  // that the shared generator must have reached.
  for (int i = 0; i < 200; ++i) expected = effect_rng_next(expected);
  auto lock = lock_effect_rng();
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->state(), expected);
}

// Checks that point, geometry, compositing and alpha operations on RGB each take exactly one
// dispatch with no fallback. The dispatch count is what tells these runs from CPU runs, since the
// bytes are equal by design.
TEST_F(GpuPoolTest, NativeRoutesRunOneDispatch) {
  // Multiply then Screen with one operand of 128: one fused dispatch, 160.
  const DynamicImage l = pool_cpu_test::bytes_image(1, 4, 1, {128, 128, 128, 128});
  // The same operand object goes into both operations. Multiply gives 128·128/255 = 64 in whole
  // numbers; Screen then gives 255 − (255 − 64)·(255 − 128)/255 = 255 − 95 = 160.
  const auto operand = shared_native(l.clone());
  const std::vector<ImageOp> pair = {ImageOp(ImageOp::Multiply{operand}), ImageOp(ImageOp::Screen{operand})};
  auto got = gpu().execute(pair, l, std::nullopt);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(pool_cpu_test::bytes_of(*got), (std::vector<std::uint8_t>{160, 160, 160, 160}));
  // One dispatch for two operations is the evidence of the fusion; run apart, they could give the
  // same 160.
  EXPECT_EQ(take_dispatch_count(), 1u);
  EXPECT_EQ(reason(), std::nullopt);
  clear();
  // A Flip of an RGB image and a Crop of one run natively too.
  const DynamicImage rgb = patterned(DynamicTag::ImageRgb8, 33, 9);
  // 33 RGB pixels make a row of 99 bytes, which is 24 four-byte words and 3 bytes over. Packed
  // rows therefore start in the middle of words, a case that a width divisible by four would hide.
  const auto rgb_operand = shared_native(patterned(DynamicTag::ImageRgb8, 33, 9, 5));
  const auto l_mask = shared_native(patterned(DynamicTag::ImageLuma8, 33, 9, 6));
  for (const ImageOp& op :
       {ImageOp(ImageOp::Flip{}), ImageOp(ImageOp::Crop{1, 2, 30, 9}), ImageOp(ImageOp::Mirror{}),
        ImageOp(ImageOp::Transpose{TransposeMethod::Transverse}), ImageOp(ImageOp::Invert{}),
        ImageOp(ImageOp::CompositeModule{false, rgb_operand, l_mask}),
        ImageOp(ImageOp::PutAlpha{9, image::PixelMode::RGB})}) {
    // Each operation runs as a batch of its own, so the count of one belongs to it alone and
    // cannot come from folding with a neighbour.
    const std::vector<ImageOp> ops = {op};
    got = gpu().execute(ops, rgb, std::nullopt);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(*got == pool_cpu_test::ok_image(pool_cpu::run_cpu_pipeline(ops, rgb, std::nullopt))) << op.name();
    EXPECT_EQ(take_dispatch_count(), 1u) << op.name();
    EXPECT_EQ(reason(), std::nullopt) << op.name();
    // Also drops the resource record and entries, which this loop does not read.
    clear();
  }
}

// The differential table: operation kinds over the modes the logical-layout
// table admits, sizes 1×1, 5×3, 64×64 and 1001×7, and folded, split and
// chained batches. Whatever road each takes, the bytes are the CPU's.
TEST_F(GpuPoolTest, DifferentialAgainstTheCpu) {
  // 1, 5 and 1001 are not multiples of four, so rows and images end in partly filled words, while
  // 64 is the aligned case. The odd sizes also make the halved and doubled targets below round.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1, 1}, {5, 3}, {64, 64}, {1001, 7}};
  for (auto [w, h] : sizes) {
    const DynamicImage second_l = patterned(DynamicTag::ImageLuma8, w, h, 99);
    const DynamicImage mask_l = patterned(DynamicTag::ImageLuma8, w, h, 98);
    for (DynamicTag tag : pool_cpu_test::BYTE_TAGS) {
      const DynamicImage image = patterned(tag, w, h, w + h);
      // The operand follows the tag of the image, so the two-image operations meet matching
      // storage. One Paste below uses an RGB operand for every tag instead, which covers the case
      // where the storages differ.
      const auto operand = shared_native(patterned(tag, w, h, 7));
      const auto mask = shared_native(mask_l.clone());
      // Rebuilt for each size and tag because targets and operands depend on them. The divisions
      // round up so that no target becomes zero: for 1×1, (1 + 1)/2 and (1 + 2)/3 are both 1.
      // Random operations are left to tests that control the generator; the spread here has
      // distance 0.
      const std::vector<std::vector<ImageOp>> batches = {
          {ImageOp(ImageOp::Invert{})},
          {ImageOp(ImageOp::Posterize{3})},
          {ImageOp(ImageOp::Solarize{128})},
          {ImageOp(ImageOp::Invert{}), ImageOp(ImageOp::Posterize{4}), ImageOp(ImageOp::Invert{})},
          {ImageOp(ImageOp::Brightness{1.5})},
          {ImageOp(ImageOp::Contrast{0.5})},
          {ImageOp(ImageOp::Contrast{1.1})},
          {ImageOp(ImageOp::ColorSaturation{0.5})},
          {ImageOp(ImageOp::Sharpness{2.0})},
          {ImageOp(ImageOp::Flip{})},
          {ImageOp(ImageOp::Mirror{})},
          {ImageOp(ImageOp::Transpose{TransposeMethod::Rotate90})},
          {ImageOp(ImageOp::Transpose{TransposeMethod::FlipLeftRight}),
           ImageOp(ImageOp::Transpose{TransposeMethod::Rotate90})},
          {ImageOp(ImageOp::Crop{0, 0, (w + 1) / 2, (h + 1) / 2})},
          {ImageOp(ImageOp::Resize{F::Bilinear, w * 2, h})},
          {ImageOp(ImageOp::Resize{F::Lanczos, (w + 1) / 2, (h + 2) / 3})},
          {ImageOp(ImageOp::Resize{F::Bicubic, w, h})},
          {ImageOp(ImageOp::Thumbnail{F::Bicubic, 30, 30})},
          {ImageOp(ImageOp::GaussianBlur{2.0f})},
          {ImageOp(ImageOp::BoxBlur{1})},
          {ImageOp(ImageOp::MedianFilter{3})},
          {ImageOp(ImageOp::Grayscale{}), ImageOp(ImageOp::Invert{})},
          {ImageOp(ImageOp::Convert{image::ImageMode::L, DitherCode::NotApplicable, nullptr}),
           ImageOp(ImageOp::Invert{})},
          {ImageOp(ImageOp::Multiply{operand}), ImageOp(ImageOp::Screen{operand})},
          {ImageOp(ImageOp::Add{1.5, 10.0, operand})},
          {ImageOp(ImageOp::Paste{false, 1, 0, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h), mask,
                                  operand})},
          {ImageOp(ImageOp::EffectSpread{0})},
          {ImageOp(ImageOp::Expand{2, 0x11223344u})},
          {ImageOp(ImageOp::Sharpness{1.0}), ImageOp(ImageOp::Flip{}), ImageOp(ImageOp::Invert{})},
          {ImageOp(ImageOp::Paste{false, 0, 0, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h), nullptr,
                                  operand})},
          {ImageOp(ImageOp::Paste{false, 0, 0, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h), nullptr,
                                  shared_native(patterned(DynamicTag::ImageRgb8, w, h, 3))})},
          {ImageOp(ImageOp::CompositeModule{false, operand, mask})},
          {ImageOp(ImageOp::PutAlpha{77, tag == DynamicTag::ImageRgb8 ? image::PixelMode::RGB
                                                                     : image::PixelMode::RGBA})},
          {ImageOp(ImageOp::PutAlphaData{tag == DynamicTag::ImageRgb8 ? image::PixelMode::RGB : image::PixelMode::RGBA,
                                         std::make_shared<const DynamicImage>(second_l.clone())})},
          {ImageOp(ImageOp::Pad{F::Nearest, std::nullopt, w, h + 2, {0.5, 0.5}})},
      };
      for (const auto& ops : batches) {
        // The label names the first operation only. Chains that start alike, such as the lone
        // Invert and Invert, Posterize, Invert, share a label, so look at the list itself when one
        // of them fails.
        expect_cpu_bytes(ops, image, std::nullopt,
                         std::string(ops[0].name()) + " tag " + std::to_string(static_cast<int>(tag)) + " " +
                             std::to_string(w) + "x" + std::to_string(h));
        // No reason or count is checked in this table: a batch may run on either side, and only
        // the bytes matter. The records are dropped so they do not pile up or reach another check.
        clear();
      }
    }
    // Logical modes on their storages.
    const struct {
      // Pairs a storage with the mode laid over it. The same RGBA bytes appear under four modes,
      // so a route that looked at the storage alone and ignored the mode would show up as a
      // difference from the CPU.
      DynamicTag tag;
      const char* mode;
    } logical[] = {{DynamicTag::ImageLuma8, "1"}, {DynamicTag::ImageLuma8, "P"}, {DynamicTag::ImageRgb8, "HSV"},
                   {DynamicTag::ImageRgb8, "YCbCr"}, {DynamicTag::ImageRgba8, "CMYK"},
                   {DynamicTag::ImageRgba8, "RGBX"}, {DynamicTag::ImageRgba8, "RGBa"}, {DynamicTag::ImageRgba8, "I"},
                   {DynamicTag::ImageLumaA8, "PA"}};
    // The HSV Pad of a same-width canvas runs natively.
    {
      // The width is fixed at 8 to match the canvas, while the height still follows the table, so
      // the image keeps its scale and only three rows are added. Only the bytes are checked here,
      // not the road taken.
      const DynamicImage hsv = patterned(DynamicTag::ImageRgb8, 8, h, 4);
      expect_cpu_bytes({ImageOp(ImageOp::Pad{F::Nearest, std::nullopt, 8, h + 3, {0.5, 0.5}})}, hsv, "HSV", "HSV Pad");
      clear();
    }
    for (const auto& m : logical) {
      // The mode goes to the CPU and the GPU alike, and the pixels are an arbitrary pattern in the
      // storage of the row.
      const DynamicImage image = patterned(m.tag, w, h, 5);
      const std::vector<std::vector<ImageOp>> batches = {
          {ImageOp(ImageOp::Transpose{TransposeMethod::Rotate180})},
          {ImageOp(ImageOp::Resize{F::Nearest, w + 3, h + 1})},
          {ImageOp(ImageOp::Invert{})},
          {ImageOp(ImageOp::Flip{})},
      };
      for (const auto& ops : batches) {
        expect_cpu_bytes(ops, image, m.mode, std::string(ops[0].name()) + " " + m.mode);
        clear();
      }
    }
  }
}

// Equal bytes cannot show which road a batch took, so this test pins the road itself through
// program names, log lines, dispatch counts and transfer figures.
TEST_F(GpuPoolTest, NamedRoadsAndTheirFigures) {
  // Invert, Posterize(4), Invert on 64×64 "L": one packed-luma point dispatch.
  const DynamicImage l = patterned(DynamicTag::ImageLuma8, 64, 64);
  const std::vector<ImageOp> ipi = {ImageOp(ImageOp::Invert{}), ImageOp(ImageOp::Posterize{4}),
                                    ImageOp(ImageOp::Invert{})};
  // The coverage recorder is shared, so it is switched on only around the batch and emptied first;
  // otherwise records of earlier work would be counted here.
  gpu_shader_coverage().set_enabled(true);
  (void)gpu_shader_coverage().take();
  auto got = gpu().execute(ipi, l, std::nullopt);
  // The records are taken and the recorder switched off before the first ASSERT. A failed ASSERT
  // returns at once and would leave the recorder running for later tests.
  const auto records = gpu_shader_coverage().take();
  gpu_shader_coverage().set_enabled(false);
  ASSERT_TRUE(got) << got.error().text();
  // A single record for three operations shows that they were folded into one table lookup before
  // the dispatch.
  EXPECT_EQ(records, (std::vector<ShaderCoverageRecord>{
                         {"__internal_point_luma_packed", "point_luma_packed.wgsl", 1, 4}}));
  EXPECT_EQ(reason(), std::nullopt);
  EXPECT_TRUE(*got == pool_cpu_test::ok_image(pool_cpu::run_cpu_pipeline(ipi, l, std::nullopt)));
  clear();

  // A blur of a uniform image up to a mebipixel is one identity dispatch; a
  // larger one runs its six passes.
  const std::vector<ImageOp> blur = {ImageOp(ImageOp::GaussianBlur{2.0f})};
  {
    LogCapture log;
    // 1024×1024 is 1,048,576 pixels, exactly the bound, so this case shows that the bound itself
    // is included.
    const DynamicImage flat = zeroed(DynamicTag::ImageRgb8, 1024, 1024);
    got = gpu().execute(blur, flat, std::nullopt);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(*got == flat);
    // The dispatch count alone would not tell why there was only one; the log line shows that the
    // uniform image was the cause.
    EXPECT_EQ(log.starting_with("[GPU] lowering constant blur to one identity dispatch").size(), 1u);
    EXPECT_EQ(take_dispatch_count(), 1u);
    EXPECT_EQ(reason(), std::nullopt);
  }
  clear();
  // One more column, 1,049,600 pixels, is just over the bound. The image is still uniform, so size
  // alone brings the full blur back.
  got = gpu().execute(blur, zeroed(DynamicTag::ImageRgb8, 1025, 1024), std::nullopt);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(take_dispatch_count(), 6u);
  clear();

  // ColorSaturation 0.5 on 40×20 RGB: 3,200 bytes each way, one mode
  // conversion, two full-frame copies, one dispatch.
  const DynamicImage rgb = patterned(DynamicTag::ImageRgb8, 40, 20);
  // 40×20 is 800 pixels. As packed RGB they would take 2,400 bytes; the 3,200 in each direction
  // are four bytes a pixel, and the widening is the one mode conversion counted below.
  const std::vector<ImageOp> saturation = {ImageOp(ImageOp::ColorSaturation{0.5})};
  got = gpu().execute(saturation, rgb, std::nullopt);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(reason(), std::nullopt);
  EXPECT_EQ(take_dispatch_count(), 1u);
  // The record is emptied by this call, so it is kept and its figures are read from the copy.
  const auto resources = take_resource_record();
  ASSERT_TRUE(resources);
  EXPECT_EQ(resources->upload_bytes, 3200u);
  EXPECT_EQ(resources->readback_bytes, 3200u);
  EXPECT_EQ(resources->mode_conversion_count, 1u);
  EXPECT_EQ(resources->full_frame_copy_count, 2u);
  EXPECT_TRUE(*got == pool_cpu_test::ok_image(pool_cpu::run_cpu_pipeline(saturation, rgb, std::nullopt)));
}

// A batch with a spread that the preflight hands to the CPU draws the shared
// generator once, as the CPU alone does.
TEST_F(GpuPoolTest, ARefusedSpreadDrawsTheGeneratorOnce) {
  // LA storage with a Posterize is refused by the preflight, as in PreflightReasons. The spread
  // stands before the Posterize, so a route that drew first and was refused later would draw a
  // second time on the CPU.
  const DynamicImage la = patterned(DynamicTag::ImageLumaA8, 20, 10);
  const std::vector<ImageOp> ops = {ImageOp(ImageOp::EffectSpread{2}), ImageOp(ImageOp::Posterize{4})};
  // Sets the generator to a known state and releases it on return, so the batch that follows can
  // take it.
  auto draw_from = [](std::uint32_t state) {
    auto lock = lock_effect_rng();
    EXPECT_TRUE(lock);
    if (lock) lock->set_state(state);
  };
  auto state_now = [] {
    auto lock = lock_effect_rng();
    return lock ? lock->state() : 0u;
  };
  draw_from(123457);
  auto got = gpu().execute(ops, la, std::nullopt);
  // Read before anything else can draw, since the CPU run further down moves the same generator.
  const std::uint32_t after_gpu = state_now();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(reason(), "unsafe primary image dimensions");
  // Puts the start state back, so the CPU run begins where the GPU route began. Without this the
  // two images and end states could not be compared.
  draw_from(123457);
  const DynamicImage want = pool_cpu_test::ok_image(pool_cpu::run_cpu_pipeline(ops, la, std::nullopt));
  EXPECT_EQ(state_now(), after_gpu);
  // Guards the check above: if neither run drew at all, both states would still be the start value
  // and would agree for the wrong reason.
  EXPECT_NE(after_gpu, 123457u);
  EXPECT_TRUE(*got == want);
}

// Lowers device limits while alive (the checks read them from the context).
class LoweredDeviceLimits {
 public:
  // Saves the limits as they are now, so it must be constructed before the first change to them.
  // The context is held by reference and must outlive this object.
  explicit LoweredDeviceLimits(GpuContext& ctx) : ctx_(ctx), saved_(ctx.limits) {}
  // Restores the limits on every way out of the scope, including the return that a failed ASSERT
  // makes. The test context is used by the other tests too, and they would otherwise be refused
  // under the lowered limits.
  ~LoweredDeviceLimits() { ctx_.limits = saved_; }
  GpuContext& ctx() { return ctx_; }

 private:
  GpuContext& ctx_;
  // A copy of the whole set, so a test may lower whichever limits it likes without naming them
  // here.
  device::wgpu::Limits saved_;
};

TEST_F(GpuPoolTest, ShrunkenLimitsHandTheBatchToTheCpu) {
  GpuContext* ctx = mavrel_gpu_test::test_context();
  ASSERT_NE(ctx, nullptr);
  // The variable is called blur but holds a Brightness, one point operation on the general path.
  const std::vector<ImageOp> blur = {ImageOp(ImageOp::Brightness{1.5})};
  const DynamicImage rgb = patterned(DynamicTag::ImageRgb8, 100, 100);
  // Both limits are far too small for 100×100 pixels. A grid of 16×16 pixel groups needs 7 groups
  // across, more than 2; and the image holds 30,000 bytes even as packed RGB, more than 4,096.
  const struct {
    const char* reason;
    // A plain function pointer is enough because the lambdas capture nothing; each changes one
    // limit and leaves the rest.
    void (*lower)(device::wgpu::Limits&);
  } cases[] = {
      {"adapter workgroup limit", [](device::wgpu::Limits& l) { l.max_compute_workgroups_per_dimension = 2; }},
      {"image buffer exceeds adapter limits",
       [](device::wgpu::Limits& l) { l.max_storage_buffer_binding_size = 4096; }},
  };
  for (const auto& c : cases) {
    LogCapture log;
    {
      // The limits are lowered only inside this block. The capture sits outside it, so the log can
      // still be read once the limits are back.
      LoweredDeviceLimits lowered(*ctx);
      c.lower(lowered.ctx().limits);
      auto got = gpu().execute(blur, rgb, std::nullopt);
      ASSERT_TRUE(got) << got.error().text();
      // Shows which of the checks refused the batch. The bytes below would be right under either
      // reason.
      EXPECT_EQ(reason(), c.reason);
      EXPECT_TRUE(*got == pool_cpu_test::ok_image(pool_cpu::run_cpu_pipeline(blur, rgb, std::nullopt))) << c.reason;
    }
    EXPECT_EQ(log.starting_with(std::string("[GPU] dispatch preflight routed batch to CPU: ") + c.reason).size(), 1u)
        << c.reason;
    clear();
  }
}

// Outputs of very many taps and large Reduce blocks loop beyond what the
// software device runs in one invocation: the CPU computes them, with the
// reason; blurs of any radius and a moderate reduction run on the GPU.
TEST_F(GpuPoolTest, LongShaderLoopsRunOnTheCpu) {
  // The exact text recorded for this bound, used below to tell it from other refusals.
  const std::string budget(GPU_BATCH_LOOP_BUDGET);
  // One column made from 30,000 reads about 30,000 samples for each output, while two columns from
  // 4,000 read at most 4,000 each. In the same way a Reduce block of 200×50 covers 10,000 pixels
  // and is refused, and one of 50×30 covers 1,500 and is not held back by this bound.
  const struct {
    DynamicTag tag;
    std::uint32_t w, h;
    ImageOp op;
    bool refused;
  } cases[] = {
      {DynamicTag::ImageRgb8, 30000, 2, ImageOp(ImageOp::Resize{F::Bilinear, 1, 2}), true},
      {DynamicTag::ImageLuma8, 70000, 2, ImageOp(ImageOp::Resize{F::Bilinear, 1, 2}), true},
      {DynamicTag::ImageRgba8, 20000, 2, ImageOp(ImageOp::Resize{F::Lanczos, 2, 2}), true},
      {DynamicTag::ImageRgb8, 2, 30000, ImageOp(ImageOp::Resize{F::Bilinear, 2, 1}), true},
      {DynamicTag::ImageLuma8, 1000, 300, ImageOp(ImageOp::Reduce{200, 50}), true},
      {DynamicTag::ImageRgb8, 4000, 2, ImageOp(ImageOp::Resize{F::Lanczos, 2, 2}), false},
      {DynamicTag::ImageLuma8, 400, 300, ImageOp(ImageOp::Reduce{50, 30}), false},
      {DynamicTag::ImageRgb8, 40000, 2, ImageOp(ImageOp::BoxBlur{15000}), false},
      {DynamicTag::ImageRgb8, 40000, 2, ImageOp(ImageOp::GaussianBlur{9000.0f}), false},
  };
  for (const auto& c : cases) {
    const DynamicImage image = patterned(c.tag, c.w, c.h);
    const std::vector<ImageOp> ops = {c.op};
    auto got = gpu().execute(ops, image, std::nullopt);
    ASSERT_TRUE(got) << got.error().text();
    // Kept in a variable because reading empties the record, and the checks below use the value
    // more than once.
    const auto r = reason();
    // (Some of these meet another of the preflight's bounds first.)
    if (c.refused) {
      // Accepts any reason, since an earlier bound may catch the batch before the loop budget is
      // looked at.
      EXPECT_TRUE(r.has_value()) << c.op.name() << " " << c.w << "x" << c.h;
    } else {
      // Rejects the loop budget alone. The row does not prove a GPU run, as another bound could
      // still have handed the batch over.
      EXPECT_NE(r, budget) << c.op.name() << " " << c.w << "x" << c.h;
    }
    EXPECT_TRUE(*got == pool_cpu_test::ok_image(pool_cpu::run_cpu_pipeline(ops, image, std::nullopt)))
        << c.op.name() << " " << c.w << "x" << c.h;
    clear();
  }
}

// A hundred general-path batches later the pools hold no more than their caps.
TEST_F(GpuPoolTest, PoolsStayWithinTheirCapsOverAHundredBatches) {
  // The pools belong to the context, so the test looks at them there once the batches are done.
  GpuContext* ctx = mavrel_gpu_test::test_context();
  ASSERT_NE(ctx, nullptr);
  const DynamicImage rgb = patterned(DynamicTag::ImageRgb8, 96, 64);
  const std::vector<ImageOp> ops = {ImageOp(ImageOp::Brightness{1.5}), ImageOp(ImageOp::Resize{F::Bilinear, 48, 40}),
                                    ImageOp(ImageOp::GaussianBlur{1.0f})};
  // Computed once, because the odd rounds all run the same image.
  const DynamicImage want = pool_cpu_test::ok_image(pool_cpu::run_cpu_pipeline(ops, rgb, std::nullopt));
  for (int i = 0; i < 100; ++i) {
    // Even rounds use this image and odd rounds the fixed one. The widths 96, 98 and so on up to
    // 194 give the pools 50 sizes, mixed with one size that keeps coming back, so both reuse and
    // growth occur.
    const DynamicImage other = patterned(DynamicTag::ImageRgb8, 96 + i, 64);
    auto got = gpu().execute(ops, i % 2 ? rgb : other, std::nullopt);
    ASSERT_TRUE(got) << got.error().text();
    // Only the fixed image has a CPU result at hand. The even rounds are there to fill the pools
    // and must just succeed.
    if (i % 2) {
      EXPECT_TRUE(*got == want);
    }
    // Without this a batch could fall back to the CPU, never touch the pools, and make the limits
    // at the end easy to meet.
    EXPECT_EQ(reason(), std::nullopt);
    clear();
  }
  // Each pool has two caps, one on entries and one on bytes. Many small buffers could break the
  // first and a few large ones the second, so both are summed and checked.
  std::uint64_t working_bytes = 0;
  for (const GpuWorkingBuffers& set : ctx->working_buffers) working_bytes += set.byte_size();
  std::uint64_t staging_bytes = 0;
  for (const GpuStagingBuffer& b : ctx->staging_buffers) staging_bytes += b.buffer.size;
  EXPECT_LE(ctx->working_buffers.size(), WORKING_POOL_MAX_SETS);
  EXPECT_LE(working_bytes, WORKING_POOL_MAX_BYTES);
  EXPECT_LE(ctx->staging_buffers.size(), STAGING_POOL_MAX_BUFFERS);
  EXPECT_LE(staging_bytes, STAGING_POOL_MAX_BYTES);
}

// A Lanczos resize of a 100,000-wide "F" image to one column runs on the
// tiled path through the back end, with the CPU's bits; an image of one
// repeated sample stays with the CPU, which copies that sample.
TEST_F(GpuPoolTest, WideFloatResizeRunsTiled) {
  const std::uint32_t w = 100'000, h = 3;
  // The samples are kept as raw 32-bit words, so that special values reach the image with their
  // exact bits.
  std::vector<std::uint32_t> words(std::size_t{w} * h);
  std::uint32_t s = 77;
  for (auto& v : words) {
    s = s * 1664525u + 1013904223u;
    // The shift leaves 20 bits, at most 1,048,575; divided by 4096 and moved by −512 the samples
    // lie from −512 up to just under −256. Each of them is exact in a float, so the input itself
    // carries no rounding.
    v = std::bit_cast<std::uint32_t>(static_cast<float>(s >> 12) / 4096.0f - 512.0f);
  }
  // Each special value gets a row of its own. In one row the NaN would swallow the other two, and
  // a wrong result for the infinity or the negative zero would go unseen.
  words[5] = 0x7fc00123u;        // a NaN in row 0
  words[w + 17] = 0xff800000u;   // -inf in row 1
  words[2 * w + 9] = 0x80000000u;  // -0 in row 2
  const DynamicImage f = gpu_host_test::word_image(w, h, words);
  // The height stays as it is, so only the width is reduced and each output sample belongs to one
  // input row.
  const std::vector<ImageOp> ops = {ImageOp(ImageOp::Resize{F::Lanczos, 1, h})};
  auto got = gpu().execute(ops, f, "F");
  ASSERT_TRUE(got) << got.error().text();
  // An empty reason shows that the GPU did the work; a width of 100,000 must not be refused.
  EXPECT_EQ(reason(), std::nullopt);
  EXPECT_EQ(take_dispatch_count(), 8u);
  EXPECT_TRUE(*got == pool_cpu_test::ok_image(pool_cpu::run_cpu_pipeline(ops, f, "F")));
  clear();
  // The word 0x3f800000 is 1.0 as a float, so the whole row is one repeated sample.
  const DynamicImage flat = gpu_host_test::word_image(w, 1, std::vector<std::uint32_t>(w, 0x3f800000u));
  const std::vector<ImageOp> one = {ImageOp(ImageOp::Resize{F::Lanczos, 1, 1})};
  got = gpu().execute(one, flat, "F");
  ASSERT_TRUE(got) << got.error().text();
  // Asks only that some reason is recorded; its wording is left open.
  EXPECT_TRUE(reason().has_value());
  EXPECT_TRUE(*got == pool_cpu_test::ok_image(pool_cpu::run_cpu_pipeline(one, flat, "F")));
}

TEST_F(GpuPoolTest, FourThreadsAtOnce) {
  // The threads only count their failures, and the main thread makes the one assertion after
  // joining them.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value. By reference, a thread could see the value after the
    // loop had moved on, or after the variable was gone.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Width differs by thread and pattern by round, so a buffer or result mixed up between two
        // batches would show as a wrong size or wrong bytes.
        const DynamicImage image = patterned(DynamicTag::ImageRgb8, 64 + t, 48, static_cast<std::uint32_t>(i));
        const std::vector<ImageOp> ops = {ImageOp(ImageOp::Invert{}), ImageOp(ImageOp::Flip{})};
        auto got = gpu().execute(ops, image, std::nullopt);
        auto want = pool_cpu::run_cpu_pipeline(ops, image, std::nullopt);
        // The order matters: both results are tested before either is dereferenced.
        if (!got || !want || !(*got == *want)) failures.fetch_add(1);
      }
    });
  }
  // All threads must be joined before the counter is read, and before the vector is destroyed,
  // since destroying a running thread ends the process.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// The variant names of the dispatches of one batch through the back end.
std::vector<std::string> variants_run(const std::vector<ImageOp>& ops, const DynamicImage& image, ModeName mode) {
  // Switches the shared recorder on, drops old records, runs the batch once and switches it off
  // again. The result of the batch is not checked here, so callers compare bytes separately. The
  // fallback reason stays recorded, and a caller may read it afterwards.
  gpu_shader_coverage().set_enabled(true);
  (void)gpu_shader_coverage().take();
  auto got = gpu().execute(ops, image, mode);
  const auto records = gpu_shader_coverage().take();
  gpu_shader_coverage().set_enabled(false);
  std::vector<std::string> names;
  for (const auto& r : records) names.push_back(r.variant_name);
  return names;
}

// The admitted packed and native forms on the general path: each batch runs
// the form's program on the image's own bytes and gives the CPU's bytes, at
// sizes with partial last words, odd rows and a row-tiled width.
TEST_F(GpuPoolTest, NativeLayoutFormsGiveTheCpuBytes) {
  // Filled by a lambda that runs at once, so the array can be const.
  const std::array<float, 25> ones5 = [] {
    std::array<float, 25> k{};
    k.fill(1.0f);
    return k;
  }();
  // The nine weights add up to 16, the figure that follows them. The row for this kernel below
  // expects a program of its own, separate from the general form.
  const ImageOp binomial(ImageOp::Filter3x3{{1, 2, 1, 2, 4, 2, 1, 2, 1}, 16.0f, 0.0f});
  const ImageOp box5(ImageOp::Filter5x5{ones5, 32.0f, 0.0f});
  // The negative and positive weights add up to 4, equal to the figure after them, and the last
  // figure is not zero. Unlike box5 this kernel can go below 0 and above 255, so it exercises the
  // limits of the byte range.
  const ImageOp edge5(ImageOp::Filter5x5{{0, 0, -1, 0, 0, 0, -1, -2, -1, 0, -1, -2, 20, -2, -1, 0, -1, -2, -1, 0, 0, 0, -1,
                                          0, 0},
                                         4.0f, 10.0f});
  // The target size is passed in, and the rows below use w + 2 and h + 1, so the output rows do
  // not line up with the input rows.
  const auto affine = [](std::uint32_t w, std::uint32_t h) {
    return gpu_host_test::transform_op(TransformMethod::Affine, F::Nearest, w, h, {0.8, 0.3, -1.5, -0.2, 1.1, 2.0});
  };
  // As L, 5×3 is 15 bytes and 17×9 is 153, so both end in a partial word. Only 64×33 has a width
  // divisible by four, which is what the w % 4 conditions below select, and only 1×1 has a width
  // of one, which is what the w > 1 conditions leave out.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1, 1}, {5, 3}, {17, 9}, {64, 33}};
  for (auto [w, h] : sizes) {
    const DynamicImage l = patterned(DynamicTag::ImageLuma8, w, h, w + 3 * h);
    const DynamicImage la = patterned(DynamicTag::ImageLumaA8, w, h, w + 5 * h);
    const DynamicImage rgb = patterned(DynamicTag::ImageRgb8, w, h, w + 7 * h);
    // A row gives the batch, its image and mode, and the program that must appear among its
    // dispatches. A null variant means that only the bytes and the absence of a fallback are
    // checked.
    const struct {
      std::vector<ImageOp> ops;
      const DynamicImage* image;
      ModeName mode;
      const char* variant;
    } cases[] = {
        {{ImageOp(ImageOp::MedianFilter{3})}, &l, std::nullopt, "__internal_median_filter_3x3_luma_packed"},
        {{ImageOp(ImageOp::MaxFilter{3})}, &l, "L", "__internal_max_filter_3x3_luma_packed"},
        {{ImageOp(ImageOp::MinFilter{3})}, &l, std::nullopt, "__internal_min_filter_3x3_luma_packed"},
        {{ImageOp(ImageOp::RankFilter{3, 1})}, &l, std::nullopt, "__internal_rank_filter_3x3_luma_packed"},
        {{ImageOp(ImageOp::RankFilter{9, 40})}, &l, std::nullopt,
         w % 4 == 0 ? "__internal_rank_filter_9x9_luma_row_packed" : "__internal_rank_filter_9x9_luma_packed"},
        // (A blur of one pixel is one identity dispatch.)
        {{ImageOp(ImageOp::GaussianBlur{1.5f})}, &l, std::nullopt, w > 1 ? "__internal_blur_h_luma_packed" : nullptr},
        {{ImageOp(ImageOp::BoxBlur{1})}, &l, "L", w > 1 ? "__internal_blur_v_luma_packed" : nullptr},
        {{box5}, &l, std::nullopt, w % 4 == 0 ? "__internal_filter_5x5_luma_packed" : nullptr},
        {{binomial}, &la, "LA", "__internal_filter_3x3_la_binomial_packed"},
        {{box5}, &la, "LA", "__internal_filter_5x5_la_packed"},
        {{edge5}, &la, "LA", "__internal_filter_5x5_la_packed"},
        {{edge5}, &l, std::nullopt, w % 4 == 0 ? "__internal_filter_5x5_luma_packed" : nullptr},
        {{ImageOp(ImageOp::GaussianBlur{7.25f})}, &l, "L", w > 1 ? "__internal_blur_v_luma_packed" : nullptr},
        {{ImageOp(ImageOp::GaussianBlur{40.0f})}, &la, "LA", w > 1 ? "__internal_blur_v_la_packed" : nullptr},
        {{ImageOp(ImageOp::BoxBlur{1})}, &la, "LA", w > 1 ? "__internal_blur_h_la_packed" : nullptr},
        {{ImageOp(ImageOp::GaussianBlur{2.0f})}, &la, "LA", w > 1 ? "__internal_blur_h_la_packed" : nullptr},
        {{ImageOp(ImageOp::MedianFilter{3})}, &la, "LA", "__internal_median_filter_3x3_la_packed"},
        {{ImageOp(ImageOp::MaxFilter{3})}, &la, "LA", "__internal_max_filter_3x3_la_packed"},
        {{ImageOp(ImageOp::RankFilter{3, 6})}, &la, "LA", "__internal_rank_filter_3x3_la_packed"},
        {{affine(w + 2, h + 1)}, &l, std::nullopt, "__internal_transform_l_nearest_packed"},
        {{affine(w + 2, h + 1)}, &la, "LA", "__internal_transform_la_nearest_packed"},
        {{affine(w + 2, h + 1)}, &rgb, std::nullopt, "__internal_transform_rgb_nearest_packed"},
        {{ImageOp(ImageOp::BoxBlur{1})}, &rgb, std::nullopt, w > 1 ? "__internal_blur_h_rgb_packed" : nullptr},
        {{ImageOp(ImageOp::MedianFilter{3})}, &rgb, "RGB", "__internal_median_filter_3x3_rgb_packed"},
        {{ImageOp(ImageOp::MinFilter{3})}, &rgb, std::nullopt, "__internal_min_filter_3x3_rgb_packed"},
        {{ImageOp(ImageOp::Equalize{})}, &rgb, std::nullopt, "__internal_equalize_histogram_rgb_packed"},
        {{ImageOp(ImageOp::Equalize{})}, &l, std::nullopt, "__internal_equalize_histogram_l_packed"},
        {{ImageOp(ImageOp::Autocontrast{2.0, nullptr})}, &rgb, std::nullopt, "__internal_point_rgb_packed"},
        {{ImageOp(ImageOp::Sharpness{2.0})}, &l, std::nullopt, "__internal_sharpness_l_native"},
        {{ImageOp(ImageOp::Sharpness{0.5})}, &la, "LA", "__internal_sharpness_la_native"},
        {{ImageOp(ImageOp::Sharpness{2.0})}, &rgb, std::nullopt, "__internal_sharpness_rgb_native"},
        // The PutPixel before an LA Sharpness is written into the uploaded source.
        {{ImageOp(ImageOp::PutPixel{0, w / 2, h / 2, 0x80FF0011u}), ImageOp(ImageOp::Sharpness{2.0})}, &la, "LA",
         "__internal_sharpness_la_native"},
        {{ImageOp(ImageOp::PutData{image::PixelMode::L, PutDataBuffer::from_vector(
              std::vector<std::uint8_t>(std::size_t{w} * h / 2 + 1, 201))})},
         &l, std::nullopt, "__internal_put_data_luma_packed"},
        {{ImageOp(ImageOp::PutData{image::PixelMode::L, PutDataBuffer::from_vector(
              pool_cpu_test::pattern_bytes(std::size_t{w} * h, 9))})},
         &l, "L", "__internal_put_data_luma_packed"},
        {{ImageOp(ImageOp::Pad{F::Nearest, std::nullopt, w, h + 2, {0.5, 0.5}})}, &l, std::nullopt,
         "__internal_pad_luma_packed"},
        // A packed Pad that resizes first keeps the word transport.
        {{ImageOp(ImageOp::Pad{F::Bilinear, 0x00000040u, 12, 12, {0.5, 0.5}})}, &l, std::nullopt, nullptr},
        {{ImageOp(ImageOp::Pad{F::Bilinear, 0x00000040u, w + 5, h, {1.0, 0.0}})}, &l, "L", "__internal_pad_luma_packed"},
        {{ImageOp(ImageOp::Pad{F::Bilinear, std::nullopt, w, h + 3, {0.25, 0.75}})}, &la, "LA",
         "__internal_pad_la_packed"},
        {{ImageOp(ImageOp::Pad{F::Bilinear, 0x80402010u, w + 3, h, {0.0, 1.0}})}, &la, std::nullopt,
         "__internal_pad_la_packed"},
        {{ImageOp(ImageOp::Convert{image::ImageMode::RGBA, DitherCode::NotApplicable, nullptr})}, &l, std::nullopt,
         nullptr},
        {{ImageOp(ImageOp::Colorize{{10, 20, 30}, {250, 200, 150}, 0, 127, 255, std::nullopt})}, &l, std::nullopt,
         nullptr},
        {{ImageOp(ImageOp::Grayscale{})}, &rgb, std::nullopt, nullptr},
        {{ImageOp(ImageOp::Reduce{2, 3})}, &rgb, "RGB", nullptr},
        {{ImageOp(ImageOp::ExtractBand{1})}, &rgb, std::nullopt, nullptr},
        {{ImageOp(ImageOp::ExtractBand{1})}, &la, "LA", nullptr},
        {{ImageOp(ImageOp::Expand{2, 0x11223344u})}, &l, std::nullopt, nullptr},
        {{ImageOp(ImageOp::Expand{3, 0x11223344u})}, &la, "LA", nullptr},
        {{ImageOp(ImageOp::Expand{1, 0x11223344u})}, &rgb, std::nullopt, nullptr},
        // A Cover keeps the word transport.
        {{ImageOp(ImageOp::Cover{F::Bilinear, w + 3, h + 1})}, &l, std::nullopt, nullptr},
        {{ImageOp(ImageOp::Cover{F::Bicubic, w + 2, h + 5})}, &la, "LA", nullptr},
        {{ImageOp(ImageOp::Constant{77})}, &rgb, std::nullopt, "Constant"},
        {{ImageOp(ImageOp::Constant{5})}, &la, std::nullopt, "Constant"},
    };
    for (const auto& c : cases) {
      // Named after the last operation, because that is the one whose form is tested; in the
      // PutPixel and Sharpness row the first only prepares the source.
      const std::string what = std::string(c.ops.back().name()) + " tag " +
                               std::to_string(static_cast<int>(c.image->tag())) + " " + std::to_string(w) + "x" +
                               std::to_string(h) + (c.variant ? std::string(" ") + c.variant : std::string());
      expect_cpu_bytes(c.ops, *c.image, c.mode, what);
      // Equal bytes could also come from a CPU run, so the missing reason is needed to show that
      // the batch was not handed over.
      EXPECT_EQ(reason(), std::nullopt) << what;
      clear();
      if (c.variant == nullptr) continue;
      // Runs the batch once more with the recorder on, as expect_cpu_bytes does not record
      // programs.
      const auto names = variants_run(c.ops, *c.image, c.mode);
      // Searches the names instead of comparing the list, since one batch may need several
      // programs: a blur has a horizontal and a vertical pass, and a row names just one of them.
      EXPECT_NE(std::ranges::find(names, std::string(c.variant)), names.end()) << what;
      clear();
    }
  }
}

// A lone Constant uploads nothing and reads back packed luma; the device
// limits of the packed forms drop the point form silently and refuse the
// packed filters with their reason and line.
TEST_F(GpuPoolTest, NativeLayoutFormsAndTheirFigures) {
  const DynamicImage rgb = patterned(DynamicTag::ImageRgb8, 40, 20);
  // The result depends on the value alone and not on the source pixels, so nothing has to be
  // uploaded. It comes back as one byte a pixel, 40·20 = 800, although the source is RGB.
  const std::vector<ImageOp> constant = {ImageOp(ImageOp::Constant{9})};
  {
    LogCapture log;
    auto got = gpu().execute(constant, rgb, std::nullopt);
    ASSERT_TRUE(got) << got.error().text();
    const auto resources = take_resource_record();
    ASSERT_TRUE(resources);
    EXPECT_EQ(resources->upload_bytes, 0u);
    EXPECT_EQ(resources->readback_bytes, 800u);
    EXPECT_EQ(take_dispatch_count(), 1u);
    EXPECT_TRUE(*got == pool_cpu_test::ok_image(pool_cpu::run_cpu_pipeline(constant, rgb, std::nullopt)));
    EXPECT_EQ(log.starting_with("[GPU] step=upload start output_only_constant=true native_luma16=false").size(), 1u);
  }
  clear();
  // Each form moves the bytes of its layouts (40 x 20 pixels).
  const DynamicImage l40 = patterned(DynamicTag::ImageLuma8, 40, 20);
  const DynamicImage la40 = patterned(DynamicTag::ImageLumaA8, 40, 20);
  // For 800 pixels, L takes 800 bytes, LA 1,600, RGB 2,400 and four-byte words 3,200. Upload and
  // readback follow the layout on their own side, so Grayscale takes in 2,400 and gives back 800.
  // Expand by 2 gives 44×24 pixels. Reduce gives 20×10 pixels at four bytes, and the LA Sharpness
  // also reads back words. The PutData covers the whole image, so the source is not uploaded.
  const struct {
    ImageOp op;
    const DynamicImage* image;
    std::uint64_t upload, readback;
  } moved[] = {
      {ImageOp(ImageOp::MedianFilter{3}), &rgb, 2400, 2400},
      {ImageOp(ImageOp::MedianFilter{3}), &l40, 800, 800},
      {ImageOp(ImageOp::Grayscale{}), &rgb, 2400, 800},
      {ImageOp(ImageOp::ExtractBand{2}), &rgb, 2400, 800},
      {ImageOp(ImageOp::Expand{2, 0}), &l40, 800, 44 * 24},
      {ImageOp(ImageOp::Convert{image::ImageMode::RGBA, DitherCode::NotApplicable, nullptr}), &l40, 800, 3200},
      {ImageOp(ImageOp::Reduce{2, 2}), &rgb, 2400, 800},
      {ImageOp(ImageOp::Sharpness{2.0}), &la40, 1600, 3200},
      {ImageOp(ImageOp::Pad{F::Nearest, std::nullopt, 40, 30, {0.5, 0.5}}), &la40, 1600, 2400},
      {ImageOp(ImageOp::PutData{image::PixelMode::L, PutDataBuffer::from_vector(std::vector<std::uint8_t>(800, 3))}),
       &l40, 0, 800},
  };
  for (const auto& m : moved) {
    const std::vector<ImageOp> ops = {m.op};
    auto got = gpu().execute(ops, *m.image, std::nullopt);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(reason(), std::nullopt) << m.op.name();
    const auto resources = take_resource_record();
    ASSERT_TRUE(resources) << m.op.name();
    EXPECT_EQ(resources->upload_bytes, m.upload) << m.op.name();
    EXPECT_EQ(resources->readback_bytes, m.readback) << m.op.name();
    // None of these forms widens the image on the host, unlike the ColorSaturation in
    // NamedRoadsAndTheirFigures, which counts one conversion.
    EXPECT_EQ(resources->mode_conversion_count, 0u) << m.op.name();
    clear();
  }

  GpuContext* ctx = mavrel_gpu_test::test_context();
  ASSERT_NE(ctx, nullptr);
  // 4,096 packed words need 16 workgroups; the 16 x 16 grid of a step needs 8 x 8.
  const DynamicImage l = patterned(DynamicTag::ImageLuma8, 128, 128);
  // A table that maps v to 255 − v, so 0 becomes 255 and 200 becomes 55. It is passed as an Eval,
  // so the batch is a lone table lookup.
  const ImageOp invert_table = [] {
    auto lut = std::make_shared<std::vector<std::uint8_t>>(256);
    for (int i = 0; i < 256; ++i) (*lut)[i] = static_cast<std::uint8_t>(255 - i);
    return ImageOp(ImageOp::Eval{lut});
  }();
  {
    LoweredDeviceLimits lowered(*ctx);
    // The value 8 lies between the two needs: the packed form's 16 groups are too many, while the
    // 8×8 step grid just fits.
    lowered.ctx().limits.max_compute_workgroups_per_dimension = 8;
    LogCapture log;
    const std::vector<ImageOp> eval = {invert_table};
    auto names = variants_run(eval, l, std::nullopt);
    // The packed program must be absent and, below, no reason recorded. Together they show that
    // the point operation moved to another GPU form instead of the CPU.
    EXPECT_EQ(std::ranges::find(names, std::string("__internal_point_luma_packed")), names.end());
    EXPECT_EQ(reason(), std::nullopt);
    clear();
    const std::vector<ImageOp> blur = {ImageOp(ImageOp::GaussianBlur{1.0f})};
    // The filters have no such second form here. The same limit sends the blur to the CPU, with
    // the reason recorded.
    auto got = gpu().execute(blur, l, std::nullopt);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(reason(), "adapter workgroup limit");
    EXPECT_TRUE(*got == pool_cpu_test::ok_image(pool_cpu::run_cpu_pipeline(blur, l, std::nullopt)));
    // One capture serves the whole block. Each kind of filter has its own wording, so the blur's
    // line and the order statistic's line can be counted apart.
    EXPECT_EQ(log.starting_with("[GPU] dispatch preflight routed packed native blur to CPU: adapter workgroup limit")
                  .size(),
              1u);
    clear();
    const std::vector<ImageOp> median3 = {ImageOp(ImageOp::MedianFilter{3})};
    got = gpu().execute(median3, l, std::nullopt);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(reason(), "adapter workgroup limit");
    EXPECT_EQ(
        log.starting_with("[GPU] dispatch preflight routed packed L order statistic to CPU: adapter workgroup limit")
            .size(),
        1u);
    clear();
    // A row of 1,024 pixels: one packed workgroup, but 64 of the 16 x 16
    // grid. The packed median runs on its own grid; a packed 5 x 5
    // convolution still meets the grid of its steps.
    const DynamicImage row = patterned(DynamicTag::ImageLuma8, 1024, 1);
    // The limits are still lowered here, which is the point of the case: a check made on the wrong
    // grid would refuse this row.
    names = variants_run(median3, row, std::nullopt);
    EXPECT_NE(std::ranges::find(names, std::string("__internal_median_filter_3x3_luma_packed")), names.end());
    EXPECT_EQ(reason(), std::nullopt);
    clear();
    // Runs under the lowered limits as well, so both entry points must get past the check with the
    // right bytes.
    expect_cpu_bytes(median3, row, std::nullopt, "median of a 1024-pixel row");
    clear();
    std::array<float, 25> ones{};
    ones.fill(1.0f);
    const std::vector<ImageOp> box5 = {ImageOp(ImageOp::Filter5x5{ones, 32.0f, 0.0f})};
    // The same row and limits as for the median, but 1,024/16 = 64 groups exceed 8, so this one is
    // refused.
    got = gpu().execute(box5, row, std::nullopt);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(reason(), "adapter workgroup limit");
  }
  clear();
}

TEST(GpuPoolDeathTest, AFaultRetiresTheBackEnd) {
  // The body runs in a process of its own because a lost device stays lost, and the shared context
  // would fail every test after this one. The fixture is not used, so the body switches telemetry
  // on itself.
  MAVREL_GPU_FRESH_PROCESS({
    GpuContext* ctx = mavrel_gpu_test::test_context();
    s.check(ctx != nullptr, "a context");
    if (ctx == nullptr) return;
    s.check(gpu().supports_op(ImageOp(ImageOp::Invert{})).value_or(false), "taken before");
    force_device_loss(*ctx, "forced loss");
    const ImageOp kinds[] = {ImageOp(ImageOp::Invert{}), ImageOp(ImageOp::Flip{}),
                             ImageOp(ImageOp::Resize{F::Bilinear, 3, 3}), ImageOp(ImageOp::GaussianBlur{1.0f}),
                             ImageOp(ImageOp::Sharpness{2.0}), ImageOp(ImageOp::Duplicate{})};
    for (const ImageOp& op : kinds) {
      // The list includes operations that need little or no shader work, such as Flip and
      // Duplicate. They must be refused too: the back end retires as a whole.
      auto answer = gpu().supports_op(op);
      // Asks for a definite no. A missing answer would not count as a refusal.
      s.check(answer.has_value() && !*answer, std::string("refused after: ") + std::string(op.name()));
    }
    // Work routed to it all the same gives the CPU's pixels.
    set_pipeline_telemetry(true);
    const DynamicImage image = patterned(DynamicTag::ImageRgb8, 8, 8);
    const std::vector<ImageOp> ops = {ImageOp(ImageOp::Invert{})};
    auto got = gpu().execute(ops, image, std::nullopt);
    auto want = pool_cpu::run_cpu_pipeline(ops, image, std::nullopt);
    s.check(got && want && *got == *want, "the CPU's pixels");
    auto r = take_fallback_reason();
    s.check(r && r->text.find("forced loss") != std::string::npos, "the fault is the reason: " +
                                                                     (r ? r->text : std::string("none")));
    auto locked = gpu().execute_variant(ops, image, std::nullopt);
    s.check(!locked && locked.error().message().starts_with("GPU device unavailable during GPU batch start"),
            "a locked route keeps the error");
  });
}

// An injected device error retires the back end as a loss does.
TEST(GpuPoolDeathTest, AnInjectedErrorRetiresTheBackEnd) {
  // Also needs its own process, as the injected error lasts. It differs from the test above in how
  // the fault arises, and shows that the error's text ends up in the fallback reason.
  MAVREL_GPU_FRESH_PROCESS({
    GpuContext* ctx = mavrel_gpu_test::test_context();
    s.check(ctx != nullptr, "a context");
    if (ctx == nullptr) return;
    inject_device_error(*ctx, "injected error");
    const ImageOp kinds[] = {ImageOp(ImageOp::Invert{}), ImageOp(ImageOp::Flip{}),
                             ImageOp(ImageOp::Resize{F::Bilinear, 3, 3}), ImageOp(ImageOp::GaussianBlur{1.0f})};
    for (const ImageOp& op : kinds) {
      auto answer = gpu().supports_op(op);
      // As with a loss, the answer must be present and false for each operation.
      s.check(answer.has_value() && !*answer, std::string("refused after: ") + std::string(op.name()));
    }
    set_pipeline_telemetry(true);
    const DynamicImage image = patterned(DynamicTag::ImageRgb8, 8, 8);
    const std::vector<ImageOp> ops = {ImageOp(ImageOp::Invert{})};
    auto got = gpu().execute(ops, image, std::nullopt);
    auto want = pool_cpu::run_cpu_pipeline(ops, image, std::nullopt);
    s.check(got && want && *got == *want, "the CPU's pixels");
    auto r = take_fallback_reason();
    s.check(r && r->text.find("injected error") != std::string::npos,
            "the fault is the reason: " + (r ? r->text : std::string("none")));
  });
}

// A loss while an accepted batch runs: the CPU's pixels, the fault as the reason.
TEST(GpuPoolDeathTest, ALossInsideABatchGivesTheCpuPixels) {
  // The fault has to strike after the batch was accepted, so it is raised from the log sink, which
  // runs while the batch does. The sink is set to the Debug level so that the trigger line gets
  // through, and it is removed before the CPU run. The context sits in a static because a lambda
  // without captures cannot hold it.
  MAVREL_GPU_FRESH_PROCESS({
    GpuContext* ctx = mavrel_gpu_test::test_context();
    s.check(ctx != nullptr, "a context");
    if (ctx == nullptr) return;
    static GpuContext* target = ctx;
    support::set_log_sink(
        [](std::string_view, support::LogLevel, std::string_view message) {
          // This message marks the batch as under way. If its wording changes, the error is never
          // injected, no fault is recorded, and the last check fails.
          if (message.starts_with("[GPU] batch_impl: ")) inject_device_error(*target, "lost inside the batch");
        },
        support::LogLevel::Debug);
    set_pipeline_telemetry(true);
    const DynamicImage image = patterned(DynamicTag::ImageRgb8, 16, 16);
    const std::vector<ImageOp> ops = {ImageOp(ImageOp::GaussianBlur{1.0f})};
    auto got = gpu().execute(ops, image, std::nullopt);
    support::set_log_sink(nullptr, support::LogLevel::Off);
    auto want = pool_cpu::run_cpu_pipeline(ops, image, std::nullopt);
    s.check(got && want && *got == *want, "the CPU's pixels");
    auto r = take_fallback_reason();
    s.check(r && r->text.find("lost inside the batch") != std::string::npos,
            "the fault is the reason: " + (r ? r->text : std::string("none")));
  });
}

}  // namespace
}  // namespace mavrel::compute::pool_gpu
