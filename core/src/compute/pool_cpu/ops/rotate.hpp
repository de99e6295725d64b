#pragma once
// CPU executor of Rotate: a counter-clockwise turn by an angle in degrees
// about a centre, optionally moved by a translation and optionally on a
// canvas enlarged to hold the whole turned image, with a fill colour where
// no source pixel lands, sampled nearest, bilinear or bicubic.
//
// A turn by zero copies the image and plain turns by 90, 180 and 270 degrees
// are pixel permutations; every other case maps each output pixel centre
// back onto the source through six coefficients (`rotate_coefficients`).
#include <array>
#include <cstdint>
#include <optional>

#include "compute/pool_cpu/ops/frame.hpp"

namespace mavrel::compute::pool_cpu {

// The inverse map of a turn and its output size: output pixel (x, y) reads
// the source at (fma(a, x + ½, b·(y + ½)) + c, fma(d, x + ½, e·(y + ½)) + f).
struct RotateCoefficients {
  double a = 0.0;
  double b = 0.0;
  double c = 0.0;
  double d = 0.0;
  double e = 0.0;
  double f = 0.0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The coefficients of a turn by `angle` degrees of a width × height source:
// the sine and cosine rounded to 15 decimals, the centre (default the image
// centre) and translation folded into c and f, and with `expand` the size
// of the turned corners' bounding box (each side clamped to the unsigned
// 32-bit range) with the content centred in it.
RotateCoefficients rotate_coefficients(std::uint32_t width, std::uint32_t height, double angle, bool expand,
                                       const std::optional<std::array<double, 2>>& center,
                                       const std::optional<std::array<double, 2>>& translate);

// The executor ("expected Rotate op"). The result keeps the source's
// storage, except that the 16-bit colour and float storages are turned
// through their 8-bit form of the same channel count and come back in it.
// Errors: the DimensionError of an output with a zero side or beyond the
// pixel limit (resampled turns), InternalError for a failed pool task.
ExecutorResult op_geometry_rotate(const DynamicImage& image, const ImageOp& op, ModeName mode);

}  // namespace mavrel::compute::pool_cpu
