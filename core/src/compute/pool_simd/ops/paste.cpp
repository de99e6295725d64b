/*
 * Checks that a paste fits one of three roads, has the CPU back end's paste_image produce the
 * pixels, and records block and tail counts worked out from the clipped rectangle. simd_paste
 * picks the road from modes and sizes. The road then resolves the source's pixels and compares
 * their real storage and byte length with the layout, refusing before paste_image is called.
 * paste_image may fill in an optional tier: when it does, the counts go out through report_kernel
 * under that tier, and otherwise the road sets its path itself. The planned road gets its layout,
 * clip and mask kind from one PastePlan, which also feeds the fit test and the counts.
 */
#include "compute/pool_simd/ops/paste.hpp"

#include <utility>

#include "compute/pool_cpu/ops/paste.hpp"
#include "compute/kernel_telemetry.hpp"
#include "compute/pool_simd/ops/bands.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "image/modes/mode.hpp"
#include "support/checked.hpp"

namespace mavrel::compute::pool_simd {

namespace {

using ops::PasteKind;
using ops::PastePlan;
using support::checked_mul;
using support::saturating_add;
using K = ImageOpKind;

bool paste_name_in(std::string_view value, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (value == n) return true;
  }
  return false;
}

// The source of a paste has the record's size.
bool source_sized(const ImageOp::Paste& op) {
  // The sign tests must come before the casts: a width of -1 would turn into 2^64 - 1 as an
  // unsigned value.
  return op.width >= 0 && op.height >= 0 &&
         ops::operand_has_size(op.image, static_cast<std::uint64_t>(op.width), static_cast<std::uint64_t>(op.height));
}

// sum ≤ limit with the sum saturating.
bool sum_within(std::uint64_t start, std::uint64_t length, std::uint64_t limit) {
  // With a wrapping sum, a start near 2^64 plus a small length would come out small and pass the
  // limit.
  return saturating_add(start, length) <= limit;
}

// The bytes of a mask in the plan's mask layout: an 8-bit storage of
// mask_bytes channels holding width × height pixels (32-bit product).
bool paste_mask_fits(const DynamicImage& mask, const PastePlan& plan) {
  // Relies on the numeric order of DynamicTag: values 0 to 3 stand for 8-bit storage of 1 to 4
  // channels, so tag + 1 is the channel count. A plan with mask_bytes 4 accepts tag 3 only.
  // Reordering that enum would break this test.
  const auto tag = static_cast<std::uint32_t>(mask.tag());
  if (tag > 3 || tag + 1 != plan.mask_bytes) return false;
  // The products are taken in 32 bits on purpose: a 65536 × 65536 mask reaches 2^32, has no
  // product, and is turned down.
  const auto px = checked_mul<std::uint32_t>(mask.width(), mask.height());
  const auto n = px ? checked_mul<std::uint32_t>(*px, static_cast<std::uint32_t>(plan.mask_bytes)) : std::nullopt;
  return n && *n == mask.sample_count();
}

// Runs the CPU's paste for a repack road whose layouts passed, and reports
// the kernel that ran: a vector tier with the counts over the clipped
// rectangle, or the road's path where nothing was clipped in.
template <class CountsOf>
ExecutorResult run_repack_paste(const DynamicImage& image, const ImageOp& op, ModeName mode, std::string_view path,
                                CountsOf counts_of) {
  // The unchecked get_if is sound because simd_paste has already checked the operation's kind, and
  // the casts of width and height below because source_sized rejected negative values.
  const ImageOp::Paste& p = *op.get_if<ImageOp::Paste>();
  std::optional<support::SimdTier> tier;
  auto out = pool_cpu::paste_image(image, op, mode, tier);
  if (!out) return out;
  // The rectangle is clipped again here for the counts alone; the pixels are already in out.
  // counts_of is called only with a real overlap and a tier to report under.
  const auto clip = ops::clip_paste_rect(image.width(), image.height(), static_cast<std::uint32_t>(p.width),
                                         static_cast<std::uint32_t>(p.height), p.x, p.y);
  if (clip && tier) {
    report_kernel(*tier, counts_of(*clip), path);
  } else {
    set_operation_path(path);
  }
  return out;
}

// Road 1: an "RGBA" source into an "RGB" image.
ExecutorResult paste_rgba_into_rgb(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  const ImageOp::Paste& p = *op.get_if<ImageOp::Paste>();
  // A failure to produce the source's pixels is passed on as its own error, whereas a layout
  // mismatch below becomes a refusal.
  auto src = p.image->pixels();
  if (!src) return std::unexpected(std::move(src.error()));
  const DynamicImage& s = **src;
  const auto w = static_cast<std::uint32_t>(p.width);
  const auto h = static_cast<std::uint32_t>(p.height);
  const auto target = frame_bytes(image.width(), image.height(), 3);
  const auto source = frame_bytes(w, h, 4);
  // The road was chosen from the operand's mode and size; this compares the resolved raster
  // itself, down to exact byte lengths of 3 bytes per target pixel and 4 per source pixel.
  if (image.tag() != DynamicTag::ImageRgb8 || s.tag() != DynamicTag::ImageRgba8 || s.width() != w ||
      s.height() != h || !target || *target != byte_length(image) || !source || *source != byte_length(s)) {
    return refuse(K::Paste);
  }
  return run_repack_paste(image, op, mode, "vector", [](const auto& clip) {
    // A clipped region of 10 × 3 pixels gives 3 × ceil(10 / 4) = 9 blocks and 30 scalar elements,
    // which are pixels here, not bytes.
    return KernelCounts{.vector_blocks = saturating_product(clip.height, ceil_div(clip.width, 4)),
                        .scalar_elements = saturating_product(clip.height, clip.width)};
  });
}

// Road 2: an "RGB" source into an "RGBA" image.
ExecutorResult paste_rgb_into_rgba(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  const ImageOp::Paste& p = *op.get_if<ImageOp::Paste>();
  auto src = p.image->pixels();
  if (!src) return std::unexpected(std::move(src.error()));
  const DynamicImage& s = **src;
  const auto w = static_cast<std::uint32_t>(p.width);
  const auto h = static_cast<std::uint32_t>(p.height);
  const std::uint64_t pixels = std::uint64_t{image.width()} * image.height();
  const auto source = frame_bytes(w, h, 3);
  // The bound of 2^62 pixels is tested before the multiplication by 4, since 2^62 × 4 would wrap
  // to 0 in 64 bits.
  if (image.tag() != DynamicTag::ImageRgba8 || s.tag() != DynamicTag::ImageRgb8 || s.width() != w ||
      s.height() != h || pixels >= (std::uint64_t{1} << 62) || pixels * 4 != byte_length(image) || !source ||
      *source != byte_length(s)) {
    return refuse(K::Paste);
  }
  return run_repack_paste(image, op, mode, "vector-rgb-to-rgba-copy", [](const auto& clip) {
    // Only full groups of four count as blocks: a 10 × 3 region gives 2 × 3 = 6 blocks, 2 × 3 = 6
    // tail pixels and 30 scalar elements.
    return KernelCounts{.vector_blocks = saturating_product(clip.width / 4, clip.height),
                        .scalar_tail = saturating_product(clip.width % 4, clip.height),
                        .scalar_elements = saturating_product(clip.height, clip.width)};
  });
}

// Road 3: the planned paste.
ExecutorResult planned_paste(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  const ImageOp::Paste& p = *op.get_if<ImageOp::Paste>();
  // The plan's kind is tested before its target or clip is used, because a paste without a usable
  // layout comes back as a default-constructed plan.
  const PastePlan plan = paste_plan_for_image(image.tag(), image.width(), image.height(), p, mode);
  if (plan.kind == PasteKind::Unsupported) return refuse(K::Paste);
  auto src = p.image->pixels();
  if (!src) return std::unexpected(std::move(src.error()));
  if (!simd_supports_put_pixel_data(shape_of(**src), plan.target)) return refuse(K::Paste);
  std::optional<std::uint64_t> mask_bytes;
  // A mask the plan does not use is refused rather than ignored. Testing this first also means
  // such a mask is never resolved.
  if (p.mask && plan.kind == PasteKind::NoMask) return refuse(K::Paste);
  if (p.mask && plan.clip.width == 0) {
    // Nothing lands in the image: the result is a copy, and the mask stays
    // unread as the CPU leaves it (reading it would run its pending
    // operations, random effects among them). Its mode and size passed the
    // plan; its bytes are the plan's.
    mask_bytes = saturating_product(saturating_product(plan.region_width, plan.region_height), plan.mask_bytes);
  } else if (p.mask) {
    auto mask = p.mask->pixels();
    if (!mask) return std::unexpected(std::move(mask.error()));
    if (!paste_mask_fits(**mask, plan)) return refuse(K::Paste);
    mask_bytes = byte_length(**mask);
  }
  const std::uint64_t rw = plan.clip.width;
  const std::uint64_t rh = plan.clip.height;
  if (plan.target.name == "I;16") {
    if (image.tag() != DynamicTag::ImageLuma16 || (*src)->tag() != DynamicTag::ImageLuma16 ||
        !masked_blend_fits(byte_length(image), byte_length(**src), mask_bytes, image.width(), image.height(), plan)) {
      return refuse(K::Paste);
    }
    std::optional<support::SimdTier> tier;
    auto out = pool_cpu::paste_image(image, op, mode, tier);
    if (!out) return out;
    if (tier) {
      // The blend through a mask; a "1" mask counts no blocks.
      const std::uint64_t blocks = plan.kind == PasteKind::BilevelMask ? 0 : saturating_product(rh, ceil_div(rw, 8));
      // This branch counts whole 16-bit samples: a 10 × 3 region through a graded mask gives 3 ×
      // ceil(10 / 8) = 6 blocks and 30 scalar elements.
      report_kernel(*tier, {.vector_blocks = blocks, .scalar_elements = saturating_product(rh, rw)});
      return out;
    }
    // Without a tier, blocks are added only for an unmasked copy that lands in the image; a masked
    // paste gets its path and no counts.
    if (plan.kind == PasteKind::NoMask && rw != 0 && rh != 0) add_vector_blocks(saturating_product(rh, ceil_div(rw, 8)));
    set_operation_path(plan.kind == PasteKind::NoMask ? "native-copy" : "vector");
    return out;
  }
  if (!masked_blend_fits(byte_length(image), byte_length(**src), mask_bytes, image.width(), image.height(), plan) ||
      pool_cpu::pixel_count(image) > raster::MAX_PIXELS) {
    return refuse(K::Paste);
  }
  std::optional<support::SimdTier> tier;
  auto out = pool_cpu::paste_image(image, op, mode, tier);
  if (!out) return out;
  // The counts depend on the plan alone. The tier only decides whether they go out through
  // report_kernel, with the byte total added, or through report_blend.
  const BlendCounts counts = masked_blend_counts(plan);
  if (tier) {
    // Elements are bytes on this branch, unlike the pixel counts of the direct roads: a 10 × 3
    // region of "RGB" gives 90.
    const std::uint64_t bytes = saturating_product(saturating_product(rw, plan.target.bytes), rh);
    report_kernel(*tier, {.vector_blocks = counts.blocks, .scalar_tail = counts.tail, .scalar_elements = bytes},
                  counts.label);
  } else {
    report_blend(counts);
  }
  return out;
}

}  // namespace

