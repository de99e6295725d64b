// The general batch path on the software device: the planner's plans and
// refusals, the encoder's dispatches, and whole batches through
// gpu_batch_submit held to the CPU executor's bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "compute/pool_cpu/pipeline.hpp"
#include "compute/pool_gpu/gpu_host_fixtures.hpp"
#include "compute/pool_gpu/gpu_program_harness.hpp"
#include "compute/pool_gpu/gpu_test_support.hpp"
#include "compute/pool_gpu/host/geometry.hpp"
#include "compute/pool_gpu/plan/aux_inputs.hpp"
#include "compute/pool_gpu/run/planner.hpp"
#include "compute/pool_gpu/run/submit.hpp"
#include "compute/pool_gpu/run/tiled_f_resize.hpp"
#include "compute/pool_gpu/runtime/context.hpp"
#include "compute/pool_gpu/runtime/coverage.hpp"
#include "compute/pool_gpu/runtime/pools.hpp"
#include "compute/pool_gpu/runtime/waits.hpp"

namespace {

using namespace gpu_harness;
using mavrel::compute::ImageOpKind;
using mavrel::compute::ResampleFilter;
using mavrel::compute::pool_gpu::AuxRange;
using mavrel::compute::pool_gpu::GpuAuxInputs;
using mavrel::compute::pool_gpu::NativeLayoutAdmissions;
using mavrel::compute::pool_gpu::GpuBatchArenas;
using mavrel::compute::pool_gpu::GpuContext;
using mavrel::compute::pool_gpu::GpuSubmissionResult;
using mavrel::compute::pool_gpu::GpuWorkingBuffers;
using mavrel::compute::pool_gpu::ModeName;
using mavrel::compute::pool_gpu::ShaderCoverageRecord;
namespace gpu = mavrel::compute::pool_gpu;

// The auxiliary inputs of every operation, sized along the batch.
std::vector<GpuAuxInputs> aux_of(std::span<const ImageOp> ops, std::uint32_t w, std::uint32_t h) {
  // Both sizes are this function's own copies and move along with the batch, so each entry is
  // prepared for the size its operation meets and not for the size of the source.
  std::vector<GpuAuxInputs> aux;
  for (const ImageOp& op : ops) {
    auto entry = gpu::prepare_op_aux_inputs(op, w, h, nullptr);
    if (!entry) throw std::runtime_error(entry.error().text());
    aux.push_back(std::move(*entry));
    // An operation without a valid output size leaves the size as it was. The error is left to the
    // planner or the submission to report.
    if (const auto size = gpu::gpu_op_output_size(op, w, h)) {
      w = size->width;
      h = size->height;
    }
  }
  return aux;
}

// Carries the outcome and the words out together, because the buffers they were read from have
// gone back to the pool by then.
struct BatchRun {
  mavrel::CoreResult<GpuSubmissionResult> result;
  Words out;  // the read-back words (empty on error)
};

// One batch on the transport words of `image`, as the batch driver runs it:
// a pooled working set, the upload into buffer A, the submission, the
// readback of the staging buffer.
BatchRun run_batch(std::span<const ImageOp> ops, const DynamicImage& image, ModeName mode = std::nullopt,
                   NativeLayoutAdmissions adm = {}, std::optional<std::vector<GpuAuxInputs>> aux = std::nullopt,
                   std::uint32_t capacity = 0) {
  // A missing device is thrown as an error, so a test cannot pass without having run anything.
  GpuContext* ctx = mavrel_gpu_test::test_context();
  if (!ctx) throw std::runtime_error("no GPU context");
  const std::uint32_t w = image.width(), h = image.height();
  const Words words = transport_words(image);
  // Zero asks for the smallest capacity that holds the source and every intermediate image. For 33
  // x 17 resized to 16 x 9 and then to 40 x 20 the sizes are 561, 144 and 800 pixels, so 800 is
  // taken.
  if (capacity == 0) {
    std::uint64_t largest = std::uint64_t{w} * h;
    std::uint32_t cw = w, ch = h;
    for (const ImageOp& op : ops) {
      if (const auto size = gpu::gpu_op_output_size(op, cw, ch)) {
        cw = size->width;
        ch = size->height;
      }
      // The maximum is taken in 64 bits, before the one conversion to 32 bits below.
      largest = std::max<std::uint64_t>(largest, std::uint64_t{cw} * ch);
    }
    capacity = static_cast<std::uint32_t>(largest);
  }
  auto set = gpu::acquire_working_buffers(*ctx, capacity);
  if (!set) throw std::runtime_error(set.error().text());
  // The upload has to be queued before the submission, which reads its input from buffer A.
  gpu::queue_write(*ctx, set->buf_a, 0,
                   std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(words.data()), words.size() * 4));
  // A caller can pass its own entries to override the prepared ones.
  const std::vector<GpuAuxInputs> entries = aux ? *aux : aux_of(ops, w, h);
  BatchRun run{gpu::gpu_batch_submit(*ctx, ops, entries, w, h, code_of(image.tag()), adm, std::nullopt, mode,
                                     *set),
               {}};
  if (run.result) {
    // Rounded up to whole words, since the result is kept as words: 27 bytes would be read as 28.
    const std::uint64_t bytes = (run.result->readback_bytes + 3) / 4 * 4;
    // A staging buffer, when there is one, already holds the copied result. Otherwise final_in_a
    // says which of the two working buffers the last pass wrote.
    const gpu::GpuBuffer& source = run.result->readback_staging ? run.result->readback_staging->buffer
                                                                : (run.result->final_in_a ? set->buf_a : set->buf_b);
    auto read = gpu::read_mapped_buffer(*ctx, bytes, source);
    if (!read) throw std::runtime_error(read.error().text());
    run.out.resize(bytes / 4);
    std::memcpy(run.out.data(), read->data(), bytes);
    // Released only after the bytes have been copied out. The reset then keeps the returned result
    // from holding a moved-from buffer.
    if (run.result->readback_staging) gpu::release_staging_buffer(*ctx, std::move(*run.result->readback_staging));
    run.result->readback_staging.reset();
  }
  // Reached after a refused submission too, so the working set goes back to the pool in both
  // cases.
  gpu::release_working_buffers(*ctx, std::move(*set));
  return run;
}

