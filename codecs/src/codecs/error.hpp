#pragma once
// Codec errors: `CodecFault` inside the codecs, `CodecError` (see
// support/codec_error.hpp) at their public boundary. A fault is prefixed with
// the operation's label and converted with the format and the stage of work
// when it leaves the codec package.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "codecs/format.hpp"
#include "support/codec_error.hpp"

namespace mavrel::codecs {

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

// A failed result carrying `fault`.
template <class T>
CodecResult<T> fail(CodecFault fault) {
  return std::unexpected(std::move(fault));
}

// A failed result carrying `fault` at `offset`, inside the structure named
// `identity`.
template <class T>
CodecResult<T> fail_at(CodecFault fault, std::uint64_t offset, const char* identity) {
  return std::unexpected(CodecFault::at(std::move(fault), offset, identity));
}

// Returns early from the enclosing function with the fault of a failed result.
#define MAVREL_CODEC_TRY(expr)                                          \
  do {                                                                  \
    if (auto mavrel_try_result_ = (expr); !mavrel_try_result_)          \
      return std::unexpected(std::move(mavrel_try_result_).error());    \
  } while (0)

}  // namespace mavrel::codecs
