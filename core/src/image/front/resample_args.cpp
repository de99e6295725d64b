/*
 * Turns loosely typed resize, reduce and thumbnail arguments into checked values, and hands bad
 * ones back as CoreError results. The functions share no state beyond the constant filter table. A
 * filter argument goes through parse_resample, whose result can be passed to resample_for_palette
 * to append the resize. Box edges are rounded to float both in validate_resize_box and in
 * nearest_box_is_identity, so the range check and the copy test judge the same coordinates.
 */
#include "image/front/resample_args.hpp"

#include <cmath>
#include <limits>
#include <string_view>

#include "support/checked.hpp"

namespace mavrel::image {
namespace {

using compute::ResampleFilter;

// Both spellings are stored because the match is exact: NEAREST and nearest are found, Nearest is
// not.
struct FilterName {
  std::string_view upper;
  std::string_view lower;
  ResampleFilter filter;
};

// In the callers' numbering: index = public number.
constexpr FilterName FILTERS[] = {
    {"NEAREST", "nearest", ResampleFilter::Nearest}, {"LANCZOS", "lanczos", ResampleFilter::Lanczos},
    {"BILINEAR", "bilinear", ResampleFilter::Bilinear}, {"BICUBIC", "bicubic", ResampleFilter::Bicubic},
    {"BOX", "box", ResampleFilter::Box},             {"HAMMING", "hamming", ResampleFilter::Hamming},
};

CoreError unknown_filter(std::string_view shown) {
  std::string m = "Unknown resampling filter (";
  m += shown;
  m +=
      "). Use Image.Resampling.NEAREST (0), Image.Resampling.LANCZOS (1), Image.Resampling.BILINEAR (2), "
      "Image.Resampling.BICUBIC (3), Image.Resampling.BOX (4) or Image.Resampling.HAMMING (5)";
  return CoreError::ValueError(std::move(m));
}

// An empty view covers both a record without a mode name and a record kind not looked at here, so
// callers can compare without a null check.
std::string_view mode_of(const CoreImage& image) {
  if (const auto* n = image.get_if<CoreImage::Native>()) return n->mode ? std::string_view(*n->mode) : "";
  if (const auto* p = image.get_if<CoreImage::Pipeline>()) return p->mode ? std::string_view(*p->mode) : "";
  return "";
}

}  // namespace

// The number selects a table row and is not cast to the enum, whose order differs: 1 is Lanczos
// here, while a cast would give Bilinear.
CoreResult<ResampleFilter> parse_resample(const ResampleArg& arg) {
  if (std::holds_alternative<ResampleAbsent>(arg)) return ResampleFilter::Bicubic;
  if (const auto* n = std::get_if<std::int64_t>(&arg)) {
    // The bound 6 is the number of rows in FILTERS; both have to change together.
    if (*n >= 0 && *n < 6) return FILTERS[*n].filter;
    return std::unexpected(unknown_filter(std::to_string(*n)));
  }
  const std::string& text = std::get<std::string>(arg);
  for (const FilterName& f : FILTERS) {
    if (text == f.upper || text == f.lower) return f.filter;
  }
  return std::unexpected(unknown_filter(text));
}

// Only text is refused here; an absent argument still becomes Bicubic through parse_resample.
CoreResult<ResampleFilter> parse_numeric_resample(const ResampleArg& arg) {
  if (const auto* text = std::get_if<std::string>(&arg)) return std::unexpected(unknown_filter(*text));
  return parse_resample(arg);
}

bool is_palette_or_bilevel(const CoreImage& image) {
  if (image.get_if<CoreImage::Indexed>()) return true;
  // An encoded image without header info counts as neither palette nor bilevel.
  if (const auto* e = image.get_if<CoreImage::Encoded>()) return e->info && e->info->layout == PixelLayout::P8;
  if (const auto* n = image.get_if<CoreImage::Native>()) {
    // A native image without a mode name has the mode its layout implies.
    if (!n->mode) return n->layout == PixelLayout::P8 || n->layout == PixelLayout::L1;
  }
  const std::string_view mode = mode_of(image);
  return mode == "P" || mode == "1";
}

// Blending two palette indices would give a third, unrelated entry, so such images fall back to
// picking single pixels.
CoreImage resample_for_palette(const CoreImage& image, std::uint32_t width, std::uint32_t height,
                               ResampleFilter filter) {
  if (is_palette_or_bilevel(image)) filter = ResampleFilter::Nearest;
  return image.apply_op(compute::ImageOp::Resize{filter, width, height});
}

CoreResult<ResizeBox> validate_resize_box(const ResizeBox& box, std::uint32_t width, std::uint32_t height) {
  const float x0 = static_cast<float>(box[0]);
  const float y0 = static_cast<float>(box[1]);
  const float x1 = static_cast<float>(box[2]);
  const float y1 = static_cast<float>(box[3]);
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  if (x0 < 0.0f || y0 < 0.0f) return std::unexpected(CoreError::ValueError("box offset can't be negative"));
  if (x1 > w || y1 > h) return std::unexpected(CoreError::ValueError("box can't exceed original image size"));
  if (x0 > x1 || y0 > y1) return std::unexpected(CoreError::ValueError("box can't be empty"));
  // A coordinate that is not a number passes all three comparisons; no
  // resampler can use it, so it is refused like an empty box.
  if (std::isnan(x0) || std::isnan(y0) || std::isnan(x1) || std::isnan(y1)) {
    return std::unexpected(CoreError::ValueError("box can't be empty"));
  }
  return ResizeBox{x0, y0, x1, y1};
}

// Walks the sample centres and stops at the first mismatch. For 4 to 4 over [0, 4) the step is 1
// and the centres 0.5, 1.5, 2.5, 3.5 give 0 to 3, a copy. Over [0, 3) the step is 0.75 and the
// third centre, 1.875, picks 1 instead of 2.
bool nearest_box_is_identity(std::uint32_t source, std::uint32_t target, double start, double end) {
  if (!std::isfinite(start) || !std::isfinite(end) || source != target) return false;
  const double step = static_cast<double>(static_cast<float>(end) - static_cast<float>(start)) / source;
  // A source of 0 divides by zero and is caught here, before the loop could report an identity.
  if (!std::isfinite(step)) return false;
  double x = static_cast<double>(static_cast<float>(start)) + 0.5 * step;
  for (std::uint32_t i = 0; i < source; ++i) {
    std::int64_t j = support::saturate_cast<std::int64_t>(std::floor(x));
    // Centres outside the source count as its nearest edge pixel.
    if (j < 0) j = 0;
    if (j > static_cast<std::int64_t>(source) - 1) j = static_cast<std::int64_t>(source) - 1;
    if (j != static_cast<std::int64_t>(i)) return false;
    x += step;
  }
  return true;
}

// An extent of 1000 reduced to 100 with a gap of 3 gives 3.33, hence factor 3. A gap of 0 makes
// the quotient infinite, or NaN when the extent is 0 too; both are refused before the integer
// conversion.
CoreResult<std::uint32_t> reducing_gap_factor(double gap, double extent, std::uint32_t size) {
  const double f = extent / static_cast<double>(size) / gap;
  if (std::isnan(f)) return std::unexpected(CoreError::ValueError("cannot convert float NaN to integer"));
  if (std::isinf(f)) return std::unexpected(CoreError::OverflowError("cannot convert float infinity to integer"));
  const std::uint32_t factor = support::saturate_cast<std::uint32_t>(f);
  return factor < 2 ? 1u : factor;
}

// The first value out of range fails the whole call, so no partial list is returned.
CoreResult<std::vector<std::int32_t>> collect_i32_list(std::span<const std::int64_t> values) {
  std::vector<std::int32_t> out;
  out.reserve(values.size());
  for (const std::int64_t v : values) {
    if (v < std::numeric_limits<std::int32_t>::min()) {
      return std::unexpected(CoreError::OverflowError("signed integer is less than minimum"));
    }
    if (v > std::numeric_limits<std::int32_t>::max()) {
      return std::unexpected(CoreError::OverflowError("signed integer is greater than maximum"));
    }
    out.push_back(static_cast<std::int32_t>(v));
  }
  return out;
}

}  // namespace mavrel::image