// Runs without a mode string, like the default of run_batch, so both sides read the image by its
// storage alone.
DynamicImage cpu_result(std::span<const ImageOp> ops, const DynamicImage& image) {
  auto cpu = mavrel::compute::pool_cpu::run_cpu_pipeline(ops, image, std::nullopt);
  if (!cpu) throw std::runtime_error(cpu.error().text());
  return std::move(*cpu);
}

// Runs `ops` through the batch path and the CPU executor on `image`; equal bytes.
void expect_batch_matches_cpu(std::span<const ImageOp> ops, const DynamicImage& image, std::string_view what) {
  // ASSERT leaves this helper only. A caller that loops over image kinds goes on with the next
  // one, which is why each message carries `what`.
  const BatchRun run = run_batch(ops, image);
  ASSERT_TRUE(run.result) << what << ": " << run.result.error().text();
  const DynamicImage cpu = cpu_result(ops, image);
  // The sizes come first because the words are turned into an image with the CPU's width and
  // height.
  ASSERT_EQ(run.result->output_width, cpu.width()) << what;
  ASSERT_EQ(run.result->output_height, cpu.height()) << what;
  const DynamicImage got = image_of_words(run.out, cpu.width(), cpu.height(), image.tag());
  EXPECT_EQ(pool_cpu_test::bytes_of(got), pool_cpu_test::bytes_of(cpu)) << what;
}

// Each call makes a table of its own, so two operations built from equal tables share contents but
// no pointer.
ImageOp eval_of(std::vector<std::uint8_t> table) {
  return ImageOp(ImageOp::Eval{std::make_shared<const std::vector<std::uint8_t>>(std::move(table))});
}

std::vector<std::uint8_t> ramp_table(std::size_t bands, int step) {
  std::vector<std::uint8_t> t(256 * bands);
  // Each band gets its own offset, so reading the wrong band's table shows. With step 3, sample
  // 100 in band 1 gives 301, stored modulo 256 as 45.
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>((i % 256) * step + i / 256);
  return t;
}

// The pointer goes into the caller's vector, so the taken records must be kept in a variable while
// it is used.
const ShaderCoverageRecord* find_record(const std::vector<ShaderCoverageRecord>& records, std::string_view name) {
  for (const auto& r : records) {
    if (r.variant_name == name) return &r;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// The planner

struct PlanFixture {
  // Takes a working set from the pool for the length of one test. The set and the arenas are
  // shared by all plans made through the fixture, so a later plan meets the state an earlier one
  // left.
  GpuContext* ctx = mavrel_gpu_test::test_context();
  GpuWorkingBuffers set;
  GpuBatchArenas arenas;
  explicit PlanFixture(std::uint32_t capacity) {
    auto s = gpu::acquire_working_buffers(*ctx, capacity);
    if (!s) throw std::runtime_error(s.error().text());
    set = std::move(*s);
  }
  // As a destructor it also runs when a failed ASSERT leaves the test early.
  ~PlanFixture() { gpu::release_working_buffers(*ctx, std::move(set)); }
  mavrel::CoreResult<gpu::GpuBatchPlan> plan(std::span<const ImageOp> ops, std::span<const GpuAuxInputs> aux,
                                             std::uint32_t w, std::uint32_t h, std::uint32_t code,
                                             ModeName mode = std::nullopt, NativeLayoutAdmissions adm = {}) {
    return gpu::plan_gpu_batch(*ctx, ops, aux, w, h, code, mode, adm, std::nullopt, set, arenas);
  }
};

TEST(GpuBatchPlanner, EmptyBatchPlansNothingButOneParameterUnit) {
  PlanFixture f(16);
  // 7 x 5 is 35 pixels, more than the capacity of 16, and the empty batch still plans.
  auto plan = f.plan({}, {}, 7, 5, 2);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_TRUE(plan->step_params.empty());
  EXPECT_TRUE(plan->step_img2.empty());
  EXPECT_TRUE(plan->step_input_sizes.empty());
  EXPECT_EQ(plan->output_width, 7u);
  EXPECT_EQ(plan->output_height, 5u);
  EXPECT_FALSE(plan->has_batch_img2);
  EXPECT_FALSE(plan->has_batch_img3);
  EXPECT_FALSE(plan->has_batch_lut);
  // The parameter buffer is given one alignment unit even with no step to fill it.
  EXPECT_GE(f.set.batch_params.size, std::uint64_t{gpu::device_limits(*f.ctx).min_uniform_offset_alignment});
}

TEST(GpuBatchPlanner, CountMismatchFailsBeforeAnyDeviceWork) {
  PlanFixture f(16);
  const ImageOp ops[] = {ImageOp::Invert{}, ImageOp::Invert{}};
  // One entry for two operations; the entry itself is a default one, as the count is what gets
  // refused.
  const std::vector<GpuAuxInputs> aux(1);
  auto plan = f.plan(ops, aux, 4, 4, 2);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), "GPU operation and auxiliary-image counts differ");
  // The submission refuses the same way.
  NativeLayoutAdmissions adm;
  // Called directly, since run_batch would prepare a matching list of entries.
  auto r = gpu::gpu_batch_submit(*f.ctx, ops, aux, 4, 4, 2, adm, std::nullopt, std::nullopt, f.set);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "GPU operation and auxiliary-image counts differ");
}

