/*
 * Builds a lookup table per band from its histogram and maps the image through it. The executor
 * checks mode and record and extracts the optional mask; equalize_image then picks a one- or
 * three-byte working form, gets the table from equalize_lut, applies it and converts back to the
 * input's storage. Tables and counts are laid out as consecutive blocks of 256 entries, one block
 * per band.
 */
#include "compute/pool_cpu/ops/equalize.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "compute/pool_cpu/ops/effects.hpp"
#include "compute/pool_cpu/ops/lut_rows.hpp"
#include "image/image.hpp"
#include "ops/analysis_scan.hpp"
#include "ops/histogram.hpp"
#include "raster/buffer.hpp"
#include "support/checked.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

// One band's table from its counts: the identity when at most one value
// occurs or fewer than 255 pixels lie outside the highest bin.
void equalize_band(const std::uint64_t* h, std::uint8_t* out) {
  std::uint64_t total = 0;
  std::uint64_t last = 0;
  unsigned used = 0;
  for (int i = 0; i < 256; ++i) {
    total += h[i];
    if (h[i] != 0) {
      last = h[i];
      ++used;
    }
  }
  // Returning here keeps the identity that equalize_lut has already put in the table, and
  // guarantees that step below is at least 1, so the division by it is defined. An empty selection
  // (used = 0) also ends here.
  if (used <= 1 || total - last < 255) return;
  const std::uint64_t step = (total - last) / 255;
  std::uint64_t n = (total - last) / 510;
  for (int i = 0; i < 256; ++i) {
    // n holds the pixels below level i plus about half a step. With counts 300, 300 and 100 at
    // levels 10, 20 and 30, step is 2 and n starts at 1: levels up to 10 give 0, 11 to 20 give 301
    // / 2 = 150, and 21 to 30 give 300, which without the clamp would wrap to 44.
    out[i] = static_cast<std::uint8_t>(std::min<std::uint64_t>(n / step, 255));
    n += h[i];
  }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> equalize_lut(const DynamicImage& image, std::size_t bytes_per_pixel,
                                                      const DynamicImage* mask) {
  const std::size_t p = bytes_per_pixel;
  if (p != 1 && p != 3) return std::nullopt;
  const auto len = support::checked_mul<std::uint64_t>(pixel_count(image), p);
  const std::span<const std::uint8_t> samples = image.as_bytes();
  if (!len || samples.size() != *len) return std::nullopt;
  const std::size_t n = static_cast<std::size_t>(pixel_count(image));
  std::span<const std::uint8_t> mask_bytes;
  if (mask != nullptr) {
    if (mask->tag() != DynamicTag::ImageLuma8 || mask->width() != image.width() ||
        mask->height() != image.height()) {
      return std::nullopt;
    }
    mask_bytes = mask->as_bytes();
  }
  std::vector<std::uint64_t> counts(256 * p, 0);
  // A mask of the image's size is empty only when the image is.
  ops::analysis::count_bands_parallel(samples, n, p, mask_bytes, counts);
  std::vector<std::uint8_t> table(256 * p);
  // The identity has to be in place first, because equalize_band leaves its block untouched when
  // it declines.
  for (std::size_t k = 0; k < table.size(); ++k) table[k] = static_cast<std::uint8_t>(k % 256);
  for (std::size_t b = 0; b < p; ++b) equalize_band(counts.data() + 256 * b, table.data() + 256 * b);
  return table;
}

CoreResult<DynamicImage> equalize_image(const DynamicImage& image, const image::CoreImage* mask) {
  // Holds the mask's pixels for the whole call, since equalize_lut receives a plain pointer; it
  // stays null without a mask.
  SharedPixels mask_pixels;
  if (mask != nullptr) {
    auto pixels = mask->pixels();
    if (!pixels) return std::unexpected(std::move(pixels.error()));
    mask_pixels = std::move(*pixels);
  }
  std::optional<DynamicImage> converted;
  std::size_t p = 1;
  if (image.tag() == DynamicTag::ImageRgb8) {
    p = 3;
  } else if (image.tag() != DynamicTag::ImageLuma8) {
    converted = DynamicImage(image.to_rgb8());
    p = 3;
  }
  const DynamicImage& work = converted ? *converted : image;
  auto table = equalize_lut(work, p, mask_pixels.get());
  if (!table) return std::unexpected(CoreError::ValueError("images do not match"));
  if (is_identity_point_table(*table)) {
    // The conversion back happens here too, so the storage of the result does not depend on
    // whether the table was the identity.
    if (converted) return raster::convert_storage(image.tag(), std::move(*converted));
    return image.clone();
  }
  auto out = eval_lut(work, *table);
  if (!out) return std::unexpected(std::move(out.error()));
  return raster::convert_storage(image.tag(), std::move(*out));
}

ExecutorResult op_imageops_equalize(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (mode && (*mode == "LA" || *mode == "RGBA")) {
    return std::unexpected(CoreError::OsError("not supported for mode " + std::string(*mode)));
  }
  if (auto e = check_kind(op, ImageOpKind::Equalize, ImageOpKind::EqualizeMasked)) {
    return std::unexpected(std::move(*e));
  }
  const image::CoreImage* mask = nullptr;
  // Plain Equalize leaves the pointer null, which counts every pixel.
  if (const auto* masked = op.get_if<ImageOp::EqualizeMasked>()) mask = masked->mask.get();
  return equalize_image(image, mask);
}

}  // namespace mavrel::compute::pool_cpu
