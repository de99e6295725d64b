#pragma once
// Builders for the debug forms of error values: `Name(a, b)`, `Name { f: v }`,
// `Some(v)` / `None`, quoted texts with backslash escapes, and the multi-line
// ("pretty") layout where every field stands on its own line, indented by four
// blanks and followed by a comma.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mavrel::support {

// The text between double quotes; quotes, backslashes and control characters
// escaped by a backslash (\n, \r, \t, \0, otherwise \u{hex}).
std::string debug_quote(std::string_view text);

std::string debug_tuple(std::string_view name, const std::vector<std::string>& fields, bool pretty);

struct DebugField {
  std::string_view name;
  std::string value;
};
std::string debug_struct(std::string_view name, const std::vector<DebugField>& fields, bool pretty);

std::string debug_option(const std::optional<std::string>& value, bool pretty);

}  // namespace mavrel::support
