/*
 * Picks the route from a source mode to a target mode. convert_image tests the special cases in a
 * fixed order, and whatever is left goes to general_route and then general_tail. Many routes build
 * an intermediate grey or RGB image and call convert_image again, so such a step has to end in a
 * mode with a shorter way to the target. Results are native records computed at once, operations
 * appended to an image, or a clone when the mode already matches. The order of the tests is part
 * of the behaviour, because it also decides which error is reported first.
 */
#include "ops/convert/dispatch.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "compute/materialized.hpp"
#include "compute/op.hpp"
#include "image/modes/mode.hpp"
#include "image/palette.hpp"
#include "ops/convert/bilevel.hpp"
#include "ops/convert/color_space.hpp"
#include "ops/convert/helpers.hpp"
#include "ops/convert/lab_profile.hpp"
#include "ops/convert/matrix.hpp"
#include "ops/convert/palette_convert.hpp"
#include "ops/convert/per_mode.hpp"
#include "ops/quantize/fixed_palette.hpp"
#include "ops/convert/quantize.hpp"
#include "raster/dynamic.hpp"
#include "support/byte_order.hpp"
#include "support/invariant.hpp"

namespace mavrel::ops::convert {

namespace {

using compute::ImageOp;
using compute::SharedPixels;
using image::ImageMode;
using raster::DynamicImage;
using Result = CoreResult<CoreImage>;

bool one_of(std::string_view mode, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), mode) != names.end();
}

std::unexpected<CoreError> fail(CoreError error) { return std::unexpected(std::move(error)); }

// The targets the dispatcher knows: the ImageMode names plus the modes that
// only exist as a name beside a storage.
bool is_accepted_target(std::string_view target) {
  return image::mode_storage(target).has_value();
}

// The mode the record's storage is read as: its own name when it carries
// one ("P" for palette records), else the mode its pixels imply.
std::string storage_mode(const CoreImage& image, const std::string& source_mode) {
  if (const auto name = image_mode_override(image)) return std::string(*name);
  return source_mode;
}

// The source format is cleared in whichever form the record has; the rest of the clone is left
// alone.
CoreImage same_mode_copy(const CoreImage& image) {
  CoreImage copy = image.clone();
  std::visit([](auto& form) { form.format = std::nullopt; }, copy.form());
  return copy;
}

CoreImage append_convert(const CoreImage& image, ImageMode target) {
  return image.apply_op(ImageOp(ImageOp::Convert{target, compute::DitherCode::NotApplicable, nullptr}));
}

// Gives a lazy result the name of the mode it produces, for the modes whose
// storage does not imply the name.
void name_pipeline(CoreImage& result, std::optional<std::string> mode) {
  if (!mode) return;
  if (auto* p = result.get_if<CoreImage::Pipeline>()) p->mode = std::move(mode);
}

// Converts the value of `first` with `next`; an error is passed on.
template <class F>
Result then(Result first, F&& next) {
  if (!first) return first;
  return next(*first);
}

CoreResult<SharedPixels> pixels_of(const CoreImage& image) { return image.pixels(); }

std::size_t pixel_count(const DynamicImage& pixels) {
  // Widened before multiplying: 70000 × 70000 is 4.9 billion, which does not fit in 32 bits.
  return static_cast<std::size_t>(std::uint64_t{pixels.width()} * pixels.height());
}


// The sample count has to equal the image size exactly. Callers check that there are enough
// samples and cut the surplus first, so a mismatch here is a broken invariant and not a returned
// error.
template <class Buffer>
Buffer adopt_exact(std::uint32_t width, std::uint32_t height, raster::Samples<typename Buffer::Sample> samples) {
  auto buffer = Buffer::from_raw(width, height, std::move(samples));
  invariant(buffer.has_value(), "converted buffer does not match the image size");
  return std::move(*buffer);
}

// ---------------------------------------------------------------------------
// Colour matrix

