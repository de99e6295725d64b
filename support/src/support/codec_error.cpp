/*
 * Builds codec errors and turns them into text. A static constructor fixes the kind and fills the
 * fields that kind uses; a parse failure may then get an offset and a structure label through
 * set_location. From there fmt gives the short user message and debug the fuller record, both
 * switching on the kind, so a new kind needs a constructor and a case in both, and a new field a
 * place in the comparison. The name functions supply the enumerator texts for these outputs.
 */
#include "support/codec_error.hpp"

#include <string>
#include <vector>

#include "support/debug_format.hpp"

namespace mavrel::codecs {

using support::debug_option;
using support::debug_quote;
using support::debug_struct;
using support::debug_tuple;
using support::DebugField;

// The switch has no default, so a compiler with switch warnings on can point out a stage added
// without a name. The return after it covers a value outside the enumerators.
std::string_view stage_name(CodecStage stage) {
  switch (stage) {
    case CodecStage::Inspection: return "Inspection";
    case CodecStage::StillDecode: return "StillDecode";
    case CodecStage::StillEncode: return "StillEncode";
    case CodecStage::SequenceDecode: return "SequenceDecode";
    case CodecStage::SequenceEncode: return "SequenceEncode";
    case CodecStage::Verification: return "Verification";
  }
  return "?";
}

std::string_view operation_name(CodecOperation op) {
  switch (op) {
    case CodecOperation::Detection: return "Detection";
    case CodecOperation::Inspection: return "Inspection";
    case CodecOperation::StillDecode: return "StillDecode";
    case CodecOperation::StillEncode: return "StillEncode";
    case CodecOperation::SequenceDecode: return "SequenceDecode";
    case CodecOperation::SequenceEncode: return "SequenceEncode";
  }
  return "?";
}

std::string_view resource_name(LimitResource resource) {
  // Indexed by the enumerator's value, so the order must follow LimitResource: Width is 4 and
  // names[4] is "Width". A resource inserted in the middle of the enum has to be inserted at the
  // same place here.
  static constexpr std::string_view names[] = {
      "EncodedBytes", "EncodedOutputBytes", "EncodeWorkUnits", "DecodeWorkUnits", "Width",
      "Height",       "Pixels",             "PrimaryDecodedBytes", "Frames",      "FrameDecodedBytes",
      "SequenceDecodedBytes", "MetadataBytes", "NoBudget"};
  const auto i = static_cast<std::size_t>(resource);
  // NoBudget, at 12, is the last index with a name; a larger value gives "?" instead of reading
  // past the table.
  return i < std::size(names) ? names[i] : "?";
}

std::string_view reason_name(UnsupportedReason reason) {
  switch (reason) {
    case UnsupportedReason::TargetUnavailable: return "TargetUnavailable";
    case UnsupportedReason::NotImplemented: return "NotImplemented";
    case UnsupportedReason::PolicyDenied: return "PolicyDenied";
  }
  return "?";
}

// Six stages fold into four operations: inspection counts as still decoding and verification as
// still encoding. Detection and Inspection therefore never come out of here, though both exist as
// operations.
CodecOperation operation_for_stage(CodecStage stage) {
  switch (stage) {
    case CodecStage::Inspection:
    case CodecStage::StillDecode: return CodecOperation::StillDecode;
    case CodecStage::StillEncode:
    case CodecStage::Verification: return CodecOperation::StillEncode;
    case CodecStage::SequenceDecode: return CodecOperation::SequenceDecode;
    case CodecStage::SequenceEncode: return CodecOperation::SequenceEncode;
  }
  return CodecOperation::StillDecode;
}

// ---------------------------------------------------------------- CodecError

CodecError CodecError::unknown_format() { return CodecError(Kind::UnknownFormat); }

// Keeps only the pointer to the feature name, so the text must outlive the error and its copies,
// as a string literal does. It must not be null, since the comparison and both text forms read it
// as a C string.
CodecError CodecError::feature_disabled(ImageFormat format, const char* feature) {
  CodecError e(Kind::FeatureDisabled);
  e.format_ = format;
  e.feature_ = feature;
  return e;
}

CodecError CodecError::malformed(ImageFormat format, std::string message, std::optional<CodecStage> stage) {
  CodecError e(Kind::Malformed);
  e.format_ = format;
  e.message_ = std::move(message);
  e.stage_ = stage;
  return e;
}

// The reason goes into the debug form and the comparison but not into the user message, so a
// caller who wants users to see it has to word it in the message.
CodecError CodecError::unsupported(std::optional<ImageFormat> format, std::string message,
                                   std::optional<CodecStage> stage, std::optional<UnsupportedReason> reason) {
  CodecError e(Kind::Unsupported);
  e.format_ = format;
  e.message_ = std::move(message);
  e.stage_ = stage;
  e.reason_ = reason;
  return e;
}

CodecError CodecError::dimensions(std::optional<ImageFormat> format, std::string message,
                                  std::optional<CodecStage> stage) {
  CodecError e(Kind::Dimensions);
  e.format_ = format;
  e.message_ = std::move(message);
  e.stage_ = stage;
  return e;
}

CodecError CodecError::parameter(std::optional<ImageFormat> format, std::string message,
                                 std::optional<CodecStage> stage) {
  CodecError e(Kind::Parameter);
  e.format_ = format;
  e.message_ = std::move(message);
  e.stage_ = stage;
  return e;
}

// The maximum comes before the observed value. Both have the same type, so the compiler does not
// notice swapped arguments.
CodecError CodecError::limit_exceeded(std::optional<ImageFormat> format, CodecOperation operation,
                                      LimitResource resource, std::uint64_t maximum, std::uint64_t observed) {
  CodecError e(Kind::LimitExceeded);
  e.format_ = format;
  e.operation_ = operation;
  e.resource_ = resource;
  e.maximum_ = maximum;
  e.observed_ = observed;
  return e;
}

CodecError CodecError::need_more_data(std::optional<ImageFormat> format, std::uint64_t minimum,
                                      std::optional<CodecStage> stage) {
  CodecError e(Kind::NeedMoreData);
  e.format_ = format;
  e.minimum_ = minimum;
  e.stage_ = stage;
  return e;
}

CodecError CodecError::cancelled(std::optional<ImageFormat> format, std::optional<CodecStage> stage) {
  CodecError e(Kind::Cancelled);
  e.format_ = format;
  e.stage_ = stage;
  return e;
}

CodecError CodecError::output_write(std::optional<ImageFormat> format, std::string message,
                                    std::optional<CodecStage> stage) {
  CodecError e(Kind::OutputWrite);
  e.format_ = format;
  e.message_ = std::move(message);
  e.stage_ = stage;
  return e;
}

// A second call replaces the first location, so the last caller wins when an error passes through
// several layers. The label is stored as a pointer, not copied, and has to outlive the error and
// its copies.
void CodecError::set_location(std::uint64_t offset, const char* identity) {
  switch (kind_) {
    case Kind::Malformed:
    case Kind::Unsupported:
    case Kind::Dimensions:
    case Kind::Parameter:
    case Kind::NeedMoreData:
      offset_ = offset;
      identity_ = identity;
      break;
    default: break;
  }
}

bool operator==(const CodecError& a, const CodecError& b) {
  // Labels are compared by text, since equal literals need not share an address. A null label
  // equals only another null one, so an absent label differs from an empty one.
  auto same_identity = [](const char* x, const char* y) {
    if (!x || !y) return x == y;
    return std::string_view(x) == std::string_view(y);
  };
  // Every field takes part, also those the kind does not use; these hold their defaults on both
  // sides and so cannot make two errors of one kind differ. Two errors with the same user message
  // can still be unequal, for example by stage or offset.
  return a.kind_ == b.kind_ && a.format_ == b.format_ && std::string_view(a.feature_) == b.feature_ &&
         a.message_ == b.message_ && a.stage_ == b.stage_ && a.reason_ == b.reason_ && a.offset_ == b.offset_ &&
         same_identity(a.identity_, b.identity_) && a.operation_ == b.operation_ && a.resource_ == b.resource_ &&
         a.maximum_ == b.maximum_ && a.observed_ == b.observed_ && a.minimum_ == b.minimum_;
}

std::string CodecError::fmt() const {
  // Empty when no format is set; the kinds that allow this pick a wording without the name below.
  const std::string fmt_name = format_ ? std::string(format_name(*format_)) : std::string();
  switch (kind_) {
    case Kind::UnknownFormat: return "unknown image format";
    case Kind::FeatureDisabled: return "codec feature `" + std::string(feature_) + "` is disabled for " + fmt_name;
    case Kind::Malformed: return "malformed " + fmt_name + " image data: " + message_;
    case Kind::Unsupported:
      return format_ ? "unsupported " + fmt_name + ": " + message_ : "unsupported: " + message_;
    case Kind::Dimensions:
      return format_ ? "invalid " + fmt_name + " dimensions: " + message_ : "invalid image dimensions: " + message_;
    case Kind::Parameter:
      return format_ ? "invalid " + fmt_name + " parameter: " + message_ : "invalid image parameter: " + message_;
    // Without a format, a Width limit of 100 met by 200 in StillDecode reads "StillDecode exceeded
    // Width limit: observed 200, maximum 100". With one, its name and a blank go in front.
    case Kind::LimitExceeded: {
      std::string tail = std::string(operation_name(operation_)) + " exceeded " +
                         std::string(resource_name(resource_)) + " limit: observed " + std::to_string(observed_) +
                         ", maximum " + std::to_string(maximum_);
      return format_ ? fmt_name + " " + tail : tail;
    }
    case Kind::NeedMoreData:
      return format_ ? "need at least " + std::to_string(minimum_) + " bytes of " + fmt_name + " input"
                     : "need at least " + std::to_string(minimum_) + " bytes of input";
    case Kind::Cancelled: return format_ ? "cancelled " + fmt_name + " operation" : "cancelled operation";
    case Kind::OutputWrite:
      return format_ ? "failed to write " + fmt_name + " output: " + message_
                     : "failed to write encoded output: " + message_;
  }
  return {};
}

namespace {

// Show turns the held value into text, either a string_view from a name function or a string from
// a lambda, and the conversion to std::string accepts both.
template <class T, class Show>
std::string opt(const std::optional<T>& v, Show show, bool pretty) {
  if (!v) return "None";
  return debug_option(std::string(show(*v)), pretty);
}

// The quotes set an empty label, Some(""), apart from a missing one, None.
std::string opt_identity(const char* identity, bool pretty) {
  if (!identity) return "None";
  return debug_option(debug_quote(identity), pretty);
}

}  // namespace

std::string CodecError::debug(bool pretty) const {
  auto fmt_opt = [&] { return opt(format_, format_name, pretty); };
  auto stage_opt = [&] { return opt(stage_, stage_name, pretty); };
  auto offset_opt = [&] { return opt(offset_, [](std::uint64_t o) { return std::to_string(o); }, pretty); };
  // For the kinds whose constructor requires a format: Malformed prints the bare name, where
  // Unsupported, whose format is optional, prints it inside Some( ).
  const std::string fmt_plain = format_ ? std::string(format_name(*format_)) : "None";
  switch (kind_) {
    case Kind::UnknownFormat: return "UnknownFormat";
    case Kind::FeatureDisabled:
      return debug_struct("FeatureDisabled", {{"format", fmt_plain}, {"feature", debug_quote(feature_)}}, pretty);
    case Kind::Malformed:
      return debug_struct("Malformed",
                          {{"format", fmt_plain},
                           {"message", debug_quote(message_)},
                           {"stage", stage_opt()},
                           {"offset", offset_opt()},
                           {"identity", opt_identity(identity_, pretty)}},
                          pretty);
    case Kind::Unsupported:
      return debug_struct("Unsupported",
                          {{"format", fmt_opt()},
                           {"message", debug_quote(message_)},
                           {"stage", stage_opt()},
                           {"reason", opt(reason_, reason_name, pretty)},
                           {"offset", offset_opt()},
                           {"identity", opt_identity(identity_, pretty)}},
                          pretty);
    // Both kinds carry the same fields in the same order, so only the printed name differs.
    case Kind::Dimensions:
    case Kind::Parameter:
      return debug_struct(kind_ == Kind::Dimensions ? "Dimensions" : "Parameter",
                          {{"format", fmt_opt()},
                           {"message", debug_quote(message_)},
                           {"stage", stage_opt()},
                           {"offset", offset_opt()},
                           {"identity", opt_identity(identity_, pretty)}},
                          pretty);
    case Kind::LimitExceeded:
      return debug_struct("LimitExceeded",
                          {{"format", fmt_opt()},
                           {"operation", std::string(operation_name(operation_))},
                           {"resource", std::string(resource_name(resource_))},
                           {"maximum", std::to_string(maximum_)},
                           {"observed", std::to_string(observed_)}},
                          pretty);
    case Kind::NeedMoreData:
      return debug_struct("NeedMoreData",
                          {{"format", fmt_opt()},
                           {"stage", stage_opt()},
                           {"offset", offset_opt()},
                           {"identity", opt_identity(identity_, pretty)},
                           {"minimum", std::to_string(minimum_)}},
                          pretty);
    case Kind::Cancelled:
      return debug_struct("Cancelled", {{"format", fmt_opt()}, {"stage", stage_opt()}}, pretty);
    case Kind::OutputWrite:
      return debug_struct("OutputWrite",
                          {{"format", fmt_opt()}, {"message", debug_quote(message_)}, {"stage", stage_opt()}},
                          pretty);
  }
  return {};
}

}  // namespace mavrel::codecs
