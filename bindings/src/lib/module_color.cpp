// Module functions of colour texts: getrgb (a colour specifier as an RGB or
// RGBA tuple) and getcolor (as the pixel value of an image mode).
#include <cstdint>
#include <string>
#include <string_view>

#include "color/color.hpp"
#include "lib/args.hpp"
#include "lib/image.hpp"
#include "lib/module_functions.hpp"

namespace mavrel::bindings {
namespace {

using pyx::error_set;
using pyx::PyResult;
using pyx::Ref;

// ArgSpec reads the same text that Python shows as the signature, so a renamed parameter changes
// the keyword callers use.
constexpr char GETRGB_DOC[] = "getrgb(color)\n--\n\n";
constexpr char GETCOLOR_DOC[] = "getcolor(color, mode)\n--\n\n";

// A tuple of the first `count` values.
PyResult<PyObject*> int_tuple(const std::int32_t* values, std::size_t count) {
  // The holder owns the tuple until release(). An early return then frees a partly filled tuple,
  // whose empty slots CPython tolerates.
  auto tuple = pyx::checked(PyTuple_New(static_cast<Py_ssize_t>(count)));
  if (!tuple) return error_set();
  for (std::size_t i = 0; i < count; ++i) {
    PyObject* v = PyLong_FromLong(values[i]);
    if (!v) return error_set();
    // PyTuple_SetItem takes over the reference to v, so v must not be released here.
    PyTuple_SetItem(tuple->get(), static_cast<Py_ssize_t>(i), v);
  }
  return tuple->release();
}

// Whether getrgb hands out the alpha: the text, trimmed of white space and
// with its ASCII letters lowered, begins with "rgba(", or is "#" and four or
// eight hexadecimal digits.
PyResult<bool> wants_alpha(PyObject* color) {
  // Calls Python's own strip on the original object, so white space means what it means for a
  // Python str, beyond the ASCII kinds.
  auto stripped = pyx::checked(PyObject_CallMethod(color, "strip", nullptr));
  if (!stripped) return error_set();
  auto text = to_str(stripped->get());
  if (!text) return error_set();
  std::string t = std::move(*text);
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (t.starts_with("rgba(")) return true;
  if (t.size() > 1 && t[0] == '#') {
    std::size_t digits = 0;
    // Counts the hexadecimal digits after "#" and passes over other characters; getrgb calls this
    // once resolve_color has accepted the text. "#f00c" counts 4 and gives true, "#ff0000" counts
    // 6 and gives false.
    for (char c : std::string_view(t).substr(1)) {
      if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) ++digits;
    }
    return digits == 4 || digits == 8;
  }
  return false;
}

// The colour resolves to four components in any case; the spelling of the text then decides how
// many are returned. Resolving first means an invalid colour raises its own error before the text
// is looked at again.
PyObject* module_getrgb(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("getrgb", GETRGB_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto color = bound->convert(0, to_str);
    if (!color) return error_set();
    auto rgba = color::resolve_color(*color);
    if (!rgba) return raise_error(std::move(rgba.error()));
    auto alpha = wants_alpha(bound->get(0));
    if (!alpha) return error_set();
    // "#ff000080" gives four values and "#ff0000" three; the alpha is left out, not set to a
    // default.
    return int_tuple(rgba->data(), *alpha ? 4 : 3);
  });
}

// The colour is resolved before the mode is used, so with both wrong the colour's error is raised.
PyObject* module_getcolor(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("getcolor", GETCOLOR_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto color = bound->convert(0, to_str);
    if (!color) return error_set();
    auto mode = bound->convert(1, to_str);
    if (!mode) return error_set();
    auto rgba = color::resolve_color(*color);
    if (!rgba) return raise_error(std::move(rgba.error()));
    const auto& c = *rgba;
    auto value = color::color_for_mode(c[0], c[1], c[2], c[3], *mode);
    if (!value) return raise_error(std::move(value.error()));
    using Kind = color::ModeColor::Kind;
    // Single gives a plain int, not a tuple of one. There is no default case: a kind added later
    // without its own case would come out as the first three values.
    switch (value->kind) {
      case Kind::Single: return PyLong_FromLong(value->values[0]);
      case Kind::GreyAlpha: return int_tuple(value->values.data(), 2);
      case Kind::Rgba: return int_tuple(value->values.data(), 4);
      case Kind::Rgb:
      case Kind::Hsv: break;
    }
    return int_tuple(value->values.data(), 3);
  });
}

// No null entry ends this table; its length is passed on by the span below.
PyMethodDef FUNCTIONS[] = {
    {"getrgb", fastcall(&module_getrgb), METH_FASTCALL | METH_KEYWORDS, GETRGB_DOC},
    {"getcolor", fastcall(&module_getcolor), METH_FASTCALL | METH_KEYWORDS, GETCOLOR_DOC},
};

}  // namespace

std::span<PyMethodDef> module_color_functions() { return FUNCTIONS; }

}  // namespace mavrel::bindings
