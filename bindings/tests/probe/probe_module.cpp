// _mavrel_bindings_probe: a test-only extension module that drives the
// binding layer from pytest. It is never part of the product module; it
// links the same layer and exposes small entry points over it: argument
// binding by any text signature, each standard conversion, the core error
// mapping, the logging bridge, and three classes built like the product's
// (a record with a borrow flag that also serves as the image class of the
// image-argument converter, a class without constructor, a thread-bound one),
// and the layer's own Image and GpuBatchExecutor classes beside the
// streaming executor's completion hold, which the product module leaves out.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "compute/pool_gpu/stream/executor.hpp"
#include "gpu_batch/gpu_batch.hpp"
#include "lib/args.hpp"
#include "lib/classes.hpp"
#include "lib/converters.hpp"
#include "lib/errors.hpp"
#include "lib/image.hpp"
#include "lib/logging_bridge.hpp"
#include "lib/pyx.hpp"
#include "support/log.hpp"
#include "support/pool.hpp"

namespace mavrel::bindings::probe {
namespace {

using pyx::checked;
using pyx::error_set;
using pyx::PyResult;
using pyx::Ref;

// Total of payload destructions since the process started. Nothing here resets it, so a test has
// to compare two readings of destroyed_count instead of expecting a fixed number. Being atomic, it
// is correct whichever thread runs a destructor.
std::atomic<int> g_destroyed{0};

// Hands an owned Ref over as the raw new reference that a guarded body returns. release() gives up
// ownership, so the local Ref does not drop the reference the caller receives. On failure the
// Python error is already set and is only passed on.
PyResult<PyObject*> as_result(PyResult<Ref> r) {
  if (!r) return error_set();
  return r->release();
}
PyResult<Ref> text(std::string_view s) { return pyx::new_str(s); }

// ---------------------------------------------------------------------------
// Classes

// Payloads count their destructions (moved-from temporaries do not count).
struct Counted {
  // True while this object stands for a payload whose end has yet to be counted.
  bool live = true;
  Counted() = default;
  // The move takes the flag and clears it in the source, so a payload that is moved several times
  // on its way into an instance still adds one to the count, when its last holder dies. Declaring
  // this constructor also removes the implicit copy, so a payload cannot be duplicated and counted
  // twice.
  Counted(Counted&& o) noexcept : live(std::exchange(o.live, false)) {}
  ~Counted() {
    if (live) g_destroyed.fetch_add(1);
  }
};

// The record is guarded by the borrow flag of the object that holds it: cell_read takes a shared
// borrow before reading and cell_write an exclusive one before assigning. New code that touches
// the record has to take a borrow as well.
struct CellPayload {
  std::string record;
  Counted counted;
  explicit CellPayload(std::string r) : record(std::move(r)) {}
};

// Has no Counted member, so the end of a Sealed object does not show in destroyed_count.
struct SealedPayload {
  int value = 0;
};

// Payload type that bound_ping passes to the owner-thread check. Its Counted member makes
// destruction visible through destroyed_count, as with CellPayload.
struct BoundPayload {
  static constexpr const char* BACKING_TYPE_NAME = "_core::PyProbeBound";
  int value = 0;
  Counted counted;
};

// Declared ahead of their definitions because CellAccess needs cell_type() here, while the
// definition needs the slot and method tables further down.
PyTypeObject* cell_type();
PyTypeObject* sealed_type();
PyTypeObject* bound_type();

// The Cell class as the image class of the image-argument converters.
struct CellAccess {
  using Record = std::string;
  // The converter gets the same type object that the module exports as Cell, so objects made from
  // Python are recognised.
  static PyTypeObject* type_object() { return cell_type(); }
  static pyx::BorrowFlag& borrow_flag(PyObject* o) { return pyx::borrow_flag_of(o); }
  // Takes no borrow itself; the flag is offered separately by borrow_flag(). The record is
  // returned by value, so later writes to the Cell, or its end, do not affect the copy.
  static std::string clone_record(PyObject* o) { return pyx::payload_of<CellPayload>(o).record; }
};
// Reports a mismatch with the converter's requirements here, at compile time, instead of inside
// the templates used by fn_extract and fn_extract_attribute.
static_assert(ImageClass<CellAccess>);

// Used twice: as the docstring of the class and as the signature by which cell_new binds its
// arguments. Changing the parameter list here therefore changes what the constructor accepts. The
// default shown in the text has to be kept equal to the literal in cell_new, which supplies the
// value itself.
constexpr char CELL_DOC[] = "Cell(record=\"x\")\n--\n\nA record behind a borrow flag.";

PyObject* cell_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    // Static, so the signature is parsed on the first call only and reused afterwards.
    static const ArgSpec params("Cell.__new__", CELL_DOC);
    auto bound = params.bind_tuple(args, kwargs);
    if (!bound) return error_set();
    std::string record = "x";
    // When the argument was not given the initial "x" stays, so Cell() and Cell("x") hold equal
    // records.
    if (bound->given(0)) {
      auto r = bound->convert(0, to_str);
      if (!r) return error_set();
      record = std::move(*r);
    }
    // Creates the instance from the type passed in by the interpreter, not from cell_type().
    return as_result(pyx::make_instance(type, CellPayload(std::move(record))));
  });
}

