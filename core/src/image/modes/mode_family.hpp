#pragma once
// Family and band questions answered by the mode table (image/modes/mode.cpp):
// code asks these instead of comparing mode names.
#include <span>
#include <string_view>

namespace mavrel::image {

// The palette modes: "P" and "PA".
bool is_palette_mode(std::string_view mode);

// The 32-bit single-band modes: "I" (signed integers) and "F" (floats).
bool is_32bit_mode(std::string_view mode);

// The band names of a mode in order ("R", "G", "B" for "RGB"; "I" for the
// "I;16" family); empty for a name the table does not hold. Its size is the
// mode's band count.
std::span<const std::string_view> mode_band_names(std::string_view mode);

}  // namespace mavrel::image
