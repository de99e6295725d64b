/*
 * Runs grayscale, colorize and mode conversion behind a layer that decides acceptance and counts
 * work, while the pixels come from the pool_cpu functions. Each executor checks the raster's tag,
 * mode and length, works out the vector blocks and tail its kernel counts, calls the CPU function,
 * and then reports those numbers with the tier that came back. Unsuitable input ends in a refusal
 * before the CPU call, and the counts have no influence on the pixels. Convert shares its
 * acceptance test, simd_supports_convert, with callers that hold just the numbers, so a new route
 * needs both that test and a count in simd_convert.
 */
#include "compute/pool_simd/ops/colour.hpp"

#include <utility>

#include "compute/native_layout.hpp"
#include "compute/pool_cpu/ops/convert.hpp"
#include "compute/pool_cpu/ops/grayscale.hpp"
#include "compute/pool_cpu/ops/hsv_rows.hpp"
#include "compute/pool_cpu/ops/ycbcr_rows.hpp"
#include "compute/kernel_telemetry.hpp"
#include "compute/telemetry.hpp"
#include "raster/buffer.hpp"

namespace mavrel::compute::pool_simd {

namespace {

using image::ImageMode;
using support::SimdTier;

// Two 32-bit sides can multiply to nearly 2^64, so pixels * 4 could wrap. Below 2^62 pixels the
// product is at most 2^64 − 4 and the byte comparison is exact.
constexpr std::uint64_t TWO_POW_62 = std::uint64_t{1} << 62;
// From this many pixels the CMYK grey kernel works row by row.
constexpr std::uint64_t CMYK_ROW_FORM_PIXELS = 262'144;

// The default of four also catches enumerators that are no four-byte target, so plan_conversion
// rejects those past F before it asks.
constexpr std::uint64_t target_channels_of(ImageMode target) {
  switch (target) {
    case ImageMode::L:
      return 1;
    case ImageMode::LA:
      return 2;
    case ImageMode::RGB:
    case ImageMode::YCbCr:
    case ImageMode::HSV:
      return 3;
    default:
      return 4;
  }
}

// An absent mode equals no name; callers that accept a missing mode test for that themselves.
bool mode_is(ModeName mode, std::string_view name) { return mode && *mode == name; }

bool i16_mode(ModeName mode) { return mode && image::is_i16_mode(*mode); }

// The vector blocks of the conversion kernel the plan selects for n pixels.
std::uint64_t convert_blocks(const ConvertPlan& p, DynamicTag tag, ModeName mode, std::uint64_t n) {
  // The order of the tests matters: these targets are settled before the source is looked at, and
  // pairs that match no kernel fall to the re-layout at the end. There "L" to "LA" has at most 2
  // bytes per pixel, hence 16 / 2 = 8 pixels a block, and 20 pixels count 3 blocks.
  const ImageMode t = p.target;
  if (t == ImageMode::CMYK) return ceil_div(n, 4);
  if (t == ImageMode::YCbCr || t == ImageMode::HSV) return ceil_div(n, 8);
  if (p.source_is_grey) {
    if (p.source_channels == 1 && p.target_channels == 3) return ceil_div(n, 16);
    if (p.source_channels == 1 && t == ImageMode::RGBA) return ceil_div(n, 16);
    if (p.source_channels == 2 && t == ImageMode::RGBA) return ceil_div(n, 4);
  } else if (p.source_channels == 4 && t == ImageMode::LA && !p.source_is_rgbx) {
    return ceil_div(n, 8);
  }
  if (t == ImageMode::I || t == ImageMode::F) return ceil_div(n, 8);
  if (!p.source_is_grey && (t == ImageMode::L || t == ImageMode::LA)) {
    // Three-channel RGB to "L" runs the 16-pixel luma kernel.
    if (t == ImageMode::L && p.source_channels == 3 && tag == DynamicTag::ImageRgb8 && (!mode || *mode == "RGB")) {
      return ceil_div(n, 16);
    }
    return ceil_div(n, 8);
  }
  // Re-layout: 16 / max(source, target) pixels per 16-byte block.
  return ceil_div(n, 16 / std::max(p.source_channels, p.target_channels));
}

// The tier of the YCbCr and HSV rows of a colour source, which pick their
// kernels themselves; the grey sources' YCbCr and every other path without
// a twin family are scalar.
SimdTier unlisted_rows_tier(const DynamicImage& image, ImageMode target) {
  const bool grey = image.tag() == DynamicTag::ImageLuma8 || image.tag() == DynamicTag::ImageLumaA8;
  if (target == ImageMode::YCbCr && !grey && pool_cpu::has_avx2_ycbcr_rows()) return SimdTier::Avx2;
  // This test looks at the target alone, so a grey source converted to HSV reports the same tier
  // as a colour one.
  if (target == ImageMode::HSV && pool_cpu::has_avx2_hsv_rows()) return SimdTier::Avx2;
  return SimdTier::Scalar;
}

}  // namespace

std::optional<ConvertPlan> plan_conversion(DynamicTag tag, ImageMode target, ModeName mode) {
  if (mode_is(mode, "RGBa") && target == ImageMode::L) return std::nullopt;
  // Relies on the numeric order of ImageMode: whatever is declared after F has no plan. Reordering
  // the enumerators changes which targets are accepted here.
  if (static_cast<std::uint8_t>(target) > static_cast<std::uint8_t>(ImageMode::F)) return std::nullopt;
  const auto c = layout_channels(LayoutSet::Strict, tag, mode);
  if (!c) return std::nullopt;
  ConvertPlan p;
  p.source_channels = *c;
  p.target_channels = target_channels_of(target);
  p.source_is_grey = *c < 3;
  p.source_is_rgbx = mode_is(mode, "RGBX");
  p.target = target;
  return p;
}

bool simd_supports_convert(DynamicTag tag, std::uint32_t width, std::uint32_t height, std::uint64_t bytes,
                           ImageMode target, bool has_payload, ModeName mode) {
  if (has_payload) return false;
  const std::uint64_t pixels = std::uint64_t{width} * height;
  // This branch gives the final answer for "CMYK" to RGB and does not fall back to a plan. The
  // bound on the pixels is tested before the product it protects.
  if (target == ImageMode::RGB && mode_is(mode, "CMYK")) {
    return tag == DynamicTag::ImageRgba8 && pixels < TWO_POW_62 && bytes == pixels * 4;
  }
  // The byte length is not looked at on this route; simd_convert compares the sample count itself.
  // The limit of 5 again depends on the order of ImageMode.
  if (static_cast<std::uint8_t>(target) < 5 && i16_mode(mode) && tag == DynamicTag::ImageLuma16) return true;
  const auto plan = plan_conversion(tag, target, mode);
  if (!plan) return false;
  const auto n = frame_bytes(width, height, plan->source_channels);
  return n && *n == bytes;
}

ExecutorResult simd_grayscale(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  const auto c = layout_channels(LayoutSet::Grayscale, image.tag(), mode);
  if (!c) return refuse(ImageOpKind::Grayscale);
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  const std::uint64_t pixels = std::uint64_t{w} * h;
  const std::uint64_t bytes = byte_length(image);
  std::uint64_t blocks = 0;
  std::uint64_t tail = 0;
  if (mode_is(mode, "CMYK")) {
    if (image.tag() != DynamicTag::ImageRgba8 || bytes != pixels * 4) return refuse(ImageOpKind::Grayscale);
    // The small form treats the raster as one run and the large form rounds up in each row. 100 ×
    // 10 pixels count ceil(1000 / 16) = 63 blocks, while 1000 × 300 pixels count 300 × 63 = 18900.
    blocks = pixels < CMYK_ROW_FORM_PIXELS ? ceil_div(pixels, 16) : saturating_product(h, ceil_div(w, 16));
  } else if (mode_is(mode, "YCbCr")) {
    if (image.tag() != DynamicTag::ImageRgb8 || !raster::CheckedDims::create(w, h, 3) || bytes != pixels * 3) {
      return refuse(ImageOpKind::Grayscale);
    }
    // 48 bytes are 16 pixels of 3 bytes, and here the remainder is a tail instead of a rounded-up
    // block: 100 pixels give 300 / 48 = 6 blocks and 100 − 96 = 4 tail pixels.
    blocks = bytes / 48;
    tail = pixels - 16 * blocks;
  } else {
    const auto n = frame_bytes(w, h, *c);
    if (!n || *n != bytes) return refuse(ImageOpKind::Grayscale);
    blocks = *c == 1 ? 0 : ceil_div(pixels, 16);
  }
  auto grey = pool_cpu::convert_to_l_rows(image, mode);
  if (!grey) return std::unexpected(std::move(grey.error()));
  // Reached by one-channel sources, empty rasters and "YCbCr" rasters under 16 pixels; no kernel
  // counts are reported for them.
  if (blocks == 0) {
    set_operation_path("scalar-control");
  } else if (grey->tier) {
    report_kernel(*grey->tier, {.vector_blocks = blocks, .scalar_tail = tail, .scalar_elements = pixels},
                  *c == 1 ? "native-copy" : "vector");
  } else {
    report_kernel(SimdTier::Scalar, {.scalar_elements = pixels});
  }
  (void)op;
  return DynamicImage(std::move(grey->grey));
}

ExecutorResult simd_colorize(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = pool_cpu::check_kind(op, ImageOpKind::Colorize)) return std::unexpected(std::move(*e));
  if (mode && *mode != "L") return refuse(ImageOpKind::Colorize);
  const std::uint64_t n = std::uint64_t{image.width()} * image.height();
  // The n == 0 test makes an empty image a refusal, unlike in simd_convert, which returns an empty
  // raster.
  if (image.tag() != DynamicTag::ImageLuma8 || n == 0 || n != image.sample_count()) {
    return refuse(ImageOpKind::Colorize);
  }
  auto out = pool_cpu::colorize_image(image, op);
  if (!out) return std::unexpected(std::move(out.error()));
  // 100 pixels make ceil(100 / 16) = 7 blocks, reported as 28. The product saturates, so a huge
  // raster cannot wrap to a small count.
  report_kernel(out->tier, {.vector_blocks = saturating_product(4, ceil_div(n, 16)), .scalar_elements = n});
  return std::move(out->image);
}