// Calls `callback(self)` while holding a borrow of the given kind.
PyObject* cell_hold(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool exclusive) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    // Each method has its own spec so that a binding error can name the method that was called.
    // Both are built on the first call, whichever kind is asked for.
    static const ArgSpec shared_spec("Cell.hold_shared", "hold_shared($self, callback)");
    static const ArgSpec exclusive_spec("Cell.hold_exclusive", "hold_exclusive($self, callback)");
    auto bound = (exclusive ? exclusive_spec : shared_spec).bind(args, nargs, kwnames);
    if (!bound) return error_set();
    // The borrow is a local of the body, so it lasts until the callback has returned and its
    // result has been taken, and it ends on the error path too. Shortening its scope would let the
    // callback run with the flag free.
    auto borrow = exclusive ? pyx::borrow_exclusive(pyx::borrow_flag_of(self))
                            : pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    // The callback receives the Cell itself, so it can try read, write or another hold while the
    // flag is taken. The null pointer ends the variadic argument list. If the callback raises, the
    // call gives null and its exception is passed on; otherwise its result becomes the result of
    // the hold.
    return as_result(checked(PyObject_CallFunctionObjArgs(bound->get(0), self, nullptr)));
  });
}

// A separate function for each kind, because the interpreter calls with exactly these four
// arguments and has no place for the extra flag of cell_hold.
PyObject* cell_hold_shared(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return cell_hold(self, a, n, k, false);
}
PyObject* cell_hold_exclusive(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return cell_hold(self, a, n, k, true);
}

PyObject* cell_read(PyObject* self, PyObject*) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    // Kept until text() has copied the record into a new str; the returned object does not depend
    // on the Cell.
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    return as_result(text(pyx::payload_of<CellPayload>(self).record));
  });
}

PyObject* cell_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Cell.write", "write($self, value)");
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    // Taken before the value is converted. On a Cell that is already held, the borrow error
    // therefore comes first, even if the value has the wrong type.
    auto borrow = pyx::borrow_exclusive(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    auto value = bound->convert(0, to_str);
    // A failed conversion returns before the assignment, so the old record stays as it was.
    if (!value) return error_set();
    pyx::payload_of<CellPayload>(self).record = std::move(*value);
    Py_RETURN_NONE;
  });
}

PyObject* cell_borrow_state(PyObject* self, void*) {
  // Reads the flag without taking a borrow, so it also works inside a hold callback and does not
  // change the state it reports.
  return PyLong_FromLongLong(pyx::borrow_flag_of(self).value());
}

// The flags decide how the interpreter calls each function, so they must agree with its real
// parameters: METH_FASTCALL with METH_KEYWORDS passes self, the argument array, the positional
// count and the keyword names. Such functions do not have the PyCFunction type; the step through
// void (*)() makes the cast without a function-type warning. The entry of nulls ends the table.
PyMethodDef CELL_METHODS[] = {
    {"hold_shared", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&cell_hold_shared)),
     METH_FASTCALL | METH_KEYWORDS, "hold_shared($self, callback)\n--\n\n"},
    {"hold_exclusive", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&cell_hold_exclusive)),
     METH_FASTCALL | METH_KEYWORDS, "hold_exclusive($self, callback)\n--\n\n"},
    {"read", &cell_read, METH_NOARGS, "read($self)\n--\n\n"},
    {"write", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&cell_write)),
     METH_FASTCALL | METH_KEYWORDS, "write($self, value)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The null setter makes borrow_state read-only: assigning to it from Python raises AttributeError.
PyGetSetDef CELL_GETSET[] = {
    {"borrow_state", &cell_borrow_state, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* bound_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Bound.__new__", "Bound()");
    // There are no parameters to read; binding is done only so that surplus arguments are
    // rejected.
    if (auto b = params.bind_tuple(args, kwargs); !b) return error_set();
    return as_result(pyx::make_instance(type, BoundPayload{}));
  });
}

PyObject* bound_ping(PyObject* self, PyObject*) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    // The check comes before anything else, so a call that fails it leaves with the Python error
    // set and produces no "pong".
    if (auto ok = pyx::check_owner_thread<BoundPayload>(self); !ok) return error_set();
    return as_result(text("pong"));
  });
}

