// The `KvxFont` class: a bitmap font loaded from a KVXfont metrics file and
// its glyph image, or the built-in one. Instances belong to the thread that
// made them and never change; measuring and rendering are the core's
// (font/kvxfont.hpp).
#include "lib/kvx_font.hpp"

#include <sys/stat.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "font/kvxfont.hpp"
#include "lib/args.hpp"
#include "lib/classes.hpp"
#include "lib/image.hpp"

namespace mavrel::bindings {
namespace {

namespace kvx = font::kvxfont;
using pyx::checked;
using pyx::error_set;
using pyx::PyResult;
using pyx::Ref;

// Puts a core bitmap font behind a Python class. The static makers load a font and pass it to
// new_font_object, which moves it into a new instance. The measuring and drawing methods run
// inside font_method, which checks the thread and arguments and holds a shared borrow; they read
// the text with to_text_arg and give its bytes to the core. The two getters repeat the thread
// check and borrow themselves. No method writes to the payload, so shared borrows are enough.
struct KvxFontPayload {
  static constexpr const char* BACKING_TYPE_NAME = "_core::PyKvxFont";
  // Empty for a font from load_default, in which case the file attribute reads as None.
  std::optional<std::string> file;
  kvx::KvxBitmapFont font;
};

constexpr char LOAD_DOC[] = "load(filename)\n--\n\n";
constexpr char LOAD_PATH_DOC[] = "load_path(filename)\n--\n\n";
constexpr char LOAD_DEFAULT_DOC[] = "load_default()\n--\n\n";
constexpr char GETSIZE_DOC[] = "getsize($self, text)\n--\n\n";
constexpr char GETBBOX_DOC[] = "getbbox($self, text)\n--\n\n";
constexpr char GETLENGTH_DOC[] = "getlength($self, text)\n--\n\n";
constexpr char GETMASK_DOC[] = "getmask($self, text, mode=\"\")\n--\n\n";

PyTypeObject* kvx_font_type() { return pyx::type_or_die(kvx_font_type_object(), "KvxFont"); }

// Takes over both values. release() gives up the owned reference, so the caller receives the new
// object with the one count it must hand on.
PyResult<PyObject*> new_font_object(kvx::KvxBitmapFont font, std::optional<std::string> file) {
  auto made = pyx::make_instance(kvx_font_type(), KvxFontPayload{std::move(file), std::move(font)});
  if (!made) return error_set();
  return made->release();
}

// A new reference as a method result.
PyResult<PyObject*> result_object(PyObject* o) {
  // Null from a C API call means that the exception is already set, so it only has to be passed
  // on.
  if (!o) return error_set();
  return o;
}

// The text argument: a str as its UTF-8 bytes, or anything the byte-vector
// conversion takes.
struct TextArg {
  PyObject* object = nullptr;  // the argument (borrowed, for the call)
  bool is_str = false;
  std::string utf8;
  std::vector<std::uint8_t> bytes;

  // For bytes the view points into this object without copying, so the TextArg must outlive the
  // result.
  kvx::KvxText view() const {
    if (is_str) return {true, utf8};
    return {false, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())};
  }
};

PyResult<TextArg> to_text_arg(PyObject* o) {
  TextArg text;
  text.object = o;
  if (PyUnicode_Check(o)) {
    text.is_str = true;
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size)) {
      text.utf8.assign(utf8, static_cast<std::size_t>(size));
      return text;
    }
    // Lone surrogates have no UTF-8 form; their three-byte forms still count
    // as one character each, and as characters beyond Latin-1.
    PyErr_Clear();
    // The surrogatepass handler writes a lone U+D800 as the three bytes ED A0 80, where the strict
    // encoder above refuses it.
    auto encoded = checked(PyUnicode_AsEncodedString(o, "utf-8", "surrogatepass"));
    if (!encoded) return error_set();
    char* data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(encoded->get(), &data, &len) < 0) return error_set();
    // The data pointer belongs to the encoded bytes object, so the text is copied out before that
    // object is released on return.
    text.utf8.assign(data, static_cast<std::size_t>(len));
    return text;
  }
  auto bytes = to_byte_vec(o);
  if (!bytes) return error_set();
  text.bytes = std::move(*bytes);
  return text;
}

