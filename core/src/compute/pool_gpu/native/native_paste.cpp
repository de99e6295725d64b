/*
 * Pastes one image onto another on the GPU, in three separate cases: through an L mask, RGB onto
 * RGBA without a mask, and equal modes (RGB, LA or L) without a mask. Each case has an entry point
 * that matches the operation, turns sizes and device limits into a plan, borrows a working set and
 * runs the kernel. The destination goes into the first buffer, the source into the second image
 * slot, and the result is read back from the output buffer. A nullopt means that the case does not
 * apply; once a kernel runs, trouble is reported as an error. The kernels compare plan and images
 * again before uploading.
 */
#include "compute/pool_gpu/native/native_paste.hpp"

#include <algorithm>
#include <vector>

#include "image/image.hpp"

namespace mavrel::compute::pool_gpu {

namespace {

using raster::DynamicTag;

// These names go into the error texts and to the shared run step, so changing one changes what
// callers read in an error.
constexpr std::string_view MASKED = "masked Paste";
constexpr std::string_view RGB_TO_RGBA = "RGB-to-RGBA Paste";
constexpr std::string_view BYTE_PASTE = "Paste";

// Keeps the 32 bits of a signed value, modulo 2^32: -3 becomes 4294967293. Paste offsets may be
// negative and travel this way in the parameter block; sizes must be tested as positive before
// they come here.
std::uint32_t u32_of(std::int32_t v) { return static_cast<std::uint32_t>(v); }

// The destination into the working set's first buffer and the source at the
// start of its second image slot, each padded to its transfer: the uploads of
// the pastes that bind one source beside the destination; `kernel` names the
// paste in the errors.
CoreResult<void> upload_paste_pair(GpuContext& ctx, GpuWorkingBuffers& set, const raster::DynamicImage& dest,
                                   const raster::DynamicImage& source, std::uint64_t destination_transfer,
                                   std::uint64_t source_transfer, std::string_view kernel) {
  // Both buffers must already be large enough: the callers check the working set's capacity for
  // the destination and grow the second slot for the source. If the destination fails, the source
  // is not written.
  if (auto up = write_native_upload(ctx, set.buf_a, 0, dest.as_bytes(), destination_transfer, kernel); !up) {
    return up;
  }
  return write_native_upload(ctx, set.batch_img2, 0, source.as_bytes(), source_transfer, kernel);
}

// True when the stored byte count is exactly width x height x channels. Sizes that CheckedDims
// refuses give false rather than an error, so planners can simply decline. The channel count is
// narrowed to 8 bits; callers pass 1 to 4.
bool dims_give(const raster::DynamicImage& image, std::uint32_t w, std::uint32_t h, std::uint32_t channels) {
  auto dims = raster::CheckedDims::create(w, h, static_cast<std::uint8_t>(channels));
  return dims && dims->bytes == image.as_bytes().size();
}

// Ties a logical mode to the storage it needs. The mode is a view of a string literal, so it stays
// valid after the string it was matched against is gone.
struct MaskedCase {
  std::string_view mode;
  DynamicTag tag;
  std::uint32_t channels;
};

// Storage alone cannot tell LA from PA, or RGB from HSV, as each pair shares a tag. The mode is
// therefore looked up by name, and the tag is then checked against the images. A mode outside this
// table has no masked kernel.
std::optional<MaskedCase> masked_case(std::string_view source_mode) {
  if (source_mode == "L") return MaskedCase{"L", DynamicTag::ImageLuma8, 1};
  if (source_mode == "LA") return MaskedCase{"LA", DynamicTag::ImageLumaA8, 2};
  if (source_mode == "PA") return MaskedCase{"PA", DynamicTag::ImageLumaA8, 2};
  if (source_mode == "RGB") return MaskedCase{"RGB", DynamicTag::ImageRgb8, 3};
  if (source_mode == "HSV") return MaskedCase{"HSV", DynamicTag::ImageRgb8, 3};
  if (source_mode == "RGBA") return MaskedCase{"RGBA", DynamicTag::ImageRgba8, 4};
  return std::nullopt;
}

struct MaskedProgram {
  GpuProgram program;
  std::string_view label;
};

// RGB and HSV share a program, while LA and PA have one each although their storage is the same.
// Each mode that masked_case accepts has an entry here with the same channel count; a mode added
// there needs one here too, or the kernel fails after its uploads.
std::optional<MaskedProgram> masked_program(std::string_view mode, std::uint32_t channels) {
  if (mode == "L" && channels == 1) return MaskedProgram{GpuProgram::PasteNativeMaskedL, "gpu_native_masked_l_paste"};
  if (mode == "LA" && channels == 2) return MaskedProgram{GpuProgram::PasteNativeMaskedLa, "gpu_native_masked_la_paste"};
  if (mode == "PA" && channels == 2) return MaskedProgram{GpuProgram::PasteNativeMaskedPa, "gpu_native_masked_pa_paste"};
  if ((mode == "RGB" || mode == "HSV") && channels == 3) {
    return MaskedProgram{GpuProgram::PasteNativeMaskedRgb, "gpu_native_masked_rgb_paste"};
  }
  if (mode == "RGBA" && channels == 4) {
    return MaskedProgram{GpuProgram::PasteNativeMaskedRgba, "gpu_native_masked_rgba_paste"};
  }
  return std::nullopt;
}

// The paste's source pixels (and mask) of the single operation.
const raster::DynamicImage* second_of(std::span<const GpuAuxInputs> aux) {
  // The pointer is borrowed from the auxiliary inputs and is valid only while they live. Null
  // stands both for a missing image and for a count of inputs other than one.
  return aux.size() == 1 && aux[0].second ? aux[0].second.get() : nullptr;
}

// x, y, size of a Paste equal to the source's (positive).
bool paste_size_is(const ImageOp::Paste& p, const raster::DynamicImage& source) {
  // The sign is tested before the cast, as -1 would otherwise turn into 4294967295. The offsets
  // are not looked at here, so a paste that starts left of or above the destination still passes.
  return p.width > 0 && p.height > 0 && u32_of(p.width) == source.width() && u32_of(p.height) == source.height();
}

}  // namespace

// Matches the operation and sizes its buffers in one step, unlike the two unmasked cases, which
// split admission from planning. The plan keeps plain pointers to the source and mask held by the
// auxiliary inputs, so those must outlive it.
std::optional<NativeMaskedPastePlan> plan_native_paste_masked(std::span<const ImageOp> ops,
                                                              std::span<const GpuAuxInputs> aux,
                                                              const raster::DynamicImage& dest, ModeName mode,
                                                              std::uint64_t max_binding, std::uint64_t max_buffer,
                                                              std::uint32_t max_workgroups) {
  if (ops.size() != 1 || aux.size() != 1 || !mode) return std::nullopt;
  const auto* p = ops[0].get_if<ImageOp::Paste>();
  // The operation must name an image and a mask, and must not set mask_alpha. The modes are read
  // from these two, while the pixels come from the auxiliary inputs, so both sets have to be
  // present.
  if (p == nullptr || !p->image || !p->mask || p->mask_alpha) return std::nullopt;
  if (!aux[0].second || !aux[0].mask) return std::nullopt;
  const raster::DynamicImage& source = *aux[0].second;
  const raster::DynamicImage& mask = *aux[0].mask;
  const auto mask_mode = image::image_mode_name(*p->mask);
  const auto source_mode = image::image_mode_name(*p->image);
  if (!mask_mode || *mask_mode != "L" || !source_mode) return std::nullopt;
  const auto mc = masked_case(*source_mode);
  // The source mode must equal the destination mode by name. An RGB source on an HSV destination
  // is declined although both are stored as ImageRgb8.
  if (!mc || *mode != mc->mode) return std::nullopt;
  if (dest.tag() != mc->tag || source.tag() != mc->tag || mask.tag() != DynamicTag::ImageLuma8) return std::nullopt;
  // Mask and source are the same size, so one pixel index serves both. This is also why the mask's
  // byte count can later be taken from the source's pixel count.
  if (!paste_size_is(*p, source) || mask.width() != source.width() || mask.height() != source.height()) {
    return std::nullopt;
  }
  if (!dims_give(dest, dest.width(), dest.height(), mc->channels) ||
      !dims_give(source, source.width(), source.height(), mc->channels) ||
      !dims_give(mask, mask.width(), mask.height(), 1)) {
    return std::nullopt;
  }
  NativeMaskedPastePlan plan;
  plan.source = &source;
  plan.mask = &mask;
  plan.mode = mc->mode;
  plan.position = {p->x, p->y};
  plan.channels = mc->channels;
  plan.destination_pixels = std::uint64_t{dest.width()} * dest.height();
  plan.source_pixels = std::uint64_t{source.width()} * source.height();
  // The cap comes before the byte counts are formed and keeps them small: 16,777,216 pixels of 4
  // channels are 67,108,864 bytes, so neither the products nor the joined length can wrap in 64
  // bits.
  if (plan.destination_pixels > 16'777'216 || plan.source_pixels > 16'777'216) return std::nullopt;
  plan.destination_bytes = plan.destination_pixels * mc->channels;
  plan.source_bytes = plan.source_pixels * mc->channels;
  plan.mask_bytes = plan.source_pixels;
  // Uploads are made of whole 32-bit words, so each length is rounded up to a multiple of 4. A 10
  // x 1 RGB source has 30 bytes and takes 32, its mask has 10 and takes 12, and together they take
  // 44.
  plan.destination_transfer = round_up4(plan.destination_bytes);
  plan.source_transfer = round_up4(plan.source_bytes);
  plan.mask_transfer = round_up4(plan.mask_bytes);
  plan.source_mask_transfer = plan.source_transfer + plan.mask_transfer;
  const std::uint64_t limit = std::min(max_binding, max_buffer);
  // The joined length is tested as well as its parts because source and mask are bound as one
  // range. Two parts that fit alone may be too long together.
  for (std::uint64_t t : {plan.destination_transfer, plan.source_transfer, plan.mask_transfer, plan.source_mask_transfer}) {
    if (t >= (std::uint64_t{1} << 32) || t > limit) return std::nullopt;
  }
  plan.destination_words = plan.destination_transfer / 4;
  if (plan.destination_words == 0) return std::nullopt;
  const bool rgb = mc->channels == 3;
  // Three-channel pixels do not line up with words one by one, but 4 of them fill 12 bytes,
  // exactly 3 words, so the work is counted in groups of 4 pixels. Other layouts are counted by
  // output word. For 100 x 100 pixels RGB needs 2,500 invocations and RGBA 10,000, which at 64 a
  // group makes 40 and 157 groups.
  const std::uint64_t invocations = rgb ? div_ceil(plan.destination_pixels, 4) : plan.destination_words;
  const std::uint64_t r = div_ceil(invocations, 64);
  if (max_workgroups == 0) return std::nullopt;
  if (r <= max_workgroups) {
    plan.workgroups_x = static_cast<std::uint32_t>(r);
    plan.workgroups_y = 1;
  } else {
    // Only the four-channel case may spread over a second axis; the others are declined when one
    // row of groups is not enough.
    if (mc->channels != 4) return std::nullopt;
    std::uint64_t lo = 1;
    std::uint64_t hi = r;
    // Bisects for the smallest x whose square is at least r, which gives a nearly square grid.
    // With r = 70,000, 264 squared is 69,696 and falls short, while 265 squared is 70,225, so x is
    // 265. The test stays true once it is true, as a larger x only lowers the quotient.
    while (lo < hi) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      if (mid >= div_ceil(r, mid)) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    // The width is cut to the device limit and the height rounded up, so the grid covers at least
    // r groups. For 70,000 that is 265 x 265, or 225 groups more than needed.
    const std::uint64_t x = std::min<std::uint64_t>(lo, max_workgroups);
    const std::uint64_t y = div_ceil(r, x);
    if (y > max_workgroups || x * y > 0xFFFFFFFFull) return std::nullopt;
    plan.workgroups_x = static_cast<std::uint32_t>(x);
    plan.workgroups_y = static_cast<std::uint32_t>(y);
  }
  plan.workgroups = std::uint64_t{plan.workgroups_x} * plan.workgroups_y;
  return plan;
}

// Runs a masked paste that has been planned. Mode, position and images come beside the plan and
// are checked against it where they overlap, so a plan made for other images gives an error before
// any buffer is grown or written.
CoreResult<raster::DynamicImage> gpu_native_paste_masked(GpuContext& ctx, const raster::DynamicImage& dest,
                                                         const raster::DynamicImage& source,
                                                         const raster::DynamicImage& mask, std::string_view mode,
                                                         PastePosition position, const NativeMaskedPastePlan& plan,
                                                         GpuWorkingBuffers& set) {
  const std::uint32_t c = plan.channels;
  const auto mc = masked_case(mode);
  if (!mc || mc->channels != c || dest.tag() != mc->tag || source.tag() != mc->tag ||
      mask.tag() != DynamicTag::ImageLuma8) {
    return std::unexpected(native_kernel_error(MASKED, NativeProblem::StorageVariantMismatch));
  }
  auto dd = raster::CheckedDims::create(dest.width(), dest.height(), static_cast<std::uint8_t>(c));
  if (!dd) return std::unexpected(std::move(dd.error()));
  auto sd = raster::CheckedDims::create(source.width(), source.height(), static_cast<std::uint8_t>(c));
  if (!sd) return std::unexpected(std::move(sd.error()));
  auto md = raster::CheckedDims::create(mask.width(), mask.height(), 1);
  if (!md) return std::unexpected(std::move(md.error()));
  // The plan's lengths set the bindings and the readback, so they must match both the computed
  // sizes and the bytes really stored. Byte and pixel counts are both compared, since the
  // parameter block carries the pixel count.
  if (mask.width() != source.width() || mask.height() != source.height() || dd->bytes != plan.destination_bytes ||
      dest.as_bytes().size() != dd->bytes || sd->bytes != plan.source_bytes || source.as_bytes().size() != sd->bytes ||
      md->bytes != plan.mask_bytes || mask.as_bytes().size() != md->bytes || dd->pixels != plan.destination_pixels ||
      sd->pixels != plan.source_pixels) {
    return std::unexpected(native_kernel_error(MASKED, NativeProblem::LayoutMismatch));
  }
  const GpuDeviceLimits limits = device_limits(ctx);
  const std::uint64_t smaller = std::min(limits.max_storage_binding_size, limits.max_buffer_size);
  // Capacity is in 32-bit words, hence the factor 4. The destination is held to it because its
  // buffer belongs to the working set and is not grown here; the source and mask slot is grown
  // below, so only the device limits bound it.
  if (plan.destination_transfer > 4 * std::uint64_t{set.capacity} || plan.destination_transfer > smaller ||
      plan.source_mask_transfer > smaller) {
    return std::unexpected(native_kernel_error(MASKED, NativeProblem::ExceedsAdapterBufferLimits));
  }
  // The source and the mask share one slot, the mask after the source: the
  // plan's lengths are checked before anything is grown or uploaded.
  std::uint64_t joined = 0;
  if (__builtin_add_overflow(plan.source_transfer, plan.mask_transfer, &joined)) {
    return std::unexpected(CoreError::InternalError("GPU native masked Paste input length overflow"));
  }
  if (joined != plan.source_mask_transfer) {
    return std::unexpected(native_kernel_error(MASKED, NativeProblem::UploadLengthMismatch));
  }
  // The mask offset is passed as a 32-bit count of words. At 17,179,869,184 bytes it would be
  // 4,294,967,296 words, one more than such a value can hold.
  if (plan.source_transfer >= 17'179'869'184ull) {
    return std::unexpected(CoreError::ValueError("GPU native masked Paste mask offset is too large"));
  }
  // The slot takes its full joined length before either upload, because the source and then the
  // mask are written into it.
  grow_native_aux(ctx, set.batch_img2, "gpu_paste_native_masked_source_mask", plan.source_mask_transfer);
  // Every masked Paste program reads the same block.
  const std::uint32_t block = program_row(GpuProgram::PasteNativeMaskedL).params_bytes;
  grow_native_params(ctx, set, "gpu_paste_native_masked_l_params", block);
  if (auto up = upload_paste_pair(ctx, set, dest, source, plan.destination_transfer, plan.source_transfer, MASKED);
      !up) {
    return std::unexpected(up.error());
  }
  // The mask starts where the padded source ends, not after its last real byte, so the offset is a
  // whole number of words. In the 10 x 1 RGB example it starts at byte 32, although the source has
  // only 30 bytes.
  if (auto up = write_native_upload(ctx, set.batch_img2, plan.source_transfer, mask.as_bytes(), plan.mask_transfer,
                                    MASKED);
      !up) {
    return std::unexpected(up.error());
  }
  // The order of these 12 words is a contract with the masked programs. The ninth is the mask's
  // start in words, 8 for a source transfer of 32 bytes, and the tenth is the grid width, which
  // matters once the groups spread over two axes. The last two are zero.
  const std::uint32_t params[12] = {dest.width(),
                                    dest.height(),
                                    source.width(),
                                    source.height(),
                                    static_cast<std::uint32_t>(plan.destination_pixels),
                                    static_cast<std::uint32_t>(plan.destination_words),
                                    u32_of(position.x),
                                    u32_of(position.y),
                                    static_cast<std::uint32_t>(plan.source_transfer / 4),
                                    plan.workgroups_x,
                                    0,
                                    0};
  write_native_params(ctx, set.batch_params, params);
  const auto program = masked_program(mode, c);
  if (!program) return std::unexpected(CoreError::InternalError("GPU native masked Paste has an unsupported logical mode"));
  NativeDispatch d;
  d.variant = program_variant(program->program);
  d.group_label = d.encoder_label = d.pass_label = program->label;
  // The order is destination, source with mask, output, parameters. The output has the
  // destination's length because the result is the whole destination image, not just the pasted
  // area.
  d.binds = {NativeBind{&set.buf_a, plan.destination_transfer}, NativeBind{&set.batch_img2, plan.source_mask_transfer},
             NativeBind{&set.buf_b, plan.destination_transfer}, NativeBind{&set.batch_params, block}};
  d.bind_count = 4;
  d.grid = {plan.workgroups_x, plan.workgroups_y};
  d.output = &set.buf_b;
  d.readback_bytes = plan.destination_transfer;
  return run_native_kernel(
      ctx, d, set, MASKED,
      [&](const std::uint8_t* view) -> CoreResult<raster::DynamicImage> {
        // The readback covers the padded transfer, but only the real bytes become the image. A 5 x
        // 1 RGB destination has 15 bytes, 16 are read back and the last is dropped.
        return raster::raw_bytes_to_image(dest.width(), dest.height(), copy_mapped_bytes(view, plan.destination_bytes),
                                          c, false);
      },
      [&](bool staged) {
        return NativeTelemetry{plan.destination_transfer + plan.source_mask_transfer,
                               plan.destination_transfer,
                               plan.source_mask_transfer,
                               48,
                               staged ? 4u : 3u,
                               0};
      });
}

// Accepts only an unmasked RGB source on an RGBA destination and returns the paste offsets. It
// looks at no device limit; the planner does that.
std::optional<PastePosition> admit_native_paste_rgb_to_rgba(const ImageOp& op, const raster::DynamicImage& dest,
                                                            const raster::DynamicImage& source, ModeName mode) {
  const auto* p = op.get_if<ImageOp::Paste>();
  if (p == nullptr || p->mask || !p->image || !mode || *mode != "RGBA") return std::nullopt;
  const auto source_mode = image::image_mode_name(*p->image);
  if (!source_mode || *source_mode != "RGB") return std::nullopt;
  if (dest.tag() != DynamicTag::ImageRgba8 || source.tag() != DynamicTag::ImageRgb8) return std::nullopt;
  if (!paste_size_is(*p, source)) return std::nullopt;
  if (!dims_give(dest, dest.width(), dest.height(), 4) || !dims_give(source, u32_of(p->width), u32_of(p->height), 3)) {
    return std::nullopt;
  }
  return PastePosition{p->x, p->y};
}

// Takes the buffer limit before the binding limit, the reverse of the other two planners. Both are
// 64-bit, so the compiler will not notice a swap; here each length is tested against both.
std::optional<NativeRgbToRgbaPastePlan> plan_native_paste_rgb_to_rgba(std::uint32_t w, std::uint32_t h,
                                                                      std::uint32_t sw, std::uint32_t sh,
                                                                      std::uint32_t max, std::uint64_t max_buffer,
                                                                      std::uint64_t max_binding) {
  if (max == 0) return std::nullopt;
  auto dd = raster::CheckedDims::create(w, h, 4);
  auto sd = raster::CheckedDims::create(sw, sh, 3);
  if (!dd || !sd) return std::nullopt;
  NativeRgbToRgbaPastePlan plan;
  plan.destination_bytes = dd->bytes;
  plan.source_bytes = sd->bytes;
  // Four bytes a pixel are whole words already, so only the RGB source needs rounding: 3 pixels
  // are 9 bytes and are sent as 12.
  plan.destination_transfer = dd->bytes;
  plan.source_transfer = round_up4(sd->bytes);
  plan.upload_total = plan.destination_transfer + plan.source_transfer;
  plan.destination_pixels = dd->pixels;
  for (std::uint64_t t : {plan.source_transfer, plan.destination_bytes}) {
    if (t > max_buffer || t > max_binding) return std::nullopt;
  }
  // Work is counted by destination pixel, 64 to a group. The first axis is filled up to the limit
  // before a second is used, unlike the nearly square grid of the masked case. With 5,000,000
  // pixels, 78,125 groups are needed; a limit of 65,535 gives a grid of 65,535 x 2.
  const std::uint64_t needed = div_ceil(dd->pixels, 64);
  const std::uint64_t x = std::min<std::uint64_t>(max, needed);
  const std::uint64_t y = div_ceil(needed, x);
  if (y > max) return std::nullopt;
  plan.workgroups_x = static_cast<std::uint32_t>(x);
  plan.workgroups_y = static_cast<std::uint32_t>(y);
  return plan;
}

// Runs the planned paste of RGB pixels onto an RGBA image. The two images differ in bytes a pixel,
// so their lengths are computed with 4 and 3 channels and compared with the plan separately.
CoreResult<raster::DynamicImage> gpu_native_paste_rgb_to_rgba(GpuContext& ctx, const raster::DynamicImage& dest,
                                                              const raster::DynamicImage& source,
                                                              PastePosition position,
                                                              const NativeRgbToRgbaPastePlan& plan,
                                                              GpuWorkingBuffers& set) {
  if (dest.tag() != DynamicTag::ImageRgba8 || source.tag() != DynamicTag::ImageRgb8) {
    return std::unexpected(native_kernel_error(RGB_TO_RGBA, NativeProblem::StorageVariantMismatch));
  }
  auto dd = raster::CheckedDims::create(dest.width(), dest.height(), 4);
  if (!dd) return std::unexpected(std::move(dd.error()));
  auto sd = raster::CheckedDims::create(source.width(), source.height(), 3);
  if (!sd) return std::unexpected(std::move(sd.error()));
  if (dd->bytes != plan.destination_bytes || dest.as_bytes().size() != dd->bytes || sd->bytes != plan.source_bytes ||
      source.as_bytes().size() != sd->bytes) {
    return std::unexpected(native_kernel_error(RGB_TO_RGBA, NativeProblem::LayoutMismatch));
  }
  const GpuDeviceLimits limits = device_limits(ctx);
  // Each transfer is bound as a range of its own, so the larger of the two decides against each
  // device limit. The destination must also fit the working set's buffers.
  if (plan.destination_transfer > 4 * std::uint64_t{set.capacity} ||
      std::max(plan.destination_transfer, plan.source_transfer) > limits.max_storage_binding_size ||
      std::max(plan.destination_transfer, plan.source_transfer) > limits.max_buffer_size) {
    return std::unexpected(native_kernel_error(RGB_TO_RGBA, NativeProblem::ExceedsAdapterBufferLimits));
  }
  grow_native_aux(ctx, set.batch_img2, "gpu_paste_native_rgb_to_rgba_source", plan.source_transfer);
  const std::uint32_t block = program_row(GpuProgram::PasteNativeRgbToRgba).params_bytes;
  grow_native_params(ctx, set, "gpu_paste_native_rgb_to_rgba_params", block);
  if (auto up = upload_paste_pair(ctx, set, dest, source, plan.destination_transfer, plan.source_transfer, BYTE_PASTE);
      !up) {
    return std::unexpected(up.error());
  }
  // This layout is not the masked one: the sixth word holds the grid width, where the masked block
  // has the destination's word count. The offsets follow in the seventh and eighth words, and the
  // rest is zero.
  const std::uint32_t params[12] = {dest.width(),     dest.height(),
                                    source.width(),   source.height(),
                                    static_cast<std::uint32_t>(plan.destination_pixels),
                                    plan.workgroups_x, u32_of(position.x),
                                    u32_of(position.y), 0, 0, 0, 0};
  write_native_params(ctx, set.batch_params, params);
  NativeDispatch d;
  d.variant = program_variant(GpuProgram::PasteNativeRgbToRgba);
  d.group_label = d.encoder_label = d.pass_label = "gpu_native_rgb_to_rgba_paste";
  d.binds = {NativeBind{&set.buf_a, plan.destination_transfer}, NativeBind{&set.batch_img2, plan.source_transfer},
             NativeBind{&set.buf_b, plan.destination_transfer}, NativeBind{&set.batch_params, block}};
  d.bind_count = 4;
  d.grid = {plan.workgroups_x, plan.workgroups_y};
  d.output = &set.buf_b;
  d.readback_bytes = plan.destination_transfer;
  d.submission_label = "GPU native RGB-to-RGBA Paste submission";
  return run_native_kernel(
      ctx, d, set, RGB_TO_RGBA,
      [&](const std::uint8_t* view) -> CoreResult<raster::DynamicImage> {
        // Checks that the range read back holds 4 bytes for each destination pixel before they are
        // copied out. The product is formed in 64 bits so that large sizes do not wrap.
        if (plan.destination_transfer < 4 * std::uint64_t{dest.width()} * dest.height()) {
          return std::unexpected(CoreError::InternalError("GPU native RGB-to-RGBA Paste output shape mismatch"));
        }
        return raster::raw_bytes_to_image(dest.width(), dest.height(), copy_mapped_bytes(view, plan.destination_bytes),
                                          4, false);
      },
      [&](bool staged) {
        return NativeTelemetry{
            plan.upload_total, plan.destination_transfer, plan.source_transfer, 48, staged ? 3u : 2u, 0};
      });
}

// Accepts an unmasked paste between equal modes and returns the offsets with the channel count,
// which the planner needs and cannot get from the sizes alone.
std::optional<std::pair<PastePosition, std::uint32_t>> admit_native_paste_bytes(const ImageOp& op,
                                                                                const raster::DynamicImage& dest,
                                                                                const raster::DynamicImage& source,
                                                                                ModeName mode) {
  const auto* p = op.get_if<ImageOp::Paste>();
  if (p == nullptr || p->mask || !p->image || !mode) return std::nullopt;
  const auto source_mode = image::image_mode_name(*p->image);
  if (!source_mode || *source_mode != *mode) return std::nullopt;
  // Zero means that no case matched. Mode and both storage tags must agree, so HSV, PA and RGBA
  // leave it at zero even when source and destination are alike.
  std::uint32_t c = 0;
  if (*mode == "RGB" && dest.tag() == DynamicTag::ImageRgb8 && source.tag() == DynamicTag::ImageRgb8) c = 3;
  if (*mode == "LA" && dest.tag() == DynamicTag::ImageLumaA8 && source.tag() == DynamicTag::ImageLumaA8) c = 2;
  if (*mode == "L" && dest.tag() == DynamicTag::ImageLuma8 && source.tag() == DynamicTag::ImageLuma8) c = 1;
  if (c == 0 || !paste_size_is(*p, source)) return std::nullopt;
  if (!dims_give(dest, dest.width(), dest.height(), c) || !dims_give(source, u32_of(p->width), u32_of(p->height), c)) {
    return std::nullopt;
  }
  return std::pair{PastePosition{p->x, p->y}, c};
}

std::optional<NativeBytePastePlan> plan_native_paste_buffers(std::uint32_t w, std::uint32_t h, std::uint32_t sw,
                                                             std::uint32_t sh, std::uint32_t c, std::uint32_t max,
                                                             std::uint64_t max_binding, std::uint64_t max_buffer) {
  if (c < 1 || c > 3) return std::nullopt;
  auto dd = raster::CheckedDims::create(w, h, static_cast<std::uint8_t>(c));
  auto sd = raster::CheckedDims::create(sw, sh, static_cast<std::uint8_t>(c));
  if (!dd || !sd) return std::nullopt;
  const std::uint64_t two32 = std::uint64_t{1} << 32;
  // Pixel and word counts are later narrowed to 32 bits for the parameter block, so anything of
  // 2^32 or more is declined here.
  if (dd->pixels >= two32 || dd->bytes >= two32 || sd->pixels >= two32 || sd->bytes >= two32) return std::nullopt;
  NativeBytePastePlan plan;
  plan.destination_bytes = dd->bytes;
  plan.source_bytes = sd->bytes;
  plan.destination_transfer = round_up4(dd->bytes);
  plan.source_transfer = round_up4(sd->bytes);
  for (std::uint64_t t : {plan.destination_transfer, plan.source_transfer}) {
    if (t > max_binding || t > max_buffer) return std::nullopt;
  }
  plan.destination_pixels = dd->pixels;
  plan.destination_words = div_ceil(dd->bytes, 4);
  if (plan.destination_words == 0) return std::nullopt;
  // One word is counted as one invocation and the groups stay in a single row; if that row is too
  // long the case is declined, with no second axis. A 101 x 10 RGB destination has 3,030 bytes,
  // which are 758 words and 12 groups.
  const std::uint64_t groups = div_ceil(plan.destination_words, 64);
  if (groups > max) return std::nullopt;
  plan.workgroups = static_cast<std::uint32_t>(groups);
  plan.channels = c;
  return plan;
}

CoreResult<raster::DynamicImage> gpu_native_paste(GpuContext& ctx, const raster::DynamicImage& dest,
                                                  const raster::DynamicImage& source, PastePosition position,
                                                  const NativeBytePastePlan& plan, GpuWorkingBuffers& set) {
  const std::uint32_t c = plan.channels;
  // A count outside 1 to 3 also ends up with a tag here, so the range test in the next condition
  // is what rejects it.
  const DynamicTag want = c == 3 ? DynamicTag::ImageRgb8 : c == 2 ? DynamicTag::ImageLumaA8 : DynamicTag::ImageLuma8;
  if (c < 1 || c > 3 || dest.tag() != want || source.tag() != want) {
    return std::unexpected(native_kernel_error(BYTE_PASTE, NativeProblem::StorageVariantMismatch));
  }
  auto dd = raster::CheckedDims::create(dest.width(), dest.height(), static_cast<std::uint8_t>(c));
  if (!dd) return std::unexpected(std::move(dd.error()));
  auto sd = raster::CheckedDims::create(source.width(), source.height(), static_cast<std::uint8_t>(c));
  if (!sd) return std::unexpected(std::move(sd.error()));
  if (dd->bytes != plan.destination_bytes || dest.as_bytes().size() != dd->bytes || sd->bytes != plan.source_bytes ||
      source.as_bytes().size() != sd->bytes) {
    return std::unexpected(native_kernel_error(BYTE_PASTE, NativeProblem::LayoutMismatch));
  }
  const GpuDeviceLimits limits = device_limits(ctx);
  // The destination is held to the working set's capacity in bytes. The source has a slot of its
  // own that is grown afterwards, so it is held to the device limits instead.
  if (plan.destination_transfer > 4 * std::uint64_t{set.capacity} ||
      plan.source_transfer > limits.max_storage_binding_size || plan.source_transfer > limits.max_buffer_size) {
    return std::unexpected(native_kernel_error(BYTE_PASTE, NativeProblem::ExceedsAdapterBufferLimits));
  }
  grow_native_aux(ctx, set.batch_img2, "gpu_paste_native_byte_source", plan.source_transfer);
  const std::uint32_t block = program_row(GpuProgram::PasteNativeBytes).params_bytes;
  grow_native_params(ctx, set, "gpu_paste_native_byte_params", block);
  if (auto up = upload_paste_pair(ctx, set, dest, source, plan.destination_transfer, plan.source_transfer, BYTE_PASTE);
      !up) {
    return std::unexpected(up.error());
  }
  // The same program serves 1, 2 and 3 channels, so the channel count travels in the seventh word.
  // That moves the offsets to the ninth and tenth words, unlike in the other two paste blocks.
  const std::uint32_t params[12] = {dest.width(),
                                    dest.height(),
                                    source.width(),
                                    source.height(),
                                    static_cast<std::uint32_t>(plan.destination_pixels),
                                    static_cast<std::uint32_t>(plan.destination_words),
                                    c,
                                    0,
                                    u32_of(position.x),
                                    u32_of(position.y),
                                    0,
                                    0};
  write_native_params(ctx, set.batch_params, params);
  NativeDispatch d;
  d.variant = program_variant(GpuProgram::PasteNativeBytes);
  d.group_label = d.encoder_label = d.pass_label = "gpu_native_byte_paste";
  d.binds = {NativeBind{&set.buf_a, plan.destination_transfer}, NativeBind{&set.batch_img2, plan.source_transfer},
             NativeBind{&set.buf_b, plan.destination_transfer}, NativeBind{&set.batch_params, block}};
  d.bind_count = 4;
  d.grid = {plan.workgroups, 1};
  d.output = &set.buf_b;
  d.readback_bytes = plan.destination_transfer;
  d.submission_label = "GPU native Paste submission";
  return run_native_kernel(
      ctx, d, set, BYTE_PASTE,
      [&](const std::uint8_t* view) -> CoreResult<raster::DynamicImage> {
        return raster::raw_bytes_to_image(dest.width(), dest.height(), copy_mapped_bytes(view, plan.destination_bytes),
                                          c, false);
      },
      [&](bool staged) {
        return NativeTelemetry{
            plan.destination_transfer, plan.destination_transfer, plan.source_transfer, 48, staged ? 3u : 2u, 0};
      });
}

NativeAttempt try_native_paste_masked(GpuContext& ctx, std::span<const ImageOp> ops, std::span<const GpuAuxInputs> aux,
                                      const raster::DynamicImage& image, ModeName mode) {
  const GpuDeviceLimits limits = device_limits(ctx);
  const auto plan = plan_native_paste_masked(ops, aux, image, mode, limits.max_storage_binding_size,
                                             limits.max_buffer_size, limits.max_workgroups_per_dimension);
  if (!plan) return std::nullopt;
  // The working set is asked for in words, and the destination's count is enough for its input and
  // output buffers, which hold the same length. Source and mask are not part of this request.
  return with_working_set(ctx, plan->destination_words, [&](GpuWorkingBuffers& set) {
    return gpu_native_paste_masked(ctx, image, *plan->source, *plan->mask, plan->mode, plan->position, *plan, set);
  });
}

NativeAttempt try_native_paste_rgb_to_rgba(GpuContext& ctx, std::span<const ImageOp> ops,
                                           std::span<const GpuAuxInputs> aux, const raster::DynamicImage& image,
                                           ModeName mode) {
  const raster::DynamicImage* source = second_of(aux);
  // The null test must come before the source is dereferenced below. Admission comes next, so the
  // device limits are read only for an operation of the right kind.
  if (ops.size() != 1 || source == nullptr) return std::nullopt;
  const auto position = admit_native_paste_rgb_to_rgba(ops[0], image, *source, mode);
  if (!position) return std::nullopt;
  const GpuDeviceLimits limits = device_limits(ctx);
  const auto plan = plan_native_paste_rgb_to_rgba(image.width(), image.height(), source->width(), source->height(),
                                                  limits.max_workgroups_per_dimension, limits.max_buffer_size,
                                                  limits.max_storage_binding_size);
  if (!plan) return std::nullopt;
  // The pixel count serves as the word count, because one RGBA pixel is exactly one 32-bit word.
  return with_working_set(ctx, plan->destination_pixels, [&](GpuWorkingBuffers& set) {
    return gpu_native_paste_rgb_to_rgba(ctx, image, *source, *position, *plan, set);
  });
}

NativeAttempt try_native_paste_bytes(GpuContext& ctx, std::span<const ImageOp> ops, std::span<const GpuAuxInputs> aux,
                                     const raster::DynamicImage& image, ModeName mode) {
  const raster::DynamicImage* source = second_of(aux);
  if (ops.size() != 1 || source == nullptr) return std::nullopt;
  const auto admitted = admit_native_paste_bytes(ops[0], image, *source, mode);
  if (!admitted) return std::nullopt;
  const GpuDeviceLimits limits = device_limits(ctx);
  // The channel count found by admission is handed on here and kept in the plan, from which the
  // kernel takes it to pick the storage tag it expects.
  const auto plan = plan_native_paste_buffers(image.width(), image.height(), source->width(), source->height(),
                                              admitted->second, limits.max_workgroups_per_dimension,
                                              limits.max_storage_binding_size, limits.max_buffer_size);
  if (!plan) return std::nullopt;
  return with_working_set(ctx, plan->destination_words, [&](GpuWorkingBuffers& set) {
    return gpu_native_paste(ctx, image, *source, admitted->first, *plan, set);
  });
}

}  // namespace mavrel::compute::pool_gpu
