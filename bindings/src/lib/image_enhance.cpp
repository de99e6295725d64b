// Image enhancement and effect methods: the four factor enhancers
// (`enhance_brightness`, `enhance_contrast`, `enhance_color`,
// `enhance_sharpness`), the degenerate images that the contrast and colour
// enhancers blend against, `effect_spread`, and the static
// `effect_noise_from_size`. Each returns a new image; the operation paths
// return a lazy image at once, the blend paths build the degenerate image
// during the call.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "lib/args.hpp"
#include "lib/image.hpp"
#include "ops/enhance.hpp"

namespace mavrel::bindings {
namespace {

using compute::ImageOp;
using pyx::error_set;
using pyx::PyResult;

// Each string serves twice: it is the method's doc in the table below and the only description of
// the parameters that its ArgSpec receives. The order inside the parentheses therefore fixes the
// indexes used with convert: in the noise string, size is 0 and sigma is 1, while $self takes no
// index. CPython reads a first line ending in the "--" marker as the text signature, so the layout
// must stay as it is.
constexpr char ENHANCE_BRIGHTNESS_DOC[] = "enhance_brightness($self, factor)\n--\n\n";
constexpr char ENHANCE_SHARPNESS_DOC[] = "enhance_sharpness($self, factor)\n--\n\n";
constexpr char ENHANCE_CONTRAST_DOC[] = "enhance_contrast($self, factor)\n--\n\n";
constexpr char ENHANCE_COLOR_DOC[] = "enhance_color($self, factor)\n--\n\n";
constexpr char CONTRAST_DEGENERATE_DOC[] = "contrast_degenerate($self)\n--\n\n";
constexpr char COLOR_DEGENERATE_DOC[] = "color_degenerate($self)\n--\n\n";
constexpr char EFFECT_SPREAD_DOC[] = "effect_spread($self, distance)\n--\n\n";
constexpr char EFFECT_NOISE_FROM_SIZE_DOC[] = "effect_noise_from_size(size, sigma)\n--\n\n";

// The match is exact and case-sensitive, so "rgb" does not match "RGB"; an empty list matches
// nothing.
bool one_of(std::string_view mode, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (mode == n) return true;
  }
  return false;
}

// The core work of one factor enhancer on a copy of the receiver's record,
// run with the interpreter lock released.
using EnhanceWork = CoreResult<CoreImage> (*)(const CoreImage& copy, double factor);

// The mode check runs before the operation is attached, so an unsupported mode fails in this call
// and not later when a lazy image is computed.
CoreResult<CoreImage> brightness_work(const CoreImage& copy, double factor) {
  if (auto ok = ops::check_enhance_mode(copy, false); !ok) return std::unexpected(std::move(ok.error()));
  return copy.apply_op(ImageOp(ImageOp::Brightness{factor}));
}

// Differs from brightness_work in passing true to the mode check, so the two enhancers need not
// accept the same modes.
CoreResult<CoreImage> sharpness_work(const CoreImage& copy, double factor) {
  if (auto ok = ops::check_enhance_mode(copy, true); !ok) return std::unexpected(std::move(ok.error()));
  return copy.apply_op(ImageOp(ImageOp::Sharpness{factor}));
}

// The blend from the degenerate image (factor 0) to the image (factor 1).
CoreResult<CoreImage> blend_from(CoreResult<CoreImage> degenerate, const CoreImage& copy, double factor) {
  // A failed build is passed on unchanged; the dereference below relies on this test.
  if (!degenerate) return std::unexpected(std::move(degenerate.error()));
  // The argument order carries the meaning of the factor: the degenerate image comes first because
  // factor 0 must give it back. Swapping the two would invert every enhancement.
  return CoreImage::blend(*degenerate, copy, factor);
}

// Chooses between two routes by mode. A listed mode gets a single Contrast operation; any other
// mode builds the degenerate image now and blends from it, so errors for those modes come from the
// builder or the blend.
CoreResult<CoreImage> contrast_work(const CoreImage& copy, double factor) {
  auto mode = image::image_mode_name(copy);
  if (!mode) return std::unexpected(std::move(mode.error()));
  if (one_of(*mode, {"L", "LA", "RGB", "HSV", "RGBA", "RGBX", "CMYK", "YCbCr"})) {
    return copy.apply_op(ImageOp(ImageOp::Contrast{factor}));
  }
  return blend_from(ops::contrast_degenerate_image(copy), copy, factor);
}

// Same two routes as contrast_work but with a shorter list: "HSV" and "YCbCr" take the operation
// there and the blend here. The lists are separate on purpose of behaviour, so a mode added to one
// does not change the other.
CoreResult<CoreImage> color_work(const CoreImage& copy, double factor) {
  auto mode = image::image_mode_name(copy);
  if (!mode) return std::unexpected(std::move(mode.error()));
  if (one_of(*mode, {"L", "LA", "RGB", "RGBA", "RGBX", "CMYK"})) {
    return copy.apply_op(ImageOp(ImageOp::ColorSaturation{factor}));
  }
  return blend_from(ops::color_degenerate_image(copy), copy, factor);
}

// Shared body of the four enhancers; the caller supplies the argument spec and the work function.
// Arguments are bound first, then the image is borrowed, then the factor is converted, so an image
// that cannot be borrowed is reported before a bad factor.
PyObject* run_enhancer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       const ArgSpec& params, EnhanceWork work) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    auto factor = bound->convert(0, to_f64);
    if (!factor) return error_set();
    // The copy is taken while the interpreter lock is still held, and the work reads only this
    // copy once the lock is released.
    const CoreImage copy = image_record(self).clone();
    // The work function must not touch Python objects, since it runs without the lock. Its result
    // or error is turned into a Python object or exception after the lock is held again.
    return image_result(pyx::without_gil([&] { return work(copy, *factor); }));
  });
}

