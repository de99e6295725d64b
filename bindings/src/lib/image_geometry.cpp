// Image geometry methods: `resize` (with source box and reducing gap),
// `reduce` (integer block averages, optionally of a box) and `thumbnail`
// (shrinks the receiver in place, keeping its aspect ratio). None computes
// pixels of its own: each appends lazy operations to the receiver's image.
#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image/front/crop.hpp"
#include "image/front/resample_args.hpp"
#include "lib/args.hpp"
#include "lib/image.hpp"
#include "lib/ops_args.hpp"
#include "lib/str_arg.hpp"

namespace mavrel::bindings {
namespace {

using compute::ImageOp;
using compute::ResampleFilter;
using image::ImageSize;
using image::ResizeBox;
using pyx::error_set;
using pyx::PyResult;
using pyx::Ref;

// Each of these strings serves twice: it builds the `ArgSpec` that binds the call's arguments, and
// it is the docstring in the method table. The indexes passed to `bound->convert` follow the
// parameter order here, counting from 0 after `$self`, so reordering a signature means renumbering
// those calls. The `--` line and the blank line after it are how CPython recognises a text
// signature.
constexpr char RESIZE_DOC[] = "resize($self, size, resample=None, box_coords=None, reducing_gap=None)\n--\n\n";
constexpr char REDUCE_DOC[] = "reduce($self, factor, box_coords)\n--\n\n";
constexpr char THUMBNAIL_DOC[] = "thumbnail($self, size, resample=None)\n--\n\n";

// 2^32, the first value that no longer fits a `std::uint32_t`. Sides and factors are compared with
// it before they are narrowed.
constexpr std::int64_t U32_LIMIT = std::int64_t{1} << 32;

// `T` plays no part in the result, so `fail<void>` can be returned from a function with any
// `CoreResult` type.
template <class T>
std::unexpected<CoreError> fail(CoreError e) {
  return std::unexpected(std::move(e));
}

// The mode a Native or Pipeline record carries beside its storage.
std::optional<std::string_view> mode_override(const CoreImage& record) {
  // The view points at the mode held by the record, so use it only while the record is alive and
  // unchanged.
  if (const auto* n = record.get_if<CoreImage::Native>(); n && n->mode) return std::string_view(*n->mode);
  if (const auto* p = record.get_if<CoreImage::Pipeline>(); p && p->mode) return std::string_view(*p->mode);
  return std::nullopt;
}

// The support of the filter minus one half: how far beyond the box the
// reducing gap keeps source pixels.
double filter_margin(ResampleFilter f) {
  // The margin is counted in output pixels; `resize_core` multiplies it by the box-to-output ratio
  // to get source pixels.
  switch (f) {
    case ResampleFilter::Bilinear: return 0.5;
    case ResampleFilter::Bicubic: return 1.5;
    case ResampleFilter::Lanczos: return 2.5;
    case ResampleFilter::Box: return 0.0;
    case ResampleFilter::Hamming: return 0.5;
    case ResampleFilter::Nearest: return 0.0;
  }
  return 0.0;
}

// Truncates to the `std::uint32_t` range. The negated test also sends NaN to 0, and both limits
// come before the cast because casting an out-of-range double is undefined.
std::int64_t clamp_u32(double v) {
  if (!(v > 0.0)) return 0;
  if (v > 4294967295.0) return 4294967295;
  return static_cast<std::int64_t>(v);
}

// ---------------------------------------------------------------------------
// resize

struct ResizeArgs {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::optional<ResizeBox> box;
  std::optional<double> gap;
  std::optional<StrOrInt> resample;
};

// The order of the checks decides which error a call with several bad arguments gets: filter
// first, then gap, then decoding, then size. The record itself is only read; the result is a new
// `CoreImage`.
CoreResult<CoreImage> resize_core(const CoreImage& record, const ResizeArgs& a) {
  auto parsed = image::parse_resample(resample_arg(a.resample));
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  ResampleFilter filter = *parsed;
  if (a.gap && *a.gap < 1.0) return fail<void>(CoreError::ValueError("reducing_gap must be 1.0 or greater"));
  // The pixels are requested only so that an encoded image that fails to decode reports that
  // before any size error; the value is not kept.
  if (record.get_if<CoreImage::Encoded>()) {
    if (auto px = record.pixels(); !px) return std::unexpected(std::move(px.error()));
  }
  if (a.width <= 0 || a.height <= 0) return fail<void>(CoreError::ValueError("height and width must be > 0"));
  // Together with the test above, this makes the two casts below lossless.
  if (a.width >= U32_LIMIT || a.height >= U32_LIMIT) {
    return fail<void>(CoreError::OverflowError("signed integer is greater than maximum"));
  }
  const auto w = static_cast<std::uint32_t>(a.width);
  const auto h = static_cast<std::uint32_t>(a.height);
  auto size = record.size();
  if (!size) return std::unexpected(std::move(size.error()));
  const std::uint32_t sw = size->width;
  const std::uint32_t sh = size->height;
  const ResizeBox whole{0.0, 0.0, static_cast<double>(sw), static_cast<double>(sh)};
  ResizeBox box = a.box.value_or(whole);
  // An unchanged size over the full image leaves before the mode lookup, so a reducing gap has no
  // effect on such a call.
  if (w == sw && h == sh && box == whole) return image::resample_for_palette(record, w, h, filter);

  auto mode = image::image_mode_name(record);
  if (!mode) return std::unexpected(std::move(mode.error()));
  // Palette indices and bilevel values cannot be blended meaningfully, so the requested filter is
  // replaced. It was still parsed above, so a bad filter is an error for these modes too. Nearest
  // also switches off the reducing step below.
  if (*mode == "P" || *mode == "1") filter = ResampleFilter::Nearest;

  // For mode F, a nearest resize from a partial box to the same size can end up choosing every
  // pixel from its own position. When both axes pass that test, a clone is returned with no
  // operation appended, and its source format is cleared on the clone alone.
  if (w == sw && h == sh && a.box && box != whole && *mode == "F" && filter == ResampleFilter::Nearest) {
    auto rounded = image::validate_resize_box(box, sw, sh);
    if (!rounded) return std::unexpected(std::move(rounded.error()));
    const auto& r = *rounded;
    if (image::nearest_box_is_identity(sw, w, r[0], r[2]) && image::nearest_box_is_identity(sh, h, r[1], r[3])) {
      CoreImage copy = record.clone();
      set_source_format(copy, std::nullopt);
      return copy;
    }
  }

  CoreImage working = record;
  // Optional first pass: shrink by whole-number factors with cheap block averages, then let the
  // real filter do the rest. It changes `working` and `box` together, and the two must stay in
  // step.
  if (a.gap && filter != ResampleFilter::Nearest && *mode != "RGBA" && *mode != "LA") {
    const auto [x0, y0, x1, y1] = box;
    auto fx = image::reducing_gap_factor(*a.gap, x1 - x0, w);
    if (!fx) return std::unexpected(std::move(fx.error()));
    auto fy = image::reducing_gap_factor(*a.gap, y1 - y0, h);
    if (!fy) return std::unexpected(std::move(fy.error()));
    // Two factors of 1 mean there is nothing to reduce, so the I;16 modes are refused only when a
    // reduction would really take place.
    if (*fx > 1 || *fy > 1) {
      if (mode->starts_with("I;16")) return fail<void>(CoreError::ValueError("image has wrong mode"));
      // The box is checked against the full image before crop coordinates are derived from it.
      // Only the error matters here; the arithmetic below goes on with the unrounded box.
      if (auto checked = image::validate_resize_box(box, sw, sh); !checked) {
        return std::unexpected(std::move(checked.error()));
      }
      // Keeps enough source pixels around the box for the filter to reach past its edges. With x0
      // = 100, x1 = 900, w = 100 and Bicubic, sx is 800 * 1.5 / 100 = 12, so left is 88 and right
      // is 912, or `sw` if that is smaller.
      const double m = filter_margin(filter);
      const double sx = (x1 - x0) * m / w;
      const double sy = (y1 - y0) * m / h;
      const std::int64_t left = clamp_u32(std::trunc(x0 - sx));
      const std::int64_t top = clamp_u32(std::trunc(y0 - sy));
      const std::int64_t right = clamp_u32(std::min(std::ceil(x1 + sx), static_cast<double>(sw)));
      const std::int64_t bottom = clamp_u32(std::min(std::ceil(y1 + sy), static_cast<double>(sh)));
      // The crop is skipped when the widened box already covers the whole image.
      if (!(left == 0 && top == 0 && right == sw && bottom == sh)) {
        auto cropped = image::crop_image(record, {left, top, right, bottom});
        if (!cropped) return cropped;
        working = std::move(*cropped);
      }
      working = working.apply_op(ImageOp::Reduce{*fx, *fy});
      // Moves the box into the coordinates of the cropped and reduced image. Continuing the
      // example with a factor of 4, x0 becomes (100 - 88) / 4 = 3 and x1 becomes (900 - 88) / 4 =
      // 203. The edges stay fractional so that no precision is lost.
      box = {(x0 - static_cast<double>(left)) / *fx, (y0 - static_cast<double>(top)) / *fy,
             (x1 - static_cast<double>(left)) / *fx, (y1 - static_cast<double>(top)) / *fy};
    }
  }

  // The size is read again because `working` may now be smaller than the record, and the box has
  // to be checked against the image it refers to.
  auto size2 = working.size();
  if (!size2) return std::unexpected(std::move(size2.error()));
  const std::uint32_t sw2 = size2->width;
  const std::uint32_t sh2 = size2->height;
  auto rounded = image::validate_resize_box(box, sw2, sh2);
  if (!rounded) return std::unexpected(std::move(rounded.error()));
  const bool whole_box = *rounded == ResizeBox{0.0, 0.0, static_cast<double>(sw2), static_cast<double>(sh2)};
  // Very tall sources that shrink in height and also change width take the boxed operation even
  // for a full box. A 10 by 1001 image counts as tall, since 1001 > 100 * 10, while 10 by 1000
  // does not. The product is formed in 64 bits because it could overflow 32.
  const bool tall = sh2 > h && std::uint64_t{sh2} > std::uint64_t{100} * sw2;
  if (whole_box && !(tall && sw2 != w)) return image::resample_for_palette(working, w, h, filter);
  return working.apply_op(ImageOp::ResizeBoxed{filter, w, h, *rounded});
}

// Reads a (width, height) pair without any range check; zero, negative and oversized values are
// left to the core functions.
PyResult<std::array<std::int64_t, 2>> to_size_i64(PyObject* o) {
  auto t = to_tuple(o, to_i64, to_i64);
  if (!t) return error_set();
  return std::array<std::int64_t, 2>{std::get<0>(*t), std::get<1>(*t)};
}

// Reads (x0, y0, x1, y1) as given; `resize_core` checks it against the image.
PyResult<ResizeBox> to_box_f64(PyObject* o) {
  auto t = to_tuple(o, to_f64, to_f64, to_f64, to_f64);
  if (!t) return error_set();
  return ResizeBox{std::get<0>(*t), std::get<1>(*t), std::get<2>(*t), std::get<3>(*t)};
}

// Arguments are converted while the interpreter lock is held, because conversion can run Python
// code, and are gathered in `ResizeArgs` so that the core can run without the lock. The shared
// borrow lasts for the whole lambda and keeps the record from being replaced meanwhile.
PyObject* image_resize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.resize", RESIZE_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    ResizeArgs a;
    auto size = bound->convert(0, to_size_i64);
    if (!size) return error_set();
    a.width = (*size)[0];
    a.height = (*size)[1];
    if (bound->present(2)) {
      auto box = bound->convert(2, to_box_f64);
      if (!box) return error_set();
      a.box = *box;
    }
    if (bound->present(3)) {
      auto gap = bound->convert(3, to_f64);
      if (!gap) return error_set();
      a.gap = *gap;
    }
    // Converted last although it comes second in the signature, so a bad size, box or gap is
    // reported before a bad filter argument.
    if (bound->given(1)) {
      auto resample = bound->convert(1, optional_str_arg);
      if (!resample) return error_set();
      a.resample = std::move(*resample);
    }
    const CoreImage& record = image_record(self);
    return image_result(pyx::without_gil([&] { return resize_core(record, a); }));
  });
}

