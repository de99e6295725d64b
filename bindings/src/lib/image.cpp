// The `Image` class: its type object, construction (`__new__`, `new`,
// `frombytes`), `__repr__`, the properties and the record-level methods
// (`copy`, `_clone_handle`, `load`, `close`, `getim`).
#include "lib/image.hpp"

#include "support/pool.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <string_view>

#include "color/color.hpp"
#include "compute/dispatch/backend.hpp"
#include "compute/materialized.hpp"
#include "image/load.hpp"
#include "lib/args.hpp"
#include "ops/array.hpp"
#include "raster/buffer.hpp"

namespace mavrel::bindings {

using pyx::checked;
using pyx::error_set;
using pyx::PyResult;
using pyx::Ref;

// ---------------------------------------------------------------------------
// Record helpers

PyResult<Ref> new_bytes(std::span<const std::uint8_t> data) {
  // A null source gives a bytes object with uninitialised contents. Writing into it is allowed
  // only because no other code has seen it yet, so it must be filled before it is returned.
  auto out = checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(data.size())));
  if (!out) return error_set();
  char* dst = PyBytes_AsString(out->get());
  if (!dst) return error_set();
  // 1 << 20 is 1,048,576 bytes. A span of exactly that size already takes the pool path; a smaller
  // one is copied on this thread with the interpreter lock held.
  constexpr std::size_t LARGE_COPY = std::size_t{1} << 20;
  if (data.size() >= LARGE_COPY) {
    // A fresh object's pages fault in on first write; the pool's pieces
    // spread those faults (and the copy) over the workers.
    pyx::GilRelease released;
    // No Python API may be called until `released` leaves its scope. `out` keeps the destination
    // alive meanwhile, and the caller must keep `data` alive and unchanged, since other Python
    // threads can run now.
    support::prefault_for_writing(dst, data.size());
    support::copy_bytes(dst, data.data(), data.size());
  } else if (!data.empty()) {
    // The emptiness test matters because an empty span may hold a null pointer, which memcpy does
    // not accept even for zero bytes.
    std::memcpy(dst, data.data(), data.size());
  }
  return out;
}

// Consumes the record and makes an instance of Image itself, so results are not of the receiver's
// subclass.
PyResult<Ref> wrap_image(CoreImage record) {
  return pyx::make_instance(image_type(), ImagePayload{std::move(record)});
}

// The last step of bindings that produce an image: an error is raised as a Python exception, a
// record is wrapped, and the new reference passes to the caller.
PyResult<PyObject*> image_result(CoreResult<CoreImage> result) {
  if (!result) return raise_error(std::move(result.error()));
  auto wrapped = wrap_image(std::move(*result));
  if (!wrapped) return error_set();
  return wrapped->release();
}

