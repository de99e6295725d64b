// The SIMD batch executor, its refusals and routes, and the values and block
// counts its executors report.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "compute/backend_state.hpp"
#include "compute/dispatch/routing.hpp"
#include "compute/dispatch/runner.hpp"
#include "compute/effect_rng.hpp"
#include "compute/engine/registry.hpp"
#include "compute/pool_cpu/pipeline.hpp"
#include "compute/pool_simd/in_place.hpp"
#include "compute/pool_simd/mod.hpp"
#include "compute/pool_simd/simd_harness.hpp"
#include "image/image.hpp"
#include "image/modes/mode.hpp"
#include "support/log.hpp"

namespace {

using namespace simd_harness;
using mavrel::CoreError;
using mavrel::compute::BackendKind;
using mavrel::compute::ImageOp;
using mavrel::compute::ImageOpKind;
using mavrel::compute::SharedImage;
using mavrel::compute::TelemetryValue;
using mavrel::image::CoreImage;
using mavrel::image::ImageMode;
namespace compute = mavrel::compute;
namespace pool_simd = mavrel::compute::pool_simd;

using pool_cpu_test::bytes_image;


// The layout is read from the tag before the pixels are moved into the native record; after the
// move `pixels` no longer holds the raster. The result is immutable on both levels, so one operand
// can sit in several operations at once, as the Multiply and Screen pair below does.
SharedImage shared(DynamicImage pixels) {
  CoreImage::Native native;
  native.layout = mavrel::image::layout_of(pixels.tag());
  native.pixels = std::make_shared<const DynamicImage>(std::move(pixels));
  return std::make_shared<const CoreImage>(std::move(native));
}

// Runs `ops` through the SIMD batch executor with telemetry on: the result
// and the entries.
struct SimdRun {
  // Either the raster or the error, kept unopened so that a test can check a refusal as well as a
  // result.
  mavrel::CoreResult<DynamicImage> out;
  std::vector<EntryView> entries;
  // Empty when the run left no resource record; tests that rely on the fused count or the buffer
  // counts read it from here.
  std::optional<compute::PipelineResourceCounters> resource;
};

// Calls the pipeline directly, with no routing, so a refusal stays in `out` instead of being taken
// over by the CPU. The reset comes before the run so that entries left by an earlier run do not
// mix with this one's, and both records are taken while telemetry is still on.
SimdRun run_simd(const std::vector<ImageOp>& ops, const DynamicImage& image, Mode mode = std::nullopt) {
  TelemetryOn on;
  compute::reset_operation_telemetry();
  SimdRun r{pool_simd::run_simd_pipeline(ops, image, mode), {}, {}};
  r.resource = compute::take_resource_record();
  r.entries = entries_of(compute::take_pipeline_telemetry());
  return r;
}

// The bytes of `ops` run one by one through the CPU executors (no fusion).
DynamicImage unfused_cpu(const std::vector<ImageOp>& ops, const DynamicImage& image, Mode mode) {
  // Works on a clone, since the caller goes on to compare against or reuse its image. The same
  // `mode` is passed to each step, so this is a valid reference only for lists whose steps leave
  // the mode as it was.
  DynamicImage current = image.clone();
  for (const ImageOp& op : ops) {
    auto next = compute::pool_cpu::run_cpu_op(op, current, mode);
    // A CPU failure ends the test with an exception: without a reference there is nothing to
    // compare with.
    if (!next) throw std::runtime_error(next.error().text());
    current = std::move(*next);
  }
  return current;
}

// Wraps a lookup table without checking its length. Tests that want a valid table pass 256 entries
// per channel; the bad input test passes three entries on purpose.
ImageOp eval_of(std::vector<std::uint8_t> table) {
  return ImageOp(ImageOp::Eval{std::make_shared<const std::vector<std::uint8_t>>(std::move(table))});
}

// Pins the path name and block counts that executors report, next to the values they compute. The
// counts have no common unit: Invert counts bytes, while the conversion to RGBA counts pixels, so
// a changed expectation has to be worked out per executor.
TEST(SimdBatch, ExecutorCountsAndValues) {
  {
    // 45 bytes of RGB: two whole blocks and a tail of 13.
    const DynamicImage rgb = random_raster(DynamicTag::ImageRgb8, 5, 3, 4);
    const SimdRun r = run_simd({ImageOp(ImageOp::Invert{})}, rgb);
    ASSERT_TRUE(r.out);
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].path, "vector");
    EXPECT_EQ(r.entries[0].vector_blocks, 2u);
    // 5 × 3 pixels × 3 channels = 45 bytes, and 45 = 2 × 16 + 13.
    EXPECT_EQ(r.entries[0].scalar_tail, 13u);
  }
  {
    const SimdRun r = run_simd({ImageOp(ImageOp::Sharpness{2.0})}, random_raster(DynamicTag::ImageLuma8, 10, 5, 2));
    ASSERT_TRUE(r.out);
    // A 10 × 5 image has 3 inner rows of 8 inner pixels, which gives one block of 8 per row, 24
    // pixels in total. The other 26 of the 50 pixels are the border, and they are reported as the
    // scalar tail.
    EXPECT_EQ(r.entries.at(0).vector_blocks, 3u);
    EXPECT_EQ(r.entries.at(0).scalar_tail, 26u);
  }
  {
    // The path depends on the pixel count: 64 × 64 = 4096 pixels still go through the scalar
    // table, and 64 × 65 = 4160 take the vector path. The limit lies between the two, so moving it
    // past either size breaks this block.
    const SimdRun small = run_simd({ImageOp(ImageOp::Equalize{})}, random_raster(DynamicTag::ImageLuma8, 64, 64, 3));
    ASSERT_TRUE(small.out);
    EXPECT_EQ(small.entries.at(0).path, "scalar-lut");
    EXPECT_EQ(small.entries.at(0).scalar_tail, 4096u);
    const SimdRun large = run_simd({ImageOp(ImageOp::Equalize{})}, random_raster(DynamicTag::ImageLuma8, 64, 65, 3));
    EXPECT_EQ(large.entries.at(0).path, "vector");
    // Sixteen equal pixels leave nothing to equalize, and the executor reports a copy instead of a
    // table pass.
    const SimdRun flat = run_simd({ImageOp(ImageOp::Equalize{})}, bytes_image(1, 4, 4, std::vector<std::uint8_t>(16, 9)));
    EXPECT_EQ(flat.entries.at(0).path, "native-copy");
  }
  {
    const DynamicImage rgb = bytes_image(3, 1, 1, {10, 20, 30});
    const SimdRun f = run_simd({convert_to(ImageMode::F)}, rgb);
    ASSERT_TRUE(f.out);
    float v = 0;
    std::memcpy(&v, f.out->as_bytes().data(), 4);
    EXPECT_EQ(v, 18.15f);
    const SimdRun i = run_simd({convert_to(ImageMode::I)}, rgb);
    std::int32_t n = 0;
    // The raster is exposed as bytes, so the integer is copied out with memcpy rather than read
    // through a cast pointer.
    std::memcpy(&n, i.out->as_bytes().data(), 4);
    EXPECT_EQ(n, 18);
  }
  struct Triple {
    ImageOp op;
    std::vector<std::uint8_t> in, out;
  };
  // Single pixels whose results show the rounding. Red in YCbCr has Cb = 128 − 0.1687 × 255 =
  // 84.97, stored as 84, so the fraction is cut off. Magenta has hue 300°/360° × 255 = 212.5,
  // stored as 212.
  const Triple triples[] = {
      {convert_to(ImageMode::YCbCr), {255, 0, 0}, {76, 84, 255}},
      {convert_to(ImageMode::HSV), {255, 0, 255}, {212, 255, 255}},
      {ImageOp(ImageOp::ConvertLab{}), {255, 0, 0}, {138, 81, 70}},
  };
  for (const Triple& t : triples) {
    const SimdRun r = run_simd({t.op}, bytes_image(3, 1, 1, t.in));
    ASSERT_TRUE(r.out) << r.out.error().text();
    EXPECT_EQ(std::vector<std::uint8_t>(r.out->as_bytes().begin(), r.out->as_bytes().end()), t.out);
    // One pixel is less than a block, yet the entry must still name a SIMD path and not the CPU.
    EXPECT_TRUE(simd_path(r.entries.at(0).path));
  }
  {
    // "RGB" to "L" over 17 pixels: 2 blocks; to "RGBA" over 7: 1 block, tail 3.
    const SimdRun l = run_simd({convert_to(ImageMode::L)}, random_raster(DynamicTag::ImageRgb8, 17, 1, 5));
    EXPECT_EQ(l.entries.at(0).vector_blocks, 2u);
    const SimdRun rgba =
        run_simd({convert_to(ImageMode::RGBA)}, random_raster(DynamicTag::ImageRgb8, 7, 1, 5));
    EXPECT_EQ(rgba.entries.at(0).vector_blocks, 1u);
    // One block of 4 pixels and 3 left over make 7. The tail is in pixels here, not in the 21
    // input bytes.
    EXPECT_EQ(rgba.entries.at(0).scalar_tail, 3u);
    // Colorize of 17 grey pixels: two blocks of 16 pixels, 4 each.
    const SimdRun c = run_simd({ImageOp(ImageOp::Colorize{{0, 0, 0}, {255, 255, 255}, 0, 127, 255, std::nullopt})},
                               random_raster(DynamicTag::ImageLuma8, 17, 1, 5));
    // The 17th pixel is one past the first 16 and still counts as a whole second block, so the
    // total is 2 × 4 = 8 and no lower.
    EXPECT_EQ(c.entries.at(0).vector_blocks, 8u);
    // 17 grey pixels become RGB: 17 × 3 = 51 bytes.
    EXPECT_EQ(c.out->as_bytes().size(), 51u);
  }
}

