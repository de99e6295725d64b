/*
 * Admits, sizes and runs one GPU dispatch that places an HSV image of unchanged size in a box of
 * the same width, at a vertical offset. The entry point reads the device limits, asks the
 * admission step for a plan, borrows a working set sized in 32-bit words for the output and runs
 * the kernel with that plan. A nullopt means the case does not fit this kernel, while an error
 * comes from a run already begun. The run checks image, plan and working set against each other
 * before it uploads anything, since they arrive as separate arguments.
 */
#include "compute/pool_gpu/native/native_pad_hsv.hpp"

#include "compute/pool_gpu/host/geometry.hpp"
#include "compute/pool_gpu/plan/native_plans.hpp"
#include "compute/pool_gpu/runtime/transfer.hpp"

namespace mavrel::compute::pool_gpu {

std::optional<NativePadHsvPlan> admit_native_pad_hsv(std::span<const ImageOp> ops, const raster::DynamicImage& image,
                                                     ModeName mode, std::uint32_t max, std::uint64_t max_binding,
                                                     std::uint64_t max_buffer) {
  if (ops.size() != 1) return std::nullopt;
  const auto* pad = ops[0].get_if<ImageOp::Pad>();
  if (pad == nullptr || !mode || *mode != "HSV" || image.tag() != raster::DynamicTag::ImageRgb8) return std::nullopt;
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  // Three bytes a pixel times a multiple of four pixels makes each row a whole number of 32-bit
  // words: width 8 gives 24 bytes, or 6 words. Width 6 would give 18 bytes and is turned away.
  if (pad->width != w || w % 4 != 0) return std::nullopt;
  const auto g = pad_contain_geometry(ops[0], w, h);
  // The contained image must keep its exact size, because the plan carries neither a scale nor a
  // horizontal offset.
  if (!g || g->width != w || g->height != h || g->x_offset != 0) return std::nullopt;
  std::uint32_t bottom = 0;
  // The sum is checked for wrap-around before it is compared, so a huge offset cannot pass as a
  // small bottom edge. Height 3 at offset 2 ends at 5 and needs a box at least 5 high.
  if (__builtin_add_overflow(g->y_offset, h, &bottom) || bottom > pad->height) return std::nullopt;
  auto dims = raster::CheckedDims::create(w, h, 3);
  if (!dims || dims->bytes == 0 || dims->bytes >= (std::uint64_t{1} << 32) || dims->bytes != image.as_bytes().size()) {
    return std::nullopt;
  }
  const std::uint64_t source_transfer = round_up4(dims->bytes);
  if (source_transfer > max_buffer || source_transfer > 67'108'864 || source_transfer > max_binding) return std::nullopt;
  const PackedDispatchPlan d = plan_packed_dispatch_sizes(pad->width, pad->height, max, max_binding, max_buffer,
                                                          16'777'216);
  if (d.shape != PackedShape::RowGrid) return std::nullopt;
  NativePadHsvPlan plan;
  plan.source_bytes = dims->bytes;
  plan.source_transfer = source_transfer;
  plan.output_transfer = d.transfer_bytes;
  plan.workgroups_x = d.workgroups_x;
  plan.workgroups_y = d.workgroups_y;
  plan.output_words = d.words;
  plan.box_width = pad->width;
  plan.box_height = pad->height;
  plan.y_offset = g->y_offset;
  // Without a colour the other rows get alpha 0xFF in the top byte and zero in the three colour
  // bytes.
  plan.fill = pad->color.value_or(0xFF000000u);
  return plan;
}

CoreResult<raster::DynamicImage> gpu_native_pad_hsv(GpuContext& ctx, const raster::DynamicImage& image,
                                                    const NativePadHsvPlan& plan, GpuWorkingBuffers& set) {
  if (image.tag() != raster::DynamicTag::ImageRgb8) {
    return std::unexpected(CoreError::InternalError("GPU native HSV Pad requires ImageRgb8 storage"));
  }
  const CoreError layout = CoreError::InternalError("GPU native HSV Pad layout exceeds its checked buffers");
  if (image.as_bytes().size() != plan.source_bytes) return std::unexpected(layout);
  auto dims = raster::CheckedDims::create(image.width(), image.height(), 1);
  if (!dims) return std::unexpected(std::move(dims.error()));
  // Capacity counts 32-bit words, hence the factor 4, widened first so that the product cannot
  // wrap.
  const std::uint64_t capacity_bytes = 4 * std::uint64_t{set.capacity};
  if (image.as_bytes().size() != 3 * dims->pixels || capacity_bytes < plan.output_transfer ||
      capacity_bytes < plan.source_transfer) {
    return std::unexpected(layout);
  }
  if (auto up = upload_native_channel_bytes(set, ctx, image.width(), image.height(), 3, image.as_bytes(), std::nullopt);
      !up) {
    return std::unexpected(up.error());
  }
  const std::uint32_t block = program_row(GpuProgram::PadHsvNativeRgb).params_bytes;
  grow_native_params(ctx, set, "gpu_pad_hsv_native_rgb_params", block);
  const std::uint32_t params[16] = {image.width(), image.height(), 2, 0, image.width(), image.height(), 3, 0,
                                    plan.box_width, plan.box_height, plan.fill, 0, plan.y_offset, 0, 0, 0};
  write_native_params(ctx, set.batch_params, params);
  NativeDispatch d;
  d.variant = program_variant(GpuProgram::PadHsvNativeRgb);
  d.group_label = "gpu_pad_hsv_native_rgb";
  d.encoder_label = "gpu_pad_hsv_native_rgb_encoder";
  d.pass_label = "gpu_pad_hsv_native_rgb_pass";
  d.binds = {NativeBind{&set.buf_a, plan.source_transfer}, NativeBind{&set.buf_b, plan.output_transfer},
             NativeBind{&set.batch_params, block}};
  d.bind_count = 3;
  d.grid = {plan.workgroups_x, plan.workgroups_y};
  d.output = &set.buf_b;
  d.readback_bytes = plan.output_transfer;
  const std::uint64_t out_bytes = 3 * std::uint64_t{plan.box_width} * plan.box_height;
  return run_native_kernel(
      ctx, d, set, "HSV Pad",
      [&](const std::uint8_t* view) -> CoreResult<raster::DynamicImage> {
        return raster::raw_bytes_to_image(plan.box_width, plan.box_height, copy_mapped_bytes(view, out_bytes), 3,
                                          false);
      },
      [&](bool staged) {
        return NativeTelemetry{plan.source_transfer, plan.output_transfer, 0, 64, staged ? 3u : 2u, 0};
      });
}

NativeAttempt try_native_pad_hsv(GpuContext& ctx, std::span<const ImageOp> ops, const raster::DynamicImage& image,
                                 ModeName mode) {
  const GpuDeviceLimits limits = device_limits(ctx);
  const auto plan = admit_native_pad_hsv(ops, image, mode, limits.max_workgroups_per_dimension,
                                         limits.max_storage_binding_size, limits.max_buffer_size);
  if (!plan) return std::nullopt;
  // The request names only the output's words. The widths match and admission kept offset plus
  // height within the box, so the source is never larger than the box.
  return with_working_set(ctx, plan->output_words,
                          [&](GpuWorkingBuffers& set) { return gpu_native_pad_hsv(ctx, image, *plan, set); });
}

}  // namespace mavrel::compute::pool_gpu
