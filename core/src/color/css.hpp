#pragma once
// A CSS colour-string reader: the named colours, the hexadecimal notations
// and the functional notations rgb(), rgba(), hsl(), hsla() and hwb() of the
// CSS colour standard.
//
// The reader knows nothing of the acceptance rules of the Python imaging API
// (those live in color/color.hpp, which calls it last): it reads one CSS
// colour value and answers with four channels in [0, 1], or refuses.
//
// Accepted, letters in any case and surrounding ASCII white space ignored:
// - the 148 named colours and "transparent";
// - "#" followed by 3, 4, 6 or 8 hexadecimal digits (#rgb, #rgba, #rrggbb,
//   #rrggbbaa);
// - rgb() / rgba() with three channels, each a number (0 to 255) or a
//   percentage, and an optional alpha (a number 0 to 1 or a percentage);
// - hsl() / hsla() with a hue (a number of degrees, or an angle in deg, grad,
//   rad or turn), saturation and lightness (percentages, or plain numbers
//   read as percentages) and an optional alpha;
// - hwb() with a hue, whiteness and blackness and an optional alpha.
// Function arguments are separated by commas, or by white space with the
// alpha after a "/". Values outside their range are clamped.
#include <array>
#include <optional>
#include <string_view>

namespace mavrel::color::css {

// Red, green, blue and alpha, each in [0, 1]; none when the text is not a
// colour this reader knows.
std::optional<std::array<float, 4>> parse_css_color(std::string_view text);

}  // namespace mavrel::color::css
