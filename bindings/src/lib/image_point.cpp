// `Image.point` and the `ImagePointTransform` class.
//
// `point` maps every sample through a caller's function: a table (a sequence
// of numbers) or a callable. On the 8-bit modes a callable is sampled at 0 to
// 255 into a byte table applied as one lazy Eval operation; on "I", "F" and
// the "I;16" modes it is called once with an `ImagePointTransform`, whose
// arithmetic records the affine map s × scale + offset that the core then
// applies at once. Mode "F" on a one-band 8-bit image asks for a float table
// and gives an "F" image.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "image/bands.hpp"
#include "image/modes/mode.hpp"
#include "image/modes/mode_family.hpp"
#include "lib/args.hpp"
#include "lib/classes.hpp"
#include "lib/image.hpp"
#include "ops/point.hpp"

namespace mavrel::bindings {
namespace {

using pyx::checked;
using pyx::error_set;
using pyx::PyResult;
using pyx::Ref;

// ---------------------------------------------------------------------------
// ImagePointTransform

struct TransformPayload {
  // The defaults form the identity map, v × 1 + 0, the same value traced_transform hands to a
  // callable.
  double scale = 1.0;
  double offset = 0.0;
};

constexpr char TRANSFORM_DOC[] =
    "ImagePointTransform(scale, offset)\n--\n\n"
    "Temporary affine transform object passed to scalar Image.point callables.\n\n"
    "The Python package uses it to recognise expressions such as x + 1 and x * 0.5 on\n"
    "\"I\", \"F\" and \"I;16\" images without enumerating a byte lookup table. It is an\n"
    "adapter object only: the core applies the resulting scale and offset to every\n"
    "sample.";

constexpr char POINT_DOC[] = "point($self, input, mode=None)\n--\n\n";

// Declared ahead of its definition because the slot functions need the type, while the type's
// definition needs the slot table that points at those functions.
PyResult<PyObject*> transform_type_object();

// Callers such as is_transform return a plain bool and cannot pass on a Python error, so failure
// to create the type ends in pyx::unrecoverable instead of a result.
PyTypeObject* transform_type() {
  auto t = transform_type_object();
  if (!t) pyx::unrecoverable("the ImagePointTransform type cannot be created");
  return reinterpret_cast<PyTypeObject*>(*t);
}

// PyObject_TypeCheck also accepts instances of subtypes.
bool is_transform(PyObject* o) { return PyObject_TypeCheck(o, transform_type()); }

// The payload is returned by value: the shared borrow lasts only for the copy, and callers compute
// on their own copy after it has ended.
PyResult<TransformPayload> read_transform(PyObject* o) {
  auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(o));
  if (!borrow) return error_set();
  return pyx::payload_of<TransformPayload>(o);
}

PyResult<Ref> new_transform(double scale, double offset) {
  return pyx::make_instance(transform_type(), TransformPayload{scale, offset});
}

// Builds an instance of the requested `type`, whereas new_transform uses the base type for every
// arithmetic result. Scale is converted before offset, so when both are bad the error concerns
// scale.
PyObject* transform_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("ImagePointTransform.__new__", TRANSFORM_DOC);
    auto bound = params.bind_tuple(args, kwargs);
    if (!bound) return error_set();
    auto scale = bound->convert(0, to_f64);
    if (!scale) return error_set();
    auto offset = bound->convert(1, to_f64);
    if (!offset) return error_set();
    auto made = pyx::make_instance(type, TransformPayload{*scale, *offset});
    if (!made) return error_set();
    return made->release();
  });
}

// The other operand of an arithmetic slot: a transform or a number.
struct Operand {
  // When this is set the operand is a transform and `number` keeps its unused 0.0; when it is
  // empty, `number` holds the operand.
  std::optional<TransformPayload> transform;
  double number = 0.0;
};

PyResult<Operand> read_operand(PyObject* o) {
  Operand out;
  if (is_transform(o)) {
    auto t = read_transform(o);
    if (!t) return error_set();
    out.transform = *t;
    return out;
  }
  const double v = PyFloat_AsDouble(o);
  // -1.0 is both PyFloat_AsDouble's error value and a legitimate operand, as in x + -1, so only a
  // pending exception marks a failure. That exception is cleared and replaced by one uniform
  // TypeError.
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return pyx::raise(PyExc_TypeError, "point transform operands must be numeric");
  }
  out.number = v;
  return out;
}

