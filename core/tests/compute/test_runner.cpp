/*
 * Runs pipelines through run_pipeline_on_backend_with and run_pipeline_scalar_shortcut_with on
 * fake back ends, and checks which back end got which operations and what telemetry the run left.
 * The fakes append a Call per run to one shared vector, so its order shows how the runner cut the
 * pipeline into segments and where it changed back ends. The fixture switches telemetry on and
 * drains it; each later take() empties it again, so a test that runs several pipelines takes or
 * clears between them when it looks at the results. The route passed in decides the behaviour: a
 * SIMD route without a request may mix SIMD and CPU, while one with a request is locked.
 */
#include "compute/dispatch/runner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "compute/engine/simd_accept.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "telemetry_entries.hpp"

namespace mavrel::compute {
namespace {

using raster::DynamicImage;
using Mode = std::optional<std::string_view>;
using compute_test::Entry;

// One run of one fake back end. The operation that failed or was refused is listed too, because
// its name is added before the outcome is known. The defaulted comparison lets a test compare the
// whole sequence of runs at once.
struct Call {
  BackendKind kind;
  std::vector<std::string> ops;
  // An owning copy: the mode arrives as a string_view, and the record is read after the run has
  // ended.
  std::optional<std::string> mode;
  friend bool operator==(const Call&, const Call&) = default;
};

// Keeps the storage kind of the input while changing the size, so the segment after a Resize is
// judged on the right layout. Tags without a case of their own get LA8.
DynamicImage zeroed_like(const DynamicImage& input, std::uint32_t w, std::uint32_t h) {
  switch (input.tag()) {
    case raster::DynamicTag::ImageLuma8:
      return raster::L8Buffer::zeroed(w, h);
    case raster::DynamicTag::ImageRgb8:
      return raster::Rgb8Buffer::zeroed(w, h);
    case raster::DynamicTag::ImageRgba8:
      return raster::Rgba8Buffer::zeroed(w, h);
    default:
      return raster::La8Buffer::zeroed(w, h);
  }
}

// A back end that records its calls and runs a few operations its own way:
// Resize gives a zeroed image of the new size, Invert inverts every byte,
// anything else copies. Its SIMD form answers the support questions by the
// acceptance rules; both forms open one telemetry entry per operation and
// leave `counters` pending.
class RunnerBackend final : public ComputeBackend {
 public:
  // The fakes of a test share one call vector, which must outlive them; that sharing is what makes
  // the order between back ends visible.
  RunnerBackend(BackendKind kind, std::vector<Call>& calls) : kind_(kind), calls_(calls) {}

  // Affects the answer to the support question alone. run() does not look at it, so an operation
  // refused here still runs if the runner sends it.
  std::optional<ImageOpKind> refuse;  // the CPU form's supports_op refuses this kind
  // Gives a ValueError, after the operation's telemetry entry and the call have been recorded.
  std::optional<ImageOpKind> fail;    // execute fails at this kind
  std::optional<ImageOpKind> decline;  // execute refuses this kind as the SIMD executors do
  // Stored at the start of every run, so a run that fails later leaves them pending as well.
  std::optional<PipelineResourceCounters> counters;
  std::optional<FallbackReason> hand_over;  // recorded as if the work were handed on
  std::optional<std::uint64_t> dispatches;  // telemetry_resource's answer
  // When false, execute_segment leaves the caller's progress record untouched.
  bool reports_progress = true;             // a refusal in execute_segment tells how far the run got
  SharedImage watched;                      // whether it was computed is noted at every call
  // Gets one element per run while `watched` is set; mutable because the execute methods are
  // const.
  mutable std::vector<bool> watched_computed;

  BackendKind kind() const override { return kind_; }
  std::uint8_t priority() const override { return kind_ == BackendKind::Simd ? 50 : kind_ == BackendKind::Gpu ? 100 : 0; }
  CoreResult<bool> supports_op(const ImageOp& op) const override { return !refuse || op.kind() != *refuse; }
  // The SIMD form ignores `refuse` and asks the real acceptance rules about the raster it is
  // given, so the tests that mix back ends depend on those rules. The other forms look at neither
  // raster nor mode.
  CoreResult<bool> supports(const ImageOp& op, const DynamicImage& raster, Mode mode) const override {
    if (kind_ != BackendKind::Simd) return supports_op(op);
    PlannerState state{raster.width(), raster.height(), storage_class_of(raster.tag()),
                       mode ? std::optional<std::string>(*mode) : std::nullopt};
    return simd_accepts(state, op);
  }
  CoreResult<DynamicImage> execute(std::span<const ImageOp> ops, const DynamicImage& input, Mode mode) const override {
    return run(ops, input, mode);
  }
  CoreResult<DynamicImage> execute_variant(std::span<const ImageOp> ops, const DynamicImage& input,
                                           Mode mode) const override {
    // Counts the calls through this entry point; the work is the same as in execute, so the
    // counter is the one way to tell the two apart.
    variant_calls_++;
    return run(ops, input, mode);
  }
  CoreResult<DynamicImage> execute_segment(std::span<const ImageOp> ops, const DynamicImage& input, Mode mode,
                                           pool_cpu::RunProgress& progress) const override {
    // A null pointer turns the progress reports off in run().
    return run(ops, input, mode, reports_progress ? &progress : nullptr);
  }
  std::optional<std::uint64_t> telemetry_resource(std::span<const ImageOp>) const override { return dispatches; }

