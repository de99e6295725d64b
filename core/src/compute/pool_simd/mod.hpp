#pragma once
// The SIMD back end's batch executor: a pipeline run operation by operation
// through each kind's SIMD executor (the operation registry's SIMD slot),
// with the shortcuts of the fusion rules (compute/engine/pipeline_fusions.hpp):
// a Multiply and a Screen of one operand in one pass, a run of Transposes as
// one (or none), a tail of point operations as one table pass, and in-place
// steps on the intermediate raster the run owns.
//
// Every operation is first put to the SIMD support test
// (compute/engine/simd_accept.hpp). A refusal anywhere is a
// NotImplementedError whose text begins "SIMD ": "SIMD does not support
// <name> for the current image layout/mode" from the executor itself, or an
// executor's own refusal. The pipeline runner then runs the rest of that
// segment on the CPU back end, from where the refusal stopped the run, where
// the route allows it. Every other error is final.
//
// The run takes no lock of its own and starts no thread; executors may hand
// rows to the process pool where the bytes do not depend on it. It writes the
// calling thread's telemetry only: one entry per operation, and the run's
// resource record.
#include <optional>
#include <span>
#include <string_view>

#include "compute/op.hpp"
#include "compute/pool_cpu/run_frame.hpp"
#include "raster/dynamic.hpp"
#include "support/error.hpp"

namespace mavrel::compute::pool_simd {

// The logger target of the back end's one record ("[SIMD] <n> op(s) <w>x<h>:
// [names]" at level debug, per run).
inline constexpr std::string_view LOG_TARGET = "mavrel::compute::pool_simd";

// Runs `ops` on `input` (never modified) whose mode is `mode` (none: the
// storage's own). An empty list gives a copy. The result is shaped for a
// pipeline ending in mode "P" (ImageLuma8) or "PA" (ImageLumaA8) unless a
// Merge ran. On a refusal, `progress` (when given) receives the records
// finished before it, the telemetry entries finished by then and the raster
// they made (unshaped), and the run leaves the resource counters of those
// records pending when there are any.
CoreResult<raster::DynamicImage> run_simd_pipeline(std::span<const ImageOp> ops, const raster::DynamicImage& input,
                                                   std::optional<std::string_view> mode,
                                                   pool_cpu::RunProgress* progress = nullptr);

// The NotImplementedError "SIMD does not support <name> for the current image
// layout/mode".
CoreError does_not_support(ImageOpKind kind);

// Whether an error is a SIMD refusal: a NotImplementedError whose text
// begins "SIMD ".
bool is_simd_refusal(const CoreError& error);

}  // namespace mavrel::compute::pool_simd
