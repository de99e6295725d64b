// The size-fitting ops_* module functions: ops_contain and ops_cover (the
// largest size of the image's aspect ratio inside, or the smallest covering,
// the requested size), ops_fit (cut to the requested ratio with a bleed and
// a centering, then resized), ops_pad (contained, then placed on a canvas of
// the requested size) and ops_scale (both sides times a factor). The binding
// refuses requests whose output size would come out zero or cannot be
// computed; the operation carries the request and the back end derives the
// geometry again.
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "image/front/imageops_args.hpp"
#include "image/front/resample_args.hpp"
#include "lib/args.hpp"
#include "lib/converters.hpp"
#include "lib/module_ops.hpp"
#include "lib/ops_args.hpp"

namespace mavrel::bindings {
namespace {

using compute::ImageOp;
using compute::ResampleFilter;
using pyx::error_set;
using pyx::PyResult;

constexpr char CONTAIN_DOC[] = "ops_contain(image, size, filter)\n--\n\n";
constexpr char COVER_DOC[] = "ops_cover(image, size, filter)\n--\n\n";
constexpr char FIT_DOC[] = "ops_fit(image, size, filter, bleed, centering)\n--\n\n";
constexpr char PAD_DOC[] = "ops_pad(image, size, filter, color, centering)\n--\n\n";
constexpr char SCALE_DOC[] = "ops_scale(image, factor, filter)\n--\n\n";

// T plays no part in the result: callers write fail<void>, and the std::unexpected converts to
// whatever CoreResult the calling function returns.
template <class T>
std::unexpected<CoreError> fail(CoreError e) {
  return std::unexpected(std::move(e));
}

CoreError no_size() { return CoreError::ValueError("height and width must be > 0"); }

// The image unchanged, as a plain copy that no longer reports a source file.
CoreImage plain_copy(const CoreImage& im) {
  // The format is cleared on the clone, so the caller's image keeps its own.
  CoreImage copy = im.clone();
  set_source_format(copy, std::nullopt);
  return copy;
}

// The centering as read with the lock held: a number, a list of numbers, or
// neither (never an error here).
PyResult<image::CenteringArgument> read_centering(PyObject* o) {
  // The value of a single number is dropped: 0.3 and 0.7 both become an empty Float marker, and
  // the run step decides what such an argument means.
  image::CenteringArgument out;
  const double number = PyFloat_AsDouble(o);
  // PyFloat_AsDouble returns -1.0 both for a real -1.0 and for a failure, so only -1.0 together
  // with a pending exception means "not a number".
  if (!(number == -1.0 && PyErr_Occurred())) {
    out.value = image::CenteringArgument::Float{};
    return out;
  }
  // The failed conversion left an exception pending. It has to go before further Python calls are
  // made, since an unsuitable centering is reported as None and not raised here.
  PyErr_Clear();
  out.value = image::CenteringArgument::None{};
  // A string is a sequence too, so it is turned away by name before its characters are tried as
  // numbers.
  if (PyUnicode_Check(o) || !PySequence_Check(o)) return out;
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) {
    PyErr_Clear();
    return out;
  }
  std::vector<double> values;
  values.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // PySequence_GetItem returns a new reference, which the Ref releases on every way out of the
    // loop body. It is null when the item cannot be fetched.
    pyx::Ref item = pyx::Ref::steal(PySequence_GetItem(o, i));
    const double v = item ? PyFloat_AsDouble(item.get()) : -1.0;
    if (!item || (v == -1.0 && PyErr_Occurred())) {
      PyErr_Clear();
      // out still holds None, so one bad item discards the whole list: (0.5, "x") reads as None,
      // not as a list of one number.
      return out;
    }
    values.push_back(v);
  }
  // The length is not checked here; a list of three numbers is passed on as it is.
  out.value = std::move(values);
  return out;
}

// ---------------------------------------------------------------------------
// ops_contain, ops_cover

struct SizeArgs {
  // Width first, then height, as the run functions unpack it.
  std::array<std::uint32_t, 2> size{};
  std::optional<StrOrInt> filter;
};