// Placement is shared by content as well as by object: the two Multiply steps hold the same
// operand, while the two Eval tables are equal but allocated apart.
TEST(GpuBatchPlanner, SharedImagesAndTablesArePlacedOnce) {
  PlanFixture f(64);
  const auto other = pool_cpu_test::shared_native(pool_cpu_test::patterned(DynamicTag::ImageRgb8, 4, 4, 3));
  const ImageOp ops[] = {ImageOp::Multiply{other}, ImageOp::Invert{}, ImageOp::Multiply{other},
                         eval_of(ramp_table(3, 3)), eval_of(ramp_table(3, 3))};
  const auto aux = aux_of(ops, 4, 4);
  auto plan = f.plan(ops, aux, 4, 4, 2);
  ASSERT_TRUE(plan) << plan.error().text();
  ASSERT_TRUE(plan->step_img2[0].present);
  EXPECT_EQ(plan->step_img2[0], plan->step_img2[2]);
  // Steps without an operand stay marked as absent, so they cannot take over the range of a
  // neighbour.
  EXPECT_FALSE(plan->step_img2[1].present);
  ASSERT_TRUE(plan->step_lut[3].present);
  EXPECT_EQ(plan->step_lut[3], plan->step_lut[4]);
  EXPECT_TRUE(plan->has_batch_img2);
  EXPECT_TRUE(plan->has_batch_lut);
  // Every block starts on its own alignment unit.
  const std::uint64_t unit = std::max<std::uint32_t>(gpu::device_limits(*f.ctx).min_uniform_offset_alignment, 4);
  for (std::size_t i = 0; i < plan->step_params.size(); ++i) {
    EXPECT_EQ(plan->step_params[i].offset % unit, 0u);
    EXPECT_EQ(plan->step_params[i].size % unit, 0u);
    if (i > 0) {
      // Blocks may leave gaps but may not overlap, or one step would read the parameters of
      // another.
      EXPECT_GE(plan->step_params[i].offset, plan->step_params[i - 1].offset + plan->step_params[i - 1].size);
    }
  }
}

// The order shows in which message comes back when several limits are broken. Every case here runs
// against a capacity of 64 pixels.
TEST(GpuBatchPlanner, OutputSizeChecksInOrder) {
  PlanFixture f(64);
  const GpuAuxInputs none[1];
  // Exactly 2^28 pixels passes the pixel limit and meets the capacity.
  const ImageOp at_limit[] = {ImageOp::Resize{ResampleFilter::Bicubic, 16384, 16384}};
  auto plan = f.plan(at_limit, none, 8, 8, 2);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), "GPU buffer capacity 64 < output image size 268435456");
  // One more column gives 268,451,840 pixels. That is also far beyond the capacity, but the pixel
  // limit is reported, so it is checked first.
  const ImageOp beyond[] = {ImageOp::Resize{ResampleFilter::Bicubic, 16385, 16384}};
  plan = f.plan(beyond, none, 8, 8, 2);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(),
            "image size 268451840 exceeds MAX_PIXELS (268435456) \u2014 increase limit with "
            "CheckedDims::set_max_pixels()");
  // No pixels would fit any capacity, so a zero side needs its own refusal.
  const ImageOp zero[] = {ImageOp::Resize{ResampleFilter::Bicubic, 0, 3}};
  plan = f.plan(zero, none, 8, 8, 2);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), "image dimensions cannot be zero: 0\u00d73");
}

TEST(GpuBatchPlanner, RefusalsLeaveTheBatchBuffersUntouched) {
  PlanFixture f(64);
  const std::uint64_t params_before = f.set.batch_params.size;
  // aux_of would prepare the midpoint; the default entry passed here lacks it.
  const ImageOp contrast[] = {ImageOp::Contrast{1.5}};
  const GpuAuxInputs none[1];
  auto plan = f.plan(contrast, none, 4, 4, 2);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), "GPU Contrast is missing its scalar midpoint");
  // 256 entries serve one band, while code 2 goes with the three-band tables used in the sharing
  // test.
  const ImageOp short_table[] = {eval_of(std::vector<std::uint8_t>(256, 1))};
  plan = f.plan(short_table, none, 4, 4, 2);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), "GPU LUT length does not match source mode for 'Eval'");
  // An unchanged size after both failures shows that the refusals came before the parameter buffer
  // was made larger.
  EXPECT_EQ(f.set.batch_params.size, params_before);
}

// The pair runs as one dispatch, as the dispatch-count test shows, but that is settled after
// planning: the plan still has parameters for both steps, and one placed operand for the two.
TEST(GpuBatchPlanner, MultiplyScreenPairStillPlansBothSteps) {
  PlanFixture f(64);
  const auto other = pool_cpu_test::shared_native(pool_cpu_test::patterned(DynamicTag::ImageRgb8, 4, 4, 3));
  const ImageOp ops[] = {ImageOp::Multiply{other}, ImageOp::Screen{other}};
  const auto aux = aux_of(ops, 4, 4);
  auto plan = f.plan(ops, aux, 4, 4, 2);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->step_params.size(), 2u);
  EXPECT_EQ(plan->step_img2[0], plan->step_img2[1]);
}

// ---------------------------------------------------------------------------
// Whole batches

