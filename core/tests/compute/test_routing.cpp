/*
 * Checks how a pipeline of image operations is assigned to the GPU, SIMD or CPU back end. Routing
 * works from a table of back ends, a callable that yields the active set, the operations and
 * perhaps a requested kind. A request is looked up in the table and validated without reading the
 * active set; otherwise the active back ends are asked in turn and the CPU takes what they refuse.
 * The route holds the choice, a reason when a back end was passed over, and two times. The fakes
 * answer support questions and run nothing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "compute/dispatch/backend.hpp"
#include "compute/op.hpp"
#include "compute/dispatch/routing.hpp"
#include "compute/telemetry.hpp"
#include "compute/telemetry_entries.hpp"

using namespace mavrel;
using namespace mavrel::compute;
using compute_test::Entry;
using compute_test::take_entries;

namespace {

using raster::DynamicImage;
using Mode = std::optional<std::string_view>;

// A back end that accepts exactly the kinds it is given, fails its support
// test for one kind when asked to, and counts the questions.
class FakeBackend final : public ComputeBackend {
 public:
  FakeBackend(BackendKind kind, std::uint8_t priority, std::set<ImageOpKind> accepted)
      : kind_(kind), priority_(priority), accepted_(std::move(accepted)) {}

  BackendKind kind() const override { return kind_; }
  std::uint8_t priority() const override { return priority_; }
  CoreResult<bool> supports_op(const ImageOp& op) const override {
    // Counted first, so a question that ends in an error is included. The failure check comes
    // before the lookup, which lets a kind be accepted and still fail.
    ++questions;
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (failing && op.kind() == *failing) return std::unexpected(CoreError::InternalError("support test failed"));
    return accepted_.contains(op.kind());
  }
  CoreResult<bool> supports(const ImageOp& op, const DynamicImage&, Mode) const override { return supports_op(op); }
  CoreResult<DynamicImage> execute(std::span<const ImageOp>, const DynamicImage&, Mode) const override {
    return std::unexpected(CoreError::InternalError("routing never executes"));
  }
  CoreResult<DynamicImage> execute_variant(std::span<const ImageOp>, const DynamicImage&, Mode) const override {
    return std::unexpected(CoreError::InternalError("routing never executes"));
  }
  std::optional<std::uint64_t> telemetry_resource(std::span<const ImageOp>) const override { return std::nullopt; }

  mutable int questions = 0;
  std::optional<ImageOpKind> failing;
  std::chrono::milliseconds delay{0};

 private:
  BackendKind kind_;
  std::uint8_t priority_;
  std::set<ImageOpKind> accepted_;
};

ImageOp invert_op() { return ImageOp(ImageOp::Invert{}); }
ImageOp flip_op() { return ImageOp(ImageOp::Flip{}); }
ImageOp mirror() { return ImageOp(ImageOp::Mirror{}); }
// An operation whose CPU executor is not part of the program yet.
// A kind that has no CPU executor yet.
ImageOp point_op() { return ImageOp(ImageOp::DrawPoint{}); }
ImageOp filter5x5() { return ImageOp(ImageOp::Filter5x5{}); }

const ComputeBackend& real_cpu() { return *find_backend(build_backend_table(), BackendKind::Cpu); }

using K = ImageOpKind;

// A table GPU, SIMD, CPU of fakes (the CPU one may be the real CPU back end),
// and a chosen active set.
class Routing : public ::testing::Test {
 protected:
  void SetUp() override {
    // Switching off first makes the next call a real change from off to on, even if telemetry was
    // already on.
    set_pipeline_telemetry(false);
    set_pipeline_telemetry(true);
  }
  void TearDown() override { set_pipeline_telemetry(false); }

  CoreResult<PipelineRoute> route(std::vector<const ComputeBackend*> table, ActiveBackendSet active,
                                  const std::vector<ImageOp>& ops, std::optional<BackendKind> requested) {
    // The active set goes in as a callable, so a test can see whether routing asked for it at all.
    return route_pipeline_with(
        table,
        [&]() -> CoreResult<ActiveBackendSet> {
          ++active_set_reads;
          return active;
        },
        ops, requested);
  }

  // The route's decision without its timings.
  static std::pair<BackendKind, std::optional<std::string>> decision(const CoreResult<PipelineRoute>& r) {
    // After an error the "<error>" reason makes the caller's comparison fail as well, without
    // reading a route that isn't there.
    EXPECT_TRUE(r) << r.error().text();
    if (!r) return {BackendKind::Cpu, "<error>"};
    return {r->backend, r->reason};
  }

  int active_set_reads = 0;
};

using Decision = std::pair<BackendKind, std::optional<std::string>>;

// ---------------------------------------------------------------------------
// Automatic choice

TEST_F(Routing, EmptyPipelineTakesTheFirstActiveBackEnd) {
  // The fakes accept no operation and yet get chosen: with nothing to run there is nothing to
  // refuse and no reason to give. An empty active set still ends at the CPU.
  FakeBackend gpu(BackendKind::Gpu, 100, {});
  FakeBackend simd(BackendKind::Simd, 50, {});
  const std::vector<const ComputeBackend*> table = {&gpu, &simd, &real_cpu()};
  struct Case {
    ActiveBackendSet active;
    BackendKind expected;
  };
  const Case cases[] = {
      {{BackendKind::Gpu, BackendKind::Simd, BackendKind::Cpu}, BackendKind::Gpu},
      {{BackendKind::Simd, BackendKind::Cpu}, BackendKind::Simd},
      {{BackendKind::Cpu}, BackendKind::Cpu},
      {{}, BackendKind::Cpu},
  };
  for (const Case& c : cases) {
    auto r = route(table, c.active, {}, std::nullopt);
    EXPECT_EQ(decision(r), (Decision{c.expected, std::nullopt}));
    EXPECT_EQ(r->requested, std::nullopt);
  }
}

TEST_F(Routing, SimdTakesAPipelineItAcceptsInPartAndKeepsTheGpuReason) {
  // In the automatic choice the GPU has to accept the whole pipeline, while SIMD is content with
  // one accepted operation, here Flip out of three. The GPU takes Invert and refuses Flip, so
  // Mirror is not put to it.
  FakeBackend gpu(BackendKind::Gpu, 100, {K::Invert, K::Mirror});
  FakeBackend simd(BackendKind::Simd, 50, {K::Flip});
  const std::vector<const ComputeBackend*> table = {&gpu, &simd, &real_cpu()};
  auto r = route(table, {BackendKind::Gpu, BackendKind::Simd, BackendKind::Cpu}, {invert_op(), flip_op(), mirror()},
                 std::nullopt);
  EXPECT_EQ(decision(r), (Decision{BackendKind::Simd, "GPU does not support Flip"}));
  // The GPU stops at its first refusal; SIMD is asked about every operation.
  EXPECT_EQ(gpu.questions, 2);
  EXPECT_EQ(simd.questions, 3);
}

TEST_F(Routing, RefusingBackEndsLeaveTheWorkToTheCpuWithTheirReason) {
  FakeBackend gpu(BackendKind::Gpu, 100, {K::Invert});
  FakeBackend simd_none(BackendKind::Simd, 50, {});
  const std::vector<const ComputeBackend*> table = {&gpu, &simd_none, &real_cpu()};
  // The reason keeps the first refusal met. The GPU accepts Invert and stops at Flip, while SIMD
  // accepts nothing and so names Invert. With both active, SIMD's refusal does not replace the
  // GPU's.
  const std::vector<ImageOp> ops = {invert_op(), flip_op()};
  struct Case {
    const char* what;
    ActiveBackendSet active;
    Decision expected;
  };
  const Case cases[] = {
      {"only the GPU active: fallback", {BackendKind::Gpu}, {BackendKind::Cpu, "GPU does not support Flip"}},
      {"GPU and CPU active: CPU chosen in the walk", {BackendKind::Gpu, BackendKind::Cpu},
       {BackendKind::Cpu, "GPU does not support Flip"}},
      {"SIMD refusing everything", {BackendKind::Simd}, {BackendKind::Cpu, "SIMD does not support Invert"}},
      {"GPU before SIMD", {BackendKind::Gpu, BackendKind::Simd}, {BackendKind::Cpu, "GPU does not support Flip"}},
      {"only the CPU active", {BackendKind::Cpu}, {BackendKind::Cpu, std::nullopt}},
      {"nothing active", {}, {BackendKind::Cpu, std::nullopt}},
  };
  for (const Case& c : cases) {
    auto r = route(table, c.active, ops, std::nullopt);
    EXPECT_EQ(decision(r), c.expected) << c.what;
    EXPECT_EQ(r->requested, std::nullopt) << c.what;
  }
  EXPECT_TRUE(take_entries().empty());  // refusals while choosing are not recorded
}

TEST_F(Routing, FallbackWithoutARefusalNamesTheActiveBackEndsThatCouldNotHelp) {
  // The GPU is active but not in the table: nobody refused, yet a non-CPU
  // back end was active.
  const std::vector<const ComputeBackend*> table = {&real_cpu()};
  // No operation can be named here, so the reason is a general one. With the CPU alone active, or
  // nothing, there would be none.
  EXPECT_EQ(decision(route(table, {BackendKind::Gpu}, {invert_op()}, std::nullopt)),
            (Decision{BackendKind::Cpu, "no active non-CPU backend supports the complete pipeline"}));
}

TEST_F(Routing, FallbackToTheCpuIsValidatedLikeARequest) {
  FakeBackend gpu(BackendKind::Gpu, 100, {K::Invert});
  FakeBackend cpu(BackendKind::Cpu, 0, {K::Invert});  // a CPU back end without DrawPoint
  const std::vector<const ComputeBackend*> table = {&gpu, &cpu};
  // With the first set the CPU is found on the walk, with the second it is the fallback after the
  // GPU refuses DrawPoint. Both have to end in the same error, or the caller would get a route its
  // back end can't run.
  for (const ActiveBackendSet& active : {ActiveBackendSet{BackendKind::Cpu}, ActiveBackendSet{BackendKind::Gpu}}) {
    auto r = route(table, active, {invert_op(), point_op()}, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::ValueError);
    EXPECT_EQ(r.error().message(), "CPU: no native impl for DrawPoint");
  }
  EXPECT_TRUE(take_entries().empty());
}

TEST_F(Routing, ErrorsOfSupportTestsAndOfTheActiveSetArePassedOn) {
  FakeBackend gpu(BackendKind::Gpu, 100, {K::Invert, K::Flip});
  // Flip is in the accepted set too, so the error alone decides. An error is not a refusal: it
  // ends routing instead of passing the work to the CPU, which could run both operations.
  gpu.failing = K::Flip;
  const std::vector<const ComputeBackend*> table = {&gpu, &real_cpu()};
  for (const std::optional<BackendKind> requested : {std::optional<BackendKind>(), std::optional(BackendKind::Gpu)}) {
    auto r = route(table, {BackendKind::Gpu}, {invert_op(), flip_op()}, requested);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "support test failed");
  }

  // Calls routing directly, because the fixture's helper cannot return a failing set. The error
  // ends the automatic choice without a fallback to the CPU.
  auto broken = route_pipeline_with(
      table, []() -> CoreResult<ActiveBackendSet> { return std::unexpected(CoreError::InternalError("locked")); },
      std::vector<ImageOp>{invert_op()}, std::nullopt);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "locked");
}

// ---------------------------------------------------------------------------
// Requests by kind

TEST_F(Routing, RequestIgnoresTheActiveSet) {
  FakeBackend gpu(BackendKind::Gpu, 100, {K::Invert});
  FakeBackend simd(BackendKind::Simd, 50, {K::Invert, K::Flip});
  const std::vector<const ComputeBackend*> table = {&gpu, &simd, &real_cpu()};
  for (const BackendKind kind : {BackendKind::Gpu, BackendKind::Simd, BackendKind::Cpu}) {
    // The active set is empty, yet all three requests succeed. `requested` repeats the kind, which
    // tells a request from an automatic choice of the same back end.
    auto r = route(table, {}, {invert_op(), flip_op()}, kind);
    EXPECT_EQ(decision(r), (Decision{kind, std::nullopt}));
    EXPECT_EQ(r->requested, kind);
  }
  EXPECT_EQ(active_set_reads, 0);
}

TEST_F(Routing, RequestedSimdRefusingAnOperationFailsAndRecordsIt) {
  FakeBackend simd(BackendKind::Simd, 50, {K::Invert, K::Flip});
  const std::vector<const ComputeBackend*> table = {&simd, &real_cpu()};
  // Requested SIMD must accept all operations, which is stricter than the automatic choice. Invert
  // and Flip pass, Mirror ends the check and is the one entry recorded; the last Invert adds none.
  auto r = route(table, {BackendKind::Simd}, {invert_op(), flip_op(), mirror(), invert_op()}, BackendKind::Simd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::NotImplementedError);
  EXPECT_EQ(r.error().message(), "SIMD does not support Mirror");
  EXPECT_EQ(take_entries(), (std::vector<Entry>{{"Mirror", "unsupported", 0, 0}}));
}

TEST_F(Routing, RequestedGpuHandsRefusedOperationsToTheHostWhereItCan) {
  // This GPU refuses everything and still gets the route when requested, with no reason given and
  // no refusal recorded. The same answers from a requested SIMD back end would be an error.
  FakeBackend gpu(BackendKind::Gpu, 100, {});
  const std::vector<const ComputeBackend*> table = {&gpu, &real_cpu()};
  // Refused but runnable on the CPU, or a 5×5 filter: still the GPU's.
  for (const std::vector<ImageOp>& ops : {std::vector<ImageOp>{invert_op(), flip_op()}, std::vector<ImageOp>{filter5x5()}}) {
    EXPECT_EQ(decision(route(table, {}, ops, BackendKind::Gpu)), (Decision{BackendKind::Gpu, std::nullopt}));
  }
  EXPECT_TRUE(take_entries().empty());

  // Every kind has a CPU executor now, so a refused operation always goes to the host.
  EXPECT_EQ(decision(route(table, {}, {invert_op(), point_op()}, BackendKind::Gpu)),
            (Decision{BackendKind::Gpu, std::nullopt}));
  EXPECT_TRUE(take_entries().empty());
}

TEST_F(Routing, RequestedCpuWithoutAnExecutorFailsWithoutRecording) {
  FakeBackend cpu(BackendKind::Cpu, 0, {K::Invert});  // a CPU back end without DrawPoint
  const std::vector<const ComputeBackend*> table = {&cpu};
  // A refusal by the requested CPU is a ValueError, where SIMD gives NotImplementedError, and it
  // leaves no telemetry entry.
  auto r = route(table, {BackendKind::Cpu}, {invert_op(), point_op()}, BackendKind::Cpu);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::ValueError);
  EXPECT_EQ(r.error().message(), "CPU: no native impl for DrawPoint");
  EXPECT_TRUE(take_entries().empty());
}

TEST_F(Routing, RequestForABackEndMissingFromTheTable) {
  const std::vector<const ComputeBackend*> table = {&real_cpu()};
  struct Case {
    BackendKind kind;
    const char* message;
  };
  const Case cases[] = {{BackendKind::Gpu, "Backend Gpu not available"},
                        {BackendKind::Simd, "Backend Simd not available"}};
  for (const Case& c : cases) {
    // The empty pipeline has no operation to validate, so the missing table entry alone must cause
    // the error, even though the kind is active.
    for (const std::vector<ImageOp>& ops : {std::vector<ImageOp>{}, std::vector<ImageOp>{invert_op()}}) {
      auto r = route(table, {c.kind}, ops, c.kind);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), CoreError::Kind::ValueError);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  // Without a CPU back end in the table even the fallback is missing.
  FakeBackend gpu(BackendKind::Gpu, 100, {});
  // The GPU refuses Invert, and the CPU that should take over is not in this table.
  auto r = route({&gpu}, {BackendKind::Gpu}, {invert_op()}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Backend Cpu not available");
}

// ---------------------------------------------------------------------------
// Timing

TEST_F(Routing, TimesAreZeroWithTelemetryOffAndLandWhereTheWorkWasDone) {
  FakeBackend gpu(BackendKind::Gpu, 100, {K::Invert});
  // A support question now takes at least 2 ms, so it shows up in whichever of the two times
  // includes it.
  gpu.delay = std::chrono::milliseconds(2);
  const std::vector<const ComputeBackend*> table = {&gpu, &real_cpu()};
  constexpr std::uint64_t TWO_MS = 2'000'000;

  // The delay still applies, so zeros mean that nothing was measured, not that routing was quick.
  set_pipeline_telemetry(false);
  for (const std::optional<BackendKind> requested : {std::optional<BackendKind>(), std::optional(BackendKind::Gpu)}) {
    auto r = route(table, {BackendKind::Gpu}, {invert_op()}, requested);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->route_ns, 0u);
    EXPECT_EQ(r->validation_ns, 0u);
  }

  set_pipeline_telemetry(true);
  auto automatic = route(table, {BackendKind::Gpu}, {invert_op()}, std::nullopt);
  ASSERT_TRUE(automatic);
  EXPECT_GE(automatic->route_ns, TWO_MS);  // the choice asked the GPU
  // Staying under 2 ms shows that the GPU, once chosen, was not asked a second time.
  EXPECT_LT(automatic->validation_ns, TWO_MS);
  auto requested = route(table, {}, {invert_op()}, BackendKind::Gpu);
  ASSERT_TRUE(requested);
  EXPECT_GE(requested->validation_ns, TWO_MS);  // the validation asked the GPU
  // The time spent on validation must not be counted in the route time as well.
  EXPECT_LT(requested->route_ns, TWO_MS);
}

}  // namespace
