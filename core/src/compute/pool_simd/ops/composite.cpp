/*
 * Decides whether an alpha composite, a masked composite or a blend of two images can run here,
 * then has the pool_cpu executors make the pixels and reports the block counts. The support tests
 * work from shapes, modes and sizes without loading pixels. The executors load the operands
 * afterwards and compare the real rasters with what was assumed, because a plan made from metadata
 * alone must not reach a kernel with other storage. A mismatch is a refusal, whereas a failure to
 * load an operand is passed on as that error.
 */
#include "compute/pool_simd/ops/composite.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "compute/pool_cpu/ops/composite.hpp"
#include "compute/pool_simd/ops/paste.hpp"
#include "compute/kernel_telemetry.hpp"
#include "compute/native_layout.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "raster/buffer.hpp"
#include "support/checked.hpp"

namespace mavrel::compute::pool_simd {

namespace {

using ops::PasteKind;
using ops::PastePlan;
using K = ImageOpKind;

}  // namespace

bool simd_supports_alpha_composite(const RasterShape& image, const SharedImage& source, ModeName mode) {
  // The tag fixes the one mode name that both the image and the source must carry. An image
  // without a mode is taken by its tag, but a source without one is turned down.
  std::string_view required;
  if (image.tag == DynamicTag::ImageLumaA8) {
    required = "LA";
  } else if (image.tag == DynamicTag::ImageRgba8) {
    required = "RGBA";
  } else {
    return false;
  }
  if (mode && *mode != required) return false;
  const auto source_mode = ops::operand_mode(source);
  if (!source_mode || *source_mode != required) return false;
  if (!ops::operand_has_size(source, image.width, image.height)) return false;
  // The product is formed in 32 bits, so 65536 × 65536 pixels overflow and count as unsupported.
  // An empty image passes; 1 to 7 pixels, less than one block of eight, do not.
  const auto pixels = support::checked_mul<std::uint32_t>(image.width, image.height);
  return pixels && (*pixels == 0 || *pixels >= 8);
}

std::optional<PastePlan> simd_supports_composite_module(const RasterShape& image, const ImageOp::CompositeModule& op,
                                                        ModeName mode) {
  const auto layout = band_write_layout(image.tag, mode);
  if (!layout || !op.image || !op.mask) return std::nullopt;
  const auto operand = ops::operand_size(op.image);
  if (!operand) return std::nullopt;
  const auto operand_mode = ops::operand_mode(op.image);
  // Names are compared, not just band counts, since two layouts of equal width may give their
  // bytes different meanings.
  if (!operand_mode || *operand_mode != layout->name) return std::nullopt;
  const auto mask_mode = ops::operand_mode(op.mask);
  if (!mask_mode) return std::nullopt;
  const ops::MaskLayout mask = ops::simd_layout_for_mode(*mask_mode, op.mask_alpha);
  if (mask.kind == ops::MaskKind::Unusable) return std::nullopt;
  if (!ops::operand_has_size(op.mask, image.width, image.height)) return std::nullopt;
  PastePlan plan;
  // The overlap starts at the origin: an image of 100 × 50 and an operand of 80 × 60 share 80 × 50
  // pixels.
  const std::uint64_t w = std::min(operand->width, image.width);
  const std::uint64_t h = std::min(operand->height, image.height);
  // Both sides are set together or neither is, so an overlap with one empty side leaves the clip
  // at its defaults.
  if (w != 0 && h != 0) {
    plan.clip.width = w;
    plan.clip.height = h;
  }
  // The region is the size of the image and its mask, which may be larger than the clip.
  plan.region_width = image.width;
  plan.region_height = image.height;
  plan.target = *layout;
  plan.mask_bytes = mask.bytes;
  plan.mask_alpha_index = mask.alpha_index;
  plan.mask_premultiplied = mask.premultiplied;
  plan.kind = mask.kind == ops::MaskKind::Bilevel ? PasteKind::BilevelMask : PasteKind::CoverageMask;
  return plan;
}

ExecutorResult simd_alpha_composite(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = pool_cpu::check_kind(op, K::AlphaComposite)) return std::unexpected(std::move(*e));
  const ImageOp::AlphaComposite& p = *op.get_if<ImageOp::AlphaComposite>();
  // Placement other than the origin is refused here because the support test does not see the
  // offsets.
  if (p.dest[0] != 0 || p.dest[1] != 0 || p.source[0] != 0 || p.source[1] != 0 || !p.image) {
    return refuse(K::AlphaComposite);
  }
  if (!simd_supports_alpha_composite(shape_of(image), p.image, mode)) return refuse(K::AlphaComposite);
  auto src = p.image->pixels();
  if (!src) return std::unexpected(std::move(src.error()));
  const DynamicImage& s = **src;
  // Two bytes are certain when the tag is not RGBA, because the support test let just these two
  // tags through.
  const std::uint64_t b = image.tag() == DynamicTag::ImageRgba8 ? 4 : 2;
  const std::uint64_t pixels = pool_cpu::pixel_count(image);
  const auto n = support::checked_mul<std::uint64_t>(pixels, b);
  if (s.tag() != image.tag() || s.sample_count() != image.sample_count() || !n || *n != s.sample_count() ||
      pixels > raster::MAX_PIXELS) {
    return refuse(K::AlphaComposite);
  }
  auto out = pool_cpu::op_effects_alpha_composite(image, op, mode);
  if (!out) return out;
  // 20 pixels give 2 blocks and a tail of 4. An empty image lands on "scalar-control" with a tail
  // of 0.
  if (pixels / 8 == 0) {
    set_operation_path("scalar-control");
  } else {
    set_operation_path("vector");
    add_vector_blocks(pixels / 8);
  }
  add_scalar_tail(pixels % 8);
  return out;
}

