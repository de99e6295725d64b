/*
 * Reads loosely typed Python arguments into plain C++ values by trying one reading after another,
 * where the first that fits wins. A reading that fails clears the Python error it caused and
 * yields an empty optional, so the next one starts with no exception set. Only a failed lookup of
 * a type's name leaves an error for the caller.
 */
#include "lib/converters.hpp"

namespace mavrel::bindings {

using pyx::lenient_i64;
using pyx::Ref;

namespace {

// The UTF-8 text of a str (or subclass); a str that cannot be encoded is
// discarded.
std::optional<std::string> lenient_str(PyObject* o) {
  if (!PyUnicode_Check(o)) return std::nullopt;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
  if (!utf8) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(utf8, static_cast<std::size_t>(size));
}

std::optional<std::vector<std::int64_t>> lenient_i64_list(PyObject* o) {
  if (!PySequence_Check(o)) return std::nullopt;
  std::vector<std::int64_t> out;
  const Py_ssize_t n = PySequence_Size(o);  // only to reserve room
  // A failed length query is not fatal here: the iterator below supplies the items.
  if (n < 0) PyErr_Clear();
  else out.reserve(static_cast<std::size_t>(n));
  Ref iter = Ref::steal(PyObject_GetIter(o));
  if (!iter) {
    PyErr_Clear();
    return std::nullopt;
  }
  while (PyObject* raw = PyIter_Next(iter.get())) {
    Ref item = Ref::steal(raw);
    auto v = lenient_i64(item.get());
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  // PyIter_Next returns null both at the end and on failure; only a pending exception tells them
  // apart.
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return out;
}

}  // namespace

NumberArg optional_number_arg(PyObject* argument) {
  if (!argument) return {NumberArg::Absent{}};
  // A str is settled here, because it would also pass the sequence check of the list reading.
  if (PyUnicode_Check(argument)) {
    if (auto text = lenient_str(argument)) return {std::move(*text)};
    return {NumberArg::Unrecognised{}};
  }
  if (auto v = lenient_i64(argument)) return {*v};
  if (auto list = lenient_i64_list(argument)) return {std::move(*list)};
  return {NumberArg::Unrecognised{}};
}

IntOrStrArg optional_int_or_str_arg(PyObject* argument) {
  if (auto v = lenient_i64(argument)) return {*v};
  if (auto text = lenient_str(argument)) return {std::move(*text)};
  auto name = pyx::type_name_of(argument);
  if (!name) return {pyx::PyErrSet{}};
  return {IntOrStrArg::Other{std::move(*name)}};
}

std::optional<std::int64_t> lenient_index_i64(PyObject* o) {
  if (!PyIndex_Check(o)) return std::nullopt;
  return lenient_i64(o);
}

std::optional<std::vector<std::int64_t>> lenient_int_sequence(PyObject* o) {
  if (PyUnicode_Check(o) || !PySequence_Check(o)) return std::nullopt;
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::vector<std::int64_t> out;
  out.reserve(static_cast<std::size_t>(n));
  // The length is fixed beforehand; if converting an item shrinks the sequence, PySequence_GetItem
  // fails and the whole result is nullopt.
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(o, i));
    if (!item) {
      PyErr_Clear();
      return std::nullopt;
    }
    auto v = lenient_index_i64(item.get());
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

}  // namespace mavrel::bindings
