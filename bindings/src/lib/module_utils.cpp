// Small module functions over plain values: integers as a byte string, rows
// aligned to 4 bytes, statistics from a histogram, the EXIF compatibility
// fields of raw EXIF bytes, transpose names and the kernel size check. The
// work is in ops/utils.hpp and ops/analysis.hpp; they hold the interpreter
// lock throughout.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lib/args.hpp"
#include "lib/image.hpp"
#include "lib/image_stats.hpp"
#include "lib/module_functions.hpp"
#include "ops/analysis.hpp"
#include "ops/utils.hpp"

namespace mavrel::bindings {
namespace {

using pyx::error_set;
using pyx::PyResult;
using pyx::Ref;

// The text up to the "--" line is the signature form CPython strips from a built-in's docstring
// and exposes as __text_signature__. It is only recognised when it starts with the function's name
// in the method table, so a rename has to change the doc, the ArgSpec name and the table entry
// together.
constexpr char TO_BYTES_DOC[] = "imaging_core_to_bytes(values)\n--\n\n";
constexpr char ALIGN_DOC[] =
    "align_row_to_32(data, width, bits_per_pixel=8)\n--\n\n"
    "Align each scanline to a 4-byte boundary (Qt/BMP compatibility).";
constexpr char STAT_DOC[] =
    "stat_from_histogram(data)\n--\n\nCompute Mavrel ImageStat values from a precomputed histogram.";
constexpr char EXIF_DOC[] = "exif_compat_fields(raw, loaded_exif)\n--\n\n";
constexpr char TRANSPOSE_DOC[] = "transpose_from_int(value)\n--\n\n";
constexpr char KERNEL_DOC[] = "kernel_validate_coefficients(kernel, size)\n--\n\n";

// Returns a new reference: release() gives up the local owner, so the caller must pass the object
// on or drop it.
PyResult<PyObject*> bytes_result(std::span<const std::uint8_t> data) {
  auto bytes = new_bytes(data);
  if (!bytes) return error_set();
  return bytes->release();
}

// Shared by the histogram and kernel arguments, and used by module_to_bytes as a probe whose
// values are thrown away.
PyResult<std::vector<double>> float_vec(PyObject* o) { return to_vec(o, to_f64); }

PyObject* module_to_bytes(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    // Being a function-local static, the spec is built on the first call and reused by later ones.
    static const ArgSpec params("imaging_core_to_bytes", TO_BYTES_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    PyObject* values = bound->get(0);
    auto ints = to_vec(values, to_i64);
    // A failed integer conversion is replaced by one of two fixed TypeErrors. If the same object
    // converts as floats the message names 'float', otherwise it names 'tuple'.
    if (!ints) {
      // The conversion's exception must go before the float probe runs more Python code, which
      // should not start with an exception pending.
      PyErr_Clear();
      const bool floats = static_cast<bool>(float_vec(values));
      // The probe may have failed too; its exception is dropped so that only the TypeError raised
      // below reaches the caller.
      PyErr_Clear();
      return pyx::raise(PyExc_TypeError, floats ? "'float' object cannot be interpreted as an integer"
                                                : "'tuple' object cannot be interpreted as an integer");
    }
    auto bytes = ops::utils::bytes_from_values(*ints);
    if (!bytes) return raise_error(std::move(bytes.error()));
    return bytes_result(*bytes);
  });
}

PyObject* module_align_row(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("align_row_to_32", ALIGN_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto data = bound->convert(0, to_byte_arg);
    if (!data) return error_set();
    auto width = bound->convert(1, to_u32);
    if (!width) return error_set();
    // Stays empty when the caller leaves out bits_per_pixel, so the default is applied inside
    // align_row_to_32 and not here.
    std::optional<std::uint8_t> bits;
    if (bound->given(2)) {
      auto b = bound->convert(2, to_u8);
      if (!b) return error_set();
      bits = *b;
    }
    auto aligned = ops::utils::align_row_to_32(data->bytes, *width, bits);
    if (!aligned) return raise_error(std::move(aligned.error()));
    return bytes_result(*aligned);
  });
}

PyObject* module_stat(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("stat_from_histogram", STAT_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto data = bound->convert(0, float_vec);
    if (!data) return error_set();
    auto dict = image_stat_dict(ops::analysis::image_stat_from_histogram(*data));
    if (!dict) return error_set();
    return dict->release();
  });
}

// The result has two levels: a failed conversion gives an error, while None gives a success
// holding an empty optional. Callers therefore test the result first and the optional inside it
// second.
PyResult<std::optional<ByteArg>> optional_bytes(PyObject* o) {
  if (o == Py_None) return std::optional<ByteArg>();
  auto b = to_byte_arg(o);
  if (!b) return error_set();
  return std::optional<ByteArg>(std::move(*b));
}