PyMethodDef BOUND_METHODS[] = {
    {"ping", &bound_ping, METH_NOARGS, "ping($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* cell_repr(PyObject* self) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    auto borrow = pyx::borrow_exclusive(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    return as_result(text("<Cell " + pyx::payload_of<CellPayload>(self).record + ">"));
  });
}

// Unlike SLOTS at the end, this array has no closing {0, nullptr} entry, so it cannot be given to
// PyType_FromSpec as it stands.
const PyType_Slot CELL_SLOTS[] = {{Py_tp_repr, reinterpret_cast<void*>(&cell_repr)}};

PyTypeObject* cell_type() {
  // A function-local static, so the module entry and CellAccess get one shared type object. Two
  // separate types would keep the converter from recognising exported Cells.
  static pyx::TypeCell cell;
  return pyx::type_or_die(cell.get([] {
    // The fields go by position: name, docstring, constructor, slots, methods, getset. Trailing
    // ones may be left out, as the two classes below do.
    return pyx::create_class<CellPayload>(
        {"Cell", CELL_DOC, &cell_new, CELL_SLOTS, CELL_METHODS, CELL_GETSET});
  }),
                          "Cell");
}

PyTypeObject* sealed_type() {
  static pyx::TypeCell cell;
  // Only a name is given and no constructor, so instances come from make_sealed.
  return pyx::type_or_die(cell.get([] { return pyx::create_class<SealedPayload>({"Sealed"}); }), "Sealed");
}

PyTypeObject* bound_type() {
  static pyx::TypeCell cell;
  return pyx::type_or_die(cell.get([] {
    // The empty braces stand for the slots, which have to be written out so that the methods land
    // in their own position.
    return pyx::create_class<BoundPayload>(
        {"Bound", "Bound()\n--\n\nOwned by its creating thread.", &bound_new, {}, BOUND_METHODS});
  }),
                          "Bound");
}

// ---------------------------------------------------------------------------
// Module functions

using FastFn = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// bind(display_name, signature, *args, **kwargs): binds the remaining
// arguments by `signature`; returns one value per parameter, "<absent>" for
// a parameter that was not given.
PyObject* fn_bind(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    // nargs counts positional arguments only, so the name and the signature must be given by
    // position. Every keyword then belongs to the signature under test, even one called
    // "signature".
    if (nargs < 2) return pyx::raise(PyExc_TypeError, "bind(display_name, signature, ...)");
    auto name = to_str(args[0]);
    if (!name) return error_set();
    auto sig = to_str(args[1]);
    if (!sig) return error_set();
    // Not static, unlike the other specs here, because the name and signature differ from call to
    // call.
    const ArgSpec params(*name, *sig);
    // Keyword values follow the positional ones in the same array, so moving the start by 2 and
    // lowering the count by 2 keeps them in place. With three positional arguments and one
    // keyword, the keyword value is at args[3], which is index 1 of the shifted array, just past
    // its one remaining positional argument.
    auto bound = params.bind(args + 2, nargs - 2, kwnames);
    if (!bound) return error_set();
    const std::size_t n = params.signature().parameters().size();
    // Sized by the parameters and not by the arguments passed, so each parameter has a fixed
    // position in the result.
    auto out = checked(PyTuple_New(static_cast<Py_ssize_t>(n)));
    if (!out) return error_set();
    for (std::size_t i = 0; i < n; ++i) {
      PyObject* v = bound->get(i);
      if (v) {
        // get() lends its reference while PyTuple_SetItem takes one over, so the tuple needs a
        // reference of its own.
        Py_INCREF(v);
      } else {
        auto absent = text("<absent>");
        // Leaving here drops a partly filled tuple, which is fine: PyTuple_New sets the slots to
        // null and deallocation skips null slots.
        if (!absent) return error_set();
        v = absent->release();
      }
      // Takes over the reference in v, so v must not be released afterwards.
      PyTuple_SetItem(out->get(), static_cast<Py_ssize_t>(i), v);
    }
    return out->release();
  });
}

// Copies the bytes into a new object, so the span need only stay valid during the call. An empty
// span gives an empty bytes object.
PyResult<Ref> bytes_of(std::span<const std::uint8_t> b) {
  return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size())));
}

