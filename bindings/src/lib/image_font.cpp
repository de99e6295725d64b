// The `ImageFont` class: one scalable font (a TrueTypeFont of the text
// layer) opened from a file, a file object, the built-in font or another
// font's bytes. Instances belong to their creating thread. Measuring and
// rendering are the text layer's; the methods convert arguments and results.
#include "lib/image_font.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "font/ttfont.hpp"
#include "fontengine/font/face_summary.hpp"
#include "fontengine/handles/variations.hpp"
#include "image/raw.hpp"
#include "lib/args.hpp"
#include "lib/classes.hpp"
#include "lib/image.hpp"

namespace mavrel::bindings {
namespace image_font_impl {

namespace tt = font::ttfont;
using pyx::checked;
using pyx::error_set;
using pyx::PyResult;
using pyx::Ref;

// The C++ state held by each ImageFont object. The Frames helpers below reach it through
// payload_of<FontPayload> once the thread check and the borrow have passed.
struct FontPayload {
  static constexpr const char* BACKING_TYPE_NAME = "_core::PyFont";
  tt::TrueTypeFont font;
};

// The signatures are also the argument description given to each ArgSpec. The two static methods
// have no $self. In all of them, index 0 is the first parameter after $self, and the position
// numbers assigned to OptionPositions further down count in the same way.
constexpr char TRUETYPE_DOC[] = "truetype(fp, size, index=0, encoding=\"\", layout_engine=None)\n--\n\n";
constexpr char LOAD_DEFAULT_DOC[] = "load_default(size=None)\n--\n\n";
constexpr char VARIANT_DOC[] = "font_variant($self, size=None)\n--\n\n";
constexpr char VARIANT_OPTIONS_DOC[] =
    "font_variant_with_options($self, font_bytes=None, size=None, index=None, encoding=None, layout_engine=None)\n--\n\n";
constexpr char SOURCE_BYTES_DOC[] = "_source_bytes($self)\n--\n\n";
constexpr char GETLENGTH_DOC[] = "getlength($self, text)\n--\n\n";
constexpr char GETSIZE_DOC[] = "getsize($self, text)\n--\n\n";
constexpr char GETBBOX_OPT_DOC[] =
    "getbbox_with_options($self, text, mode=None, direction=None, features=None, language=None, stroke_width=0.0, "
    "anchor=None)\n--\n\n";
constexpr char GETLENGTH_OPT_DOC[] =
    "getlength_with_options($self, text, mode=None, direction=None, features=None, language=None)\n--\n\n";
constexpr char GETMASK_ALPHA_DOC[] =
    "getmask_alpha_with_options($self, text, mode=None, direction=None, features=None, language=None, "
    "stroke_width=0.0, anchor=None, ink=None, start=None)\n--\n\n";
constexpr char GETMASK2_DOC[] =
    "getmask2_image_with_options($self, text, mode=None, direction=None, features=None, language=None, "
    "stroke_width=0.0, anchor=None, ink=None, start=None, stroke_filled=False, has_args=False, "
    "has_kwargs=False)\n--\n\n";
constexpr char RENDER_DOC[] =
    "render_with_options($self, text, mode=None, direction=None, features=None, language=None, stroke_width=0.0, "
    "stroke_filled=False, anchor=None, ink=None, start=None)\n--\n\n";
constexpr char TRANSPOSED_DOC[] = "get_transposed_mask_image($self, text, orientation)\n--\n\n";
constexpr char GET_NAME_DOC[] = "get_name($self)\n--\n\n";
constexpr char GETMETRICS_DOC[] = "getmetrics($self)\n--\n\n";
constexpr char GET_SIZE_DOC[] = "get_size($self)\n--\n\n";
constexpr char HAS_VARIATIONS_DOC[] = "has_variations($self)\n--\n\n";
constexpr char GET_AXES_DOC[] = "get_variation_axes($self)\n--\n\n";
constexpr char GET_NAMES_DOC[] = "get_variation_names($self)\n--\n\n";
constexpr char GETVARAXES_DOC[] = "getvaraxes($self)\n--\n\n";
constexpr char GETVARNAMES_DOC[] = "getvarnames($self)\n--\n\n";
constexpr char SET_AXES_DOC[] = "set_variation_by_axes($self, axes)\n--\n\n";
constexpr char SETVARAXES_DOC[] = "setvaraxes($self, axes)\n--\n\n";
constexpr char SET_NAME_DOC[] = "set_variation_by_name($self, name)\n--\n\n";
constexpr char SETVARNAME_DOC[] = "setvarname($self, instance_index)\n--\n\n";

// The type object is created on the first request by image_font_type_object, so any caller may ask
// for it without a separate set-up step.
PyTypeObject* font_type() { return pyx::type_or_die(image_font_type_object(), "ImageFont"); }

// The common last step of opening and of making variants: a failed open becomes a Python
// exception, and a good font is moved into a new object whose reference passes to the caller.
PyResult<PyObject*> new_font_object(CoreResult<tt::TrueTypeFont> font) {
  if (!font) return raise_error(std::move(font.error()));
  auto made = pyx::make_instance(font_type(), FontPayload{std::move(*font)});
  if (!made) return error_set();
  return made->release();
}

// Adapts the C API convention, where null means that an exception is already set, to PyResult. The
// reference is passed on as it is, with no count added.
PyResult<PyObject*> result_object(PyObject* o) {
  if (!o) return error_set();
  return o;
}

// An empty optional and an empty string differ here: the first gives None, the second an empty
// `str`.
PyResult<PyObject*> str_or_none(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  auto text = pyx::new_str(*s);
  if (!text) return error_set();
  return text->release();
}

// --- The font file argument ---

// Rust-style UTF-8 check of a path: nothing, or the decoder's message.
std::optional<std::string> utf8_error(std::string_view s) {
  // Bytes are compared as unsigned values. Where plain char is signed, 0xC3 would be negative and
  // would pass for ASCII in the test against 0x80.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = b(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // `need` is the number of continuation bytes, and `lo` and `hi` bound the first of them. Later
    // continuation bytes use the full range 0x80 to 0xBF.
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // Lead bytes 0xC0 and 0xC1 are left out because they could only encode ASCII characters in an
    // overlong form.
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      // After 0xE0 a second byte below 0xA0 would be an overlong form, and after 0xED one above
      // 0x9F would encode a surrogate; UTF-8 allows neither.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      // After 0xF0 a second byte below 0x90 would be overlong, and after 0xF4 one above 0x8F would
      // go past U+10FFFF.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // Covers stray continuation bytes as well as lead bytes that UTF-8 never uses.
      return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
      // Being cut off by the end of the string has its own message. The bytes E2 82 alone give
      // "incomplete" from index 0, while E2 82 28 fails at k = 2 and gives "invalid utf-8 sequence
      // of 2 bytes from index 0".
      if (i + k >= s.size()) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      const unsigned char d = b(i + k);
      const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (d < l || d > h) return "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " + std::to_string(i);
    }
    // Steps over the lead byte and its continuation bytes, so `i` is at the start of a character
    // on every round and the index in a message names the lead byte.
    i += need + 1;
  }
  return std::nullopt;
}

