// The `ImageDraw` and `Outline` classes.
//
// An `ImageDraw` holds its own copy of an `Image`'s record; every drawing
// method converts its arguments, takes the exclusive borrow of the object
// and appends drawing operations to that copy (bitmaps are composited at
// once). The drawn image is read back through the `image` property, always
// as a new `Image`. An `Outline` is a path of integer points whose curves are
// flattened as they are added; `ImageDraw.shape` fills it as a polygon.
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "draw/image_draw.hpp"
#include "lib/args.hpp"
#include "lib/classes.hpp"
#include "lib/image.hpp"
#include "lib/image_draw.hpp"
#include "lib/image_font.hpp"
#include "font/mod.hpp"
#include "font/ttfont.hpp"
#include "ops/convert/helpers.hpp"
#include "support/checked.hpp"

namespace mavrel::bindings {
namespace {

using draw::Box;
using draw::ColorArg;
using draw::CoordArg;
using draw::Ink;
using draw::OptionalInk;
using draw::PointList;
using pyx::checked;
using pyx::error_set;
using pyx::PyResult;
using pyx::Ref;
using compute::ImageOp;

// The state inside each Python ImageDraw. Methods that draw reach `ctx` only while they hold the
// object's exclusive borrow.
struct DrawPayload {
  draw::ImageDraw ctx;
};

// The last point serves as the current point from which a curve starts; the path of a new Outline
// is empty.
struct OutlinePayload {
  std::vector<compute::PointI32> points;
};

constexpr char DRAW_DOC[] = "ImageDraw(image, mode=None)\n--\n\n";
constexpr char OUTLINE_DOC[] = "Outline()\n--\n\n";

// Declared ahead because the class definitions need the method tables further down, while
// shape_body needs the Outline type before that.
PyResult<PyObject*> draw_type_object();
PyResult<PyObject*> outline_type_object();

PyTypeObject* outline_type() { return pyx::type_or_die(outline_type_object(), "Outline"); }

// ---------------------------------------------------------------------------
// Argument conversions

// A signed 64-bit integer through the integer-index protocol; none (no
// exception left) when the object has none or it does not fit.
std::optional<std::int64_t> index_i64(PyObject* o) {
  // Text is refused up front, so a string is never read as a number by the conversions built on
  // this function.
  if (PyUnicode_Check(o)) return std::nullopt;
  return pyx::lenient_i64(o);
}

std::optional<std::int32_t> index_i32(PyObject* o) {
  const auto v = index_i64(o);
  // Checked in 64 bits before the cast, so 2147483648 gives none instead of wrapping to a negative
  // number.
  if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*v);
}

// Python's float conversion; none (no exception left) when it fails.
std::optional<double> lenient_f64(PyObject* o) {
  // Without __float__ or __index__ the conversion would only raise (and
  // format) a TypeError for us to clear.
  if (!PyFloat_Check(o) && PyType_GetSlot(Py_TYPE(o), Py_nb_float) == nullptr && !PyIndex_Check(o)) {
    return std::nullopt;
  }
  const double v = PyFloat_AsDouble(o);
  // -1.0 is also a legal value; only a pending exception marks a failure.
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return v;
}

// The items of a sequence that is not a str, each through `conv`; none when
// the object is no such sequence or an item does not convert. No exception is
// left set.
template <class Conv>
auto sequence_of(PyObject* o, Conv&& conv) -> std::optional<std::vector<typename decltype(conv(o))::value_type>> {
  using T = typename decltype(conv(o))::value_type;
  // `conv` must return an optional, whose value type becomes the item type. A `conv` that calls
  // sequence_of itself therefore yields a vector of vectors, which coord_pairs uses.
  if (PyUnicode_Check(o) || !PySequence_Check(o) || PyDict_Check(o)) return std::nullopt;
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(n));
  // The length is read once. Converting an item can run Python code, and a sequence that shrinks
  // meanwhile ends in a failed item and so in none.
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(o, i));
    if (!item) {
      PyErr_Clear();
      return std::nullopt;
    }
    auto v = conv(item.get());
    if (!v) return std::nullopt;
    out.push_back(std::move(*v));
  }
  return out;
}

// A colour argument; it never fails (unconvertible objects are Unsupported).
ColorArg extract_ink_arg(PyObject* o) {
  // A null pointer stands for an omitted argument and means the same as None.
  if (o == nullptr || o == Py_None) return ColorArg::absent();
  if (PyUnicode_Check(o)) {
    Py_ssize_t len = 0;
    // Fails for text that has no UTF-8 form, such as a lone surrogate. The exception is cleared
    // and the colour counts as unsupported.
    const char* utf8 = PyUnicode_AsUTF8AndSize(o, &len);
    if (utf8) return ColorArg::of_text(std::string(utf8, static_cast<std::size_t>(len)));
    PyErr_Clear();
    return ColorArg::unsupported();
  }
  // Integers are tried before floats, since the float conversion would accept them too: 5 stays an
  // integer, while 5.0 has no index form and becomes a float.
  if (auto v = index_i64(o)) return ColorArg::of_int(*v);
  if (auto f = lenient_f64(o)) return ColorArg::of_float(*f);
  if (auto s = sequence_of(o, index_i64)) return ColorArg::of_sequence(std::move(*s));
  return ColorArg::unsupported();
}

// `ok` carries the success. When it is false the returned value is only a default and must not be
// used.
CoordArg coord_flat(PyObject* o, bool& ok) {
  CoordArg a;
  auto flat = sequence_of(o, index_i32);
  ok = flat.has_value();
  if (ok) {
    a.kind = CoordArg::Kind::Flat;
    a.flat = std::move(*flat);
  }
  return a;
}

// The length of each inner sequence is not checked here, so an item of three numbers passes on to
// the parser in `draw`.
CoordArg coord_pairs(PyObject* o, bool& ok) {
  CoordArg a;
  auto pairs = sequence_of(o, [](PyObject* item) { return sequence_of(item, index_i32); });
  ok = pairs.has_value();
  if (ok) {
    a.kind = CoordArg::Kind::Pairs;
    a.pairs = std::move(*pairs);
  }
  return a;
}

// Called once both readings have failed, to choose the kind of error: a list or tuple has bad
// items, and anything else is no sequence.
CoordArg coord_rest(PyObject* o) {
  CoordArg a;
  a.kind = PyList_Check(o) || PyTuple_Check(o) ? CoordArg::Kind::BadItems : CoordArg::Kind::NotSequence;
  return a;
}

// Point lists and lines: flat numbers first, then pairs.
CoordArg extract_coord_arg(PyObject* o) {
  // The order shows on an empty sequence, which fits both readings: [] is Flat here but Pairs in
  // extract_box_arg. Swapping the two attempts would change the kind that the parser sees.
  bool ok = false;
  CoordArg a = coord_flat(o, ok);
  if (ok) return a;
  a = coord_pairs(o, ok);
  if (ok) return a;
  return coord_rest(o);
}

// Boxes: pairs first, then flat numbers, else neither.
CoordArg extract_box_arg(PyObject* o) {
  // Unlike extract_coord_arg, a failure is always BadItems, even for an object that is no sequence
  // at all.
  bool ok = false;
  CoordArg a = coord_pairs(o, ok);
  if (ok) return a;
  a = coord_flat(o, ok);
  if (ok) return a;
  CoordArg bad;
  bad.kind = CoordArg::Kind::BadItems;
  return bad;
}

// A width: None gives `none_value`.
PyResult<std::uint32_t> width_arg(const BoundArgs& args, std::size_t i, std::uint32_t omitted,
                                  std::uint32_t none_value = 1) {
  // Omitted and None are separate cases: `line` has width 0 when the argument is left out but 1
  // when it is None.
  if (!args.given(i)) return omitted;
  if (args.get(i) == Py_None) return none_value;
  return args.convert(i, to_u32);
}

// Truncation toward zero into the 32-bit range, NaN 0.
std::int32_t saturating_coord(double v) { return support::saturate_cast<std::int32_t>(v); }

// Bridges the two error styles: the error of a core result becomes the pending Python exception,
// and a value is moved through.
template <class T>
PyResult<T> core(CoreResult<T> r) {
  if (!r) return raise_error(std::move(r.error()));
  return std::move(*r);
}

// For core calls that return an optional error, where a set value means failure, the reverse of a
// result type.
PyResult<void> core_status(std::optional<CoreError> e) {
  if (e) return raise_error(std::move(*e));
  return {};
}