ExecutorResult simd_convert(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = pool_cpu::check_kind(op, ImageOpKind::Convert)) return std::unexpected(std::move(*e));
  const auto& p = *op.get_if<ImageOp::Convert>();
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  const std::uint64_t n = std::uint64_t{w} * h;
  const DynamicTag tag = image.tag();
  if (!simd_supports_convert(tag, w, h, byte_length(image), p.target, p.conversion_table != nullptr, mode)) {
    return refuse(ImageOpKind::Convert);
  }
  std::uint64_t blocks = 0;
  std::uint64_t tail = 0;
  if (n == 0) {
    // Nothing to convert: the empty raster of the target's storage.
  } else if (p.target == ImageMode::RGB && mode_is(mode, "CMYK")) {
    blocks = ceil_div(n, 16);
  } else if (static_cast<std::uint8_t>(p.target) < 5 && i16_mode(mode) && tag == DynamicTag::ImageLuma16) {
    // Makes up for the length check that simd_supports_convert leaves out for 16-bit sources. It
    // has to come before convert_image is called.
    if (n != image.sample_count()) return refuse(ImageOpKind::Convert);
    blocks = ceil_div(n, 8);
  } else {
    const auto plan = plan_conversion(tag, p.target, mode);
    if (!plan) return refuse(ImageOpKind::Convert);
    if (plan->source_channels == 3 && p.target == ImageMode::RGBA && tag == DynamicTag::ImageRgb8 &&
        (!mode || *mode == "RGB")) {
      // RGB to RGBA counts whole 4-pixel blocks and a tail, where convert_blocks rounds up: 10
      // pixels are 2 blocks and 2 tail pixels.
      blocks = n / 4;
      tail = n % 4;
    } else {
      blocks = convert_blocks(*plan, tag, mode, n);
    }
  }
  auto out = pool_cpu::convert_image(image, p.target, mode);
  if (!out) return std::unexpected(std::move(out.error()));
  if (n == 0) {
    set_operation_path("scalar-control");
  } else {
    // A conversion that names no tier gets the one its row kernels would pick for this source and
    // target.
    report_kernel(out->tier.value_or(unlisted_rows_tier(image, p.target)),
                  {.vector_blocks = blocks, .scalar_tail = tail, .scalar_elements = n});
  }
  return std::move(out->image);
}

ExecutorResult simd_convert_lab(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = pool_cpu::check_kind(op, ImageOpKind::ConvertLab)) return std::unexpected(std::move(*e));
  if (image.tag() != DynamicTag::ImageRgb8 || (mode && *mode != "RGB")) return refuse(ImageOpKind::ConvertLab);
  // Set before the CPU call, so the path is recorded even when that call returns an error.
  set_operation_path("scalar-control");
  return pool_cpu::op_color_convert_lab(image, op, mode);
}

}  // namespace mavrel::compute::pool_simd
