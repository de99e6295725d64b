// Inspection dispatcher: one probe per format, one labelling and conversion
// of their faults.
#include "codecs/inspect.hpp"

#include "codecs/jpeg/inspect.hpp"
#include "codecs/png/inspect.hpp"
#include "codecs/unavailable.hpp"

namespace mavrel::codecs {

namespace {

// The probe slot of a format whose codec this build does not contain: it
// refuses instead of guessing at the header.
template <ImageFormat F>
CodecResult<CoreImageInfo> unavailable_probe(std::span<const std::uint8_t>) {
  return std::unexpected(codec_unavailable(F, "inspection"));
}

}  // namespace

CoreImageInfo probe_record(ImageFormat format) {
  // The record's defaults are the shared starting values.
  CoreImageInfo record;
  record.format = format;
  return record;
}

ProbeFn probe_for_format(ImageFormat format) {
  switch (format) {
    case ImageFormat::Jpeg: return &jpeg::inspect_jpeg_info;
    case ImageFormat::Png: return &png::inspect_png;
    case ImageFormat::Gif: return &unavailable_probe<ImageFormat::Gif>;
    case ImageFormat::Bmp: return &unavailable_probe<ImageFormat::Bmp>;
    case ImageFormat::WebP: return &unavailable_probe<ImageFormat::WebP>;
    case ImageFormat::Tiff: return &unavailable_probe<ImageFormat::Tiff>;
    case ImageFormat::Ico: return &unavailable_probe<ImageFormat::Ico>;
    case ImageFormat::Avif: return nullptr;
  }
  return nullptr;
}

std::expected<CoreImageInfo, CodecError> inspect_image(std::span<const std::uint8_t> data, ImageFormat format) {
  const ProbeFn probe = probe_for_format(format);
  if (probe == nullptr) return std::unexpected(CodecError::feature_disabled(ImageFormat::Avif, "avif"));
  auto record = probe(data);
  if (!record) {
    return std::unexpected(
        std::move(record).error().with_context("inspect").into_codec_error(format, CodecStage::Inspection));
  }
  return std::move(*record);
}

}  // namespace mavrel::codecs