// The generator state is shared with the CPU executors and outlives a run, so the test sets it
// before each effect and puts the earlier value back at the end. Without the fixed starting states
// the expected bytes and end states would depend on which tests ran before.
TEST(SimdBatch, RandomEffectsDrawAsTheCpuDoes) {
  const std::uint32_t before = rng_state();
  set_rng_state(1);  // as in a fresh process
  const SimdRun noise = run_simd({ImageOp(ImageOp::EffectNoise{10.0})}, random_raster(DynamicTag::ImageRgba8, 4, 1, 1));
  ASSERT_TRUE(noise.out);
  // Four RGBA pixels give four bytes: the noise result has a single band, whatever the input
  // layout.
  EXPECT_EQ(std::vector<std::uint8_t>(noise.out->as_bytes().begin(), noise.out->as_bytes().end()),
            (std::vector<std::uint8_t>{144, 129, 124, 129}));
  // The end state is checked along with the bytes, because an executor that drew a different
  // number of values would still pass on this image and then upset the next random effect.
  EXPECT_EQ(rng_state(), 2007237709u);
  EXPECT_EQ(noise.entries.at(0).path, "vector");

  // Distance 1 keeps every pixel and jumps the generator 2 × w × h draws.
  const DynamicImage rgb = random_raster(DynamicTag::ImageRgb8, 7, 3, 2);
  set_rng_state(12345);
  const SimdRun spread = run_simd({ImageOp(ImageOp::EffectSpread{1})}, rgb);
  ASSERT_TRUE(spread.out);
  EXPECT_EQ(*spread.out, rgb);
  EXPECT_EQ(spread.entries.at(0).path, "native-identity");
  std::uint32_t expected = 12345;
  // Steps the generator one draw at a time, 2 × 7 × 3 = 42 times, to check the executor's jump
  // against plain stepping.
  for (int k = 0; k < 2 * 7 * 3; ++k) expected = compute::effect_rng_next(expected);
  EXPECT_EQ(rng_state(), expected);
  set_rng_state(before);
}

