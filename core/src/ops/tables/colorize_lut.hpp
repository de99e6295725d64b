#pragma once
// The colour ramp of Colorize, shared by every back end so that their pixels
// agree: 768 bytes in three planes (256 red entries, 256 green, 256 blue);
// entry i of a plane is that channel's output for grey level i.
#include <array>
#include <cstdint>
#include <optional>

namespace mavrel::ops::tables {

using Rgb8Triple = std::array<std::uint8_t, 3>;
using ColorizeLut = std::array<std::uint8_t, 768>;

// Per channel c and grey level i, tested in this order:
//   i < blackpoint                          → black[c];
//   with a mid colour: i < midpoint         → black + ⌊(i − bp)(mid − black) / (mp − bp)⌋,
//                      else i < whitepoint  → mid + ⌊(i − mp)(white − mid) / (wp − mp)⌋;
//   without one:       i < whitepoint       → black + ⌊(i − bp)(white − black) / (wp − bp)⌋;
//   otherwise                               → white[c].
// ⌊ ⌋ rounds toward minus infinity (a falling ramp rounds down); every value is
// clamped to 0..255. A segment is only evaluated when it is at least one level
// long, so there is never a division by zero; points in any order are accepted.
ColorizeLut build_colorize_lut(const Rgb8Triple& black, const Rgb8Triple& white, const std::optional<Rgb8Triple>& mid,
                               std::uint8_t blackpoint, std::uint8_t midpoint, std::uint8_t whitepoint);

}  // namespace mavrel::ops::tables
