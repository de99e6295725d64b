// Module functions on plain palette data (a byte string and a mode name, no
// image): palette_to_text and palette_save_to_file write the palette as
// text, palette_getcolor_append and palette_getcolor_validate look a colour
// up and append it when it is new. They work on a private copy of the
// palette, so the caller's object never changes.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "image/front/color_ops.hpp"
#include "lib/args.hpp"
#include "lib/converters.hpp"
#include "lib/image.hpp"
#include "lib/module_functions.hpp"

namespace mavrel::bindings {
namespace {

using pyx::error_set;
using pyx::PyResult;
using pyx::Ref;

constexpr char GETCOLOR_APPEND_DOC[] =
    "palette_getcolor_append(palette, r, g, b, a, mode)\n--\n\n"
    "getcolor: search palette for (r,g,b[,a]), append if new. Returns index.";
constexpr char GETCOLOR_VALIDATE_DOC[] =
    "palette_getcolor_validate(palette, color, mode)\n--\n\n"
    "Validate a color for palette mode, append it, and return the\n"
    "updated palette and the color index.\n"
    "Handles mode-specific logic: RGB mode rejects non-opaque RGBA,\n"
    "RGBA mode auto-fills missing alpha to 255.";
constexpr char SAVE_TO_FILE_DOC[] = "palette_save_to_file(palette, mode, fp)\n--\n\nSave palette data to a text file.";
constexpr char TO_TEXT_DOC[] =
    "palette_to_text(palette, mode)\n--\n\nFormat palette as text (header + 256-entry table).";

using Bytes = std::vector<std::uint8_t>;

// An entry index, or the search's error text as ValueError.
PyResult<PyObject*> index_or_error(const std::variant<std::uint64_t, std::string>& found) {
  // The search reports failure as text in the variant, not as an exception, so the text becomes
  // one here.
  if (const auto* message = std::get_if<std::string>(&found)) return pyx::raise(PyExc_ValueError, *message);
  PyObject* index = PyLong_FromUnsignedLongLong(std::get<std::uint64_t>(found));
  if (!index) return error_set();
  return index;
}

// Arguments are converted strictly in signature order, and the first bad one raises. Only the
// index is returned; a caller who needs the extended palette uses palette_getcolor_validate.
PyObject* palette_getcolor_append(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("palette_getcolor_append", GETCOLOR_APPEND_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto palette = bound->convert(0, to_byte_vec);
    if (!palette) return error_set();
    std::uint8_t rgba[4] = {};
    for (std::size_t i = 0; i < 4; ++i) {
      auto v = bound->convert(1 + i, to_u8);
      if (!v) return error_set();
      rgba[i] = *v;
    }
    auto mode = bound->convert(5, to_str);
    if (!mode) return error_set();
    // The colour lands in the copy only: the caller learns where it is or
    // would be.
    return index_or_error(image::color_ops::palette_find_or_append(*palette, rgba[0], rgba[1], rgba[2], rgba[3], *mode));
  });
}

// The items of a tuple or list (or of a subclass of either) as bytes, or
// nothing when one is not an integer 0 … 255.
std::optional<Bytes> colour_bytes(PyObject* color) {
  // Other sequences, a bytes object for example, are refused even when their items would fit.
  if (!PyTuple_Check(color) && !PyList_Check(color)) return std::nullopt;
  const Py_ssize_t n = PySequence_Size(color);
  // A subclass may override its length or item access, so both can fail. The exception is cleared
  // because the caller raises its own message for every unusable colour.
  if (n < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  Bytes out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(color, i));
    const auto v = item ? lenient_index_i64(item.get()) : std::nullopt;
    if (!item) PyErr_Clear();
    // The range is tested before the narrowing cast, which would otherwise turn 256 into 0.
    if (!v || *v < 0 || *v > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(*v));
  }
  return out;
}

PyObject* palette_getcolor_validate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("palette_getcolor_validate", GETCOLOR_VALIDATE_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto palette = bound->convert(0, to_byte_vec);
    if (!palette) return error_set();
    // The mode is converted before the colour is looked at, so with both wrong the mode's error is
    // raised.
    auto mode = bound->convert(2, to_str);
    if (!mode) return error_set();
    PyObject* color = bound->get(1);
    // The text is needed only for the error message but is made up front, so a colour whose repr
    // fails raises that error even when its values are fine.
    auto shown = pyx::checked(PyObject_Repr(color));
    if (!shown) return error_set();
    auto shown_text = to_str(shown->get());
    if (!shown_text) return error_set();
    auto colour = colour_bytes(color);
    if (!colour) return pyx::raise(PyExc_ValueError, "unknown color specifier: " + *shown_text);

    namespace co = image::color_ops;
    const Bytes& c = *colour;
    std::variant<std::uint64_t, std::string> found;
    // A missing alpha means opaque: in RGBA mode (10, 20, 30) is looked up as 10, 20, 30, 255.
    if (*mode == "RGBA" && c.size() == 3) {
      found = co::palette_find_or_append(*palette, c[0], c[1], c[2], 255, *mode);
    } else if (*mode == "RGBA" && c.size() == 4) {
      found = co::palette_find_or_append(*palette, c[0], c[1], c[2], c[3], *mode);
    } else if (*mode == "RGB" && c.size() == 3) {
      found = co::palette_find_or_append(*palette, c[0], c[1], c[2], 255, *mode);
    } else {
      // Whatever the three cases above do not cover lands here: four values in RGB mode, other
      // lengths, an empty colour and other modes. A refusal comes back as text and turns into a
      // ValueError below.
      found = co::palette_add_color(*palette, c, *mode);
    }
    auto index = index_or_error(found);
    if (!index) return error_set();
    // Held in a Ref from here on, so the early returns that follow release the index.
    Ref index_ref = Ref::steal(*index);
    // Built after the search, so an entry that was appended is part of the returned bytes.
    auto data = new_bytes(*palette);
    if (!data) return error_set();
    auto pair = pyx::checked(PyTuple_New(2));
    if (!pair) return error_set();
    // PyTuple_SetItem takes over the reference, hence release(): a Ref that kept it would drop the
    // same reference a second time.
    PyTuple_SetItem(pair->get(), 0, data->release());
    PyTuple_SetItem(pair->get(), 1, index_ref.release());
    return pair->release();
  });
}