TEST(GpuBatchSubmit, GaussianBlurRunsSixPassesAndEndsInItsStartBuffer) {
  // The coverage log is shared by the whole process. It is switched on, emptied of earlier
  // records, read after the run and switched off before the first ASSERT, so a failure here cannot
  // leave it recording.
  gpu::gpu_shader_coverage().set_enabled(true);
  (void)gpu::gpu_shader_coverage().take();
  const ImageOp ops[] = {ImageOp::GaussianBlur{2.0f}};
  const DynamicImage image = pool_cpu_test::patterned(DynamicTag::ImageRgb8, 100, 100, 11);
  const BatchRun run = run_batch(ops, image);
  const auto records = gpu::gpu_shader_coverage().take();
  gpu::gpu_shader_coverage().set_enabled(false);
  ASSERT_TRUE(run.result) << run.result.error().text();
  EXPECT_EQ(run.result->dispatch_count, 6u);
  // Each pass writes the other buffer, so an even number of passes ends where it began, in A.
  EXPECT_EQ(run.result->final_in_a, 1);
  const auto* h = find_record(records, "__internal_blur_h");
  const auto* v = find_record(records, "__internal_blur_v");
  ASSERT_TRUE(h && v);
  // Three passes in each direction with 147 workgroups make 49 a pass, as many as the 16 x 16
  // tiles needed to cover 100 x 100 pixels.
  EXPECT_EQ(*h, (ShaderCoverageRecord{"__internal_blur_h", "box_blur_h.wgsl", 3, 147}));
  EXPECT_EQ(*v, (ShaderCoverageRecord{"__internal_blur_v", "box_blur_v.wgsl", 3, 147}));
  const DynamicImage cpu = cpu_result(ops, image);
  EXPECT_EQ(pool_cpu_test::bytes_of(image_of_words(run.out, 100, 100, image.tag())), pool_cpu_test::bytes_of(cpu));
}

// Three dispatches run but the image changes buffer once, so it ends in B. The buffer therefore
// cannot be worked out from the parity of the dispatch count.
TEST(GpuBatchSubmit, EqualizeTogglesTheImageBufferOnce) {
  const ImageOp ops[] = {ImageOp::Equalize{}};
  for (DynamicTag tag : {DynamicTag::ImageLuma8, DynamicTag::ImageRgb8}) {
    const DynamicImage image = pool_cpu_test::patterned(tag, 64, 64, 4);
    const BatchRun run = run_batch(ops, image);
    ASSERT_TRUE(run.result) << run.result.error().text();
    EXPECT_EQ(run.result->final_in_a, 0);
    EXPECT_EQ(run.result->dispatch_count, 3u);
    EXPECT_EQ(pool_cpu_test::bytes_of(image_of_words(run.out, 64, 64, tag)),
              pool_cpu_test::bytes_of(cpu_result(ops, image)));
  }
}

// The counts are computed from the operations first and then compared with what three of the
// batches really dispatch. A caller that relies on the count needs the two to agree.
TEST(GpuBatchSubmit, DispatchCountsOfTheCommonKinds) {
  const auto other = pool_cpu_test::shared_native(pool_cpu_test::patterned(DynamicTag::ImageRgb8, 8, 6, 3));
  const auto another = pool_cpu_test::shared_native(pool_cpu_test::patterned(DynamicTag::ImageRgb8, 8, 6, 4));
  const ImageOp bicubic[] = {ImageOp::Resize{ResampleFilter::Bicubic, 4, 3}};
  const ImageOp nearest[] = {ImageOp::Resize{ResampleFilter::Nearest, 4, 3}};
  const ImageOp boxed[] = {ImageOp::ResizeBoxed{ResampleFilter::Nearest, 4, 3, {0, 0, 8, 6}}};
  // Multiply and Screen with the same operand merge into one pass. With two different operands, as
  // in the next batch, they stay apart.
  const ImageOp fused[] = {ImageOp::Multiply{other}, ImageOp::Screen{other}};
  const ImageOp unfused[] = {ImageOp::Multiply{other}, ImageOp::Screen{another}};
  EXPECT_EQ(gpu::count_batch_dispatches(bicubic, std::nullopt, 8, 6), 2u);
  // The mode changes the count: nearest takes one dispatch on "I;16" and two on "RGB".
  EXPECT_EQ(gpu::count_batch_dispatches(nearest, "I;16", 8, 6), 1u);
  EXPECT_EQ(gpu::count_batch_dispatches(nearest, "RGB", 8, 6), 2u);
  EXPECT_EQ(gpu::count_batch_dispatches(boxed, std::nullopt, 8, 6), 2u);
  EXPECT_EQ(gpu::count_batch_dispatches(fused, std::nullopt, 8, 6), 1u);
  EXPECT_EQ(gpu::count_batch_dispatches(unfused, std::nullopt, 8, 6), 2u);

  const DynamicImage image = pool_cpu_test::patterned(DynamicTag::ImageRgb8, 8, 6, 9);
  const BatchRun pair = run_batch(fused, image);
  ASSERT_TRUE(pair.result) << pair.result.error().text();
  EXPECT_EQ(pair.result->dispatch_count, 1u);
  // Counts the operations merged and not the passes saved: two operations in one dispatch give 2.
  EXPECT_EQ(pair.result->fused_op_count, 2u);
  EXPECT_EQ(pair.result->final_in_a, 0);
  EXPECT_EQ(pool_cpu_test::bytes_of(image_of_words(pair.out, 8, 6, image.tag())),
            pool_cpu_test::bytes_of(cpu_result(fused, image)));
  const BatchRun two = run_batch(unfused, image);
  ASSERT_TRUE(two.result) << two.result.error().text();
  EXPECT_EQ(two.result->dispatch_count, 2u);
  EXPECT_EQ(two.result->fused_op_count, 0u);
  // Two separate passes return to A, while the merged pair above ends in B.
  EXPECT_EQ(two.result->final_in_a, 1);
  const BatchRun resized = run_batch(bicubic, image);
  ASSERT_TRUE(resized.result) << resized.result.error().text();
  EXPECT_EQ(resized.result->dispatch_count, 2u);
}

