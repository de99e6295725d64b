/*
 * Converts Python arguments into the forms the core works with: a mask, an RGB triple or a
 * resampling filter. The two readers that touch Python objects report failure with the exception
 * already set, so a caller only passes the marker on; the filter step merely repacks a value that
 * was read earlier.
 */
#include "lib/ops_args.hpp"

#include <utility>

#include "color/color.hpp"
#include "lib/args.hpp"
#include "lib/converters.hpp"

namespace mavrel::bindings {

using pyx::error_set;
using pyx::PyResult;

image::MaskArgument MaskArg::argument() const {
  if (image) return {&*image};
  if (not_an_image) return {image::MaskArgument::Other{*not_an_image}};
  return {image::MaskArgument::Absent{}};
}

PyResult<MaskArg> optional_mask_arg(PyObject* o) {
  MaskArg m;
  if (!o || o == Py_None) return m;
  auto arg = extract_image_attribute(o);
  if (arg.status == ImageArgStatus::Busy) return pyx::raise(PyExc_RuntimeError, pyx::ALREADY_MUTABLY_BORROWED);
  if (arg.status == ImageArgStatus::Image) {
    m.image = std::move(arg.record);
    return m;
  }
  // Whatever is not an image is no error at this point: only its type name is kept, and argument()
  // passes that on to the core's mask checks.
  auto name = pyx::type_name_of(o);
  if (!name) return error_set();
  m.not_an_image = std::move(*name);
  return m;
}

namespace {

// The first three items of a tuple of three or four integers 0 … 255.
std::optional<RgbTriple> byte_tuple(PyObject* o) {
  const Py_ssize_t n = PyTuple_Size(o);
  if (n != 3 && n != 4) return std::nullopt;
  RgbTriple out{};
  for (Py_ssize_t i = 0; i < n; ++i) {
    const auto v = lenient_index_i64(PyTuple_GetItem(o, i));
    // The fourth item is checked too, although it is then dropped: (1, 2, 3, 4) gives {1, 2, 3},
    // but (1, 2, 3, 256) gives nothing.
    if (!v || *v < 0 || *v > 255) return std::nullopt;
    if (i < 3) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(*v);
  }
  return out;
}

}  // namespace

PyResult<RgbTriple> rgb_color_arg(PyObject* o) {
  if (PyUnicode_Check(o)) {
    auto text = to_str(o);
    if (!text) return error_set();
    auto rgba = color::parse_color_string(*text);
    if (!rgba) return raise_error(std::move(rgba.error()));
    return RgbTriple{color::rgba_byte(*rgba, 0), color::rgba_byte(*rgba, 1), color::rgba_byte(*rgba, 2)};
  }
  if (PyTuple_Check(o)) {
    // A tuple of the wrong length or with an unfit item falls through to the last TypeError below.
    if (auto rgb = byte_tuple(o)) return *rgb;
  }
  // bool is a subclass of int in Python, so True has to be excluded here to get the general
  // message.
  if (PyLong_Check(o) && !PyBool_Check(o)) return pyx::raise(PyExc_TypeError, "'int' object is not subscriptable");
  return pyx::raise(PyExc_TypeError, "color must be a color name or tuple");
}

image::ResampleArg resample_arg(const std::optional<StrOrInt>& value) {
  if (!value) return image::ResampleAbsent{};
  if (const auto* n = std::get_if<std::int64_t>(&*value)) return *n;
  return std::get<std::string>(*value);
}

}  // namespace mavrel::bindings
