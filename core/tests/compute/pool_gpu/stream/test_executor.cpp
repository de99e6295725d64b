// The streaming executor: graph compilation refusals (pure: limits as
// values, no device), the budget's reservations, creation without a device
// and a submission that stays outstanding past its deadline (each in a
// fresh process, since both leave the process without a GPU).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compute/op.hpp"
#include "compute/pool_cpu/pipeline.hpp"
#include "compute/pool_cpu/pool_cpu_fixtures.hpp"
#include "compute/pool_gpu/device/loader.hpp"
#include "compute/pool_gpu/gpu_test_support.hpp"
#include "compute/pool_gpu/stream/executor.hpp"
#include "compute/pool_gpu/stream/graph.hpp"
#include "image/image.hpp"

namespace {

using namespace mavrel;
using compute::ImageOp;
using image::CoreImage;
namespace stream = compute::pool_gpu::stream;

// The tests that use this compare refusal texts, estimates and error states, so the fill value
// does not matter to them.
CoreImage blank(std::string_view mode, std::uint32_t w, std::uint32_t h) {
  auto im = CoreImage::create(mode, w, h, 0x11223344);
  EXPECT_TRUE(im.has_value());
  return std::move(*im);
}

// Each call gets its own work counter, so the cumulative bounds start from zero for every case in
// the table. Admission is turned into a string too, which lets one text column cover both
// outcomes.
std::string refusal(const CoreImage& image) {
  stream::StreamWorkCounter counter;
  auto g = stream::compile_stream_graph(image, compute::pool_gpu::GpuDeviceLimits{}, 0, counter);
  return g ? std::string("admitted") : g.error().text();
}

// Stacks n Inverts that stay pending on the image, which is what the graph's operation limit
// counts. With n = 0 the image comes back unchanged.
CoreImage chain(CoreImage image, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) image = image.apply_op(ImageOp(ImageOp::Invert{}));
  return image;
}

