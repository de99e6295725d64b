#pragma once
// The module-level functions of `_core_parallel`, one file per family. Each
// family hands its definitions (which live for the process) to the module
// through its function below; the module registers them in its fixed order.
#include <span>

#include "lib/pyx.hpp"

namespace mavrel::bindings {

// image_merge, image_blend, image_composite and image_alpha_composite
// (module_image.cpp).
std::span<PyMethodDef> module_image_functions();

// getrgb and getcolor (module_color.cpp).
std::span<PyMethodDef> module_color_functions();

// fromarray (module_array.cpp).
std::span<PyMethodDef> module_array_functions();

}  // namespace mavrel::bindings