// The state is set back to 1 before each of the four runs below: the CPU pipeline, the direct SIMD
// run, the lone CPU spread and the routed run. They can be compared only because they start from
// the same state.
TEST(SimdBatch, ARefusalAfterARandomEffectKeepsTheEffectsDraws) {
  // SIMD runs the spread and refuses the saturation as it meets it: the run
  // tells how far it got, the CPU takes only the saturation over, and the
  // generator ends where the CPU alone leaves it.
  const std::uint32_t before = rng_state();
  const DynamicImage rgb = random_raster(DynamicTag::ImageRgb8, 6, 4, 5);
  const std::vector<ImageOp> ops = {ImageOp(ImageOp::EffectSpread{3}), ImageOp(ImageOp::ColorSaturation{-0.5})};
  set_rng_state(1);
  const DynamicImage cpu = compute::pool_cpu::run_cpu_pipeline(ops, rgb, std::nullopt).value();
  // Read right after the CPU run, before the next reset overwrites it; the routed run must end on
  // this same value.
  const std::uint32_t after_cpu = rng_state();

  set_rng_state(1);
  // Filled by the pipeline even though it returns an error. `done` is the number of finished
  // operations, and `raster` is the image after them, from which another back end can go on.
  mavrel::compute::pool_cpu::RunProgress progress;
  auto refused = pool_simd::run_simd_pipeline(ops, rgb, std::nullopt, &progress);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(pool_simd::is_simd_refusal(refused.error()));
  EXPECT_EQ(progress.done, 1u);
  ASSERT_TRUE(progress.raster);
  set_rng_state(1);
  // The handed-over raster must be the output of the spread, not the original input. Running the
  // spread again on the CPU would draw a second time and leave the generator in the wrong state.
  EXPECT_EQ(*progress.raster, compute::pool_cpu::run_cpu_op(ops[0], rgb, std::nullopt).value());

  set_rng_state(1);
  SimdEnabled simd_on;
  TelemetryOn on;
  // The route is chosen from the operations alone, without the raster, so the list still goes to
  // SIMD and the refusal shows up during the run.
  auto route = compute::route_pipeline(ops, std::nullopt);
  ASSERT_TRUE(route);
  ASSERT_EQ(route->backend, BackendKind::Simd);
  auto out = compute::run_pipeline_on_backend(*route, ops, rgb, std::nullopt);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, cpu);
  EXPECT_EQ(rng_state(), after_cpu);
  const TelemetryValue record = compute::take_pipeline_telemetry();
  const std::vector<EntryView> entries = entries_of(record);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_NE(entries[0].path, "cpu");
  EXPECT_EQ(entries[1].path, "cpu");
  // The change of back end counts once. The sum is tested because it does not matter here which of
  // the two entries carries the handoff.
  EXPECT_EQ(entries[0].handoffs + entries[1].handoffs, 1u);
  set_rng_state(before);
}

