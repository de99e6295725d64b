// The extension module `_core_parallel`: its definition, its init function
// (the module's only export) and the execution step that fills it.
#include <algorithm>
#include <iterator>
#include <span>
#include <string_view>
#include <vector>

#include "gpu_batch/gpu_batch.hpp"
#include "lib/errors.hpp"
#include "lib/image.hpp"
#include "lib/image_draw.hpp"
#include "lib/image_file_iterator.hpp"
#include "lib/image_font.hpp"
#include "lib/kvx_font.hpp"
#include "lib/logging_bridge.hpp"
#include "lib/module_functions.hpp"
#include "lib/pyx.hpp"
#include "support/invariant.hpp"

namespace mavrel::bindings {
namespace {

using pyx::error_set;
using pyx::PyResult;
using pyx::Ref;

// Appends `name` to the module's `__all__` (creating the list on first use)
// and sets the module attribute `name` to `object` (a borrowed reference).
PyResult<void> add_exported(PyObject* module, const char* name, PyObject* object) {
  // This is a new reference, or null when the module has no `__all__` yet. Only that
  // AttributeError is cleared below; another exception goes back to the caller.
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return error_set();
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all) return error_set();
    // The new list is stored in the module before anything is appended. The module and `all` then
    // share one list object, so the append below shows up in `__all__` without setting the
    // attribute again, on this call and on later ones.
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return error_set();
  } else if (!PyList_Check(all.get())) {
    return pyx::raise(PyExc_TypeError, "__all__ must be a list");
  }
  // One string object serves as both the list item and the attribute key. PyList_Append and
  // PyObject_SetAttr take their own references, so `py_name` still drops its own at the end.
  // Duplicates are not looked for: a name added twice would be listed twice.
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
  // The pointer handed back is borrowed: `fill_module` never releases it, and the module attribute
  // takes a reference of its own.
  PyResult<PyObject*> (*get)();
};

// `TypeEntry::get` needs exactly this signature. The wrapper lets the accessor's result convert to
// PyResult in the return statement.
PyResult<PyObject*> get_decompression_bomb_error() { return decompression_bomb_error_type(); }
PyResult<PyObject*> get_gpu_batch_error() { return gpu_batch_error_type(); }

// On a fresh module, these 11 entries take places 0 to 10 of `__all__`, and the first function,
// "transposed_font_bbox", follows at 11. Moving an entry changes the order Python sees.
const TypeEntry TYPE_ENTRIES[] = {
    {"DecompressionBombError", &get_decompression_bomb_error},
    {"Image", &image_type_object},
    {"GpuBatchError", &get_gpu_batch_error},
    {"GpuBatchExecutor", &gpu_batch_executor_type_object},
    {"GpuImage", &gpu_image_type_object},
    {"ImagePointTransform", &image_point_transform_type_object},
    {"Iterator", &iterator_type_object},
    {"ImageDraw", &image_draw_type_object},
    {"Outline", &image_outline_type_object},
    {"ImageFont", &image_font_type_object},
    {"KvxFont", &kvx_font_type_object},
};

// The module functions in the order `__all__` lists them after the classes.
// Each family's functions join as they are built (lib/module_functions.hpp);
// the table below fixes their places among all 77.
constexpr std::string_view FUNCTION_ORDER[] = {
    "transposed_font_bbox", "validate_transposed_font_length", "transposed_font_orientation",
    "ops_autocontrast", "ops_equalize", "ops_validate_deform_resample", "ops_invert", "ops_flip",
    "ops_mirror", "ops_posterize", "ops_solarize", "ops_grayscale", "ops_colorize", "ops_contain",
    "ops_cover", "ops_fit", "ops_pad", "ops_scale", "ops_expand", "ops_crop_border",
    "ops_exif_transpose", "chops_add", "chops_subtract", "chops_multiply", "chops_screen",
    "chops_darker", "chops_lighter", "chops_difference", "chops_duplicate", "chops_invert",
    "chops_add_modulo", "chops_subtract_modulo", "chops_constant", "chops_hard_light",
    "chops_soft_light", "chops_overlay", "chops_logical_and", "chops_logical_or",
    "chops_logical_xor", "chops_offset", "getrgb", "getcolor", "palette_getcolor_append",
    "palette_getcolor_validate", "palette_save_to_file", "palette_to_text", "stat_from_histogram",
    "image_merge", "image_blend", "image_composite", "image_alpha_composite",
    "image_linear_gradient", "image_radial_gradient", "image_effect_mandelbrot", "enable_backend",
    "disable_backend", "available_backends", "parallel_feature_enabled", "active_backends",
    "backend_enabled", "set_pipeline_telemetry", "take_pipeline_telemetry",
    "set_gpu_shader_coverage", "take_gpu_shader_coverage", "color3dlut_check_size",
    "color3dlut_new", "color3dlut_generate", "color3dlut_transform", "color3dlut_repr",
    "kernel_validate_coefficients", "align_row_to_32", "fromarray", "imaging_core_to_bytes",
    "exif_compat_fields", "imagefont_normalize_bbox", "imagefont_normalize_layout_engine",
    "transpose_from_int",
};

