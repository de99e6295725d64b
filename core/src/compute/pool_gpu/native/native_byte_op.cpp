/*
 * Runs one byte-wise image operation, or a Multiply and Screen pair fused into one pass, as a
 * compute dispatch over the image's packed 32-bit words. The entry point declines what it cannot
 * take, using the admission table for kind, storage and mode, and then borrows a working set big
 * enough for the image. The dispatch function checks the operands again, builds the parameter
 * block, uploads, runs the kernel and rebuilds an image with the input's storage tag. Blend
 * factors are admitted through a mutex-guarded cache of exactness results shared by all callers.
 */
#include "compute/pool_gpu/native/native_byte_op.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <map>
#include <mutex>

#include "compute/pool_cpu/ops/blend_rows.hpp"
#include "compute/pool_gpu/host/image_checks.hpp"
#include "compute/pool_gpu/plan/admission.hpp"
#include "compute/pool_gpu/plan/params.hpp"
#include "compute/pool_gpu/plan/variants.hpp"

namespace mavrel::compute::pool_gpu {

namespace {

using K = ImageOpKind;
using raster::DynamicTag;
constexpr std::string_view BYTE_KERNEL = "byte operation";

// Returned when the operands do not fit the operation: a wrong byte length, differing layouts, or
// a second image or fusion the kind does not accept.
CoreError byte_layout_mismatch() { return CoreError::InternalError("GPU native byte operation layout mismatch"); }

// The mode name is absent (where allowed) or one of `names`.
bool byte_mode_ok(ModeName mode, std::initializer_list<std::string_view> names, bool required = false) {
  // Rows that set `required` refuse an image without a mode name, because its storage tag alone
  // does not settle the mode: "1", "L" and "P" share ImageLuma8.
  if (!mode) return !required;
  return mode_in(mode, names);
}

// AlphaComposite also needs a second image but is left out, since its operands go to other
// buffers; callers test for it separately.
bool is_binary_byte_kind(K k) {
  switch (k) {
    case K::Multiply: case K::Screen: case K::Darker: case K::Lighter: case K::Difference: case K::Overlay:
    case K::HardLight: case K::SoftLight: case K::AddModulo: case K::SubtractModulo: case K::LogicalAnd:
    case K::LogicalOr: case K::LogicalXor: case K::BlendModule:
      return true;
    default:
      return false;
  }
}

// PutAlpha takes no second image either, but it is checked apart because its source_mode must be
// validated too.
bool is_unary_byte_kind(K k) {
  return k == K::Invert || k == K::Posterize || k == K::Solarize || k == K::Duplicate || k == K::InvertChops ||
         k == K::Brightness;
}

// The variant of the table, or none for a kind outside it.
std::optional<GpuProgram> byte_program(const ImageOp& op, bool fused) {
  switch (op.kind()) {
    case K::Invert: case K::InvertChops: return GpuProgram::NativeInvertBytes;
    case K::Posterize: return GpuProgram::NativePosterizeBytes;
    case K::Solarize: return GpuProgram::PublicSolarize;
    case K::Duplicate: return GpuProgram::NativeDuplicateBytes;
    case K::Brightness: return GpuProgram::NativeBrightnessBytes;
    case K::PutAlpha:
      return op.get_if<ImageOp::PutAlpha>()->source_mode == image::PixelMode::PA ? GpuProgram::NativePutAlphaPa
                                                                                  : GpuProgram::NativePutAlphaLa;
    // Multiply is the one kind that looks at `fused`; gpu_native_byte_op refuses the flag for the
    // rest.
    case K::Multiply: return fused ? GpuProgram::MultiplyScreen : GpuProgram::PublicMultiply;
    case K::Screen: return GpuProgram::PublicScreen;
    case K::Darker: return GpuProgram::PublicDarker;
    case K::Lighter: return GpuProgram::PublicLighter;
    case K::Difference: return GpuProgram::PublicDifference;
    case K::Overlay: return GpuProgram::PublicOverlay;
    case K::HardLight: return GpuProgram::PublicHardLight;
    case K::SoftLight: return GpuProgram::PublicSoftLight;
    case K::AddModulo: return GpuProgram::PublicAddModulo;
    case K::SubtractModulo: return GpuProgram::PublicSubtractModulo;
    case K::LogicalAnd: return GpuProgram::PublicLogicalAnd;
    case K::LogicalOr: return GpuProgram::PublicLogicalOr;
    case K::LogicalXor: return GpuProgram::PublicLogicalXor;
    case K::BlendModule: return GpuProgram::PublicBlendModule;
    case K::AlphaComposite: return GpuProgram::PublicAlphaComposite;
    default: return std::nullopt;
  }
}

// Blends with two roundings, one for the product and one for the sum. The volatile store keeps the
// compiler from contracting them into a fused multiply-add, which would defeat the comparison in
// native_blend_factor_exact. With f = 0.5, a = 10 and b = 21 the product is 5.5, the sum 15.5 and
// the byte 15, as the cast truncates.
std::uint8_t separate_blend(float f, int a, int b) {
  volatile float product = f * (static_cast<float>(b) - static_cast<float>(a));
  const float v = product + static_cast<float>(a);
  return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

}  // namespace

// Decides by trial: the factor is exact when the CPU's blend and the separately rounded one agree
// for all 65,536 pairs of byte values. The result is cached, since the scan is costly for a check
// made on admission.
bool native_blend_factor_exact(double alpha) {
  const float f = static_cast<float>(alpha);
  // Has to come before the scan: a NaN would pass through the clamp and make the cast to a byte
  // undefined.
  if (!std::isfinite(f)) return false;
  static std::mutex lock;
  static std::map<std::uint32_t, bool> known;
  // Keyed by the float's bits, so doubles that round to the same float share an entry.
  const std::uint32_t key = std::bit_cast<std::uint32_t>(f);
  {
    // The lock covers the lookup but not the scan below. Two threads may therefore scan the same
    // factor at once; both reach the same answer and emplace keeps the first.
    std::lock_guard guard(lock);
    if (auto it = known.find(key); it != known.end()) return it->second;
  }
  bool exact = true;
  for (int a = 0; a < 256 && exact; ++a) {
    for (int b = 0; b < 256; ++b) {
      if (pool_cpu::blend_factor_byte(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), f) !=
          separate_blend(f, a, b)) {
        exact = false;
        break;
      }
    }
  }
  std::lock_guard guard(lock);
  // Bounds the cache. Once it holds 4096 factors, a new one is still answered correctly but is
  // scanned again on every call.
  if (known.size() < 4096) known.emplace(key, exact);
  return exact;
}

// Returns whether the operation may run here and, if so, a layout code. The caller uses that code
// as the channel count, so the tag's value plus one must equal the channels for every tag listed
// in the tables below. A refusal is {false, 0}.
std::pair<bool, std::uint32_t> native_byte_op_code(const ImageOp& op, const raster::DynamicImage& image,
                                                   ModeName mode) {
  const DynamicTag tag = image.tag();
  const bool nonzero = image.width() != 0 && image.height() != 0;
  // Accepts the image when one row matches both its storage tag and its mode name; a matching tag
  // with a foreign mode name is refused.
  const auto by_tag = [&](std::initializer_list<std::pair<DynamicTag, std::initializer_list<std::string_view>>> rows,
                          bool required = false) -> std::pair<bool, std::uint32_t> {
    for (const auto& [t, names] : rows) {
      if (t == tag && byte_mode_ok(mode, names, required)) {
        return {true, static_cast<std::uint32_t>(static_cast<int>(t) + 1)};
      }
    }
    return {false, 0};
  };
  switch (op.kind()) {
    case K::Invert:
      return by_tag({{DynamicTag::ImageLuma8, {"P", "L"}}, {DynamicTag::ImageLumaA8, {"LA"}},
                     {DynamicTag::ImageRgb8, {"RGB"}}, {DynamicTag::ImageRgba8, {"RGBA"}}});
    // The bit count goes unchanged into the parameter block, so values outside 1 to 8 are stopped
    // here.
    case K::Posterize: {
      const std::uint8_t bits = op.get_if<ImageOp::Posterize>()->bits;
      if (bits < 1 || bits > 8 || !nonzero) return {false, 0};
      return by_tag({{DynamicTag::ImageLuma8, {"L"}}, {DynamicTag::ImageRgb8, {"RGB"}}});
    }
    case K::Solarize:
      return by_tag({{DynamicTag::ImageLuma8, {"L"}}, {DynamicTag::ImageRgb8, {"RGB"}}});
    case K::Multiply: case K::Screen: case K::Darker: case K::Lighter: case K::Difference: case K::Overlay:
    case K::HardLight: case K::SoftLight: case K::AddModulo: case K::SubtractModulo: {
      const auto c = native_layout_for_mode(tag, mode);
      if (!c) return {false, 0};
      return {true, *c};
    }
    // The mode name is required: without it an ImageLuma8 image could equally be "L" or "P".
    case K::LogicalAnd: case K::LogicalOr: case K::LogicalXor:
      return by_tag({{DynamicTag::ImageLuma8, {"1"}}}, true);
    case K::Duplicate:
      if (!nonzero) return {false, 0};
      return by_tag({{DynamicTag::ImageLuma8, {"1", "L", "P"}}, {DynamicTag::ImageLumaA8, {"LA", "PA"}},
                     {DynamicTag::ImageRgb8, {"RGB", "HSV", "YCbCr"}},
                     {DynamicTag::ImageRgba8, {"RGBA", "CMYK", "RGBa", "RGBX", "I", "F"}}});
    case K::InvertChops:
      if (!nonzero) return {false, 0};
      return by_tag({{DynamicTag::ImageLuma8, {"P"}}}, true);
    case K::Brightness: {
      const double f = op.get_if<ImageOp::Brightness>()->factor;
      if (!std::isfinite(f) || !nonzero) return {false, 0};
      // A positive factor must be exact in thousandths. The bound is 16,843,009 thousandths, and
      // 255 times that is 4,294,967,295, the largest value 32 bits hold.
      if (f > 0 && (f > 16843.009 || !exact_brightness_milli_factor(f).exact)) return {false, 0};
      return by_tag({{DynamicTag::ImageLuma8, {"L"}}, {DynamicTag::ImageLumaA8, {"LA"}},
                     {DynamicTag::ImageRgb8, {"RGB"}}});
    }
    case K::AlphaComposite: {
      // The kernel composites whole images of equal size, so an operation with any offset is left
      // to another path.
      const auto& p = *op.get_if<ImageOp::AlphaComposite>();
      if (p.dest != std::array<std::uint32_t, 2>{0, 0} || p.source != std::array<std::uint32_t, 2>{0, 0}) {
        return {false, 0};
      }
      return by_tag({{DynamicTag::ImageLumaA8, {"LA"}}, {DynamicTag::ImageRgba8, {"RGBA"}}});
    }
    case K::BlendModule:
      // The device multiplies and adds separately: only a factor whose
      // separate blend equals the fused one runs here.
      if (!native_blend_factor_exact(op.get_if<ImageOp::BlendModule>()->alpha)) return {false, 0};
      return by_tag({{DynamicTag::ImageLuma8, {"L"}}, {DynamicTag::ImageLumaA8, {"LA", "La"}},
                     {DynamicTag::ImageRgb8, {"RGB", "HSV", "YCbCr"}},
                     {DynamicTag::ImageRgba8, {"RGBA", "RGBa", "RGBX", "CMYK"}}});
    // LA and PA share the ImageLumaA8 storage. An unnamed image is accepted as LA, but PA has to
    // be named.
    case K::PutAlpha: {
      if (!nonzero) return {false, 0};
      const image::PixelMode code = op.get_if<ImageOp::PutAlpha>()->source_mode;
      if (code == image::PixelMode::LA) return by_tag({{DynamicTag::ImageLumaA8, {"LA"}}});
      if (code == image::PixelMode::PA) return by_tag({{DynamicTag::ImageLumaA8, {"PA"}}}, true);
      return {false, 0};
    }
    default:
      return {false, 0};
  }
}

// The size test comes first so that the pair test is not asked about a list shorter than two.
bool match_multiply_screen_pair(std::span<const ImageOp> ops) { return ops.size() >= 2 && is_multiply_screen_pair(ops, 0); }

// Compares storage and size but not mode names, which the images do not carry here, nor byte
// lengths, which gpu_native_byte_op checks itself.
bool same_native_image_layout(const raster::DynamicImage& a, const raster::DynamicImage& b) {
  return a.tag() == b.tag() && a.width() == b.width() && a.height() == b.height();
}

CoreError gpu_err_native_binary_op_too_large() {
  return CoreError::ValueError("GPU native binary operation is too large");
}

// Repeats the structural checks instead of relying on admission, then sizes the dispatch, fills
// the parameters, uploads and runs. `channels` must match the storage of `a`, since the expected
// byte length is computed from it. `set` must already have the capacity; only its parameter and
// second-image buffers are grown here.
CoreResult<raster::DynamicImage> gpu_native_byte_op(GpuContext& ctx, const ImageOp& op,
                                                    const raster::DynamicImage& a, const raster::DynamicImage* b,
                                                    std::uint32_t channels, ModeName mode, bool fused,
                                                    GpuWorkingBuffers& set) {
  (void)mode;
  auto dims = raster::CheckedDims::create(a.width(), a.height(), static_cast<std::uint8_t>(channels));
  if (!dims) return std::unexpected(std::move(dims.error()));
  const std::uint64_t n = dims->bytes;
  // Uploads and readback are sized from n, so a buffer of another length would be read past its
  // end or cut short.
  if (a.as_bytes().size() != n) return std::unexpected(byte_layout_mismatch());
  if (b != nullptr && (!same_native_image_layout(a, *b) || b->as_bytes().size() != n)) {
    return std::unexpected(byte_layout_mismatch());
  }
  const K kind = op.kind();
  const bool composite = kind == K::AlphaComposite;
  // Matches operands to kind: unary kinds and PutAlpha refuse a second image, the others need one.
  // A composite without its source passes this chain and is refused before the uploads.
  if (is_unary_byte_kind(kind)) {
    if (b != nullptr || fused) return std::unexpected(byte_layout_mismatch());
  } else if (kind == K::PutAlpha) {
    const image::PixelMode code = op.get_if<ImageOp::PutAlpha>()->source_mode;
    if (b != nullptr || fused || (code != image::PixelMode::LA && code != image::PixelMode::PA)) {
      return std::unexpected(byte_layout_mismatch());
    }
  } else if (b == nullptr && !composite) {
    return std::unexpected(byte_layout_mismatch());
  }
  if (fused && kind != K::Multiply) return std::unexpected(byte_layout_mismatch());
  // The kernel works on whole words, so the byte count is rounded up: a 5 × 1 RGB image has 15
  // bytes and occupies 16, or 4 words.
  const std::uint64_t n4 = round_up4(n);
  const std::uint64_t words = n4 / 4;
  // The capacity counts words, hence the factor of 4.
  if (n4 > 4 * std::uint64_t{set.capacity}) {
    return std::unexpected(CoreError::InternalError("GPU native byte operation exceeds its working set"));
  }
  // Lays the words out as a rectangle at most 1024 wide, unrelated to the image's own shape. 2,500
  // words give 1024 columns and 3 rows, dispatched as 64 × 1 groups of 16 × 16. The rectangle can
  // hold more cells than there are words, so the word count is passed as well.
  const std::uint64_t columns = std::min<std::uint64_t>(words, 1024);
  const std::uint64_t rows = div_ceil(words, columns);
  const WorkgroupGrid grid{static_cast<std::uint32_t>(div_ceil(columns, 16)),
                           static_cast<std::uint32_t>(div_ceil(rows, 16))};
  // With at most 1024 columns x never exceeds 64, so for large images it is y that reaches the
  // adapter's limit.
  const std::uint32_t max = ctx.limits.max_compute_workgroups_per_dimension;
  if (grid.x > max || grid.y > max) {
    return std::unexpected(CoreError::ValueError("GPU native byte operation exceeds adapter workgroup limit"));
  }
  const auto program = byte_program(op, fused);
  if (!program) return std::unexpected(CoreError::InternalError("unsupported native binary GPU operation"));
  const GpuShaderVariant variant = program_variant(*program);
  // The parameter block: the common head, then the kind's tail.
  const bool rgba_composite = composite && a.tag() == DynamicTag::ImageRgba8;
  std::vector<std::uint32_t> params = {static_cast<std::uint32_t>(columns), static_cast<std::uint32_t>(rows),
                                       rgba_composite ? 3u : 9u, static_cast<std::uint32_t>(words)};
  // The order and number of words pushed here form the kernel's parameter layout. Kinds without a
  // case send the four-word head alone.
  switch (kind) {
    case K::Invert: case K::InvertChops: case K::Duplicate: params.push_back(0); break;
    case K::Posterize: params.push_back(op.get_if<ImageOp::Posterize>()->bits); break;
    case K::Solarize: params.push_back(op.get_if<ImageOp::Solarize>()->threshold); break;
    case K::PutAlpha: params.push_back(op.get_if<ImageOp::PutAlpha>()->alpha); break;
    case K::AlphaComposite:
      // The source index of the RGBA path is y x src_w + x: the rectangle's
      // own width keeps it equal to the word index.
      params.push_back(rgba_composite ? static_cast<std::uint32_t>(columns) : 0);
      params.push_back(rgba_composite ? static_cast<std::uint32_t>(rows) : 0);
      break;
    case K::BlendModule:
      // Narrowed to float exactly as native_blend_factor_exact does, so the factor sent is the one
      // that was tested. The zeros fill the block to eight words.
      params.push_back(std::bit_cast<std::uint32_t>(static_cast<float>(op.get_if<ImageOp::BlendModule>()->alpha)));
      params.insert(params.end(), {0, 0, 0});
      break;
    // Overwrites the third head word and adds four more. ImageLumaA8 sends 2 there and 1 in the
    // seventh word; other layouts send the channel count in both.
    case K::Brightness: {
      const MilliFactor m = exact_brightness_milli_factor(op.get_if<ImageOp::Brightness>()->factor);
      if (!m.exact) return std::unexpected(CoreError::ValueError("GPU native brightness factor is not exact"));
      // The byte count travels in one 32-bit word, so a larger value would be cut off by the cast.
      if (n > 0xFFFFFFFFull) return std::unexpected(CoreError::ValueError("GPU native brightness input is too large"));
      const bool la = a.tag() == DynamicTag::ImageLumaA8;
      params[2] = la ? 2u : channels;
      params.insert(params.end(), {m.milli, static_cast<std::uint32_t>(n), la ? 1u : channels, 0});
      break;
    }
    default: break;
  }
  const std::uint64_t param_bytes = 4 * params.size();
  const bool binary = b != nullptr && !composite;
  // Buffers are grown before anything is written or bound, because the uploads and bindings below
  // refer to the buffers as they stand then.
  grow_native_params(ctx, set, "gpu_batch_params", param_bytes);
  if (binary) grow_native_aux(ctx, set.batch_img2, "gpu_batch_img2", n4);
  if (composite && b == nullptr) return std::unexpected(CoreError::InternalError("missing composite source"));
  const auto upload = [&](const GpuBuffer& target, const raster::DynamicImage& image) -> CoreResult<void> {
    if (n4 == 0) return std::unexpected(CoreError::InternalError("GPU native byte operation upload is empty"));
    return write_native_upload(ctx, target, 0, image.as_bytes(), n4, BYTE_KERNEL);
  };
  // A composite swaps the roles: its source `b` goes to buf_a and the destination `a` to buf_b,
  // which is also the output, so the result replaces the destination in place. Other kinds keep
  // `a` in buf_a.
  if (auto up = upload(set.buf_a, composite ? *b : a); !up) return std::unexpected(up.error());
  if (composite) {
    if (auto up = upload(set.buf_b, a); !up) return std::unexpected(up.error());
  } else if (binary) {
    if (auto up = upload(set.batch_img2, *b); !up) return std::unexpected(up.error());
  }
  write_native_params(ctx, set.batch_params, params);
  NativeDispatch d;
  d.variant = variant;
  d.group_label = d.encoder_label = d.pass_label = "gpu_native_byte_op";
  // The binding order is the kernel's interface: first input, second input if there is one,
  // output, parameters. A composite uses the three-buffer form, since its second image already
  // sits in the output buffer.
  if (binary) {
    d.binds = {NativeBind{&set.buf_a, n4}, NativeBind{&set.batch_img2, n4}, NativeBind{&set.buf_b, n4},
               NativeBind{&set.batch_params, param_bytes}};
    d.bind_count = 4;
  } else {
    d.binds = {NativeBind{&set.buf_a, n4}, NativeBind{&set.buf_b, n4}, NativeBind{&set.batch_params, param_bytes}};
    d.bind_count = 3;
  }
  d.grid = grid;
  d.output = &set.buf_b;
  // Reads back whole words, padding included; the rebuild below copies only the first n bytes.
  d.readback_bytes = n4;
  d.submission_label = "GPU native byte operation submission";
  const DynamicTag tag = a.tag();
  return run_native_kernel(
      ctx, d, set, BYTE_KERNEL,
      [&](const std::uint8_t* view) -> CoreResult<raster::DynamicImage> {
        // The raw bytes become an image chosen by channel count alone, so convert_storage then
        // brings it to the input's own tag.
        auto built = raster::raw_bytes_to_image(a.width(), a.height(), copy_mapped_bytes(view, n), channels, false);
        if (!built) return built;
        return raster::convert_storage(tag, std::move(*built));
      },
      [&](bool staged) {
        return NativeTelemetry{n4, n4, b != nullptr ? n4 : 0, param_bytes, 2u + (staged ? 1u : 0u), fused ? 2u : 0u};
      });
}

// An empty result means the operation is not taken here and another path may try it; an error
// inside the result means it was accepted but failed. Kind, mode and operand mismatches decline,
// while size failures are errors.
NativeAttempt try_native_byte_op(GpuContext& ctx, std::span<const ImageOp> ops, std::span<const GpuAuxInputs> aux,
                                 const raster::DynamicImage& image, ModeName mode) {
  bool fused = false;
  // Two operations are accepted only as the Multiply and Screen pair. The first one then stands
  // for both in admission and dispatch, which is why fusion requires kind Multiply.
  if (ops.size() == 2 && match_multiply_screen_pair(ops)) {
    fused = true;
  } else if (ops.size() != 1) {
    return std::nullopt;
  }
  const ImageOp& op = ops[0];
  const auto [admitted, channels] = native_byte_op_code(op, image, mode);
  if (!admitted) return std::nullopt;
  const bool needs_second = is_binary_byte_kind(op.kind()) || op.kind() == K::AlphaComposite;
  const raster::DynamicImage* b = nullptr;
  if (needs_second) {
    // A missing second image declines instead of failing, and this test also keeps aux[0] from
    // being read when the span is empty.
    if (aux.empty() || !aux[0].second) return std::nullopt;
    b = aux[0].second.get();
    if (!same_native_image_layout(image, *b)) return std::nullopt;
  }
  auto dims = raster::CheckedDims::create(image.width(), image.height(), static_cast<std::uint8_t>(channels));
  if (!dims) return CoreResult<raster::DynamicImage>(std::unexpected(std::move(dims.error())));
  // Uses the same rounding as gpu_native_byte_op, so the working set requested here passes its
  // capacity check.
  const std::uint64_t words = round_up4(dims->bytes) / 4;
  if (words > 0xFFFFFFFFull) return CoreResult<raster::DynamicImage>(std::unexpected(gpu_err_native_binary_op_too_large()));
  return with_working_set(ctx, words, [&](GpuWorkingBuffers& set) {
    return gpu_native_byte_op(ctx, op, image, b, channels, mode, fused, set);
  });
}

}  // namespace mavrel::compute::pool_gpu
