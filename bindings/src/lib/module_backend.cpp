// The back-end controls and the two diagnostic read-outs: which compute
// back ends automatic routing may choose (compute/backend_state.hpp, the
// table of compute/dispatch/backend.hpp), the calling thread's record of how
// its last pipelines ran (compute/telemetry.hpp), and the process-wide
// coverage of dispatched GPU shaders (compute/pool_gpu/coverage.hpp). They
// hold the interpreter lock throughout; the back-end state lock is held only
// inside the core's one set operation, and the coverage lock only while
// records move, never while Python objects are made.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compute/backend_state.hpp"
#include "compute/dispatch/backend.hpp"
#include "compute/pool_gpu/runtime/coverage.hpp"
#include "compute/telemetry.hpp"
#include "lib/args.hpp"
#include "lib/image.hpp"
#include "lib/module_functions.hpp"

namespace mavrel::bindings {
namespace {

using compute::TelemetryValue;
using pyx::error_set;
using pyx::PyResult;
using pyx::Ref;

// In each of these strings, the part up to the `--` line is the signature header that CPython
// splits off as `__text_signature__`; the rest is the visible doc text. The header must start with
// the function's exact name, or Python shows it as ordinary text. The same string goes to the
// function's ArgSpec and to its method table entry.
constexpr char ENABLE_DOC[] =
    "enable_backend(name)\n--\n\n"
    "Enable a backend route for future automatic image routing.\n\n"
    "Returns true if this call changed the backend from inactive to active.";
constexpr char DISABLE_DOC[] = "disable_backend(name)\n--\n\nDeactivate a compute backend. Returns true if it was active.";
constexpr char ENABLED_DOC[] = "backend_enabled(name)\n--\n\nCheck if a specific backend is active.";
constexpr char ACTIVE_DOC[] = "active_backends()\n--\n\nList currently active backends (priority order).";
constexpr char AVAILABLE_DOC[] =
    "available_backends()\n--\n\nList backend implementations compiled into this extension.";
constexpr char PARALLEL_DOC[] =
    "parallel_feature_enabled()\n--\n\n"
    "Report whether this extension was built with the optional thread-pool feature.";
constexpr char SET_TELEMETRY_DOC[] =
    "set_pipeline_telemetry(enabled)\n--\n\nEnable or disable bounded image-pipeline execution telemetry.";
// Carries the signature header alone, with no text after it.
constexpr char TAKE_TELEMETRY_DOC[] = "take_pipeline_telemetry()\n--\n\n";
constexpr char SET_COVERAGE_DOC[] =
    "set_gpu_shader_coverage(enabled)\n--\n\n"
    "Enable or disable the bounded GPU shader-dispatch coverage collector.";
constexpr char TAKE_COVERAGE_DOC[] =
    "take_gpu_shader_coverage()\n--\n\n"
    "Take the embedded WGSL shader variants that actually dispatched in this\n"
    "process. This reports shader execution coverage; source line and branch\n"
    "coverage require a separate WGSL instrumentation pass.";

PyObject* new_bool(bool value) { return PyBool_FromLong(value ? 1 : 0); }

// True or False only: an int is refused with the layer's argument error.
PyResult<bool> python_bool(PyObject* o) {
  // `bool` cannot be subclassed and has just two instances, so once this check passes, comparing
  // with Py_True settles the value. `set_pipeline_telemetry(1)` stops here with an error instead
  // of counting as true.
  if (!PyBool_Check(o)) return detail::raise_not_a(o, "bool");
  return o == Py_True;
}

PyResult<Ref> str_list(const std::vector<std::string_view>& names) {
  // The list is created at full length with null slots, which the loop fills in order. If a string
  // cannot be made, dropping the half-filled list is fine, since list deallocation accepts null
  // slots.
  auto list = pyx::checked(PyList_New(static_cast<Py_ssize_t>(names.size())));
  if (!list) return error_set();
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto name = pyx::new_str(names[i]);
    if (!name) return error_set();
    // PyList_SetItem takes the item's reference over.
    if (PyList_SetItem(list->get(), static_cast<Py_ssize_t>(i), name->release()) < 0) return error_set();
  }
  return list;
}

// dict[key] = value, taking the reference of `value` (a new reference, or
// null after a failure that left its exception set).
PyResult<void> dict_set_str_item(PyObject* dict, std::string_view key, PyObject* value) {
  // Ownership is taken before anything can fail, so each exit below drops the reference.
  // PyDict_SetItem adds its own for the dict. Accepting null lets a caller pass the result of a
  // creating call directly, with its exception still set.
  Ref owned = Ref::steal(value);
  if (!owned) return error_set();
  auto name = pyx::new_str(key);
  if (!name) return error_set();
  if (PyDict_SetItem(dict, name->get(), owned.get()) < 0) return error_set();
  return {};
}

// dict[key] = int(value).
PyResult<void> dict_set_u64_item(PyObject* dict, std::string_view key, std::uint64_t value) {
  // The unsigned conversion keeps the whole 64-bit range, so 18446744073709551615 does not turn
  // negative. A null from a failed allocation is handled by the callee.
  return dict_set_str_item(dict, key, PyLong_FromUnsignedLongLong(value));
}

// The Python value of a telemetry tree: None, int, str, list or dict (keys
// in the tree's order).
PyResult<Ref> telemetry_object(const TelemetryValue& v) {
  // Recurses once per nesting level. None is a shared object, not a fresh one, so it is wrapped
  // with `borrow` where the other branches own what they create.
  if (v.is_none()) return Ref::borrow(Py_None);
  // The accessors return a pointer that is null for another kind, so the test asks about the kind
  // and not the value: a stored 0 still becomes the int 0, and an empty string still becomes "".
  if (const std::uint64_t* n = v.as_int()) return pyx::checked(PyLong_FromUnsignedLongLong(*n));
  if (const std::string* s = v.as_str()) return pyx::new_str(*s);
  if (const TelemetryValue::List* items = v.as_list()) {
    auto list = pyx::checked(PyList_New(0));
    if (!list) return error_set();
    for (const TelemetryValue& item : *items) {
      auto object = telemetry_object(item);
      if (!object) return error_set();
      // PyList_Append adds its own reference, so `object` keeps and drops its own, unlike
      // PyList_SetItem in `str_list`. An empty telemetry list gives `[]`.
      if (PyList_Append(list->get(), object->get()) < 0) return error_set();
    }
    return list;
  }
  // A dict is the one kind left after the tests above, which is why `as_dict` is dereferenced
  // below without a null check. A new kind of TelemetryValue needs its own branch before this
  // point.
  auto dict = pyx::checked(PyDict_New());
  if (!dict) return error_set();
  for (const TelemetryValue::Item& item : *v.as_dict()) {
    // Integers are stored directly, without a recursive call for each. The outcome matches the
    // general path below: an item with value 5 ends up as the int 5 under its key either way.
    if (const std::uint64_t* n = item.value.as_int()) {
      if (auto ok = dict_set_u64_item(dict->get(), item.key, *n); !ok) return error_set();
      continue;
    }
    auto object = telemetry_object(item.value);
    if (!object) return error_set();
    // `release` hands the reference to `dict_set_str_item`, which drops it on success and on
    // failure alike. Python dicts keep insertion order, so the keys come out in the order of this
    // loop.
    if (auto ok = dict_set_str_item(dict->get(), item.key, object->release()); !ok) return error_set();
  }
  return dict;
}

// The three functions of one back-end name.
template <auto Operation>
PyObject* by_name(const ArgSpec& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The operation is a template argument, so each back-end function gets its own instance of this
  // body. The path is the same for all three: bind the arguments, convert argument 0 to a string,
  // run the operation, and return its bool.
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto name = bound->convert(0, to_str);
    if (!name) return error_set();
    auto result = Operation(*name);
    // The name is not checked in this layer. Whatever error the operation reports is turned into
    // the Python exception here.
    if (!result) return raise_error(std::move(result.error()));
    return new_bool(*result);
  });
}