Result convert_with_matrix(const CoreImage& image, std::string_view target, const std::vector<double>& matrix) {
  auto shared = image::validate_scalar_storage(image);
  if (!shared) return fail(std::move(shared.error()));
  // The matrix is applied to RGB whatever the source, so alpha does not take part.
  const raster::Rgb8Buffer rgb = (*shared)->to_rgb8();
  const std::size_t n = matrix.size();
  const bool luma = target == "L";
  raster::Samples<std::uint8_t> bytes;
  // Coefficient count and target are matched together. A pair outside these three, such as 12
  // coefficients with "L", is refused.
  if (n == 4 && target == "L") {
    bytes = matrix_l_pixels(rgb, matrix);
  } else if (n == 4 && target == "RGB") {
    bytes = matrix_rgb_pixels(rgb, matrix);
  } else if (n == 12 && target == "RGB") {
    bytes = matrix12_rgb_pixels(rgb, matrix);
  } else {
    return fail(CoreError::ValueError("Matrix must be 4 or 12 elements, got " + std::to_string(n)));
  }
  const std::size_t pixels = static_cast<std::size_t>(rgb.pixel_count());
  const std::size_t needed = luma ? pixels : pixels * 3;
  // Too few bytes is an error; a surplus is cut, since adopt_exact accepts just the exact size.
  if (bytes.size() < needed) return fail(CoreError::ValueError("matrix conversion failed"));
  bytes.resize(needed);
  if (luma) return image_from_buffer(adopt_exact<raster::L8Buffer>(rgb.width(), rgb.height(), std::move(bytes)), {});
  return image_from_buffer(adopt_exact<raster::Rgb8Buffer>(rgb.width(), rgb.height(), std::move(bytes)), {});
}

// ---------------------------------------------------------------------------
// Bilevel source: every stored byte other than 0 is white.

Result bilevel_as_luma(const CoreImage& image) {
  auto shared = image::validate_scalar_storage(image);
  if (!shared) return fail(std::move(shared.error()));
  raster::L8Buffer grey = (*shared)->to_luma8();
  // Stored 0 stays 0, and 1 or 255 both become 255. The result carries no name of its own, so it
  // reads as "L" and the renewed convert_image call does not come back here.
  for (auto& v : grey.samples_mut()) v = v != 0 ? 255 : 0;
  return image_from_buffer(std::move(grey), {});
}

// ---------------------------------------------------------------------------
// LAB

Result convert_to_lab(const CoreImage& image, const std::string& source) {
  // 16-bit grey is first reduced to "L" and then taken to RGB; other sources go to RGB directly.
  // The LAB step is then appended to that RGB image, so an error in reaching RGB is returned
  // before it.
  Result rgb = is_i16_mode(source)
                   ? then(convert_image(image, "L", std::nullopt, std::nullopt), [](const CoreImage& l) {
                       return convert_image(l, "RGB", std::nullopt, std::nullopt);
                     })
                   : convert_image(image, "RGB", std::nullopt, std::nullopt);
  if (!rgb) return rgb;
  CoreImage result = rgb->apply_op(ImageOp(ImageOp::ConvertLab{shared_bytes_from_vec(lab_identity_profile())}));
  name_pipeline(result, std::string("LAB"));
  return result;
}

// ---------------------------------------------------------------------------
// Premultiplied alpha

Result from_premultiplied(const CoreImage& image, const std::string& source, std::string_view target,
                          std::optional<std::string_view> dither) {
  auto shared = pixels_of(image);
  if (!shared) return fail(std::move(shared.error()));
  // The alpha multiplication is undone first, because the routes that follow work on straight
  // colour.
  DynamicImage straight = raster::unpremultiply_alpha(**shared);
  if ((source == "RGBa" && target == "RGBA") || (source == "La" && target == "LA")) {
    return image_from_buffer(std::move(straight), {});
  }
  // "La" does not get this far, as convert_image lets it through to this function for "LA" alone.
  // For "RGBa" the alpha is dropped here and the conversion starts again from plain RGB, so the
  // target does not see the source's transparency.
  const CoreImage rgb = image_from_buffer(straight.to_rgb8(), {});
  return convert_image(rgb, target, std::nullopt, dither);
}