ExecutorResult simd_composite_module(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = pool_cpu::check_kind(op, K::CompositeModule)) return std::unexpected(std::move(*e));
  const ImageOp::CompositeModule& p = *op.get_if<ImageOp::CompositeModule>();
  const auto plan = simd_supports_composite_module(shape_of(image), p, mode);
  if (!plan) return refuse(K::CompositeModule);
  auto operand = p.image->pixels();
  if (!operand) return std::unexpected(std::move(operand.error()));
  const DynamicImage& b = **operand;
  // Both rasters are held to the one target layout of the plan, so the blend can step through them
  // with the same bytes per pixel.
  if (!simd_supports_put_pixel_data(shape_of(image), plan->target) ||
      !simd_supports_put_pixel_data(shape_of(b), plan->target)) {
    return refuse(K::CompositeModule);
  }
  const auto size = p.image->size();
  if (!size) return std::unexpected(std::move(size.error()));
  // The clip was computed from the size the operand announced. If its pixels have another size,
  // the clip could reach outside them.
  if (size->width != b.width() || size->height != b.height()) return refuse(K::CompositeModule);
  auto mask = p.mask->pixels();
  if (!mask) return std::unexpected(std::move(mask.error()));
  const DynamicImage& m = **mask;
  // Reads the enumerator as a channel count: tags 0 to 3 stand for masks of 1 to 4 bytes, so tag +
  // 1 must equal mask_bytes. Reordering DynamicTag would break this test.
  const auto tag = static_cast<std::uint32_t>(m.tag());
  const auto px = support::checked_mul<std::uint32_t>(m.width(), m.height());
  const auto mask_samples = px ? support::checked_mul<std::uint32_t>(*px, static_cast<std::uint32_t>(plan->mask_bytes))
                               : std::nullopt;
  if (tag > 3 || tag + 1 != plan->mask_bytes || !mask_samples || *mask_samples != m.sample_count() ||
      m.width() != image.width() || m.height() != image.height()) {
    return refuse(K::CompositeModule);
  }
  // The operand goes first because the result has its size, and the image is laid over it.
  if (!masked_blend_fits(byte_length(b), byte_length(image), byte_length(m), b.width(), b.height(), *plan) ||
      pool_cpu::pixel_count(b) > raster::MAX_PIXELS) {
    return refuse(K::CompositeModule);
  }
  // Filled in by composite_module_image; the counts below depend on it, so they have to follow the
  // call.
  support::SimdTier tier = support::SimdTier::Scalar;
  auto out = pool_cpu::composite_module_image(image, op, mode, tier);
  if (!out) return out;
  // A vector blend counts the operand's copy for every layout but "L", then
  // its own steps.
  const BlendCounts counts = masked_blend_counts(*plan);
  // An operand of 300 bytes adds ceil(300 / 16) = 19 blocks and a tail of 300 % 16 = 12, so the
  // last partial block appears in both numbers.
  if (tier != support::SimdTier::Scalar && plan->target.name != "L" && pipeline_telemetry_enabled()) {
    const std::uint64_t n = byte_length(b);
    add_vector_blocks(ceil_div(n, 16));
    add_scalar_tail(n % 16);
  }
  const std::uint64_t bytes = saturating_product(saturating_product(plan->clip.width, plan->target.bytes),
                                                 plan->clip.height);
  report_kernel(tier, {.vector_blocks = counts.blocks, .scalar_tail = counts.tail, .scalar_elements = bytes},
                counts.label);
  return out;
}

