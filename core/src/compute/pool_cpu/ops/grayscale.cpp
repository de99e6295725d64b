/*
 * Turns images into 8-bit grey and maps grey levels through a three-channel colour ramp. Grey
 * conversion picks a path by mode name and carries the result together with an optional SIMD tier,
 * which is filled in only where row kernels report one; callers that need just the pixels drop it.
 * The colour ramp starts from grey samples, borrowed from the input when it already stores them
 * and converted into a local copy otherwise. Failures travel back as error values, and the
 * executors check the record's kind before doing any work.
 */
#include "compute/pool_cpu/ops/grayscale.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "ops/tables/colorize_lut.hpp"
#include "compute/pool_cpu/ops/lut_rows.hpp"
#include "compute/telemetry.hpp"
#include "ops/convert/color_space.hpp"
#include "ops/convert/layout_rows.hpp"
#include "ops/convert/per_mode.hpp"
#include "support/checked.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

using raster::L8Buffer;
using raster::Rgb8Buffer;
using raster::Rgba8Buffer;

CoreResult<ops::convert::GreyRows> cmyk_to_grayscale(const DynamicImage& image) {
  const std::uint64_t n = pixel_count(image);
  // Tested before the possible RGBA copy and the output allocation, so an oversized image costs
  // neither.
  if (n > raster::MAX_PIXELS) return std::unexpected(raster::pixel_limit_error(n));
  std::optional<Rgba8Buffer> copy;
  const Rgba8Buffer* src = image.get_if<Rgba8Buffer>();
  // The optional owns the converted pixels, so src stays valid until the function returns;
  // four-channel input is read in place.
  if (src == nullptr) src = &copy.emplace(image.to_rgba8());
  // The row kernel is given only a width and height, so the four bytes per pixel must hold
  // beforehand: a 3 × 2 image needs exactly 24 samples.
  if (src->sample_count() != 4 * n) {
    return std::unexpected(CoreError::InternalError("cmyk_to_grayscale source buffer mismatch"));
  }
  record_host_buffer(n);
  L8Buffer out = L8Buffer::uninit(image.width(), image.height());  // every row is written
  auto tier = ops::convert::convert_layout_rows(src->data(), out.as_bytes_mut(), image.width(), image.height(),
                                                {.source = ops::convert::PixelSource::Cmyk,
                                                 .target = ops::convert::PixelTarget::L});
  if (!tier) return std::unexpected(std::move(tier.error()));
  return ops::convert::GreyRows{std::move(out), *tier};
}

// An empty tier marks grey made by a path that reports no row-kernel tier.
ops::convert::GreyRows plain_grey(L8Buffer grey) { return {std::move(grey), std::nullopt}; }

}  // namespace

// Names differing only in case take different paths: "RGBa" is unpremultiplied first, while "RGBA"
// matches no test and reaches the default at the end.
CoreResult<ops::convert::GreyRows> convert_to_l_rows(const DynamicImage& image, ModeName mode) {
  if (mode == "1") {
    L8Buffer out = image.to_luma8();
    for (std::uint8_t& v : out.samples_mut()) v = v != 0 ? 255 : 0;
    return plain_grey(std::move(out));
  }
  if (mode == "F") return plain_grey(ops::convert::float_to_l(image));
  if (mode == "I") return plain_grey(ops::convert::int_to_l(image));
  if (mode == "La") return std::unexpected(CoreError::ValueError("conversion from La to L not supported"));
  if (mode == "HSV") {
    return ops::convert::kvx_grayscale_rows(DynamicImage(ops::convert::hsv_to_rgb_image(image)), true);
  }
  if (mode == "RGBa") return ops::convert::kvx_grayscale_rows(raster::unpremultiply_alpha(image), true);
  if (mode == "CMYK") return cmyk_to_grayscale(image);
  if (mode == "YCbCr") return plain_grey(ops::convert::first_band_to_l8(image));
  return ops::convert::kvx_grayscale_rows(image, true);
}

CoreResult<L8Buffer> convert_to_l(const DynamicImage& image, ModeName mode) {
  auto rows = convert_to_l_rows(image, mode);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return std::move(rows->grey);
}

ExecutorResult op_imageops_grayscale(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::Grayscale)) return std::unexpected(std::move(*e));
  auto grey = convert_to_l(image, mode);
  if (!grey) return std::unexpected(std::move(grey.error()));
  return DynamicImage(std::move(*grey));
}

CoreResult<MappedImage> colorize_image(const DynamicImage& image, const ImageOp& op) {
  // The payload is dereferenced unchecked, so the caller must have established that the record is
  // a Colorize one.
  const auto& p = *op.get_if<ImageOp::Colorize>();
  std::optional<L8Buffer> copy;
  const L8Buffer* grey = image.get_if<L8Buffer>();
  if (grey == nullptr) grey = &copy.emplace(image.to_luma8());
  const ops::tables::ColorizeLut lut =
      ops::tables::build_colorize_lut(p.black, p.white, p.mid, p.blackpoint, p.midpoint, p.whitepoint);
  const auto len = support::checked_mul<std::uint64_t>(grey->sample_count(), 3);
  if (!len) return std::unexpected(CoreError::ValueError("colorize output is too large"));
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  const std::size_t needed = std::size_t{w} * h * 3;
  // One sample per pixel and matching sides let the whole image go to map_grey_ramp. Otherwise
  // only a surplus of samples can be handled below.
  if (grey->sample_count() == pixel_count(image) && grey->width() == w && grey->height() == h) {
    // Moving the copy leaves grey pointing at moved-from storage, so nothing may read grey after
    // this.
    if (copy) return map_grey_ramp(DynamicImage(std::move(*copy)), prepare_lut_tables(lut, 3));
    return map_grey_ramp(image, prepare_lut_tables(lut, 3));
  }
  // For a 4 × 2 image needed is 24: 7 samples give 21 and fail, 10 give 30 and pass, with the last
  // two ignored.
  if (*len < needed) return std::unexpected(CoreError::InternalError("colorize buffer mismatch"));
  // More samples than pixels: the first width × height of them.
  raster::Samples<std::uint8_t> out = raster::uninit_samples<std::uint8_t>(needed);
  ramp_row_scalar(grey->data(), out.data(), needed / 3, prepare_lut_tables(lut, 3));
  auto rgb = Rgb8Buffer::from_raw(w, h, std::move(out));
  if (!rgb) return std::unexpected(CoreError::InternalError("colorize buffer mismatch"));
  // This path calls the scalar row directly, so the tier is fixed rather than reported by a
  // kernel.
  return MappedImage{DynamicImage(std::move(*rgb)), support::SimdTier::Scalar};
}

ExecutorResult op_imageops_colorize(const DynamicImage& image, const ImageOp& op, ModeName /*mode*/) {
  // Must come before colorize_image, which reads the Colorize payload without testing for it.
  if (auto e = check_kind(op, ImageOpKind::Colorize)) return std::unexpected(std::move(*e));
  auto out = colorize_image(image, op);
  if (!out) return std::unexpected(std::move(out.error()));
  return std::move(out->image);
}

}  // namespace mavrel::compute::pool_cpu