Result to_premultiplied(const CoreImage& image, const std::string& source, std::string_view target,
                        std::optional<std::string_view> dither) {
  // The straight form with the same bands is multiplied by its own alpha. Other sources that are
  // not refused go through RGB below and lose their alpha.
  if ((source == "LA" && target == "La") || (source == "RGBA" && target == "RGBa")) {
    auto shared = pixels_of(image);
    if (!shared) return fail(std::move(shared.error()));
    return image_from_buffer(raster::premultiply_alpha(**shared), std::string(target));
  }
  if (one_of(source, {"L", "F", "I"}) || (source == "LA" && target == "RGBa") || is_i16_mode(source)) {
    return fail(CoreError::ValueError("conversion from L to " + std::string(target) + " not supported"));
  }
  if (source == "P") return fail(CoreError::ValueError("conversion not supported"));
  Result rgb = convert_image(image, "RGB", std::nullopt, dither);
  if (!rgb) return rgb;
  auto shared = pixels_of(*rgb);
  if (!shared) return fail(std::move(shared.error()));
  // RGB has no alpha, so the pixels count as opaque, and multiplying by full alpha would change
  // nothing; the colours are used as they are.
  if (target == "RGBa") return image_from_buffer((*shared)->to_rgba8(), std::string(target));
  auto la = grayscale_opaque_la8(**shared);
  if (!la) return fail(std::move(la.error()));
  return image_from_buffer(std::move(*la), std::string(target));
}

// ---------------------------------------------------------------------------
// "RGBX": colour with a padding byte; palette images keep their transparency
// in it.

Result convert_to_rgbx(const CoreImage& image, const std::string& source, std::optional<std::string_view> dither) {
  // "LA" and "PA" go through "RGBA" so that their alpha lands in the padding byte; other sources
  // go through "RGB".
  const bool with_alpha = source == "LA" || source == "PA";
  Result base = convert_image(image, with_alpha ? "RGBA" : "RGB", std::nullopt, dither);
  if (!base) return base;
  auto shared = pixels_of(*base);
  if (!shared) return fail(std::move(shared.error()));
  raster::Rgba8Buffer rgba = (*shared)->to_rgba8();
  // The RGB conversion has already replaced the indices by colours, so they are read again from
  // the source image to look up the alpha of a pixel.
  if (source == "P") {
    if (const auto table = image.palette_alpha()) {
      auto indices = pixels_of(image);
      if (!indices) return fail(std::move(indices.error()));
      const auto index_bytes = (*indices)->as_bytes();
      auto out = rgba.samples_mut();
      const std::size_t n = std::min(out.size() / 4, index_bytes.size());
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t index = index_bytes[i];
        // An index past the end of the table counts as opaque: with a 3-entry table, index 2 takes
        // its entry and index 7 gets 255.
        out[i * 4 + 3] = index < table->size() ? (*table)[index] : 255;
      }
    }
  }
  return image_from_buffer(std::move(rgba), std::string("RGBX"));
}

// ---------------------------------------------------------------------------
// "PA" to "P": the index band keeps the palette and everything the record
// says about its source.

Result pa_to_p(const CoreImage& image) {
  auto shared = pixels_of(image);
  if (!shared) return fail(std::move(shared.error()));
  CoreImage::Native native;
  native.mode = "P";
  native.palette = image_palette_bytes(image);
  native.palette_alpha = image.palette_alpha();
  native.exif = image.exif_nonempty();
  native.info = image.info();
  // The grey of the two-band storage is the index band, so this drops the per-pixel alpha. The
  // layout set below has to describe this one-byte storage.
  native.pixels = std::make_shared<const DynamicImage>((*shared)->to_luma8());
  native.format = source_format(image);
  native.layout = image::PixelLayout::L8;
  return CoreImage(std::move(native));
}

// ---------------------------------------------------------------------------
// 16-bit grey

