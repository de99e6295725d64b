/*
 * Compares the modes of two operands by way of image_mode_name and a small table from mode to band
 * count. Only the counts have to agree, so "L" with "P" passes as a pair; the logical check asks
 * for the exact mode instead.
 */
#include "image/front/chops_args.hpp"

#include <optional>
#include <string_view>
#include <utility>

namespace mavrel::image {
namespace {

std::optional<int> chops_mode_bands(std::string_view mode) {
  if (mode == "1" || mode == "L" || mode == "P") return 1;
  if (mode == "LA" || mode == "La" || mode == "PA") return 2;
  if (mode == "RGB" || mode == "HSV" || mode == "YCbCr") return 3;
  if (mode == "RGBA" || mode == "CMYK" || mode == "RGBa" || mode == "RGBX") return 4;
  return std::nullopt;
}

}  // namespace

CoreResult<void> check_chops_pair(const CoreImage& image1, const CoreImage& image2) {
  auto mode1 = image_mode_name(image1);
  if (!mode1) return std::unexpected(std::move(mode1.error()));
  const auto bands1 = chops_mode_bands(*mode1);
  if (!bands1) return std::unexpected(CoreError::ValueError("image has wrong mode"));
  auto mode2 = image_mode_name(image2);
  if (!mode2) return std::unexpected(std::move(mode2.error()));
  // An unknown second mode gives nullopt, which differs from the set bands1, so one comparison
  // covers both failures: "RGB" with "I" fails like "RGB" with "L".
  if (chops_mode_bands(*mode2) != bands1) return std::unexpected(CoreError::ValueError("images do not match"));
  return {};
}

CoreResult<void> check_logical_pair(const CoreImage& image1, const CoreImage& image2) {
  for (const CoreImage* image : {&image1, &image2}) {
    auto mode = image_mode_name(*image);
    if (!mode) return std::unexpected(std::move(mode.error()));
    if (*mode != "1") return std::unexpected(CoreError::ValueError("image has wrong mode"));
  }
  return {};
}

}  // namespace mavrel::image
