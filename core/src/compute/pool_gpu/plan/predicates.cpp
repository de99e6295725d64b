/*
 * Decides which batches of image operations qualify for a special path, mostly by walking the
 * operations in order and refusing at the first one that does not fit. The answers rest on the
 * storage tag, byte sizes, mode name and operation parameters, and the wider tests are built from
 * narrower ones: the 16-bit tests share the helpers for relocations and nearest resizes, and
 * i16_batch_admissible combines two of them. An unlisted operation kind is refused by the
 * relocation and order-statistic tests but accepted by cmyk_safe_batch. An empty batch passes only
 * relocation_only_batch and cmyk_safe_batch.
 */
#include "compute/pool_gpu/plan/predicates.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include "compute/pool_gpu/host/image_checks.hpp"
#include "compute/pool_gpu/plan/admission.hpp"
#include "compute/pool_gpu/plan/typed_resize.hpp"
#include "compute/pool_gpu/proofs/resample_proofs.hpp"
#include "image/image.hpp"
#include "support/byte_order.hpp"

namespace mavrel::compute::pool_gpu {
namespace {

using K = ImageOpKind;
using raster::DynamicImage;
using raster::DynamicTag;

// An empty span gives true, and one to three trailing bytes are not looked at.
bool all_f32_finite(std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    if (!std::isfinite(std::bit_cast<float>(support::load_le32(bytes.data() + i)))) return false;
  }
  return true;
}

// Width is widened to 64 bits before multiplying; in 32 bits a 65536 × 65536 image would wrap to 0
// bytes. The mode name plays no part.
bool four_byte_samples(const DynamicImage& image) {
  return image.tag() == DynamicTag::ImageRgba8 &&
         image.as_bytes().size() == std::uint64_t{image.width()} * image.height() * 4;
}

// The convolution bound of one "I" filter (kernel, scale, offset in single
// precision; quotients in double precision).
bool i_filter_bounded(std::span<const float> kernel, float scale, float offset) {
  // The offset has to be a whole number in the signed 32-bit range. Single-precision values just
  // below 2^31 lie 128 apart, so the largest one accepted is 2147483520.
  if (!std::isfinite(offset) || offset != std::trunc(offset)) return false;
  const double o = offset;
  if (o < -2147483648.0 || o > 2147483647.0) return false;
  if (!std::isfinite(scale) || scale == 0.0f) return false;
  // Summing absolute quotients bounds partial sums too, whatever the signs of the kernel entries
  // or the order of addition.
  double sum = 0.0;
  for (float k : kernel) {
    const double q = std::fabs(static_cast<double>(k) / static_cast<double>(scale));
    if (!std::isfinite(q)) return false;
    sum += q;
  }
  // Nine weights of 1 with scale 1 and offset 0 give 9 × 2147483647 + 1 = 19327352824, far below
  // the largest finite single-precision value tested against here. Huge weights or a tiny scale
  // push the bound past it.
  const double bound = std::fabs(o) + sum * 2147483647.0 + 1.0;
  return std::isfinite(bound) && bound < 3.4028234663852886e38;
}

// Narrower than the list in relocation_only_batch: resizes, Scale, EffectSpread, Transform,
// PutData and Paste are left to the callers.
bool is_relocation(ImageOpKind k) {
  switch (k) {
    case K::Crop:
    case K::Transpose:
    case K::Flip:
    case K::Mirror:
    case K::CropBorder:
    case K::Offset:
    case K::Duplicate:
      return true;
    default:
      return false;
  }
}

bool nearest_resize_family(const ImageOp& op) {
  if (const auto* r = op.get_if<ImageOp::Resize>()) return r->resample == ResampleFilter::Nearest;
  if (const auto* c = op.get_if<ImageOp::Contain>()) return c->resample == ResampleFilter::Nearest;
  if (const auto* c = op.get_if<ImageOp::Cover>()) return c->resample == ResampleFilter::Nearest;
  return false;
}

// A conversion table or a dither setting makes the result depend on more than the target mode, so
// either one disqualifies the Convert.
bool plain_convert(const ImageOp& op) {
  const auto* c = op.get_if<ImageOp::Convert>();
  return c != nullptr && !c->conversion_table && c->dither == DitherCode::NotApplicable &&
         static_cast<std::uint32_t>(c->target) <= 3;
}

// A band without a mode name yields nullopt, which compares unequal to any name, so the merge test
// refuses it.
std::optional<std::string> band_mode(const image::CoreImage& band) {
  auto m = image::image_mode_name(band);
  if (!m) return std::nullopt;
  return *m;
}

}  // namespace

