// Module functions that build one image from others: image_merge (one image
// from one single-band image per band).
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "image/bands.hpp"
#include "lib/args.hpp"
#include "lib/image.hpp"
#include "lib/module_functions.hpp"

namespace mavrel::bindings {
namespace {

using pyx::error_set;
using pyx::PyResult;
using pyx::Ref;

constexpr char IMAGE_MERGE_DOC[] = "image_merge(mode, bands)\n--\n\n";

// One item of `bands`: the record its designated attribute holds, or the
// name of its type when it carries no image.
using MergeBand = std::variant<CoreImage, std::string>;

// The next item of the walk over `bands`; nothing at the end. An error of
// the iterator, or of reading a type's name, is set and returned.
PyResult<std::optional<MergeBand>> next_merge_band(PyObject* iterator) {
  Ref item = Ref::steal(PyIter_Next(iterator));
  if (!item) {
    if (PyErr_Occurred()) return error_set();
    return std::optional<MergeBand>();
  }
  auto image = extract_image_attribute(item.get());
  if (image.status == ImageArgStatus::Busy) return pyx::raise(PyExc_RuntimeError, pyx::ALREADY_MUTABLY_BORROWED);
  if (image.record) return std::optional<MergeBand>(std::move(*image.record));
  auto name = pyx::type_name_of(item.get());
  if (!name) return error_set();
  return std::optional<MergeBand>(std::move(*name));
}

PyObject* module_image_merge(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("image_merge", IMAGE_MERGE_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto mode = bound->convert(0, to_str);
    if (!mode) return error_set();
    auto iterator = pyx::checked(PyObject_GetIter(bound->get(1)));
    if (!iterator) return error_set();
    std::vector<MergeBand> items;
    while (true) {
      auto next = next_merge_band(iterator->get());
      if (!next) return error_set();
      if (!*next) break;
      items.push_back(std::move(**next));
    }
    if (auto ok = image::merge_band_count(*mode, items.size()); !ok) return raise_error(std::move(ok.error()));
    std::vector<CoreImage> bands;
    bands.reserve(items.size());
    for (MergeBand& item : items) {
      if (auto* name = std::get_if<std::string>(&item)) {
        return raise_error(CoreError::AttributeError("'" + *name + "' object has no attribute 'load'"));
      }
      bands.push_back(std::move(std::get<CoreImage>(item)));
    }
    return image_result(image::merge_bands(*mode, bands));
  });
}

PyMethodDef FUNCTIONS[] = {
    {"image_merge", fastcall(&module_image_merge), METH_FASTCALL | METH_KEYWORDS, IMAGE_MERGE_DOC},
};

}  // namespace

std::span<PyMethodDef> module_image_functions() { return FUNCTIONS; }

}  // namespace mavrel::bindings
