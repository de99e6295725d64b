// Image colour, mode and palette methods: `convert`, `quantize`,
// `putpalette`, `getpalette_with_input`, `remap_palette`, `palette_mode`,
// `indexed_color_table`, `apply_transparency`, `has_transparency_data`,
// `color_transparency` and `color3dlut`. The record-level work lives in
// core/src/image/front/color_ops.cpp; this file reads the arguments, takes the
// borrows and releases the interpreter lock around the image work.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/args.hpp"
#include "lib/image.hpp"
#include "image/front/color_ops.hpp"
#include "ops/convert/dispatch.hpp"
#include "ops/convert/helpers.hpp"

namespace mavrel::bindings {
namespace {

namespace color = image::color_ops;
using pyx::error_set;
using pyx::PyResult;
using pyx::Ref;

// The local enums and the literal positions used with `bound` follow the parameter order in these
// signatures, so reordering a signature means changing those as well.
constexpr char CONVERT_DOC[] = "convert($self, mode=None, matrix=None, dither=None, palette=None, colors=None)\n--\n\n";
constexpr char QUANTIZE_DOC[] = "quantize($self, colors=None, method=None, kmeans=None, dither=None, palette=None)\n--\n\n";
constexpr char PUTPALETTE_DOC[] = "putpalette($self, data, rawmode=\"RGB\")\n--\n\n";
constexpr char GETPALETTE_WITH_INPUT_DOC[] = "getpalette_with_input($self, rawmode=None)\n--\n\n";
constexpr char REMAP_PALETTE_DOC[] = "remap_palette($self, dest_map, source_palette=None)\n--\n\n";
constexpr char PALETTE_MODE_DOC[] = "palette_mode($self)\n--\n\n";
constexpr char INDEXED_COLOR_TABLE_DOC[] = "indexed_color_table($self, mode)\n--\n\n";
constexpr char APPLY_TRANSPARENCY_DOC[] = "apply_transparency($self)\n--\n\n";
constexpr char HAS_TRANSPARENCY_DATA_DOC[] = "has_transparency_data($self)\n--\n\n";
constexpr char COLOR_TRANSPARENCY_DOC[] = "color_transparency($self, value)\n--\n\n";
constexpr char COLOR3DLUT_DOC[] = "color3dlut($self, size, table, channels, target_mode)\n--\n\n";

// On success the caller owns the returned reference; on failure the Python exception is already
// set.
PyResult<PyObject*> release(PyResult<Ref> r) {
  if (!r) return error_set();
  return r->release();
}

// A named converter, so that `bound->convert` can take it directly for the matrix of `convert` and
// the table of `color3dlut`.
PyResult<std::vector<double>> to_float_vec(PyObject* o) { return to_vec(o, to_f64); }

// A list of ints, one per byte.
PyResult<Ref> byte_list(const image::Bytes& bytes) {
  // The slots of a new list are null until filled, so the list stays private to this function
  // until the loop is done. If an item cannot be made, the early return lets `list` go with its
  // unfilled slots, which Python allows.
  auto list = pyx::checked(PyList_New(static_cast<Py_ssize_t>(bytes.size())));
  if (!list) return error_set();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    PyObject* item = PyLong_FromLong(bytes[i]);
    if (!item) return error_set();
    PyList_SetItem(list->get(), static_cast<Py_ssize_t>(i), item);  // steals the item
  }
  return list;
}

// ---------------------------------------------------------------------------
// convert

// An argument of `convert` that may have a type the method does not accept;
// the type's name is kept for the message that may follow.
template <class T>
struct Loose {
  // Empty also for a value of an acceptable type that could not be converted, as
  // `read_dither_number` shows.
  std::optional<T> value;
  std::string other;  // the type's name when `value` is not set
};

PyResult<std::string> type_name(PyObject* o) { return pyx::type_name_of(o); }

// Fails only if the type's name cannot be read. An integer that does not fit 32 unsigned bits,
// such as -1, is treated like a foreign type: `value` stays empty and `other` holds the name of
// its type.
PyResult<Loose<std::uint32_t>> read_dither_number(PyObject* o) {
  Loose<std::uint32_t> out;
  if (PyIndex_Check(o)) {
    auto v = to_u32(o);
    if (v) {
      out.value = *v;
      return out;
    }
    // The failed conversion left an exception set. It must be cleared, since this function goes on
    // to return normally and Python rejects a result that comes with a pending exception.
    PyErr_Clear();
  }
  auto name = type_name(o);
  if (!name) return error_set();
  out.other = std::move(*name);
  return out;
}

// Gathers the arguments into a `ConvertArgs` that holds no Python objects, then converts without
// the interpreter lock. A mode or dither of the wrong type raises nothing here: its type name is
// recorded and the decision is left to `convert_core`. Matrix, colors, dither and mode are read in
// that order, which settles the exception raised when several are bad.
PyObject* image_convert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.convert", CONVERT_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    enum : std::size_t { MODE, MATRIX, DITHER, PALETTE, COLORS };
    color::ConvertArgs a;
    if (bound->present(MATRIX)) {
      auto m = bound->convert(MATRIX, to_float_vec);
      if (!m) return error_set();
      a.matrix = std::move(*m);
    }
    if (bound->present(COLORS)) {
      // Read for its type only: a palette size has no effect on conversion.
      if (auto c = bound->convert(COLORS, to_u32); !c) return error_set();
    }
    if (bound->present(DITHER)) {
      // Recorded separately, because `dither_number` is also empty for a string or an unusable
      // value; this flag tells those cases from an omitted argument.
      a.dither_given = true;
      PyObject* d = bound->get(DITHER);
      if (PyUnicode_Check(d)) {
        // Only the fact that it was a string is kept; the text is not read.
        a.dither_str = true;
      } else {
        auto n = read_dither_number(d);
        if (!n) return error_set();
        a.dither_number = n->value;
        a.dither_other = std::move(n->other);
      }
    }
    if (bound->present(MODE)) {
      PyObject* m = bound->get(MODE);
      if (PyUnicode_Check(m)) {
        auto text = bound->convert(MODE, to_str);
        if (!text) return error_set();
        a.mode = std::move(*text);
      } else {
        auto name = type_name(m);
        if (!name) return error_set();
        a.mode_other = std::move(*name);
      }
    }
    // `palette` is accepted in any form and has no effect.
    const CoreImage& record = image_record(self);
    // `a` is moved out inside the lambda, so it must not be used after this call. `borrow` is
    // still alive and covers the work done without the lock.
    return image_result(pyx::without_gil([&] { return color::convert_core(record, std::move(a)); }));
  });
}

