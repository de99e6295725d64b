// Image metadata: `getexif`, `getxmp`, `get_child_images`, and the
// compatibility info that the Python package presents as an image's `info`
// (`compatibility_info`, `converted_compatibility_info`).
#include <string_view>

#include "lib/args.hpp"
#include "lib/image.hpp"

namespace mavrel::bindings {

using pyx::checked;
using pyx::error_set;
using pyx::PyResult;
using pyx::Ref;

// ---------------------------------------------------------------------------
// Info values as Python objects

namespace {

// Each slot starts out null and is filled in order. If an item can't be made, the error is already
// set and the list's owner frees the part-filled list, which CPython allows with null slots. An
// empty vector gives an empty list.
template <class T, class Make>
PyResult<Ref> build_list(const std::vector<T>& items, Make make) {
  auto list = checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return error_set();
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto item = checked(make(items[i]));
    if (!item) return error_set();
    PyList_SetItem(list->get(), static_cast<Py_ssize_t>(i), item->release());  // steals the item
  }
  return list;
}

}  // namespace

// Takes the value by value so that nested entries can be moved out of it. The result is a new
// reference, or a failure with the Python error set.
PyResult<Ref> info_value_to_py(InfoValue value) {
  return std::visit(
      [](auto&& v) -> PyResult<Ref> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::int64_t>) {
          return checked(PyLong_FromLongLong(v));
        } else if constexpr (std::is_same_v<V, double>) {
          return checked(PyFloat_FromDouble(v));
        } else if constexpr (std::is_same_v<V, std::string>) {
          return pyx::new_str(v);
        } else if constexpr (std::is_same_v<V, image::Bytes>) {
          return new_bytes(v);
        } else if constexpr (std::is_same_v<V, InfoValue::IntList>) {
          return build_list(v.items, [](std::int64_t x) { return PyLong_FromLongLong(x); });
        } else if constexpr (std::is_same_v<V, InfoValue::FloatList>) {
          return build_list(v.items, [](double x) { return PyFloat_FromDouble(x); });
        } else if constexpr (std::is_same_v<V, InfoValue::IntTuple>) {
          // Tuples are built apart from build_list because the Python type has to survive: an
          // IntTuple must not come back as a list.
          auto tuple = checked(PyTuple_New(static_cast<Py_ssize_t>(v.items.size())));
          if (!tuple) return error_set();
          for (std::size_t i = 0; i < v.items.size(); ++i) {
            auto item = checked(PyLong_FromLongLong(v.items[i]));
            if (!item) return error_set();
            PyTuple_SetItem(tuple->get(), static_cast<Py_ssize_t>(i), item->release());  // steals the item
          }
          return tuple;
        } else {
          // This branch takes whatever alternative is left and needs an entries member, so a new
          // kind of value without one stops the build here. The call recurses through
          // compatibility_info_dict, as deep as the entries are nested.
          return compatibility_info_dict(std::move(v.entries));
        }
      },
      std::move(value.value));
}

// Keys go in by vector order, which the dict keeps. If a key occurs twice, the later value wins
// but stays at the first one's position.
PyResult<Ref> compatibility_info_dict(std::vector<InfoEntry> entries) {
  auto dict = checked(PyDict_New());
  if (!dict) return error_set();
  for (InfoEntry& entry : entries) {
    auto key = pyx::new_str(entry.key);
    if (!key) return error_set();
    auto value = info_value_to_py(std::move(entry.value));
    if (!value) return error_set();
    // Unlike the list and tuple setters, PyDict_SetItem takes its own references, so key and value
    // are still dropped by their Refs at the end of each round.
    if (PyDict_SetItem(dict->get(), key->get(), value->get()) < 0) return error_set();
  }
  return dict;
}

namespace {

// Hands the reference over as the raw pointer that the guard_object callbacks return; from then on
// the caller owns it.
PyResult<PyObject*> release(PyResult<Ref> r) {
  if (!r) return error_set();
  return r->release();
}

// ---------------------------------------------------------------------------
// Methods

constexpr char GETEXIF_DOC[] = "getexif($self)\n--\n\n";
constexpr char GETXMP_DOC[] = "getxmp($self)\n--\n\n";
constexpr char GET_CHILD_IMAGES_DOC[] = "get_child_images($self)\n--\n\n";
constexpr char COMPATIBILITY_INFO_DOC[] = "compatibility_info($self)\n--\n\n";
// Used both as the docstring and to build the ArgSpec, so target_mode must stay the parameter at
// index 0, which the method converts.
constexpr char CONVERTED_COMPATIBILITY_INFO_DOC[] = "converted_compatibility_info($self, target_mode)\n--\n\n";

PyObject* image_getexif(PyObject* self, PyObject*) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    return release(new_bytes(image_record(self).exif()));
  });
}

// Does not read the record: the answer is a new empty dict on each call. The borrow can still
// fail, and then the call raises.
PyObject* image_getxmp(PyObject* self, PyObject*) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    return release(checked(PyDict_New()));
  });
}

// Gives a new empty list on each call, so a caller may change it without affecting later results.
PyObject* image_get_child_images(PyObject* self, PyObject*) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    return release(checked(PyList_New(0)));
  });
}

PyObject* image_compatibility_info(PyObject* self, PyObject*) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    return release(compatibility_info_dict(compatibility_info_entries(image_record(self))));
  });
}

// The arguments are bound before the borrow is taken, so a wrong call fails without touching the
// image. The spec is static and is built once, on the first call.
PyObject* image_converted_compatibility_info(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.converted_compatibility_info", CONVERTED_COMPATIBILITY_INFO_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    auto target = bound->convert(0, to_str);
    if (!target) return error_set();
    return release(compatibility_info_dict(converted_compatibility_info_entries(image_record(self), *target)));
  });
}

// There is no null entry at the end; the length travels in the span returned below. Code that
// needs a terminated array must add the terminator itself.
const PyMethodDef INFO_METHODS[] = {
    {"getexif", &image_getexif, METH_NOARGS, GETEXIF_DOC},
    {"getxmp", &image_getxmp, METH_NOARGS, GETXMP_DOC},
    {"get_child_images", &image_get_child_images, METH_NOARGS, GET_CHILD_IMAGES_DOC},
    {"compatibility_info", &image_compatibility_info, METH_NOARGS, COMPATIBILITY_INFO_DOC},
    {"converted_compatibility_info", fastcall(&image_converted_compatibility_info), METH_FASTCALL | METH_KEYWORDS,
     CONVERTED_COMPATIBILITY_INFO_DOC},
};

}  // namespace

std::span<const PyMethodDef> image_info_methods() { return INFO_METHODS; }

}  // namespace mavrel::bindings