BlendCounts masked_blend_counts(const PastePlan& plan) {
  const std::uint64_t c = plan.target.bytes;
  const std::uint64_t row = saturating_product(plan.clip.width, c);
  const std::uint64_t rows = plan.clip.height;
  const std::string_view layout = plan.target.name;
  if (plan.kind == PasteKind::NoMask) {
    // A partial group counts twice, as one more block and as tail bytes: a row of 30 bytes gives 1
    // + 1 = 2 blocks and 14 tail bytes.
    return {saturating_product(rows, row / 16 + (row % 16 != 0 ? 1 : 0)), saturating_product(rows, row % 16),
            "native-copy"};
  }
  // Each row is taken as groups of 16, then one group of 8 if it fits, then one partial group. A
  // row of 30 bytes gives 1 + 1 + 1 = 3 blocks; a row of 20 gives 1 + 0 + 1 = 2.
  const std::uint64_t blocks = saturating_product(rows, row / 16 + ((row >> 3) & 1) + (row % 8 != 0 ? 1 : 0));
  // An empty clip is kept out of the "L"-mask cases, so it ends at the last return with zero
  // counts and the label "vector", even for "RGBA".
  const bool l_mask = plan.kind == PasteKind::CoverageMask && !plan.mask_premultiplied && plan.mask_bytes == 1 &&
                      plan.mask_alpha_index == 0 && plan.clip.width != 0 && plan.clip.height != 0;
  if (l_mask && ((layout == "L" && c == 1) || (paste_name_in(layout, {"LA", "PA"}) && c == 2) ||
                 (paste_name_in(layout, {"RGB", "HSV"}) && c == 3))) {
    return {blocks, 0, "vector"};
  }
  if (l_mask && layout == "RGBA" && c == 4) return {blocks, saturating_product(rows, row % 8), "rgba-l-mask-vector"};
  return {blocks, saturating_product(rows, row % 8), "vector"};
}