// Reads the whole file into memory. A file that cannot be opened and one that fails while being
// read raise the same OSError. An empty file is no error here and gives an empty vector.
PyResult<std::vector<std::uint8_t>> read_font_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return pyx::raise(PyExc_OSError, "cannot open resource");
  std::vector<std::uint8_t> out;
  std::uint8_t buf[65536];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    out.insert(out.end(), buf, buf + n);
    // A short read means the end of the file or an error. A file of exactly 65536 bytes needs a
    // second round, which reads 0 bytes and stops.
    if (n < sizeof buf) break;
  }
  // The error state must be read before fclose, because the stream may not be used afterwards.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return pyx::raise(PyExc_OSError, "cannot open resource");
  return out;
}

// Tries three forms in order: a path that resolves to `str`, a `bytes` path, and an object with a
// `read` method. Only when none fits is the argument refused with a TypeError.
PyResult<std::vector<std::uint8_t>> font_path_argument(PyObject* fp) {
  if (PyObject* fs = PyOS_FSPath(fp)) {
    Ref path = Ref::steal(fs);
    if (PyUnicode_Check(fs)) {
      auto text = to_str(fs);
      if (!text) return error_set();
      return read_font_file(*text);
    }
  } else {
    // Not being path-like is no failure yet, since the argument may still be a file object. The
    // exception is cleared so that the attempts below start without one pending.
    PyErr_Clear();
  }
  if (PyBytes_Check(fp)) {
    char* data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(fp, &data, &len) < 0) PyErr_Clear();
    const std::string_view bytes(data, static_cast<std::size_t>(len));
    // fopen takes a C string and would stop at the first zero byte, opening a different path from
    // the one given. Such a path is refused before the UTF-8 check.
    if (bytes.find('\0') != std::string_view::npos) return pyx::raise(PyExc_ValueError, "embedded null byte");
    if (auto e = utf8_error(bytes)) return pyx::raise(PyExc_ValueError, *e);
    return read_font_file(std::string(bytes));
  }
  Ref read = Ref::steal(PyObject_GetAttrString(fp, "read"));
  if (!read) {
    // Only a missing `read` means that the argument has the wrong type. An exception from a
    // property called `read` is passed on.
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      return pyx::raise(PyExc_TypeError, "font must be a file path or file-like object");
    }
    return error_set();
  }
  // `read` is called without a size, so an ordinary file object supplies everything from its
  // current position onwards, not from the start of the file.
  Ref data = Ref::steal(PyObject_CallNoArgs(read.get()));
  if (!data) return error_set();
  return to_byte_vec(data.get());
}

// Moves the bytes behind a shared pointer to const, the form open_truetype_face takes; the
// pointer's holders can share the data but not change it.
tt::SharedBytes share(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// --- Frames ---

template <class F>
PyObject* font_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      const ArgSpec& params, bool exclusive, F&& body) {
  // The common frame of the instance methods. The thread check comes first, before the borrow flag
  // or the font is touched. Arguments are bound before the borrow, so a wrong call reports its
  // argument error even when the font is busy.
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    if (auto ok = pyx::check_owner_thread<FontPayload>(self); !ok) return error_set();
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    // The four methods that change the selected variation ask for the exclusive borrow; the other
    // callers pass false and share the font.
    auto borrow = exclusive ? pyx::borrow_exclusive(pyx::borrow_flag_of(self))
                            : pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    // The body receives the font and the arguments by reference. Both are good only until it
    // returns, so it must not keep them.
    return body(pyx::payload_of<FontPayload>(self).font, *bound);
  });
}

// The same frame for attributes, which have no arguments to bind. It takes the shared borrow only.
template <class F>
PyObject* font_getter(PyObject* self, F&& body) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    if (auto ok = pyx::check_owner_thread<FontPayload>(self); !ok) return error_set();
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    return body(pyx::payload_of<FontPayload>(self).font);
  });
}

// An optional str argument (None or absent: none).
PyResult<std::optional<std::string>> optional_str(const BoundArgs& a, std::size_t i) {
  // Two layers with different meanings: the outer result carries a conversion error, the inner
  // optional says whether a string was given.
  if (!a.present(i)) return std::optional<std::string>{};
  auto s = a.convert(i, to_str);
  if (!s) return error_set();
  return std::optional<std::string>{std::move(*s)};
}

// The options of a text method, from the arguments named in `names` (the
// method's own positions of each keyword, or npos).
struct OptionPositions {
  // A field left at npos means the method has no such parameter, and the matching option then
  // keeps its TextOptions default.
  std::size_t mode = npos, direction = npos, features = npos, language = npos, stroke_width = npos, anchor = npos,
              ink = npos, start = npos, stroke_filled = npos, has_args = npos, has_kwargs = npos;
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
};

// Converts the options for all the text methods. The caller supplies where each keyword sits, so
// one function serves signatures with different orders and lengths.
PyResult<tt::TextOptions> text_options(const BoundArgs& a, const OptionPositions& p) {
  tt::TextOptions o;
  constexpr std::size_t npos = OptionPositions::npos;
  const auto str_at = [&](std::size_t i, std::optional<std::string>& out) -> PyResult<void> {
    if (i == npos) return {};
    auto s = optional_str(a, i);
    if (!s) return error_set();
    out = std::move(*s);
    return {};
  };
  const auto bool_at = [&](std::size_t i, bool& out) -> PyResult<void> {
    // The test is `given` and not `present`, so an explicit None reaches to_bool and is not
    // treated as left out.
    if (i == npos || !a.given(i)) return {};
    auto v = a.convert(i, to_bool);
    if (!v) return error_set();
    out = *v;
    return {};
  };
  // In signature order.
  std::size_t order[] = {p.mode, p.direction, p.features, p.language, p.stroke_width, p.anchor, p.ink, p.start,
                         p.stroke_filled, p.has_args, p.has_kwargs};
  // Sorting the positions gives signature order whichever method is calling, so with several bad
  // arguments the leftmost one is reported. The order really varies: `stroke_filled` is at 6 in
  // render_with_options but at 9 in getmask2_image_with_options. Unused positions are the largest
  // size_t value and move to the end.
  std::sort(std::begin(order), std::end(order));
  for (std::size_t i : order) {
    // Needed because every unused field holds the same value: without the skip, npos would match
    // the first unused field and be looked up as an argument.
    if (i == npos) continue;
    if (i == p.mode) {
      if (auto ok = str_at(i, o.mode); !ok) return error_set();
    } else if (i == p.direction) {
      if (auto ok = str_at(i, o.direction); !ok) return error_set();
    } else if (i == p.language) {
      if (auto ok = str_at(i, o.language); !ok) return error_set();
    } else if (i == p.anchor) {
      if (auto ok = str_at(i, o.anchor); !ok) return error_set();
    } else if (i == p.stroke_width) {
      // Like the booleans, an explicit None is sent to the converter. `ink` below uses `present`,
      // so None there means that no ink was given.
      if (a.given(i)) {
        auto v = a.convert(i, to_f32);
        if (!v) return error_set();
        o.stroke_width = *v;
      }
    } else if (i == p.ink) {
      if (a.present(i)) {
        auto v = a.convert(i, to_i64);
        if (!v) return error_set();
        o.ink = *v;
      }
    } else if (i == p.stroke_filled) {
      if (auto ok = bool_at(i, o.stroke_filled); !ok) return error_set();
    } else if (i == p.has_args) {
      if (auto ok = bool_at(i, o.has_args); !ok) return error_set();
    } else if (i == p.has_kwargs) {
      if (auto ok = bool_at(i, o.has_kwargs); !ok) return error_set();
    }
  }
  // These two stay out of the ordered loop because they cannot raise: a value that does not
  // convert only sets a flag in the options. Their place therefore has no effect on which error is
  // reported.
  if (p.features != npos && a.present(p.features)) read_features(a.get(p.features), o);
  if (p.start != npos && a.present(p.start)) read_start(a.get(p.start), o);
  return o;
}