enum class Arith { Add, Subtract, Multiply, Divide };

// Shared body of the four binary slots. Python passes the operands in source order, so the
// transform may be on either side: x - 3 arrives as (transform, 3), 3 - x as (3, transform). A
// fresh transform is returned and the operands stay unchanged, so a callable may use its argument
// several times in one expression.
PyObject* transform_arith(PyObject* a, PyObject* b, Arith op) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    const bool forward = is_transform(a);
    // A number divided by s × v + o is not affine in v. NotImplemented leaves the decision to
    // Python, which raises its usual TypeError if the other operand cannot handle the division
    // either.
    if (!forward && op == Arith::Divide) Py_RETURN_NOTIMPLEMENTED;
    auto self = read_transform(forward ? a : b);
    if (!self) return error_set();
    auto other = read_operand(forward ? b : a);
    if (!other) return error_set();
    const double s = self->scale;
    const double o = self->offset;
    double rs = 0.0;
    double ro = 0.0;
    if (other->transform) {
      // Only the forward form meets two transforms: Python asks the left one.
      const double s2 = other->transform->scale;
      const double o2 = other->transform->offset;
      switch (op) {
        case Arith::Add:
          // Two affine maps add term by term: x + x on the identity gives scale 2, offset 0.
          rs = s + s2, ro = o + o2;
          break;
        case Arith::Subtract:
          // x - x gives scale 0, offset 0, a map that sends every finite sample to 0.
          rs = s - s2, ro = o - o2;
          break;
        case Arith::Multiply:
          // The product would contain v squared, which a scale and an offset cannot express.
          return pyx::raise(PyExc_TypeError, "cannot multiply two point transforms");
        case Arith::Divide:
          return pyx::raise(PyExc_TypeError, "cannot divide by a point transform");
      }
    } else {
      const double x = other->number;
      switch (op) {
        case Arith::Add:
          rs = s, ro = forward ? o + x : x + o;
          break;
        case Arith::Subtract:
          // In the reversed form x - (s × v + o) = -s × v + (x - o), so the scale changes sign as
          // well. For 255 - x on the identity this gives scale -1, offset 255, which inverts
          // 0..255.
          rs = forward ? s : -s, ro = forward ? o - x : x - o;
          break;
        case Arith::Multiply:
          // The factor applies to what has been recorded so far, offset included: (x + 1) * 2
          // gives scale 2, offset 2, while x * 2 + 1 gives scale 2, offset 1.
          rs = s * x, ro = o * x;
          break;
        case Arith::Divide:
          // C++ floating-point division would yield infinity or NaN here, so Python's exception is
          // raised explicitly. The comparison also catches -0.0.
          if (x == 0.0) return pyx::raise(PyExc_ZeroDivisionError, "float division by zero");
          rs = s / x, ro = o / x;
          break;
      }
    }
    auto made = new_transform(rs, ro);
    if (!made) return error_set();
    return made->release();
  });
}

PyObject* transform_add(PyObject* a, PyObject* b) { return transform_arith(a, b, Arith::Add); }
PyObject* transform_subtract(PyObject* a, PyObject* b) { return transform_arith(a, b, Arith::Subtract); }
PyObject* transform_multiply(PyObject* a, PyObject* b) { return transform_arith(a, b, Arith::Multiply); }
PyObject* transform_divide(PyObject* a, PyObject* b) { return transform_arith(a, b, Arith::Divide); }

// Negates both parts, since -(s × v + o) = -s × v - o.
PyObject* transform_negative(PyObject* self) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    auto t = read_transform(self);
    if (!t) return error_set();
    auto made = new_transform(-t->scale, -t->offset);
    if (!made) return error_set();
    return made->release();
  });
}

// These operators are the ones a callable can apply to its argument on a scalar image. Others,
// such as x // 2 or x % 3, have no slot here.
const PyType_Slot TRANSFORM_SLOTS[] = {
    {Py_nb_negative, reinterpret_cast<void*>(&transform_negative)},
    {Py_nb_add, reinterpret_cast<void*>(&transform_add)},
    {Py_nb_subtract, reinterpret_cast<void*>(&transform_subtract)},
    {Py_nb_multiply, reinterpret_cast<void*>(&transform_multiply)},
    {Py_nb_true_divide, reinterpret_cast<void*>(&transform_divide)},
};

