// The extension module `_core_parallel`: its definition, its init function
// (the module's only export) and the execution step that fills it.
#include <span>

#include "lib/errors.hpp"
#include "lib/image.hpp"
#include "lib/image_file_iterator.hpp"
#include "lib/logging_bridge.hpp"
#include "lib/pyx.hpp"

namespace mavrel::bindings {
namespace {

using pyx::error_set;
using pyx::PyResult;
using pyx::Ref;

// Appends `name` to the module's `__all__` (creating the list on first use)
// and sets the module attribute `name` to `object` (a borrowed reference).
PyResult<void> add_exported(PyObject* module, const char* name, PyObject* object) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return error_set();
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all) return error_set();
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return error_set();
  } else if (!PyList_Check(all.get())) {
    return pyx::raise(PyExc_TypeError, "__all__ must be a list");
  }
  auto py_name = pyx::checked(PyUnicode_FromString(name));
  if (!py_name) return error_set();
  if (PyList_Append(all.get(), py_name->get()) < 0) return error_set();
  if (PyObject_SetAttr(module, py_name->get(), object) < 0) return error_set();
  return {};
}

// Exception types and classes, in the order `__all__` lists them. Each comes
// from its accessor, which creates it on first use.
struct TypeEntry {
  const char* name;
  PyResult<PyObject*> (*get)();
};

PyResult<PyObject*> get_decompression_bomb_error() { return decompression_bomb_error_type(); }
PyResult<PyObject*> get_gpu_batch_error() { return gpu_batch_error_type(); }

const TypeEntry TYPE_ENTRIES[] = {
    {"DecompressionBombError", &get_decompression_bomb_error},
    {"Image", &image_type_object},
    {"GpuBatchError", &get_gpu_batch_error},
    // GpuBatchExecutor and GpuImage join here as they are built.
    {"ImagePointTransform", &image_point_transform_type_object},
    {"Iterator", &iterator_type_object},
    // Then, as they are built: ImageDraw, Outline, ImageFont, KvxFont.
};

// The module functions, in the order `__all__` lists them after the classes.
// Each subsystem's functions join this table as they are built.
std::span<PyMethodDef> module_functions() { return {}; }

PyResult<void> fill_module(PyObject* module) {
  if (!PyModule_Check(module)) return pyx::raise(PyExc_TypeError, "expected a module object");
  if (auto ok = install_logging_bridge(); !ok) return error_set();

  for (const TypeEntry& entry : TYPE_ENTRIES) {
    auto type = entry.get();
    if (!type) return error_set();
    if (auto ok = add_exported(module, entry.name, *type); !ok) return error_set();
  }

  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return error_set();
  for (PyMethodDef& def : module_functions()) {
    auto function = pyx::checked(PyCFunction_NewEx(&def, module, module_name.get()));
    if (!function) return error_set();
    if (auto ok = add_exported(module, def.ml_name, function->get()); !ok) return error_set();
  }
  return {};
}

int module_exec(PyObject* module) {
  return pyx::guard(
      [&]() -> PyResult<int> {
        if (auto ok = fill_module(module); !ok) return error_set();
        return 0;
      },
      -1);
}

PyModuleDef_Slot MODULE_SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT,
    "_core_parallel",  // m_name
    "",                // m_doc
    0,                 // m_size: no per-module state
    nullptr,           // m_methods: added by the execution step
    MODULE_SLOTS,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace mavrel::bindings

PyMODINIT_FUNC PyInit__core_parallel() { return PyModuleDef_Init(&mavrel::bindings::MODULE_DEF); }