PyResult<PyObject*> float_box(const tt::FloatBox& b) {
  // Builds a tuple of four Python floats in the order x0, y0, x1, y1.
  return result_object(Py_BuildValue("(dddd)", double(b.x0), double(b.y0), double(b.x1), double(b.y1)));
}

PyResult<PyObject*> image_of(CoreResult<image::CoreImage> made) { return image_result(std::move(made)); }

// The text of getlength and getsize: a str, else the argument error.
PyResult<std::string> str_text(const BoundArgs& a) { return a.convert(0, to_str); }

// --- Construction ---

PyObject* font_truetype(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("ImageFont.truetype", TRUETYPE_DOC);
    auto a = params.bind(args, nargs, kwnames);
    if (!a) return error_set();
    // The font file is dealt with last although it is the first parameter, so a bad size, index,
    // encoding or layout engine is reported without opening or reading anything.
    auto size = a->convert(1, to_f64);
    if (!size) return error_set();
    std::uint64_t index = 0;
    // `given` lets the default of 0 stand only when the argument is left out; an explicit None
    // goes to the integer conversion.
    if (a->given(2)) {
      auto v = a->convert(2, to_u64);
      if (!v) return error_set();
      index = *v;
    }
    std::optional<std::string> encoding;
    if (a->given(3)) {
      auto v = a->convert(3, to_str);
      if (!v) return error_set();
      // An empty encoding is treated as no encoding, which makes passing the signature's default
      // the same as leaving it out.
      if (!v->empty()) encoding = std::move(*v);
    }
    auto layout_engine = optional_str(*a, 4);
    if (!layout_engine) return error_set();
    auto bytes = font_path_argument(a->get(0));
    if (!bytes) return error_set();
    return new_font_object(tt::open_truetype_face(share(std::move(*bytes)), static_cast<float>(*size), index,
                                                  std::move(encoding), std::move(*layout_engine), nullptr));
  });
}

PyObject* font_load_default(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("ImageFont.load_default", LOAD_DEFAULT_DOC);
    auto a = params.bind(args, nargs, kwnames);
    if (!a) return error_set();
    // The size used when the argument is missing or None.
    float size = 10.0f;
    if (a->present(0)) {
      auto v = a->convert(0, to_f32);
      if (!v) return error_set();
      size = *v;
    }
    return new_font_object(open_default_font(size));
  });
}

PyObject* font_variant_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ImageFont.font_variant", VARIANT_DOC);
  return font_method(self, args, nargs, kwnames, params, false,
                     [](tt::TrueTypeFont& f, BoundArgs& a) -> PyResult<PyObject*> {
                       // Only the size can be filled in here; the other overrides stay unset. The
                       // result is a new font object, which is why a shared borrow of this one is
                       // enough.
                       tt::FontVariantOverrides o;
                       if (a.present(0)) {
                         auto v = a.convert(0, to_f32);
                         if (!v) return error_set();
                         o.size = *v;
                       }
                       return new_font_object(tt::font_variant(f, std::move(o)));
                     });
}

PyObject* font_variant_options(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ImageFont.font_variant_with_options", VARIANT_OPTIONS_DOC);
  return font_method(self, args, nargs, kwnames, params, false,
                     [](tt::TrueTypeFont& f, BoundArgs& a) -> PyResult<PyObject*> {
                       // An override is set only for an argument that is present, so None and
                       // leaving it out mean the same for all five. They are converted in
                       // signature order, and the first that fails ends the call before any font
                       // is opened.
                       tt::FontVariantOverrides o;
                       if (a.present(0)) {
                         auto v = a.convert(0, to_byte_vec);
                         if (!v) return error_set();
                         o.font_bytes = std::move(*v);
                       }
                       if (a.present(1)) {
                         auto v = a.convert(1, to_f32);
                         if (!v) return error_set();
                         o.size = *v;
                       }
                       if (a.present(2)) {
                         auto v = a.convert(2, to_u64);
                         if (!v) return error_set();
                         o.index = *v;
                       }
                       auto enc = optional_str(a, 3);
                       if (!enc) return error_set();
                       o.encoding = std::move(*enc);
                       auto le = optional_str(a, 4);
                       if (!le) return error_set();
                       o.layout_engine = std::move(*le);
                       return new_font_object(tt::font_variant(f, std::move(o)));
                     });
}

PyObject* font_source_bytes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ImageFont._source_bytes", SOURCE_BYTES_DOC);
  return font_method(self, args, nargs, kwnames, params, false, [](tt::TrueTypeFont& f, BoundArgs&) -> PyResult<PyObject*> {
    // Hands out the font data held in `source`, in a form that the `font_bytes` argument of
    // font_variant_with_options takes back.
    auto b = new_bytes(std::span<const std::uint8_t>(f.source->data(), f.source->size()));
    if (!b) return error_set();
    return b->release();
  });
}

// --- Measuring and rendering ---

PyResult<void> check_length_limit(const std::string& text) {
  // check_text_length returns an error or nothing, so here a value means failure. getlength and
  // getsize call this before they measure, so an overlong text is refused before any layout work.
  if (auto e = tt::check_text_length(text)) return raise_error(std::move(*e));
  return {};
}

PyObject* font_getlength(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ImageFont.getlength", GETLENGTH_DOC);
  return font_method(self, args, nargs, kwnames, params, false, [](tt::TrueTypeFont& f, BoundArgs& a) -> PyResult<PyObject*> {
    auto text = str_text(a);
    if (!text) return error_set();
    if (auto ok = check_length_limit(*text); !ok) return error_set();
    auto n = tt::text_length(f, *text, 0);
    if (!n) return raise_error(std::move(n.error()));
    // This method returns an int; the version with options returns a float.
    return result_object(PyLong_FromLong(*n));
  });
}

PyObject* font_getsize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ImageFont.getsize", GETSIZE_DOC);
  return font_method(self, args, nargs, kwnames, params, false, [](tt::TrueTypeFont& f, BoundArgs& a) -> PyResult<PyObject*> {
    auto text = str_text(a);
    if (!text) return error_set();
    if (auto ok = check_length_limit(*text); !ok) return error_set();
    auto b = tt::text_bbox(f, *text, 0);
    if (!b) return raise_error(std::move(b.error()));
    // The subtraction is done in 64 bits, since the difference of two int32 values can exceed 32
    // bits.
    const auto sub = [](std::int32_t x, std::int32_t y) { return static_cast<long long>(x) - y; };
    // The shape is ((width, height), (x0, y0)). A box from (1, -9) to (21, 3) gives ((20, 12), (1,
    // -9)). The L codes match the long long differences and the i codes the 32-bit corner.
    return result_object(Py_BuildValue("((LL)(ii))", sub(b->x1, b->x0), sub(b->y1, b->y0), b->x0, b->y0));
  });
}

