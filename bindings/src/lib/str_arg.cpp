/*
 * Reads an argument that may be missing, an integer or text. Whatever yields a signed 64-bit value
 * through `__index__` becomes an integer, and other objects become their str() text.
 */
#include "lib/str_arg.hpp"

namespace mavrel::bindings {

pyx::PyResult<std::optional<StrOrInt>> optional_str_arg(PyObject* argument) {
  if (!argument || argument == Py_None) return std::optional<StrOrInt>{};
  if (PyIndex_Check(argument)) {
    pyx::Ref index = pyx::Ref::steal(PyNumber_Index(argument));
    if (index) {
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
      if (overflow == 0 && !(v == -1 && PyErr_Occurred())) return std::optional<StrOrInt>{std::int64_t{v}};
    }
    // A failed or oversized integer is read as text instead: 2**63 gives "9223372036854775808".
    PyErr_Clear();
  }
  // A str gets an extra reference here, because steal takes one over in both cases.
  pyx::Ref text = pyx::Ref::steal(PyUnicode_Check(argument) ? (Py_INCREF(argument), argument)
                                                            : PyObject_Str(argument));
  if (!text) return pyx::error_set();
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (!utf8) return pyx::error_set();
  return std::optional<StrOrInt>{std::string(utf8, static_cast<std::size_t>(size))};
}

}  // namespace mavrel::bindings
