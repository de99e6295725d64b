// Decode, decode-detected and verify, and the run-once closures.
#include "codecs/operations.hpp"

#include <cstring>

#include "codecs/common.hpp"
#include "codecs/dispatch.hpp"
#include "codecs/jpeg/inspect.hpp"
#include "codecs/limits.hpp"
#include "codecs/measure.hpp"
#include "codecs/unavailable.hpp"
#include "support/invariant.hpp"

namespace mavrel::codecs {

namespace {

// Verification of PNG: the chunks after the signature and IHDR (which
// inspection has examined) up to IEND, every CRC checked, IDAT required
// before IEND. Bytes after IEND are not read.
CodecResult<void> verify_png(std::span<const std::uint8_t> input) {
  PngChunkReader reader(input, 33, true);
  for (;;) {
    auto chunk = read_png_chunk(reader);
    if (!chunk) return std::unexpected(std::move(chunk).error());
    if (!*chunk) return std::unexpected(CodecFault::malformed("PNG is missing its IEND chunk"));
    if (std::memcmp((*chunk)->type.data(), "IEND", 4) == 0) {
      if (!reader.idat_seen) return std::unexpected(CodecFault::malformed("PNG contains no image-data chunk"));
      return {};
    }
  }
}

CodecResult<void> verify_structure(std::span<const std::uint8_t> input, ImageFormat format) {
  switch (format) {
    case ImageFormat::Jpeg: {
      auto walked = jpeg::inspect_jpeg(input);
      if (!walked) return std::unexpected(std::move(walked).error());
      return {};
    }
    case ImageFormat::Png: return verify_png(input);
    case ImageFormat::WebP:
      return std::unexpected(codec_unavailable(ImageFormat::WebP, "container validation"));
    case ImageFormat::Gif:
    case ImageFormat::Bmp:
    case ImageFormat::Tiff:
    case ImageFormat::Ico:
    case ImageFormat::Avif: return {};
  }
  return {};
}

}  // namespace

DecodeOutcome decode_image(std::span<const std::uint8_t> input, ImageFormat format,
                           std::optional<std::uint64_t> work_budget) {
  std::optional<LimitsController> controller = LimitsController::create(work_budget, LimitResource::DecodeWorkUnits);
  if (format == ImageFormat::Avif)
    return DecodeOutcome::failed(CodecError::feature_disabled(ImageFormat::Avif, "avif"));

  auto dispatched = decode_dispatch(input, format, controller ? &*controller : nullptr);
  if (!dispatched) {
    return DecodeOutcome::failed(
        std::move(dispatched).error().with_context("decode").into_codec_error(format, CodecStage::StillDecode));
  }
  if (auto valid = validate_decoded_raster(dispatched->image); !valid)
    return DecodeOutcome::failed(std::move(valid).error());

  std::vector<CodecDiagnostic> diagnostics = std::move(dispatched->diagnostics);
  for (CodecDiagnostic& d : diagnostics) d.stage = CodecStage::StillDecode;
  if (!dispatched->consumed)
    return DecodeOutcome::decoded(std::move(dispatched->image), format, std::move(diagnostics));

  const std::uint64_t consumed = *dispatched->consumed;
  if (consumed < input.size()) {
    diagnostics.push_back(CodecDiagnostic{consumed, "trailing_input", DIAGNOSTIC_CATEGORY_TRAILING_INPUT,
                                          CodecStage::StillDecode, format});
  }
  return DecodeOutcome::decoded_consumed(std::move(dispatched->image), consumed, format, std::move(diagnostics));
}

DecodeOutcome decode_detected(std::span<const std::uint8_t> input) {
  auto format = detect_format(input);
  if (!format) return DecodeOutcome::failed(std::move(format).error());
  if (auto measured = measure_metadata_bytes(std::nullopt, input, *format, CodecOperation::StillDecode); !measured)
    return DecodeOutcome::failed(std::move(measured).error());
  return decode_image(input, *format, std::nullopt);
}

std::expected<void, CodecError> verify_image(std::span<const std::uint8_t> input, ImageFormat format) {
  if (format == ImageFormat::Avif) return std::unexpected(CodecError::feature_disabled(ImageFormat::Avif, "avif"));
  auto checked = verify_structure(input, format);
  if (!checked) {
    return std::unexpected(
        std::move(checked).error().with_context("verify").into_codec_error(format, CodecStage::Verification));
  }
  return {};
}

DecodeOutcome CachedDecodeClosure::operator()() {
  invariant(!ran_, "run-once decode closure ran twice");
  ran_ = true;
  const SharedBytes bytes = std::move(bytes_);
  invariant(bytes != nullptr, "run-once decode closure has no file bytes");
  return decode_image(*bytes, format_, std::nullopt);
}

std::expected<void, CodecError> CachedVerifyClosure::operator()() {
  invariant(!ran_, "run-once verify closure ran twice");
  ran_ = true;
  const SharedBytes bytes = std::move(bytes_);
  invariant(bytes != nullptr, "run-once verify closure has no file bytes");
  return verify_image(*bytes, format_);
}

}  // namespace mavrel::codecs
