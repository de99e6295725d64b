// Image filter methods: `filter` (a filter object from the Python package
// applies itself through `_apply`), `filter_name` (the built-in kernels),
// `validate_filter`, `kernel_filter`, the blurs, `unsharp_mask`, the rank
// family and `mode_filter`. The kernel, blur and rank methods append one
// lazy operation; `unsharp_mask` and `mode_filter` compute their pixels
// during the call.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "image/front/filter_args.hpp"
#include "lib/args.hpp"
#include "lib/image.hpp"

namespace mavrel::bindings {
namespace {

using pyx::error_set;
using pyx::PyResult;
using pyx::Ref;

// Each of these strings holds a call signature and then the "--" line, the form from which CPython
// reads a method's text signature. The same string goes to the method's ArgSpec, so the parameter
// order written here is what the numeric indices in `bound->get(0)` or `bound->convert(1, ...)`
// refer to, with $self not counted. Reordering parameters here means renumbering those indices.
constexpr char FILTER_DOC[] = "filter($self, filter_type)\n--\n\n";
constexpr char FILTER_NAME_DOC[] = "filter_name($self, filter_type)\n--\n\n";
constexpr char VALIDATE_FILTER_DOC[] = "validate_filter($self, filter_name)\n--\n\n";
constexpr char KERNEL_FILTER_DOC[] = "kernel_filter($self, kernel, scale, offset, size)\n--\n\n";
constexpr char GAUSSIAN_BLUR_DOC[] = "gaussian_blur($self, radius=None)\n--\n\n";
constexpr char BOX_BLUR_DOC[] = "box_blur($self, radius=None)\n--\n\n";
constexpr char UNSHARP_MASK_DOC[] = "unsharp_mask($self, radius, percent, threshold)\n--\n\n";
constexpr char RANK_FILTER_DOC[] = "rank_filter($self, size, rank)\n--\n\n";
constexpr char MEDIAN_FILTER_DOC[] = "median_filter($self, size)\n--\n\n";
constexpr char MIN_FILTER_DOC[] = "min_filter($self, size)\n--\n\n";
constexpr char MAX_FILTER_DOC[] = "max_filter($self, size)\n--\n\n";
constexpr char MODE_FILTER_DOC[] = "mode_filter($self, size)\n--\n\n";

// The largest 32-bit unsigned value, kept as a signed 64-bit number so that it compares with the
// int64 arguments below without a sign conversion.
constexpr std::int64_t U32_MAX = 4294967295;

// ---------------------------------------------------------------------------
// filter, filter_name, validate_filter

// The name a filter object is checked under: its `name` when that reads as a
// `str`, else its type's `__name__`.
PyResult<std::string> filter_object_name(PyObject* object) {
  // The type's name is read first because each fallback below returns it. Failing to read
  // `__name__` is a real error, while failing to read `name` is not.
  auto type = pyx::checked(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__"));
  if (!type) return error_set();
  auto type_name = to_str(type->get());
  if (!type_name) return error_set();
  PyObject* name = PyObject_GetAttrString(object, "name");
  if (!name) {
    // Whatever exception reading `name` raised is dropped, not only AttributeError, so a filter
    // whose property fails is still checked under its type's name.
    PyErr_Clear();
    return type_name;
  }
  // Holds the new reference from PyObject_GetAttrString, so the early return for a `name` that is
  // not a `str` releases it too.
  Ref owned = Ref::steal(name);
  if (!PyUnicode_Check(name)) return type_name;
  auto text = to_str(name);
  if (!text) {
    PyErr_Clear();
    return type_name;
  }
  return text;
}

// Takes a filter class or a filter object, checks its name against this image's mode, and calls
// its `_apply` with a clone of the image. The Image that comes back is cloned again into a new
// object, so the caller receives neither `self` nor the very object the filter returned.
PyObject* image_filter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.filter", FILTER_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    // Held until the lambda returns, so this shared borrow is in force while the filter's own
    // Python code runs. The filter is given a different object for that reason, further down.
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    PyObject* filter_type = bound->get(0);
    // Ref::borrow gives `object` a reference of its own. It can then be replaced by the instance
    // made below without touching the caller's argument.
    Ref object = Ref::borrow(filter_type);
    // A class is callable, so passing the class itself makes an instance with no arguments, and a
    // constructor that requires some fails here with its own exception. The test is for
    // callability and not for being a class, so an instance that defines `__call__` is called as
    // well and its result is used as the filter.
    if (PyCallable_Check(filter_type)) {
      auto made = pyx::checked(PyObject_CallNoArgs(filter_type));
      if (!made) return error_set();
      object = std::move(*made);
    }
    // Read from the instance and not from the class, so a `name` set in the constructor counts.
    auto name = filter_object_name(object.get());
    if (!name) return error_set();
    const CoreImage& record = image_record(self);
    // The mode check comes before `_apply` is looked up, so an unsuitable filter is refused before
    // it handles any pixels.
    if (auto ok = image::validate_filter_for_mode(record, *name); !ok) return raise_error(std::move(ok.error()));
    PyObject* apply = PyObject_GetAttrString(object.get(), "_apply");
    if (!apply) {
      // Only a missing attribute becomes the TypeError about the argument. Any other exception
      // raised while reading `_apply` reaches the caller unchanged.
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return error_set();
      PyErr_Clear();
      return pyx::raise(PyExc_TypeError, "filter argument should be ImageFilter.Filter instance or class");
    }
    Ref apply_ref = Ref::steal(apply);
    // The filter works on a separate Image object built from a clone. Handing it `self` would
    // expose an object that is already borrowed for the length of this call.
    auto copy = wrap_image(record.clone());
    if (!copy) return error_set();
    // The nullptr ends the variable argument list; PyObject_CallFunctionObjArgs reads objects
    // until it meets one.
    auto result = pyx::checked(PyObject_CallFunctionObjArgs(apply, copy->get(), nullptr));
    if (!result) return error_set();
    PyObject* out = result->get();
    // Subclasses of Image pass this test, but their type does not survive: only the record is
    // taken over, into an object that wrap_image makes.
    if (!PyObject_TypeCheck(out, image_type())) return detail::raise_not_a(out, "Image");
    // An optional lets the clone be declared outside the block and filled inside it, so that it
    // outlives the borrow taken there.
    std::optional<CoreImage> taken;
    {
      // The inner block limits the borrow of the returned image to the time of the clone. It has
      // ended before the new object is made.
      auto out_borrow = pyx::borrow_shared(pyx::borrow_flag_of(out));
      if (!out_borrow) return error_set();
      taken.emplace(image_record(out).clone());
    }
    auto wrapped = wrap_image(std::move(*taken));
    if (!wrapped) return error_set();
    return wrapped->release();
  });
}

