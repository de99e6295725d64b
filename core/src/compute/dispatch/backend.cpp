#include "compute/dispatch/backend.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "compute/pool_cpu/pipeline.hpp"
#include "compute/pool_gpu/context.hpp"
#include "compute/engine/registry.hpp"
#include "compute/engine/simd_accept.hpp"
#include "compute/pool_simd/mod.hpp"
#include "compute/telemetry.hpp"

namespace mavrel::compute {

namespace {

using raster::DynamicImage;
using Mode = std::optional<std::string_view>;

// The back end of last resort: every operation that has a CPU executor.
class CpuBackend final : public ComputeBackend {
 public:
  BackendKind kind() const override { return BackendKind::Cpu; }
  std::uint8_t priority() const override { return 0; }
  CoreResult<bool> supports_op(const ImageOp& op) const override { return op_has_cpu(op); }
  CoreResult<bool> supports(const ImageOp& op, const DynamicImage&, Mode) const override { return op_has_cpu(op); }
  CoreResult<DynamicImage> execute(std::span<const ImageOp> ops, const DynamicImage& input,
                                   Mode mode) const override {
    return pool_cpu::run_cpu_pipeline(ops, input, mode);
  }
  CoreResult<DynamicImage> execute_variant(std::span<const ImageOp> ops, const DynamicImage& input,
                                           Mode mode) const override {
    return pool_cpu::run_cpu_pipeline(ops, input, mode);
  }
  std::optional<std::uint64_t> telemetry_resource(std::span<const ImageOp>) const override { return std::nullopt; }
};

// The GPU back end as it stands while the program has the GPU device layer
// but no GPU executors yet: its support test obtains the process-wide GPU
// context (the first call sets the device up; a set-up that failed, and a
// recorded device fault, are the refusals of the finished back end), then
// refuses every operation, so the router never chooses it for work. A
// pipeline that reaches it all the same
// (an empty pipeline routed automatically while it is active, or a pipeline
// locked to it whose operations all have CPU executors) is handed to the CPU
// back end exactly as a batch that fails the GPU preflight: the reason and
// one handoff are recorded, and the CPU result is returned. An empty
// pipeline is a copy of its input, recording nothing.
class GpuPool final : public ComputeBackend {
 public:
  BackendKind kind() const override { return BackendKind::Gpu; }
  std::uint8_t priority() const override { return 100; }
  CoreResult<bool> supports_op(const ImageOp&) const override {
    bool created_now = false;
    auto ctx = pool_gpu::gpu_context(&created_now);
    if (!ctx) return false;
    if (!created_now && pool_gpu::take_gpu_fault(**ctx)) return false;
    return false;  // no operation has a GPU executor yet
  }
  CoreResult<bool> supports(const ImageOp& op, const DynamicImage&, Mode) const override { return supports_op(op); }
  CoreResult<DynamicImage> execute(std::span<const ImageOp> ops, const DynamicImage& input,
                                   Mode mode) const override {
    return hand_over(ops, input, mode, true);
  }
  CoreResult<DynamicImage> execute_variant(std::span<const ImageOp> ops, const DynamicImage& input,
                                           Mode mode) const override {
    return hand_over(ops, input, mode, false);
  }
  std::optional<std::uint64_t> telemetry_resource(std::span<const ImageOp>) const override { return std::nullopt; }

 private:
  static constexpr std::string_view UNAVAILABLE = "GPU context unavailable";

  static CoreResult<DynamicImage> hand_over(std::span<const ImageOp> ops, const DynamicImage& input, Mode mode,
                                            bool plain_cpu_fallback) {
    if (ops.empty()) {
      try {
        return input.clone();
      } catch (const std::bad_alloc&) {
        return std::unexpected(CoreError::MemoryError(""));
      }
    }
    // The exact-host form would copy the CPU result through the GPU once;
    // without a device that pass fails, and the CPU result is returned.
    note_fallback(plain_cpu_fallback ? std::string(UNAVAILABLE)
                                     : "exact host semantic control: " + std::string(UNAVAILABLE));
    return pool_cpu::run_cpu_pipeline(ops, input, mode);
  }
};

// The SIMD back end (compute/pool_simd): an operation it holds an executor
// for, judged per raster by the SIMD support test; pipelines run through its
// batch executor on the calling thread, both slots alike.
class SimdPool final : public ComputeBackend {
 public:
  BackendKind kind() const override { return BackendKind::Simd; }
  std::uint8_t priority() const override { return 50; }
  CoreResult<bool> supports_op(const ImageOp& op) const override { return op_has_simd(op); }
  CoreResult<bool> supports(const ImageOp& op, const DynamicImage& raster, Mode mode) const override {
    auto has = op_has_simd(op);
    if (!has || !*has) return has;
    return simd_supports_op(raster, op, mode);
  }
  CoreResult<DynamicImage> execute(std::span<const ImageOp> ops, const DynamicImage& input,
                                   Mode mode) const override {
    return pool_simd::run_simd_pipeline(ops, input, mode);
  }
  CoreResult<DynamicImage> execute_variant(std::span<const ImageOp> ops, const DynamicImage& input,
                                           Mode mode) const override {
    return pool_simd::run_simd_pipeline(ops, input, mode);
  }
  std::optional<std::uint64_t> telemetry_resource(std::span<const ImageOp>) const override { return std::nullopt; }
};

const CpuBackend CPU_BACKEND;
const GpuPool GPU_BACKEND;
const SimdPool SIMD_BACKEND;

}  // namespace

BackendTable build_backend_table() {
  // Built as GPU, CPU, SIMD and sorted stably by priority, highest first.
  static const std::array<const ComputeBackend*, 3> table = [] {
    std::array<const ComputeBackend*, 3> t = {&GPU_BACKEND, &CPU_BACKEND, &SIMD_BACKEND};
    std::stable_sort(t.begin(), t.end(),
                     [](const ComputeBackend* a, const ComputeBackend* b) { return a->priority() > b->priority(); });
    return t;
  }();
  return table;
}

const ComputeBackend* find_backend(BackendTable table, BackendKind kind) {
  for (const ComputeBackend* backend : table) {
    if (backend->kind() == kind) return backend;
  }
  return nullptr;
}

std::vector<std::string_view> available_backends() {
  std::vector<std::string_view> names;
  for (const ComputeBackend* backend : build_backend_table()) names.push_back(backend_kind_lower_name(backend->kind()));
  return names;
}

}  // namespace mavrel::compute