  mutable int variant_calls_ = 0;

 private:
  // Shared body of the three execute methods. It notes the state of `watched`, stores the
  // counters, then works through the operations on a private copy. Each way out pushes the call
  // exactly once, on success after the loop and on an error just before returning.
  CoreResult<DynamicImage> run(std::span<const ImageOp> ops, const DynamicImage& input, Mode mode,
                               pool_cpu::RunProgress* progress = nullptr) const {
    Call call{kind_, {}, mode ? std::optional<std::string>(*mode) : std::nullopt};
    if (watched) {
      // An image that is not a lazy pipeline counts as computed; a pipeline counts once its cache
      // is filled. The note is made before the first operation, so it shows what the runner had
      // read by the time it called.
      const auto* p = watched->get_if<image::CoreImage::Pipeline>();
      watched_computed.push_back(p == nullptr || p->cache->is_filled());
    }
    if (counters) store_resource_record(*counters);
    // The input is const and may be needed again when the CPU repeats a refused segment, so the
    // changes go to a clone. Without operations the clone itself is the result.
    DynamicImage current = input.clone();
    for (std::size_t k = 0; k < ops.size(); ++k) {
      const ImageOp& op = ops[k];
      // Written before operation k starts, so after a refusal `done` counts the finished
      // operations and `entries` the telemetry entries that existed before the refused one. With
      // Invert, Solarize and a refusal at Solarize, done is 1 and raster holds the inverted image.
      // At k = 0 there is no result yet, so raster stays unset.
      if (progress != nullptr) {
        progress->done = k;
        progress->entries = finished_operation_count();
        if (k > 0) progress->raster = current.clone();
      }
      call.ops.emplace_back(op.name());
      // The entry is opened and closed before the failure checks, so a refused operation leaves
      // one too. The runner has to drop it when the CPU takes over. Every form but the CPU one,
      // the GPU fake included, reports the path "vector".
      push_route_span(op.name());
      set_operation_path(kind_ == BackendKind::Cpu ? "cpu" : "vector");
      pop_route_span();
      if (fail && op.kind() == *fail) {
        calls_.push_back(call);
        return std::unexpected(CoreError::ValueError("SIMD resize limit exceeded"));
      }
      // The kind NotImplementedError together with the leading "SIMD " is what marks a refusal the
      // CPU may take over; the ValueError above also begins with "SIMD " and is final.
      if (decline && op.kind() == *decline) {
        calls_.push_back(call);
        return std::unexpected(CoreError::NotImplementedError("SIMD " + std::string(op.name()) +
                                                              " is unsupported for the validated image layout/parameters"));
      }
      if (const auto* r = op.get_if<ImageOp::Resize>()) {
        current = zeroed_like(current, r->width, r->height);
      } else if (op.kind() == ImageOpKind::Invert) {
        // A byte of 10 becomes 245, and a second Invert restores it. The subtraction is done in
        // int, hence the cast.
        for (auto& b : current.as_bytes_mut()) b = static_cast<std::uint8_t>(255 - b);
      }
    }
    calls_.push_back(call);
    // Reached by successful runs alone; a failed or refused run records no handover.
    if (hand_over) record_fallback_reason(hand_over->kind, hand_over->text);
    return current;
  }

  BackendKind kind_;
  std::vector<Call>& calls_;
};

// What one drained telemetry record holds, with the operation entries unpacked into a form that
// compares with ==. The accessors need `value` to be a dict, so they must not be used when nothing
// was recorded.
struct RunTelemetry {
  TelemetryValue value;
  std::vector<Entry> entries;
  std::string str(std::string_view key) const { return compute_test::str_field(value, key); }
  std::uint64_t num(std::string_view key) const { return compute_test::int_field(value, key); }
  // A key that is absent gives false, so a test expecting true also proves that the key was
  // written, with None as its value.
  bool is_none(std::string_view key) const {
    for (const auto& item : *value.as_dict()) {
      if (item.key == key) return item.value.is_none();
    }
    return false;
  }
  // Null means the key is absent; a pointer to a None value means a record without counters. The
  // pointer refers into `value` and lives no longer than this object.
  const TelemetryValue* resource() const {
    for (const auto& item : *value.as_dict()) {
      if (item.key == "resource") return &item.value;
    }
    return nullptr;
  }
};

// Empties the telemetry store and unpacks the operation entries in the order they were recorded.
// With nothing recorded, `value` is None and the entry list is empty.
RunTelemetry take() {
  RunTelemetry t;
  t.value = take_pipeline_telemetry();
  if (t.value.is_none()) return t;
  for (const auto& item : *t.value.as_dict()) {
    if (item.key != "operation_telemetry") continue;
    for (const auto& e : *item.value.as_list()) {
      t.entries.push_back({compute_test::str_field(e, "operation"), compute_test::str_field(e, "path"),
                           compute_test::int_field(e, "mode_conversion_count"),
                           compute_test::int_field(e, "handoff_count")});
    }
  }
  return t;
}

// Holds the call record and one SIMD and one CPU fake. GoogleTest builds a new fixture object for
// each test, so settings such as `fail` do not carry over, whereas the telemetry switch lies
// outside the object and has to be restored. calls_ is declared before the fakes, so it is
// destroyed after them.
class PipelineRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old setting is kept for TearDown, and whatever was recorded before is thrown away so
    // that the first take() sees this test alone.
    previous_ = set_pipeline_telemetry(true);
    (void)take_pipeline_telemetry();
  }
  void TearDown() override { set_pipeline_telemetry(previous_); }

