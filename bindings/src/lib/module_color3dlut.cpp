// Module functions behind the 3D colour lookup-table class of the Python
// package: the size check, the table read from Python values, tables
// generated or transformed through a Python callback, and the repr text.
// All of them hold the interpreter lock, callbacks included; a callback's
// error, or one of converting its result, propagates unchanged.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image/front/color_ops.hpp"
#include "lib/args.hpp"
#include "lib/image.hpp"
#include "lib/module_functions.hpp"
#include "ops/module_fns.hpp"

namespace mavrel::bindings {
namespace {

using pyx::error_set;
using pyx::PyResult;
using pyx::Ref;

// This and the following texts begin with CPython's signature line and are also what ArgSpec gets,
// so parameter order and defaults written here must agree with the positions and fallback values
// in the functions.
constexpr char CHECK_SIZE_DOC[] =
    "color3dlut_check_size(size)\n--\n\n"
    "Validate and normalize 3D LUT size. Accepts int (converted to 3-tuple)\n"
    "or sequence of 3 ints. Each dimension must be in [2, 65].";
constexpr char NEW_DOC[] =
    "color3dlut_new(table_obj, size, channels=3, copy_table=True)\n--\n\n"
    "Validate and flatten a 3D LUT table from Python object.\n"
    "Handles flat list of floats and list of tuples.\n"
    "The result is always a new flat list of channels * size_r * size_g * size_b floats.";
constexpr char GENERATE_DOC[] =
    "color3dlut_generate(size, channels, callback)\n--\n\n"
    "Generate a 3D LUT table by calling a Python callback for each position.\n"
    "The callback receives (r, g, b) normalized to [0, 1] and returns a tuple\n"
    "of `channels` floats.";
constexpr char TRANSFORM_DOC[] =
    "color3dlut_transform(table, size, channels_in, channels_out, with_normals, callback)\n--\n\n"
    "Transform a 3D LUT table by calling a Python callback for each entry.\n"
    "If `with_normals` is true, the callback receives (r_norm, g_norm, b_norm, *values).\n"
    "Otherwise, receives (*values).\n"
    "The callback returns a tuple of `channels_out` floats.";
constexpr char REPR_DOC[] = "color3dlut_repr(table_type, size, channels, target_mode)\n--\n\n";

// Shared by both failures of the size check: a sequence of the wrong length, and a value that is
// neither a sequence of numbers nor a number.
constexpr char SIZE_FORM[] = "Size should be either an integer or a tuple of three integers.";

using LutSize = std::array<std::uint32_t, 3>;

// Converter in the form bound->convert expects. The order is red, green, blue, which the loops
// below unpack as sr, sg, sb.
PyResult<LutSize> lut_size_arg(PyObject* o) {
  auto t = to_tuple(o, to_u32, to_u32, to_u32);
  if (!t) return error_set();
  return LutSize{std::get<0>(*t), std::get<1>(*t), std::get<2>(*t)};
}

// A named function so that it can serve as a converter itself: to_vec(o, float_vec) reads a
// sequence of rows.
PyResult<std::vector<double>> float_vec(PyObject* o) { return to_vec(o, to_f64); }

// None gives a successful result that holds an empty optional, which callers must keep apart from
// a failed result with a Python error set.
PyResult<std::optional<std::string>> optional_str(PyObject* o) {
  if (o == Py_None) return std::optional<std::string>();
  auto s = to_str(o);
  if (!s) return error_set();
  return std::optional<std::string>(std::move(*s));
}

// Returns an owning holder instead of a raw pointer, so callers can either release it as their
// result or keep it while they pack it into a tuple.
PyResult<Ref> float_list(const std::vector<double>& values) {
  auto list = pyx::checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return error_set();
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* v = PyFloat_FromDouble(values[i]);
    if (!v) return error_set();
    // PyList_SetItem takes over the reference to v. On an earlier failure the holder frees the
    // partly filled list.
    PyList_SetItem(list->get(), static_cast<Py_ssize_t>(i), v);
  }
  return std::move(*list);
}

// Widening the first factor makes the whole product run in size_t instead of 32 bits. A size of
// 65, 65, 65 gives 274625 entries.
std::size_t entry_count(const LutSize& size) { return std::size_t{size[0]} * size[1] * size[2]; }

// Calls `callback` with the floats `args` and reads its result as floats.
PyResult<std::vector<double>> call_with_floats(PyObject* callback, std::span<const double> args) {
  auto tuple = pyx::checked(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  if (!tuple) return error_set();
  for (std::size_t i = 0; i < args.size(); ++i) {
    PyObject* v = PyFloat_FromDouble(args[i]);
    if (!v) return error_set();
    PyTuple_SetItem(tuple->get(), static_cast<Py_ssize_t>(i), v);
  }
  // Arbitrary Python code runs here, so an error can surface at any table entry; callers return at
  // once and drop what they have built.
  auto result = pyx::checked(PyObject_CallObject(callback, tuple->get()));
  if (!result) return error_set();
  // The numbers are copied into a vector before `result` gives up its reference. How many there
  // are is not checked here.
  return float_vec(result->get());
}

// Brings the accepted spellings of a size to three numbers; whether those numbers are allowed is
// left to color3dlut_size.
PyObject* module_check_size(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("color3dlut_check_size", CHECK_SIZE_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    PyObject* size = bound->get(0);
    std::array<double, 3> values{};
    // The sequence form is tried first. Three numbers are used as they are, and a single one is
    // repeated, so [17] becomes 17, 17, 17. Other lengths, the empty sequence included, raise the
    // ValueError.
    if (auto seq = float_vec(size)) {
      if (seq->size() == 3) {
        values = {(*seq)[0], (*seq)[1], (*seq)[2]};
      } else if (seq->size() == 1) {
        values = {(*seq)[0], (*seq)[0], (*seq)[0]};
      } else {
        return pyx::raise(PyExc_ValueError, SIZE_FORM);
      }
    } else {
      // The failed sequence attempt left a Python error set. It must be cleared before the next
      // attempt, or a plain integer would succeed with a stale error pending.
      PyErr_Clear();
      auto x = to_f64(size);
      if (!x) {
        // Drops the conversion's own error in favour of the message that names the accepted forms.
        PyErr_Clear();
        return pyx::raise(PyExc_ValueError, SIZE_FORM);
      }
      values = {*x, *x, *x};
    }
    auto checked = ops::module_fns::color3dlut_size(values);
    if (!checked) return raise_error(std::move(checked.error()));
    // Each "i" makes Py_BuildValue read a C int from the variadic arguments, so the elements must
    // have that width.
    return Py_BuildValue("(iii)", (*checked)[0], (*checked)[1], (*checked)[2]);
  });
}

PyObject* module_new(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("color3dlut_new", NEW_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    // Size and channels are converted before the table, so a mistake in them is reported without
    // first reading a long table.
    auto size = bound->convert(1, lut_size_arg);
    if (!size) return error_set();
    std::uint32_t channels = 3;
    if (bound->given(2)) {
      auto c = bound->convert(2, to_u32);
      if (!c) return error_set();
      channels = *c;
    }
    if (bound->given(3)) {
      // Accepted for the class's signature; the result is a new list either way.
      auto copy = bound->convert(3, to_bool);
      if (!copy) return error_set();
    }
    PyObject* table_obj = bound->get(0);
    image::color_ops::Color3DLutTable table;
    // Rows are tried before the flat form. A flat list of floats fails at its first element,
    // because a float is not a sequence, and falls through to the second attempt.
    if (auto rows = to_vec(table_obj, float_vec)) {
      table = std::move(*rows);
    } else {
      // Clears the error of the row attempt before more Python calls. A table such as [(0.0, 0.0,
      // "x")] fails both attempts, so its detailed error gives way to the general message.
      PyErr_Clear();
      auto flat = float_vec(table_obj);
      if (!flat) {
        PyErr_Clear();
        return pyx::raise(PyExc_ValueError, "Table must be a sequence of floats or a sequence of tuples of floats.");
      }
      table = std::move(*flat);
    }
    // Takes over whichever form was read, checks it against size and channels, and yields one flat
    // vector.
    auto flat = image::color_ops::validate_color3dlut(std::move(table), *size, channels);
    if (!flat) return raise_error(std::move(flat.error()));
    auto list = float_list(*flat);
    if (!list) return error_set();
    return list->release();
  });
}

