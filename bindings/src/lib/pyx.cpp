/*
 * Raises, annotates and translates Python exceptions, and builds the borrows, strings and capsules
 * whose failures are reported that way. A step that returns the error marker has left an exception
 * set, so its caller returns at once and raises nothing further. lenient_i64 works the other way
 * round: it clears the exception and answers with an empty optional.
 */
#include "lib/pyx.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace mavrel::bindings::pyx {

std::unexpected<PyErrSet> raise(PyObject* type, std::string_view message) {
  auto text = new_str(message);
  // If the text cannot be made, the exception from new_str stays set instead, so the returned
  // marker is true either way.
  if (text) PyErr_SetObject(type, text->get());
  return error_set();
}

void add_note_to_current(std::string_view note) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // Fetching also clears the current exception, so the Python calls below start with none pending.
  PyErr_Fetch(&type, &value, &traceback);
  if (!type) return;
  // A fetched value may still be a bare message or null; normalizing makes it an exception
  // instance, on which add_note can be looked up.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value && traceback) PyException_SetTraceback(value, traceback);
  if (value) {
    Ref add_note = Ref::steal(PyObject_GetAttrString(value, "add_note"));
    if (!add_note) {
      PyErr_Clear();  // an interpreter without exception notes
    } else if (auto text = new_str(note)) {
      Ref done = Ref::steal(PyObject_CallFunctionObjArgs(add_note.get(), text->get(), nullptr));
      if (!done) PyErr_Clear();
    } else {
      PyErr_Clear();
    }
  }
  // Restoring takes over the three fetched references, so none of them is released here.
  PyErr_Restore(type, value, traceback);
}

void unrecoverable(std::string_view message) {
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  // abort need not flush open streams, so the message has to be written out first.
  std::fflush(stderr);
  std::abort();
}

PyResult<Borrow> borrow_shared(BorrowFlag& flag) {
  if (!flag.try_shared()) return raise(PyExc_RuntimeError, ALREADY_MUTABLY_BORROWED);
  // The borrow keeps a pointer to the flag, so the object that holds the flag must outlive it.
  return Borrow(&flag, Borrow::Kind::Shared);
}

PyResult<Borrow> borrow_exclusive(BorrowFlag& flag) {
  if (!flag.try_exclusive()) return raise(PyExc_RuntimeError, ALREADY_BORROWED);
  return Borrow(&flag, Borrow::Kind::Exclusive);
}

std::uint64_t current_thread_id() { return static_cast<std::uint64_t>(PyThread_get_thread_ident()); }

std::unexpected<PyErrSet> raise_sent_to_other_thread(const char* backing_name) {
  return raise(PyExc_RuntimeError, std::string(backing_name) + " is unsendable, but sent to another thread");
}

// Call this only from inside a catch block: the bare throw rethrows the exception being handled,
// and without one it ends the process.
void raise_from_current_cpp_exception() noexcept {
  try {
    throw;
  } catch (const InvariantFailure& e) {
    raise(PyExc_SystemError, e.what());
  } catch (const std::bad_alloc&) {
    // This handler has to stay ahead of the one for std::exception, which matches bad_alloc too
    // and would turn it into SystemError.
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise(PyExc_SystemError, e.what());
  } catch (...) {
    raise(PyExc_SystemError, "unknown C++ exception");
  }
}

namespace {
void destroy_token(PyObject* capsule) {
  // The pointer is only given out for a matching name, so the capsule's own name is read back
  // first.
  const char* name = PyCapsule_GetName(capsule);
  if (void* block = PyCapsule_GetPointer(capsule, name)) {
    std::free(block);
  } else {
    PyErr_Clear();
  }
}
}  // namespace

PyResult<Ref> token_capsule(const char* name) {
  auto* block = static_cast<unsigned char*>(std::malloc(1));
  if (!block) {
    PyErr_NoMemory();
    return error_set();
  }
  *block = 0;
  PyObject* capsule = PyCapsule_New(block, name, &destroy_token);
  if (!capsule) {
    // The destructor belongs to a capsule that was never made, so the block is still ours to free.
    std::free(block);
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "failed to create a capsule");
    return error_set();
  }
  return Ref::steal(capsule);
}

PyResult<Ref> new_str(std::string_view text) {
  return checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

PyResult<std::string> type_name_of(PyObject* o) {
  auto name = checked(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__"));
  if (!name) return error_set();
  // A metaclass can make `__name__` something other than a str, hence the conversion before the
  // UTF-8 read.
  auto text = checked(PyObject_Str(name->get()));
  if (!text) return error_set();
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text->get(), &size);
  if (!utf8) return error_set();
  // The UTF-8 buffer belongs to the str object, which is released on return, so the bytes are
  // copied.
  return std::string(utf8, static_cast<std::size_t>(size));
}

std::optional<std::int64_t> lenient_i64(PyObject* o) {
  // An object without __index__ would only raise a TypeError (whose message
  // costs more than the rest of the conversion) for us to clear.
  if (!PyIndex_Check(o)) return std::nullopt;
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) {
    PyErr_Clear();
    return std::nullopt;
  }
  const long long v = PyLong_AsLongLong(index.get());
  // -1 is both a real value and the failure mark, and the pending exception tells them apart: -1
  // is returned as a value, while 2**63 overflows and gives nothing. Callers should have no
  // exception pending, since it would be mistaken for a failure and cleared.
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return static_cast<std::int64_t>(v);
}

}  // namespace mavrel::bindings::pyx