bool masked_blend_fits(std::uint64_t target_bytes, std::uint64_t source_bytes, std::optional<std::uint64_t> mask_bytes,
                       std::uint32_t target_width, std::uint32_t target_height, const PastePlan& plan) {
  const std::uint64_t c = plan.target.bytes;
  // Every size product is checked, so an overflowing size fails the test instead of matching a
  // small buffer by wrapping.
  const auto target_row = checked_mul<std::uint64_t>(target_width, c);
  const auto source_row = checked_mul<std::uint64_t>(plan.region_width, c);
  const auto target = target_row ? checked_mul<std::uint64_t>(*target_row, target_height) : std::nullopt;
  const auto source = source_row ? checked_mul<std::uint64_t>(*source_row, plan.region_height) : std::nullopt;
  if (!target || !source || *target != target_bytes || *source != source_bytes) return false;
  // Mask bytes and the plan's kind must agree both ways: NoMask with mask bytes fails, and so does
  // a masking kind without them.
  if (plan.kind == PasteKind::NoMask) {
    if (mask_bytes) return false;
  } else {
    const auto mask_row = checked_mul<std::uint64_t>(plan.region_width, plan.mask_bytes);
    const auto mask = mask_row ? checked_mul<std::uint64_t>(*mask_row, plan.region_height) : std::nullopt;
    if (!mask_bytes || !mask || *mask != *mask_bytes) return false;
  }
  const ops::ClipRect& r = plan.clip;
  // The clip must lie inside the source region and inside the target on both axes: 10 columns at
  // dst_x 95 of a target 100 wide reach 105 and fail.
  return checked_mul<std::uint64_t>(r.width, c).has_value() && sum_within(r.src_x, r.width, plan.region_width) &&
         sum_within(r.src_y, r.height, plan.region_height) && sum_within(r.dst_x, r.width, target_width) &&
         sum_within(r.dst_y, r.height, target_height);
}

