/*
 * Scales, blends and sharpens image samples, with one executor for each of four enhancers. An
 * executor checks the operation's kind, reads the factor and picks a path from the storage tag and
 * the mode name. Samples are processed in their own layout where a path for it exists, and
 * otherwise in an RGB or RGBA working copy that is converted back afterwards. Brightness and
 * contrast mostly go through lookup tables, while saturation and sharpness hand a small read-only
 * context to a row function. Row functions write nothing but their own output row, so rows do not
 * depend on one another.
 */
#include "compute/pool_cpu/ops/enhance.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "compute/backend_kind.hpp"
#include "compute/pool_cpu/ops/effects.hpp"
#include "compute/pool_cpu/ops/enhance_wide.hpp"
#include "compute/pool_cpu/ops/lut_rows.hpp"
#include "compute/pool_cpu/ops/operands.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "ops/convert/color_space.hpp"
#include "ops/convert/helpers.hpp"
#include "ops/enhance.hpp"
#include "support/checked.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

using ops::enhance_to_byte;
using raster::grey_y8;

// ---------------------------------------------------------------------------
// Brightness

// Up to four bands of 256 entries: band b maps through `scaled` when bit b of
// `scaled_bands` is set and is the identity otherwise.
using BandTables = std::array<std::uint8_t, 4 * 256>;

// Bands are laid out one after another, 256 entries each. With four bands and a mask of 0b0111,
// bands 0 to 2 scale and band 3 passes through, which is how alpha is kept. Tables past `bands`
// stay zero and must not be looked up.
BandTables brightness_tables(double factor, std::size_t bands, unsigned scaled_bands) {
  const std::array<std::uint8_t, 256> scaled = brightness_table(factor);
  BandTables t{};
  for (std::size_t b = 0; b < bands; ++b) {
    for (unsigned v = 0; v < 256; ++v) {
      t[b * 256 + v] = (scaled_bands >> b & 1u) ? scaled[v] : static_cast<std::uint8_t>(v);
    }
  }
  return t;
}

// dst (of width × height × bands bytes) = src through the band tables, by
// rows under the row-loop rule; src may be dst itself.
std::expected<void, CoreError> map_rows(const std::uint8_t* src, std::span<std::uint8_t> dst, std::uint32_t w,
                                        std::uint32_t h, std::size_t bands, const BandTables& tables) {
  // The row routine is picked once, outside the loop, and used for all rows of the call.
  const LutRow row_fn = lut_row();
  const std::size_t row_len = std::size_t{w} * bands;
  return pool_cpu::for_each_row(dst, w, h, bands, [&](std::size_t y, std::span<std::uint8_t> row) {
    // The source row is found from y alone, so rows may run in any order. Working in place is
    // possible because an output byte depends on no input byte but the one at its own position.
    row_fn(src + y * row_len, row.data(), row.size(), bands, tables.data());
  });
}

// Tells whether a factor of 1 may be answered with a plain copy. A missing mode counts as the
// storage's own; a mode outside the list takes the normal path even at factor 1.
bool brightness_identity_mode(ModeName mode) {
  if (!mode) return true;
  for (std::string_view m : {"L", "LA", "RGB", "HSV", "RGBA", "RGBa", "RGBX", "CMYK", "YCbCr"}) {
    if (*mode == m) return true;
  }
  return false;
}