// convert(kind, value): the conversion `kind` applied to `value`.
PyObject* fn_convert(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("convert", "convert(kind, value)");
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto kind = bound->convert(0, to_str);
    if (!kind) return error_set();
    const std::string& k = *kind;
    // Shared by the integer kinds: the converter is a parameter, and the call is instantiated once
    // for each converter type.
    auto integer = [&](auto conv) -> PyResult<PyObject*> {
      auto v = bound->convert(1, conv);
      if (!v) return error_set();
      // The converter's value type picks the constructor at compile time. Through the signed one,
      // a u64 of 18446744073709551615 would come back as -1.
      if constexpr (std::is_signed_v<typename decltype(v)::value_type>) return PyLong_FromLongLong(*v);
      else return PyLong_FromUnsignedLongLong(*v);
    };
    if (k == "long") return integer(to_long);
    if (k == "i32") return integer(to_i32);
    if (k == "i64") return integer(to_i64);
    if (k == "u8") return integer(to_u8);
    if (k == "u16") return integer(to_u16);
    if (k == "u32") return integer(to_u32);
    if (k == "u64") return integer(to_u64);
    if (k == "f64" || k == "f32") {
      if (k == "f32") {
        auto v = bound->convert(1, to_f32);
        if (!v) return error_set();
        // Widening a float to double is exact, so any rounding done by the conversion stays
        // visible to the test.
        return PyFloat_FromDouble(*v);
      }
      auto v = bound->convert(1, to_f64);
      if (!v) return error_set();
      return PyFloat_FromDouble(*v);
    }
    if (k == "bool") {
      auto v = bound->convert(1, to_bool);
      if (!v) return error_set();
      return PyBool_FromLong(*v);
    }
    if (k == "str") {
      auto v = bound->convert(1, to_str);
      if (!v) return error_set();
      return as_result(text(*v));
    }
    if (k == "bytes") {
      auto v = bound->convert(1, to_byte_vec);
      if (!v) return error_set();
      return as_result(bytes_of(*v));
    }
    if (k == "byte_arg") {
      auto v = bound->convert(1, to_byte_arg);
      if (!v) return error_set();
      // True when the bytes were read in place.
      const bool in_place = static_cast<bool>(v->keep);
      // The bytes may be a view into the Python object, so they are copied while v, with its keep
      // member, is still alive.
      auto b = bytes_of(v->bytes);
      if (!b) return error_set();
      // "O" adds a reference to the shared True or False, while "N" takes over the new bytes
      // object. With "O" for the second item, the released reference would leak.
      return Py_BuildValue("(ON)", in_place ? Py_True : Py_False, b->release());
    }
    if (k == "i64_list") {
      // convert() calls its converter with the object alone, so the lambda supplies the element
      // converter.
      auto v = bound->convert(1, [](PyObject* o) { return to_vec(o, to_i64); });
      if (!v) return error_set();
      auto list = checked(PyList_New(0));
      if (!list) return error_set();
      for (std::int64_t x : *v) {
        auto item = checked(PyLong_FromLongLong(x));
        // PyList_Append adds its own reference, unlike PyTuple_SetItem, so item keeps its
        // reference and drops it at the end of the round.
        if (!item || PyList_Append(list->get(), item->get()) < 0) return error_set();
      }
      return list->release();
    }
    if (k == "size") {
      auto v = bound->convert(1, to_size);
      if (!v) return error_set();
      // "k" reads an unsigned long from a variadic list, where no conversion takes place, so the
      // casts must match the format exactly.
      return Py_BuildValue("(kk)", static_cast<unsigned long>((*v)[0]), static_cast<unsigned long>((*v)[1]));
    }
    if (k == "str_f64") {
      auto v = bound->convert(1, [](PyObject* o) { return to_tuple(o, to_str, to_f64); });
      if (!v) return error_set();
      auto s = text(std::get<0>(*v));
      if (!s) return error_set();
      return Py_BuildValue("(Nd)", s->release(), std::get<1>(*v));
    }
    // Reached only after both arguments have been bound. The value is not converted in this case,
    // so an unknown kind is reported whatever the value is.
    return pyx::raise(PyExc_ValueError, "unknown conversion " + k);
  });
}

// optional_number(value=<absent>)
PyObject* fn_optional_number(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("optional_number", "optional_number(value=None)");
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    // The converter takes a null pointer for a missing argument, so null is passed whenever
    // present(0) is false.
    const NumberArg arg = optional_number_arg(bound->present(0) ? bound->get(0) : nullptr);
    // Each result is a tuple whose first item names the case. The parentheses in "(s)" matter:
    // without them Py_BuildValue would return a bare str.
    if (arg.absent()) return Py_BuildValue("(s)", "absent");
    if (arg.unrecognised()) return Py_BuildValue("(s)", "unrecognised");
    if (const auto* s = arg.text()) {
      auto t = text(*s);
      if (!t) return error_set();
      return Py_BuildValue("(sN)", "text", t->release());
    }
    if (const auto* i = arg.integer()) return Py_BuildValue("(sL)", "int", static_cast<long long>(*i));
    auto list = checked(PyList_New(0));
    if (!list) return error_set();
    // Dereferenced without a test, because the absent, unrecognised, text and integer cases have
    // returned by now. A further case in NumberArg would need its own branch above this loop.
    for (std::int64_t x : *arg.integers()) {
      auto item = checked(PyLong_FromLongLong(x));
      if (!item || PyList_Append(list->get(), item->get()) < 0) return error_set();
    }
    return Py_BuildValue("(sN)", "ints", list->release());
  });
}

