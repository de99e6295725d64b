#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "compute/dispatch/backend.hpp"
#include "compute/backend_kind.hpp"
#include "compute/op.hpp"
#include "compute/pool_cpu/pipeline.hpp"
#include "compute/engine/registry.hpp"
#include "compute/dispatch/routing.hpp"
#include "compute/telemetry.hpp"
#include "compute/telemetry_entries.hpp"
#include "raster/buffer.hpp"

using namespace mavrel;
using namespace mavrel::compute;
using compute_test::Entry;
using compute_test::take_entries;

namespace {

using raster::DynamicImage;

ImageOp invert() { return ImageOp(ImageOp::Invert{}); }
ImageOp flip() { return ImageOp(ImageOp::Flip{}); }
// A drawing kind: every kind, drawing included, has a CPU executor.
ImageOp draw_op() { return ImageOp(ImageOp::DrawPoint{}); }
// A kind that the SIMD back end never runs.
ImageOp blend() { return ImageOp(ImageOp::BlendModule{0.5, nullptr}); }

DynamicImage grey(std::vector<std::uint8_t> samples, std::uint32_t w, std::uint32_t h) {
  return raster::L8Buffer::from_raw(w, h, {samples.begin(), samples.end()}).value();
}

const ComputeBackend& backend(BackendKind kind) { return *find_backend(build_backend_table(), kind); }

// Every test starts with the process-wide active set {Cpu} and telemetry on,
// and leaves the set as it found it.
class Backends : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_active_set();
    set_pipeline_telemetry(false);
    set_pipeline_telemetry(true);
  }
  void TearDown() override {
    reset_active_set();
    set_pipeline_telemetry(false);
  }
  static void reset_active_set() {
    auto guard = lock_backend_state();
    ASSERT_TRUE(guard);
    guard->active() = {BackendKind::Cpu};
  }
  static std::vector<std::string_view> active() {
    auto names = active_backends();
    EXPECT_TRUE(names);
    return names.value_or(std::vector<std::string_view>{});
  }
};

TEST(BackendKindNames, ParsingAcceptsAnyLetterCase) {
  struct Case {
    std::string_view text;
    std::optional<BackendKind> kind;
  };
  const Case cases[] = {
      {"cpu", BackendKind::Cpu},   {"CPU", BackendKind::Cpu},   {"Gpu", BackendKind::Gpu},
      {"gPU", BackendKind::Gpu},   {"simd", BackendKind::Simd}, {"SiMd", BackendKind::Simd},
      {"", std::nullopt},          {"tpu", std::nullopt},       {"cpu ", std::nullopt},
      {std::string_view("simd\0", 5), std::nullopt}, {"S\xC4\xB0MD", std::nullopt},  // "SİMD" lower-cases to "si̇md"
      {"gpus", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_backend_name(c.text), c.kind) << c.text;

  EXPECT_EQ(backend_kind_name(BackendKind::Simd), "Simd");
  EXPECT_EQ(backend_kind_upper_name(BackendKind::Gpu), "GPU");
  EXPECT_EQ(backend_kind_lower_name(BackendKind::Cpu), "cpu");
}

TEST(BackendTable, ReadsGpuSimdCpuByPriority) {
  const BackendTable table = build_backend_table();
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0]->kind(), BackendKind::Gpu);
  EXPECT_EQ(table[0]->priority(), 100);
  EXPECT_EQ(table[1]->kind(), BackendKind::Simd);
  EXPECT_EQ(table[1]->priority(), 50);
  EXPECT_EQ(table[2]->kind(), BackendKind::Cpu);
  EXPECT_EQ(table[2]->priority(), 0);
  EXPECT_EQ(build_backend_table().data(), table.data());  // built once
  EXPECT_EQ(available_backends(), (std::vector<std::string_view>{"gpu", "simd", "cpu"}));
  for (const ComputeBackend* b : table) EXPECT_EQ(b->telemetry_resource({}), std::nullopt);
}

TEST_F(Backends, ActiveSetStartsWithTheCpuAlone) {
  EXPECT_EQ(active(), (std::vector<std::string_view>{"cpu"}));
  EXPECT_EQ(active_backend_kinds().value(), (std::vector<BackendKind>{BackendKind::Cpu}));
}

TEST_F(Backends, EnablingAndDisablingReportWhatChanged) {
  EXPECT_EQ(enable_backend("GPU"), true);
  EXPECT_EQ(enable_backend("gpu"), false);  // already active
  EXPECT_EQ(enable_backend("Simd"), true);
  // Kind values descending, not table order.
  EXPECT_EQ(active_backend_kinds().value(),
            (std::vector<BackendKind>{BackendKind::Simd, BackendKind::Gpu, BackendKind::Cpu}));
  EXPECT_EQ(active(), (std::vector<std::string_view>{"simd", "gpu", "cpu"}));
  EXPECT_EQ(backend_enabled("SIMD"), true);

  EXPECT_EQ(disable_backend("cpu"), true);  // the CPU can be disabled too
  EXPECT_EQ(disable_backend("cpu"), false);
  EXPECT_EQ(backend_enabled("cpu"), false);
  EXPECT_EQ(active(), (std::vector<std::string_view>{"simd", "gpu"}));
  EXPECT_EQ(disable_backend("simd"), true);
  EXPECT_EQ(disable_backend("gpu"), true);
  EXPECT_TRUE(active().empty());

  for (auto call : {enable_backend, disable_backend, backend_enabled}) {
    auto r = call("tpu");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::ValueError);
    EXPECT_EQ(r.error().message(), "unknown backend: tpu");
  }
}

