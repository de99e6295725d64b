/*
 * Turns file bytes into an Encoded image without decoding them, and turns an image back into the
 * raster an encoder takes. Opening detects the format, measures, inspects the header and then
 * applies the format filter; the image keeps the shared bytes for later decoding. Saving splits on
 * is_p_mode: palette images go out as indices with a padded palette, others lend their stored
 * samples. planned_save_layout predicts the layout of that raster from the record alone, so a
 * change to the save helpers has to be matched there.
 */
#include "image/open.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

#include "codecs/inspect.hpp"
#include "codecs/measure.hpp"
#include "compute/materialized.hpp"
#include "support/invariant.hpp"

namespace mavrel::image {

namespace {

using codecs::CodecColorType;
using codecs::ImageFormat;
using raster::DynamicTag;

constexpr std::size_t SAVED_PALETTE_BYTES = 768;  // 256 RGB entries

CoreError unidentified() { return CoreError::UnidentifiedImageError("memory"); }

// Folds A to Z only, whatever the locale; other bytes, those of UTF-8 sequences included, pass
// through unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Each form shows palette mode in its own way: Indexed by its type, Encoded by a P8 header, Native
// and Pipeline by the mode name they carry. No pixels are computed. The final std::get throws if
// the form is not a Pipeline, so a new form needs a test before it.
bool is_p_mode(const CoreImage& image) {
  if (image.get_if<CoreImage::Indexed>()) return true;
  if (const auto* en = image.get_if<CoreImage::Encoded>()) return en->info && en->info->layout == PixelLayout::P8;
  if (const auto* n = image.get_if<CoreImage::Native>()) return n->mode && *n->mode == "P";
  const auto& p = std::get<CoreImage::Pipeline>(image.form());
  return p.mode && *p.mode == "P";
}

CoreResult<codecs::IndexedPalette> saved_palette(Bytes rgb, Bytes alpha) {
  // Only lengthens. A 16-colour palette of 48 bytes grows to 768, which makes entries 16 to 255
  // black; a longer palette reaches create at its full length.
  if (rgb.size() < SAVED_PALETTE_BYTES) rgb.resize(SAVED_PALETTE_BYTES, 0);
  auto palette = codecs::IndexedPalette::create(std::move(rgb), std::move(alpha));
  if (!palette) return std::unexpected(CoreError::ImageError(std::move(palette.error())));
  return std::move(*palette);
}

// The stored colour type of each variant; the layout is always two more.
CodecColorType color_type_of(DynamicTag tag) {
  // There is no default case, so compilers can warn when a new variant lacks one; the throw below
  // is reached only by a value outside the enum.
  switch (tag) {
    case DynamicTag::ImageLuma8: return CodecColorType::L8;
    case DynamicTag::ImageLumaA8: return CodecColorType::La8;
    case DynamicTag::ImageRgb8: return CodecColorType::Rgb8;
    case DynamicTag::ImageRgba8: return CodecColorType::Rgba8;
    case DynamicTag::ImageLuma16: return CodecColorType::L16;
    case DynamicTag::ImageLumaA16: return CodecColorType::La16;
    case DynamicTag::ImageRgb16: return CodecColorType::Rgb16;
    case DynamicTag::ImageRgba16: return CodecColorType::Rgba16;
    case DynamicTag::ImageRgb32F: return CodecColorType::Rgb32F;
    case DynamicTag::ImageRgba32F: return CodecColorType::Rgba32F;
  }
  throw InvariantFailure("pixel storage variant out of range");
}

Bytes grey_bytes(const raster::DynamicImage& pixels) {
  // Pixels already in L8 are the indices and are cloned as they are; other variants are converted
  // to grey first.
  const raster::L8Buffer grey = pixels.get_if<raster::L8Buffer>() ? pixels.get_if<raster::L8Buffer>()->clone()
                                                                   : pixels.to_luma8();
  const auto samples = grey.samples();
  return Bytes(samples.begin(), samples.end());
}

CoreResult<codecs::DecodedImage> prepare_p_mode(const CoreImage& image) {
  codecs::DecodedImage out;
  out.color_type = CodecColorType::L8;
  out.layout = PixelLayout::P8;
  if (const auto* ix = image.get_if<CoreImage::Indexed>()) {
    // An Indexed image with no palette bytes is saved with an all-black palette, whereas the path
    // below treats a missing palette as an error.
    auto palette = saved_palette(image.palette_bytes().value_or(Bytes{}), ix->palette_alpha);
    if (!palette) return std::unexpected(std::move(palette.error()));
    const auto samples = ix->indices.samples();
    out.pixels.assign(samples.begin(), samples.end());
    out.width = ix->indices.width();
    out.height = ix->indices.height();
    out.palette = std::move(*palette);
    return out;
  }
  // The pixels come before the palette check, so a failure to compute them is reported ahead of a
  // missing palette.
  auto px = validate_scalar_storage(image);
  if (!px) return std::unexpected(std::move(px.error()));
  out.pixels = grey_bytes(**px);
  out.width = (*px)->width();
  out.height = (*px)->height();
  auto rgb = image.palette_bytes();
  if (!rgb) return std::unexpected(CoreError::PaletteError("P-mode pipeline has no retained palette"));
  auto palette = saved_palette(std::move(*rgb), image.palette_alpha().value_or(Bytes{}));
  if (!palette) return std::unexpected(std::move(palette.error()));
  out.palette = std::move(*palette);
  return out;
}

CoreResult<codecs::DecodedImage> prepare_direct(const CoreImage& image) {
  auto px = validate_scalar_storage(image);
  if (!px) return std::unexpected(std::move(px.error()));
  const raster::DynamicImage& pixels = **px;
  // The encoder reads the image's own samples: no copy of the raster.
  codecs::DecodedImage out;
  // The view points into the image's own buffer, so pixel_owner must be set with it: it holds the
  // pixels after px goes out of scope. The mode name plays no part, so a "LAB" image leaves as
  // plain Rgb8.
  out.borrowed = pixels.as_bytes();
  out.pixel_owner = *px;
  out.width = pixels.width();
  out.height = pixels.height();
  out.color_type = color_type_of(pixels.tag());
  // Relies on PixelLayout listing these layouts in the order of CodecColorType, two places later.
  // The result must equal layout_of for the same tag, since planned_save_layout uses that table
  // for Native pixels.
  out.layout = static_cast<PixelLayout>(static_cast<std::uint8_t>(out.color_type) + 2);
  return out;
}

}  // namespace

CoreResult<std::optional<std::vector<std::string>>> validate_open_args(const OpenModeArg& mode,
                                                                      OpenFormatsArg formats) {
  if (const auto* text = std::get_if<std::string>(&mode)) {
    // The mode is judged before the formats, so when both are bad the caller sees the mode error.
    if (*text != "r") return std::unexpected(CoreError::ValueError("bad mode '" + *text + "'"));
  } else if (const auto* other = std::get_if<NonTextMode>(&mode)) {
    return std::unexpected(CoreError::ValueError("bad mode " + other->text_form));
  }
  // None means no filter, which differs from an empty list: open_image_from_bytes lets every
  // format through for the first and refuses every file for the second.
  if (std::holds_alternative<std::monostate>(formats)) return std::optional<std::vector<std::string>>{};
  if (auto* names = std::get_if<std::vector<std::string>>(&formats)) {
    return std::optional<std::vector<std::string>>(std::move(*names));
  }
  return std::unexpected(CoreError::TypeError("formats must be a list or tuple"));
}

CoreResult<ImageFormat> format_from_name(std::string_view name) {
  struct Entry {
    std::string_view name;
    ImageFormat format;
  };
  static constexpr Entry NAMES[] = {
      {"jpg", ImageFormat::Jpeg},  {"jpe", ImageFormat::Jpeg}, {"jpeg", ImageFormat::Jpeg},
      {"jfif", ImageFormat::Jpeg}, {"png", ImageFormat::Png},  {"apng", ImageFormat::Png},
      {"gif", ImageFormat::Gif},   {"bmp", ImageFormat::Bmp},  {"webp", ImageFormat::WebP},
      {"tif", ImageFormat::Tiff},  {"tiff", ImageFormat::Tiff}, {"ico", ImageFormat::Ico},
      {"cur", ImageFormat::Ico},   {"avif", ImageFormat::Avif}, {"avifs", ImageFormat::Avif},
  };
  // Matching uses the folded copy, so "JPG" finds Jpeg, while the error below quotes the name as
  // the caller wrote it.
  const std::string folded = ascii_lower(name);
  for (const Entry& e : NAMES) {
    if (e.name == folded) return e.format;
  }
  return std::unexpected(CoreError::UnknownFormat("Unsupported format: " + std::string(name)));
}

std::optional<std::string_view> image_format_name(const CoreImage& image) {
  // The generic lambda compiles only if every form of image has a format member, so a new form
  // must have one as well.
  const std::optional<ImageFormat> format =
      std::visit([](const auto& f) -> std::optional<ImageFormat> { return f.format; }, image.form());
  if (!format) return std::nullopt;
  return codecs::format_upper_name(*format);
}

CoreResult<CoreImage> open_image_from_bytes(Bytes bytes, const std::optional<std::vector<std::string>>& formats) {
  try {
    // Names are resolved before the bytes are looked at, so an unknown name is reported even when
    // the file itself is unreadable.
    std::optional<std::vector<ImageFormat>> allowed;
    if (formats) {
      allowed.emplace();
      allowed->reserve(formats->size());
      for (const std::string& name : *formats) {
        auto format = format_from_name(name);
        if (!format) return std::unexpected(std::move(format.error()));
        allowed->push_back(*format);
      }
    }

    // The one shared copy of the file; the caller's buffer goes with it.
    auto shared = std::make_shared<const Bytes>(std::move(bytes));
    // A view into the shared buffer. Moving the shared pointer into the source later does not move
    // the bytes, so the view stays valid.
    const std::span<const std::uint8_t> data(*shared);

    const auto detected = codecs::detect_format(data);
    if (!detected) return std::unexpected(unidentified());
    // The measurement the open path runs between detection and inspection
    // (no maximum: nothing is limited).
    if (!codecs::measure_metadata_bytes(std::nullopt, data, *detected, codecs::CodecOperation::Inspection)) {
      return std::unexpected(unidentified());
    }
    auto header = codecs::inspect_image(data, *detected);
    if (!header) return std::unexpected(unidentified());

    auto source = std::make_shared<EncodedSource>();
    // Read the format before the next line moves the header away.
    source->format = header->format;
    source->info = std::move(*header);
    source->bytes = std::move(shared);

    CoreImage::Encoded encoded;
    // The image gets its own copy of the header, separate from the one in the shared source.
    encoded.info = source->info->clone();
    const ImageFormat recorded = encoded.info->format;
    // The filter compares the format the header reports, not the detected one, and runs last. A
    // file outside the list therefore gives the same error as a file that cannot be identified.
    if (allowed && std::find(allowed->begin(), allowed->end(), recorded) == allowed->end()) {
      return std::unexpected(unidentified());
    }
    encoded.source = std::move(source);
    encoded.cache = compute::new_materialized_cache();
    encoded.format = recorded;
    return CoreImage(std::move(encoded));
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

CoreResult<codecs::DecodedImage> prepare_save_raster(const CoreImage& image) {
  // The helpers copy pixels and palettes without catching anything, so running out of memory in
  // either path becomes a MemoryError here.
  try {
    return is_p_mode(image) ? prepare_p_mode(image) : prepare_direct(image);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

namespace {
// Whether a record's pixels are stored as its mode name stores them; palette
// records count, their operations giving the palette or its colours.
bool in_own_storage(const CoreImage& image) {
  // planned_save_layout calls this with a root that is not a Pipeline, so the call back into it
  // ends after one level. Rgb32F pixels named "RGB" answer false, because the table stores "RGB"
  // as Rgb8.
  const auto layout = planned_save_layout(image);
  if (!layout) return false;
  const auto mode = image_mode_name(image);
  if (!mode) return false;
  const auto storage = mode_storage(*mode);
  return storage && (storage->indexed || *layout == layout_of(storage->tag));
}
}  // namespace

std::optional<PixelLayout> planned_save_layout(const CoreImage& image) {
  if (is_p_mode(image)) {
    // A P pipeline without a palette is refused before its raster is made.
    if (!image.get_if<CoreImage::Indexed>() && !image.palette_bytes()) return std::nullopt;
    return PixelLayout::P8;
  }
  if (const auto* n = image.get_if<CoreImage::Native>()) {
    if (!n->pixels) return std::nullopt;
    return layout_of(n->pixels->tag());
  }
  if (const auto* en = image.get_if<CoreImage::Encoded>()) {
    if (!en->info) return std::nullopt;
    // The variant a decoder's raster becomes: 1-bit rows unpacked to bytes,
    // CMYK and the 32-bit scalars on four bytes, every other layout its own.
    switch (en->info->layout) {
      case PixelLayout::L1: return PixelLayout::L8;
      case PixelLayout::Cmyk8:
      case PixelLayout::F32:
      case PixelLayout::I32: return PixelLayout::Rgba8;
      default: return en->info->layout;
    }
  }
  // A lazy image stores the mode its operations plan, without running them.
  const auto& p = std::get<CoreImage::Pipeline>(image.form());
  // Planning can fail or give no name; both count as not told by the record, and the error is
  // dropped.
  const auto mode = planned_mode_name(p);
  if (!mode || !*mode) return std::nullopt;
  // Operations give their mode's own storage when they start from it; a
  // source in another storage (float or 16-bit samples under an 8-bit mode
  // name) is not planned.
  const CoreImage* root = p.parent.get();
  // Climbs past every chained Pipeline to the image the operations started from. Only that image
  // has stored samples whose layout can be compared with its mode.
  while (root) {
    const auto* parent = root->get_if<CoreImage::Pipeline>();
    if (!parent) break;
    root = parent->parent.get();
  }
  if (!root || !in_own_storage(*root)) return std::nullopt;
  const auto storage = mode_storage(**mode);
  // An operation that plans "P" on a record not itself marked "P" ends here: an indexed mode has
  // no variant to look up.
  if (!storage || storage->indexed) return std::nullopt;
  return layout_of(storage->tag);
}

CoreResult<void> check_save_mode(std::string_view format_name, std::string_view mode) {
  const std::string name = ascii_upper(format_name);
  const bool refused = (name == "PNG" && (mode == "F" || mode == "CMYK")) ||
                       (name == "BMP" && (mode == "CMYK" || mode == "F" || mode == "I"));
  if (refused) {
    return std::unexpected(
        CoreError::OsError("cannot write mode " + std::string(mode) + " as " + name));
  }
  return {};
}

}  // namespace mavrel::image