  BackendTable table() { return backends_; }

  // A SIMD route without `requested`, which is what lets the runner hand operations to the CPU.
  // The reason shows up as the fallback reason when no later one replaces it. The two times
  // differ, so a mix-up of the fields would show in the record.
  static PipelineRoute automatic_simd() {
    PipelineRoute r;
    r.backend = BackendKind::Simd;
    r.reason = "GPU does not support Resize";
    r.route_ns = 11;
    r.validation_ns = 7;
    return r;
  }

  std::vector<Call> calls_;
  RunnerBackend simd_{BackendKind::Simd, calls_};
  RunnerBackend cpu_{BackendKind::Cpu, calls_};
  std::array<const ComputeBackend*, 2> backends_{&simd_, &cpu_};
  bool previous_ = false;
};

// The bands stay unset. On RGB storage the acceptance rules refuse Merge, so it forces a change to
// the CPU, where the fake just copies the image.
ImageOp merge_op() {
  ImageOp::Merge m;
  m.target = image::ImageMode::RGB;
  m.mode = "RGB";
  return m;
}

// SIMD accepts the Resize of an 8 × 8 RGB image and refuses the Merge after it, which gives two
// calls, one per back end.
TEST_F(PipelineRunner, MixedExecutionHandsRefusedOperationsToTheCpu) {
  const DynamicImage rgb = raster::from_pixel_rgb8(8, 8, 10, 20, 30);
  const std::vector<ImageOp> ops = {ImageOp::Resize{ResampleFilter::Bilinear, 4, 4}, merge_op()};
  auto out = run_pipeline_on_backend_with(table(), automatic_simd(), ops, rgb, std::nullopt);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->width(), 4u);
  EXPECT_EQ(calls_, (std::vector<Call>{{BackendKind::Simd, {"Resize"}, std::nullopt},
                                       {BackendKind::Cpu, {"Merge"}, std::nullopt}}));

  const RunTelemetry t = take();
  // Both back ends ran, and the record names the CPU.
  EXPECT_EQ(t.str("actual_backend"), "cpu");
  EXPECT_TRUE(t.is_none("requested_backend"));
  // The guard text for Merge replaces the reason that came with the route.
  EXPECT_EQ(t.str("fallback_reason"), "exact host semantic control: SIMD image-layout guard for Merge");
  EXPECT_EQ(t.num("operation_count"), 2u);
  EXPECT_EQ(t.num("route_ns"), 11u);
  EXPECT_EQ(t.num("validation_ns"), 7u);
  EXPECT_TRUE(t.is_none("dispatch_count"));
  // The one handoff is charged to the operation that took the work over.
  EXPECT_EQ(t.entries, (std::vector<Entry>{{"Resize", "vector", 0, 0}, {"Merge", "cpu", 0, 1}}));
}

// Two Inverts share one call, while a Resize closes its segment even though SIMD also takes the
// next operation. Two segments on the same back end count no handoff, as the entries at the end
// show.
TEST_F(PipelineRunner, MixedSegmentsGrowOnlyPastShapeKeepingOperations) {
  const DynamicImage l = raster::from_pixel_l8(8, 8, 10);
  const std::vector<ImageOp> inverts = {ImageOp::Invert{}, ImageOp::Invert{}};
  ASSERT_TRUE(run_pipeline_on_backend_with(table(), automatic_simd(), inverts, l, std::nullopt));
  EXPECT_EQ(calls_, (std::vector<Call>{{BackendKind::Simd, {"Invert", "Invert"}, std::nullopt}}));
  RunTelemetry t = take();
  EXPECT_EQ(t.str("actual_backend"), "simd");
  EXPECT_EQ(t.str("fallback_reason"), "GPU does not support Resize");  // the route's reason

  calls_.clear();
  const std::vector<ImageOp> resize_then_invert = {ImageOp::Resize{ResampleFilter::Nearest, 4, 4}, ImageOp::Invert{}};
  auto out = run_pipeline_on_backend_with(table(), automatic_simd(), resize_then_invert, l, std::nullopt);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->as_bytes()[0], 255);  // inverted after the zeroing resize
  EXPECT_EQ(calls_, (std::vector<Call>{{BackendKind::Simd, {"Resize"}, std::nullopt},
                                       {BackendKind::Simd, {"Invert"}, std::nullopt}}));
  t = take();
  EXPECT_EQ(t.entries, (std::vector<Entry>{{"Resize", "vector", 0, 0}, {"Invert", "vector", 0, 0}}));
}

// A lazy grey operand holding a spread, whose size no plan knows (a channel
// operation follows it): reading its size computes it.
SharedImage drawing_operand() {
  // An L image of 8 × 8, the size and mode of the image the tests run on, so that Add accepts the
  // finished operand.
  auto base = image::CoreImage::create("L", 8, 8, 7);
  // The function returns a value, so the ASSERT macros cannot be used here; an exception fails the
  // test instead.
  if (!base) throw std::runtime_error(base.error().text());
  // A plain copy of the base serves as the inner Add's operand, so the spread is the one step here
  // that draws.
  const auto other = std::make_shared<const image::CoreImage>(*base);
  const image::CoreImage spread = base->apply_op(ImageOp(ImageOp::EffectSpread{3}));
  return std::make_shared<const image::CoreImage>(spread.apply_op(ImageOp(ImageOp::Add{1.0, 0.0, other})));
}