// A colour given (not None) resolved for the drawing mode; none otherwise.
PyResult<OptionalInk> optional_ink(const draw::ImageDraw& ctx, const BoundArgs& args, std::size_t i) {
  // Built in place to make a success that holds no ink, which callers must tell apart from a
  // failed conversion.
  if (!args.present(i)) return PyResult<OptionalInk>(std::in_place, std::nullopt);
  auto ink = core(draw::resolve_ink(ctx, extract_ink_arg(args.get(i))));
  if (!ink) return error_set();
  return OptionalInk{*ink};
}

// A colour always resolved (None and omitted give the mode's default).
PyResult<Ink> resolved_ink(const draw::ImageDraw& ctx, const BoundArgs& args, std::size_t i) {
  // An omitted argument is passed as null, so the ink is resolved as absent and never skipped as
  // in optional_ink.
  return core(draw::resolve_ink(ctx, extract_ink_arg(args.given(i) ? args.get(i) : nullptr)));
}

PyResult<Box> box_arg(const BoundArgs& args, std::size_t i) { return core(draw::parse_box_coordinates(extract_box_arg(args.get(i)))); }

// Equal edges pass, so a box with x0 == x1 is accepted; only reversed edges raise.
PyResult<void> check_order(const Box& b) {
  if (b.x1 < b.x0) return raise_error(CoreError::ValueError("x1 must be greater than or equal to x0"));
  if (b.y1 < b.y0) return raise_error(CoreError::ValueError("y1 must be greater than or equal to y0"));
  return {};
}

// The default applies only when both colours are missing. A shape with just a fill keeps no
// outline.
void default_inks(const draw::ImageDraw& ctx, OptionalInk& fill, OptionalInk& outline) {
  if (!fill && !outline) outline = draw::default_outline(ctx);
}

// ---------------------------------------------------------------------------
// ImageDraw: construction and the image

PyResult<std::string> image_mode_of(const CoreImage& record) { return core(image::image_mode_name(record)); }

PyResult<CoreImage> image_arg(PyObject* o) {
  if (!PyObject_TypeCheck(o, image_type())) return detail::raise_not_a(o, "Image");
  // The clone is made under a shared borrow, so an image that is being changed raises instead of
  // being read halfway. Afterwards the caller's record no longer depends on the Python object.
  auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(o));
  if (!borrow) return error_set();
  return image_record(o).clone();
}

PyObject* draw_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("ImageDraw.__new__", DRAW_DOC);
    auto bound = params.bind_tuple(args, kwargs);
    if (!bound) return error_set();
    auto record = bound->convert(0, image_arg);
    if (!record) return error_set();
    std::optional<std::string> mode;
    if (bound->present(1)) {
      auto m = bound->convert(1, to_str);
      if (!m) return error_set();
      mode = std::move(*m);
    }
    draw::ImageDraw ctx{std::nullopt, std::nullopt, std::move(*record), {}};
    // A failure is tolerated at this point and leaves `image_mode` empty. If the caller named a
    // mode, the check below asks again and raises the error.
    if (auto base = image::image_mode_name(ctx.image)) ctx.image_mode = std::move(*base);
    // An explicit mode wins; otherwise the image's own mode is the drawing mode.
    ctx.mode = mode ? mode : ctx.image_mode;
    if (ctx.mode) {
      auto current = image_mode_of(ctx.image);
      if (!current) return error_set();
      // The drawing mode may differ from the image's mode in a single case: drawing as "RGBA" on
      // an "RGB" image.
      if (!(*ctx.mode == *current || (*ctx.mode == "RGBA" && *current == "RGB"))) {
        return pyx::raise(PyExc_ValueError, "mode mismatch");
      }
    }
    auto made = pyx::make_instance(type, DrawPayload{std::move(ctx)});
    if (!made) return error_set();
    // Gives up ownership: the new reference passes to the interpreter.
    return made->release();
  });
}

PyObject* draw_get_image(PyObject* self, void*) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    const draw::ImageDraw& ctx = pyx::payload_of<DrawPayload>(self).ctx;
    // A copy taken under the shared borrow, so later drawing on this object does not show in the
    // image returned here.
    CoreImage record = ctx.image.clone();
    // An image that started as "RGB" is returned as "RGB". If its record now has another mode, or
    // its mode cannot be told, the pixels are fetched and converted, so reading the property can
    // do real work and can raise.
    if (ctx.image_mode == "RGB") {
      auto current = image::image_mode_name(record);
      if (!current || *current != "RGB") {
        auto pixels = image::validate_scalar_storage(record);
        if (!pixels) return raise_error(std::move(pixels.error()));
        record = ops::convert::image_from_buffer(raster::DynamicImage((*pixels)->to_rgb8()), std::nullopt);
      }
    }
    auto wrapped = wrap_image(std::move(record));
    if (!wrapped) return error_set();
    return wrapped->release();
  });
}

template <class T>
struct MemberOf;
// Recovers the payload type from a member pointer: &DrawPayload::ctx gives DrawPayload, so
// payload_method needs only the field as its template argument.
template <class Payload, class Field>
struct MemberOf<Field Payload::*> {
  using type = Payload;
};

// The common frame of the drawing and outline methods: bind the arguments,
// borrow the object exclusively, run `body` on the payload's `field` and
// return None.
template <auto field, class F>
PyObject* payload_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                         const ArgSpec& params, F&& body) {
  using Payload = typename MemberOf<decltype(field)>::type;
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    // Comes before `body`, which converts arguments and may thereby run Python code. A nested call
    // on the same object then fails at its own borrow, and the reference passed to `body` stays
    // valid.
    auto borrow = pyx::borrow_exclusive(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    // `body` has set the exception by the time it fails, so nothing is raised here.
    if (auto ok = body(pyx::payload_of<Payload>(self).*field, *bound); !ok) return error_set();
    Py_RETURN_NONE;
  });
}

// Wraps a body of the form PyResult<void>(ImageDraw&, const BoundArgs&) as a fastcall function.
// Each expansion owns a static ArgSpec, built on the first call, and the positions used in the
// body must match the order of names in `doc`.
#define DRAW_METHOD(fn, body, display, doc)                                                  \
  PyObject* fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) { \
    static const ArgSpec params(display, doc);                                                \
    return payload_method<&DrawPayload::ctx>(self, args, nargs, kwnames, params, body);       \
  }

// ---------------------------------------------------------------------------
// Box shapes

constexpr char RECTANGLE_DOC[] = "rectangle($self, xy, fill, outline, width)\n--\n\n";
constexpr char ELLIPSE_DOC[] = "ellipse($self, xy, fill, outline, width)\n--\n\n";
constexpr char ROUNDED_DOC[] = "rounded_rectangle($self, xy, radius=0.0, fill=None, outline=None, width=1)\n--\n\n";
constexpr char CIRCLE_DOC[] = "circle($self, xy, radius, fill=None, outline=None, width=1)\n--\n\n";
constexpr char ARC_DOC[] = "arc($self, xy, start, end, fill=None, width=1)\n--\n\n";
constexpr char CHORD_DOC[] = "chord($self, xy, start, end, fill=None, outline=None, width=1)\n--\n\n";
constexpr char PIESLICE_DOC[] = "pieslice($self, xy, start, end, fill=None, outline=None, width=1)\n--\n\n";
constexpr char BITMAP_DOC[] = "bitmap($self, xy, bitmap, fill)\n--\n\n";

// The conversion order (width, fill, outline, box) fixes which error is raised when several
// arguments are bad. The operation is appended only after all have passed, so a failed call leaves
// the drawing as it was.
PyResult<void> rectangle_body(draw::ImageDraw& ctx, const BoundArgs& a) {
  auto width = width_arg(a, 3, 1);
  if (!width) return error_set();
  auto fill = optional_ink(ctx, a, 1);
  if (!fill) return error_set();
  auto outline = optional_ink(ctx, a, 2);
  if (!outline) return error_set();
  auto box = box_arg(a, 0);
  if (!box) return error_set();
  if (auto ok = check_order(*box); !ok) return error_set();
  default_inks(ctx, *fill, *outline);
  draw::apply_draw_op(ctx, ImageOp(ImageOp::DrawRectangle{*fill, *outline, ctx.blend(), box->x0, box->y0, box->x1,
                                                          box->y1, draw::width_field(*width)}));
  return {};
}
DRAW_METHOD(draw_rectangle, rectangle_body, "ImageDraw.rectangle", RECTANGLE_DOC)

