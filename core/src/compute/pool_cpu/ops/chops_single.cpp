/*
 * Runs three one-image channel operations: each executor returns the error of check_kind when the
 * record is of another kind, and otherwise gives back a grey fill, a clone or a complement.
 */
#include "compute/pool_cpu/ops/chops_single.hpp"

#include <utility>

#include "compute/pool_cpu/ops/imageops.hpp"
#include "raster/buffer.hpp"

namespace mavrel::compute::pool_cpu {

ExecutorResult op_chops_constant(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::Constant)) return std::unexpected(std::move(*e));
  // get_if's pointer is dereferenced untested, so the kind check has to come first.
  return DynamicImage(raster::from_pixel_l8(image.width(), image.height(), op.get_if<ImageOp::Constant>()->value));
}

ExecutorResult op_chops_duplicate(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::Duplicate)) return std::unexpected(std::move(*e));
  return image.clone();
}

ExecutorResult op_chops_invert_chops(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::InvertChops)) return std::unexpected(std::move(*e));
  return complement_in_mode(image, mode);
}

}  // namespace mavrel::compute::pool_cpu