// "I;16" family to "I" or "F": one 32-bit word per sample, value kept.
Result luma16_to_scalar(const CoreImage& image, std::string_view target) {
  auto shared = pixels_of(image);
  if (!shared) return fail(std::move(shared.error()));
  const auto* l16 = (*shared)->get_if<raster::L16Buffer>();
  if (l16 == nullptr) return fail(CoreError::InternalError("invalid unsigned-16 storage"));
  raster::Rgba8Buffer out = new_rgba8_buffer(l16->width(), l16->height());
  const auto samples = l16->samples();
  auto bytes = out.samples_mut();
  const std::size_t n = std::min(samples.size(), bytes.size() / 4);
  const bool as_float = target == "F";
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint16_t s = samples[i];
    // Sample 1 is stored as the bytes 01 00 00 00 for "I" and 00 00 80 3F, the bits of 1.0f, for
    // "F". A float holds any 16-bit value exactly.
    const std::uint32_t word = as_float ? std::bit_cast<std::uint32_t>(static_cast<float>(s)) : std::uint32_t{s};
    support::store_le32(bytes.data() + i * 4, word);
  }
  // The name is needed because the 4-byte storage by itself would not say "I" or "F".
  return image_from_buffer(std::move(out), std::string(target));
}

Result to_luma16(const CoreImage& image, const std::string& source, std::string_view target) {
  // "I" samples are read directly, which keeps values up to 65535: 40000 stays 40000, where a pass
  // through 8-bit grey would clamp it to 255.
  if (source == "I" && target != "I;16N") {
    auto owned = image.to_owned_pixels();
    if (!owned) return fail(std::move(owned.error()));
    raster::Samples<std::uint16_t> samples = int_to_u16_samples(owned->as_bytes(), 4);
    const std::size_t needed = pixel_count(*owned);
    if (samples.size() < needed) return fail(CoreError::InternalError("I;16 conversion buffer shape mismatch"));
    samples.resize(needed);
    return image_from_buffer(adopt_exact<raster::L16Buffer>(owned->width(), owned->height(), std::move(samples)),
                             std::string(target));
  }
  if (source == "P") return fail(CoreError::ValueError("conversion not supported"));
  // Every other source passes through 8-bit grey; "YCbCr" through RGB first.
  Result grey = source == "YCbCr" ? then(convert_image(image, "RGB", std::nullopt, std::nullopt),
                                        [](const CoreImage& rgb) {
                                          return convert_image(rgb, "L", std::nullopt, std::nullopt);
                                        })
                                  : convert_image(image, "L", std::nullopt, std::nullopt);
  if (!grey) return grey;
  auto owned = grey->to_owned_pixels();
  if (!owned) return fail(std::move(owned.error()));
  const raster::L8Buffer l8 = owned->to_luma8();
  // The grey values are not stretched to the 16-bit range, so these results stay within 0..255.
  return image_from_buffer(luma8_to_luma16(l8.width(), l8.height(), l8), std::string(target));
}

// ---------------------------------------------------------------------------
// General route helpers

// The stored bytes of an expansion mode as plain colour: RGB8, or RGBA8 for
// "PA" (index colour with the pixel's own alpha).
DynamicImage expand_storage(std::string_view storage, const DynamicImage& pixels,
                            const std::optional<image::Bytes>& palette) {
  if (storage == "PA") {
    const std::span<const std::uint8_t> table = palette ? std::span<const std::uint8_t>(*palette)
                                                        : std::span<const std::uint8_t>();
    return image::apply_palette(pixels.to_luma_alpha8(), table);
  }
  if (auto rgb = expand_to_rgb8(storage, pixels, palette)) return std::move(*rgb);
  return pixels.to_rgb8();
}

// The span points into the argument, so the optional has to outlive it.
std::span<const std::uint8_t> bytes_or_empty(const std::optional<image::Bytes>& bytes) {
  return bytes ? std::span<const std::uint8_t>(*bytes) : std::span<const std::uint8_t>();
}

