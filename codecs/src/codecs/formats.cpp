// The rows of the codec front end's table, one per format, in ImageFormat
// order. This is the one front-end file that names the codecs.
#include "codecs/formats.hpp"

#include <array>

#include "codecs/bmp/decode.hpp"
#include "codecs/bmp/encode.hpp"
#include "codecs/bmp/inspect.hpp"
#include "codecs/gif/decode.hpp"
#include "codecs/gif/encode.hpp"
#include "codecs/gif/inspect.hpp"
#include "codecs/ico/decode.hpp"
#include "codecs/ico/encode.hpp"
#include "codecs/ico/inspect.hpp"
#include "codecs/jpeg/decode/decode.hpp"
#include "codecs/jpeg/encode/mod.hpp"
#include "codecs/jpeg/inspect.hpp"
#include "codecs/measure.hpp"
#include "codecs/png/decode.hpp"
#include "codecs/png/encode.hpp"
#include "codecs/png/inspect.hpp"
#include "codecs/tiff/decode.hpp"
#include "codecs/tiff/encode.hpp"
#include "codecs/tiff/inspect.hpp"
#include "codecs/webp/decode.hpp"
#include "codecs/webp/inspect.hpp"
#include "support/invariant.hpp"

namespace mavrel::codecs {

namespace {

using Bytes = std::vector<std::uint8_t>;

// ------------------------------------------------------------------ PNG

CodecResult<DispatchedImage> decode_png(CodecInput input, LimitsController* controller) {
  auto decoded = png::decode_png(input, controller);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  return DispatchedImage{std::move(decoded->image), decoded->consumed, std::move(decoded->diagnostics)};
}

CodecResult<Bytes> encode_png(const DecodedImage& image, const EncodeOptions& options, LimitsController* controller) {
  const auto& png_options = std::get<PngEncodeOptions>(options);
  if (controller != nullptr) return png::encode_png_with_limits(image, png_options, *controller);
  return png::encode_png_without_limits(image, png_options);
}

// ------------------------------------------------------------------ JPEG

// The JPEG route polls on entry, after the marker parse and before the
// baseline geometry, then per restart segment and per 1024 MCUs; the image
// carries the file's APPn and COM segments as kept segments.
CodecResult<DispatchedImage> decode_jpeg(CodecInput input, LimitsController* controller) {
  auto decoded = jpeg::decode_jpeg(input, controller);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  return DispatchedImage{std::move(decoded->image), decoded->consumed, {}};
}

CodecResult<Bytes> encode_jpeg(const DecodedImage& image, const EncodeOptions& options, LimitsController* controller) {
  return jpeg::encode_jpeg(image, std::get<JpegEncodeOptions>(options), controller);
}

// The marker walk of inspection.
CodecResult<void> verify_jpeg(CodecInput input) {
  auto walked = jpeg::inspect_jpeg(input);
  if (!walked) return std::unexpected(std::move(walked).error());
  return {};
}

// ------------------------------------------------------------------ TIFF

// With a controller the encoder is entered through a checkpoint of its own.
CodecResult<Bytes> encode_tiff(const DecodedImage& image, const EncodeOptions& options, LimitsController* controller) {
  const auto& tiff_options = std::get<TiffEncodeOptions>(options);
  if (controller != nullptr) MAVREL_CODEC_TRY(LimitsController::checkpoint(controller));
  return tiff::encode_tiff(image, tiff_options.predictor, static_cast<std::uint8_t>(tiff_options.compression),
                           controller);
}

// ------------------------------------------------------------------ BMP

// The BMP reader tracks no consumed length: whatever follows the pixel data
// is ignored.
CodecResult<DispatchedImage> decode_bmp(CodecInput input, LimitsController* controller) {
  auto decoded = bmp::decode_bmp(input, controller);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  return DispatchedImage{std::move(*decoded), std::nullopt, {}};
}

CodecResult<Bytes> encode_bmp(const DecodedImage& image, const EncodeOptions&, LimitsController* controller) {
  if (controller != nullptr) return bmp::encode_bmp_with_limits(image, *controller);
  return bmp::encode_bmp_without_limits(image);
}

// ------------------------------------------------------------------ ICO

// The chosen entry of an icon or cursor file (with a cursor's hotspot); no
// consumed length.
CodecResult<DispatchedImage> decode_ico(CodecInput input, LimitsController* controller) {
  auto decoded = ico::decode_ico_file(input, controller);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  return DispatchedImage{std::move(*decoded), std::nullopt, {}};
}

CodecResult<Bytes> encode_ico(const DecodedImage& image, const EncodeOptions& options, LimitsController* controller) {
  return ico::encode_ico(image, std::get<IcoEncodeOptions>(options), controller);
}

// ------------------------------------------------------------------ GIF

// Every image of the stream is decoded; the still is the first one at its own size.
CodecResult<DispatchedImage> decode_gif(CodecInput input, LimitsController* controller) {
  auto decoded = gif::decode_gif(input, controller);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  return DispatchedImage{std::move(decoded->image), decoded->consumed, std::move(decoded->diagnostics)};
}

CodecResult<Bytes> encode_gif(const DecodedImage& image, const EncodeOptions& options, LimitsController* controller) {
  const auto& gif_options = std::get<GifEncodeOptions>(options);
  if (controller != nullptr) return gif::encode_gif_with_limits(image, gif_options, *controller);
  return gif::encode_gif_without_limits(image, gif_options);
}

// ------------------------------------------------------------------ WebP

// The WebP route polls on entry and once the canvas is allocated; bytes after
// the RIFF payload are not consumed.
CodecResult<DispatchedImage> decode_webp(CodecInput input, LimitsController* controller) {
  auto decoded = webp::decode_webp(input, controller);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  return DispatchedImage{std::move(decoded->image), decoded->consumed, {}};
}

template <class Options>
EncodeOptions defaults() {
  return Options{};
}

constexpr std::size_t FORMAT_COUNT = 8;

// Rows in ImageFormat order (checked when the table is first read).
const std::array<FormatRow, FORMAT_COUNT> ROWS = {{
    {.format = ImageFormat::Jpeg,
     .inspect = &jpeg::inspect_jpeg_info,
     .measure = &measure_jpeg,
     .decode = &decode_jpeg,
     .encode = &encode_jpeg,
     .verify = &verify_jpeg,
     .default_options = &defaults<JpegEncodeOptions>},
    {.format = ImageFormat::Png,
     .inspect = &png::inspect_png,
     .measure = &measure_png,
     .decode = &decode_png,
     .encode = &encode_png,
     .verify = &png::verify_png,
     .default_options = &defaults<PngEncodeOptions>},
    {.format = ImageFormat::Gif,
     .inspect = &gif::inspect_gif,
     .measure = &measure_gif,
     .decode = &decode_gif,
     .encode = &encode_gif,
     .verify = &verify_unread,
     .default_options = &defaults<GifEncodeOptions>},
    {.format = ImageFormat::Bmp,
     .inspect = &bmp::inspect_bmp,
     .measure = &measure_bmp,
     .decode = &decode_bmp,
     .encode = &encode_bmp,
     .verify = &verify_unread,
     .default_options = &defaults<BmpEncodeOptions>},
    {.format = ImageFormat::WebP,
     .inspect = &webp::inspect_webp,
     .measure = &measure_webp,
     .decode = &decode_webp,
     .verify = &webp::verify_webp,
     .verify_work = "container validation",
     .default_options = &defaults<WebpEncodeOptions>},
    {.format = ImageFormat::Tiff,
     .inspect = &tiff::inspect_tiff,
     .measure = &measure_tiff,
     .decode = &tiff::decode_tiff,
     .encode = &encode_tiff,
     .verify = &verify_unread,
     .default_options = &defaults<TiffEncodeOptions>},
    {.format = ImageFormat::Ico,
     .inspect = &ico::inspect_ico,
     .measure = &measure_ico,
     .decode = &decode_ico,
     .encode = &encode_ico,
     .verify = &verify_unread,
     .default_options = &defaults<IcoEncodeOptions>},
    {.format = ImageFormat::Avif, .disabled_feature = "avif", .default_options = &defaults<AvifEncodeOptions>},
}};

}  // namespace

CodecResult<void> verify_unread(CodecInput) { return {}; }

const FormatRow& format_row(ImageFormat format) {
  const auto i = static_cast<std::size_t>(format);
  if (i >= FORMAT_COUNT || ROWS[i].format != format)
    throw InvariantFailure("codec format table has no row for the format");
  return ROWS[i];
}

}  // namespace mavrel::codecs
