// Module functions that build one image from others: image_merge (one image
// from one single-band image per band), image_blend (a linear blend by a
// factor), image_composite (two images through a mask) and
// image_alpha_composite (alpha compositing). Each returns a new lazy image
// with one operation pending; the arguments are never changed.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "image/bands.hpp"
#include "ops/convert/dispatch.hpp"
#include "ops/convert/helpers.hpp"
#include "ops/paste.hpp"
#include "lib/args.hpp"
#include "lib/image.hpp"
#include "lib/module_functions.hpp"

namespace mavrel::bindings {
namespace {

using pyx::error_set;
using pyx::PyResult;
using pyx::Ref;

// Reads image arguments from Python, copies their records out of the Python objects, and builds
// the result from those copies. The merge walks an iterable and checks the band count before it
// complains about an item that is no image. The other functions go through image_records, which
// uses image_object to check every type and then record_of to take each copy. Failures in the core
// travel as CoreError and become Python exceptions at the edge, while failures of Python calls are
// already set and are only passed on.
constexpr char IMAGE_MERGE_DOC[] = "image_merge(mode, bands)\n--\n\n";
constexpr char IMAGE_BLEND_DOC[] = "image_blend(image1, image2, alpha)\n--\n\n";
constexpr char IMAGE_COMPOSITE_DOC[] = "image_composite(image1, image2, mask)\n--\n\n";
constexpr char IMAGE_ALPHA_COMPOSITE_DOC[] = "image_alpha_composite(image1, image2)\n--\n\n";

// One item of `bands`: the record its designated attribute holds, or the
// name of its type when it carries no image.
using MergeBand = std::variant<CoreImage, std::string>;

// The next item of the walk over `bands`; nothing at the end. An error of
// the iterator, or of reading a type's name, is set and returned.
PyResult<std::optional<MergeBand>> next_merge_band(PyObject* iterator) {
  // PyIter_Next returns null both at the end and on an error, and only PyErr_Occurred tells them
  // apart. The end is reported as a successful result that holds an empty optional.
  Ref item = Ref::steal(PyIter_Next(iterator));
  if (!item) {
    if (PyErr_Occurred()) return error_set();
    return std::optional<MergeBand>();
  }
  auto image = extract_image_attribute(item.get());
  // An image that is being written elsewhere stops the walk at once, unlike an item without an
  // image, which is only noted.
  if (image.status == ImageArgStatus::Busy) return pyx::raise(PyExc_RuntimeError, pyx::ALREADY_MUTABLY_BORROWED);
  if (image.record) return std::optional<MergeBand>(std::move(*image.record));
  // The type name is kept instead of raising here, so that the caller can finish the walk and
  // check the count first.
  auto name = pyx::type_name_of(item.get());
  if (!name) return error_set();
  return std::optional<MergeBand>(std::move(*name));
}

// Errors come in a fixed order: the mode's type, the iteration, the number of bands, then the
// first item that carries no image. Only after that are the bands merged.
PyObject* module_image_merge(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("image_merge", IMAGE_MERGE_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto mode = bound->convert(0, to_str);
    if (!mode) return error_set();
    // Any iterable is accepted, a generator included. It can be walked only once, so the items are
    // collected before anything is checked.
    auto iterator = pyx::checked(PyObject_GetIter(bound->get(1)));
    if (!iterator) return error_set();
    std::vector<MergeBand> items;
    while (true) {
      auto next = next_merge_band(iterator->get());
      if (!next) return error_set();
      if (!*next) break;
      items.push_back(std::move(**next));
    }
    // The count covers every item, images or not, so a wrong number of bands is reported even when
    // one of them is not an image.
    if (auto ok = image::merge_band_count(*mode, items.size()); !ok) return raise_error(std::move(ok.error()));
    std::vector<CoreImage> bands;
    bands.reserve(items.size());
    for (MergeBand& item : items) {
      if (auto* name = std::get_if<std::string>(&item)) {
        // The message has the form of Python's own missing-attribute error: an int among the bands
        // gives "'int' object has no attribute 'load'".
        return raise_error(CoreError::AttributeError("'" + *name + "' object has no attribute 'load'"));
      }
      // The records can be moved out because items is not used after this loop.
      bands.push_back(std::move(std::get<CoreImage>(item)));
    }
    return image_result(image::merge_bands(*mode, bands));
  });
}

// The two or three image arguments of a compositing function, their types
// checked in argument order before any is read.
template <std::size_t N>
PyResult<std::array<CoreImage, N>> image_records(const BoundArgs& bound) {
  // These pointers are borrowed from the call's arguments, which the caller keeps alive until the
  // function returns, so no references are taken.
  std::array<PyObject*, N> objects{};
  for (std::size_t i = 0; i < N; ++i) {
    auto o = bound.convert(i, image_object);
    if (!o) return error_set();
    objects[i] = *o;
  }
  // Optionals let the slots start empty and be filled one by one, with no need for a default
  // CoreImage.
  std::array<std::optional<CoreImage>, N> records;
  for (std::size_t i = 0; i < N; ++i) {
    auto r = record_of(objects[i]);
    if (!r) return error_set();
    records[i].emplace(std::move(*r));
  }
  // Expands the indexes 0 to N-1 into the array's initialisers. Every optional holds a record at
  // this point, since a failure above has already returned.
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<CoreImage, N>{std::move(*records[I])...};
  }(std::make_index_sequence<N>());
}

