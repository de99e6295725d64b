#pragma once
// The `KvxFont` class (lib/kvx_font.cpp): bitmap fonts from Python.
#include "lib/pyx.hpp"

namespace mavrel::bindings {

// The type object, created on first use and kept for the process.
pyx::PyResult<PyObject*> kvx_font_type_object();

}  // namespace mavrel::bindings
