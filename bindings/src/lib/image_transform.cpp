// Image methods that move pixels to new places: `crop` (a box, possibly
// reaching outside the image), `transpose` (the seven lossless turns and
// flips), `rotate` (any angle, about any centre) and `transform` (affine,
// extent, perspective, quad and mesh maps). Each reads its arguments with
// the lock held and appends one lazy operation through the image model.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "image/front/crop.hpp"
#include "image/front/transform_args.hpp"
#include "lib/args.hpp"
#include "lib/image.hpp"
#include "lib/str_arg.hpp"

namespace mavrel::bindings {
namespace {

using compute::ImageOp;
using compute::ResampleFilter;
using pyx::error_set;
using pyx::PyResult;
using pyx::Ref;

// Binds the pixel-moving Image methods to the image model. Each entry function binds its
// arguments, takes a shared borrow of the image, turns the Python values into plain C++ ones, then
// calls the core and wraps the answer with image_result. The conversions come first because the
// core step of crop, rotate and transform runs with the interpreter lock released, where no Python
// object may be touched. The borrow lasts until the entry function's body returns, so it covers
// the record during that step. crop_core, rotate_core and transform_core know nothing of Python
// and report failure as a CoreError.
constexpr char CROP_DOC[] = "crop($self, box_coords)\n--\n\n";
constexpr char TRANSPOSE_DOC[] = "transpose($self, method)\n--\n\n";
// The ArgSpec gets only a name and this text, and image_rotate then addresses arguments by
// position after $self: 0 angle, 1 resample, 2 expand, 3 center, 4 translate, 5 fillcolor.
// Reordering the signature means renumbering those calls.
constexpr char ROTATE_DOC[] =
    "rotate($self, angle, resample=None, expand=None, center=None, translate=None, fillcolor=None)\n--\n\n";
// Positions used by image_transform: 0 size, 1 method, 2 data, 3 resample, 4 fill, 5 fillcolor.
constexpr char TRANSFORM_DOC[] =
    "transform($self, size, method, data=None, resample=0, fill=1, fillcolor=None)\n--\n\n";

// Wraps an error so that it converts to whatever CoreResult the caller returns. T plays no part in
// the result, which is why calls pass void.
template <class T>
std::unexpected<CoreError> fail(CoreError e) {
  return std::unexpected(std::move(e));
}

// The items of a sequence other than a str, as new references; nothing
// (and no exception) otherwise.
std::optional<std::vector<Ref>> sequence_items(PyObject* o) {
  if (PyUnicode_Check(o) || !PySequence_Check(o)) return std::nullopt;
  const Py_ssize_t n = PySequence_Size(o);
  // A failed size or item call leaves a Python exception pending. It is cleared because callers
  // treat an empty result as "try the next form", and a stale exception would surface in a later,
  // unrelated call.
  if (n < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::vector<Ref> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // PySequence_GetItem returns a new reference, so the Ref takes it over without another
    // increment. A sequence that shrinks during the loop ends up in the failure branch below.
    Ref item = Ref::steal(PySequence_GetItem(o, i));
    if (!item) {
      PyErr_Clear();
      return std::nullopt;
    }
    out.push_back(std::move(item));
  }
  return out;
}

// A sequence other than a str whose items all convert with Python's float
// conversion; nothing (and no exception) otherwise.
std::optional<std::vector<double>> float_sequence(PyObject* o) {
  auto items = sequence_items(o);
  if (!items) return std::nullopt;
  std::vector<double> out;
  out.reserve(items->size());
  for (const Ref& item : *items) {
    const double v = PyFloat_AsDouble(item.get());
    // -1.0 is both a legal value and the error signal of PyFloat_AsDouble, so only the pending
    // exception tells them apart. One item that fails rejects the whole sequence. An empty
    // sequence succeeds with an empty vector, which read_data and transform_core rely on.
    if (v == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return std::nullopt;
    }
    out.push_back(v);
  }
  return out;
}

PyResult<std::string> type_name(PyObject* o) { return pyx::type_name_of(o); }

// ---------------------------------------------------------------------------
// crop

CoreResult<CoreImage> crop_core(const CoreImage& record, const std::optional<std::array<double, 4>>& box) {
  // A missing box is passed on as such, leaving its meaning to parse_crop_box.
  if (!box) return image::parse_crop_box(record, std::nullopt);
  const auto [l, u, r, d] = *box;
  // The order of the edges is checked on the floats, before conversion to integers, so (5.4, 0,
  // 5.2, 9) is refused whatever integers its edges would give. A NaN edge compares false here and
  // goes on to float_to_int_checked.
  if (l > r) return fail<void>(CoreError::ValueError("Coordinate 'right' is less than 'left'"));
  if (u > d) return fail<void>(CoreError::ValueError("Coordinate 'lower' is less than 'upper'"));
  std::array<std::int64_t, 4> rounded{};
  for (std::size_t i = 0; i < 4; ++i) {
    auto v = image::float_to_int_checked((*box)[i]);
    if (!v) return std::unexpected(std::move(v.error()));
    rounded[i] = *v;
  }
  // parse_crop_box takes 32-bit edges, so the narrowing casts are made only when all four values
  // fit. A right edge of 3000000000 is above 2147483647 and sends the whole box to crop_image,
  // which takes the 64-bit values.
  bool fits = true;
  for (std::int64_t v : rounded) {
    fits = fits && v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
  }
  if (!fits) return image::crop_image(record, rounded);
  return image::parse_crop_box(record, std::array<std::int32_t, 4>{
                                           static_cast<std::int32_t>(rounded[0]), static_cast<std::int32_t>(rounded[1]),
                                           static_cast<std::int32_t>(rounded[2]), static_cast<std::int32_t>(rounded[3])});
}

// Needs four members that each convert to a float; to_tuple has already set the exception when it
// fails.
PyResult<std::array<double, 4>> to_box(PyObject* o) {
  auto t = to_tuple(o, to_f64, to_f64, to_f64, to_f64);
  if (!t) return error_set();
  return std::array<double, 4>{std::get<0>(*t), std::get<1>(*t), std::get<2>(*t), std::get<3>(*t)};
}

PyObject* image_crop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.crop", CROP_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    std::optional<std::array<double, 4>> box;
    if (bound->present(0)) {
      auto b = bound->convert(0, to_box);
      if (!b) return error_set();
      box = *b;
    }
    const CoreImage& record = image_record(self);
    // The lambda uses only the record and the converted box. Anything added here must keep to C++
    // data, as the interpreter lock is not held inside it.
    return image_result(pyx::without_gil([&] { return crop_core(record, box); }));
  });
}

