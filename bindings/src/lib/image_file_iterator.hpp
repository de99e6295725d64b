#pragma once
// The `Iterator` class: walks the frames of any object that has a `seek`
// method, asking it for one frame after the other until it raises EOFError.
// Instances belong to the thread that created them.
#include "lib/pyx.hpp"

namespace mavrel::bindings {

// The `Iterator` type object, created on first use and kept for the process.
pyx::PyResult<PyObject*> iterator_type_object();

}  // namespace mavrel::bindings
