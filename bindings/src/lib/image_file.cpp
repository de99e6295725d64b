// Image file reading, writing and frames: `open` (from a path or a file
// object), the two argument checks the Python package runs before it opens
// anything, `save` (format from the argument or the path's extension),
// `verify`, and the single-frame `seek` and `tell`.
//
// The order of the steps matters to callers: argument checks come before any
// file is touched, the path checks of `save` before the format is chosen,
// and the whole encoding before the first byte is written, so a failed save
// leaves an existing file as it was. File work, opening and encoding run
// with the interpreter lock released; the `read` and `write` methods of file
// objects are called with it held.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codecs/encode.hpp"
#include "codecs/operations.hpp"
#include "image/open.hpp"
#include "ops/convert/save_form.hpp"
#include "lib/args.hpp"
#include "lib/image.hpp"
#include "lib/image_file_path.hpp"
#include "support/buffer_pages.hpp"
#include "support/buffers.hpp"

namespace mavrel::bindings {
namespace {

using image::Bytes;
using pyx::checked;
using pyx::error_set;
using pyx::PyResult;
using pyx::Ref;

constexpr char OPEN_DOC[] = "open($cls, fp, mode=None, formats=None)\n--\n\n";
constexpr char VALIDATE_OPEN_SOURCE_DOC[] = "validate_open_source($cls, fp)\n--\n\n";
constexpr char VALIDATE_OPEN_INPUTS_DOC[] = "validate_open_inputs($cls, mode=None, formats=None)\n--\n\n";
constexpr char SAVE_DOC[] = "save($self, fp, format)\n--\n\n";
constexpr char VERIFY_DOC[] = "verify($self)\n--\n\n";
constexpr char SEEK_DOC[] = "seek($self, frame)\n--\n\n";
constexpr char TELL_DOC[] = "tell($self)\n--\n\n";

constexpr int ENOENT_CODE = 2;
constexpr int EISDIR_CODE = 21;
constexpr const char* NO_SUCH_FILE = "No such file or directory";
constexpr const char* IS_A_DIRECTORY = "Is a directory";

PyResult<PyObject*> none() {
  Py_INCREF(Py_None);
  return Py_None;
}

std::unexpected<pyx::PyErrSet> raise_file_error(ExceptionClass cls, int code, const char* text, Ref filename) {
  return PendingException(cls, PendingException::FileErrorWithObject{code, text, std::move(filename)}).raise();
}

// ---------------------------------------------------------------------------
// The mode and formats arguments of open

PyResult<image::OpenModeArg> open_mode_arg(PyObject* o) {
  if (o == Py_None) return image::OpenModeArg{};
  if (PyUnicode_Check(o)) {
    auto text = to_str(o);
    if (!text) return error_set();
    return image::OpenModeArg{std::move(*text)};
  }
  auto shown = checked(PyObject_Str(o));
  if (!shown) return error_set();
  auto text = to_str(shown->get());
  if (!text) return error_set();
  return image::OpenModeArg{image::NonTextMode{std::move(*text)}};
}

PyResult<image::OpenFormatsArg> open_formats_arg(PyObject* o) {
  if (o == Py_None) return image::OpenFormatsArg{};
  if (!PyList_Check(o) && !PyTuple_Check(o)) return image::OpenFormatsArg{image::InvalidFormats{}};
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return error_set();
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto item = checked(PySequence_GetItem(o, i));
    if (!item) return error_set();
    if (!PyUnicode_Check(item->get())) return image::OpenFormatsArg{image::InvalidFormats{}};
    auto name = to_str(item->get());
    if (!name) return error_set();
    names.push_back(std::move(*name));
  }
  return image::OpenFormatsArg{std::move(names)};
}

// Steps 1 and 2 of open: the mode and formats arguments (at `mode_index`
// and the one after it), converted and checked, mode first.
PyResult<std::optional<std::vector<std::string>>> checked_open_inputs(const BoundArgs& bound,
                                                                     std::size_t mode_index) {
  image::OpenModeArg mode;
  if (bound.given(mode_index)) {
    auto m = bound.convert(mode_index, open_mode_arg);
    if (!m) return error_set();
    mode = std::move(*m);
  }
  image::OpenFormatsArg formats;
  if (bound.given(mode_index + 1)) {
    auto f = bound.convert(mode_index + 1, open_formats_arg);
    if (!f) return error_set();
    formats = std::move(*f);
  }
  auto checked_args = image::validate_open_args(mode, std::move(formats));
  if (!checked_args) return raise_error(std::move(checked_args.error()));
  return std::move(*checked_args);
}

// ---------------------------------------------------------------------------
// open

// The bytes of a path, read whole with the lock released; a missing file
// and a directory get their own exceptions.
PyResult<Bytes> read_path(const PathArg& path) {
  auto read = pyx::without_gil([&] { return read_whole_file(path.native); });
  if (read) return std::move(*read);
  FileFailure failure = std::move(read.error());
  if (failure.code == ENOENT_CODE) {
    Ref filename;
    if (path.bytes_given) {
      auto view = PyBytes_AsString(path.bytes_given.get());
      if (!view) return error_set();
      auto copy = checked(PyBytes_FromStringAndSize(view, PyBytes_Size(path.bytes_given.get())));
      if (!copy) return error_set();
      filename = std::move(*copy);
    } else {
      filename = Ref::borrow(path.text.get());
    }
    return raise_file_error(ExceptionClass::FileNotFoundError, failure.code, NO_SUCH_FILE, std::move(filename));
  }
  if (failure.code == EISDIR_CODE) {
    return raise_file_error(ExceptionClass::IsADirectoryError, failure.code, IS_A_DIRECTORY,
                            Ref::borrow(path.text.get()));
  }
  return raise_error(file_failure_error(std::move(failure)));
}

// The bytes of a file object: one call of its `read` method, lock held.
PyResult<Bytes> read_file_object(PyObject* fp) {
  auto read = checked(PyObject_GetAttrString(fp, "read"));
  if (!read) return error_set();
  auto result = checked(PyObject_CallNoArgs(read->get()));
  if (!result) return error_set();
  return to_byte_vec(result->get());
}

PyObject* image_open(PyObject* /*cls*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.open", OPEN_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto formats = checked_open_inputs(*bound, 1);
    if (!formats) return error_set();

    auto path = extract_path_arg(bound->get(0));
    if (!path) return error_set();
    auto bytes = *path ? read_path(**path) : read_file_object(bound->get(0));
    if (!bytes) return error_set();

    auto opened = pyx::without_gil([&] { return image::open_image_from_bytes(std::move(*bytes), *formats); });
    return image_result(std::move(opened));
  });
}

PyObject* image_validate_open_source(PyObject* /*cls*/, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.validate_open_source", VALIDATE_OPEN_SOURCE_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    PyObject* fp = bound->get(0);
    if (PyBytes_Check(fp)) {
      char* data = nullptr;
      Py_ssize_t size = 0;
      if (PyBytes_AsStringAndSize(fp, &data, &size) < 0) return error_set();
      if (std::string_view(data, static_cast<std::size_t>(size)).find('\0') != std::string_view::npos) {
        return raise_error(CoreError::ValueError("embedded null byte"));
      }
    }
    return none();
  });
}