// ---------------------------------------------------------------------------
// transpose

PyObject* image_transpose(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.transpose", TRANSPOSE_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    const IntOrStrArg read = optional_int_or_str_arg(bound->get(0));
    // The failed state has to be ruled out first: the last branch below dereferences other()
    // without a test, on the footing that a read which is neither integer nor text holds another
    // object.
    if (read.failed()) return error_set();
    image::TransposeArgument method;
    if (const auto* n = read.integer()) {
      method.value = *n;
    } else if (const auto* t = read.text()) {
      method.value = *t;
    } else {
      method.value = image::TransposeArgument::Other{read.other()->type_name};
    }
    const CoreImage& record = image_record(self);
    // Only an Indexed record is transposed with the interpreter lock released; other kinds keep it
    // for the call, so apply_transpose has to work both ways.
    if (record.get_if<CoreImage::Indexed>()) {
      return image_result(pyx::without_gil([&] { return image::apply_transpose(record, method); }));
    }
    return image_result(image::apply_transpose(record, method));
  });
}

// ---------------------------------------------------------------------------
// rotate

// A centre or translation as read: absent, a float sequence (kept whole),
// or another object by its type name and truth value.
struct PointArg {
  bool given = false;
  std::optional<std::vector<double>> values;
  std::string type_name;
  // Python truth of the argument. For a float sequence it means "not empty", so (0, 0) counts as
  // true and () as false.
  bool truthy = false;
};