// Scalar storages ("F", "I"): to "RGB" and between each other at once, to
// anything else through 8-bit grey.
Result from_scalar(const CoreImage& image, const std::string& storage, std::string_view target,
                   std::optional<std::string_view> dither) {
  auto owned = image.to_owned_pixels();
  if (!owned) return fail(std::move(owned.error()));
  const bool is_float = storage == "F";
  // These four pairs skip the 8-bit grey step, so conversions between "F" and "I" keep values
  // outside 0..255.
  if (is_float && target == "RGB") return image_from_buffer(float_to_rgb(*owned), mode_override_for(target));
  if (is_float && target == "I") return image_from_buffer(float_to_int(*owned), mode_override_for(target));
  if (!is_float && target == "F") return image_from_buffer(int_to_float(*owned), mode_override_for(target));
  if (!is_float && target == "RGB") return image_from_buffer(int_to_rgb(*owned), mode_override_for(target));
  // Values are clamped to 0..255 here, so 300.7 becomes 255 before the conversion restarts from
  // "L". For the target "L" that second call is a plain copy.
  const CoreImage grey = image_from_buffer(is_float ? float_to_l(*owned) : int_to_l(*owned), {});
  return convert_image(grey, target, std::nullopt, dither);
}

// An expansion mode to one of the plain targets, at once.
Result expand_to_plain(const CoreImage& image, const std::string& storage, std::string_view target) {
  const std::optional<image::Bytes> palette = image_palette_bytes(image);
  auto shared = image::validate_scalar_storage(image);
  if (!shared) return fail(std::move(shared.error()));
  const DynamicImage& pixels = **shared;

  // Indices and alpha already sit side by side here, so the palette is applied in one step. Any
  // other storage of "PA" goes through the expansion below.
  if (storage == "PA" && target == "RGBA") {
    if (const auto* la = pixels.get_if<raster::La8Buffer>()) {
      return image_from_buffer(image::apply_palette(*la, bytes_or_empty(palette)), {});
    }
  }
  // working holds RGB, or RGBA for "PA", while pixels still holds the stored samples; the branches
  // below need both.
  DynamicImage working = expand_storage(storage, pixels, palette);
  const std::uint32_t width = working.width();
  const std::uint32_t height = working.height();

  if (target == "CMYK") return image_from_buffer(rgb_to_cmyk(working.to_rgb8()), mode_override_for(target));

  if (target == "L") {
    // Y is the luminance, so it is copied from the stored first band instead of being computed
    // again from the expanded RGB.
    if (storage == "YCbCr") return image_from_buffer(first_band_to_l8(pixels), {});
    auto grey = kvx_grayscale(working, true);
    if (!grey) return fail(std::move(grey.error()));
    return image_from_buffer(std::move(*grey), {});
  }

  if (target == "LA") {
    if (storage == "YCbCr") {
      const raster::L8Buffer y = first_band_to_l8(pixels);
      raster::La8Buffer out = new_luma_alpha8_buffer(y.width(), y.height());
      auto dst = out.samples_mut();
      const auto src = y.samples();
      for (std::size_t i = 0; i < src.size() && i * 2 + 1 < dst.size(); ++i) {
        dst[i * 2] = src[i];
        dst[i * 2 + 1] = 255;
      }
      return image_from_buffer(std::move(out), {});
    }
    // Grey comes from the palette colours and alpha from the fourth byte of the same expanded
    // pixel, so the pixel's own transparency is kept.
    if (storage == "PA") {
      auto grey = kvx_grayscale(working, true);
      if (!grey) return fail(std::move(grey.error()));
      const raster::Rgba8Buffer rgba = working.to_rgba8();
      raster::La8Buffer out = new_luma_alpha8_buffer(width, height);
      auto dst = out.samples_mut();
      const auto g = grey->samples();
      const auto a = rgba.samples();
      for (std::size_t i = 0; i * 2 + 1 < dst.size() && i < g.size() && i * 4 + 3 < a.size(); ++i) {
        dst[i * 2] = g[i];
        dst[i * 2 + 1] = a[i * 4 + 3];
      }
      return image_from_buffer(std::move(out), {});
    }
    auto la = grayscale_opaque_la8(working);
    if (!la) return fail(std::move(la.error()));
    // The pixels are opaque up to this point. If the palette has an alpha table, the alpha bytes
    // are overwritten, using the stored indices because working no longer has them.
    if (storage == "P") {
      if (const auto table = palette_alpha_table(image)) {
        const raster::L8Buffer indices = pixels.to_luma8();
        auto dst = la->samples_mut();
        const auto idx = indices.samples();
        for (std::size_t i = 0; i < idx.size() && i * 2 + 1 < dst.size(); ++i) {
          dst[i * 2 + 1] = idx[i] < table->size() ? (*table)[idx[i]] : 255;
        }
      }
    }
    return image_from_buffer(std::move(*la), {});
  }

  if (target == "RGB") return image_from_buffer(into_rgb8(std::move(working)), {});

  // "RGBA"
  if (storage == "P") {
    // With transparency, colour and alpha are looked up together from the index. An absent or
    // empty table falls through to the expanded pixels.
    const auto table = image.palette_alpha();
    if (table && !table->empty()) {
      return image_from_buffer(image::expand_palette_indices(pixels.to_luma8(), bytes_or_empty(palette), *table), {});
    }
  }
  return image_from_buffer(into_rgba8(std::move(working)), {});
}

