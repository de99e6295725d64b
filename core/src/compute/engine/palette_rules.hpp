#pragma once
// Whether the operations pending on a palette image ("P" or "PA") may run on
// the palette indices themselves, read from each operation's row of the kind
// table. The palette pipeline (compute/dispatch/palette_pipeline.hpp) and the
// lazy image builder both ask these rules.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "compute/op.hpp"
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

// Whether `image` is a Native or Pipeline image whose mode is `name`.
bool mode_field_is(const image::CoreImage& image, std::string_view name);

}  // namespace mavrel::compute
