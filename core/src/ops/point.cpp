/*
 * Maps samples in two ways. The float table and the affine map read the pixels at once, compute
 * new storage and wrap it through convert::image_from_buffer under a mode name. Byte tables are
 * not evaluated here: their length is checked against the band count, a 256-entry table is widened
 * to one copy per band, and the result is attached to the image as an Eval operation. Errors from
 * the helpers are passed back before their values are used.
 */
#include "ops/point.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "image/bands.hpp"
#include "ops/convert/helpers.hpp"
#include "raster/buffer.hpp"
#include "support/checked.hpp"

namespace mavrel::ops {
namespace {

using image::CoreImage;

using image::is_i16_mode;

CoreError not_supported() { return CoreError::ValueError("point operation not supported for this mode"); }

CoreResult<std::size_t> band_count(const CoreImage& image) {
  auto bands = image::getbands(image);
  if (!bands) return std::unexpected(std::move(bands.error()));
  return bands->size();
}

// Every 4-byte sample of `bytes` read as T, mapped by `f` and written back.
template <class T, class F>
void map_four_byte_samples(std::span<std::uint8_t> bytes, F f) {
  // Stops before an incomplete group, so one to three trailing bytes stay unchanged. The value
  // goes through memcpy because a byte buffer promises neither the alignment nor the type of T.
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    T x;
    std::memcpy(&x, bytes.data() + i, 4);
    const T y = f(x);
    std::memcpy(bytes.data() + i, &y, 4);
  }
}

}  // namespace

CoreResult<CoreImage> apply_point_lut(const CoreImage& image, std::span<const double> table) {
  auto mode = image::image_mode_name(image);
  if (!mode) return std::unexpected(std::move(mode.error()));
  auto bands = band_count(image);
  if (!bands) return std::unexpected(std::move(bands.error()));
  // The length is tested before the mode, so a three-band image fails on the length with 256
  // entries but on the mode with 768.
  if (table.size() != 256 * *bands) return std::unexpected(CoreError::ValueError("wrong number of lut entries"));
  if (*mode != "1" && *mode != "L" && *mode != "P") return std::unexpected(not_supported());
  auto pixels = image::validate_scalar_storage(image);
  if (!pixels) return std::unexpected(std::move(pixels.error()));
  const raster::L8Buffer grey = (*pixels)->to_luma8();
  std::array<float, 256> entries{};
  for (std::size_t i = 0; i < 256; ++i) entries[i] = static_cast<float>(table[i]);
  const std::span<const std::uint8_t> g = grey.as_bytes();
  raster::Samples<std::uint8_t> out = raster::uninit_samples<std::uint8_t>(g.size() * 4);  // every pixel written
  for (std::size_t i = 0; i < g.size(); ++i) {
    // The float's bit pattern is stored low byte first: 1.0 is 0x3F800000 and becomes the bytes 00
    // 00 80 3F.
    const auto bits = std::bit_cast<std::uint32_t>(entries[g[i]]);
    for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<std::uint8_t>(bits >> (8 * k));
  }
  auto f = raster::raw_bytes_to_image(grey.width(), grey.height(), std::move(out), 4, true);
  if (!f) return std::unexpected(std::move(f.error()));
  return convert::image_from_buffer(std::move(*f), std::string("F"));
}

CoreResult<CoreImage> apply_point_transform(const CoreImage& image, double scale, double offset) {
  auto mode = image::image_mode_name(image);
  if (!mode) return std::unexpected(std::move(mode.error()));
  const bool i16 = is_i16_mode(*mode);
  if (*mode != "F" && *mode != "I" && !i16) return std::unexpected(not_supported());
  auto shared = image::validate_scalar_storage(image);
  if (!shared) return std::unexpected(std::move(shared.error()));
  // Working on a clone leaves the source image's samples as they were.
  raster::DynamicImage pixels = (*shared)->clone();
  if (i16) {
    auto* grey = pixels.get_if<raster::L16Buffer>();
    if (!grey) return std::unexpected(CoreError::InternalError("I;16 image has no 16-bit scalar storage"));
    for (std::uint16_t& v : grey->samples_mut()) {
      // With scale 2 and offset 0, a sample of 40000 gives 80000 and is stored as 65535.
      v = support::saturate_cast<std::uint16_t>(static_cast<double>(v) * scale + offset);
    }
  } else {
    auto* four = pixels.get_if<raster::Rgba8Buffer>();
    if (!four) {
      return std::unexpected(CoreError::InternalError(*mode + " image has no four-byte scalar storage"));
    }
    const std::span<std::uint8_t> bytes = four->as_bytes_mut();
    if (*mode == "F") {
      map_four_byte_samples<float>(bytes, [&](float x) {
        return static_cast<float>(static_cast<double>(x) * scale + offset);
      });
    } else {
      map_four_byte_samples<std::int32_t>(bytes, [&](std::int32_t x) {
        // A double holds each 32-bit integer exactly, so scale 1 with offset 0 returns large
        // samples unchanged; a float would round many of them above 2^24.
        return support::saturate_cast<std::int32_t>(static_cast<double>(x) * scale + offset);
      });
    }
  }
  return convert::image_from_buffer(std::move(pixels), std::move(*mode));
}

CoreImage apply_eval_table(const CoreImage& image, std::span<const std::uint8_t> table) {
  // The operation outlives this call while the span is only borrowed, so the entries are copied
  // into storage that the operation co-owns.
  auto lut = std::make_shared<const std::vector<std::uint8_t>>(table.begin(), table.end());
  return image.apply_op(compute::ImageOp(compute::ImageOp::Eval{std::move(lut)}));
}

CoreResult<CoreImage> check_lut_length(const CoreImage& image, std::span<const std::uint8_t> table,
                                       std::size_t bands) {
  if (bands < 1 || bands > 4) return std::unexpected(CoreError::ValueError("invalid band count"));
  if (table.size() == 256 * bands) return apply_eval_table(image, table);
  // Reached with two to four bands only, since one band with 256 entries matched above. Entry v of
  // band b lands at 256 × b + v, so three bands give 768 entries.
  if (table.size() == 256) {
    std::vector<std::uint8_t> repeated;
    repeated.reserve(256 * bands);
    for (std::size_t b = 0; b < bands; ++b) repeated.insert(repeated.end(), table.begin(), table.end());
    return apply_eval_table(image, repeated);
  }
  return std::unexpected(CoreError::ValueError("wrong number of lut entries: expected 256 or " +
                                               std::to_string(256 * bands) + " got " +
                                               std::to_string(table.size())));
}

CoreResult<CoreImage> apply_point_table(const CoreImage& image, std::span<const std::uint8_t> table) {
  auto bands = band_count(image);
  if (!bands) return std::unexpected(std::move(bands.error()));
  return check_lut_length(image, table, *bands);
}

}  // namespace mavrel::ops