PyObject* image_validate_open_inputs(PyObject* /*cls*/, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.validate_open_inputs", VALIDATE_OPEN_INPUTS_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    if (auto ok = checked_open_inputs(*bound, 0); !ok) return error_set();
    return none();
  });
}

// ---------------------------------------------------------------------------
// save

// The path checks that come before anything else: an existing directory,
// then a parent directory that cannot be queried.
PyResult<void> check_save_path(const PathArg& path) {
  enum class Found : std::uint8_t { Fine, Directory, MissingParent };
  const Found found = pyx::without_gil([&] {
    if (is_existing_directory(path.native)) return Found::Directory;
    const auto parent = path_parent(path.native);
    if (parent && !parent->empty() && !path_exists(*parent)) return Found::MissingParent;
    return Found::Fine;
  });
  switch (found) {
    case Found::Fine: return {};
    case Found::Directory:
      return raise_file_error(ExceptionClass::IsADirectoryError, EISDIR_CODE, IS_A_DIRECTORY,
                              Ref::borrow(path.text.get()));
    case Found::MissingParent:
      return raise_file_error(ExceptionClass::FileNotFoundError, ENOENT_CODE, NO_SUCH_FILE,
                              Ref::borrow(path.text.get()));
  }
  return {};
}

// The name of the format to write: the explicit one (unknown: KeyError with
// the name as passed), else the path's extension.
CoreResult<std::string> choose_save_format(const std::optional<std::string>& format,
                                           const std::optional<std::string>& extension) {
  if (format) {
    if (!image::format_from_name(*format)) return std::unexpected(CoreError::KeyError(*format));
    return *format;
  }
  if (!extension) return std::unexpected(CoreError::ValueError("unknown file extension: "));
  if (!image::format_from_name(*extension)) {
    return std::unexpected(CoreError::ValueError("unknown file extension: ." + *extension));
  }
  return *extension;
}