// ---------------------------------------------------------------------------
// "P" target: grey ramp, fixed palette, or the octree quantizer for RGBA.

Result to_palette(const CoreImage& image, const std::string& source, bool dither) {
  // The quantizer is called without the dither flag, so the option has no effect for "RGBA"
  // sources.
  if (source == "RGBA") return quantize_image(image, 256, 0, 2);
  auto owned = image.to_owned_pixels();
  if (!owned) return fail(std::move(owned.error()));
  const std::uint32_t width = owned->width();
  const std::uint32_t height = owned->height();

  raster::Samples<std::uint8_t> indices;
  image::Bytes palette;
  // For grey sources the pixel value itself serves as the index into a grey ramp, so 200 stays
  // 200; dithering is not needed, and the alpha of "LA" is dropped.
  if (one_of(source, {"LA", "1", "L"})) {
    indices = std::move(owned->to_luma8()).into_samples();
    palette = grey_ramp_palette(0, 255);
  } else {
    const raster::Rgb8Buffer rgb = owned->to_rgb8();
    auto mapped = quantize::rgb_to_fixed_palette(rgb.samples(), width, height, dither);
    if (!mapped) return fail(std::move(mapped.error()));
    indices = std::move(mapped->first);
    palette = std::move(mapped->second);
  }

  raster::L8Buffer buffer = new_luma8_buffer(width, height);
  auto dst = buffer.samples_mut();
  std::copy_n(indices.begin(), std::min(indices.size(), dst.size()), dst.begin());

  // The result has two layers: a native "P" record with the indices and the source's metadata, and
  // a pipeline above it that carries the new palette. The cache and planning cells are made anew,
  // so they are not shared with the source image.
  CoreImage::Native parent;
  parent.mode = "P";
  parent.exif = image.exif_nonempty();
  parent.info = image.info();
  parent.pixels = std::make_shared<const DynamicImage>(std::move(buffer));
  parent.format = source_format(image);
  parent.layout = image::PixelLayout::L8;

  CoreImage::Pipeline p;
  p.mode = "P";
  p.palette = std::move(palette);
  p.parent = std::make_shared<const CoreImage>(std::move(parent));
  p.ops = new_pipeline_op_cell();
  p.cache = compute::new_materialized_cache();
  p.planned_size = std::make_shared<image::PlannedSizeCell>();
  p.planned_mode = std::make_shared<image::PlannedModeCell>();
  return CoreImage(std::move(p));
}