// Fusion is visible in `fused_operation_count`: 2 when the pair ran as one pass, 0 when the
// operations ran one after the other. The bytes must be the same either way, so a wrong choice
// between the two would go unnoticed without the count.
TEST(SimdBatch, MultiplyAndScreenOfOneOperandRunAsOnePass) {
  const DynamicImage x = random_raster(DynamicTag::ImageRgb8, 9, 4, 1);
  const SharedImage a = shared(random_raster(DynamicTag::ImageRgb8, 9, 4, 2));
  const std::vector<ImageOp> pair = {ImageOp(ImageOp::Multiply{a}), ImageOp(ImageOp::Screen{a})};
  const SimdRun r = run_simd(pair, x);
  ASSERT_TRUE(r.out) << r.out.error().text();
  EXPECT_EQ(*r.out, unfused_cpu(pair, x, std::nullopt));
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].operation, "Screen");  // finished first
  EXPECT_EQ(r.entries[1].operation, "Multiply");
  for (const EntryView& e : r.entries) {
    EXPECT_EQ(e.path, "vector");
    // 9 × 4 × 3 = 108 bytes make 6 blocks and a tail of 12. Both entries report the full figures
    // of the shared pass; they are not split between them.
    EXPECT_EQ(e.vector_blocks, 108u / 16);
    EXPECT_EQ(e.scalar_tail, 108u % 16);
  }
  ASSERT_TRUE(r.resource);
  EXPECT_EQ(r.resource->fused_operation_count, 2u);

  // Two operand records of one image fuse too; another image, or a mode
  // name, runs the two one after the other.
  const SharedImage again = std::make_shared<const CoreImage>(a->clone());
  const SimdRun same = run_simd({ImageOp(ImageOp::Multiply{a}), ImageOp(ImageOp::Screen{again})}, x);
  EXPECT_EQ(same.resource->fused_operation_count, 2u);
  // Drawn with the same arguments as `a`, but as a separate raster. It does not fuse, so the match
  // goes by which image the operand is and not by equal contents.
  const SharedImage b = shared(random_raster(DynamicTag::ImageRgb8, 9, 4, 2));
  const std::vector<ImageOp> apart = {ImageOp(ImageOp::Multiply{a}), ImageOp(ImageOp::Screen{b})};
  const SimdRun two = run_simd(apart, x);
  ASSERT_TRUE(two.out);
  EXPECT_EQ(two.resource->fused_operation_count, 0u);
  EXPECT_EQ(*two.out, unfused_cpu(apart, x, std::nullopt));
  // Naming the mode turns the fusion off, but the result must match the fused one byte for byte.
  const SimdRun moded = run_simd(pair, x, "RGB");
  EXPECT_EQ(moded.resource->fused_operation_count, 0u);
  EXPECT_EQ(*moded.out, *r.out);
}

// Neighbouring transposes are combined into a single method before pixels are moved. The 7 × 4
// raster is not square, so a result with its sides swapped by mistake cannot compare equal.
TEST(SimdBatch, TransposeRunsComposeIntoOneOrNone) {
  using mavrel::compute::TransposeMethod;
  const ImageOp probe(ImageOp::Transpose{TransposeMethod::Rotate90});
  // An error from the lookup counts as having no executor, so the test is skipped rather than
  // failed.
  if (!compute::op_has_simd(probe).value_or(false)) GTEST_SKIP() << "no SIMD Transpose executor yet";
  const DynamicImage rgb = random_raster(DynamicTag::ImageRgb8, 7, 4, 3);
  const auto t = [](TransposeMethod m) { return ImageOp(ImageOp::Transpose{m}); };
  // ROTATE_90 then ROTATE_270: nothing computed, a copy, both entries
  // "scalar-control".
  const SimdRun none = run_simd({t(TransposeMethod::Rotate90), t(TransposeMethod::Rotate270)}, rgb);
  ASSERT_TRUE(none.out) << none.out.error().text();
  EXPECT_EQ(*none.out, rgb);
  ASSERT_EQ(none.entries.size(), 2u);
  for (const EntryView& e : none.entries) EXPECT_EQ(e.path, "scalar-control");
  // Both operations count as fused although no transpose was carried out: the count is of
  // operations merged, not of passes run.
  EXPECT_EQ(none.resource->fused_operation_count, 2u);
  // FLIP_LEFT_RIGHT then ROTATE_90 is one TRANSPOSE, and the other order one
  // TRANSVERSE; both entries "native-copy".
  struct Case {
    TransposeMethod a, b, single;
  };
  // Traced on the rows "ab" and "cd": the flip gives "ba", "dc", and the rotation then gives "ac",
  // "bd", which is the transpose. Rotating first gives "bd", "ac", and the flip then gives "db",
  // "ca", the transverse. The order therefore matters when methods are combined.
  for (const Case& c : {Case{TransposeMethod::FlipLeftRight, TransposeMethod::Rotate90, TransposeMethod::Transpose},
                        Case{TransposeMethod::Rotate90, TransposeMethod::FlipLeftRight, TransposeMethod::Transverse}}) {
    const SimdRun r = run_simd({t(c.a), t(c.b)}, rgb);
    ASSERT_TRUE(r.out) << r.out.error().text();
    EXPECT_EQ(*r.out, unfused_cpu({t(c.single)}, rgb, std::nullopt));
    // Checked against the two separate steps as well as the single method, so that a mistake in
    // the expected `single` would also show.
    EXPECT_EQ(*r.out, unfused_cpu({t(c.a), t(c.b)}, rgb, std::nullopt));
    for (const EntryView& e : r.entries) EXPECT_EQ(e.path, "native-copy");
    EXPECT_EQ(r.resource->fused_operation_count, 2u);
  }
}

