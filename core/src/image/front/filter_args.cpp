/*
 * Checks filter arguments against the image's mode and turns them into operations, or computes the
 * result at once. Each function that takes an image runs validate_filter_for_mode first, so a
 * wrong mode is reported ahead of a bad size, radius or name. The kernel, blur and rank filters
 * then end in apply_op with a single record. unsharp_mask and mode_filter instead fetch the pixels
 * through validate_scalar_storage, work on their own copies and wrap the finished buffer with the
 * source's mode, or with its palette for an indexed image.
 */
#include "image/front/filter_args.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "compute/telemetry.hpp"
#include "image/modes/mode.hpp"
#include "ops/blur_radius.hpp"
#include "ops/convert/helpers.hpp"
#include "raster/buffer.hpp"

namespace mavrel::image {
namespace {

using compute::ImageOp;

// The returned unexpected holds just the error and converts to the result type of the calling
// function; T names that type at the call.
template <class T>
std::unexpected<CoreError> fail(CoreError e) {
  return std::unexpected(std::move(e));
}

bool mode_in(std::string_view mode, std::initializer_list<std::string_view> names) {
  return std::ranges::find(names, mode) != names.end();
}

// The kernel array has room for 5 × 5; a 3 × 3 entry fills the first 9 values and kernel_op reads
// no further than those.
struct Builtin {
  std::string_view name;
  int size;
  std::array<float, 25> kernel;
  float scale;
  float offset;
};

// Kernels row by row, top row first as written; the records take them as
// given.
const Builtin BUILTINS[] = {
    {"BLUR", 5, {1, 1, 1, 1, 1, 1, 0, 0, 0, 1, 1, 0, 0, 0, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1, 1}, 16, 0},
    {"CONTOUR", 3, {-1, -1, -1, -1, 8, -1, -1, -1, -1}, 1, 255},
    {"DETAIL", 3, {0, -1, 0, -1, 10, -1, 0, -1, 0}, 6, 0},
    {"EDGE_ENHANCE", 3, {-1, -1, -1, -1, 10, -1, -1, -1, -1}, 2, 0},
    {"EDGE_ENHANCE_MORE", 3, {-1, -1, -1, -1, 9, -1, -1, -1, -1}, 1, 0},
    {"EMBOSS", 3, {-1, 0, 0, 0, 1, 0, 0, 0, 0}, 1, 128},
    {"FIND_EDGES", 3, {-1, -1, -1, -1, 8, -1, -1, -1, -1}, 1, 0},
    {"SHARPEN", 3, {-2, -2, -2, -2, 32, -2, -2, -2, -2}, 16, 0},
    {"SMOOTH", 3, {1, 1, 1, 1, 5, 1, 1, 1, 1}, 13, 0},
    {"SMOOTH_MORE", 5, {1, 1, 1, 1, 1, 1, 5, 5, 5, 1, 1, 5, 44, 5, 1, 1, 5, 5, 5, 1, 1, 1, 1, 1, 1}, 100, 0},
};

// Any size other than 3 is taken as 5 and reads 25 floats from k, so callers must have settled the
// size before. The values are copied, so k may be a local array.
ImageOp kernel_op(int size, const float* k, float scale, float offset) {
  if (size == 3) {
    ImageOp::Filter3x3 f;
    std::copy(k, k + 9, f.kernel.begin());
    f.scale = scale;
    f.offset = offset;
    return f;
  }
  ImageOp::Filter5x5 f;
  std::copy(k, k + 25, f.kernel.begin());
  f.scale = scale;
  f.offset = offset;
  return f;
}

std::string_view rank_name(RankKind kind) {
  switch (kind) {
    case RankKind::Rank: return "RankFilter";
    case RankKind::Median: return "MedianFilter";
    case RankKind::Min: return "MinFilter";
    case RankKind::Max: return "MaxFilter";
  }
  return "RankFilter";
}

// The channel count of a storage variant at any sample width.
std::size_t bands_of(const raster::DynamicImage& px) {
  switch (px.tag()) {
    case raster::DynamicTag::ImageLuma8:
    case raster::DynamicTag::ImageLuma16: return 1;
    case raster::DynamicTag::ImageLumaA8:
    case raster::DynamicTag::ImageLumaA16: return 2;
    case raster::DynamicTag::ImageRgb8:
    case raster::DynamicTag::ImageRgb16:
    case raster::DynamicTag::ImageRgb32F: return 3;
    default: return 4;
  }
}

// The mode filter of a one-band plane of T samples (16-bit grey, or the
// signed 32-bit integers of "I"), in place of `out`: the byte rule of
// mode_filter over whole samples, with sliding counts of the values in the
// window and the values ranked by count (more first), then by value (lower
// first).
template <class T>
void mode_filter_samples(const std::uint8_t* src, std::uint8_t* out, std::int64_t W, std::int64_t H,
                         std::int64_t r) {
  // Copies the bytes out with memcpy because src is a plain byte pointer with no promise of
  // alignment for T.
  auto at = [&](std::int64_t x, std::int64_t y) {
    T v;
    std::memcpy(&v, src + static_cast<std::size_t>(y * W + x) * sizeof(T), sizeof(T));
    return v;
  };
  auto ranked_before = [](const std::pair<std::uint32_t, T>& a, const std::pair<std::uint32_t, T>& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  };
  std::map<T, std::uint32_t> counts;
  std::set<std::pair<std::uint32_t, T>, decltype(ranked_before)> ranking(ranked_before);
  // The ranking is keyed by (count, value), so the old pair must be erased before the count
  // changes and the new one inserted after. A value whose count drops to 0 leaves both containers,
  // which keeps them to the values now in the window.
  auto count = [&](T v, bool add) {
    auto it = counts.try_emplace(v, 0).first;
    if (it->second != 0) ranking.erase({it->second, v});
    it->second = add ? it->second + 1 : it->second - 1;
    if (it->second != 0) {
      ranking.insert({it->second, v});
    } else {
      counts.erase(it);
    }
  };
  for (std::int64_t y = 0; y < H; ++y) {
    counts.clear();
    ranking.clear();
    const std::int64_t r0 = std::max<std::int64_t>(y - r, 0);
    const std::int64_t r1 = std::min(y + r, H - 1);
    auto column = [&](std::int64_t x, bool add) {
      for (std::int64_t yy = r0; yy <= r1; ++yy) count(at(x, yy), add);
    };
    // Fills the window for x = 0, columns 0 to r. The loop below then moves it one column per
    // pixel: with r = 1 and W = 4, x = 1 adds column 2, x = 2 drops 0 and adds 3, and x = 3 just
    // drops 1.
    for (std::int64_t x = 0; x <= std::min(r, W - 1); ++x) column(x, true);
    for (std::int64_t x = 0; x < W; ++x) {
      if (x > 0) {
        if (x - r - 1 >= 0) column(x - r - 1, false);
        if (x + r < W) column(x + r, true);
      }
      // The ranking can't be empty here, since the window holds at least the pixel (x, y) itself.
      const auto& best = *ranking.begin();
      // Below three occurrences the source sample stays. With 5 and 9 three times each in the
      // window, 5 ranks first and wins.
      const T v = best.first >= 3 ? best.second : at(x, y);
      std::memcpy(out + static_cast<std::size_t>(y * W + x) * sizeof(T), &v, sizeof(T));
    }
  }
}

}  // namespace

CoreResult<void> validate_filter_for_mode(const CoreImage& image, std::string_view name) {
  auto mode = image_mode_name(image);
  if (!mode) return std::unexpected(std::move(mode.error()));
  const std::string_view m = *mode;
  // Settled by its own list of allowed modes and returned early; the tests below refuse particular
  // modes for other filter names and let the rest through.
  if (name == "UnsharpMask") {
    if (!mode_in(m, {"L", "LA", "La", "RGB", "RGBA", "RGBX", "RGBa", "CMYK"})) {
      return fail<void>(CoreError::ValueError("image has wrong mode"));
    }
    return {};
  }
  if (m == "F" && !mode_in(name, {"MedianFilter", "RankFilter", "MaxFilter", "MinFilter"})) {
    return fail<void>(CoreError::ValueError("image has wrong mode"));
  }
  if (m == "P" && name != "Mode") return fail<void>(CoreError::ValueError("cannot filter palette images"));
  if (m == "PA" && name == "GaussianBlur") return fail<void>(CoreError::ValueError("image has wrong mode"));
  return {};
}

std::optional<ImageOp> builtin_filter_op(std::string_view name) {
  for (const Builtin& b : BUILTINS) {
    if (b.name == name) return kernel_op(b.size, b.kernel.data(), b.scale, b.offset);
  }
  return std::nullopt;
}

CoreResult<CoreImage> filter_named(const CoreImage& image, std::string_view name) {
  // Runs before the name is looked up, so an unknown name on a "P" image gives the palette error
  // and not NotImplementedError.
  if (auto ok = validate_filter_for_mode(image, name); !ok) return std::unexpected(std::move(ok.error()));
  auto op = builtin_filter_op(name);
  if (!op) return fail<CoreImage>(CoreError::NotImplementedError("Filter '" + std::string(name) + "' not yet implemented"));
  return image.apply_op(std::move(*op));
}

CoreResult<CoreImage> kernel_filter(const CoreImage& image, const std::optional<std::vector<double>>& kernel,
                                    std::optional<double> scale, double offset, std::uint32_t width,
                                    std::uint32_t height) {
  if (auto ok = validate_filter_for_mode(image, "Kernel"); !ok) return std::unexpected(std::move(ok.error()));
  if (width != height || (width != 3 && width != 5)) return fail<CoreImage>(CoreError::ValueError("bad kernel size"));
  const std::size_t n = std::size_t{width} * width;
  const std::vector<double> k = kernel ? *kernel : std::vector<double>(n, 1.0);
  if (k.size() != n) return fail<CoreImage>(CoreError::ValueError("not enough coefficients in kernel"));
  // The sum is taken over the double values before narrowing. With neither kernel nor scale, a 3 ×
  // 3 filter gets nine ones and scale 9, a plain average.
  double s = 0.0;
  if (scale) {
    s = *scale;
  } else {
    for (double v : k) s += v;
  }
  // 25 places are enough, as the size checks above leave n at 9 or 25.
  float narrowed[25];
  for (std::size_t i = 0; i < n; ++i) narrowed[i] = static_cast<float>(k[i]);
  return image.apply_op(kernel_op(static_cast<int>(width), narrowed, static_cast<float>(s), static_cast<float>(offset)));
}

CoreResult<CoreImage> gaussian_blur(const CoreImage& image, double radius_x, double radius_y) {
  if (auto ok = validate_filter_for_mode(image, "GaussianBlur"); !ok) return std::unexpected(std::move(ok.error()));
  const auto fx = static_cast<float>(radius_x);
  const auto fy = static_cast<float>(radius_y);
  // The comparison after narrowing catches radii that differ just in double precision: 2.0 and
  // 2.00000001 both become 2.0f and take the single-radius record.
  if (radius_x == radius_y || fx == fy) return image.apply_op(ImageOp::GaussianBlur{fx});
  return image.apply_op(
      ImageOp::BoxBlurXY{ops::gaussian_box_radius(fx), ops::gaussian_box_radius(fy), 3});
}

CoreResult<CoreImage> box_blur(const CoreImage& image, double radius_x, double radius_y) {
  if (auto ok = validate_filter_for_mode(image, "BoxBlur"); !ok) return std::unexpected(std::move(ok.error()));
  const auto fx = static_cast<float>(radius_x);
  const auto fy = static_cast<float>(radius_y);
  // Tested on the narrowed values, so a finite double too large for a float, such as 1e39, becomes
  // infinite and is refused here. isfinite also catches NaN, which the comparisons with 0 would
  // let through.
  if (!std::isfinite(fx) || !std::isfinite(fy) || fx < 0.0f || fy < 0.0f) {
    return fail<CoreImage>(CoreError::ValueError("radius must be >= 0"));
  }
  // 4294967552 is 2^32 + 256, halfway between the floats 2^32 and 2^32 + 512, and the tie rounds
  // down to 2^32. Up to this limit fx is therefore at most 2^32; larger whole radii go to
  // BoxBlurXY as floats.
  if (fx == fy && std::trunc(fx) == fx && radius_x <= 4294967552.0) {
    // 4294967040 is the largest float below 2^32, so a greater fx is 2^32 itself. That doesn't fit
    // 32 bits, and casting it would be undefined, hence the fixed maximum.
    const std::uint32_t r = fx > 4294967040.0f ? 4294967295u : static_cast<std::uint32_t>(fx);
    return image.apply_op(ImageOp::BoxBlur{r});
  }
  return image.apply_op(ImageOp::BoxBlurXY{fx, fy, 1});
}

CoreResult<CoreImage> rank_filter(const CoreImage& image, RankKind kind, std::uint32_t size, std::uint32_t rank) {
  if (auto ok = validate_filter_for_mode(image, rank_name(kind)); !ok) return std::unexpected(std::move(ok.error()));
  // The upper limit also serves the rank test below: 65535 squared is 4294836225, which still fits
  // 32 bits, so size * size can't wrap.
  if ((size & 1u) == 0 || (size & 0xFFFF0000u) != 0) return fail<CoreImage>(CoreError::ValueError("bad filter size"));
  switch (kind) {
    case RankKind::Rank:
      // Ranks count from 0, so size 3 takes 0 to 8. The other kinds ignore the rank argument.
      if (rank >= size * size) return fail<CoreImage>(CoreError::ValueError("bad rank value"));
      return image.apply_op(ImageOp::RankFilter{size, rank});
    case RankKind::Median: return image.apply_op(ImageOp::MedianFilter{size});
    case RankKind::Min: return image.apply_op(ImageOp::MinFilter{size});
    case RankKind::Max: return image.apply_op(ImageOp::MaxFilter{size});
  }
  return fail<CoreImage>(CoreError::InternalError("unknown rank filter"));
}

std::uint8_t unsharp_value(std::uint8_t s, std::uint8_t b, std::int32_t percent, std::int32_t threshold) {
  const std::int32_t d = std::int32_t{s} - std::int32_t{b};
  // A negative threshold holds nothing back, since |d| is never below 0.
  if (std::abs(d) <= threshold) return s;
  // Multiplied as unsigned because signed overflow would be undefined for a large percent. For s =
  // 200, b = 180 and percent 150, d is 20, the product 3000 and the result 230; s = 250 with b =
  // 230 would reach 280 and is clamped to 255.
  const auto product = static_cast<std::int32_t>(static_cast<std::uint32_t>(d) * static_cast<std::uint32_t>(percent));
  const std::int64_t v = std::int64_t{s} + product / 100;
  return static_cast<std::uint8_t>(std::clamp<std::int64_t>(v, 0, 255));
}

bool unsharp_combine_150(std::span<const std::uint8_t> input, std::span<std::uint8_t> blurred,
                         std::int32_t threshold) {
  if (input.size() != blurred.size()) return false;
  // Works in place: each blurred byte is read once, as the b of its own result, and then
  // overwritten.
  for (std::size_t i = 0; i < input.size(); ++i) blurred[i] = unsharp_value(input[i], blurred[i], 150, threshold);
  return true;
}

CoreResult<CoreImage> unsharp_mask(const CoreImage& image, float radius, std::int32_t percent,
                                   std::int32_t threshold) {
  if (auto ok = validate_filter_for_mode(image, "UnsharpMask"); !ok) return std::unexpected(std::move(ok.error()));
  auto mode = image_mode_name(image);
  if (!mode) return std::unexpected(std::move(mode.error()));
  auto source = validate_scalar_storage(image);
  if (!source) return std::unexpected(std::move(source.error()));
  const CoreImage blurred_image = image.apply_op(ImageOp::GaussianBlur{radius});
  auto blurred_shared = validate_scalar_storage(blurred_image);
  if (!blurred_shared) return std::unexpected(std::move(blurred_shared.error()));
  // Cloned because the blurred pixels are reached through a shared handle, while the loop below
  // writes over them.
  raster::DynamicImage blurred = (*blurred_shared)->clone();
  const raster::DynamicImage& src = **source;
  const std::size_t c = bands_of(src);
  auto dims = raster::CheckedDims::create(src.width(), src.height(), static_cast<std::uint8_t>(c));
  if (!dims) return std::unexpected(std::move(dims.error()));
  const std::size_t n = static_cast<std::size_t>(dims->bytes);
  const std::span<const std::uint8_t> s = src.as_bytes();
  // When both buffers hold exactly n bytes, the result is written over the blurred clone and no
  // further buffer is needed.
  if (s.size() == n && blurred.as_bytes().size() == n) {
    if (blurred.sample_width() != 1) {
      return fail<CoreImage>(CoreError::InternalError("byte-mode UnsharpMask blur has no mutable byte storage"));
    }
    std::span<std::uint8_t> b = blurred.as_bytes_mut();
    if (percent == 150) {
      // The returned flag can be ignored, as both spans were just found to be n bytes long.
      unsharp_combine_150(s, b, threshold);
    } else {
      for (std::size_t i = 0; i < n; ++i) b[i] = unsharp_value(s[i], b[i], percent, threshold);
    }
    return ops::convert::image_from_buffer(std::move(blurred), *mode);
  }
  raster::Samples<std::uint8_t> out = raster::filled_byte_vec(n, false);
  compute::record_host_buffer(n);
  const std::span<const std::uint8_t> b = blurred.as_bytes();
  // The lengths may differ on this path, so the loop stops at the shortest one and the bytes after
  // it keep their fill value.
  for (std::size_t i = 0; i < n && i < s.size() && i < b.size(); ++i) {
    out[i] = unsharp_value(s[i], b[i], percent, threshold);
  }
  auto img = raster::raw_bytes_to_image(src.width(), src.height(), std::move(out), c, false);
  if (!img) return std::unexpected(std::move(img.error()));
  return ops::convert::image_from_buffer(std::move(*img), *mode);
}

CoreResult<CoreImage> mode_filter(const CoreImage& image, std::uint32_t radius) {
  if (auto ok = validate_filter_for_mode(image, "Mode"); !ok) return std::unexpected(std::move(ok.error()));
  // The palette, its alpha table and the mode name are taken from the source image now, because
  // the filtered buffer is bare samples and needs them put back at the end.
  const std::optional<Bytes> palette = ops::convert::image_palette_bytes(image);
  const std::optional<Bytes> palette_alpha = image.palette_alpha();
  std::optional<std::string> keep_mode;
  if (image.get_if<CoreImage::Indexed>()) {
    keep_mode = "P";
  } else if (auto m = ops::convert::image_mode_override(image)) {
    keep_mode = std::string(*m);
  }
  auto pixels = validate_scalar_storage(image);
  if (!pixels) return std::unexpected(std::move(pixels.error()));
  const raster::DynamicImage copy = (*pixels)->clone();
  const std::size_t w = copy.width();
  const std::size_t h = copy.height();
  const auto r = static_cast<std::int64_t>(radius);
  const auto W = static_cast<std::int64_t>(w);
  const auto H = static_cast<std::int64_t>(h);
  // 16-bit grey and "I" count whole samples and keep their storage.
  const bool grey16 = copy.tag() == raster::DynamicTag::ImageLuma16 && (!keep_mode || is_i16_mode(*keep_mode));
  // An "I" image keeps each 32-bit integer in the four bytes of an Rgba8 pixel. Counting those
  // bytes channel by channel could combine bytes of different integers into a value that no pixel
  // had.
  const bool int32 = copy.tag() == raster::DynamicTag::ImageRgba8 && keep_mode == "I";
  if (grey16 || int32) {
    const std::size_t sample = grey16 ? 2 : 4;
    if (copy.as_bytes().size() != w * h * sample) {
      return fail<CoreImage>(CoreError::InternalError("mode filter source is too short"));
    }
    // The clone supplies an output of the same storage type. Reads go to copy and writes to
    // filtered, so pixels already replaced never enter a later window.
    raster::DynamicImage filtered = copy.clone();
    if (grey16) {
      mode_filter_samples<std::uint16_t>(copy.as_bytes().data(), filtered.as_bytes_mut().data(), W, H, r);
    } else {
      mode_filter_samples<std::int32_t>(copy.as_bytes().data(), filtered.as_bytes_mut().data(), W, H, r);
    }
    return ops::convert::image_from_buffer(std::move(filtered), keep_mode);
  }
  const std::size_t c = bands_of(copy);
  const std::span<const std::uint8_t> src = copy.as_bytes();
  const std::size_t n = w * h * c;
  if (src.size() < n) return fail<CoreImage>(CoreError::InternalError("mode filter source is too short"));
  raster::Samples<std::uint8_t> out = raster::filled_byte_vec(n, false);
  // One sliding histogram per channel along each row; the window is cut to
  // the image, so the work per pixel is bounded by the image, not the radius.
  std::vector<std::uint32_t> counts(256 * c);
  // The counts are rebuilt at the start of each row and slide just along x. Window rows r0 to r1
  // stay fixed within a row, so a column is removed with the same pixels it was added with.
  for (std::int64_t y = 0; y < H; ++y) {
    std::fill(counts.begin(), counts.end(), 0);
    const std::int64_t r0 = std::max<std::int64_t>(y - r, 0);
    const std::int64_t r1 = std::min(y + r, H - 1);
    auto column = [&](std::int64_t x, int delta) {
      for (std::int64_t yy = r0; yy <= r1; ++yy) {
        const std::uint8_t* px = src.data() + static_cast<std::size_t>(yy * W + x) * c;
        // A delta of -1 converts to 2^32 - 1, and adding that wraps around to a decrease by one.
        // It can't pass below 0, because a column is removed only after it was added.
        for (std::size_t k = 0; k < c; ++k) counts[k * 256 + px[k]] += static_cast<std::uint32_t>(delta);
      }
    };
    for (std::int64_t x = 0; x <= std::min(r, W - 1); ++x) column(x, 1);
    for (std::int64_t x = 0; x < W; ++x) {
      if (x > 0) {
        if (x - r - 1 >= 0) column(x - r - 1, -1);
        if (x + r < W) column(x + r, 1);
      }
      for (std::size_t k = 0; k < c; ++k) {
        const std::uint32_t* ck = counts.data() + k * 256;
        std::size_t best = 0;
        for (std::size_t v = 1; v < 256; ++v) {
          // The strict comparison keeps the earlier value on equal counts, which gives ties to the
          // lower one.
          if (ck[v] > ck[best]) best = v;
        }
        const std::size_t at = static_cast<std::size_t>(y * W + x) * c + k;
        // At a corner with radius 1 the window has just 4 pixels, so 3 of them must agree before
        // the source byte is replaced.
        out[at] = ck[best] >= 3 ? static_cast<std::uint8_t>(best) : src[at];
      }
    }
  }
  auto filtered = raster::raw_bytes_to_image(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                                             std::move(out), c, false);
  if (!filtered) return std::unexpected(std::move(filtered.error()));
  // Each output byte is either the source index or one found in its window, so the result needs no
  // palette entry that the source didn't use.
  if (palette) {
    CoreImage::Indexed indexed;
    if (auto* l8 = filtered->get_if<raster::L8Buffer>()) {
      indexed.indices = std::move(*l8);
    } else {
      indexed.indices = filtered->to_luma8();
    }
    indexed.palette = *palette;
    indexed.palette_alpha = palette_alpha.value_or(Bytes{});
    // The new record gets a cache of its own, so it doesn't share one with the source image.
    indexed.cache = compute::new_materialized_cache();
    return CoreImage(std::move(indexed));
  }
  return ops::convert::image_from_buffer(std::move(*filtered), keep_mode);
}

}  // namespace mavrel::image