PyObject* module_enable_backend(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Built on the first call and reused afterwards. `by_name` takes it by reference, so the error
  // messages and keyword names can differ while the body is shared.
  static const ArgSpec params("enable_backend", ENABLE_DOC);
  return by_name<compute::enable_backend>(params, args, nargs, kwnames);
}

PyObject* module_disable_backend(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("disable_backend", DISABLE_DOC);
  return by_name<compute::disable_backend>(params, args, nargs, kwnames);
}

PyObject* module_backend_enabled(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("backend_enabled", ENABLED_DOC);
  return by_name<compute::backend_enabled>(params, args, nargs, kwnames);
}

PyObject* module_active_backends(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("active_backends", ACTIVE_DOC);
    // The function takes no parameters, but binding still runs so that surplus positional or
    // keyword arguments are refused. The bound result itself is not needed.
    if (auto bound = params.bind(args, nargs, kwnames); !bound) return error_set();
    // The core can fail here, so the result is checked before use, whereas `available_backends`
    // returns its names directly.
    auto names = compute::active_backends();
    if (!names) return raise_error(std::move(names.error()));
    auto list = str_list(*names);
    if (!list) return error_set();
    // Gives the caller the one reference this function owns. Without `release`, the list would be
    // freed on return.
    return list->release();
  });
}