TEST(SimdBatch, PointTailsFoldIntoOneTableWithTheUnfusedBytes) {
  std::vector<std::uint8_t> scramble(256);
  // 7 is odd, so v × 7 + 3 modulo 256 reaches each byte value exactly once (40 gives 283 − 256 =
  // 27). No two inputs share an output, which makes a wrong index show in the bytes.
  for (int v = 0; v < 256; ++v) scramble[v] = static_cast<std::uint8_t>(v * 7 + 3);
  for (const Layout& l : layouts_named({"L8/-", "LA8/LA", "RGB8/RGB", "RGBA8/-", "RGBA8/RGBA"})) {
    const DynamicImage image = random_raster(l.tag, 13, 5, 3);
    const Mode mode = l.mode ? Mode(*l.mode) : Mode();
    std::vector<std::uint8_t> table;
    // An Eval table holds 256 entries per channel, one band after the other: 768 for RGB, 1024 for
    // RGBA.
    for (std::size_t b = 0; b < image.channels(); ++b) table.insert(table.end(), scramble.begin(), scramble.end());
    // The steps do not commute, so the folded table must apply them in list order. A grey 200 goes
    // to 55 by Invert, to 32 by Posterize with 3 bits, stays 32 under the threshold of 80, and
    // becomes 32 × 7 + 3 = 227 by the table.
    const std::vector<ImageOp> tail = {ImageOp(ImageOp::Invert{}), ImageOp(ImageOp::Posterize{3}),
                                       ImageOp(ImageOp::Solarize{80}), eval_of(table)};
    const SimdRun r = run_simd(tail, image, mode);
    ASSERT_TRUE(r.out) << l.label() << ": " << r.out.error().text();
    EXPECT_EQ(*r.out, unfused_cpu(tail, image, mode)) << l.label();
    ASSERT_EQ(r.entries.size(), 4u);
    for (const EntryView& e : r.entries) EXPECT_EQ(e.path, "vector") << l.label();
    // The Eval at the end is counted too: its table is folded with the three operations before it.
    EXPECT_EQ(r.resource->fused_operation_count, 4u);
  }
  // [Invert, Invert] folds into the identity table: a copy, both "vector".
  const DynamicImage grey = random_raster(DynamicTag::ImageLuma8, 20, 2, 9);
  const SimdRun twice = run_simd({ImageOp(ImageOp::Invert{}), ImageOp(ImageOp::Invert{})}, grey);
  EXPECT_EQ(*twice.out, grey);
  EXPECT_EQ(twice.entries.at(1).path, "vector");
  // A lone Invert is not folded, nor is a tail with Posterize of 9 bits.
  EXPECT_EQ(run_simd({ImageOp(ImageOp::Invert{})}, grey).resource->fused_operation_count, 0u);
  // The out-of-range bit count makes the whole run a refusal, although the Invert before it is
  // supported.
  const SimdRun nine = run_simd({ImageOp(ImageOp::Invert{}), ImageOp(ImageOp::Posterize{9})}, grey);
  ASSERT_FALSE(nine.out);
  EXPECT_TRUE(pool_simd::is_simd_refusal(nine.out.error()));
}

TEST(SimdBatch, InPlaceStepsGiveTheCpuBytesOnTheOwnedRaster) {
  std::vector<std::uint8_t> scramble(256);
  // Integer division gives neighbouring values the same output: 0 and 1 both give 255, 254 and 255
  // both give 128. Unlike the table in the test above, this one cannot be undone.
  for (int v = 0; v < 256; ++v) scramble[v] = static_cast<std::uint8_t>(255 - v / 2);
  // The first operation makes the owned raster; the rest run in place.
  for (const Layout& l : layouts_named({"L8/-", "LA8/LA", "RGB8/-", "RGB8/HSV", "RGBA8/RGBA", "RGBA8/CMYK", "L8/P"})) {
    const DynamicImage image = random_raster(l.tag, 37, 3, 6);
    const Mode mode = l.mode ? Mode(*l.mode) : Mode();
    std::vector<std::uint8_t> table;
    for (std::size_t b = 0; b < image.channels(); ++b) table.insert(table.end(), scramble.begin(), scramble.end());
    // Brightness 1.0 sits in the middle as a step that must leave the raster as it is, and
    // Sharpness at the end depends on neighbouring pixels, so damage done by an earlier step
    // spreads into its result.
    const std::vector<std::vector<ImageOp>> pipelines = {
        {ImageOp(ImageOp::Invert{}), ImageOp(ImageOp::Brightness{1.37}), ImageOp(ImageOp::Solarize{99}),
         ImageOp(ImageOp::InvertChops{}), ImageOp(ImageOp::Brightness{1.0}), ImageOp(ImageOp::Posterize{2}),
         eval_of(table), ImageOp(ImageOp::Invert{}), ImageOp(ImageOp::Sharpness{3.0})},
        {ImageOp(ImageOp::Invert{}),
         ImageOp(ImageOp::RemapPalette{std::make_shared<const std::vector<std::uint8_t>>(scramble)}),
         ImageOp(ImageOp::Sharpness{3.0})},
    };
    for (const auto& ops : pipelines) {
      const DynamicImage& start = image;
      // Compare through the support test: operations it refuses end the
      // SIMD run; those must be the CPU back end's.
      const SimdRun r = run_simd(ops, start, mode);
      // Some of these layouts do not support the whole list. For them the check is just that the
      // error is a refusal, which lets the CPU take over, and not an error of another kind.
      if (!r.out) {
        EXPECT_TRUE(pool_simd::is_simd_refusal(r.out.error())) << l.label() << ": " << r.out.error().text();
        continue;
      }
      EXPECT_EQ(*r.out, unfused_cpu(ops, start, mode)) << l.label();
    }
  }
}

