#pragma once
// The thin layer between the core and the CPython stable ABI.
//
// Everything here runs against the limited API (Py_LIMITED_API 3.10): owned
// references, the "a Python exception is set" result, the scoped release of
// the interpreter lock, the per-object borrow flag, the guard that keeps C++
// exceptions away from the interpreter, exception notes and the capsule
// helper. Classes and their type objects live in `lib/classes.hpp`, argument
// binding and conversions in `lib/args.hpp`.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "support/invariant.hpp"
#include "support/pool.hpp"

namespace mavrel::bindings::pyx {

// ---------------------------------------------------------------------------
// Results

// "The interpreter's current exception is set": the error of every step that
// runs with the interpreter lock held. The caller returns its failure value.
struct PyErrSet {};

template <class T>
using PyResult = std::expected<T, PyErrSet>;

inline std::unexpected<PyErrSet> error_set() { return std::unexpected(PyErrSet{}); }

// Sets `type(message)` as the current exception (message as UTF-8; invalid
// bytes are replaced) and returns the marker.
std::unexpected<PyErrSet> raise(PyObject* type, std::string_view message);

// ---------------------------------------------------------------------------
// Owned references

class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* o) { return Ref(o); }
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(o_);
      o_ = std::exchange(other.o_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(o_); }

  PyObject* get() const { return o_; }
  PyObject* release() { return std::exchange(o_, nullptr); }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  explicit Ref(PyObject* o) : o_(o) {}
  PyObject* o_ = nullptr;
};

// A new reference as a result: null becomes the error marker.
inline PyResult<Ref> checked(PyObject* o) {
  if (!o) return error_set();
  return Ref::steal(o);
}

// ---------------------------------------------------------------------------
// Saving and restoring the current exception (for code that must call Python
// without disturbing an exception that is already being raised).

class SavedError {
 public:
  SavedError() { PyErr_Fetch(&type_, &value_, &traceback_); }
  SavedError(const SavedError&) = delete;
  SavedError& operator=(const SavedError&) = delete;
  ~SavedError() { PyErr_Restore(type_, value_, traceback_); }

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

// Adds `note` to the current exception through its `add_note` method. An
// interpreter whose exceptions have no `add_note` leaves the exception as it
// is; a failing `add_note` is ignored and the original exception stays.
void add_note_to_current(std::string_view note);

// ---------------------------------------------------------------------------
// Unrecoverable failures: things no argument, file or use can cause. The
// message goes to standard error and the process stops.

[[noreturn]] void unrecoverable(std::string_view message);

// ---------------------------------------------------------------------------
// The interpreter lock

// Releases the interpreter lock for the lifetime of the object and takes it
// back afterwards, also when the scope is left by an exception. Nothing in
// the scope may touch Python objects; code that needs Python (the logging
// bridge) takes the lock itself.
//
// A release for work marks the thread busy with work of its own meanwhile
// (not while it waits for the lock again): while several threads are, the
// pool leaves each one's loops on it (support/pool.hpp). A scope that only
// waits for other threads or a device releases with Purpose::Wait, so that
// the work it waits for keeps the pool.
class GilRelease {
 public:
  enum class Purpose { Work, Wait };
  explicit GilRelease(Purpose purpose = Purpose::Work) : state_(PyEval_SaveThread()) {
    if (purpose == Purpose::Work) busy_.emplace();
  }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;
  ~GilRelease() {
    busy_.reset();
    PyEval_RestoreThread(state_);
  }

 private:
  PyThreadState* state_;
  std::optional<support::BusyCaller> busy_;
};

template <class F>
decltype(auto) without_gil(F&& f) {
  GilRelease released;
  return std::forward<F>(f)();
}

template <class F>
decltype(auto) without_gil_to_wait(F&& f) {
  GilRelease released(GilRelease::Purpose::Wait);
  return std::forward<F>(f)();
}

// ---------------------------------------------------------------------------
// The borrow flag of a binding object: 0 free, n > 0 shared borrows,
// -1 one exclusive borrow. Conflicts are never waited for.

class BorrowFlag {
 public:
  // Takes a shared borrow unless an exclusive one is held.
  bool try_shared() noexcept {
    std::int64_t v = value_.load(std::memory_order_relaxed);
    do {
      if (v < 0) return false;
    } while (!value_.compare_exchange_weak(v, v + 1, std::memory_order_acquire, std::memory_order_relaxed));
    return true;
  }
  void release_shared() noexcept { value_.fetch_sub(1, std::memory_order_release); }

