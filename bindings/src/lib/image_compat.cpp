// The compatibility info of an image, as plain values.
#include "lib/image_compat.hpp"

#include "compute/materialized.hpp"
#include "image/front/color_ops.hpp"
#include "ops/convert/helpers.hpp"

namespace mavrel::bindings {

using image::Bytes;
using image::CoreImage;

// compatibility_info_entries asks for this only on a Pipeline record whose mode is "LAB"; an empty
// result there means no icc_profile entry.
std::optional<Bytes> pipeline_lab_profile(const CoreImage& record) {
  return image::color_ops::latest_lab_profile(record);
}

namespace {

// Both arguments come by value and are moved on, so a caller that passes std::move(exif) hands its
// bytes over without a copy.
InfoEntry entry(std::string key, InfoValue::Value value) {
  return InfoEntry{std::move(key), InfoValue{std::move(value)}};
}

// The pixels of the record are at hand without computing: stored pixels, or a
// lazy form whose cache holds pixels (not an error). Asking never fills it.
bool pixels_available(const CoreImage& record) {
  // Stays null for a record that is neither Encoded nor Pipeline, and for one without a cache;
  // both answer false.
  const compute::MaterializedCache* cache = nullptr;
  if (record.get_if<CoreImage::Native>() || record.get_if<CoreImage::Indexed>()) return true;
  if (const auto* en = record.get_if<CoreImage::Encoded>()) cache = en->cache.get();
  if (const auto* p = record.get_if<CoreImage::Pipeline>()) cache = p->cache.get();
  if (!cache) return false;
  const auto* stored = cache->peek();
  return stored != nullptr && stored->has_value();
}

// Most entries are constants of the format. The record is consulted only for the EXIF bytes of a
// JPEG and the pixel state of a WebP.
InfoList format_entries(const CoreImage& record, codecs::ImageFormat format) {
  using F = codecs::ImageFormat;
  InfoList out;
  switch (format) {
    case F::Jpeg: {
      out.push_back(entry("jfif", std::int64_t{257}));
      out.push_back(entry("jfif_version", InfoValue::IntTuple{{1, 1}}));
      out.push_back(entry("jfif_unit", std::int64_t{0}));
      out.push_back(entry("jfif_density", InfoValue::IntTuple{{1, 1}}));
      Bytes exif = record.exif();
      // A JPEG without EXIF bytes gets neither dpi nor exif.
      if (!exif.empty()) {
        out.push_back(entry("dpi", InfoValue::IntTuple{{72, 72}}));
        out.push_back(entry("exif", std::move(exif)));
      }
      break;
    }
    case F::Gif: {
      // The version is a nested dict that labels its text as base64 of bytes, not a Bytes value.
      InfoValue::Dict version;
      version.entries.push_back(entry("kind", std::string("bytes")));
      version.entries.push_back(entry("encoding", std::string("base64")));
      version.entries.push_back(entry("data", std::string("R0lGODdh")));  // base64 of "GIF87a"
      out.push_back(entry("version", std::move(version)));
      out.push_back(entry("background", std::int64_t{0}));
      break;
    }
    case F::Bmp:
      out.push_back(entry("dpi", InfoValue::FloatList{{96.01194815354799, 96.01194815354799}}));
      out.push_back(entry("compression", std::int64_t{0}));
      break;
    case F::WebP:
      out.push_back(entry("loop", std::int64_t{1}));
      out.push_back(entry("background", InfoValue::IntTuple{{255, 255, 255, 255}}));
      // The answer depends on the state of the cache, so the same lazy WebP can gain these two
      // entries once its pixels have been computed.
      if (pixels_available(record)) {
        out.push_back(entry("timestamp", std::int64_t{0}));
        out.push_back(entry("duration", std::int64_t{0}));
      }
      break;
    case F::Tiff:
      out.push_back(entry("compression", std::string("raw")));
      out.push_back(entry("dpi", InfoValue::IntList{{1, 1}}));
      out.push_back(entry("resolution", InfoValue::IntList{{1, 1}}));
      break;
    case F::Png:
    case F::Ico:
    case F::Avif:
      break;
  }
  return out;
}

}  // namespace

InfoList compatibility_info_entries(const CoreImage& record) {
  std::optional<codecs::ImageFormat> format = source_format(record);
  if (!format) {
    // The format recorded when the file at the root of the lazy chain was inspected.
    if (const auto info = record.info()) format = info->format;
  }
  // Without a known format the list starts empty, but transparency and profile can still follow.
  InfoList out = format ? format_entries(record, *format) : InfoList{};

  const auto transparency = ops::convert::single_transparent_index(record);
  if (const auto* index = std::get_if<std::uint8_t>(&transparency)) {
    out.push_back(entry("transparency", std::int64_t{*index}));
  } else if (const auto* table = std::get_if<Bytes>(&transparency)) {
    out.push_back(entry("transparency", *table));
  }

  // The order of the tests matters: the mode is an optional and is dereferenced only once it is
  // known to be set.
  if (const auto* p = record.get_if<CoreImage::Pipeline>(); p && p->mode && *p->mode == "LAB") {
    if (auto profile = pipeline_lab_profile(record)) out.push_back(entry("icc_profile", std::move(*profile)));
  }
  return out;
}

// "RGB" and "L" turn a transparent palette index into its colour, "RGBA" and "LA" keep the value
// of a "PA" image, and other targets get nothing.
InfoList converted_compatibility_info_entries(const CoreImage& record, std::string_view target) {
  InfoList out;
  const auto transparency = ops::convert::single_transparent_index(record);
  if (target == "RGB" || target == "L") {
    const auto* index = std::get_if<std::uint8_t>(&transparency);
    // A whole transparency table has no single colour to stand for it, so it yields no entry.
    if (!index) return out;
    const auto palette = ops::convert::image_palette_bytes(record);
    const std::size_t i = *index;
    // Index 5 reads bytes 15 to 17 and so needs a palette of at least 18 bytes.
    if (!palette || palette->size() < 3 * i + 3) return out;
    const std::int64_t r = (*palette)[3 * i];
    const std::int64_t g = (*palette)[3 * i + 1];
    const std::int64_t b = (*palette)[3 * i + 2];
    if (target == "RGB") {
      out.push_back(entry("transparency", InfoValue::IntTuple{{r, g, b}}));
    } else {
      // The weights add up to 65536 and 32768 rounds to nearest: pure red (255, 0, 0) gives
      // 5029493 >> 16 = 76, and white stays 255.
      out.push_back(entry("transparency", (r * 19595 + g * 38470 + b * 7471 + 32768) >> 16));
    }
    return out;
  }
  if (target == "RGBA" || target == "LA") {
    // A pointer to an optional separates a record kind without a mode field (null) from a record
    // whose mode is unset; neither counts as "PA".
    const std::optional<std::string>* mode = nullptr;
    if (const auto* n = record.get_if<CoreImage::Native>()) mode = &n->mode;
    if (const auto* p = record.get_if<CoreImage::Pipeline>()) mode = &p->mode;
    if (!mode || !*mode || **mode != "PA") return out;
    if (const auto* index = std::get_if<std::uint8_t>(&transparency)) {
      out.push_back(entry("transparency", std::int64_t{*index}));
    } else if (const auto* table = std::get_if<Bytes>(&transparency)) {
      out.push_back(entry("transparency", *table));
    }
  }
  return out;
}


}  // namespace mavrel::bindings