// Raises a core error of a text operation. An encoding error names the
// caller's own str, so that its text shows the character as Python does
// (lone surrogates included).
std::unexpected<pyx::PyErrSet> raise_text_error(CoreError error, const TextArg& text) {
  // Only an encoding error about a str takes the special path, since the exception needs the str
  // object itself. The casts match the K format, which reads an unsigned long long from the
  // variable arguments.
  if (error.kind() != CoreError::Kind::UnicodeEncodeError || !text.is_str) return raise_error(std::move(error));
  const UnicodeEncodeErrorInfo& u = error.unicode();
  auto exc = checked(PyObject_CallFunction(PyExc_UnicodeEncodeError, "sOKKs", u.encoding.c_str(), text.object,
                                           static_cast<unsigned long long>(u.start),
                                           static_cast<unsigned long long>(u.end), u.reason.c_str()));
  if (!exc) return error_set();
  PyErr_SetObject(PyExc_UnicodeEncodeError, exc->get());
  return error_set();
}

// The text's Latin-1 bytes.
PyResult<std::vector<std::uint8_t>> text_bytes(const TextArg& text) {
  // Bytes input is taken as it stands; only a str has to be encoded, and only that step can fail.
  if (!text.is_str) return text.bytes;
  auto bytes = kvx::kvxfont_text_bytes(text.view());
  if (!bytes) return raise_text_error(std::move(bytes.error()), text);
  return std::move(*bytes);
}

// An encoding failure is already raised by text_bytes, so an error of the measuring step needs no
// str and goes through the plain raise_error.
PyResult<std::int32_t> text_width(const kvx::KvxBitmapFont& font, const TextArg& text) {
  auto bytes = text_bytes(text);
  if (!bytes) return error_set();
  auto width = kvx::KvxBitmapFont::text_width(*font.glyphs, *bytes);
  if (!width) return raise_error(std::move(width.error()));
  return *width;
}

// The frame of an instance method: the owner thread, the arguments, a
// shared borrow, then the body with the font and the bound arguments.
template <class F>
PyObject* font_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      const ArgSpec& params, F&& body) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    // Comes before the argument and payload work, so that a call from another thread ends without
    // reading the font.
    if (auto ok = pyx::check_owner_thread<KvxFontPayload>(self); !ok) return error_set();
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    // The borrow is released when this returns, so a body must give back an object that does not
    // point into the payload.
    return body(pyx::payload_of<KvxFontPayload>(self), *bound);
  });
}

PyObject* kvx_getsize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("KvxFont.getsize", GETSIZE_DOC);
  return font_method(self, args, nargs, kwnames, params, [](KvxFontPayload& p, BoundArgs& a) -> PyResult<PyObject*> {
    auto text = a.convert(0, to_text_arg);
    if (!text) return error_set();
    auto width = text_width(p.font, *text);
    if (!width) return error_set();
    // Width comes from the text and height from the font alone, so an empty text still reports the
    // full height. A text 30 wide in a font 11 high gives (30, 11), and getbbox gives (0, 0, 30,
    // 11) for it.
    return result_object(Py_BuildValue("(ii)", *width, p.font.height));
  });
}

PyObject* kvx_getbbox(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("KvxFont.getbbox", GETBBOX_DOC);
  return font_method(self, args, nargs, kwnames, params, [](KvxFontPayload& p, BoundArgs& a) -> PyResult<PyObject*> {
    auto text = a.convert(0, to_text_arg);
    if (!text) return error_set();
    auto width = text_width(p.font, *text);
    if (!width) return error_set();
    return result_object(Py_BuildValue("(iiii)", 0, 0, *width, p.font.height));
  });
}