  // Takes the exclusive borrow when no borrow is held.
  bool try_exclusive() noexcept {
    std::int64_t expected = 0;
    return value_.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void release_exclusive() noexcept { value_.store(0, std::memory_order_release); }

  std::int64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

inline constexpr const char* ALREADY_MUTABLY_BORROWED = "Already mutably borrowed";
inline constexpr const char* ALREADY_BORROWED = "Already borrowed";

// A held borrow; gives it back when destroyed.
class Borrow {
 public:
  enum class Kind : std::uint8_t { Shared, Exclusive };
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  Borrow(Borrow&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)), kind_(other.kind_) {}
  Borrow& operator=(Borrow&&) = delete;
  ~Borrow() {
    if (!flag_) return;
    if (kind_ == Kind::Shared) flag_->release_shared();
    else flag_->release_exclusive();
  }
  Kind kind() const { return kind_; }

 private:
  friend PyResult<Borrow> borrow_shared(BorrowFlag& flag);
  friend PyResult<Borrow> borrow_exclusive(BorrowFlag& flag);
  Borrow(BorrowFlag* flag, Kind kind) : flag_(flag), kind_(kind) {}
  BorrowFlag* flag_;
  Kind kind_;
};

// RuntimeError "Already mutably borrowed" when an exclusive borrow is held.
PyResult<Borrow> borrow_shared(BorrowFlag& flag);
// RuntimeError "Already borrowed" when any borrow is held.
PyResult<Borrow> borrow_exclusive(BorrowFlag& flag);

// ---------------------------------------------------------------------------
// Thread identity, for classes whose instances belong to their creating thread.

std::uint64_t current_thread_id();

// RuntimeError "<backing name> is unsendable, but sent to another thread".
std::unexpected<PyErrSet> raise_sent_to_other_thread(const char* backing_name);

// ---------------------------------------------------------------------------
// The guard between a binding and the interpreter: runs `f` (which returns
// PyResult<R>) and turns C++ exceptions into Python ones, so that none ever
// reaches the C API. An internal invariant failure becomes SystemError with
// its text; memory exhaustion becomes MemoryError.

void raise_from_current_cpp_exception() noexcept;

template <class R, class F>
R guard(F&& f, R failure) noexcept {
  try {
    PyResult<R> r = std::forward<F>(f)();
    if (r) return *r;
  } catch (...) {
    raise_from_current_cpp_exception();
  }
  return failure;
}

// The common case: a slot or method returning a new reference.
template <class F>
PyObject* guard_object(F&& f) noexcept {
  try {
    PyResult<PyObject*> r = std::forward<F>(f)();
    if (r) return *r;
  } catch (...) {
    raise_from_current_cpp_exception();
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Capsules

// A capsule that stands for something without exposing it: its pointer is a
// private one-byte heap block holding 0, freed by the capsule's destructor.
// `name` must have static lifetime. If the capsule cannot be created the
// block is freed and the pending Python error is returned (a generic
// SystemError when none is pending).
PyResult<Ref> token_capsule(const char* name);

// ---------------------------------------------------------------------------
// Small conveniences

// UTF-8 text as a new str (invalid bytes replaced, so only memory can fail).
PyResult<Ref> new_str(std::string_view text);
// The `__name__` of an object's type, as text (fails with the Python error of
// the attribute lookup or of `str()`).
PyResult<std::string> type_name_of(PyObject* o);

// The value of an object that converts to a signed 64-bit integer through the
// integer-index protocol; any failure is discarded (no exception stays set).
std::optional<std::int64_t> lenient_i64(PyObject* o);

}  // namespace mavrel::bindings::pyx
