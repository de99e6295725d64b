#pragma once
// The GPU back end as the compute core's back-end table sees it: whether it
// takes an operation, and the two ways of running a pipeline. The pool keeps
// no state of its own: the device, its fault record, caches and pools are
// the process-wide GPU context's.
//
// The support test obtains the context (the first call of the process sets
// the device up); a context that could not be made, and a recorded device
// fault, make it refuse every operation, never fail. Then the operation's
// parameters must be ones the programs encode (a boxed resize, the 3×3 and
// 5×5 filters and Transform are judged again by the preflight), and the
// operation must have a registered program.
#include <span>

#include "compute/op.hpp"
#include "compute/pool_gpu/host/host_types.hpp"
#include "raster/dynamic.hpp"
#include "support/error.hpp"

namespace mavrel::compute::pool_gpu {

CoreResult<bool> gpu_pool_supports_op(const ImageOp& op);

// `plain_cpu_fallback` true for the automatic road (a refused batch runs on
// the CPU with its reason), false for a pipeline locked to the GPU (the
// exact-host form).
CoreResult<raster::DynamicImage> gpu_pool_execute(std::span<const ImageOp> ops, const raster::DynamicImage& input,
                                                  ModeName mode, bool plain_cpu_fallback);

}  // namespace mavrel::compute::pool_gpu