PyObject* image_filter_name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.filter_name", FILTER_NAME_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    // The name is converted to a std::string while the GIL is still held. The lambda below then
    // needs no Python object, which it could not use with the GIL released.
    auto name = bound->convert(0, to_str);
    if (!name) return error_set();
    const CoreImage& record = image_record(self);
    return image_result(pyx::without_gil([&] { return image::filter_named(record, *name); }));
  });
}

// Runs the same mode check that `filter` makes before applying an object, but on a plain name and
// without producing an image: None when the name is accepted, otherwise the image layer's error as
// a Python exception.
PyObject* image_validate_filter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.validate_filter", VALIDATE_FILTER_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    auto name = bound->convert(0, to_str);
    if (!name) return error_set();
    if (auto ok = image::validate_filter_for_mode(image_record(self), *name); !ok) {
      return raise_error(std::move(ok.error()));
    }
    Py_RETURN_NONE;
  });
}

// ---------------------------------------------------------------------------
// kernel_filter

PyObject* image_kernel_filter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.kernel_filter", KERNEL_FILTER_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    // A kernel or scale given as None stays an empty optional and is passed on like that, so what
    // a missing value means is left to image::kernel_filter. Offset and size have no such branch:
    // None for them goes to the converter like any other value.
    std::optional<std::vector<double>> kernel;
    if (bound->present(0)) {
      auto k = bound->convert(0, [](PyObject* o) { return to_vec(o, to_f64); });
      if (!k) return error_set();
      kernel = std::move(*k);
    }
    std::optional<double> scale;
    if (bound->present(1)) {
      auto s = bound->convert(1, to_f64);
      if (!s) return error_set();
      scale = *s;
    }
    auto offset = bound->convert(2, to_f64);
    if (!offset) return error_set();
    // Both entries must convert to unsigned 32-bit integers, so (5, 5) is accepted and a negative
    // entry is not.
    auto size = bound->convert(3, [](PyObject* o) { return to_tuple(o, to_u32, to_u32); });
    if (!size) return error_set();
    const CoreImage& record = image_record(self);
    // All four arguments are plain C++ values by now, which lets the call run without the GIL. The
    // record is only referenced, and the shared borrow covers it until the result is ready.
    return image_result(pyx::without_gil([&] {
      return image::kernel_filter(record, kernel, scale, *offset, std::get<0>(*size), std::get<1>(*size));
    }));
  });
}

// ---------------------------------------------------------------------------
// gaussian_blur, box_blur, unsharp_mask

