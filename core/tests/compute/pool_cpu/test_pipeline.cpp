/*
 * Checks run_cpu_pipeline against the same records run one at a time: where the pipeline fuses
 * neighbouring steps, the bytes must stay those of the separate steps. Fusion cannot be seen in
 * the pixels, so it is read from telemetry, which gives the number of fused operations, the count
 * and size of host buffers and the entries of the records run. Telemetry gathers per thread, so
 * the tests take what a run left before judging the next. The last tests cover the buffer
 * accounting by itself and the turning of palette and lazy images into plain pixels.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compute/op.hpp"
#include "compute/pool_cpu/ops/effects.hpp"
#include "compute/pool_cpu/ops/geometry_transpose.hpp"
#include "compute/pool_cpu/ops/operands.hpp"
#include "compute/pool_cpu/pipeline.hpp"
#include "compute/telemetry.hpp"
#include "compute/telemetry_entries.hpp"
#include "image/image.hpp"
#include "pool_cpu_fixtures.hpp"

using namespace mavrel;
using namespace mavrel::compute;
using namespace mavrel::compute::pool_cpu;
using namespace pool_cpu_test;
using compute_test::cpu_entries;
using compute_test::Entry;
using compute_test::take_entries;

namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

ImageOp transpose_op(TransposeMethod m) { return ImageOp(ImageOp::Transpose{m}); }
ImageOp invert_op() { return ImageOp(ImageOp::Invert{}); }
ImageOp posterize_op(std::uint8_t bits) { return ImageOp(ImageOp::Posterize{bits}); }
ImageOp solarize_op(std::uint8_t threshold) { return ImageOp(ImageOp::Solarize{threshold}); }
ImageOp flip_op() { return ImageOp(ImageOp::Flip{}); }
ImageOp eval_op(std::vector<std::uint8_t> table) {
  return ImageOp(ImageOp::Eval{std::make_shared<const std::vector<std::uint8_t>>(std::move(table))});
}
ImageOp multiply(SharedImage image) { return ImageOp(ImageOp::Multiply{std::move(image)}); }
ImageOp screen(SharedImage image) { return ImageOp(ImageOp::Screen{std::move(image)}); }

// Each record run on its own through the registry, in order: what the
// pipeline must reproduce wherever it fuses.
DynamicImage sequential(const std::vector<ImageOp>& ops, const DynamicImage& input) {
  DynamicImage current = input.clone();
  for (const ImageOp& op : ops) {
    // No mode is passed, so a pipeline run that was given a mode is compared with steps that were
    // not.
    auto r = run_cpu_op(op, current, std::nullopt);
    if (!r) throw std::runtime_error(r.error().text());
    current = std::move(*r);
  }
  return current;
}

std::uint64_t byte_size(const DynamicImage& image) { return image.as_bytes().size(); }

// Telemetry on, every test starting from an empty thread state.
class CpuPipeline : public ::testing::Test {
 protected:
  // Switching off and on again, and not merely on, is how these tests drop what earlier work on
  // the thread left behind.
  void SetUp() override {
    set_pipeline_telemetry(false);
    set_pipeline_telemetry(true);
  }
  void TearDown() override { set_pipeline_telemetry(false); }

  // Runs the pipeline and returns its result (the test fails on an error).
  DynamicImage run(const std::vector<ImageOp>& ops, const DynamicImage& input,
                   std::optional<std::string_view> mode = std::nullopt) {
    // The error text is evaluated only if the check fails, so a result that holds an image is
    // never asked for its error. EXPECT is used because ASSERT cannot leave a function that
    // returns a value.
    auto r = run_cpu_pipeline(ops, input, mode);
    EXPECT_TRUE(r) << r.error().text();
    if (!r) return {};
    return std::move(*r);
  }

  // Takes the counters of the last run. If that run left none, as after a failing step, the test
  // fails and the caller goes on with zeros.
  PipelineResourceCounters resource() {
    auto r = take_resource_record();
    EXPECT_TRUE(r.has_value());
    return r.value_or(PipelineResourceCounters{});
  }
};

// ---------------------------------------------------------------------------
// Empty pipelines and single operations

TEST_F(CpuPipeline, NoOperationsGiveACopyAndOnlyTheInitialCounters) {
  const DynamicImage in = patterned(DynamicTag::ImageRgb8, 5, 3);
  EXPECT_EQ(run({}, in), in);
  PipelineResourceCounters expected;
  expected.host_buffer_count = 1;
  // 5 x 3 pixels of three bytes. The input counts as the first buffer, while the copy returned by
  // an empty pipeline is not counted.
  expected.host_buffer_bytes = 45;
  expected.peak_live_host_bytes = 45;
  EXPECT_EQ(resource(), expected);
  EXPECT_TRUE(take_entries().empty());

  // An input without bytes is not counted as a buffer.
  const DynamicImage empty = zeroed(DynamicTag::ImageRgb8, 0, 4);
  EXPECT_EQ(run({}, empty), empty);
  EXPECT_EQ(resource(), PipelineResourceCounters{});
}

TEST_F(CpuPipeline, SingleOperationRunsThroughTheRegistryAndIsAccounted) {
  const DynamicImage in = patterned(DynamicTag::ImageRgb8, 4, 2);
  EXPECT_EQ(run({invert_op()}, in), sequential({invert_op()}, in));
  EXPECT_EQ(take_entries(), cpu_entries({"Invert"}));
  const PipelineResourceCounters r = resource();
  // The input and the result, 4 * 2 * 3 = 24 bytes each, and both live while the step runs.
  EXPECT_EQ(r.host_buffer_count, 2u);
  EXPECT_EQ(r.host_buffer_bytes, 48u);
  EXPECT_EQ(r.peak_live_host_bytes, 48u);
  EXPECT_EQ(r.mode_conversion_count, 0u);
  EXPECT_EQ(r.fused_operation_count, 0u);
}

TEST_F(CpuPipeline, StorageChangeIsChargedToTheEntryThatCausedIt) {
  // Posterize of a 16-bit grey image gives 8-bit RGB: the entry is closed
  // before the buffer is accounted, so the count lands on the finished entry.
  const DynamicImage in = patterned(DynamicTag::ImageLuma16, 3, 3);
  const DynamicImage out = run({posterize_op(3), invert_op()}, in);
  EXPECT_EQ(out.tag(), DynamicTag::ImageRgb8);
  EXPECT_EQ(take_entries(), (std::vector<Entry>{{"Posterize", "cpu", 1, 0}, {"Invert", "cpu", 0, 0}}));
  const PipelineResourceCounters r = resource();
  EXPECT_EQ(r.mode_conversion_count, 1u);
  EXPECT_EQ(r.host_buffer_count, 3u);
  // 3 x 3 samples of two bytes, then two RGB rasters. Only a step's source and result are live
  // together: 18 + 27 = 45 bytes in the first step, 54 in the second, never all 72.
  EXPECT_EQ(r.host_buffer_bytes, 18u + 27u + 27u);
  EXPECT_EQ(r.peak_live_host_bytes, 54u);  // the two 27-byte rasters of the Invert step
}

TEST_F(CpuPipeline, FailingStepEndsTheRunWithItsErrorAndNoResourceRecord) {
  const DynamicImage in = patterned(DynamicTag::ImageLuma8, 4, 4);
  struct Case {
    ImageOp op;
    const char* message;
  };
  // The corners are crossed in one direction at a time, x from 3 to 1 and y from 3 to 2, so each
  // message has its own cause.
  const Case cases[] = {
      {ImageOp(ImageOp::DrawRoundedRect{1u, std::nullopt, false, 3, 0, 1, 2, 1, 1.0}),
       "x1 must be greater than or equal to x0"},
      {ImageOp(ImageOp::DrawRoundedRect{1u, std::nullopt, false, 0, 3, 2, 1, 1, 1.0}),
       "y1 must be greater than or equal to y0"},
  };
  for (const Case& c : cases) {
    auto r = run_cpu_pipeline(std::vector<ImageOp>{invert_op(), c.op.clone(), invert_op()}, in, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::ValueError);
    EXPECT_EQ(r.error().message(), c.message);
    const std::string name(op_kind_name(c.op.kind()));
    // The failing step has an entry, the Invert after it has none: the run stops there.
    EXPECT_EQ(take_entries(), cpu_entries({"Invert", name.c_str()}));
    EXPECT_FALSE(take_resource_record().has_value());
  }
}

TEST_F(CpuPipeline, TelemetryOffRecordsNothing) {
  set_pipeline_telemetry(false);
  const DynamicImage in = patterned(DynamicTag::ImageLuma8, 4, 4);
  // The pixels must not depend on whether anything is being recorded.
  EXPECT_EQ(run({invert_op(), invert_op(), flip_op()}, in), sequential({invert_op(), invert_op(), flip_op()}, in));
  set_pipeline_telemetry(true);
  EXPECT_TRUE(take_entries().empty());
  EXPECT_FALSE(take_resource_record().has_value());
}

// ---------------------------------------------------------------------------
// Transpose runs

TEST_F(CpuPipeline, TwoMirrorsCancelOutWithoutAnyPass) {
  const DynamicImage in = patterned(DynamicTag::ImageRgba8, 7, 5);
  const auto lr = TransposeMethod::FlipLeftRight;
  // The two mirrors compose to no change at all, so the result is a copy of the input and not the
  // outcome of a pass.
  EXPECT_EQ(run({transpose_op(lr), transpose_op(lr)}, in), in);
  EXPECT_EQ(take_entries(), cpu_entries({"Transpose", "Transpose"}));
  const PipelineResourceCounters r = resource();
  EXPECT_EQ(r.fused_operation_count, 2u);
  // The input and the final copy: nothing else was produced.
  EXPECT_EQ(r.host_buffer_count, 2u);
  EXPECT_EQ(r.host_buffer_bytes, 2 * byte_size(in));
  EXPECT_EQ(r.peak_live_host_bytes, 2 * byte_size(in));
  // The copy is counted as a host buffer of the input's size.
  EXPECT_EQ(take_kernel_buffer_counter(), (KernelBufferCounter{1, byte_size(in)}));
}

TEST_F(CpuPipeline, MirrorThenQuarterTurnRunsAsOneTranspose) {
  const DynamicImage in = patterned(DynamicTag::ImageRgb8, 6, 4);
  const DynamicImage out =
      run({transpose_op(TransposeMethod::FlipLeftRight), transpose_op(TransposeMethod::Rotate90)}, in);
  // The mirror takes the pixel at (x, y) to (5 - x, y), and the quarter turn takes that to (y, x),
  // which is the plain transpose.
  EXPECT_EQ(out, sequential({transpose_op(TransposeMethod::Transpose)}, in));
  EXPECT_EQ(take_entries(), cpu_entries({"Transpose", "Transpose"}));
  const PipelineResourceCounters r = resource();
  EXPECT_EQ(r.fused_operation_count, 2u);
  // Input and result only; two separate passes would have made a third buffer.
  EXPECT_EQ(r.host_buffer_count, 2u);  // one pass
}

TEST_F(CpuPipeline, EveryPairAndTripleOfTransposesComposesCorrectly) {
  // A non-square, non-symmetric image tells all eight symmetries apart.
  const DynamicImage in = patterned(DynamicTag::ImageLumaA8, 5, 3);
  // The seven methods are all the symmetries but the identity, so the loops cover 49 pairs and 343
  // triples, including those that cancel out.
  for (int a = 0; a < 7; ++a) {
    for (int b = 0; b < 7; ++b) {
      const std::vector<ImageOp> pair = {transpose_op(static_cast<TransposeMethod>(a)),
                                         transpose_op(static_cast<TransposeMethod>(b))};
      EXPECT_EQ(run(pair, in), sequential(pair, in)) << a << " then " << b;
      EXPECT_EQ(resource().fused_operation_count, 2u);
      for (int c = 0; c < 7; ++c) {
        const std::vector<ImageOp> triple = {transpose_op(static_cast<TransposeMethod>(a)),
                                             transpose_op(static_cast<TransposeMethod>(b)),
                                             transpose_op(static_cast<TransposeMethod>(c))};
        EXPECT_EQ(run(triple, in), sequential(triple, in)) << a << ", " << b << ", " << c;
        // The count is that of the records in the run, even where the three together need no pass.
        EXPECT_EQ(resource().fused_operation_count, 3u);
      }
    }
  }
  // The entries of all these runs have piled up unread and are dropped here.
  take_entries();
}

TEST_F(CpuPipeline, SingleTransposeIsNotARun) {
  const DynamicImage in = patterned(DynamicTag::ImageRgb8, 4, 3);
  // Flip is a record of another kind and ends a run of transposes, so neither of the two has a
  // neighbour to fuse with.
  const std::vector<ImageOp> ops = {transpose_op(TransposeMethod::Rotate90), flip_op(),
                                    transpose_op(TransposeMethod::Rotate90)};
  EXPECT_EQ(run(ops, in), sequential(ops, in));
  EXPECT_EQ(resource().fused_operation_count, 0u);
  EXPECT_EQ(take_entries(), cpu_entries({"Transpose", "Flip", "Transpose"}));
}

// ---------------------------------------------------------------------------
// Point-table tails

// The mode an 8-bit storage stands for.
std::string_view own_mode(DynamicTag tag) {
  switch (tag) {
    case DynamicTag::ImageLuma8: return "L";
    case DynamicTag::ImageLumaA8: return "LA";
    case DynamicTag::ImageRgb8: return "RGB";
    default: return "RGBA";
  }
}

// Builds a lookup table with the 256 entries of band 0 first, then those of band 1 and so on:
// value v of band b is at 256 * b + v. What f returns is cut to a byte.
std::vector<std::uint8_t> per_band(std::size_t bands, auto f) {
  std::vector<std::uint8_t> t;
  for (std::size_t b = 0; b < bands; ++b) {
    for (int v = 0; v < 256; ++v) t.push_back(static_cast<std::uint8_t>(f(b, v)));
  }
  return t;
}

TEST_F(CpuPipeline, InvertRunsFoldIntoOneTableOrACopy) {
  const DynamicImage in = patterned(DynamicTag::ImageLuma8, 9, 7);

  // The first two inversions undo each other, so three give the bytes of one.
  EXPECT_EQ(run({invert_op(), invert_op(), invert_op()}, in), sequential({invert_op()}, in));
  EXPECT_EQ(take_entries(), cpu_entries({"Invert", "Invert", "Invert"}));
  PipelineResourceCounters r = resource();
  EXPECT_EQ(r.fused_operation_count, 3u);
  EXPECT_EQ(r.host_buffer_count, 2u);

  // An even number folds to the identity. The result is still a buffer of its own, so two are
  // counted.
  EXPECT_EQ(run({invert_op(), invert_op()}, in), in);
  r = resource();
  EXPECT_EQ(r.fused_operation_count, 2u);
  EXPECT_EQ(r.host_buffer_count, 2u);
  EXPECT_EQ(take_entries(), cpu_entries({"Invert", "Invert"}));
}

TEST_F(CpuPipeline, InvertRunCoversOnlyTheInvertsBeforeOtherWork) {
  const DynamicImage in = patterned(DynamicTag::ImageRgb8, 5, 5);
  // Inverts at the front fold even with other work behind them, unlike mixed point operations,
  // which fold only at the end of the pipeline.
  const std::vector<ImageOp> ops = {invert_op(), invert_op(), invert_op(), flip_op()};
  EXPECT_EQ(run(ops, in), sequential(ops, in));
  const PipelineResourceCounters r = resource();
  EXPECT_EQ(r.fused_operation_count, 3u);
  // The input, the folded inversion and the flip.
  EXPECT_EQ(r.host_buffer_count, 3u);
  take_entries();
}

TEST_F(CpuPipeline, InvertPosterizeSolarizeTailIsOneTableLookup) {
  const DynamicImage in = patterned(DynamicTag::ImageRgb8, 16, 16);
  const std::vector<ImageOp> ops = {invert_op(), posterize_op(4), solarize_op(128)};
  const DynamicImage out = run(ops, in);
  // One 768-byte table: band by band, 255 - v, keep the top four bits, then
  // invert what is at least 128.
  const auto table = per_band(3, [](std::size_t, int v) {
    // For v = 100: 155 becomes 144 by the mask, which is at least 128 and ends as 111. For v =
    // 200: 55 becomes 48 and stays.
    int x = (255 - v) & 0xF0;
    return x >= 128 ? 255 - x : x;
  });
  ASSERT_EQ(table.size(), 768u);
  auto expected = op_effects_eval(in, eval_op(table), std::nullopt);
  ASSERT_TRUE(expected);
  // Compared with one lookup through the written table as well as with the separate steps, so the
  // fold is tied to the arithmetic and not only to the other executors.
  EXPECT_EQ(out, *expected);
  EXPECT_EQ(out, sequential(ops, in));
  const PipelineResourceCounters r = resource();
  EXPECT_EQ(r.fused_operation_count, 3u);
  EXPECT_EQ(r.host_buffer_count, 2u);
  // A folded tail reports its entries last operation first; steps run one by one report them in
  // running order.
  EXPECT_EQ(take_entries(), cpu_entries({"Solarize", "Posterize", "Invert"}));
}

TEST_F(CpuPipeline, TailsThatCannotFoldRunRecordByRecord) {
  const DynamicImage rgb = patterned(DynamicTag::ImageRgb8, 6, 4);
  struct Case {
    const char* what;
    std::vector<ImageOp> ops;
  };
  std::vector<Case> cases;
  cases.push_back({"other work after the tail", {invert_op(), posterize_op(4), solarize_op(128), flip_op()}});
  // Four bands make 1024 entries where an RGB image uses 768, so the table cannot be joined with a
  // three-band one.
  cases.push_back({"a four-band Eval on RGB", {invert_op(), eval_op(per_band(4, [](std::size_t, int v) { return v / 2; }))}});
  cases.push_back({"a single point operation", {solarize_op(100)}});
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.ops, rgb), sequential(c.ops, rgb)) << c.what;
    const PipelineResourceCounters r = resource();
    EXPECT_EQ(r.fused_operation_count, 0u) << c.what;
    // One buffer for the input and one for each record, which shows that nothing was combined.
    EXPECT_EQ(r.host_buffer_count, 1 + c.ops.size()) << c.what;
    take_entries();
  }

  // Posterize with more than 8 bits is not folded.
  auto r = run_cpu_pipeline(std::vector<ImageOp>{invert_op(), posterize_op(9)}, rgb, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(resource().fused_operation_count, 0u);
  take_entries();

  // A one-band Eval on RGB is not folded either: it reaches its executor,
  // which refuses the short table.
  const ImageOp short_eval = eval_op(per_band(1, [](std::size_t, int v) { return v; }));
  auto refused = run_cpu_pipeline(std::vector<ImageOp>{invert_op(), short_eval.clone()}, rgb, std::nullopt);
  ASSERT_FALSE(refused);
  auto alone = run_cpu_op(short_eval, rgb, std::nullopt);
  ASSERT_FALSE(alone);
  // The caller gets the executor's own words, as if the Eval had been run by itself.
  EXPECT_EQ(refused.error().text(), alone.error().text());
  // Running order, not reversed: the Invert was done on its own before the Eval was refused.
  EXPECT_EQ(take_entries(), cpu_entries({"Invert", "Eval"}));
}

TEST_F(CpuPipeline, EvalTablesFoldBandByBand) {
  const DynamicImage rgb = patterned(DynamicTag::ImageRgb8, 8, 8);
  // Each band has its own slope and offset, so a fold that mixes bands up shows. Band 1 takes 10
  // to 3 * 10 + 7 = 37, the inversion to 218, and the second lookup to 661 % 256 = 149.
  const auto table = per_band(3, [](std::size_t b, int v) { return (v * (b + 2) + 7 * b) % 256; });
  const std::vector<ImageOp> ops = {eval_op(table), invert_op(), eval_op(table)};
  EXPECT_EQ(run(ops, rgb), sequential(ops, rgb));
  EXPECT_EQ(resource().fused_operation_count, 3u);
  take_entries();
}

TEST_F(CpuPipeline, FoldedAlphaFollowsTheLoneExecutors) {
  // Posterize and Solarize on their own give alpha 255 (they work on an RGB
  // copy); Invert complements alpha. The folded table does the same.
  const DynamicImage la = bytes_image(2, 2, 1, {10, 20, 200, 250});
  const DynamicImage out = run({invert_op(), solarize_op(100)}, la);
  // Grey: 10 → 245 → 10, 200 → 55 → 55; alpha 255 after Solarize.
  EXPECT_EQ(bytes_of(out), (std::vector<std::uint8_t>{10, 255, 55, 255}));
  EXPECT_EQ(out.tag(), DynamicTag::ImageLumaA8);
  EXPECT_EQ(resource().fused_operation_count, 2u);
  take_entries();

  const DynamicImage rgba = bytes_image(4, 1, 1, {1, 2, 3, 40});
  // Eight bits keep the colours, and Posterize sets alpha to 255, which the inversion then takes
  // to 0. In the other order alpha would end at 255, so the fold must respect the order.
  EXPECT_EQ(bytes_of(run({posterize_op(8), invert_op()}, rgba)), (std::vector<std::uint8_t>{254, 253, 252, 0}));
  EXPECT_EQ(resource().fused_operation_count, 2u);
  take_entries();
}

TEST_F(CpuPipeline, FusedPointTailsGiveTheBytesOfTheOperationsOneByOne) {
  for (const DynamicTag tag : BYTE_TAGS) {
    const DynamicImage in = patterned(tag, 13, 5, 7);
    const std::size_t bands = in.channels();
    const auto table = per_band(bands, [](std::size_t b, int v) { return (v * 7 + 31 * b + 3) % 256; });
    // Each pair of steps gives another result when swapped or applied to the wrong band. Threshold
    // 0 inverts every value, and one bit keeps only 0 and 128.
    const std::vector<std::vector<ImageOp>> chains = {
        {invert_op(), solarize_op(100)},
        {posterize_op(3), invert_op()},
        {solarize_op(0), eval_op(table)},
        {eval_op(table), posterize_op(1), invert_op(), solarize_op(200)},
        {invert_op(), eval_op(table), invert_op()},
    };
    const std::string own = std::string(own_mode(tag));
    // Without a mode the storage speaks for itself; with its own mode given the fold must happen
    // just the same.
    for (const std::optional<std::string_view> mode : {std::optional<std::string_view>(), std::optional<std::string_view>(own)}) {
      for (std::size_t k = 0; k < chains.size(); ++k) {
        const auto& ops = chains[k];
        EXPECT_EQ(run(ops, in, mode), sequential(ops, in))
            << "tag " << static_cast<int>(tag) << " mode " << mode.value_or("none") << " chain " << k;
        EXPECT_EQ(resource().fused_operation_count, ops.size());
        take_entries();
      }
    }
  }
}

TEST_F(CpuPipeline, PointTailNeedsTheStoragesOwnMode) {
  const DynamicImage rgba = patterned(DynamicTag::ImageRgba8, 4, 4);
  struct Case {
    std::optional<std::string_view> mode;
    std::uint64_t fused;
  };
  // "RGBX" and "I" use the same four-byte storage as "RGBA", but there the fourth byte is not
  // alpha, so the steps are left to their executors.
  const Case cases[] = {{std::nullopt, 2}, {"RGBA", 2}, {"RGBX", 0}, {"I", 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(run({invert_op(), invert_op()}, rgba, c.mode), sequential({invert_op(), invert_op()}, rgba));
    EXPECT_EQ(resource().fused_operation_count, c.fused) << c.mode.value_or("none");
    take_entries();
  }
  // Not on 16-bit storage either.
  const DynamicImage l16 = patterned(DynamicTag::ImageLuma16, 4, 4);
  // The two inversions cancel here as well, but by running both, as the zero count below shows.
  EXPECT_EQ(run({invert_op(), invert_op()}, l16), l16);
  EXPECT_EQ(resource().fused_operation_count, 0u);
  take_entries();
}

// ---------------------------------------------------------------------------
// Multiply then Screen

TEST_F(CpuPipeline, MultiplyThenScreenWithOneOperandIsOnePass) {
  for (const DynamicTag tag : BYTE_TAGS) {
    const DynamicImage in = patterned(tag, 19, 5, 3);
    const SharedImage operand = shared_native(patterned(tag, 19, 5, 4));
    // Both records hold the same shared image, so one pass can read each operand pixel once and
    // apply both formulas to it.
    const std::vector<ImageOp> ops = {multiply(operand), screen(operand)};
    const DynamicImage out = run(ops, in);
    EXPECT_EQ(out, sequential(ops, in));
    EXPECT_EQ(out.tag(), tag);
    const PipelineResourceCounters r = resource();
    EXPECT_EQ(r.fused_operation_count, 2u);
    EXPECT_EQ(r.host_buffer_count, 2u);
    // Reversed as for a folded point tail.
    EXPECT_EQ(take_entries(), cpu_entries({"Screen", "Multiply"}));
  }
}

TEST_F(CpuPipeline, MultiplyThenScreenSharingOnlyThePixelsStillFuses) {
  const DynamicImage in = patterned(DynamicTag::ImageRgba8, 8, 8, 3);
  const SharedImage a = shared_native(patterned(DynamicTag::ImageRgba8, 8, 8, 4));
  const SharedImage same_pixels = std::make_shared<const image::CoreImage>(*a);  // a copy of the record
  // The two records have different addresses but share one pixel buffer: it is the pixels that
  // must be the same, not the image objects.
  EXPECT_EQ(run({multiply(a), screen(same_pixels)}, in), sequential({multiply(a), screen(a)}, in));
  EXPECT_EQ(resource().fused_operation_count, 2u);
  take_entries();
}

TEST_F(CpuPipeline, MultiplyThenScreenRunSeparatelyWhenTheConditionsFail) {
  const DynamicImage in = patterned(DynamicTag::ImageRgba8, 8, 6, 3);
  const SharedImage a = shared_native(patterned(DynamicTag::ImageRgba8, 8, 6, 4));
  // Equal bytes in a buffer of their own. The pipeline does not compare contents, so this pair is
  // not fused although the result would be the same.
  const SharedImage equal_but_distinct = shared_native(patterned(DynamicTag::ImageRgba8, 8, 6, 4));
  const SharedImage smaller = shared_native(patterned(DynamicTag::ImageRgba8, 5, 6, 4));
  const SharedImage other_variant = shared_native(patterned(DynamicTag::ImageRgb8, 8, 6, 4));
  struct Case {
    const char* what;
    std::vector<ImageOp> ops;
    std::optional<std::string_view> mode;
  };
  std::vector<Case> cases;
  // Even the storage's own mode prevents this fusion, whereas point tails accept it.
  cases.push_back({"a mode given", {multiply(a), screen(a)}, "RGBA"});
  cases.push_back({"different operand images", {multiply(a), screen(equal_but_distinct)}, std::nullopt});
  // The operand is 5 pixels wide against 8, so a pass that assumes equal rows would read beyond
  // it; the executors deal with the difference themselves.
  cases.push_back({"an operand of another size", {multiply(smaller), screen(smaller)}, std::nullopt});
  cases.push_back({"an operand of another variant", {multiply(other_variant), screen(other_variant)}, std::nullopt});
  cases.push_back({"Screen before Multiply", {screen(a), multiply(a)}, std::nullopt});
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.ops, in, c.mode), sequential(c.ops, in)) << c.what;
    EXPECT_EQ(resource().fused_operation_count, 0u) << c.what;
    take_entries();
  }
  // 16-bit rasters are not fused.
  const DynamicImage in16 = patterned(DynamicTag::ImageRgb16, 4, 4, 3);
  const SharedImage a16 = shared_native(patterned(DynamicTag::ImageRgb16, 4, 4, 4));
  // Only success and the count matter here; the pixels are not compared.
  ASSERT_TRUE(run_cpu_pipeline(std::vector<ImageOp>{multiply(a16), screen(a16)}, in16, std::nullopt));
  EXPECT_EQ(resource().fused_operation_count, 0u);
  take_entries();
}

// ---------------------------------------------------------------------------
// Buffer accounting

TEST(CpuPipelineAccounting, RecordBufferConversionCountsAndSaturates) {
  // The sample counts are elements and not bytes; the byte sizes follow from the tags.
  struct Case {
    const char* what;
    PipelineResourceCounters before;
    DynamicTag source;
    std::size_t source_samples;
    DynamicTag result;
    std::size_t result_samples;
    PipelineResourceCounters after;
  };
  auto counters = [](std::uint64_t count, std::uint64_t bytes, std::uint64_t peak, std::uint64_t conversions) {
    PipelineResourceCounters c;
    c.host_buffer_count = count;
    c.host_buffer_bytes = bytes;
    c.peak_live_host_bytes = peak;
    c.mode_conversion_count = conversions;
    return c;
  };
  // Total bytes grow by the result alone, the peak by source and result together. Ten 16-bit
  // samples to thirty 32-bit floats add 120 bytes and need 20 + 120 = 140 at once. In the last
  // case 8 more bytes would pass the limit, so the sum stays at the maximum, while the peak is 16
  // + 8 = 24.
  const Case cases[] = {
      {"same variant", counters(1, 10, 10, 0), DynamicTag::ImageLuma8, 10, DynamicTag::ImageLuma8, 10,
       counters(2, 20, 20, 0)},
      {"bytes by element width", counters(0, 0, 0, 0), DynamicTag::ImageLuma16, 10, DynamicTag::ImageRgb32F, 30,
       counters(1, 120, 140, 1)},
      {"peak keeps the larger value", counters(3, 500, 400, 2), DynamicTag::ImageRgb8, 30, DynamicTag::ImageRgba8,
       40, counters(4, 540, 400, 3)},
      {"saturating", counters(U64_MAX, U64_MAX - 5, 0, U64_MAX), DynamicTag::ImageRgba16, 8,
       DynamicTag::ImageLuma8, 8, counters(U64_MAX, U64_MAX, 24, U64_MAX)},
  };
  for (const Case& c : cases) {
    PipelineResourceCounters r = c.before;
    record_buffer_conversion(r, c.source, c.source_samples, c.result, c.result_samples);
    EXPECT_EQ(r, c.after) << c.what;
  }
}

TEST(CpuPipelineAccounting, ConversionGoesToTheOpenEntryElseTheLastFinishedOne) {
  set_pipeline_telemetry(false);
  set_pipeline_telemetry(true);
  PipelineResourceCounters r;
  // Lost to the entries but not to the counters, which take every conversion.
  record_buffer_conversion(r, DynamicTag::ImageLuma8, 1, DynamicTag::ImageRgb8, 3);  // no entry yet: nowhere
  push_route_span("First");
  pop_route_span();
  push_route_span("Second");
  record_buffer_conversion(r, DynamicTag::ImageLuma8, 1, DynamicTag::ImageRgb8, 3);
  pop_route_span();
  // "Second" is closed by now but was the last to finish, so this becomes its second conversion;
  // "First" stays at 0.
  record_buffer_conversion(r, DynamicTag::ImageRgb8, 3, DynamicTag::ImageLuma8, 1);
  record_buffer_conversion(r, DynamicTag::ImageLuma8, 1, DynamicTag::ImageLuma8, 1);  // no change
  EXPECT_EQ(take_entries(), (std::vector<Entry>{{"First", "scalar-control", 0, 0}, {"Second", "scalar-control", 2, 0}}));
  // One more than the entries show together, because of the conversion made before there was an
  // entry. The call without a change of variant adds a buffer and no conversion.
  EXPECT_EQ(r.mode_conversion_count, 3u);
  set_pipeline_telemetry(false);
}

// ---------------------------------------------------------------------------
// Operand materialisation

SharedPixels shared_pixels(DynamicImage image) { return std::make_shared<const DynamicImage>(std::move(image)); }

TEST(CpuPipelineMaterialize, PaletteImagesAreExpandedOtherFormsCopied) {
  image::CoreImage::Indexed ix;
  // Each index picks a palette triple: 0 gives 1, 2, 3 and 1 gives 4, 5, 6.
  ix.indices = raster::L8Buffer::from_raw(3, 1, raster::Samples<std::uint8_t>{0, 1, 1}).value();
  ix.palette = {1, 2, 3, 4, 5, 6};
  image::CoreImage indexed(ix);
  auto rgb = materialize_pixel_buffer(indexed);
  ASSERT_TRUE(rgb);
  EXPECT_EQ(rgb->tag(), DynamicTag::ImageRgb8);
  EXPECT_EQ(bytes_of(*rgb), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 4, 5, 6}));

  // An alpha table may be shorter than the palette: entry 0 gets 9, and entry 1, which has none,
  // becomes opaque.
  ix.palette_alpha = {9};
  auto rgba = materialize_pixel_buffer(image::CoreImage(ix));
  ASSERT_TRUE(rgba);
  EXPECT_EQ(rgba->tag(), DynamicTag::ImageRgba8);
  EXPECT_EQ(bytes_of(*rgba), (std::vector<std::uint8_t>{1, 2, 3, 9, 4, 5, 6, 255, 4, 5, 6, 255}));

  const DynamicImage pixels = patterned(DynamicTag::ImageRgb16, 3, 2);
  const SharedImage native = shared_native(pixels.clone());
  auto copy = materialize_pixel_buffer(*native);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, pixels);
  // The result has memory of its own, so writing to it cannot change the image it came from.
  EXPECT_NE(copy->as_bytes().data(), native->get_if<image::CoreImage::Native>()->pixels->as_bytes().data());
}

// A stand-in evaluator whose pipelines all compute the same grey indices.
CoreResult<SharedPixels> fixed_indices(const image::CoreImage::Pipeline&) {
  return shared_pixels(bytes_image(1, 2, 1, {1, 0}));
}

TEST(CpuPipelineMaterialize, PalettePipelinesAreExpandedThroughTheirPalette) {
  // Installing returns the evaluator that was active, which is put back at the end so that later
  // tests compute real pipelines.
  const image::PipelineEvaluator previous = image::install_pipeline_evaluator({fixed_indices, nullptr, nullptr});
  auto pipeline = [](std::optional<image::Bytes> palette, std::optional<image::Bytes> alpha, const char* mode) {
    image::CoreImage::Pipeline p;
    p.mode = mode;
    p.palette = std::move(palette);
    p.palette_alpha = std::move(alpha);
    // The parent's pixels are 0, 0 while the evaluator answers 1, 0, so a result taken from the
    // parent would be noticed.
    p.parent = shared_native(bytes_image(1, 2, 1, {0, 0}));
    p.cache = new_materialized_cache();
    return image::CoreImage(std::move(p));
  };

  // Indices 1, 0 give the second palette entry first.
  auto expanded = materialize_pixel_buffer(pipeline(image::Bytes{10, 11, 12, 20, 21, 22}, std::nullopt, "P"));
  ASSERT_TRUE(expanded);
  EXPECT_EQ(expanded->tag(), DynamicTag::ImageRgb8);
  EXPECT_EQ(bytes_of(*expanded), (std::vector<std::uint8_t>{20, 21, 22, 10, 11, 12}));

  // Alpha is looked up by the same index as the colour: 8 for index 1, then 7 for index 0.
  auto with_alpha = materialize_pixel_buffer(pipeline(image::Bytes{10, 11, 12, 20, 21, 22}, image::Bytes{7, 8}, "P"));
  ASSERT_TRUE(with_alpha);
  EXPECT_EQ(bytes_of(*with_alpha), (std::vector<std::uint8_t>{20, 21, 22, 8, 10, 11, 12, 7}));

  // Without a palette, and for other modes, the pixels are copied as they are.
  for (const char* mode : {"P", "L"}) {
    // "P" alone does not cause an expansion; without a palette the indices themselves are the grey
    // values.
    auto plain = materialize_pixel_buffer(pipeline(std::nullopt, std::nullopt, mode));
    ASSERT_TRUE(plain);
    EXPECT_EQ(bytes_of(*plain), (std::vector<std::uint8_t>{1, 0})) << mode;
    EXPECT_EQ(plain->tag(), DynamicTag::ImageLuma8);
  }
  image::install_pipeline_evaluator(previous);
}

}  // namespace
