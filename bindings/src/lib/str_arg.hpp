#pragma once
// A value that may be given as a number or as a name (the resample
// arguments): read as an integer when it has an integer index that fits 64
// bits, as its text when it is a str, and otherwise as the text of str().
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "lib/pyx.hpp"

namespace mavrel::bindings {

using StrOrInt = std::variant<std::int64_t, std::string>;

// `argument` is null for a missing argument. None and a missing argument
// give nothing; a failing str() is raised as it is.
pyx::PyResult<std::optional<StrOrInt>> optional_str_arg(PyObject* argument);

}  // namespace mavrel::bindings
