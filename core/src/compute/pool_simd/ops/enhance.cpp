/*
 * Decides which brightness, contrast and sharpness calls the SIMD back end takes, has CPU code
 * compute the bytes, and reports the work under the tier the kernel says it ran on. Layout and
 * size tests come before the kernels because the later arithmetic and table splitting rely on
 * them. Contrast reduces the image to one degenerate pixel and a lookup table, while sharpness
 * works from the byte and band counts of its layout. A factor of exactly 1 skips the kernel for
 * brightness and sharpness, but not for contrast.
 */
#include "compute/pool_simd/ops/enhance.hpp"

#include <cmath>
#include <utility>

#include "compute/kernel_telemetry.hpp"
#include "compute/native_layout.hpp"
#include "compute/pool_cpu/ops/enhance.hpp"
#include "compute/telemetry.hpp"
#include "ops/enhance.hpp"
#include "raster/buffer.hpp"

namespace mavrel::compute::pool_simd {

namespace {

// The narrowing comes first on purpose: 1e39 is finite as a double but becomes infinite as a
// float, and is rejected.
bool finite_as_float(double factor) { return std::isfinite(static_cast<float>(factor)); }

}  // namespace

std::optional<SharpnessLayout> sharpness_layout_channels(DynamicTag tag, ModeName mode) {
  const auto c = layout_channels(LayoutSet::Sharpness, tag, mode);
  if (!c) return std::nullopt;
  std::uint32_t bands = *c;
  if (tag == DynamicTag::ImageLumaA8) bands = 1;
  if (tag == DynamicTag::ImageRgba8 && (!mode || *mode == "RGBA")) bands = 3;
  return SharpnessLayout{*c, bands};
}

ExecutorResult simd_brightness(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = pool_cpu::check_kind(op, ImageOpKind::Brightness)) return std::unexpected(std::move(*e));
  const double factor = op.get_if<ImageOp::Brightness>()->factor;
  const auto c = layout_channels(LayoutSet::Enhance, image.tag(), mode);
  // The guard works in 32 bits and also turns away empty images. 40,000 × 40,000 RGB pixels need
  // 4,800,000,000 bytes, more than 32 bits hold, so they are refused.
  if (!c || !byte_count_guard(image.width(), image.height(), *c)) return refuse(ImageOpKind::Brightness);
  if (factor == 1.0) return labelled_copy(image);
  const auto bands = pool_cpu::brightness_native_bands(image.tag(), mode);
  if (!bands) return refuse(ImageOpKind::Brightness);
  auto out = pool_cpu::brightness_native(image, factor, *bands);
  if (!out) return std::unexpected(std::move(out.error()));
  const std::uint64_t n = byte_length(image);
  // A partial last block counts as a whole one: 100 bytes give 7 blocks.
  report_kernel(out->tier, {.vector_blocks = ceil_div(n, 16), .scalar_elements = n});
  return std::move(out->image);
}

ExecutorResult simd_contrast(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = pool_cpu::check_kind(op, ImageOpKind::Contrast)) return std::unexpected(std::move(*e));
  // The layouts with a degenerate pixel (ops/enhance.hpp), whose table the
  // CPU executor builds: the Saturation set and "RGBX".
  auto c = layout_channels(LayoutSet::Saturation, image.tag(), mode);
  if (!c && image.tag() == DynamicTag::ImageRgba8 && mode && *mode == "RGBX") c = 4;
  if (!c) return refuse(ImageOpKind::Contrast);
  if (!finite_as_float(op.get_if<ImageOp::Contrast>()->factor)) return refuse(ImageOpKind::Contrast);
  const std::uint32_t p = *c;
  const auto n = frame_bytes(image.width(), image.height(), p);
  // The overflow test must stay first, since the other two read the value. A 2 × 1 RGB image has 6
  // bytes and is refused as too short.
  if (!n || *n < 8 || *n != byte_length(image)) return refuse(ImageOpKind::Contrast);
  // The CPU executor's table over the image's own bytes.
  const auto degenerate = ops::contrast_degenerate_pixel(image, mode);
  // The blend table is built from this pixel but split into bands by p, so the two widths must
  // agree.
  if (!degenerate || degenerate->bytes_per_pixel != p) return refuse(ImageOpKind::Contrast);
  // One degenerate pixel serves the whole image, so an output byte depends only on its band and
  // its old value, and the blend can be tabulated once.
  const std::vector<std::uint8_t> table = ops::enhance_blend_lut(*degenerate, op.get_if<ImageOp::Contrast>()->factor);
  auto out = pool_cpu::map_image_tables(image, pool_cpu::prepare_lut_tables(table, p));
  if (!out) return std::unexpected(std::move(out.error()));
  report_band_tables(out->tier, image.width(), image.height(), p);
  return std::move(out->image);
}