// Calls the in-place step without the pipeline around it, so the test opens and closes the route
// span itself. The step returns true when it has dealt with the operation and false when there is
// no step for it; on false the raster must be unchanged, because another executor still has to run
// on it.
TEST(SimdBatch, InPlaceStepsOfTheirOwn) {
  DynamicImage la = bytes_image(2, 2, 1, {100, 7, 200, 9});
  TelemetryOn on;
  compute::reset_operation_telemetry();
  compute::push_route_span("Brightness");
  ASSERT_TRUE(pool_simd::in_place_applies(la, ImageOp(ImageOp::Brightness{0.5}), "LA"));
  EXPECT_EQ(pool_simd::simd_apply_in_place(la, ImageOp(ImageOp::Brightness{0.5}), "LA"), true);
  compute::pop_route_span();
  EXPECT_EQ(la, bytes_image(2, 2, 1, {50, 7, 100, 9}));  // alpha kept
  // Brightness 1.0 changes nothing and needs no layout; other kinds have no
  // step.
  DynamicImage i = random_raster(DynamicTag::ImageRgba8, 3, 3, 1);
  const DynamicImage copy = i.clone();
  EXPECT_EQ(pool_simd::simd_apply_in_place(i, ImageOp(ImageOp::Brightness{1.0}), "I"), true);
  EXPECT_EQ(i, copy);
  // Four bytes of an "I" pixel form one 32-bit integer, as in the conversion test above. Scaling
  // them as separate bytes would be wrong, so the step declines.
  EXPECT_EQ(pool_simd::simd_apply_in_place(i, ImageOp(ImageOp::Brightness{2.0}), "I"), false);
  EXPECT_EQ(pool_simd::simd_apply_in_place(i, ImageOp(ImageOp::Grayscale{}), std::nullopt), false);
  EXPECT_EQ(i, copy);
  // The CPU's rule for Brightness: trunc(v × factor), so 100 × 1.15 is 114.
  DynamicImage grey = bytes_image(1, 1, 1, {100});
  // 1.15 has no exact binary form, and in double precision the product is 114.99999999999999.
  // Truncation gives 114 where rounding would give 115.
  EXPECT_EQ(pool_simd::simd_apply_in_place(grey, ImageOp(ImageOp::Brightness{1.15}), "L"), true);
  EXPECT_EQ(grey.as_bytes()[0], 114);
  (void)compute::take_pipeline_telemetry();
}

// Each case runs three ways: on the CPU, which must succeed, on a route locked to SIMD, which must
// return the refusal with its exact text, and on an automatic route, which must hide the refusal
// and return the CPU's bytes.
TEST(SimdBatch, RefusalsAndTheirTexts) {
  struct Case {
    ImageOp op;
    DynamicImage image;
    std::optional<std::string> mode;
    std::string text;
  };
  const std::string unsupported = " is unsupported for the validated image layout/parameters";
  // The two factors of 1e39 are finite as doubles but exceed the largest float, about 3.4e38. SIMD
  // refuses them while the CPU still gives a result. The other cases depend on the layout or the
  // mode.
  Case cases[] = {
      {ImageOp(ImageOp::Solarize{9}), random_raster(DynamicTag::ImageRgba8, 4, 4, 1), "RGBX",
       "SIMD Solarize" + unsupported},
      {ImageOp(ImageOp::Posterize{3}), random_raster(DynamicTag::ImageLumaA8, 4, 4, 1), "LA",
       "SIMD posterize requires a validated native L or RGB byte image"},
      {ImageOp(ImageOp::ColorSaturation{0.5}), random_raster(DynamicTag::ImageRgb8, 4, 4, 1), std::nullopt,
       "SIMD ColorSaturation" + unsupported},
      {ImageOp(ImageOp::BlendModule{0.5, shared(random_raster(DynamicTag::ImageRgb8, 4, 4, 2))}),
       random_raster(DynamicTag::ImageRgb8, 4, 4, 1), std::nullopt,
       "SIMD does not support BlendModule for the current image layout/mode"},
      {ImageOp(ImageOp::Sharpness{1.0}), random_raster(DynamicTag::ImageRgba8, 4, 4, 1), "CMYK",
       "SIMD Sharpness" + unsupported},
      {ImageOp(ImageOp::Contrast{1e39}), random_raster(DynamicTag::ImageRgb8, 4, 4, 1), std::nullopt,
       "SIMD Contrast" + unsupported},
      {ImageOp(ImageOp::Sharpness{1e39}), random_raster(DynamicTag::ImageRgb8, 4, 4, 1), std::nullopt,
       "SIMD Sharpness" + unsupported},
  };
  for (Case& c : cases) {
    const Mode mode = c.mode ? Mode(*c.mode) : Mode();
    const std::vector<ImageOp> ops = {c.op};
    auto cpu = compute::pool_cpu::run_cpu_pipeline(ops, c.image, mode);
    ASSERT_TRUE(cpu) << cpu.error().text();

    // Locked to SIMD: the refusal is the caller's error.
    compute::PipelineRoute locked;
    locked.backend = BackendKind::Simd;
    locked.requested = BackendKind::Simd;
    auto refused = compute::run_pipeline_on_backend(locked, ops, c.image, mode);
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error().kind(), CoreError::Kind::NotImplementedError);
    EXPECT_EQ(refused.error().message(), c.text);

    // Routed automatically: the CPU's bytes, with a reason.
    SimdEnabled simd_on;
    TelemetryOn on;
    auto route = compute::route_pipeline(ops, std::nullopt);
    ASSERT_TRUE(route);
    auto out = compute::run_pipeline_on_backend(*route, ops, c.image, mode);
    ASSERT_TRUE(out) << c.text << ": " << out.error().text();
    EXPECT_EQ(*out, *cpu) << c.text;
    const TelemetryValue record = compute::take_pipeline_telemetry();
    const TelemetryValue* reason = record_field(record, "fallback_reason");
    // The field must exist before its value is tested; an absent field and a field that holds none
    // are different failures.
    ASSERT_NE(reason, nullptr);
    EXPECT_FALSE(reason->is_none()) << c.text;
    EXPECT_EQ(*record_field(record, "actual_backend")->as_str(), "cpu") << c.text;
    for (const EntryView& e : entries_of(record)) EXPECT_EQ(e.path, "cpu") << c.text;
  }
}