// Holds just the null entry that ends a CPython method table; the class works through its slots
// alone.
PyMethodDef TRANSFORM_METHODS[] = {{nullptr, nullptr, 0, nullptr}};

// The static cell is shared by all callers, because is_transform recognises transforms by
// comparing against this type object.
PyResult<PyObject*> transform_type_object() {
  static pyx::TypeCell cell;
  return cell.get([] {
    return pyx::create_class<TransformPayload>(
        {"ImagePointTransform", TRANSFORM_DOC, &transform_new, TRANSFORM_SLOTS, TRANSFORM_METHODS, nullptr});
  });
}

// ---------------------------------------------------------------------------
// Image.point

// One integer or float value per pixel: "I", "F" and the "I;16" family.
bool is_scalar_mode(std::string_view m) { return image::is_32bit_mode(m) || image::is_i16_mode(m); }

// The mode name with the lock held; its error raised.
PyResult<std::string> mode_name(const CoreImage& record) {
  auto mode = image::image_mode_name(record);
  if (!mode) return raise_error(std::move(mode.error()));
  return std::move(*mode);
}

// `input` called with the integer i.
PyResult<Ref> call_with_int(PyObject* input, int i) {
  auto arg = checked(PyLong_FromLong(i));
  if (!arg) return error_set();
  return checked(PyObject_CallFunctionObjArgs(input, arg->get(), nullptr));
}

// The current exception as "LUT function failed: <type>: <text>", which
// replaces it.
std::unexpected<pyx::PyErrSet> raise_lut_function_failed() {
  // PyErr_Fetch clears the pending exception and hands over three owned references, any of which
  // may be null; the Refs below take ownership of them.
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Makes `value` an actual exception instance, so that its type name and its str() can be read.
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref t = Ref::steal(type);
  Ref v = Ref::steal(value);
  Ref tb = Ref::steal(traceback);
  std::string text = "LUT function failed: ";
  if (v) {
    auto name = pyx::type_name_of(v.get());
    Ref str = Ref::steal(PyObject_Str(v.get()));
    const char* utf8 = str ? PyUnicode_AsUTF8AndSize(str.get(), nullptr) : nullptr;
    // Reading the name or the text can itself fail, for instance in a custom __str__. That second
    // error is dropped and the message falls back to "Exception" or to an empty text.
    if (!name || !utf8) PyErr_Clear();
    text += name ? *name : std::string("Exception");
    text += ": ";
    if (utf8) text += utf8;
  }
  return raise_error(CoreError::ValueError(std::move(text)));
}

