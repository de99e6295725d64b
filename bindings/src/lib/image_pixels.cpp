// Image pixel access methods: `getpixel_formatted` (one pixel in the value
// shape of its mode), `putpixel_mode` (one pixel written, palette colours
// resolved to indices), `getdata_formatted` (every pixel, or one band) and
// `putdata_formatted` (a sequence of pixel values with a linear scale and
// offset). The record-level work is in lib/image_pixels_core.cpp; here
// Python values are turned into core values and back.
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "image/bands.hpp"
#include "image/modes/mode_family.hpp"
#include "lib/args.hpp"
#include "lib/image.hpp"
#include "image/front/color_ops.hpp"
#include "image/modes/mode.hpp"
#include "lib/image_pixels_core.hpp"

namespace mavrel::bindings {

namespace color = image::color_ops;

namespace {

using pixels::DataEntry;
using pixels::PixelArg;
using pyx::error_set;
using pyx::PyResult;
using pyx::Ref;

constexpr char GETPIXEL_DOC[] = "getpixel_formatted($self, xy)\n--\n\n";
constexpr char PUTPIXEL_DOC[] =
    "putpixel_mode($self, xy, value, info=None)\n--\n\n"
    "Mode-aware putpixel: expands values according to each mode's semantics.";
constexpr char GETDATA_DOC[] =
    "getdata_formatted($self, band)\n--\n\n"
    "Return getdata formatted as KVX expects.";
// The positions data 0, scale 1 and offset 2 are the indices image_putdata_formatted uses. It also
// repeats the defaults 1.0 and 0.0 as initial values, so a change of default belongs in both
// places.
constexpr char PUTDATA_DOC[] = "putdata_formatted($self, data, scale=1.0, offset=0.0)\n--\n\n";

constexpr const char* INT_TOO_BIG = "int too big to convert";
constexpr const char* NOT_A_SEQUENCE = "argument must be a sequence";
constexpr const char* NOT_A_TUPLE = "new style getargs format but argument is not a tuple";

// "1", "L", "P", "I", "F" and the 16-bit grey modes hold one value a pixel.
bool one_value_mode(std::string_view mode) {
  return image::mode_band_names(mode).size() == 1;
}

// "PA" also takes palette colours, so parse_pixel_value looks for a colour of three or four items
// before it applies the two-band rules.
bool two_band_mode(std::string_view mode) { return mode == "LA" || mode == "La" || mode == "PA"; }

// A signed 64-bit integer through the integer-index protocol; an overflow
// raises `overflow_type(overflow_message)`, other failures propagate.
PyResult<std::int64_t> index_i64(PyObject* o, PyObject* overflow_type, const char* overflow_message) {
  // Objects with __index__, bools among them, are accepted; floats raise TypeError here instead of
  // being cut to an integer.
  auto index = pyx::checked(PyNumber_Index(o));
  if (!index) return error_set();
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index->get(), &overflow);
  // On overflow the call returns -1 without setting an exception, so the flag is the only sign of
  // it. A real -1 gets past both tests because no error is pending.
  if (overflow != 0) return pyx::raise(overflow_type, overflow_message);
  if (v == -1 && PyErr_Occurred()) return error_set();
  return static_cast<std::int64_t>(v);
}

// -1.0 is both a valid number and the error mark, so it counts as a failure only when an exception
// is pending.
PyResult<double> float_of(PyObject* o) {
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return error_set();
  return v;
}

// Item `i` of a sequence, a new reference.
PyResult<Ref> item_at(PyObject* seq, Py_ssize_t i) { return pyx::checked(PySequence_GetItem(seq, i)); }

// A tuple's items as integers: element 0 signed 64-bit, later ones signed
// 32-bit.
PyResult<std::vector<std::int64_t>> tuple_ints(PyObject* t, Py_ssize_t n) {
  // The caller must pass a real tuple with at least n items. The items are borrowed from it and
  // need no release.
  std::vector<std::int64_t> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* e = PyTuple_GetItem(t, i);
    if (i == 0) {
      auto v = index_i64(e, PyExc_OverflowError, INT_TOO_BIG);
      if (!v) return error_set();
      out.push_back(*v);
    } else {
      auto v = to_long(e);
      if (!v) return error_set();
      out.push_back(*v);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// getpixel_formatted

using PixelValue = std::variant<std::int64_t, double, std::vector<std::uint8_t>>;

// Runs without the interpreter lock, so it must not touch Python objects; failures travel as
// CoreError and are raised by the caller. The alternative chosen sets the Python type: integer,
// float or tuple.
CoreResult<PixelValue> getpixel_core(const CoreImage& record, std::uint32_t x, std::uint32_t y) {
  auto pixels = record.pixels();
  if (!pixels) return std::unexpected(std::move(pixels.error()));
  const raster::DynamicImage& px = **pixels;
  const std::string mode = record.storage_mode_name(px.tag());
  if (x >= px.width() || y >= px.height()) return std::unexpected(CoreError::IndexError("image index out of range"));
  // Widened before the multiplication: row 70000 of an image 70000 wide starts at 4900000000,
  // which does not fit 32 bits.
  const std::uint64_t index = std::uint64_t{y} * px.width() + x;

  if (image::is_32bit_mode(mode)) {
    // Tested before multiplying, because a wrapped offset could be small enough to pass the size
    // test below.
    if (index > UINT64_MAX / 4) return std::unexpected(CoreError::InternalError("scalar pixel offset overflow"));
    const std::uint64_t offset = index * 4;
    const std::span<const std::uint8_t> bytes = px.as_bytes();
    if (bytes.size() < offset + 4) return std::unexpected(CoreError::InternalError("scalar pixel index out of bounds"));
    std::uint32_t u = 0;
    // Puts the four bytes together lowest first. 00 00 80 3F becomes 0x3F800000, which is 1.0 on
    // an "F" image and 1065353216 on an "I" image.
    for (int k = 0; k < 4; ++k) u |= std::uint32_t{bytes[offset + k]} << (8 * k);
    // The step through a signed 32-bit type keeps the sign: 0xFFFFFFFE comes out as -2, not
    // 4294967294.
    if (mode == "I") return PixelValue(static_cast<std::int64_t>(static_cast<std::int32_t>(u)));
    return PixelValue(static_cast<double>(std::bit_cast<float>(u)));
  }
  if (image::is_i16_mode(mode)) {
    const raster::L16Buffer grey = px.to_luma16();
    // The index counts 16-bit samples, not bytes, so it is used without scaling.
    if (index >= grey.samples().size()) return std::unexpected(CoreError::InternalError("I;16 pixel index out of bounds"));
    return PixelValue(static_cast<std::int64_t>(grey.samples()[index]));
  }

  const auto c = px.get_pixel(x, y);
  const std::uint8_t c0 = c[0], c1 = c[1], c2 = c[2], c3 = c[3];
  // The fallback for every mode name not listed in the switch, which includes "RGB" and names
  // longer than four characters.
  const std::vector<std::uint8_t> three{c0, c1, c2};
  switch (mode.size()) {
    case 1:
      if (mode == "1" || mode == "L" || mode == "P") return PixelValue(static_cast<std::int64_t>(c0));
      return PixelValue(three);
    case 2:
      // The second value comes from channel 3, the alpha place of the four-channel pixel; channels
      // 1 and 2 are left out.
      if (two_band_mode(mode)) return PixelValue(std::vector<std::uint8_t>{c0, c3});
      return PixelValue(three);
    case 3:
      if (mode == "LAB") {
        // The second and third bands are shifted by 128, modulo 256: a stored 0 reads as 128 and a
        // stored 200 as 72. The first band is unchanged.
        return PixelValue(
            std::vector<std::uint8_t>{c0, static_cast<std::uint8_t>(c1 + 128), static_cast<std::uint8_t>(c2 + 128)});
      }
      return PixelValue(three);
    case 4:
      if (mode == "RGBA" || mode == "RGBa" || mode == "RGBX" || mode == "CMYK") {
        return PixelValue(std::vector<std::uint8_t>{c0, c1, c2, c3});
      }
      return PixelValue(three);
    default: return PixelValue(three);
  }
}

// The tuple takes over each new integer, so nothing is released in the loop. If one can't be made,
// the tuple's owner frees what was filled so far.
PyResult<PyObject*> byte_tuple(std::span<const std::uint8_t> c) {
  auto tuple = pyx::checked(PyTuple_New(static_cast<Py_ssize_t>(c.size())));
  if (!tuple) return error_set();
  for (std::size_t i = 0; i < c.size(); ++i) {
    PyObject* v = PyLong_FromLong(c[i]);
    if (!v) return error_set();
    PyTuple_SetItem(tuple->get(), static_cast<Py_ssize_t>(i), v);
  }
  return tuple->release();
}

PyObject* image_getpixel_formatted(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.getpixel_formatted", GETPIXEL_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    // Coordinates are read as unsigned here, so there is no counting back from the far edge as in
    // image_putpixel_mode.
    auto xy = bound->convert(0, [](PyObject* o) { return to_tuple(o, to_u32, to_u32); });
    if (!xy) return error_set();
    const auto [x, y] = *xy;
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    const CoreImage& record = image_record(self);

    // In-memory 8-bit RGB: read straight from the buffer, lock held.
    if (const auto* native = record.get_if<CoreImage::Native>(); native && (!native->mode || *native->mode == "RGB")) {
      if (const auto* rgb = native->pixels->get_if<raster::Rgb8Buffer>()) {
        // This path skips getpixel_core, so it needs its own range test; the message is the same
        // so that callers see no difference.
        if (x >= rgb->width() || y >= rgb->height()) return pyx::raise(PyExc_IndexError, "image index out of range");
        const auto p = rgb->get_pixel(x, y);
        const std::uint8_t c[3] = {p[0], p[1], p[2]};
        return byte_tuple(c);
      }
    }

    // The lock is released only around the core call. The shared borrow stays held meanwhile, and
    // Python objects are made after the lock is back.
    auto value = pyx::without_gil([&] { return getpixel_core(record, x, y); });
    if (!value) return raise_error(std::move(value.error()));
    PyObject* number = nullptr;
    if (const auto* i = std::get_if<std::int64_t>(&*value)) number = PyLong_FromLongLong(*i);
    else if (const auto* f = std::get_if<double>(&*value)) number = PyFloat_FromDouble(*f);
    else return byte_tuple(std::get<std::vector<std::uint8_t>>(*value));
    if (!number) return error_set();
    return number;
  });
}

// ---------------------------------------------------------------------------
// putpixel_mode

PyResult<PixelArg> parse_pixel_value(PyObject* value, std::string_view mode) {
  // A one-item tuple stands for its item, so (7,) and 7 mean the same. A one-item list is not
  // unwrapped.
  PyObject* item = value;
  if (PyTuple_Check(value) && PyTuple_Size(value) == 1) item = PyTuple_GetItem(value, 0);
  // Must come before the integer test: on an "F" image the integer 3 has to become 3.0, and
  // anything Python can turn into a float is accepted.
  if (mode == "F") {
    auto f = float_of(item);
    if (!f) return error_set();
    return PixelArg{*f};
  }
  // Subclasses of int pass too, so True is written as 1.
  if (PyLong_Check(item)) {
    auto v = index_i64(item, PyExc_OverflowError, INT_TOO_BIG);
    if (!v) return error_set();
    return PixelArg{*v};
  }
  const bool sequence = PyTuple_Check(value) || PyList_Check(value);
  // -1 marks a value that is neither tuple nor list, so it can't match the lengths 3 and 4 below.
  const Py_ssize_t n = sequence ? PySequence_Size(value) : -1;
  const bool palette_colour = image::is_palette_mode(mode) && (n == 3 || n == 4);
  if (!palette_colour) {
    // A float on a one-value mode other than "F" ends here: 1.5 on an "L" image raises TypeError
    // instead of being rounded.
    if (one_value_mode(mode)) return pyx::raise(PyExc_TypeError, "color must be int or single-element tuple");
    if (!PyTuple_Check(value)) return pyx::raise(PyExc_TypeError, "color must be int or tuple");
  }
  if (palette_colour) {
    // The items are held as owned references, because converting one may run Python code that
    // changes the list they came from.
    std::vector<Ref> items;
    bool any_float = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
      auto e = item_at(value, i);
      if (!e) return error_set();
      any_float = any_float || PyFloat_Check(e->get());
      items.push_back(std::move(*e));
    }
    // A single float turns the whole colour into floats: (1, 2.5, 3) becomes 1.0, 2.5, 3.0. The
    // vector type tells the palette lookup which kind it got.
    if (any_float) {
      std::vector<double> out;
      for (const Ref& e : items) {
        auto f = float_of(e.get());
        if (!f) return error_set();
        out.push_back(*f);
      }
      return PixelArg{std::move(out)};
    }
    std::vector<std::int64_t> out;
    for (Py_ssize_t i = 0; i < n; ++i) {
      // Only the fit into 64 bits is tested here, so 300 passes this step. The exception type
      // differs by position: ValueError for the first three items, OverflowError for the fourth.
      auto v = i < 3 ? index_i64(items[i].get(), PyExc_ValueError, "bytes must be in range(0, 256)")
                     : index_i64(items[i].get(), PyExc_OverflowError, INT_TOO_BIG);
      if (!v) return error_set();
      out.push_back(*v);
    }
    return PixelArg{std::move(out)};
  }
  const Py_ssize_t size = PyTuple_Size(value);
  if (two_band_mode(mode)) {
    // A tuple of size 1 gets this far only if its item is not an int, since (7,) has already
    // returned as a plain integer.
    if (size == 1) return pyx::raise(PyExc_SystemError, NOT_A_TUPLE);
    if (size != 2) return pyx::raise(PyExc_TypeError, "color must be int, or tuple of one or two elements");
  } else if (size != 3 && size != 4) {
    return pyx::raise(PyExc_TypeError, "color must be int, or tuple of one, three or four elements");
  }
  auto ints = tuple_ints(value, size);
  if (!ints) return error_set();
  return PixelArg{std::move(*ints)};
}