// A route names one back end, but single operations can still leave it. Here the route says SIMD,
// and BlendModule alone moves to the CPU because its layout is refused during the run.
TEST(SimdBatch, RoutesWithSimdEnabled) {
  const DynamicImage rgb = random_raster(DynamicTag::ImageRgb8, 31, 7, 3);
  EXPECT_TRUE(routed_same_as_cpu(std::vector<ImageOp>{ImageOp(ImageOp::Invert{}), ImageOp(ImageOp::Grayscale{})},
                                 rgb, std::nullopt));
  // [Invert, BlendModule]: Invert on SIMD, BlendModule on the CPU, one
  // handoff.
  const std::vector<ImageOp> ops = {ImageOp(ImageOp::Invert{}),
                                    ImageOp(ImageOp::BlendModule{0.3, shared(random_raster(DynamicTag::ImageRgb8, 31, 7, 4))})};
  const DynamicImage cpu = compute::pool_cpu::run_cpu_pipeline(ops, rgb, std::nullopt).value();
  SimdEnabled simd_on;
  TelemetryOn on;
  auto route = compute::route_pipeline(ops, std::nullopt);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->backend, BackendKind::Simd);
  auto out = compute::run_pipeline_on_backend(*route, ops, rgb, std::nullopt);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, cpu);
  const TelemetryValue record = compute::take_pipeline_telemetry();
  const std::vector<EntryView> entries = entries_of(record);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].path, "vector");
  EXPECT_EQ(entries[1].path, "cpu");
  EXPECT_EQ(entries[0].handoffs + entries[1].handoffs, 1u);
  // The text names the operation that caused the fallback, so it changes when another operation is
  // the one refused.
  EXPECT_EQ(*record_field(record, "fallback_reason")->as_str(),
            "exact host semantic control: SIMD image-layout guard for BlendModule");
}

TEST(SimdBatch, APipelineThatEndsInItsInputModeReadsTheInputInThatMode) {
  // "CMYK" to "RGB" and back: the first conversion reads ink bytes, as on
  // the CPU, also though the pipeline ends in "CMYK" again.
  const DynamicImage cmyk = random_raster(DynamicTag::ImageRgba8, 19, 3, 5);
  // The tag ImageRgba8 does not tell ink from colour; the mode name alone does. Were the mode left
  // out for the first step, the four bytes would be taken as RGBA and the RGB result would differ.
  const std::vector<ImageOp> ops = {convert_to(ImageMode::RGB), convert_to(ImageMode::CMYK)};
  EXPECT_TRUE(same_as_cpu(ops, cmyk, "CMYK"));
  EXPECT_TRUE(routed_same_as_cpu(ops, cmyk, "CMYK"));
}

// Guards `log_lines`, both in the sink and where the test reads it.
std::mutex log_mutex;
std::vector<std::string> log_lines;
// Records for other targets are dropped, since the test counts lines and a message from elsewhere
// would break the count. The message is copied into a string because a view does not keep its text
// alive.
void capture(std::string_view target, mavrel::support::LogLevel, std::string_view message) {
  if (target != pool_simd::LOG_TARGET) return;
  std::lock_guard<std::mutex> lock(log_mutex);
  log_lines.emplace_back(message);
}

