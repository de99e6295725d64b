#pragma once
// The public error of the codec package, `CodecError`, with the stages,
// operations and limit resources it names. It lives beside `CoreError`
// because every layer above the codecs carries or reports it.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/image_format.hpp"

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

}  // namespace mavrel::codecs
