#pragma once
// The geometry every GPU path shares: the size an operation produces from
// the size it receives, the Rotate matrix and expanded size, the quarter-turn
// test, the placement of a Pad's contained image, the per-axis fixed-point
// table of a resize axis, the transport mode code after an operation and
// whether a kind changes the geometry.
//
// Nothing here fails: an input without a valid geometry gives an absent
// result and the caller decides what that means (a walk over a batch keeps
// the previous size for kinds that do not change the geometry, and refuses
// for the ones that do). The sizes are the CPU back end's: the kind table's
// planned-size rules and the CPU executors' own rounding, so that a GPU plan
// sized from them matches the CPU result.
#include <cstdint>
#include <optional>

#include "compute/geometry_plan.hpp"
#include "compute/op.hpp"
#include "compute/pool_cpu/ops/rotate.hpp"
#include "compute/pool_gpu/host/host_types.hpp"
#include "compute/resample_coeffs.hpp"
#include "image/image.hpp"

namespace mavrel::compute::pool_gpu {

using image::ImageSize;

// The size `op` produces from a width × height input, for the geometry kinds
// (op_changes_geometry); absent for every other kind and for a geometry that
// cannot be derived (a crop box with right < left, an expanded rotation
// beyond 32 bits, a Thumbnail with a zero side, a CompositeModule whose
// operand size is unknown, ...).
std::optional<ImageSize> gpu_op_output_size(const ImageOp& op, std::uint32_t width, std::uint32_t height);

// The affine map from output to source coordinates of a Rotate and its
// output size, exactly as the CPU Rotate executor computes them
// (pool_cpu::rotate_coefficients: source (a·x + b·y + c, d·x + e·y + f)).
using RotateGeometry = pool_cpu::RotateCoefficients;

// The Rotate geometry of a width × height source, from the angle taken
// modulo 360 as the CPU executor takes it: the matrix entries rounded to 15
// decimals, the centre (default: the image centre) and translation, and with
// `expand` the bounds of the rotated corners. Absent for an angle that is
// not finite, and with `expand` for a side that is not finite, not positive
// or beyond 32 bits.
std::optional<RotateGeometry> rotate_output_geometry(double angle, bool expand, const OptionalPair& center,
                                                     const OptionalPair& translate, std::uint32_t width,
                                                     std::uint32_t height);

// Whether `op` is a Rotate that is a quarter or half turn of the whole image
// (no centre, no translation; 180 degrees always, 90 and 270 on a square
// image or with expand) on a mode the turn kernels take (any mode of the
// system, or none).
bool rotate_is_right_angle(const ImageOp& op, ModeName mode, std::uint32_t width, std::uint32_t height);

// The contained image of a Pad: its size inside the canvas and where it is
// placed; at most one offset is non-zero.
struct PadContainGeometry {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t x_offset = 0;
  std::uint32_t y_offset = 0;
  friend bool operator==(const PadContainGeometry&, const PadContainGeometry&) = default;
};

// The geometry the CPU Pad executor uses (its contain rule and rounding):
// absent unless `op` is a Pad, the source and the canvas have non-zero sides
// and both contained sides are non-zero.
std::optional<PadContainGeometry> pad_contain_geometry(const ImageOp& op, std::uint32_t width, std::uint32_t height);

// The fixed-point table of one resize axis: the CPU's cached table for every
// filter but Nearest; for Nearest one tap of weight 1.0 per output at the
// source index of the CPU's nearest map (empty vectors when a size is 0);
// `centred` takes the "I" resize's map instead, each index from its own
// pixel centre (pool_cpu::centre_index).
SharedFixedResizeCoefficients gpu_axis_coefficients_fixed(std::uint32_t output_size, std::uint32_t input_size,
                                                          ResampleFilter filter, bool centred = false);

// The transport mode code after `op` for an input of transport `code`:
// Convert to a target 0..8 gives that target; ConvertLab and Colorize give
// RGB; Grayscale, Constant, EffectNoise and ExtractBand give L; Color3DLut
// gives RGB, RGBA or CMYK by its target; every other kind keeps the code.
std::uint32_t op_output_mode_code(std::uint32_t code, const ImageOp& op);

// The kinds whose output size differs from their input's: Resize,
// ResizeBoxed, Crop, Rotate, Transpose, Thumbnail, Reduce, Contain, Cover,
// Fit, Pad, Scale, Expand, CropBorder, CompositeModule and Transform.
bool op_changes_geometry(ImageOpKind kind);

}  // namespace mavrel::compute::pool_gpu
