/*
 * Admits a byte-wise operation only when storage, mode and size fit its layout set, lets the CPU
 * back end's kernels compute the samples, and records what was done. Invert and Eval run through
 * two kernels that return nothing when they do not apply, which their executors turn into a
 * refusal. Solarize and Posterize do their own checks and hand the CPU result with its byte length
 * to counted_byte_pass.
 */
#include "compute/pool_simd/ops/point.hpp"

#include <utility>

#include "compute/kernel_telemetry.hpp"
#include "compute/native_layout.hpp"
#include "compute/pool_cpu/ops/effects.hpp"
#include "compute/pool_cpu/ops/imageops.hpp"
#include "compute/pool_cpu/ops/lut_rows.hpp"
#include "compute/telemetry.hpp"
#include "raster/buffer.hpp"

namespace mavrel::compute::pool_simd {

namespace {

// kind serves only to name the operation in the refusal, so both invert executors share one body.
ExecutorResult invert_with(const DynamicImage& image, ModeName mode, ImageOpKind kind) {
  auto out = simd_invert_image(image, mode);
  if (!out) return refuse(kind);
  return std::move(*out);
}

}  // namespace

std::optional<DynamicImage> simd_invert_image(const DynamicImage& image, ModeName mode) {
  const auto c = layout_channels(LayoutSet::Invert, image.tag(), mode);
  if (!c) return std::nullopt;
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  const std::uint64_t n = byte_length(image);
  // Only a raster without bytes takes this shortcut; one with a zero side but bytes left over goes
  // on to the length check.
  if ((w == 0 || h == 0) && n == 0) return labelled_copy(image);
  const auto expected = frame_bytes(w, h, *c);
  // Widening w to 64 bits keeps the pixel product from wrapping before it is compared with the
  // limit.
  if (!expected || *expected != n || std::uint64_t{w} * h > raster::MAX_PIXELS) return std::nullopt;
  auto out = pool_cpu::complement_samples(image);
  if (!out) return std::nullopt;
  // Counts are added only after the complement succeeded, so a refused call adds none here. A
  // raster of 100 bytes gives 6 blocks and 4 tail bytes.
  add_vector_blocks(n / 16);
  add_scalar_tail(n % 16);
  set_operation_path("vector");
  return std::move(*out);
}

std::optional<PointLutResult> simd_apply_point_lut(const DynamicImage& image, ModeName mode,
                                                   std::span<const std::uint8_t> table) {
  const auto c = layout_channels(LayoutSet::Lut, image.tag(), mode);
  // Three channels need exactly 768 entries. The test on c comes first because the length is
  // computed from it.
  if (!c || table.size() != std::size_t{256} * *c) return std::nullopt;
  const auto n = frame_bytes(image.width(), image.height(), *c);
  if (!n || *n != byte_length(image)) return std::nullopt;
  // Identity tables skip the mapping, but only after the layout and length checks, so a mismatched
  // raster is still turned down.
  if (pool_cpu::is_identity_point_table(table)) return PointLutResult{labelled_copy(image), "native-copy"};
  auto out = pool_cpu::map_image_tables(image, pool_cpu::prepare_lut_tables(table, *c));
  if (!out) return std::nullopt;
  // A vector twin counts c × height × ceil(width / 16) blocks.
  report_kernel(out->tier, {.vector_blocks = saturating_product(std::uint64_t{*c} * image.height(),
                                                                ceil_div(image.width(), 16)),
                            .scalar_elements = *n});
  return PointLutResult{std::move(out->image), out->tier == support::SimdTier::Scalar ? "scalar" : "vector"};
}

ExecutorResult simd_invert(const DynamicImage& image, const ImageOp&, ModeName mode) {
  return invert_with(image, mode, ImageOpKind::Invert);
}

ExecutorResult simd_invert_chops(const DynamicImage& image, const ImageOp&, ModeName mode) {
  return invert_with(image, mode, ImageOpKind::InvertChops);
}

ExecutorResult simd_solarize(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = pool_cpu::check_kind(op, ImageOpKind::Solarize)) return std::unexpected(std::move(*e));
  // Two layout sets must both accept the image: Strict supplies the channel count for the byte
  // guard, and Plain is then required as well.
  const auto c = layout_channels(LayoutSet::Strict, image.tag(), mode);
  if (!c || !byte_count_guard(image.width(), image.height(), *c)) return refuse(ImageOpKind::Solarize);
  if (!layout_channels(LayoutSet::Plain, image.tag(), mode)) return refuse(ImageOpKind::Solarize);
  return counted_byte_pass(pool_cpu::op_imageops_solarize(image, op, mode), byte_length(image));
}

ExecutorResult simd_posterize(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = pool_cpu::check_kind(op, ImageOpKind::Posterize)) return std::unexpected(std::move(*e));
  // More than 8 bits: the CPU back end's rule, not a failure.
  if (op.get_if<ImageOp::Posterize>()->bits > 8) return refuse(ImageOpKind::Posterize);
  const DynamicTag tag = image.tag();
  const bool native = (tag == DynamicTag::ImageLuma8 || tag == DynamicTag::ImageRgb8) &&
                      layout_channels(LayoutSet::Plain, tag, mode).has_value();
  if (!native || !byte_count_guard(image.width(), image.height(), static_cast<std::uint32_t>(image.channels()))) {
    // Unlike the other executors here, an unsuitable layout or size gives an explicit error
    // instead of refuse.
    return std::unexpected(
        CoreError::NotImplementedError("SIMD posterize requires a validated native L or RGB byte image"));
  }
  return counted_byte_pass(pool_cpu::op_imageops_posterize(image, op, mode), byte_length(image));
}

ExecutorResult simd_eval(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = pool_cpu::check_kind(op, ImageOpKind::Eval)) return std::unexpected(std::move(*e));
  const SharedBytes& lut = op.get_if<ImageOp::Eval>()->lut;
  // The table is shared and may be null, so it is tested before being dereferenced for the kernel.
  if (!lut) return refuse(ImageOpKind::Eval);
  auto out = simd_apply_point_lut(image, mode, *lut);
  if (!out) return refuse(ImageOpKind::Eval);
  // The returned path is dropped, as the kernel has already recorded its telemetry.
  return std::move(out->image);
}

}  // namespace mavrel::compute::pool_simd
