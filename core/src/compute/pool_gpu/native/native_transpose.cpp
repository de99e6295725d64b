/*
 * Flips, mirrors and transposes 8-bit RGB and RGBA images on the GPU. try_native_transpose decides
 * which ops qualify, turns Flip and Mirror into Transpose records so that one path serves them,
 * and calls gpu_native_transpose inside a working set. That function works out the output shape,
 * picks a shader and grid, uploads the pixels and reads the result back. With shared Metal storage
 * the pixels are written straight into a mapped buffer kept in the working set, otherwise they go
 * through an upload into the set's ordinary input buffer. Ops that do not qualify yield nullopt,
 * while failures during the run are errors.
 */
#include "compute/pool_gpu/native/native_transpose.hpp"

#include <algorithm>
#include <cstring>

#include "compute/pool_gpu/plan/params.hpp"
#include "compute/pool_gpu/runtime/transfer.hpp"

namespace mavrel::compute::pool_gpu {

namespace {

namespace wgpu = device::wgpu;

// True for the methods that exchange width and height. The numbers are TransposeMethod values,
// cast in gpu_native_transpose, so renumbering that enum would give wrong output shapes.
bool method_swaps(std::uint32_t method) { return method == 2 || method == 4 || method == 5 || method == 6; }

// The value error is used for images beyond a size or adapter limit, the internal error for broken
// assumptions and failed uploads.
CoreError transpose_value(std::string_view text) { return CoreError::ValueError(std::string(text)); }
CoreError transpose_internal(std::string_view text) { return CoreError::InternalError(std::string(text)); }

}  // namespace

// Sizes a transfer of tightly packed RGB, with one workgroup for 512 pixels. A 100 x 40 image has
// 4000 pixels, so 12000 bytes and 8 groups; a 5 x 3 image has 45 bytes, sent as 48, and 1 group.
std::optional<PackedRgbTransferPlan> plan_packed_rgb_transfer(std::uint32_t width, std::uint32_t height,
                                                              std::uint32_t max) {
  if (width == 0 || height == 0) return std::nullopt;
  const std::uint64_t pixels = std::uint64_t{width} * height;
  // The transfer size is narrowed to 32 bits below, so oversized images have to be turned away
  // before that cast.
  if (pixels > raster::MAX_PIXELS) return std::nullopt;
  const std::uint64_t groups = div_ceil(pixels, 512);
  // The groups are dispatched along x alone, so the whole count must fit one dimension. A limit of
  // 65535 allows 33553920 pixels.
  if (groups > max) return std::nullopt;
  return PackedRgbTransferPlan{3 * pixels, static_cast<std::uint32_t>(round_up4(3 * pixels)),
                               static_cast<std::uint32_t>(groups)};
}

// Applies to the Transpose op only and requires mapped upload. An RGBA Flip is handled separately
// in try_native_transpose and can run without mapping.
bool admit_native_rgba_transpose(std::span<const ImageOp> ops, raster::DynamicTag tag, ModeName mode, bool mapped) {
  return mapped && ops.size() == 1 && ops[0].kind() == ImageOpKind::Transpose &&
         tag == raster::DynamicTag::ImageRgba8 && (!mode || *mode == "RGBA");
}

CoreError gpu_err_packed_rgb_flip_too_large() { return transpose_value("GPU packed RGB Flip is too large"); }
CoreError gpu_err_packed_rgb_mirror_too_large() { return transpose_value("GPU packed RGB mirror is too large"); }

CoreResult<void> upload_packed_rgb_bytes(GpuWorkingBuffers& set, GpuContext& ctx, std::span<const std::uint8_t> source,
                                         std::uint64_t expected, std::uint64_t transfer) {
  // Capacity is in 32-bit words. The transfer may exceed the source because of padding, but must
  // not fall short of it.
  if (source.size() != expected || transfer > 4 * std::uint64_t{set.capacity} || transfer < expected) {
    return std::unexpected(transpose_internal("GPU packed RGB upload does not fit its checked working set"));
  }
  // An empty source with a zero transfer passes the check above, so it is caught here.
  if (transfer == 0) return std::unexpected(transpose_internal("GPU packed RGB upload is empty"));
  auto written = write_native_upload(ctx, set.buf_a, 0, source, transfer, "transpose");
  if (!written) return std::unexpected(transpose_internal("GPU RGB staging allocation failed"));
  return {};
}

// Writes the pixels directly into the buffer the shader will read, with no staging copy. Once
// mapping has succeeded, both the failure path and the normal path must unmap, because a mapped
// buffer cannot be used in a submission.
CoreResult<void> upload_mapped_input(GpuContext& ctx, std::span<const std::uint8_t> source, std::uint64_t expected,
                                     std::uint64_t transfer, GpuWorkingBuffers& set) {
  // Standard WebGPU does not let a buffer be both Storage and MapWrite, so this route depends on
  // the device supporting that combination.
  if (!ctx.shared_metal_storage) {
    return std::unexpected(transpose_internal("GPU mapped transpose upload requires supported shared Metal storage"));
  }
  // Stricter than upload_packed_rgb_bytes: the transfer must be exactly the rounded size, which
  // leaves at most 3 bytes of padding.
  if (source.size() != expected || transfer > 4 * std::uint64_t{set.capacity} || transfer != round_up4(expected)) {
    return std::unexpected(transpose_internal("GPU mapped transpose upload does not fit its checked working set"));
  }
  // The minimum of 1 rounds up to 4, so a buffer of size zero is not requested.
  const std::uint64_t size = round_up4(std::max<std::uint64_t>(transfer, 1));
  // The buffer stays in the working set and is replaced only when it is too small, so it may be
  // larger than this transfer.
  if (!set.mapped_input || set.mapped_input->size < size) {
    set.mapped_input = create_gpu_buffer(ctx.gpu, "gpu_mapped_transpose_input", size,
                                         wgpu::buffer_usage::Storage | wgpu::buffer_usage::MapWrite);
  }
  if (auto mapped = map_buffer_for_read(ctx, transfer, *set.mapped_input, wgpu::map_mode::Write,
                                        "GPU native transpose upload");
      !mapped) {
    return std::unexpected(std::move(mapped.error()));
  }
  std::uint8_t* view = mapped_range_for_write(ctx, *set.mapped_input, 0, transfer);
  if (view == nullptr) {
    unmap_buffer(ctx, *set.mapped_input);
    return std::unexpected(transpose_internal("GPU mapped transpose upload has an unexpected byte length"));
  }
  std::memcpy(view, source.data(), source.size());
  // Clears the padding, which in a reused buffer could still hold bytes of an earlier image. With
  // 45 source bytes and a transfer of 48, the last 3 are zeroed.
  std::memset(view + source.size(), 0, static_cast<std::size_t>(transfer - source.size()));
  unmap_buffer(ctx, *set.mapped_input);
  return {};
}

// A present `rgb_plan` means 3-byte pixels, an absent one 4-byte pixels. `mapped_input` picks the
// upload route and needs shared Metal storage. The working set must have room for the padded
// transfer.
CoreResult<raster::DynamicImage> gpu_native_transpose(GpuContext& ctx, const ImageOp& op,
                                                      const raster::DynamicImage& image,
                                                      const std::optional<PackedRgbTransferPlan>& rgb_plan,
                                                      GpuWorkingBuffers& set, bool mapped_input) {
  if (op.kind() != ImageOpKind::Transpose) {
    return std::unexpected(transpose_internal("GPU native dispatch requires one transpose"));
  }
  const bool rgb = rgb_plan.has_value();
  // The kind check above is what makes dereferencing the get_if result valid.
  const std::uint32_t method = static_cast<std::uint32_t>(op.get_if<ImageOp::Transpose>()->method);
  const bool swaps = method_swaps(method);
  // These are the output's dimensions: a swapping method turns 100 x 40 into 40 x 100. Grid and
  // parameters are built from them.
  const std::uint32_t ow = swaps ? image.height() : image.width();
  const std::uint32_t oh = swaps ? image.width() : image.height();
  const std::uint8_t channels = rgb ? 3 : 4;
  auto dims = raster::CheckedDims::create(ow, oh, channels);
  if (!dims) return std::unexpected(std::move(dims.error()));
  const std::uint64_t e = dims->bytes;
  // Rearranging pixels keeps their number, so the output must have exactly as many bytes as the
  // source.
  if (e != image.as_bytes().size()) {
    return std::unexpected(transpose_internal("GPU native transpose output differs from its checked source size"));
  }
  const std::uint32_t max = ctx.limits.max_compute_workgroups_per_dimension;
  GpuShaderVariant variant;
  WorkgroupGrid grid;
  std::uint64_t r = 0;
  const WorkgroupGrid tiles{static_cast<std::uint32_t>(div_ceil(ow, 16)), static_cast<std::uint32_t>(div_ceil(oh, 16))};
  if (rgb) {
    if (e != rgb_plan->bytes) {
      return std::unexpected(transpose_internal("GPU packed RGB output differs from its checked transfer size"));
    }
    // The tiled shader needs an output width divisible by 4, so that each output row starts on a
    // word boundary: 4 RGB pixels are 12 bytes, or 3 words. A 40 x 100 output runs as 3 x 7 tiles.
    // Methods that keep the sides, other widths and tile counts over the limit use the linear
    // shader with the plan's groups.
    if (ow != 0 && ow % 4 == 0 && oh != 0 && swaps && tiles.x <= max && tiles.y <= max) {
      variant = program_variant(GpuProgram::TransposeRgbTiled);
      grid = tiles;
    } else {
      variant = program_variant(GpuProgram::TransposeRgb);
      grid = {rgb_plan->groups, 1};
    }
    r = rgb_plan->transfer;
  } else {
    variant = program_variant(GpuProgram::PublicTranspose);
    grid = tiles;
    // RGBA pixels are whole words, so no padding is needed.
    r = e;
  }
  if (grid.x > max || grid.y > max) {
    return std::unexpected(transpose_value("GPU native transpose exceeds adapter workgroup limit"));
  }
  const GpuDeviceLimits limits = device_limits(ctx);
  // Input and output are both bound with r bytes, so one check covers the two buffers.
  if (r < e || r > 4 * std::uint64_t{set.capacity} || r > limits.max_storage_binding_size ||
      r > limits.max_buffer_size) {
    return std::unexpected(transpose_value("GPU native transpose exceeds adapter buffer limits"));
  }
  // The shader receives the method as a scalar taken from the op, separately from the value used
  // above for the output shape.
  const auto scalars = collect_op_scalar_params(op);
  if (scalars.empty()) return std::unexpected(gpu_err_transpose_missing_method());
  const std::uint32_t params[8] = {ow, oh, rgb ? 2u : 3u, 0, scalars[0], 0, 0, 0};
  // Every transpose program reads the RGB one's block.
  const std::uint32_t block = program_row(GpuProgram::TransposeRgb).params_bytes;
  grow_native_params(ctx, set, "gpu_batch_params", block);
  const std::span<const std::uint8_t> bytes = image.as_bytes();
  if (mapped_input) {
    if (auto up = upload_mapped_input(ctx, bytes, e, r, set); !up) return std::unexpected(up.error());
  } else if (rgb) {
    if (auto up = upload_packed_rgb_bytes(set, ctx, bytes, e, r); !up) return std::unexpected(up.error());
  } else {
    // This upload takes the input's own width and height, not the possibly swapped output
    // dimensions.
    if (auto up = upload_packed_rgb_words(set, ctx, bytes, image.width(), image.height()); !up) {
      return std::unexpected(up.error());
    }
  }
  write_native_params(ctx, set.batch_params, params);
  NativeDispatch d;
  d.variant = variant;
  d.group_label = d.encoder_label = d.pass_label = "gpu_native_transpose";
  // Must come after the upload, which may have just created or replaced the mapped buffer whose
  // address is taken here.
  d.binds = {NativeBind{mapped_input ? &*set.mapped_input : &set.buf_a, r}, NativeBind{&set.buf_b, r},
             NativeBind{&set.batch_params, block}};
  d.bind_count = 3;
  d.grid = grid;
  d.output = &set.buf_b;
  d.readback_bytes = r;
  d.submission_label = "GPU native transpose submission";
  // Telemetry counts one copy for an unmapped upload and one for a staged readback, so a mapped
  // run without staging reports 0. The 32 is the size of the eight parameter words.
  return run_native_kernel(
      ctx, d, set, "transpose",
      [&](const std::uint8_t* view) -> CoreResult<raster::DynamicImage> {
        if (e < std::uint64_t{ow} * oh * channels) {
          return std::unexpected(transpose_internal("bad native transpose readback shape"));
        }
        // Copies e bytes rather than r, which drops the padding: 45 of 48 for a 5 x 3 RGB image.
        return raster::raw_bytes_to_image(ow, oh, copy_mapped_bytes(view, e), channels, false);
      },
      [&](bool staged) { return NativeTelemetry{r, r, 0, 32, (mapped_input ? 0u : 1u) + (staged ? 1u : 0u), 0}; });
}

NativeAttempt try_native_transpose(GpuContext& ctx, std::span<const ImageOp> ops, const raster::DynamicImage& image,
                                   ModeName mode) {
  if (ops.size() != 1) return std::nullopt;
  const ImageOpKind kind = ops[0].kind();
  const raster::DynamicTag tag = image.tag();
  const GpuDeviceLimits limits = device_limits(ctx);
  const std::uint32_t max = limits.max_workgroups_per_dimension;
  const bool rgb = tag == raster::DynamicTag::ImageRgb8;
  const bool rgba = tag == raster::DynamicTag::ImageRgba8;
  // Takes the record by value because Flip and Mirror pass a newly built Transpose instead of the
  // caller's op. The capacity is in 32-bit words.
  const auto run = [&](ImageOp record, std::optional<PackedRgbTransferPlan> plan, std::uint64_t capacity,
                       bool mapped) -> NativeAttempt {
    return with_working_set(ctx, capacity, [&](GpuWorkingBuffers& set) {
      return gpu_native_transpose(ctx, record, image, plan, set, mapped);
    });
  };
  if (rgb && (kind == ImageOpKind::Flip || kind == ImageOpKind::Mirror || kind == ImageOpKind::Transpose)) {
    // HSV shares the RGB storage type. It is accepted for Transpose, while Flip and Mirror require
    // RGB when a mode is named.
    if (kind == ImageOpKind::Transpose ? (mode && *mode != "RGB" && *mode != "HSV") : (mode && *mode != "RGB")) {
      return std::nullopt;
    }
    const auto plan = plan_packed_rgb_transfer(image.width(), image.height(), max);
    if (!plan) return std::nullopt;
    const std::uint64_t words = plan->transfer / 4;
    // The padded transfer is a multiple of 4, so this equals `words`. A 5 x 3 image needs 12
    // words, fewer than its 15 pixels.
    if (kind == ImageOpKind::Transpose) return run(ops[0], plan, div_ceil(plan->transfer, 4), ctx.shared_metal_storage);
    const bool flip = kind == ImageOpKind::Flip;
    if (words > 0xFFFFFFFFull) {
      return CoreResult<raster::DynamicImage>(
          std::unexpected(flip ? gpu_err_packed_rgb_flip_too_large() : gpu_err_packed_rgb_mirror_too_large()));
    }
    // Expressing both ops as a transpose method lets them share the shaders and checks of
    // gpu_native_transpose.
    const ImageOp record(ImageOp::Transpose{flip ? TransposeMethod::FlipTopBottom : TransposeMethod::FlipLeftRight});
    return run(record, plan, words, ctx.shared_metal_storage);
  }
  // RGBA Mirror has no branch here and ends at the final nullopt.
  if (rgba && kind == ImageOpKind::Flip && (!mode || *mode == "RGBA")) {
    if (!image.get_if<raster::Rgba8Buffer>()) {
      return CoreResult<raster::DynamicImage>(
          std::unexpected(transpose_internal("native RGBA Flip admission did not match RGBA storage")));
    }
    auto dims = raster::CheckedDims::create(image.width(), image.height(), 4);
    if (!dims) return CoreResult<raster::DynamicImage>(std::unexpected(std::move(dims.error())));
    // Checked up front so that an oversized Flip yields nullopt; the same limits inside
    // gpu_native_transpose would produce an error. A flip keeps the sides, so the input dimensions
    // give the right grid.
    if (dims->bytes > limits.max_storage_binding_size || dims->bytes > limits.max_buffer_size ||
        div_ceil(image.width(), 16) > max || div_ceil(image.height(), 16) > max) {
      return std::nullopt;
    }
    // An RGBA pixel fills one word, so the pixel count serves as the capacity.
    return run(ImageOp(ImageOp::Transpose{TransposeMethod::FlipTopBottom}), std::nullopt, dims->pixels,
               ctx.shared_metal_storage);
  }
  // Limits are left to gpu_native_transpose here, so an image beyond them ends as an error and not
  // as nullopt.
  if (admit_native_rgba_transpose(ops, tag, mode, ctx.shared_metal_storage)) {
    auto dims = raster::CheckedDims::create(image.width(), image.height(), 4);
    if (!dims) return CoreResult<raster::DynamicImage>(std::unexpected(std::move(dims.error())));
    // Admission has already required shared Metal storage, so the mapped route can be fixed to
    // true.
    return run(ops[0], std::nullopt, dims->pixels, true);
  }
  return std::nullopt;
}

}  // namespace mavrel::compute::pool_gpu