TEST(SimdBatch, OneDebugRecordPerRun) {
  using mavrel::support::LogLevel;
  mavrel::support::set_log_sink(capture, LogLevel::Debug);
  const std::vector<ImageOp> ops = {ImageOp(ImageOp::Resize{mavrel::compute::ResampleFilter::Nearest, 4, 4}),
                                    ImageOp(ImageOp::Crop{0, 0, 2, 2})};
  (void)pool_simd::run_simd_pipeline(ops, random_raster(DynamicTag::ImageRgb8, 10, 5, 1), std::nullopt);
  // The sink is removed before the lines are read, so later records cannot be added between the
  // count and the text check, and later tests log nothing into the vector.
  mavrel::support::set_log_sink(nullptr, LogLevel::Off);
  std::lock_guard<std::mutex> lock(log_mutex);
  ASSERT_EQ(log_lines.size(), 1u);
  // The size is that of the source, 10 × 5, not of the 4 × 4 or 2 × 2 images that follow, and the
  // names stand in list order.
  EXPECT_EQ(log_lines[0], R"([SIMD] 2 op(s) 10x5: ["Resize", "Crop"])");
  // The vector outlives the test, so a repeated run in one process would otherwise count the old
  // line too.
  log_lines.clear();
}

TEST(SimdBatch, PaletteResultsAreShapedAndEmptyListsCopied) {
  // An empty list: a copy and only the source counted.
  const DynamicImage la = random_raster(DynamicTag::ImageLumaA8, 3, 2, 1);
  const SimdRun empty = run_simd({}, la);
  ASSERT_TRUE(empty.out);
  EXPECT_EQ(*empty.out, la);
  ASSERT_TRUE(empty.resource);
  EXPECT_EQ(empty.resource->host_buffer_count, 1u);
  // 3 × 2 pixels × 2 channels = 12 bytes.
  EXPECT_EQ(empty.resource->host_buffer_bytes, 12u);
  // A "P" pipeline that stays on the indices keeps ImageLuma8.
  const DynamicImage p = random_raster(DynamicTag::ImageLuma8, 5, 5, 2);
  const SimdRun inverted = run_simd({ImageOp(ImageOp::Invert{})}, p, "P");
  ASSERT_TRUE(inverted.out);
  // One byte per pixel is still an index here; a result expanded to RGB would carry another tag.
  EXPECT_EQ(inverted.out->tag(), DynamicTag::ImageLuma8);
}

// Takes the pipeline over each layout with empty sizes and malformed tables. SIMD may refuse, but
// where it returns a raster the CPU must succeed as well and give the same one.
TEST(SimdBatch, BadInputNeverCrashes) {
  // Zero sides and wrong tables: a refusal or the CPU's bytes.
  for (const Layout& l : layouts()) {
    for (auto [w, h] : {std::pair{0u, 0u}, std::pair{0u, 5u}, std::pair{4u, 0u}}) {
      const DynamicImage image = random_raster(l.tag, w, h, 1);
      const Mode mode = l.mode ? Mode(*l.mode) : Mode();
      for (const ImageOp& op :
           {ImageOp(ImageOp::Invert{}), ImageOp(ImageOp::Solarize{5}), ImageOp(ImageOp::Posterize{4}),
            ImageOp(ImageOp::Grayscale{}), ImageOp(ImageOp::Brightness{0.7}), ImageOp(ImageOp::Contrast{0.7}),
            ImageOp(ImageOp::Sharpness{0.7}), ImageOp(ImageOp::Equalize{}), ImageOp(ImageOp::Autocontrast{1, nullptr}),
            convert_to(ImageMode::RGB), ImageOp(ImageOp::EffectSpread{3}),
            ImageOp(ImageOp::EffectNoise{3}), ImageOp(ImageOp::RemapPalette{nullptr}), eval_of({1, 2, 3})}) {
        const std::uint32_t rng = rng_state();
        auto simd = pool_simd::run_simd_pipeline(std::vector<ImageOp>{op}, image, mode);
        // Puts the generator back to where it stood before the SIMD run, so that the CPU's noise
        // and spread start from the same state. Without this the two could differ just because of
        // the draws.
        set_rng_state(rng);
        if (!simd) {
          EXPECT_TRUE(pool_simd::is_simd_refusal(simd.error())) << l.label() << " " << simd.error().text();
          continue;
        }
        auto cpu = compute::pool_cpu::run_cpu_pipeline(std::vector<ImageOp>{op}, image, mode);
        ASSERT_TRUE(cpu) << l.label() << " " << op.name();
        EXPECT_EQ(*simd, *cpu) << l.label() << " " << op.name();
      }
    }
  }
  // A record of another kind handed to an executor is a ValueError.
  auto entry = compute::op_registry_lookup("Solarize");
  // Two checks in one: the lookup itself succeeded, and it found an entry to take the executor
  // from.
  ASSERT_TRUE(entry && *entry);
  // Calls the executor straight from the registry, where nothing has matched the record to the
  // operation first, so the executor's own check has to catch the Invert.
  auto wrong = (*entry)->simd_fn(random_raster(DynamicTag::ImageLuma8, 2, 2, 1), ImageOp(ImageOp::Invert{}), std::nullopt);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "expected Solarize op");
}

}  // namespace