// The raster a save writes and its format: the mode refusals of the named
// format and its size limits, then the image in the form that format stores.
struct SaveRaster {
  codecs::DecodedImage raster;
  codecs::ImageFormat format;
};

CoreResult<SaveRaster> save_raster(const CoreImage& record, const std::string& name) {
  auto format = image::format_from_name(name);
  if (!format) return std::unexpected(std::move(format.error()));
  auto mode = image::image_mode_name(record);
  if (!mode) return std::unexpected(std::move(mode.error()));
  if (auto ok = image::check_save_mode(name, *mode); !ok) return std::unexpected(std::move(ok.error()));
  // The format's size limits before any pixel is computed, converted or copied.
  if (auto ok = ops::convert::check_save_limits(record, *mode, *format); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto converted = ops::convert::save_form(record, *format);
  if (!converted) return std::unexpected(std::move(converted.error()));
  // The raster keeps the pixels it lends alive, the converted image's too.
  auto raster = image::prepare_save_raster(*converted ? **converted : record);
  if (!raster) return std::unexpected(std::move(raster.error()));
  return SaveRaster{std::move(*raster), *format};
}

// The length of the file when the format's writer knows it before writing;
// absent otherwise.
CoreResult<std::optional<std::uint64_t>> sized_length(const SaveRaster& save) {
  auto length = codecs::encoded_length_with_defaults(save.raster, save.format);
  if (!length) return std::unexpected(CoreError::ImageError(std::move(length.error())));
  if (*length && **length > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
    return std::unexpected(CoreError::MemoryError(""));
  }
  return *length;
}

CoreResult<void> encode_into(const SaveRaster& save, std::span<std::uint8_t> out) {
  support::prefault_for_writing(out.data(), out.size());
  auto wrote = codecs::encode_into_with_defaults(save.raster, save.format, out);
  if (!wrote) return std::unexpected(CoreError::ImageError(std::move(wrote.error())));
  return {};
}

CoreResult<support::FileBytes> encode_whole(const SaveRaster& save) {
  auto encoded = codecs::encode_with_defaults(save.raster, save.format);
  if (!encoded) return std::unexpected(CoreError::ImageError(std::move(encoded.error())));
  return std::move(*encoded);
}

// The finished file of a save into a file object: where the writer knows
// the file's size first, a bytes object the encoder wrote into; otherwise
// the encoder's own buffer, which becomes a bytes object only for a writer
// that is handed one.
struct FinishedFile {
  Ref bytes;
  support::FileBytes buffer;
};

PyResult<FinishedFile> finished_file(const SaveRaster& save) {
  auto length = pyx::without_gil([&] { return sized_length(save); });
  if (!length) return raise_error(std::move(length.error()));
  FinishedFile file;
  if (*length) {
    auto data = checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(**length)));
    if (!data) return error_set();
    char* dst = PyBytes_AsString(data->get());
    if (!dst) return error_set();
    const std::span<std::uint8_t> out(reinterpret_cast<std::uint8_t*>(dst), static_cast<std::size_t>(**length));
    auto wrote = pyx::without_gil([&] { return encode_into(save, out); });
    if (!wrote) return raise_error(std::move(wrote.error()));
    file.bytes = std::move(*data);
    return file;
  }
  auto encoded = pyx::without_gil([&] { return encode_whole(save); });
  if (!encoded) return raise_error(std::move(encoded.error()));
  if (encoded->size() > static_cast<std::size_t>(PY_SSIZE_T_MAX)) return raise_error(CoreError::MemoryError(""));
  file.buffer = std::move(*encoded);
  return file;
}

// The file written to a path, lock released: from storage of the file's
// size where the writer knows it first, else from the encoder's vector.
CoreResult<void> save_to_path(const SaveRaster& save, const std::string& path) {
  auto length = sized_length(save);
  if (!length) return std::unexpected(std::move(length.error()));
  auto write = [&](std::span<const std::uint8_t> bytes) -> CoreResult<void> {
    auto wrote = write_whole_file(path, bytes);
    if (!wrote) return std::unexpected(file_failure_error(std::move(wrote.error())));
    return {};
  };
  if (*length) {
    support::ByteBuffer file = support::uninit_bytes(static_cast<std::size_t>(**length));
    if (auto ok = encode_into(save, file); !ok) return ok;
    return write(file);
  }
  auto encoded = encode_whole(save);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  return write(*encoded);
}