// Null and None both give an argument that is not given. A sequence of floats is kept at any
// length, because the length is judged later by check_optional_pair. For other objects the truth
// test may run Python code and raise, so its negative result is passed on.
PyResult<PointArg> read_point(PyObject* o) {
  PointArg p;
  if (o == nullptr || o == Py_None) return p;
  p.given = true;
  if (auto v = float_sequence(o)) {
    p.truthy = !v->empty();
    p.values = std::move(*v);
    return p;
  }
  auto name = type_name(o);
  if (!name) return error_set();
  p.type_name = std::move(*name);
  const int t = PyObject_IsTrue(o);
  if (t < 0) return error_set();
  p.truthy = t != 0;
  return p;
}

image::PairArgument pair_of(const PointArg& p) {
  if (!p.given) return {image::PairArgument::Absent{}};
  if (p.values) return {image::PairArgument::Sequence{p.values->size()}};
  return {image::PairArgument::Other{p.type_name}};
}

std::optional<std::array<double, 2>> point_of(const PointArg& p) {
  // Takes the first two values and ignores further ones. A shorter sequence or another object
  // gives no point at all.
  if (p.values && p.values->size() >= 2) return std::array<double, 2>{(*p.values)[0], (*p.values)[1]};
  return std::nullopt;
}

struct RotateArgs {
  double angle = 0.0;
  image::ResampleArg resample = image::ResampleAbsent{};
  image::ExpandArgument expand;
  PointArg center;
  PointArg translate;
  image::FillArgument fill{image::FillArgument::Absent{}};
};

bool is_mode(const std::string& mode, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (mode == n) return true;
  }
  return false;
}

CoreResult<CoreImage> rotate_core(const CoreImage& record, const RotateArgs& a) {
  // The expand argument arrives either as a bool-like flag or as an integer, and is_integer says
  // which of the two fields counts.
  const bool expand_flag = a.expand.is_integer ? a.expand.value != 0 : a.expand.flag;
  if (expand_flag && !std::isfinite(a.angle)) {
    return fail<void>(CoreError::ValueError("cannot convert float NaN to integer"));
  }
  const double rem = std::fmod(a.angle, 360.0);
  const bool whole_turn = std::fmod(rem, 360.0) == 0.0;
  auto expand = image::normalize_rotate_args(whole_turn ? rem : 1.0, a.resample, a.expand);
  if (!expand) return std::unexpected(std::move(expand.error()));

  ResampleFilter filter = ResampleFilter::Nearest;
  // Kept apart from the filter, which also starts as Nearest. The flag is set only when nearest
  // was asked for by omission, by 0 or by name, or is forced by the mode below.
  bool nearest = false;
  if (std::holds_alternative<image::ResampleAbsent>(a.resample)) {
    nearest = true;
  } else if (const auto* n = std::get_if<std::int64_t>(&a.resample)) {
    nearest = *n == 0;
    if (*n == 2) filter = ResampleFilter::Bilinear;
    if (*n == 3) filter = ResampleFilter::Bicubic;
  } else {
    const std::string& t = std::get<std::string>(a.resample);
    nearest = t == "NEAREST";
    if (t == "BILINEAR") filter = ResampleFilter::Bilinear;
    if (t == "BICUBIC") filter = ResampleFilter::Bicubic;
  }
  auto mode = image::image_mode_name(record);
  if (!mode) return std::unexpected(std::move(mode.error()));
  // Modes "1" and "P" override whatever filter was asked for, so this has to come after the filter
  // is read.
  if (is_mode(*mode, {"1", "P"})) {
    filter = ResampleFilter::Nearest;
    nearest = true;
  }

  compute::OptionalColor fill;
  if (!std::holds_alternative<image::FillArgument::Absent>(a.fill.value)) {
    auto parsed = image::parse_fill_color(record, a.fill);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    std::uint32_t v = parsed->value;
    // For these two-band modes the parsed colour has the grey or index value in the low byte and
    // alpha in the next. It is spread to four bytes with the first value three times and alpha on
    // top: 0x80C8 becomes 0x80C8C8C8.
    if (is_mode(*mode, {"LA", "La", "PA"})) {
      const std::uint32_t g = v & 0xFFu;
      const std::uint32_t alpha = (v >> 8) & 0xFFu;
      v = g | (g << 8) | (g << 16) | (alpha << 24);
    }
    fill = v;
  }

  // When neither argument is true, both go unchecked, so center=() alone passes. Once one of them
  // is true, each given one is checked: center=() together with translate=(5, 5) has its zero
  // length examined too.
  if (a.center.truthy || a.translate.truthy) {
    if (a.center.given) {
      if (auto ok = image::check_optional_pair(pair_of(a.center)); !ok) return std::unexpected(ok.error());
    }
    if (a.translate.given) {
      if (auto ok = image::check_optional_pair(pair_of(a.translate)); !ok) return std::unexpected(ok.error());
    }
  }

  ImageOp::Rotate op;
  op.resample = filter;
  op.expand = *expand;
  op.fillcolor = fill;
  op.nearest = nearest;
  // Brings negative angles round to the positive side: -90 is stored as 270, while 450 is stored
  // as 90.
  double stored = std::fmod(rem, 360.0);
  if (stored < 0.0) stored += 360.0;
  op.angle = stored;
  op.center = point_of(a.center);
  op.translate = point_of(a.translate);
  return record.apply_op(ImageOp(std::move(op)));
}