PyObject* font_getbbox_options(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ImageFont.getbbox_with_options", GETBBOX_OPT_DOC);
  return font_method(self, args, nargs, kwnames, params, false, [](tt::TrueTypeFont& f, BoundArgs& a) -> PyResult<PyObject*> {
    OptionPositions p;
    // These numbers are the places in GETBBOX_OPT_DOC, where `text` is 0. They must change
    // together with that string, or options would be read from the wrong arguments.
    p.mode = 1, p.direction = 2, p.features = 3, p.language = 4, p.stroke_width = 5, p.anchor = 6;
    auto o = text_options(a, p);
    if (!o) return error_set();
    // The text is read after the options, so a bad option is reported before `str()` runs on the
    // text object.
    auto text = read_text_argument(a.get(0));
    if (!text) return error_set();
    // Bytes and `str` go to different measuring functions; `is_bytes` records which of the two the
    // caller passed.
    auto b = text->is_bytes ? f.getbbox_bytes(text->text, *o) : f.getbbox(text->text, *o);
    if (!b) return raise_error(std::move(b.error()));
    return float_box(*b);
  });
}

PyObject* font_getlength_options(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ImageFont.getlength_with_options", GETLENGTH_OPT_DOC);
  return font_method(self, args, nargs, kwnames, params, false, [](tt::TrueTypeFont& f, BoundArgs& a) -> PyResult<PyObject*> {
    OptionPositions p;
    // Stroke width and anchor are not parameters of this method, so their positions stay npos and
    // text_options leaves them at their defaults.
    p.mode = 1, p.direction = 2, p.features = 3, p.language = 4;
    auto o = text_options(a, p);
    if (!o) return error_set();
    auto text = read_text_argument(a.get(0));
    if (!text) return error_set();
    auto n = text->is_bytes ? f.getlength_bytes(text->text, *o) : f.getlength(text->text, *o);
    if (!n) return raise_error(std::move(n.error()));
    return result_object(PyFloat_FromDouble(double(*n)));
  });
}

// The fast renderers on a byte string for all-default options.
CoreResult<tt::RenderedText> fast_bytes_mask(const tt::TrueTypeFont& f, const TextArgument& text,
                                             const tt::TextOptions& o) {
  // Three routes. With a start position the raw bytes are rendered at that offset; an empty text
  // without one is rendered as "" with zero offsets; anything else is rendered from the origin,
  // using the text's `utf8()` form.
  CoreResult<tt::TextMask> m = o.start ? tt::render_text_mask_fast_bytes(f, text.text, o.start->first, o.start->second)
                               : text.text.empty() ? tt::render_text_mask_fast(f, "", 0, 0.0, 0.0)
                                                   : tt::render_text_mask_fast_origin(f, text.utf8());
  if (!m) return std::unexpected(std::move(m.error()));
  // The corner of the mask's box becomes the offset of the rendered text, which getmask2 later
  // returns beside the image.
  return tt::RenderedText{std::move(m->bytes), m->width, m->height, m->box.x0, m->box.y0};
}

PyObject* font_getmask_alpha(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ImageFont.getmask_alpha_with_options", GETMASK_ALPHA_DOC);
  return font_method(self, args, nargs, kwnames, params, false, [](tt::TrueTypeFont& f, BoundArgs& a) -> PyResult<PyObject*> {
    OptionPositions p;
    p.mode = 1, p.direction = 2, p.features = 3, p.language = 4, p.stroke_width = 5, p.anchor = 6, p.ink = 7, p.start = 8;
    auto o = text_options(a, p);
    if (!o) return error_set();
    auto text = read_text_argument(a.get(0));
    if (!text) return error_set();
    // The fast renderers are chosen only when the caller passed bytes and the options ask for
    // nothing beyond a plain mask. A `str`, or any option that is_plain_mask rejects, takes the
    // full route.
    auto r = (text->is_bytes && o->is_plain_mask()) ? fast_bytes_mask(f, *text, *o) : f.getmask_alpha(text->utf8(), *o);
    if (!r) return raise_error(std::move(r.error()));
    // Only the image is returned and the offset is dropped. Callers who need to place the mask use
    // getmask2_image_with_options.
    return image_of(tt::mask_to_image(std::move(r->bytes), r->width, r->height, *o));
  });
}

PyResult<PyObject*> image_with_offset(tt::RenderedText r, const tt::TextOptions& o) {
  auto img = image_of(tt::mask_to_image(std::move(r.bytes), r.width, r.height, o));
  if (!img) return error_set();
  // The "O" code in Py_BuildValue adds a reference of its own. This Ref gives up the one from
  // image_of at the end, so the tuple is left as the image's only owner, and a failed build leaks
  // nothing.
  Ref image = Ref::steal(*img);
  return result_object(Py_BuildValue("(O(ii))", image.get(), r.offset_x, r.offset_y));
}

PyObject* font_getmask2(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ImageFont.getmask2_image_with_options", GETMASK2_DOC);
  return font_method(self, args, nargs, kwnames, params, false, [](tt::TrueTypeFont& f, BoundArgs& a) -> PyResult<PyObject*> {
    OptionPositions p;
    p.mode = 1, p.direction = 2, p.features = 3, p.language = 4, p.stroke_width = 5, p.anchor = 6, p.ink = 7, p.start = 8;
    // The first eight positions are those of getmask_alpha_with_options; these three parameters
    // follow them in the signature.
    p.stroke_filled = 9, p.has_args = 10, p.has_kwargs = 11;
    auto o = text_options(a, p);
    if (!o) return error_set();
    auto text = read_text_argument(a.get(0));
    if (!text) return error_set();
    auto r = (text->is_bytes && o->is_plain_mask()) ? fast_bytes_mask(f, *text, *o) : f.getmask2(text->utf8(), *o);
    if (!r) return raise_error(std::move(r.error()));
    return image_with_offset(std::move(*r), *o);
  });
}

PyObject* font_render(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ImageFont.render_with_options", RENDER_DOC);
  return font_method(self, args, nargs, kwnames, params, false, [](tt::TrueTypeFont& f, BoundArgs& a) -> PyResult<PyObject*> {
    OptionPositions p;
    // `stroke_filled` comes before `anchor` in this signature, so the numbers differ from those in
    // getmask2_image_with_options and cannot be copied from there.
    p.mode = 1, p.direction = 2, p.features = 3, p.language = 4, p.stroke_width = 5, p.stroke_filled = 6, p.anchor = 7;
    p.ink = 8, p.start = 9;
    auto o = text_options(a, p);
    if (!o) return error_set();
    auto text = read_text_argument(a.get(0));
    if (!text) return error_set();
    // There is no fast route for bytes here: both kinds of text are rendered through `utf8()`.
    auto r = f.render(text->utf8(), *o);
    if (!r) return raise_error(std::move(r.error()));
    return image_with_offset(std::move(*r), *o);
  });
}

