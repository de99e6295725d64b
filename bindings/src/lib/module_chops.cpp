// The chops_* module functions: one channel operation between two images
// (or on one) appended to the first image as a new lazy image. No pixel is
// read here; the operation runs when the result's pixels are first needed.
#include <cstdint>
#include <memory>
#include <utility>

#include "image/front/chops_args.hpp"
#include "lib/args.hpp"
#include "lib/image.hpp"
#include "lib/module_functions.hpp"

namespace mavrel::bindings {
namespace {

using compute::ImageOp;
using pyx::error_set;
using pyx::PyResult;

// How a two-image member checks its operands.
enum class Check : std::uint8_t { Pair, Logical };

// Shared tail of the two-image members: it checks the operands, then appends the operation to
// image1. The check comes first, so a refused pair returns its error before image2 is cloned or an
// operation is built. The operation holds its own shared clone of image2, not a reference to the
// caller's record, because it runs after this call has returned.
CoreResult<CoreImage> append_checked(const CoreImage& image1, const CoreImage& image2, Check check,
                                     ImageOp (*build)(compute::SharedImage, double, double), double scale,
                                     double offset) {
  // The enum has two values, so whatever is not Pair takes the logical check; a third value would
  // need its own branch here.
  auto ok = check == Check::Pair ? image::check_chops_pair(image1, image2) : image::check_logical_pair(image1, image2);
  if (!ok) return std::unexpected(std::move(ok.error()));
  return image1.apply_op(build(std::make_shared<const CoreImage>(image2.clone()), scale, offset));
}

// The members between two images: `scaled` ones read scale and offset,
// `released` ones give the interpreter lock up around the check and append.
template <ImageOp (*Build)(compute::SharedImage, double, double), Check C, bool Released, bool Scaled>
PyObject* two_images(const char* name, const char* doc, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  // The lambda returns early at the first failure. error_set() passes on a Python error that the
  // failed step has already set.
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    // The static lives in this instantiation, which is keyed by Build, C, Released and Scaled but
    // not by name. Two members with the same four template arguments would share it and report the
    // name of whichever was called first; today each table entry has its own Build, which keeps
    // them apart.
    static const ArgSpec params(name, doc);  // one instance per member
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    // Arguments convert in signature order, so with several bad ones the leftmost is reported.
    auto o1 = bound->convert(0, image_object);
    if (!o1) return error_set();
    auto o2 = bound->convert(1, image_object);
    if (!o2) return error_set();
    // Unscaled members pass these zeros through to `second`, which ignores them.
    double scale = 0.0;
    double offset = 0.0;
    // Decided at compile time: members whose signature has just the two images have no positions 2
    // and 3 to read.
    if constexpr (Scaled) {
      auto s = bound->convert(2, to_f64);
      if (!s) return error_set();
      scale = *s;
      // The offset is an integer of the signed 32-bit range, kept as a float;
      // its errors are Python's own, without the argument note.
      auto o = to_long(bound->get(3));
      if (!o) return error_set();
      // A double holds any 32-bit integer exactly, so even -2147483648 passes through without
      // rounding.
      offset = static_cast<double>(*o);
    }
    // The records are looked up after the last conversion, so a bad scale or offset is reported
    // ahead of a failure here.
    auto r1 = record_of(*o1);
    if (!r1) return error_set();
    auto r2 = record_of(*o2);
    if (!r2) return error_set();
    if constexpr (Released) {
      // Code inside the inner lambda runs without the interpreter lock, so it must not touch
      // Python objects; append_checked gets core images and plain doubles. image_result stays
      // outside the lambda because it makes the Python result and needs the lock back.
      return image_result(pyx::without_gil([&] { return append_checked(*r1, *r2, C, Build, scale, offset); }));
    } else {
      return image_result(append_checked(*r1, *r2, C, Build, scale, offset));
    }
  });
}