PyObject* fn_optional_int_or_str(PyObject*, PyObject* arg) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    const IntOrStrArg r = optional_int_or_str_arg(arg);
    // A failed conversion has already set its Python error, so it must be passed on before any
    // other accessor is used.
    if (r.failed()) return error_set();
    if (const auto* i = r.integer()) return Py_BuildValue("(sL)", "int", static_cast<long long>(*i));
    // With failure and integer ruled out, the value is either text or other. For other, the type
    // name is reported in place of a value.
    const std::string& s = r.text() ? *r.text() : r.other()->type_name;
    auto t = text(s);
    if (!t) return error_set();
    return Py_BuildValue("(sN)", r.text() ? "text" : "other", t->release());
  });
}

// Shared by extract and extract_attribute so that both describe an outcome in the same words.
PyObject* image_arg_result(const ImageArg<std::string>& r) {
  switch (r.status) {
    case ImageArgStatus::Image: {
      // The record is dereferenced only under the Image status; the other two cases do not touch
      // it.
      auto t = text(*r.record);
      if (!t) return nullptr;
      return Py_BuildValue("(sN)", "image", t->release());
    }
    case ImageArgStatus::Busy: return Py_BuildValue("(s)", "busy");
    case ImageArgStatus::NotAnImage: break;
  }
  return Py_BuildValue("(s)", "not an image");
}

PyObject* fn_extract(PyObject*, PyObject* arg) {
  Py_INCREF(arg);  // the converter consumes a reference
  return image_arg_result(extract_image_arg_of<CellAccess>(arg));
}

PyObject* fn_extract_attribute(PyObject*, PyObject* arg) {
  // The borrowed argument is passed as it is, without the extra reference that fn_extract adds.
  return image_arg_result(extract_image_attribute_of<CellAccess>(arg));
}

// Builds a CoreError of kind `kind` (its number) from `message` and `number`.
CoreError make_core_error(int kind, const std::string& message, long long number) {
  using K = CoreError::Kind;
  // The number is cast unchecked, so the range test in fn_raise_core_error comes first. A value
  // without a case falls through to the throw below.
  switch (static_cast<K>(kind)) {
    case K::IOError: return CoreError::IOError(message);
    case K::OsError: return CoreError::OsError(message);
    case K::AssertionError: return CoreError::AssertionError(message);
    case K::IndexError: return CoreError::IndexError(message);
    case K::KeyError: return CoreError::KeyError(message);
    // This kind carries the number and ignores the message.
    case K::KeyErrorInt: return CoreError::KeyErrorInt(number);
    case K::AttributeError: return CoreError::AttributeError(message);
    case K::EOFError: return CoreError::EOFError(message);
    case K::UnsupportedComplexLayout: return CoreError::UnsupportedComplexLayout();
    case K::UnidentifiedImageError: return CoreError::UnidentifiedImageError(message);
    case K::ValueError: return CoreError::ValueError(message);
    case K::OverflowError: return CoreError::OverflowError(message);
    case K::DecompressionBombError: return CoreError::DecompressionBombError(message);
    case K::UnicodeEncodeError:
      // The number is the start of a range one character long: with 3, the start is 3 and the end
      // is 4. The message serves as the encoded object and, with a prefix, as the text of the
      // error.
      return CoreError::UnicodeEncodeError(
          {"dropped " + message, "latin-1", message, static_cast<std::uint64_t>(number),
           static_cast<std::uint64_t>(number) + 1, "ordinal not in range(256)"});
    case K::SyntaxError: return CoreError::SyntaxError(message);
    case K::TypeError: return CoreError::TypeError(message);
    case K::ZeroDivisionError: return CoreError::ZeroDivisionError(message);
    case K::SystemError: return CoreError::SystemError(message);
    case K::ImageError:
      // The message acts as a switch here: exactly "cancelled" picks the cancelled codec error,
      // and any other text picks the unknown-format one.
      return CoreError::ImageError(message == "cancelled" ? codecs::CodecError::cancelled(std::nullopt)
                                                          : codecs::CodecError::unknown_format());
    case K::NotImplementedError: return CoreError::NotImplementedError(message);
    case K::UnknownFormat: return CoreError::UnknownFormat(message);
    case K::Io:
      // Zero builds an error without a system code that keeps the given message. Any other number
      // is treated as an errno, and the message is not used.
      if (number == 0) return CoreError::Io(std::make_shared<const OsIoError>(OsIoError{0, message}));
      return CoreError::Io(OsIoError::from_errno(static_cast<int>(number)));
    case K::MemoryError: return CoreError::MemoryError(message);
    case K::PaletteError: return CoreError::PaletteError(message);
    case K::InternalError: return CoreError::InternalError(message);
    case K::DimensionError: return CoreError::DimensionError(message);
  }
  throw InvariantFailure("no such core error kind");
}

