// The module function `fromarray`: an image from an object of the array
// interface (its `__array_interface__` shape and type string, and its buffer).
// The core decides the mode and the byte layout (ops/array.hpp); this file
// only reads the Python protocol objects.
//
// The element bytes are copied once, from the object's buffer straight into
// the block that becomes the image's storage: a C-contiguous buffer viewed
// as bytes is assigned into a writable view of the block. A buffer that
// cannot be viewed so goes through the buffer's own `tobytes()` instead.
#include <optional>
#include <string>
#include <vector>

#include "lib/args.hpp"
#include "lib/image.hpp"
#include "lib/module_functions.hpp"
#include "ops/array.hpp"
#include "raster/buffer.hpp"

namespace mavrel::bindings {
namespace {

using pyx::error_set;
using pyx::PyResult;
using pyx::Ref;

// The flag of a writable view (PyBUF_WRITE, whose value the stable ABI
// fixes; the limited headers of 3.10 do not define it).
constexpr int BUFFER_WRITABLE = 0x200;

constexpr char FROMARRAY_DOC[] =
    "fromarray(data, mode)\n--\n\nCreate an image from a Python object implementing Mavrel's array interface.";

PyResult<std::optional<std::string>> optional_str(PyObject* o) {
  if (o == Py_None) return std::optional<std::string>();
  auto s = to_str(o);
  if (!s) return error_set();
  return std::optional<std::string>(std::move(*s));
}

// A dict item by name; none when absent.
PyResult<PyObject*> dict_item(PyObject* dict, const char* key) {
  PyObject* v = PyDict_GetItemString(dict, key);  // borrowed
  if (!v && PyErr_Occurred()) return error_set();
  return v;
}

// The element bytes: `memoryview(data)`, then its bytes copied into a fresh
// sample block.
PyResult<raster::Samples<std::uint8_t>> element_bytes(PyObject* data, const std::optional<std::string>& mode) {
  Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
  if (!builtins) return error_set();
  Ref memoryview = Ref::steal(PyObject_GetAttrString(builtins.get(), "memoryview"));
  if (!memoryview) return error_set();
  Ref view = Ref::steal(PyObject_CallFunctionObjArgs(memoryview.get(), data, nullptr));
  if (!view) {
    PyErr_Clear();
    if (mode && *mode == "RGBA") return pyx::raise(PyExc_TypeError, "expected string or buffer");
    auto name = pyx::type_name_of(data);
    if (!name) return error_set();
    return pyx::raise(PyExc_TypeError, "a bytes-like object is required, not '" + *name + "'");
  }
  struct ReleaseView {
    PyObject* v;
    ~ReleaseView() {
      PyObject* type = nullptr;
      PyObject* value = nullptr;
      PyObject* tb = nullptr;
      PyErr_Fetch(&type, &value, &tb);
      if (PyObject* r = PyObject_CallMethod(v, "release", nullptr)) Py_DECREF(r);
      PyErr_Clear();
      PyErr_Restore(type, value, tb);
    }
  } release_view{view.get()};

  Ref flat = Ref::steal(PyObject_CallMethod(view.get(), "cast", "s", "B"));
  if (flat) {
    const Py_ssize_t n = PyObject_Length(flat.get());
    if (n < 0) return error_set();
    raster::Samples<std::uint8_t> block = raster::uninit_samples<std::uint8_t>(static_cast<std::size_t>(n));
    if (n > 0) {
      Ref target = Ref::steal(PyMemoryView_FromMemory(reinterpret_cast<char*>(block.data()), n, BUFFER_WRITABLE));
      if (!target) return error_set();
      Ref all = Ref::steal(PySlice_New(nullptr, nullptr, nullptr));
      if (!all) return error_set();
      const int assigned = PyObject_SetItem(target.get(), all.get(), flat.get());
      if (PyObject* r = PyObject_CallMethod(target.get(), "release", nullptr)) Py_DECREF(r);
      if (assigned < 0) return error_set();
    }
    if (PyObject* r = PyObject_CallMethod(flat.get(), "release", nullptr)) Py_DECREF(r);
    return block;
  }
  // Not viewable as contiguous bytes (a strided buffer): its own copy.
  PyErr_Clear();
  Ref bytes = Ref::steal(PyObject_CallMethod(view.get(), "tobytes", nullptr));
  if (!bytes) return error_set();
  char* p = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &p, &n) < 0) return error_set();
  return raster::copy_samples<std::uint8_t>(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(p), static_cast<std::size_t>(n)));
}

PyObject* module_fromarray(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("fromarray", FROMARRAY_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto mode = bound->convert(1, optional_str);
    if (!mode) return error_set();
    PyObject* data = bound->get(0);

    Ref iface = Ref::steal(PyObject_GetAttrString(data, "__array_interface__"));
    if (!iface) return error_set();
    if (!PyDict_Check(iface.get())) return detail::raise_not_a(iface.get(), "PyDict");
    auto shape_obj = dict_item(iface.get(), "shape");
    if (!shape_obj) return error_set();
    if (!*shape_obj) return pyx::raise(PyExc_ValueError, "__array_interface__ has no shape");
    auto shape = to_vec(*shape_obj, to_u64);
    if (!shape) return error_set();
    auto type_obj = dict_item(iface.get(), "typestr");
    if (!type_obj) return error_set();
    if (!*type_obj) return pyx::raise(PyExc_ValueError, "__array_interface__ has no typestr");
    auto type_string = to_str(*type_obj);
    if (!type_string) return error_set();

    const std::optional<std::string_view> mode_view = *mode ? std::optional<std::string_view>(**mode) : std::nullopt;
    auto description = ops::array::parse_array_interface(*shape, *type_string, mode_view);
    if (!description) return raise_error(std::move(description.error()));
    auto bytes = element_bytes(data, *mode);
    if (!bytes) return error_set();
    return image_result(ops::array::image_from_array(*description, std::move(*bytes)));
  });
}

PyMethodDef ARRAY_FUNCTIONS[] = {
    {"fromarray", fastcall(&module_fromarray), METH_FASTCALL | METH_KEYWORDS, FROMARRAY_DOC},
};

}  // namespace

std::span<PyMethodDef> module_array_functions() { return ARRAY_FUNCTIONS; }

}  // namespace mavrel::bindings