// Adapts an operation that takes just the second image to the builder signature two_images
// expects; both numbers are dropped.
template <class K>
ImageOp second(compute::SharedImage image, double, double) {
  return ImageOp(K{std::move(image)});
}
// Builder for operations with scale and offset. The braces fill K in the order scale, offset,
// image, so K's members must keep that order; swapping the two doubles would still compile.
template <class K>
ImageOp scaled(compute::SharedImage image, double scale, double offset) {
  return ImageOp(K{scale, offset, std::move(image)});
}

// One-image members: the operation from the arguments after the image.
template <class Make>
PyObject* one_image(const char* name, const char* doc, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    Make make) {
  // Same sequence as two_images, with `make` in place of the fixed operand reading. There is no
  // pair check, and the lock is held throughout.
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params(name, doc);  // one instance per member (each has its own Make)
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto o = bound->convert(0, image_object);
    if (!o) return error_set();
    // `make` reads positions from 1 on, since 0 is the image. It runs before the record lookup, so
    // a bad extra argument is reported first and nothing has been appended.
    auto op = make(*bound);
    if (!op) return error_set();
    auto r = record_of(*o);
    if (!r) return error_set();
    return image_result(r->apply_op(std::move(*op)));
  });
}


// The name, parameter list and "--" line follow CPython's text signature form, from which
// inspect.signature reads the parameters. ArgSpec receives just the name and this text, so the
// parameter order here has to match the positions that the functions convert.
constexpr char ADD_DOC[] = "chops_add(image1, image2, scale, offset)\n--\n\n";
constexpr char SUBTRACT_DOC[] = "chops_subtract(image1, image2, scale, offset)\n--\n\n";
// Joins adjacent string literals, so `name` must be a literal and not one of the arrays below.
// "chops_screen" gives "chops_screen(image1, image2)\n--\n\n".
#define MAVREL_PAIR_DOC(var, name) constexpr char var[] = name "(image1, image2)\n--\n\n";
MAVREL_PAIR_DOC(MULTIPLY_DOC, "chops_multiply")
MAVREL_PAIR_DOC(SCREEN_DOC, "chops_screen")
MAVREL_PAIR_DOC(DARKER_DOC, "chops_darker")
MAVREL_PAIR_DOC(LIGHTER_DOC, "chops_lighter")
MAVREL_PAIR_DOC(DIFFERENCE_DOC, "chops_difference")
MAVREL_PAIR_DOC(ADD_MODULO_DOC, "chops_add_modulo")
MAVREL_PAIR_DOC(SUBTRACT_MODULO_DOC, "chops_subtract_modulo")
MAVREL_PAIR_DOC(HARD_LIGHT_DOC, "chops_hard_light")
MAVREL_PAIR_DOC(SOFT_LIGHT_DOC, "chops_soft_light")
MAVREL_PAIR_DOC(OVERLAY_DOC, "chops_overlay")
MAVREL_PAIR_DOC(LOGICAL_AND_DOC, "chops_logical_and")
MAVREL_PAIR_DOC(LOGICAL_OR_DOC, "chops_logical_or")
MAVREL_PAIR_DOC(LOGICAL_XOR_DOC, "chops_logical_xor")
#undef MAVREL_PAIR_DOC
constexpr char DUPLICATE_DOC[] = "chops_duplicate(image)\n--\n\n";
constexpr char INVERT_DOC[] = "chops_invert(image)\n--\n\n";
constexpr char CONSTANT_DOC[] = "chops_constant(image, value)\n--\n\n";
constexpr char OFFSET_DOC[] = "chops_offset(image, xoffset, yoffset)\n--\n\n";

using Fast = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// Turns the compile-time choices into a plain function with the fastcall signature. A method table
// entry holds a bare function pointer and can't carry a name or builder of its own, so these
// travel as template arguments.
template <ImageOp (*Build)(compute::SharedImage, double, double), Check C, bool Released, bool Scaled,
          const char* Name, const char* Doc>
PyObject* member(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return two_images<Build, C, Released, Scaled>(Name, Doc, args, nargs, kwnames);
}

