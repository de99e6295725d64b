#pragma once
// Colour specifiers and colour values per mode.
//
// Callers write colours as text: names ("red"), hexadecimal forms
// ("#ff8000") and functional forms ("rgb(255, 128, 0)", "rgb(100%, 50%, 0%)",
// "rgba(255, 0, 0, 128)", "hsl(...)"). Two readers turn them into numbers:
// - `parse_color_string` applies the acceptance rules of the Python imaging
//   API (length limit, no surrounding white space, no bare hexadecimal
//   digits, no "transparent" or "currentcolor", only the integer forms of
//   rgb() and rgba()) and lets the CSS colour reader (color/css.hpp) read the
//   rest; channels become bytes.
// - `resolve_color` reads rgb() and rgba() itself, with the integer and
//   percentage rules of the API and without clamping, and hands every other
//   specifier to `parse_color_string`.
// `color_for_mode` turns a colour into the pixel value of an image mode. The
// paste helpers check and narrow integer colours and box coordinates.
//
// Every rejected specifier is ValueError "unknown color specifier: '<text>'"
// with the specifier lower-cased (ASCII letters only).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace mavrel::color {

// Red, green, blue, alpha; alpha 255 when the specifier has none. Values read
// from rgb() and rgba() by `resolve_color` are not clamped.
using ResolvedColor = std::array<std::int32_t, 4>;

// Red in bits 0 to 7, green in 8 to 15, blue in 16 to 23, alpha in 24 to 31.
using PackedRgba = std::uint32_t;

constexpr PackedRgba pack_rgba(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  return PackedRgba{r} | (PackedRgba{g} << 8) | (PackedRgba{b} << 16) | (PackedRgba{a} << 24);
}
constexpr std::uint8_t rgba_byte(PackedRgba c, unsigned i) { return static_cast<std::uint8_t>(c >> (8 * i)); }

// The specifier as a resolved colour (see the header comment).
CoreResult<ResolvedColor> resolve_color(std::string_view specifier);

// The specifier as packed bytes. More than 100 bytes: ValueError "color
// specifier is too long". Each channel c in [0, 1] of the CSS reader becomes
// the byte trunc(min(255, max(0, c * 255 + 0.5))) in single precision.
CoreResult<PackedRgba> parse_color_string(std::string_view specifier);

// A colour expressed for one mode.
struct ModeColor {
  enum class Kind : std::uint8_t {
    Single,     // grey: single-band and integer modes
    GreyAlpha,  // grey, alpha: "LA"
    Rgb,        // red, green, blue: "P", "RGB", "LAB", "RGBX", "RGBa", "CMYK", "YCbCr"
    Rgba,       // red, green, blue, alpha: "PA", "RGBA"
    Hsv,        // hue, saturation, value: "HSV"
  };
  Kind kind = Kind::Single;
  std::array<std::int32_t, 4> values{};  // the first 1 to 4 are used, by kind
  friend bool operator==(const ModeColor&, const ModeColor&) = default;
};

// The colour in an image of `mode` (matched exactly). Grey is
// (19595 R + 38470 G + 7471 B + 32768) >> 16 in wrapping signed 32-bit
// arithmetic. Any mode not in the table: KeyError with the mode text.
CoreResult<ModeColor> color_for_mode(std::int32_t red, std::int32_t green, std::int32_t blue, std::int32_t alpha,
                                     std::string_view mode);

// The pieces between commas, each trimmed of Unicode white space at both ends;
// empty pieces are kept. The slices point into `text`.
std::vector<std::string_view> split_color_components(std::string_view text);

// Each piece as a signed 32-bit decimal (optional "+" or "-", then digits).
// The first piece that does not parse gives the "unknown color specifier"
// error naming `specifier` (the lower-cased specifier the pieces came from).
CoreResult<std::vector<std::int32_t>> parse_color_components(const std::vector<std::string_view>& pieces,
                                                             std::string_view specifier);

// True when the lower-cased `specifier` is "rgb(" + three pieces + ")", each
// piece a non-empty run of ASCII digits optionally followed by one "%".
bool is_plain_rgb_function(std::string_view specifier);

// `value` as a byte when below 256; otherwise TypeError "im must be Image or
// color".
CoreResult<std::uint8_t> paste_color_byte(std::uint64_t value);

// The TypeError a paste raises when a colour tuple does not fit `mode`.
CoreError check_paste_color(std::string_view mode);

// An integer paste colour: one byte, or the whole value.
struct IntPasteColor {
  enum class Kind : std::uint8_t { Byte, Wide };
  Kind kind = Kind::Byte;
  std::uint64_t value = 0;  // below 256 for Byte
  friend bool operator==(const IntPasteColor&, const IntPasteColor&) = default;
};

// For the "I;16" modes always the low eight bits as a Byte; otherwise a Byte
// for values up to 255 and Wide above.
IntPasteColor classify_int_paste_color(std::uint64_t value, std::string_view mode);

// `value` as signed 32-bit; OverflowError "signed integer is less than
// minimum" / "signed integer is greater than maximum" outside the range.
CoreResult<std::int32_t> int_to_i32_checked(std::int64_t value);

}  // namespace mavrel::color