// Runs with the lock held and leaves only C++ values behind, so run_fitted can work without
// touching a Python object. The size is converted first, so its error wins when both arguments are
// bad.
PyResult<SizeArgs> read_size_filter(const BoundArgs& b) {
  SizeArgs a;
  auto size = b.convert(1, to_size);
  if (!size) return error_set();
  a.size = *size;
  auto filter = b.convert(2, optional_str_arg);
  if (!filter) return error_set();
  a.filter = std::move(*filter);
  return a;
}

// Contain and cover differ only in the size rule and the operation type. Both are template
// arguments, so each instantiation is a plain function that image_op can take as its run step. Op
// must be buildable from a filter, a width and a height, in that order.
template <auto Rule, class Op>
CoreResult<CoreImage> run_fitted(const CoreImage& im, const SizeArgs& a) {
  const auto [width, height] = a.size;
  // The rule runs before the filter is parsed, so a size error is reported ahead of a bad filter
  // name.
  auto fitted = Rule(im, width, height);
  if (!fitted) return fail<void>(std::move(fitted.error()));
  auto filter = image::parse_numeric_resample(resample_arg(a.filter));
  if (!filter) return fail<void>(std::move(filter.error()));
  // A zero side is refused unless the fitted size equals the source size. If the rule gives 10 x 0
  // for a 1000 x 1 image, that is an error; a 0 x 5 image that stays 0 x 5 passes.
  const bool positive = fitted->new_width > 0 && fitted->new_height > 0;
  const bool unchanged = fitted->new_width == fitted->width && fitted->new_height == fitted->height;
  if (!positive && !unchanged) return fail<void>(no_size());
  // The requested size goes into the operation, not the fitted one, which served only for the
  // checks above.
  return im.apply_op(ImageOp(Op{*filter, width, height}));
}

PyObject* ops_contain(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ops_contain", CONTAIN_DOC);
  return image_op(params, args, nargs, kwnames, read_size_filter,
                  run_fitted<&image::contain_size, ImageOp::Contain>);
}

PyObject* ops_cover(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ops_cover", COVER_DOC);
  return image_op(params, args, nargs, kwnames, read_size_filter, run_fitted<&image::cover_size, ImageOp::Cover>);
}

// ---------------------------------------------------------------------------
// ops_fit

struct FitArgs {
  std::array<std::uint32_t, 2> size{};
  double bleed = 0.0;
  std::optional<StrOrInt> filter;
  image::CenteringArgument centering;
};

// The bleed is converted before the filter although it follows it in the signature, so with both
// wrong the caller sees the bleed's error.
PyResult<FitArgs> read_fit(const BoundArgs& b) {
  FitArgs a;
  auto size = b.convert(1, to_size);
  if (!size) return error_set();
  a.size = *size;
  if (b.present(3)) {
    auto bleed = b.convert(3, to_f64);
    if (!bleed) return error_set();
    a.bleed = *bleed;
  }
  auto filter = b.convert(2, optional_str_arg);
  if (!filter) return error_set();
  a.filter = std::move(*filter);
  // Unsuitable centering values do not fail here; they arrive in run_fit as None or as a list, and
  // fit_centering judges them there.
  auto centering = read_centering(b.get(4));
  if (!centering) return error_set();
  a.centering = std::move(*centering);
  return a;
}

CoreResult<CoreImage> run_fit(const CoreImage& im, const FitArgs& a) {
  const auto [width, height] = a.size;
  auto centering = image::fit_centering(a.centering);
  if (!centering) return fail<void>(std::move(centering.error()));
  // A bleed outside 0 to below 0.5 is replaced by 0, not refused: 0.1 stays, while 0.5 and -0.1
  // become 0. NaN fails both comparisons and becomes 0 as well.
  const double bleed = a.bleed >= 0.0 && a.bleed < 0.5 ? a.bleed : 0.0;
  // With no filter given and an exactly central position, fit_image does the work, as it takes
  // neither of the two. Other requests go through the checks below and append a Fit.
  if (!a.filter && *centering == std::array<double, 2>{0.5, 0.5}) return image::fit_image(im, width, height, bleed);
  // The order of these three steps decides which exception a request with several faults raises:
  // ratios first, then the filter, then the output size.
  if (auto ok = image::check_fit_ratios(im, height, bleed); !ok) return fail<void>(std::move(ok.error()));
  auto filter = image::parse_numeric_resample(resample_arg(a.filter));
  if (!filter) return fail<void>(std::move(filter.error()));
  if (auto ok = image::check_fit_size(im, width, height, bleed); !ok) return fail<void>(std::move(ok.error()));
  return im.apply_op(ImageOp(ImageOp::Fit{*filter, width, height, bleed, *centering}));
}

