#pragma once
// The CPU back end's pipeline runner: a list of operation records applied in
// order to one raster, on the calling thread (the executors spread their rows
// over the thread pool themselves).
//
// Before dispatching records one by one through the operation registry the
// runner recognises four patterns that it runs more cheaply:
// - a run of Transposes, composed into one Transpose or, when they cancel
//   out, nothing;
// - a run of drawing operations, drawn into one target;
// - a Multiply directly followed by a Screen with the same operand image,
//   run as one pass without an intermediate raster;
// - a tail of point operations (Invert, Posterize, Solarize, Eval) on an
//   8-bit raster, collapsed into one lookup table (or, when the table is the
//   identity, a copy).
// Every raster the run produces is accounted in a PipelineResourceCounters
// record, which becomes the thread's pending resource record when pipeline
// telemetry is on.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "compute/op.hpp"
#include "compute/telemetry.hpp"
#include "support/error.hpp"
#include "raster/dynamic.hpp"

namespace mavrel::compute::pool_cpu {

// Runs `ops` on `input` (never modified) whose logical mode is `mode` (none:
// the storage's own mode). Zero records give a copy of the input. The first
// failing step ends the run with its error unchanged.
CoreResult<raster::DynamicImage> run_cpu_pipeline(std::span<const ImageOp> ops, const raster::DynamicImage& input,
                                                  std::optional<std::string_view> mode);

// Runs one record through the registry's CPU executor of its display name:
// ValueError "CPU: unknown op {name}" without an entry, "CPU: no impl for
// {name}" for an entry without a CPU executor; a failed registry build gives
// a copy of its error.
CoreResult<raster::DynamicImage> run_cpu_op(const ImageOp& op, const raster::DynamicImage& raster,
                                            std::optional<std::string_view> mode);

// Accounts one produced buffer: a result of `result_samples` samples of
// variant `result` made from a source of `source_samples` samples of variant
// `source`. Adds one buffer and its bytes, raises the peak of live bytes to
// source + result bytes, and counts a storage change (also on the thread's
// current or last telemetry entry). Every counter saturates.
void record_buffer_conversion(PipelineResourceCounters& counters, raster::DynamicTag source,
                              std::size_t source_samples, raster::DynamicTag result, std::size_t result_samples);

}  // namespace mavrel::compute::pool_cpu