// The palette indices an `info` dict keeps for itself: its "background" and
// "transparency" values that are whole numbers 0..255. Anything else is
// skipped.
std::vector<std::int32_t> special_indices(PyObject* info) {
  // Background is looked up before transparency, and equal values are kept twice: both set to 5
  // gives 5, 5. A null info gives an empty result.
  std::vector<std::int32_t> out;
  if (!info || !PyDict_Check(info)) return out;
  for (const char* key : {"background", "transparency"}) {
    PyObject* v = PyDict_GetItemString(info, key);  // borrowed; errors are suppressed
    if (!v) continue;
    const double f = PyFloat_AsDouble(v);
    if (f == -1.0 && PyErr_Occurred()) {
      // The error has to be cleared, or it would still be pending when the method later returns
      // successfully. A transparency given as bytes takes this way out.
      PyErr_Clear();
      continue;
    }
    // 5.0 is kept as 5, while 5.5 is skipped. NaN fails the first comparison, so the cast never
    // sees it.
    if (f >= 0.0 && f <= 255.0 && std::floor(f) == f) out.push_back(static_cast<std::int32_t>(f));
  }
  return out;
}

// The palette step of putpixel_mode: a colour of three or four items on a
// "P" or "PA" image resolved to its palette index (the palette may grow).
// `alpha_item` receives the fourth item of a "PA" colour.
PyResult<PixelArg> resolve_palette_colour(CoreImage& record, PyObject* value, PyObject* info, std::string_view mode,
                                          Py_ssize_t n, Ref& alpha_item) {
  // The number of items that take part in the palette lookup. On a "P" image with an RGB palette,
  // (10, 20, 30, 255) is looked up as (10, 20, 30), while a fourth item of 128 raises ValueError.
  // On "PA" the fourth item is set aside as alpha.
  Py_ssize_t colour_items = 3;
  if (mode == "PA") {
    if (n == 4) {
      auto a = item_at(value, 3);
      if (!a) return error_set();
      alpha_item = std::move(*a);
    }
  } else if (color::palette_mode(record) == std::optional<std::string>("RGBA")) {
    // With an RGBA palette, alpha is part of the colour, so all n items are kept, three or four.
    colour_items = n;
  } else if (n == 4) {
    auto fourth = item_at(value, 3);
    if (!fourth) return error_set();
    auto opaque = pyx::checked(PyLong_FromLong(255));
    if (!opaque) return error_set();
    // Compared as Python values, so 255.0 passes as well as 255. A comparison that raises gives
    // -1, which must be told apart from "not equal".
    const int equal = PyObject_RichCompareBool(fourth->get(), opaque->get(), Py_EQ);
    if (equal < 0) return error_set();
    if (!equal) return pyx::raise(PyExc_ValueError, "cannot add non-opaque RGBA color to RGB palette");
  }
  // Rebuilt as a tuple so that lists and tuples take the same route. Its three or four items on a
  // palette mode lead parse_pixel_value into its palette branch.
  auto colour = pyx::checked(PyTuple_New(colour_items));
  if (!colour) return error_set();
  for (Py_ssize_t i = 0; i < colour_items; ++i) {
    auto e = item_at(value, i);
    if (!e) return error_set();
    PyTuple_SetItem(colour->get(), i, e->release());
  }
  auto parsed = parse_pixel_value(colour->get(), mode);
  if (!parsed) return error_set();
  const std::vector<std::int32_t> reserved = special_indices(info);
  auto resolved = pixels::putpixel_palette_index(record, *parsed, reserved);
  if (!resolved) return raise_error(std::move(resolved.error()));
  return std::move(*resolved);
}

