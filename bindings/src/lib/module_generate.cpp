// Module functions that generate images from nothing: the 256 x 256 linear
// and radial gradients and the Mandelbrot set (ops/module_fns.hpp). They
// compute at once, with the interpreter lock held.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/args.hpp"
#include "lib/image.hpp"
#include "lib/module_functions.hpp"
#include "ops/module_fns.hpp"

namespace mavrel::bindings {
namespace {

using pyx::error_set;
using pyx::PyResult;

// Turns Python arguments into calls of the ops::module_fns generators and hands their outcome to
// image_result. The two gradients differ only in the generator, so they share one template that
// binds the arguments and reads the mode. The Mandelbrot wrapper has its own path because it reads
// three arguments, one of them with its own error messages. Whenever a step fails, the wrapper
// returns at once with the Python exception already set.
constexpr char LINEAR_GRADIENT_DOC[] =
    "image_linear_gradient(mode)\n--\n\nGenerate a 256\u00d7256 linear gradient image from black to white.";
constexpr char RADIAL_GRADIENT_DOC[] =
    "image_radial_gradient(mode)\n--\n\nGenerate a 256\u00d7256 radial gradient image, black at the centre "
    "(128, 128) and growing lighter with the distance to it, white at the corners.";
constexpr char MANDELBROT_DOC[] =
    "image_effect_mandelbrot(size, extent, quality)\n--\n\nGenerate a Mandelbrot set image.";

// The generator is a template parameter, so each gradient gets its own instance, while the ArgSpec
// comes from the wrapper and carries the function name and docstring. The mode is only required to
// be text here; whether it suits the generator is left to Generate.
template <auto Generate>
PyObject* gradient(const ArgSpec& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto mode = bound->convert(0, to_str);
    if (!mode) return error_set();
    return image_result(Generate(*mode));
  });
}

PyObject* module_linear_gradient(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("image_linear_gradient", LINEAR_GRADIENT_DOC);
  return gradient<&ops::module_fns::linear_gradient>(params, args, nargs, kwnames);
}

PyObject* module_radial_gradient(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("image_radial_gradient", RADIAL_GRADIENT_DOC);
  return gradient<&ops::module_fns::radial_gradient>(params, args, nargs, kwnames);
}

// The extent: a sequence (not a str) of four numbers.
PyResult<std::array<double, 4>> extent_arg(PyObject* o) {
  // Any failure of this conversion gets the same message, be it an object that is no sequence or
  // an item that is no number. A list of four items with a text among them is therefore refused as
  // "not list".
  auto values = to_vec(o, to_f64);
  if (!values) {
    // The conversion's exception is dropped first, so that the type name is read with none
    // pending. Reading that name can itself fail, and that error is then the one returned.
    PyErr_Clear();
    auto name = pyx::type_name_of(o);
    if (!name) return error_set();
    return pyx::raise(PyExc_TypeError, "argument 2 must be 4-item sequence, not " + *name);
  }
  // The length is tested only after all the items have converted: (0, 0, 1) reports "not 3". The
  // indexing below relies on this test.
  if (values->size() != 4) {
    return pyx::raise(PyExc_TypeError, "argument 2 must be sequence of length 4, not " + std::to_string(values->size()));
  }
  return std::array<double, 4>{(*values)[0], (*values)[1], (*values)[2], (*values)[3]};
}

PyObject* module_effect_mandelbrot(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("image_effect_mandelbrot", MANDELBROT_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto size = bound->convert(0, to_size);
    if (!size) return error_set();
    auto quality = bound->convert(2, to_long);
    if (!quality) return error_set();
    // The extent is read last although it is the second argument, so when both extent and quality
    // are bad, the error for quality is the one raised. Moving this line changes which exception
    // callers see.
    auto extent = extent_arg(bound->get(1));
    if (!extent) return error_set();
    return image_result(ops::module_fns::effect_mandelbrot((*size)[0], (*size)[1], *extent, *quality));
  });
}

// The entries need static storage because function objects made from them keep pointing here. Each
// docstring is the one its wrapper also gives to ArgSpec.
PyMethodDef GENERATE_FUNCTIONS[] = {
    {"image_linear_gradient", fastcall(&module_linear_gradient), METH_FASTCALL | METH_KEYWORDS, LINEAR_GRADIENT_DOC},
    {"image_radial_gradient", fastcall(&module_radial_gradient), METH_FASTCALL | METH_KEYWORDS, RADIAL_GRADIENT_DOC},
    {"image_effect_mandelbrot", fastcall(&module_effect_mandelbrot), METH_FASTCALL | METH_KEYWORDS, MANDELBROT_DOC},
};

}  // namespace

// The span views the static array itself, not a copy, and carries its length, as the array has no
// null entry at its end.
std::span<PyMethodDef> module_generate_functions() { return GENERATE_FUNCTIONS; }

}  // namespace mavrel::bindings
