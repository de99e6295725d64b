#pragma once
// Codec errors: `CodecFault` inside the codecs, `CodecError` at their public
// boundary. A fault is prefixed with the operation's label and converted with
// the format and the stage of work when it leaves the codec package.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "codecs/format.hpp"

namespace mavrel::codecs {

enum class CodecStage : std::uint8_t {
  Inspection = 0,
  StillDecode = 1,
  StillEncode = 2,
  SequenceDecode = 3,
  SequenceEncode = 4,
  Verification = 5,
};

enum class CodecOperation : std::uint8_t {
  Detection = 0,
  Inspection = 1,
  StillDecode = 2,
  StillEncode = 3,
  SequenceDecode = 4,
  SequenceEncode = 5,
};

enum class LimitResource : std::uint8_t {
  EncodedBytes = 0,
  EncodedOutputBytes = 1,
  EncodeWorkUnits = 2,
  DecodeWorkUnits = 3,
  Width = 4,
  Height = 5,
  Pixels = 6,
  PrimaryDecodedBytes = 7,
  Frames = 8,
  FrameDecodedBytes = 9,
  SequenceDecodedBytes = 10,
  MetadataBytes = 11,
  // The limits controller's "no work budget".
  NoBudget = 12,
};

enum class UnsupportedReason : std::uint8_t { TargetUnavailable = 0, NotImplemented = 1, PolicyDenied = 2 };

std::string_view stage_name(CodecStage stage);
std::string_view operation_name(CodecOperation op);
std::string_view resource_name(LimitResource resource);
std::string_view reason_name(UnsupportedReason reason);
// The operation a limit failure is reported under for a stage of work.
CodecOperation operation_for_stage(CodecStage stage);

// The public error of the codec package. One flat record: each variant uses
// the fields its constructor sets; the rest keep their defaults.
class CodecError {
 public:
  enum class Kind : std::uint8_t {
    UnknownFormat = 0,
    FeatureDisabled = 1,
    Malformed = 2,
    Unsupported = 3,
    Dimensions = 4,
    Parameter = 5,
    LimitExceeded = 6,
    NeedMoreData = 7,
    Cancelled = 8,
    OutputWrite = 9,
  };

  static CodecError unknown_format();
  static CodecError feature_disabled(ImageFormat format, const char* feature);
  static CodecError malformed(ImageFormat format, std::string message, std::optional<CodecStage> stage = std::nullopt);
  static CodecError unsupported(std::optional<ImageFormat> format, std::string message,
                                std::optional<CodecStage> stage = std::nullopt,
                                std::optional<UnsupportedReason> reason = std::nullopt);
  static CodecError dimensions(std::optional<ImageFormat> format, std::string message,
                               std::optional<CodecStage> stage = std::nullopt);
  static CodecError parameter(std::optional<ImageFormat> format, std::string message,
                              std::optional<CodecStage> stage = std::nullopt);
  static CodecError limit_exceeded(std::optional<ImageFormat> format, CodecOperation operation,
                                   LimitResource resource, std::uint64_t maximum, std::uint64_t observed);
  static CodecError need_more_data(std::optional<ImageFormat> format, std::uint64_t minimum,
                                   std::optional<CodecStage> stage = std::nullopt);
  static CodecError cancelled(std::optional<ImageFormat> format, std::optional<CodecStage> stage = std::nullopt);
  static CodecError output_write(std::optional<ImageFormat> format, std::string message,
                                 std::optional<CodecStage> stage = std::nullopt);

  Kind kind() const { return kind_; }
  const std::optional<ImageFormat>& format() const { return format_; }
  const char* feature() const { return feature_; }
  const std::string& message() const { return message_; }
  const std::optional<CodecStage>& stage() const { return stage_; }
  const std::optional<UnsupportedReason>& reason() const { return reason_; }
  const std::optional<std::uint64_t>& offset() const { return offset_; }
  // The structure label, or nullptr when absent.
  const char* identity() const { return identity_; }
  CodecOperation operation() const { return operation_; }
  LimitResource resource() const { return resource_; }
  std::uint64_t maximum() const { return maximum_; }
  std::uint64_t observed() const { return observed_; }
  std::uint64_t minimum() const { return minimum_; }

  // Sets the location of a parse failure (Malformed, Unsupported, Dimensions,
  // Parameter, NeedMoreData); other variants are left unchanged.
  void set_location(std::uint64_t offset, const char* identity);

  CodecError clone() const { return *this; }

