// Image compositing methods: `paste` (an image or a colour into the receiver,
// optionally through a mask) and `alpha_composite` (an image laid over a
// region of the receiver). Both change the receiver in place: its record
// becomes a lazy image with the compositing operation pending.
//
// `paste` takes its image operands only through the designated attribute of
// a wrapper object; `alpha_composite` takes an `Image` itself.
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "color/color.hpp"
#include "image/front/crop.hpp"
#include "image/modes/mode.hpp"
#include "lib/args.hpp"
#include "lib/image.hpp"
#include "ops/paste.hpp"

namespace mavrel::bindings {
namespace {

using ops::paste::PasteBox;
using ops::paste::PasteColor;
using ops::paste::PasteCorner;
using ops::paste::PasteRect;
using ops::paste::PasteSource;
using pyx::error_set;
using pyx::PyResult;
using pyx::Ref;

// The part before `--` is the signature CPython shows to introspection. The argument positions
// used by the methods below (0, 1, 2) follow the order of these names.
constexpr char PASTE_DOC[] = "paste($self, im, box_coords=None, mask=None)\n--\n\n";
constexpr char ALPHA_COMPOSITE_DOC[] = "alpha_composite($self, im, dest=None, source=None)\n--\n\n";

// ---------------------------------------------------------------------------
// paste

// What `im` turned out to be, read with the lock held.
struct ImValue {
  // The default alternative, kept when no conversion in read_im succeeds. paste_source turns it
  // into the colour error later, away from Python objects.
  struct Invalid {};
  std::variant<CoreImage, std::int64_t, double, std::vector<std::int64_t>, std::string, Invalid> value = Invalid{};
};

// What `box_coords` turned out to be.
struct BoxValue {
  // read_box fills either `image` or `ints`, or else `type_name` and, where len() worked,
  // `length`.
  std::optional<CoreImage> image;               // an image in the box position
  std::optional<std::vector<std::int64_t>> ints;  // integers
  std::optional<std::size_t> length;            // an unusable value whose len() worked
  std::string type_name;                        // of an unusable value
};

// What `mask` turned out to be.
struct MaskValue {
  // read_mask sets exactly one of the two fields.
  std::optional<CoreImage> image;
  std::optional<std::string> unusable_type;  // the type name of a value that is no image
};

// An image argument through the designated attribute; an exclusively
// borrowed image (the receiver itself included) is RuntimeError "Already
// mutably borrowed".
PyResult<std::optional<CoreImage>> wrapped_image(PyObject* o) {
  auto arg = extract_image_attribute(o);
  if (arg.status == ImageArgStatus::Busy) return pyx::raise(PyExc_RuntimeError, pyx::ALREADY_MUTABLY_BORROWED);
  if (arg.status == ImageArgStatus::Image) return std::move(arg.record);
  // A successful result around an empty optional: the object is no image, which the readers below
  // must tell apart from a raised exception.
  return std::optional<CoreImage>();
}

// Tries the readings from the most to the least specific: image, integer, float, integer sequence,
// text. The first that fits wins, so the order decides what an ambiguous object means.
PyResult<ImValue> read_im(PyObject* o) {
  ImValue v;
  auto image = wrapped_image(o);
  if (!image) return error_set();
  if (*image) {
    v.value = std::move(**image);
    return v;
  }
  // Comes before the float reading because PyFloat_AsDouble also accepts integers and would turn 5
  // into 5.0.
  if (auto i = lenient_index_i64(o)) {
    v.value = *i;
    return v;
  }
  if (!PyUnicode_Check(o)) {
    const double d = PyFloat_AsDouble(o);
    // -1.0 is both a legal value and the error result, so only a pending exception marks a
    // failure.
    if (!(d == -1.0 && PyErr_Occurred())) {
      v.value = d;
      return v;
    }
    // The later attempts call into Python again and must start without a pending exception.
    PyErr_Clear();
  }
  if (auto ints = lenient_int_sequence(o)) {
    v.value = std::move(*ints);
    return v;
  }
  if (PyUnicode_Check(o)) {
    auto text = to_str(o);
    if (!text) return error_set();
    v.value = std::move(*text);
    return v;
  }
  return v;
}

// Only classifies the value. Whether the number of integers is usable is decided in paste_core,
// which knows the source and the mask.
PyResult<BoxValue> read_box(PyObject* o) {
  BoxValue b;
  auto image = wrapped_image(o);
  if (!image) return error_set();
  if (*image) {
    b.image = std::move(*image);
    return b;
  }
  if (auto ints = lenient_int_sequence(o)) {
    b.ints = std::move(*ints);
    return b;
  }
  // The length serves the error text only: an unusable value with a len() of 3 is reported as
  // "must be sequence of length 4, not 3".
  const Py_ssize_t n = PyObject_Size(o);
  if (n >= 0) {
    b.length = static_cast<std::size_t>(n);
  } else {
    PyErr_Clear();
  }
  auto name = pyx::type_name_of(o);
  if (!name) return error_set();
  b.type_name = std::move(*name);
  return b;
}

// An unusable mask does not raise here. Its type name is kept so that paste_core can report colour
// errors and a doubled mask first.
PyResult<MaskValue> read_mask(PyObject* o) {
  MaskValue m;
  auto image = wrapped_image(o);
  if (!image) return error_set();
  if (*image) {
    m.image = std::move(*image);
    return m;
  }
  auto name = pyx::type_name_of(o);
  if (!name) return error_set();
  m.unusable_type = std::move(*name);
  return m;
}

// An integer colour: one byte ("I;16" modes: the low eight bits), or the
// whole value.
PasteColor integer_colour(std::int64_t v, std::string_view mode) {
  // Keeping the low eight bits maps 300 to 44 and -1 to 255.
  if (image::is_i16_mode(mode)) return PasteColor::bytes(std::array{static_cast<std::uint8_t>(v & 0xFF)});
  if (v >= 0 && v <= 255) return PasteColor::bytes(std::array{static_cast<std::uint8_t>(v)});
  return PasteColor::wide(v);
}

// Consumes `im`: an image is moved into the source. `mode` must be the receiver's mode, since it
// decides how integers and colour names are encoded.
CoreResult<PasteSource> paste_source(ImValue im, std::string_view mode) {
  if (auto* image = std::get_if<CoreImage>(&im.value)) return PasteSource(std::move(*image));
  if (const auto* v = std::get_if<std::int64_t>(&im.value)) return PasteSource(integer_colour(*v, mode));
  if (const auto* d = std::get_if<double>(&im.value)) return PasteSource(PasteColor::of_float(*d));
  if (const auto* ints = std::get_if<std::vector<std::int64_t>>(&im.value)) {
    // A one-item sequence means the same as the bare integer, including the "I;16" rule.
    if (ints->size() == 1) return PasteSource(integer_colour((*ints)[0], mode));
    if (ints->empty() || ints->size() > 4) return std::unexpected(color::check_paste_color(mode));
    // A single item outside 0 to 255 sends the whole sequence down the integer path: (300, 0, 0)
    // becomes three integers, (30, 0, 0) three bytes.
    const bool bytes = std::all_of(ints->begin(), ints->end(), [](std::int64_t v) { return v >= 0 && v <= 255; });
    if (!bytes) return PasteSource(PasteColor::ints(*ints));
    std::vector<std::uint8_t> b(ints->begin(), ints->end());
    return PasteSource(PasteColor::bytes(b));
  }
  if (const auto* text = std::get_if<std::string>(&im.value)) {
    auto rgba = color::resolve_color(*text);
    if (!rgba) return std::unexpected(std::move(rgba.error()));
    auto c = color::color_for_mode((*rgba)[0], (*rgba)[1], (*rgba)[2], (*rgba)[3], mode);
    if (!c) return std::unexpected(std::move(c.error()));
    // The number of leading entries of `values` that belong to the colour, by its kind.
    std::size_t n = 1;
    switch (c->kind) {
      case color::ModeColor::Kind::Single: n = 1; break;
      case color::ModeColor::Kind::GreyAlpha: n = 2; break;
      case color::ModeColor::Kind::Rgb:
      case color::ModeColor::Kind::Hsv: n = 3; break;
      case color::ModeColor::Kind::Rgba: n = 4; break;
    }
    std::vector<std::uint8_t> b;
    for (std::size_t i = 0; i < n; ++i) {
      const std::int32_t v = c->values[i];
      // Checked before the cast, which would otherwise wrap a value outside the byte range without
      // notice.
      if (v < 0 || v > 255) return std::unexpected(CoreError::TypeError("im must be Image or color"));
      b.push_back(static_cast<std::uint8_t>(v));
    }
    return PasteSource(PasteColor::bytes(b));
  }
  return std::unexpected(color::check_paste_color(mode));
}

// Runs without the interpreter lock, so it works on plain values only and returns failures as
// CoreError for image_paste to raise.
CoreResult<void> paste_core(CoreImage& record, ImValue im, std::optional<BoxValue> box, bool mask_given,
                            std::optional<MaskValue> mask) {
  auto mode = image::image_mode_name(record);
  if (!mode) return std::unexpected(std::move(mode.error()));
  // Resolved before box and mask are looked at, so a bad colour is reported ahead of a bad box.
  auto source = paste_source(std::move(im), *mode);
  if (!source) return std::unexpected(std::move(source.error()));

  std::optional<CoreImage> mask_image;
  PasteBox region = PasteCorner{0, 0};
  // An image in second position is the mask, and the region stays at the corner (0, 0). A third
  // argument then conflicts even if it is no image, because `mask_given` is tested before the type
  // of the mask.
  if (box && box->image) {
    if (mask_given) {
      return std::unexpected(CoreError::ValueError("If using second argument as mask, third argument must be None"));
    }
    mask_image = std::move(box->image);
  } else {
    if (mask && mask->unusable_type) {
      return std::unexpected(CoreError::AttributeError("'" + *mask->unusable_type + "' object has no attribute 'load'"));
    }
    if (mask) mask_image = std::move(mask->image);
    if (box && box->ints) {
      const auto& v = *box->ints;
      const bool colour = !std::holds_alternative<CoreImage>(*source);
      // The numbers are not narrowed on this path, so an out-of-range corner does not raise an
      // integer error ahead of the core's refusal.
      if (v.size() == 2 && colour && !mask_image) {
        // Left to the core, which refuses a colour without a size.
      } else if (v.size() == 2 || v.size() == 4) {
        std::array<std::int32_t, 4> c{};
        for (std::size_t i = 0; i < v.size(); ++i) {
          // Coordinates arrive as 64-bit integers; one that does not fit 32 bits ends the call
          // before the receiver is touched.
          auto narrowed = color::int_to_i32_checked(v[i]);
          if (!narrowed) return std::unexpected(std::move(narrowed.error()));
          c[i] = *narrowed;
        }
        // Two numbers give only the top-left corner, four give the full rectangle.
        if (v.size() == 2) region = PasteCorner{c[0], c[1]};
        else region = PasteRect{c[0], c[1], c[2], c[3]};
      } else {
        return std::unexpected(
            CoreError::TypeError("argument 2 must be sequence of length 4, not " + std::to_string(v.size())));
      }
    } else if (box) {
      if (box->length) {
        return std::unexpected(
            CoreError::TypeError("argument 2 must be sequence of length 4, not " + std::to_string(*box->length)));
      }
      return std::unexpected(CoreError::TypeError("object of type '" + box->type_name + "' has no len()"));
    }
  }
  // The mask is passed by pointer to a local that outlives the call; null means no mask.
  return ops::paste::paste(record, std::move(*source), region, mask_image ? &*mask_image : nullptr);
}

PyObject* image_paste(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.paste", PASTE_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    // Taken before the arguments are converted: conversion can run Python code, and the receiver
    // passed as its own source or mask is then found busy. The borrow is held through the work
    // without the lock.
    auto borrow = pyx::borrow_exclusive(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    auto im = bound->convert(0, read_im);
    if (!im) return error_set();
    std::optional<BoxValue> box;
    // None counts as absent, so `mask=None` beside an image in the box position is no conflict.
    if (bound->present(1)) {
      auto b = bound->convert(1, read_box);
      if (!b) return error_set();
      box = std::move(*b);
    }
    std::optional<MaskValue> mask;
    if (bound->present(2)) {
      auto m = bound->convert(2, read_mask);
      if (!m) return error_set();
      mask = std::move(*m);
    }
    CoreImage& record = image_record(self);
    // A moved-from std::optional still reports has_value(), so `mask_given` is right whichever
    // argument is initialised first.
    auto done = pyx::without_gil(
        [&] { return paste_core(record, std::move(*im), std::move(box), mask.has_value(), std::move(mask)); });
    // The Python exception is set only here, with the lock held again.
    if (!done) return raise_error(std::move(done.error()));
    Py_RETURN_NONE;
  });
}

// ---------------------------------------------------------------------------
// alpha_composite

PyResult<CoreImage> image_itself(PyObject* o) {
  // The call is handed a reference of its own, so `o` stays usable for the error below.
  auto arg = extract_image_arg(Py_NewRef(o));
  if (arg.status == ImageArgStatus::Busy) return pyx::raise(PyExc_RuntimeError, pyx::ALREADY_MUTABLY_BORROWED);
  if (arg.status != ImageArgStatus::Image) return detail::raise_not_a(o, "Image");
  return std::move(*arg.record);
}

// None stands for (0, 0); anything that is no integer sequence is none.
std::optional<std::vector<std::int64_t>> point_list(PyObject* o) {
  if (o == nullptr || o == Py_None) return std::vector<std::int64_t>{0, 0};
  return lenient_int_sequence(o);
}

CoreError above_max() { return CoreError::OverflowError("signed integer is greater than maximum"); }

// Compares in 64 bits, ahead of the casts to 32 bits in alpha_composite_core.
bool fits_i32(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

// The receiver changes only in the last step of either path; the order of the checks fixes which
// error wins, source before destination.
CoreResult<void> alpha_composite_core(CoreImage& record, const CoreImage& im,
                                      const std::optional<std::vector<std::int64_t>>& dest,
                                      const std::optional<std::vector<std::int64_t>>& source) {
  if (!source) return std::unexpected(CoreError::ValueError("Source must be a list or tuple"));
  if (source->size() != 2 && source->size() != 4) {
    return std::unexpected(CoreError::ValueError("Source must be a sequence of length 2 or 4"));
  }
  if (!dest) return std::unexpected(CoreError::ValueError("Destination must be a list or tuple"));
  if (dest->size() != 2) return std::unexpected(CoreError::ValueError("Destination must be a sequence of length 2"));
  // Only the source must be non-negative; a negative destination is not refused here.
  if (std::any_of(source->begin(), source->end(), [](std::int64_t v) { return v < 0; })) {
    return std::unexpected(CoreError::ValueError("Source must be non-negative"));
  }
  auto im_size = im.size();
  if (!im_size) return std::unexpected(std::move(im_size.error()));
  const std::int64_t left = (*source)[0];
  const std::int64_t upper = (*source)[1];
  // A two-item source reaches to the far edges of the overlay: (10, 20) on a 100 by 80 image
  // selects a region of 90 by 60.
  const std::int64_t right = source->size() == 4 ? (*source)[2] : im_size->width;
  const std::int64_t lower = source->size() == 4 ? (*source)[3] : im_size->height;
  if (right < left) return std::unexpected(CoreError::ValueError("Coordinate 'right' is less than 'left'"));
  if (lower < upper) return std::unexpected(CoreError::ValueError("Coordinate 'lower' is less than 'upper'"));
  // With non-negative items and ordered edges these 64-bit differences cannot overflow, so the
  // pixel check can precede the 32-bit check.
  auto region_ok = image::check_region_pixels(right - left, lower - upper);
  if (!region_ok) return region_ok;
  if (!fits_i32(left) || !fits_i32(upper) || !fits_i32(right) || !fits_i32(lower)) {
    return std::unexpected(above_max());
  }
  std::optional<CoreImage> cropped;
  // When the source covers the whole overlay the crop is skipped and `im` is used directly.
  const bool whole = left == 0 && upper == 0 && right == im_size->width && lower == im_size->height;
  if (!whole) {
    auto c = image::parse_crop_box(im, std::array<std::int32_t, 4>{static_cast<std::int32_t>(left),
                                                                   static_cast<std::int32_t>(upper),
                                                                   static_cast<std::int32_t>(right),
                                                                   static_cast<std::int32_t>(lower)});
    if (!c) return std::unexpected(std::move(c.error()));
    cropped.emplace(std::move(*c));
  }
  const CoreImage& overlay = cropped ? *cropped : im;

  auto x = color::int_to_i32_checked((*dest)[0]);
  if (!x) return std::unexpected(std::move(x.error()));
  auto y = color::int_to_i32_checked((*dest)[1]);
  if (!y) return std::unexpected(std::move(y.error()));
  auto overlay_size = overlay.size();
  if (!overlay_size) return std::unexpected(std::move(overlay_size.error()));
  // Added in 64 bits, since a destination near 2147483647 plus the width would overflow 32 bits.
  const std::int64_t x1 = std::int64_t{*x} + overlay_size->width;
  const std::int64_t y1 = std::int64_t{*y} + overlay_size->height;
  if (!fits_i32(x1) || !fits_i32(y1)) return std::unexpected(above_max());
  // An empty overlay succeeds without touching the receiver, but only after all coordinates have
  // passed their checks.
  if (overlay_size->width == 0 || overlay_size->height == 0) return {};

  auto size = record.size();
  if (!size) return std::unexpected(std::move(size.error()));
  // An overlay that covers the receiver exactly is composited straight into it, without the crop
  // and the paste back.
  if (*x == 0 && *y == 0 && *overlay_size == *size) return ops::paste::check_alpha_composite_inputs(record, overlay);
  const std::array<std::int32_t, 4> box{*x, *y, static_cast<std::int32_t>(x1), static_cast<std::int32_t>(y1)};
  auto part = image::parse_crop_box(record, box);
  if (!part) return std::unexpected(std::move(part.error()));
  // A plain copy of the crop, without its source format (parse_crop_box
  // without a box), composited and pasted back.
  auto copy = image::parse_crop_box(*part, std::nullopt);
  if (!copy) return std::unexpected(std::move(copy.error()));
  auto composited = ops::paste::check_alpha_composite_inputs(*copy, overlay);
  if (!composited) return composited;
  // The copy already holds the blended result, so it replaces the region without a mask instead of
  // being blended a second time.
  return ops::paste::paste(record, std::move(*copy), PasteRect{box[0], box[1], box[2], box[3]}, nullptr);
}

PyObject* image_alpha_composite(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.alpha_composite", ALPHA_COMPOSITE_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto borrow = pyx::borrow_exclusive(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    auto im = bound->convert(0, image_itself);
    if (!im) return error_set();
    // point_list sets no error of its own: an unusable value stays empty and the core reports it
    // as "must be a list or tuple".
    const auto dest = point_list(bound->get(1));
    const auto source = point_list(bound->get(2));
    CoreImage& record = image_record(self);
    auto done = pyx::without_gil([&] { return alpha_composite_core(record, *im, dest, source); });
    if (!done) return raise_error(std::move(done.error()));
    Py_RETURN_NONE;
  });
}

// The table has no null entry at its end because it is handed out as a span, which carries its
// length.
const PyMethodDef COMPOSITE_METHODS[] = {
    {"paste", fastcall(&image_paste), METH_FASTCALL | METH_KEYWORDS, PASTE_DOC},
    {"alpha_composite", fastcall(&image_alpha_composite), METH_FASTCALL | METH_KEYWORDS, ALPHA_COMPOSITE_DOC},
};

}  // namespace

std::span<const PyMethodDef> image_composite_methods() { return COMPOSITE_METHODS; }

}  // namespace mavrel::bindings
