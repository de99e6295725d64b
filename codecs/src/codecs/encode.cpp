// The encode front end and the default options of every format.
#include "codecs/encode.hpp"

#include <string>

#include "codecs/jpeg/encode/mod.hpp"
#include "codecs/unavailable.hpp"
#include "support/invariant.hpp"

namespace mavrel::codecs {

namespace {

using Bytes = std::vector<std::uint8_t>;

CodecResult<Bytes> encode_png(const DecodedImage& image, const PngEncodeOptions& options,
                              LimitsController* controller) {
  if (controller != nullptr) return png::encode_png_with_limits(image, options, *controller);
  return png::encode_png_without_limits(image, options);
}

CodecResult<Bytes> unavailable_encoder(ImageFormat format) {
  return std::unexpected(codec_unavailable(format, "encoding"));
}

// The format's encoder with its options payload (the variant matches `format`).
CodecResult<Bytes> run_encoder(const DecodedImage& image, ImageFormat format, const EncodeOptions& options,
                               LimitsController* controller) {
  switch (format) {
    case ImageFormat::Png: return encode_png(image, std::get<PngEncodeOptions>(options), controller);
    case ImageFormat::Jpeg: return jpeg::encode_jpeg(image, std::get<JpegEncodeOptions>(options), controller);
    case ImageFormat::Gif:
    case ImageFormat::Bmp:
    case ImageFormat::WebP:
    case ImageFormat::Tiff:
    case ImageFormat::Ico: return unavailable_encoder(format);
    case ImageFormat::Avif: break;
  }
  throw InvariantFailure("encode dispatch reached for a format without an encoder");
}

std::unexpected<CodecError> checkpoint_error(CodecFault fault, ImageFormat format) {
  return std::unexpected(std::move(fault).into_codec_error(format, CodecStage::StillEncode));
}

}  // namespace

ImageFormat options_format(const EncodeOptions& options) {
  static constexpr ImageFormat BY_INDEX[] = {ImageFormat::Jpeg, ImageFormat::Png,  ImageFormat::Gif,
                                             ImageFormat::Bmp,  ImageFormat::Tiff, ImageFormat::WebP,
                                             ImageFormat::Ico,  ImageFormat::Avif};
  return BY_INDEX[options.index()];
}

EncodeOptions default_encode_options(ImageFormat format) {
  switch (format) {
    case ImageFormat::Jpeg: return JpegEncodeOptions{};
    case ImageFormat::Png: return PngEncodeOptions{};
    case ImageFormat::Gif: return GifEncodeOptions{};
    case ImageFormat::Bmp: return BmpEncodeOptions{};
    case ImageFormat::Tiff: return TiffEncodeOptions{};
    case ImageFormat::WebP: return WebpEncodeOptions{};
    case ImageFormat::Ico: return IcoEncodeOptions{};
    case ImageFormat::Avif: return AvifEncodeOptions{};
  }
  throw InvariantFailure("encode options requested for an unknown format");
}

std::expected<Bytes, CodecError> encode_with_defaults(const DecodedImage& image, ImageFormat format) {
  return encode_with_controller(image, format, default_encode_options(format), EncodeLimits{});
}

std::expected<Bytes, CodecError> encode_with_controller(const DecodedImage& image, ImageFormat format,
                                                        const EncodeOptions& options, const EncodeLimits& limits) {
  std::optional<LimitsController> controller =
      LimitsController::create(limits.work_budget, LimitResource::EncodeWorkUnits);
  auto encoded = encode_image(image, format, options, controller ? &*controller : nullptr);
  if (!encoded) return encoded;
  if (limits.maximum_output_bytes && encoded->size() > *limits.maximum_output_bytes) {
    return std::unexpected(CodecError::limit_exceeded(format, CodecOperation::StillEncode,
                                                      LimitResource::EncodedOutputBytes, *limits.maximum_output_bytes,
                                                      encoded->size()));
  }
  return encoded;
}

std::expected<Bytes, CodecError> encode_image(const DecodedImage& image, ImageFormat format,
                                              const EncodeOptions& options, LimitsController* controller) {
  if (controller != nullptr) {
    if (auto ok = LimitsController::checkpoint(controller); !ok) return checkpoint_error(std::move(ok).error(), format);
  }
  if (format == ImageFormat::Avif) return std::unexpected(CodecError::feature_disabled(ImageFormat::Avif, "avif"));

  if (auto valid = validate_decoded_raster(image); !valid) {
    CodecError error = std::move(valid).error();
    const bool fill_format = (error.kind() == CodecError::Kind::Dimensions ||
                              error.kind() == CodecError::Kind::Parameter) &&
                             !error.format();
    if (fill_format) {
      error = error.kind() == CodecError::Kind::Dimensions
                  ? CodecError::dimensions(format, error.message(), error.stage())
                  : CodecError::parameter(format, error.message(), error.stage());
    }
    return std::unexpected(std::move(error));
  }

  const ImageFormat given = options_format(options);
  if (given != format) {
    return std::unexpected(CodecError::parameter(format,
                                                 std::string(format_upper_name(given)) +
                                                     " options cannot be used to encode " +
                                                     std::string(format_upper_name(format)),
                                                 CodecStage::StillEncode));
  }

  auto encoded = run_encoder(image, format, options, controller);
  if (!encoded) {
    return std::unexpected(
        std::move(encoded).error().with_context("encode").into_codec_error(format, CodecStage::StillEncode));
  }
  if (controller != nullptr) {
    if (auto ok = LimitsController::checkpoint(controller); !ok) return checkpoint_error(std::move(ok).error(), format);
  }
  return std::move(*encoded);
}

}  // namespace mavrel::codecs