PyObject* font_transposed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ImageFont.get_transposed_mask_image", TRANSPOSED_DOC);
  return font_method(self, args, nargs, kwnames, params, false, [](tt::TrueTypeFont& f, BoundArgs& a) -> PyResult<PyObject*> {
    // The orientation is converted before the text is read, so its error comes first. None leaves
    // the mask unturned.
    auto orientation = optional_str(a, 1);
    if (!orientation) return error_set();
    auto text = read_text_argument(a.get(0));
    if (!text) return error_set();
    // No text options are involved: the mask comes from the fast renderer with the font as it is
    // currently set.
    auto m = tt::render_text_mask_fast_checked(f, text->utf8());
    if (!m) return raise_error(std::move(m.error()));
    auto img = tt::build_l_mask(m->width, m->height, std::move(m->bytes));
    if (!img) return raise_error(std::move(img.error()));
    // Without an orientation the mask image is returned as built, skipping the transpose and the
    // copy of its pixels.
    if (!*orientation) return image_of(std::move(*img));
    auto turned = image::transpose_by_method_name(*img, **orientation);
    if (!turned) return raise_error(std::move(turned.error()));
    // The size is asked of the turned image and not taken from the mask, because a quarter turn
    // swaps width and height: a 40 by 12 mask becomes 12 by 40.
    auto size = turned->size();
    if (!size) return raise_error(std::move(size.error()));
    auto raw = image::image_raw_bytes(*turned);
    if (!raw) return raise_error(std::move(raw.error()));
    // The turned pixels are copied into a new mask image made with default options.
    return image_of(tt::mask_to_image(std::vector<std::uint8_t>(raw->begin(), raw->end()), size->width, size->height,
                                      tt::TextOptions{}));
  });
}

// --- Metadata ---

std::uint32_t pixels_u32(std::int32_t v) { return static_cast<std::uint32_t>(static_cast<std::int32_t>((std::int64_t{v} + 32) >> 6)); }

PyObject* font_get_name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ImageFont.get_name", GET_NAME_DOC);
  return font_method(self, args, nargs, kwnames, params, false, [](tt::TrueTypeFont& f, BoundArgs&) -> PyResult<PyObject*> {
    auto family = str_or_none(f.family);
    if (!family) return error_set();
    // Each name is held in a Ref because PyTuple_Pack adds references of its own. If the second
    // name fails, the first is still released.
    Ref fam = Ref::steal(*family);
    auto style = str_or_none(f.style);
    if (!style) return error_set();
    Ref sty = Ref::steal(*style);
    return result_object(PyTuple_Pack(2, fam.get(), sty.get()));
  });
}

PyObject* font_getmetrics(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ImageFont.getmetrics", GETMETRICS_DOC);
  return font_method(self, args, nargs, kwnames, params, false, [](tt::TrueTypeFont& f, BoundArgs&) -> PyResult<PyObject*> {
    // pixels_u32 turns 1/64 pixel units into whole pixels by adding half a pixel and shifting: 950
    // gives (950 + 32) >> 6 = 15. The sum is made in 64 bits, so values near the int32 limit do
    // not overflow.
    const std::uint32_t ascent = pixels_u32(f.size_metrics.ascender);
    // The descender is rounded first and negated afterwards, so a negative value is reported as a
    // positive depth: -250 gives (-250 + 32) >> 6 = -4, reported as 4. The order matters for
    // halves: -224 rounds to -3 and gives 3, while negating first would give 4.
    const std::uint32_t descent = static_cast<std::uint32_t>(-static_cast<std::int64_t>(static_cast<std::int32_t>((std::int64_t{f.size_metrics.descender} + 32) >> 6)));
    // The k code reads an unsigned long from the variable arguments, whose width can differ from
    // uint32, hence the casts.
    return result_object(Py_BuildValue("(kk)", static_cast<unsigned long>(ascent), static_cast<unsigned long>(descent)));
  });
}

PyObject* font_get_size(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ImageFont.get_size", GET_SIZE_DOC);
  return font_method(self, args, nargs, kwnames, params, false, [](tt::TrueTypeFont& f, BoundArgs&) -> PyResult<PyObject*> {
    return result_object(PyFloat_FromDouble(double(f.size)));
  });
}

PyObject* get_family(PyObject* self, void*) {
  return font_getter(self, [](tt::TrueTypeFont& f) { return str_or_none(f.family); });
}
PyObject* get_style(PyObject* self, void*) {
  return font_getter(self, [](tt::TrueTypeFont& f) { return str_or_none(f.style); });
}
PyObject* get_ascent(PyObject* self, void*) {
  return font_getter(self, [](tt::TrueTypeFont& f) {
    return result_object(PyLong_FromUnsignedLong(pixels_u32(f.size_metrics.ascender)));
  });
}
PyObject* get_descent(PyObject* self, void*) {
  return font_getter(self, [](tt::TrueTypeFont& f) {
    // The same steps as in getmetrics, round and then negate, so the attribute and the method
    // agree.
    const auto d = static_cast<std::int32_t>((std::int64_t{f.size_metrics.descender} + 32) >> 6);
    return result_object(PyLong_FromUnsignedLong(static_cast<std::uint32_t>(-static_cast<std::int64_t>(d))));
  });
}
PyObject* get_height(PyObject* self, void*) {
  return font_getter(self, [](tt::TrueTypeFont& f) {
    return result_object(PyLong_FromUnsignedLong(pixels_u32(f.size_metrics.height)));
  });
}
PyObject* get_x_ppem(PyObject* self, void*) {
  return font_getter(self, [](tt::TrueTypeFont& f) { return result_object(PyLong_FromLong(f.size_metrics.x_ppem)); });
}
PyObject* get_y_ppem(PyObject* self, void*) {
  return font_getter(self, [](tt::TrueTypeFont& f) { return result_object(PyLong_FromLong(f.size_metrics.y_ppem)); });
}
PyObject* get_glyphs(PyObject* self, void*) {
  return font_getter(self, [](tt::TrueTypeFont& f) { return result_object(PyLong_FromLong(f.glyph_count())); });
}
PyObject* get_font_format(PyObject* self, void*) {
  return font_getter(self, [](tt::TrueTypeFont& f) -> PyResult<PyObject*> {
    std::string name;
    {
      // The name is copied into a std::string inside this block, so the borrow of the face's core
      // has ended before any Python object is created.
      auto core = f.face.core.borrow();
      name = std::string(fontengine::font_format_name(*core));
    }
    auto s = pyx::new_str(name);
    if (!s) return error_set();
    return s->release();
  });
}
PyObject* get_is_scalable(PyObject* self, void*) {
  // The lowest bit of face_flags decides the answer.
  return font_getter(self, [](tt::TrueTypeFont& f) { return result_object(PyBool_FromLong(f.face.face_flags & 1u)); });
}

// --- Variations ---

PyResult<PyObject*> axes_to_dicts(const std::vector<tt::VariationAxis>& axes) {
  // Builds one dict for each axis, in the order given. No axes gives an empty list, not None.
  auto list = checked(PyList_New(0));
  if (!list) return error_set();
  for (const auto& axis : axes) {
    auto d = checked(PyDict_New());
    if (!d) return error_set();
    // `put` takes over the value's reference: PyDict_SetItemString adds its own, so the one from
    // creation is dropped whether or not the insert worked. A null value means that creating it
    // failed and left an exception set.
    const auto put = [&](const char* key, PyObject* value) -> bool {
      if (!value) return false;
      const int rc = PyDict_SetItemString(d->get(), key, value);
      Py_DECREF(value);
      return rc == 0;
    };
    // The chain stops at the first failure, so no further value is created while an exception is
    // pending. The axis name is stored as `bytes`, not `str`.
    if (!put("minimum", PyLong_FromLong(axis.minimum)) || !put("default", PyLong_FromLong(axis.def)) ||
        !put("maximum", PyLong_FromLong(axis.maximum)) ||
        !put("name", PyBytes_FromStringAndSize(axis.name.data(), static_cast<Py_ssize_t>(axis.name.size())))) {
      return error_set();
    }
    if (PyList_Append(list->get(), d->get()) < 0) return error_set();
  }
  return list->release();
}