// Bounds are tested from both sides where possible: 256 pending operations pass and 257 do not,
// 4096 x 4096 passes and 4097 x 4096 does not. A change to a limit or to a refusal text has to be
// matched here.
TEST(StreamGraph, RefusalsNameTheirReason) {
  const CoreImage l = blank("L", 8, 6);
  const CoreImage rgb = blank("RGB", 8, 6);
  const CoreImage rgba = blank("RGBA", 8, 6);
  struct Case {
    CoreImage image;
    std::string want;
  };
  // The image already carries a pending Invert when it is locked, so the refusal concerns the lock
  // and not an empty graph.
  CoreImage locked = rgb.apply_op(ImageOp(ImageOp::Invert{}));
  locked.lock_active_backend(compute::BackendKind::Cpu);
  // The region size is passed apart from the source, so that a case can make the two disagree. At
  // y = -1 a source of 3 x 2 covers rows -1 and 0, so only its second row lands on the target; the
  // admitted case therefore also shows that a paste reaching over the edge is accepted.
  auto paste_of = [&](const CoreImage& dst, const CoreImage& src, std::int32_t w, std::int32_t h) {
    ImageOp::Paste p;
    p.x = 1;
    p.y = -1;
    p.width = w;
    p.height = h;
    p.image = std::make_shared<const CoreImage>(src);
    return dst.apply_op(ImageOp(std::move(p)));
  };
  // Some rows need arithmetic. A 3 x 3 kernel has ranks 0 to 8, so 9 lies outside it, while 80 is
  // the last rank of a 9 x 9 kernel. Columns of an image 8 wide end at 7, so PutPixel at 8 is
  // refused. In the nested paste the target has 200 Inverts and the paste, the source has 60:
  // neither passes 256 alone, but together they make 261, so operations in a pasted source count
  // as well.
  const std::vector<Case> cases = {
      {l.apply_op(ImageOp(ImageOp::BoxBlur{2})), "operation BoxBlur has no composed native L layout"},
      {rgb.apply_op(ImageOp(ImageOp::BoxBlur{2})), "admitted"},
      {chain(rgb, 257), "GPU batch graph exceeds 256 pending operations"},
      {chain(rgb, 256), "admitted"},
      {blank("L", 4097, 4096), "GPU graph dimensions exceed native bounds"},
      {blank("L", 4096, 4096), "admitted"},
      {locked, "GPU batch graph is locked to another backend"},
      {blank("I;16", 4, 4), "no native GPU graph layout for I;16"},
      {blank("1", 4, 4), "no native GPU graph layout for 1"},
      {blank("P", 4, 4), "GPU source has no proven native byte header/layout"},
      {rgb.apply_op(ImageOp(ImageOp::Posterize{0})), "operation Posterize has no bounded exact GPU descriptor"},
      {rgb.apply_op(ImageOp(ImageOp::Posterize{8})), "admitted"},
      {rgba.apply_op(ImageOp(ImageOp::Posterize{8})), "operation Posterize has no composed native RGBA layout"},
      {paste_of(rgb, blank("RGB", 3, 2), 3, 2), "admitted"},
      {paste_of(rgb, blank("RGB", 3, 2), 2, 2), "GPU paste requires matching native modes and source region"},
      {paste_of(rgb, blank("L", 3, 2), 3, 2), "GPU paste requires matching native modes and source region"},
      {paste_of(chain(rgb, 200), chain(blank("RGB", 3, 2), 60), 3, 2),
       "GPU graph exceeds cumulative submission work/operation bounds"},
      // Steps of the batch programs.
      {rgba.apply_op(ImageOp(ImageOp::Resize{compute::ResampleFilter::Nearest, 1024, 1025})),
       "operation Resize has no composed native RGBA layout"},
      {rgba.apply_op(ImageOp(ImageOp::Resize{compute::ResampleFilter::Nearest, 1024, 1024})), "admitted"},
      {rgba.apply_op(ImageOp(ImageOp::Resize{compute::ResampleFilter::Bilinear, 4, 4})),
       "operation Resize has no composed native RGBA layout"},
      {rgb.apply_op(ImageOp(ImageOp::Resize{compute::ResampleFilter::Nearest, 4, 4})),
       "operation Resize has no composed native RGB layout"},
      {l.apply_op(ImageOp(ImageOp::RankFilter{3, 9})), "GPU rank lies outside its kernel"},
      {l.apply_op(ImageOp(ImageOp::RankFilter{3, 2})), "operation RankFilter has no composed native L layout"},
      {l.apply_op(ImageOp(ImageOp::RankFilter{9, 80})), "admitted"},
      {rgba.apply_op(ImageOp(ImageOp::PutPixel{0, 8, 0, 0})), "GPU pixel coordinate lies outside the current image"},
      {rgba.apply_op(ImageOp(ImageOp::PutPixel{0, 7, 5, 0})), "admitted"},
      {blank("CMYK", 4, 4).apply_op(ImageOp(ImageOp::MedianFilter{3})), "order filter layout unsupported"},
      {blank("CMYK", 4, 4).apply_op(ImageOp(ImageOp::Grayscale{})), "operation Grayscale has no composed native CMYK layout"},
      {blank("RGBX", 4, 4).apply_op(ImageOp(ImageOp::Grayscale{})), "admitted"},
      {blank("CMYK", 4, 4).apply_op(ImageOp(ImageOp::ExtractBand{3})), "admitted"},
      {blank("CMYK", 4, 4).apply_op(ImageOp(ImageOp::ExtractBand{4})), "operation ExtractBand has no bounded exact GPU descriptor"},
      {rgb.apply_op(ImageOp(ImageOp::Convert{image::ImageMode::RGBA, compute::DitherCode::NotApplicable, nullptr})), "admitted"},
      {rgb.apply_op(ImageOp(ImageOp::Convert{image::ImageMode::L, compute::DitherCode::NotApplicable, nullptr})), "operation Convert has no composed native RGB layout"},
      // The mode after a step decides the next step's admission.
      {rgb.apply_op(ImageOp(ImageOp::Grayscale{})).apply_op(ImageOp(ImageOp::BoxBlur{2})),
       "operation BoxBlur has no composed native L layout"},
      {rgb.apply_op(ImageOp(ImageOp::Grayscale{})).apply_op(ImageOp(ImageOp::BoxBlur{1})), "admitted"},
      // Products of any kernel are fused as the CPU fuses them.
      {rgba.apply_op(ImageOp(ImageOp::Filter3x3{{0.1f, 0.2f, 0.1f, 0.2f, 0.3f, 0.2f, 0.1f, 0.2f, 0.1f}, 1.3f, 0.0f})),
       "admitted"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the wanted text
  // serves as the label.
  for (const Case& c : cases) EXPECT_EQ(refusal(c.image), c.want) << c.want;
}

// Pins the exact byte estimates of a small graph, the output shape after a turn and the rounding
// helpers the estimates are built from.
TEST(StreamGraph, EstimatesAndShapes) {
  stream::StreamWorkCounter counter;
  const CoreImage rgb = blank("RGB", 10, 4);
  auto g = stream::compile_stream_graph(rgb, compute::pool_gpu::GpuDeviceLimits{}, 0, counter);
  ASSERT_TRUE(g.has_value());
  // No pending operation: one identity step.
  ASSERT_EQ((*g)->steps.size(), 1u);
  EXPECT_EQ((*g)->steps[0].op.kind(), compute::ImageOpKind::Duplicate);
  EXPECT_EQ((*g)->output_mode, "RGB");
  const std::uint64_t s = 120;  // 10 x 4 x 3
  // Apart from the arena the terms add up to 320 + 120 + 131072 + 5128 = 136640 bytes.
  EXPECT_EQ((*g)->gpu_estimate, stream::arena_bytes(s) + 8 * 40 + s + 131'072 + 5'128);
  // The constant and the three copies of the 120 bytes make 65960; the source's own host bytes and
  // two arenas come on top.
  EXPECT_EQ((*g)->host_estimate, (*g)->source_host_bytes + 65'600 + 3 * s + 2 * stream::arena_bytes(s));

  // A new counter keeps the work of the first compilation out of this one.
  stream::StreamWorkCounter again;
  auto turned = stream::compile_stream_graph(rgb.apply_op(ImageOp(ImageOp::Transpose{compute::TransposeMethod::Rotate90})),
                                             compute::pool_gpu::GpuDeviceLimits{}, 0, again);
  ASSERT_TRUE(turned.has_value());
  // A quarter turn swaps the sides, so 10 x 4 becomes 4 x 10.
  EXPECT_EQ((*turned)->output_width, 4u);
  EXPECT_EQ((*turned)->output_height, 10u);
  // An empty payload still gets 8 bytes of arena, so the size never drops to zero here.
  EXPECT_EQ(stream::arena_bytes(0), 8u);
  // WebGPU copies work in multiples of 4 bytes, so 5 rounds up to 8, and a zero length still
  // yields 4.
  EXPECT_EQ(stream::copy_bytes(5), 8u);
  EXPECT_EQ(stream::copy_bytes(0), 4u);
}

// Follows one reservation through split, shrink and release, comparing the budget's totals after
// each return of bytes. What a reservation gives up must leave the budget exactly once.
TEST(StreamBudget, ReservationsSplitShrinkAndRelease) {
  auto budget = std::make_shared<stream::ResourceBudget>(100, 100);
  // The amounts are charged by hand first, because a reservation takes over bytes that are already
  // counted. If its constructor added them again, the totals below would not come back to zero.
  budget->gpu_in_use = 60;
  budget->host_in_use = 50;
  {
    stream::BudgetReservation r(budget, 60, 50);
    // Splitting moves ownership and leaves the budget's totals alone: 60/50 becomes 50/30 here and
    // 10/20 in the new part.
    stream::BudgetReservation part = r.split(10, 20);
    EXPECT_EQ(r.gpu(), 50u);
    EXPECT_EQ(part.host(), 20u);
    // Shrinking from 50/30 to 5/5 gives back 45/25, so the budget falls from 60/50 to 15/25, which
    // is 5/5 plus the part's 10/20.
    r.keep_only(5, 5);
    EXPECT_EQ(budget->in_use(), (std::pair<std::uint64_t, std::uint64_t>{15, 25}));
    // Only 5 GPU bytes are left, so asking for 6 breaks the invariant. The totals checked next
    // also show that the failed split took nothing.
    EXPECT_THROW(r.split(6, 0), InvariantFailure);
    // The part still goes out of scope later; its destructor must not return the 10/20 a second
    // time.
    part.release();
    EXPECT_EQ(budget->in_use(), (std::pair<std::uint64_t, std::uint64_t>{5, 5}));
  }
  // Leaving the scope returned the last 5/5.
  EXPECT_EQ(budget->in_use(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_EQ(stream::BatchInputKey{}.host_bytes(), 8u);
  EXPECT_EQ(stream::BatchInputKey{std::uint64_t{7}}.host_bytes(), 8u);
  // Strings count in UTF-8 bytes, not characters: two letters of two bytes and one of a single
  // byte make 5.
  EXPECT_EQ(stream::BatchInputKey{std::string("\xc3\xa9t\xc3\xa9")}.host_bytes(), 5u);
}

// This layout gets through graph compilation and is refused only afterwards, so the test covers
// cleanup on a late failure: the error carries a job id, yet no bytes or live job may remain
// charged.
TEST(StreamExecutor, SixteenBitRgbCompilesAndFailsWhileRecording) {
  ASSERT_TRUE(mavrel_gpu_test::test_context());
  auto made = stream::GpuStreamExecutor::create({});
  ASSERT_TRUE(made.has_value());
  CoreImage::Native native;
  native.pixels = std::make_shared<const raster::DynamicImage>(raster::Rgb16Buffer::zeroed(3, 2));
  native.layout = codecs::PixelLayout::Rgb16;
  auto id = (*made)->submit(CoreImage(std::move(native)), {std::string("k")}, 0);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().message, "decoded source does not match the admitted native layout");
  EXPECT_EQ(id.error().kind, stream::GpuBatchErrorKind::Execution);
  EXPECT_EQ(id.error().stage, "admission");
  // The job number is handed out before the failure. Comparing with an optional that holds 0 tells
  // job 0 apart from an error without a job.
  EXPECT_EQ(id.error().job_id, std::optional<std::uint64_t>(0));
  const stream::GpuBatchStats s = (*made)->stats();
  // The failed attempt still counts as a submission, while everything it reserved is back at zero.
  EXPECT_EQ(s.submissions, 1u);
  EXPECT_EQ(s.gpu_bytes, 0u);
  EXPECT_EQ(s.host_bytes, 0u);
  EXPECT_EQ(s.live_jobs, 0u);
}

// Packed RGB box passes with other horizontal and vertical radii, fractional
// radii (edge weights), several passes, widths with and without a multiple of
// 4 and a radius wider than the image: the CPU executor's bytes.
TEST(StreamExecutor, RgbBoxBlurXYMatchesTheCpu) {
  ASSERT_TRUE(mavrel_gpu_test::test_context());
  auto made = stream::GpuStreamExecutor::create({});
  ASSERT_TRUE(made.has_value());
  struct Case {
    std::uint32_t w, h;
    ImageOp::BoxBlurXY blur;
  };
  // Rows of 33, 5 and 301 pixels do not end on a 4-byte boundary (33 * 3 = 99), those of 32, 8 and
  // 64 do. A radius of 9 on a 5 x 3 image reaches past both edges from any pixel, and a zero
  // radius leaves one direction unblurred.
  const std::vector<Case> cases = {
      {33, 17, {2.0f, 0.0f, 1}}, {32, 9, {0.5f, 3.25f, 2}}, {8, 40, {1.7f, 1.2f, 3}},
      {5, 3, {9.0f, 4.5f, 1}},   {64, 64, {0.0f, 2.6f, 1}}, {301, 7, {12.4f, 0.3f, 2}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const ImageOp op(c.blur);
    raster::DynamicImage src = pool_cpu_test::patterned(raster::DynamicTag::ImageRgb8, c.w, c.h, 7 + i);
    // The CPU reference has to be computed before src is moved into the submitted image below.
    auto want = compute::pool_cpu::run_cpu_pipeline(std::span<const ImageOp>(&op, 1), src, std::nullopt);
    ASSERT_TRUE(want.has_value());
    CoreImage::Native native;
    native.layout = codecs::PixelLayout::Rgb8;
    native.pixels = std::make_shared<const raster::DynamicImage>(std::move(src));
    auto id = (*made)->submit(CoreImage(std::move(native)).apply_op(op), {std::uint64_t{i}}, 0);
    ASSERT_TRUE(id.has_value()) << i << ": " << id.error().message;
    // Each result is taken before the next submission, so it belongs to case i although one
    // executor serves all cases.
    auto r = (*made)->next_result();
    ASSERT_TRUE(r.has_value() && r->has_value()) << i;
    // The payload is a variant; the comparison needs the alternative that holds a host image.
    const auto* host = std::get_if<CoreImage>(&(*r)->payload);
    ASSERT_TRUE(host != nullptr);
    auto got = host->pixels();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(pool_cpu_test::bytes_of(**got), pool_cpu_test::bytes_of(*want)) << "case " << i;
  }
}

// The seam must be set before anything in the process asks for a device. The zero bound is tried
// first and has to give Limit without a job id; the default options then get as far as the missing
// library and give Execution. Last, gpu_context() must report the same text, which shows that the
// executor passes the creation error on unchanged.
TEST(StreamExecutorDeathTest, CreationWithoutDevice) {
  MAVREL_GPU_FRESH_PROCESS({
    compute::pool_gpu::device::DeviceSeam seam;
    seam.webgpu_candidates = std::vector<std::string>{"/nonexistent/libwebgpu_wrapper.so"};
    compute::pool_gpu::device::set_device_seam(seam);
    stream::GpuStreamOptions zero;
    zero.max_jobs = 0;
    auto bounded = stream::GpuStreamExecutor::create(zero);
    s.check(!bounded && bounded.error().kind == stream::GpuBatchErrorKind::Limit &&
                bounded.error().stage == "setup" && !bounded.error().job_id,
            "a zero bound is refused before the GPU is touched");
    if (!bounded) s.equal(bounded.error().message, "all resource bounds must be nonzero", "zero bound");
    auto made = stream::GpuStreamExecutor::create({});
    s.check(!made && made.error().kind == stream::GpuBatchErrorKind::Execution && made.error().stage == "setup",
            "no device: Execution at setup");
    auto ctx = compute::pool_gpu::gpu_context();
    if (!made && !ctx) s.equal(made.error().message, ctx.error().text(), "the stored creation text");
  });
}

// The job is submitted first, then completions are held and the limit is cut to 20 ms, so
// next_result() runs into the deadline instead of getting a result. The timeout closes this
// executor and also marks the device as lost, which is why a new executor fails even after the
// hold is lifted.
TEST(StreamExecutorDeathTest, OutstandingSubmissionTimesOutAndLosesTheDevice) {
  MAVREL_GPU_FRESH_PROCESS({
    auto made = stream::GpuStreamExecutor::create({});
    s.check(made.has_value(), "executor");
    if (!made) return;
    stream::GpuStreamExecutor& ex = **made;
    auto id = ex.submit(blank("RGB", 6, 5).apply_op(ImageOp(ImageOp::Invert{})), {}, 0);
    s.check(id.has_value() && *id == 0, "first job is 0");
    stream::hold_stream_completions_for_tests(true);
    stream::set_stream_completion_limit_for_tests(std::chrono::milliseconds(20));
    auto r = ex.next_result();
    s.check(!r, "the wait fails");
    if (!r) {
      // The caller gets this short text, while the device keeps a longer one that shows up at the
      // later creation.
      s.equal(r.error().message, "GPU submission timed out", "timeout text");
      s.equal(r.error().stage, "completion", "stage");
      s.check(r.error().kind == stream::GpuBatchErrorKind::Execution && r.error().job_id == 0, "kind and job");
    }
    s.check(ex.closed(), "the executor is closed");
    stream::hold_stream_completions_for_tests(false);
    auto later = stream::GpuStreamExecutor::create({});
    s.check(!later, "the device stays lost");
    if (!later) {
      // The text names 30s although the test waited 20 ms: it is fixed and does not follow the
      // shortened limit.
      s.equal(later.error().message,
              "GPU device unavailable during GPU batch setup: GPU streaming completion timed out after 30s",
              "later creation");
    }
  });
}

}  // namespace