PyResult<void> ellipse_body(draw::ImageDraw& ctx, const BoundArgs& a) {
  auto width = width_arg(a, 3, 1);
  if (!width) return error_set();
  auto fill = optional_ink(ctx, a, 1);
  if (!fill) return error_set();
  auto outline = optional_ink(ctx, a, 2);
  if (!outline) return error_set();
  auto box = box_arg(a, 0);
  if (!box) return error_set();
  // Neither the box order nor the default inks are handled here: draw_ellipse gets the values as
  // parsed, and the error it may return is raised.
  return core_status(draw::draw_ellipse(ctx, box->x0, box->y0, box->x1, box->y1, *fill, *outline, *width));
}
DRAW_METHOD(draw_ellipse_method, ellipse_body, "ImageDraw.ellipse", ELLIPSE_DOC)

PyResult<void> rounded_rectangle_body(draw::ImageDraw& ctx, const BoundArgs& a) {
  double radius = 0.0;
  // Tested with `given`, so an explicit None goes to the float conversion and does not stand for
  // 0.
  if (a.given(1)) {
    auto r = a.convert(1, to_f64);
    if (!r) return error_set();
    radius = *r;
  }
  auto width = width_arg(a, 4, 1);
  if (!width) return error_set();
  auto fill = optional_ink(ctx, a, 2);
  if (!fill) return error_set();
  auto outline = optional_ink(ctx, a, 3);
  if (!outline) return error_set();
  CoordArg coords = extract_box_arg(a.get(0));
  // Two flat numbers are caught before the common box parser so that they raise this particular
  // message.
  if (coords.kind == CoordArg::Kind::Flat && coords.flat.size() == 2) {
    return raise_error(CoreError::ValueError("not enough values to unpack (expected 4, got 2)"));
  }
  auto box = core(draw::parse_box_coordinates(coords));
  if (!box) return error_set();
  if (auto ok = check_order(*box); !ok) return error_set();
  // Widened first: the difference of two 32-bit coordinates may need 33 bits.
  const std::int64_t w = std::int64_t{box->x1} - box->x0;
  const std::int64_t h = std::int64_t{box->y1} - box->y0;
  default_inks(ctx, *fill, *outline);
  // Twice the rounded radius, doubled in wrapping 32-bit arithmetic.
  const std::int32_t rounded = saturating_coord(std::round(radius));
  std::int64_t d = static_cast<std::int32_t>(static_cast<std::uint32_t>(rounded) * 2u);
  // Radius 10 on a box 100 wide and 15 high gives d = 20. That stays below 99, so full_x is false,
  // but it reaches 14, so full_y is true and d becomes 15: the corners meet on the short sides
  // only and a rounded rectangle is drawn.
  const bool full_x = d >= w - 1;
  if (full_x) d = w;
  // Compares the d that the line above may have replaced by w. With radius 60 on a box 100 wide
  // and 200 high, d goes from 120 to 100, stays below 199, and full_y is false.
  const bool full_y = d >= h - 1;
  if (full_y) d = h;
  // The corners use up both sides, so nothing straight is left and the shape is an ellipse.
  if (full_x && full_y) {
    return core_status(draw::draw_ellipse(ctx, box->x0, box->y0, box->x1, box->y1, *fill, *outline, *width));
  }
  // Reached for a radius that rounds to zero, such as 0.4, and for a negative one.
  if (d <= 0) {
    draw::apply_draw_op(ctx, ImageOp(ImageOp::DrawRectangle{*fill, *outline, ctx.blend(), box->x0, box->y0,
                                                            box->x1, box->y1, draw::width_field(*width)}));
    return {};
  }
  // The operation receives the radius as given, not the rounded and limited d, which only chooses
  // the shape.
  draw::apply_draw_op(ctx, ImageOp(ImageOp::DrawRoundedRect{*fill, *outline, ctx.blend(), box->x0, box->y0, box->x1,
                                                            box->y1, draw::width_field(*width), radius}));
  return {};
}
DRAW_METHOD(draw_rounded_rectangle, rounded_rectangle_body, "ImageDraw.rounded_rectangle", ROUNDED_DOC)

// The centre of `circle`, with the failures of indexing and arithmetic on
// the objects that do not serve.
PyResult<std::array<double, 2>> circle_centre(PyObject* o) {
  // A bool is left out although it is an int subclass. It falls through to the sequence reading
  // and gets the 'NoneType' message.
  if (PyLong_Check(o) && !PyBool_Check(o)) return pyx::raise(PyExc_TypeError, "'int' object is not subscriptable");
  // Indexing a dict with 0 would look up a key, hence a KeyError that carries 0.
  if (PyDict_Check(o)) {
    Ref key = Ref::steal(PyLong_FromLong(0));
    if (!key) return error_set();
    PyErr_SetObject(PyExc_KeyError, key.get());
    return error_set();
  }
  if (PyUnicode_Check(o)) {
    return pyx::raise(PyExc_TypeError, "unsupported operand type(s) for -: 'str' and 'int'");
  }
  auto items = sequence_of(o, lenient_f64);
  if (!items) return pyx::raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
  // Items after the second are ignored, but they must still convert to float, since sequence_of
  // refuses the whole sequence otherwise.
  if (items->size() < 2) return pyx::raise(PyExc_IndexError, "tuple index out of range");
  return std::array<double, 2>{(*items)[0], (*items)[1]};
}

PyResult<void> circle_body(draw::ImageDraw& ctx, const BoundArgs& a) {
  // The radius is converted before the centre, so a bad radius is reported first when both are
  // wrong.
  auto radius = a.convert(1, to_f64);
  if (!radius) return error_set();
  auto width = width_arg(a, 4, 1);
  if (!width) return error_set();
  auto fill = optional_ink(ctx, a, 2);
  if (!fill) return error_set();
  auto outline = optional_ink(ctx, a, 3);
  if (!outline) return error_set();
  auto centre = circle_centre(a.get(0));
  if (!centre) return error_set();
  default_inks(ctx, *fill, *outline);
  // Centre and radius are cut toward zero: a centre at 10.9 is drawn at 10.
  draw::apply_draw_op(ctx, ImageOp(ImageOp::DrawCircle{*fill, *outline, ctx.blend(), saturating_coord((*centre)[0]),
                                                       saturating_coord((*centre)[1]), saturating_coord(*radius),
                                                       draw::width_field(*width)}));
  return {};
}
DRAW_METHOD(draw_circle, circle_body, "ImageDraw.circle", CIRCLE_DOC)

PyResult<void> arc_body(draw::ImageDraw& ctx, const BoundArgs& a) {
  auto start = a.convert(1, to_f64);
  if (!start) return error_set();
  auto end = a.convert(2, to_f64);
  if (!end) return error_set();
  auto width = width_arg(a, 4, 1);
  if (!width) return error_set();
  // An arc has a single ink and it is always resolved, so an arc without a fill is drawn in the
  // default colour.
  auto ink = resolved_ink(ctx, a, 3);
  if (!ink) return error_set();
  auto box = box_arg(a, 0);
  if (!box) return error_set();
  draw::apply_draw_op(ctx, ImageOp(ImageOp::DrawArc{*ink, ctx.blend(), box->x0, box->y0, box->x1, box->y1,
                                                    draw::width_field(*width), *start, *end}));
  return {};
}
DRAW_METHOD(draw_arc, arc_body, "ImageDraw.arc", ARC_DOC)

// chord and pieslice: start, end, width, fill, outline, box.
struct AngleShape {
  // angle_shape fills this aggregate by position, so the field order must match its return
  // statement.
  double start, end;
  std::uint32_t width;
  OptionalInk fill, outline;
  Box box;
};
PyResult<AngleShape> angle_shape(const draw::ImageDraw& ctx, const BoundArgs& a) {
  // `chord` and `pieslice` list their parameters in the same order, which lets both use these
  // fixed positions: the box at 0, the angles at 1 and 2, the inks at 3 and 4, the width at 5.
  auto start = a.convert(1, to_f64);
  if (!start) return error_set();
  auto end = a.convert(2, to_f64);
  if (!end) return error_set();
  auto width = width_arg(a, 5, 1);
  if (!width) return error_set();
  auto fill = optional_ink(ctx, a, 3);
  if (!fill) return error_set();
  auto outline = optional_ink(ctx, a, 4);
  if (!outline) return error_set();
  auto box = box_arg(a, 0);
  if (!box) return error_set();
  return AngleShape{*start, *end, *width, *fill, *outline, *box};
}

