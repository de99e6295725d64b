/*
 * Decides whether a band or pixel-write operation fits the SIMD back end, has the CPU executor
 * make the bytes, and records the counts of the vector form. Each executor checks the record's
 * kind, asks the matching support test for a layout or plan, compares sizes and byte lengths, and
 * only then calls into pool_cpu. Telemetry is written after that call has succeeded, so a refused
 * or failed operation adds none here. The support tests are pure functions of shape, mode and
 * record, which lets other operations share them.
 */
#include "compute/pool_simd/ops/bands.hpp"

#include <utility>

#include "compute/native_layout.hpp"
#include "compute/pool_cpu/ops/bands.hpp"
#include "compute/pool_cpu/ops/pixel_writes.hpp"
#include "compute/kernel_telemetry.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "image/modes/mode.hpp"
#include "raster/buffer.hpp"
#include "support/checked.hpp"

namespace mavrel::compute::pool_simd {

namespace {

using image::ImageMode;
using image::PixelMode;
using K = ImageOpKind;

// From this many pixels on the "RGB" forms of PutAlpha and PutAlphaData
// work row by row.
constexpr std::uint64_t ROW_FORM_PIXELS = std::uint64_t{1} << 18;
// With fewer than 2^62 samples, four bytes per sample still fit in 64 bits, so the product 4 * j
// in the "RGBA" form of PutAlphaData cannot wrap.
constexpr std::uint64_t OUTPUT_LIMIT = std::uint64_t{1} << 62;

// An absent mode matches here, for codes whose storage already implies the mode name.
bool band_mode_absent_or(ModeName mode, std::initializer_list<std::string_view> names) {
  if (!mode) return true;
  for (std::string_view n : names) {
    if (*mode == n) return true;
  }
  return false;
}

// Unlike band_mode_absent_or, an absent mode fails. "P" and "PA" share their storages with "L" and
// "LA", so they have to be named outright.
bool band_mode_is(ModeName mode, std::string_view name) { return mode && *mode == name; }

// The bytes per pixel of a mode code's data.
std::optional<std::uint64_t> code_bytes(PixelMode code) {
  // Indexed by the numeric value of PixelMode, so the entries must stay in the enum's order.
  static constexpr std::uint64_t bytes[] = {1, 2, 3, 4, 1, 2, 4, 1, 3, 3, 4, 4};
  const auto i = static_cast<std::uint32_t>(code);
  // A code past the table's end yields none instead of an out-of-bounds read;
  // simd_supports_put_data then gives no layout.
  if (i >= std::size(bytes)) return std::nullopt;
  return bytes[i];
}

// The bands a Merge target takes.
std::optional<std::uint64_t> merge_band_count(ImageMode target) {
  switch (target) {
    case ImageMode::L:
    case ImageMode::Bilevel: return 1;
    case ImageMode::LA: return 2;
    case ImageMode::RGB: return 3;
    case ImageMode::RGBA:
    case ImageMode::CMYK: return 4;
    // Any other target has no band count, which makes simd_supports_merge refuse it.
    default: return std::nullopt;
  }
}

// The conversion loop's counts: whole blocks of `block` pixels and the
// pixels after them.
KernelCounts blocks_and_rest(std::uint64_t pixels, std::uint64_t block) {
  // For 10 pixels in blocks of 4 this gives 2 blocks, a tail of 2 and 10 elements. The block size
  // must not be zero; callers pass 4 or a plan's 4 or 8.
  return {.vector_blocks = pixels / block, .scalar_tail = pixels % block, .scalar_elements = pixels};
}

// The row form's counts: h × floor(w / 4) blocks, h × (w mod 4) tail pixels.
KernelCounts rows_of_four(const DynamicImage& image) {
  // Each row ends with its own tail, so the counts differ from blocks_and_rest: an image 10 wide
  // and 3 high gives 6 blocks and 6 tail pixels, where one flat run of 30 pixels gives 7 and 2.
  return {.vector_blocks = saturating_product(image.height(), image.width() / 4),
          .scalar_tail = saturating_product(image.height(), image.width() % 4),
          .scalar_elements = pool_cpu::pixel_count(image)};
}

// The alpha rows' result with the record of the twin that ran: the form's
// counts when a vector twin ran (none: the form counts nothing and keeps the
// path), "scalar" with every pixel otherwise.
ExecutorResult alpha_reported(CoreResult<pool_cpu::AlphaImage> out, std::uint64_t pixels,
                              std::optional<KernelCounts> counts) {
  // The error goes out unchanged and before any report, so a refusal by the CPU executor stays
  // recognisable to the caller.
  if (!out) return std::unexpected(std::move(out.error()));
  // A result without a tier is recorded as scalar.
  const support::SimdTier tier = out->tier.value_or(support::SimdTier::Scalar);
  if (tier == support::SimdTier::Scalar) {
    report_kernel(tier, {.scalar_elements = pixels});
  } else if (counts) {
    report_kernel(tier, *counts);
  }
  return std::move(out->image);
}

// The general conversion loop's shape: width × height × bytes per pixel of
// the image and of the result within 64 bits, the first equal to the byte
// length. An image without pixels is refused as well.
bool conversion_fits(const DynamicImage& image, const PutAlphaPlan& plan) {
  const std::uint64_t p = pool_cpu::pixel_count(image);
  if (p == 0 || p > raster::MAX_PIXELS) return false;
  // Five "RGB" pixels need exactly 15 bytes in and 20 bytes out. The output product is only tested
  // for overflow, while the input product must also match the image.
  const auto in = support::checked_mul<std::uint64_t>(p, plan.source_channels);
  const auto out = support::checked_mul<std::uint64_t>(p, plan.output_channels);
  return in && out && *in == byte_length(image);
}

// The size checks of the "RGB" and "RGBA" forms of PutAlpha: pixels, at most
// MAX_PIXELS of them, and c bytes each.
bool fast_form_fits(const DynamicImage& image, std::uint64_t c) {
  const std::uint64_t p = pool_cpu::pixel_count(image);
  // The pixel bound is tested before the product p * c is formed.
  return image.width() != 0 && image.height() != 0 && p <= raster::MAX_PIXELS && byte_length(image) == p * c;
}

}  // namespace

RasterShape shape_of(const DynamicImage& image) {
  return {image.tag(), image.width(), image.height(), image.sample_count(), byte_length(image)};
}

// The tag is first reduced to its storage class, since the layout depends on that class and the
// mode name alone.
std::optional<ModeDescriptor> band_write_layout(DynamicTag tag, ModeName mode) {
  return ops::resolve_mode(storage_class_of(tag), mode);
}

bool simd_supports_put_pixel_data(const RasterShape& image, const ModeDescriptor& layout) {
  // A name of four characters names its storage outright.
  if (layout.name.size() == 4) {
    // "I;16" also has four characters, so it belongs in this branch and not among the band-write
    // layouts.
    if (layout.name == "I;16") {
      if (image.tag != DynamicTag::ImageLuma16) return false;
    } else if (layout.name == "RGBA" || layout.name == "CMYK" || layout.name == "RGBa" || layout.name == "RGBX") {
      if (image.tag != DynamicTag::ImageRgba8) return false;
    } else {
      return false;
    }
  } else if (!band_write_layout(image.tag, layout.name)) {
    return false;
  }
  // The pixel count itself must fit in 32 bits: 65536 × 65536 is already refused.
  const auto pixels = support::checked_mul<std::uint32_t>(image.width, image.height);
  if (!pixels) return false;
  const auto bytes = support::checked_mul<std::uint64_t>(*pixels, layout.bytes);
  // The byte count is formed in 64 bits and then held to the 32-bit range. 40000 × 40000 pixels
  // pass the test above, but at 4 bytes each they make 6.4 billion bytes and are refused.
  if (!bytes || *bytes > 0xFFFF'FFFFu) return false;
  return *bytes == image.bytes;
}

std::optional<ModeDescriptor> simd_supports_put_data(DynamicTag tag, PixelMode code, ModeName mode) {
  auto layout = band_write_layout(tag, mode);
  // The code's own name is tried only when the image's mode gives no layout. A mode that resolves
  // with a different pixel size is not retried and fails the byte comparison below.
  if (!layout) {
    const auto name = image::pixel_mode_name(code);
    if (name) layout = band_write_layout(tag, *name);
  }
  const auto bytes = code_bytes(code);
  if (!layout || !bytes || layout->bytes != *bytes) return std::nullopt;
  return layout;
}

// The plan's fields are source bytes, result bytes, pixels per block and the CMYK flag. The block
// size follows from the result: 16 / 2 = 8 pixels with grey and alpha, 16 / 4 = 4 with four
// channels. An "RGB" pixel thus grows from 3 to 4 bytes, in blocks of 4.
std::optional<PutAlphaPlan> simd_supports_put_alpha(DynamicTag tag, PixelMode code, ModeName mode) {
  switch (code) {
    case PixelMode::L:
      if (tag == DynamicTag::ImageLuma8 && band_mode_absent_or(mode, {"L"})) return PutAlphaPlan{1, 2, 8, false};
      break;
    case PixelMode::LA:
      if (tag == DynamicTag::ImageLumaA8 && band_mode_absent_or(mode, {"LA"})) return PutAlphaPlan{2, 2, 8, false};
      break;
    case PixelMode::RGB:
      if (tag == DynamicTag::ImageRgb8 && band_mode_absent_or(mode, {"RGB"})) return PutAlphaPlan{3, 4, 4, false};
      break;
    case PixelMode::RGBA:
      if (tag == DynamicTag::ImageRgba8 && band_mode_absent_or(mode, {"RGBA", "RGBX"})) return PutAlphaPlan{4, 4, 4, false};
      break;
    case PixelMode::P:
      // "PA" is accepted here on one-byte storage too, so the image still has no alpha byte and
      // the result gains one.
      if (tag == DynamicTag::ImageLuma8 && (band_mode_is(mode, "P") || band_mode_is(mode, "PA"))) {
        return PutAlphaPlan{1, 2, 8, false};
      }
      break;
    case PixelMode::PA:
      if (tag == DynamicTag::ImageLumaA8 && band_mode_is(mode, "PA")) return PutAlphaPlan{2, 2, 8, false};
      break;
    case PixelMode::CMYK:
      // "CMYK" shares its storage and byte counts with "RGBA"; only the code and the flag tell the
      // two plans apart.
      if (tag == DynamicTag::ImageRgba8 && band_mode_absent_or(mode, {"CMYK"})) return PutAlphaPlan{4, 4, 4, true};
      break;
    default: break;
  }
  return std::nullopt;
}

std::optional<PutAlphaPlan> simd_supports_put_alpha_data(const RasterShape& image, const DynamicImage& band,
                                                         PixelMode code, ModeName mode) {
  // Equal dimensions pair each pixel with one alpha sample. Past this test the plan depends on the
  // image alone.
  if (band.tag() != DynamicTag::ImageLuma8 || band.width() != image.width || band.height() != image.height) {
    return std::nullopt;
  }
  return simd_supports_put_alpha(image.tag, code, mode);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> simd_supports_merge(const RasterShape& image,
                                                                           const ImageOp::Merge& op, ModeName mode) {
  // The result's name and the target mode are separate fields, so both are tested: the name
  // against this list, the target through its band count.
  if (!(op.mode == "L" || op.mode == "LA" || op.mode == "RGB" || op.mode == "RGBA" || op.mode == "CMYK")) {
    return std::nullopt;
  }
  const auto bands = merge_band_count(op.target);
  if (!bands || !op.bands || op.bands->size() != *bands) return std::nullopt;
  if (image.tag != DynamicTag::ImageLuma8) return std::nullopt;
  if (!ops::merge_bands_are_luma(op.target, op.bands, mode)) return std::nullopt;
  const std::uint64_t p = pool_cpu::pixel_count(image.width, image.height);
  // The product is formed only to rule out overflow. The sample count must equal the pixel count
  // because the image is a single grey plane.
  if (!support::checked_mul<std::uint64_t>(p, *bands) || image.samples != p) return std::nullopt;
  for (const image::CoreImage& band : *op.bands) {
    // A band that cannot give its size is refused like one of the wrong size. Storage is not
    // looked at here; simd_merge checks it for the bands after the first.
    const auto size = band.size();
    if (!size || size->width != image.width || size->height != image.height) return std::nullopt;
  }
  return std::pair{*bands, p};
}

ExecutorResult simd_extract_band(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = pool_cpu::check_kind(op, K::ExtractBand)) return std::unexpected(std::move(*e));
  // No channel count means the storage and mode are not in the Colour set, which is a refusal and
  // leaves the operation to the CPU back end.
  const auto c = layout_channels(LayoutSet::Colour, image.tag(), mode);
  if (!c) return refuse(K::ExtractBand);
  const std::uint64_t p = pool_cpu::pixel_count(image);
  const auto n = support::checked_mul<std::uint64_t>(p, *c);
  if (!n) return std::unexpected(CoreError::InternalError("ExtractBand source length overflow"));
  // An InternalError is not a SIMD refusal, so a length mismatch ends the run instead of falling
  // back to the CPU back end. The length is checked before the pixel limit, so a mismatch is
  // reported even for an oversized image.
  if (*n != byte_length(image)) return std::unexpected(CoreError::InternalError("ExtractBand source buffer shape mismatch"));
  if (p > raster::MAX_PIXELS) return refuse(K::ExtractBand);
  auto out = pool_cpu::op_effects_extract_band(image, op, mode);
  if (!out) return out;
  if (out->tag() != DynamicTag::ImageLuma8 || out->sample_count() < p) {
    return std::unexpected(CoreError::InternalError("SIMD ExtractBand buffer shape mismatch"));
  }
  // 100 pixels of three channels give 6 blocks, a tail of 4 and "vector-gather"; 10 pixels give no
  // block, a tail of 10 and "scalar-gather". A one-channel image has its blocks forced to 0, so it
  // is labelled "scalar-gather" whenever it has pixels.
  const std::uint64_t blocks = *c == 1 ? 0 : p / 16;
  if (blocks > 0) add_vector_blocks(blocks);
  if (*c != 1 && p % 16 != 0) add_scalar_tail(p % 16);
  set_operation_path(blocks > 0 ? "vector-gather" : p > 0 ? "scalar-gather" : "scalar-control");
  return out;
}

ExecutorResult simd_merge(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = pool_cpu::check_kind(op, K::Merge)) return std::unexpected(std::move(*e));
  // The dereference relies on the kind check above, which has already returned for a record of
  // another kind.
  const ImageOp::Merge& p = *op.get_if<ImageOp::Merge>();
  const auto shape = simd_supports_merge(shape_of(image), p, mode);
  if (!shape) return refuse(K::Merge);
  const auto [c, pixels] = *shape;
  if (!support::checked_mul<std::uint64_t>(pixels, c)) {
    return std::unexpected(CoreError::ValueError("SIMD merge output length overflow"));
  }
  if (pixels > raster::MAX_PIXELS) return refuse(K::Merge);
  // The bands after the first are read as grey planes of the image's size.
  for (std::size_t k = 1; k < p.bands->size(); ++k) {
    auto px = image::validate_scalar_storage((*p.bands)[k]);
    // A band whose pixels cannot be obtained passes its own error on; only a wrong storage or
    // sample count becomes a refusal.
    if (!px) return std::unexpected(std::move(px.error()));
    if ((*px)->tag() != DynamicTag::ImageLuma8 || (*px)->sample_count() != pixels) return refuse(K::Merge);
  }
  auto out = pool_cpu::op_effects_merge(image, op, mode);
  if (!out) return out;
  static constexpr std::uint64_t BLOCK[] = {16, 8, 4, 4};
  // The support test returns a band count of 1 to 4, which keeps this index inside the table.
  const std::uint64_t s = BLOCK[c - 1];
  const std::uint64_t blocks = pixels / s;
  set_operation_path("native-copy");
  add_vector_blocks(blocks);
  // The tail is in bytes, not pixels: 10 pixels of 3 bands make 2 blocks of 4, and the 2 pixels
  // left over count as 6.
  add_scalar_tail((pixels - blocks * s) * c);
  return out;
}

ExecutorResult simd_put_data(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = pool_cpu::check_kind(op, K::PutData)) return std::unexpected(std::move(*e));
  const ImageOp::PutData& p = *op.get_if<ImageOp::PutData>();
  const auto layout = simd_supports_put_data(image.tag(), p.data_mode, mode);
  // The first test picks the layout from storage, code and mode; the second proves that the
  // image's bytes are exactly that layout's size.
  if (!layout || !simd_supports_put_pixel_data(shape_of(image), *layout)) return refuse(K::PutData);
  const auto px = support::checked_mul<std::uint32_t>(image.width(), image.height());
  const auto n = px ? support::checked_mul<std::uint32_t>(*px, static_cast<std::uint32_t>(layout->bytes))
                    : std::nullopt;
  if (!n) return std::unexpected(CoreError::ValueError("SIMD PutData byte count overflow"));
  // A value in n implies one in px, so both can be read here.
  if (*n != byte_length(image) || *px > raster::MAX_PIXELS) return refuse(K::PutData);
  auto out = pool_cpu::op_effects_put_data(image, op, mode);
  if (!out) return out;
  const std::uint64_t g = p.data.bytes().size();
  set_operation_path("native-copy");
  // Data at least as long as the image replaces all of it, so only the path label is set.
  if (g < *n) {
    // The image's bytes, then the data over their start.
    std::uint64_t blocks = ceil_div(*n, 16);
    // Blocks are rounded up and the remainder is counted as well, so a partial block appears in
    // both numbers. An image of 100 bytes with 20 bytes of data gives 7 + 2 = 9 blocks and a tail
    // of 4 + 4 = 8.
    std::uint64_t tail = *n % 16;
    if (g > 0) {
      blocks += ceil_div(g, 16);
      tail += g % 16;
    }
    add_vector_blocks(blocks);
    add_scalar_tail(tail);
  }
  return out;
}

