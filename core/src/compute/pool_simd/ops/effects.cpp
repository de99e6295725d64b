/*
 * Lets the CPU kernels compute noise, spread and 3D-table pixels, and adds the SIMD back end's own
 * admission tests and telemetry around them. Each executor checks the record's kind before it
 * dereferences the typed parameters, then refuses what it does not take, and only then calls the
 * kernel. For the random effects this order matters: a refusal after the kernel had drawn numbers
 * would leave the generator advanced before the operation ran again elsewhere. Labels and counts
 * follow a successful kernel, so a failed one adds none here.
 */
#include "compute/pool_simd/ops/effects.hpp"

#include <cmath>
#include <utility>

#include "compute/effect_rng.hpp"
#include "compute/native_layout.hpp"
#include "compute/pool_cpu/ops/effects.hpp"
#include "compute/pool_cpu/ops/effects_random.hpp"
#include "compute/kernel_telemetry.hpp"
#include "compute/telemetry.hpp"

namespace mavrel::compute::pool_simd {

namespace {

using image::PixelMode;

// Output channels of a 3D table's target mode; 0 for the modes it cannot
// produce natively.
constexpr std::uint32_t lut_target_channels(PixelMode target) {
  switch (target) {
    case PixelMode::RGB:
      return 3;
    case PixelMode::RGBA:
    case PixelMode::CMYK:
      return 4;
    default:
      return 0;
  }
}

}  // namespace

ExecutorResult simd_effect_noise(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = pool_cpu::check_kind(op, ImageOpKind::EffectNoise)) return std::unexpected(std::move(*e));
  if (image.height() == 0 || !std::isfinite(op.get_if<ImageOp::EffectNoise>()->sigma) || image.width() == 0) {
    return refuse(ImageOpKind::EffectNoise);
  }
  auto out = pool_cpu::op_effects_effect_noise(image, op, mode);
  if (!out) return out;
  set_operation_path("vector");
  // A block stands for eight pixels whatever the channel count, a partial last one included: 5 × 5
  // pixels give ceil(25 / 8) = 4. One side is widened first because a 32-bit product could wrap.
  add_vector_blocks(ceil_div(std::uint64_t{image.width()} * image.height(), 8));
  return out;
}

ExecutorResult simd_effect_spread(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = pool_cpu::check_kind(op, ImageOpKind::EffectSpread)) return std::unexpected(std::move(*e));
  const auto c = layout_channels(LayoutSet::Geometry, image.tag(), mode);
  if (!c) return refuse(ImageOpKind::EffectSpread);
  const auto n = frame_bytes(image.width(), image.height(), *c);
  // Overflow is a ValueError, not the NotImplementedError that hands the operation to the CPU back
  // end.
  if (!n) return std::unexpected(CoreError::ValueError("SIMD EffectSpread image length overflow"));
  if (*n != image.sample_count()) return refuse(ImageOpKind::EffectSpread);
  // The record keeps the distance in 32 bits; it is read unsigned.
  const auto distance = static_cast<std::uint32_t>(op.get_if<ImageOp::EffectSpread>()->distance);
  auto out = pool_cpu::op_effects_effect_spread(image, op, mode);
  if (!out) return out;
  // Emptiness is tested before the distance, so a raster without bytes gets this label, and no
  // counts, at every distance.
  if (*n == 0) {
    set_operation_path("scalar-control");
  } else if (distance == 0) {
    set_operation_path("native-copy");
    add_vector_blocks(ceil_div(*n, 16));
    add_scalar_tail(*n % 16);
  } else if (distance == 1) {
    set_operation_path("native-identity");
  } else {
    set_operation_path("vector");
    // Here a block is counted for each pixel, not for eight as in the noise executor.
    add_vector_blocks(std::uint64_t{image.width()} * image.height());
  }
  return out;
}

bool color3dlut_simd_supported(DynamicTag tag, std::uint32_t width, std::uint32_t height, std::uint64_t samples,
                               const std::array<std::uint32_t, 3>& size, std::uint64_t table_length,
                               std::uint32_t channels, PixelMode input, PixelMode target, ModeName mode) {
  // A given mode must spell the table's input mode; without one, the storage test below decides
  // alone.
  if (mode) {
    const auto name = image::pixel_mode_name(input);
    if (!name || *mode != *name) return false;
  }
  std::uint32_t input_bytes = 0;
  if (input == PixelMode::RGB && tag == DynamicTag::ImageRgb8) input_bytes = 3;
  if ((input == PixelMode::RGBA || input == PixelMode::CMYK) && tag == DynamicTag::ImageRgba8) input_bytes = 4;
  if (input_bytes == 0) return false;
  const std::uint32_t out_channels = lut_target_channels(target);
  if (out_channels == 0) return false;
  for (std::uint32_t side : size) {
    if (side < 2 || side > 65) return false;
  }
  if ((channels != 3 && channels != 4) || out_channels < channels) return false;
  // The side limits above keep this product small: at most 4 × 65 × 65 × 65 = 1,098,500, so it
  // cannot overflow.
  const std::uint64_t entries = std::uint64_t{channels} * size[0] * size[1] * size[2];
  if (table_length != entries) return false;
  const auto n = frame_bytes(width, height, input_bytes);
  if (!n || *n != samples) return false;
  return std::uint64_t{width} * height >= 8;
}

ExecutorResult simd_color_3d_lut(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = pool_cpu::check_kind(op, ImageOpKind::Color3DLut)) return std::unexpected(std::move(*e));
  const auto& p = *op.get_if<ImageOp::Color3DLut>();
  // A missing table reads as length 0 here, and the test below stops at the null pointer before
  // looking at anything else.
  const std::uint64_t table_length = p.table ? p.table->size() : 0;
  if (!p.table || !color3dlut_simd_supported(image.tag(), image.width(), image.height(), image.sample_count(), p.size,
                                             table_length, p.channels, p.source_mode, p.target_mode, mode)) {
    return refuse(ImageOpKind::Color3DLut);
  }
  // The support test proved only the input size. RGB to RGBA grows each pixel from 3 to 4 bytes,
  // so the output needs its own overflow check.
  if (!frame_bytes(image.width(), image.height(), lut_target_channels(p.target_mode))) {
    return std::unexpected(CoreError::ValueError("SIMD Color3DLut output size overflow"));
  }
  auto out = pool_cpu::color_3d_lut_image(image, op);
  if (!out) return std::unexpected(std::move(out.error()));
  const std::uint64_t pixels = std::uint64_t{image.width()} * image.height();
  // Only whole blocks count as vector work here: 20 pixels give 2 blocks and a tail of 4.
  report_kernel(out->tier, {.vector_blocks = pixels / 8, .scalar_tail = pixels % 8, .scalar_elements = pixels});
  return std::move(out->image);
}

}  // namespace mavrel::compute::pool_simd