// Fills the table in one pass, with one callback per grid point. An error part way returns no
// table at all.
PyObject* module_generate(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("color3dlut_generate", GENERATE_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto size = bound->convert(0, lut_size_arg);
    if (!size) return error_set();
    auto channels = bound->convert(1, to_u32);
    if (!channels) return error_set();
    PyObject* callback = bound->get(2);
    // Runs before the allocation and the first callback, so a refused size or channel count costs
    // neither.
    if (auto ok = ops::module_fns::check_color3dlut_shape(*size, *channels); !ok) {
      return raise_error(std::move(ok.error()));
    }
    const auto [sr, sg, sb] = *size;
    std::vector<double> table(entry_count(*size) * *channels, 0.0);
    std::size_t position = 0;
    // Blue is the outermost loop and red the fastest, which fixes the layout: a point starts at
    // (ri + gi * sr + bi * sr * sg) * channels. With size 2, 2, 2 and 3 channels, the point ri=1,
    // gi=0, bi=1 is entry 5 and starts at 15. Reordering the loops would swap axes in the table.
    for (std::uint32_t bi = 0; bi < sb; ++bi) {
      for (std::uint32_t gi = 0; gi < sg; ++gi) {
        for (std::uint32_t ri = 0; ri < sr; ++ri) {
          const std::array<double, 3> point = {ops::module_fns::color3dlut_coordinate(ri, sr),
                                                ops::module_fns::color3dlut_coordinate(gi, sg),
                                                ops::module_fns::color3dlut_coordinate(bi, sb)};
          auto values = call_with_floats(callback, point);
          if (!values) return error_set();
          ops::module_fns::write_color3dlut_values(table, position, *channels, *values);
          // Moves by the channel count, not by the number of values the callback returned, so the
          // next entry starts at its proper place.
          position += *channels;
        }
      }
    }
    auto list = float_list(table);
    if (!list) return error_set();
    return list->release();
  });
}

