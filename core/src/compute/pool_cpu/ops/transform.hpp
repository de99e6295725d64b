#pragma once
// CPU executor of Transform: an output of a requested size whose pixel
// (x, y) shows the source at the point its centre maps to under an affine
// map, a perspective map, a quadrilateral stretched over the output, or a
// mesh of such quadrilaterals each over its own output box; sampled
// nearest, bilinear or bicubic, with a fill where the point falls outside.
//
// Routes by storage and mode: 16-bit grey (its samples kept), the 32-bit
// scalar modes "I" and "F" with an interpolating filter, and the 8-bit
// routes (every pixel 1 to 4 independent bytes), among them the 16.16
// fixed-point route of nearest affine maps with a rotation or shear.
#include <array>
#include <cstdint>

#include "compute/pool_cpu/ops/frame.hpp"
#include "compute/pool_cpu/ops/warp_rows.hpp"

namespace mavrel::compute::pool_cpu {

// The coefficients of the quadrilateral map for a reference size wq × hq:
// output point (u, v) shows source point (ax0 + ax1·u + ax2·v + ax3·u·v,
// ay0 + …), so that the output's corners land on the quad's corners
// (x0, y0) upper left, (x1, y1) lower left, (x2, y2) lower right, (x3, y3)
// upper right, given in that order.
QuadCoefficients quad_coefficients(const std::array<double, 8>& corners, double wq, double hq);

// The executor ("expected Transform op"). The result has the requested size
// in the source's storage, except that the 16-bit colour and float storages
// are transformed through their 8-bit form of the same channel count and
// come back in it. Errors: ValueError "image dimensions are too large" (or
// "transform output is too large" on the fixed-point grey-alpha and RGB
// routes) for a byte count beyond 64 bits, the pixel-limit DimensionError,
// the zero-size DimensionError on the mesh and general fixed-point routes,
// InternalError for a coefficient list shorter than the method needs or a
// failed pool task.
ExecutorResult op_effects_transform(const DynamicImage& image, const ImageOp& op, ModeName mode);

}  // namespace mavrel::compute::pool_cpu