// The radius argument of both blurs: absent or None (2, 2), a number (r, r),
// or a sequence of two numbers.
PyResult<std::pair<double, double>> parse_blur_radius(PyObject* o) {
  // A null pointer is how an argument left out of the call arrives here, and it is treated exactly
  // like None.
  if (o == nullptr || o == Py_None) return std::pair{2.0, 2.0};
  // A single number is tried first: 3 gives (3.0, 3.0). The exception left by a failed try must be
  // cleared before the argument is read as a sequence, or it would still be pending during the
  // next conversion.
  if (auto r = to_f64(o)) return std::pair{*r, *r};
  PyErr_Clear();
  auto values = to_vec(o, to_f64);
  if (!values) {
    // The element's own error is replaced by one message that names both accepted forms, so "abc"
    // and [1, "x"] are refused in the same words.
    PyErr_Clear();
    return pyx::raise(PyExc_TypeError, "radius must be a number or a sequence of two numbers");
  }
  // Reached only when every element was a number. (1, 4) passes and becomes (1.0, 4.0), while (1,
  // 2, 3) fails with "not 3" at the end of the message.
  if (values->size() != 2) {
    return pyx::raise(PyExc_TypeError,
                      "argument 1 must be sequence of length 2, not " + std::to_string(values->size()));
  }
  return std::pair{(*values)[0], (*values)[1]};
}

// The blur to run is a template argument, so both methods share this body and differ only in the
// function called and in the ArgSpec they pass. A further blur fits if it takes an image and two
// doubles.
template <CoreResult<CoreImage> (*Blur)(const CoreImage&, double, double)>
PyObject* blur_method(const ArgSpec& params, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    auto radius = parse_blur_radius(bound->get(0));
    if (!radius) return error_set();
    const CoreImage& record = image_record(self);
    return image_result(pyx::without_gil([&] { return Blur(record, radius->first, radius->second); }));
  });
}

PyObject* image_gaussian_blur(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Built on the first call and kept for later ones. It lives in the wrapper and not in
  // blur_method because it carries the method's own name and signature.
  static const ArgSpec params("Image.gaussian_blur", GAUSSIAN_BLUR_DOC);
  return blur_method<image::gaussian_blur>(params, self, args, nargs, kwnames);
}

PyObject* image_box_blur(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("Image.box_blur", BOX_BLUR_DOC);
  return blur_method<image::box_blur>(params, self, args, nargs, kwnames);
}

PyObject* image_unsharp_mask(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.unsharp_mask", UNSHARP_MASK_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    // This value and the 150 and 3 below apply when the argument is None. Each argument is judged
    // by itself, so (None, 200, None) means radius 2, percent 200, threshold 3.
    float radius = 2.0f;
    if (bound->present(0)) {
      auto r = bound->convert(0, to_f64);
      if (!r) return error_set();
      // The radius is read as a double and then narrowed, so a value that float cannot hold
      // exactly is rounded here.
      radius = static_cast<float>(*r);
    }
    std::int32_t percent = 150;
    if (bound->present(1)) {
      auto p = bound->convert(1, to_i32);
      if (!p) return error_set();
      percent = *p;
    }
    std::int32_t threshold = 3;
    if (bound->present(2)) {
      auto t = bound->convert(2, to_i32);
      if (!t) return error_set();
      threshold = *t;
    }
    const CoreImage& record = image_record(self);
    return image_result(pyx::without_gil([&] { return image::unsharp_mask(record, radius, percent, threshold); }));
  });
}

// ---------------------------------------------------------------------------
// The rank family and mode_filter

// A size or rank argument: None gives `absent`; otherwise an integer that
// fits 64 bits.
PyResult<std::int64_t> int_or(const BoundArgs& bound, std::size_t i, std::int64_t absent) {
  // A failed conversion is returned as an error and never replaced by `absent`.
  if (!bound.present(i)) return absent;
  return bound.convert(i, to_i64);
}

// Guards the narrowing casts in rank_method. With its message for negatives, -1 raises ValueError;
// 4294967296 raises OverflowError; 0 and 4294967295 both pass. Whether a size is usable for
// filtering is not decided here.
PyResult<void> check_u32(std::int64_t v, const char* negative) {
  if (v < 0) return pyx::raise(PyExc_ValueError, negative);
  if (v > U32_MAX) return pyx::raise(PyExc_OverflowError, "Python int too large to convert to C ssize_t");
  return {};
}