// A batch is cut after 256 operations, and the second chunk must go on from the buffer in which
// the first one ended.
TEST(GpuBatchSubmit, ThreeHundredOperationsRunInTwoChunks) {
  std::vector<ImageOp> ops(300, ImageOp(ImageOp::Invert{}));
  // Keeps the batch from being a plain row of Inverts. The 282 Inverts after it cancel out, so
  // sample 200 is inverted to 55 and stays there, while 50 becomes 205 and is solarized back to
  // 50. A lost or repeated step would show.
  ops[17] = ImageOp(ImageOp::Solarize{100});
  const DynamicImage image = pool_cpu_test::patterned(DynamicTag::ImageLuma8, 13, 5, 2);
  // Has to exist before the run, because the chunk lines are written during the submission.
  mavrel_gpu_test::LogCapture log;
  const BatchRun run = run_batch(ops, image);
  const auto chunks = log.starting_with("[GPU] submitted chunk=");
  ASSERT_TRUE(run.result) << run.result.error().text();
  ASSERT_EQ(chunks.size(), 2u);
  // The ranges are half open: 0..256 ends before operation 256, with which the next chunk begins.
  EXPECT_NE(chunks[0].find(" ops=0..256 "), std::string::npos) << chunks[0];
  EXPECT_NE(chunks[1].find(" ops=256..300 "), std::string::npos) << chunks[1];
  EXPECT_EQ(run.result->dispatch_count, 300u);
  EXPECT_EQ(pool_cpu_test::bytes_of(image_of_words(run.out, 13, 5, image.tag())),
            pool_cpu_test::bytes_of(cpu_result(ops, image)));
}

// Mixes resizes, point tables, blurs and mirrors, so each step gets the real output of the step
// before, with its size and its buffer.
TEST(GpuBatchSubmit, MixedBatchesMatchTheCpu) {
  const auto other = pool_cpu_test::shared_native(pool_cpu_test::patterned(DynamicTag::ImageRgba8, 33, 17, 8));
  for (DynamicTag tag : BYTE_TAGS) {
    const DynamicImage image = pool_cpu_test::patterned(tag, 33, 17, 12);
    // The table needs 256 entries for each band, and the storage code is one less than the number
    // of bands.
    const std::size_t bands = code_of(tag) + 1;
    // The image shrinks to 16 x 9 and later grows to 40 x 20, so the working buffers must be sized
    // by the largest step and not by the source.
    const std::vector<ImageOp> ops{ImageOp::Resize{ResampleFilter::Bicubic, 16, 9},
                                   ImageOp::Flip{},
                                   eval_of(ramp_table(bands == 2 ? 2 : bands, 5)),
                                   ImageOp::BoxBlur{1},
                                   ImageOp::Resize{ResampleFilter::Lanczos, 40, 20},
                                   ImageOp::Mirror{},
                                   ImageOp::Invert{}};
    expect_batch_matches_cpu(ops, image, "mixed tag " + std::to_string(int(tag)));
  }
  const DynamicImage rgb = pool_cpu_test::patterned(DynamicTag::ImageRgba8, 33, 17, 12);
  // All three steps use one operand, and image and operand have the same tag and size. The first
  // two can merge; the third has to read their combined result.
  const std::vector<ImageOp> with_operand{ImageOp::Multiply{other}, ImageOp::Screen{other}, ImageOp::Difference{other}};
  expect_batch_matches_cpu(with_operand, rgb, "operands");
}

TEST(GpuBatchSubmit, GrayscaleAtTheEndReadsBackPackedLuma) {
  const ImageOp ops[] = {ImageOp::Invert{}, ImageOp::Grayscale{}};
  const DynamicImage image = pool_cpu_test::patterned(DynamicTag::ImageRgba8, 9, 3, 6);
  const BatchRun run = run_batch(ops, image);
  ASSERT_TRUE(run.result) << run.result.error().text();
  // The 27 luma samples are packed four to a word and fill 7 words, or 28 bytes. One word a sample
  // would be 108.
  EXPECT_EQ(run.result->readback_bytes, 28u);
}

// A packed-luma point table over 5 × 1 samples: two words come back, the
// three bytes past the last sample are 0 even when the input had bytes there.
TEST(GpuBatchSubmit, PackedLumaPointLeavesThePartialLastWordZero) {
  GpuContext* ctx = mavrel_gpu_test::test_context();
  ASSERT_NE(ctx, nullptr);
  const DynamicImage l = pool_cpu_test::bytes_image(1, 5, 1, {1, 2, 3, 4, 5});
  const ImageOp ops[] = {eval_of(ramp_table(1, 3))};
  auto set = gpu::acquire_working_buffers(*ctx, 5);
  ASSERT_TRUE(set) << set.error().text();
  // The fifth sample is in the low byte of the second word, so the three upper bytes of that word
  // belong to no pixel.
  Words words = packed_luma_words(l);
  words[1] |= 0xABCDEF00u;  // stray bytes past the image
  gpu::queue_write(*ctx, set->buf_a, 0,
                   std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(words.data()), words.size() * 4));
  NativeLayoutAdmissions adm;
  // Tells the submission that buffer A holds packed luma. This test therefore uploads and submits
  // by itself, as run_batch sends the transport words.
  adm.luma_packed_point = true;
  // The size stays 5 x 1 although two full words were uploaded; the image size decides which bytes
  // count.
  auto r = gpu::gpu_batch_submit(*ctx, ops, aux_of(ops, 5, 1), 5, 1, 0, adm, std::nullopt, std::nullopt, *set);
  ASSERT_TRUE(r) << r.error().text();
  // Five samples need two words, so 8 bytes come back, three more than there are samples.
  EXPECT_EQ(r->readback_bytes, 8u);
  const gpu::GpuBuffer& from = r->readback_staging ? r->readback_staging->buffer : (r->final_in_a ? set->buf_a : set->buf_b);
  auto read = gpu::read_mapped_buffer(*ctx, 8, from);
  ASSERT_TRUE(read) << read.error().text();
  const DynamicImage cpu = cpu_result(ops, l);
  const auto want = pool_cpu_test::bytes_of(cpu);
  // The table multiplies by 3, so the samples 1 to 5 are expected as 3, 6, 9, 12 and 15.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ((*read)[i], want[i]) << i;
  EXPECT_EQ((*read)[5], 0);
  EXPECT_EQ((*read)[6], 0);
  EXPECT_EQ((*read)[7], 0);
  if (r->readback_staging) gpu::release_staging_buffer(*ctx, std::move(*r->readback_staging));
  gpu::release_working_buffers(*ctx, std::move(*set));
}