TEST_F(PipelineRunner, AnOperationWhoseOperandsDrawStartsASegmentAndReadsThemFirst) {
  // Judged with the segment's input, the Add would compute its operand
  // (drawing from the effect generator) before the operations ahead of it
  // ran; it starts a segment of its own, and the operand is read then.
  const DynamicImage l = raster::from_pixel_l8(8, 8, 10);
  const SharedImage operand = drawing_operand();
  simd_.watched = operand;
  // The Add in the middle closes the first segment, and the Invert after it joins the Add's
  // segment: two calls for three operations.
  const std::vector<ImageOp> ops = {ImageOp::Invert{}, ImageOp(ImageOp::Add{1.0, 0.0, operand}), ImageOp::Invert{}};
  ASSERT_TRUE(run_pipeline_on_backend_with(table(), automatic_simd(), ops, l, std::nullopt));
  EXPECT_EQ(calls_, (std::vector<Call>{{BackendKind::Simd, {"Invert"}, std::nullopt},
                                       {BackendKind::Simd, {"Add", "Invert"}, std::nullopt}}));
  // Uncomputed when the first Invert ran, computed when the second segment started. The fake never
  // reads the operand, so it was the runner's judging of the Add that filled the cache, after the
  // first segment had finished.
  EXPECT_EQ(simd_.watched_computed, (std::vector<bool>{false, true}));
  (void)take();

  // A pipeline locked to SIMD plans nothing from such an operation on: the
  // run judges it when it gets there.
  calls_.clear();
  simd_.watched_computed.clear();
  // A fresh operand is needed, since the earlier one has been computed and would show true
  // whatever the runner does.
  simd_.watched = drawing_operand();
  PipelineRoute route;
  route.backend = BackendKind::Simd;
  route.requested = BackendKind::Simd;
  const std::vector<ImageOp> locked = {ImageOp::Invert{}, ImageOp(ImageOp::Add{1.0, 0.0, simd_.watched})};
  ASSERT_TRUE(run_pipeline_on_backend_with(table(), route, locked, l, std::nullopt));
  // On the locked route both operations go to SIMD in one call, unlike the split above.
  EXPECT_EQ(calls_, (std::vector<Call>{{BackendKind::Simd, {"Invert", "Add"}, std::nullopt}}));
  // Still uncomputed when the back end was called, so the planning step did not draw.
  EXPECT_EQ(simd_.watched_computed, std::vector<bool>{false});
}

// Invert opens a CPU segment, Solarize joins it because SIMD refuses it as well, and Brightness
// ends it because SIMD takes it back. The last Invert opens another CPU segment, which makes three
// calls.
TEST_F(PipelineRunner, MixedCpuSegmentsGrowWhileSimdRefusesAndTheCpuTakesThem) {
  // On "HSV" storage SIMD refuses Invert and Solarize but takes Brightness.
  const DynamicImage hsv = raster::from_pixel_rgb8(8, 8, 1, 2, 3);
  ImageOp::Brightness bright;
  bright.factor = 1.0;
  std::vector<ImageOp> ops = {ImageOp::Invert{}, ImageOp::Solarize{128}, bright, ImageOp::Invert{}};
  ASSERT_TRUE(run_pipeline_on_backend_with(table(), automatic_simd(), ops, hsv, "HSV"));
  EXPECT_EQ(calls_, (std::vector<Call>{{BackendKind::Cpu, {"Invert", "Solarize"}, "HSV"},
                                       {BackendKind::Simd, {"Brightness"}, "HSV"},
                                       {BackendKind::Cpu, {"Invert"}, "HSV"}}));
  const RunTelemetry t = take();
  // Names Invert, which begins both CPU segments, and not Solarize, which merely joined one.
  EXPECT_EQ(t.str("fallback_reason"), "exact host semantic control: SIMD image-layout guard for Invert");
  EXPECT_EQ(t.str("actual_backend"), "cpu");
  // CPU to SIMD and SIMD to CPU make two. Starting on the CPU is not counted, although the route
  // said SIMD.
  std::uint64_t handoffs = 0;
  for (const Entry& e : t.entries) handoffs += e.handoffs;
  EXPECT_EQ(handoffs, 2u);

  // A CPU segment stops where the CPU back end refuses.
  calls_.clear();
  // Growing a segment asks the CPU back end, so Solarize no longer joins the Invert before it. It
  // still goes to the CPU as the start of its own segment, because SIMD refuses it.
  cpu_.refuse = ImageOpKind::Solarize;
  ASSERT_TRUE(run_pipeline_on_backend_with(table(), automatic_simd(), ops, hsv, "HSV"));
  EXPECT_EQ(calls_.front(), (Call{BackendKind::Cpu, {"Invert"}, "HSV"}));
  EXPECT_EQ(calls_.at(1), (Call{BackendKind::Cpu, {"Solarize"}, "HSV"}));
}