namespace {

// Gives up the Ref's ownership so that the raw pointer carries the one reference a Python function
// returns.
PyResult<PyObject*> release(PyResult<Ref> r) {
  if (!r) return error_set();
  return r->release();
}

// ---------------------------------------------------------------------------
// Colour resolution of `Image.new`

// The forms under which a colour argument can be read; each is tried on its
// own and a form whose conversion fails is simply absent.
struct ColorForms {
  // Several forms can be set at once: 7 fills `byte`, `integer` and `real`, 300 only the last two,
  // and (1, 2, 3) only `triple`. Which one counts depends on the mode and is decided in
  // resolve_new_color.
  std::optional<std::string> text;
  std::optional<std::uint8_t> byte;
  std::optional<std::array<std::uint8_t, 2>> pair;
  std::optional<std::array<std::uint8_t, 3>> triple;
  std::optional<std::array<std::uint8_t, 4>> quad;
  std::optional<std::int32_t> integer;
  std::optional<float> real;
};

std::optional<std::uint8_t> lenient_byte(PyObject* o) {
  const auto v = pyx::lenient_i64(o);
  // The range is checked before narrowing, so 256 is refused and does not wrap to 0.
  if (!v || *v < 0 || *v > 255) return std::nullopt;
  return static_cast<std::uint8_t>(*v);
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> lenient_byte_tuple(PyObject* o) {
  // Only a tuple of exactly N items qualifies, not a list, so at most one of `pair`, `triple` and
  // `quad` can be set.
  if (!PyTuple_Check(o) || PyTuple_Size(o) != static_cast<Py_ssize_t>(N)) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    // PyTuple_GetItem returns a borrowed reference, so there is nothing to release.
    const auto b = lenient_byte(PyTuple_GetItem(o, static_cast<Py_ssize_t>(i)));
    if (!b) return std::nullopt;
    out[i] = *b;
  }
  return out;
}

ColorForms read_color_forms(PyObject* color) {
  ColorForms forms;
  // A tuple of one item stands for its item, as the messages that name a
  // "single-element tuple" promise.
  if (PyTuple_Check(color) && PyTuple_Size(color) == 1) color = PyTuple_GetItem(color, 0);
  // `color` may now be an item borrowed from the caller's tuple, which keeps it alive. Only one
  // level is unwrapped: ((5,),) leaves (5,), which none of the forms reads.
  if (PyUnicode_Check(color)) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(color, &size)) {
      forms.text.emplace(utf8, static_cast<std::size_t>(size));
    } else {
      PyErr_Clear();
    }
  }
  forms.byte = lenient_byte(color);
  forms.pair = lenient_byte_tuple<2>(color);
  forms.triple = lenient_byte_tuple<3>(color);
  forms.quad = lenient_byte_tuple<4>(color);
  // Values outside 32 bits leave `integer` absent; they are not truncated.
  if (const auto v = pyx::lenient_i64(color); v && *v >= INT32_MIN && *v <= INT32_MAX) {
    forms.integer = static_cast<std::int32_t>(*v);
  }
  // PyFloat_AsDouble returns -1.0 both on failure and for a real -1.0. Only a pending exception
  // marks the failure, so the colour -1.0 still reaches the else branch and is stored.
  const double real = PyFloat_AsDouble(color);
  if (real == -1.0 && PyErr_Occurred()) PyErr_Clear();
  else forms.real = static_cast<float>(real);
  return forms;
}


// What `new` builds: an image filled with a colour value through
// `CoreImage::create`, or for mode "P" an indexed image of one index and no
// palette entries.
struct NewColor {
  // What the bits mean depends on the mode: packed RGBA, a bare integer, or the bit pattern of a
  // float. When `palette_index` is set, image_new ignores this value.
  std::uint32_t packed = 0;
  std::optional<std::uint8_t> palette_index;
};

