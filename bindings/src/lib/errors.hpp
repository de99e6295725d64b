#pragma once
// From core errors to Python exceptions.
//
// A `PendingException` is an exception that has not been raised yet: its
// class and its argument, held as plain values, so that it can be made on a
// thread that does not hold the interpreter lock (after a core call that ran
// with the lock released) and raised once the lock is back. `error_to_pyerr`
// is the one mapping from a `CoreError` to the exception Python sees.
#include <cstdint>
#include <string>
#include <variant>

#include "support/error.hpp"
#include "lib/pyx.hpp"

namespace mavrel::bindings {

// The module's own exception types, created on first use and kept for the
// process: "_core_parallel.DecompressionBombError" (base Exception) and
// "_core.GpuBatchError" (base RuntimeError). Need the interpreter lock.
PyObject* decompression_bomb_error_type();
PyObject* gpu_batch_error_type();

// The exception classes a pending exception can name.
enum class ExceptionClass : std::uint8_t {
  Exception,
  OSError,
  FileNotFoundError,
  IsADirectoryError,
  AssertionError,
  IndexError,
  KeyError,
  AttributeError,
  EOFError,
  ValueError,
  OverflowError,
  UnicodeEncodeError,
  SyntaxError,
  TypeError,
  ZeroDivisionError,
  SystemError,
  NotImplementedError,
  MemoryError,
  StopIteration,
  RuntimeError,
  DecompressionBombError,
  GpuBatchError,
};

class PendingException {
 public:
  // The argument forms. A message becomes one str, an integer one int; the
  // other forms are spread into positional arguments.
  struct Message {
    std::string text;
  };
  struct Integer {
    std::int64_t value;
  };
  struct UnicodeEncode {
    std::string encoding;
    std::string object;
    std::uint64_t start;
    std::uint64_t end;
    std::string reason;
  };
  // (errno, strerror, filename), which fills the exception's `errno`,
  // `strerror` and `filename` attributes.
  struct FileErrorWithName {
    std::int32_t error_number;
    const char* strerror;  // fixed text
    std::string filename;
  };
  // Like FileErrorWithName with a file name object made by the raising
  // binding (the `bytes` or `str` the caller passed). Owns one reference;
  // made, raised and dropped with the interpreter lock held.
  struct FileErrorWithObject {
    std::int32_t error_number;
    const char* strerror;
    pyx::Ref filename;
  };
  using Argument = std::variant<Message, Integer, UnicodeEncode, FileErrorWithName, FileErrorWithObject>;

  PendingException(ExceptionClass cls, Argument argument) : class_(cls), argument_(std::move(argument)) {}
  PendingException(ExceptionClass cls, std::string message) : class_(cls), argument_(Message{std::move(message)}) {}

  ExceptionClass exception_class() const { return class_; }
  const Argument& argument() const { return argument_; }

  // Makes the exception and sets it as the interpreter's current exception.
  // Needs the interpreter lock. A failure to build the argument objects
  // (memory exhaustion) leaves that failure's MemoryError set instead.
  std::unexpected<pyx::PyErrSet> raise() &&;

 private:
  ExceptionClass class_;
  Argument argument_;
};

// The exception a core error becomes. Creates no Python object and takes no
// lock, so it runs on any thread.
PendingException error_to_pyerr(CoreError error);

// Raises a core error through the mapping (needs the interpreter lock).
inline std::unexpected<pyx::PyErrSet> raise_core_error(CoreError error) {
  return error_to_pyerr(std::move(error)).raise();
}

// The argument tuple (errno, strerror, filename) of a file error.
pyx::PyResult<pyx::Ref> errno_exception_args(std::int32_t error_number, const char* strerror,
                                             std::string_view filename);

// The Python class object of an exception class (a borrowed reference).
PyObject* exception_class_object(ExceptionClass cls);

// The message of UnsupportedComplexLayout: its display text without the
// enclosing single quotes (exactly one removed at each end when the text is
// at least two characters long and quoted at both ends).
std::string strip_enclosing_quotes(std::string text);

}  // namespace mavrel::bindings