// The palette argument and the mode, converted in this order.
struct PaletteText {
  // The finished text output, not the palette bytes that were passed in.
  Bytes text;
  std::string mode;
};
PyResult<PaletteText> palette_text_of(const BoundArgs& bound, std::size_t mode_index) {
  auto palette = bound.convert(0, to_byte_vec);
  if (!palette) return error_set();
  auto mode = bound.convert(mode_index, to_str);
  if (!mode) return error_set();
  // Braces evaluate their items from left to right, so palette_text has read the mode before it is
  // moved into the result.
  return PaletteText{image::color_ops::palette_text(*palette, *mode), std::move(*mode)};
}

// Takes the error number as a parameter, so the caller can save errno before other calls change
// it. On Linux EINVAL gives "Cannot write palette file: Invalid argument".
std::unexpected<pyx::PyErrSet> cannot_write(int error) {
  return pyx::raise(PyExc_OSError, "Cannot write palette file: " + std::system_category().message(error));
}

// Creates or truncates the file and writes all of `data`, retrying writes
// that a signal interrupted.
PyResult<void> write_file(const std::string& path, std::span<const std::uint8_t> data) {
  // A path with a NUL byte would name another file than the one given.
  if (path.find('\0') != std::string::npos) return cannot_write(EINVAL);
  // Old content is gone once the open succeeds, so a write that fails later leaves a partial file.
  // The mode bits 0666 are narrowed by the process umask, and O_CLOEXEC keeps the descriptor out
  // of programs started meanwhile.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return cannot_write(errno);
  std::size_t done = 0;
  while (done < data.size()) {
    // A write may take fewer bytes than offered. If 1000 of 3000 are accepted, the next round
    // starts at offset 1000 with 2000 left. Empty data skips the loop and leaves an empty file.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return cannot_write(error);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts. An interrupted
  // close is accepted and not repeated: on Linux the descriptor is already released by then.
  if (::close(fd) != 0 && errno != EINTR) return cannot_write(errno);
  return {};
}

// The text is formatted and the path converted before the file is opened, so a bad argument never
// truncates an existing file. write_file raises Python exceptions itself and so must run with the
// lock held.
PyObject* palette_save_to_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("palette_save_to_file", SAVE_TO_FILE_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto text = palette_text_of(*bound, 1);
    if (!text) return error_set();
    auto path = bound->convert(2, to_str);
    if (!path) return error_set();
    if (auto ok = write_file(*path, text->text); !ok) return error_set();
    Py_RETURN_NONE;
  });
}

PyObject* palette_to_text(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("palette_to_text", TO_TEXT_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto text = palette_text_of(*bound, 1);
    if (!text) return error_set();
    const auto& t = text->text;
    // The length is passed explicitly, as the vector has no terminating NUL. The bytes are decoded
    // as UTF-8, and a failure leaves its exception set and returns null.
    PyObject* out = PyUnicode_FromStringAndSize(reinterpret_cast<const char*>(t.data()), static_cast<Py_ssize_t>(t.size()));
    if (!out) return error_set();
    return out;
  });
}

// Unlike the ops_* tables this one is not const, because the span returned below gives out mutable
// entries.
PyMethodDef FUNCTIONS[] = {
    {"palette_getcolor_append", fastcall(&palette_getcolor_append), METH_FASTCALL | METH_KEYWORDS,
     GETCOLOR_APPEND_DOC},
    {"palette_getcolor_validate", fastcall(&palette_getcolor_validate), METH_FASTCALL | METH_KEYWORDS,
     GETCOLOR_VALIDATE_DOC},
    {"palette_save_to_file", fastcall(&palette_save_to_file), METH_FASTCALL | METH_KEYWORDS, SAVE_TO_FILE_DOC},
    {"palette_to_text", fastcall(&palette_to_text), METH_FASTCALL | METH_KEYWORDS, TO_TEXT_DOC},
};

}  // namespace

std::span<PyMethodDef> module_palette_functions() { return FUNCTIONS; }

}  // namespace mavrel::bindings