// The names are arrays at namespace scope because a string literal can't be a template argument
// for a `const char*` parameter. Each must match the name at the start of its doc text.
constexpr char ADD[] = "chops_add";
constexpr char SUBTRACT[] = "chops_subtract";
constexpr char MULTIPLY[] = "chops_multiply";
constexpr char SCREEN[] = "chops_screen";
constexpr char DARKER[] = "chops_darker";
constexpr char LIGHTER[] = "chops_lighter";
constexpr char DIFFERENCE[] = "chops_difference";
constexpr char ADD_MODULO[] = "chops_add_modulo";
constexpr char SUBTRACT_MODULO[] = "chops_subtract_modulo";
constexpr char HARD_LIGHT[] = "chops_hard_light";
constexpr char SOFT_LIGHT[] = "chops_soft_light";
constexpr char OVERLAY[] = "chops_overlay";
constexpr char LOGICAL_AND[] = "chops_logical_and";
constexpr char LOGICAL_OR[] = "chops_logical_or";
constexpr char LOGICAL_XOR[] = "chops_logical_xor";

// Appends a Duplicate operation and wraps the outcome as a new image, so the caller doesn't get
// the same Python object back.
PyObject* chops_duplicate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return one_image("chops_duplicate", DUPLICATE_DOC, args, nargs, kwnames,
                   [](const BoundArgs&) -> PyResult<ImageOp> { return ImageOp(ImageOp::Duplicate{}); });
}

PyObject* chops_invert(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return one_image("chops_invert", INVERT_DOC, args, nargs, kwnames,
                   [](const BoundArgs&) -> PyResult<ImageOp> { return ImageOp(ImageOp::InvertChops{}); });
}

// The value is converted before the operation is built; one that to_u8 refuses ends the call with
// that error and leaves the image without a new operation.
PyObject* chops_constant(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return one_image("chops_constant", CONSTANT_DOC, args, nargs, kwnames, [](const BoundArgs& b) -> PyResult<ImageOp> {
    auto value = b.convert(1, to_u8);
    if (!value) return error_set();
    return ImageOp(ImageOp::Constant{*value});
  });
}

// The y offset may be None, which stands for the x offset. The arguments (im, 10, None) give
// Offset{10, 10}, while (im, 10, 0) give Offset{10, 0}: a zero counts as a real offset.
PyObject* chops_offset(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return one_image("chops_offset", OFFSET_DOC, args, nargs, kwnames, [](const BoundArgs& b) -> PyResult<ImageOp> {
    auto x = b.convert(1, to_long);
    if (!x) return error_set();
    std::int32_t y = *x;  // None: the x offset
    // None is tested on the raw object, so to_long sees the argument just when a number is
    // expected.
    if (b.get(2) != Py_None) {
      auto v = b.convert(2, to_long);
      if (!v) return error_set();
      y = *v;
    }
    return ImageOp(ImageOp::Offset{*x, y});
  });
}