PyObject* module_available_backends(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("available_backends", AVAILABLE_DOC);
    if (auto bound = params.bind(args, nargs, kwnames); !bound) return error_set();
    // The returned vector is a temporary that lives until this statement ends. That is long
    // enough, because `str_list` has by then made Python strings of all the names.
    auto list = str_list(compute::available_backends());
    if (!list) return error_set();
    return list->release();
  });
}

PyObject* module_parallel_feature_enabled(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("parallel_feature_enabled", PARALLEL_DOC);
    if (auto bound = params.bind(args, nargs, kwnames); !bound) return error_set();
    // The answer is a constant and consults no build setting; only the argument check above can
    // make the call fail.
    return new_bool(true);
  });
}

PyObject* module_set_pipeline_telemetry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("set_pipeline_telemetry", SET_TELEMETRY_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    // The conversion happens before the core is touched, so a refused argument leaves the
    // telemetry setting as it was.
    auto enabled = bound->convert(0, python_bool);
    if (!enabled) return error_set();
    // The bool returned to Python is the one the core's setter reports, not an echo of the
    // argument.
    return new_bool(compute::set_pipeline_telemetry(*enabled));
  });
}

PyObject* module_take_pipeline_telemetry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("take_pipeline_telemetry", TAKE_TELEMETRY_DOC);
    if (auto bound = params.bind(args, nargs, kwnames); !bound) return error_set();
    // The telemetry record belongs to the calling thread, so this must be called on the thread
    // that ran the pipelines. The tree is a temporary that outlives the whole recursive
    // conversion, so the references and pointers into it stay valid.
    auto object = telemetry_object(compute::take_pipeline_telemetry());
    if (!object) return error_set();
    return object->release();
  });
}

PyObject* module_set_gpu_shader_coverage(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("set_gpu_shader_coverage", SET_COVERAGE_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto enabled = bound->convert(0, python_bool);
    if (!enabled) return error_set();
    // This switch acts on the process-wide collector, so it affects dispatches from all threads,
    // unlike the per-thread record read by `take_pipeline_telemetry`.
    return new_bool(compute::pool_gpu::gpu_shader_coverage().set_enabled(*enabled));
  });
}

