#include "lib/image_file_iterator.hpp"

#include <cstdint>

#include "lib/args.hpp"
#include "lib/classes.hpp"

namespace mavrel::bindings {
namespace {

using pyx::checked;
using pyx::error_set;
using pyx::PyResult;
using pyx::Ref;

// The object being iterated and the frame that the next step asks for.
struct IteratorPayload {
  static constexpr const char* BACKING_TYPE_NAME = "_core::PyImageSequenceIterator";
  Ref im;
  std::uint32_t position = 0;
};

constexpr char CLASS_DOC[] =
    "Iterator(im)\n--\n\n"
    "Thin host handle for the core-owned image-sequence iterator state.";

// The attribute `name` of `o`, or none when the object has no such attribute
// (its AttributeError cleared); any other failure of the look-up is raised.
PyResult<Ref> optional_attribute(PyObject* o, const char* name) {
  Ref value = Ref::steal(PyObject_GetAttrString(o, name));
  if (value) return value;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return error_set();
  PyErr_Clear();
  return Ref();
}

PyObject* iterator_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Iterator.__new__", CLASS_DOC);
    auto bound = params.bind_tuple(args, kwargs);
    if (!bound) return error_set();
    Ref im = Ref::borrow(bound->get(0));

    // Only whether `seek` exists is checked here; it is looked up again at
    // every step, so an object may change its `seek` between steps.
    auto seek = optional_attribute(im.get(), "seek");
    if (!seek) return error_set();
    if (!*seek) return pyx::raise(PyExc_AttributeError, "im must have seek method");

    std::uint32_t start = 0;
    auto min_frame = optional_attribute(im.get(), "_min_frame");
    if (!min_frame) return error_set();
    if (*min_frame) {
      auto first = to_u32(min_frame->get());
      if (!first) return error_set();
      start = *first;
    }
    auto made = pyx::make_instance(type, IteratorPayload{std::move(im), start});
    if (!made) return error_set();
    return made->release();
  });
}

PyObject* iterator_iter(PyObject* self) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    if (auto ok = pyx::check_owner_thread<IteratorPayload>(self); !ok) return error_set();
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    Py_INCREF(self);
    return self;
  });
}

PyObject* iterator_next(PyObject* self) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    if (auto ok = pyx::check_owner_thread<IteratorPayload>(self); !ok) return error_set();
    // Held across the call into Python: a `seek` that steps this same
    // iterator again is refused with "Already borrowed".
    auto borrow = pyx::borrow_exclusive(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    IteratorPayload& state = pyx::payload_of<IteratorPayload>(self);

    auto seek = checked(PyObject_GetAttrString(state.im.get(), "seek"));
    if (!seek) return error_set();
    auto frame = checked(PyLong_FromUnsignedLong(state.position));
    if (!frame) return error_set();
    auto result = checked(PyObject_CallFunctionObjArgs(seek->get(), frame->get(), nullptr));
    if (!result) {
      // Past the last frame: the iteration ends, and `position` stays, so
      // every later step ends the same way.
      if (PyErr_ExceptionMatches(PyExc_EOFError)) {
        PyErr_Clear();
        return pyx::raise(PyExc_StopIteration, "end of sequence");
      }
      return error_set();
    }
    if (state.position < UINT32_MAX) ++state.position;
    Py_INCREF(state.im.get());
    return state.im.get();
  });
}

const PyType_Slot SLOTS[] = {
    {Py_tp_iter, reinterpret_cast<void*>(&iterator_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(&iterator_next)},
};

PyMethodDef METHODS[] = {{nullptr, nullptr, 0, nullptr}};

}  // namespace

PyResult<PyObject*> iterator_type_object() {
  static pyx::TypeCell cell;
  return cell.get([] {
    return pyx::create_class<IteratorPayload>({"Iterator", CLASS_DOC, &iterator_new, SLOTS, METHODS, nullptr});
  });
}

}  // namespace mavrel::bindings