// A holder that leaves by an exception poisons the state for good; the test
// runs in a child process so that the rest of the suite keeps a sound lock.
TEST(BackendStateDeathTest, PoisonedStateIsReportedByEveryLockTaker) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        try {
          auto guard = lock_backend_state();
          if (guard) throw std::runtime_error("holder failed");
        } catch (const std::runtime_error&) {
        }
        const std::string expected = "compute backend state mutex poisoned";
        bool ok = true;
        for (int attempt = 0; attempt < 2; ++attempt) {  // the lock is released each time
          auto again = lock_backend_state();
          ok = ok && !again && again.error().kind() == CoreError::Kind::InternalError &&
               again.error().message() == expected;
        }
        auto kinds = active_backend_kinds();
        ok = ok && !kinds && kinds.error().message() == expected;
        auto enabled = enable_backend("gpu");
        ok = ok && !enabled && enabled.error().message() == expected;
        auto automatic = route_pipeline(std::vector<ImageOp>{invert()}, std::nullopt);
        ok = ok && !automatic && automatic.error().message() == expected;
        // A request by kind does not need the active set.
        auto requested = route_pipeline(std::vector<ImageOp>{invert()}, BackendKind::Cpu);
        ok = ok && requested && requested->backend == BackendKind::Cpu;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// The three back ends

TEST_F(Backends, CpuBackEndRunsWhatHasACpuExecutor) {
  const ComputeBackend& cpu = backend(BackendKind::Cpu);
  const DynamicImage in = grey({1, 2, 3, 4}, 2, 2);
  EXPECT_EQ(cpu.supports_op(invert()), true);
  EXPECT_EQ(cpu.supports_op(draw_op()), true);
  EXPECT_EQ(cpu.supports(invert(), in, "I"), true);
  EXPECT_EQ(cpu.supports(draw_op(), in, std::nullopt), true);
  const std::vector<ImageOp> ops = {invert(), flip()};
  const DynamicImage expected = grey({252, 251, 254, 253}, 2, 2);
  EXPECT_EQ(cpu.execute(ops, in, std::nullopt).value(), expected);
  EXPECT_EQ(cpu.execute_variant(ops, in, std::nullopt).value(), expected);
}

TEST_F(Backends, GpuHandsRefusedWorkToTheHost) {
  const ComputeBackend& gpu = backend(BackendKind::Gpu);
  const DynamicImage in = grey({1, 2, 3, 4}, 2, 2);
  EXPECT_EQ(gpu.supports(invert(), in, "P").value_or(false), gpu.supports_op(invert()).value_or(true));

  // Under "P" an Invert has no proven contract: the CPU runs it, the reason
  // in the form of the entry point.
  const std::vector<ImageOp> ops = {invert()};
  struct Case {
    bool variant;
    const char* reason;
  };
  const Case cases[] = {{false, "GPU logical-mode operation contract is not proven"},
                        {true, "exact host semantic control: GPU logical-mode operation contract is not proven"}};
  for (const Case& c : cases) {
    auto r = c.variant ? gpu.execute_variant(ops, in, "P") : gpu.execute(ops, in, "P");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, grey({254, 253, 252, 251}, 2, 2));
    EXPECT_EQ(take_fallback_reason(), (FallbackReason{BackendKind::Cpu, c.reason}));
    // The handoff is charged to the CPU back end's first entry.
    EXPECT_EQ(take_entries(), (std::vector<Entry>{{"Invert", "cpu", 0, 1}}));
    (void)take_resource_record();
    (void)take_dispatch_count();
  }

  // An empty pipeline is a copy, with nothing recorded.
  EXPECT_EQ(gpu.execute({}, in, std::nullopt).value(), in);
  EXPECT_EQ(take_fallback_reason(), std::nullopt);
  EXPECT_EQ(take_resource_record(), std::nullopt);
}