PyObject* module_exif_fields(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("exif_compat_fields", EXIF_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto raw = bound->convert(0, optional_bytes);
    if (!raw) return error_set();
    auto loaded_exif = bound->convert(1, to_bool);
    if (!loaded_exif) return error_set();

    auto dict = pyx::checked(PyDict_New());
    if (!dict) return error_set();
    // Takes over the reference in every case, success or failure. PyDict_SetItemString adds a
    // reference of its own, so the one held here is dropped on return. A null value counts as a
    // creation that failed with its exception set, which lets callers pass the result of a Python
    // constructor unchecked.
    auto set = [&](const char* key, PyObject* value) -> PyResult<void> {  // value: a new reference
      Ref owned = Ref::steal(value);
      if (!owned) return error_set();
      if (PyDict_SetItemString(dict->get(), key, owned.get()) < 0) return error_set();
      return {};
    };
    // None, True and False are borrowed here, and set drops one reference per value, so each needs
    // an extra one first.
    auto new_ref = [](PyObject* o) {
      Py_INCREF(o);
      return o;
    };
    // None and a zero-length buffer both become an empty span and take the short path below, which
    // fills in just two keys. The span refers to data held by raw, so raw has to stay alive while
    // it is used.
    const std::span<const std::uint8_t> bytes = *raw ? (*raw)->bytes : std::span<const std::uint8_t>();
    if (bytes.empty()) {
      if (auto ok = set("_loaded_exif", new_ref(Py_None)); !ok) return error_set();
      if (auto ok = set("_loaded", new_ref(Py_True)); !ok) return error_set();
      return dict->release();
    }
    const ops::utils::ExifHeader header = ops::utils::exif_header(bytes);
    // No smart pointer owns this between its creation and the call to set, so an early return
    // added in between would leak it.
    PyObject* whole = nullptr;  // a copy of the whole block, prefix included
    if (*loaded_exif) {
      auto copy = new_bytes(bytes);
      if (!copy) return error_set();
      whole = copy->release();
    } else {
      whole = new_ref(Py_None);
    }
    if (auto ok = set("_loaded_exif", whole); !ok) return error_set();
    if (auto ok = set("_loaded", new_ref(Py_True)); !ok) return error_set();
    if (auto ok = set("fp", new_ref(Py_None)); !ok) return error_set();
    // Not checked here: a null from a failed allocation is caught by set.
    PyObject* head = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(header.head.data()),
                                               static_cast<Py_ssize_t>(header.head.size()));
    if (auto ok = set("head", head); !ok) return error_set();
    // The outer test asks whether the header gave a byte order, the inner one which: true stores
    // "<", false stores ">". With no byte order the key is left out of the dict altogether.
    if (header.little_endian) {
      if (auto ok = set("endian", PyUnicode_FromString(*header.little_endian ? "<" : ">")); !ok) return error_set();
    }
    // The flag changes two keys: when true, _loaded_exif holds the bytes and bigtiff is absent;
    // when false, _loaded_exif is None and bigtiff is False.
    if (!*loaded_exif) {
      if (auto ok = set("bigtiff", new_ref(Py_False)); !ok) return error_set();
    }
    return dict->release();
  });
}

PyObject* module_transpose_from_int(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("transpose_from_int", TRANSPOSE_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto value = bound->convert(0, to_i64);
    if (!value) return error_set();
    const std::string_view name = ops::utils::transpose_name(*value);
    // The length is passed explicitly because a string_view need not end in a null byte.
    return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  });
}

// Follows the same two-level scheme as optional_bytes, with None as an empty optional.
PyResult<std::optional<std::vector<double>>> optional_floats(PyObject* o) {
  if (o == Py_None) return std::optional<std::vector<double>>();
  auto v = float_vec(o);
  if (!v) return error_set();
  return std::optional<std::vector<double>>(std::move(*v));
}

PyObject* module_kernel_validate(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyx::guard_object([&]() -> PyResult<PyObject*> {
    static const ArgSpec params("kernel_validate_coefficients", KERNEL_DOC);
    auto bound = params.bind(args, nargs, kwnames);
    if (!bound) return error_set();
    auto kernel = bound->convert(0, optional_floats);
    if (!kernel) return error_set();
    auto size = bound->convert(1, to_size);
    if (!size) return error_set();
    // Just the number of coefficients is checked against the size: nine values with size (3, 3)
    // pass 9, 3 and 3. For a None kernel the check is skipped, though size has already been
    // converted and a bad one has raised.
    if (*kernel) {
      auto ok = ops::utils::check_kernel_coefficients((*kernel)->size(), (*size)[0], (*size)[1]);
      if (!ok) return raise_error(std::move(ok.error()));
    }
    Py_RETURN_NONE;
  });
}

// There is no null entry at the end, so code walking the table must use the length of the span
// returned below.
PyMethodDef UTILS_FUNCTIONS[] = {
    {"stat_from_histogram", fastcall(&module_stat), METH_FASTCALL | METH_KEYWORDS, STAT_DOC},
    {"kernel_validate_coefficients", fastcall(&module_kernel_validate), METH_FASTCALL | METH_KEYWORDS, KERNEL_DOC},
    {"align_row_to_32", fastcall(&module_align_row), METH_FASTCALL | METH_KEYWORDS, ALIGN_DOC},
    {"imaging_core_to_bytes", fastcall(&module_to_bytes), METH_FASTCALL | METH_KEYWORDS, TO_BYTES_DOC},
    {"exif_compat_fields", fastcall(&module_exif_fields), METH_FASTCALL | METH_KEYWORDS, EXIF_DOC},
    {"transpose_from_int", fastcall(&module_transpose_from_int), METH_FASTCALL | METH_KEYWORDS, TRANSPOSE_DOC},
};

}  // namespace

// The table has static storage, which matters because CPython function objects keep pointing at
// their PyMethodDef entries instead of copying them.
std::span<PyMethodDef> module_utils_functions() { return UTILS_FUNCTIONS; }

}  // namespace mavrel::bindings