// Shared body of the four rank methods. The kind decides whether a second argument exists, and it
// is handed on to image::rank_filter together with the size.
PyObject* rank_method(const ArgSpec& params, image::RankKind kind, PyObject* self, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    // None as the size means 3.
    auto size = int_or(*bound, 0, 3);
    if (!size) return error_set();
    std::int64_t rank = 0;
    // Only `rank_filter` has a parameter at index 1. The other three signatures end after `size`,
    // so reading a rank for them would ask for an argument they do not declare; they pass 0.
    if (kind == image::RankKind::Rank) {
      auto r = int_or(*bound, 1, 0);
      if (!r) return error_set();
      rank = *r;
    }
    // Both range checks wait until both arguments are converted. With size -1 and a rank of the
    // wrong type, the caller therefore sees the rank's type error and not "bad kernel size".
    if (auto ok = check_u32(*size, "bad kernel size"); !ok) return error_set();
    if (auto ok = check_u32(rank, "bad rank value"); !ok) return error_set();
    const CoreImage& record = image_record(self);
    return image_result(pyx::without_gil([&] {
      // The casts lose nothing, since check_u32 has limited both values to 0 through 4294967295.
      return image::rank_filter(record, kind, static_cast<std::uint32_t>(*size), static_cast<std::uint32_t>(rank));
    }));
  });
}

PyObject* image_rank_filter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("Image.rank_filter", RANK_FILTER_DOC);
  return rank_method(params, image::RankKind::Rank, self, args, nargs, kwnames);
}
PyObject* image_median_filter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("Image.median_filter", MEDIAN_FILTER_DOC);
  return rank_method(params, image::RankKind::Median, self, args, nargs, kwnames);
}
PyObject* image_min_filter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("Image.min_filter", MIN_FILTER_DOC);
  return rank_method(params, image::RankKind::Min, self, args, nargs, kwnames);
}
PyObject* image_max_filter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("Image.max_filter", MAX_FILTER_DOC);
  return rank_method(params, image::RankKind::Max, self, args, nargs, kwnames);
}

PyObject* image_mode_filter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.mode_filter", MODE_FILTER_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    // The image layer takes a radius, not a size. The value for None is 1, the same as for a size
    // of 3.
    std::uint32_t radius = 1;
    if (bound->present(0)) {
      auto size = bound->convert(0, to_i64);
      if (!size) return error_set();
      // Only the upper bound raises an error. Unlike the rank methods, a negative size is accepted
      // and handled on the next line.
      if (*size > U32_MAX) return pyx::raise(PyExc_OverflowError, "Python int too large to convert to C ssize_t");
      // Integer halving turns size 3 into radius 1 and both 4 and 5 into 2. Sizes 0 and 1, and
      // every negative size, give radius 0.
      radius = *size < 0 ? 0 : static_cast<std::uint32_t>(*size / 2);
    }
    const CoreImage& record = image_record(self);
    return image_result(pyx::without_gil([&] { return image::mode_filter(record, radius); }));
  });
}

// The table has no null row at its end, because the span returned by image_filter_methods carries
// the number of entries. Each row reuses the string its method gave to ArgSpec, so the visible
// signature and the argument parsing stay in step.
const PyMethodDef FILTER_METHODS[] = {
    {"filter", fastcall(&image_filter), METH_FASTCALL | METH_KEYWORDS, FILTER_DOC},
    {"filter_name", fastcall(&image_filter_name), METH_FASTCALL | METH_KEYWORDS, FILTER_NAME_DOC},
    {"validate_filter", fastcall(&image_validate_filter), METH_FASTCALL | METH_KEYWORDS, VALIDATE_FILTER_DOC},
    {"kernel_filter", fastcall(&image_kernel_filter), METH_FASTCALL | METH_KEYWORDS, KERNEL_FILTER_DOC},
    {"gaussian_blur", fastcall(&image_gaussian_blur), METH_FASTCALL | METH_KEYWORDS, GAUSSIAN_BLUR_DOC},
    {"box_blur", fastcall(&image_box_blur), METH_FASTCALL | METH_KEYWORDS, BOX_BLUR_DOC},
    {"unsharp_mask", fastcall(&image_unsharp_mask), METH_FASTCALL | METH_KEYWORDS, UNSHARP_MASK_DOC},
    {"rank_filter", fastcall(&image_rank_filter), METH_FASTCALL | METH_KEYWORDS, RANK_FILTER_DOC},
    {"median_filter", fastcall(&image_median_filter), METH_FASTCALL | METH_KEYWORDS, MEDIAN_FILTER_DOC},
    {"min_filter", fastcall(&image_min_filter), METH_FASTCALL | METH_KEYWORDS, MIN_FILTER_DOC},
    {"max_filter", fastcall(&image_max_filter), METH_FASTCALL | METH_KEYWORDS, MAX_FILTER_DOC},
    {"mode_filter", fastcall(&image_mode_filter), METH_FASTCALL | METH_KEYWORDS, MODE_FILTER_DOC},
};

}  // namespace

// The span points into the static table, so it stays valid for the life of the module and owns
// nothing.
std::span<const PyMethodDef> image_filter_methods() { return FILTER_METHODS; }

}  // namespace mavrel::bindings
