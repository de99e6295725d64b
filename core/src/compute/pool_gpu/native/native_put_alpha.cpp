/*
 * Gives images an alpha channel on the GPU, with one shared path for three cases: RGB plus a mask,
 * RGBA plus a mask, and RGB plus a constant. The try functions match a single op against one case,
 * size the work with plan_alpha and call run_alpha_kernel inside a working set of one 32-bit word
 * per pixel. The run checks the plan against the images again, uploads source, mask and parameters
 * in that order, then dispatches and reads RGBA bytes back. An op, mode, storage type or size that
 * does not fit yields nullopt, while a failure after planning is returned as an error.
 */
#include "compute/pool_gpu/native/native_put_alpha.hpp"

#include <algorithm>

#include "compute/pool_gpu/runtime/transfer.hpp"

namespace mavrel::compute::pool_gpu {

namespace {

// The enumerators index the table in family(), so their order and the order of the rows must
// change together.
enum class AlphaKernel : std::uint8_t { DataRgb, DataRgba, ConstantRgb };

// The views refer to string literals, so a row can be handed around by reference without any
// lifetime concern.
struct AlphaFamily {
  std::string_view name;  // "RGB PutAlphaData"
  std::string_view storage_message;
  GpuProgram program;
  std::string_view label;
  // Empty for the constant case, which has no mask buffer to label.
  std::string_view mask_label;
  std::string_view params_label;
  std::string_view submission;
};

const AlphaFamily& family(AlphaKernel k) {
  static const AlphaFamily rows[] = {
      {"RGB PutAlphaData", "GPU native RGB PutAlphaData requires RGB and L storage", GpuProgram::NativePutAlphaDataRgb,
       "gpu_put_alpha_data_native_rgb", "gpu_put_alpha_data_native_rgb_mask", "gpu_put_alpha_data_native_rgb_params",
       "GPU native RGB PutAlphaData submission"},
      {"RGBA PutAlphaData", "GPU native RGBA PutAlphaData requires RGBA and L storage", GpuProgram::NativePutAlphaDataRgba,
       "gpu_put_alpha_data_native_rgba", "gpu_put_alpha_data_native_rgba_mask",
       "gpu_put_alpha_data_native_rgba_params", "GPU native RGBA PutAlphaData submission"},
      {"RGB PutAlpha", "GPU native RGB PutAlpha requires ImageRgb8 storage", GpuProgram::NativePutAlphaRgb,
       "gpu_put_alpha_native_rgb", "", "gpu_put_alpha_native_rgb_params", "GPU native RGB PutAlpha submission"},
  };
  return rows[static_cast<int>(k)];
}

// Puts the case name into the text, for example "GPU native RGB PutAlphaData layout mismatch".
CoreError alpha_internal(const AlphaFamily& f, std::string_view problem) {
  return CoreError::InternalError("GPU native " + std::string(f.name) + " " + std::string(problem));
}

// Returns nullopt for an empty image, a zero workgroup limit, or sizes beyond 32 bits or the
// device limits. For a 5 x 3 RGB image with a mask it gives 45 source bytes sent as 48, 15 mask
// bytes sent as 16, and 60 output bytes.
std::optional<NativePutAlphaPlan> plan_alpha(AlphaKernel k, std::uint32_t width, std::uint32_t height,
                                             std::uint32_t max, std::uint32_t max_binding, std::uint64_t max_buffer) {
  if (width == 0 || height == 0 || max == 0) return std::nullopt;
  // Widening before the multiplication keeps the product exact: 70000 x 70000 is 4900000000, which
  // would wrap in 32 bits and slip past the check below.
  const std::uint64_t p = std::uint64_t{width} * height;
  const bool rgb_source = k != AlphaKernel::DataRgba;
  // The pixel count, and for RGB sources three times that count, reach the shader as 32-bit
  // parameters. This caps an RGB source at 1431655765 pixels.
  if (p > 0xFFFFFFFFull || (rgb_source && 3 * p > 0xFFFFFFFFull)) return std::nullopt;
  NativePutAlphaPlan plan;
  plan.source_bytes = rgb_source ? 3 * p : 4 * p;
  plan.source_transfer = round_up4(plan.source_bytes);
  // For a constant alpha the mask sizes stay 0, which also lets the shared limit check below pass
  // for them.
  if (k != AlphaKernel::ConstantRgb) {
    plan.mask_bytes = p;
    plan.mask_transfer = round_up4(p);
  }
  plan.output_bytes = 4 * p;
  plan.output_transfer = 4 * p;
  // A buffer must satisfy both limits, so the smaller one decides for source, mask and output
  // alike.
  const std::uint64_t limit = std::min<std::uint64_t>(max_binding, max_buffer);
  if (plan.output_bytes > limit || plan.source_transfer > limit || plan.mask_transfer > limit) return std::nullopt;
  // A workgroup covers 16 x 16 pixels and a partial tile still needs a whole group: 100 x 40
  // pixels give 7 x 3 groups.
  const std::uint64_t gx = div_ceil(width, 16);
  const std::uint64_t gy = div_ceil(height, 16);
  // Compared while still 64-bit, before the casts below narrow the counts.
  if (gx > max || gy > max) return std::nullopt;
  plan.groups_x = static_cast<std::uint32_t>(gx);
  plan.groups_y = static_cast<std::uint32_t>(gy);
  return plan;
}

// The plan is checked again because gpu_native_putalpha_data_rgb lets outside callers pass in
// their own. `mask` may be null for the constant case, and `alpha` has an effect in that case
// alone.
CoreResult<raster::DynamicImage> run_alpha_kernel(AlphaKernel k, GpuContext& ctx, const raster::DynamicImage& image,
                                                  const raster::DynamicImage* mask, std::uint8_t alpha,
                                                  const NativePutAlphaPlan& plan, GpuWorkingBuffers& set) {
  const AlphaFamily& f = family(k);
  const bool rgba_source = k == AlphaKernel::DataRgba;
  const bool has_mask = k != AlphaKernel::ConstantRgb;
  const raster::DynamicTag want = rgba_source ? raster::DynamicTag::ImageRgba8 : raster::DynamicTag::ImageRgb8;
  // The null test has to stand before the tag test, which dereferences the mask.
  if (image.tag() != want || (has_mask && (mask == nullptr || mask->tag() != raster::DynamicTag::ImageLuma8))) {
    return std::unexpected(CoreError::InternalError(std::string(f.storage_message)));
  }
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  auto dims = raster::CheckedDims::create(w, h, 1);
  if (!dims) return std::unexpected(std::move(dims.error()));
  const std::uint64_t p = dims->pixels;
  const CoreError layout = alpha_internal(f, "layout mismatch");
  const std::uint64_t source_bytes = (rgba_source ? 4 : 3) * p;
  if (source_bytes != plan.source_bytes || image.as_bytes().size() != source_bytes) return std::unexpected(layout);
  // Comparing byte counts is not enough: a 2 x 6 mask and a 3 x 4 image both have 12 pixels, and
  // only the width and height tell them apart.
  if (has_mask && (mask->width() != w || mask->height() != h || p != plan.mask_bytes ||
                   mask->as_bytes().size() != p)) {
    return std::unexpected(layout);
  }
  if (k == AlphaKernel::DataRgb) {
    auto out_dims = raster::CheckedDims::create(w, h, 4);
    if (!out_dims) return std::unexpected(std::move(out_dims.error()));
    if (out_dims->bytes != plan.output_bytes) return std::unexpected(layout);
  } else if (k == AlphaKernel::ConstantRgb && 4 * p != plan.output_bytes) {
    return std::unexpected(layout);
  }
  // Capacity counts 32-bit words, hence the factor 4. The 60 output bytes of a 5 x 3 image need a
  // capacity of 15.
  if (plan.output_transfer > 4 * std::uint64_t{set.capacity}) return std::unexpected(layout);
  // RGBA pixels are whole words and go up as one block of bytes. RGB samples take the channel
  // helper, which is told the dimensions and the count of 3.
  if (rgba_source) {
    if (auto up = write_native_upload(ctx, set.buf_a, 0, image.as_bytes(), plan.source_transfer, f.name); !up) {
      return std::unexpected(up.error());
    }
  } else if (auto up = upload_native_channel_bytes(set, ctx, w, h, 3, image.as_bytes(), std::nullopt); !up) {
    return std::unexpected(up.error());
  }
  if (has_mask) {
    // The mask has a buffer of its own, apart from the capacity checked above, so it must be grown
    // to the transfer size before the write.
    grow_native_aux(ctx, set.batch_img3, f.mask_label, plan.mask_transfer);
    if (plan.mask_transfer == 0) return std::unexpected(CoreError::ValueError("GPU native " + std::string(f.name) + " mask is empty"));
    auto up = write_native_upload(ctx, set.batch_img3, 0, mask->as_bytes(), plan.mask_transfer, f.name);
    if (!up) return std::unexpected(alpha_internal(f, "mask staging allocation failed"));
  }
  const std::uint32_t block = program_row(f.program).params_bytes;
  grow_native_params(ctx, set, f.params_label, block);
  std::uint32_t params[4] = {w, h, 0, 0};
  // Words 2 and 3 mean something different to each kernel. For 5 x 3 pixels DataRgb gets 45 and
  // 15, DataRgba gets 15 and 0, and ConstantRgb gets the alpha value and 45. The casts rely on the
  // 32-bit bounds in plan_alpha.
  switch (k) {
    case AlphaKernel::DataRgb: params[2] = static_cast<std::uint32_t>(3 * p); params[3] = static_cast<std::uint32_t>(p); break;
    case AlphaKernel::DataRgba: params[2] = static_cast<std::uint32_t>(p); break;
    case AlphaKernel::ConstantRgb: params[2] = alpha; params[3] = static_cast<std::uint32_t>(3 * p); break;
  }
  write_native_params(ctx, set.batch_params, params);
  NativeDispatch d;
  d.variant = program_variant(f.program);
  d.group_label = d.encoder_label = d.pass_label = f.label;
  // The order of the bindings is the slot order the shader sees: source, mask, output, parameters.
  // Without a mask, output and parameters each move up one slot. Bound sizes come from the plan,
  // since a reused buffer may be larger than this image needs.
  if (has_mask) {
    d.binds = {NativeBind{&set.buf_a, plan.source_transfer}, NativeBind{&set.batch_img3, plan.mask_transfer},
               NativeBind{&set.buf_b, plan.output_transfer}, NativeBind{&set.batch_params, block}};
    d.bind_count = 4;
  } else {
    d.binds = {NativeBind{&set.buf_a, plan.source_transfer}, NativeBind{&set.buf_b, plan.output_transfer},
               NativeBind{&set.batch_params, block}};
    d.bind_count = 3;
  }
  d.grid = {plan.groups_x, plan.groups_y};
  d.output = &set.buf_b;
  d.readback_bytes = plan.output_transfer;
  d.submission_label = f.submission;
  // Both callbacks capture locals by reference, so they must not be kept beyond this call. The
  // first builds the image from the mapped output, the second reports the transfer figures.
  return run_native_kernel(
      ctx, d, set, f.name,
      [&](const std::uint8_t* view) -> CoreResult<raster::DynamicImage> {
        // The bytes are copied out because a mapped view is gone once its buffer is unmapped.
        return raster::raw_bytes_to_image(w, h, copy_mapped_bytes(view, 4 * p), 4, false);
      },
      [&](bool staged) {
        // Counts one copy for the source, one for the mask if there is one, and one more for a
        // staged readback, so 3 at most. The 16 below is the size of the four parameter words.
        const std::uint64_t copies = has_mask ? (staged ? 3 : 2) : (staged ? 2 : 1);
        return NativeTelemetry{plan.source_transfer, 4 * p, plan.mask_transfer, 16, copies, 0};
      });
}

// Nothing is uploaded until the op, the storage type, the mode and the plan have been accepted.
// Until then a mismatch gives nullopt.
NativeAttempt try_alpha(AlphaKernel k, GpuContext& ctx, std::span<const ImageOp> ops, const raster::DynamicImage& image,
                        ModeName mode) {
  if (ops.size() != 1) return std::nullopt;
  const raster::DynamicImage* mask = nullptr;
  std::uint8_t alpha = 0;
  if (k == AlphaKernel::ConstantRgb) {
    const auto* op = ops[0].get_if<ImageOp::PutAlpha>();
    if (op == nullptr || op->source_mode != image::PixelMode::RGB) return std::nullopt;
    // An absent mode is accepted, but a named one must be RGB, because the same storage type can
    // hold other modes such as HSV.
    if (image.tag() != raster::DynamicTag::ImageRgb8 || (mode && *mode != "RGB")) return std::nullopt;
    alpha = op->alpha;
  } else {
    const auto* op = ops[0].get_if<ImageOp::PutAlphaData>();
    const bool rgba = k == AlphaKernel::DataRgba;
    if (op == nullptr || op->source_mode != (rgba ? image::PixelMode::RGBA : image::PixelMode::RGB)) return std::nullopt;
    if (image.tag() != (rgba ? raster::DynamicTag::ImageRgba8 : raster::DynamicTag::ImageRgb8)) return std::nullopt;
    if (mode && *mode != (rgba ? "RGBA" : "RGB")) return std::nullopt;
    // The mask must match the image exactly, as no scaling or cropping happens later. The null
    // test comes first so that the tag and size can be read.
    if (!op->alpha_band || op->alpha_band->tag() != raster::DynamicTag::ImageLuma8 ||
        op->alpha_band->width() != image.width() || op->alpha_band->height() != image.height()) {
      return std::nullopt;
    }
    // Borrowed from the op, which stays alive through `ops` until this call returns.
    mask = op->alpha_band.get();
  }
  const GpuDeviceLimits limits = device_limits(ctx);
  // The 64-bit binding limit is clamped instead of cast: a limit of exactly 4 GiB would turn into
  // 0 in 32 bits and reject every image.
  const auto plan = plan_alpha(k, image.width(), image.height(), limits.max_workgroups_per_dimension,
                               static_cast<std::uint32_t>(std::min<std::uint64_t>(limits.max_storage_binding_size,
                                                                                  0xFFFFFFFFull)),
                               limits.max_buffer_size);
  if (!plan) return std::nullopt;
  auto dims = raster::CheckedDims::create(image.width(), image.height(), 1);
  if (!dims) return CoreResult<raster::DynamicImage>(std::unexpected(std::move(dims.error())));
  if (dims->pixels > 0xFFFFFFFFull) {
    const CoreError e = k == AlphaKernel::DataRgb    ? gpu_err_native_rgb_putalpha_data_too_large()
                        : k == AlphaKernel::DataRgba ? gpu_err_native_rgba_putalpha_data_too_large()
                                                     : gpu_err_native_rgb_putalpha_too_large();
    return CoreResult<raster::DynamicImage>(std::unexpected(e));
  }
  // One word per pixel holds the RGBA output and is also enough for the source, since 3 bytes per
  // pixel rounded up to four never exceed 4 bytes per pixel.
  return with_working_set(ctx, dims->pixels, [&](GpuWorkingBuffers& set) {
    return run_alpha_kernel(k, ctx, image, mask, alpha, *plan, set);
  });
}

}  // namespace

std::optional<NativePutAlphaPlan> plan_native_putalpha_data_rgb(std::uint32_t w, std::uint32_t h, std::uint32_t max,
                                                                std::uint32_t binding, std::uint64_t buffer) {
  return plan_alpha(AlphaKernel::DataRgb, w, h, max, binding, buffer);
}
std::optional<NativePutAlphaPlan> plan_native_putalpha_rgb(std::uint32_t w, std::uint32_t h, std::uint32_t max,
                                                           std::uint32_t binding, std::uint64_t buffer) {
  return plan_alpha(AlphaKernel::ConstantRgb, w, h, max, binding, buffer);
}

CoreResult<raster::DynamicImage> gpu_native_putalpha_data_rgb(GpuContext& ctx, const raster::DynamicImage& image,
                                                              const raster::DynamicImage& mask,
                                                              const NativePutAlphaPlan& plan, GpuWorkingBuffers& set) {
  // The 0 fills the alpha parameter, which the mask cases do not read.
  return run_alpha_kernel(AlphaKernel::DataRgb, ctx, image, &mask, 0, plan, set);
}

CoreError gpu_err_native_rgb_putalpha_data_too_large() {
  return CoreError::ValueError("GPU native RGB PutAlphaData image is too large");
}
CoreError gpu_err_native_rgba_putalpha_data_too_large() {
  return CoreError::ValueError("GPU native RGBA PutAlphaData image is too large");
}
CoreError gpu_err_native_rgb_putalpha_too_large() {
  return CoreError::ValueError("GPU native RGB PutAlpha image is too large");
}

NativeAttempt try_native_putalpha_data_rgb(GpuContext& ctx, std::span<const ImageOp> ops,
                                           const raster::DynamicImage& image, ModeName mode) {
  return try_alpha(AlphaKernel::DataRgb, ctx, ops, image, mode);
}
NativeAttempt try_native_putalpha_data_rgba(GpuContext& ctx, std::span<const ImageOp> ops,
                                            const raster::DynamicImage& image, ModeName mode) {
  return try_alpha(AlphaKernel::DataRgba, ctx, ops, image, mode);
}
NativeAttempt try_native_putalpha_rgb(GpuContext& ctx, std::span<const ImageOp> ops, const raster::DynamicImage& image,
                                      ModeName mode) {
  return try_alpha(AlphaKernel::ConstantRgb, ctx, ops, image, mode);
}

}  // namespace mavrel::compute::pool_gpu