// On true, `remaining` starts just after the differing chunk: with 12 bytes, chunk size 3 and a
// difference in the second chunk, 6 bytes are left. A tail shorter than one chunk is neither
// compared nor consumed.
bool any_pixel_differs(std::span<const std::uint8_t>& remaining, std::size_t chunk_size,
                       std::span<const std::uint8_t> pixel) {
  // A zero chunk size would never shrink the span, and the loop would not end.
  if (chunk_size == 0) return false;
  while (remaining.size() >= chunk_size) {
    const auto chunk = remaining.first(chunk_size);
    remaining = remaining.subspan(chunk_size);
    // The length test comes first so that memcmp cannot read past the end of `pixel`.
    if (pixel.size() != chunk_size || std::memcmp(chunk.data(), pixel.data(), chunk_size) != 0) return true;
  }
  return false;
}

bool native_grayscale_admissible(std::span<const ImageOp> ops, const DynamicImage& image, ModeName mode) {
  if (ops.size() != 1 || ops[0].kind() != K::Grayscale) return false;
  if (mode && !mode_in(mode, {"RGB", "YCbCr"})) return false;
  return image.tag() == DynamicTag::ImageRgb8 && consistent_dims(image, 3);
}

bool palette_merge_admissible(std::span<const ImageOp> ops, const DynamicImage& /*image*/, ModeName mode) {
  if (!mode_is(mode, "P") || ops.size() != 1) return false;
  const auto* m = ops[0].get_if<ImageOp::Merge>();
  if (m == nullptr || m->target != image::ImageMode::RGB || m->mode != "RGB" || !m->bands || m->bands->size() != 3) {
    return false;
  }
  const auto& bands = *m->bands;
  if (band_mode(bands[0]) != std::optional<std::string>("P")) return false;
  for (std::size_t i = 1; i < bands.size(); ++i) {
    if (band_mode(bands[i]) != std::optional<std::string>("L")) return false;
  }
  return true;
}

std::optional<std::uint32_t> expand_byte_count_fits(std::span<const ImageOp> ops, const DynamicImage& image,
                                                    ModeName mode) {
  if (ops.size() != 1 || ops[0].kind() != K::Expand) return std::nullopt;
  std::uint32_t channels = 0;
  switch (image.tag()) {
    case DynamicTag::ImageLuma8:
      if (!mode || mode_is(mode, "L")) channels = 1;
      break;
    case DynamicTag::ImageLumaA8:
      if (!mode || mode_is(mode, "LA")) channels = 2;
      break;
    case DynamicTag::ImageRgb8:
      if (!mode || mode_in(mode, {"RGB", "HSV"})) channels = 3;
      break;
    case DynamicTag::ImageRgba8:
      if (!mode || mode_in(mode, {"RGBA", "CMYK"})) channels = 4;
      break;
    default:
      break;
  }
  if (channels == 0) return std::nullopt;
  // Four channels times two 32-bit sides can need 66 bits, hence the 128-bit product. At 32768 ×
  // 32768, three channels make 3221225472 bytes and fit, while four make 4294967296, one too many.
  const unsigned __int128 bytes = static_cast<unsigned __int128>(channels) * image.width() * image.height();
  if (bytes < 1 || bytes > 4294967295u) return std::nullopt;
  return channels;
}