// The types of io that the save path knows by name, looked up once
// (borrowed references kept for the process).
struct IoTypes {
  PyObject* bytes_io = nullptr;
  PyObject* file_io = nullptr;
  PyObject* buffered_writer = nullptr;
  PyObject* buffered_random = nullptr;
};

PyResult<const IoTypes*> io_types() {
  static IoTypes types;
  if (types.bytes_io == nullptr) {
    auto io = checked(PyImport_ImportModule("io"));
    if (!io) return error_set();
    IoTypes found;
    for (auto [slot, name] : {std::pair{&found.bytes_io, "BytesIO"}, std::pair{&found.file_io, "FileIO"},
                              std::pair{&found.buffered_writer, "BufferedWriter"},
                              std::pair{&found.buffered_random, "BufferedRandom"}}) {
      auto type = checked(PyObject_GetAttrString(io->get(), name));
      if (!type) return error_set();
      *slot = type->release();
    }
    types = found;
  }
  return &types;
}

// A call of a method of io.BytesIO's own on `fp` (never an attribute of the
// object itself).
PyResult<Ref> bytesio_call(PyObject* type, const char* method, PyObject* fp, PyObject* arg = nullptr,
                           PyObject* arg2 = nullptr) {
  auto function = checked(PyObject_GetAttrString(type, method));
  if (!function) return error_set();
  return checked(PyObject_CallFunctionObjArgs(function->get(), fp, arg, arg2, nullptr));
}

// Whether `write`, looked up on `fp`, is the `write` method of `type` itself
// bound to `fp` (not one of the object's own attributes). Anything
// unexpected answers no, with no exception set.
bool is_own_write(PyObject* fp, PyObject* type, PyObject* write) {
  auto descriptor = checked(PyObject_GetAttrString(type, "write"));
  if (!descriptor) {
    PyErr_Clear();
    return false;
  }
  auto own = checked(PyObject_CallMethod(descriptor->get(), "__get__", "OO", fp, type));
  if (!own) {
    PyErr_Clear();
    return false;
  }
  const int same = PyObject_RichCompareBool(write, own->get(), Py_EQ);
  if (same < 0) PyErr_Clear();
  return same == 1;
}

// Whether `fp` is an io.BytesIO (not a subclass) whose `write` is
// io.BytesIO's own method, empty at position 0: the state in which the
// write of a file has one possible outcome, the object holding exactly the
// file with its position at the end. Anything unexpected answers no and
// leaves the object as it was.
PyResult<bool> is_empty_bytesio(PyObject* fp, PyObject* write, const IoTypes& io) {
  PyObject* type = io.bytes_io;
  if (reinterpret_cast<PyObject*>(Py_TYPE(fp)) != type || !is_own_write(fp, type, write)) return false;
  auto no = [] {
    PyErr_Clear();
    return false;
  };
  auto position = bytesio_call(type, "tell", fp);
  if (!position) return no();
  auto zero = checked(PyLong_FromLong(0));
  if (!zero) return error_set();
  const int at_start = PyObject_RichCompareBool(position->get(), zero->get(), Py_EQ);
  if (at_start != 1) return at_start < 0 ? no() : false;
  auto whence_end = checked(PyLong_FromLong(2));
  if (!whence_end) return error_set();
  auto end = bytesio_call(type, "seek", fp, zero->get(), whence_end->get());
  if (!end) return no();
  const int empty = PyObject_RichCompareBool(end->get(), zero->get(), Py_EQ);
  if (empty != 1) {
    if (empty < 0) PyErr_Clear();
    if (auto back = bytesio_call(type, "seek", fp, zero->get()); !back) return error_set();
    return false;
  }
  return true;
}

