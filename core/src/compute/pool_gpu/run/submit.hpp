#pragma once
// Batch submission: the general GPU path of a batch whose source image is
// already in buffer A of a working set. It sizes every operation, builds and
// uploads the batch's shared arenas, splits the operations into chunks (at
// most 256 operations, 64 MiB of arenas and 2^31 work units each, at least
// one operation), and for every chunk plans, encodes, submits and polls. The
// last chunk also copies the final image into a readback staging buffer
// (none when the final buffer is itself map-readable).
#include <cstdint>
#include <optional>
#include <span>

#include "compute/op.hpp"
#include "compute/pool_gpu/host/host_types.hpp"
#include "compute/pool_gpu/plan/aux_inputs.hpp"
#include "compute/pool_gpu/plan/native_plans.hpp"
#include "compute/pool_gpu/plan/variants.hpp"
#include "compute/pool_gpu/run/planner.hpp"
#include "compute/pool_gpu/runtime/buffers.hpp"
#include "support/error.hpp"

namespace mavrel::compute::pool_gpu {

struct GpuContext;

struct GpuSubmissionResult {
  std::optional<GpuStagingBuffer> readback_staging;  // none: map the final buffer itself
  std::uint64_t aux_upload_bytes = 0;
  std::uint64_t param_upload_bytes = 0;
  std::uint64_t fused_op_count = 0;
  std::uint64_t dispatch_count = 0;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  std::uint8_t final_in_a = 1;  // 1: the final image is in buffer A, 0: in buffer B
  std::uint8_t expand = 0;      // some chunk carried the native Expand dispatch
  std::uint64_t readback_bytes = 0;  // the bytes of the final image to read back
};

// Runs `ops` on the image of width × height and transport `mode_code` in
// buffer A of `working`; a lone "F" Resize beyond the single-pass shaders
// takes the tiled path (tiled_f_resize.hpp). Errors, before any device work unless stated:
// InternalError "GPU operation and auxiliary-image counts differ"; ValueError
// "GPU operation '{}' has no safe source dimensions" / "... no safe work
// dimensions" / "... no bounded shader work estimate"; the arena builders';
// InternalError "GPU batch produced no readback target" (empty batch);
// per chunk: a recorded fault ("GPU device unavailable during GPU batch
// submission: ..."), the planner's and the encoder's errors, the staging
// buffer's and the device wait's. Chunks submitted before an error are not
// undone; the working set stays with the caller.
CoreResult<GpuSubmissionResult> gpu_batch_submit(GpuContext& ctx, std::span<const ImageOp> ops,
                                                 std::span<const GpuAuxInputs> aux, std::uint32_t width,
                                                 std::uint32_t height, std::uint32_t mode_code,
                                                 const NativeLayoutAdmissions& admissions,
                                                 const std::optional<PackedResizePlan>& cover_plan, ModeName mode,
                                                 GpuWorkingBuffers& working);

// The compute dispatches the chunk `ops` records on an input of width ×
// height (fused pairs count once).
std::uint64_t count_batch_dispatches(std::span<const ImageOp> ops, ModeName mode, std::uint32_t width,
                                     std::uint32_t height);

// The chunk limits.
inline constexpr std::size_t GPU_CHUNK_MAX_OPS = 256;
inline constexpr std::uint64_t GPU_CHUNK_MAX_ARENA_BYTES = 67'108'864;
inline constexpr std::uint64_t GPU_CHUNK_MAX_WORK = 2'147'483'648;

}  // namespace mavrel::compute::pool_gpu