// Picks the form the number reader found. There is no float form here, unlike in
// read_transform_fill, and what fits no branch becomes Unsupported for parse_fill_color to judge.
image::FillArgument fill_from_number(const NumberArg& n) {
  if (n.absent()) return {image::FillArgument::Absent{}};
  if (const auto* t = n.text()) return {*t};
  if (const auto* i = n.integer()) return {*i};
  if (const auto* l = n.integers()) return {*l};
  return {image::FillArgument::Unsupported{}};
}

PyObject* image_rotate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.rotate", ROTATE_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    RotateArgs a;
    auto angle = bound->convert(0, to_f64);
    if (!angle) return error_set();
    a.angle = *angle;
    auto center = read_point(bound->get(3));
    if (!center) return error_set();
    a.center = std::move(*center);
    auto translate = read_point(bound->get(4));
    if (!translate) return error_set();
    a.translate = std::move(*translate);
    if (bound->present(2)) {
      PyObject* e = bound->get(2);
      // The bool test must precede the integer test, because bool is a subclass of int in Python
      // and True would otherwise be stored as an integer.
      if (PyBool_Check(e)) {
        a.expand.flag = e == Py_True;
      } else if (PyLong_Check(e)) {
        a.expand.is_integer = true;
        const int t = PyObject_IsTrue(e);  // an integer of any size: true when not zero
        a.expand.value = t;
      } else {
        const int t = PyObject_IsTrue(e);
        if (t < 0) return error_set();
        a.expand.flag = t != 0;
      }
    }
    if (bound->given(1)) {
      auto r = optional_str_arg(bound->get(1));
      if (!r) return error_set();
      if (*r) {
        if (const auto* n = std::get_if<std::int64_t>(&**r)) {
          a.resample = *n;
        } else {
          a.resample = std::get<std::string>(**r);
        }
      }
    }
    a.fill = fill_from_number(optional_number_arg(bound->present(5) ? bound->get(5) : nullptr));
    const CoreImage& record = image_record(self);
    return image_result(pyx::without_gil([&] { return rotate_core(record, a); }));
  });
}

// ---------------------------------------------------------------------------
// transform