PyResult<PyObject*> bytes_list(const std::vector<std::string>& items) {
  auto list = checked(PyList_New(0));
  if (!list) return error_set();
  for (const auto& s : items) {
    // Instance names are kept as raw bytes, so a name in any encoding can be listed. PyList_Append
    // adds its own reference and the Ref drops this one.
    Ref b = Ref::steal(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
    if (!b || PyList_Append(list->get(), b.get()) < 0) return error_set();
  }
  return list->release();
}

PyObject* font_has_variations(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ImageFont.has_variations", HAS_VARIATIONS_DOC);
  return font_method(self, args, nargs, kwnames, params, false, [](tt::TrueTypeFont& f, BoundArgs&) -> PyResult<PyObject*> {
    // The comparison reduces the flag bit to 0 or 1 before it becomes a Python bool.
    return result_object(PyBool_FromLong((f.face.face_flags & 0x100u) != 0));
  });
}

PyObject* font_get_variation_axes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ImageFont.get_variation_axes", GET_AXES_DOC);
  return font_method(self, args, nargs, kwnames, params, false, [](tt::TrueTypeFont& f, BoundArgs&) -> PyResult<PyObject*> {
    // When type1_mm_axis_count reports axes, the call ends with KeyError('name'). getvaraxes does
    // not make this test and asks read_mm_axes for the axes.
    if (tt::type1_mm_axis_count(f)) return pyx::raise(PyExc_KeyError, "name");
    // Must run before `variation` is read. It can succeed and still leave `variation` empty, in
    // which case the caller gets an empty list.
    if (auto e = tt::load_variation_info(f)) return raise_error(std::move(*e));
    return axes_to_dicts(f.variation ? f.variation->axes : std::vector<tt::VariationAxis>{});
  });
}

PyObject* font_get_variation_names(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ImageFont.get_variation_names", GET_NAMES_DOC);
  return font_method(self, args, nargs, kwnames, params, false, [](tt::TrueTypeFont& f, BoundArgs&) -> PyResult<PyObject*> {
    if (auto e = tt::load_variation_info(f)) return raise_error(std::move(*e));
    return bytes_list(f.variation ? f.variation->names : std::vector<std::string>{});
  });
}

PyObject* font_getvaraxes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ImageFont.getvaraxes", GETVARAXES_DOC);
  return font_method(self, args, nargs, kwnames, params, false, [](tt::TrueTypeFont& f, BoundArgs&) -> PyResult<PyObject*> {
    // There are three outcomes: an error, axes, or success with no value. Only the last goes on to
    // the raw variation tables; axes found here are returned at once.
    auto mm = tt::read_mm_axes(f);
    if (!mm) return raise_error(std::move(mm.error()));
    if (*mm) return axes_to_dicts(**mm);
    // The tables are read directly here, while get_variation_axes answers from the font's
    // `variation` record.
    auto raw = tt::read_raw_variation_tables(f);
    if (!raw) return raise_error(std::move(raw.error()));
    return axes_to_dicts(raw->axes);
  });
}

PyObject* font_getvarnames(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ImageFont.getvarnames", GETVARNAMES_DOC);
  return font_method(self, args, nargs, kwnames, params, false, [](tt::TrueTypeFont& f, BoundArgs&) -> PyResult<PyObject*> {
    auto mm = tt::read_mm_axes(f);
    if (!mm) return raise_error(std::move(mm.error()));
    // A font that has axes of this kind is reported as having no named instances.
    if (*mm) return bytes_list({});
    auto raw = tt::read_raw_variation_tables(f);
    if (!raw) return raise_error(std::move(raw.error()));
    return bytes_list(raw->instance_names);
  });
}

PyResult<PyObject*> apply_axes(tt::TrueTypeFont& f, const std::vector<float>& values) {
  // Forgets the instance chosen by name before the axes change. Otherwise set_variation_by_name
  // would see the same instance still marked as selected and return without applying it. This
  // holds even when setting the axes fails.
  f.selected_instance.reset();
  if (auto e = f.set_variation_by_axes(values)) return raise_error(std::move(*e));
  Py_RETURN_NONE;
}

PyObject* font_set_variation_by_axes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ImageFont.set_variation_by_axes", SET_AXES_DOC);
  return font_method(self, args, nargs, kwnames, params, true, [](tt::TrueTypeFont& f, BoundArgs& a) -> PyResult<PyObject*> {
    PyObject* axes = a.get(0);
    // Only a real list, or a subclass of it, is accepted, so a tuple is refused here. setvaraxes
    // leaves that decision to to_vec.
    if (!PyList_Check(axes)) return pyx::raise(PyExc_TypeError, "argument must be a list");
    std::vector<float> values;
    const Py_ssize_t n = PyList_Size(axes);
    for (Py_ssize_t i = 0; i < n; ++i) {
      // The item is a borrowed reference, and PyList_GetItem checks the index. If an element's
      // conversion runs Python code that shortens the list, the loop ends with an exception
      // instead of reading past the end.
      PyObject* item = PyList_GetItem(axes, i);
      if (!item) return error_set();
      const double v = PyUnicode_Check(item) ? -1.0 : PyFloat_AsDouble(item);
      // PyFloat_AsDouble returns -1.0 on failure, so a genuine -1.0 can be told apart only by
      // asking for a pending exception. A `str` element is refused without trying to convert it.
      if (PyUnicode_Check(item) || (v == -1.0 && PyErr_Occurred())) {
        PyErr_Clear();
        return pyx::raise(PyExc_TypeError, "argument must be a list");
      }
      values.push_back(static_cast<float>(v));
    }
    return apply_axes(f, values);
  });
}

PyObject* font_setvaraxes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ImageFont.setvaraxes", SETVARAXES_DOC);
  return font_method(self, args, nargs, kwnames, params, true, [](tt::TrueTypeFont& f, BoundArgs& a) -> PyResult<PyObject*> {
    auto values = a.convert(0, [](PyObject* o) { return to_vec(o, to_f32); });
    if (!values) return error_set();
    return apply_axes(f, *values);
  });
}

PyObject* font_setvarname(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ImageFont.setvarname", SETVARNAME_DOC);
  return font_method(self, args, nargs, kwnames, params, true, [](tt::TrueTypeFont& f, BoundArgs& a) -> PyResult<PyObject*> {
    auto index = a.convert(0, to_i64);
    if (!index) return error_set();
    // Values that do not fit 32 unsigned bits are refused before the cast, which would otherwise
    // wrap them to some other instance number.
    if (*index < 0 || *index > 0xFFFFFFFFll) return raise_error(tt::invalid_argument_error());
    const auto k = static_cast<std::uint32_t>(*index);
    // Dropped for the same reason as in apply_axes: the choice recorded by name no longer
    // describes the font.
    f.selected_instance.reset();
    // Index 0, and fonts with Type 1 axes, go straight to the engine with no name lookup. `style`
    // is not assigned from an instance name on this path.
    if (tt::type1_mm_axis_count(f) || k == 0) {
      if (const std::uint32_t code = tt::set_named_instance(f, k); code != 0) {
        return raise_error(tt::engine_error_to_oserror(static_cast<std::int32_t>(code)));
      }
      f.sync_face_info();
      Py_RETURN_NONE;
    }
    auto mm = tt::read_mm_axes(f);
    if (!mm) return raise_error(std::move(mm.error()));
    auto raw = tt::read_raw_variation_tables(f);
    if (!raw) return raise_error(std::move(raw.error()));
    // Instances count from 1 and the vector from 0. With three names, k = 3 reads entry 2 and k =
    // 4 is refused. k is not 0 here, so the subtraction cannot wrap. The test comes before the
    // engine call, so a bad index changes nothing in the face.
    if (std::size_t{k} - 1 >= raw->instance_names_decoded.size()) return raise_error(tt::invalid_argument_error());
    if (const std::uint32_t code = tt::set_named_instance(f, k); code != 0) {
      return raise_error(tt::engine_error_to_oserror(static_cast<std::int32_t>(code)));
    }
    // Runs before `style` is written, so the instance's name is what remains in `style`
    // afterwards.
    f.sync_face_info();
    const std::string& name = raw->instance_names_decoded[k - 1];
    // An instance without a name leaves `style` unset, and get_name and the `style` attribute then
    // give None.
    if (name.empty()) {
      f.style.reset();
    } else {
      f.style = name;
    }
    Py_RETURN_NONE;
  });
}