// The blend gets copies of both records and the factor as a double; no range is imposed on the
// factor here.
PyObject* module_image_blend(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("image_blend", IMAGE_BLEND_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    // Checks both image types before the factor is converted, so a wrong image is reported ahead
    // of a bad factor. The records are read only later, so a bad factor is in turn reported ahead
    // of an image that is being written.
    for (std::size_t i = 0; i < 2; ++i) {
      if (!bound->convert(i, image_object)) return error_set();
    }
    auto alpha = bound->convert(2, to_f64);
    if (!alpha) return error_set();
    auto images = image_records<2>(*bound);
    if (!images) return error_set();
    return image_result(CoreImage::blend((*images)[0], (*images)[1], *alpha));
  });
}

// The composite of image2 over image1 through the mask, as a lazy image of
// image2's mode (image1 converted to it first when they differ).
CoreResult<CoreImage> composite_images(const CoreImage& image1, const CoreImage& image2, const CoreImage& mask) {
  // The mask must have the size of image1, and this is tested before the mask's mode: a mask that
  // is wrong in both ways reports "images do not match".
  auto size1 = image1.size();
  if (!size1) return std::unexpected(std::move(size1.error()));
  auto mask_size = mask.size();
  if (!mask_size) return std::unexpected(std::move(mask_size.error()));
  if (*size1 != *mask_size) return std::unexpected(CoreError::ValueError("images do not match"));
  auto mask_mode = image::image_mode_name(mask);
  if (!mask_mode) return std::unexpected(std::move(mask_mode.error()));
  // True selects the alpha band of a mask that has one; for modes "1" and "L" the mask's single
  // band is used. Any other mode is refused.
  bool mask_alpha = false;
  if (*mask_mode == "LA" || *mask_mode == "RGBA" || *mask_mode == "RGBa") {
    mask_alpha = true;
  } else if (*mask_mode != "1" && *mask_mode != "L") {
    return std::unexpected(CoreError::ValueError("bad transparency mask"));
  }
  auto mode2 = image::image_mode_name(image2);
  if (!mode2) return std::unexpected(std::move(mode2.error()));
  auto mode1 = image::image_mode_name(image1);
  if (!mode1) return std::unexpected(std::move(mode1.error()));
  // Declared outside the branch so that the converted image outlives it: base below refers to it
  // directly, without a copy.
  std::optional<CoreImage> converted;
  if (*mode1 != *mode2) {
    auto c = ops::convert::convert_image(image1, *mode2, std::nullopt, "NONE");
    if (!c) return std::unexpected(std::move(c.error()));
    converted.emplace(std::move(*c));
  }
  const CoreImage& base = converted ? *converted : image1;
  // The pending operation shares ownership of its own copies of image2 and the mask, so it does
  // not depend on the parameters, which end with the call.
  CoreImage out = base.apply_op(compute::ImageOp(compute::ImageOp::CompositeModule{
      mask_alpha, std::make_shared<const CoreImage>(image2), std::make_shared<const CoreImage>(mask)}));
  auto* pipeline = out.get_if<CoreImage::Pipeline>();
  // The code below writes to the pipeline, so the result of apply_op has to be in that form.
  // Anything else is a broken assumption of the program, not a user error.
  invariant(pipeline != nullptr, "a composite without its pipeline");
  // The result was derived from image1, or from its conversion, so its stored mode must be
  // replaced by that of image2. When image2 has no override, the field is emptied, not left as it
  // was.
  const auto stored = ops::convert::image_mode_override(image2);
  pipeline->mode = stored ? std::optional<std::string>(std::string(*stored)) : std::nullopt;
  // Palette indexes mean something only with their palette, so a "P" result takes the one from
  // image2. For other modes both fields are cleared, so that nothing inherited from the base
  // remains.
  if (*mode2 == "P") {
    pipeline->palette = image2.palette_bytes();
    pipeline->palette_alpha = image2.palette_alpha();
  } else {
    pipeline->palette.reset();
    pipeline->palette_alpha.reset();
  }
  return out;
}