TEST(GpuBatchSubmit, AFaultBeforeTheSecondChunkFailsTheBatch) {
  // The log sink is a process-wide setting and the fault hits the shared context, so the body runs
  // in a process of its own.
  MAVREL_GPU_FRESH_PROCESS({
    GpuContext* ctx = mavrel_gpu_test::test_context();
    s.check(ctx != nullptr, "context");
    if (!ctx) return;
    // The first chunk's log line arrives on this thread between the chunks.
    static GpuContext* target = ctx;
    mavrel::support::set_log_sink(
        [](std::string_view, mavrel::support::LogLevel, std::string_view message) {
          // The sink is used as a hook between the chunks. The space after the number keeps the
          // prefix from matching chunk 10 and beyond.
          if (message.starts_with("[GPU] submitted chunk=1 ")) gpu::inject_device_error(*target, "injected fault");
        },
        mavrel::support::LogLevel::Debug);
    std::vector<ImageOp> ops(300, ImageOp(ImageOp::Invert{}));
    const DynamicImage image = pool_cpu_test::patterned(DynamicTag::ImageLuma8, 8, 8, 2);
    const BatchRun run = run_batch(ops, image);
    mavrel::support::set_log_sink(nullptr, mavrel::support::LogLevel::Off);
    s.check(!run.result, "the batch fails");
    if (!run.result) {
      // Only the start of the message is compared, as the rest carries the device's own text.
      s.check(run.result.error().message().starts_with("GPU device unavailable during GPU batch submission: "),
              run.result.error().text());
    }
  });
}

// ---------------------------------------------------------------------------
// The tiled "F" resize

struct FloatRun {
  // Like BatchRun, it holds the outcome and the words copied out before the buffers were released.
  mavrel::CoreResult<GpuSubmissionResult> result;
  Words out;
};

// The "F" image of `words` resized to w × h through gpu_batch_submit (with an
// F-mode resize admission) or, with `tile_taps`, through the tiled path itself.
FloatRun run_float_resize(const Words& words, std::uint32_t width, std::uint32_t height, ResampleFilter filter,
                          std::uint32_t w, std::uint32_t h, std::uint32_t tile_taps = 0) {
  GpuContext* ctx = mavrel_gpu_test::test_context();
  if (!ctx) throw std::runtime_error("no GPU context");
  // A resize has one pass for each axis. Both possible intermediate sizes are counted, so the
  // buffers are large enough whichever axis runs first.
  const std::uint64_t largest = std::max<std::uint64_t>({std::uint64_t{width} * height, std::uint64_t{w} * height,
                                                         std::uint64_t{width} * h, std::uint64_t{w} * h});
  auto set = gpu::acquire_working_buffers(*ctx, static_cast<std::uint32_t>(largest));
  if (!set) throw std::runtime_error(set.error().text());
  gpu::queue_write(*ctx, set->buf_a, 0,
                   std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(words.data()), words.size() * 4));
  const ImageOp::Resize resize{filter, w, h};
  const ImageOp ops[] = {ImageOp(resize)};
  // The result type has no empty state, so it starts as an error that the chosen path overwrites.
  FloatRun run{std::unexpected(mavrel::CoreError::InternalError("not run")), {}};
  // A tile size goes straight to the tiled path and skips the selection, so small images can be
  // used to test it. Zero leaves the choice of path to the submission.
  if (tile_taps != 0) {
    run.result = gpu::run_tiled_f_resize(*ctx, resize, width, height, *set, tile_taps);
  } else {
    NativeLayoutAdmissions adm;
    // The host proof is asserted here and not computed. It opens the path, and the comparison with
    // the CPU words is what tests the result.
    adm.f_resize_host_proof = true;
    run.result = gpu::gpu_batch_submit(*ctx, ops, aux_of(ops, width, height), width, height, 8, adm,
                                       std::nullopt, ModeName("F"), *set);
  }
  if (run.result) {
    // No rounding is needed, since each "F" sample is a whole 4-byte word.
    const std::uint64_t bytes = run.result->readback_bytes;
    const gpu::GpuBuffer& source = run.result->readback_staging ? run.result->readback_staging->buffer
                                                                : (run.result->final_in_a ? set->buf_a : set->buf_b);
    auto read = gpu::read_mapped_buffer(*ctx, bytes, source);
    if (!read) throw std::runtime_error(read.error().text());
    run.out.resize(bytes / 4);
    std::memcpy(run.out.data(), read->data(), bytes);
    if (run.result->readback_staging) gpu::release_staging_buffer(*ctx, std::move(*run.result->readback_staging));
    run.result->readback_staging.reset();
  }
  gpu::release_working_buffers(*ctx, std::move(*set));
  return run;
}