PyObject* font_set_variation_by_name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("ImageFont.set_variation_by_name", SET_NAME_DOC);
  return font_method(self, args, nargs, kwnames, params, true, [](tt::TrueTypeFont& f, BoundArgs& a) -> PyResult<PyObject*> {
    PyObject* arg = a.get(0);
    std::string name;
    // Bytes are compared exactly as given, while a `str` is converted by to_str first. The lengths
    // are explicit, so a zero byte inside the name does not cut it short.
    if (PyBytes_Check(arg)) {
      char* data = nullptr;
      Py_ssize_t len = 0;
      if (PyBytes_AsStringAndSize(arg, &data, &len) < 0) return error_set();
      name.assign(data, static_cast<std::size_t>(len));
    } else if (PyUnicode_Check(arg)) {
      auto s = to_str(arg);
      if (!s) return error_set();
      name = std::move(*s);
    } else {
      // Any other type gets the message Python itself gives for a missing `encode`: passing 5
      // raises "'int' object has no attribute 'encode'".
      Ref type_name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(arg)), "__name__"));
      if (!type_name) return error_set();
      auto tn = to_str(type_name.get());
      if (!tn) return error_set();
      return pyx::raise(PyExc_AttributeError, "'" + *tn + "' object has no attribute 'encode'");
    }
    if (auto e = tt::load_variation_info(f)) return raise_error(std::move(*e));
    std::size_t i = 0;
    // Gives `names` something to refer to when the font has no variation record. The search then
    // ends at once and the name is reported as not in the list.
    const std::vector<std::string> none;
    const auto& names = f.variation ? f.variation->names : none;
    while (i < names.size() && names[i] != name) ++i;
    // The search stops at the first match, so with duplicate names the earliest instance is
    // chosen.
    if (i == names.size()) {
      // Decoding with "replace" lets a name that is not valid UTF-8 still appear in the message,
      // with its bad bytes replaced, where a strict decode would raise a different error.
      Ref decoded = Ref::steal(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace"));
      if (!decoded) return error_set();
      auto text = to_str(decoded.get());
      if (!text) return error_set();
      return pyx::raise(PyExc_ValueError, "b'" + *text + "' is not in list");
    }
    // The dereference is allowed because a match was found: without a variation record the list is
    // empty and the branch above has returned.
    const auto& info = *f.variation;
    // Coordinates and decoded names are separate vectors that may be shorter than the list
    // searched, so the index is tested against both before either is read.
    if (i >= info.instance_coordinates.size() || i >= info.instance_names.size()) {
      return raise_error(tt::invalid_argument_error());
    }
    // `selected_instance` counts from 1. Choosing the instance that is already in force returns
    // before the glyph cache is cleared and the coordinates are set again.
    if (f.selected_instance == i + 1) Py_RETURN_NONE;
    // A failed selection leaves no instance selected, so that the next
    // selection of the same name tries again.
    f.selected_instance.reset();
    // Cached glyphs were made with the previous outlines, so they are dropped before the variation
    // changes.
    f.clear_glyph_cache();
    // The instance number must fit 15 bits because it goes into the upper half of the signed
    // 32-bit face_index. The largest allowed, 0x7FFF, together with the largest base of 65535,
    // gives exactly 2147483647.
    if (i >= 2147483647u || i + 1 > 0x7FFF || info.instance_coordinates[i].size() > 0xFFFFFFFFu) {
      return raise_error(tt::invalid_argument_error());
    }
    // Kept so that the fallback below starts from the face index the font had on entry.
    const std::int32_t saved = f.face.face_index;
    // The low 16 bits of the requested index, without any instance number in the upper bits. The
    // coordinates are set with this bare index in place.
    const auto base = static_cast<std::int32_t>(f.requested_index & 0xFFFF);
    f.face.face_index = base;
    const auto& coords = info.instance_coordinates[i];
    std::uint32_t code = fontengine::set_var_design_coordinates(f.face, static_cast<std::uint32_t>(coords.size()),
                                                                coords.data(), coords.size());
    if (code == 0) {
      // Records the instance in the upper 16 bits: with base 0 and i = 2 the index becomes 3 *
      // 65536 = 196608.
      f.face.face_index = base + static_cast<std::int32_t>((i + 1) * 65536);
    } else {
      // When setting the coordinates fails, the old index is put back and the instance is selected
      // by its number instead. Only if that fails too does the caller see an error, and it is the
      // error of this second try.
      f.face.face_index = saved;
      code = f.face.set_named_instance(static_cast<std::uint32_t>(i + 1));
      if (code != 0) return raise_error(tt::engine_error_to_oserror(static_cast<std::int32_t>(code)));
    }
    // Recorded only after one of the two ways has worked, so the shortcut above can never skip an
    // instance that was not applied.
    f.selected_instance = i + 1;
    f.sync_face_info();
    f.style = info.instance_names[i];
    Py_RETURN_NONE;
  });
}