TEST_F(PipelineRunner, MixedExecutionMergesTheSegmentsCounters) {
  // The values tell the ways of merging apart: counts and bytes add up (1 + 2 = 3, 100 + 50 =
  // 150), the peak is the larger one (300, not 500), and the retained bytes give 9, not 14.
  PipelineResourceCounters a;
  a.host_buffer_count = 1;
  a.host_buffer_bytes = 100;
  a.peak_live_host_bytes = 300;
  a.retained_cache_bytes = 5;
  // The largest 64-bit value; adding the other segment's 1 would wrap to 0 without saturation.
  a.upload_bytes = ~std::uint64_t{0};
  PipelineResourceCounters b;
  b.host_buffer_count = 2;
  b.host_buffer_bytes = 50;
  b.peak_live_host_bytes = 200;
  b.retained_cache_bytes = 9;
  b.upload_bytes = 1;
  simd_.counters = a;
  cpu_.counters = b;
  const DynamicImage rgb = raster::from_pixel_rgb8(8, 8, 10, 20, 30);
  const std::vector<ImageOp> ops = {ImageOp::Resize{ResampleFilter::Bilinear, 4, 4}, merge_op()};
  ASSERT_TRUE(run_pipeline_on_backend_with(table(), automatic_simd(), ops, rgb, std::nullopt));
  const RunTelemetry t = take();
  const TelemetryValue* resource = t.resource();
  ASSERT_NE(resource, nullptr);
  ASSERT_FALSE(resource->is_none());
  EXPECT_EQ(compute_test::int_field(*resource, "host_buffer_count"), 3u);
  EXPECT_EQ(compute_test::int_field(*resource, "host_buffer_bytes"), 150u);
  EXPECT_EQ(compute_test::int_field(*resource, "peak_live_host_bytes"), 300u);
  EXPECT_EQ(compute_test::int_field(*resource, "retained_cache_bytes"), 9u);
  EXPECT_EQ(compute_test::int_field(*resource, "upload_bytes"), ~std::uint64_t{0});  // saturated
}

// The error text begins with "SIMD " but its kind is ValueError, so it is not taken for a refusal
// and the Merge never starts.
TEST_F(PipelineRunner, AFailingSimdSegmentEndsTheRun) {
  simd_.fail = ImageOpKind::Resize;
  const DynamicImage rgb = raster::from_pixel_rgb8(8, 8, 10, 20, 30);
  const std::vector<ImageOp> ops = {ImageOp::Resize{ResampleFilter::Bilinear, 4, 4}, merge_op()};
  auto out = run_pipeline_on_backend_with(table(), automatic_simd(), ops, rgb, std::nullopt);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "SIMD resize limit exceeded");
  EXPECT_EQ(calls_.size(), 1u);  // the CPU back end is not tried
  const RunTelemetry t = take();
  EXPECT_EQ(t.value.as_dict()->size(), 1u);  // entries only, no pipeline record
}

TEST_F(PipelineRunner, ARefusingSimdSegmentHandsTheRestToTheCpu) {
  // The refusal is a NotImplementedError beginning "SIMD ": what SIMD
  // finished before it stands, and the CPU runs the rest of the segment from
  // there (running the finished records again would draw the effect
  // generator twice). The refusal's entry goes; its reason and one handoff
  // stay.
  simd_.decline = ImageOpKind::Solarize;
  PipelineResourceCounters simd_counts;
  // Stored when the SIMD run starts and therefore before its refusal; the CPU fake stores none, so
  // the total of 2 further down can come from SIMD alone.
  simd_counts.host_buffer_count = 2;
  simd_.counters = simd_counts;
  const DynamicImage l = raster::from_pixel_l8(4, 4, 10);
  const std::vector<ImageOp> ops = {ImageOp::Invert{}, ImageOp::Solarize{3}, ImageOp::Invert{}};
  auto out = run_pipeline_on_backend_with(table(), automatic_simd(), ops, l, std::nullopt);
  ASSERT_TRUE(out) << out.error().text();
  // Each byte goes 10, 245 after SIMD's Invert, 245 through the copied Solarize, and 10 after the
  // CPU's Invert. Had the CPU started again from the input, it would end at 245.
  EXPECT_EQ(*out, l);  // SIMD's Invert, then the fake CPU copies Solarize and inverts
  EXPECT_EQ(calls_, (std::vector<Call>{{BackendKind::Simd, {"Invert", "Solarize"}, std::nullopt},
                                       {BackendKind::Cpu, {"Solarize", "Invert"}, std::nullopt}}));
  RunTelemetry t = take();
  // Three entries for four attempts: SIMD's entry for Solarize is gone, and the handoff sits on
  // the CPU's entry for the same operation.
  EXPECT_EQ(t.entries,
            (std::vector<Entry>{{"Invert", "vector", 0, 0}, {"Solarize", "cpu", 0, 1}, {"Invert", "cpu", 0, 0}}));
  EXPECT_EQ(t.str("actual_backend"), "cpu");
  EXPECT_EQ(t.str("fallback_reason"), "SIMD Solarize is unsupported for the validated image layout/parameters");
  EXPECT_EQ(compute_test::int_field(*t.resource(), "host_buffer_count"), 2u);  // SIMD's part is counted

  // A refusal before anything ran, or from a back end that cannot tell how
  // far it got: the whole segment runs on the CPU from its input.
  for (const bool reports : {true, false}) {
    calls_.clear();
    simd_.reports_progress = reports;
    // With reports on, Solarize comes first and is refused at k = 0. With reports off, SIMD does
    // finish an Invert, but the runner cannot know it, so all three operations go to the CPU.
    const std::vector<ImageOp> first = reports ? std::vector<ImageOp>{ImageOp::Solarize{3}, ImageOp::Invert{}} : ops;
    ASSERT_TRUE(run_pipeline_on_backend_with(table(), automatic_simd(), first, l, std::nullopt));
    ASSERT_EQ(calls_.size(), 2u);
    EXPECT_EQ(calls_[1].ops.size(), first.size()) << reports;
    t = take();
    // One entry per operation means that the entries of SIMD's attempt were dropped, including
    // that of a finished Invert.
    EXPECT_EQ(t.entries.size(), first.size()) << reports;
    EXPECT_EQ(t.entries.front().path, "cpu") << reports;
  }
  simd_.reports_progress = true;

  // Another error of a SIMD segment is final, and so is a refusal on a
  // route locked to SIMD.
  calls_.clear();
  PipelineRoute locked = automatic_simd();
  // Setting the request is the one difference from the automatic route, and it turns the same
  // refusal into the final result.
  locked.requested = BackendKind::Simd;
  auto refused = run_pipeline_on_backend_with(table(), locked, ops, l, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "SIMD Solarize is unsupported for the validated image layout/parameters");
  EXPECT_EQ(calls_.size(), 1u);
  (void)take();
}