// ---------------------------------------------------------------------------
// reduce

// The factor as read with the lock held.
struct FactorArg {
  // One of three outcomes holds: `integers` is set, `float_sequence` is true, or `type_name` names
  // the rejected type. `reduce_core` turns the last two into errors.
  std::optional<std::vector<std::int64_t>> integers;  // one item for a plain integer
  bool plain = false;
  bool float_sequence = false;
  std::string type_name;
};

// A sequence other than a str whose items all convert with `conv`; nothing
// (and no exception) otherwise.
template <class Conv>
auto lenient_sequence(PyObject* o, Conv conv) -> std::optional<std::vector<typename decltype(conv(o))::value_type>> {
  using T = typename decltype(conv(o))::value_type;
  // A str is a sequence to CPython as well, so it is excluded by name. An empty sequence is a
  // success and gives an empty vector, which lets the callers report its length.
  if (PyUnicode_Check(o) || !PySequence_Check(o)) return std::nullopt;
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::vector<T> out;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(o, i));
    // Each failure clears the Python exception, since the caller may go on to try another reading
    // and must not do so with one pending.
    if (!item) {
      PyErr_Clear();
      return std::nullopt;
    }
    auto v = conv(item.get());
    if (!v) {
      PyErr_Clear();
      return std::nullopt;
    }
    out.push_back(*v);
  }
  return out;
}