PyObject* kvx_getlength(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("KvxFont.getlength", GETLENGTH_DOC);
  return font_method(self, args, nargs, kwnames, params, [](KvxFontPayload& p, BoundArgs& a) -> PyResult<PyObject*> {
    auto text = a.convert(0, to_text_arg);
    if (!text) return error_set();
    // A str goes to the core as UTF-8, without text_bytes before it. An encoding error can
    // therefore come out of this call, which is why raise_text_error is used below instead of
    // raise_error.
    CoreResult<std::int32_t> width = text->is_str ? kvx::KvxBitmapFont::getlength(*p.font.glyphs, text->utf8)
                                                  : kvx::KvxBitmapFont::text_width(*p.font.glyphs, text->bytes);
    if (!width) return raise_text_error(std::move(width.error()), *text);
    return result_object(PyLong_FromLong(*width));
  });
}

PyObject* kvx_getmask(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgSpec params("KvxFont.getmask", GETMASK_DOC);
  return font_method(self, args, nargs, kwnames, params, [](KvxFontPayload& p, BoundArgs& a) -> PyResult<PyObject*> {
    auto text = a.convert(0, to_text_arg);
    if (!text) return error_set();
    // The mode only has to be text; every mode gives the same mask.
    if (a.given(1)) {
      if (auto mode = a.convert(1, to_str); !mode) return error_set();
    }
    // A str that has no Latin-1 form raises here, before anything is drawn.
    auto bytes = text_bytes(*text);
    if (!bytes) return error_set();
    return image_result(kvx::render_kvxfont_mask(p.font, *bytes));
  });
}

PyObject* kvx_get_file(PyObject* self, void*) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    if (auto ok = pyx::check_owner_thread<KvxFontPayload>(self); !ok) return error_set();
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    const KvxFontPayload& p = pyx::payload_of<KvxFontPayload>(self);
    if (!p.file) Py_RETURN_NONE;
    auto text = pyx::new_str(*p.file);
    if (!text) return error_set();
    return text->release();
  });
}

PyObject* kvx_get_info(PyObject* self, void*) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    if (auto ok = pyx::check_owner_thread<KvxFontPayload>(self); !ok) return error_set();
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    const std::vector<std::string>& lines = *pyx::payload_of<KvxFontPayload>(self).font.info;
    // The list starts with null slots that are filled in order. If a line cannot be made, the
    // early return drops the partly filled list, which Python allows. The entries are bytes
    // objects, not str, so no decoding can fail.
    auto list = checked(PyList_New(static_cast<Py_ssize_t>(lines.size())));
    if (!list) return error_set();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      PyObject* line = PyBytes_FromStringAndSize(lines[i].data(), static_cast<Py_ssize_t>(lines[i].size()));
      if (!line) return error_set();
      PyList_SetItem(list->get(), static_cast<Py_ssize_t>(i), line);  // steals
    }
    return list->release();
  });
}

// --- Static constructors ---

PyObject* kvx_load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("KvxFont.load", LOAD_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto filename = bound->convert(0, to_str);
    if (!filename) return error_set();
    // The name is used as given, with no search; kvx_load_path is the one that goes through
    // sys.path.
    auto loaded = kvx::load_bitmap_font(*filename);
    if (!loaded) return raise_error(std::move(loaded.error()));
    return new_font_object(std::move(loaded->font), std::move(loaded->file));
  });
}

// Failures that send load_path on to the next sys.path entry.
bool try_next_entry(const CoreError& error) {
  using K = CoreError::Kind;
  // File and image failures mean "not here, look further". Any other kind ends the search at once
  // and is raised to the caller.
  switch (error.kind()) {
    case K::IOError:
    case K::OsError:
    case K::UnidentifiedImageError:
    case K::ImageError:
    case K::Io: return true;
    default: return false;
  }
}

