// The ops_* module functions that change an image's frame without
// resampling: ops_flip, ops_mirror, ops_expand (a border of one fill colour
// on every side) and ops_crop_border (the same number of pixels off every
// side). Each appends one operation to a lazy copy of the image. Also
// ops_validate_deform_resample, the check of a resampling argument, and the
// list of every ops_* function for the module.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "image/front/imageops_args.hpp"
#include "lib/args.hpp"
#include "lib/converters.hpp"
#include "lib/image.hpp"
#include "lib/module_ops.hpp"
#include "lib/ops_args.hpp"
#include "lib/str_arg.hpp"

namespace mavrel::bindings {
namespace {

using compute::ImageOp;
using pyx::error_set;
using pyx::PyResult;

constexpr char VALIDATE_DEFORM_RESAMPLE_DOC[] = "ops_validate_deform_resample(value)\n--\n\n";
constexpr char FLIP_DOC[] = "ops_flip(image)\n--\n\n";
constexpr char MIRROR_DOC[] = "ops_mirror(image)\n--\n\n";
constexpr char EXPAND_DOC[] = "ops_expand(image, border, fill)\n--\n\n";
constexpr char CROP_BORDER_DOC[] = "ops_crop_border(image, border)\n--\n\n";

// None when the value names a resampling filter; the unknown-filter
// ValueError otherwise. Touches no image and keeps the lock.
PyObject* ops_validate_deform_resample(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("ops_validate_deform_resample", VALIDATE_DEFORM_RESAMPLE_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto value = bound->convert(0, optional_str_arg);
    if (!value) return error_set();
    auto filter = image::parse_resample(resample_arg(*value));
    if (!filter) return raise_error(std::move(filter.error()));
    Py_RETURN_NONE;
  });
}

PyObject* ops_flip(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ops_flip", FLIP_DOC);
  return image_op(params, args, nargs, kwnames, no_arguments, [](const CoreImage& im, NoArguments) -> CoreResult<CoreImage> {
    return im.apply_op(ImageOp(ImageOp::Flip{}));
  });
}

PyObject* ops_mirror(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ops_mirror", MIRROR_DOC);
  return image_op(params, args, nargs, kwnames, no_arguments, [](const CoreImage& im, NoArguments) -> CoreResult<CoreImage> {
    return im.apply_op(ImageOp(ImageOp::Mirror{}));
  });
}

// An integer 0 … 4294967295, or nothing (no exception left set).
std::optional<std::uint32_t> border_value(PyObject* o) {
  const auto v = lenient_index_i64(o);
  if (!v || *v < 0 || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

struct ExpandArgs {
  std::uint32_t border = 0;
  image::BorderFillArgument fill;
};

// The border: an integer, or a tuple of four whose largest is used for every
// side; the fill: a text, an integer, an integer sequence, or another object
// (None included).
PyResult<ExpandArgs> read_expand(const BoundArgs& b) {
  ExpandArgs out;
  PyObject* border = b.get(1);
  std::optional<std::uint32_t> value = border_value(border);
  if (!value && PyTuple_Check(border) && PyTuple_Size(border) == 4) {
    std::uint32_t largest = 0;
    bool all = true;
    for (Py_ssize_t i = 0; i < 4 && all; ++i) {
      const auto side = border_value(PyTuple_GetItem(border, i));
      all = side.has_value();
      if (all) largest = std::max(largest, *side);
    }
    if (all) value = largest;
  }
  if (!value) return pyx::raise(PyExc_ValueError, "border must be int or 4-tuple");
  out.border = *value;
  PyObject* fill = b.get(2);
  if (PyUnicode_Check(fill)) {
    auto text = to_str(fill);
    if (!text) return error_set();
    out.fill.value = std::move(*text);
  } else if (auto n = lenient_index_i64(fill)) {
    out.fill.value = *n;
  } else if (auto list = lenient_int_sequence(fill)) {
    out.fill.value = std::move(*list);
  } else {
    out.fill.value = image::BorderFillArgument::Other{};
  }
  return out;
}

PyObject* ops_expand(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ops_expand", EXPAND_DOC);
  return image_op(params, args, nargs, kwnames, read_expand,
                  [](const CoreImage& im, const ExpandArgs& a) -> CoreResult<CoreImage> {
                    auto mode = image::image_mode_name(im);
                    if (!mode) return std::unexpected(std::move(mode.error()));
                    auto fill = image::parse_border_fill(a.fill, *mode);
                    if (!fill) return std::unexpected(std::move(fill.error()));
                    // The record's border is signed: a border past its range is
                    // refused by the executor when the pixels are computed.
                    return im.apply_op(ImageOp(ImageOp::Expand{static_cast<std::int32_t>(a.border), fill->value_or(0)}));
                  });
}

PyObject* ops_crop_border(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ops_crop_border", CROP_BORDER_DOC);
  return image_op(
      params, args, nargs, kwnames, [](const BoundArgs& b) { return b.convert(1, to_u32); },
      [](const CoreImage& im, std::uint32_t border) -> CoreResult<CoreImage> {
        auto size = im.size();
        if (!size) return std::unexpected(std::move(size.error()));
        if (border > size->width / 2) return std::unexpected(CoreError::ValueError("Coordinate 'right' is less than 'left'"));
        if (border > size->height / 2) {
          return std::unexpected(CoreError::ValueError("Coordinate 'lower' is less than 'upper'"));
        }
        return im.apply_op(ImageOp(ImageOp::CropBorder{border}));
      });
}

const PyMethodDef FUNCTIONS[] = {
    {"ops_validate_deform_resample", fastcall(&ops_validate_deform_resample), METH_FASTCALL | METH_KEYWORDS,
     VALIDATE_DEFORM_RESAMPLE_DOC},
    {"ops_flip", fastcall(&ops_flip), METH_FASTCALL | METH_KEYWORDS, FLIP_DOC},
    {"ops_mirror", fastcall(&ops_mirror), METH_FASTCALL | METH_KEYWORDS, MIRROR_DOC},
    {"ops_expand", fastcall(&ops_expand), METH_FASTCALL | METH_KEYWORDS, EXPAND_DOC},
    {"ops_crop_border", fastcall(&ops_crop_border), METH_FASTCALL | METH_KEYWORDS, CROP_BORDER_DOC},
};

}  // namespace

std::span<PyMethodDef> module_ops_functions() {
  static std::vector<PyMethodDef> all = [] {
    std::vector<PyMethodDef> defs(std::begin(FUNCTIONS), std::end(FUNCTIONS));
    for (std::span<const PyMethodDef> group : {ops_tonal_functions(), ops_fit_functions(), ops_exif_functions()}) {
      defs.insert(defs.end(), group.begin(), group.end());
    }
    return defs;
  }();
  return all;
}

}  // namespace mavrel::bindings