// The data argument in the first form it fits.
struct DataArg {
  // Flat is a sequence of floats, Pairs a sequence of two-member tuples, Nested a sequence of
  // sequences of float sequences. Methods 0 to 3 accept Flat alone, and method 4 works from Pairs,
  // Nested or an empty Flat.
  enum class Form : std::uint8_t { Flat, Pairs, Nested, Mapping, Text, Other, None };
  Form form = Form::None;
  std::vector<double> flat;
  std::vector<image::MeshItem> items;
  std::string type_name;
};

// Accepts only real tuples of exactly two float sequences, such as ((0, 0, 8, 8), (0, 0, 0, 8, 8,
// 8, 8, 0)). One item of another shape rejects the list, and read_data then tries nested_list.
std::optional<std::vector<image::MeshItem>> pair_list(const std::vector<Ref>& items) {
  std::vector<image::MeshItem> out;
  for (const Ref& item : items) {
    if (!PyTuple_Check(item.get()) || PyTuple_Size(item.get()) != 2) return std::nullopt;
    auto box = float_sequence(PyTuple_GetItem(item.get(), 0));
    auto quad = box ? float_sequence(PyTuple_GetItem(item.get(), 1)) : std::nullopt;
    if (!quad) return std::nullopt;
    image::MeshItem m;
    m.members = 2;
    m.box = std::move(*box);
    m.quad = std::move(*quad);
    out.push_back(std::move(m));
  }
  return out;
}

std::optional<std::vector<image::MeshItem>> nested_list(const std::vector<Ref>& items) {
  std::vector<image::MeshItem> out;
  for (const Ref& item : items) {
    auto members = sequence_items(item.get());
    if (!members) return std::nullopt;
    image::MeshItem m;
    // The true member count is recorded even when it is not two. Box and quad are filled only for
    // two members, so code that reads them has to look at the count first.
    m.members = members->size();
    std::vector<std::vector<double>> lists;
    for (const Ref& member : *members) {
      auto values = float_sequence(member.get());
      if (!values) return std::nullopt;
      lists.push_back(std::move(*values));
    }
    if (m.members == 2) {
      m.box = std::move(lists[0]);
      m.quad = std::move(lists[1]);
    }
    out.push_back(std::move(m));
  }
  return out;
}

PyResult<DataArg> read_data(PyObject* o) {
  DataArg d;
  if (o == nullptr || o == Py_None) return d;
  // The order of the tests decides the form. An empty sequence converts trivially and is therefore
  // Flat, never an empty Pairs. A dict is not a sequence to the C API and a str is turned away by
  // sequence_items, so both reach their own tests further down.
  if (auto flat = float_sequence(o)) {
    d.form = DataArg::Form::Flat;
    d.flat = std::move(*flat);
    return d;
  }
  if (auto items = sequence_items(o)) {
    if (auto pairs = pair_list(*items)) {
      d.form = DataArg::Form::Pairs;
      d.items = std::move(*pairs);
      return d;
    }
    if (auto nested = nested_list(*items)) {
      d.form = DataArg::Form::Nested;
      d.items = std::move(*nested);
      return d;
    }
  }
  if (PyDict_Check(o)) {
    d.form = DataArg::Form::Mapping;
    return d;
  }
  if (PyUnicode_Check(o)) {
    d.form = DataArg::Form::Text;
    return d;
  }
  auto name = type_name(o);
  if (!name) return error_set();
  d.form = DataArg::Form::Other;
  d.type_name = std::move(*name);
  return d;
}

