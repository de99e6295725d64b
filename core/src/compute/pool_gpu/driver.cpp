#include "compute/pool_gpu/driver.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compute/pool_cpu/pipeline.hpp"
#include "compute/pool_gpu/context.hpp"
#include "compute/pool_gpu/native_routes.hpp"
#include "compute/pool_gpu/preflight.hpp"
#include "compute/pool_gpu/rewrite.hpp"
#include "compute/telemetry.hpp"
#include "support/checked.hpp"
#include "support/log.hpp"

namespace mavrel::compute::pool_gpu {

namespace driver_impl {
namespace {

using raster::DynamicImage;
using support::saturating_add;

// What a part of a split left pending on the thread.
struct PendingTelemetry {
  std::optional<FallbackReason> reason;
  std::optional<PipelineResourceCounters> resource;
  std::optional<std::uint64_t> dispatches;
};

PendingTelemetry take_pending() {
  PendingTelemetry p;
  p.reason = take_fallback_reason();
  p.resource = take_resource_record();
  p.dispatches = take_dispatch_count();
  return p;
}

void add_counters(PipelineResourceCounters& into, const PipelineResourceCounters& c) {
  into.upload_bytes = saturating_add(into.upload_bytes, c.upload_bytes);
  into.readback_bytes = saturating_add(into.readback_bytes, c.readback_bytes);
  into.auxiliary_bytes = saturating_add(into.auxiliary_bytes, c.auxiliary_bytes);
  into.parameter_bytes = saturating_add(into.parameter_bytes, c.parameter_bytes);
  into.retained_cache_bytes = std::max(into.retained_cache_bytes, c.retained_cache_bytes);
  into.full_frame_copy_count = saturating_add(into.full_frame_copy_count, c.full_frame_copy_count);
  into.mode_conversion_count = saturating_add(into.mode_conversion_count, c.mode_conversion_count);
  into.host_buffer_count = saturating_add(into.host_buffer_count, c.host_buffer_count);
  into.host_buffer_bytes = saturating_add(into.host_buffer_bytes, c.host_buffer_bytes);
  into.peak_live_host_bytes = std::max(into.peak_live_host_bytes, c.peak_live_host_bytes);
  into.fused_operation_count = saturating_add(into.fused_operation_count, c.fused_operation_count);
  into.kernel_buffer_count = saturating_add(into.kernel_buffer_count, c.kernel_buffer_count);
  into.kernel_buffer_bytes = saturating_add(into.kernel_buffer_bytes, c.kernel_buffer_bytes);
}

// The two parts' telemetry as one: dispatch counts and counters add (the
// high-water marks take the larger), the second part's reason wins.
void store_merged(PendingTelemetry first, PendingTelemetry second) {
  if (!pipeline_telemetry_enabled()) return;
  std::optional<FallbackReason> reason = second.reason ? second.reason : first.reason;
  if (reason) record_fallback_reason(reason->kind, reason->text);
  std::optional<PipelineResourceCounters> resource = first.resource;
  if (second.resource) {
    if (resource) {
      add_counters(*resource, *second.resource);
    } else {
      resource = second.resource;
    }
  }
  if (resource) store_resource_record(*resource);
  if (first.dispatches || second.dispatches) {
    store_dispatch_count(saturating_add(first.dispatches.value_or(0), second.dispatches.value_or(0)));
  }
}

// A refusal of the one copy pass: the caller keeps the CPU's result.
CoreError copy_pass_refused(std::string_view reason) {
  return CoreError::InternalError("GPU copy pass refused: " + std::string(reason));
}

CoreResult<DynamicImage> copy_with_zero_dispatches(const DynamicImage& image, bool record) {
  if (record) store_dispatch_count(0);
  return copy_image(image);
}

}  // namespace
}  // namespace driver_impl

using namespace driver_impl;

CoreResult<DynamicImage> execute_batch_impl(std::span<const ImageOp> ops, const DynamicImage& image, ModeName mode,
                                            bool plain_cpu_fallback, bool copy_pass) {
  // 1. Rewriting.
  auto rewritten = rewrite_gpu_batch(ops, image, mode);
  if (!rewritten) return std::unexpected(std::move(rewritten.error()));
  GpuRewrite& rw = *rewritten;
  switch (rw.outcome) {
    case GpuRewrite::Outcome::CopySource:
      if (rw.native_copy && !ops.empty()) {
        push_route_span(op_kind_name(ops.front().kind()));
        set_operation_path("native-copy");
        pop_route_span();
      }
      return copy_with_zero_dispatches(image, rw.record_zero_dispatches);
    case GpuRewrite::Outcome::Split: {
      auto first = execute_batch_impl(rw.ops, image, mode, plain_cpu_fallback, copy_pass);
      if (!first) return first;
      PendingTelemetry first_telemetry = take_pending();
      const std::optional<std::string> next_mode = split_mode_after(rw.ops.back(), mode, *first);
      const ModeName second_mode = next_mode ? ModeName(*next_mode) : ModeName();
      auto second = execute_batch_impl(rw.rest, *first, second_mode, plain_cpu_fallback, copy_pass);
      if (!second) {
        (void)take_pending();
        return second;
      }
      store_merged(std::move(first_telemetry), take_pending());
      return second;
    }
    case GpuRewrite::Outcome::Batch:
      break;
  }
  const std::span<const ImageOp> batch = rw.ops;

  // 2-3. Preflight. A refused batch runs on the CPU as the caller gave it.
  auto preflight = run_gpu_preflight(batch, image, mode);
  if (!preflight) return std::unexpected(std::move(preflight.error()));
  switch (preflight->outcome) {
    case GpuPreflight::Outcome::CopySource:
      return copy_with_zero_dispatches(image, true);
    case GpuPreflight::Outcome::Refused:
      if (copy_pass) return std::unexpected(copy_pass_refused(preflight->refused.reason));
      return hand_refusal_to_cpu(ops, image, mode, plain_cpu_fallback, preflight->refused);
    case GpuPreflight::Outcome::DeviceFault:
      // The automatic road gives the CPU's result with the fault as the
      // reason; a pipeline locked to the GPU fails with it.
      if (copy_pass || !plain_cpu_fallback) {
        return std::unexpected(CoreError::ValueError(preflight->refused.reason));
      }
      return fallback_to_cpu(ops, image, mode, true, preflight->refused.reason);
    case GpuPreflight::Outcome::Proceed:
      break;
  }
  GpuContext& ctx = *preflight->ctx;
  const std::span<const GpuAuxInputs> aux = preflight->aux;

  // A kernel's result is the batch's, except that a device fault on the
  // automatic road gives the CPU's result with the fault as the reason.
  auto kernel_result = [&](CoreResult<DynamicImage> result) -> CoreResult<DynamicImage> {
    if (result || copy_pass || !plain_cpu_fallback) return result;
    if (!take_gpu_fault(ctx)) return result;
    return fallback_to_cpu(ops, image, mode, true, result.error().message());
  };
  auto refused = [&](const GpuRefusal& r) -> CoreResult<DynamicImage> {
    if (copy_pass) return std::unexpected(copy_pass_refused(r.reason));
    return hand_refusal_to_cpu(ops, image, mode, plain_cpu_fallback, r);
  };

  // 4. The first native routes.
  NativeRouteOutcome first_routes = try_first_native_routes(ctx, batch, aux, image, mode);
  if (first_routes.result) return kernel_result(std::move(*first_routes.result));
  if (first_routes.refused) return refused(*first_routes.refused);

  // The device limits of the general path.
  if (auto limited = check_batch_device_limits(batch, image, mode, device_limits(ctx), preflight->largest_pixels)) {
    return refused(*limited);
  }

  // The remaining native routes.
  NativeRouteOutcome routes = try_remaining_native_routes(ctx, batch, aux, image, mode);
  if (routes.result) return kernel_result(std::move(*routes.result));
  if (routes.refused) return refused(*routes.refused);

  // 5. The general batch path is not part of this build yet: the CPU runs
  // the batch, with the reason recorded.
  if (copy_pass) return std::unexpected(copy_pass_refused(GPU_BATCH_PATH_UNAVAILABLE));
  GpuRefusal unavailable;
  unavailable.reason = std::string(GPU_BATCH_PATH_UNAVAILABLE);
  return hand_refusal_to_cpu(ops, image, mode, plain_cpu_fallback, unavailable);
}

}  // namespace mavrel::compute::pool_gpu