// The type test comes first so that a float is refused rather than converted. The exception is
// visible only briefly: `lenient_sequence` clears it.
PyResult<std::int64_t> strict_int(PyObject* o) {
  if (!PyLong_Check(o) && !PyIndex_Check(o)) return pyx::raise(PyExc_TypeError, "not an integer");
  return to_i64(o);
}
PyResult<double> strict_float(PyObject* o) {
  if (!PyFloat_Check(o)) return pyx::raise(PyExc_TypeError, "not a float");
  return PyFloat_AsDouble(o);
}

// Tries the readings from narrowest to widest. 2 is plain, (2, 3) gives integers, (2.0, 3.0) sets
// the float flag, and the mixed (2, 3.0) matches neither sequence form and is reported by its type
// name. Only a failed plain integer or type name lookup raises at once.
PyResult<FactorArg> read_factor(PyObject* o) {
  FactorArg f;
  if (PyLong_Check(o) || (PyIndex_Check(o) && !PyFloat_Check(o))) {
    auto v = to_i64(o);
    if (!v) return error_set();
    f.integers = std::vector<std::int64_t>{*v};
    f.plain = true;
    return f;
  }
  if (auto ints = lenient_sequence(o, strict_int)) {
    f.integers = std::move(*ints);
    return f;
  }
  if (lenient_sequence(o, strict_float)) {
    f.float_sequence = true;
    return f;
  }
  auto name = pyx::type_name_of(o);
  if (!name) return error_set();
  f.type_name = std::move(*name);
  return f;
}