// The two METH_STATIC entries are called without an instance, which is why their functions leave
// the first parameter unnamed. The row of nulls ends the table for CPython and must stay last.
PyMethodDef METHODS[] = {
    {"truetype", fastcall(&font_truetype), METH_FASTCALL | METH_KEYWORDS | METH_STATIC, TRUETYPE_DOC},
    {"load_default", fastcall(&font_load_default), METH_FASTCALL | METH_KEYWORDS | METH_STATIC, LOAD_DEFAULT_DOC},
    {"font_variant", fastcall(&font_variant_method), METH_FASTCALL | METH_KEYWORDS, VARIANT_DOC},
    {"font_variant_with_options", fastcall(&font_variant_options), METH_FASTCALL | METH_KEYWORDS, VARIANT_OPTIONS_DOC},
    {"_source_bytes", fastcall(&font_source_bytes), METH_FASTCALL | METH_KEYWORDS, SOURCE_BYTES_DOC},
    {"getlength", fastcall(&font_getlength), METH_FASTCALL | METH_KEYWORDS, GETLENGTH_DOC},
    {"getsize", fastcall(&font_getsize), METH_FASTCALL | METH_KEYWORDS, GETSIZE_DOC},
    {"getbbox_with_options", fastcall(&font_getbbox_options), METH_FASTCALL | METH_KEYWORDS, GETBBOX_OPT_DOC},
    {"getlength_with_options", fastcall(&font_getlength_options), METH_FASTCALL | METH_KEYWORDS, GETLENGTH_OPT_DOC},
    {"getmask_alpha_with_options", fastcall(&font_getmask_alpha), METH_FASTCALL | METH_KEYWORDS, GETMASK_ALPHA_DOC},
    {"getmask2_image_with_options", fastcall(&font_getmask2), METH_FASTCALL | METH_KEYWORDS, GETMASK2_DOC},
    {"render_with_options", fastcall(&font_render), METH_FASTCALL | METH_KEYWORDS, RENDER_DOC},
    {"get_transposed_mask_image", fastcall(&font_transposed), METH_FASTCALL | METH_KEYWORDS, TRANSPOSED_DOC},
    {"get_name", fastcall(&font_get_name), METH_FASTCALL | METH_KEYWORDS, GET_NAME_DOC},
    {"getmetrics", fastcall(&font_getmetrics), METH_FASTCALL | METH_KEYWORDS, GETMETRICS_DOC},
    {"get_size", fastcall(&font_get_size), METH_FASTCALL | METH_KEYWORDS, GET_SIZE_DOC},
    {"has_variations", fastcall(&font_has_variations), METH_FASTCALL | METH_KEYWORDS, HAS_VARIATIONS_DOC},
    {"get_variation_axes", fastcall(&font_get_variation_axes), METH_FASTCALL | METH_KEYWORDS, GET_AXES_DOC},
    {"get_variation_names", fastcall(&font_get_variation_names), METH_FASTCALL | METH_KEYWORDS, GET_NAMES_DOC},
    {"getvaraxes", fastcall(&font_getvaraxes), METH_FASTCALL | METH_KEYWORDS, GETVARAXES_DOC},
    {"getvarnames", fastcall(&font_getvarnames), METH_FASTCALL | METH_KEYWORDS, GETVARNAMES_DOC},
    {"set_variation_by_axes", fastcall(&font_set_variation_by_axes), METH_FASTCALL | METH_KEYWORDS, SET_AXES_DOC},
    {"setvaraxes", fastcall(&font_setvaraxes), METH_FASTCALL | METH_KEYWORDS, SETVARAXES_DOC},
    {"set_variation_by_name", fastcall(&font_set_variation_by_name), METH_FASTCALL | METH_KEYWORDS, SET_NAME_DOC},
    {"setvarname", fastcall(&font_setvarname), METH_FASTCALL | METH_KEYWORDS, SETVARNAME_DOC},
    {nullptr, nullptr, 0, nullptr},
};

// The setter column is null throughout, so assigning to any of these attributes raises
// AttributeError. This table too is ended by its null row.
PyGetSetDef GETSET[] = {
    {"family", &get_family, nullptr, nullptr, nullptr},
    {"style", &get_style, nullptr, nullptr, nullptr},
    {"ascent", &get_ascent, nullptr, nullptr, nullptr},
    {"descent", &get_descent, nullptr, nullptr, nullptr},
    {"height", &get_height, nullptr, nullptr, nullptr},
    {"x_ppem", &get_x_ppem, nullptr, nullptr, nullptr},
    {"y_ppem", &get_y_ppem, nullptr, nullptr, nullptr},
    {"glyphs", &get_glyphs, nullptr, nullptr, nullptr},
    {"font_format", &get_font_format, nullptr, nullptr, nullptr},
    {"is_scalable", &get_is_scalable, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace image_font_impl

using namespace image_font_impl;

PyResult<PyObject*> image_font_type_object() {
  // The cell is a function-local static, so the class is built on the first request and later
  // requests go through the same cell.
  static pyx::TypeCell cell;
  return cell.get([] { return pyx::create_class<FontPayload>({"ImageFont", "", nullptr, {}, image_font_impl::METHODS, image_font_impl::GETSET}); });
}

// True for subclasses as well. Asking creates the class if nothing has done so yet.
bool is_image_font(PyObject* o) { return PyObject_TypeCheck(o, font_type()); }

// Lets code outside this class make the same owner-thread check that the methods get from their
// frame.
PyResult<void> check_image_font_thread(PyObject* o) { return pyx::check_owner_thread<FontPayload>(o); }

// Makes no check of its own: the caller must already know that `o` is an ImageFont, be on its
// owner thread and hold a suitable borrow, as font_method arranges for the methods.
font::ttfont::TrueTypeFont& image_font_record(PyObject* o) { return pyx::payload_of<FontPayload>(o).font; }

CoreResult<font::ttfont::TrueTypeFont> open_default_font(float size) {
  const std::span<const std::uint8_t> data = tt::default_scalable_font();
  // The built-in data is copied into a shared vector because the opener takes shared bytes, so
  // each default font opened this way has its own copy. Index 0 is used, with no encoding or
  // layout engine chosen.
  return tt::open_truetype_face(share(std::vector<std::uint8_t>(data.begin(), data.end())), size, 0, std::nullopt,
                                std::nullopt, nullptr);
}

// Bytes are kept as they are and marked with `is_bytes`. Everything else is turned into text by
// `str()`, so the number 12 is treated as "12" and None as "None".
PyResult<TextArgument> read_text_argument(PyObject* o) {
  TextArgument t;
  if (PyBytes_Check(o)) {
    char* data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(o, &data, &len) < 0) return error_set();
    t.is_bytes = true;
    t.text.assign(data, static_cast<std::size_t>(len));
    return t;
  }
  Ref str = Ref::steal(PyObject_Str(o));
  if (!str) return error_set();
  Py_ssize_t size = 0;
  // The pointer belongs to the `str` object, so the characters are copied before its reference is
  // dropped. The explicit size keeps any zero characters inside the text.
  if (const char* utf8 = PyUnicode_AsUTF8AndSize(str.get(), &size)) {
    t.text.assign(utf8, static_cast<std::size_t>(size));
    return t;
  }
  // A lone surrogate has no strict UTF-8 form and makes the first conversion fail. The second try
  // encodes it with "surrogatepass", which turns U+D800 into the bytes ED A0 80, so such text
  // still reaches the text layer.
  PyErr_Clear();
  Ref encoded = Ref::steal(PyUnicode_AsEncodedString(str.get(), "utf-8", "surrogatepass"));
  if (!encoded) return error_set();
  char* data = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_AsStringAndSize(encoded.get(), &data, &len) < 0) return error_set();
  t.text.assign(data, static_cast<std::size_t>(len));
  return t;
}

// A value that is not a sequence of strings does not raise here. The exception is cleared and the
// flag is set, which leaves the reaction to whoever uses the options.
void read_features(PyObject* o, font::ttfont::TextOptions& options) {
  auto list = to_vec(o, to_str);
  if (!list) {
    PyErr_Clear();
    options.features_invalid = true;
    return;
  }
  options.features = std::move(*list);
}

// Works like read_features: a pair such as (0.5, 0) is stored as two doubles, and anything else
// only sets `start_invalid` and leaves `start` empty.
void read_start(PyObject* o, font::ttfont::TextOptions& options) {
  auto pair = to_tuple(o, to_f64, to_f64);
  if (!pair) {
    PyErr_Clear();
    options.start_invalid = true;
    return;
  }
  options.start = std::pair{std::get<0>(*pair), std::get<1>(*pair)};
}

}  // namespace mavrel::bindings