// putpixel's coordinates: a two-item sequence of signed 32-bit integers.
PyResult<std::array<std::int32_t, 2>> putpixel_xy(PyObject* xy) {
  // Lists and tuples skip the import; other types must count as a collections.abc.Sequence, so
  // merely having a length and indexing is not enough.
  bool sequence = PyList_Check(xy) || PyTuple_Check(xy);
  if (!sequence) {
    auto abc = pyx::checked(PyImport_ImportModule("collections.abc"));
    if (!abc) return error_set();
    auto seq_type = pyx::checked(PyObject_GetAttrString(abc->get(), "Sequence"));
    if (!seq_type) return error_set();
    const int r = PyObject_IsInstance(xy, seq_type->get());
    // A failing instance check is reported and cleared here, then handled as "not a sequence", so
    // the caller gets the TypeError below.
    if (r < 0) PyErr_WriteUnraisable(xy);
    sequence = r > 0;
  }
  if (!sequence) {
    // None is spelled out because its type name would read "NoneType" in the message.
    std::string name = "None";
    if (xy != Py_None) {
      auto t = pyx::type_name_of(xy);
      if (!t) return error_set();
      name = std::move(*t);
    }
    return pyx::raise(PyExc_TypeError, "argument 1 must be 2-item sequence, not " + name);
  }
  const Py_ssize_t n = PySequence_Size(xy);
  if (n < 0) return error_set();
  if (n != 2) return pyx::raise(PyExc_TypeError, "argument 1 must be sequence of length 2, not " + std::to_string(n));
  std::array<std::int32_t, 2> out{};
  for (Py_ssize_t i = 0; i < 2; ++i) {
    auto e = item_at(xy, i);
    if (!e) return error_set();
    auto v = to_long(e->get());
    if (!v) return error_set();
    out[static_cast<std::size_t>(i)] = *v;
  }
  return out;
}