// The order of the tests is the rule. Text wins in every mode; then the modes wider than a byte
// take their own form, before `byte` can claim a small number; the tuples come last. In mode "F",
// 7 is therefore stored as the float 7.0 and not as the byte 7.
CoreResult<NewColor> resolve_new_color(std::string_view mode, const ColorForms* forms) {
  using color::pack_rgba;
  const bool p = mode == "P";
  if (!forms) {  // no colour, or None
    // Mode "P" gets index 0 and so still takes the indexed path; other modes get packed 0.
    if (p) return NewColor{0, 0};
    return NewColor{};
  }
  if (forms->text) {
    auto packed = color::parse_color_string(*forms->text);
    if (!packed) return std::unexpected(std::move(packed.error()));
    // No palette index is set, so a named colour in mode "P" goes through CoreImage::create and
    // not through indexed_fill.
    return NewColor{*packed, std::nullopt};
  }
  // The cast keeps the two's complement bits: -1 becomes 0xFFFFFFFF.
  if (mode == "I" && forms->integer) return NewColor{static_cast<std::uint32_t>(*forms->integer), std::nullopt};
  // The float's bits are carried, not its numeric value: 1.0 becomes 0x3F800000.
  if (mode == "F" && forms->real) return NewColor{std::bit_cast<std::uint32_t>(*forms->real), std::nullopt};
  if (image::is_i16_mode(mode) && forms->integer) {
    // Only the low 16 bits are kept: 70000 becomes 4464 and -1 becomes 65535.
    return NewColor{static_cast<std::uint32_t>(*forms->integer) & 0xFFFFu, std::nullopt};
  }
  // In mode "P" the number is an index, not a colour. Elsewhere it is passed on as a bare value,
  // without being spread over the channels here.
  if (forms->byte) {
    if (p) return NewColor{0, *forms->byte};
    return NewColor{*forms->byte, std::nullopt};
  }
  if (forms->pair) {
    if (p) return std::unexpected(CoreError::TypeError("color must be int or single-element tuple"));
    const auto [l, a] = *forms->pair;
    // The first value serves as red, green and blue, the second as alpha: (10, 200) packs as 10,
    // 10, 10, 200.
    return NewColor{pack_rgba(l, l, l, a), std::nullopt};
  }
  if (forms->triple) {
    // These modes hold one number per pixel, so three values are refused. Mode "F" is refused
    // separately because its message differs.
    if (mode == "1" || mode == "I" || mode == "L" || image::is_i16_mode(mode)) {
      return std::unexpected(CoreError::TypeError("color must be int or single-element tuple"));
    }
    if (mode == "F") return std::unexpected(CoreError::TypeError("must be real number, not tuple"));
    const auto [r, g, b] = *forms->triple;
    // Three values carry no alpha, so the colour is made opaque with 255.
    return NewColor{pack_rgba(r, g, b, 255), std::nullopt};
  }
  if (forms->quad) {
    const auto [r, g, b, a] = *forms->quad;
    if (p && a != 255) {
      return std::unexpected(CoreError::ValueError("cannot add non-opaque RGBA color to RGB palette"));
    }
    return NewColor{pack_rgba(r, g, b, a), std::nullopt};
  }
  return NewColor{};
}

// A "P" image whose every index is `index`, with no palette entries.
CoreResult<CoreImage> indexed_fill(std::uint32_t width, std::uint32_t height, std::uint8_t index) {
  // Widening before the product avoids wrap-around: 65536 by 65536 would be 0 in 32 bits and slip
  // past the limit. The check comes before any memory is requested.
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (pixels > raster::MAX_PIXELS) return std::unexpected(raster::pixel_limit_error(pixels));
  try {
    CoreImage::Indexed ix;
    ix.indices = raster::from_pixel_l8(width, height, index);
    // Each image gets a cache of its own, so nothing materialized for another image can show up in
    // it.
    ix.cache = compute::new_materialized_cache();
    return CoreImage(std::move(ix));
  } catch (const std::bad_alloc&) {
    // Allocation failure is turned into an error value, because callers of a CoreResult function
    // look for failures in the result.
    return std::unexpected(CoreError::MemoryError(""));
  }
}

// ---------------------------------------------------------------------------
// Construction

constexpr char CLASS_DOC[] = "Image()\n--\n\n";
// The part before `--` is the signature CPython exposes as `__text_signature__`. The order of its
// parameters must match the indices in image_new: mode 0, size 1, color 2.
constexpr char NEW_DOC[] = "new($cls, mode, size, color=None)\n--\n\n";
constexpr char FROMBYTES_DOC[] = "frombytes(mode, size, data, decoder_name=\"raw\")\n--\n\n";
constexpr char COPY_DOC[] = "copy($self)\n--\n\n";
constexpr char CLONE_HANDLE_DOC[] = "_clone_handle($self)\n--\n\n";
constexpr char LOAD_DOC[] = "load($self)\n--\n\n";
constexpr char CLOSE_DOC[] = "close($self)\n--\n\n";
constexpr char GETIM_DOC[] = "getim($self)\n--\n\n";
constexpr char LOCK_ACTIVE_BACKEND_DOC[] =
    "lock_active_backend($self)\n--\n\n"
    "Lock a lazy image pipeline to the sole active compute backend.\n\n"
    "This keeps an explicitly selected SIMD or GPU process from silently\n"
    "benchmarking CPU fallback. Ordinary multi-backend routing is unchanged.";