// "CMYK" to "I" or "F": the grey of its RGB form as one 32-bit word per pixel.
Result cmyk_to_scalar(const CoreImage& image, std::string_view target) {
  auto owned = image.to_owned_pixels();
  if (!owned) return fail(std::move(owned.error()));
  const raster::Rgb8Buffer rgb = cmyk_to_rgb(*owned).to_rgb8();
  raster::Rgba8Buffer out = new_rgba8_buffer(rgb.width(), rgb.height());
  const auto src = rgb.samples();
  auto dst = out.samples_mut();
  const bool as_float = target == "F";
  for (std::size_t i = 0; i * 3 + 2 < src.size() && i * 4 + 3 < dst.size(); ++i) {
    const std::uint32_t r = src[i * 3];
    const std::uint32_t g = src[i * 3 + 1];
    const std::uint32_t b = src[i * 3 + 2];
    std::uint32_t word;
    if (as_float) {
      // The weighted sum is at most 255000, which a float holds exactly, so rounding happens in
      // the division alone. Pure red gives 76245 / 1000, about 76.245.
      const float v = static_cast<float>(299 * r + 587 * g + 114 * b) / 1000.0f;
      word = std::bit_cast<std::uint32_t>(v);
    } else {
      // The weights are 16-bit fixed point and add up to 65536; adding 32768 rounds to nearest.
      // Pure red gives (4996725 + 32768) >> 16 = 76, and white gives exactly 255.
      word = (19595 * r + 38470 * g + 7471 * b + 32768) >> 16;
    }
    support::store_le32(dst.data() + i * 4, word);
  }
  return image_from_buffer(std::move(out), std::string(target));
}

// The end of the general route: the conversions that read the dither option,
// and the per-pixel conversions left to the back ends.
Result general_tail(const CoreImage& image, const std::string& source, const std::string& storage,
                    std::string_view target, std::optional<std::string_view> dither) {
  // Parsed before the target is looked at, so an invalid dither option is an error here even for
  // targets that do not use it.
  const auto dither_on = parse_dither(dither);
  if (!dither_on) return fail(std::move(dither_on.error()));
  if (target == "P") return to_palette(image, source, *dither_on);
  if (target == "1") return convert_to_bilevel(image, storage, *dither_on);
  if (storage == "CMYK" && (target == "I" || target == "F")) return cmyk_to_scalar(image, target);

  const auto code = image::parse_image_mode(target);
  if (!code) return fail(std::move(code.error()));
  CoreImage result = source == "RGB" && target == "L" ? image.apply_op(ImageOp(ImageOp::Grayscale{}))
                                                      : append_convert(image, *code);
  name_pipeline(result, mode_override_for(target));
  return result;
}

Result general_route(const CoreImage& image, const std::string& source, std::string_view target,
                     std::optional<std::string_view> dither) {
  // source is the mode name of the record, storage the mode its bytes are read as; below, the
  // routes that decode pixels go by storage.
  const std::string storage = storage_mode(image, source);

  if (storage == "I" && target == "L") {
    auto shared = image::validate_scalar_storage(image);
    if (!shared) return fail(std::move(shared.error()));
    return image_from_buffer(int_to_l(**shared), {});
  }
  if ((storage == "F" || storage == "I") && target != "PA") return from_scalar(image, storage, target, dither);
  if (target == "PA") {
    const auto dither_on = parse_dither(dither);
    if (!dither_on) return fail(std::move(dither_on.error()));
    return convert_to_pa(image, storage, *dither_on ? 1 : 0);
  }

  const bool expansion = needs_rgb_expansion(storage);
  // For these targets an expansion mode is first turned into plain colour, and the conversion
  // starts again from there. "CMYK" to "F" or "I" is excepted because cmyk_to_scalar computes it
  // directly in general_tail.
  if (expansion && one_of(target, {"F", "I", "P", "HSV", "YCbCr"}) && target != storage &&
      !(storage == "CMYK" && (target == "F" || target == "I"))) {
    const std::optional<image::Bytes> palette = image_palette_bytes(image);
    auto owned = image.to_owned_pixels();
    if (!owned) return fail(std::move(owned.error()));
    const CoreImage plain = image_from_buffer(expand_storage(storage, *owned, palette), {});
    return convert_image(plain, target, std::nullopt, dither);
  }

  if (target == "CMYK" && is_i16_mode(storage)) {
    auto owned = image.to_owned_pixels();
    if (!owned) return fail(std::move(owned.error()));
    const raster::L8Buffer grey = owned->to_luma8();
    raster::Rgba8Buffer out = new_rgba8_buffer(grey.width(), grey.height());
    const auto src = grey.samples();
    auto dst = out.samples_mut();
    for (std::size_t i = 0; i < src.size() && i * 4 + 3 < dst.size(); ++i) {
      // The grey goes into K alone, inverted: grey 200 gives K = 55, and without ink
      // cmyk_ink_to_rgb turns that back into 200.
      dst[i * 4 + 3] = static_cast<std::uint8_t>(255 - src[i]);
    }
    return image_from_buffer(std::move(out), std::string("CMYK"));
  }

  // These targets are computed at once from the expanded pixels. "PA" to "RGB" is left to
  // general_tail, which appends it as an operation.
  if (expansion && one_of(target, {"L", "LA", "RGB", "RGBA", "CMYK", "1"}) &&
      !(storage == "PA" && target == "RGB")) {
    if (target == "1") {
      // The bilevel conversion reads the pixels itself; only their errors
      // come before those of the dither option.
      auto shared = image::validate_scalar_storage(image);
      if (!shared) return fail(std::move(shared.error()));
    } else {
      return expand_to_plain(image, storage, target);
    }
  }

  return general_tail(image, source, storage, target, dither);
}

}  // namespace

