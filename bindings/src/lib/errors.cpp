/*
 * Turns core errors into Python exceptions in two stages. The mapping picks an exception class and
 * stores the argument as plain C++ values; raising later looks up the class object, builds the
 * argument tuple, calls the class and sets the result as current. Functions that build Python
 * objects return `error_set()` once a Python exception is already pending, so callers pass it on
 * without setting another.
 */
#include "lib/errors.hpp"

#include <cerrno>

#include "lib/classes.hpp"

namespace mavrel::bindings {

using pyx::checked;
using pyx::error_set;
using pyx::PyResult;
using pyx::Ref;

// The static cell keeps the type between calls, so raising code and `except` clauses meet the same
// class object.
PyObject* decompression_bomb_error_type() {
  static pyx::TypeCell cell;
  return pyx::exception_type(cell, "_core_parallel.DecompressionBombError", PyExc_Exception);
}

// With RuntimeError as its base, an `except RuntimeError` clause catches it too.
PyObject* gpu_batch_error_type() {
  static pyx::TypeCell cell;
  return pyx::exception_type(cell, "_core.GpuBatchError", PyExc_RuntimeError);
}

PyObject* exception_class_object(ExceptionClass cls) {
  // There is no default label, so a compiler can warn about an enumerator without a case; a value
  // outside the enumeration reaches the throw below.
  switch (cls) {
    case ExceptionClass::Exception: return PyExc_Exception;
    case ExceptionClass::OSError: return PyExc_OSError;
    case ExceptionClass::FileNotFoundError: return PyExc_FileNotFoundError;
    case ExceptionClass::IsADirectoryError: return PyExc_IsADirectoryError;
    case ExceptionClass::AssertionError: return PyExc_AssertionError;
    case ExceptionClass::IndexError: return PyExc_IndexError;
    case ExceptionClass::KeyError: return PyExc_KeyError;
    case ExceptionClass::AttributeError: return PyExc_AttributeError;
    case ExceptionClass::EOFError: return PyExc_EOFError;
    case ExceptionClass::ValueError: return PyExc_ValueError;
    case ExceptionClass::OverflowError: return PyExc_OverflowError;
    case ExceptionClass::UnicodeEncodeError: return PyExc_UnicodeEncodeError;
    case ExceptionClass::SyntaxError: return PyExc_SyntaxError;
    case ExceptionClass::TypeError: return PyExc_TypeError;
    case ExceptionClass::ZeroDivisionError: return PyExc_ZeroDivisionError;
    case ExceptionClass::SystemError: return PyExc_SystemError;
    case ExceptionClass::NotImplementedError: return PyExc_NotImplementedError;
    case ExceptionClass::MemoryError: return PyExc_MemoryError;
    case ExceptionClass::StopIteration: return PyExc_StopIteration;
    case ExceptionClass::RuntimeError: return PyExc_RuntimeError;
    case ExceptionClass::DecompressionBombError: return decompression_bomb_error_type();
    case ExceptionClass::GpuBatchError: return gpu_batch_error_type();
  }
  throw InvariantFailure("unknown exception class");
}

std::string strip_enclosing_quotes(std::string text) {
  // `'abc'` becomes `abc` and `''` becomes the empty string. The size test keeps a lone quote as
  // it is, since there the first and last character are the same one.
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') return text.substr(1, text.size() - 2);
  return text;
}

namespace {

PendingException message(ExceptionClass cls, std::string text) { return PendingException(cls, std::move(text)); }

// "<description> (os error <code>)" for an operating-system error; the bare
// text for an I/O error that carries no system code.
std::string io_display_text(const OsIoError& e) {
  // Code 13 with the text "Permission denied" gives "Permission denied (os error 13)".
  if (e.code == 0) return e.message;
  return e.message + " (os error " + std::to_string(e.code) + ")";
}

// Not-found: a missing file or path. This platform reports all of them, for
// files, directories and path components alike, as ENOENT.
bool io_not_found(const OsIoError& e) { return e.code == ENOENT; }

// Builds the positional argument tuple of a pending exception.
PyResult<Ref> argument_tuple(const PendingException::Argument& argument) {
  using P = PendingException;
  // Each alternative ends in a tuple, the form PyObject_Call takes its positional arguments in.
  // PyTuple_Pack takes its own references, so the local Refs can drop theirs on return, and an
  // early return leaves no object behind.
  return std::visit(
      [](const auto& a) -> PyResult<Ref> {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, P::Message>) {
          auto text = pyx::new_str(a.text);
          if (!text) return error_set();
          return checked(PyTuple_Pack(1, text->get()));
        } else if constexpr (std::is_same_v<A, P::Integer>) {
          auto value = checked(PyLong_FromLongLong(a.value));
          if (!value) return error_set();
          return checked(PyTuple_Pack(1, value->get()));
        } else if constexpr (std::is_same_v<A, P::UnicodeEncode>) {
          // UnicodeEncodeError accepts exactly these five arguments in this order: encoding,
          // object, start, end, reason.
          auto encoding = pyx::new_str(a.encoding);
          if (!encoding) return error_set();
          auto object = pyx::new_str(a.object);
          if (!object) return error_set();
          auto start = checked(PyLong_FromUnsignedLongLong(a.start));
          if (!start) return error_set();
          auto end = checked(PyLong_FromUnsignedLongLong(a.end));
          if (!end) return error_set();
          auto reason = pyx::new_str(a.reason);
          if (!reason) return error_set();
          return checked(
              PyTuple_Pack(5, encoding->get(), object->get(), start->get(), end->get(), reason->get()));
        } else if constexpr (std::is_same_v<A, P::FileErrorWithName>) {
          return errno_exception_args(a.error_number, a.strerror, a.filename);
        } else {
          // Only FileErrorWithObject is left for this branch; an alternative added to the variant
          // would land here as well unless it gets its own test above.
          auto code = checked(PyLong_FromLong(a.error_number));
          if (!code) return error_set();
          auto text = pyx::new_str(a.strerror);
          if (!text) return error_set();
          // PyTuple_Pack needs real objects, so an empty reference is replaced by None.
          PyObject* name = a.filename ? a.filename.get() : Py_None;
          return checked(PyTuple_Pack(3, code->get(), text->get(), name));
        }
      },
      argument);
}

}  // namespace