ExecutorResult simd_put_alpha(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = pool_cpu::check_kind(op, K::PutAlpha)) return std::unexpected(std::move(*e));
  const ImageOp::PutAlpha& p = *op.get_if<ImageOp::PutAlpha>();
  // A missing plan does not refuse yet: the form is chosen first, and only the general form at the
  // end tests the plan for itself.
  const auto plan = simd_supports_put_alpha(image.tag(), p.source_mode, mode);
  const std::uint64_t pixels = pool_cpu::pixel_count(image);

  enum class Form : std::uint8_t { GreyAlpha, Rgba, Rgb, General };
  Form form = Form::General;
  switch (p.source_mode) {
    case PixelMode::LA:
      if (image.tag() == DynamicTag::ImageLumaA8 && band_mode_absent_or(mode, {"LA"})) {
        // The grey-alpha form checks storage and mode directly instead of through the plan.
        form = Form::GreyAlpha;
      } else if (!mode) {
        return refuse(K::PutAlpha);
      }
      break;
    case PixelMode::PA:
      if (image.tag() == DynamicTag::ImageLumaA8 && band_mode_is(mode, "PA")) form = Form::GreyAlpha;
      break;
    case PixelMode::RGBA:
      if (plan && image.tag() == DynamicTag::ImageRgba8) form = Form::Rgba;
      break;
    case PixelMode::RGB:
      if (plan && image.tag() == DynamicTag::ImageRgb8) form = Form::Rgb;
      break;
    // "L", "P" and "CMYK" have no form of their own and go through the general conversion, as does
    // any code without a plan, which is refused there.
    default: break;
  }

  switch (form) {
    case Form::GreyAlpha:
      // The alpha bytes replaced in a copy; nothing is counted. An image
      // without pixels is left to the CPU back end.
      if (pixels == 0 || pixels > raster::MAX_PIXELS || byte_length(image) != 2 * pixels) return refuse(K::PutAlpha);
      return alpha_reported(pool_cpu::put_alpha_image(image, op), pixels, std::nullopt);
    case Form::Rgba:
      if (!fast_form_fits(image, 4)) return refuse(K::PutAlpha);
      // The block count is rounded up, so 10 pixels count as 3 blocks with no separate tail.
      return alpha_reported(pool_cpu::put_alpha_image(image, op), pixels,
                            KernelCounts{.vector_blocks = ceil_div(pixels, 4)});
    case Form::Rgb:
      if (!fast_form_fits(image, 3)) return refuse(K::PutAlpha);
      return alpha_reported(pool_cpu::put_alpha_image(image, op), pixels,
                            pixels < ROW_FORM_PIXELS ? blocks_and_rest(pixels, 4) : rows_of_four(image));
    case Form::General: break;
  }
  if (!plan || !conversion_fits(image, *plan)) return refuse(K::PutAlpha);
  return alpha_reported(pool_cpu::put_alpha_image(image, op), pixels, blocks_and_rest(pixels, plan->block_pixels));
}

