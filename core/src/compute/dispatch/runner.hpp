#pragma once
// Running a routed pipeline on its back end.
//
// run_pipeline_on_backend calls the chosen back end's execute (or, for a
// pipeline locked to the GPU, execute_variant), splits an automatically
// routed SIMD pipeline into SIMD and CPU segments, and assembles the run's
// PipelineTelemetry from the route and what the back end left pending on
// the thread. The mixed execution asks before each segment runs; a SIMD
// segment that refuses all the same (a NotImplementedError beginning
// "SIMD ") runs again on the CPU back end from its input, the attempt's
// telemetry entries dropped and its reason and one handoff recorded. Every
// other error ends the run, and a pipeline locked to a back end keeps that
// back end's error.
//
// run_pipeline_scalar_shortcut sits in front of it for the one pipeline that
// needs no pixel work: a 3×3 filter that provably leaves a uniform "I" image
// unchanged, answered with the input itself.
#include <optional>
#include <span>
#include <string_view>

#include "compute/dispatch/backend.hpp"
#include "compute/materialized.hpp"
#include "compute/op.hpp"
#include "compute/dispatch/routing.hpp"
#include "support/error.hpp"
#include "raster/dynamic.hpp"

namespace mavrel::compute {

// Runs `ops` on `input` (never modified) of mode `mode` (none: the mode
// the storage implies) over the process-wide back-end table. No operations:
// a copy of the input, nothing recorded.
//
// Errors: ValueError "SIMD backend not available" / "CPU backend not
// available" (mixed execution), "Backend {Cpu|Gpu|Simd} not available";
// NotImplementedError "SIMD does not support {op} for the current image
// layout/mode" for a pipeline requested and routed as SIMD that the planner
// refuses (recorded as an "unsupported" entry first); every back-end error
// and support-test error unchanged.
CoreResult<raster::DynamicImage> run_pipeline_on_backend(const PipelineRoute& route, std::span<const ImageOp> ops,
                                                         const raster::DynamicImage& input,
                                                         std::optional<std::string_view> mode);

// The same over an explicit back-end table.
CoreResult<raster::DynamicImage> run_pipeline_on_backend_with(BackendTable table, const PipelineRoute& route,
                                                              std::span<const ImageOp> ops,
                                                              const raster::DynamicImage& input,
                                                              std::optional<std::string_view> mode);

// The input itself (one more reference) when the pipeline is a single 3×3
// filter that is an identity on this uniform "I" image; otherwise the output
// of run_pipeline_on_backend in a new shared record, or its error.
CoreResult<SharedPixels> run_pipeline_scalar_shortcut(const PipelineRoute& route, std::span<const ImageOp> ops,
                                                      const SharedPixels& input,
                                                      std::optional<std::string_view> mode);

// The same over an explicit back-end table.
CoreResult<SharedPixels> run_pipeline_scalar_shortcut_with(BackendTable table, const PipelineRoute& route,
                                                           std::span<const ImageOp> ops, const SharedPixels& input,
                                                           std::optional<std::string_view> mode);

// The kinds past which a mixed-execution segment may grow: they keep the
// image's size, storage and mode.
bool is_segment_preserving_kind(ImageOpKind kind);

}  // namespace mavrel::compute