PyResult<void> chord_body(draw::ImageDraw& ctx, const BoundArgs& a) {
  auto s = angle_shape(ctx, a);
  if (!s) return error_set();
  // The default outline is chosen here for a chord, whereas pieslice_body passes its inks on as
  // they were given.
  default_inks(ctx, s->fill, s->outline);
  draw::apply_draw_op(ctx, ImageOp(ImageOp::DrawChord{s->fill, s->outline, ctx.blend(), s->box.x0, s->box.y0,
                                                      s->box.x1, s->box.y1, draw::width_field(s->width), s->start, s->end}));
  return {};
}
DRAW_METHOD(draw_chord, chord_body, "ImageDraw.chord", CHORD_DOC)

PyResult<void> pieslice_body(draw::ImageDraw& ctx, const BoundArgs& a) {
  auto s = angle_shape(ctx, a);
  if (!s) return error_set();
  draw::draw_pieslice(ctx, s->box.x0, s->box.y0, s->box.x1, s->box.y1, s->start, s->end, s->fill, s->outline,
                      s->width);
  return {};
}
DRAW_METHOD(draw_pieslice_method, pieslice_body, "ImageDraw.pieslice", PIESLICE_DOC)

PyResult<std::array<std::int32_t, 2>> bitmap_position(PyObject* o) {
  // Fractions are cut toward zero, so (3.9, -3.9) places the bitmap at (3, -3).
  auto xy = to_tuple(o, to_f64, to_f64);
  if (!xy) return error_set();
  return std::array<std::int32_t, 2>{saturating_coord(std::get<0>(*xy)), saturating_coord(std::get<1>(*xy))};
}

PyResult<void> bitmap_body(draw::ImageDraw& ctx, const BoundArgs& a) {
  auto xy = a.convert(0, bitmap_position);
  if (!xy) return error_set();
  auto mask = a.convert(1, image_arg);
  if (!mask) return error_set();
  // Stays empty for an omitted or None fill; draw_bitmap receives that state as it is.
  OptionalInk ink;
  if (a.present(2)) {
    PyObject* fill = a.get(2);
    // The length of a sequence colour is checked against the drawing mode before it is resolved,
    // to raise these messages. In mode "L" the fill (1, 2, 3) is a TypeError, while in "LA" one or
    // two items pass. "P" is exempt.
    if (auto seq = sequence_of(fill, index_i64); seq && !PyUnicode_Check(fill)) {
      const std::string m = ctx.draw_mode();
      if (m.size() == 1 && m != "P" && seq->size() != 1) {
        return pyx::raise(PyExc_TypeError,
                          m == "F" ? "must be real number, not tuple" : "color must be int or single-element tuple");
      }
      if (m.size() == 2 && seq->size() != 1 && seq->size() != 2) {
        return pyx::raise(PyExc_TypeError, "color must be int, or tuple of one or two elements");
      }
    }
    auto resolved = core(draw::resolve_ink(ctx, extract_ink_arg(fill)));
    if (!resolved) return error_set();
    ink = *resolved;
  }
  return core_status(draw::draw_bitmap(ctx, (*xy)[0], (*xy)[1], *mask, ink));
}
DRAW_METHOD(draw_bitmap_method, bitmap_body, "ImageDraw.bitmap", BITMAP_DOC)

// ---------------------------------------------------------------------------
// Points, lines and polygons

constexpr char POINT_DOC[] = "point($self, xy, fill)\n--\n\n";
constexpr char LINE_DOC[] = "line($self, xy, fill=None, width=0, joint=None)\n--\n\n";
constexpr char POLYGON_DOC[] = "polygon($self, xy, fill, outline, width)\n--\n\n";
constexpr char REGULAR_POLYGON_DOC[] =
    "regular_polygon($self, bounding_circle, n_sides, rotation, fill, outline, width)\n--\n\n";
constexpr char SHAPE_DOC[] = "shape($self, shape, fill, outline)\n--\n\n";

PyResult<void> point_body(draw::ImageDraw& ctx, const BoundArgs& a) {
  // The ink is resolved first, so a bad colour is reported ahead of bad coordinates.
  auto ink = resolved_ink(ctx, a, 1);
  if (!ink) return error_set();
  auto points = core(draw::parse_point_list(extract_coord_arg(a.get(0))));
  if (!points) return error_set();
  // The points are shared as const, so copies of the operation can refer to one list that no
  // holder changes.
  draw::apply_draw_op(ctx, ImageOp(ImageOp::DrawPoint{ctx.blend(), *ink,
                                                      std::make_shared<const PointList>(std::move(*points))}));
  return {};
}
DRAW_METHOD(draw_point, point_body, "ImageDraw.point", POINT_DOC)

constexpr double RAD_TO_DEG = 57.29577951308232;
constexpr double DEG_TO_RAD = 0.017453292519943295;

// The arguments of atan2 are swapped, which measures from the vertical axis: (0, 1) gives 0 and
// (1, 0) gives 90. curve_joints passes the y difference negated, so on the image 0 is up, 90 right
// and 180 down.
double heading(double dx, double dy) {
  double a = std::fmod(std::atan2(dx, dy) * RAD_TO_DEG, 360.0);
  // Brings a leftward direction into the range from 0 to 360: -90 becomes 270.
  if (a < 0) a += 360.0;
  return a;
}

// The rounded joints of a wide polyline.
void curve_joints(draw::ImageDraw& ctx, const PointList& p, Ink ink, std::uint32_t width) {
  // Only inner points get a joint, not the two ends. Writing i + 1 < size also keeps an empty list
  // from underflowing the unsigned size.
  for (std::size_t i = 1; i + 1 < p.size(); ++i) {
    // Taken as doubles so that differences between far-apart coordinates do not overflow.
    const double x0 = p[i - 1].x, y0 = p[i - 1].y, x1 = p[i].x, y1 = p[i].y, x2 = p[i + 1].x, y2 = p[i + 1].y;
    const double a1 = heading(x1 - x0, y0 - y1);
    const double a2 = heading(x2 - x1, y1 - y2);
    // The line continues straight on, so there is no gap to fill.
    if (a1 == a2) continue;
    // Finds the side of the turn that lies open. Right then down (a1 = 90, a2 = 180) is not
    // flipped and gives a wedge from -90 to 0, the upper right quarter. Right then up (a1 = 90, a2
    // = 0) is flipped and gives 0 to 90, the lower right quarter.
    const bool flipped = (a2 > a1 && a2 - 180 > a1) || (a1 > a2 && a2 + 180 > a1);
    const double e = width * 0.5;
    const double start = flipped ? (a2 + 90) - 90 : (a1 - 90) - 90;
    const double end = flipped ? (a1 + 90) - 90 : (a2 - 90) - 90;
    // The wedge lies one pixel inside the line's width on each side: width 10 at x = 50 spans 46
    // to 54.
    draw::draw_pieslice(ctx, saturating_coord(x1 - e + 1), saturating_coord(y1 - e + 1), saturating_coord(e + x1 - 1),
                        saturating_coord(e + y1 - 1), start, end, ink, std::nullopt, 1);
    // For wider lines, two thin strokes run from one end of the wedge's arc through the joint to
    // the other end, covering the seams between the wedge and the segments.
    if (width > 8) {
      const double r = e - 1;
      // The same two directions as the wedge's start and end, in radians; when flipped they are
      // swapped, which only reverses the order of the stroke.
      const double ang_a = (flipped ? (a1 + 90) - 90 : (a1 - 90) - 90) * DEG_TO_RAD;
      const double ang_b = (flipped ? (a2 + 90) - 90 : (a2 - 90) - 90) * DEG_TO_RAD;
      const PointList filler = {
          {saturating_coord(x1 + std::trunc(std::cos(ang_a) * r)), saturating_coord(y1 + std::trunc(std::sin(ang_a) * r))},
          {p[i].x, p[i].y},
          {saturating_coord(x1 + std::trunc(std::cos(ang_b) * r)), saturating_coord(y1 + std::trunc(std::sin(ang_b) * r))}};
      draw::draw_line_segments(ctx, filler, ink, 3);
    }
  }
}

