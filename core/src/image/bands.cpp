/*
 * Reads single bands or all samples out of an image, replaces its alpha, and merges band images
 * into one. Requests are checked against mode names, sizes and channel counts first; extraction,
 * alpha changes and merging then go to the image as an ImageOp, while getband copies bytes itself.
 * Mode names and storage layouts are separate things here: LAB, for example, rides on RGB storage,
 * so several steps translate between the two. Failures come back in the CoreResult, and the
 * functions that copy or compute pixels turn bad_alloc into a MemoryError.
 */
#include "image/bands.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "image/load.hpp"
#include "image/modes/mode_family.hpp"
#include "image/op_mode.hpp"
#include "raster/band_rows.hpp"
#include "support/invariant.hpp"

namespace mavrel::image {

namespace {

std::vector<std::string> bands_of(std::string_view mode) {
  const auto names = mode_band_names(mode);
  return std::vector<std::string>(names.begin(), names.end());
}

// Multiplies in 64 bits, since 70000 × 70000 = 4,900,000,000 does not fit in 32.
std::size_t pixel_count_of(const raster::DynamicImage& px) {
  return static_cast<std::size_t>(std::uint64_t{px.width()} * px.height());
}

// Each form of image records its mode differently, so each is asked in turn. An Indexed image is P
// by its form alone; an Encoded one without info counts as not P. The final std::get throws unless
// the form is Pipeline, so a new form needs its own test before it.
bool is_p_mode(const CoreImage& image) {
  if (image.get_if<CoreImage::Indexed>()) return true;
  if (const auto* en = image.get_if<CoreImage::Encoded>()) return en->info && en->info->layout == PixelLayout::P8;
  if (const auto* n = image.get_if<CoreImage::Native>()) return n->mode && *n->mode == "P";
  const auto& p = std::get<CoreImage::Pipeline>(image.form());
  return p.mode && *p.mode == "P";
}

// The mode code of an image that takes an alpha band: ValueError
// "conversion from {} to {} not supported" for a mode that would need a
// conversion first, "unsupported putalpha mode: {}" for one without a code.
CoreResult<PixelMode> alpha_mode_code(const CoreImage& image) {
  auto mode = image_mode_name(image);
  if (!mode) return std::unexpected(std::move(mode.error()));
  if (const auto target = alpha_conversion_target(*mode)) {
    return std::unexpected(
        CoreError::ValueError("conversion from " + *mode + " to " + std::string(*target) + " not supported"));
  }
  const PixelMode code = mode_code_of(*mode);
  if (code == PixelMode::NoCode) return std::unexpected(CoreError::ValueError("unsupported putalpha mode: " + *mode));
  return code;
}

// Byte `index` of every `channels`-byte pixel of `samples`.
Bytes collect_band(std::span<const std::uint8_t> samples, std::size_t channels, std::size_t index) {
  // The division drops a trailing partial pixel, so the output has one byte per whole pixel.
  Bytes out(samples.size() / channels);
  // With one channel the samples already are the band, and index is not consulted.
  if (channels == 1) {
    std::copy_n(samples.begin(), out.size(), out.begin());
  } else {
    raster::extract_row()(samples.data(), channels, index, out.data(), out.size());
  }
  return out;
}

}  // namespace

CoreResult<std::vector<std::string>> getbands(const CoreImage& image) {
  auto mode = image_mode_name(image);
  if (!mode) return std::unexpected(std::move(mode.error()));
  return bands_of(*mode);
}

// Checks run from mode to pixels to band, so an image in a 32-bit mode is refused before its
// pixels are asked for. The band is compared with the channels of the pixel storage, not with the
// mode's band names.
CoreResult<CoreImage> extract_band(const CoreImage& image, std::uint32_t band) {
  auto mode = image_mode_name(image);
  if (!mode) return std::unexpected(std::move(mode.error()));
  if (is_32bit_mode(*mode)) return std::unexpected(CoreError::ValueError("image has wrong mode"));
  auto px = image.pixels();
  if (!px) return std::unexpected(std::move(px.error()));
  if (band >= (*px)->channels()) return std::unexpected(CoreError::ValueError("band index out of range"));
  try {
    if (is_p_mode(image)) {
      // A P image is returned as a whole copy, keeping its form instead of passing through
      // ExtractBand. Only the format is cleared.
      CoreImage copy = image.clone();
      std::visit([](auto& f) { f.format = std::nullopt; }, copy.form());
      return copy;
    }
    // The range check above has already bounded band by the channel count before it is narrowed to
    // eight bits.
    return image.apply_op(compute::ImageOp(compute::ImageOp::ExtractBand{static_cast<std::uint8_t>(band)}));
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

// Sets the alpha of image from a second image of mode L or 1 and equal size. The alpha image is
// checked before the target's mode, which decides which error is seen when both are unsuitable.
CoreResult<void> putalpha(CoreImage& image, const CoreImage& alpha) {
  try {
    auto alpha_px = validate_scalar_storage(alpha);
    if (!alpha_px) return std::unexpected(std::move(alpha_px.error()));
    // A private copy, so that its buffer can be moved out below without disturbing the caller's
    // alpha image.
    raster::DynamicImage samples = (*alpha_px)->clone();

    auto alpha_mode = image_mode_name(alpha);
    if (!alpha_mode) return std::unexpected(std::move(alpha_mode.error()));
    if (*alpha_mode != "L" && *alpha_mode != "1") {
      return std::unexpected(CoreError::ValueError("illegal image mode"));
    }

    auto size = image.size();
    if (!size) return std::unexpected(std::move(size.error()));
    if (size->width != samples.width() || size->height != samples.height()) {
      return std::unexpected(CoreError::ValueError("images do not match"));
    }

    // An 8-bit grey buffer is moved as it is; other storage is converted to grey first.
    raster::L8Buffer grey = samples.get_if<raster::L8Buffer>() ? std::move(*samples.get_if<raster::L8Buffer>())
                                                                : samples.to_luma8();

    auto code = alpha_mode_code(image);
    if (!code) return std::unexpected(std::move(code.error()));

    compute::ImageOp::PutAlphaData op;
    op.source_mode = *code;
    // The op shares ownership of the band, so the samples live as long as any copy of the op holds
    // them.
    op.alpha_band = std::make_shared<const raster::DynamicImage>(std::move(grey));
    CoreImage result = image.apply_op(compute::ImageOp(std::move(op)));
    // Assigned last, once the result exists, so the error returns above leave image with its old
    // contents.
    image = std::move(result);
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

}  // namespace mavrel::image

namespace mavrel::image {

// Gives every pixel the same alpha. It applies the same mode rules as putalpha but has no second
// image to check.
CoreResult<void> putalpha_value(CoreImage& image, std::uint8_t alpha) {
  try {
    auto code = alpha_mode_code(image);
    if (!code) return std::unexpected(std::move(code.error()));
    image = image.apply_op(compute::ImageOp(compute::ImageOp::PutAlpha{alpha, *code}));
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

// A mode with no known band names counts as 4 bands, matching the RGBA form that getband falls
// back to.
std::size_t mode_band_count_str(std::string_view mode) {
  const auto names = mode_band_names(mode);
  return names.empty() ? 4 : names.size();
}

// Returns a single image, not a list: a clone with its pixels loaded. Loading happens in the
// clone, so a failure does not reach the caller's image.
CoreResult<CoreImage> split_bands(const CoreImage& image) {
  try {
    CoreImage copy = image.clone();
    auto done = load_in_place(copy);
    if (!done) return std::unexpected(std::move(done.error()));
    return copy;
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

// With a band, returns one byte per pixel; without one, the interleaved samples of all channels,
// reduced to 8 bits where the storage is wider.
CoreResult<Bytes> getband(const CoreImage& image, std::optional<std::int32_t> band) {
  try {
    auto pixels = image.pixels();
    if (!pixels) return std::unexpected(std::move(pixels.error()));
    const raster::DynamicImage& px = **pixels;
    const std::string mode = image.storage_mode_name(px.tag());
    const bool lab = mode == "LAB";
    if (band) {
      // The negative test must come first, because the cast would turn -1 into a huge index. The
      // limit is the mode's band count, so a band can pass here and still exceed the storage's
      // channels.
      if (*band < 0 || static_cast<std::size_t>(*band) >= mode_band_count_str(mode)) {
        return std::unexpected(CoreError::ValueError("band index out of range"));
      }
      const auto b = static_cast<std::size_t>(*band);
      if (lab) {
        Bytes out = collect_band(px.to_rgb8().as_bytes(), 3, b);
        if (b != 0) {
          // The second and third LAB bands are stored with an offset of 128, removed here modulo
          // 256: a stored 128 becomes 0 and 100 becomes 228, the byte pattern of -28.
          for (auto& v : out) v = static_cast<std::uint8_t>(v - 128);
        }
        return out;
      }
      if (raster::sample_width(px.tag()) == 1 && b < px.channels()) {
        // Must hold before first() below, which is undefined for a count beyond the span.
        invariant(px.as_bytes().size() >= pixel_count_of(px) * px.channels(), "Pixel buffer has too few subpixels");
        // Cutting the span to the exact sample count keeps surplus bytes at the end of the buffer
        // out of the band.
        return collect_band(px.as_bytes().first(pixel_count_of(px) * px.channels()), px.channels(), b);
      }
      // Reached for samples wider than one byte and for bands the storage does not hold; both are
      // read from an RGBA8 conversion.
      return collect_band(px.to_rgba8().as_bytes(), 4, b);
    }
    if (lab) {
      raster::Rgb8Buffer rgb = px.to_rgb8();
      Bytes out(rgb.as_bytes().begin(), rgb.as_bytes().end());
      // Steps pixel by pixel and leaves the first channel alone; only the other two carry the
      // offset.
      for (std::size_t i = 0; i < out.size(); i += 3) {
        out[i + 1] = static_cast<std::uint8_t>(out[i + 1] - 128);
        out[i + 2] = static_cast<std::uint8_t>(out[i + 2] - 128);
      }
      return out;
    }
    // Copies the bytes out because the converted buffers passed in below are temporaries that die
    // at the end of the return statement.
    auto bytes_of = [](const auto& buffer) { return Bytes(buffer.as_bytes().begin(), buffer.as_bytes().end()); };
    // 8-bit layouts are copied without conversion. The listed wider ones shrink to the 8-bit
    // layout with the same channels, and the rest become RGBA8.
    switch (px.tag()) {
      case raster::DynamicTag::ImageLuma8:
      case raster::DynamicTag::ImageLumaA8:
      case raster::DynamicTag::ImageRgb8:
      case raster::DynamicTag::ImageRgba8: {
        const std::size_t n = pixel_count_of(px) * px.channels();
        invariant(px.as_bytes().size() >= n, "Pixel buffer has too few subpixels");
        return Bytes(px.as_bytes().begin(), px.as_bytes().begin() + static_cast<std::ptrdiff_t>(n));
      }
      case raster::DynamicTag::ImageLuma16: return bytes_of(px.to_luma8());
      case raster::DynamicTag::ImageLumaA16: return bytes_of(px.to_luma_alpha8());
      case raster::DynamicTag::ImageRgb16:
      case raster::DynamicTag::ImageRgb32F: return bytes_of(px.to_rgb8());
      default: return bytes_of(px.to_rgba8());
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

}  // namespace mavrel::image

namespace mavrel::image {
namespace {

bool is_single_band_merge(std::string_view mode) { return mode_band_names(mode).size() == 1; }

// The mode code a merge into `mode` records; the names without a code of
// their own ride on the storage they share.
CoreResult<ImageMode> merge_target(std::string_view mode) {
  // The exact name is lost in this mapping; merge_bands carries it separately in the op and in the
  // Pipeline mode.
  if (mode == "La" || mode == "PA") return ImageMode::LA;
  if (mode == "LAB") return ImageMode::RGB;
  if (mode == "RGBX" || mode == "RGBa") return ImageMode::RGBA;
  if (is_i16_mode(mode)) return ImageMode::I;
  return parse_image_mode(mode);
}

}  // namespace

// A mode without bands is a KeyError, a wrong count a ValueError: "RGB" with two bands gives the
// latter. Success implies at least one band, which merge_bands relies on when it calls front().
CoreResult<void> merge_band_count(std::string_view mode, std::size_t count) {
  const std::size_t expected = mode_band_names(mode).size();
  if (expected == 0) return std::unexpected(CoreError::KeyError(std::string(mode)));
  if (count != expected) return std::unexpected(CoreError::ValueError("wrong number of bands"));
  return {};
}

// Validates in a fixed order, count, then band modes, then sizes, then target code, and builds the
// result only when all pass.
CoreResult<CoreImage> merge_bands(std::string_view mode, const std::vector<CoreImage>& bands) {
  try {
    if (auto ok = merge_band_count(mode, bands.size()); !ok) return std::unexpected(std::move(ok.error()));
    const bool single = is_single_band_merge(mode);
    for (std::size_t i = 0; i < bands.size(); ++i) {
      auto band_mode = image_mode_name(bands[i]);
      if (!band_mode) return std::unexpected(std::move(band_mode.error()));
      bool fits = false;
      if (mode == "L") {
        fits = *band_mode == "L";
      } else if (single) {
        fits = *band_mode == mode;
      } else {
        // Bands of a multi-band mode must be L, except that the first may be P. A single-band mode
        // instead demands a band of that very mode.
        fits = *band_mode == "L" || (i == 0 && *band_mode == "P");
      }
      if (!fits) return std::unexpected(CoreError::ValueError(single ? "images do not match" : "mode mismatch"));
    }
    auto first = bands.front().size();
    if (!first) return std::unexpected(std::move(first.error()));
    // Every size is compared with the first band's, so one pass proves them all equal.
    for (std::size_t i = 1; i < bands.size(); ++i) {
      auto size = bands[i].size();
      if (!size) return std::unexpected(std::move(size.error()));
      if (size->width != first->width || size->height != first->height) {
        return std::unexpected(CoreError::ValueError("size mismatch"));
      }
    }
    auto target = merge_target(mode);
    if (!target) return std::unexpected(std::move(target.error()));
    // The op gets its own list of the images, independent of the caller's vector. It includes the
    // first band, on which the op is also invoked.
    auto list = std::make_shared<const std::vector<CoreImage>>(bands);
    CoreImage merged =
        bands.front().apply_op(compute::ImageOp(compute::ImageOp::Merge{*target, std::move(list), std::string(mode)}));
    // The code recorded for LAB is RGB, so a Pipeline result has the requested name written back
    // over it.
    if (auto* p = merged.get_if<CoreImage::Pipeline>()) p->mode = std::string(mode);
    return merged;
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

}  // namespace mavrel::image
