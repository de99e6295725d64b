#pragma once
// Converters shared by many bindings. None of them raises for an argument of
// the wrong kind: each reports what it found and the calling binding decides
// which message a wrong kind gets.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lib/classes.hpp"
#include "lib/pyx.hpp"

namespace mavrel::bindings {

// The attribute under which the wrapper objects of the Python package carry
// their `Image`. An `Image` itself has no such attribute.
inline constexpr const char* IMAGE_ATTRIBUTE = "im";

// ---------------------------------------------------------------------------
// Image arguments

// What the converters need of the class whose instances are images: its type
// object (creating it on first use; a failure is unrecoverable), the borrow
// flag of an instance and a copy of an instance's record, which shares the
// pixel payloads.
template <class C>
concept ImageClass = requires(PyObject* o) {
  typename C::Record;
  { C::type_object() } -> std::same_as<PyTypeObject*>;
  { C::borrow_flag(o) } -> std::same_as<pyx::BorrowFlag&>;
  { C::clone_record(o) } -> std::same_as<typename C::Record>;
};

enum class ImageArgStatus : std::uint8_t {
  Image,       // `record` holds the copy
  NotAnImage,  // not an instance of the image class
  Busy,        // the image is being modified by another call (exclusively borrowed)
};

template <class Record>
struct ImageArg {
  ImageArgStatus status = ImageArgStatus::NotAnImage;
  std::optional<Record> record;
};

// `value` is a new reference that is consumed on every path. An instance of
// the image class (or of a subtype) gives a copy of its record taken under a
// shared borrow, given back at once; an exclusively borrowed one is busy.
template <ImageClass C>
ImageArg<typename C::Record> extract_image_arg_of(PyObject* value) {
  pyx::Ref owned = pyx::Ref::steal(value);
  ImageArg<typename C::Record> out;
  if (!value) return out;
  PyTypeObject* type = C::type_object();
  if (!PyObject_TypeCheck(value, type)) return out;
  pyx::BorrowFlag& flag = C::borrow_flag(value);
  if (!flag.try_shared()) {
    out.status = ImageArgStatus::Busy;
    return out;
  }
  struct Release {
    pyx::BorrowFlag& f;
    ~Release() { f.release_shared(); }
  } release{flag};
  out.record.emplace(C::clone_record(value));
  out.status = ImageArgStatus::Image;
  return out;
}

// The first step of every image argument that a wrapper object stands for:
// the designated attribute is looked up (any exception of the lookup is
// discarded, and the argument is then not an image) and its value handed to
// `extract_image_arg_of`.
template <ImageClass C>
ImageArg<typename C::Record> extract_image_attribute_of(PyObject* argument) {
  PyObject* attr = argument ? PyObject_GetAttrString(argument, IMAGE_ATTRIBUTE) : nullptr;
  if (!attr) {
    PyErr_Clear();
    return {};
  }
  return extract_image_arg_of<C>(attr);
}

// ---------------------------------------------------------------------------
// Optional fill and colour values: a name, an integer or a list of integers

struct NumberArg {
  struct Absent {};
  struct Unrecognised {};
  using Value = std::variant<Absent, std::string, std::int64_t, std::vector<std::int64_t>, Unrecognised>;
  Value value;

  bool absent() const { return std::holds_alternative<Absent>(value); }
  bool unrecognised() const { return std::holds_alternative<Unrecognised>(value); }
  const std::string* text() const { return std::get_if<std::string>(&value); }
  const std::int64_t* integer() const { return std::get_if<std::int64_t>(&value); }
  const std::vector<std::int64_t>* integers() const { return std::get_if<std::vector<std::int64_t>>(&value); }
};

// `argument` is null for a missing argument and for None. Never raises.
NumberArg optional_number_arg(PyObject* argument);

// ---------------------------------------------------------------------------
// Values that may be an integer or a name

struct IntOrStrArg {
  struct Other {
    std::string type_name;  // the `__name__` of the argument's type
  };
  using Value = std::variant<std::int64_t, std::string, Other, pyx::PyErrSet>;
  Value value;

  const std::int64_t* integer() const { return std::get_if<std::int64_t>(&value); }
  const std::string* text() const { return std::get_if<std::string>(&value); }
  const Other* other() const { return std::get_if<Other>(&value); }
  // Reading the type's name failed; that Python error is set.
  bool failed() const { return std::holds_alternative<pyx::PyErrSet>(value); }
};

// `argument` is never null (None converts like any object).
IntOrStrArg optional_int_or_str_arg(PyObject* argument);

// ---------------------------------------------------------------------------
// Lenient integers: any failure is discarded and no exception stays set.

// The value of an object that converts to a signed 64-bit integer through
// the integer-index protocol (`int`, `bool`, `__index__`).
std::optional<std::int64_t> lenient_index_i64(PyObject* o);

// A sequence other than a `str` (a `bytes` object counts) whose items all
// convert with lenient_index_i64.
std::optional<std::vector<std::int64_t>> lenient_int_sequence(PyObject* o);

}  // namespace mavrel::bindings