// The CPU executor's words for the same resize.
Words cpu_float_resize(const Words& words, std::uint32_t width, std::uint32_t height, ResampleFilter filter,
                       std::uint32_t w, std::uint32_t h) {
  const DynamicImage image = gpu_host_test::word_image(width, height, words);
  const ImageOp ops[] = {ImageOp(ImageOp::Resize{filter, w, h})};
  auto cpu = mavrel::compute::pool_cpu::run_cpu_pipeline(ops, image, "F");
  if (!cpu) throw std::runtime_error(cpu.error().text());
  // The bytes are a view into the CPU's image, so they are copied before that image goes away.
  const auto bytes = cpu->as_bytes();
  Words out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// Reproducible float words: finite values of many magnitudes and both signs,
// with negative zeros and subnormals among them.
Words float_noise(std::size_t n, std::uint32_t seed) {
  Words words(n);
  // Unsigned arithmetic wraps, so a seed gives the same words on every platform, which the
  // standard distributions do not promise.
  std::uint32_t s = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    s = s * 1664525u + 1013904223u;
    const std::uint32_t r = s;
    // Sixteen random bits over 256 give magnitudes from 0 to just under 256 in steps of 1/256.
    const float magnitude = static_cast<float>((r >> 8) & 0xFFFF) / 256.0f;
    float v = ((r >> 4) & 1) ? -magnitude : magnitude;
    // About one word in sixteen is scaled by a power of two from 2^-32 to 2^31, so the order and
    // rounding of the additions matter.
    if ((r & 0xF) == 3) v = std::ldexp(v, static_cast<int>((r >> 24) % 64) - 32);
    words[i] = std::bit_cast<std::uint32_t>(v);
    if ((r & 0xFF) == 7) words[i] = 0x80000000u;
    // With the exponent bits clear, what remains is a positive subnormal or, if the fraction is
    // empty too, +0.
    if ((r & 0xFF) == 9) words[i] = (r >> 9) & 0x7FFFFFu;  // subnormal
  }
  return words;
}

// Comparing text lets a failure print the words in hex, where NaN payloads and signs can be read.
std::string hex_words(const Words& words) {
  std::string out;
  char buf[12];
  // Eight digits, a space and the closing zero take 10 of the 12 bytes.
  for (std::uint32_t v : words) {
    std::snprintf(buf, sizeof buf, "%08x ", v);
    out += buf;
  }
  return out;
}

