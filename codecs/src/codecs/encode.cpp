// The encode front end and the default options of every format.
#include "codecs/encode.hpp"

#include <array>
#include <string>
#include <variant>

#include "codecs/formats.hpp"
#include "codecs/unavailable.hpp"
#include "support/invariant.hpp"

namespace mavrel::codecs {

namespace {

using Bytes = support::FileBytes;

// For faults of the polls in `encode_image`. Unlike `encoder_error` it adds no "encode" context,
// because the fault did not come from an encoder.
std::unexpected<CodecError> checkpoint_error(CodecFault fault, ImageFormat format) {
  return std::unexpected(std::move(fault).into_codec_error(format, CodecStage::StillEncode));
}

}  // namespace

// The format of each alternative of the options, from the rows' defaults.
ImageFormat options_format(const EncodeOptions& options) {
  // Built once, on the first call, by asking each row for its default options and noting which
  // alternative they hold. This relies on each format having an alternative of its own: if two
  // rows shared one, the later row would win.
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
  // The controller lives in this frame and is lent to `encode_image` by pointer. When `create`
  // yields none, the pointer is null and the encode runs without polls.
  std::optional<LimitsController> controller =
      LimitsController::create(limits.work_budget, LimitResource::EncodeWorkUnits);
  auto encoded = encode_image(image, format, options, controller ? &*controller : nullptr);
  if (!encoded) return encoded;
  // The output limit is applied to the finished bytes, so it bounds what is returned, not the
  // memory used while encoding. The limit is inclusive: with a maximum of 100, 100 bytes pass and
  // 101 fail.
  if (limits.maximum_output_bytes && encoded->size() > *limits.maximum_output_bytes) {
    return std::unexpected(CodecError::limit_exceeded(format, CodecOperation::StillEncode,
                                                      LimitResource::EncodedOutputBytes, *limits.maximum_output_bytes,
                                                      encoded->size()));
  }
  return encoded;
}

namespace {

// The checks before any encoder runs: the disabled formats, the raster's
// validity (its dimension and parameter faults named for the format), and
// options of the format's own kind. The format's row on success.
std::expected<const FormatRow*, CodecError> checked_request(const DecodedImage& image, ImageFormat format,
                                                            const EncodeOptions& options) {
  const FormatRow& row = format_row(format);
  if (row.disabled_feature) return std::unexpected(CodecError::feature_disabled(format, row.disabled_feature));

  if (auto valid = validate_decoded_raster(image); !valid) {
    CodecError error = std::move(valid).error();
    // Validation knows no format, so its errors arrive without one. Only these two kinds are
    // rebuilt below with the requested format, keeping message and stage; an error of another
    // kind, or one that already names a format, is passed on as it is.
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
  // An encoder receives the whole variant, so a mismatch is refused here, before any of the
  // format's slots sees options of another kind.
  if (given != format) {
    return std::unexpected(CodecError::parameter(format,
                                                 std::string(format_upper_name(given)) +
                                                     " options cannot be used to encode " +
                                                     std::string(format_upper_name(format)),
                                                 CodecStage::StillEncode));
  }
  return &row;
}

// Turns a fault from one of the row's slots into the public error, adding the "encode" context and
// the still-encode stage.
std::unexpected<CodecError> encoder_error(CodecFault fault, ImageFormat format) {
  return std::unexpected(std::move(fault).with_context("encode").into_codec_error(format, CodecStage::StillEncode));
}

// The row whose writer can write `image` into the caller's storage: it has
// the slots and reads the raster as it is (a borrowed raster would
// otherwise be copied for the encoder).
const FormatRow* sized_row(const DecodedImage& image, ImageFormat format) {
  // Null means the caller has to take the route through `encode_image`, which returns its own
  // buffer. Both slots are required together, since a size is of no use without the writer that
  // fills it.
  const FormatRow& row = format_row(format);
  if (row.encoded_size == nullptr || row.encode_into == nullptr) return nullptr;
  if (image.is_borrowed() && !row.reads_borrowed_pixels) return nullptr;
  return &row;
}

}  // namespace

std::expected<std::optional<std::uint64_t>, CodecError> encoded_length_with_defaults(const DecodedImage& image,
                                                                                     ImageFormat format) {
  // An empty optional is not an error: it says the writer cannot fill given storage. This comes
  // before validation, so a malformed raster of such a format also gives the empty result and is
  // only refused when it is encoded.
  if (sized_row(image, format) == nullptr) return std::optional<std::uint64_t>{};
  const EncodeOptions options = default_encode_options(format);
  auto row = checked_request(image, format, options);
  if (!row) return std::unexpected(std::move(row).error());
  auto size = (*row)->encoded_size(image, options);
  if (!size) return encoder_error(std::move(size).error(), format);
  return std::optional<std::uint64_t>{*size};
}

std::expected<void, CodecError> encode_into_with_defaults(const DecodedImage& image, ImageFormat format,
                                                          std::span<std::uint8_t> out) {
  const FormatRow* sized = sized_row(image, format);
  // Reaching this is a caller's mistake and throws instead of returning an error.
  // `encoded_length_with_defaults` applies the same test, so its empty result tells beforehand
  // that this call would throw.
  if (sized == nullptr) throw InvariantFailure("the format's writer cannot write into given storage");
  const EncodeOptions options = default_encode_options(format);
  // The raster is validated again, because nothing ties this call to an earlier length query and
  // the image may have changed in between.
  auto row = checked_request(image, format, options);
  if (!row) return std::unexpected(std::move(row).error());
  auto wrote = sized->encode_into(image, options, out);
  if (!wrote) return encoder_error(std::move(wrote).error(), format);
  return {};
}

std::expected<void, CodecError> check_encode_limits_with_defaults(std::uint32_t width, std::uint32_t height,
                                                                  PixelLayout layout, ImageFormat format) {
  const FormatRow& row = format_row(format);
  // Success here means only that no limit was found to be broken. A disabled format, one without
  // an encoder, or a zero dimension also passes, and is refused later by `encode_image`.
  if (row.disabled_feature || !row.encode || !row.encode_limits || width == 0 || height == 0) return {};
  // A raster with dimensions, layout and colour type but no pixels, so limits can be tested before
  // any samples exist. It goes straight to the slot because `checked_request` would refuse the
  // missing bytes; an `encode_limits` slot must therefore not read pixels.
  DecodedImage shape;
  shape.width = width;
  shape.height = height;
  shape.layout = layout;
  shape.color_type = layout_color_type(layout);
  if (auto fits = row.encode_limits(shape, default_encode_options(format)); !fits) {
    return encoder_error(std::move(fits).error(), format);
  }
  return {};
}

std::expected<Bytes, CodecError> encode_image(const DecodedImage& image, ImageFormat format,
                                              const EncodeOptions& options, LimitsController* controller) {
  // The first poll comes before validation, which may scan every pixel of an indexed raster, so a
  // stopped request ends before that work.
  if (controller != nullptr) {
    if (auto ok = LimitsController::checkpoint(controller); !ok) return checkpoint_error(std::move(ok).error(), format);
  }
  auto checked = checked_request(image, format, options);
  if (!checked) return std::unexpected(std::move(checked).error());
  const FormatRow& row = **checked;
  // The format's own limits before the raster is copied or converted.
  if (row.encode && row.encode_limits) {
    if (auto fits = row.encode_limits(image, options); !fits) return encoder_error(std::move(fits).error(), format);
  }

  // The first arm is wrapped in `CodecResult` to give all arms one type, so a format without an
  // encoder ends in the same error path as a failed one. An owned copy is a temporary that lives
  // until the encoder has returned, so it serves for the whole call.
  auto encoded = !row.encode ? CodecResult<Bytes>(std::unexpected(codec_unavailable(format, "encoding")))
                 : image.is_borrowed() && !row.reads_borrowed_pixels
                     ? row.encode(image.owned_copy(), options, controller)
                     : row.encode(image, options, controller);
  if (!encoded) return encoder_error(std::move(encoded).error(), format);
  // The second poll catches a stop that arrived after the encoder's last own poll; the finished
  // bytes are then dropped and the error returned.
  if (controller != nullptr) {
    if (auto ok = LimitsController::checkpoint(controller); !ok) return checkpoint_error(std::move(ok).error(), format);
  }
  return std::move(*encoded);
}

}  // namespace mavrel::codecs
