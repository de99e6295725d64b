#pragma once
// The native single-operation routes of an accepted batch: one operation
// (or the Multiply-then-Screen pair) run by a kernel that works on the
// image's own packed bytes instead of one RGBA word per pixel. The routes
// are tried in a fixed order; the first four before the device-limit
// checks of the general path, the others after them. A route whose kernel
// ran gives its result (image or error: no CPU fallback once a kernel has
// started); a route that admits the operation but finds it beyond the
// device's limits may refuse the batch with its reason.
#include <optional>
#include <span>

#include "compute/op.hpp"
#include "compute/pool_gpu/host/host_types.hpp"
#include "compute/pool_gpu/plan/aux_inputs.hpp"
#include "compute/pool_gpu/run/preflight.hpp"
#include "raster/dynamic.hpp"
#include "support/error.hpp"

namespace mavrel::compute::pool_gpu {

struct GpuContext;

struct NativeRouteOutcome {
  std::optional<CoreResult<raster::DynamicImage>> result;  // a kernel ran
  std::optional<GpuRefusal> refused;                       // the CPU runs the batch
};

// Routes 1 to 4: RGB Crop, RGB Merge, masked Paste, HSV Pad.
NativeRouteOutcome try_first_native_routes(GpuContext& ctx, std::span<const ImageOp> ops,
                                           std::span<const GpuAuxInputs> aux, const raster::DynamicImage& image,
                                           ModeName mode);

// Routes 5 to 17: the unmasked Pastes, CompositeModule, PutAlpha(Data),
// byte operations, Flip, Mirror and Transpose.
NativeRouteOutcome try_remaining_native_routes(GpuContext& ctx, std::span<const ImageOp> ops,
                                               std::span<const GpuAuxInputs> aux, const raster::DynamicImage& image,
                                               ModeName mode);

}  // namespace mavrel::compute::pool_gpu