PyObject* image_putpixel_mode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.putpixel_mode", PUTPIXEL_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    // Stays null when no dict is passed, which special_indices takes as no reserved indices.
    PyObject* info = nullptr;
    if (bound->present(2)) {
      auto dict = bound->convert(2, [](PyObject* o) -> PyResult<PyObject*> {
        if (!PyDict_Check(o)) return detail::raise_not_a(o, "dict");
        return o;
      });
      if (!dict) return error_set();
      info = *dict;
    }
    PyObject* xy_arg = bound->get(0);
    PyObject* value = bound->get(1);
    // Held from reading the mode to the final write, so the mode, palette and size used along the
    // way all describe the same image state.
    auto borrow = pyx::borrow_exclusive(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    CoreImage& record = image_record(self);
    auto mode = image::image_mode_name(record);
    if (!mode) return raise_error(std::move(mode.error()));

    std::optional<PixelArg> resolved;
    // Stays empty except for a four-item colour on a "PA" image, which is how the write step knows
    // whether an alpha was given.
    Ref alpha_item;
    if (image::is_palette_mode(*mode) && (PyList_Check(value) || PyTuple_Check(value))) {
      const Py_ssize_t n = PySequence_Size(value);
      if (n < 0) return error_set();
      // Other lengths are not colours and are left to parse_pixel_value further down, which
      // accepts or refuses them by mode.
      if (n == 3 || n == 4) {
        auto r = resolve_palette_colour(record, value, info, *mode, n, alpha_item);
        if (!r) return error_set();
        resolved = std::move(*r);
      }
    }

    // Read after the colour is resolved: if both are bad, the colour's error is the one raised,
    // and the palette may already have grown when the position is refused.
    auto xy = putpixel_xy(xy_arg);
    if (!xy) return error_set();
    auto size = record.size();
    if (!size) return raise_error(std::move(size.error()));
    // Negative positions count from the far edge: on a width of 100, -1 becomes 99, while -101
    // becomes -1 and is refused. The 64-bit type lets the sum and comparisons work without
    // wrapping.
    std::int64_t x = (*xy)[0];
    std::int64_t y = (*xy)[1];
    if (x < 0) x += size->width;
    if (y < 0) y += size->height;
    if (x < 0 || y < 0 || x >= size->width || y >= size->height) {
      return pyx::raise(PyExc_IndexError, "image index out of range");
    }

    PixelArg write;
    if (resolved) {
      write = std::move(*resolved);
      if (alpha_item) {
        // The alpha is converted even if the result is not a pair, so a bad alpha always raises.
        // For a pair it replaces the second number: index 12 with alpha 40 is written as 12, 40.
        auto a = to_long(alpha_item.get());
        if (!a) return error_set();
        if (auto* pair = std::get_if<std::vector<std::int64_t>>(&write.value); pair && pair->size() == 2) {
          (*pair)[1] = *a;
        }
      }
    } else {
      auto parsed = parse_pixel_value(value, *mode);
      if (!parsed) return error_set();
      write = std::move(*parsed);
    }
    // The casts lose nothing, because the range test above has left both values non-negative and
    // below the image size.
    auto done = pixels::pixel_value_for_mode(record, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                                             write);
    if (!done) return raise_error(std::move(done.error()));
    Py_RETURN_NONE;
  });
}