// Holds no state and makes three new objects, so it needs the interpreter lock. The file name
// becomes a str here; a name that must stay `bytes` goes through FileErrorWithObject instead.
PyResult<Ref> errno_exception_args(std::int32_t error_number, const char* strerror, std::string_view filename) {
  auto code = checked(PyLong_FromLong(error_number));
  if (!code) return error_set();
  auto text = pyx::new_str(strerror);
  if (!text) return error_set();
  auto name = pyx::new_str(filename);
  if (!name) return error_set();
  return checked(PyTuple_Pack(3, code->get(), text->get(), name->get()));
}

std::unexpected<pyx::PyErrSet> PendingException::raise() && {
  // Moving into a local ends the life of the argument in this call, while the lock is held; a
  // FileErrorWithObject gives up its reference here and not wherever the emptied source is
  // destroyed.
  PendingException self = std::move(*this);
  PyObject* cls = exception_class_object(self.class_);
  auto args = argument_tuple(self.argument_);
  if (!args) return error_set();
  auto exception = checked(PyObject_Call(cls, args->get(), nullptr));
  if (!exception) return error_set();
  // The type is read from the instance, not from `cls`, because calling OSError with an errno can
  // return a subclass: errno 2 gives a FileNotFoundError. PyErr_SetObject takes its own
  // references, so `exception` may drop its one afterwards.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception->get())), exception->get());
  return error_set();
}

PendingException error_to_pyerr(CoreError error) {
  using K = CoreError::Kind;
  using C = ExceptionClass;
  switch (error.kind()) {
    case K::IOError: return message(C::OSError, error.message());
    case K::OsError: return message(C::OSError, error.message());
    case K::AssertionError: return message(C::AssertionError, error.message());
    case K::IndexError: return message(C::IndexError, error.message());
    case K::KeyError: return message(C::KeyError, error.message());
    // The key stays an integer, so `args[0]` of the KeyError is an int and not its text.
    case K::KeyErrorInt: return PendingException(C::KeyError, PendingException::Integer{error.key()});
    case K::AttributeError: return message(C::AttributeError, error.message());
    case K::EOFError: return message(C::EOFError, error.message());
    case K::UnsupportedComplexLayout:
      // The str() of a KeyError shows the repr of its single argument, so quotes left in the text
      // would appear inside a second pair.
      return message(C::KeyError, strip_enclosing_quotes(error.text()));
    case K::UnidentifiedImageError: return message(C::ValueError, error.message());
    case K::ValueError: return message(C::ValueError, error.message());
    case K::OverflowError: return message(C::OverflowError, error.message());
    case K::DecompressionBombError: return message(C::DecompressionBombError, error.message());
    case K::UnicodeEncodeError: {
      // `u` refers into `error`, which lives until the return; the pending exception gets its own
      // strings and can outlive it.
      const UnicodeEncodeErrorInfo& u = error.unicode();
      return PendingException(C::UnicodeEncodeError,
                              PendingException::UnicodeEncode{u.encoding, u.object, u.start, u.end, u.reason});
    }
    case K::SyntaxError: return message(C::SyntaxError, error.message());
    case K::TypeError: return message(C::TypeError, error.message());
    case K::ZeroDivisionError: return message(C::ZeroDivisionError, error.message());
    case K::SystemError: return message(C::SystemError, error.message());
    case K::ImageError: return message(C::OSError, error.codec_error().fmt());
    case K::NotImplementedError: return message(C::NotImplementedError, error.message());
    case K::UnknownFormat: return message(C::ValueError, error.message());
    case K::Io: {
      const auto& io = error.io();
      // Without I/O details there is no code to classify by, so the result is a plain OSError with
      // empty text.
      if (!io) return message(C::OSError, std::string());
      // The text is the only argument, so the exception's `errno` attribute stays None and the
      // code is visible only in the message.
      return message(io_not_found(*io) ? C::FileNotFoundError : C::OSError, io_display_text(*io));
    }
    case K::MemoryError: return message(C::MemoryError, error.message());
    case K::PaletteError: return message(C::ValueError, error.message());
    // Plain Exception means that handlers for RuntimeError or ValueError do not catch an internal
    // error.
    case K::InternalError: return message(C::Exception, error.message());
    case K::DimensionError: return message(C::ValueError, error.message());
  }
  // A kind outside the enumeration can only come from a corrupted value.
  return message(C::SystemError, std::string("unknown core error kind ") + CoreError::kind_name(error.kind()));
}

}  // namespace mavrel::bindings