// `Image()` takes no arguments and gives a 1 by 1 RGB image filled with 0. The instance is made
// from `type`, so a subclass gets an instance of its own class.
PyObject* image_new_slot(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.__new__", CLASS_DOC);
    if (auto bound = params.bind_tuple(args, kwargs); !bound) return error_set();
    auto record = CoreImage::create("RGB", 1, 1, 0);
    if (!record) return raise_error(std::move(record.error()));
    return release(pyx::make_instance(type, ImagePayload{std::move(*record)}));
  });
}

PyObject* image_new(PyObject* /*cls*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.new", NEW_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    // Arguments are converted in signature order, so with several bad ones the first is the one
    // reported.
    auto mode = bound->convert(0, to_str);
    if (!mode) return error_set();
    auto size = bound->convert(1, to_size);
    if (!size) return error_set();
    std::optional<ColorForms> forms;
    // An unreadable colour does not fail here; it gives a ColorForms with all forms absent. That
    // differs from no colour at all: in mode "P" only the latter yields index 0 through the
    // indexed path.
    if (bound->present(2)) forms = read_color_forms(bound->get(2));

    const auto [width, height] = *size;
    auto colour = resolve_new_color(*mode, forms ? &*forms : nullptr);
    if (!colour) return raise_error(std::move(colour.error()));
    // indexed_fill does not take the mode, since a palette index is only ever set for "P".
    if (colour->palette_index) return image_result(indexed_fill(width, height, *colour->palette_index));
    return image_result(CoreImage::create(*mode, width, height, colour->packed));
  });
}

PyObject* image_frombytes(PyObject* /*null*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.frombytes", FROMBYTES_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto mode = bound->convert(0, to_str);
    if (!mode) return error_set();
    auto size = bound->convert(1, to_size);
    if (!size) return error_set();
    auto data = bound->convert(2, to_byte_arg);
    if (!data) return error_set();
    std::string decoder = "raw";
    if (bound->given(3)) {
      auto name = bound->convert(3, to_str);
      if (!name) return error_set();
      decoder = std::move(*name);
    }

    const auto [width, height] = *size;
    // All arguments are C++ values by now, so the lambda needs no Python call while the lock is
    // released. Failures travel in `made` and are raised by image_result once the lock is held
    // again.
    CoreResult<CoreImage> made = pyx::without_gil([&]() -> CoreResult<CoreImage> {
      // The name is checked after all conversions, so a wrongly typed size or data argument is
      // reported before an unknown decoder.
      if (decoder != "raw") return std::unexpected(CoreError::IOError("decoder " + decoder + " not available"));
      // With `keep` set the bytes are passed on in place, so `data` must outlive this call;
      // otherwise the owned buffer is moved in.
      if (data->keep) return ops::array::from_raw_bytes(*mode, width, height, data->bytes);
      return ops::array::from_raw_bytes(*mode, width, height, std::move(data->owned));
    });
    return image_result(std::move(made));
  });
}

// ---------------------------------------------------------------------------
// __repr__ and the properties

PyObject* image_repr(PyObject* self) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    // The borrow is exclusive although the record is only read here, so `repr` raises while
    // another call holds the image. The guard lasts until the lambda returns.
    auto borrow = pyx::borrow_exclusive(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    const CoreImage& record = image_record(self);
    const auto size = record.size();
    // A size that cannot be determined becomes text, not an exception, so printing a broken image
    // still works.
    if (!size) return release(pyx::new_str("<Image [error loading]>"));
    const auto mode = image::image_mode_name(record);
    const auto format = source_format(record);
    // Gives, for example, `<Image size=640x480 mode=RGB format=PNG>`; a mode that fails to resolve
    // shows as `?`.
    std::string text = "<Image size=" + std::to_string(size->width) + "x" + std::to_string(size->height) +
                       " mode=" + (mode ? *mode : std::string("?")) + " format=" +
                       (format ? std::string(codecs::format_upper_name(*format)) : std::string("Unknown")) + ">";
    return release(pyx::new_str(text));
  });
}

PyObject* get_mode(PyObject* self, void*) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    auto borrow = pyx::borrow_exclusive(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    auto mode = image::image_mode_name(image_record(self));
    // Unlike `__repr__`, the property raises when the mode cannot be determined.
    if (!mode) return raise_error(std::move(mode.error()));
    return release(pyx::new_str(*mode));
  });
}

// The size, or the error raised.
PyResult<image::ImageSize> borrowed_size(PyObject* self) {
  // The borrow ends when this function returns. The size is handed back by value, so the three
  // getters build their Python objects without holding the image.
  auto borrow = pyx::borrow_exclusive(pyx::borrow_flag_of(self));
  if (!borrow) return error_set();
  auto size = image_record(self).size();
  if (!size) return raise_error(std::move(size.error()));
  return *size;
}

PyObject* get_size(PyObject* self, void*) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    auto size = borrowed_size(self);
    if (!size) return error_set();
    // The format "k" reads an unsigned long, and variadic arguments are not converted to fit, so
    // the casts are required. The result is the tuple (width, height).
    return release(checked(Py_BuildValue("(kk)", static_cast<unsigned long>(size->width),
                                         static_cast<unsigned long>(size->height))));
  });
}

PyObject* get_width(PyObject* self, void*) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    auto size = borrowed_size(self);
    if (!size) return error_set();
    return release(checked(PyLong_FromUnsignedLong(size->width)));
  });
}

PyObject* get_height(PyObject* self, void*) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    auto size = borrowed_size(self);
    if (!size) return error_set();
    return release(checked(PyLong_FromUnsignedLong(size->height)));
  });
}

PyObject* get_format(PyObject* self, void*) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    // A shared borrow is enough here, so reading the format does not conflict with other shared
    // holders.
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    const auto format = source_format(image_record(self));
    if (!format) Py_RETURN_NONE;
    return release(pyx::new_str(codecs::format_upper_name(*format)));
  });
}

// ---------------------------------------------------------------------------
// Record-level methods

// A clone of the receiver's record as a new Image, with its source format
// kept or cleared.
PyObject* clone_method(PyObject* self, bool keep_format) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    CoreImage copy = image_record(self).clone();
    // The format is cleared on the new record only; the receiver keeps its own.
    if (!keep_format) set_source_format(copy, std::nullopt);
    return release(wrap_image(std::move(copy)));
  });
}

// After `copy` the `format` property of the result is None; `_clone_handle` keeps the receiver's.
PyObject* image_copy(PyObject* self, PyObject*) { return clone_method(self, false); }
PyObject* image_clone_handle(PyObject* self, PyObject*) { return clone_method(self, true); }

PyObject* image_load(PyObject* self, PyObject*) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    // The exclusive borrow is what protects the record below: other Python threads run while it is
    // changed in place, and the borrow flag makes their calls on this image fail.
    auto borrow = pyx::borrow_exclusive(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    CoreImage& record = image_record(self);
    // `record` is a reference into `self`, which the caller keeps alive during the call. The error
    // is raised only after the lock is back.
    auto loaded = pyx::without_gil([&] { return image::load_in_place(record); });
    if (!loaded) return raise_error(std::move(loaded.error()));
    Py_RETURN_NONE;
  });
}

// A clone of the receiver, bound to the one active back end when exactly one
// is active; with none or several active it is a plain clone.
PyObject* image_lock_active_backend(PyObject* self, PyObject*) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    auto kinds = compute::active_backend_kinds();
    if (!kinds) return raise_error(std::move(kinds.error()));
    CoreImage copy = image_record(self).clone();
    // The back ends are queried before cloning, so a failed query costs no clone. Only the clone
    // is locked; the receiver keeps its routing.
    if (kinds->size() == 1) {
      const compute::BackendKind kind = kinds->front();
      const auto* lazy = copy.get_if<CoreImage::Pipeline>();
      // A record that is not a pipeline gives a null `lazy` and is still passed to
      // lock_active_backend; only a pipeline already requesting this very kind is skipped.
      const bool already = lazy != nullptr && lazy->requested_backend == kind;
      if (!already) copy.lock_active_backend(kind);
    }
    return release(wrap_image(std::move(copy)));
  });
}

PyObject* image_close(PyObject* self, PyObject*) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    // The borrow is the whole effect: `close` raises if the image is exclusively borrowed and
    // otherwise leaves the record as it is, so the image can still be used afterwards.
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    Py_RETURN_NONE;
  });
}

PyObject* image_getim(PyObject* self, PyObject*) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    // The capsule is made from a fixed name alone; no pointer to the record is passed to it.
    return release(pyx::token_capsule("KVX Imaging"));
  });
}

// ---------------------------------------------------------------------------
// The type

const PyMethodDef CORE_METHODS[] = {
    {"new", fastcall(&image_new), METH_FASTCALL | METH_KEYWORDS | METH_CLASS, NEW_DOC},
    {"frombytes", fastcall(&image_frombytes), METH_FASTCALL | METH_KEYWORDS | METH_STATIC, FROMBYTES_DOC},
    {"copy", &image_copy, METH_NOARGS, COPY_DOC},
    {"_clone_handle", &image_clone_handle, METH_NOARGS, CLONE_HANDLE_DOC},
    {"load", &image_load, METH_NOARGS, LOAD_DOC},
    {"close", &image_close, METH_NOARGS, CLOSE_DOC},
    {"getim", &image_getim, METH_NOARGS, GETIM_DOC},
    {"lock_active_backend", &image_lock_active_backend, METH_NOARGS, LOCK_ACTIVE_BACKEND_DOC},
};

PyMethodDef* method_table() {
  // CPython keeps pointers to these entries for as long as the type exists, so the table is static
  // and is not changed after it is built; growing it later could move the entries.
  static std::vector<PyMethodDef> table = [] {
    std::vector<PyMethodDef> t(std::begin(CORE_METHODS), std::end(CORE_METHODS));
    for (const PyMethodDef& d : image_info_methods()) t.push_back(d);
    for (const PyMethodDef& d : image_bytes_methods()) t.push_back(d);
    for (const PyMethodDef& d : image_geometry_methods()) t.push_back(d);
    for (const PyMethodDef& d : image_transform_methods()) t.push_back(d);
    for (const PyMethodDef& d : image_file_methods()) t.push_back(d);
    for (const PyMethodDef& d : image_color_methods()) t.push_back(d);
    for (const PyMethodDef& d : image_filter_methods()) t.push_back(d);
    for (const PyMethodDef& d : image_composite_methods()) t.push_back(d);
    for (const PyMethodDef& d : image_band_methods()) t.push_back(d);
    for (const PyMethodDef& d : image_analysis_methods()) t.push_back(d);
    for (const PyMethodDef& d : image_enhance_methods()) t.push_back(d);
    for (const PyMethodDef& d : image_point_methods()) t.push_back(d);
    for (const PyMethodDef& d : image_pixel_methods()) t.push_back(d);
    // The null entry ends the table for CPython and must stay last: a group appended after it
    // would not be seen.
    t.push_back({nullptr, nullptr, 0, nullptr});
    return t;
  }();
  return table.data();
}

// The null setters make the properties read-only, so assigning to one raises AttributeError.
PyGetSetDef GETSET[] = {
    {"size", &get_size, nullptr, nullptr, nullptr},
    {"width", &get_width, nullptr, nullptr, nullptr},
    {"height", &get_height, nullptr, nullptr, nullptr},
    {"mode", &get_mode, nullptr, nullptr, nullptr},
    {"format", &get_format, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const PyType_Slot SLOTS[] = {{Py_tp_repr, reinterpret_cast<void*>(&image_repr)}};

}  // namespace

// The class is built on the first call and kept in the static cell. A failure comes back as a
// Python error, for callers that can report it.
PyResult<PyObject*> image_type_object() {
  static pyx::TypeCell cell;
  return cell.get([] {
    return pyx::create_class<ImagePayload>({"Image", CLASS_DOC, &image_new_slot, SLOTS, method_table(), GETSET});
  });
}

// For callers such as wrap_image that cannot go on without the type: they get a plain pointer and
// have no failure to check.
PyTypeObject* image_type() { return pyx::type_or_die(image_type_object(), "Image"); }

}  // namespace mavrel::bindings