// ---------------------------------------------------------------------------
// quantize

PyObject* image_quantize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.quantize", QUANTIZE_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    // The positions differ from those in `image_convert`: `COLORS` is 0 here and 4 there, so the
    // two enums cannot be shared.
    enum : std::size_t { COLORS, METHOD, KMEANS, DITHER, PALETTE };
    // Each argument left out keeps the value that `QuantizeArgs` starts with; the blocks below
    // only overwrite what was passed.
    color::QuantizeArgs a;
    if (bound->present(COLORS)) {
      auto v = bound->convert(COLORS, to_long);
      if (!v) return error_set();
      a.colors = *v;
    }
    if (bound->present(METHOD)) {
      auto v = bound->convert(METHOD, to_long);
      if (!v) return error_set();
      a.method = *v;
    }
    if (bound->present(KMEANS)) {
      auto v = bound->convert(KMEANS, to_long);
      if (!v) return error_set();
      a.kmeans = *v;
    }
    if (bound->present(DITHER)) {
      auto v = bound->convert(DITHER, to_bool);
      if (!v) return error_set();
      a.dither = *v;
    }
    if (bound->present(PALETTE)) {
      // A wrapper object carries the palette image; anything else (an
      // `Image` passed directly included) counts as no palette.
      auto arg = extract_image_attribute(bound->get(PALETTE));
      // A palette image that is borrowed elsewhere is reported as an error. Treating it as no
      // palette would silently give a different result.
      if (arg.status == ImageArgStatus::Busy) return pyx::raise(PyExc_RuntimeError, pyx::ALREADY_MUTABLY_BORROWED);
      // For any other status `a.palette` stays unset. The record is taken out here, under the
      // interpreter lock, so the work below needs no access to the Python object.
      if (arg.status == ImageArgStatus::Image) a.palette = std::move(arg.record);
    }
    const CoreImage& record = image_record(self);
    return image_result(pyx::without_gil([&] { return color::quantize_core(record, a); }));
  });
}

// ---------------------------------------------------------------------------
// putpalette, getpalette_with_input, remap_palette

