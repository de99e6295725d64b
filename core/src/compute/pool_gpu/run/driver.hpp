#pragma once
// The GPU back end's one entry for work: a pipeline of operations, the
// source pixels and the logical mode in, the CPU's result out. The driver
// rewrites the batch on the host (copies of the source, folds, the cut at a
// mode change), runs the preflight (a refused batch runs on the CPU with its
// reason), tries the native single-operation routes and otherwise runs the
// general batch path. Everything runs on the calling thread; log lines go to
// the target compute::gpu at debug level and begin with "[GPU] ".
#include <span>

#include "compute/op.hpp"
#include "compute/pool_gpu/host/host_types.hpp"
#include "raster/dynamic.hpp"
#include "support/error.hpp"

namespace mavrel::compute::pool_gpu {

// `plain_cpu_fallback`: a refused batch runs on the CPU with its reason as
// it is (true) or in the exact-host form (false). `copy_pass`: the one copy
// of a CPU result through the GPU, which never hands over again (a refusal
// is reported as an error, and the caller keeps the CPU's result).
CoreResult<raster::DynamicImage> execute_batch_impl(std::span<const ImageOp> ops, const raster::DynamicImage& image,
                                                    ModeName mode, bool plain_cpu_fallback, bool copy_pass = false);

// The reason recorded when the general batch path has no transport for the
// batch's image: any mode but the 8-bit storages' own (L, LA, RGB, RGBA).
inline constexpr std::string_view GPU_BATCH_TRANSPORT_MISSING =
    "GPU general batch path carries only L, LA, RGB and RGBA images";

// The reason recorded when an invocation of the batch would loop beyond what
// the device runs (resampling outputs of very many taps, large Reduce blocks).
inline constexpr std::string_view GPU_BATCH_LOOP_BUDGET = "GPU shader loops exceed this device's iteration budget";

// The reason recorded for a batch with a Constant beside other operations:
// its program writes packed luma, four samples a word, which the general path
// reads back only when the Constant is the whole batch and hands to no next
// operation.
inline constexpr std::string_view GPU_BATCH_PACKED_CONSTANT = "GPU Constant writes packed luma the general path does not carry";

}  // namespace mavrel::compute::pool_gpu