PyObject* image_enhance_brightness(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Built on the first call and reused by later ones; the other methods do the same.
  static const ArgSpec params("Image.enhance_brightness", ENHANCE_BRIGHTNESS_DOC);
  return run_enhancer(self, args, nargs, kwnames, params, &brightness_work);
}

PyObject* image_enhance_sharpness(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("Image.enhance_sharpness", ENHANCE_SHARPNESS_DOC);
  return run_enhancer(self, args, nargs, kwnames, params, &sharpness_work);
}

PyObject* image_enhance_contrast(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("Image.enhance_contrast", ENHANCE_CONTRAST_DOC);
  return run_enhancer(self, args, nargs, kwnames, params, &contrast_work);
}

PyObject* image_enhance_color(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("Image.enhance_color", ENHANCE_COLOR_DOC);
  return run_enhancer(self, args, nargs, kwnames, params, &color_work);
}

// Follows the steps of run_enhancer without a factor: bind, borrow, clone, then build with the
// lock released.
PyObject* run_degenerate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                         const ArgSpec& params, CoreResult<CoreImage> (*build)(const CoreImage&)) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    const CoreImage copy = image_record(self).clone();
    return image_result(pyx::without_gil([&] { return build(copy); }));
  });
}

// Gives the same image that contrast_work blends from for modes outside its list; the listed modes
// never build it there.
PyObject* image_contrast_degenerate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("Image.contrast_degenerate", CONTRAST_DEGENERATE_DOC);
  return run_degenerate(self, args, nargs, kwnames, params, &ops::contrast_degenerate_image);
}

PyObject* image_color_degenerate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("Image.color_degenerate", COLOR_DEGENERATE_DOC);
  return run_degenerate(self, args, nargs, kwnames, params, &ops::color_degenerate_image);
}

PyObject* image_effect_spread(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.effect_spread", EFFECT_SPREAD_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    auto distance = bound->convert(0, to_u32);
    if (!distance) return error_set();
    const CoreImage& record = image_record(self);  // read in place under the shared borrow
    // The record stores the distance in 32 bits; the executor reads them back
    // as unsigned.
    const auto stored = static_cast<std::int32_t>(*distance);
    // The cast keeps all 32 bits: a distance of 3000000000 is stored as -1294967296, which read as
    // unsigned is 3000000000 again. Distances up to 2147483647 are stored unchanged.
    return image_result(pyx::without_gil(
        [&]() -> CoreResult<CoreImage> { return record.apply_op(ImageOp(ImageOp::EffectSpread{stored})); }));
  });
}

// A static method, so the first parameter is ignored and there is no image to borrow. Size is
// converted before sigma, so a bad size is reported first.
PyObject* image_effect_noise_from_size(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.effect_noise_from_size", EFFECT_NOISE_FROM_SIZE_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto size = bound->convert(0, to_size);
    if (!size) return error_set();
    auto sigma = bound->convert(1, to_f64);
    if (!sigma) return error_set();
    // The base image is checked against the pixel limit before it is filled.
    auto base = CoreImage::create("L", (*size)[0], (*size)[1], 0);
    if (!base) return image_result(std::unexpected(std::move(base.error())));
    // The zero-filled "L" base supplies the mode and dimensions for the noise operation. Unlike
    // the other methods here, this one keeps the interpreter lock throughout.
    return image_result(base->apply_op(ImageOp(ImageOp::EffectNoise{*sigma})));
  });
}

// The flags must agree with each function's signature: METH_FASTCALL with METH_KEYWORDS passes the
// argument array, its count and the keyword names. The table has no null entry at its end, so
// readers must use its length.
const PyMethodDef ENHANCE_METHODS[] = {
    {"enhance_brightness", fastcall(&image_enhance_brightness), METH_FASTCALL | METH_KEYWORDS,
     ENHANCE_BRIGHTNESS_DOC},
    {"enhance_sharpness", fastcall(&image_enhance_sharpness), METH_FASTCALL | METH_KEYWORDS, ENHANCE_SHARPNESS_DOC},
    {"enhance_contrast", fastcall(&image_enhance_contrast), METH_FASTCALL | METH_KEYWORDS, ENHANCE_CONTRAST_DOC},
    {"enhance_color", fastcall(&image_enhance_color), METH_FASTCALL | METH_KEYWORDS, ENHANCE_COLOR_DOC},
    {"contrast_degenerate", fastcall(&image_contrast_degenerate), METH_FASTCALL | METH_KEYWORDS,
     CONTRAST_DEGENERATE_DOC},
    {"color_degenerate", fastcall(&image_color_degenerate), METH_FASTCALL | METH_KEYWORDS, COLOR_DEGENERATE_DOC},
    {"effect_spread", fastcall(&image_effect_spread), METH_FASTCALL | METH_KEYWORDS, EFFECT_SPREAD_DOC},
    {"effect_noise_from_size", fastcall(&image_effect_noise_from_size), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     EFFECT_NOISE_FROM_SIZE_DOC},
};

}  // namespace

// The span points into the static table and carries its length, so it stays valid for the life of
// the process and owns nothing.
std::span<const PyMethodDef> image_enhance_methods() { return ENHANCE_METHODS; }

}  // namespace mavrel::bindings