// Each of the twelve rows is summed on its own, so each can carry a different special case through
// the tiles. Row 0 keeps the plain noise.
TEST(GpuTiledFResize, LanczosToOneColumnGivesTheCpuBitsWithSpecialValues) {
  // The NaNs have different payloads, so the result word tells which of them came through.
  constexpr std::uint32_t NAN_A = 0x7fc12345u, NAN_B = 0xffc00777u, SIGNALLING = 0x7f800001u;
  constexpr std::uint32_t INF = 0x7f800000u, NEG_INF = 0xff800000u;
  // 100,000 taps are a multiple of 16 (every tap adds a rounded product);
  // 100,007 leave seven fused taps at the end of each row.
  for (std::uint32_t width : {100'000u, 100'007u}) {
    const std::uint32_t rows = 12;
    // The seed is the width, so the two widths get different noise.
    Words words = float_noise(std::size_t{width} * rows, width);
    // Overwrites single samples after the noise has been made; everything it does not touch stays
    // as it was.
    auto put = [&](std::uint32_t row, std::uint32_t x, std::uint32_t v) { words[std::size_t{row} * width + x] = v; };
    put(1, 50'000, NAN_A);                                             // one NaN
    put(2, 70'000, INF);                                               // +inf
    put(3, 10, INF), put(3, 99'990, NEG_INF);                          // both infinities
    for (std::uint32_t x = 0; x < width; ++x) put(4, x, 0x80000000u);  // only negative zeros
    put(5, 20, SIGNALLING), put(5, 60'000, NAN_B);                     // two NaNs
    put(6, width - 3, NAN_A);                                          // a NaN among the last taps
    put(7, width - 2, NEG_INF);                                        // -inf among the last taps
    put(8, 100, NAN_B), put(8, width - 1, NAN_A);                      // NaNs in both parts
    put(9, 5, NEG_INF), put(9, width - 4, INF);                        // infinities in both parts
    for (std::uint32_t x = 0; x < width; ++x) put(10, x, x % 7 == 0 ? 1u : 0u);  // subnormal result
    put(11, 1, NAN_A), put(11, 2, NEG_INF);                            // a NaN before an infinity
    FloatRun run = run_float_resize(words, width, rows, ResampleFilter::Lanczos, 1, rows);
    ASSERT_TRUE(run.result) << run.result.error().text();
    // One output of 100,000 or more taps: seven tiles and the final dispatch.
    EXPECT_EQ(run.result->dispatch_count, 8u) << width;
    // Each dispatch has one parameter block of 32 bytes, the final one included.
    EXPECT_EQ(run.result->param_upload_bytes, 8u * 32) << width;
    EXPECT_EQ(run.result->output_width, 1u);
    EXPECT_EQ(run.result->output_height, rows);
    // The eight dispatches make up one pass over the image. The tiles do not swap the buffers, so
    // the result is in B.
    EXPECT_EQ(run.result->final_in_a, 0);
    const Words want = cpu_float_resize(words, width, rows, ResampleFilter::Lanczos, 1, rows);
    EXPECT_EQ(hex_words(run.out), hex_words(want)) << width;
    EXPECT_EQ(run.out[4], 0u);  // -0 everywhere sums to +0
  }
}

// Bicubic from 16,000 to 2 columns reaches 16,000 columns to either side of its centre, so both
// outputs use every column. At 16,384 taps a tile that is one tile, at 8,000 exactly two.
TEST(GpuTiledFResize, OneTileAndTwoGiveTheSameBits) {
  const std::uint32_t width = 16'000, rows = 5;
  const Words words = float_noise(std::size_t{width} * rows, 5);
  const FloatRun one = run_float_resize(words, width, rows, ResampleFilter::Bicubic, 2, rows, 16'384);
  const FloatRun two = run_float_resize(words, width, rows, ResampleFilter::Bicubic, 2, rows, 8'000);
  ASSERT_TRUE(one.result) << one.result.error().text();
  ASSERT_TRUE(two.result) << two.result.error().text();
  EXPECT_EQ(one.result->dispatch_count, 2u);  // one group, one block: a tile and the final dispatch
  EXPECT_EQ(two.result->dispatch_count, 3u);
  // The cut between tiles must not change the order of rounding, so the two runs have to agree
  // with each other as well as with the CPU.
  EXPECT_EQ(hex_words(one.out), hex_words(two.out));
  EXPECT_EQ(hex_words(one.out), hex_words(cpu_float_resize(words, width, rows, ResampleFilter::Bicubic, 2, rows)));
}

TEST(GpuTiledFResize, AGroupOfThreeRunsInBlocksOf10922Lines) {
  // 164 × 16,385 → 3 × 1: the vertical table (16,385 taps) selects the path;
  // the horizontal pass has one group of 3 outputs over 16,385 rows, in
  // blocks of 10,922 and 5,463 lines; the vertical pass one output in two
  // tiles over 3 columns.
  const std::uint32_t width = 164, height = 16'385;
  const Words words = float_noise(std::size_t{width} * height, 3);
  NativeLayoutAdmissions adm;
  // The box proof admits the resize here, while run_float_resize sets the host proof; either flag
  // opens the path.
  adm.f_resize_box_proof = true;
  const ImageOp ops[] = {ImageOp(ImageOp::Resize{ResampleFilter::Lanczos, 3, 1})};
  // Asked first, because the general path could give the same words and the test would then say
  // nothing about the blocks.
  ASSERT_TRUE(gpu::tiled_f_resize_selected(ops, "F", adm, width, height));
  gpu::gpu_shader_coverage().set_enabled(true);
  (void)gpu::gpu_shader_coverage().take();
  const FloatRun run = run_float_resize(words, width, height, ResampleFilter::Lanczos, 3, 1);
  const auto records = gpu::gpu_shader_coverage().take();
  gpu::gpu_shader_coverage().set_enabled(false);
  ASSERT_TRUE(run.result) << run.result.error().text();
  // The horizontal pass takes a tile and a final dispatch for each of two blocks, which is four.
  // The vertical pass takes two tiles and a final dispatch, which is three.
  EXPECT_EQ(run.result->dispatch_count, 7u);
  // Two passes, one for each axis, bring the image back to A, although the number of dispatches is
  // odd.
  EXPECT_EQ(run.result->final_in_a, 1);
  const auto* r = find_record(records, "__internal_resize_h");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->shader_file, "resize_convolution_h.wgsl");
  // All seven dispatches are under this one name, so the vertical pass runs through the horizontal
  // shader as well.
  EXPECT_EQ(r->dispatches, 7u);
  // 2 × (683 + 342) workgroups for the two blocks, 3 × 1 for the vertical pass.
  EXPECT_EQ(r->workgroups, 2u * (683 + 342) + 3u);
  EXPECT_EQ(hex_words(run.out), hex_words(cpu_float_resize(words, width, height, ResampleFilter::Lanczos, 3, 1)));
}

// Starts from one selected case and changes one thing at a time: the size, the admission, the
// mode, the filter and the number of operations.
TEST(GpuTiledFResize, SelectionAndEdges) {
  NativeLayoutAdmissions adm;
  adm.f_resize_host_proof = true;
  const ImageOp lanczos[] = {ImageOp(ImageOp::Resize{ResampleFilter::Lanczos, 1, 1})};
  EXPECT_TRUE(gpu::tiled_f_resize_selected(lanczos, "F", adm, 100'000, 1));
  EXPECT_FALSE(gpu::tiled_f_resize_selected(lanczos, "F", adm, 100, 1));  // small tables: the general path
  // A fitting size is not enough: with no admission set, the batch stays on the general path.
  EXPECT_FALSE(gpu::tiled_f_resize_selected(lanczos, "F", {}, 100'000, 1));
  EXPECT_FALSE(gpu::tiled_f_resize_selected(lanczos, "I", adm, 100'000, 1));
  const ImageOp nearest[] = {ImageOp(ImageOp::Resize{ResampleFilter::Nearest, 1, 1})};
  EXPECT_FALSE(gpu::tiled_f_resize_selected(nearest, "F", adm, 100'000, 1));
  // The tiled path stands for a whole batch, so a second resize rules it out even though the first
  // would qualify.
  const ImageOp two[] = {lanczos[0], lanczos[0]};
  EXPECT_FALSE(gpu::tiled_f_resize_selected(two, "F", adm, 100'000, 1));
  // A Box reduction from height 2^24 to 1 keeps its compact general form.
  const ImageOp box[] = {ImageOp(ImageOp::Resize{ResampleFilter::Box, 1, 1})};
  EXPECT_FALSE(gpu::tiled_f_resize_selected(box, "F", adm, 1, 16'777'216));
  // The same size makes no dispatch and leaves the image where it was.
  const Words words = float_noise(12, 1);
  // Calls the tiled path directly, since a 4 x 3 image would not be selected for it.
  const FloatRun same = run_float_resize(words, 4, 3, ResampleFilter::Lanczos, 4, 3, gpu::GPU_F_TILE_TAPS);
  ASSERT_TRUE(same.result) << same.result.error().text();
  EXPECT_EQ(same.result->dispatch_count, 0u);
  EXPECT_EQ(same.result->final_in_a, 1);
  EXPECT_EQ(same.out, words);
  // A zero target is the pixel checks' error.
  const FloatRun zero = run_float_resize(words, 4, 3, ResampleFilter::Lanczos, 0, 3, gpu::GPU_F_TILE_TAPS);
  ASSERT_FALSE(zero.result);
  // Both sides are named in the message, although just the width is zero.
  EXPECT_EQ(zero.result.error().message(), "image dimensions cannot be zero: 0\u00d73");
}

}  // namespace
