#pragma once
// CoreError: the one error value of the imaging core. Each variant is named
// after the Python exception the bindings raise for it.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>

#include "support/codec_error.hpp"
#include "support/pool.hpp"

namespace mavrel {

// Fields of a UnicodeEncodeError; `message` is what the text form shows, the
// other five are the Python exception's constructor arguments, in order.
struct UnicodeEncodeErrorInfo {
  std::string message;
  std::string encoding;
  std::string object;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string reason;
  friend bool operator==(const UnicodeEncodeErrorInfo&, const UnicodeEncodeErrorInfo&) = default;
};

// An operating-system I/O error: the errno value and its text.
struct OsIoError {
  int code = 0;
  std::string message;
  static std::shared_ptr<const OsIoError> from_errno(int code);
};

class CoreError {
 public:
  enum class Kind : std::uint8_t {
    IOError = 0,
    OsError = 1,
    AssertionError = 2,
    IndexError = 3,
    KeyError = 4,
    KeyErrorInt = 5,
    AttributeError = 6,
    EOFError = 7,
    UnsupportedComplexLayout = 8,
    UnidentifiedImageError = 9,
    ValueError = 10,
    OverflowError = 11,
    DecompressionBombError = 12,
    UnicodeEncodeError = 13,
    SyntaxError = 14,
    TypeError = 15,
    ZeroDivisionError = 16,
    SystemError = 17,
    ImageError = 18,
    NotImplementedError = 19,
    UnknownFormat = 20,
    Io = 21,
    MemoryError = 22,
    PaletteError = 23,
    InternalError = 24,
    DimensionError = 25,
  };

  // One factory per variant, named like it.
  static CoreError IOError(std::string m) { return CoreError(Kind::IOError, std::move(m)); }
  static CoreError OsError(std::string m) { return CoreError(Kind::OsError, std::move(m)); }
  static CoreError AssertionError(std::string m) { return CoreError(Kind::AssertionError, std::move(m)); }
  static CoreError IndexError(std::string m) { return CoreError(Kind::IndexError, std::move(m)); }
  static CoreError KeyError(std::string m) { return CoreError(Kind::KeyError, std::move(m)); }
  static CoreError KeyErrorInt(std::int64_t key) { return CoreError(Kind::KeyErrorInt, key); }
  static CoreError AttributeError(std::string m) { return CoreError(Kind::AttributeError, std::move(m)); }
  static CoreError EOFError(std::string m) { return CoreError(Kind::EOFError, std::move(m)); }
  static CoreError UnsupportedComplexLayout() { return CoreError(Kind::UnsupportedComplexLayout, std::monostate{}); }
  static CoreError UnidentifiedImageError(std::string file_name) {
    return CoreError(Kind::UnidentifiedImageError, std::move(file_name));
  }
  static CoreError ValueError(std::string m) { return CoreError(Kind::ValueError, std::move(m)); }
  static CoreError OverflowError(std::string m) { return CoreError(Kind::OverflowError, std::move(m)); }
  static CoreError DecompressionBombError(std::string m) {
    return CoreError(Kind::DecompressionBombError, std::move(m));
  }
  static CoreError UnicodeEncodeError(UnicodeEncodeErrorInfo info) {
    return CoreError(Kind::UnicodeEncodeError, std::move(info));
  }
  static CoreError SyntaxError(std::string m) { return CoreError(Kind::SyntaxError, std::move(m)); }
  static CoreError TypeError(std::string m) { return CoreError(Kind::TypeError, std::move(m)); }
  static CoreError ZeroDivisionError(std::string m) { return CoreError(Kind::ZeroDivisionError, std::move(m)); }
  static CoreError SystemError(std::string m) { return CoreError(Kind::SystemError, std::move(m)); }
  static CoreError ImageError(codecs::CodecError e) { return CoreError(Kind::ImageError, std::move(e)); }
  static CoreError NotImplementedError(std::string m) {
    return CoreError(Kind::NotImplementedError, std::move(m));
  }
  static CoreError UnknownFormat(std::string m) { return CoreError(Kind::UnknownFormat, std::move(m)); }
  static CoreError Io(std::shared_ptr<const OsIoError> e) { return CoreError(Kind::Io, std::move(e)); }
  static CoreError MemoryError(std::string m) { return CoreError(Kind::MemoryError, std::move(m)); }
  static CoreError PaletteError(std::string m) { return CoreError(Kind::PaletteError, std::move(m)); }
  static CoreError InternalError(std::string m) { return CoreError(Kind::InternalError, std::move(m)); }
  static CoreError DimensionError(std::string m) { return CoreError(Kind::DimensionError, std::move(m)); }

  Kind kind() const { return kind_; }
  // The text payload (message or file name); empty for other variants.
  const std::string& message() const;
  std::int64_t key() const;                          // KeyErrorInt
  const UnicodeEncodeErrorInfo& unicode() const;     // UnicodeEncodeError
  const codecs::CodecError& codec_error() const;     // ImageError
  const std::shared_ptr<const OsIoError>& io() const;  // Io

  // The text form: what the system shows when it reports the error as text.
  std::string text() const;
  // The debug form; `pretty` lays payloads out one per line.
  std::string debug(bool pretty = false) const;

  // The variant's name ("ValueError", ...).
  static const char* kind_name(Kind kind);

 private:
  using Payload = std::variant<std::monostate, std::string, std::int64_t, UnicodeEncodeErrorInfo,
                               codecs::CodecError, std::shared_ptr<const OsIoError>>;
  template <class P>
  CoreError(Kind kind, P&& payload) : kind_(kind), payload_(std::forward<P>(payload)) {}

  Kind kind_;
  Payload payload_;
};

// The fixed text of UnsupportedComplexLayout (105 characters with its quotes).
inline constexpr const char* UNSUPPORTED_COMPLEX_LAYOUT_TEXT =
    "'setting text direction, language or font features is not supported without a complex text layout engine'";

template <class T>
using CoreResult = std::expected<T, CoreError>;

// A failure inside a pool task becomes InternalError with the task's message.
CoreError task_failure_error(const support::TaskFailure& failure);
// The outcome of a pool loop as a core result.
CoreResult<void> from_pool(std::expected<void, support::TaskFailure> result);

}  // namespace mavrel
