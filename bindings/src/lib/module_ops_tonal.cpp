// The tonal ops_* module functions: ops_autocontrast and ops_equalize
// (optionally measured through a mask), ops_invert, ops_posterize,
// ops_solarize, ops_grayscale and ops_colorize. Each decides which modes it
// accepts, converts and clamps its parameters and appends one operation to a
// lazy copy of the image; the pixels are the compute back end's.
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "image/front/imageops_args.hpp"
#include "lib/args.hpp"
#include "lib/module_ops.hpp"
#include "lib/ops_args.hpp"
#include "ops/point.hpp"

namespace mavrel::bindings {
namespace {

using compute::ImageOp;
using pyx::error_set;
using pyx::PyResult;
using pyx::Ref;

constexpr char AUTOCONTRAST_DOC[] = "ops_autocontrast(image, cutoff, mask)\n--\n\n";
constexpr char EQUALIZE_DOC[] = "ops_equalize(image, mask)\n--\n\n";
constexpr char INVERT_DOC[] = "ops_invert(image)\n--\n\n";
constexpr char POSTERIZE_DOC[] = "ops_posterize(image, bits)\n--\n\n";
constexpr char SOLARIZE_DOC[] = "ops_solarize(image, threshold)\n--\n\n";
constexpr char GRAYSCALE_DOC[] = "ops_grayscale(image)\n--\n\n";
constexpr char COLORIZE_DOC[] =
    "ops_colorize(image, black, white, mid, blackpoint, midpoint, whitepoint)\n--\n\n";

// T cannot be deduced from the argument, so each call names it; it does not affect the returned
// error, which fits any CoreResult.
template <class T>
std::unexpected<CoreError> fail(CoreError e) {
  return std::unexpected(std::move(e));
}

CoreError not_supported(const std::string& mode) { return CoreError::OsError("not supported for mode " + mode); }

// The mask, when one was given, in an immutable holder that the operation
// owns; its pixels stay shared with the mask image.
compute::SharedImage shared_mask(const MaskArg& mask) {
  // A null holder tells Autocontrast that there is no mask. run_equalize picks another operation
  // in that case and calls this only with a mask.
  if (!mask.image) return nullptr;
  return std::make_shared<const CoreImage>(mask.image->clone());
}

// ---------------------------------------------------------------------------
// ops_autocontrast, ops_equalize

struct AutocontrastArgs {
  double cutoff = 0.0;
  MaskArg mask;
};

// An absent cutoff stays 0.0. The mask is converted in this step because that needs the lock;
// whether it suits the image is checked later by run_autocontrast.
PyResult<AutocontrastArgs> read_autocontrast(const BoundArgs& b) {
  AutocontrastArgs a;
  if (b.present(1)) {
    auto cutoff = b.convert(1, to_f64);
    if (!cutoff) return error_set();
    a.cutoff = *cutoff;
  }
  auto mask = b.convert(2, optional_mask_arg);
  if (!mask) return error_set();
  a.mask = std::move(*mask);
  return a;
}

CoreResult<CoreImage> run_autocontrast(const CoreImage& im, const AutocontrastArgs& a) {
  // The mask is checked before the image's own mode, so with both wrong the mask's error is the
  // one raised.
  if (auto ok = image::check_mask_image(im, a.mask.argument()); !ok) return fail<void>(std::move(ok.error()));
  if (auto ok = image::check_autocontrast_mode(im); !ok) return fail<void>(std::move(ok.error()));
  // The cutoff is passed on as read, without a range check at this level.
  return im.apply_op(ImageOp(ImageOp::Autocontrast{a.cutoff, shared_mask(a.mask)}));
}

PyObject* ops_autocontrast(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ops_autocontrast", AUTOCONTRAST_DOC);
  return image_op(params, args, nargs, kwnames, read_autocontrast, run_autocontrast);
}

// The mask is the only argument besides the image, so it serves directly as the value handed to
// run_equalize, without a struct around it.
PyResult<MaskArg> read_equalize(const BoundArgs& b) { return b.convert(1, optional_mask_arg); }

CoreResult<CoreImage> run_equalize(const CoreImage& im, const MaskArg& mask) {
  if (auto ok = image::check_mask_image(im, mask.argument()); !ok) return fail<void>(std::move(ok.error()));
  auto mode = image::image_mode_name(im);
  if (!mode) return fail<void>(std::move(mode.error()));
  // Names are compared exactly, so RGBA or LA ends in the OsError. A mode has to be added here
  // before it can reach either equalize operation.
  if (*mode != "L" && *mode != "P" && *mode != "RGB") return fail<void>(not_supported(*mode));
  // Masked and unmasked equalizing are two separate operations, unlike autocontrast, where one
  // operation carries a mask that may be null.
  if (!mask.image) return im.apply_op(ImageOp(ImageOp::Equalize{}));
  return im.apply_op(ImageOp(ImageOp::EqualizeMasked{shared_mask(mask)}));
}

PyObject* ops_equalize(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ops_equalize", EQUALIZE_DOC);
  return image_op(params, args, nargs, kwnames, read_equalize, run_equalize);
}

// ---------------------------------------------------------------------------
// ops_invert, ops_grayscale

// Invert complements the stored samples, so every mode whose samples are
// all colour passes; modes with an alpha band, CMYK and palettes do not.
CoreResult<CoreImage> run_invert(const CoreImage& im, NoArguments) {
  auto mode = image::image_mode_name(im);
  if (!mode) return fail<void>(std::move(mode.error()));
  // The samples of mode P are palette indices; complementing them would select other entries
  // instead of inverting colours. It has its own exception type, apart from the OsError of the
  // next line.
  if (*mode == "P") return fail<void>(CoreError::NotImplementedError("mode P support coming soon"));
  // This is a list of refusals, not of accepted modes: a mode that is not named here goes on to
  // apply_op.
  if (*mode == "LA" || *mode == "PA" || *mode == "CMYK" || *mode == "RGBA") return fail<void>(not_supported(*mode));
  return im.apply_op(ImageOp(ImageOp::Invert{}));
}

PyObject* ops_invert(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ops_invert", INVERT_DOC);
  return image_op(params, args, nargs, kwnames, no_arguments, run_invert);
}

CoreResult<CoreImage> run_grayscale(const CoreImage& im, NoArguments) {
  auto mode = image::image_mode_name(im);
  if (!mode) return fail<void>(std::move(mode.error()));
  // La is the one mode turned away here, with the wording of a failed conversion; other modes are
  // left to the operation.
  if (*mode == "La") return fail<void>(CoreError::ValueError("conversion from La to L not supported"));
  return im.apply_op(ImageOp(ImageOp::Grayscale{}));
}

PyObject* ops_grayscale(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ops_grayscale", GRAYSCALE_DOC);
  return image_op(params, args, nargs, kwnames, no_arguments, run_grayscale);
}

// ---------------------------------------------------------------------------
// ops_posterize, ops_solarize

CoreResult<CoreImage> run_posterize(const CoreImage& im, std::uint8_t bits) {
  // Posterize and solarize share the mode test of autocontrast, so a change to that check alters
  // what all three accept.
  if (auto ok = image::check_autocontrast_mode(im); !ok) return fail<void>(std::move(ok.error()));
  // Out-of-range counts are clamped, not refused: 0 becomes 1, 3 stays 3 and 200 becomes 8.
  const auto kept = static_cast<std::uint8_t>(bits == 0 ? 1 : (bits > 8 ? 8 : bits));
  return im.apply_op(ImageOp(ImageOp::Posterize{kept}));
}

PyObject* ops_posterize(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ops_posterize", POSTERIZE_DOC);
  return image_op(
      params, args, nargs, kwnames, [](const BoundArgs& b) { return b.convert(1, to_u8); }, run_posterize);
}

// The threshold as read: a number, or the 256 answers of "i < threshold"
// for a value that is neither an int nor a float.
using SolarizeThreshold = std::variant<double, std::array<bool, 256>>;

// All questions to the Python object are asked here, under the lock, because a comparison may run
// Python code. run_solarize then sees only a number or a finished table.
PyResult<SolarizeThreshold> read_solarize(const BoundArgs& b) {
  PyObject* t = b.get(1);
  // Exact ints only: a subclass may define its own comparison, so it goes to the table below. Bool
  // is itself a subclass of int and therefore needs its own test.
  if (PyLong_CheckExact(t) || PyBool_Check(t)) {
    int overflow = 0;
    // A return of -1 can mean three things: the value -1, an integer too large either way
    // (overflow is then 1 or -1, with no exception set), or an error. The tests below tell them
    // apart.
    const long long v = PyLong_AsLongLongAndOverflow(t, &overflow);
    if (overflow == 0 && v == -1 && PyErr_Occurred()) return error_set();
    // No sample lies below a negative threshold, so it acts like 0 however far below zero it is.
    if (overflow < 0 || (overflow == 0 && v < 0)) return SolarizeThreshold{0.0};
    // Anything above 255 lets every sample through, so 300 and 10**30 both become 256.0, which
    // run_solarize answers with the identity table.
    if (overflow > 0 || v > 255) return SolarizeThreshold{256.0};
    return SolarizeThreshold{static_cast<double>(v)};
  }
  // Floats pass unchanged, including NaN and the infinities, which run_solarize sorts out.
  if (PyFloat_CheckExact(t)) return SolarizeThreshold{PyFloat_AsDouble(t)};
  std::array<bool, 256> below{};
  for (int i = 0; i < 256; ++i) {
    auto index = pyx::checked(PyLong_FromLong(i));
    if (!index) return error_set();
    // The integer is the left operand, so a type that int does not know answers through its
    // reflected comparison. A string threshold raises TypeError at the first step.
    auto answer = pyx::checked(PyObject_RichCompare(index->get(), t, Py_LT));
    if (!answer) return error_set();
    // A rich comparison may return any object, not just a bool, so its truth is asked separately,
    // and that can fail too.
    const int truth = PyObject_IsTrue(answer->get());
    if (truth < 0) return error_set();
    below[static_cast<std::size_t>(i)] = truth != 0;
  }
  return SolarizeThreshold{below};
}

// A threshold up to 255 (or NaN) is a Solarize of its ceiling; above 255
// nothing is inverted, which the identity table says; a table of answers
// keeps the values below the threshold and inverts the others.
CoreResult<CoreImage> run_solarize(const CoreImage& im, const SolarizeThreshold& threshold) {
  if (auto ok = image::check_autocontrast_mode(im); !ok) return fail<void>(std::move(ok.error()));
  std::array<std::uint8_t, 256> table{};
  if (const double* t = std::get_if<double>(&threshold)) {
    if (std::isnan(*t) || *t <= 255.0) {
      // For whole samples, i < t and i < ceil(t) agree: with t = 100.5 the ceiling is 101, so 100
      // is kept and 101 is inverted. NaN becomes 0 because no sample compares below it.
      const double c = std::isnan(*t) ? 0.0 : std::ceil(*t);
      // Negative ceilings, minus infinity included, must become 0 before the cast, as converting
      // an out-of-range double to an integer is undefined. The branch condition already keeps the
      // top at 255.
      const auto byte = static_cast<std::uint8_t>(c <= 0.0 ? 0.0 : c);
      return im.apply_op(ImageOp(ImageOp::Solarize{byte}));
    }
    for (std::size_t i = 0; i < 256; ++i) table[i] = static_cast<std::uint8_t>(i);
  } else {
    const auto& below = std::get<std::array<bool, 256>>(threshold);
    // The answers need not form one clean cut, so each sample follows its own: 200 stays 200 when
    // its answer was true and becomes 55 otherwise.
    for (std::size_t i = 0; i < 256; ++i) table[i] = static_cast<std::uint8_t>(below[i] ? i : 255 - i);
  }
  // Both tables leave through here because Solarize carries a single byte, which can hold neither
  // 256 nor a set of separate answers.
  auto mode = image::image_mode_name(im);
  if (!mode) return fail<void>(std::move(mode.error()));
  return ops::check_lut_length(im, table, *mode == "L" ? 1 : 3);
}

PyObject* ops_solarize(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ops_solarize", SOLARIZE_DOC);
  return image_op(params, args, nargs, kwnames, read_solarize, run_solarize);
}

// ---------------------------------------------------------------------------
// ops_colorize

CoreError empty_assertion() { return CoreError::AssertionError(""); }

// Used twice by ops_colorize: before the colours are converted and again just before the operation
// is appended.
CoreResult<void> check_grey(const CoreImage& im) {
  auto mode = image::image_mode_name(im);
  if (!mode) return fail<void>(std::move(mode.error()));
  if (*mode != "L") return fail<void>(empty_assertion());
  return {};
}

// The points are read first, the colours only once the image is known to
// be grey; the points' order is checked last (the midpoint only with a mid
// colour).
PyObject* ops_colorize(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ops_colorize", COLORIZE_DOC);
  // image_op does not fit here, since it reads all arguments before it fetches the record, while
  // the colours must wait for the mode test.
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto o = bound->convert(0, image_object);
    if (!o) return error_set();
    // Decides two things later on: whether a mid colour is converted and whether the midpoint
    // takes part in the order check.
    const bool with_mid = bound->present(3);
    std::array<std::uint8_t, 3> points{};
    for (std::size_t i = 0; i < 3; ++i) {
      // Arguments 4, 5 and 6 are the black, mid and white points. All three are converted even
      // without a mid colour, so an unusable midpoint is still an error.
      auto point = bound->convert(4 + i, to_u8);
      if (!point) return error_set();
      points[i] = *point;
    }
    auto record = record_of(*o);
    if (!record) return error_set();
    if (auto ok = check_grey(*record); !ok) return raise_error(std::move(ok.error()));
    ImageOp::Colorize op;
    auto black = bound->convert(1, rgb_color_arg);
    if (!black) return error_set();
    auto white = bound->convert(2, rgb_color_arg);
    if (!white) return error_set();
    if (with_mid) {
      auto mid = bound->convert(3, rgb_color_arg);
      if (!mid) return error_set();
      op.mid = *mid;
    }
    op.black = *black;
    op.white = *white;
    op.blackpoint = points[0];
    op.midpoint = points[1];
    op.whitepoint = points[2];
    return image_result(pyx::without_gil([&]() -> CoreResult<CoreImage> {
      if (auto ok = check_grey(*record); !ok) return fail<void>(std::move(ok.error()));
      // Equal points are allowed. Points 10, 5, 20 fail with a mid colour, because 10 > 5, but
      // pass without one, because 10 <= 20.
      const bool ordered = with_mid ? op.blackpoint <= op.midpoint && op.midpoint <= op.whitepoint
                                    : op.blackpoint <= op.whitepoint;
      if (!ordered) return fail<void>(empty_assertion());
      // The operation is moved out, which is fine only because this function runs a single time.
      return record->apply_op(ImageOp(std::move(op)));
    }));
  });
}