// The sort key of a module function is its index in FUNCTION_ORDER, for example 0 for
// "transposed_font_bbox" and 3 for "ops_autocontrast". A new function therefore needs an entry in
// that table as well as in its family's. The reverse is not checked: an entry without a function
// is skipped, and later functions move up.
std::size_t function_place(std::string_view name) {
  const auto* at = std::find(std::begin(FUNCTION_ORDER), std::end(FUNCTION_ORDER), name);
  invariant(at != std::end(FUNCTION_ORDER), "module function without a place in the registration order");
  return static_cast<std::size_t>(at - std::begin(FUNCTION_ORDER));
}

std::span<PyMethodDef* const> module_functions() {
  // Gathered and sorted on the first call only. The static vector lives until the process ends, so
  // the returned span stays valid.
  static const std::vector<PyMethodDef*> ordered = [] {
    std::vector<PyMethodDef*> all;
    for (std::span<PyMethodDef> family : {module_ops_functions(), module_chops_functions(), module_image_functions(),
                                          module_color_functions(), module_palette_functions(),
                                          module_array_functions(), module_generate_functions(),
                                          module_color3dlut_functions(), module_backend_functions(), module_font_functions(),
                                          module_utils_functions()}) {
      // Pointers into the family tables, not copies: a Python function object keeps the address of
      // its PyMethodDef, so the tables must have static storage.
      for (PyMethodDef& def : family) all.push_back(&def);
    }
    // Families arrive in the order of the list above, which has no effect on the result: distinct
    // names have distinct places, so the sort leaves no ties.
    std::sort(all.begin(), all.end(), [](const PyMethodDef* a, const PyMethodDef* b) {
      return function_place(a->ml_name) < function_place(b->ml_name);
    });
    return all;
  }();
  return ordered;
}

PyResult<void> fill_module(PyObject* module) {
  if (!PyModule_Check(module)) return pyx::raise(PyExc_TypeError, "expected a module object");
  // Installed before the types are created, so records logged during the rest of this step can
  // already reach Python. When the step runs again in the same process, the installed bridge is
  // kept.
  if (auto ok = install_logging_bridge(); !ok) return error_set();

  for (const TypeEntry& entry : TYPE_ENTRIES) {
    auto type = entry.get();
    if (!type) return error_set();
    if (auto ok = add_exported(module, entry.name, *type); !ok) return error_set();
  }

  // Passed to each function below, where it becomes the function's `__module__`.
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return error_set();
  for (PyMethodDef* def : module_functions()) {
    // The module is bound as the function's self object and arrives as the first C argument. The
    // function object takes its own references to the module and the name.
    auto function = pyx::checked(PyCFunction_NewEx(def, module, module_name.get()));
    if (!function) return error_set();
    if (auto ok = add_exported(module, def->ml_name, function->get()); !ok) return error_set();
  }
  return {};
}

// An execution slot reports success as 0 and failure as -1 with an exception set. The -1 below is
// the value `guard` returns for a failed result.
int module_exec(PyObject* module) {
  return pyx::guard(
      [&]() -> PyResult<int> {
        if (auto ok = fill_module(module); !ok) return error_set();
        return 0;
      },
      -1);
}

// The import machinery runs this slot after it has created the module object from the definition.
// The zero entry ends the array.
PyModuleDef_Slot MODULE_SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

// Static because the interpreter keeps pointing at the definition after init returns. The type
// objects, the sorted function table and the logging bridge live in process-wide statics instead
// of module state, so a second module object shares them.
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

// Multi-phase initialisation: this returns the definition, not a finished module. The import
// machinery then creates the module and runs `module_exec`. The suffix after `PyInit_` must match
// the module name being imported.
PyMODINIT_FUNC PyInit__core_parallel() { return PyModuleDef_Init(&mavrel::bindings::MODULE_DEF); }