PyObject* image_putpalette(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.putpalette", PUTPALETTE_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    // Exclusive because `color::putpalette` changes this record in place; the method then returns
    // None and makes no new image.
    auto borrow = pyx::borrow_exclusive(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    auto data = bound->convert(0, to_byte_vec);
    if (!data) return error_set();
    std::string rawmode = "RGB";
    // Tested with `given`, since this parameter's default is the string "RGB"; the parameters that
    // default to None are tested with `present`.
    if (bound->given(1)) {
      auto r = bound->convert(1, to_str);
      if (!r) return error_set();
      rawmode = std::move(*r);
    }
    CoreImage& record = image_record(self);
    auto done = pyx::without_gil([&] { return color::putpalette(record, *data, rawmode); });
    if (!done) return raise_error(std::move(done.error()));
    Py_RETURN_NONE;
  });
}

// Keeps the interpreter lock throughout. There are three outcomes: an error becomes an exception,
// an absent palette becomes None, and palette bytes become a list of ints.
PyObject* image_getpalette_with_input(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.getpalette_with_input", GETPALETTE_WITH_INPUT_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    std::optional<std::string> rawmode;
    if (bound->present(0)) {
      auto r = bound->convert(0, to_str);
      if (!r) return error_set();
      rawmode = std::move(*r);
    }
    auto palette = color::palette_for_rawmode(image_record(self), rawmode);
    if (!palette) return raise_error(std::move(palette.error()));
    // `palette` is an optional inside an expected: the test above looks at the outer layer for an
    // error, this one at the inner layer for a missing palette. That is why the bytes below need
    // two dereferences.
    if (!*palette) Py_RETURN_NONE;
    return release(byte_list(**palette));
  });
}

PyObject* image_remap_palette(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.remap_palette", REMAP_PALETTE_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    // An exclusive borrow although the record is const here and the outcome is handed back as an
    // image result.
    auto borrow = pyx::borrow_exclusive(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    auto dest_map = bound->convert(0, to_byte_vec);
    if (!dest_map) return error_set();
    std::optional<std::vector<std::uint8_t>> source;
    if (bound->present(1)) {
      auto s = bound->convert(1, to_byte_vec);
      if (!s) return error_set();
      source = std::move(*s);
    }
    const CoreImage& record = image_record(self);
    return image_result(pyx::without_gil([&] {
      // A missing source stays unset, which is not the same as an empty one: an empty
      // `source_palette` gives a span of length zero. The span points into `source`, which
      // outlives the call.
      std::optional<std::span<const std::uint8_t>> src;
      if (source) src = std::span<const std::uint8_t>(*source);
      return color::remap_palette(record, *dest_map, src);
    }));
  });
}

// ---------------------------------------------------------------------------
// palette_mode, indexed_color_table, apply_transparency, has_transparency_data

PyObject* image_palette_mode(PyObject* self, PyObject*) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    const auto mode = color::palette_mode(image_record(self));
    // No palette mode is a normal answer and gives None, not an exception.
    if (!mode) Py_RETURN_NONE;
    return release(pyx::new_str(*mode));
  });
}

// Turns flat palette bytes into a list of three-int tuples. Bytes after the last full group are
// ignored: 8 bytes give two tuples, from bytes 0 to 2 and 3 to 5.
PyResult<Ref> triple_list(const image::Bytes& palette) {
  const std::size_t n = palette.size() / 3;
  auto list = pyx::checked(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return error_set();
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* t = Py_BuildValue("(iii)", palette[3 * i], palette[3 * i + 1], palette[3 * i + 2]);
    // As in `byte_list`, leaving early releases the list together with the tuples already stored
    // in it.
    if (!t) return error_set();
    PyList_SetItem(list->get(), static_cast<Py_ssize_t>(i), t);  // steals the tuple
  }
  return list;
}

// The `mode` argument selects the table; the image's own mode is not consulted. The image matters
// only for "P", whose colours come from its palette.
PyObject* image_indexed_color_table(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.indexed_color_table", INDEXED_COLOR_TABLE_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    auto mode = bound->convert(0, to_str);
    if (!mode) return error_set();
    if (*mode == "P") {
      auto palette = color::palette_for_rawmode(image_record(self), "RGB");
      if (!palette) return raise_error(std::move(palette.error()));
      // An image without a palette gives an empty list here, where `getpalette_with_input` would
      // return None.
      return release(triple_list(palette->value_or(image::Bytes{})));
    }
    // Does not depend on the image: the list is built from a grey ramp running from 0 to 255.
    if (*mode == "L") return release(triple_list(ops::convert::grey_ramp_palette(0, 255)));
    // Any other mode is answered with a new empty list and raises nothing.
    return release(pyx::checked(PyList_New(0)));
  });
}