  // The message shown to users.
  std::string fmt() const;
  std::string debug(bool pretty = false) const;

  friend bool operator==(const CodecError&, const CodecError&);

 private:
  explicit CodecError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::optional<ImageFormat> format_;
  const char* feature_ = "";
  std::string message_;
  std::optional<CodecStage> stage_;
  std::optional<UnsupportedReason> reason_;
  std::optional<std::uint64_t> offset_;
  const char* identity_ = nullptr;
  CodecOperation operation_ = CodecOperation::Detection;
  LimitResource resource_ = LimitResource::EncodedBytes;
  std::uint64_t maximum_ = 0;
  std::uint64_t observed_ = 0;
  std::uint64_t minimum_ = 0;
};

// The internal error of decoders, encoders and probes.
class CodecFault {
 public:
  enum class Kind : std::uint8_t {
    Malformed,
    NeedMore,
    Unsupported,
    NotImplemented,
    TargetUnavailable,
    Dimensions,
    Parameter,
    LimitExceeded,
    WorkBudgetExceeded,
    Cancelled,
    OutputWrite,
    At,
  };

  static CodecFault malformed(std::string message) { return CodecFault(Kind::Malformed, std::move(message)); }
  static CodecFault need_more(std::uint64_t minimum, std::string message) {
    CodecFault f(Kind::NeedMore, std::move(message));
    f.minimum_ = minimum;
    return f;
  }
  static CodecFault unsupported(std::string message) { return CodecFault(Kind::Unsupported, std::move(message)); }
  static CodecFault not_implemented(std::string message) {
    return CodecFault(Kind::NotImplemented, std::move(message));
  }
  static CodecFault target_unavailable(std::string message) {
    return CodecFault(Kind::TargetUnavailable, std::move(message));
  }
  static CodecFault dimensions(std::string message) { return CodecFault(Kind::Dimensions, std::move(message)); }
  static CodecFault parameter(std::string message) { return CodecFault(Kind::Parameter, std::move(message)); }
  static CodecFault limit_exceeded(CodecError error);
  static CodecFault work_budget_exceeded(std::uint64_t maximum, std::uint64_t observed, LimitResource resource);
  static CodecFault cancelled() { return CodecFault(Kind::Cancelled, {}); }
  static CodecFault output_write(std::string message) { return CodecFault(Kind::OutputWrite, std::move(message)); }
  static CodecFault at(CodecFault inner, std::uint64_t offset, const char* identity);
  // The fault of the same meaning as a public error, for codecs that return a
  // failed raster validation as their own fault. Offset and identity are not
  // carried; `UnknownFormat` and `FeatureDisabled` become `Unsupported` with
  // the error's display text.
  static CodecFault from_codec_error(CodecError error);

  CodecFault(CodecFault&&) noexcept = default;
  CodecFault& operator=(CodecFault&&) noexcept = default;
  CodecFault clone() const;

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::uint64_t minimum() const { return minimum_; }
  std::uint64_t maximum() const { return maximum_; }
  std::uint64_t observed() const { return observed_; }
  LimitResource resource() const { return resource_; }
  // For At: the wrapped fault, its offset and label.
  const CodecFault* inner() const { return inner_.get(); }
  std::uint64_t offset() const { return offset_; }
  const char* identity() const { return identity_; }
  // For LimitExceeded: the carried error.
  const CodecError* limit_error() const { return limit_.get(); }

  // "label: message" for the message-carrying variants (At recurses).
  CodecFault with_context(std::string_view label) &&;
  CodecFault need_more_as_malformed() &&;
  CodecError into_codec_error(ImageFormat format, CodecStage stage) &&;

  std::string debug(bool pretty = false) const;

 private:
  CodecFault(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  std::uint64_t minimum_ = 0;
  std::uint64_t maximum_ = 0;
  std::uint64_t observed_ = 0;
  LimitResource resource_ = LimitResource::EncodedBytes;
  std::uint64_t offset_ = 0;
  const char* identity_ = nullptr;
  std::unique_ptr<CodecFault> inner_;
  std::unique_ptr<CodecError> limit_;
};

template <class T>
using CodecResult = std::expected<T, CodecFault>;

// Returns early from the enclosing function with the fault of a failed result.
#define MAVREL_CODEC_TRY(expr)                                          \
  do {                                                                  \
    if (auto mavrel_try_result_ = (expr); !mavrel_try_result_)          \
      return std::unexpected(std::move(mavrel_try_result_).error());    \
  } while (0)

}  // namespace mavrel::codecs