// ---------------------------------------------------------------------------
// getdata_formatted

using DataValue = std::variant<image::Bytes, std::vector<std::int32_t>, std::vector<float>, std::vector<std::uint16_t>>;

// Called without the interpreter lock, so it works on core values only. Bytes come back for 8-bit
// modes, and a typed number vector for the 32-bit and 16-bit ones.
CoreResult<DataValue> getdata_core(const CoreImage& record, const std::string& mode, std::optional<std::int32_t> band) {
  const bool scalar = image::is_32bit_mode(mode);
  if (band) {
    // These modes refuse any band number, even 0; their values are available only with no band
    // given.
    if (scalar || image::is_i16_mode(mode)) return std::unexpected(CoreError::ValueError("image has wrong mode"));
    auto bytes = image::getband(record, band);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return DataValue(std::move(*bytes));
  }
  if (!scalar && !image::is_i16_mode(mode)) {
    auto bytes = image::getband(record, std::nullopt);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return DataValue(std::move(*bytes));
  }
  auto pixels = record.pixels();
  if (!pixels) return std::unexpected(std::move(pixels.error()));
  const raster::DynamicImage& px = **pixels;
  if (image::is_i16_mode(mode)) {
    const raster::L16Buffer grey = px.to_luma16();
    // Copied out because the grey buffer is local and ends with this block.
    return DataValue(std::vector<std::uint16_t>(grey.samples().begin(), grey.samples().end()));
  }
  auto dims = raster::CheckedDims::create(px.width(), px.height(), 4);
  if (!dims) return std::unexpected(std::move(dims.error()));
  const std::span<const std::uint8_t> bytes = px.as_bytes();
  // The copies below take exactly four bytes a pixel, so the storage must match that size before
  // either of them runs.
  if (bytes.size() != dims->pixels * 4) {
    return std::unexpected(CoreError::InternalError(mode + " image has invalid scalar storage"));
  }
  const std::size_t n = static_cast<std::size_t>(dims->pixels);
  if (mode == "I") {
    std::vector<std::int32_t> out(n);
    std::memcpy(out.data(), bytes.data(), n * 4);  // little-endian storage on every target
    return DataValue(std::move(out));
  }
  // Reached by 32-bit modes other than "I", which are read as floats, the same split getpixel_core
  // makes.
  std::vector<float> out(n);
  std::memcpy(out.data(), bytes.data(), n * 4);
  return DataValue(std::move(out));
}

