/*
 * Builds, relabels, converts and prints the faults that codec code passes around. A fault is made
 * by a factory, may be wrapped by `at` with an offset and label, gets the operation's prefix from
 * `with_context`, and is used up by `into_codec_error`, which adds the format and stage that the
 * fault itself does not hold. `from_codec_error` goes the other way. The kind decides which fields
 * mean anything, and the operations that rewrite or convert a fault recurse through `At`, so a
 * wrapper never hides the fault inside it.
 */
#include "codecs/error.hpp"

#include <string>
#include <vector>

#include "support/debug_format.hpp"

namespace mavrel::codecs {

using support::debug_quote;
using support::debug_struct;
using support::debug_tuple;
using support::DebugField;

// ---------------------------------------------------------------- CodecFault

CodecFault CodecFault::limit_exceeded(CodecError error) {
  CodecFault f(Kind::LimitExceeded, {});
  // `into_codec_error` and `debug` dereference `limit_` for this kind without a null test, so it
  // must be set here. A moved-from fault keeps its kind but loses the pointer, so it must not be
  // converted or printed.
  f.limit_ = std::make_unique<CodecError>(std::move(error));
  return f;
}

// Holds only the numbers and the resource; the message stays empty. `into_codec_error` supplies
// the format and derives the operation from the stage.
CodecFault CodecFault::work_budget_exceeded(std::uint64_t maximum, std::uint64_t observed, LimitResource resource) {
  CodecFault f(Kind::WorkBudgetExceeded, {});
  f.maximum_ = maximum;
  f.observed_ = observed;
  f.resource_ = resource;
  return f;
}

CodecFault CodecFault::at(CodecFault inner, std::uint64_t offset, const char* identity) {
  CodecFault f(Kind::At, {});
  f.inner_ = std::make_unique<CodecFault>(std::move(inner));
  f.offset_ = offset;
  // Only the pointer is stored, here and in `clone`, so the label must outlive every copy of the
  // fault; a string literal does.
  f.identity_ = identity;
  return f;
}

CodecFault CodecFault::from_codec_error(CodecError error) {
  using K = CodecError::Kind;
  switch (error.kind()) {
    case K::Malformed: return malformed(error.message());
    case K::Dimensions: return dimensions(error.message());
    case K::Parameter: return parameter(error.message());
    case K::OutputWrite: return output_write(error.message());
    case K::Unsupported:
      if (error.reason() == UnsupportedReason::NotImplemented) return not_implemented(error.message());
      if (error.reason() == UnsupportedReason::TargetUnavailable) return target_unavailable(error.message());
      // Any other reason, or none, becomes the plain kind, and the reason is lost.
      return unsupported(error.message());
    // The whole error is kept, so `into_codec_error` later returns it as it was and ignores the
    // format and stage it is given.
    case K::LimitExceeded: return limit_exceeded(std::move(error));
    case K::NeedMoreData: return need_more(error.minimum(), "incremental input required");
    case K::Cancelled: return cancelled();
    case K::UnknownFormat:
    case K::FeatureDisabled: break;
  }
  return unsupported(error.fmt());
}

// Copying is explicit because the two `unique_ptr` members make the class move-only. The wrapped
// fault is cloned recursively, so the copy shares neither owned object with the source.
CodecFault CodecFault::clone() const {
  CodecFault f(kind_, message_);
  f.minimum_ = minimum_;
  f.maximum_ = maximum_;
  f.observed_ = observed_;
  f.resource_ = resource_;
  f.offset_ = offset_;
  f.identity_ = identity_;
  if (inner_) f.inner_ = std::make_unique<CodecFault>(inner_->clone());
  if (limit_) f.limit_ = std::make_unique<CodecError>(*limit_);
  return f;
}

CodecFault CodecFault::with_context(std::string_view label) && {
  switch (kind_) {
    case Kind::Malformed:
    case Kind::NeedMore:
    case Kind::Unsupported:
    case Kind::NotImplemented:
    case Kind::TargetUnavailable:
    case Kind::Dimensions:
    case Kind::Parameter: {
      std::string prefixed;
      // Label, two bytes for ": ", and message: "encode" with a 32-character message reserves 6 +
      // 2 + 32 = 40 bytes.
      prefixed.reserve(label.size() + 2 + message_.size());
      prefixed.append(label).append(": ").append(message_);
      message_ = std::move(prefixed);
      return std::move(*this);
    }
    // The prefix goes on the innermost message; the offset and identity of the wrapper stay as
    // they are.
    case Kind::At: {
      *inner_ = std::move(*inner_).with_context(label);
      return std::move(*this);
    }
    // Limit, budget, cancellation and output-write faults pass through without the label.
    default: return std::move(*this);
  }
}

// Drops the minimum byte count and keeps the message. Both kinds convert to the same public error,
// so the change shows only while the value is still a fault.
CodecFault CodecFault::need_more_as_malformed() && {
  if (kind_ == Kind::NeedMore) return malformed(std::move(message_));
  if (kind_ == Kind::At) {
    *inner_ = std::move(*inner_).need_more_as_malformed();
  }
  return std::move(*this);
}

CodecError CodecFault::into_codec_error(ImageFormat format, CodecStage stage) && {
  switch (kind_) {
    case Kind::Malformed:
    case Kind::NeedMore: return CodecError::malformed(format, std::move(message_), stage);
    case Kind::Unsupported: return CodecError::unsupported(format, std::move(message_), stage, std::nullopt);
    case Kind::NotImplemented:
      return CodecError::unsupported(format, std::move(message_), stage, UnsupportedReason::NotImplemented);
    case Kind::TargetUnavailable:
      return CodecError::unsupported(format, std::move(message_), stage, UnsupportedReason::TargetUnavailable);
    case Kind::Dimensions: return CodecError::dimensions(format, std::move(message_), stage);
    case Kind::Parameter: return CodecError::parameter(format, std::move(message_), stage);
    case Kind::LimitExceeded: return std::move(*limit_);
    case Kind::WorkBudgetExceeded:
      return CodecError::limit_exceeded(format, operation_for_stage(stage), resource_, maximum_, observed_);
    case Kind::Cancelled: return CodecError::cancelled(format, stage);
    case Kind::OutputWrite: return CodecError::output_write(format, std::move(message_), stage);
    case Kind::At: {
      CodecError e = std::move(*inner_).into_codec_error(format, stage);
      // The location is set after the inner conversion, so with nested wrappers the outermost one
      // is applied last.
      e.set_location(offset_, identity_);
      return e;
    }
  }
  // Each enumerator returns above; this is reached only if `kind_` holds some other value.
  return CodecError::unknown_format();
}

std::string CodecFault::debug(bool pretty) const {
  auto quoted = [&](std::string_view name) { return debug_tuple(name, {debug_quote(message_)}, pretty); };
  switch (kind_) {
    case Kind::Malformed: return quoted("Malformed");
    case Kind::Unsupported: return quoted("Unsupported");
    case Kind::NotImplemented: return quoted("NotImplemented");
    case Kind::TargetUnavailable: return quoted("TargetUnavailable");
    case Kind::Dimensions: return quoted("Dimensions");
    case Kind::Parameter: return quoted("Parameter");
    case Kind::OutputWrite: return quoted("OutputWrite");
    case Kind::LimitExceeded: return debug_tuple("LimitExceeded", {limit_->debug(pretty)}, pretty);
    case Kind::NeedMore:
      return debug_struct("NeedMore", {{"minimum", std::to_string(minimum_)}, {"message", debug_quote(message_)}},
                          pretty);
    case Kind::WorkBudgetExceeded:
      return debug_struct("WorkBudgetExceeded",
                          {{"maximum", std::to_string(maximum_)},
                           {"observed", std::to_string(observed_)},
                           {"resource", std::string(resource_name(resource_))}},
                          pretty);
    case Kind::Cancelled: return "Cancelled";
    case Kind::At:
      return debug_struct("At",
                          {{"error", inner_->debug(pretty)},
                           {"offset", std::to_string(offset_)},
                           {"identity", debug_quote(identity_ ? identity_ : "")}},
                          pretty);
  }
  return {};
}

}  // namespace mavrel::codecs
