#pragma once
// The `ImageDraw` and `Outline` classes (lib/image_draw.cpp).
#include "lib/pyx.hpp"

namespace mavrel::bindings {

// The type objects, created on first use and kept for the process.
pyx::PyResult<PyObject*> image_draw_type_object();
pyx::PyResult<PyObject*> image_outline_type_object();

}  // namespace mavrel::bindings
