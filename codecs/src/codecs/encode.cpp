// The encode front end and the default options of every format.
#include "codecs/encode.hpp"

#include <array>
#include <string>
#include <variant>

#include "codecs/formats.hpp"
#include "codecs/unavailable.hpp"

namespace mavrel::codecs {

namespace {

using Bytes = std::vector<std::uint8_t>;

std::unexpected<CodecError> checkpoint_error(CodecFault fault, ImageFormat format) {
  return std::unexpected(std::move(fault).into_codec_error(format, CodecStage::StillEncode));
}

}  // namespace

// The format of each alternative of the options, from the rows' defaults.
ImageFormat options_format(const EncodeOptions& options) {
  static const auto BY_INDEX = [] {
    std::array<ImageFormat, std::variant_size_v<EncodeOptions>> by_index{};
    for (const FormatRow& row : format_rows()) by_index[row.default_options().index()] = row.format;
    return by_index;
  }();
  return BY_INDEX[options.index()];
}

EncodeOptions default_encode_options(ImageFormat format) { return format_row(format).default_options(); }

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
  const FormatRow& row = format_row(format);
  if (row.disabled_feature) return std::unexpected(CodecError::feature_disabled(format, row.disabled_feature));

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

  auto encoded = !row.encode ? CodecResult<Bytes>(std::unexpected(codec_unavailable(format, "encoding")))
                 : image.is_borrowed() && !row.reads_borrowed_pixels
                     ? row.encode(image.owned_copy(), options, controller)
                     : row.encode(image, options, controller);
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
