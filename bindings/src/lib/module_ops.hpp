#pragma once
// The ops_* module functions, in one file per group: module_ops.cpp (frame
// changes without resampling, and the resampling-argument check),
// module_ops_tonal.cpp (tonal operations), module_ops_fit.cpp (size fitting)
// and module_ops_exif.cpp (the EXIF orientation fix). module_ops.cpp hands
// all of them to the module.
#include <span>

#include "lib/args.hpp"
#include "lib/image.hpp"
#include "lib/module_functions.hpp"
#include "lib/pyx.hpp"

namespace mavrel::bindings {

// The common road of the members that append one operation: the image is
// checked first, then the other arguments are read (`read`, with the lock
// held), the record is copied, and the checks and append (`run`) happen with
// the lock released. A core error of `run` is raised through the mapping.
template <class Read, class Run>
PyObject* image_op(const ArgSpec& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Read read,
                   Run run) {
  return pyx::guard_object([&]() -> pyx::PyResult<PyObject*> {
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return pyx::error_set();
    auto o = bound->convert(0, image_object);
    if (!o) return pyx::error_set();
    auto values = read(*bound);
    if (!values) return pyx::error_set();
    auto record = record_of(*o);
    if (!record) return pyx::error_set();
    return image_result(pyx::without_gil([&] { return run(*record, *values); }));
  });
}

// For members that read nothing but the image.
struct NoArguments {};
inline pyx::PyResult<NoArguments> no_arguments(const BoundArgs&) { return NoArguments{}; }

std::span<const PyMethodDef> ops_tonal_functions();
std::span<const PyMethodDef> ops_fit_functions();
std::span<const PyMethodDef> ops_exif_functions();

}  // namespace mavrel::bindings