PyObject* ops_fit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ops_fit", FIT_DOC);
  return image_op(params, args, nargs, kwnames, read_fit, run_fit);
}

// ---------------------------------------------------------------------------
// ops_pad

struct PadArgs {
  std::array<std::uint32_t, 2> size{};
  std::optional<StrOrInt> filter;
  image::CenteringArgument centering;
  image::BorderFillArgument color;
};

// Only sorts the colour by its kind. Its meaning depends on the image mode, which run_pad looks up
// later, so no value is judged here and an unknown kind travels on as Other.
image::BorderFillArgument fill_argument(NumberArg n) {
  image::BorderFillArgument out;
  if (n.absent()) {
    out.value = image::BorderFillArgument::None{};
  } else if (const auto* text = n.text()) {
    out.value = std::move(*text);
  } else if (const auto* v = n.integer()) {
    out.value = *v;
  } else if (const auto* list = n.integers()) {
    out.value = std::move(*list);
  } else {
    out.value = image::BorderFillArgument::Other{};
  }
  return out;
}

// The colour is read last, after the centering, though it comes before it in the signature. An
// absent colour is passed as a null pointer and ends up as None.
PyResult<PadArgs> read_pad(const BoundArgs& b) {
  PadArgs a;
  auto size = b.convert(1, to_size);
  if (!size) return error_set();
  a.size = *size;
  auto filter = b.convert(2, optional_str_arg);
  if (!filter) return error_set();
  a.filter = std::move(*filter);
  auto centering = read_centering(b.get(4));
  if (!centering) return error_set();
  a.centering = std::move(*centering);
  a.color = fill_argument(optional_number_arg(b.present(3) ? b.get(3) : nullptr));
  return a;
}

CoreResult<CoreImage> run_pad(const CoreImage& im, const PadArgs& a) {
  const auto [W, H] = a.size;
  auto filter = image::parse_numeric_resample(resample_arg(a.filter));
  if (!filter) return fail<void>(std::move(filter.error()));
  auto size = im.size();
  if (!size) return fail<void>(std::move(size.error()));
  const std::uint32_t w = size->width;
  const std::uint32_t h = size->height;
  // Zero heights end here, before pad_contain_size is called; zero widths are sorted out by the
  // tests after it.
  if (H == 0 || h == 0) return fail<void>(CoreError::ZeroDivisionError("division by zero"));
  // A 200 x 100 image padded to 100 x 100 is contained as 100 x 50, so need_x is false and need_y
  // is true: the border goes above and below.
  const image::SizeRequest contained = image::pad_contain_size(w, h, W, H);
  const bool need_x = contained.width != W;
  const bool need_y = contained.height != H;
  // A zero requested width passes only when the image is already 0 wide and of the requested
  // height, since nothing would be resized then.
  if (W == 0 && !(w == 0 && h == H)) return fail<void>(no_size());
  if (contained.width == 0 && !(w == 0 && contained.height == h)) return fail<void>(no_size());
  if (contained.height == 0) return fail<void>(no_size());
  // The contained size fills the canvas, so there is no border. Colour and centering are never
  // parsed on this path, and a bad value in either goes unreported.
  if (!need_x && !need_y) {
    if (w == W && h == H) return plain_copy(im);
    // A 200 x 100 image asked for 100 x 50 comes here: a plain resize, recorded as a Pad with no
    // fill and a neutral centering.
    return im.apply_op(ImageOp(ImageOp::Pad{*filter, std::nullopt, W, H, {0.5, 0.5}}));
  }
  auto centering = image::parse_centering(a.centering, need_x, need_y);
  if (!centering) return fail<void>(std::move(centering.error()));
  // The same colour argument can mean different fills in different modes, so the mode name is
  // needed before the colour is parsed.
  auto mode = image::image_mode_name(im);
  if (!mode) return fail<void>(std::move(mode.error()));
  auto fill = image::parse_border_fill(a.color, *mode);
  if (!fill) return fail<void>(std::move(fill.error()));
  // A request with no filter, no fill and a central position is handed to pad_image; one that sets
  // any of them is appended as a Pad.
  if (!a.filter && !*fill && *centering == std::array<double, 2>{0.5, 0.5}) return image::pad_image(im, W, H, *fill);
  return im.apply_op(ImageOp(ImageOp::Pad{*filter, *fill, W, H, *centering}));
}

