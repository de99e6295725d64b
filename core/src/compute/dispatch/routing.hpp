#pragma once
// Pipeline routing: which back end runs a lazy image's pending operations.
//
// An automatic request walks the back-end table by priority (GPU, SIMD, CPU)
// over the active back ends only. It takes the first back end that accepts
// every operation, or the SIMD back end as soon as it accepts at least one
// (the refused ones then run on the CPU back end, segment by segment), and
// otherwise falls back to the CPU back end, active or not. The reason why a
// higher-priority back end was passed over travels with the route into the
// pipeline's telemetry.
//
// A request for one back end by kind (a pipeline locked to it) is honoured
// whether or not that back end is active, once it is known to take every
// operation; otherwise routing fails.
//
// The router keeps no state. It holds the back-end state lock only while it
// copies the active set, so no support test ever runs under the lock.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "compute/dispatch/backend.hpp"
#include "compute/backend_kind.hpp"
#include "compute/op.hpp"
#include "support/error.hpp"
#include "support/function_ref.hpp"

namespace mavrel::compute {

struct PipelineRoute {
  // Why a higher-priority back end was passed over; only automatic routing
  // sets it.
  std::optional<std::string> reason;
  // Nanoseconds spent choosing and validating the back end; both 0 while the
  // calling thread's telemetry is off.
  std::uint64_t route_ns = 0;
  std::uint64_t validation_ns = 0;
  // The back end that runs the pipeline.
  BackendKind backend = BackendKind::Cpu;
  // The request as given; none is an automatic choice (the request byte 3).
  std::optional<BackendKind> requested;

  friend bool operator==(const PipelineRoute&, const PipelineRoute&) = default;
};

// Routes `ops` (possibly empty) for the request `requested` (none:
// automatic) over the process-wide back-end table and active set.
//
// Errors: InternalError "compute backend state mutex poisoned" (automatic
// routing only); an error of a support test, unchanged; ValueError "Backend
// {Cpu|Gpu|Simd} not available" for a kind missing from the table;
// NotImplementedError "SIMD does not support {op}" / "GPU does not support
// {op}" when the requested back end refuses an operation (recorded first as
// an "unsupported" telemetry entry); ValueError "CPU: no native impl for
// {op}" when the CPU back end, requested or fallen back to, meets an
// operation without a CPU executor.
CoreResult<PipelineRoute> route_pipeline(std::span<const ImageOp> ops, std::optional<BackendKind> requested);

// The same over an explicit table and source of the active set (called, and
// its error returned, only by an automatic choice), so that the routing
// rules can be exercised with back ends of any behaviour.
CoreResult<PipelineRoute> route_pipeline_with(BackendTable table,
                                              support::FunctionRef<CoreResult<ActiveBackendSet>()> active_set,
                                              std::span<const ImageOp> ops, std::optional<BackendKind> requested);

}  // namespace mavrel::compute