PyResult<void> line_body(draw::ImageDraw& ctx, const BoundArgs& a) {
  // Omitted means 0 here, unlike the other shapes, which start from 1.
  auto width = width_arg(a, 2, 0);
  if (!width) return error_set();
  std::optional<std::string> joint;
  if (a.present(3)) {
    auto j = a.convert(3, to_str);
    if (!j) return error_set();
    joint = std::move(*j);
  }
  auto ink = resolved_ink(ctx, a, 1);
  if (!ink) return error_set();
  auto points = core(draw::parse_line_coordinates(extract_coord_arg(a.get(0)), true));
  if (!points) return error_set();
  // Fewer than two points draw nothing and raise nothing, but by now the colour and the
  // coordinates have been checked.
  if (points->size() < 2) return {};
  draw::draw_line_segments(ctx, *points, *ink, *width);
  // The joints go on after the segments. Another joint text, or a width below 5, is accepted and
  // adds nothing.
  if (joint == "curve" && *width >= 5) curve_joints(ctx, *points, *ink, *width);
  return {};
}
DRAW_METHOD(draw_line, line_body, "ImageDraw.line", LINE_DOC)

PyResult<void> polygon_body(draw::ImageDraw& ctx, const BoundArgs& a) {
  auto width = width_arg(a, 3, 1);
  if (!width) return error_set();
  auto fill = optional_ink(ctx, a, 1);
  if (!fill) return error_set();
  auto outline = optional_ink(ctx, a, 2);
  if (!outline) return error_set();
  auto points = core(draw::parse_line_coordinates(extract_coord_arg(a.get(0)), false));
  if (!points) return error_set();
  // No default ink is chosen here: a call without colours passes two empty inks on.
  draw::draw_polygon(ctx, *points, *fill, *outline, *width);
  return {};
}
DRAW_METHOD(draw_polygon_method, polygon_body, "ImageDraw.polygon", POLYGON_DOC)

// (cx, cy, r) or ((cx, cy), r), tuples only.
std::optional<std::array<double, 3>> read_bounding_circle(PyObject* o) {
  // A list is refused even if its items would fit. PyTuple_GetItem returns borrowed references, so
  // nothing is released below.
  if (!PyTuple_Check(o)) return std::nullopt;
  const Py_ssize_t n = PyTuple_Size(o);
  if (n == 3) {
    auto cx = lenient_f64(PyTuple_GetItem(o, 0));
    auto cy = lenient_f64(PyTuple_GetItem(o, 1));
    auto r = lenient_f64(PyTuple_GetItem(o, 2));
    if (cx && cy && r) return std::array<double, 3>{*cx, *cy, *r};
    return std::nullopt;
  }
  if (n == 2) {
    PyObject* centre = PyTuple_GetItem(o, 0);
    // The inner centre must be a tuple of exactly two items as well.
    if (!PyTuple_Check(centre) || PyTuple_Size(centre) != 2) return std::nullopt;
    auto cx = lenient_f64(PyTuple_GetItem(centre, 0));
    auto cy = lenient_f64(PyTuple_GetItem(centre, 1));
    auto r = lenient_f64(PyTuple_GetItem(o, 1));
    if (cx && cy && r) return std::array<double, 3>{*cx, *cy, *r};
  }
  return std::nullopt;
}

PyResult<void> regular_polygon_body(draw::ImageDraw& ctx, const BoundArgs& a) {
  double rotation = 0.0;
  if (a.present(2)) {
    auto r = a.convert(2, to_f64);
    if (!r) return error_set();
    rotation = *r;
  }
  auto width = width_arg(a, 5, 1);
  if (!width) return error_set();
  const auto circle = read_bounding_circle(a.get(0));
  std::optional<std::int64_t> n_sides;
  // A value that is no integer leaves this empty without raising. It and a bad circle are reported
  // after the colours have been converted, the side count first.
  n_sides = index_i64(a.get(1));
  auto fill = optional_ink(ctx, a, 3);
  if (!fill) return error_set();
  auto outline = optional_ink(ctx, a, 4);
  if (!outline) return error_set();
  if (!n_sides || *n_sides < 3) return raise_error(CoreError::ValueError("n_sides should be an int > 2"));
  if (!circle) {
    return raise_error(CoreError::ValueError(
        "bounding_circle should contain 2D coordinates and a radius (e.g. (x, y, r) or ((x, y), r) )"));
  }
  const auto [cx, cy, r] = *circle;
  // A square without rotation has step 90 and start 225, so its corners lie at 225, 315, 45 and
  // 135 degrees. Half a step is taken off 270 so that a flat side lies at the bottom.
  const double step = 360.0 / static_cast<double>(*n_sides);
  const double start = rotation + (step * -0.5 + 270.0);
  PointList vertices;
  // Limits the memory claimed in advance when the side count is huge; the vector still grows to
  // the full count in the loop.
  vertices.reserve(static_cast<std::size_t>(std::min<std::int64_t>(*n_sides, 1 << 20)));
  for (std::int64_t i = 0; i < *n_sides; ++i) {
    double ang = static_cast<double>(i) * step + start;
    // One turn at most is taken off. A large rotation can leave a bigger angle, but sine and
    // cosine repeat, so the vertex is the same.
    if (ang > 360.0) ang -= 360.0;
    const double theta = (360.0 - ang) * DEG_TO_RAD;
    // Rounding to hundredths comes before the cut to an integer, so 42.9999999 becomes 43 and not
    // 42. For the square with radius 10 around (50, 50) the first vertex is (42.93, 57.07), stored
    // as (42, 57).
    const double x = std::round((std::cos(theta) * r + cx) * 100.0) / 100.0;
    const double y = std::round((std::sin(theta) * r + cy) * 100.0) / 100.0;
    vertices.push_back({saturating_coord(x), saturating_coord(y)});
  }
  draw::draw_polygon(ctx, vertices, *fill, *outline, *width);
  return {};
}
DRAW_METHOD(draw_regular_polygon, regular_polygon_body, "ImageDraw.regular_polygon", REGULAR_POLYGON_DOC)

// `Outline.close`: more than two points and the last differs from the first.
void close_outline(std::vector<compute::PointI32>& points) {
  // Repeating the call adds nothing, because after the first time the two ends are equal.
  if (points.size() > 2 && !(points.front() == points.back())) points.push_back(points.front());
}

PyResult<void> shape_body(draw::ImageDraw& ctx, const BoundArgs& a) {
  PyObject* shape = a.get(0);
  std::optional<PointList> points;
  CoordArg coords;
  // An Outline that can be borrowed is closed in place, so the caller's object may gain its first
  // point again at the end. One that is already borrowed does not raise here but is read like any
  // other object, through the coordinate conversion.
  if (PyObject_TypeCheck(shape, outline_type()) && pyx::borrow_flag_of(shape).try_exclusive()) {
    auto& path = pyx::payload_of<OutlinePayload>(shape).points;
    close_outline(path);
    // Copied so that the borrow can be given back before the colours are converted, since that can
    // run Python code.
    points = path;
    pyx::borrow_flag_of(shape).release_exclusive();
  } else {
    coords = extract_coord_arg(shape);
  }
  auto fill = optional_ink(ctx, a, 1);
  if (!fill) return error_set();
  auto outline = optional_ink(ctx, a, 2);
  if (!outline) return error_set();
  if (!points) {
    // Parsed only now, so a bad colour is reported before bad coordinates.
    auto parsed = core(draw::parse_point_list(coords));
    if (!parsed) return error_set();
    points = std::move(*parsed);
  }
  // One ink is used for the whole shape: the outline colour if given, else the fill, else the
  // mode's default. It goes to draw_polygon as the fill, with no outline.
  OptionalInk ink = *outline ? *outline : *fill ? *fill : draw::default_ink_for_mode(ctx);
  if (!ink) return {};
  draw::draw_polygon(ctx, *points, ink, std::nullopt, 1);
  return {};
}
DRAW_METHOD(draw_shape, shape_body, "ImageDraw.shape", SHAPE_DOC)

// ---------------------------------------------------------------------------
// Text

constexpr char TEXT_DOC[] =
    "text($self, xy, text, fill=None, font=None, direction=None, features=None, language=None, stroke_width=0.0, "
    "anchor=None, embedded_color=False)\n--\n\n";
constexpr char MULTILINE_TEXT_DOC[] =
    "multiline_text($self, xy, text, fill=None, font=None, spacing=None, direction=None, features=None, "
    "language=None, stroke_width=0.0, anchor=None, embedded_color=False, font_size=None)\n--\n\n";
constexpr char TEXTBBOX_DOC[] =
    "textbbox($self, xy, text, font=None, direction=None, features=None, language=None, stroke_width=0.0, "
    "anchor=None, embedded_color=False, font_size=None)\n--\n\n"
    "Compute text bounding box. Loads default TrueType font if font is None.\nReturns (left, top, right, bottom).";