CoreResult<CoreImage> convert_image(const CoreImage& image, std::string_view target,
                                    std::optional<std::vector<double>> matrix,
                                    std::optional<std::string_view> dither) {
  auto mode = image_mode_name(image);
  if (!mode) return fail(std::move(mode.error()));
  const std::string source = std::move(*mode);

  // Stands before the target test, so even an unknown target is reported this way for "La". With a
  // matrix the refusal is skipped and the matrix branch decides.
  if (source == "La" && target != "La" && target != "LA" && !matrix) {
    return fail(CoreError::ValueError("conversion from La to L not supported"));
  }
  if (!is_accepted_target(target)) return fail(CoreError::ValueError("image has wrong mode"));

  // Grey must come first: any non-zero byte counts as white in bilevel storage, while a matrix or
  // a later route needs real 0 and 255 values. The matrix travels along with the renewed call.
  if (source == "1" && target != "1") {
    Result grey = bilevel_as_luma(image);
    if (!grey) return grey;
    return convert_image(*grey, target, std::move(matrix), dither);
  }

  // Tested before the equal-mode copy, so "RGB" to "RGB" with a matrix still applies it. The
  // dither option is not read on this path.
  if (matrix) {
    const std::vector<double> coefficients = std::move(*matrix);
    matrix.reset();
    return convert_with_matrix(image, target, coefficients);
  }

  // Appended as an operation here, before general_route could decode the pixels at once.
  if (source == "CMYK" && target == "RGB") return append_convert(image, ImageMode::RGB);
  if (target == source) return same_mode_copy(image);
  if (target == "LAB") return convert_to_lab(image, source);

  // "RGBa" to "P" or "PA" is passed on to the later routes. The equal-mode test above has already
  // taken "La" to "La".
  if (source == "La" || (source == "RGBa" && target != "P" && target != "PA")) {
    return from_premultiplied(image, source, target, dither);
  }
  if (target == "La" || target == "RGBa") return to_premultiplied(image, source, target, dither);
  if (target == "RGBX") return convert_to_rgbx(image, source, dither);
  if (source == "PA" && target == "P") return pa_to_p(image);

  // "I" and "F" can hold 16-bit samples exactly, so they are filled directly; "I;16N" sources and
  // the other listed targets pass through "L". Remaining targets fall through, among them another
  // 16-bit mode, which goes to to_luma16.
  if (is_i16_mode(source)) {
    if ((target == "F" || target == "I") && source != "I;16N") return luma16_to_scalar(image, target);
    if (one_of(target, {"P", "PA", "HSV", "YCbCr", "F", "I"})) {
      return then(convert_image(image, "L", std::nullopt, std::nullopt), [&](const CoreImage& grey) {
        return convert_image(grey, target, std::nullopt, dither);
      });
    }
  }
  if (is_i16_mode(target)) return to_luma16(image, source, target);

  return general_route(image, source, target, dither);
}

}  // namespace mavrel::ops::convert
