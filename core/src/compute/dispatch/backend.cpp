#include "compute/dispatch/backend.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "compute/pool_cpu/pipeline.hpp"
#include "compute/pool_gpu/gpu_pool.hpp"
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

// The GPU back end (compute/pool_gpu): its support test asks the GPU
// context and the operation checks; both slots run the batch driver, the
// automatic road with the plain CPU fallback, a pipeline locked to the GPU
// with the exact-host form. It holds no state.
class GpuPool final : public ComputeBackend {
 public:
  BackendKind kind() const override { return BackendKind::Gpu; }
  std::uint8_t priority() const override { return 100; }
  CoreResult<bool> supports_op(const ImageOp& op) const override { return pool_gpu::gpu_pool_supports_op(op); }
  CoreResult<bool> supports(const ImageOp& op, const DynamicImage&, Mode) const override { return supports_op(op); }
  CoreResult<DynamicImage> execute(std::span<const ImageOp> ops, const DynamicImage& input,
                                   Mode mode) const override {
    return pool_gpu::gpu_pool_execute(ops, input, mode, true);
  }
  CoreResult<DynamicImage> execute_variant(std::span<const ImageOp> ops, const DynamicImage& input,
                                           Mode mode) const override {
    return pool_gpu::gpu_pool_execute(ops, input, mode, false);
  }
  std::optional<std::uint64_t> telemetry_resource(std::span<const ImageOp>) const override { return std::nullopt; }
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
  CoreResult<DynamicImage> execute_segment(std::span<const ImageOp> ops, const DynamicImage& input, Mode mode,
                                           pool_cpu::RunProgress& progress) const override {
    return pool_simd::run_simd_pipeline(ops, input, mode, &progress);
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