constexpr char MULTILINE_TEXTBBOX_DOC[] =
    "multiline_textbbox($self, xy, text, font=None, spacing=4, align=\"left\", direction=None, features=None, "
    "language=None, stroke_width=0.0, anchor=None, embedded_color=False, font_size=None)\n--\n\n"
    "Compute bounding box for multiline text.";
constexpr char TEXTLENGTH_DOC[] =
    "textlength($self, text, font=None, direction=None, features=None, language=None, embedded_color=False, "
    "font_size=None)\n--\n\n"
    "Compute text length in pixels. Loads default TrueType font if font is None.";

namespace tt = font::ttfont;

// Argument positions of one text method (npos: the method has none).
struct TextArgs {
  // The largest size_t value, which no real position reaches, so an unset field reads as "this
  // method has no such argument".
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::size_t font = npos, direction = npos, features = npos, language = npos, stroke_width = npos, anchor = npos,
              embedded_color = npos, font_size = npos;
  // Copied into the options by convert_text_options; of the text methods only textlength turns it
  // off.
  bool strict_anchor = true;
};

// Py_BuildValue and similar calls return null with the exception set, and this turns that null
// into a failed result.
PyResult<PyObject*> checked_object(PyObject* o) {
  if (!o) return error_set();
  return o;
}

PyResult<PyObject*> font_arg(PyObject* o) {
  if (!is_image_font(o)) return detail::raise_not_a(o, "ImageFont");
  // No reference is added: the pointer stays valid because the arguments outlive the call.
  return o;
}

// The options and the font choice of a text method after its own arguments.
struct TextCall {
  // Filled in stages by convert_text_options, choose_font and open_call_font, in that order. After
  // the last stage `font` may point into `temporary`, so the object must stay where it is until
  // the drawing or measuring is done.
  tt::TextOptions options;
  PyObject* font_object = nullptr;
  std::optional<float> font_size;
  // Keeps a font passed by the caller borrowed for as long as `font` may refer to its record.
  std::optional<pyx::Borrow> font_borrow;
  std::optional<tt::TrueTypeFont> temporary;
  const tt::TrueTypeFont* font = nullptr;
};

PyResult<void> convert_text_options(const BoundArgs& a, const TextArgs& p, TextCall& call) {
  constexpr std::size_t npos = TextArgs::npos;
  // The conversions run in a fixed order (font, direction, language, stroke width, anchor,
  // embedded colour, font size), which decides the error raised when several are bad. Features are
  // left to choose_font.
  if (p.font != npos && a.present(p.font)) {
    auto f = a.convert(p.font, font_arg);
    if (!f) return error_set();
    call.font_object = *f;
  }
  const auto str_at = [&](std::size_t i, std::optional<std::string>& out) -> PyResult<void> {
    // Both a missing position and a None leave the option unset.
    if (i == npos || !a.present(i)) return {};
    auto s = a.convert(i, to_str);
    if (!s) return error_set();
    out = std::move(*s);
    return {};
  };
  if (auto ok = str_at(p.direction, call.options.direction); !ok) return error_set();
  if (auto ok = str_at(p.language, call.options.language); !ok) return error_set();
  // Tested with `given`, so an explicit None reaches the number conversion, whereas None for the
  // font size below counts as omitted.
  if (p.stroke_width != npos && a.given(p.stroke_width)) {
    auto v = a.convert(p.stroke_width, to_f32);
    if (!v) return error_set();
    call.options.stroke_width = *v;
  }
  if (auto ok = str_at(p.anchor, call.options.anchor); !ok) return error_set();
  if (p.embedded_color != npos && a.given(p.embedded_color)) {
    auto v = a.convert(p.embedded_color, to_bool);
    if (!v) return error_set();
    call.options.embedded_color = *v;
  }
  if (p.font_size != npos && a.present(p.font_size)) {
    auto v = a.convert(p.font_size, to_f32);
    if (!v) return error_set();
    call.font_size = *v;
  }
  call.options.strict_anchor_length = p.strict_anchor;
  return {};
}

// Features, the font's thread and borrow, then the font of the call.
PyResult<void> choose_font(const BoundArgs& a, const TextArgs& p, TextCall& call) {
  // Reading the features yields no status, so it cannot end the call by itself.
  if (p.features != TextArgs::npos && a.present(p.features)) read_features(a.get(p.features), call.options);
  if (call.font_object) {
    // The thread check comes first, so a font that fails it is neither borrowed nor read.
    if (auto ok = check_image_font_thread(call.font_object); !ok) return error_set();
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(call.font_object));
    if (!borrow) return error_set();
    // Moved into `call` because the borrow must last beyond this function, until the text has been
    // drawn or measured.
    call.font_borrow.emplace(std::move(*borrow));
  }
  return {};
}

// Called last, after every argument including the text has been read, so a font is opened only for
// a call that will use it. `sized` tells whether the method takes a font size.
PyResult<void> open_call_font(TextCall& call, bool sized) {
  if (call.font_object) {
    const tt::TrueTypeFont& given = image_font_record(call.font_object);
    // A size beside a given font makes a temporary variant at that size. The caller's font is
    // passed as const and keeps its own size.
    if (sized && call.font_size) {
      tt::FontVariantOverrides o;
      o.size = *call.font_size;
      auto v = tt::font_variant(given, std::move(o));
      if (!v) return raise_error(std::move(v.error()));
      call.temporary.emplace(std::move(*v));
      call.font = &*call.temporary;
    } else {
      call.font = &given;
    }
    return {};
  }
  // Without a font the default one is opened for this call alone, at the requested size or at 10.
  auto opened = open_default_font(sized && call.font_size ? *call.font_size : 10.0f);
  if (!opened) return raise_error(std::move(opened.error()));
  call.temporary.emplace(std::move(*opened));
  call.font = &*call.temporary;
  return {};
}

PyResult<std::array<double, 2>> float_pair(PyObject* o) {
  auto t = to_tuple(o, to_f64, to_f64);
  if (!t) return error_set();
  return std::array<double, 2>{std::get<0>(*t), std::get<1>(*t)};
}

PyResult<std::array<std::int32_t, 2>> int_pair(PyObject* o) {
  auto t = to_tuple(o, to_i32, to_i32);
  if (!t) return error_set();
  return std::array<std::int32_t, 2>{std::get<0>(*t), std::get<1>(*t)};
}

// The frame of the text methods: bind, borrow the context exclusively, run.
template <class F>
PyObject* text_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      const ArgSpec& params, F&& body) {
  // Unlike payload_method, the body returns the Python result itself, because the measuring
  // methods produce a value.
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto borrow = pyx::borrow_exclusive(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    return body(pyx::payload_of<DrawPayload>(self).ctx, *bound);
  });
}

PyObject* draw_text_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ImageDraw.text", TEXT_DOC);
  return text_method(self, args, nargs, kwnames, params, [](draw::ImageDraw& ctx, BoundArgs& a) -> PyResult<PyObject*> {
    auto xy = a.convert(0, float_pair);
    if (!xy) return error_set();
    TextArgs p;
    // Positions follow TEXT_DOC, counted from `xy` as 0. A change to the signature must be
    // repeated here, as no check ties the two together.
    p.font = 3, p.direction = 4, p.features = 5, p.language = 6, p.stroke_width = 7, p.anchor = 8, p.embedded_color = 9;
    TextCall call;
    // The fill is read now but resolved after the options, so a bad option is reported before a
    // colour that does not suit the mode.
    ColorArg fill = extract_ink_arg(a.given(2) ? a.get(2) : nullptr);
    if (auto ok = convert_text_options(a, p, call); !ok) return error_set();
    auto ink = core(draw::resolve_text_ink(ctx, fill));
    if (!ink) return error_set();
    if (auto ok = choose_font(a, p, call); !ok) return error_set();
    auto text = read_text_argument(a.get(1));
    if (!text) return error_set();
    // `text` has no font size argument, so a given font is used as it is and the default one opens
    // at 10.
    if (auto ok = open_call_font(call, false); !ok) return error_set();
    auto drawn = draw::draw_text(ctx, saturating_coord((*xy)[0]), saturating_coord((*xy)[1]), text->utf8(), *call.font,
                                 *ink, call.options);
    if (!drawn) return raise_error(std::move(drawn.error()));
    Py_RETURN_NONE;
  });
}