bool simd_supports_blend_module(const RasterShape& image, const ImageOp::BlendModule& op, ModeName mode) {
  // An infinite or NaN alpha has no usable mix, so it is turned down before either image is
  // examined.
  if (!std::isfinite(op.alpha) || !op.image) return false;
  const auto c = layout_channels(LayoutSet::Colour, image.tag, mode);
  const auto n = c ? frame_bytes(image.width, image.height, *c) : std::nullopt;
  if (!n || *n != image.bytes) return false;
  const auto operand_mode = ops::operand_mode(op.image);
  // At this point c holds a value, because without one n would be empty and the function would
  // have returned.
  if (!operand_mode || *operand_mode == "LAB" || ops::mode_band_count(*operand_mode) != c) return false;
  return ops::operand_has_size(op.image, image.width, image.height);
}

ExecutorResult simd_blend_module(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = pool_cpu::check_kind(op, K::BlendModule)) return std::unexpected(std::move(*e));
  const ImageOp::BlendModule& p = *op.get_if<ImageOp::BlendModule>();
  if (!std::isfinite(p.alpha) || !p.image) return refuse(K::BlendModule);
  auto name = image::image_mode_name(*p.image);
  if (!name) return std::unexpected(std::move(name.error()));
  auto pixels = p.image->pixels();
  if (!pixels) return std::unexpected(std::move(pixels.error()));
  const DynamicImage& other = **pixels;
  // With the pixels at hand the operand's tag, sides and byte length are compared directly, which
  // is stricter than the band count used by simd_supports_blend_module.
  const auto c = layout_channels(LayoutSet::Colour, image.tag(), mode);
  const std::uint64_t n = byte_length(image);
  const auto bytes = c ? frame_bytes(image.width(), image.height(), *c) : std::nullopt;
  if (!bytes || *bytes != n || *name == "LAB" || other.tag() != image.tag() || other.width() != image.width() ||
      other.height() != image.height() || byte_length(other) != n) {
    return refuse(K::BlendModule);
  }
  // Comes after the checks, so an empty image with an unsuitable operand is still refused, and
  // before the blend, so no kernel sees zero rows.
  if (n == 0) return labelled_copy(image);
  support::SimdTier tier = support::SimdTier::Scalar;
  auto out = pool_cpu::blend_module_image(image, op, mode, tier);
  if (!out) return out;
  // Rows are rounded up one by one: 10 RGB pixels are 30 bytes or 2 blocks, and 4 such rows count
  // 8 blocks, not ceil(120 / 16) = 8 by way of the total; with 5 rows it is 10 against ceil(150 /
  // 16) = 10.
  const std::uint64_t row = std::uint64_t{*c} * image.width();
  report_kernel(tier, {.vector_blocks = saturating_product(image.height(), ceil_div(row, 16)), .scalar_elements = n});
  return out;
}

}  // namespace mavrel::compute::pool_simd