ExecutorResult simd_put_alpha_data(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = pool_cpu::check_kind(op, K::PutAlphaData)) return std::unexpected(std::move(*e));
  const ImageOp::PutAlphaData& p = *op.get_if<ImageOp::PutAlphaData>();
  // The band is optional in the record, so its absence must be caught before the reference below
  // is bound.
  if (!p.alpha_band) return refuse(K::PutAlphaData);
  const DynamicImage& band = *p.alpha_band;
  const auto plan = simd_supports_put_alpha_data(shape_of(image), band, p.source_mode, mode);
  if (!plan) return refuse(K::PutAlphaData);
  const std::uint64_t pixels = pool_cpu::pixel_count(image);
  if (pixels > raster::MAX_PIXELS) return refuse(K::PutAlphaData);

  // "RGBA": the band copied into byte 3 of every pixel; nothing is counted.
  if (p.source_mode == PixelMode::RGBA && band_mode_absent_or(mode, {"RGBA"}) &&
      image.tag() == DynamicTag::ImageRgba8) {
    const std::uint64_t j = band.sample_count();
    // When this test fails, control falls through to the general checks, which refuse an empty
    // image or one of the wrong length. An image with mode "RGBX" also skips this form and is
    // counted in blocks of 4.
    if (pixels != 0 && j < OUTPUT_LIMIT && byte_length(image) == 4 * j) {
      return alpha_reported(pool_cpu::put_alpha_image(image, op), pixels, std::nullopt);
    }
  }
  // Large "RGB" images row by row; the band must hold every pixel's alpha.
  if (p.source_mode == PixelMode::RGB && image.tag() == DynamicTag::ImageRgb8 && pixels >= ROW_FORM_PIXELS) {
    if (pixels >= OUTPUT_LIMIT) return std::unexpected(CoreError::ValueError("SIMD PutAlphaData output overflow"));
    // This branch bypasses conversion_fits, so it compares the byte length itself.
    if (band.sample_count() != pixels || byte_length(image) != 3 * pixels) return refuse(K::PutAlphaData);
    return alpha_reported(pool_cpu::put_alpha_image(image, op), pixels, rows_of_four(image));
  }
  // Takes the smaller "RGB" images and the remaining plans. Matching dimensions do not prove the
  // band's sample count, so it is compared as well before the alpha is read.
  if (band.sample_count() != pixels || !conversion_fits(image, *plan)) return refuse(K::PutAlphaData);
  return alpha_reported(pool_cpu::put_alpha_image(image, op), pixels, blocks_and_rest(pixels, plan->block_pixels));
}

}  // namespace mavrel::compute::pool_simd