PyObject* ops_pad(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ops_pad", PAD_DOC);
  return image_op(params, args, nargs, kwnames, read_pad, run_pad);
}

// ---------------------------------------------------------------------------
// ops_scale

struct ScaleArgs {
  double factor = 0.0;
  std::optional<StrOrInt> filter;
};

// The filter is read only for a factor that changes the size.
PyResult<ScaleArgs> read_scale(const BoundArgs& b) {
  ScaleArgs a;
  auto factor = b.convert(1, to_f64);
  if (!factor) return error_set();
  a.factor = *factor;
  // NaN differs from 1.0 too, so its filter is still read, and a filter of the wrong type is
  // raised before run_scale can complain about the NaN.
  if (a.factor != 1.0) {
    auto filter = b.convert(2, optional_str_arg);
    if (!filter) return error_set();
    a.filter = std::move(*filter);
  }
  return a;
}

CoreResult<CoreImage> run_scale(const CoreImage& im, const ScaleArgs& a) {
  // This test has to come first: NaN compares false with everything, so it would slip past both
  // tests below and reach the size computation.
  if (std::isnan(a.factor)) return fail<void>(CoreError::ValueError("cannot convert float NaN to integer"));
  if (a.factor == 1.0) return plain_copy(im);
  if (a.factor <= 0.0) return fail<void>(CoreError::ValueError("the factor must be greater than 0"));
  auto size = im.size();
  if (!size) return fail<void>(std::move(size.error()));
  auto new_width = image::scale_size(a.factor, size->width);
  if (!new_width) return fail<void>(std::move(new_width.error()));
  auto new_height = image::scale_size(a.factor, size->height);
  if (!new_height) return fail<void>(std::move(new_height.error()));
  // Parsed before the zero-size test, so a bad filter is reported even when the result would have
  // no pixels.
  auto filter = image::parse_resample(resample_arg(a.filter));
  if (!filter) return fail<void>(std::move(filter.error()));
  // The new sides are only checked; the operation carries the factor itself.
  if (*new_width > 0 && *new_height > 0) return im.apply_op(ImageOp(ImageOp::Scale{*filter, a.factor}));
  // A 0 x 0 image has nothing to scale and comes back as a copy. An image with just one zero side
  // is refused.
  if (size->width == 0 && size->height == 0) return plain_copy(im);
  return fail<void>(no_size());
}

PyObject* ops_scale(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ops_scale", SCALE_DOC);
  return image_op(params, args, nargs, kwnames, read_scale, run_scale);
}

// The table has no null entry at its end, so its length is known only through the span. The flags
// must match the signature behind fastcall: positional array, count and keyword names.
const PyMethodDef FUNCTIONS[] = {
    {"ops_contain", fastcall(&ops_contain), METH_FASTCALL | METH_KEYWORDS, CONTAIN_DOC},
    {"ops_cover", fastcall(&ops_cover), METH_FASTCALL | METH_KEYWORDS, COVER_DOC},
    {"ops_fit", fastcall(&ops_fit), METH_FASTCALL | METH_KEYWORDS, FIT_DOC},
    {"ops_pad", fastcall(&ops_pad), METH_FASTCALL | METH_KEYWORDS, PAD_DOC},
    {"ops_scale", fastcall(&ops_scale), METH_FASTCALL | METH_KEYWORDS, SCALE_DOC},
};

}  // namespace

std::span<const PyMethodDef> ops_fit_functions() { return FUNCTIONS; }

}  // namespace mavrel::bindings