void report_blend(const BlendCounts& counts) {
  if (counts.blocks != 0) add_vector_blocks(counts.blocks);
  if (counts.tail != 0) add_scalar_tail(counts.tail);
  set_operation_path(counts.label);
}

PastePlan paste_plan_for_image(DynamicTag tag, std::uint32_t width, std::uint32_t height, const ImageOp::Paste& op,
                               ModeName mode) {
  std::optional<ModeDescriptor> layout;
  // The absent mode is tested first because is_i16_mode dereferences it. ImageLuma16 with another
  // mode falls to band_write_layout.
  if (tag == DynamicTag::ImageLuma16 && (!mode || image::is_i16_mode(*mode))) {
    layout = ModeDescriptor{"I;16", 2};
  } else {
    layout = band_write_layout(tag, mode);
  }
  if (!layout || !op.image) return PastePlan{};
  return ops::check_second_image(width, height, *layout, op.image, op.x, op.y, op.width, op.height,
                                 op.mask, op.mask_alpha, mode);
}

bool simd_supports_paste(DynamicTag target, const ImageOp::Paste& op, ModeName mode) {
  // An absent mode is accepted here. The cheap tests run first, and the null test on op.image must
  // precede operand_mode and source_sized.
  if (target != DynamicTag::ImageRgb8 || op.mask || !op.image || (mode && *mode != "RGB")) return false;
  const auto source_mode = ops::operand_mode(op.image);
  return source_mode && *source_mode == "RGBA" && source_sized(op);
}

bool simd_supports_paste_rgb_into_rgba(DynamicTag target, const ImageOp::Paste& op, ModeName mode) {
  // Here the mode must be stated: an ImageRgba8 image without one goes on to planned_paste.
  if (target != DynamicTag::ImageRgba8 || op.mask || !op.image || !mode || *mode != "RGBA") return false;
  const auto source_mode = ops::operand_mode(op.image);
  return source_mode && *source_mode == "RGB" && source_sized(op);
}

ExecutorResult simd_paste(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  // Everything below dereferences get_if without a test, so the kind check has to stay first. The
  // null test on p.image likewise covers all three roads, which call p.image->pixels() directly.
  if (auto e = pool_cpu::check_kind(op, K::Paste)) return std::unexpected(std::move(*e));
  const ImageOp::Paste& p = *op.get_if<ImageOp::Paste>();
  if (!p.image) return refuse(K::Paste);
  if (simd_supports_paste(image.tag(), p, mode)) return paste_rgba_into_rgb(image, op, mode);
  if (simd_supports_paste_rgb_into_rgba(image.tag(), p, mode)) return paste_rgb_into_rgba(image, op, mode);
  return planned_paste(image, op, mode);
}

}  // namespace mavrel::compute::pool_simd
