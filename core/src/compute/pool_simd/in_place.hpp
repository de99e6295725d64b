#pragma once
// The in-place steps of the SIMD batch executor: operations it runs on the
// intermediate raster it owns by overwriting the samples where they lie,
// instead of through the registry's executor, which would allocate a new
// raster. The bytes are those of the CPU executor of the operation.
#include <optional>
#include <string_view>

#include "compute/op.hpp"
#include "raster/dynamic.hpp"
#include "support/error.hpp"

namespace mavrel::compute::pool_simd {

// Whether the batch executor offers `op` to simd_apply_in_place for an owned
// raster of this storage, size and mode (the step's own conditions, checked
// before any sample changes).
bool in_place_applies(const raster::DynamicImage& image, const ImageOp& op, std::optional<std::string_view> mode);

// Runs `op` on `image` in place: true when applied; false, the raster
// untouched, when the operation has no in-place step for it. It runs inside
// the caller's open telemetry entry, whose path and counts it sets.
// RemapPalette, Invert, InvertChops, Posterize, Solarize, Add, Subtract,
// Brightness, Paste and Eval have steps.
CoreResult<bool> simd_apply_in_place(raster::DynamicImage& image, const ImageOp& op,
                                     std::optional<std::string_view> mode);

}  // namespace mavrel::compute::pool_simd