// Either `values` is set or `type_name` says what was passed instead. The length is not checked
// until `reduce_core`.
struct BoxArg {
  std::optional<std::vector<std::int64_t>> values;
  std::string type_name;
};

PyResult<BoxArg> read_reduce_box(PyObject* o) {
  BoxArg b;
  if (auto ints = lenient_sequence(o, strict_int)) {
    b.values = std::move(*ints);
    return b;
  }
  auto name = pyx::type_name_of(o);
  if (!name) return error_set();
  b.type_name = std::move(*name);
  return b;
}

// Argument errors that reading postponed are raised here in a fixed order: factor type, factor
// length, image mode, factor range, then the box. A palette image with factor 0 therefore reports
// its mode, not its scale.
CoreResult<CoreImage> reduce_core(const CoreImage& record, const FactorArg& factor, const std::optional<BoxArg>& box) {
  if (!factor.integers) {
    if (factor.float_sequence) return fail<void>(CoreError::TypeError("'float' object cannot be interpreted as an integer"));
    return fail<void>(CoreError::TypeError("'" + factor.type_name + "' object cannot be interpreted as an integer"));
  }
  const auto& ints = *factor.integers;
  // A plain integer is stored as one item and used for both axes; this length test is what makes
  // reading `ints[1]` valid for a sequence.
  if (!factor.plain && ints.size() != 2) {
    return fail<void>(CoreError::TypeError("argument 1 must be sequence of length 2, not " + std::to_string(ints.size())));
  }
  const std::int64_t fx = ints[0];
  const std::int64_t fy = factor.plain ? ints[0] : ints[1];
  // A record whose mode override is "1" is exempt. An empty override compares unequal to "1", so a
  // palette record without one is still held to the no-op rule.
  if (image::is_palette_or_bilevel(record) && !(mode_override(record) == std::string_view("1"))) {
    // Palette images cannot be averaged; only the no-op passes.
    if (box || fx != 1 || fy != 1) return fail<void>(CoreError::ValueError("image has wrong mode"));
  }
  // Bounds both factors before they are narrowed to 32 bits; values of 2^32 and above share the
  // message for non-positive ones.
  if (fx < 1 || fy < 1 || fx >= U32_LIMIT || fy >= U32_LIMIT) {
    return fail<void>(CoreError::ValueError("scale must be > 0"));
  }
  const ImageOp op = ImageOp::Reduce{static_cast<std::uint32_t>(fx), static_cast<std::uint32_t>(fy)};
  if (!box) return record.apply_op(op);

  if (!box->values) return fail<void>(CoreError::TypeError("argument 2 must be 4-item sequence, not " + box->type_name));
  if (box->values->size() != 4) {
    return fail<void>(
        CoreError::TypeError("argument 2 must be sequence of length 4, not " + std::to_string(box->values->size())));
  }
  auto narrowed = image::collect_i32_list(*box->values);
  if (!narrowed) return std::unexpected(std::move(narrowed.error()));
  const auto& v = *narrowed;
  if (v[2] < v[0] || v[3] < v[1]) return fail<void>(CoreError::ValueError("box can't be empty"));
  // Cropping comes before reducing, so the blocks are counted from the box's top left corner and
  // not from the image's.
  auto cropped = image::crop_image(record, {v[0], v[1], v[2], v[3]});
  if (!cropped) return cropped;
  return cropped->apply_op(op);
}