// The maker must return a new reference or null with an error set, as the list takes over what it
// is given.
template <class T, class Make>
PyResult<PyObject*> number_list(const std::vector<T>& values, Make&& make) {
  auto list = pyx::checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return error_set();
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* v = make(values[i]);
    if (!v) return error_set();
    PyList_SetItem(list->get(), static_cast<Py_ssize_t>(i), v);
  }
  return list->release();
}

PyObject* image_getdata_formatted(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.getdata_formatted", GETDATA_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    // Left empty when no band is passed, which getdata_core takes as a request for the whole
    // image.
    std::optional<std::int32_t> band;
    if (bound->present(0)) {
      auto b = bound->convert(0, to_long);
      if (!b) return error_set();
      band = *b;
    }
    // Stays held while the lock is released below, when other Python threads can run and call
    // methods on the same image.
    auto borrow = pyx::borrow_exclusive(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    const CoreImage& record = image_record(self);
    auto mode = image::image_mode_name(record);
    if (!mode) return raise_error(std::move(mode.error()));
    auto data = pyx::without_gil([&] { return getdata_core(record, *mode, band); });
    if (!data) return raise_error(std::move(data.error()));
    if (const auto* bytes = std::get_if<image::Bytes>(&*data)) {
      auto obj = new_bytes(*bytes);
      if (!obj) return error_set();
      return obj->release();
    }
    if (const auto* ints = std::get_if<std::vector<std::int32_t>>(&*data)) {
      return number_list(*ints, [](std::int32_t v) { return PyLong_FromLong(v); });
    }
    if (const auto* reals = std::get_if<std::vector<float>>(&*data)) {
      // Widening to double shows the stored 32-bit value exactly, so a pixel set to 0.1 reads back
      // as 0.10000000149011612.
      return number_list(*reals, [](float v) { return PyFloat_FromDouble(v); });
    }
    return number_list(std::get<std::vector<std::uint16_t>>(*data), [](std::uint16_t v) { return PyLong_FromLong(v); });
  });
}

// ---------------------------------------------------------------------------
// putdata_formatted

// A Python bytes object kept alive as the owner of a PutData buffer. The
// last owner may be let go on any thread: it takes the interpreter lock to
// release the object (and leaks it once the interpreter is gone).
compute::PutDataBuffer shared_bytes_buffer(PyObject* bytes_object) {
  // The argument must be a bytes object, which the caller has tested. The pointer leads into that
  // object's own storage, so it is valid only while the owner below lives.
  char* data = nullptr;
  Py_ssize_t size = 0;
  PyBytes_AsStringAndSize(bytes_object, &data, &size);
  // Taken before the owner exists, to pair with the release in its deleter. If creating the
  // shared_ptr throws, it runs the deleter, so the count still balances.
  Py_INCREF(bytes_object);
  std::shared_ptr<const void> owner(static_cast<const void*>(bytes_object), [](const void* p) {
    if (!Py_IsInitialized()) return;
    // Works whether or not the current thread already holds the lock, which the deleter can't
    // know.
    const PyGILState_STATE state = PyGILState_Ensure();
    Py_DECREF(static_cast<PyObject*>(const_cast<void*>(p)));
    PyGILState_Release(state);
  });
  return compute::PutDataBuffer::from_owner(std::move(owner),
                                            {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)});
}

// One item of the item-by-item path as a data entry.
PyResult<DataEntry> data_item(PyObject* item, bool one_value, bool two_band) {
  // On one-value modes nothing raises here. A nested sequence, strings included, becomes an empty
  // list entry, and an item that can't be read as a number, such as None, becomes -1.0.
  if (one_value) {
    if (PySequence_Check(item)) return DataEntry{std::vector<std::int64_t>{}};
    const double v = PyFloat_AsDouble(item);
    if (v == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return DataEntry{-1.0};
    }
    return DataEntry{v};
  }
  // From here on the mode has several bands. Integers, floats and tuples are told apart, and any
  // other type raises TypeError.
  if (PyLong_Check(item)) {
    const long long v = PyLong_AsLongLong(item);
    if (v == -1 && PyErr_Occurred()) return error_set();
    return DataEntry{static_cast<std::int64_t>(v)};
  }
  if (PyFloat_Check(item)) return DataEntry{PyFloat_AsDouble(item)};
  if (PyTuple_Check(item)) {
    const Py_ssize_t n = PyTuple_Size(item);
    if (n == 1) {
      PyObject* e = PyTuple_GetItem(item, 0);
      if (!PyLong_Check(e)) {
        // Both cases refuse a one-item tuple without an int, but the exception type depends on the
        // mode: SystemError for two bands, TypeError for the rest.
        if (two_band) return pyx::raise(PyExc_SystemError, NOT_A_TUPLE);
        return pyx::raise(PyExc_TypeError, "color must be int, or tuple of one, three or four elements");
      }
      const long long v = PyLong_AsLongLong(e);
      if (v == -1 && PyErr_Occurred()) return error_set();
      // The tuple is dropped, so (7,) gives the same entry as 7.
      return DataEntry{static_cast<std::int64_t>(v)};
    }
    std::vector<std::int64_t> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* e = PyTuple_GetItem(item, i);
      // The same split as in tuple_ints: the first item may use 64 bits, and later ones go through
      // to_long. An empty tuple skips the loop and gives an empty entry.
      if (i == 0) {
        const long long v = PyLong_AsLongLong(e);
        if (v == -1 && PyErr_Occurred()) return error_set();
        out.push_back(v);
      } else {
        auto v = to_long(e);
        if (!v) return error_set();
        out.push_back(*v);
      }
    }
    return DataEntry{std::move(out)};
  }
  return pyx::raise(PyExc_TypeError, "color must be int or tuple");
}