TEST_F(Backends, SimdBackEndRunsWhatItsSupportTestAdmits) {
  const ComputeBackend& simd = backend(BackendKind::Simd);
  const DynamicImage in = grey({1, 2, 3, 4}, 2, 2);
  EXPECT_EQ(simd.supports_op(invert()), true);
  EXPECT_EQ(simd.supports(invert(), in, std::nullopt), true);
  EXPECT_EQ(simd.supports(invert(), in, "I"), false);  // no native layout
  EXPECT_EQ(simd.supports_op(blend()), true);
  EXPECT_EQ(simd.supports(blend(), in, std::nullopt), false);  // no second image
  EXPECT_EQ(simd.supports_op(invert()).value(), op_has_simd(invert()).value());

  for (bool variant : {false, true}) {
    const std::vector<ImageOp> ops = {invert()};
    auto ran = variant ? simd.execute_variant(ops, in, std::nullopt) : simd.execute(ops, in, std::nullopt);
    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_EQ(*ran, grey({254, 253, 252, 251}, 2, 2));
    EXPECT_EQ(take_entries(), (std::vector<Entry>{{"Invert", "vector", 0, 0}}));

    const std::vector<ImageOp> refused = {blend(), invert()};
    auto r = variant ? simd.execute_variant(refused, in, std::nullopt) : simd.execute(refused, in, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::NotImplementedError);
    EXPECT_EQ(r.error().message(), "SIMD does not support BlendModule for the current image layout/mode");
    EXPECT_EQ(take_entries(), (std::vector<Entry>{{"BlendModule", "unsupported", 0, 0}}));
  }

  EXPECT_EQ(simd.execute({}, in, std::nullopt).value(), in);
  PipelineResourceCounters counted;
  counted.host_buffer_count = 1;
  counted.host_buffer_bytes = 4;
  counted.peak_live_host_bytes = 4;
  EXPECT_EQ(take_resource_record(), counted);
}

// ---------------------------------------------------------------------------
// Routing over the real back ends

TEST_F(Backends, WithOnlyTheCpuActiveEveryPipelineRunsOnTheCpu) {
  const std::vector<std::vector<ImageOp>> pipelines = {{}, {invert()}, {invert(), flip(), invert()}};
  for (const auto& ops : pipelines) {
    auto r = route_pipeline(ops, std::nullopt);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->backend, BackendKind::Cpu);
    EXPECT_EQ(r->reason, std::nullopt);
    EXPECT_EQ(r->requested, std::nullopt);
  }
  auto r = route_pipeline(std::vector<ImageOp>{invert(), draw_op()}, std::nullopt);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->backend, BackendKind::Cpu);
}

TEST_F(Backends, EnabledBackEndsThatRefuseLeaveTheirReasonOnTheCpuRoute) {
  // A blend factor no GPU program encodes. Every kind has a SIMD executor,
  // so the SIMD back end takes the route (its support test judges the
  // record against the image when it runs) and keeps the GPU's reason.
  const std::vector<ImageOp> ops = {ImageOp(ImageOp::BlendModule{std::numeric_limits<double>::infinity(), nullptr})};
  struct Case {
    std::vector<const char*> enable;
    std::vector<const char*> disable;
    BackendKind backend;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {{"gpu"}, {}, BackendKind::Cpu, "GPU does not support BlendModule"},
      {{"gpu"}, {"cpu"}, BackendKind::Cpu, "GPU does not support BlendModule"},
      {{"gpu", "simd"}, {}, BackendKind::Simd, "GPU does not support BlendModule"},
      {{"gpu", "simd"}, {"cpu"}, BackendKind::Simd, "GPU does not support BlendModule"},
      {{"simd"}, {}, BackendKind::Simd, std::nullopt},
  };
  for (const Case& c : cases) {
    reset_active_set();
    for (const char* name : c.enable) ASSERT_TRUE(enable_backend(name));
    for (const char* name : c.disable) ASSERT_TRUE(disable_backend(name));
    auto r = route_pipeline(ops, std::nullopt);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->backend, c.backend);
    EXPECT_EQ(r->reason, c.reason);
  }

  // With every back end active an empty pipeline goes to the GPU, which
  // copies it.
  ASSERT_TRUE(enable_backend("gpu"));
  auto empty = route_pipeline({}, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->backend, BackendKind::Gpu);
}

TEST_F(Backends, LockedPipelinesAgainstTheRealBackEnds) {
  // The GPU hands CPU-runnable work to the host; SIMD has an executor for
  // every kind, so a locked route is valid (its support test refuses a
  // record when the pipeline runs, SimdBackEndRunsWhatItsSupportTestAdmits).
  auto gpu = route_pipeline(std::vector<ImageOp>{invert(), flip()}, BackendKind::Gpu);
  ASSERT_TRUE(gpu);
  EXPECT_EQ(gpu->backend, BackendKind::Gpu);
  EXPECT_EQ(gpu->requested, BackendKind::Gpu);

  auto simd = route_pipeline(std::vector<ImageOp>{invert(), blend()}, BackendKind::Simd);
  ASSERT_TRUE(simd) << simd.error().text();
  EXPECT_EQ(simd->backend, BackendKind::Simd);
  EXPECT_EQ(take_entries(), std::vector<Entry>{});

  // Locked to the CPU while it is disabled: still the CPU.
  ASSERT_TRUE(disable_backend("cpu"));
  auto cpu = route_pipeline(std::vector<ImageOp>{invert()}, BackendKind::Cpu);
  ASSERT_TRUE(cpu);
  EXPECT_EQ(cpu->backend, BackendKind::Cpu);
}

}  // namespace