// For an image with a zero side the CPU is run after the refusal, and if it fails, its error
// replaces SIMD's. If the CPU succeeds, its image is discarded and the refusal stands.
TEST_F(PipelineRunner, ALockedSimdRefusalOnAnImageWithoutPixelsGivesTheCpusError) {
  PipelineRoute locked;
  locked.backend = BackendKind::Simd;
  locked.requested = BackendKind::Simd;
  ImageOp::MedianFilter median;
  median.size = 3;
  const std::vector<ImageOp> ops = {ImageOp::Invert{}, median};
  cpu_.fail = ImageOpKind::MedianFilter;  // fails with a ValueError

  struct Case {
    std::uint32_t w, h;
    bool cpu_fails;
    std::string message;
  };
  // The third case differs from the first in the CPU's success alone and gets the planner's
  // refusal. The last has pixels, so the CPU is not asked, and the message is the one the executor
  // gave.
  for (const Case& c : {Case{0, 4, true, "SIMD resize limit exceeded"},
                        Case{5, 0, true, "SIMD resize limit exceeded"},
                        Case{0, 4, false, "SIMD does not support MedianFilter for the current image layout/mode"},
                        Case{4, 4, true, "SIMD MedianFilter is unsupported for the validated image layout/parameters"}}) {
    calls_.clear();
    cpu_.fail = c.cpu_fails ? std::optional<ImageOpKind>(ImageOpKind::MedianFilter) : std::nullopt;
    // The planner refuses MedianFilter on an empty image; on a 4 × 4 image
    // the fake SIMD executor refuses it as it runs.
    simd_.decline = c.w != 0 && c.h != 0 ? std::optional<ImageOpKind>(ImageOpKind::MedianFilter) : std::nullopt;
    const DynamicImage l = raster::L8Buffer::zeroed(c.w, c.h);
    auto out = run_pipeline_on_backend_with(table(), locked, ops, l, std::nullopt);
    ASSERT_FALSE(out) << c.w << "x" << c.h;
    EXPECT_EQ(out.error().message(), c.message) << c.w << "x" << c.h << " " << c.cpu_fails;
    // The CPU is asked only about an image without pixels, and leaves no
    // entry; the refusal's entry stays.
    const bool asked = c.w == 0 || c.h == 0;
    EXPECT_EQ(std::count_if(calls_.begin(), calls_.end(), [](const Call& k) { return k.kind == BackendKind::Cpu; }),
              asked ? 1 : 0);
    const RunTelemetry t = take();
    // The CPU fake opens entries as it runs, so their absence means the runner removed them.
    for (const Entry& e : t.entries) EXPECT_NE(e.path, "cpu") << e.operation;
  }

  // A refusal that only the run meets, on an image without pixels.
  calls_.clear();
  // Invert passes the planner on this 0 × 3 image, so the refusal comes from the executor, and the
  // CPU's ValueError still takes its place. The two calls are SIMD's and the CPU's.
  simd_.decline = ImageOpKind::Invert;
  cpu_.fail = ImageOpKind::Invert;
  auto out = run_pipeline_on_backend_with(table(), locked, std::vector<ImageOp>{ImageOp::Invert{}},
                                          raster::L8Buffer::zeroed(0, 3), std::nullopt);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), CoreError::Kind::ValueError);
  EXPECT_EQ(calls_.size(), 2u);
  (void)take();
  simd_.decline.reset();
  cpu_.fail.reset();
}

// SIMD could run this Invert by itself, yet the table without a CPU back end is an error too: an
// automatic SIMD route needs both entries before it starts.
TEST_F(PipelineRunner, MixedExecutionNeedsBothBackEnds) {
  const DynamicImage l = raster::from_pixel_l8(4, 4, 1);
  const std::vector<ImageOp> ops = {ImageOp::Invert{}};
  const std::array<const ComputeBackend*, 1> only_cpu = {&cpu_};
  const std::array<const ComputeBackend*, 1> only_simd = {&simd_};
  auto no_simd = run_pipeline_on_backend_with(only_cpu, automatic_simd(), ops, l, std::nullopt);
  ASSERT_FALSE(no_simd);
  EXPECT_EQ(no_simd.error().message(), "SIMD backend not available");
  auto no_cpu = run_pipeline_on_backend_with(only_simd, automatic_simd(), ops, l, std::nullopt);
  ASSERT_FALSE(no_cpu);
  EXPECT_EQ(no_cpu.error().message(), "CPU backend not available");
}

