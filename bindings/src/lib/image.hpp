#pragma once
// The `Image` class: the Python face of one `CoreImage` record.
//
// An `Image` object owns its record and a borrow flag. Every method follows
// one pattern: bind the arguments by the text signature, borrow the receiver
// (shared for readers, exclusive for writers and for the few readers that
// say so), convert the arguments in signature order, run the core work (with
// the interpreter lock released where it does image work), and return a new
// `Image` or Python values; a core error is raised through the exception
// mapping. The borrow is given back on every path.
//
// The class's methods are spread over one file per method family
// (`image.cpp`: construction, properties and the record-level methods;
// `image_info.cpp`: metadata and compatibility info, whose plain values are
// built in `image_compat.cpp`; `image_bytes.cpp`: byte export). Each family
// hands its method definitions to the type through the `*_methods()`
// functions below.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "codecs/format.hpp"
#include "image/image.hpp"
#include "lib/classes.hpp"
#include "lib/converters.hpp"
#include "lib/errors.hpp"
#include "lib/image_compat.hpp"
#include "lib/pyx.hpp"

namespace mavrel::bindings {

using image::CoreImage;

// The payload of an `Image` object.
struct ImagePayload {
  CoreImage record;
};

// The `Image` type object, created on first use and kept for the process.
pyx::PyResult<PyObject*> image_type_object();
// The same for bindings that build an `Image`: a type that cannot be created
// is unrecoverable.
PyTypeObject* image_type();

// The record inside an `Image` object. Only under a borrow of the object.
inline CoreImage& image_record(PyObject* self) { return pyx::payload_of<ImagePayload>(self).record; }

// The `Image` class as the image class of the shared image-argument
// converters (lib/converters.hpp).
struct ImageAccess {
  using Record = CoreImage;
  static PyTypeObject* type_object() { return image_type(); }
  static pyx::BorrowFlag& borrow_flag(PyObject* o) { return pyx::borrow_flag_of(o); }
  static CoreImage clone_record(PyObject* o) { return image_record(o).clone(); }
};
static_assert(ImageClass<ImageAccess>);

// `value` (a new reference, consumed) as an image argument: a copy of an
// `Image`'s record, not an image, or busy.
inline ImageArg<CoreImage> extract_image_arg(PyObject* value) { return extract_image_arg_of<ImageAccess>(value); }
// An argument that a wrapper object stands for: its designated attribute.
inline ImageArg<CoreImage> extract_image_attribute(PyObject* argument) {
  return extract_image_attribute_of<ImageAccess>(argument);
}

// A new `Image` holding `record` (moved in, flag 0). If the allocation fails
// the record is destroyed and the allocation's error returned.
pyx::PyResult<pyx::Ref> wrap_image(CoreImage record);
// A core result as a new `Image`, or its error raised through the mapping.
pyx::PyResult<PyObject*> image_result(CoreResult<CoreImage> result);

// Raises a core error through the exception mapping, for a binding result.
inline std::unexpected<pyx::PyErrSet> raise_error(CoreError error) { return raise_core_error(std::move(error)); }

// A new bytes object with a copy of `data`; large copies run with the
// interpreter lock released.
pyx::PyResult<pyx::Ref> new_bytes(std::span<const std::uint8_t> data);

// ---------------------------------------------------------------------------
// Compatibility info as Python objects (the values: lib/image_compat.hpp).

// One value as a new Python object (dicts keep their entries' order). The
// value is consumed; on a Python error every object made so far is released.
pyx::PyResult<pyx::Ref> info_value_to_py(InfoValue value);
// A new dict of the entries, inserted in list order; the list is consumed.
pyx::PyResult<pyx::Ref> compatibility_info_dict(std::vector<InfoEntry> entries);

// ---------------------------------------------------------------------------
// Method families

std::span<const PyMethodDef> image_info_methods();
std::span<const PyMethodDef> image_bytes_methods();
std::span<const PyMethodDef> image_geometry_methods();
std::span<const PyMethodDef> image_transform_methods();
std::span<const PyMethodDef> image_file_methods();
std::span<const PyMethodDef> image_color_methods();
std::span<const PyMethodDef> image_filter_methods();
std::span<const PyMethodDef> image_composite_methods();
std::span<const PyMethodDef> image_band_methods();
std::span<const PyMethodDef> image_analysis_methods();
std::span<const PyMethodDef> image_enhance_methods();
std::span<const PyMethodDef> image_point_methods();

// The `ImagePointTransform` type object (lib/image_point.cpp), created on
// first use and kept for the process.
pyx::PyResult<PyObject*> image_point_transform_type_object();
std::span<const PyMethodDef> image_pixel_methods();

// A METH_FASTCALL | METH_KEYWORDS entry point as the table's function type.
template <class F>
PyCFunction fastcall(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace mavrel::bindings
