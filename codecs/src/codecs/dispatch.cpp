// The decode dispatcher: one route per format.
#include "codecs/dispatch.hpp"

#include "codecs/jpeg/decode/decode.hpp"
#include "codecs/png/decode.hpp"
#include "codecs/unavailable.hpp"
#include "support/invariant.hpp"

namespace mavrel::codecs {

namespace {

CodecResult<DispatchedImage> decode_png_route(std::span<const std::uint8_t> input, LimitsController* controller) {
  auto decoded = png::decode_png(input, controller);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  return DispatchedImage{std::move(decoded->image), decoded->consumed, std::move(decoded->diagnostics)};
}

// The JPEG route polls on entry, after the marker parse and before the
// baseline geometry, then per restart segment and per 1024 MCUs; the image
// carries the file's APPn and COM segments as kept segments.
CodecResult<DispatchedImage> decode_jpeg_route(std::span<const std::uint8_t> input, LimitsController* controller) {
  auto decoded = jpeg::decode_jpeg(input, controller);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  return DispatchedImage{std::move(decoded->image), decoded->consumed, {}};
}

CodecResult<DispatchedImage> unavailable_route(ImageFormat format) {
  return std::unexpected(codec_unavailable(format, "decoding"));
}

}  // namespace

CodecResult<DispatchedImage> decode_dispatch(std::span<const std::uint8_t> input, ImageFormat format,
                                             LimitsController* controller) {
  MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  switch (format) {
    case ImageFormat::Png: return decode_png_route(input, controller);
    case ImageFormat::Jpeg: return decode_jpeg_route(input, controller);
    case ImageFormat::Gif:
    case ImageFormat::Bmp:
    case ImageFormat::WebP:
    case ImageFormat::Tiff:
    case ImageFormat::Ico: return unavailable_route(format);
    case ImageFormat::Avif: break;
  }
  // AVIF is refused by the decode operation before it reaches the dispatch.
  throw InvariantFailure("decode dispatch reached for a format without a decode route");
}

}  // namespace mavrel::codecs