PyObject* draw_multiline_text_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ImageDraw.multiline_text", MULTILINE_TEXT_DOC);
  return text_method(self, args, nargs, kwnames, params, [](draw::ImageDraw& ctx, BoundArgs& a) -> PyResult<PyObject*> {
    auto xy = a.convert(0, float_pair);
    if (!xy) return error_set();
    ColorArg fill = extract_ink_arg(a.given(2) ? a.get(2) : nullptr);
    TextArgs p;
    // `spacing` sits at position 4, which moves direction and the rest one place further than in
    // `text`.
    p.font = 3, p.direction = 5, p.features = 6, p.language = 7, p.stroke_width = 8, p.anchor = 9, p.embedded_color = 10;
    p.font_size = 11;
    TextCall call;
    // Converted here and not in convert_text_options so that a bad font is reported before a bad
    // spacing.
    if (p.font != TextArgs::npos && a.present(p.font)) {
      auto f = a.convert(p.font, font_arg);
      if (!f) return error_set();
      call.font_object = *f;
    }
    double spacing = 4.0;
    if (a.present(4)) {
      auto v = a.convert(4, to_i32);
      if (!v) return error_set();
      spacing = *v;
    }
    TextArgs rest = p;
    // Masks the font, which has been converted above; choose_font gets the full `p` and finds the
    // font in `call`.
    rest.font = TextArgs::npos;
    if (auto ok = convert_text_options(a, rest, call); !ok) return error_set();
    auto ink = core(draw::resolve_text_ink(ctx, fill));
    if (!ink) return error_set();
    if (auto ok = choose_font(a, p, call); !ok) return error_set();
    auto text = read_text_argument(a.get(1));
    if (!text) return error_set();
    if (auto ok = open_call_font(call, true); !ok) return error_set();
    // A returned value is an error here, so the test reads the other way round from the result
    // types nearby.
    if (auto e = draw::draw_multiline_text(ctx, (*xy)[0], (*xy)[1], text->utf8(), *call.font, *ink, spacing,
                                           call.options)) {
      return raise_error(std::move(*e));
    }
    Py_RETURN_NONE;
  });
}

PyObject* draw_textbbox(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ImageDraw.textbbox", TEXTBBOX_DOC);
  return text_method(self, args, nargs, kwnames, params, [](draw::ImageDraw& ctx, BoundArgs& a) -> PyResult<PyObject*> {
    // The measuring methods take whole-number positions, unlike the drawing ones, which accept
    // floats and cut them.
    auto xy = a.convert(0, int_pair);
    if (!xy) return error_set();
    TextArgs p;
    p.font = 2, p.direction = 3, p.features = 4, p.language = 5, p.stroke_width = 6, p.anchor = 7, p.embedded_color = 8;
    p.font_size = 9;
    TextCall call;
    if (auto ok = convert_text_options(a, p, call); !ok) return error_set();
    // Refuses embedded colours that do not suit the drawing mode before any font is borrowed or
    // opened.
    if (auto ok = core_status(draw::check_embedded_color_mode(ctx, call.options.embedded_color)); !ok) return error_set();
    if (auto ok = choose_font(a, p, call); !ok) return error_set();
    auto text = read_text_argument(a.get(1));
    if (!text) return error_set();
    if (auto ok = open_call_font(call, true); !ok) return error_set();
    // A bytes argument keeps its own measuring route; the drawing methods pass utf8() in both
    // cases.
    auto b = text->is_bytes ? call.font->getbbox_bytes(text->text, call.options)
                            : call.font->getbbox(text->text, call.options);
    if (!b) return raise_error(std::move(b.error()));
    // Cuts the edge toward zero and then shifts it: 12.7 at x = 10 gives 22 and -2.5 gives 8. The
    // sum is formed unsigned, so it wraps at the 32-bit limit where a signed addition would be
    // undefined.
    const auto wrap = [](float v, std::int32_t d) {
      return static_cast<std::int32_t>(static_cast<std::uint32_t>(saturating_coord(v)) + static_cast<std::uint32_t>(d));
    };
    const std::int32_t x = (*xy)[0], y = (*xy)[1];
    return checked_object(Py_BuildValue("(iiii)", wrap(b->x0, x), wrap(b->y0, y), wrap(b->x1, x), wrap(b->y1, y)));
  });
}

PyObject* draw_multiline_textbbox(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ImageDraw.multiline_textbbox", MULTILINE_TEXTBBOX_DOC);
  return text_method(self, args, nargs, kwnames, params, [](draw::ImageDraw& ctx, BoundArgs& a) -> PyResult<PyObject*> {
    auto xy = a.convert(0, int_pair);
    if (!xy) return error_set();
    TextArgs p;
    p.font = 2, p.direction = 5, p.features = 6, p.language = 7, p.stroke_width = 8, p.anchor = 9, p.embedded_color = 10;
    p.font_size = 11;
    TextCall call;
    // The font, spacing and alignment are converted here, in signature order, before the shared
    // options, as in multiline_text.
    if (a.present(2)) {
      auto f = a.convert(2, font_arg);
      if (!f) return error_set();
      call.font_object = *f;
    }
    std::int32_t spacing = 4;
    // An explicit None goes to the integer conversion here, while multiline_text reads None as its
    // default of 4.
    if (a.given(3)) {
      auto v = a.convert(3, to_i32);
      if (!v) return error_set();
      spacing = *v;
    }
    std::string align = "left";
    if (a.given(4)) {
      auto v = a.convert(4, to_str);
      if (!v) return error_set();
      align = std::move(*v);
    }
    TextArgs rest = p;
    rest.font = TextArgs::npos;
    if (auto ok = convert_text_options(a, rest, call); !ok) return error_set();
    if (auto ok = core_status(draw::check_embedded_color_mode(ctx, call.options.embedded_color)); !ok) return error_set();
    if (auto ok = choose_font(a, p, call); !ok) return error_set();
    auto text = read_text_argument(a.get(1));
    if (!text) return error_set();
    if (auto ok = open_call_font(call, true); !ok) return error_set();
    // The position is passed in, so the box that comes back is returned without a further shift.
    auto b = font::multiline_textbbox(*call.font, (*xy)[0], (*xy)[1], text->utf8(), spacing, align, call.options);
    if (!b) return raise_error(std::move(b.error()));
    return checked_object(Py_BuildValue("(iiii)", b->x0, b->y0, b->x1, b->y1));
  });
}

PyObject* draw_textlength(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ImageDraw.textlength", TEXTLENGTH_DOC);
  return text_method(self, args, nargs, kwnames, params, [](draw::ImageDraw& ctx, BoundArgs& a) -> PyResult<PyObject*> {
    TextArgs p;
    p.font = 1, p.direction = 2, p.features = 3, p.language = 4, p.embedded_color = 5, p.font_size = 6;
    // The method has no anchor argument, and it turns off the strict anchor length in the options.
    p.strict_anchor = false;
    TextCall call;
    if (auto ok = convert_text_options(a, p, call); !ok) return error_set();
    if (auto ok = core_status(draw::check_embedded_color_mode(ctx, call.options.embedded_color)); !ok) return error_set();
    if (auto ok = choose_font(a, p, call); !ok) return error_set();
    auto text = read_text_argument(a.get(0));
    if (!text) return error_set();
    if (auto ok = open_call_font(call, true); !ok) return error_set();
    auto n = text->is_bytes ? call.font->getlength_bytes(text->text, call.options)
                            : call.font->getlength(text->text, call.options);
    if (!n) return raise_error(std::move(n.error()));
    // The length stays a float, fractions included, in contrast to the integer boxes.
    return checked_object(PyFloat_FromDouble(double(*n)));
  });
}

#undef DRAW_METHOD