// One dict per record, keys "variant_name", "shader_file", "dispatches",
// "workgroups".
PyResult<Ref> coverage_dict(const compute::pool_gpu::ShaderCoverageRecord& record) {
  auto dict = pyx::checked(PyDict_New());
  if (!dict) return error_set();
  // A borrowed shorthand, valid as long as `dict` holds the object. An early return below drops
  // the partly filled dict together with its entries.
  PyObject* d = dict->get();
  auto name = pyx::new_str(record.variant_name);
  if (!name) return error_set();
  // Strings are made and checked first, then their reference is passed on with `release`. The two
  // counters below need no such step, because `dict_set_u64_item` creates the int itself.
  if (auto ok = dict_set_str_item(d, "variant_name", name->release()); !ok) return error_set();
  auto file = pyx::new_str(record.shader_file);
  if (!file) return error_set();
  if (auto ok = dict_set_str_item(d, "shader_file", file->release()); !ok) return error_set();
  if (auto ok = dict_set_u64_item(d, "dispatches", record.dispatches); !ok) return error_set();
  if (auto ok = dict_set_u64_item(d, "workgroups", record.workgroups); !ok) return error_set();
  return dict;
}

PyObject* module_take_gpu_shader_coverage(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("take_gpu_shader_coverage", TAKE_COVERAGE_DOC);
    if (auto bound = params.bind(args, nargs, kwnames); !bound) return error_set();
    // Taken out under the collector's lock; the objects are made after it.
    const auto records = compute::pool_gpu::gpu_shader_coverage().take();
    // With no records, the loop is skipped and the caller gets an empty list, not None.
    auto list = pyx::checked(PyList_New(0));
    if (!list) return error_set();
    for (const auto& record : records) {
      auto dict = coverage_dict(record);
      if (!dict) return error_set();
      // The list takes its own reference to the dict, and the local one is dropped at the end of
      // each round. Records keep the order in which the collector returned them.
      if (PyList_Append(list->get(), dict->get()) < 0) return error_set();
    }
    return list->release();
  });
}

// There is no null entry at the end because the table is passed on as a span with a known length
// and never as `m_methods`. Each name must also appear in FUNCTION_ORDER of lib/module.cpp, which
// sets the order in `__all__`; these ten take places 54 to 63 there. METH_FASTCALL with
// METH_KEYWORDS matches the four-parameter signature that `fastcall` casts.
PyMethodDef BACKEND_FUNCTIONS[] = {
    {"enable_backend", fastcall(&module_enable_backend), METH_FASTCALL | METH_KEYWORDS, ENABLE_DOC},
    {"disable_backend", fastcall(&module_disable_backend), METH_FASTCALL | METH_KEYWORDS, DISABLE_DOC},
    {"available_backends", fastcall(&module_available_backends), METH_FASTCALL | METH_KEYWORDS, AVAILABLE_DOC},
    {"parallel_feature_enabled", fastcall(&module_parallel_feature_enabled), METH_FASTCALL | METH_KEYWORDS,
     PARALLEL_DOC},
    {"active_backends", fastcall(&module_active_backends), METH_FASTCALL | METH_KEYWORDS, ACTIVE_DOC},
    {"backend_enabled", fastcall(&module_backend_enabled), METH_FASTCALL | METH_KEYWORDS, ENABLED_DOC},
    {"set_pipeline_telemetry", fastcall(&module_set_pipeline_telemetry), METH_FASTCALL | METH_KEYWORDS,
     SET_TELEMETRY_DOC},
    {"take_pipeline_telemetry", fastcall(&module_take_pipeline_telemetry), METH_FASTCALL | METH_KEYWORDS,
     TAKE_TELEMETRY_DOC},
    {"set_gpu_shader_coverage", fastcall(&module_set_gpu_shader_coverage), METH_FASTCALL | METH_KEYWORDS,
     SET_COVERAGE_DOC},
    {"take_gpu_shader_coverage", fastcall(&module_take_gpu_shader_coverage), METH_FASTCALL | METH_KEYWORDS,
     TAKE_COVERAGE_DOC},
};

}  // namespace

// The span refers to the static array itself. Function objects keep pointers to its entries, so
// the array must neither move nor be replaced by a local copy.
std::span<PyMethodDef> module_backend_functions() { return BACKEND_FUNCTIONS; }

}  // namespace mavrel::bindings
