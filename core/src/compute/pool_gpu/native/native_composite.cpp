/*
 * Blends two 8-bit images of equal size and layout through a mask in one GPU dispatch, working on
 * stored bytes throughout. The entry point declines with an empty attempt unless admission accepts
 * the operation, and admission yields the three byte-layout numbers the kernel takes. The kernel
 * then runs inside a borrowed working set: the images and the mask go up to buf_a, batch_img2 and
 * batch_img3, and the result comes back from buf_b. Buffers must be grown before they are written
 * or bound, and sizes are checked before they are narrowed to 32 bits.
 */
#include "compute/pool_gpu/native/native_composite.hpp"

#include <algorithm>


namespace mavrel::compute::pool_gpu {

namespace {

constexpr std::string_view COMPOSITE = "composite";

CoreError composite_error(std::string_view problem) {
  return CoreError::InternalError("GPU native composite " + std::string(problem));
}

}  // namespace

CoreError gpu_err_native_composite_too_large() { return CoreError::ValueError("GPU native composite is too large"); }

// Each plain return {} is a refusal, since a default admission has admitted = false. The operands'
// declared mode and size are checked as well as their pixel buffers, because the two could
// disagree.
NativeCompositeAdmission admit_native_composite(const raster::DynamicImage& a, ModeName mode,
                                                const image::CoreImage& b_operand, const raster::DynamicImage& b,
                                                const image::CoreImage& mask_operand,
                                                const raster::DynamicImage& mask, bool mask_alpha) {
  static constexpr std::string_view CANONICAL[] = {"L", "LA", "RGB", "RGBA"};
  // The tag number indexes the name table and, plus one, gives bytes per pixel: tag 2 is "RGB"
  // with 3 bytes. This relies on the first four tags keeping this order.
  const auto n = static_cast<std::uint32_t>(a.tag());
  if (n > 3) return {};
  const std::string_view canonical = CANONICAL[n];
  if (mode && *mode != canonical) return {};
  const auto b_mode = image::image_mode_name(b_operand);
  if (!b_mode || *b_mode != canonical) return {};
  const auto b_size = b_operand.size();
  if (b.width() != a.width() || b.height() != a.height() || !b_size || b_size->width != a.width() ||
      b_size->height != a.height()) {
    return {};
  }
  if (b.tag() != a.tag()) return {};
  const auto m_size = mask_operand.size();
  if (!m_size || m_size->width != a.width() || m_size->height != a.height() || mask.width() != a.width() ||
      mask.height() != a.height()) {
    return {};
  }
  const auto m_mode = image::image_mode_name(mask_operand);
  if (!m_mode) return {};
  std::uint32_t m = 0;
  std::uint32_t k = 0;
  if (!mask_alpha) {
    // Without mask_alpha the mask is one byte per pixel, so a "1" mask is accepted only when it
    // too is stored as Luma8.
    if ((*m_mode != "1" && *m_mode != "L") || mask.tag() != raster::DynamicTag::ImageLuma8) return {};
    m = 1;
  } else if (m_mode->size() == 2) {
    // A two-letter mode other than "LA" is refused here and never reaches the four-byte branch.
    // The band index 1 picks the second byte of each pair.
    if (*m_mode != "LA" || mask.tag() != raster::DynamicTag::ImageLumaA8) return {};
    m = 2;
    k = 1;
  } else {
    if ((*m_mode != "RGBA" && *m_mode != "RGBa") || mask.tag() != raster::DynamicTag::ImageRgba8) return {};
    m = 4;
    k = 3;
  }
  // The products are formed in 128 bits so they cannot wrap before the shift tests whether they
  // fit in 64. A 5x3 RGB image with an L mask gives 45 image bytes and 15 mask bytes.
  const unsigned __int128 pixels = static_cast<unsigned __int128>(a.width()) * a.height();
  const unsigned __int128 image_bytes = pixels * (n + 1);
  const unsigned __int128 mask_bytes = pixels * m;
  if (image_bytes >> 64 != 0 || mask_bytes >> 64 != 0 || pixels == 0) return {};
  if (a.as_bytes().size() != image_bytes || b.as_bytes().size() != image_bytes || mask.as_bytes().size() != mask_bytes) {
    return {};
  }
  return {true, n + 1, m, k};
}

CoreResult<raster::DynamicImage> gpu_native_composite(GpuContext& ctx, const raster::DynamicImage& a,
                                                      const raster::DynamicImage& b, const raster::DynamicImage& mask,
                                                      std::uint32_t c, std::uint32_t m, std::uint32_t k,
                                                      GpuWorkingBuffers& set) {
  // The layout is checked again here, so a caller passing numbers that do not match the buffers
  // gets an error instead of a wrong-sized upload.
  auto dims = raster::CheckedDims::create(a.width(), a.height(), static_cast<std::uint8_t>(c));
  if (!dims) return std::unexpected(std::move(dims.error()));
  const std::uint64_t p = dims->pixels;
  const std::uint64_t bytes = dims->bytes;
  std::uint64_t mask_bytes = 0;
  if (__builtin_mul_overflow(p, std::uint64_t{m}, &mask_bytes)) return std::unexpected(gpu_err_native_composite_too_large());
  if (a.as_bytes().size() != bytes || b.as_bytes().size() != bytes || mask.as_bytes().size() != mask_bytes ||
      b.width() != a.width() || b.height() != a.height() || mask.width() != a.width() || mask.height() != a.height()) {
    return std::unexpected(composite_error("layout mismatch"));
  }
  // Leaves room for padding to a multiple of four: 45 bytes become 48, or 12 words, and a 15-byte
  // mask becomes 16.
  if (bytes > UINT64_MAX - 3 || mask_bytes > UINT64_MAX - 3) return std::unexpected(gpu_err_native_composite_too_large());
  const std::uint64_t b4 = round_up4(bytes);
  const std::uint64_t m4 = round_up4(mask_bytes);
  const std::uint64_t words = b4 / 4;
  // Capacity counts words, hence the factor 4. Image A and the result live in the working set's
  // main buffers, while the mask has its own buffer and is held to the binding limit.
  if (b4 > 4 * std::uint64_t{set.capacity} || m4 > ctx.limits.max_storage_buffer_binding_size) {
    return std::unexpected(CoreError::ValueError("GPU native composite exceeds adapter buffer limits"));
  }
  const std::uint64_t groups = div_ceil(words, 64);
  const std::uint64_t limit = ctx.limits.max_compute_workgroups_per_dimension;
  const CoreError grid_error = CoreError::ValueError("GPU native composite exceeds adapter workgroup grid limit");
  // Zero words or a zero limit would make groups_x zero, and the division for rows below would
  // divide by it.
  if (words == 0 || limit == 0) return std::unexpected(grid_error);
  // Groups of 64 words fill a row up to the limit, then wrap. For 9,000,000 words there are
  // 140,625 groups; with a limit of 65,535 that makes 3 rows, so the grid can hold more groups
  // than the data needs.
  const std::uint64_t groups_x = std::min(groups, limit);
  const std::uint64_t rows = div_ceil(groups, groups_x);
  if (rows > limit) return std::unexpected(grid_error);
  grow_native_aux(ctx, set.batch_img2, "gpu_composite_native_img2", b4);
  grow_native_aux(ctx, set.batch_img3, "gpu_composite_native_mask", m4);
  const std::uint32_t block = program_row(GpuProgram::CompositeNative).params_bytes;
  grow_native_params(ctx, set, "gpu_composite_native_params", block);
  // Must precede the casts below. The word count is a quarter of the padded size, so it fits
  // whenever the byte count does.
  if (bytes > 0xFFFFFFFFull) return std::unexpected(gpu_err_native_composite_too_large());
  const std::uint32_t params[8] = {c, m, k, static_cast<std::uint32_t>(bytes), static_cast<std::uint32_t>(words),
                                   static_cast<std::uint32_t>(groups_x), 0, 0};
  if (auto up = write_native_upload(ctx, set.buf_a, 0, a.as_bytes(), b4, COMPOSITE); !up) return std::unexpected(up.error());
  if (auto up = write_native_upload(ctx, set.batch_img2, 0, b.as_bytes(), b4, COMPOSITE); !up) {
    return std::unexpected(up.error());
  }
  if (auto up = write_native_upload(ctx, set.batch_img3, 0, mask.as_bytes(), m4, COMPOSITE); !up) {
    return std::unexpected(up.error());
  }
  write_native_params(ctx, set.batch_params, params);
  NativeDispatch d;
  d.variant = program_variant(GpuProgram::CompositeNative);
  d.group_label = d.encoder_label = d.pass_label = "gpu_native_composite";
  d.binds = {NativeBind{&set.buf_a, b4}, NativeBind{&set.batch_img2, b4}, NativeBind{&set.batch_img3, m4},
             NativeBind{&set.buf_b, b4}, NativeBind{&set.batch_params, block}};
  d.bind_count = 5;
  d.grid = {static_cast<std::uint32_t>(groups_x), static_cast<std::uint32_t>(rows)};
  d.output = &set.buf_b;
  d.readback_bytes = b4;
  d.submission_label = "GPU native composite submission";
  return run_native_kernel(
      ctx, d, set, COMPOSITE,
      [&](const std::uint8_t* view) -> CoreResult<raster::DynamicImage> {
        // The readback is padded, so only the real bytes are copied: 45 of 48 in the 5x3 RGB case.
        return raster::raw_bytes_to_image(a.width(), a.height(), copy_mapped_bytes(view, bytes), c, false);
      },
      [&](bool staged) { return NativeTelemetry{2 * b4 + m4, b4, b4 + m4, 32, staged ? 4u : 3u, 0}; });
}

NativeAttempt try_native_composite(GpuContext& ctx, std::span<const ImageOp> ops, std::span<const GpuAuxInputs> aux,
                                   const raster::DynamicImage& image, ModeName mode) {
  if (ops.size() != 1 || aux.empty()) return std::nullopt;
  const auto* op = ops[0].get_if<ImageOp::CompositeModule>();
  // Both the operands and their prepared pixels must be present, as all four are dereferenced in
  // the admission call.
  if (op == nullptr || !op->image || !op->mask || !aux[0].second || !aux[0].mask) return std::nullopt;
  const NativeCompositeAdmission adm =
      admit_native_composite(image, mode, *op->image, *aux[0].second, *op->mask, *aux[0].mask, op->mask_alpha);
  if (!adm.admitted) return std::nullopt;
  auto dims = raster::CheckedDims::create(image.width(), image.height(), static_cast<std::uint8_t>(adm.channels));
  // Once admitted, a failure is returned as an error result rather than an empty attempt.
  if (!dims) return CoreResult<raster::DynamicImage>(std::unexpected(std::move(dims.error())));
  const std::uint64_t words = round_up4(dims->bytes) / 4;
  if (words > 0xFFFFFFFFull) return CoreResult<raster::DynamicImage>(std::unexpected(gpu_err_native_composite_too_large()));
  return with_working_set(ctx, words, [&](GpuWorkingBuffers& set) {
    return gpu_native_composite(ctx, image, *aux[0].second, *aux[0].mask, adm.channels, adm.mask_channels,
                                adm.mask_channel, set);
  });
}

}  // namespace mavrel::compute::pool_gpu
