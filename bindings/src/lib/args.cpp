/*
 * Turns the arguments of a Python call into C++ values in two stages. First, bind or bind_tuple
 * flattens its calling convention into positional values plus keyword names and values, and finish
 * matches them to the parsed text signature, leaving one slot per parameter. Then the caller runs
 * a converter on a slot, and compound converters such as to_size and to_byte_vec build on the
 * simple ones. A failure travels as error_set() with the Python exception already pending, so
 * callers pass it on without raising again. Bound values are borrowed references, and the
 * interpreter lock must be held throughout.
 */
#include "lib/args.hpp"

#include <climits>
#include <limits>

#include "support/buffers.hpp"

namespace mavrel::bindings {

using pyx::checked;
using pyx::error_set;
using pyx::PyResult;
using pyx::Ref;

// With a 32-bit long, to_i64 would refuse values above 2**31 - 1 and the range check in to_long
// could never fire.
static_assert(sizeof(long) == 8, "the integer conversions assume a 64-bit C long");

namespace {
constexpr const char* OUT_OF_RANGE = "out of range integral type conversion attempted";
// Same wording as PyLong_AsLong, so 2**31, refused by to_long, and 2**63, refused by the
// interpreter, read alike to the caller.
constexpr const char* LONG_OVERFLOW = "Python int too large to convert to C long";
constexpr const char* STR_AS_VEC = "Can't extract `str` to `Vec`";

std::unexpected<pyx::PyErrSet> overflow(const char* message) { return pyx::raise(PyExc_OverflowError, message); }

PyResult<long> as_c_long(PyObject* o) {
  const long v = PyLong_AsLong(o);
  // -1 is both a legal value and the error signal, so only a pending exception tells them apart.
  if (v == -1 && PyErr_Occurred()) return error_set();
  return v;
}

// The index value of `o` as an unsigned 64-bit integer; the interpreter's
// errors for a non-integer, a negative value and one of 2**64 or more.
PyResult<unsigned long long> as_unsigned(PyObject* o) {
  // PyLong_AsUnsignedLongLong accepts only real ints and doesn't call `__index__`, so the object
  // is turned into an int first.
  auto index = checked(PyNumber_Index(o));
  if (!index) return error_set();
  const unsigned long long v = PyLong_AsUnsignedLongLong(index->get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return error_set();
  return v;
}
}  // namespace

std::string processing_note(std::string_view parameter) {
  std::string note = "while processing '";
  note += parameter;
  note += '\'';
  return note;
}

// ---------------------------------------------------------------------------
// Binding

ArgSpec::ArgSpec(std::string display_name, std::string_view doc)
    : display_name_(std::move(display_name)), signature_(TextSignature::parse(doc)) {}

PyResult<BoundArgs> ArgSpec::bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const {
  std::vector<std::string_view> keywords;
  std::vector<PyObject*> keyword_values;
  if (kwnames) {
    const Py_ssize_t n = PyTuple_Size(kwnames);
    if (n < 0) return error_set();
    keywords.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
      PyObject* name = PyTuple_GetItem(kwnames, k);
      Py_ssize_t size = 0;
      // The view points into UTF-8 text cached inside the name object, so it is valid only while
      // that string lives; finish uses it within the call.
      const char* utf8 = name && PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr;
      if (!utf8) {
        if (!PyErr_Occurred()) pyx::raise(PyExc_TypeError, display_name_ + "() keywords must be strings");
        return error_set();
      }
      keywords.emplace_back(utf8, static_cast<std::size_t>(size));
      // Keyword values follow the positional ones in the same array. For f(1, 2, c=3), nargs is 2
      // and kwnames is ("c",), so c is read from args[2].
      keyword_values.push_back(args[nargs + k]);
    }
  }
  return finish(static_cast<std::size_t>(nargs), keywords, args, keyword_values);
}

PyResult<BoundArgs> ArgSpec::bind_tuple(PyObject* args, PyObject* kwargs) const {
  // Either container may be null, which counts as no arguments of that sort.
  const Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
  if (nargs < 0) return error_set();
  std::vector<PyObject*> positional(static_cast<std::size_t>(nargs));
  for (Py_ssize_t i = 0; i < nargs; ++i) positional[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);

  std::vector<std::string_view> keywords;
  std::vector<PyObject*> keyword_values;
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &size) : nullptr;
      if (!utf8) {
        if (!PyErr_Occurred()) pyx::raise(PyExc_TypeError, display_name_ + "() keywords must be strings");
        return error_set();
      }
      keywords.emplace_back(utf8, static_cast<std::size_t>(size));
      keyword_values.push_back(value);
    }
  }
  return finish(static_cast<std::size_t>(nargs), keywords, positional.data(), keyword_values);
}