// CPython reads method tables up to the null entry, so new methods go before it. The type keeps
// pointers into the table, hence its static storage.
PyMethodDef DRAW_METHODS[] = {
    {"rectangle", fastcall(&draw_rectangle), METH_FASTCALL | METH_KEYWORDS, RECTANGLE_DOC},
    {"rounded_rectangle", fastcall(&draw_rounded_rectangle), METH_FASTCALL | METH_KEYWORDS, ROUNDED_DOC},
    {"ellipse", fastcall(&draw_ellipse_method), METH_FASTCALL | METH_KEYWORDS, ELLIPSE_DOC},
    {"circle", fastcall(&draw_circle), METH_FASTCALL | METH_KEYWORDS, CIRCLE_DOC},
    {"arc", fastcall(&draw_arc), METH_FASTCALL | METH_KEYWORDS, ARC_DOC},
    {"chord", fastcall(&draw_chord), METH_FASTCALL | METH_KEYWORDS, CHORD_DOC},
    {"pieslice", fastcall(&draw_pieslice_method), METH_FASTCALL | METH_KEYWORDS, PIESLICE_DOC},
    {"bitmap", fastcall(&draw_bitmap_method), METH_FASTCALL | METH_KEYWORDS, BITMAP_DOC},
    {"point", fastcall(&draw_point), METH_FASTCALL | METH_KEYWORDS, POINT_DOC},
    {"line", fastcall(&draw_line), METH_FASTCALL | METH_KEYWORDS, LINE_DOC},
    {"polygon", fastcall(&draw_polygon_method), METH_FASTCALL | METH_KEYWORDS, POLYGON_DOC},
    {"regular_polygon", fastcall(&draw_regular_polygon), METH_FASTCALL | METH_KEYWORDS, REGULAR_POLYGON_DOC},
    {"shape", fastcall(&draw_shape), METH_FASTCALL | METH_KEYWORDS, SHAPE_DOC},
    {"text", fastcall(&draw_text_method), METH_FASTCALL | METH_KEYWORDS, TEXT_DOC},
    {"multiline_text", fastcall(&draw_multiline_text_method), METH_FASTCALL | METH_KEYWORDS, MULTILINE_TEXT_DOC},
    {"textbbox", fastcall(&draw_textbbox), METH_FASTCALL | METH_KEYWORDS, TEXTBBOX_DOC},
    {"multiline_textbbox", fastcall(&draw_multiline_textbbox), METH_FASTCALL | METH_KEYWORDS, MULTILINE_TEXTBBOX_DOC},
    {"textlength", fastcall(&draw_textlength), METH_FASTCALL | METH_KEYWORDS, TEXTLENGTH_DOC},
    {nullptr, nullptr, 0, nullptr},
};

// Without a setter the property is read-only, and assigning to it raises AttributeError.
PyGetSetDef DRAW_GETSET[] = {
    {"image", &draw_get_image, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyResult<PyObject*> draw_type_object() {
  // The static cell keeps the class between calls, so every ImageDraw shares one type object.
  static pyx::TypeCell cell;
  return cell.get([] {
    return pyx::create_class<DrawPayload>({"ImageDraw", DRAW_DOC, &draw_new, {}, DRAW_METHODS, DRAW_GETSET});
  });
}

// ---------------------------------------------------------------------------
// Outline

constexpr char MOVE_DOC[] = "move($self, x, y)\n--\n\n";
constexpr char OUTLINE_LINE_DOC[] = "line($self, x, y)\n--\n\n";
constexpr char CURVE_DOC[] = "curve($self, x1, y1, x2, y2, x3, y3)\n--\n\n";
constexpr char CLOSE_DOC[] = "close($self)\n--\n\n";

PyObject* outline_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Outline.__new__", OUTLINE_DOC);
    // There are no parameters; the binding is made only to refuse any argument that is passed.
    if (auto bound = params.bind_tuple(args, kwargs); !bound) return error_set();
    auto made = pyx::make_instance(type, OutlinePayload{});
    if (!made) return error_set();
    return made->release();
  });
}

template <class F>
PyObject* outline_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                         const ArgSpec& params, F&& body) {
  // The body gets the point vector itself, under the exclusive borrow, and changes it in place.
  return payload_method<&OutlinePayload::points>(self, args, nargs, kwnames, params, std::forward<F>(body));
}

PyResult<compute::PointI32> xy_point(const BoundArgs& a) {
  // Both coordinates are converted before a caller touches the path, so a failed call leaves it as
  // it was.
  auto x = a.convert(0, to_i32);
  if (!x) return error_set();
  auto y = a.convert(1, to_i32);
  if (!y) return error_set();
  return compute::PointI32{*x, *y};
}

PyObject* outline_move(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("Outline.move", MOVE_DOC);
  return outline_method(self, args, nargs, kwnames, params,
                        [](std::vector<compute::PointI32>& points, const BoundArgs& a) -> PyResult<void> {
                          auto p = xy_point(a);
                          if (!p) return error_set();
                          // Drops the whole earlier path: an Outline holds one path, and a second
                          // move starts it afresh.
                          points.clear();
                          points.push_back(*p);
                          return {};
                        });
}

PyObject* outline_line(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("Outline.line", OUTLINE_LINE_DOC);
  return outline_method(self, args, nargs, kwnames, params,
                        [](std::vector<compute::PointI32>& points, const BoundArgs& a) -> PyResult<void> {
                          auto p = xy_point(a);
                          if (!p) return error_set();
                          // Needs no current point, so on an empty path it simply sets the first
                          // one.
                          points.push_back(*p);
                          return {};
                        });
}

// x + 0.5 truncated toward zero, saturated, NaN 0.
std::int32_t curve_coord(float v) { return support::saturate_cast<std::int32_t>(v + 0.5f); }

PyObject* outline_curve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("Outline.curve", CURVE_DOC);
  return outline_method(
      self, args, nargs, kwnames, params,
      [](std::vector<compute::PointI32>& points, const BoundArgs& a) -> PyResult<void> {
        // All six numbers are converted before the path is looked at, so a bad argument is
        // reported ahead of a missing current point.
        float c[6];
        for (std::size_t i = 0; i < 6; ++i) {
          auto v = a.convert(i, to_f64);
          if (!v) return error_set();
          c[i] = static_cast<float>(*v);
        }
        if (points.empty()) return raise_error(CoreError::ValueError("outline has no current point"));
        // The curve starts from the stored integer point, so a curve added after another starts
        // from that curve's rounded end.
        const float x0 = static_cast<float>(points.back().x);
        const float y0 = static_cast<float>(points.back().y);
        std::vector<compute::PointI32> flat;
        flat.reserve(32);
        // Starts at 1 because the starting point is already in the path. The step of 1/32 is exact
        // in binary, so the last step has t = 1 and lands on the end point (c[4], c[5]), rounded
        // by curve_coord.
        for (int i = 1; i <= 32; ++i) {
          const float t = static_cast<float>(i) * 0.03125f;
          const float sq = t * t;
          const float u = 1.0f - t;
          const float v = u * u;
          // The cubic Bezier polynomial, with the current point and the three given points as
          // controls. With x0 = 0, c[0] = 0 and c[2] = c[4] = 32, t = 0.5 gives 4 + 12 = 16. The
          // grouping of the products matters: another order can round differently in float and
          // move a point by one pixel.
          const float x = (t * sq) * c[4] + (3.0f * ((sq * c[2]) * u + (t * c[0]) * v) + (u * v) * x0);
          const float y = (t * sq) * c[5] + (3.0f * ((sq * c[3]) * u + (t * c[1]) * v) + (u * v) * y0);
          flat.push_back({curve_coord(x), curve_coord(y)});
        }
        // Appended in one go, once all 32 points have been computed from the old end of the path.
        points.insert(points.end(), flat.begin(), flat.end());
        return {};
      });
}

PyObject* outline_close(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("Outline.close", CLOSE_DOC);
  return outline_method(self, args, nargs, kwnames, params,
                        [](std::vector<compute::PointI32>& points, const BoundArgs&) -> PyResult<void> {
                          // Leaves a path of two points or fewer unchanged.
                          close_outline(points);
                          return {};
                        });
}

PyMethodDef OUTLINE_METHODS[] = {
    {"move", fastcall(&outline_move), METH_FASTCALL | METH_KEYWORDS, MOVE_DOC},
    {"line", fastcall(&outline_line), METH_FASTCALL | METH_KEYWORDS, OUTLINE_LINE_DOC},
    {"curve", fastcall(&outline_curve), METH_FASTCALL | METH_KEYWORDS, CURVE_DOC},
    {"close", fastcall(&outline_close), METH_FASTCALL | METH_KEYWORDS, CLOSE_DOC},
    {nullptr, nullptr, 0, nullptr},
};

PyResult<PyObject*> outline_type_object() {
  static pyx::TypeCell cell;
  return cell.get([] {
    // The last argument is null because an Outline has no properties: its points can be drawn with
    // `shape` but not read back.
    return pyx::create_class<OutlinePayload>({"Outline", OUTLINE_DOC, &outline_new, {}, OUTLINE_METHODS, nullptr});
  });
}

}  // namespace

// Gives other files access to the types, whose definitions stay inside the unnamed namespace
// above.
PyResult<PyObject*> image_draw_type_object() { return draw_type_object(); }
PyResult<PyObject*> image_outline_type_object() { return outline_type_object(); }

}  // namespace mavrel::bindings