// Walks the input table in the same order as module_generate and writes one output entry for each
// input entry. The output may have a different channel count, so the result pairs the new list
// with that count.
PyObject* module_transform(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("color3dlut_transform", TRANSFORM_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto table = bound->convert(0, float_vec);
    if (!table) return error_set();
    auto size = bound->convert(1, lut_size_arg);
    if (!size) return error_set();
    auto channels_in = bound->convert(2, to_u32);
    if (!channels_in) return error_set();
    std::optional<std::uint32_t> channels_out;
    // Without a value here, the output keeps the input's channel count.
    if (bound->present(3)) {
      auto c = bound->convert(3, to_u32);
      if (!c) return error_set();
      channels_out = *c;
    }
    auto with_normals = bound->convert(4, to_bool);
    if (!with_normals) return error_set();
    PyObject* callback = bound->get(5);

    // Must come before the loops: they step through the source with raw pointers and rely on its
    // length being the entry count times channels_in.
    auto source = image::color_ops::validate_color3dlut(image::color_ops::Color3DLutTable(std::move(*table)), *size, *channels_in);
    if (!source) return raise_error(std::move(source.error()));
    const std::uint32_t out_channels = channels_out.value_or(*channels_in);
    // Checked after the fallback, so it covers an explicit count and an inherited one, and before
    // the output is allocated or the callback is called.
    if (out_channels != 3 && out_channels != 4) {
      return raise_error(CoreError::ValueError("Only 3 or 4 output channels are supported"));
    }
    const auto [sr, sg, sb] = *size;
    const std::size_t in_width = *channels_in;
    std::vector<double> out(entry_count(*size) * out_channels, 0.0);
    // One buffer serves all calls. It is reserved for the longest case, three coordinates plus the
    // input channels, and clear() keeps that capacity.
    std::vector<double> call_args;
    call_args.reserve(3 + in_width);
    std::size_t entry = 0;
    std::size_t position = 0;
    for (std::uint32_t bi = 0; bi < sb; ++bi) {
      for (std::uint32_t gi = 0; gi < sg; ++gi) {
        // `entry` counts input entries and `position` counts output floats; they are kept apart
        // because the widths can differ. Going from 3 to 4 channels, entry 5 is read from index 15
        // and written at index 20. `entry` advances in the loop header and is not reset between
        // rows.
        for (std::uint32_t ri = 0; ri < sr; ++ri, ++entry) {
          call_args.clear();
          // The coordinates go in front of the values, so with 3 input channels the callback gets
          // six arguments instead of three.
          if (*with_normals) {
            call_args.push_back(ops::module_fns::color3dlut_coordinate(ri, sr));
            call_args.push_back(ops::module_fns::color3dlut_coordinate(gi, sg));
            call_args.push_back(ops::module_fns::color3dlut_coordinate(bi, sb));
          }
          const double* values = source->data() + entry * in_width;
          call_args.insert(call_args.end(), values, values + in_width);
          auto result = call_with_floats(callback, call_args);
          if (!result) return error_set();
          ops::module_fns::write_color3dlut_values(out, position, out_channels, *result);
          position += out_channels;
        }
      }
    }
    auto list = float_list(out);
    if (!list) return error_set();
    // PyLong_FromUnsignedLong returns a new reference, which the holder takes over so that it is
    // dropped on leaving.
    Ref channels = Ref::steal(PyLong_FromUnsignedLong(out_channels));
    if (!channels) return error_set();
    // PyTuple_Pack adds its own references to both items, so the holders keep theirs and drop them
    // on return; releasing them here would leak.
    return PyTuple_Pack(2, list->get(), channels.get());
  });
}