// Whether `data` became the contents of the empty io.BytesIO `fp` without a
// copy. Handing `data` to the object's initialiser gives the state the
// write would leave, with `data` itself as the buffer, where the write
// would copy it (io.BytesIO copies a later write's bytes out of it only
// then). A refusal leaves the object as it was and answers no: the plain
// write then runs and gives its own result or exception.
PyResult<bool> became_bytesio_contents(PyObject* fp, PyObject* data, const IoTypes& io) {
  if (auto init = bytesio_call(io.bytes_io, "__init__", fp, data); !init) {
    PyErr_Clear();
    return false;
  }
  auto length = checked(PyLong_FromSsize_t(PyBytes_Size(data)));
  if (!length) return error_set();
  if (auto moved = bytesio_call(io.bytes_io, "seek", fp, length->get()); !moved) return error_set();
  return true;
}

// Whether `fp` is a stream of io (not a subclass) whose own `write` copies
// what it is given or hands it to the system before it returns, keeping no
// reference to it: io.FileIO, io.BufferedWriter, io.BufferedRandom and
// io.BytesIO. (A buffered stream passes its raw stream views of the data
// for that call only, as it does with any bytes-like object it is given.)
bool copies_what_it_writes(PyObject* fp, PyObject* write, const IoTypes& io) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(fp));
  if (type != io.file_io && type != io.buffered_writer && type != io.buffered_random && type != io.bytes_io) {
    return false;
  }
  return is_own_write(fp, type, write);
}

constexpr int BUFFER_READ = 0x100;

// One call of `write` with a read-only view of `file`, released when the
// call returns, so that nothing can reach the bytes once they are freed.
PyResult<void> write_view(PyObject* write, support::FileBytes& file) {
  auto view = checked(PyMemoryView_FromMemory(reinterpret_cast<char*>(file.data()),
                                              static_cast<Py_ssize_t>(file.size()), BUFFER_READ));
  if (!view) return error_set();
  auto result = checked(PyObject_CallFunctionObjArgs(write, view->get(), nullptr));
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  if (!result) PyErr_Fetch(&type, &value, &traceback);
  auto released = checked(PyObject_CallMethod(view->get(), "release", nullptr));
  if (!released) {
    // Something still holds a view of the bytes (no stream of io does): they
    // are kept for the rest of the process rather than freed under it.
    new support::FileBytes(std::move(file));  // NOLINT: kept on purpose
    PyErr_Clear();
  }
  if (!result) {
    PyErr_Restore(type, value, traceback);
    return error_set();
  }
  return {};
}

// A bytes object of the file. A long file's own pages are given back piece
// by piece as they are copied, so that the two are never resident whole at
// once (the object's pages fault in as the copy reaches them); a shorter
// one is copied on the pool, its buffer kept whole for the next save.
constexpr std::size_t PIECEWISE_COPY_BYTES = std::size_t{8} << 20;

PyResult<Ref> take_as_bytes(support::FileBytes file) {
  if (file.size() < PIECEWISE_COPY_BYTES) return new_bytes(file);
  auto out = checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(file.size())));
  if (!out) return error_set();
  char* dst = PyBytes_AsString(out->get());
  if (!dst) return error_set();
  constexpr std::size_t PIECE = std::size_t{2} << 20;
  pyx::without_gil([&] {
    for (std::size_t at = 0; at < file.size(); at += PIECE) {
      const std::size_t n = std::min(PIECE, file.size() - at);
      std::memcpy(dst + at, file.data() + at, n);
      support::release_pages(file.data() + at, n);
    }
  });
  return std::move(*out);
}

// Writes the finished file into the file object `fp`, with one call of its
// `write` (or, for an empty io.BytesIO, the state that call would leave).
PyResult<void> write_to_file_object(PyObject* fp, FinishedFile file) {
  auto write = checked(PyObject_GetAttrString(fp, "write"));
  if (!write) return error_set();
  auto io = io_types();
  if (!io) return error_set();
  auto empty = is_empty_bytesio(fp, write->get(), **io);
  if (!empty) return error_set();
  if (!file.bytes && !*empty && !file.buffer.empty() && copies_what_it_writes(fp, write->get(), **io)) {
    return write_view(write->get(), file.buffer);
  }
  if (!file.bytes) {
    auto data = take_as_bytes(std::move(file.buffer));
    if (!data) return error_set();
    file.bytes = std::move(*data);
  }
  if (*empty) {
    auto shared = became_bytesio_contents(fp, file.bytes.get(), **io);
    if (!shared) return error_set();
    if (*shared) return {};
  }
  auto result = checked(PyObject_CallFunctionObjArgs(write->get(), file.bytes.get(), nullptr));
  if (!result) return error_set();
  return {};
}

