#pragma once
// Argument extraction and the standard conversions of the binding layer.
//
// A binding declares its parameters once, by its text signature:
//
//     static constexpr char NEW_DOC[] = "new($cls, mode, size, color=None)\n--\n\n";
//     static const ArgSpec params("Image.new", NEW_DOC);
//     auto args = params.bind(args, nargs, kwnames);          // TypeError on a bad call
//     auto mode = args->convert(0, to_str);                 // note "while processing 'mode'"
//
// Conversions raise the interpreter's own exceptions where it has them
// ("'float' object cannot be interpreted as an integer", "must be real
// number, not str"), and the layer's texts otherwise.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/pyx.hpp"
#include "raster/buffer.hpp"
#include "lib/signature.hpp"

namespace mavrel::bindings {

// The note that a failed conversion adds to its exception.
std::string processing_note(std::string_view parameter);

class BoundArgs {
 public:
  // The argument given for parameter `i`, or nullptr when it was not given
  // (a borrowed reference, valid during the call).
  PyObject* get(std::size_t i) const { return values_[i]; }
  bool given(std::size_t i) const { return values_[i] != nullptr; }
  // Given and not None.
  bool present(std::size_t i) const { return values_[i] != nullptr && values_[i] != Py_None; }
  const std::string& name(std::size_t i) const { return signature_->parameters()[i].name; }

  // Converts argument `i` with `conv` (PyObject* -> PyResult<T>); a failure
  // keeps its exception and gets the note "while processing '<name>'".
  template <class Conv>
  auto convert(std::size_t i, Conv&& conv) const -> decltype(conv(static_cast<PyObject*>(nullptr))) {
    // Absent arguments are the binding's business (it applies the default).
    invariant(values_[i] != nullptr, "converting an argument that was not given");
    auto r = conv(values_[i]);
    if (!r) pyx::add_note_to_current(processing_note(name(i)));
    return r;
  }

 private:
  friend class ArgSpec;
  const TextSignature* signature_ = nullptr;
  std::vector<PyObject*> values_;
};

class ArgSpec {
 public:
  // `display_name` is what the TypeError messages name, without "()":
  // "Image.new" for a method, "Image.__new__" for a constructor, "getrgb"
  // for a module function. `doc` starts with the text signature.
  ArgSpec(std::string display_name, std::string_view doc);

  // Vectorcall-style arguments (METH_FASTCALL | METH_KEYWORDS).
  pyx::PyResult<BoundArgs> bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const;
  // Tuple and dict arguments (tp_new and METH_VARARGS | METH_KEYWORDS).
  pyx::PyResult<BoundArgs> bind_tuple(PyObject* args, PyObject* kwargs) const;

  const TextSignature& signature() const { return signature_; }
  const std::string& display_name() const { return display_name_; }

 private:
  pyx::PyResult<BoundArgs> finish(std::size_t nargs, const std::vector<std::string_view>& keywords,
                                  PyObject* const* positional, const std::vector<PyObject*>& keyword_values) const;