// raise_core_error(kind, message="", number=0, without_gil=False): maps the
// error with the interpreter lock released when asked, raises it after.
PyObject* fn_raise_core_error(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("raise_core_error", "raise_core_error(kind, message=\"\", number=0, without_gil=False)");
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto kind = bound->convert(0, to_i32);
    if (!kind) return error_set();
    std::string message;
    if (bound->given(1)) {
      auto m = bound->convert(1, to_str);
      if (!m) return error_set();
      message = std::move(*m);
    }
    long long number = 0;
    if (bound->given(2)) {
      auto n = bound->convert(2, to_i64);
      if (!n) return error_set();
      number = *n;
    }
    bool no_gil = false;
    if (bound->given(3)) {
      auto b = bound->convert(3, to_bool);
      if (!b) return error_set();
      no_gil = *b;
    }
    // The limits match the 26 cases of make_core_error, numbered 0 to 25. A new kind needs a case
    // there and a higher limit here.
    if (*kind < 0 || *kind > 25) return pyx::raise(PyExc_ValueError, "no such core error kind");
    CoreError error = make_core_error(*kind, message, number);
    if (!no_gil) return raise_core_error(std::move(error));
    // Only the mapping runs with the lock released. Its result is held as a PendingException,
    // because setting a Python error needs the lock, which is back when without_gil returns.
    PendingException pending =
        pyx::without_gil([&] { return error_to_pyerr(std::move(error)); });
    return std::move(pending).raise();
  });
}

// raise_pending(form, cls, ...): the argument forms that bindings raise on
// their own account.
PyObject* fn_raise_pending(PyObject*, PyObject* args) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    const char* form = nullptr;
    const char* cls = nullptr;
    PyObject* value = nullptr;
    // The two strings and the object are borrowed from the argument tuple, which outlives this
    // call.
    if (!PyArg_ParseTuple(args, "ssO", &form, &cls, &value)) return error_set();
    // Starts without a value: every branch below either sets it or returns, so no form is reached
    // with it unset.
    ExceptionClass c;
    if (std::strcmp(cls, "FileNotFoundError") == 0) c = ExceptionClass::FileNotFoundError;
    else if (std::strcmp(cls, "IsADirectoryError") == 0) c = ExceptionClass::IsADirectoryError;
    else if (std::strcmp(cls, "StopIteration") == 0) c = ExceptionClass::StopIteration;
    else if (std::strcmp(cls, "RuntimeError") == 0) c = ExceptionClass::RuntimeError;
    else if (std::strcmp(cls, "GpuBatchError") == 0) c = ExceptionClass::GpuBatchError;
    else return pyx::raise(PyExc_ValueError, "unknown class");
    if (std::strcmp(form, "message") == 0) {
      auto m = to_str(value);
      if (!m) return error_set();
      return PendingException(c, std::move(*m)).raise();
    }
    if (std::strcmp(form, "file_name") == 0) {
      auto m = to_str(value);
      if (!m) return error_set();
      // 2 is ENOENT, which goes with the text beside it. Both stay the same whichever class was
      // asked for.
      return PendingException(c, PendingException::FileErrorWithName{2, "No such file or directory", *m}).raise();
    }
    if (std::strcmp(form, "file_object") == 0) {
      // The value is only borrowed from the tuple, so it is wrapped with Ref::borrow and not taken
      // over. This form keeps the object itself where file_name keeps its text.
      return PendingException(c, PendingException::FileErrorWithObject{2, "No such file or directory",
                                                                        Ref::borrow(value)})
          .raise();
    }
    return pyx::raise(PyExc_ValueError, "unknown form");
  });
}

// throw_invariant(message, without_gil=False)
PyObject* fn_throw_invariant(PyObject*, PyObject* args) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    const char* message = nullptr;
    // An int and not a bool, because the "p" format writes an int. It keeps its 0 when the
    // optional argument is left out.
    int no_gil = 0;
    if (!PyArg_ParseTuple(args, "s|p", &message, &no_gil)) return error_set();
    // Copied while the lock is held, so the lambda below does not read memory owned by a Python
    // object after the lock is released.
    const std::string m = message;
    // The exception leaves the lambda while the lock is released, so without_gil has to take it
    // back during unwinding, before guard_object handles the exception. The throw below is reached
    // only when no_gil is 0.
    if (no_gil) pyx::without_gil([&] { throw InvariantFailure(m); });
    throw InvariantFailure(m);
  });
}

PyObject* fn_throw_bad_alloc(PyObject*, PyObject*) {
  // The return type has to be written out: the body has no return statement, so it would otherwise
  // be deduced as void.
  return pyx::guard_object([&]() -> PyResult<PyObject*> { throw std::bad_alloc(); });
}