// The fill colour in the first form it fits: integer, float, text,
// integer sequence, float sequence, another object, none.
image::FillArgument read_transform_fill(PyObject* o) {
  if (o == nullptr || o == Py_None) return {image::FillArgument::Absent{}};
  const NumberArg n = optional_number_arg(o);
  // Integers go first because PyFloat_AsDouble accepts them too and would turn them into floats.
  // The exception of a failed float conversion is cleared before the next form is tried.
  if (const auto* i = n.integer()) return {*i};
  if (!PyUnicode_Check(o)) {
    const double v = PyFloat_AsDouble(o);
    if (!(v == -1.0 && PyErr_Occurred())) return {v};
    PyErr_Clear();
  }
  if (const auto* t = n.text()) return {*t};
  if (const auto* l = n.integers()) return {*l};
  if (auto f = float_sequence(o)) return {std::move(*f)};
  return {image::FillArgument::Unsupported{}};
}

struct TransformArgs {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t method = 0;
  std::int32_t resample = 0;
  DataArg data;
  image::FillArgument fill{image::FillArgument::Absent{}};
};

CoreResult<ResampleFilter> transform_filter(std::int32_t r) {
  switch (r) {
    case 0: return ResampleFilter::Nearest;
    case 2: return ResampleFilter::Bilinear;
    case 3: return ResampleFilter::Bicubic;
    default: break;
  }
  // Called for its error alone, so that a bad filter number is reported just as in rotate. It has
  // to refuse each number the switch leaves out, since error() may be read only on a failure. The
  // 1.0 is an angle that is not a whole turn.
  auto refused = image::normalize_rotate_args(1.0, static_cast<std::int64_t>(r), {});
  return std::unexpected(std::move(refused.error()));
}

// Nearest is forced for palette images and for mode "1", which is looked up in the two record
// kinds that carry it here.
bool forces_nearest(const CoreImage& record) {
  if (image::is_palette_image(record)) return true;
  if (const auto* n = record.get_if<CoreImage::Native>()) return n->mode == "1";
  if (const auto* p = record.get_if<CoreImage::Pipeline>()) return p->mode == "1";
  return false;
}

CoreResult<CoreImage> transform_core(const CoreImage& record, const TransformArgs& a) {
  // Errors surface in a fixed order: filter, fill colour, method, then data. A call with several
  // bad arguments reports the first of these.
  auto filter = transform_filter(a.resample);
  if (!filter) return std::unexpected(std::move(filter.error()));
  image::TransformRequest req;
  req.width = a.width;
  req.height = a.height;
  req.resample = forces_nearest(record) ? ResampleFilter::Nearest : *filter;
  req.fill_absent = std::holds_alternative<image::FillArgument::Absent>(a.fill.value);
  auto fill = image::parse_fill_color(record, a.fill);
  if (!fill) return std::unexpected(std::move(fill.error()));
  req.fill_value = fill->value;
  req.is_index = fill->is_index;
  req.index = fill->index;
  // The cast turns a negative method into a huge unsigned number, so one comparison rejects both
  // ends and leaves 0 to 4.
  if (static_cast<std::uint32_t>(a.method) > 4) {
    return fail<void>(CoreError::ValueError("unknown transformation method"));
  }
  using Form = DataArg::Form;
  const DataArg& d = a.data;
  if (a.method < 4) {
    if (d.form != Form::Flat) return fail<void>(CoreError::ValueError("missing method data"));
    const std::vector<double>& v = d.flat;
    switch (a.method) {
      case 0:
        if (req.is_index) return image::check_transform_fill(record, req, v);
        return image::parse_transform_matrix(record, req, v);
      case 1: {
        if (v.size() > 4) return fail<void>(CoreError::ValueError("too many values to unpack (expected 4)"));
        if (v.size() < 4) {
          return fail<void>(CoreError::ValueError("not enough values to unpack (expected 4, got " +
                                                  std::to_string(v.size()) + ")"));
        }
        // Writes the box as six affine coefficients: scale and offset per axis, with zero cross
        // terms. Box (10, 20, 110, 70) on a 50 by 25 result gives 100/50 = 2 and 50/25 = 2, so the
        // list is 2, 0, 10, 0, 2, 20.
        const std::vector<double> affine = {(v[2] - v[0]) / a.width, 0, v[0], 0, (v[3] - v[1]) / a.height, v[1]};
        return image::parse_transform_matrix(record, req, affine);
      }
      case 2: return image::build_perspective_transform(record, req, v);
      default: return image::build_quad_transform(record, req, v);
    }
  }
  switch (d.form) {
    case Form::Pairs:
    case Form::Nested: {
      auto mesh = d.form == Form::Pairs ? image::collect_mesh_records(d.items) : image::unpack_mesh_items(d.items);
      if (!mesh) return std::unexpected(std::move(mesh.error()));
      return image::build_mesh_transform(record, req, std::move(*mesh));
    }
    case Form::Flat: {
      // With method 4 a flat list is accepted only when empty: a mesh without pieces, which yields
      // an image of plain fill colour. A number in the list cannot be unpacked into a box and a
      // quad.
      if (!d.flat.empty()) return fail<void>(CoreError::TypeError("cannot unpack non-iterable int object"));
      if (req.is_index) return image::blank_palette_image(a.width, a.height, req.index);
      auto mode = image::image_mode_name(record);
      if (!mode) return std::unexpected(std::move(mode.error()));
      std::uint32_t colour = req.fill_value;
      // Moves alpha from the second byte to the top one and clears the middle: 0x80C8 becomes
      // 0x800000C8. Unlike in rotate_core, the first value is not repeated.
      if (*mode == "LA" || *mode == "PA") colour = (colour & 0xFFu) | (((colour >> 8) & 0xFFu) << 24);
      return CoreImage::create(*mode, a.width, a.height, colour);
    }
    case Form::Mapping: return fail<void>(CoreError::ValueError("too many values to unpack (expected 2)"));
    case Form::Text: return fail<void>(CoreError::ValueError("not enough values to unpack (expected 2, got 1)"));
    case Form::Other: return fail<void>(CoreError::TypeError("'" + d.type_name + "' object is not iterable"));
    case Form::None: break;
  }
  // Reached for method 4 when data was left out or None.
  return fail<void>(CoreError::ValueError("missing method data"));
}