// Names and docstrings are held by pointer, so they have to be constants that live as long as the
// module.
const PyMethodDef FUNCTIONS[] = {
    {"ops_autocontrast", fastcall(&ops_autocontrast), METH_FASTCALL | METH_KEYWORDS, AUTOCONTRAST_DOC},
    {"ops_equalize", fastcall(&ops_equalize), METH_FASTCALL | METH_KEYWORDS, EQUALIZE_DOC},
    {"ops_invert", fastcall(&ops_invert), METH_FASTCALL | METH_KEYWORDS, INVERT_DOC},
    {"ops_posterize", fastcall(&ops_posterize), METH_FASTCALL | METH_KEYWORDS, POSTERIZE_DOC},
    {"ops_solarize", fastcall(&ops_solarize), METH_FASTCALL | METH_KEYWORDS, SOLARIZE_DOC},
    {"ops_grayscale", fastcall(&ops_grayscale), METH_FASTCALL | METH_KEYWORDS, GRAYSCALE_DOC},
    {"ops_colorize", fastcall(&ops_colorize), METH_FASTCALL | METH_KEYWORDS, COLORIZE_DOC},
};

}  // namespace

std::span<const PyMethodDef> ops_tonal_functions() { return FUNCTIONS; }

}  // namespace mavrel::bindings
