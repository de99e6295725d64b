#pragma once
// Palette handling of pipelines.
//
// The operations pending on a palette image ("P" or "PA") run either on the
// palette indices themselves, so that the result is again a palette image
// with the same palette, or on the true colours after the indices have been
// expanded through the palette. op_keeps_palette (compute/engine/
// palette_rules.hpp) decides, operation by operation, whether an operation
// may run on the indices; execute_pipeline chooses the way for a whole
// pipeline, prepares the input raster and the mode, and hands the work to
// the runner. The lazy image builder asks the same question when it sets a
// lazy image's mode and palette, so that the record agrees with what
// execute_pipeline will do.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "compute/materialized.hpp"
#include "compute/op.hpp"
#include "compute/dispatch/routing.hpp"
#include "compute/engine/palette_rules.hpp"
#include "support/error.hpp"
#include "image/image.hpp"

namespace mavrel::compute {

// The pixels of a lazy image over `parent` whose pixels are `pixels`: on the
// indices when the parent is a palette source and every operation keeps the
// palette (mode "PA" or "P"), on the colours expanded through the palette
// (the lazy image's own, else the parent's) otherwise, and on the parent's
// pixels with its mode name when the parent is no palette source or has no
// palette. Errors of the parent's mode name and of the back end unchanged.
CoreResult<SharedPixels> execute_pipeline(const image::CoreImage& parent, const SharedPixels& pixels,
                                          std::span<const ImageOp> ops, const std::optional<std::string>& mode,
                                          const PipelineRoute& route, const std::optional<image::Bytes>& palette,
                                          const std::optional<image::Bytes>& palette_alpha);

// The mode execute_pipeline hands to the back end together with the first
// operation of `ops`: "PA" or "P" on the indices, the lazy image's `mode` on
// expanded colours, the parent's mode name otherwise. A lazy image that
// continues from a stored intermediate of a mode-keeping chain over the same
// parent runs its remaining operations with this mode, so that its bytes do
// not depend on whether the intermediate was computed first. Errors of the
// parent's mode name unchanged.
CoreResult<std::optional<std::string>> pipeline_input_mode(const image::CoreImage& parent,
                                                           std::span<const ImageOp> ops,
                                                           const std::optional<std::string>& mode,
                                                           const std::optional<image::Bytes>& palette);

}  // namespace mavrel::compute
