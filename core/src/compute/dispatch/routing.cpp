/*
 * Picks the back end for a pipeline and times the choice. An automatic request walks the table
 * over a copy of the active set and returns at the first back end that qualifies; a requested
 * kind, or the CPU fallback, goes through validate_backend instead, which turns a refusal into an
 * error. The first refusal by a non-CPU back end stays in the route as its reason, even when a
 * later back end is chosen.
 */
#include "compute/dispatch/routing.hpp"

#include <chrono>
#include <string_view>
#include <utility>

#include "compute/engine/registry.hpp"
#include "compute/telemetry.hpp"

namespace mavrel::compute {

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed nanoseconds since `start`, or 0 when the clock was not read.
std::uint64_t elapsed_ns(bool timed, Clock::time_point start) {
  if (!timed) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  // A negative count would wrap to a huge value in the unsigned cast, so it is reported as 0.
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

Clock::time_point now_if(bool timed) { return timed ? Clock::now() : Clock::time_point{}; }

std::string does_not_support(BackendKind kind, std::string_view op_name) {
  return std::string(backend_kind_upper_name(kind)) + " does not support " + std::string(op_name);
}

// Checks that the back end of `kind` takes every operation. The GPU back end
// still takes an operation it refuses when the operation has a CPU executor
// (it hands such work to the host) or is a 3×3 or 5×5 filter.
std::expected<void, CoreError> validate_backend(BackendTable table, BackendKind kind, std::span<const ImageOp> ops) {
  // Looked up in the whole table, not the active set, so an inactive back end passes as long as it
  // is present.
  const ComputeBackend* backend = find_backend(table, kind);
  if (backend == nullptr) {
    return std::unexpected(CoreError::ValueError("Backend " + std::string(backend_kind_name(kind)) + " not available"));
  }
  for (const ImageOp& op : ops) {
    auto accepted = backend->supports_op(op);
    if (!accepted) return std::unexpected(std::move(accepted.error()));
    if (*accepted) continue;
    const std::string_view name = op_kind_name(op.kind());
    switch (kind) {
      case BackendKind::Simd:
        // Recorded before the error is returned, so that telemetry shows the refused operation
        // although no pipeline runs.
        record_unsupported_operation(name);
        return std::unexpected(CoreError::NotImplementedError(does_not_support(kind, name)));
      case BackendKind::Gpu: {
        auto has_cpu = op_has_cpu(op);
        if (!has_cpu) return std::unexpected(std::move(has_cpu.error()));
        // Here continue moves on to the next operation of the outer loop; the GPU fails only on an
        // operation with neither a CPU executor nor one of these two filter kinds.
        if (*has_cpu || op.kind() == ImageOpKind::Filter3x3 || op.kind() == ImageOpKind::Filter5x5) continue;
        record_unsupported_operation(name);
        return std::unexpected(CoreError::NotImplementedError(does_not_support(kind, name)));
      }
      case BackendKind::Cpu:
        return std::unexpected(CoreError::ValueError("CPU: no native impl for " + std::string(name)));
    }
  }
  return {};
}

}  // namespace

CoreResult<PipelineRoute> route_pipeline_with(BackendTable table,
                                              support::FunctionRef<CoreResult<ActiveBackendSet>()> active_set,
                                              std::span<const ImageOp> ops, std::optional<BackendKind> requested) {
  // Read once, so that both durations of a route are either measured or left at 0.
  const bool timed = pipeline_telemetry_enabled();
  const Clock::time_point t0 = now_if(timed);

  PipelineRoute route;
  route.requested = requested;

  if (requested) {
    route.backend = *requested;
  } else {
    auto active = active_set();
    if (!active) return std::unexpected(std::move(active.error()));

    for (const ComputeBackend* backend : table) {
      const BackendKind kind = backend->kind();
      if (!active->contains(kind)) continue;
      // An empty pipeline has nothing to refuse, so it goes to the first active back end in table
      // order.
      bool chosen = ops.empty();
      if (!chosen) {
        std::size_t accepted = 0;
        bool refused = false;
        for (const ImageOp& op : ops) {
          auto answer = backend->supports_op(op);
          if (!answer) return std::unexpected(std::move(answer.error()));
          if (*answer) {
            ++accepted;
            continue;
          }
          refused = true;
          // Only the first refusal is kept: if the GPU refuses one operation and SIMD another, the
          // reason names the GPU's. A CPU refusal sets none, as it surfaces as an error from
          // validation below.
          if (kind != BackendKind::Cpu && !route.reason) route.reason = does_not_support(kind, op_kind_name(op.kind()));
          // The SIMD back end is asked about every operation: it runs the
          // ones it takes and hands the others to the CPU back end.
          if (kind != BackendKind::Simd) break;
        }
        // With three operations of which SIMD refuses the second, accepted is 2 and SIMD is
        // chosen, with that refusal as the reason unless the GPU gave one earlier. With accepted
        // at 0 the walk goes on to the next back end.
        chosen = !refused || (kind == BackendKind::Simd && accepted > 0);
      }
      if (chosen) {
        // Acceptance was just established: no validation.
        route.backend = kind;
        route.route_ns = elapsed_ns(timed, t0);
        const Clock::time_point t1 = now_if(timed);
        route.validation_ns = elapsed_ns(timed, t1);
        return route;
      }
    }

    // Reached when no active back end qualified, including when the active set is empty; the CPU
    // then still has to pass validation.
    route.backend = BackendKind::Cpu;
    if (!route.reason) {
      // A non-CPU back end that was asked and passed over has already left a reason, so this one
      // applies when an active kind has no entry in the table.
      for (BackendKind kind : *active) {
        if (kind != BackendKind::Cpu) {
          route.reason = "no active non-CPU backend supports the complete pipeline";
          break;
        }
      }
    }
  }

  route.route_ns = elapsed_ns(timed, t0);
  const Clock::time_point t1 = now_if(timed);
  // An automatic fallback is checked just like a request: an operation the CPU refuses ends
  // routing with a ValueError.
  if (auto valid = validate_backend(table, route.backend, ops); !valid) return std::unexpected(std::move(valid.error()));
  route.validation_ns = elapsed_ns(timed, t1);
  return route;
}

CoreResult<PipelineRoute> route_pipeline(std::span<const ImageOp> ops, std::optional<BackendKind> requested) {
  return route_pipeline_with(
      build_backend_table(),
      []() -> CoreResult<ActiveBackendSet> {
        auto guard = lock_backend_state();
        if (!guard) return std::unexpected(std::move(guard.error()));
        return guard->active();  // a copy; the lock is released on return
      },
      ops, requested);
}

}  // namespace mavrel::compute