PyObject* image_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.save", SAVE_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto borrow = pyx::borrow_exclusive(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    std::optional<std::string> format;
    if (bound->present(1)) {
      auto name = bound->convert(1, to_str);
      if (!name) return error_set();
      format = std::move(*name);
    }

    PyObject* fp = bound->get(0);
    auto path = extract_path_arg(fp);
    if (!path) return error_set();
    std::optional<std::string> extension;
    if (*path) {
      if (auto ok = check_save_path(**path); !ok) return error_set();
      extension = path_extension((*path)->native);
    }
    auto name = choose_save_format(format, extension);
    if (!name) return raise_error(std::move(name.error()));

    const CoreImage& record = image_record(self);
    auto save = pyx::without_gil([&] { return save_raster(record, *name); });
    if (!save) return raise_error(std::move(save.error()));

    if (*path) {
      auto wrote = pyx::without_gil([&] { return save_to_path(*save, (*path)->native); });
      if (!wrote) return raise_error(std::move(wrote.error()));
      return none();
    }
    auto file = finished_file(*save);
    if (!file) return error_set();
    if (auto wrote = write_to_file_object(fp, std::move(*file)); !wrote) return error_set();
    return none();
  });
}

// ---------------------------------------------------------------------------
// verify, seek, tell

// Native and Indexed images pass; an opened file's data is checked once per
// source and the kept result answers every later call; a lazy image runs its
// pending operations afresh and drops the pixels.
CoreResult<void> verify_record(const CoreImage& record) {
  if (const auto* encoded = record.get_if<CoreImage::Encoded>()) {
    const image::EncodedSource* source = encoded->source.get();
    if (!source) return {};
    const auto& kept = source->verified.get_or_fill([source] {
      const std::span<const std::uint8_t> bytes =
          source->bytes ? std::span<const std::uint8_t>(*source->bytes) : std::span<const std::uint8_t>();
      return codecs::verify_image(bytes, source->format);
    });
    if (kept) return {};
    if (kept.error().kind() == codecs::CodecError::Kind::UnknownFormat) {
      return std::unexpected(CoreError::UnidentifiedImageError("memory"));
    }
    return std::unexpected(CoreError::ImageError(kept.error().clone()));
  }
  if (const auto* lazy = record.get_if<CoreImage::Pipeline>()) {
    auto pixels = CoreImage::materialize(*lazy);
    if (!pixels) return std::unexpected(std::move(pixels.error()));
  }
  return {};
}

PyObject* image_verify(PyObject* self, PyObject*) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    const CoreImage& record = image_record(self);
    auto verified = pyx::without_gil([&] { return verify_record(record); });
    if (!verified) return raise_error(std::move(verified.error()));
    return none();
  });
}

PyObject* image_seek(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("Image.seek", SEEK_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto borrow = pyx::borrow_exclusive(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    auto frame = bound->convert(0, to_u32);
    if (!frame) return error_set();
    // An Image is a single frame: only frame 0 exists.
    auto sought = pyx::without_gil([&]() -> CoreResult<void> {
      if (*frame != 0) return std::unexpected(CoreError::EOFError("no more images in file"));
      return {};
    });
    if (!sought) return raise_error(std::move(sought.error()));
    return none();
  });
}

PyObject* image_tell(PyObject* self, PyObject*) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    auto borrow = pyx::borrow_shared(pyx::borrow_flag_of(self));
    if (!borrow) return error_set();
    auto zero = checked(PyLong_FromLong(0));
    if (!zero) return error_set();
    return zero->release();
  });
}

const PyMethodDef FILE_METHODS[] = {
    {"open", fastcall(&image_open), METH_FASTCALL | METH_KEYWORDS | METH_CLASS, OPEN_DOC},
    {"validate_open_source", fastcall(&image_validate_open_source), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     VALIDATE_OPEN_SOURCE_DOC},
    {"validate_open_inputs", fastcall(&image_validate_open_inputs), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     VALIDATE_OPEN_INPUTS_DOC},
    {"save", fastcall(&image_save), METH_FASTCALL | METH_KEYWORDS, SAVE_DOC},
    {"verify", &image_verify, METH_NOARGS, VERIFY_DOC},
    {"seek", fastcall(&image_seek), METH_FASTCALL | METH_KEYWORDS, SEEK_DOC},
    {"tell", &image_tell, METH_NOARGS, TELL_DOC},
};

}  // namespace

std::span<const PyMethodDef> image_file_methods() { return FILE_METHODS; }

}  // namespace mavrel::bindings