// Only the reading of the arguments needs the interpreter lock. A factor or box of the wrong type
// is carried as plain data into `reduce_core`, which can then report it without touching Python.
PyObject* image_reduce(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.reduce", REDUCE_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    auto factor = bound->convert(0, read_factor);
    if (!factor) return error_set();
    std::optional<BoxArg> box;
    if (bound->present(1)) {
      auto b = bound->convert(1, read_reduce_box);
      if (!b) return error_set();
      box = std::move(*b);
    }
    const CoreImage& record = image_record(self);
    return image_result(pyx::without_gil([&] { return reduce_core(record, *factor, box); }));
  });
}

// ---------------------------------------------------------------------------
// thumbnail

// The side that keeps the aspect ratio best: floor or ceil of `exact`,
// judged by `distance` (a zero candidate counts as distance 0), the floor
// winning ties.
template <class Distance>
std::int64_t best_side(double exact, Distance distance) {
  const double lo = std::floor(exact);
  const double hi = std::ceil(exact);
  // The distance may divide by its candidate, so zero is never passed to it. Zero then wins with
  // distance 0 and is raised to 1 below: a 1000 by 1 image bounded by 100 by 100 has an exact
  // height of 0.1 and ends up 1 high.
  const double d_lo = lo == 0.0 ? 0.0 : distance(lo);
  const double d_hi = hi == 0.0 ? 0.0 : distance(hi);
  const double chosen = d_hi < d_lo ? hi : lo;
  return std::max<std::int64_t>(clamp_u32(chosen), 1);
}

// What thumbnail decided: nothing to do, or the operation to append.
using ThumbnailPlan = std::optional<ImageOp>;

