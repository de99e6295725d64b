/*
 * Cuts rectangles out of an image, including boxes that reach past its edges, and supplies the
 * numeric checks that go with it. A box of 32-bit edges enters through parse_crop_box, which
 * rejects reversed edges and hands the rest to crop_image in 64-bit form. There the size and range
 * checks run before any pixels are read; then the box is clipped to the image, and the outcome is
 * a blank canvas, a crop operation on a loaded copy, or that crop pasted onto a blank canvas. The
 * source image is taken by const reference throughout, so results are built on clones or new
 * records.
 */
#include "image/front/crop.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "image/load.hpp"
#include "ops/paste.hpp"
#include "ops/convert/helpers.hpp"

namespace mavrel::image {
namespace {

using compute::ImageOp;

// Exactly 2^63, which a double represents without rounding; the largest int64 value, 2^63 - 1, has
// no exact double.
constexpr double TWO_POW_63 = 9223372036854775808.0;

// `pixels` is the decimal count.
CoreError bomb_error_text(const std::string& pixels) {
  return CoreError::DecompressionBombError("Image size (" + pixels + " pixels) exceeds limit of " +
                                           std::to_string(CROP_PIXEL_LIMIT) +
                                           " pixels, could be decompression bomb DOS attack.");
}
CoreError bomb_error(std::uint64_t pixels) { return bomb_error_text(std::to_string(pixels)); }

}  // namespace

// Sides below 1 count as 1, so a zero or negative side cannot hide a huge other side: 0 by 5000 is
// measured as 5000 pixels.
CoreResult<void> check_region_pixels(std::int64_t width, std::int64_t height) {
  // The exact product of two sides below 2^63 fits 126 bits.
  const unsigned __int128 pixels = static_cast<unsigned __int128>(std::max<std::int64_t>(width, 1)) *
                                   static_cast<unsigned __int128>(std::max<std::int64_t>(height, 1));
  if (pixels <= CROP_PIXEL_LIMIT) return {};
  std::string digits;
  // std::to_string has no 128-bit overload, so the digits are peeled off from the lowest and each
  // is put in front. The value exceeds the limit here, so it is not zero and the text is not
  // empty.
  for (unsigned __int128 v = pixels; v != 0; v /= 10) digits.insert(digits.begin(), static_cast<char>('0' + v % 10));
  return std::unexpected(bomb_error_text(digits));
}

// Rounds by the current floating-point mode, by default to nearest with ties to even: 2.5 gives 2
// and 3.5 gives 4.
CoreResult<std::int64_t> float_to_int_checked(double v) {
  if (std::isnan(v)) return std::unexpected(CoreError::ValueError("cannot convert float NaN to integer"));
  if (std::isinf(v)) return std::unexpected(CoreError::OverflowError("cannot convert float infinity to integer"));
  const double r = std::nearbyint(v);
  // The lower bound is inclusive because -2^63 fits an int64, the upper exclusive because 2^63
  // does not; casting a value outside this range would be undefined behaviour.
  if (r < -TWO_POW_63 || r >= TWO_POW_63) {
    return std::unexpected(CoreError::OverflowError("Python int too large to convert to C long"));
  }
  return static_cast<std::int64_t>(r);
}

CoreResult<CoreImage> parse_crop_box(const CoreImage& image, const std::optional<std::array<std::int32_t, 4>>& box) {
  // Without a box the result is a whole copy that no longer carries a source format.
  if (!box) {
    CoreImage copy = image.clone();
    std::visit([](auto& f) { f.format = std::nullopt; }, copy.form());
    return copy;
  }
  const auto [left, upper, right, lower] = *box;
  if (right < left) return std::unexpected(CoreError::ValueError("Coordinate 'right' is less than 'left'"));
  if (lower < upper) return std::unexpected(CoreError::ValueError("Coordinate 'lower' is less than 'upper'"));
  return crop_image(image, {left, upper, right, lower});
}

CoreResult<CoreImage> blank_image_like(const CoreImage& image, std::uint32_t width, std::uint32_t height) {
  auto mode = image_mode_name(image);
  if (!mode) return std::unexpected(std::move(mode.error()));
  auto blank = CoreImage::create(*mode, width, height, 0);
  // A failed creation yields a null pointer here, so its error passes through to the return
  // unchanged.
  if (auto* indexed = blank ? blank->get_if<CoreImage::Indexed>() : nullptr) {
    indexed->palette = ops::convert::image_palette_bytes(image).value_or(Bytes{});
    indexed->palette_alpha = image.palette_alpha().value_or(Bytes{});
  }
  return blank;
}

CoreResult<CoreImage> append_crop_op(const CoreImage& image, std::uint32_t left, std::uint32_t upper,
                                     std::uint32_t right, std::uint32_t lower) {
  // Loading happens on the clone, so the caller's record keeps its state, and a decoding error
  // surfaces here.
  CoreImage concrete = image.clone();
  if (auto loaded = load_in_place(concrete); !loaded) return std::unexpected(std::move(loaded.error()));
  return concrete.apply_op(ImageOp::Crop{left, upper, right, lower});
}

CoreResult<CoreImage> crop_image(const CoreImage& image, const std::array<std::int64_t, 4>& box) {
  const auto [left, upper, right, lower] = box;
  std::int64_t width = 0;
  std::int64_t height = 0;
  if (__builtin_sub_overflow(right, left, &width)) return std::unexpected(CoreError::OverflowError("crop width overflow"));
  if (__builtin_sub_overflow(lower, upper, &height)) {
    return std::unexpected(CoreError::OverflowError("crop height overflow"));
  }
  // Sides of at least 1, as unsigned 64-bit values; a product past 64 bits
  // is past the limit too.
  const auto side = [](std::int64_t s) { return static_cast<std::uint64_t>(std::max<std::int64_t>(s, 1)); };
  std::uint64_t area = 0;
  // This runs before the 32-bit edge checks, so an oversized box reports the pixel limit even when
  // an edge is also out of range.
  if (__builtin_mul_overflow(side(width), side(height), &area) || area > CROP_PIXEL_LIMIT) {
    return std::unexpected(bomb_error(area == 0 ? std::numeric_limits<std::uint64_t>::max() : area));
  }
  for (std::int64_t v : box) {
    if (v > std::numeric_limits<std::int32_t>::max()) {
      return std::unexpected(CoreError::OverflowError("signed integer is greater than maximum"));
    }
    if (v < std::numeric_limits<std::int32_t>::min()) {
      return std::unexpected(CoreError::OverflowError("signed integer is less than minimum"));
    }
  }
  // With every edge in the int32 range the difference is at most 4294967295, so the casts below
  // lose nothing. A reversed box passed the area test as a side of 1 and is stopped here.
  if (width < 0 || width > 4294967295) return std::unexpected(CoreError::OverflowError("crop width exceeds u32"));
  if (height < 0 || height > 4294967295) return std::unexpected(CoreError::OverflowError("crop height exceeds u32"));
  const auto w = static_cast<std::uint32_t>(width);
  const auto h = static_cast<std::uint32_t>(height);
  if (w == 0 || h == 0) return blank_image_like(image, w, h);

  auto size = image.size();
  if (!size) return std::unexpected(std::move(size.error()));
  // Clips the box to the image. For a 100 by 80 image and the box (-10, 20, 50, 100), the part
  // inside is (0, 20, 50, 80), while the result stays 60 by 80.
  const std::int64_t x0 = std::max<std::int64_t>(left, 0);
  const std::int64_t x1 = std::min<std::int64_t>(right, size->width);
  const std::int64_t y0 = std::max<std::int64_t>(upper, 0);
  const std::int64_t y1 = std::min<std::int64_t>(lower, size->height);
  // The box misses the image entirely, so there is nothing to paste.
  if (x0 >= x1 || y0 >= y1) return blank_image_like(image, w, h);
  auto part = append_crop_op(image, static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0),
                             static_cast<std::uint32_t>(x1), static_cast<std::uint32_t>(y1));
  if (!part) return part;
  if (left >= 0 && upper >= 0 && right <= size->width && lower <= size->height) return part;

  // The box reaches outside: a zero canvas of the box's size receives the
  // lazy Crop of the part inside at its offset, through a lazy Paste.
  const std::int64_t dx = x0 - left;
  // Offsets of the clipped part within the result: in the example above dx is 0 - (-10) = 10 and
  // dy is 20 - 20 = 0.
  const std::int64_t dy = y0 - upper;
  if (dx > std::numeric_limits<std::int32_t>::max() || dy > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(CoreError::ValueError("crop offset overflow"));
  }
  auto blank = blank_image_like(image, w, h);
  if (!blank) return blank;
  auto pasted = ops::paste::paste(*blank, std::move(*part),
                                  ops::paste::PasteCorner{static_cast<std::int32_t>(dx), static_cast<std::int32_t>(dy)},
                                  nullptr);
  if (!pasted) return std::unexpected(std::move(pasted.error()));
  return blank;
}

}  // namespace mavrel::image
