#include "compute/pool_simd/ops/chops.hpp"

#include "compute/native_layout.hpp"
#include "compute/pool_cpu/ops/chops.hpp"
#include "compute/telemetry.hpp"

namespace mavrel::compute::pool_simd {

namespace {

ExecutorResult two_image(const DynamicImage& image, const ImageOp& op, ModeName mode, ImageOpKind kind,
                         pool_cpu::CpuExecutor cpu) {
  if (auto e = pool_cpu::check_kind(op, kind)) return std::unexpected(std::move(*e));
  const auto c = layout_channels(LayoutSet::Colour, image.tag(), mode);
  const auto n = c ? frame_bytes(image.width(), image.height(), *c) : std::nullopt;
  if (!n || *n != byte_length(image)) return refuse(kind);
  return counted_byte_pass(cpu(image, op, mode), *n);
}

}  // namespace

ExecutorResult simd_multiply(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  return two_image(image, op, mode, ImageOpKind::Multiply, pool_cpu::op_chops_multiply);
}

ExecutorResult simd_screen(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  return two_image(image, op, mode, ImageOpKind::Screen, pool_cpu::op_chops_screen);
}

}  // namespace mavrel::compute::pool_simd