// Works out the final size and filter but leaves the record's operations alone; the caller appends
// the planned one. An empty plan is a success, distinct from an error.
CoreResult<ThumbnailPlan> thumbnail_core(const CoreImage& record, std::int64_t x, std::int64_t y,
                                         const std::optional<StrOrInt>& resample) {
  auto px = record.pixels();
  if (!px) return std::unexpected(std::move(px.error()));
  const std::int64_t w = (*px)->width();
  const std::int64_t h = (*px)->height();
  // An image that already fits is left as it is, and the filter argument is not even parsed in
  // that case.
  if (x >= w && y >= h) return ThumbnailPlan{};
  if (h == 0) return fail<void>(CoreError::ZeroDivisionError("division by zero"));
  // With no width the aspect ratio would be 0 and could not be divided by. A `y` of 0, or `x` and
  // `y` of opposite signs, gives the division error; other requests get the size error.
  if (w == 0) {
    if (y == 0) return fail<void>(CoreError::ZeroDivisionError("division by zero"));
    if (static_cast<double>(x) / static_cast<double>(y) < 0.0) {
      return fail<void>(CoreError::ZeroDivisionError("float division by zero"));
    }
    return fail<void>(CoreError::ValueError("height and width must be > 0"));
  }
  // From here on `x` is positive, but `y` may still be negative.
  if (x == 0 || y == 0) return fail<void>(CoreError::ZeroDivisionError("division by zero"));
  if (x < 0) return fail<void>(CoreError::ValueError("scale must be > 0"));

  // Limiting the bounds to the source size keeps the thumbnail from growing past the image on
  // either axis.
  const std::int64_t tw = std::min(x, w);
  const double aspect = static_cast<double>(w) / static_cast<double>(h);
  std::int64_t new_w = 0;
  std::int64_t new_h = 0;
  const std::int64_t th = std::min(y, h);
  // Here the width is the tighter bound, and a negative `y` leaves the width to decide alone. For
  // 300 by 200 within 100 by 100 the ratio 1 is below 1.5, so the width is 100 and the exact
  // height 66.67; 67 is chosen because 100/67 lies closer to 1.5 than 100/66.
  if (y < 0 || static_cast<double>(tw) / static_cast<double>(th) < aspect) {
    new_w = std::max<std::int64_t>(tw, 1);
    const double t = static_cast<double>(tw);
    new_h = best_side(t / aspect, [&](double n) { return std::fabs(aspect - t / n); });
  } else {
    // Here the height is the tighter bound. For 300 by 200 within 200 by 50 the ratio 4 is not
    // below 1.5, so the height is 50 and the width 1.5 * 50 = 75.
    new_h = std::max<std::int64_t>(th, 1);
    const double t = static_cast<double>(th);
    new_w = best_side(aspect * t, [&](double n) { return std::fabs(aspect - n / t); });
  }

  auto parsed = image::parse_resample(resample_arg(resample));
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  ResampleFilter filter = *parsed;
  const auto override_mode = mode_override(record);
  // Palette data can show up as indexed storage, as an encoded source whose info reports P8, or as
  // a mode override. All of them force nearest, because averaging indices would produce unrelated
  // colours.
  if (record.get_if<CoreImage::Indexed>() ||
      (record.get_if<CoreImage::Encoded>() && record.get_if<CoreImage::Encoded>()->info &&
       record.get_if<CoreImage::Encoded>()->info->layout == image::PixelLayout::P8) ||
      (override_mode && (*override_mode == "P" || *override_mode == "PA" || *override_mode == "1"))) {
    filter = ResampleFilter::Nearest;
  }
  return ThumbnailPlan{ImageOp::Thumbnail{filter, static_cast<std::uint32_t>(new_w), static_cast<std::uint32_t>(new_h)}};
}

// Unlike `resize` and `reduce`, this replaces the receiver's record and returns None, so it needs
// the exclusive borrow.
PyObject* image_thumbnail(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.thumbnail", THUMBNAIL_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto borrow = pyx::borrow_exclusive(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    auto size = bound->convert(0, to_size_i64);
    if (!size) return error_set();
    std::optional<StrOrInt> resample;
    if (bound->given(1)) {
      auto r = bound->convert(1, optional_str_arg);
      if (!r) return error_set();
      resample = std::move(*r);
    }
    CoreImage& record = image_record(self);
    auto done = pyx::without_gil([&]() -> CoreResult<void> {
      auto plan = thumbnail_core(record, (*size)[0], (*size)[1], resample);
      if (!plan) return std::unexpected(std::move(plan.error()));
      // The record is assigned without the interpreter lock, which is sound only because the
      // exclusive borrow is still held. A failed or empty plan never reaches the assignment, so
      // the image stays as it was.
      if (*plan) record = record.apply_op(std::move(**plan));
      return {};
    });
    if (!done) return raise_error(std::move(done.error()));
    Py_RETURN_NONE;
  });
}

// The table has no null entry at its end; its length travels in the span returned below, so
// readers must go by that length.
const PyMethodDef GEOMETRY_METHODS[] = {
    {"resize", fastcall(&image_resize), METH_FASTCALL | METH_KEYWORDS, RESIZE_DOC},
    {"reduce", fastcall(&image_reduce), METH_FASTCALL | METH_KEYWORDS, REDUCE_DOC},
    {"thumbnail", fastcall(&image_thumbnail), METH_FASTCALL | METH_KEYWORDS, THUMBNAIL_DOC},
};

}  // namespace

std::span<const PyMethodDef> image_geometry_methods() { return GEOMETRY_METHODS; }

}  // namespace mavrel::bindings
