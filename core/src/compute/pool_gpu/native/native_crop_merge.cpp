/*
 * Cuts a rectangle out of a packed RGB image, or interleaves three L bands into one, each with a
 * single GPU dispatch. For both, a try function returns an empty attempt when the operation,
 * storage or plan does not fit, and otherwise borrows a working set sized by the plan and calls
 * the matching kernel function. That function checks the plan against the actual pixels before
 * uploading, then fills the parameters, dispatches and trims the padded readback. A plan is
 * therefore valid only for the image and device limits it was made from.
 */
#include "compute/pool_gpu/native/native_crop_merge.hpp"

#include <algorithm>

#include "compute/pool_gpu/host/image_checks.hpp"

namespace mavrel::compute::pool_gpu {

namespace {

constexpr std::string_view CROP = "RGB Crop";
constexpr std::string_view MERGE = "RGB Merge";

CoreError crop_error(NativeProblem p) { return native_kernel_error(CROP, p); }
// Disagreements between plan and pixels are internal errors, the default; value_error is set for
// the device size limit.
CoreError merge_error(std::string_view problem, bool value_error = false) {
  const std::string text = "GPU native RGB Merge " + std::string(problem);
  return value_error ? CoreError::ValueError(text) : CoreError::InternalError(text);
}

}  // namespace

// The plan supplies the crop's size but the origin comes separately, so left and top must be the
// ones the plan was built with.
CoreResult<raster::DynamicImage> gpu_native_crop_rgb(GpuContext& ctx, const raster::DynamicImage& source,
                                                     std::uint32_t left, std::uint32_t top,
                                                     const NativeCropPlan& plan, GpuWorkingBuffers& set) {
  const auto* rgb = source.get_if<raster::Rgb8Buffer>();
  if (rgb == nullptr) return std::unexpected(crop_error(NativeProblem::StorageVariantMismatch));
  auto in_dims = raster::CheckedDims::create(source.width(), source.height(), 3);
  if (!in_dims) return std::unexpected(std::move(in_dims.error()));
  auto out_dims = raster::CheckedDims::create(plan.crop_width, plan.crop_height, 3);
  if (!out_dims) return std::unexpected(std::move(out_dims.error()));
  std::uint32_t right = 0;
  std::uint32_t bottom = 0;
  // Right and bottom are exclusive edges. With left 10 and width 20, right is 30, which is still
  // allowed in a source 30 pixels wide; a sum past 32 bits would wrap and slip through that later
  // comparison.
  if (__builtin_add_overflow(left, plan.crop_width, &right) || __builtin_add_overflow(top, plan.crop_height, &bottom)) {
    return std::unexpected(CoreError::ValueError("GPU native RGB Crop coordinate overflow"));
  }
  const std::span<const std::uint8_t> bytes = source.as_bytes();
  if (in_dims->bytes != plan.in_bytes || bytes.size() != plan.in_bytes || out_dims->bytes != plan.out_bytes ||
      right > source.width() || bottom > source.height()) {
    return std::unexpected(crop_error(NativeProblem::LayoutMismatch));
  }
  const GpuDeviceLimits limits = device_limits(ctx);
  const std::uint64_t capacity_bytes = 4 * std::uint64_t{set.capacity};
  // Source and result each occupy one main buffer of the same capacity, so each padded size is
  // tested alone, not their sum. A 5x3 source needs 48 bytes and a 2x2 crop 12, so 12 words of
  // capacity suffice.
  for (std::uint64_t t : {plan.in_bytes_rounded, plan.out_bytes_rounded}) {
    if (t > capacity_bytes || t > limits.max_storage_binding_size || t > limits.max_buffer_size) {
      return std::unexpected(crop_error(NativeProblem::ExceedsAdapterBufferLimits));
    }
  }
  const std::uint32_t block = program_row(GpuProgram::CropNativeRgb).params_bytes;
  grow_native_params(ctx, set, "gpu_crop_native_rgb_params", block);
  if (auto up = write_native_upload(ctx, set.buf_a, 0, bytes, plan.in_bytes_rounded, CROP); !up) return std::unexpected(up.error());
  // The shader receives this length as a 32-bit value, so a larger one is rejected before the cast
  // below could cut it short.
  if (plan.in_bytes_rounded > 0xFFFFFFFFull) {
    return std::unexpected(CoreError::ValueError("GPU native RGB Crop source buffer is too large"));
  }
  // Twelve 32-bit values make the 48 bytes reported in the telemetry below; the last three are
  // zero.
  const std::uint32_t params[12] = {source.width(), source.height(), left, top, plan.crop_width, plan.crop_height,
                                    static_cast<std::uint32_t>(plan.in_bytes_rounded), plan.out_words,
                                    plan.pixel_groups, 0, 0, 0};
  write_native_params(ctx, set.batch_params, params);
  NativeDispatch d;
  d.variant = program_variant(GpuProgram::CropNativeRgb);
  d.group_label = d.encoder_label = d.pass_label = "gpu_native_rgb_crop";
  d.binds = {NativeBind{&set.buf_a, plan.in_bytes_rounded}, NativeBind{&set.buf_b, plan.out_bytes_rounded},
             NativeBind{&set.batch_params, block}};
  d.bind_count = 3;
  // The crop runs as a single row of workgroups, unlike the merge, which may spread over two
  // dimensions.
  d.grid = {plan.workgroups, 1};
  d.output = &set.buf_b;
  d.readback_bytes = plan.out_bytes_rounded;
  return run_native_kernel(
      ctx, d, set, CROP,
      [&](const std::uint8_t* view) -> CoreResult<raster::DynamicImage> {
        // Only the unpadded length is copied: a 3x1 crop reads back 12 bytes but keeps 9.
        return raster::raw_bytes_to_image(plan.crop_width, plan.crop_height, copy_mapped_bytes(view, plan.out_bytes), 3,
                                          false);
      },
      [&](bool staged) {
        return NativeTelemetry{plan.in_bytes_rounded, plan.out_bytes_rounded, 0, 48, staged ? 3u : 2u, 0};
      });
}

// Computes sizes and grid without touching the device, returning nothing when the merge cannot run
// within the limits. For 1000x1000 pixels it gives 250,000 pixel groups, 977 workgroups and
// 750,000 output words.
std::optional<NativeMergePlan> plan_native_merge_rgb(std::uint32_t width, std::uint32_t height,
                                                     std::uint32_t max_workgroups, std::uint64_t max_storage_binding,
                                                     std::uint64_t max_buffer) {
  if (width == 0 || height == 0 || max_workgroups == 0) return std::nullopt;
  // Widened before multiplying, so two 32-bit sides cannot overflow. The cap that follows also
  // keeps every later product and narrowing cast in range.
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (pixels > raster::MAX_PIXELS || pixels > 16'777'216) return std::nullopt;
  NativeMergePlan plan;
  plan.width = width;
  plan.height = height;
  plan.pixels = pixels;
  // Four RGB pixels take 12 bytes, exactly three words, so neighbouring groups never share an
  // output word.
  plan.pixel_groups = div_ceil(pixels, 4);
  const std::uint64_t needed = div_ceil(plan.pixel_groups, 256);
  // Both terms are at least 1 here, so the division by x is sound. If 977 workgroups are needed
  // and the limit is 100, the grid is 100 by 10, which leaves some workgroups with no pixels.
  const std::uint64_t x = std::min<std::uint64_t>(max_workgroups, needed);
  const std::uint64_t y = div_ceil(needed, x);
  if (y > max_workgroups) return std::nullopt;
  plan.output_words = div_ceil(3 * pixels, 4);
  // One capacity serves both the first band and the result, so the larger wins: 5 pixels need 2
  // words for the band but 4 for the output.
  plan.working_words = std::max(div_ceil(pixels, 4), plan.output_words);
  if (plan.working_words < 1 || plan.working_words > 16'777'216 || 4 * plan.working_words > max_buffer) {
    return std::nullopt;
  }
  plan.band_bytes = pixels;
  plan.auxiliary_bytes = 2 * pixels;
  plan.rgb_bytes = 3 * pixels;
  // For 5 pixels the transfers are 8 bytes for the first band, 12 for the two auxiliary bands
  // together and 16 for the result.
  plan.band_transfer = round_up4(plan.band_bytes);
  plan.auxiliary_transfer = round_up4(plan.auxiliary_bytes);
  plan.output_transfer = round_up4(plan.rgb_bytes);
  const std::uint64_t limit = std::min(max_storage_binding, max_buffer);
  if (plan.output_transfer > limit || plan.auxiliary_transfer > limit || plan.band_transfer > limit) {
    return std::nullopt;
  }
  plan.workgroups_x = static_cast<std::uint32_t>(x);
  plan.workgroups_y = static_cast<std::uint32_t>(y);
  // Sixteen units per workgroup across, so the width follows the chosen x and not the image width.
  // At the pixel cap x is at most 16,384, giving 262,144.
  plan.grid_width = static_cast<std::uint32_t>(16 * x);
  return plan;
}

// The first band is taken from first; bands[0] is counted but its pixels are not read, so both
// must describe the same band.
CoreResult<raster::DynamicImage> gpu_native_merge_rgb(GpuContext& ctx, const raster::DynamicImage& first,
                                                      std::span<const image::CoreImage> bands, std::size_t band_count,
                                                      const NativeMergePlan& plan, GpuWorkingBuffers& set) {
  if (first.tag() != raster::DynamicTag::ImageLuma8) return std::unexpected(merge_error("requires a native L first band"));
  auto dims = raster::CheckedDims::create(plan.width, plan.height, 1);
  if (!dims) return std::unexpected(std::move(dims.error()));
  auto rgb_dims = raster::CheckedDims::create(plan.width, plan.height, 3);
  // The size test on bands protects the indexing below, and rgb_dims is tested before it is
  // dereferenced. The last comparison ties the word count given to the shader to the length read
  // back.
  if (band_count != 3 || bands.size() != 3 || first.width() != plan.width || first.height() != plan.height ||
      dims->pixels != plan.pixels || first.as_bytes().size() != plan.band_bytes || !rgb_dims ||
      rgb_dims->bytes != plan.rgb_bytes || 4 * plan.output_words != plan.output_transfer) {
    return std::unexpected(merge_error("input layout mismatch"));
  }
  SharedPixels extra[2];
  for (int k = 0; k < 2; ++k) {
    // Getting an operand's pixels can fail, and that error is passed on unchanged. The handles
    // stay in extra until the bytes have been joined.
    auto px = image::validate_scalar_storage(bands[k + 1]);
    if (!px) return std::unexpected(std::move(px.error()));
    extra[k] = std::move(*px);
    if (extra[k]->tag() != raster::DynamicTag::ImageLuma8) {
      return std::unexpected(merge_error("auxiliary bands must stay in L mode"));
    }
  }
  // The second auxiliary band's length is checked through the sum: with 5 pixels, a first length
  // of 5 and a total of 10 leave exactly 5.
  if (extra[0]->width() != plan.width || extra[0]->height() != plan.height || extra[1]->width() != plan.width ||
      extra[1]->height() != plan.height || extra[0]->as_bytes().size() != plan.band_bytes ||
      extra[0]->as_bytes().size() + extra[1]->as_bytes().size() != plan.auxiliary_bytes) {
    return std::unexpected(merge_error("auxiliary layout mismatch"));
  }
  const GpuDeviceLimits limits = device_limits(ctx);
  const std::uint64_t smaller = std::min(limits.max_storage_binding_size, limits.max_buffer_size);
  const std::uint64_t capacity_bytes = 4 * std::uint64_t{set.capacity};
  // The auxiliary pair has a buffer of its own, so it is held to the device limits but not to the
  // working set's capacity.
  if (plan.band_transfer > capacity_bytes || plan.output_transfer > capacity_bytes ||
      plan.auxiliary_transfer > smaller || plan.band_transfer > smaller || plan.output_transfer > smaller) {
    return std::unexpected(merge_error("exceeds adapter buffer limits", true));
  }
  grow_native_aux(ctx, set.batch_img2, "gpu_merge_native_rgb_luma_auxiliary", plan.auxiliary_transfer,
                  ctx.limits.min_storage_buffer_offset_alignment);
  const std::uint32_t block = program_row(GpuProgram::MergeNativeRgbLuma).params_bytes;
  grow_native_params(ctx, set, "gpu_merge_native_rgb_luma_params", block);
  if (auto up = write_native_upload(ctx, set.buf_a, 0, first.as_bytes(), plan.band_transfer, MERGE); !up) {
    return std::unexpected(up.error());
  }
  // The second band at offset 0 and the third right after it: one padded
  // stream of 2 x pixels bytes.
  std::vector<std::uint8_t> joined;
  try {
    // Reserving the full length here means the inserts below do not reallocate, so running out of
    // memory is caught in this one place and becomes an error result.
    joined.reserve(static_cast<std::size_t>(plan.auxiliary_bytes));
  } catch (const std::bad_alloc&) {
    return std::unexpected(native_kernel_error(MERGE, NativeProblem::StagingAllocationFailed));
  }
  joined.insert(joined.end(), extra[0]->as_bytes().begin(), extra[0]->as_bytes().end());
  joined.insert(joined.end(), extra[1]->as_bytes().begin(), extra[1]->as_bytes().end());
  if (auto up = write_native_upload(ctx, set.batch_img2, 0, joined, plan.auxiliary_transfer, MERGE); !up) {
    return std::unexpected(up.error());
  }
  // The pixel count also tells where the third band begins in the joined stream: with 5 pixels it
  // is byte 5, inside the second word. The third value is a fixed constant and does not come from
  // the plan.
  const std::uint32_t params[8] = {plan.grid_width, static_cast<std::uint32_t>(plan.pixel_groups), 0x4D524742u,
                                   static_cast<std::uint32_t>(plan.output_words), static_cast<std::uint32_t>(plan.pixels),
                                   0, 0, 0};
  write_native_params(ctx, set.batch_params, params);
  NativeDispatch d;
  d.variant = program_variant(GpuProgram::MergeNativeRgbLuma);
  d.group_label = d.encoder_label = d.pass_label = "gpu_native_rgb_luma_merge";
  d.binds = {NativeBind{&set.buf_a, plan.band_transfer}, NativeBind{&set.batch_img2, plan.auxiliary_transfer},
             NativeBind{&set.buf_b, plan.output_transfer}, NativeBind{&set.batch_params, block}};
  d.bind_count = 4;
  d.grid = {plan.workgroups_x, plan.workgroups_y};
  d.output = &set.buf_b;
  d.readback_bytes = plan.output_transfer;
  return run_native_kernel(
      ctx, d, set, MERGE,
      [&](const std::uint8_t* view) -> CoreResult<raster::DynamicImage> {
        // Drops the padding after the last pixel, so 5 pixels keep 15 of the 16 bytes read.
        return raster::raw_bytes_to_image(plan.width, plan.height, copy_mapped_bytes(view, plan.rgb_bytes), 3, false);
      },
      [&](bool staged) {
        return NativeTelemetry{plan.band_transfer + plan.auxiliary_transfer,
                               plan.output_transfer,
                               plan.auxiliary_transfer,
                               32,
                               staged ? 4u : 3u,
                               0};
      });
}

NativeAttempt try_native_crop_rgb(GpuContext& ctx, std::span<const ImageOp> ops, const raster::DynamicImage& image,
                                  ModeName mode) {
  if (ops.size() != 1) return std::nullopt;
  const auto* crop = ops[0].get_if<ImageOp::Crop>();
  // A missing mode is accepted for RGB8 storage, but a mode naming anything other than "RGB"
  // declines.
  if (crop == nullptr || image.tag() != raster::DynamicTag::ImageRgb8 || (mode && *mode != "RGB")) return std::nullopt;
  const GpuDeviceLimits limits = device_limits(ctx);
  const auto plan = plan_native_crop_rgb(image.width(), image.height(), crop->left, crop->upper, crop->right,
                                         crop->lower, limits.max_workgroups_per_dimension,
                                         limits.max_storage_binding_size, limits.max_buffer_size);
  if (!plan) return std::nullopt;
  // The borrowed set has to hold the larger of padded source and padded crop, or the kernel's
  // capacity check turns the attempt into an error.
  return with_working_set(ctx, plan->words, [&](GpuWorkingBuffers& set) {
    return gpu_native_crop_rgb(ctx, image, crop->left, crop->upper, *plan, set);
  });
}

NativeAttempt try_native_merge_rgb(GpuContext& ctx, std::span<const ImageOp> ops, const raster::DynamicImage& image,
                                   ModeName mode) {
  const auto bands = admit_native_rgb_merge(ops, image, mode);
  // The order matters: ops[0] is read as a Merge without a null test, which relies on admission
  // having succeeded first.
  if (!bands || ops[0].get_if<ImageOp::Merge>()->target != image::ImageMode::RGB) return std::nullopt;
  const GpuDeviceLimits limits = device_limits(ctx);
  // The image being processed is itself the first band, so its size sets the plan for all three.
  const auto plan = plan_native_merge_rgb(image.width(), image.height(), limits.max_workgroups_per_dimension,
                                          limits.max_storage_binding_size, limits.max_buffer_size);
  if (!plan) return std::nullopt;
  return with_working_set(ctx, plan->working_words, [&](GpuWorkingBuffers& set) {
    return gpu_native_merge_rgb(ctx, image, *bands, bands->size(), *plan, set);
  });
}

}  // namespace mavrel::compute::pool_gpu