// The cast to Fast picks the one specialization of the `member` template by its exact signature.
// Template entries are wrapped in parentheses because the preprocessor would otherwise split them
// at the commas between their template arguments. The flags must agree with Fast: an argument
// array, a positional count and a tuple of keyword names.
#define MAVREL_ENTRY(name, fn, doc) {name, fastcall(static_cast<Fast>(fn)), METH_FASTCALL | METH_KEYWORDS, doc}
// The two booleans of `member` are Released and Scaled. Scaled is true for add and subtract, the
// two whose doc text lists scale and offset, and must stay in step with it. The three logical
// members take Check::Logical, the other two-image members Check::Pair. There is no null entry at
// the end, so users of the table need its length.
PyMethodDef FUNCTIONS[] = {
    MAVREL_ENTRY(ADD, (&member<&scaled<ImageOp::Add>, Check::Pair, true, true, ADD, ADD_DOC>), ADD_DOC),
    MAVREL_ENTRY(SUBTRACT, (&member<&scaled<ImageOp::Subtract>, Check::Pair, true, true, SUBTRACT, SUBTRACT_DOC>),
                 SUBTRACT_DOC),
    MAVREL_ENTRY(MULTIPLY, (&member<&second<ImageOp::Multiply>, Check::Pair, true, false, MULTIPLY, MULTIPLY_DOC>),
                 MULTIPLY_DOC),
    MAVREL_ENTRY(SCREEN, (&member<&second<ImageOp::Screen>, Check::Pair, true, false, SCREEN, SCREEN_DOC>), SCREEN_DOC),
    MAVREL_ENTRY(DARKER, (&member<&second<ImageOp::Darker>, Check::Pair, true, false, DARKER, DARKER_DOC>), DARKER_DOC),
    MAVREL_ENTRY(LIGHTER, (&member<&second<ImageOp::Lighter>, Check::Pair, true, false, LIGHTER, LIGHTER_DOC>),
                 LIGHTER_DOC),
    MAVREL_ENTRY(DIFFERENCE,
                 (&member<&second<ImageOp::Difference>, Check::Pair, true, false, DIFFERENCE, DIFFERENCE_DOC>),
                 DIFFERENCE_DOC),
    MAVREL_ENTRY("chops_duplicate", &chops_duplicate, DUPLICATE_DOC),
    MAVREL_ENTRY("chops_invert", &chops_invert, INVERT_DOC),
    MAVREL_ENTRY(ADD_MODULO,
                 (&member<&second<ImageOp::AddModulo>, Check::Pair, false, false, ADD_MODULO, ADD_MODULO_DOC>),
                 ADD_MODULO_DOC),
    MAVREL_ENTRY(SUBTRACT_MODULO, (&member<&second<ImageOp::SubtractModulo>, Check::Pair, false, false, SUBTRACT_MODULO,
                                           SUBTRACT_MODULO_DOC>),
                 SUBTRACT_MODULO_DOC),
    MAVREL_ENTRY("chops_constant", &chops_constant, CONSTANT_DOC),
    MAVREL_ENTRY(HARD_LIGHT,
                 (&member<&second<ImageOp::HardLight>, Check::Pair, false, false, HARD_LIGHT, HARD_LIGHT_DOC>),
                 HARD_LIGHT_DOC),
    MAVREL_ENTRY(SOFT_LIGHT,
                 (&member<&second<ImageOp::SoftLight>, Check::Pair, false, false, SOFT_LIGHT, SOFT_LIGHT_DOC>),
                 SOFT_LIGHT_DOC),
    MAVREL_ENTRY(OVERLAY, (&member<&second<ImageOp::Overlay>, Check::Pair, false, false, OVERLAY, OVERLAY_DOC>),
                 OVERLAY_DOC),
    MAVREL_ENTRY(LOGICAL_AND,
                 (&member<&second<ImageOp::LogicalAnd>, Check::Logical, false, false, LOGICAL_AND, LOGICAL_AND_DOC>),
                 LOGICAL_AND_DOC),
    MAVREL_ENTRY(LOGICAL_OR,
                 (&member<&second<ImageOp::LogicalOr>, Check::Logical, false, false, LOGICAL_OR, LOGICAL_OR_DOC>),
                 LOGICAL_OR_DOC),
    MAVREL_ENTRY(LOGICAL_XOR,
                 (&member<&second<ImageOp::LogicalXor>, Check::Logical, false, false, LOGICAL_XOR, LOGICAL_XOR_DOC>),
                 LOGICAL_XOR_DOC),
    MAVREL_ENTRY("chops_offset", &chops_offset, OFFSET_DOC),
};
#undef MAVREL_ENTRY

}  // namespace

// The array converts to a span that carries its length. It has static storage, so the span and the
// method definitions in it stay valid for the life of the module.
std::span<PyMethodDef> module_chops_functions() { return FUNCTIONS; }

}  // namespace mavrel::bindings