// An exact list or tuple of numbers in one pass: signed 64-bit integers when
// every item is exactly an int (and fits), else on one-value modes floats
// when every item is exactly an int or a float. None when neither applies.
std::optional<pixels::Numbers> exact_numbers(PyObject* data, Py_ssize_t n, bool one_value) {
  const bool list = PyList_Check(data);
  // Borrowing is enough because nothing in this function runs Python code that could change the
  // list; the exact type tests below are what guarantee that.
  std::vector<PyObject*> items(static_cast<std::size_t>(n));  // borrowed
  for (Py_ssize_t i = 0; i < n; ++i) {
    items[static_cast<std::size_t>(i)] = list ? PyList_GetItem(data, i) : PyTuple_GetItem(data, i);
  }
  // Both start true, so empty data counts as all integers and gives an empty integer vector.
  bool all_int = true;
  bool all_number = true;
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Compared by exact type because a subclass could have its own __float__, which would run
    // while the pointers are only borrowed.
    PyTypeObject* t = Py_TYPE(items[i]);
    const bool is_int = t == &PyLong_Type;
    all_int = all_int && is_int;
    all_number = all_number && (is_int || t == &PyFloat_Type);
  }
  // [1, 2.5] is taken as 1.0, 2.5 on an "L" image but gives no result on "RGB", where floats are
  // left to the item-by-item path.
  if (!(one_value ? all_number : all_int)) return std::nullopt;
  if (all_int) {
    std::vector<std::int64_t> ints(static_cast<std::size_t>(n));
    bool fits = true;
    for (Py_ssize_t i = 0; i < n && fits; ++i) {
      int overflow = 0;
      ints[static_cast<std::size_t>(i)] = PyLong_AsLongLongAndOverflow(items[i], &overflow);
      fits = overflow == 0;
    }
    if (fits) return pixels::Numbers(std::move(ints));
    // An integer beyond 64 bits, such as 2**70, rules out several-band modes here; one-value modes
    // go on and read every item as a float, here about 1.18e21.
    if (!one_value) return std::nullopt;
  }
  std::vector<double> reals(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const double v = PyFloat_AsDouble(items[i]);
    if (v == -1.0 && PyErr_Occurred()) {
      // An integer too large even for a double, such as 10**400, ends up here. The caller then
      // goes item by item, where data_item turns it into -1.0.
      PyErr_Clear();
      return std::nullopt;
    }
    reals[static_cast<std::size_t>(i)] = v;
  }
  return pixels::Numbers(std::move(reals));
}