// Joins "/a/b" and "f" to "/a/b/f", adding no second slash after "/a/b/". An absolute filename
// replaces the entry, and an empty entry leaves the name relative to the current directory.
std::string join_path(const std::string& entry, const std::string& filename) {
  if (!filename.empty() && filename.front() == '/') return filename;
  if (entry.empty()) return filename;
  if (entry.back() == '/') return entry + filename;
  return entry + "/" + filename;
}

PyObject* kvx_load_path(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("KvxFont.load_path", LOAD_PATH_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto filename = bound->convert(0, to_str);
    if (!filename) return error_set();
    auto sys = checked(PyImport_ImportModule("sys"));
    if (!sys) return error_set();
    auto path = checked(PyObject_GetAttrString(sys->get(), "path"));
    if (!path) return error_set();
    // All entries are converted before the first load, so one that to_str refuses fails the call
    // even if an earlier directory holds the font.
    auto entries = to_vec(path->get(), to_str);
    if (!entries) return error_set();
    for (const std::string& entry : *entries) {
      // The first entry that loads wins. An absolute filename gives the same path for each entry,
      // so it is simply tried again until the entries run out.
      auto loaded = kvx::load_bitmap_font(join_path(entry, *filename));
      if (loaded) return new_font_object(std::move(loaded->font), std::move(loaded->file));
      if (!try_next_entry(loaded.error())) return raise_error(std::move(loaded.error()));
    }
    std::string message = "cannot find font file \"" + *filename + "\" in sys.path";
    struct stat st{};
    // c_str() ends at the first NUL for stat, so a name with one inside would be looked up in
    // shortened form. Such names skip the hint. Otherwise the hint is added when the bare name
    // exists as a path.
    if (filename->find('\0') == std::string::npos && ::stat(filename->c_str(), &st) == 0) {
      message += ", did you mean ImageFont.load(\"" + *filename + "\") instead?";
    }
    return pyx::raise(PyExc_OSError, message);
  });
}

PyObject* kvx_load_default(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("KvxFont.load_default", LOAD_DEFAULT_DOC);
    // There are no parameters to read; binding is done so that stray arguments raise.
    if (auto bound = params.bind(args, nargs, kwnames); !bound) return error_set();
    auto font = kvx::default_kvxfont();
    if (!font) return raise_error(std::move(font.error()));
    return new_font_object(std::move(*font), std::nullopt);
  });
}

// Python finds the end of this table by the null entry, so new methods go above it. The makers
// carry METH_STATIC and get no instance, which is why their first parameter is unnamed.
PyMethodDef METHODS[] = {
    {"load", fastcall(&kvx_load), METH_FASTCALL | METH_KEYWORDS | METH_STATIC, LOAD_DOC},
    {"load_path", fastcall(&kvx_load_path), METH_FASTCALL | METH_KEYWORDS | METH_STATIC, LOAD_PATH_DOC},
    {"load_default", fastcall(&kvx_load_default), METH_FASTCALL | METH_KEYWORDS | METH_STATIC, LOAD_DEFAULT_DOC},
    {"getsize", fastcall(&kvx_getsize), METH_FASTCALL | METH_KEYWORDS, GETSIZE_DOC},
    {"getbbox", fastcall(&kvx_getbbox), METH_FASTCALL | METH_KEYWORDS, GETBBOX_DOC},
    {"getlength", fastcall(&kvx_getlength), METH_FASTCALL | METH_KEYWORDS, GETLENGTH_DOC},
    {"getmask", fastcall(&kvx_getmask), METH_FASTCALL | METH_KEYWORDS, GETMASK_DOC},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make both attributes read-only.
PyGetSetDef GETSET[] = {
    {"file", &kvx_get_file, nullptr, nullptr, nullptr},
    {"info", &kvx_get_info, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyResult<PyObject*> kvx_font_type_object() {
  // The cell is static, so calls share one cell, and the lambda that builds the class runs from
  // within its get().
  static pyx::TypeCell cell;
  return cell.get([] { return pyx::create_class<KvxFontPayload>({"KvxFont", nullptr, nullptr, {}, METHODS, GETSET}); });
}

}  // namespace mavrel::bindings