// A locked SIMD pipeline is judged before the back end is called. The refusal has its own wording,
// and the planner leaves an entry with the path "unsupported", while a refusal met during a run
// leaves the executor's entry.
TEST_F(PipelineRunner, RequestedSimdIsPlannedBeforeAnythingRuns) {
  // Solarize takes only the strict layouts; "HSV" is refused whatever kernels
  // the program holds.
  const DynamicImage hsv = raster::from_pixel_rgb8(8, 8, 1, 2, 3);
  PipelineRoute route;
  route.backend = BackendKind::Simd;
  route.requested = BackendKind::Simd;
  const std::vector<ImageOp> ops = {ImageOp::Solarize{128}};
  auto out = run_pipeline_on_backend_with(table(), route, ops, hsv, "HSV");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), CoreError::Kind::NotImplementedError);
  EXPECT_EQ(out.error().message(), "SIMD does not support Solarize for the current image layout/mode");
  EXPECT_TRUE(calls_.empty());
  const RunTelemetry t = take();
  EXPECT_EQ(t.entries, (std::vector<Entry>{{"Solarize", "unsupported", 0, 0}}));
}

TEST_F(PipelineRunner, SingleBackEndRuns) {
  const DynamicImage l = raster::from_pixel_l8(4, 4, 1);
  const std::vector<ImageOp> ops = {ImageOp::Invert{}};

  // A default route goes to the CPU with nothing requested.
  PipelineRoute cpu_route;
  cpu_route.reason = "no active non-CPU backend supports the complete pipeline";
  cpu_.dispatches = 3;
  auto out = run_pipeline_on_backend_with(table(), cpu_route, ops, l, std::nullopt);
  ASSERT_TRUE(out);
  // The pixel value 1 inverted.
  EXPECT_EQ(out->as_bytes()[0], 254);
  RunTelemetry t = take();
  EXPECT_EQ(t.str("actual_backend"), "cpu");
  EXPECT_TRUE(t.is_none("requested_backend"));
  EXPECT_EQ(t.str("fallback_reason"), "no active non-CPU backend supports the complete pipeline");
  EXPECT_EQ(t.num("dispatch_count"), 3u);
  // The key is present with None as its value; resource() would give a null pointer for an absent
  // key.
  EXPECT_TRUE(t.resource()->is_none());  // the back end left no counters

  // A back end that hands the work on reports the taker, and no dispatches.
  cpu_.hand_over = FallbackReason{BackendKind::Simd, "handed on"};
  PipelineRoute locked;
  locked.requested = BackendKind::Cpu;
  ASSERT_TRUE(run_pipeline_on_backend_with(table(), locked, ops, l, std::nullopt));
  t = take();
  EXPECT_EQ(t.str("requested_backend"), "cpu");
  EXPECT_EQ(t.str("actual_backend"), "simd");
  EXPECT_EQ(t.str("fallback_reason"), "handed on");
  EXPECT_TRUE(t.is_none("dispatch_count"));

  // A pipeline locked to the GPU uses the back end's second form.
  RunnerBackend gpu{BackendKind::Gpu, calls_};
  const std::array<const ComputeBackend*, 1> gpu_table = {&gpu};
  PipelineRoute gpu_route;
  gpu_route.backend = BackendKind::Gpu;
  gpu_route.requested = BackendKind::Gpu;
  ASSERT_TRUE(run_pipeline_on_backend_with(gpu_table, gpu_route, ops, l, std::nullopt));
  EXPECT_EQ(gpu.variant_calls_, 1);
  // Without the request the same GPU route goes through another execute method, so the count stays
  // at 1.
  gpu_route.requested = std::nullopt;
  ASSERT_TRUE(run_pipeline_on_backend_with(gpu_table, gpu_route, ops, l, std::nullopt));
  EXPECT_EQ(gpu.variant_calls_, 1);

  // A route to a back end the table lacks.
  auto missing = run_pipeline_on_backend_with(table(), gpu_route, ops, l, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Backend Gpu not available");
}

TEST_F(PipelineRunner, FailuresRecordNothingAndClearThePendingValues) {
  const DynamicImage l = raster::from_pixel_l8(4, 4, 1);
  PipelineResourceCounters c;
  // The fake stores these before its Invert fails. Left pending, they could be charged to a later
  // run, so the runner has to clear them.
  c.host_buffer_count = 4;
  cpu_.counters = c;
  cpu_.fail = ImageOpKind::Invert;
  (void)take_pipeline_telemetry();
  auto out = run_pipeline_on_backend_with(table(), PipelineRoute{}, std::vector<ImageOp>{ImageOp::Invert{}}, l,
                                          std::nullopt);
  ASSERT_FALSE(out);
  EXPECT_EQ(take_resource_record(), std::nullopt);
  const RunTelemetry t = take();
  EXPECT_EQ(t.value.as_dict()->size(), 1u);  // the entries, no record
}

// The result equals the input but has its own buffer, so changing one cannot affect the other. No
// back end is called and not even an operation entry is left.
TEST_F(PipelineRunner, AnEmptyPipelineCopiesAndRecordsNothing) {
  const DynamicImage l = raster::from_pixel_l8(4, 4, 9);
  auto out = run_pipeline_on_backend_with(table(), automatic_simd(), {}, l, std::nullopt);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, l);
  EXPECT_NE(out->as_bytes().data(), l.as_bytes().data());
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(take_pipeline_telemetry().is_none());
}

// --- The scalar shortcut -------------------------------------------------

