/*
 * Flips a one- or two-byte-per-pixel image top to bottom on the GPU by moving whole 32-bit words.
 * An entry point classifies the request, turns the size into a plan of padded rows and a workgroup
 * grid, and borrows a working set sized in words from that plan. The kernel then checks the plan
 * against the actual image before any upload, because the two arrive as separate arguments. Source
 * words go into buf_a, the shader writes buf_b, and the readback callback drops the row padding
 * and rebuilds the image in its original storage. A refusal by admission or plan yields no result,
 * while a failure after that yields an error.
 */
#include "compute/pool_gpu/native/native_flip.hpp"

#include <algorithm>
#include <cstring>
#include <vector>


namespace mavrel::compute::pool_gpu {

namespace {

CoreError flip_layout_error() {
  return CoreError::InternalError("GPU native Flip does not match its checked row layout");
}

// Meaningful for classes 0 to 4: 0 to 2 are one byte per pixel, 3 and 4 are two. Classes 5 and 6
// would also get 2, so they must be turned away before this is called.
std::uint32_t flip_bytes_per_pixel(std::uint8_t flip_class) { return flip_class <= 2 ? 1 : 2; }

}  // namespace

std::uint8_t admit_native_flip(std::span<const ImageOp> ops, raster::DynamicTag tag, ModeName mode) {
  if (ops.size() != 1 || ops[0].kind() != ImageOpKind::Flip) return 7;
  // An absent mode matches no name, so the separate !mode tests choose the default class:
  // ImageLuma8 without a mode is class 1, not 0.
  const auto is = [&](std::string_view name) { return mode && *mode == name; };
  switch (tag) {
    case raster::DynamicTag::ImageLuma8:
      if (is("1")) return 0;
      if (!mode || is("L")) return 1;
      if (is("P")) return 2;
      return 7;
    case raster::DynamicTag::ImageLumaA8:
      if (!mode || is("LA")) return 3;
      if (is("PA")) return 4;
      return 7;
    case raster::DynamicTag::ImageRgb8: return !mode || is("RGB") ? 5 : 7;
    case raster::DynamicTag::ImageRgba8: return !mode || is("RGBA") ? 6 : 7;
    default: return 7;
  }
}

// Sizes the transfer in words and spreads it over a two-dimensional grid, one workgroup per 64
// words. For 1001 x 1000 at one byte and a limit of 256 groups per dimension: 251 words per row,
// 251000 words, 1004000 bytes, 3922 groups, so a grid of 256 x 16. That grid holds 4096 groups,
// more than the words need.
std::optional<NativeFlipPlan> plan_native_flip(std::uint32_t width, std::uint32_t height, std::uint32_t b,
                                               std::uint32_t max, std::uint64_t max_storage_binding,
                                               std::uint64_t max_buffer) {
  if (width == 0 || height == 0 || max == 0 || (b != 1 && b != 2)) return std::nullopt;
  auto dims = raster::CheckedDims::create(width, height, static_cast<std::uint8_t>(b));
  if (!dims) return std::nullopt;
  const std::uint64_t row = std::uint64_t{b} * width;
  if (row > 0xFFFFFFFFull || dims->bytes > 0xFFFFFFFFull) return std::nullopt;
  const std::uint64_t wr = div_ceil(row, 4);
  const std::uint64_t total = wr * height;
  // The cap equals a 64 MiB transfer and keeps the word count within 32 bits, so the narrowing
  // casts in the returned plan lose nothing.
  if (total < 1 || total > 16'777'216) return std::nullopt;
  const std::uint64_t tb = 4 * total;
  if (tb > max_buffer || tb > max_storage_binding) return std::nullopt;
  const std::uint64_t groups = div_ceil(total, 64);
  const std::uint64_t gx = std::min<std::uint64_t>(max, groups);
  // gx is at least 1 here, since max and total were both found to be nonzero, so the division is
  // defined.
  const std::uint64_t gy = div_ceil(groups, gx);
  if (gy > max) return std::nullopt;
  return NativeFlipPlan{row, tb, static_cast<std::uint32_t>(wr), static_cast<std::uint32_t>(total),
                        static_cast<std::uint32_t>(gx), static_cast<std::uint32_t>(gy)};
}

CoreResult<raster::DynamicImage> gpu_native_flip(GpuContext& ctx, const raster::DynamicImage& image,
                                                 std::uint8_t flip_class, const NativeFlipPlan& plan,
                                                 GpuWorkingBuffers& set) {
  const std::uint32_t b = flip_bytes_per_pixel(flip_class);
  const std::uint32_t height = image.height();
  auto dims = raster::CheckedDims::create(image.width(), height, static_cast<std::uint8_t>(b));
  if (!dims) return std::unexpected(std::move(dims.error()));
  std::uint64_t padded = 0;
  // Recomputes the padded size from the image's own height, so a plan made for another height
  // fails the comparison below instead of driving the copies.
  if (__builtin_mul_overflow(4 * std::uint64_t{plan.words_per_row}, std::uint64_t{height}, &padded)) {
    return std::unexpected(CoreError::ValueError("GPU native Flip transfer is too large"));
  }
  const std::uint64_t max = ctx.limits.max_compute_workgroups_per_dimension;
  const GpuDeviceLimits limits = device_limits(ctx);
  std::uint64_t rows_total = 0;
  const bool rows_ok = !__builtin_mul_overflow(plan.row_bytes, std::uint64_t{height}, &rows_total);
  // Ties three sizes together: the tight rows must add up to the image's bytes, the padded rows to
  // the transfer, and the transfer must fit the working set, whose capacity counts words, and the
  // device limits. The row copies below rely on this for their bounds.
  if (image.as_bytes().size() != dims->bytes || !rows_ok || rows_total != image.as_bytes().size() ||
      padded != plan.transfer_bytes || 4 * std::uint64_t{plan.total_words} != plan.transfer_bytes ||
      plan.groups_x > max || plan.groups_y > max || plan.transfer_bytes > 4 * std::uint64_t{set.capacity} ||
      plan.transfer_bytes > limits.max_storage_binding_size || plan.transfer_bytes > limits.max_buffer_size) {
    return std::unexpected(flip_layout_error());
  }
  const std::uint32_t block = program_row(GpuProgram::FlipNativeByteRows).params_bytes;
  grow_native_params(ctx, set, "gpu_native_flip_params", block);
  if (plan.transfer_bytes == 0) return std::unexpected(CoreError::ValueError("GPU native Flip input is empty"));
  const std::span<const std::uint8_t> bytes = image.as_bytes();
  // Rows that already end on a word boundary have no padding, so the tight image bytes equal the
  // transfer and go up in one write without a staging vector.
  if (plan.row_bytes % 4 == 0) {
    queue_write(ctx, set.buf_a, 0, bytes);
  } else {
    std::vector<std::uint8_t> rows;
    try {
      // Zero fill gives the padding a defined value. With 5-byte rows the stride is 8, so row 1
      // starts at byte 8 and bytes 5 to 7 are zero.
      rows.assign(static_cast<std::size_t>(plan.transfer_bytes), 0);
    } catch (const std::bad_alloc&) {
      return std::unexpected(CoreError::InternalError("GPU native Flip staging allocation failed"));
    }
    const std::size_t stride = 4 * std::size_t{plan.words_per_row};
    for (std::uint32_t r = 0; r < height; ++r) {
      std::memcpy(rows.data() + r * stride, bytes.data() + r * plan.row_bytes, plan.row_bytes);
    }
    queue_write(ctx, set.buf_a, 0, rows);
  }
  // Four 32-bit fields make the 16 parameter bytes reported in the telemetry below.
  const std::uint32_t params[4] = {height, plan.words_per_row, plan.total_words, plan.groups_x};
  write_native_params(ctx, set.batch_params, params);
  NativeDispatch d;
  d.variant = program_variant(GpuProgram::FlipNativeByteRows);
  d.group_label = d.encoder_label = d.pass_label = "gpu_native_byte_flip";
  // The position in this list becomes the binding number: 0 is the source, 1 the destination, 2
  // the parameter block.
  d.binds = {NativeBind{&set.buf_a, plan.transfer_bytes}, NativeBind{&set.buf_b, plan.transfer_bytes},
             NativeBind{&set.batch_params, block}};
  d.bind_count = 3;
  d.grid = {plan.groups_x, plan.groups_y};
  d.output = &set.buf_b;
  d.readback_bytes = plan.transfer_bytes;
  d.submission_label = "GPU native Flip submission";
  const raster::DynamicTag tag = image.tag();
  return run_native_kernel(
      ctx, d, set, "Flip",
      [&](const std::uint8_t* view) -> CoreResult<raster::DynamicImage> {
        // The samples start uninitialised, and the loop must fill all of them. It steps through
        // the view by the padded stride and through the result by the tight row length, which
        // removes the padding bytes.
        raster::Samples<std::uint8_t> kept = raster::uninit_samples<std::uint8_t>(static_cast<std::size_t>(dims->bytes));
        const std::size_t stride = 4 * std::size_t{plan.words_per_row};
        std::uint64_t copied = 0;
        for (std::uint32_t r = 0; r < height; ++r) {
          std::memcpy(kept.data() + copied, view + r * stride, plan.row_bytes);
          copied += plan.row_bytes;
        }
        if (copied != dims->bytes)
          return std::unexpected(CoreError::InternalError("GPU native Flip omitted a source row"));
        record_host_buffer(copied);
        auto built = raster::raw_bytes_to_image(image.width(), height, std::move(kept), b, false);
        if (!built) return built;
        // The rebuilt image is converted back to the source's tag, so the caller gets the storage
        // variant it passed in.
        return raster::convert_storage(tag, std::move(*built));
      },
      [&](bool staged) {
        // Upload and readback are the same padded size. The copy count of 2 becomes 3 when the
        // output passed through a staging buffer.
        return NativeTelemetry{plan.transfer_bytes, plan.transfer_bytes, 0, 16, 2u + (staged ? 1u : 0u), 0};
      });
}

NativeAttempt try_native_flip_rows(GpuContext& ctx, std::span<const ImageOp> ops, const raster::DynamicImage& image,
                                   ModeName mode) {
  const std::uint8_t flip_class = admit_native_flip(ops, image.tag(), mode);
  // No result tells the batch to go on without this kernel; it covers the RGB and RGBA classes as
  // well as a refusal.
  if (flip_class > 4) return std::nullopt;
  const GpuDeviceLimits limits = device_limits(ctx);
  const auto plan = plan_native_flip(image.width(), image.height(), flip_bytes_per_pixel(flip_class),
                                     limits.max_workgroups_per_dimension, limits.max_storage_binding_size,
                                     limits.max_buffer_size);
  if (!plan) return std::nullopt;
  // The capacity is passed in words, the unit in which the kernel's transfer check reads it.
  return with_working_set(ctx, plan->total_words, [&](GpuWorkingBuffers& set) {
    return gpu_native_flip(ctx, image, flip_class, *plan, set);
  });
}

}  // namespace mavrel::compute::pool_gpu