PyObject* image_transform(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.transform", TRANSFORM_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    TransformArgs a;
    auto size = bound->convert(0, to_size);
    if (!size) return error_set();
    a.width = (*size)[0];
    a.height = (*size)[1];
    auto method = bound->convert(1, to_i32);
    if (!method) return error_set();
    a.method = *method;
    if (bound->present(3)) {
      auto r = bound->convert(3, to_i32);
      if (!r) return error_set();
      a.resample = *r;
    }
    if (bound->present(4)) {
      // The conversion is made only for its error; the number itself goes no further.
      auto f = bound->convert(4, to_i32);
      if (!f) return error_set();
    }
    // read_data and read_transform_fill both take null for an omitted argument and treat it like
    // None.
    auto data = read_data(bound->get(2));
    if (!data) return error_set();
    a.data = std::move(*data);
    a.fill = read_transform_fill(bound->get(5));
    const CoreImage& record = image_record(self);
    return image_result(pyx::without_gil([&] { return transform_core(record, a); }));
  });
}

// Has no null end entry, because it is handed out as a span that carries its own length. Code that
// needs a terminated table must add the end itself.
const PyMethodDef TRANSFORM_METHODS[] = {
    {"crop", fastcall(&image_crop), METH_FASTCALL | METH_KEYWORDS, CROP_DOC},
    {"transpose", fastcall(&image_transpose), METH_FASTCALL | METH_KEYWORDS, TRANSPOSE_DOC},
    {"rotate", fastcall(&image_rotate), METH_FASTCALL | METH_KEYWORDS, ROTATE_DOC},
    {"transform", fastcall(&image_transform), METH_FASTCALL | METH_KEYWORDS, TRANSFORM_DOC},
};

}  // namespace

std::span<const PyMethodDef> image_transform_methods() { return TRANSFORM_METHODS; }

}  // namespace mavrel::bindings