  std::string display_name_;
  TextSignature signature_;
};

// ---------------------------------------------------------------------------
// Standard conversions. Each takes a borrowed reference and needs the lock.

// Integers, through the integer-index protocol (`int`, `bool`, `__index__`).
// A "long" is signed 32-bit: out of range is OverflowError "Python int too
// large to convert to C long". Unsigned 8 and 16 bit: OverflowError "out of
// range integral type conversion attempted" on either side. Unsigned 32-bit:
// the interpreter's message for a negative value, "out of range integral
// type conversion attempted" for 2**32 or more. Signed and unsigned 64-bit:
// the interpreter's messages.
pyx::PyResult<std::int32_t> to_long(PyObject* o);
inline pyx::PyResult<std::int32_t> to_i32(PyObject* o) { return to_long(o); }
pyx::PyResult<std::int64_t> to_i64(PyObject* o);
pyx::PyResult<std::uint8_t> to_u8(PyObject* o);
pyx::PyResult<std::uint16_t> to_u16(PyObject* o);
pyx::PyResult<std::uint32_t> to_u32(PyObject* o);
pyx::PyResult<std::uint64_t> to_u64(PyObject* o);

// Python's float conversion (floats, ints and `__float__`/`__index__`
// objects); f32 narrows the double.
pyx::PyResult<double> to_f64(PyObject* o);
pyx::PyResult<float> to_f32(PyObject* o);

// True or False, or a numpy boolean scalar (through its `__bool__`).
pyx::PyResult<bool> to_bool(PyObject* o);

// A `str` (or subclass) as UTF-8 text.
pyx::PyResult<std::string> to_str(PyObject* o);

// Bytes: a `bytes` object, a `bytearray` (or subclass), or a sequence of
// integers 0 to 255; a `str` is refused with TypeError "Can't extract `str`
// to `Vec`".
pyx::PyResult<std::vector<std::uint8_t>> to_byte_vec(PyObject* o);

// Bytes read in place where the object allows it: a `bytes` object is viewed
// without a copy (and kept alive by `keep`), anything else is collected into
// a sample array that an image can adopt.
struct ByteArg {
  pyx::Ref keep;
  raster::Samples<std::uint8_t> owned;
  std::span<const std::uint8_t> bytes;
};
pyx::PyResult<ByteArg> to_byte_arg(PyObject* o);

namespace detail {
std::unexpected<pyx::PyErrSet> raise_not_a(PyObject* o, const char* what);
pyx::PyResult<void> check_sequence(PyObject* o);
pyx::PyResult<void> check_tuple_length(PyObject* o, std::size_t expected);
Py_ssize_t length_hint(PyObject* o);
}  // namespace detail

// A list of items: any sequence other than a `str` (TypeError "Can't extract
// `str` to `Vec`"), its items converted in iteration order.
template <class Conv>
auto to_vec(PyObject* o, Conv&& conv) -> pyx::PyResult<std::vector<typename decltype(conv(o))::value_type>> {
  using T = typename decltype(conv(o))::value_type;
  if (auto ok = detail::check_sequence(o); !ok) return pyx::error_set();
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(detail::length_hint(o)));
  auto iter = pyx::checked(PyObject_GetIter(o));
  if (!iter) return pyx::error_set();
  while (PyObject* raw = PyIter_Next(iter->get())) {
    pyx::Ref item = pyx::Ref::steal(raw);
    auto value = conv(item.get());
    if (!value) return pyx::error_set();
    out.push_back(std::move(*value));
  }
  if (PyErr_Occurred()) return pyx::error_set();
  return out;
}

// A `tuple` (or subclass) of exactly sizeof...(Convs) items, each converted
// by its own converter.
template <class... Convs>
auto to_tuple(PyObject* o, Convs&&... convs)
    -> pyx::PyResult<std::tuple<typename decltype(convs(o))::value_type...>> {
  constexpr std::size_t N = sizeof...(Convs);
  if (!PyTuple_Check(o)) return detail::raise_not_a(o, "tuple");
  if (auto ok = detail::check_tuple_length(o, N); !ok) return pyx::error_set();
  std::tuple<typename decltype(convs(o))::value_type...> out;
  bool failed = false;
  std::size_t i = 0;
  auto one = [&](auto& slot, auto& conv) {
    if (failed) return;
    auto value = conv(PyTuple_GetItem(o, static_cast<Py_ssize_t>(i++)));
    if (!value) {
      failed = true;
      return;
    }
    slot = std::move(*value);
  };
  std::apply([&](auto&... slots) { (one(slots, convs), ...); }, out);
  if (failed) return pyx::error_set();
  return out;
}

// A size: a tuple of exactly two unsigned 32-bit integers (width, height).
pyx::PyResult<std::array<std::uint32_t, 2>> to_size(PyObject* o);

}  // namespace mavrel::bindings