// Both binding entry points end here. bind_arguments works on counts and names alone and says, for
// each slot, which positional or keyword index fills it; its error is plain text that becomes a
// TypeError.
PyResult<BoundArgs> ArgSpec::finish(std::size_t nargs, const std::vector<std::string_view>& keywords,
                                    PyObject* const* positional,
                                    const std::vector<PyObject*>& keyword_values) const {
  auto sources = bind_arguments(signature_, display_name_, nargs, keywords);
  if (!sources) return pyx::raise(PyExc_TypeError, sources.error());
  BoundArgs bound;
  // The result points at this ArgSpec's signature to look up parameter names, so the ArgSpec must
  // outlive it; a static one does.
  bound.signature_ = &signature_;
  // Slots that no argument fills stay nullptr, which is how BoundArgs tells "not given" from an
  // explicit None.
  bound.values_.resize(sources->size(), nullptr);
  for (std::size_t i = 0; i < sources->size(); ++i) {
    const ArgumentSource& s = (*sources)[i];
    if (s.from == ArgumentSource::From::Position) bound.values_[i] = positional[s.index];
    else if (s.from == ArgumentSource::From::Keyword) bound.values_[i] = keyword_values[s.index];
  }
  return bound;
}

// ---------------------------------------------------------------------------
// Integers

PyResult<std::int32_t> to_long(PyObject* o) {
  auto v = as_c_long(o);
  if (!v) return error_set();
  if (*v < INT32_MIN || *v > INT32_MAX) return overflow(LONG_OVERFLOW);
  return static_cast<std::int32_t>(*v);
}

PyResult<std::int64_t> to_i64(PyObject* o) {
  auto v = as_c_long(o);
  if (!v) return error_set();
  return static_cast<std::int64_t>(*v);
}

PyResult<std::uint8_t> to_u8(PyObject* o) {
  auto v = as_c_long(o);
  if (!v) return error_set();
  // 255 passes, while 256 and -1 raise this text. An int that doesn't fit 64 bits has already
  // failed in as_c_long with the interpreter's own message.
  if (*v < 0 || *v > UINT8_MAX) return overflow(OUT_OF_RANGE);
  return static_cast<std::uint8_t>(*v);
}

PyResult<std::uint16_t> to_u16(PyObject* o) {
  auto v = as_c_long(o);
  if (!v) return error_set();
  if (*v < 0 || *v > UINT16_MAX) return overflow(OUT_OF_RANGE);
  return static_cast<std::uint16_t>(*v);
}

// Three kinds of bad value are told apart: -1 keeps the interpreter's error, 2**64 has that error
// replaced by OUT_OF_RANGE, and 2**32 converts cleanly but fails the check at the end.
PyResult<std::uint32_t> to_u32(PyObject* o) {
  auto index = checked(PyNumber_Index(o));
  if (!index) return error_set();
  const unsigned long long v = PyLong_AsUnsignedLongLong(index->get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // Keep the interpreter's text for a negative value; a value too large
    // for 64 bits is as much out of range as one too large for 32.
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return error_set();
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!zero) return error_set();
    const int negative = PyObject_RichCompareBool(index->get(), zero.get(), Py_LT);
    // 1 means the value is negative and its original error stays pending; -1 means the comparison
    // itself failed. Both leave an exception set.
    if (negative != 0) return error_set();
    PyErr_Clear();
    return overflow(OUT_OF_RANGE);
  }
  if (v > UINT32_MAX) return overflow(OUT_OF_RANGE);
  return static_cast<std::uint32_t>(v);
}

PyResult<std::uint64_t> to_u64(PyObject* o) {
  auto v = as_unsigned(o);
  if (!v) return error_set();
  return static_cast<std::uint64_t>(*v);
}

// ---------------------------------------------------------------------------
// Floats, booleans, text

PyResult<double> to_f64(PyObject* o) {
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return error_set();
  return v;
}

PyResult<float> to_f32(PyObject* o) {
  auto v = to_f64(o);
  if (!v) return error_set();
  return static_cast<float>(*v);
}

namespace {
// numpy's boolean scalar ("numpy.bool_", "numpy.bool" in numpy 2), recognised
// by name so that numpy is never imported here.
bool is_numpy_bool(PyObject* o) {
  auto* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
  auto module = checked(PyObject_GetAttrString(type, "__module__"));
  if (!module) {
    // A failed lookup just means "not a numpy boolean". Clearing it lets to_bool raise its own
    // TypeError with no stale exception pending.
    PyErr_Clear();
    return false;
  }
  if (!PyUnicode_Check(module->get()) || PyUnicode_CompareWithASCIIString(module->get(), "numpy") != 0) return false;
  auto name = checked(PyObject_GetAttrString(type, "__name__"));
  if (!name) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_Check(name->get()) && (PyUnicode_CompareWithASCIIString(name->get(), "bool_") == 0 ||
                                          PyUnicode_CompareWithASCIIString(name->get(), "bool") == 0);
}
}  // namespace