PyObject* image_apply_transparency(PyObject* self, PyObject*) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    // Exclusive because the record is changed in place while the interpreter lock is released.
    auto borrow = pyx::borrow_exclusive(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    CoreImage& record = image_record(self);
    auto done = pyx::without_gil([&] { return color::apply_transparency(record); });
    if (!done) return raise_error(std::move(done.error()));
    Py_RETURN_NONE;
  });
}

PyObject* image_has_transparency_data(PyObject* self, PyObject*) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    return PyBool_FromLong(color::has_transparency(image_record(self)) ? 1 : 0);
  });
}

// ---------------------------------------------------------------------------
// color_transparency

// The value as the first of its kinds that fits: an integer (signed 64-bit),
// a sequence of integers, a sequence of floats, a float; else invalid.
color::PixelValue read_pixel_value(PyObject* o) {
  // Starts as invalid, so falling through every attempt below needs no further step. The function
  // has no error return: a value it cannot read is reported through this state, with no Python
  // exception left set.
  color::PixelValue out{color::PixelValue::Invalid{}};
  // Floats are refused even if a subclass offers `__index__`, so a float is never taken as an
  // integer. A bool passes, as Python counts it as an int: True reads as 1.
  auto strict_int = [](PyObject* item) -> PyResult<std::int64_t> {
    if (PyFloat_Check(item) || !PyIndex_Check(item)) return pyx::raise(PyExc_TypeError, "not an integer");
    return to_i64(item);
  };
  auto strict_float = [](PyObject* item) -> PyResult<double> {
    const double v = PyFloat_AsDouble(item);
    // `PyFloat_AsDouble` returns -1.0 on failure, but -1.0 is also a valid value; only the pending
    // exception tells the two apart.
    if (v == -1.0 && PyErr_Occurred()) return error_set();
    return v;
  };
  if (auto v = strict_int(o)) {
    out.value = *v;
    return out;
  }
  // Each failed attempt leaves an exception set, which has to go before the next attempt calls
  // into Python again.
  PyErr_Clear();
  // A string is a sequence too, so it is excluded by name. It then fails the float attempt as
  // well, since `PyFloat_AsDouble` does not parse text, and ends up invalid.
  if (!PyUnicode_Check(o) && PySequence_Check(o)) {
    // One item that is not an integer fails the whole attempt. (1, 2) is kept as integers, while
    // (1, 2.5) is read again from the start as the floats 1.0 and 2.5.
    if (auto ints = to_vec(o, strict_int)) {
      out.value = std::move(*ints);
      return out;
    }
    PyErr_Clear();
    if (auto floats = to_vec(o, strict_float)) {
      out.value = std::move(*floats);
      return out;
    }
    PyErr_Clear();
  }
  // Also catches integers too large for 64 bits: 2**70 fails the first attempt, is no sequence,
  // and is read as a float here.
  if (auto f = strict_float(o)) {
    out.value = *f;
    return out;
  }
  PyErr_Clear();
  return out;
}

PyObject* image_color_transparency(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.color_transparency", COLOR_TRANSPARENCY_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    // Cannot fail at this point; an unreadable value is passed on as invalid, and
    // `color_transparency_grey` decides what that means for the image.
    const color::PixelValue value = read_pixel_value(bound->get(0));
    const CoreImage& record = image_record(self);
    // The conversion to "L" is passed in as a callback, so the record-level function can ask for a
    // grey image without choosing the conversion itself. This method does not release the
    // interpreter lock.
    auto grey = color::color_transparency_grey(record, value, [](const CoreImage& im) {
      return ops::convert::convert_image(im, "L", std::nullopt, std::nullopt);
    });
    if (!grey) return raise_error(std::move(grey.error()));
    auto mode = image::image_mode_name(record);
    if (!mode) return raise_error(std::move(mode.error()));
    const std::int64_t l = *grey;
    // Only "RGB" gets the grey level repeated as a tuple, so 76 becomes (76, 76, 76). Every other
    // mode, "RGBA" included, gets the plain integer.
    InfoValue out{*mode == "RGB" ? InfoValue::Value(InfoValue::IntTuple{{l, l, l}}) : InfoValue::Value(l)};
    return release(info_value_to_py(std::move(out)));
  });
}