// The input's own samples through the tables into a new buffer of its variant.
ExecutorResult map_native(const DynamicImage& image, double factor, unsigned scaled_bands) {
  // The channel count doubles as the pixel size in bytes, so this must be called with 8-bit
  // storage alone, as the callers do.
  const std::size_t bands = image.channels();
  const std::span<const std::uint8_t> src = image.as_bytes();
  raster::Samples<std::uint8_t> out = raster::uninit_samples<std::uint8_t>(src.size());  // every row is mapped
  record_host_buffer(out.size());
  const BandTables t = brightness_tables(factor, bands, scaled_bands);
  if (auto done = map_rows(src.data(), out, image.width(), image.height(), bands, t); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return raster::raw_bytes_to_image(image.width(), image.height(), std::move(out), bands, true);
}

// Takes the working copy by value and maps it in place, so no second buffer is needed and the
// caller's image stays untouched.
template <class Buffer>
ExecutorResult map_working(Buffer work, double factor, unsigned scaled_bands) {
  constexpr std::size_t bands = Buffer::CHANNELS;
  const BandTables t = brightness_tables(factor, bands, scaled_bands);
  std::span<std::uint8_t> bytes = work.as_bytes_mut();
  if (auto done = map_rows(bytes.data(), bytes, work.width(), work.height(), bands, t); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return DynamicImage(std::move(work));
}

// ---------------------------------------------------------------------------
// ColorSaturation

inline std::uint8_t saturate_blend(float f, std::uint8_t v, std::uint8_t d) {
  // Factor 0 gives d, 1 gives v, and larger factors move past v: with v = 200 and d = 100, a
  // factor of 0.5 gives 150 and 2 gives 300, clamped to 255. The fused form rounds once; splitting
  // it into a multiply and an add could change a truncated byte.
  const auto dd = static_cast<float>(d);
  return enhance_to_byte(std::fma(f, static_cast<float>(v) - dd, dd));
}

// Selects the degenerate value d that a pixel's bytes are blended with. The rule is chosen once
// per image, so the switch runs once per row and not per pixel.
enum class SaturationRule { Self, Rgb, Rgba, Rgbx, Cmyk, GreyFast };

struct SaturationContext {
  // Borrowed from the input image, which must outlive the row loop.
  const std::uint8_t* src;
  std::size_t bpp;
  std::uint32_t width;
  SaturationRule rule;
  float factor;
};

// One row of ColorSaturation: source row `y` into `out`.
void color_saturation_rows(const SaturationContext& c, std::size_t y, std::span<std::uint8_t> out) {
  const std::uint8_t* s = c.src + y * std::size_t{c.width} * c.bpp;
  std::uint8_t* o = out.data();
  const float f = c.factor;
  const std::size_t w = c.width;
  switch (c.rule) {
    case SaturationRule::Self:
      // Here v − d is 0, so a finite factor returns the sample unchanged. The blend is still
      // computed because an infinite factor times 0 is not a number, which becomes 0; a plain copy
      // would differ there.
      for (std::size_t i = 0; i < w * c.bpp; ++i) o[i] = saturate_blend(f, s[i], s[i]);
      break;
    case SaturationRule::Rgb:
      for (std::size_t x = 0; x < w; ++x, s += 3, o += 3) {
        const std::uint8_t l = grey_y8(s[0], s[1], s[2]);
        for (int k = 0; k < 3; ++k) o[k] = saturate_blend(f, s[k], l);
      }
      break;
    case SaturationRule::Rgba:
    case SaturationRule::Rgbx:
      for (std::size_t x = 0; x < w; ++x, s += 4, o += 4) {
        const std::uint8_t l = grey_y8(s[0], s[1], s[2]);
        for (int k = 0; k < 3; ++k) o[k] = saturate_blend(f, s[k], l);
        // RGBA blends alpha with itself and so keeps it for finite factors. RGBX pulls the fourth
        // byte towards 255: at factor 0.5 a value of 101 becomes 178.
        o[3] = saturate_blend(f, s[3], c.rule == SaturationRule::Rgbx ? std::uint8_t{255} : s[3]);
      }
      break;
    case SaturationRule::Cmyk:
      for (std::size_t x = 0; x < w; ++x, s += 4, o += 4) {
        // The luma is taken from the RGB equivalent of the inks. At factor 0 the three colour inks
        // drop to 0 and the grey is carried by the fourth byte alone, as 255 − l.
        const std::uint8_t l = grey_y8(ops::convert::cmyk_ink_to_rgb(s[0], s[3]),
                                       ops::convert::cmyk_ink_to_rgb(s[1], s[3]),
                                       ops::convert::cmyk_ink_to_rgb(s[2], s[3]));
        for (int k = 0; k < 3; ++k) o[k] = saturate_blend(f, s[k], 0);
        o[3] = saturate_blend(f, s[3], static_cast<std::uint8_t>(255 - l));
      }
      break;
    case SaturationRule::GreyFast:
      // Gives the same bytes as the Rgba rule at factor 0, where the blend reduces to d, but
      // without the float arithmetic.
      for (std::size_t x = 0; x < w; ++x, s += 4, o += 4) {
        o[0] = o[1] = o[2] = grey_y8(s[0], s[1], s[2]);
        o[3] = s[3];
      }
      break;
  }
}

// ---------------------------------------------------------------------------
// Sharpness

struct SharpnessContext {
  const std::uint8_t* src;
  std::uint32_t width;
  std::uint32_t height;
  // Distance in bytes from one pixel to the next.
  std::size_t bpp;
  // Number of leading bytes per pixel that are blended. It must not exceed bpp; the bytes after
  // them keep what the output buffer already holds.
  std::size_t channels;
  float factor;
};

// Factor 0 gives the smoothed value, 1 the original, and above 1 the difference is exaggerated: v
// = 100 with a smoothed 90 gives 110 at factor 2.
inline std::uint8_t sharpen_blend(float f, std::uint8_t v, unsigned smoothed) {
  const auto s = static_cast<float>(smoothed);
  return enhance_to_byte(std::fma(f, static_cast<float>(v) - s, s));
}

// Row `y` of the output (already a copy of the source row): bytes 0 to
// channels − 1 of each pixel blended with their smoothed value.
void sharpness_row(const SharpnessContext& c, std::size_t y, std::span<std::uint8_t> out) {
  const std::size_t stride = std::size_t{c.width} * c.bpp;
  // Neighbours are read from the source and never from the output, since a sharpened neighbour
  // would feed into the next pixel's mean. The two buffers must not overlap.
  const std::uint8_t* s = c.src + y * stride;
  const std::size_t w = c.width;
  const std::size_t bpp = c.bpp;
  // Signed, because up[-b] needs a negative index; negating the unsigned bpp would wrap around.
  const auto b = static_cast<std::ptrdiff_t>(bpp);
  // Written as y + 1 < height so that nothing is subtracted from an unsigned size. An image with
  // fewer than three rows or columns has no interior pixel, and no neighbour is read.
  const bool interior_row = y >= 1 && y + 1 < c.height;
  for (std::size_t x = 0; x < w; ++x) {
    const bool interior = interior_row && x >= 1 && x + 1 < w;
    for (std::size_t k = 0; k < c.channels; ++k) {
      const std::size_t i = x * bpp + k;
      const std::uint8_t v = s[i];
      // Border pixels keep this value and are blended with themselves, which returns v for finite
      // factors.
      unsigned smoothed = v;
      if (interior) {
        const std::uint8_t* up = s - stride + i;
        const std::uint8_t* down = s + stride + i;
        const unsigned ring = up[-b] + up[0] + up[b] + s[i - bpp] + s[i + bpp] + down[-b] + down[0] + down[b];
        // The weights add up to 13, and adding 6 before the division rounds to nearest. Eight
        // neighbours of 10 around a 100 give 80 + 500 + 6 = 586, and 586 / 13 is 45, where the
        // exact mean is 44.6.
        smoothed = (ring + 5u * v + 6u) / 13u;
      }
      out[i] = sharpen_blend(c.factor, v, smoothed);
    }
  }
}

// `work` sharpened serially: the general path.
CoreResult<raster::Samples<std::uint8_t>> sharpen_serial(std::span<const std::uint8_t> work, std::uint32_t w,
                                                         std::uint32_t h, std::size_t bpp, float f) {
  const std::uint64_t need = pixel_count(w, h) * bpp;
  // Checked before any row is formed, because sharpness_row indexes the source without bounds
  // checks.
  if (work.size() < need) return std::unexpected(CoreError::ValueError("enhance_sharpness: buffer error"));
  raster::Samples<std::uint8_t> out = raster::copy_samples(work.first(need));
  // bpp is passed for the channel count as well, so all bytes of a pixel are sharpened, a fourth
  // one included.
  const SharpnessContext c{work.data(), w, h, bpp, bpp, f};
  const std::size_t stride = std::size_t{w} * bpp;
  for (std::size_t y = 0; y < h; ++y) sharpness_row(c, y, std::span<std::uint8_t>(out.data() + y * stride, stride));
  return out;
}

// The blend of one 16-bit sample with its smoothed value: the byte rule's
// arithmetic, clamped to the 16-bit range (not a number gives 0).
inline std::uint16_t sharpen_blend16(float f, std::uint16_t v, std::uint32_t smoothed) {
  const auto s = static_cast<float>(smoothed);
  // Values up to 65535 are exact in a float, so the fused step is the one place where rounding can
  // occur before the truncation.
  const float r = std::fma(f, static_cast<float>(v) - s, s);
  if (!(r > 0.0f)) return 0;
  if (r >= 65535.0f) return 65535;
  return static_cast<std::uint16_t>(r);
}

// Sharpness of a 16-bit grey raster in its own samples, as the byte rows do
// it: the 1 1 1 / 1 5 1 / 1 1 1 mean of each interior sample rounded to
// nearest, the outermost rows and columns blended with themselves.
ExecutorResult sharpen_luma16(const raster::L16Buffer& in, float f) {
  const std::uint32_t w = in.width();
  const std::uint32_t h = in.height();
  const std::uint16_t* src = in.data();
  raster::Samples<std::uint16_t> out = raster::uninit_samples<std::uint16_t>(in.sample_count());
  record_host_buffer(out.size() * sizeof(std::uint16_t));
  std::uint16_t* dst = out.data();
  // Ranges of rows can be processed independently: each writes its own rows of dst and reads
  // neighbours from src, which stays unchanged.
  auto done = run_range(h, pixel_count(w, h) >= PARALLEL_MIN_PIXELS, [&](std::size_t begin, std::size_t end) {
    for (std::size_t y = begin; y < end; ++y) {
      const std::uint16_t* row = src + y * w;
      std::uint16_t* o = dst + y * w;
      const bool interior_row = y >= 1 && y + 1 < h;
      for (std::size_t x = 0; x < w; ++x) {
        const std::uint16_t v = row[x];
        std::uint32_t smoothed = v;
        if (interior_row && x >= 1 && x + 1 < w) {
          const std::uint16_t* up = row - w;
          const std::uint16_t* down = row + w;
          const std::uint32_t ring = std::uint32_t{up[x - 1]} + up[x] + up[x + 1] + row[x - 1] + row[x + 1] +
                                     down[x - 1] + down[x] + down[x + 1];
          // The largest sum, 13 × 65535 + 6 = 851961, fits easily in 32 bits.
          smoothed = (ring + 5u * v + 6u) / 13u;
        }
        o[x] = sharpen_blend16(f, v, smoothed);
      }
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  auto b = raster::L16Buffer::from_raw(w, h, std::move(out));
  if (!b) return std::unexpected(CoreError::InternalError("enhance_sharpness: buffer error"));
  return DynamicImage(std::move(*b));
}

struct SharpnessLayout {
  std::size_t bpp;
  std::size_t channels;
};

// Finds the layouts that can be sharpened in their own bytes; none sends the caller to a working
// copy. For LA and RGBA the channel count is one less than bpp, which leaves alpha out of the
// blend.
std::optional<SharpnessLayout> sharpness_native_layout(DynamicTag tag, ModeName mode) {
  const auto is = [&](std::string_view name) { return !mode || *mode == name; };
  switch (tag) {
    case DynamicTag::ImageLuma8:
      if (is("L")) return SharpnessLayout{1, 1};
      break;
    case DynamicTag::ImageLumaA8:
      if (is("LA")) return SharpnessLayout{2, 1};
      break;
    case DynamicTag::ImageRgb8:
      if (is("RGB")) return SharpnessLayout{3, 3};
      break;
    case DynamicTag::ImageRgba8:
      if (is("RGBA")) return SharpnessLayout{4, 3};
      // Reading *mode is valid here, since a missing mode has already matched "RGBA" on the line
      // before.
      if (*mode == "RGBX" || *mode == "CMYK") return SharpnessLayout{4, 4};
      break;
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace

std::array<std::uint8_t, 256> brightness_table(double factor) {
  std::array<std::uint8_t, 256> t{};
  // The product of every byte value with the factor, once: a table entry
  // gives the same byte as the per-sample product.
  for (unsigned v = 0; v < 256; ++v) t[v] = enhance_to_byte(static_cast<double>(v) * factor);
  return t;
}

ExecutorResult op_enhance_brightness(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::Brightness)) return std::unexpected(std::move(*e));
  const double factor = op.get_if<ImageOp::Brightness>()->factor;
  // Tried before anything else; a result, whether image or error, ends the operation here.
  if (auto wide = brightness_wide(image, factor, mode)) return std::move(*wide);
  const DynamicTag tag = image.tag();
  if (factor == 1.0 && is_8bit(tag) && brightness_identity_mode(mode)) return image.clone();
  // Has to come before the switch: CMYK held in RGBA storage would otherwise take the 0b0111 mask
  // and leave its fourth byte unscaled.
  if (mode && *mode == "CMYK") return map_working(image.to_rgba8(), factor, 0b1111);
  switch (tag) {
    case DynamicTag::ImageLuma8:
      // One-band storage under another mode name falls through to the RGB form below.
      if (!mode || *mode == "L") return map_native(image, factor, 0b1);
      break;
    case DynamicTag::ImageLumaA8:
      return map_native(image, factor, 0b01);
    case DynamicTag::ImageRgba8:
      return map_native(image, factor, 0b0111);
    default:
      break;
  }
  auto rgb = map_working(image.to_rgb8(), factor, 0b111);
  if (!rgb) return rgb;
  // Brings the RGB result back towards the storage the input came in.
  return raster::convert_storage(tag, std::move(*rgb));
}

ExecutorResult op_enhance_color_saturation(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::ColorSaturation)) return std::unexpected(std::move(*e));
  const DynamicTag tag = image.tag();
  if (!is_8bit(tag)) return std::unexpected(CoreError::ValueError("image has wrong mode"));
  const auto f = static_cast<float>(op.get_if<ImageOp::ColorSaturation>()->factor);
  const std::size_t bpp = image.bytes_per_pixel();
  SaturationRule rule = SaturationRule::Self;
  if (bpp == 3) {
    rule = SaturationRule::Rgb;
  } else if (bpp == 4) {
    // The shortcut is limited to RGBA or no mode, because CMYK and RGBX blend their fourth byte
    // with something other than itself and need their own rules at factor 0 too.
    if (f == 0.0f && (!mode || *mode == "RGBA")) {
      rule = SaturationRule::GreyFast;
    } else if (mode && *mode == "CMYK") {
      rule = SaturationRule::Cmyk;
    } else if (mode && *mode == "RGBX") {
      rule = SaturationRule::Rgbx;
    } else {
      rule = SaturationRule::Rgba;
    }
  }
  const std::span<const std::uint8_t> src = image.as_bytes();
  // The output starts as the input: rows past the image (none in a
  // well-formed buffer) keep their bytes.
  raster::Samples<std::uint8_t> out = raster::copy_samples(src);
  record_host_buffer(out.size());
  const SaturationContext c{src.data(), bpp, image.width(), rule, f};
  auto done = pool_cpu::for_each_row(out, image.width(), image.height(), bpp,
                           [&c](std::size_t y, std::span<std::uint8_t> row) { color_saturation_rows(c, y, row); });
  if (!done) return std::unexpected(std::move(done.error()));
  return raster::raw_bytes_to_image(image.width(), image.height(), std::move(out), bpp, true);
}

ExecutorResult op_enhance_contrast(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::Contrast)) return std::unexpected(std::move(*e));
  const double factor = op.get_if<ImageOp::Contrast>()->factor;
  // The test is made in single precision although the table is built from the double: a factor of
  // 1e39 is finite as a double but not as a float, and so takes the blend path.
  if (std::isfinite(static_cast<float>(factor))) {
    if (const auto d = ops::contrast_degenerate_pixel(image, mode)) {
      const std::vector<std::uint8_t> table = ops::enhance_blend_lut(*d, factor);
      return eval_lut(image, table);
    }
  }
  // Every other layout and factor: the image API's blend of the degenerate
  // image with this one, run on the CPU.
  std::optional<std::string> mode_copy;
  // The record gets its own copy of the mode name as a string.
  if (mode) mode_copy.emplace(*mode);
  const image::CoreImage record = ops::convert::image_from_buffer(image.clone(), std::move(mode_copy));
  auto degenerate = ops::contrast_degenerate_image(record);
  if (!degenerate) return std::unexpected(std::move(degenerate.error()));
  auto blended = image::CoreImage::blend(*degenerate, record, factor);
  if (!blended) return std::unexpected(std::move(blended.error()));
  // The back end has to be fixed before the pixels are materialized, since that call is what runs
  // the blend.
  blended->lock_active_backend(BackendKind::Cpu);
  return materialize_pixel_buffer(*blended);
}

// Copies the samples first, so bytes outside the blended channels are already right. A failure of
// the row loop also comes back as none, without its error, so callers need a path to fall back on.
std::optional<raster::Samples<std::uint8_t>> sharpness_rows_parallel(std::span<const std::uint8_t> samples,
                                                                      std::uint32_t width, std::uint32_t height,
                                                                      std::size_t bytes_per_pixel,
                                                                      std::size_t channels, float factor) {
  if (channels > bytes_per_pixel) return std::nullopt;
  // The multiplication is checked so that a wrapped product cannot happen to match the sample
  // count.
  const auto len = support::checked_mul<std::uint64_t>(pixel_count(width, height), bytes_per_pixel);
  if (!len || *len != samples.size()) return std::nullopt;
  raster::Samples<std::uint8_t> out = raster::copy_samples(samples);
  record_host_buffer(out.size());
  const SharpnessContext c{samples.data(), width, height, bytes_per_pixel, channels, factor};
  auto done = pool_cpu::for_each_row(out, width, height, bytes_per_pixel,
                           [&c](std::size_t y, std::span<std::uint8_t> row) { sharpness_row(c, y, row); });
  if (!done) return std::nullopt;
  return out;
}

ExecutorResult op_enhance_sharpness(const DynamicImage& image, const ImageOp& op, ModeName mode) {
  if (auto e = check_kind(op, ImageOpKind::Sharpness)) return std::unexpected(std::move(*e));
  const double factor = op.get_if<ImageOp::Sharpness>()->factor;
  // Compared as a double, before narrowing: a factor that merely rounds to 1.0f still goes through
  // the blend.
  if (factor == 1.0) return image.clone();
  const auto f = static_cast<float>(factor);
  if (auto wide = sharpness_wide(image, f, mode)) return std::move(*wide);
  const std::uint32_t w = image.width();
  const std::uint32_t h = image.height();
  const DynamicTag tag = image.tag();
  if (const auto layout = sharpness_native_layout(tag, mode)) {
    auto out = sharpness_rows_parallel(image.as_bytes(), w, h, layout->bpp, layout->channels, f);
    // Without a usable result the code carries on to the serial paths below instead of failing.
    if (out && out->size() >= pixel_count(w, h) * layout->bpp) {
      return raster::raw_bytes_to_image(w, h, std::move(*out), layout->bpp, true);
    }
  }
  // 16-bit grey ("I;16" and its spellings) keeps its samples: an 8-bit
  // working copy would clip them at 255 and leave the mode without its
  // storage.
  if (const auto* l16 = image.get_if<raster::L16Buffer>()) return sharpen_luma16(*l16, f);
  // Reached for CMYK in other storage, or when the native rows gave no result. All four bytes are
  // sharpened, as in the native layout.
  if (mode && *mode == "CMYK") {
    const raster::Rgba8Buffer work = image.to_rgba8();
    auto out = sharpen_serial(work.as_bytes(), w, h, 4, f);
    if (!out) return std::unexpected(std::move(out.error()));
    return raster::raw_bytes_to_image(w, h, std::move(*out), 4, true);
  }
  const raster::Rgb8Buffer work = image.to_rgb8();
  auto rgb = sharpen_serial(work.as_bytes(), w, h, 3, f);
  if (!rgb) return std::unexpected(std::move(rgb.error()));
  if (tag == DynamicTag::ImageLumaA8 || tag == DynamicTag::ImageRgba8) {
    // The processed colour with the input's own alpha.
    const raster::Rgba8Buffer alpha_source = image.to_rgba8();
    // Points into alpha_source, which must outlive the merge loop.
    const std::uint8_t* a = alpha_source.data();
    const std::uint64_t n = pixel_count(w, h);
    const std::size_t out_bpp = tag == DynamicTag::ImageLumaA8 ? 2 : 4;
    raster::Samples<std::uint8_t> out = raster::uninit_samples<std::uint8_t>(n * out_bpp);
    for (std::uint64_t i = 0; i < n; ++i) {
      if (out_bpp == 2) {
        // Two-band output takes the first of the three processed bytes as its grey; alpha comes
        // from the unsharpened input.
        out[2 * i] = (*rgb)[3 * i];
        out[2 * i + 1] = a[4 * i + 3];
      } else {
        std::memcpy(&out[4 * i], &(*rgb)[3 * i], 3);
        out[4 * i + 3] = a[4 * i + 3];
      }
    }
    return raster::raw_bytes_to_image(w, h, std::move(out), out_bpp, true);
  }
  auto wrapped = raster::raw_bytes_to_image(w, h, std::move(*rgb), 3, true);
  if (!wrapped) return wrapped;
  return raster::convert_storage(tag, std::move(*wrapped));
}

}  // namespace mavrel::compute::pool_cpu