// The 256-byte table of a callable on an 8-bit image: each result rounded
// with its `__round__`, read as a signed 32-bit integer and clamped to 0..255.
PyResult<std::vector<std::uint8_t>> sampled_byte_table(PyObject* input) {
  // One table of 256 entries is built whatever the number of bands, unlike the sequence path,
  // which needs 256 entries per band.
  std::vector<std::uint8_t> table(256);
  for (int i = 0; i < 256; ++i) {
    auto result = call_with_int(input, i);
    if (!result) return raise_lut_function_failed();
    // Python's float rounding sends halves to the even neighbour: 2.5 becomes 2 and 3.5 becomes 4.
    // A result without __round__ fails here and is reported as a failed LUT function.
    auto rounded = checked(PyObject_CallMethod(result->get(), "__round__", nullptr));
    if (!rounded) return raise_lut_function_failed();
    PyObject* index = PyNumber_Index(rounded->get());
    long long v = 0;
    if (index) {
      v = PyLong_AsLongLong(index);
      Py_DECREF(index);
    }
    // -1 counts as an error only with an exception pending. The range test comes before the clamp,
    // so 300 becomes 255 and -5 becomes 0, but 3000000000 raises.
    if (!index || (v == -1 && PyErr_Occurred()) || v < INT32_MIN || v > INT32_MAX) {
      PyErr_Clear();
      return raise_error(CoreError::ValueError("LUT function must return an integer"));
    }
    table[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
  }
  return table;
}

// The 256 floats of the float output path.
PyResult<std::vector<double>> float_table(PyObject* input) {
  // A non-callable is converted as a whole, and its length is not checked here.
  if (!PyCallable_Check(input)) return to_vec(input, to_f64);
  std::vector<double> table(256);
  for (int i = 0; i < 256; ++i) {
    auto result = call_with_int(input, i);
    // The callable's own exception passes through unchanged, not wrapped as in sampled_byte_table.
    if (!result) return error_set();
    auto v = to_f64(result->get());
    if (!v) return error_set();
    table[static_cast<std::size_t>(i)] = *v;
  }
  return table;
}

// The callable on a scalar image: called once with the identity transform.
PyResult<TransformPayload> traced_transform(PyObject* input) {
  // The callable's arithmetic runs on this object and leaves the map behind: for x * 0.5 + 10 it
  // goes from (1, 0) to (0.5, 0) to (0.5, 10).
  auto identity = new_transform(1.0, 0.0);
  if (!identity) return error_set();
  auto result = checked(PyObject_CallFunctionObjArgs(input, identity->get(), nullptr));
  if (!result) return error_set();
  if (is_transform(result->get())) return read_transform(result->get());
  auto constant = to_f64(result->get());
  if (!constant) return error_set();
  // A callable that ignores its argument returns a plain number. Scale 0 turns it into a constant
  // map: 7 gives v × 0 + 7.
  return TransformPayload{0.0, *constant};
}

// The sequence byte table, checked and queued with the lock released.
CoreResult<CoreImage> sequence_table_work(const CoreImage& record, std::span<const std::uint8_t> table) {
  auto mode = image::image_mode_name(record);
  if (!mode) return std::unexpected(std::move(mode.error()));
  // Tested before the length, so a scalar image reports its mode as the problem whatever the
  // table's size.
  if (is_scalar_mode(*mode)) {
    return std::unexpected(CoreError::ValueError("point operation not supported for this mode"));
  }
  auto bands = image::getbands(record);
  if (!bands) return std::unexpected(std::move(bands.error()));
  // An "RGB" image has three bands and so needs 768 entries.
  if (table.size() != 256 * bands->size()) {
    return std::unexpected(CoreError::ValueError("wrong number of lut entries"));
  }
  return ops::apply_eval_table(record, table);
}

// Chooses the path in a fixed order: the float table for mode "F" on "1", "L" or "P", then a
// callable (traced on scalar modes, sampled on the rest), then a byte sequence. Python objects are
// read with the lock held; it is released only around core work on plain C++ data.
PyObject* image_point(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.point", POINT_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    // Held until the method returns, so it also covers the calls into the caller's function and
    // the stretches with the lock released, during which `record` is still in use.
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    PyObject* input = bound->get(0);
    std::optional<std::string> mode;
    if (bound->present(1)) {
      auto m = bound->convert(1, to_str);
      if (!m) return error_set();
      mode = std::move(*m);
    }
    // A str is not callable and would otherwise reach the byte conversion at the end.
    if (PyUnicode_Check(input)) {
      return raise_error(CoreError::TypeError("type str doesn't define __round__ method"));
    }
    const CoreImage& record = image_record(self);

    // An absent mode never equals "F". With "F" on any other image mode, control falls through to
    // the paths below.
    if (mode == "F") {
      auto image_mode = mode_name(record);
      if (!image_mode) return error_set();
      if (*image_mode == "1" || *image_mode == "L" || *image_mode == "P") {
        auto table = float_table(input);
        if (!table) return error_set();
        return image_result(pyx::without_gil([&] { return ops::apply_point_lut(record, *table); }));
      }
    }

    if (PyCallable_Check(input)) {
      auto image_mode = mode_name(record);
      if (!image_mode) return error_set();
      if (is_scalar_mode(*image_mode)) {
        auto map = traced_transform(input);
        if (!map) return error_set();
        return image_result(
            pyx::without_gil([&] { return ops::apply_point_transform(record, map->scale, map->offset); }));
      }
      auto table = sampled_byte_table(input);
      if (!table) return error_set();
      return image_result(ops::apply_point_table(record, *table));
    }

    auto table = to_byte_arg(input);
    if (!table) return error_set();
    return image_result(pyx::without_gil([&] { return sequence_table_work(record, table->bytes); }));
  });
}

const PyMethodDef POINT_METHODS[] = {
    {"point", fastcall(&image_point), METH_FASTCALL | METH_KEYWORDS, POINT_DOC},
};

}  // namespace

PyResult<PyObject*> image_point_transform_type_object() { return transform_type_object(); }

// The span takes its length from the array, so the table needs no null entry at its end.
std::span<const PyMethodDef> image_point_methods() { return POINT_METHODS; }

}  // namespace mavrel::bindings