ExecutorResult simd_color_saturation(const DynamicImage&, const ImageOp& op, ModeName) {
  // A record of the wrong kind gets its own error; only a matching one is refused and so handed
  // on.
  if (auto e = pool_cpu::check_kind(op, ImageOpKind::ColorSaturation)) return std::unexpected(std::move(*e));
  return refuse(ImageOpKind::ColorSaturation);
}

ExecutorResult simd_sharpness(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = pool_cpu::check_kind(op, ImageOpKind::Sharpness)) return std::unexpected(std::move(*e));
  const auto layout = sharpness_layout_channels(image.tag(), mode);
  if (!layout) return refuse(ImageOpKind::Sharpness);
  const double factor = op.get_if<ImageOp::Sharpness>()->factor;
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  const auto n = frame_bytes(w, h, layout->bytes_per_pixel);
  // The minimum sides also protect the unsigned subtractions below: w - 2 would wrap for a width
  // of 1.
  if (!std::isfinite(factor) || w < 3 || h < 3 || !n || *n == 0 || *n != byte_length(image)) {
    return refuse(ImageOpKind::Sharpness);
  }
  // The comparison is made in double precision, so 1.0 + 1e-12 still goes through the kernel
  // although it rounds to 1 as a float.
  if (factor == 1.0) {
    // An unchanged copy, as the Duplicate kernel makes it ("CMYK" is not
    // one of its layouts).
    if (!layout_channels(LayoutSet::Strict, image.tag(), mode)) return refuse(ImageOpKind::Sharpness);
    return labelled_copy(image);
  }
  // A factor beyond the single-precision range would blend with an infinite
  // weight; the CPU back end's rule decides those.
  if (!finite_as_float(factor)) return refuse(ImageOpKind::Sharpness);
  auto out = pool_cpu::sharpness_native(image, mode, static_cast<float>(factor));
  // A kernel error is replaced by the refusal, unlike in brightness and contrast, which pass it
  // on.
  if (!out) return refuse(ImageOpKind::Sharpness);
  const std::uint64_t iw = w - 2;
  const std::uint64_t ih = h - 2;
  const std::uint32_t p = layout->bytes_per_pixel;
  const std::uint32_t b = layout->bands;
  // A vector twin's blocks in units of eight samples of a band ("RGB" rows
  // eight bytes, "RGBX" two pixels), its border samples as the tail.
  std::uint64_t blocks = 0;
  // Three-band rows count as one run of bytes. At 10 × 5 the interior is 8 × 3, so a row has 24
  // bytes, or 3 blocks, and the image 9.
  if (p == 3 && b == 3) {
    blocks = saturating_product(ih, (3 * iw + 7) / 8);
  } else if (mode && *mode == "RGBX" && b == 4) {
    blocks = saturating_product(ih, ceil_div(iw, 2));
  } else {
    // Bands are counted separately here: the same 10 × 5 size as RGBA gives 3 rows × 3 bands × 1
    // block = 9.
    blocks = saturating_product(ih * b, ceil_div(iw, 8));
  }
  // Subtracting 4 keeps the corners from counting twice: 10 × 5 has 20 + 10 - 4 = 26 border
  // pixels, the 50 pixels less the 24 inside.
  const std::uint64_t border = std::uint64_t{b} * (2 * std::uint64_t{w} + 2 * std::uint64_t{h} - 4);
  report_kernel(out->tier, {.vector_blocks = blocks,
                            .scalar_tail = border,
                            .scalar_elements = saturating_product(std::uint64_t{w} * h, b)});
  return raster::raw_bytes_to_image(w, h, std::move(out->bytes), p, true);
}

}  // namespace mavrel::compute::pool_simd