// All three types are checked before any record is read, so a mask of the wrong type is reported
// even if image1 is being written at that moment.
PyObject* module_image_composite(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("image_composite", IMAGE_COMPOSITE_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto images = image_records<3>(*bound);
    if (!images) return error_set();
    return image_result(composite_images((*images)[0], (*images)[1], (*images)[2]));
  });
}

PyObject* module_image_alpha_composite(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("image_alpha_composite", IMAGE_ALPHA_COMPOSITE_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto images = image_records<2>(*bound);
    if (!images) return error_set();
    CoreImage copy = (*images)[0].clone();
    if (auto ok = ops::paste::check_alpha_composite_inputs(copy, (*images)[1]); !ok) {
      return raise_error(std::move(ok.error()));
    }
    return image_result(std::move(copy));
  });
}

// Function objects made from these entries keep pointers to them, so the array must stay in static
// storage. There is no null entry at the end; the span gives the length.
PyMethodDef FUNCTIONS[] = {
    {"image_merge", fastcall(&module_image_merge), METH_FASTCALL | METH_KEYWORDS, IMAGE_MERGE_DOC},
    {"image_blend", fastcall(&module_image_blend), METH_FASTCALL | METH_KEYWORDS, IMAGE_BLEND_DOC},
    {"image_composite", fastcall(&module_image_composite), METH_FASTCALL | METH_KEYWORDS, IMAGE_COMPOSITE_DOC},
    {"image_alpha_composite", fastcall(&module_image_alpha_composite), METH_FASTCALL | METH_KEYWORDS,
     IMAGE_ALPHA_COMPOSITE_DOC},
};

}  // namespace

std::span<PyMethodDef> module_image_functions() { return FUNCTIONS; }

// The pointer returned is the argument itself with no new reference, so it is valid only as long
// as the caller's own.
PyResult<PyObject*> image_object(PyObject* o) {
  if (!PyObject_TypeCheck(o, image_type())) return detail::raise_not_a(o, "Image");
  return o;
}

PyResult<CoreImage> record_of(PyObject* image) {
  // The extra reference is handed over to extract_image_arg, so the caller's reference to image is
  // left as it was.
  auto arg = extract_image_arg(Py_NewRef(image));
  if (arg.status == ImageArgStatus::Busy) return pyx::raise(PyExc_RuntimeError, pyx::ALREADY_MUTABLY_BORROWED);
  // The record is read without a test, so the object must have passed image_object first.
  return std::move(*arg.record);
}

}  // namespace mavrel::bindings