// ---------------------------------------------------------------------------
// color3dlut

PyResult<std::array<std::uint32_t, 3>> to_lut_size(PyObject* o) {
  // Each of the three sizes must convert to an unsigned 32-bit number; if one fails, its exception
  // is passed on and no partial size is returned.
  auto t = to_tuple(o, to_u32, to_u32, to_u32);
  if (!t) return error_set();
  return std::array<std::uint32_t, 3>{std::get<0>(*t), std::get<1>(*t), std::get<2>(*t)};
}

PyObject* image_color3dlut(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.color3dlut", COLOR3DLUT_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    auto size = bound->convert(0, to_lut_size);
    if (!size) return error_set();
    auto table = bound->convert(1, to_float_vec);
    if (!table) return error_set();
    // Used when `channels` is omitted, although the signature above shows no default for it.
    std::uint32_t channels = 3;
    if (bound->present(2)) {
      auto c = bound->convert(2, to_u32);
      if (!c) return error_set();
      channels = *c;
    }
    std::optional<std::string> target;
    if (bound->present(3)) {
      auto t = bound->convert(3, to_str);
      if (!t) return error_set();
      target = std::move(*t);
    }
    // Must come before the lambda below, which moves the table away. A table that does not suit
    // the size and channel count is rejected here, before the interpreter lock is released.
    if (auto valid = color::validate_color3dlut(table->size(), *size, channels); !valid) {
      return raise_error(std::move(valid.error()));
    }
    const CoreImage& record = image_record(self);
    return image_result(pyx::without_gil([&] {
      // An omitted target mode stays unset and so differs from an empty string. The view points
      // into `target`, which lives until the outer lambda returns.
      std::optional<std::string_view> t;
      if (target) t = *target;
      return color::color3dlut(record, *size, std::move(*table), channels, t);
    }));
  });
}

// The flags must match each function's parameters, because Python picks the calling form from
// them: `METH_NOARGS` for the two-parameter functions, `METH_FASTCALL | METH_KEYWORDS` for those
// that take an argument array and keyword names. `fastcall` adapts the pointer of the second kind
// to the type the table stores, so a wrong flag would not be caught when compiling.
const PyMethodDef COLOR_METHODS[] = {
    {"convert", fastcall(&image_convert), METH_FASTCALL | METH_KEYWORDS, CONVERT_DOC},
    {"quantize", fastcall(&image_quantize), METH_FASTCALL | METH_KEYWORDS, QUANTIZE_DOC},
    {"putpalette", fastcall(&image_putpalette), METH_FASTCALL | METH_KEYWORDS, PUTPALETTE_DOC},
    {"getpalette_with_input", fastcall(&image_getpalette_with_input), METH_FASTCALL | METH_KEYWORDS,
     GETPALETTE_WITH_INPUT_DOC},
    {"remap_palette", fastcall(&image_remap_palette), METH_FASTCALL | METH_KEYWORDS, REMAP_PALETTE_DOC},
    {"palette_mode", &image_palette_mode, METH_NOARGS, PALETTE_MODE_DOC},
    {"indexed_color_table", fastcall(&image_indexed_color_table), METH_FASTCALL | METH_KEYWORDS,
     INDEXED_COLOR_TABLE_DOC},
    {"apply_transparency", &image_apply_transparency, METH_NOARGS, APPLY_TRANSPARENCY_DOC},
    {"has_transparency_data", &image_has_transparency_data, METH_NOARGS, HAS_TRANSPARENCY_DATA_DOC},
    {"color_transparency", fastcall(&image_color_transparency), METH_FASTCALL | METH_KEYWORDS,
     COLOR_TRANSPARENCY_DOC},
    {"color3dlut", fastcall(&image_color3dlut), METH_FASTCALL | METH_KEYWORDS, COLOR3DLUT_DOC},
};

}  // namespace

// The span refers to a table with static storage, so it stays valid for the life of the program.
// It also carries the number of entries, as the table has no null entry at its end.
std::span<const PyMethodDef> image_color_methods() { return COLOR_METHODS; }

}  // namespace mavrel::bindings
