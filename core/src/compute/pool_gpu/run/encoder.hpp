#pragma once
// The dispatch encoder: records the compute passes of one planned batch
// into a command encoder that the caller created and will submit. Each
// operation resolves to its programs (fetched from the pipeline cache); each
// GPU pass binds the step's buffers, sizes its grid, records shader coverage
// and dispatches. The current image lives in one of the working set's two
// image buffers; every image-producing dispatch writes the other one, and
// the flag that says which holds the current image (true: buffer A) is
// threaded through all dispatches and returned.
#include <cstdint>
#include <span>

#include "compute/op.hpp"
#include "compute/pool_gpu/device/handles.hpp"
#include "compute/pool_gpu/host/host_types.hpp"
#include "compute/pool_gpu/plan/variants.hpp"
#include "compute/pool_gpu/run/planner.hpp"
#include "compute/pool_gpu/runtime/pipeline_cache.hpp"
#include "support/error.hpp"

namespace mavrel::compute::pool_gpu {

struct GpuContext;

// Records every pass of `ops` (planned as `plan`) into `encoder` and returns
// the final flag; an empty batch returns `current_in_a` and records nothing.
// Errors: the pipeline cache's and the registry's (nothing recorded yet),
// those of bind_and_dispatch (the commands recorded before stay in the
// encoder, which the caller then discards), InternalError "GPU Pad is
// missing its contain dimensions" / "GPU I Pad is missing its contain
// dimensions".
CoreResult<bool> encode_gpu_dispatches(GpuContext& ctx, device::wgpu::CommandEncoder encoder,
                                       std::span<const ImageOp> ops, const GpuBatchPlan& plan, bool current_in_a,
                                       ModeName mode, const NativeLayoutAdmissions& adm);

// Releases the plan's per-step records; the buffers it names belong to the
// working set.
void drop_gpu_batch_plan(GpuBatchPlan& plan);

// One dispatch of step `step` into the open compute pass (GPU thread only):
// bind group from the step's ranges and the variant's layout, the grid of
// the variant (limit checks first: a failing check dispatches nothing),
// shader coverage, the dispatch. Returns the new flag. Errors: InternalError
// "GPU buffer binding range cannot be empty", "GPU auxiliary range has no
// backing buffer", "GPU resize pipeline is missing its coefficient ranges",
// the missing-grid texts; the grid's limit ValueErrors.
CoreResult<bool> bind_and_dispatch(GpuContext& ctx, device::wgpu::ComputePassEncoder pass,
                                   const GpuPipelineEntry& entry, std::size_t step, bool current_in_a,
                                   const GpuBatchPlan& plan, std::uint32_t in_w, std::uint32_t in_h,
                                   std::uint32_t out_w, std::uint32_t out_h);

}  // namespace mavrel::compute::pool_gpu
