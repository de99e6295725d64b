#pragma once
// The module-level functions of `_core_parallel`, one file per family. Each
// family hands its definitions (which live for the process) to the module
// through its function below; the module registers them in its fixed order.
#include <span>

#include "lib/image.hpp"
#include "lib/pyx.hpp"

namespace mavrel::bindings {

// image_merge, image_blend, image_composite and image_alpha_composite
// (module_image.cpp).
std::span<PyMethodDef> module_image_functions();

// The ops_* image-operation functions (module_ops*.cpp).
std::span<PyMethodDef> module_ops_functions();

// The chops_* channel operations (module_chops.cpp).
std::span<PyMethodDef> module_chops_functions();

// getrgb and getcolor (module_color.cpp).
std::span<PyMethodDef> module_color_functions();

// palette_getcolor_append, palette_getcolor_validate, palette_save_to_file
// and palette_to_text (module_palette.cpp).
std::span<PyMethodDef> module_palette_functions();

// fromarray (module_array.cpp).
std::span<PyMethodDef> module_array_functions();

// image_linear_gradient, image_radial_gradient and image_effect_mandelbrot
// (module_generate.cpp).
std::span<PyMethodDef> module_generate_functions();

// imagefont_normalize_bbox, imagefont_normalize_layout_engine,
// transposed_font_bbox, transposed_font_orientation and
// validate_transposed_font_length (module_font.cpp).
std::span<PyMethodDef> module_font_functions();

// The color3dlut_* functions of the 3D lookup-table class
// (module_color3dlut.cpp).
std::span<PyMethodDef> module_color3dlut_functions();

// enable_backend, disable_backend, available_backends,
// parallel_feature_enabled, active_backends, backend_enabled,
// set_pipeline_telemetry, take_pipeline_telemetry, set_gpu_shader_coverage
// and take_gpu_shader_coverage (module_backend.cpp).
std::span<PyMethodDef> module_backend_functions();

// stat_from_histogram, kernel_validate_coefficients, align_row_to_32,
// imaging_core_to_bytes, exif_compat_fields and transpose_from_int
// (module_utils.cpp).
std::span<PyMethodDef> module_utils_functions();

// Image arguments of the module functions that take only an `Image` (or an
// instance of a subclass): the object itself, or the layer's argument error;
// and, once every argument's type was checked, a copy of its record taken
// under a read borrow ("Already mutably borrowed" when it is being written).
pyx::PyResult<PyObject*> image_object(PyObject* o);
pyx::PyResult<CoreImage> record_of(PyObject* image);

}  // namespace mavrel::bindings
