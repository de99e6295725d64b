/*
 * Reads the payload of a CoreError back out and renders it as text. Each accessor asks the payload
 * variant for one type and, when another is held, returns a fallback instead of throwing. text()
 * and debug() switch on the kind and call the accessor that fits it, so the factories' pairing of
 * kind and payload is what keeps their output meaningful. Failures of pool tasks enter through the
 * two functions at the end.
 */
#include "support/error.hpp"

#include <cstring>

#include "support/debug_format.hpp"

namespace mavrel {

using support::debug_quote;
using support::debug_struct;
using support::debug_tuple;

std::shared_ptr<const OsIoError> OsIoError::from_errno(int code) {
  // strerror may reuse its buffer on a later call, so the text is copied into the string here.
  return std::make_shared<const OsIoError>(OsIoError{code, std::strerror(code)});
}

namespace {
// A static, because message() returns a reference that must outlive the call.
const std::string& empty_string() {
  static const std::string s;
  return s;
}
}  // namespace

const std::string& CoreError::message() const {
  if (const auto* s = std::get_if<std::string>(&payload_)) return *s;
  return empty_string();
}

// The fallback 0 is also a valid key, so only kind() tells KeyErrorInt(0) from another variant.
std::int64_t CoreError::key() const {
  const auto* k = std::get_if<std::int64_t>(&payload_);
  return k ? *k : 0;
}

const UnicodeEncodeErrorInfo& CoreError::unicode() const {
  static const UnicodeEncodeErrorInfo none;
  const auto* u = std::get_if<UnicodeEncodeErrorInfo>(&payload_);
  return u ? *u : none;
}

const codecs::CodecError& CoreError::codec_error() const {
  static const codecs::CodecError none = codecs::CodecError::unknown_format();
  const auto* c = std::get_if<codecs::CodecError>(&payload_);
  return c ? *c : none;
}

const std::shared_ptr<const OsIoError>& CoreError::io() const {
  static const std::shared_ptr<const OsIoError> none;
  const auto* p = std::get_if<std::shared_ptr<const OsIoError>>(&payload_);
  return p ? *p : none;
}

const char* CoreError::kind_name(Kind kind) {
  // Indexed by the numeric value of Kind, so the order must follow the enum: KeyErrorInt is 5 and
  // names[5] is "KeyErrorInt". A value past the table gives "?".
  static constexpr const char* names[] = {
      "IOError",        "OsError",        "AssertionError",      "IndexError",
      "KeyError",       "KeyErrorInt",    "AttributeError",      "EOFError",
      "UnsupportedComplexLayout",         "UnidentifiedImageError", "ValueError",
      "OverflowError",  "DecompressionBombError", "UnicodeEncodeError", "SyntaxError",
      "TypeError",      "ZeroDivisionError", "SystemError",       "ImageError",
      "NotImplementedError", "UnknownFormat", "Io",               "MemoryError",
      "PaletteError",   "InternalError",  "DimensionError"};
  const auto i = static_cast<std::size_t>(kind);
  return i < std::size(names) ? names[i] : "?";
}

// Kinds without a case show their message bare: ValueError("bad") gives "bad", while
// PaletteError("bad") gives "palette error: bad".
std::string CoreError::text() const {
  switch (kind_) {
    case Kind::AssertionError: return "assertion failed: " + message();
    case Kind::KeyErrorInt: return std::to_string(key());
    case Kind::UnsupportedComplexLayout: return UNSUPPORTED_COMPLEX_LAYOUT_TEXT;
    case Kind::UnidentifiedImageError: return "cannot identify image file '" + message() + "'";
    case Kind::UnicodeEncodeError: return unicode().message;
    case Kind::ImageError: return "image processing error: " + codec_error().fmt();
    case Kind::UnknownFormat: return "unknown format: " + message();
    // The pointer may be null, from Io(nullptr) or the accessor's fallback; the text then ends
    // after the prefix.
    case Kind::Io: return "IO error: " + (io() ? io()->message : std::string());
    case Kind::PaletteError: return "palette error: " + message();
    case Kind::InternalError: return "internal error: " + message();
    case Kind::DimensionError: return "invalid dimensions: " + message();
    default: return message();
  }
}

std::string CoreError::debug(bool pretty) const {
  const char* name = kind_name(kind_);
  switch (kind_) {
    case Kind::UnsupportedComplexLayout: return name;
    case Kind::KeyErrorInt: return debug_tuple(name, {std::to_string(key())}, pretty);
    case Kind::UnicodeEncodeError: {
      const auto& u = unicode();
      return debug_struct(name,
                          {{"message", debug_quote(u.message)},
                           {"encoding", debug_quote(u.encoding)},
                           {"object", debug_quote(u.object)},
                           {"start", std::to_string(u.start)},
                           {"end", std::to_string(u.end)},
                           {"reason", debug_quote(u.reason)}},
                          pretty);
    }
    case Kind::ImageError: return debug_tuple(name, {codec_error().debug(pretty)}, pretty);
    case Kind::Io: {
      const auto& e = io();
      // The OS error is rendered first and nested in the outer tuple as a ready string; a null
      // pointer becomes None.
      const std::string inner =
          e ? debug_struct("Os", {{"code", std::to_string(e->code)}, {"message", debug_quote(e->message)}}, pretty)
            : std::string("None");
      return debug_tuple(name, {inner}, pretty);
    }
    default: return debug_tuple(name, {debug_quote(message())}, pretty);
  }
}

CoreError task_failure_error(const support::TaskFailure& failure) { return CoreError::InternalError(failure.message); }

// Success becomes an empty result; a failure keeps only its message, as InternalError.
CoreResult<void> from_pool(std::expected<void, support::TaskFailure> result) {
  if (!result) return std::unexpected(task_failure_error(result.error()));
  return {};
}

}  // namespace mavrel
