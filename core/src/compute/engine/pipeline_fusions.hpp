#pragma once
// The rules by which the CPU and SIMD pipeline runners shorten a pipeline,
// kept once so that both runners fuse the same runs into the same bytes:
// - a run of Transposes composes into one Transpose (or nothing);
// - a tail of point operations (Invert, Posterize, Solarize, Eval) on an
//   8-bit raster folds into one table of 256 entries per band;
// - a Multiply directly followed by a Screen runs as one pass when both name
//   the same operand image.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "compute/op.hpp"

namespace mavrel::compute {

// Transpose methods compose as the symmetries of the plane they are: the
// composite of a run is one method, or the identity.
inline constexpr std::uint8_t TRANSPOSE_IDENTITY = 7;

// The single method (or TRANSPOSE_IDENTITY) equal to applying `method`
// after `composite` (TRANSPOSE_IDENTITY or a method 0..6).
std::uint8_t compose_transpose(std::uint8_t composite, std::uint8_t method);

// The composite of a run of Transpose records, in list order.
std::uint8_t compose_transpose_run(std::span<const ImageOp> run);

// (identity_point_table and is_identity_point_table: pool_cpu/ops/lut_rows.hpp.)

// Folds one point operation into `table` (bands × 256 entries, bands 1 to
// 4); false, leaving the table as it was, when the record cannot be folded.
// The folded table gives the bytes of the lone executors: Invert and Eval
// map the alpha band like the colour bands (Invert complements every
// sample), while Posterize and Solarize work on an RGB copy that brings
// alpha back as 255, so their alpha band becomes constant 255. Posterize of
// more than 8 bits and an Eval table of another length do not fold.
bool fold_point_op(const ImageOp& op, std::vector<std::uint8_t>& table, std::size_t bands);

// Whether two operand records stand for the same pixels: the same record,
// or the same form over the same shared storage (stored pixels, the shared
// result cell of a palette or lazy image, the opened file).
bool same_operand_image(const SharedImage& a, const SharedImage& b);

}  // namespace mavrel::compute
