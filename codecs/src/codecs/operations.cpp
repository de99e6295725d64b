// Decode, decode-detected and verify, and the run-once closures.
#include "codecs/operations.hpp"

#include "codecs/dispatch.hpp"
#include "codecs/formats.hpp"
#include "codecs/limits.hpp"
#include "codecs/measure.hpp"
#include "codecs/unavailable.hpp"
#include "support/invariant.hpp"

namespace mavrel::codecs {

DecodeOutcome decode_image(std::span<const std::uint8_t> input, ImageFormat format,
                           std::optional<std::uint64_t> work_budget) {
  // The controller lives in this frame and the decoder gets only a pointer to it, null when no
  // budget was given, so checkpoints then succeed at once.
  std::optional<LimitsController> controller = LimitsController::create(work_budget, LimitResource::DecodeWorkUnits);
  if (const char* disabled = format_row(format).disabled_feature)
    return DecodeOutcome::failed(CodecError::feature_disabled(format, disabled));

  auto dispatched = decode_dispatch(input, format, controller ? &*controller : nullptr);
  if (!dispatched) {
    return DecodeOutcome::failed(
        std::move(dispatched).error().with_context("decode").into_codec_error(format, CodecStage::StillDecode));
  }
  if (auto valid = validate_decoded_raster(dispatched->image); !valid)
    return DecodeOutcome::failed(std::move(valid).error());

  std::vector<CodecDiagnostic> diagnostics = std::move(dispatched->diagnostics);
  for (CodecDiagnostic& d : diagnostics) d.stage = CodecStage::StillDecode;
  // An unknown end leaves nothing to compare with the input size, so no trailing finding can be
  // made.
  if (!dispatched->consumed)
    return DecodeOutcome::decoded(std::move(dispatched->image), format, std::move(diagnostics));

  const std::uint64_t consumed = *dispatched->consumed;
  // With 100 input bytes and 90 consumed, one finding at 90 is added; an image that ends exactly
  // at 100 adds none.
  if (consumed < input.size()) {
    diagnostics.push_back(CodecDiagnostic{consumed, "trailing_input", DIAGNOSTIC_CATEGORY_TRAILING_INPUT,
                                          CodecStage::StillDecode, format});
  }
  return DecodeOutcome::decoded_consumed(std::move(dispatched->image), consumed, format, std::move(diagnostics));
}

DecodeOutcome decode_detected(std::span<const std::uint8_t> input) {
  auto format = detect_format(input);
  if (!format) return DecodeOutcome::failed(std::move(format).error());
  // Without a maximum this returns before looking at the format's row, so a disabled format is
  // refused later, in decode_image.
  if (auto measured = measure_metadata_bytes(std::nullopt, input, *format, CodecOperation::StillDecode); !measured)
    return DecodeOutcome::failed(std::move(measured).error());
  return decode_image(input, *format, std::nullopt);
}

std::expected<void, CodecError> verify_image(std::span<const std::uint8_t> input, ImageFormat format) {
  const FormatRow& row = format_row(format);
  if (row.disabled_feature) return std::unexpected(CodecError::feature_disabled(format, row.disabled_feature));
  // An empty verify slot becomes a fault built from the row's verify_work, so it gets the same
  // label and conversion as a fault from the slot's own function.
  auto checked = row.verify ? row.verify(input)
                            : CodecResult<void>(std::unexpected(codec_unavailable(format, row.verify_work)));
  if (!checked) {
    return std::unexpected(
        std::move(checked).error().with_context("verify").into_codec_error(format, CodecStage::Verification));
  }
  return {};
}

DecodeOutcome CachedDecodeClosure::operator()() {
  invariant(!ran_, "run-once decode closure ran twice");
  // Set before any work, so a decode that fails still uses up the single run.
  ran_ = true;
  // The local takes over the closure's share of the bytes, keeping them alive through the decode
  // and dropping that share on return.
  const SharedBytes bytes = std::move(bytes_);
  invariant(bytes != nullptr, "run-once decode closure has no file bytes");
  return decode_image(*bytes, format_, std::nullopt);
}

std::expected<void, CodecError> CachedVerifyClosure::operator()() {
  invariant(!ran_, "run-once verify closure ran twice");
  ran_ = true;
  // Moved out before the null check, so the closure gives up its share whichever way verification
  // ends.
  const SharedBytes bytes = std::move(bytes_);
  invariant(bytes != nullptr, "run-once verify closure has no file bytes");
  return verify_image(*bytes, format_);
}

}  // namespace mavrel::codecs
