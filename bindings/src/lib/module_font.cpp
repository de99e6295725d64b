// The module functions of the font wrapper: bounding boxes for display, the
// layout engine in use, and three questions about transposed text.
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "image/front/transform_args.hpp"
#include "lib/args.hpp"
#include "lib/converters.hpp"
#include "lib/image.hpp"
#include "lib/module_functions.hpp"
#include "support/checked.hpp"

namespace mavrel::bindings {
namespace module_font_impl {

using pyx::error_set;
using pyx::PyResult;
using pyx::Ref;

// Answers small font questions for Python by turning call arguments into C++ values and the
// answers back into new Python objects. Each wrapper runs its body inside pyx::guard_object, binds
// the arguments through a static ArgSpec built on the first call, converts them, and leaves with
// either an owned result or error_set(), which means that a Python exception is already pending.
// The wrappers share no image or font state. The method table near the end pairs them with their
// docstrings, and the last function hands that table to the module.
constexpr char NORMALIZE_BBOX_DOC[] = "imagefont_normalize_bbox(bbox)\n--\n\n";
constexpr char NORMALIZE_ENGINE_DOC[] = "imagefont_normalize_layout_engine(layout_engine)\n--\n\n";
constexpr char TRANSPOSED_BBOX_DOC[] = "transposed_font_bbox(bbox, orientation)\n--\n\n";
constexpr char TRANSPOSED_ORIENTATION_DOC[] = "transposed_font_orientation(orientation)\n--\n\n";
constexpr char VALIDATE_LENGTH_DOC[] = "validate_transposed_font_length(orientation)\n--\n\n";

// Adapts the CPython convention, where a null object means that an exception is already set, to
// PyResult. It passes ownership of a non-null object straight through.
PyResult<PyObject*> checked_result(PyObject* o) {
  if (!o) return error_set();
  return o;
}

// There are three outcomes: an error, success with an empty optional when the argument is not
// present, and success with the text. Callers therefore test the outer result first and the inner
// optional second.
PyResult<std::optional<std::string>> optional_orientation(const BoundArgs& a, std::size_t i) {
  if (!a.present(i)) return std::optional<std::string>{};
  auto s = a.convert(i, to_str);
  if (!s) return error_set();
  return std::optional<std::string>{std::move(*s)};
}

// Whole coordinates become Python ints and the others stay floats, item by item: (0.0, 1.5, 10.0,
// 12.25) gives (0, 1.5, 10, 12.25).
PyObject* normalize_bbox(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("imagefont_normalize_bbox", NORMALIZE_BBOX_DOC);
    auto a = params.bind(args, nargs, kwnames);
    if (!a) return error_set();
    auto box = a->convert(0, [](PyObject* o) { return to_tuple(o, to_f64, to_f64, to_f64, to_f64); });
    if (!box) return error_set();
    const double v[4] = {std::get<0>(*box), std::get<1>(*box), std::get<2>(*box), std::get<3>(*box)};
    Ref out = Ref::steal(PyTuple_New(4));
    if (!out) return error_set();
    for (int i = 0; i < 4; ++i) {
      // Infinity minus infinity is NaN, which does not equal 0.0, so infinities and NaN take the
      // float branch and never reach the integer cast. A whole value too large for long long, such
      // as 1e300, does take the integer branch, where a plain cast would be undefined.
      PyObject* item = (v[i] - std::trunc(v[i]) == 0.0)
                           ? PyLong_FromLongLong(support::saturate_cast<long long>(v[i]))
                           : PyFloat_FromDouble(v[i]);
      if (!item) return error_set();
      // PyTuple_SetItem steals the reference to item, so item must not be released here. If a
      // later item fails, out frees the tuple together with the items already stored.
      PyTuple_SetItem(out.get(), i, item);
    }
    return out.release();
  });
}

// The result is "BASIC" for every call that succeeds; the argument only decides whether a warning
// is issued first.
PyObject* normalize_layout_engine(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("imagefont_normalize_layout_engine", NORMALIZE_ENGINE_DOC);
    auto a = params.bind(args, nargs, kwnames);
    if (!a) return error_set();
    PyObject* v = a->get(0);
    if (v != Py_None) {
      std::optional<std::int64_t> n;
      if (!PyUnicode_Check(v)) n = pyx::lenient_i64(v);
      // A value that cannot be read as an integer is ignored, not refused. Its exception has to go
      // before the warning call and before a result is returned, since CPython rejects a result
      // that comes with an exception set.
      if (PyErr_Occurred()) PyErr_Clear();
      if (n && *n == 1) {
        // The call returns a negative value when the warning filters turn the warning into an
        // exception, and the function then fails with it. Level 3 attributes the warning to the
        // Python frame two callers above the one that called this function.
        if (PyErr_WarnEx(PyExc_UserWarning,
                         "Complex layout was requested, but complex layout is not available. Falling back to basic "
                         "layout.",
                         3) < 0) {
          return error_set();
        }
      }
    }
    return checked_result(PyUnicode_FromString("BASIC"));
  });
}