SharedPixels uniform_i(std::uint32_t w, std::uint32_t h, std::int32_t value) {
  std::uint32_t bits = 0;
  // Copies the bit pattern, so that the shifts work on an unsigned value. 1000 is 0x3E8 and gives
  // the bytes 232, 3, 0, 0, lowest first; -5 gives 251, 255, 255, 255. Mode "I" keeps one such
  // 32-bit value in each RGBA8 pixel.
  std::memcpy(&bits, &value, 4);
  auto px = raster::from_pixel_rgba8(w, h, static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                                     static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24));
  return std::make_shared<const DynamicImage>(std::move(px));
}

// Index 4 is the centre of the 3 × 3 kernel. With weight 1, scale 1 and offset 0 a pixel keeps its
// value; another offset breaks the identity.
ImageOp identity_filter(float offset = 0.0f) {
  ImageOp::Filter3x3 f;
  f.kernel[4] = 1.0f;
  f.scale = 1.0f;
  f.offset = offset;
  return f;
}

TEST_F(PipelineRunner, ShortcutReturnsAUniformIImageUnchanged) {
  const SharedPixels image = uniform_i(3, 3, 1000);
  const std::vector<ImageOp> ops = {identity_filter()};
  PipelineRoute cpu_route;
  cpu_route.route_ns = 5;
  auto out = run_pipeline_scalar_shortcut_with(table(), cpu_route, ops, image, "I");
  ASSERT_TRUE(out);
  // Pointers are compared, not pixels: the shortcut hands back the shared image itself without a
  // copy.
  EXPECT_EQ(out->get(), image.get());
  EXPECT_TRUE(calls_.empty());
  RunTelemetry t = take();
  EXPECT_EQ(t.entries, (std::vector<Entry>{{"Filter3x3", "cpu", 0, 0}}));
  EXPECT_EQ(t.num("operation_count"), 1u);
  EXPECT_EQ(t.num("route_ns"), 5u);
  EXPECT_EQ(t.str("actual_backend"), "cpu");
  // The shortcut writes a counters record with zero buffers, whereas a run whose back end left no
  // counters has None here.
  ASSERT_FALSE(t.resource()->is_none());
  EXPECT_EQ(compute_test::int_field(*t.resource(), "host_buffer_count"), 0u);

  // On the SIMD route the entry counts the 36 bytes as 2 blocks and 4 tail
  // bytes.
  PipelineRoute simd_route;
  simd_route.backend = BackendKind::Simd;
  ASSERT_EQ(run_pipeline_scalar_shortcut_with(table(), simd_route, ops, image, "I")->get(), image.get());
  t = take();
  EXPECT_EQ(t.entries, (std::vector<Entry>{{"Filter3x3", "vector", 0, 0}}));
  EXPECT_EQ(t.str("actual_backend"), "simd");
}

// Every row differs in one respect from the 3 × 3 image of 1000 that takes the shortcut on the CPU
// route. 1025 × 1024 is 1,049,600 pixels, above the limit in its label. A new image and exactly
// one call show that the filter really ran.
TEST_F(PipelineRunner, ShortcutRunsTheFilterWhenItCannotProveIdentity) {
  PipelineRoute cpu_route;
  const struct {
    const char* label;
    SharedPixels image;
    ImageOp op;
    const char* mode;
    BackendKind backend;
  } cases[] = {
      {"2x2 image", uniform_i(2, 2, 1000), identity_filter(), "I", BackendKind::Cpu},
      {"1,048,577 pixels and more", uniform_i(1025, 1024, 1000), identity_filter(), "I", BackendKind::Cpu},
      {"offset 1", uniform_i(3, 3, 1000), identity_filter(1.0f), "I", BackendKind::Cpu},
      {"negative value", uniform_i(3, 3, -5), identity_filter(), "I", BackendKind::Cpu},
      {"mode F", uniform_i(3, 3, 1000), identity_filter(), "F", BackendKind::Cpu},
      {"GPU route", uniform_i(3, 3, 1000), identity_filter(), "I", BackendKind::Gpu},
  };
  RunnerBackend gpu{BackendKind::Gpu, calls_};
  const std::array<const ComputeBackend*, 2> with_gpu = {&gpu, &cpu_};
  for (const auto& c : cases) {
    calls_.clear();
    PipelineRoute route;
    route.backend = c.backend;
    auto out = run_pipeline_scalar_shortcut_with(with_gpu, route, std::vector<ImageOp>{c.op}, c.image, c.mode);
    ASSERT_TRUE(out) << c.label;
    EXPECT_NE(out->get(), c.image.get()) << c.label;
    EXPECT_EQ(calls_.size(), 1u) << c.label;
  }

  // A non-uniform image.
  auto mixed = raster::from_pixel_rgba8(3, 3, 1, 0, 0, 0);
  // Byte 35 is the last of the 36, so the final pixel becomes 1 + 2^24 while the others stay 1. A
  // check that stopped short of the end, or looked at low bytes alone, would take the image for
  // uniform.
  mixed.as_bytes_mut()[35] = 1;
  const SharedPixels not_uniform = std::make_shared<const DynamicImage>(std::move(mixed));
  calls_.clear();
  ASSERT_TRUE(run_pipeline_scalar_shortcut_with(table(), cpu_route, std::vector<ImageOp>{identity_filter()},
                                                not_uniform, "I"));
  EXPECT_EQ(calls_.size(), 1u);
}

}  // namespace
}  // namespace mavrel::compute
