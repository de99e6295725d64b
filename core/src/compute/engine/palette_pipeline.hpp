#pragma once
// Palette handling of pipelines.
//
// The operations pending on a palette image ("P" or "PA") run either on the
// palette indices themselves, so that the result is again a palette image
// with the same palette, or on the true colours after the indices have been
// expanded through the palette. op_keeps_palette decides, operation by
// operation, whether an operation may run on the indices; execute_pipeline
// chooses the way for a whole pipeline, prepares the input raster and the
// mode, and hands the work to the runner. The lazy image builder asks the
// same question when it sets a lazy image's mode and palette, so that the
// record agrees with what execute_pipeline will do.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "compute/materialized.hpp"
#include "compute/op.hpp"
#include "compute/engine/routing.hpp"
#include "support/error.hpp"
#include "image/image.hpp"

namespace mavrel::compute {

// A palette source: an Indexed image, an opened image whose header records
// the P8 layout, or a Native or Pipeline image whose mode is "P" or "PA".
bool is_palette_source(const image::CoreImage& image);

// The palette mode of a palette source: "P" for Indexed and opened images,
// the mode for Native and Pipeline images; none for any other image.
std::optional<std::string> palette_mode(const image::CoreImage& image);

// Whether `op` may run on the index data of the palette source `image`.
bool op_keeps_palette(const image::CoreImage& image, const ImageOp& op);

// Whether every operation keeps the palette.
bool ops_keep_palette(const image::CoreImage& image, std::span<const ImageOp> ops);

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

}  // namespace mavrel::compute
