/*
 * Classifies images and operations for the native path by comparing mode names, storage tags,
 * sizes and channel counts. The band extraction test first asks for the layout code, then requires
 * the storage to agree with it, since a mode name alone does not prove how the pixels are stored.
 * Refusals are plain return values, not errors.
 */
#include "compute/pool_gpu/plan/native_admission.hpp"

#include "compute/pool_gpu/host/image_checks.hpp"

namespace mavrel::compute::pool_gpu {

std::uint32_t native_sample_layout_for_mode(raster::DynamicTag tag, ModeName mode) {
  if (mode) {
    const std::string_view m = *mode;
    if (m == "1" || m == "P") return transport::L;
    if (m == "F") return transport::F;
    if (m == "I") return transport::I;
    if (m == "PA") return transport::LA;
    if (m == "HSV") return transport::RGB;
    if (m == "CMYK") return transport::CMYK;
    if (m == "I;16") return transport::I16;
    if (m == "RGBX") return transport::RGBX;
    if (m == "I;16L" || m == "I;16B" || m == "I;16N") return transport::I16;
    if (m == "YCbCr") return transport::RGB;
  }
  // Names not matched above, such as "L" or "RGBA", are settled by storage. The default also gives
  // RGBA to float storages, so that code alone does not prove four 8-bit channels.
  switch (tag) {
    case raster::DynamicTag::ImageLuma8: return transport::L;
    case raster::DynamicTag::ImageLumaA8: return transport::LA;
    case raster::DynamicTag::ImageRgb8: return transport::RGB;
    case raster::DynamicTag::ImageRgba8: return transport::RGBA;
    case raster::DynamicTag::ImageLuma16: return transport::I16;
    default: return transport::RGBA;
  }
}

std::vector<std::string_view> summarize_ops(std::span<const ImageOp> ops) {
  std::vector<std::string_view> names;
  if (ops.empty()) return names;
  names.reserve(ops.size());
  // The views do not own their text and are valid only as long as the names behind them.
  for (const ImageOp& op : ops) names.push_back(op.name());
  return names;
}

std::pair<bool, std::uint32_t> admit_native_extract_band(std::span<const ImageOp> ops, const raster::DynamicImage& image,
                                                         ModeName mode) {
  if (ops.size() != 1 || ops[0].kind() != ImageOpKind::ExtractBand) return {false, 0};
  const std::uint32_t code = native_sample_layout_for_mode(image.tag(), mode);
  const auto tag = image.tag();
  std::uint32_t channels = 0;
  if (code == transport::L) {
    if (tag != raster::DynamicTag::ImageLuma8) return {false, 0};
    channels = 1;
  } else if (code == transport::LA) {
    if (tag != raster::DynamicTag::ImageLumaA8) return {false, 0};
    channels = 2;
  } else if (code == transport::RGB) {
    if (tag != raster::DynamicTag::ImageRgb8) return {false, 0};
    channels = 3;
  } else {
    // This branch takes all remaining codes, including the RGBA default, so the tag test turns
    // away float storage. "I" or "F" over ImageRgba8 passes it and is refused two lines below. A
    // refusal may still carry a channel count, so callers must read the flag first.
    if (tag != raster::DynamicTag::ImageRgba8) return {false, 0};
    channels = 4;
    if (code != transport::RGBA && code != transport::CMYK && code != transport::RGBX) return {false, channels};
  }
  if (ops[0].get_if<ImageOp::ExtractBand>()->band >= channels) return {false, channels};
  // Two 32-bit sides times 4 channels can exceed 64 bits. A 40,000 × 40,000 RGB image has
  // 4,800,000,000 bytes and is refused.
  const unsigned __int128 bytes = static_cast<unsigned __int128>(image.width()) * image.height() * channels;
  if (bytes >= (static_cast<unsigned __int128>(1) << 32)) return {false, channels};
  return {true, channels};
}

bool images_all_l_of_size(std::span<const image::CoreImage> images, std::uint32_t width, std::uint32_t height) {
  for (const image::CoreImage& im : images) {
    const auto size = im.size();
    if (!size || size->width != width || size->height != height) return false;
    const auto mode = image::image_mode_name(im);
    if (!mode || *mode != "L") return false;
  }
  return true;
}

}  // namespace mavrel::compute::pool_gpu