PyObject* image_putdata_formatted(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.putdata_formatted", PUTDATA_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    PyObject* data = bound->get(0);
    double scale = 1.0;
    double offset = 0.0;
    if (bound->given(1)) {
      auto s = bound->convert(1, to_f64);
      if (!s) return error_set();
      scale = *s;
    }
    if (bound->given(2)) {
      auto o = bound->convert(2, to_f64);
      if (!o) return error_set();
      offset = *o;
    }
    if (!PySequence_Check(data)) return pyx::raise(PyExc_TypeError, NOT_A_SEQUENCE);
    const Py_ssize_t n = PySequence_Size(data);
    if (n < 0) {
      // Whatever __len__ raised is replaced, so callers see one error for all unusable data.
      PyErr_Clear();
      return pyx::raise(PyExc_TypeError, NOT_A_SEQUENCE);
    }

    // Read in a scope of its own so that the shared borrow has ended before the exclusive ones
    // below are requested.
    std::string mode;
    {
      auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
      if (!borrow) return error_set();
      const CoreImage& record = image_record(self);
      auto size = record.size();
      if (!size) return raise_error(std::move(size.error()));
      // Fewer entries than pixels are allowed and more are refused: a 2 by 2 image takes up to
      // four. The product is widened to 64 bits first.
      if (static_cast<std::uint64_t>(n) > std::uint64_t{size->width} * size->height) {
        return raise_error(CoreError::TypeError("too many data entries"));
      }
      // Called for its failure alone, which stops the method before anything is written; the count
      // is not used here.
      auto bands = pixels::putdata_band_count(record);
      if (!bands) return raise_error(std::move(bands.error()));
      auto m = image::image_mode_name(record);
      if (!m) return raise_error(std::move(m.error()));
      mode = std::move(*m);
    }
    const bool one_value = one_value_mode(mode);
    const std::size_t count = static_cast<std::size_t>(n);

    if (PyBytes_Check(data)) {
      auto borrow = pyx::borrow_exclusive(pyx::borrow_flag_of(self));
      if (!borrow) return error_set();
      CoreImage& record = image_record(self);
      // Bytes are offered first as a shared buffer, then as a plain span. Each call answers false
      // if it did not take the data, and after two refusals the bytes go item by item as integers.
      auto shared = pixels::putdata_shared_bytes(record, shared_bytes_buffer(data), count, scale, offset);
      if (!shared) return raise_error(std::move(shared.error()));
      if (*shared) Py_RETURN_NONE;
      char* raw = nullptr;
      Py_ssize_t length = 0;
      if (PyBytes_AsStringAndSize(data, &raw, &length) < 0) return error_set();
      auto handled = pixels::putdata_bytes(
          record, {reinterpret_cast<const std::uint8_t*>(raw), static_cast<std::size_t>(length)}, count, scale, offset);
      if (!handled) return raise_error(std::move(handled.error()));
      if (*handled) Py_RETURN_NONE;
    } else if (PyList_CheckExact(data) || PyTuple_CheckExact(data)) {
      // No result is not an error: the same data then goes through the item-by-item path, which
      // reports problems for the individual entry.
      if (auto numbers = exact_numbers(data, n, one_value)) {
        auto borrow = pyx::borrow_exclusive(pyx::borrow_flag_of(self));
        if (!borrow) return error_set();
        auto done = pixels::putdata_numbers(image_record(self), *numbers, scale, offset);
        if (!done) return raise_error(std::move(done.error()));
        Py_RETURN_NONE;
      }
    }

    // Item by item.
    std::vector<Ref> items;
    if (PyList_CheckExact(data) || PyTuple_CheckExact(data) || PyBytes_Check(data)) {
      items.reserve(count);
      for (Py_ssize_t i = 0; i < n; ++i) {
        auto e = item_at(data, i);
        if (!e) return error_set();
        items.push_back(std::move(*e));
      }
    } else {
      // Other sequences, list and tuple subclasses among them, are read through their own
      // iterator, and an error while iterating is replaced by the same TypeError.
      PyObject* iter = PyObject_GetIter(data);
      if (!iter) {
        PyErr_Clear();
        return pyx::raise(PyExc_TypeError, NOT_A_SEQUENCE);
      }
      Ref owned_iter = Ref::steal(iter);
      while (PyObject* raw = PyIter_Next(iter)) items.push_back(Ref::steal(raw));
      // PyIter_Next returns null both at the end and on failure, so the pending error is what
      // tells them apart.
      if (PyErr_Occurred()) {
        PyErr_Clear();
        return pyx::raise(PyExc_TypeError, NOT_A_SEQUENCE);
      }
      // An iterator may yield more than the reported length, which is all that was checked against
      // the image size. The surplus is dropped; a shorter run is accepted as it is.
      if (items.size() > count) items.resize(count);
    }
    const bool two_band = two_band_mode(mode);
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto entry = data_item(items[i].get(), one_value, two_band);
      if (!entry) return error_set();
      // Borrowed anew for each item and only after the conversion, which may run Python code that
      // uses this image. Entries are written one at a time, so if item 3 fails, items 0 to 2 stay
      // written.
      auto borrow = pyx::borrow_exclusive(pyx::borrow_flag_of(self));
      if (!borrow) return error_set();
      auto done = pixels::write_pixel_values(image_record(self), i, *entry, scale, offset);
      if (!done) return raise_error(std::move(done.error()));
    }
    Py_RETURN_NONE;
  });
}

// Like the table in image_info.cpp, it has no null entry at the end. Each function takes keywords,
// so each goes through fastcall and needs both flags.
const PyMethodDef PIXEL_METHODS[] = {
    {"getpixel_formatted", fastcall(&image_getpixel_formatted), METH_FASTCALL | METH_KEYWORDS, GETPIXEL_DOC},
    {"putpixel_mode", fastcall(&image_putpixel_mode), METH_FASTCALL | METH_KEYWORDS, PUTPIXEL_DOC},
    {"getdata_formatted", fastcall(&image_getdata_formatted), METH_FASTCALL | METH_KEYWORDS, GETDATA_DOC},
    {"putdata_formatted", fastcall(&image_putdata_formatted), METH_FASTCALL | METH_KEYWORDS, PUTDATA_DOC},
};

}  // namespace

// The table has static storage, so the span stays valid for the life of the program.
std::span<const PyMethodDef> image_pixel_methods() { return PIXEL_METHODS; }

}  // namespace mavrel::bindings
