#pragma once
// Mode codes of operation records: the code of a mode name, the alpha
// conversions the image-level operations refuse, and the mode that an
// operation fixes for its result whatever its input.
#include <optional>
#include <string>
#include <string_view>

#include "image/modes/mode.hpp"

namespace mavrel::image {

// "L" 0, "LA" 1, "RGB" 2, "RGBA" / "RGBa" / "RGBX" 3, "P" 4, "PA" 5, "CMYK" 6,
// "1" 7, "YCbCr" 8, "HSV" 9, "I" 10, "F" 11; every other name (the "I;16"
// family, "La" and "LAB" included) NoCode. Matched exactly.
PixelMode mode_code_of(std::string_view mode);

// The mode into which an alpha band cannot be put directly: "LA" for "1",
// "F", "I" and the "I;16" family; "RGBA" for "HSV" and "YCbCr"; none for every
// other name. Callers refuse it with "conversion from {} to {} not supported".
std::optional<std::string_view> alpha_conversion_target(std::string_view mode);

}  // namespace mavrel::image
