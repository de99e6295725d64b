#pragma once
// The single-precision exactness proof of a perspective, quad or mesh
// Transform: whether the public Transform shader, which evaluates every
// output pixel's source position in single precision at the integer output
// index and samples floor(v + ½), selects exactly the source pixels the CPU
// selects (its double-precision point at the pixel centre, truncated). When
// it is not proven, the Transform runs on the exact geometry path (host
// positions, transform_geometry.hpp) or on the CPU.
//
// The shader's positions (transform_shader_position) are the contract the
// Transform shader implements, single-precision operations in this order,
// with x = i and y = j the output index and the coefficients rounded to
// single precision:
// - perspective (a, b, c, d, e, f, g, h):
//   * a = b = d = e = g = h = 0 and a filter: (c − ½, f − ½);
//   * g = h = 0 and (a, b, d, e) one of (±1, 0, 0, ±1), (0, ±1, ±1, 0): each
//     coordinate c + t for a unit +1 and (c − t) − 1 for −1, t the output
//     coordinate the unit multiplies (f likewise);
//   * g = h = 0 and Nearest: (floor((a·(x + ½) + b·(y + ½)) + c),
//     floor((d·(x + ½) + e·(y + ½)) + f));
//   * otherwise q = (g·x + h·y) + 1 (q = 0: outside) and
//     (((a·x + b·y) + c) / q, ((d·x + e·y) + f) / q);
// - quad (x0, y0) upper left, (x1, y1) lower left, (x2, y2) lower right,
//   (x3, y3) upper right over an output W × H:
//   * four equal corners (exactly 8 values): that point (− ½ with a filter);
//   * an unscaled copy (quad_integer_relocation): (x0 + x, y0 + y), or with
//     the axes swapped (x0 + y, y0 + x);
//   * otherwise u = x / max(W, 1), v = y / max(H, 1), A = x3 − x0,
//     B = x1 − x0, C = ((x2 − x1) − x3) + x0 and the point
//     ((x0 + A·u) + B·v) + (C·u)·v, y likewise;
// - mesh, one record (box bx0, by0, bx1, by1, then a quad): outside the box
//   the pixel reads outside; the same two shortcuts with t = x − bx0 and
//   s = y − by0 in place of x and y; otherwise u = (x − bx0) / max(bx1 −
//   bx0, 1), v = (y − by0) / max(by1 − by0, 1) and the quad blend.
#include <cstdint>
#include <optional>

#include "compute/op.hpp"
#include "compute/pool_gpu/host/host_types.hpp"
#include "compute/pool_gpu/host/transform_geometry.hpp"

namespace mavrel::compute::pool_gpu {

// True when the single-precision shader is proven to select the CPU's source
// pixel for every output pixel of `op` on a source of the given size; false
// without a mode, for the affine method, and whenever the proof cannot be
// made (1,048,576 output pixels at most are checked one by one).
bool transform_single_precision_exact(const ImageOp& op, ModeName mode, std::uint32_t source_width,
                                      std::uint32_t source_height);

// The predicates of the proof.
bool exact_in_single(double v);
bool half_integer_exact(double v);
bool transform_constant_point_interior(double v, std::uint32_t size, ResampleFilter filter);
bool perspective_unit_translation(const ImageOp::Transform& t);
bool perspective_swap_translation(const ImageOp::Transform& t);
bool perspective_signed_permutation(const ImageOp::Transform& t);
bool quad_constant_point(const ImageOp::Transform& t);
bool quad_integer_relocation(const ImageOp::Transform& t);
bool mesh_constant_point_cover(const ImageOp::Transform& t);
bool mesh_integer_relocation(const ImageOp::Transform& t);
bool shader_position_convertible(float x, float y);

// A position in single precision, or none (not finite, or outside a mesh
// box, or a zero perspective denominator).
struct ShaderPosition {
  float x = 0.0f;
  float y = 0.0f;
};
std::optional<ShaderPosition> transform_shader_position(const ImageOp::Transform& t, std::uint32_t i,
                                                        std::uint32_t j);

// The source pixel a position selects: (column, row) inside the source, or
// none for outside. The reference truncates (a negative coordinate is
// outside); the shader takes floor(v + ½) in single precision.
struct SourcePixel {
  std::int64_t column = 0;
  std::int64_t row = 0;
  friend bool operator==(const SourcePixel&, const SourcePixel&) = default;
};
std::optional<SourcePixel> reference_sample_index(const std::optional<SourcePoint>& p, std::uint32_t source_width,
                                                  std::uint32_t source_height);
std::optional<SourcePixel> shader_sample_index(const std::optional<ShaderPosition>& p, std::uint32_t source_width,
                                               std::uint32_t source_height);

}  // namespace mavrel::compute::pool_gpu
