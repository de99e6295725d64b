// ops_exif_transpose: the upright image of a photo whose EXIF block records
// a camera orientation, computed during the call, with an EXIF block that no
// longer records it; with in_place the image object itself receives it.
#include <optional>
#include <utility>

#include "image/front/exif_orientation.hpp"
#include "lib/args.hpp"
#include "lib/module_ops.hpp"

namespace mavrel::bindings {
namespace {

using pyx::error_set;
using pyx::PyResult;

constexpr char EXIF_TRANSPOSE_DOC[] = "ops_exif_transpose(image, in_place=False)\n--\n\n";

// Nothing to do gives a plain copy (None with in_place, the image left as
// it is). A failure leaves the image unchanged, also with in_place.
PyObject* ops_exif_transpose(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ops_exif_transpose", EXIF_TRANSPOSE_DOC);
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto o = bound->convert(0, image_object);
    if (!o) return error_set();
    bool in_place = false;
    if (bound->given(1)) {
      auto flag = bound->convert(1, to_bool);
      if (!flag) return error_set();
      in_place = *flag;
    }
    auto record = record_of(*o);
    if (!record) return error_set();
    auto upright = pyx::without_gil([&] { return image::exif_transpose(*record); });
    if (!upright) return raise_error(std::move(upright.error()));
    if (!*upright) {
      if (in_place) Py_RETURN_NONE;
      set_source_format(*record, std::nullopt);
      return image_result(std::move(*record));
    }
    if (!in_place) return image_result(std::move(**upright));
    auto borrow = pyx::borrow_exclusive(pyx::borrow_flag_of(*o));
    if (!borrow) return error_set();
    image_record(*o) = std::move(**upright);
    Py_RETURN_NONE;
  });
}

const PyMethodDef FUNCTIONS[] = {
    {"ops_exif_transpose", fastcall(&ops_exif_transpose), METH_FASTCALL | METH_KEYWORDS, EXIF_TRANSPOSE_DOC},
};

}  // namespace

std::span<const PyMethodDef> ops_exif_functions() { return FUNCTIONS; }

}  // namespace mavrel::bindings