PyObject* module_repr(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("color3dlut_repr", REPR_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto table_type = bound->convert(0, to_str);
    if (!table_type) return error_set();
    auto size = bound->convert(1, lut_size_arg);
    if (!size) return error_set();
    auto channels = bound->convert(2, to_u32);
    if (!channels) return error_set();
    auto target_mode = bound->convert(3, optional_str);
    if (!target_mode) return error_set();
    // A view into the string held by target_mode, which therefore has to stay alive until the text
    // is built. It remains empty when None was passed.
    std::optional<std::string_view> target;
    if (*target_mode) target = **target_mode;
    const std::string text = ops::module_fns::color3dlut_repr(*table_type, *size, *channels, target);
    // The length is given explicitly, so the text needs no terminator; CPython decodes it as UTF-8
    // into a new str.
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

// Like the other tables it has no null entry at the end; the span returned below supplies the
// length.
PyMethodDef COLOR3DLUT_FUNCTIONS[] = {
    {"color3dlut_check_size", fastcall(&module_check_size), METH_FASTCALL | METH_KEYWORDS, CHECK_SIZE_DOC},
    {"color3dlut_new", fastcall(&module_new), METH_FASTCALL | METH_KEYWORDS, NEW_DOC},
    {"color3dlut_generate", fastcall(&module_generate), METH_FASTCALL | METH_KEYWORDS, GENERATE_DOC},
    {"color3dlut_transform", fastcall(&module_transform), METH_FASTCALL | METH_KEYWORDS, TRANSFORM_DOC},
    {"color3dlut_repr", fastcall(&module_repr), METH_FASTCALL | METH_KEYWORDS, REPR_DOC},
};

}  // namespace

std::span<PyMethodDef> module_color3dlut_functions() { return COLOR3DLUT_FUNCTIONS; }

}  // namespace mavrel::bindings