// There is no general truth test: an int such as 1, or None, is refused with TypeError.
PyResult<bool> to_bool(PyObject* o) {
  if (PyBool_Check(o)) return o == Py_True;
  if (is_numpy_bool(o)) {
    const int truth = PyObject_IsTrue(o);
    if (truth < 0) return error_set();
    return truth == 1;
  }
  return detail::raise_not_a(o, "bool");
}

PyResult<std::string> to_str(PyObject* o) {
  if (!PyUnicode_Check(o)) return detail::raise_not_a(o, "str");
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
  if (!utf8) return error_set();
  // The buffer belongs to the str object, so the text is copied. Passing the size keeps embedded
  // null characters, and text with lone surrogates has already failed to encode above.
  return std::string(utf8, static_cast<std::size_t>(size));
}

// ---------------------------------------------------------------------------
// Sequences, bytes, tuples

namespace detail {

std::unexpected<pyx::PyErrSet> raise_not_a(PyObject* o, const char* what) {
  auto name = pyx::type_name_of(o);
  if (!name) return error_set();
  return pyx::raise(PyExc_TypeError, "'" + *name + "' object cannot be converted to '" + what + "'");
}

PyResult<void> check_sequence(PyObject* o) {
  // A str passes PySequence_Check too, so it has to be caught first or it would be taken apart
  // character by character.
  if (PyUnicode_Check(o)) return pyx::raise(PyExc_TypeError, STR_AS_VEC);
  if (!PySequence_Check(o)) return raise_not_a(o, "Sequence");
  return {};
}

// Callers check for a tuple first. For to_size, (640, 480, 3) gives "expected tuple of length 2,
// but got tuple of length 3".
PyResult<void> check_tuple_length(PyObject* o, std::size_t expected) {
  const Py_ssize_t n = PyTuple_Size(o);
  if (n < 0) return error_set();
  if (static_cast<std::size_t>(n) != expected) {
    return pyx::raise(PyExc_TypeError, "expected tuple of length " + std::to_string(expected) +
                                           ", but got tuple of length " + std::to_string(n));
  }
  return {};
}

Py_ssize_t length_hint(PyObject* o) {
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) {
    // The length only sizes a reservation in to_vec, so failing to get it is harmless. The error
    // must still be cleared, because to_vec tests PyErr_Occurred after its loop and would report
    // it as a failed iteration.
    PyErr_Clear();
    return 0;
  }
  return n;
}

}  // namespace detail

namespace {
std::vector<std::uint8_t> copy_of(const char* data, Py_ssize_t size) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(data);
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(size));
  // A whole file read from a file object: its fresh pages would fault in
  // one by one during the copy.
  support::prefault_for_writing(out.data(), static_cast<std::size_t>(size));
  out.assign(p, p + size);
  return out;
}
}  // namespace

PyResult<std::vector<std::uint8_t>> to_byte_vec(PyObject* o) {
  if (PyBytes_Check(o)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(o, &data, &size) < 0) return error_set();
    return copy_of(data, size);
  }
  if (PyByteArray_Check(o)) return copy_of(PyByteArray_AsString(o), PyByteArray_Size(o));
  // The slow path converts item by item: [1, 2] gives two bytes, [1, 256] raises OverflowError,
  // and a str is refused by check_sequence.
  return to_vec(o, to_u8);
}

PyResult<ByteArg> to_byte_arg(PyObject* o) {
  ByteArg arg;
  if (PyBytes_Check(o)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(o, &data, &size) < 0) return error_set();
    // A bytes object is immutable, so viewing it is enough as long as this reference keeps it
    // alive; `owned` stays empty.
    arg.keep = Ref::borrow(o);
    arg.bytes = {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)};
    return arg;
  }
  if (PyByteArray_Check(o)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AsString(o));
    // A bytearray can be changed or resized by Python code later, which would invalidate a view,
    // so its contents are copied now.
    arg.owned = raster::copy_samples<std::uint8_t>({data, static_cast<std::size_t>(PyByteArray_Size(o))});
  } else {
    auto owned = to_byte_vec(o);
    if (!owned) return error_set();
    arg.owned = raster::copy_samples<std::uint8_t>(*owned);
  }
  // Set last, because the span points into `owned` and needs its final storage.
  arg.bytes = arg.owned;
  return arg;
}

PyResult<std::array<std::uint32_t, 2>> to_size(PyObject* o) {
  // Only a tuple will do: (640, 480) gives {640, 480}, while the list [640, 480] raises TypeError.
  auto t = to_tuple(o, to_u32, to_u32);
  if (!t) return error_set();
  return std::array<std::uint32_t, 2>{std::get<0>(*t), std::get<1>(*t)};
}

}  // namespace mavrel::bindings
