#pragma once
// The SIMD acceptance rules: for each operation kind, whether the SIMD
// kernels can run the record natively on an image of a given size, storage
// class and mode. The rules follow the kernels' limits: which storage and
// mode pairings they have code for, which parameters they take, and the
// sizes below which they are not used. A rule answers accept or refuse and
// never fails; an operand image whose mode or size cannot be read refuses.
#include <cstdint>
#include <optional>
#include <string_view>

#include "compute/op.hpp"
#include "compute/operand_plan.hpp"

namespace mavrel::compute {

// The mode names a family of kernels takes per storage class. Every set
// takes an absent mode on the four 8-bit classes; only Rotate takes L16.
//
// | set      | L8            | LA8        | RGB8                     | RGBA8                              |
// |----------|---------------|------------|--------------------------|------------------------------------|
// | Strict   | L             | LA         | RGB                      | RGBA RGBa RGBX                     |
// | Colour   | 1 L P         | LA PA      | RGB HSV YCbCr            | RGBA RGBa RGBX CMYK                |
// | Filter   | 1 L           | LA PA      | RGB HSV YCbCr            | RGBA RGBa RGBX CMYK                |
// | Geometry | 1 L P         | LA PA      | RGB HSV YCbCr            | RGBA RGBa RGBX CMYK I F            |
// | Pad      | 1 L P         | LA PA      | RGB HSV YCbCr            | RGBA RGBX CMYK I F                 |
// | Spread   | 1 L P         | LA PA      | RGB HSV YCbCr            | RGBA RGBa CMYK I F                 |
// | Resize   | 1 L P         | LA PA      | RGB                      | RGBA RGBX RGBa CMYK                |
// | Reduce   | L             | LA         | RGB HSV YCbCr            | RGBA CMYK                          |
// | Rotate   | 1 L P         | LA PA      | RGB                      | RGBA RGBa RGBX CMYK I F            |
// | Draw     | 1 L P         | LA PA      | RGB HSV YCbCr RGBA       | RGBA RGBa RGBX CMYK I F            |
//
// Rotate also takes L16 with no mode or an "I;16" spelling.
enum class LayoutSet : std::uint8_t { Strict, Colour, Filter, Geometry, Pad, Spread, Resize, Reduce, Rotate, Draw };

// The channel count (bytes per pixel: 1 to 4, 2 for L16) when the set takes
// the pairing, none otherwise.
std::optional<std::uint32_t> layout_set_channels(LayoutSet set, StorageClass storage,
                                                 std::optional<std::string_view> mode);

// The acceptance rule of the record's kind against the state.
bool simd_accepts(const PlannerState& state, const ImageOp& op);

}  // namespace mavrel::compute