PyObject* fn_add_note(PyObject*, PyObject* args) {
  PyObject* exc = nullptr;
  const char* note = nullptr;
  if (!PyArg_ParseTuple(args, "Os", &exc, &note)) return nullptr;
  // Makes the given exception the current one, which is what the note is attached to.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  pyx::add_note_to_current(note);
  // Null with an exception set is how a C function raises, so a call with valid arguments ends
  // with the given exception reaching the caller.
  return nullptr;
}

PyObject* fn_token_capsule(PyObject*, PyObject*) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> { return as_result(pyx::token_capsule("KVX Imaging")); });
}

PyObject* fn_sleep_without_gil(PyObject*, PyObject* arg) {
  const double seconds = PyFloat_AsDouble(arg);
  // PyFloat_AsDouble returns -1.0 both for an error and for a real -1.0; only PyErr_Occurred tells
  // them apart.
  if (seconds == -1.0 && PyErr_Occurred()) return nullptr;
  // Other Python threads can run during the sleep. The lambda uses nothing but a C++ double, so it
  // needs no lock.
  pyx::without_gil([&] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
  Py_RETURN_NONE;
}

PyObject* fn_install_logging(PyObject*, PyObject*) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    // probe_exec already installs the bridge on import, so this call is a repeated installation.
    if (auto ok = install_logging_bridge(); !ok) return error_set();
    Py_RETURN_NONE;
  });
}

// log(target, level, message, where="here", count=1): "here" logs with the
// lock held, "released" with it released on this thread, "thread" from a new
// native thread, "pool" `count` records from the work-stealing pool.
PyObject* fn_log(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("log", "log(target, level, message, where=\"here\", count=1)");
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto target = bound->convert(0, to_str);
    if (!target) return error_set();
    auto level = bound->convert(1, to_u8);
    if (!level) return error_set();
    auto message = bound->convert(2, to_str);
    if (!message) return error_set();
    std::string where = "here";
    if (bound->given(3)) {
      auto w = bound->convert(3, to_str);
      if (!w) return error_set();
      where = *w;
    }
    std::uint32_t count = 1;
    if (bound->given(4)) {
      auto c = bound->convert(4, to_u32);
      if (!c) return error_set();
      count = *c;
    }
    // From here on the arguments are plain C++ values, so the branches below can use them with the
    // interpreter lock released.
    const auto lvl = static_cast<support::LogLevel>(*level);
    if (where == "here") {
      support::log(*target, lvl, *message);
    } else if (where == "released") {
      pyx::without_gil([&] { support::log(*target, lvl, *message); });
    } else if (where == "thread") {
      // The lock is released around both start and join. If the new thread needs it to pass a
      // record to Python, joining while holding it would deadlock. The join also keeps the
      // captured references valid for as long as the thread runs.
      pyx::without_gil([&] {
        std::thread t([&] { support::log(*target, lvl, *message); });
        t.join();
      });
    } else if (where == "pool") {
      auto done = pyx::without_gil([&] {
        // The body gets a half-open range and logs one record per index. A count of 3 with message
        // "m" gives "m 0", "m 1" and "m 2", in no fixed order when ranges run on different
        // workers.
        return support::parallel_for(count, [&](std::size_t begin, std::size_t end) {
          for (std::size_t i = begin; i < end; ++i) {
            support::log(*target, lvl, *message + " " + std::to_string(i));
            // Stretches each range in time, which makes it likelier that several workers log at
            // once.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        });
      });
      // The failure is carried out of the lambda as a value and raised here, since raising needs
      // the lock.
      if (!done) return pyx::raise(PyExc_RuntimeError, done.error().message);
    } else {
      // Found only after all arguments have been converted, so a bad level or count is reported
      // before an unknown place.
      return pyx::raise(PyExc_ValueError, "unknown place " + where);
    }
    Py_RETURN_NONE;
  });
}

PyObject* fn_make_sealed(PyObject*, PyObject*) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    return as_result(pyx::make_instance(sealed_type(), SealedPayload{7}));
  });
}

PyObject* fn_destroyed_count(PyObject*, PyObject*) { return PyLong_FromLong(g_destroyed.load()); }

PyObject* fn_worker_count(PyObject*, PyObject*) {
  return PyLong_FromSize_t(support::worker_count());
}

