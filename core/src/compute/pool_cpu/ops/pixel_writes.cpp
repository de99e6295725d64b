/*
 * Writes caller-supplied values into a copy of an image: one pixel from a packed 32-bit value, or
 * a run of bytes from the start of the sample storage. Both executors check the kind of the record
 * before they read its payload. The input image is left as it was, since the result is built in a
 * clone, a converted copy or a fresh buffer. Failures are returned as error values.
 */
#include "compute/pool_cpu/ops/pixel_writes.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "image/modes/mode.hpp"
#include "raster/buffer.hpp"
#include "support/checked.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

using image::PixelMode;
using raster::DynamicImage;

struct DataLayout {
  std::size_t bytes_per_pixel;
  DynamicTag tag;
};

std::optional<DataLayout> data_layout(PixelMode mode) {
  switch (mode) {
    case PixelMode::L:
    case PixelMode::P:
    case PixelMode::Bilevel: return DataLayout{1, DynamicTag::ImageLuma8};
    case PixelMode::LA:
    case PixelMode::PA: return DataLayout{2, DynamicTag::ImageLumaA8};
    case PixelMode::RGB:
    case PixelMode::YCbCr:
    case PixelMode::HSV: return DataLayout{3, DynamicTag::ImageRgb8};
    case PixelMode::RGBA:
    case PixelMode::CMYK:
    case PixelMode::I:
    case PixelMode::F: return DataLayout{4, DynamicTag::ImageRgba8};
    default: return std::nullopt;
  }
}

// The image in an 8-bit variant: a copy when it already is one.
DynamicImage to_variant(const DynamicImage& image, DynamicTag tag) {
  if (image.tag() == tag) return image.clone();
  switch (tag) {
    case DynamicTag::ImageLuma8: return image.to_luma8();
    case DynamicTag::ImageLumaA8: return image.to_luma_alpha8();
    case DynamicTag::ImageRgb8: return image.to_rgb8();
    default: return image.to_rgba8();
  }
}

}  // namespace

CoreResult<DynamicImage> put_pixel(const DynamicImage& image, std::uint32_t x, std::uint32_t y, std::uint32_t value) {
  // Which bytes of the value the storage's samples take.
  std::size_t picks[4] = {};
  // Serves both as the number of bytes to write and as the bytes per pixel in the offset below, so
  // each case must pick one byte per stored channel.
  std::size_t count = 0;
  switch (image.tag()) {
    case DynamicTag::ImageLuma8: picks[count++] = 0; break;
    case DynamicTag::ImageLumaA8:
      picks[count++] = 0;
      // Alpha is byte 3 of the packed value even with a single grey band: 0x80000040 stores grey
      // 0x40 and alpha 0x80.
      picks[count++] = 3;
      break;
    case DynamicTag::ImageRgb8:
      for (std::size_t k = 0; k < 3; ++k) picks[count++] = k;
      break;
    case DynamicTag::ImageRgba8:
      for (std::size_t k = 0; k < 4; ++k) picks[count++] = k;
      break;
    default: return std::unexpected(CoreError::NotImplementedError("putpixel not supported for this image type"));
  }
  if (x >= image.width() || y >= image.height()) {
    return std::unexpected(CoreError::IndexError("image index out of range"));
  }
  DynamicImage out = image.clone();
  // The sum is widened to size_t before the multiplication, so a large y does not wrap at 32 bits.
  // Pixel (2, 1) of an RGB image 10 wide starts at byte (1 * 10 + 2) * 3 = 36.
  std::uint8_t* at = out.as_bytes_mut().data() + (std::size_t{y} * image.width() + x) * count;
  for (std::size_t k = 0; k < count; ++k) at[k] = static_cast<std::uint8_t>(value >> (8 * picks[k]));
  return out;
}

ExecutorResult cpu_put_pixel(const DynamicImage& image, const ImageOp& op, ModeName /*mode*/) {
  if (auto e = check_kind(op, ImageOpKind::PutPixel)) return std::unexpected(std::move(*e));
  const auto& p = *op.get_if<ImageOp::PutPixel>();
  return put_pixel(image, p.x, p.y, p.value);
}

ExecutorResult op_effects_put_data(const DynamicImage& image, const ImageOp& op, ModeName /*mode*/) {
  if (auto e = check_kind(op, ImageOpKind::PutData)) return std::unexpected(std::move(*e));
  const auto& p = *op.get_if<ImageOp::PutData>();
  const auto layout = data_layout(p.data_mode);
  if (!layout) return std::unexpected(CoreError::ValueError("putdata: buffer error"));
  const auto need64 = support::checked_mul<std::uint64_t>(pixel_count(image), layout->bytes_per_pixel);
  if (!need64) return std::unexpected(CoreError::ValueError("putdata: buffer error"));
  const auto need = static_cast<std::size_t>(*need64);
  const std::span<const std::uint8_t> data = p.data.bytes();
  // Surplus data is ignored, and short data leaves the tail of the converted image in place.
  const std::size_t n = std::min(need, data.size());

  // Data covering the whole image replaces every byte: the image's own
  // samples are never read.
  std::optional<DynamicImage> out;
  if (n == need) {
    auto fresh = raster::raw_bytes_to_image(image.width(), image.height(), raster::uninit_samples<std::uint8_t>(need),
                                            layout->bytes_per_pixel, true);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    out.emplace(std::move(*fresh));
  } else {
    out.emplace(to_variant(image, layout->tag));
  }
  if (out->as_bytes().size() < need) return std::unexpected(CoreError::ValueError("putdata: buffer error"));
  if (n > 0) std::memcpy(out->as_bytes_mut().data(), data.data(), n);
  return std::move(*out);
}

}  // namespace mavrel::compute::pool_cpu