// Moves the box to the origin and keeps only its size, swapped for a quarter turn: (10, 20, 110,
// 50) has width 100 and height 30, so "ROTATE_90" gives (0, 0, 30, 100).
PyObject* transposed_bbox(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("transposed_font_bbox", TRANSPOSED_BBOX_DOC);
    auto a = params.bind(args, nargs, kwnames);
    if (!a) return error_set();
    auto box = a->convert(0, [](PyObject* o) { return to_tuple(o, to_i32, to_i32, to_i32, to_i32); });
    if (!box) return error_set();
    auto orientation = optional_orientation(*a, 1);
    if (!orientation) return error_set();
    // The subtraction is done unsigned because signed overflow is undefined; extreme boxes wrap
    // instead. A right edge of 2147483647 with a left edge of -1 gives -2147483648.
    std::int32_t w = static_cast<std::int32_t>(static_cast<std::uint32_t>(std::get<2>(*box)) -
                                               static_cast<std::uint32_t>(std::get<0>(*box)));
    std::int32_t h = static_cast<std::int32_t>(static_cast<std::uint32_t>(std::get<3>(*box)) -
                                               static_cast<std::uint32_t>(std::get<1>(*box)));
    // The first dereference reaches the optional and the second its text. A missing orientation,
    // or text other than these two exact names, leaves the size unswapped.
    if (*orientation && (**orientation == "ROTATE_90" || **orientation == "ROTATE_270")) std::swap(w, h);
    return checked_result(Py_BuildValue("(iiii)", 0, 0, w, h));
  });
}

// Accepts an integer or a text and returns the name that parse_transpose_method finds for it.
// None, an object of another kind and an unrecognised method all give None instead of an
// exception.
PyObject* transposed_orientation(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("transposed_font_orientation", TRANSPOSED_ORIENTATION_DOC);
    auto a = params.bind(args, nargs, kwnames);
    if (!a) return error_set();
    PyObject* v = a->get(0);
    if (v == Py_None) Py_RETURN_NONE;
    IntOrStrArg read = optional_int_or_str_arg(v);
    image::TransposeArgument method;
    if (const auto* i = read.integer()) {
      method.value = *i;
    } else if (const auto* s = read.text()) {
      method.value = *s;
    } else {
      // Reading the argument may have left an exception set, and None must not be returned while
      // one is pending.
      if (PyErr_Occurred()) PyErr_Clear();
      Py_RETURN_NONE;
    }
    auto name = image::parse_transpose_method(method);
    if (!name) Py_RETURN_NONE;
    return checked_result(PyUnicode_FromStringAndSize(name->data(), static_cast<Py_ssize_t>(name->size())));
  });
}

// Returns None when a length is meaningful and raises ValueError for the two quarter turns. An
// absent orientation or any other text passes.
PyObject* validate_length(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("validate_transposed_font_length", VALIDATE_LENGTH_DOC);
    auto a = params.bind(args, nargs, kwnames);
    if (!a) return error_set();
    auto orientation = optional_orientation(*a, 0);
    if (!orientation) return error_set();
    if (*orientation && (**orientation == "ROTATE_90" || **orientation == "ROTATE_270")) {
      return pyx::raise(PyExc_ValueError, "text length is undefined for text rotated by 90 or 270 degrees");
    }
    Py_RETURN_NONE;
  });
}

// CPython keeps pointers to these entries in the function objects it creates, so the array must
// have static storage. No null entry ends it: its length travels in the span.
PyMethodDef FUNCTIONS[] = {
    {"transposed_font_bbox", fastcall(&transposed_bbox), METH_FASTCALL | METH_KEYWORDS, TRANSPOSED_BBOX_DOC},
    {"validate_transposed_font_length", fastcall(&validate_length), METH_FASTCALL | METH_KEYWORDS, VALIDATE_LENGTH_DOC},
    {"transposed_font_orientation", fastcall(&transposed_orientation), METH_FASTCALL | METH_KEYWORDS,
     TRANSPOSED_ORIENTATION_DOC},
    {"imagefont_normalize_bbox", fastcall(&normalize_bbox), METH_FASTCALL | METH_KEYWORDS, NORMALIZE_BBOX_DOC},
    {"imagefont_normalize_layout_engine", fastcall(&normalize_layout_engine), METH_FASTCALL | METH_KEYWORDS,
     NORMALIZE_ENGINE_DOC},
};

}  // namespace module_font_impl

std::span<PyMethodDef> module_font_functions() { return module_font_impl::FUNCTIONS; }

}  // namespace mavrel::bindings