// hold_gpu_stream_completions(seconds): from now on the streaming executor's
// polls ignore finished submissions and a submission older than `seconds`
// times out, which loses the device for the process.
PyObject* fn_hold_gpu_stream_completions(PyObject*, PyObject* arg) {
  const double seconds = PyFloat_AsDouble(arg);
  if (seconds == -1.0 && PyErr_Occurred()) return nullptr;
  namespace stream = compute::pool_gpu::stream;
  // The limit is set before the hold, so that no poll ignores finished work under the previous
  // limit. The cast to whole nanoseconds drops any fraction: 0.5 gives 500000000.
  stream::set_stream_completion_limit_for_tests(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
  // Nothing in this module turns the hold off again, so later streaming work in the same process
  // is affected too.
  stream::hold_stream_completions_for_tests(true);
  Py_RETURN_NONE;
}

// Makes the cast explained at CELL_METHODS for the module table; use it only for entries flagged
// METH_FASTCALL with METH_KEYWORDS.
PyCFunction fast(FastFn f) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)); }

// Flags must match the parameters of each function, as in CELL_METHODS. METH_O passes one object,
// METH_VARARGS a tuple. Where the docstring is null, the function has no text signature in Python.
PyMethodDef FUNCTIONS[] = {
    {"bind", fast(&fn_bind), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"convert", fast(&fn_convert), METH_FASTCALL | METH_KEYWORDS, "convert(kind, value)\n--\n\n"},
    {"optional_number", fast(&fn_optional_number), METH_FASTCALL | METH_KEYWORDS,
     "optional_number(value=None)\n--\n\n"},
    {"optional_int_or_str", &fn_optional_int_or_str, METH_O, nullptr},
    {"extract", &fn_extract, METH_O, nullptr},
    {"extract_attribute", &fn_extract_attribute, METH_O, nullptr},
    {"raise_core_error", fast(&fn_raise_core_error), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"raise_pending", &fn_raise_pending, METH_VARARGS, nullptr},
    {"throw_invariant", &fn_throw_invariant, METH_VARARGS, nullptr},
    {"throw_bad_alloc", &fn_throw_bad_alloc, METH_NOARGS, nullptr},
    {"add_note", &fn_add_note, METH_VARARGS, nullptr},
    {"token_capsule", &fn_token_capsule, METH_NOARGS, nullptr},
    {"sleep_without_gil", &fn_sleep_without_gil, METH_O, nullptr},
    {"install_logging", &fn_install_logging, METH_NOARGS, nullptr},
    {"log", fast(&fn_log), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"make_sealed", &fn_make_sealed, METH_NOARGS, nullptr},
    {"destroyed_count", &fn_destroyed_count, METH_NOARGS, nullptr},
    {"worker_count", &fn_worker_count, METH_NOARGS, nullptr},
    {"hold_gpu_stream_completions", &fn_hold_gpu_stream_completions, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int probe_exec(PyObject* module) {
  // The final -1 is what guard returns on failure, since an exec slot reports success as 0 and an
  // error as -1 with an exception set.
  return pyx::guard(
      [&]() -> PyResult<int> {
        // Comes first, so the bridge is in place before the types are created.
        if (auto ok = install_logging_bridge(); !ok) return error_set();
        struct Entry {
          const char* name;
          PyObject* object;
        };
        // These two getters report failure as a result, so they are resolved before the table; the
        // other entries come from functions that return a plain pointer.
        auto image = image_type_object();
        if (!image) return error_set();
        auto executor = gpu_batch_executor_type_object();
        if (!executor) return error_set();
        const Entry entries[] = {
            {"Cell", reinterpret_cast<PyObject*>(cell_type())},
            {"Sealed", reinterpret_cast<PyObject*>(sealed_type())},
            {"Bound", reinterpret_cast<PyObject*>(bound_type())},
            {"DecompressionBombError", decompression_bomb_error_type()},
            {"GpuBatchError", gpu_batch_error_type()},
            {"Image", *image},
            {"GpuBatchExecutor", *executor},
        };
        for (const Entry& e : entries) {
          // PyModule_AddObject takes over a reference only when it succeeds. One is added
          // beforehand, so the type keeps its own, and is dropped again by hand if the call fails.
          Py_INCREF(e.object);
          if (PyModule_AddObject(module, e.name, e.object) < 0) {
            Py_DECREF(e.object);
            return error_set();
          }
        }
        return 0;
      },
      -1);
}

// An exec slot means multi-phase initialisation: the import system creates the module object and
// then runs probe_exec on it.
PyModuleDef_Slot SLOTS[] = {{Py_mod_exec, reinterpret_cast<void*>(&probe_exec)}, {0, nullptr}};

PyModuleDef DEF = {PyModuleDef_HEAD_INIT, "_mavrel_bindings_probe", "", 0, FUNCTIONS, SLOTS,
                   nullptr, nullptr, nullptr};

}  // namespace
}  // namespace mavrel::bindings::probe

// The name has to be PyInit_ followed by the module name, whose own leading underscore gives the
// double one. The call returns the definition and not a finished module.
PyMODINIT_FUNC PyInit__mavrel_bindings_probe() { return PyModuleDef_Init(&mavrel::bindings::probe::DEF); }