bool f_order_statistic_batch(std::span<const ImageOp> ops, const DynamicImage& image, ModeName /*mode*/) {
  if (ops.empty() || !four_byte_samples(image) || !all_f32_finite(image.as_bytes())) return false;
  for (const ImageOp& op : ops) {
    switch (op.kind()) {
      case K::MedianFilter:
      case K::MaxFilter:
      case K::MinFilter:
      case K::RankFilter:
        if (!gpu_op_parameters_valid(op)) return false;
        break;
      case K::Mirror:
        break;
      // Later operations read the replacement samples, so these must be finite as well and fill
      // exactly as many bytes as the source.
      case K::PutData: {
        const auto& p = *op.get_if<ImageOp::PutData>();
        const auto bytes = p.data.bytes();
        if (p.data_mode != image::PixelMode::F || bytes.size() != image.as_bytes().size() || bytes.size() % 4 != 0 ||
            !all_f32_finite(bytes)) {
          return false;
        }
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// Each filter is bounded over the full "I" range, not over the image's actual samples. PutData
// alone is not enough: at least one filter must be present.
bool i_convolution_bound_batch(std::span<const ImageOp> ops, const DynamicImage& image, ModeName /*mode*/) {
  if (ops.empty() || !four_byte_samples(image)) return false;
  bool any_filter = false;
  for (const ImageOp& op : ops) {
    if (const auto* p = op.get_if<ImageOp::PutData>()) {
      if (p->data_mode != image::PixelMode::I) return false;
    } else if (const auto* f = op.get_if<ImageOp::Filter3x3>()) {
      if (!i_filter_bounded(f->kernel, f->scale, f->offset)) return false;
      any_filter = true;
    } else if (const auto* f5 = op.get_if<ImageOp::Filter5x5>()) {
      if (!i_filter_bounded(f5->kernel, f5->scale, f5->offset)) return false;
      any_filter = true;
    } else {
      return false;
    }
  }
  return any_filter;
}

bool filter3x3_then_nearest_resize(std::span<const ImageOp> ops, const DynamicImage& image, ModeName mode) {
  if (ops.size() != 2 || ops[0].kind() != K::Filter3x3) return false;
  const auto* r = ops[1].get_if<ImageOp::Resize>();
  if (r == nullptr || r->resample != ResampleFilter::Nearest || r->width == 0 || r->height == 0) return false;
  // Only the filter is passed on, because the bound test refuses any batch containing a Resize.
  return i_convolution_bound_batch(ops.first(1), image, mode);
}

// The resample filter is not examined, unlike in nearest_resize_family.
bool relocation_only_batch(std::span<const ImageOp> ops) {
  for (const ImageOp& op : ops) {
    switch (op.kind()) {
      case K::Resize:
      case K::Crop:
      case K::Transpose:
      case K::Flip:
      case K::Mirror:
      case K::Contain:
      case K::Cover:
      case K::Scale:
      case K::CropBorder:
      case K::Offset:
      case K::Duplicate:
      case K::EffectSpread:
      case K::Transform:
      case K::PutData:
        break;
      case K::Paste:
        // A mask can mix source and destination values, so a masked Paste is more than a move.
        if (op.get_if<ImageOp::Paste>()->mask) return false;
        break;
      default:
        return false;
    }
  }
  return true;
}

bool i16_op_set_admissible(std::span<const ImageOp> ops, const DynamicImage& image, ModeName mode) {
  if (image.tag() != DynamicTag::ImageLuma16 || ops.empty()) return false;
  for (const ImageOp& op : ops) {
    // The first Resize with another filter than Nearest settles the answer for the whole batch
    // through the route or the proof; the loop below is then never reached.
    const auto* r = op.get_if<ImageOp::Resize>();
    if (r != nullptr && r->resample != ResampleFilter::Nearest) {
      return typed_resize_route(ops, image, mode) == TypedResizeRoute::I16 || i16_resize_proof(ops, image, mode);
    }
  }
  for (const ImageOp& op : ops) {
    if (!nearest_resize_family(op) && !is_relocation(op.kind()) && op.kind() != K::Transform) return false;
  }
  return true;
}

bool i16_single_convert_batch(std::span<const ImageOp> ops, const DynamicImage& image, ModeName /*mode*/) {
  if (image.tag() != DynamicTag::ImageLuma16 || ops.empty()) return false;
  std::size_t converts = 0;
  for (const ImageOp& op : ops) {
    if (op.kind() == K::Convert) {
      if (!plain_convert(op)) return false;
      ++converts;
    } else if (!is_relocation(op.kind())) {
      return false;
    }
  }
  // Resizes do not count as relocations here, so a Convert beside even a nearest Resize is
  // refused, as are two Converts.
  return converts == 1;
}

bool i16_batch_admissible(std::span<const ImageOp> ops, const DynamicImage& image, ModeName mode) {
  if (i16_op_set_admissible(ops, image, mode) || i16_single_convert_batch(ops, image, mode)) return true;
  // Paste is absent from both tests above, so it qualifies only when alone, with or without a
  // mask.
  return image.tag() == DynamicTag::ImageLuma16 && ops.size() == 1 && ops[0].kind() == K::Paste;
}

bool cmyk_safe_batch(std::span<const ImageOp> ops) {
  for (const ImageOp& op : ops) {
    const auto k = static_cast<std::uint8_t>(op.kind());
    switch (op.kind()) {
      case K::ResizeBoxed:
      case K::Rotate:
      case K::Thumbnail:
      case K::Convert:
      case K::ConvertLab:
      case K::RemapPalette:
      case K::Posterize:
      case K::Solarize:
      case K::Colorize:
      case K::Fit:
      case K::Constant:
      case K::AlphaComposite:
      case K::Merge:
      case K::EffectNoise:
      case K::Color3DLut:
        return false;
      default:
        break;
    }
    // These two range tests depend on the declaration order of ImageOpKind: a kind inserted
    // between GaussianBlur and Invert, or after PutAlpha, is refused automatically, while one
    // added elsewhere is accepted unless listed in the switch.
    if (k >= static_cast<std::uint8_t>(K::GaussianBlur) && k <= static_cast<std::uint8_t>(K::Invert)) return false;
    if (k >= static_cast<std::uint8_t>(K::PutAlpha)) return false;
  }
  return true;
}

}  // namespace mavrel::compute::pool_gpu
