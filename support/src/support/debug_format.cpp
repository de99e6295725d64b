/*
 * Builds debug text from the inside out: callers format each value first and pass the finished
 * text to the struct, tuple or option builder around it. In the pretty layout the struct and tuple
 * builders indent the later lines of what they receive, so nesting depth adds up without being
 * passed along.
 */
#include "support/debug_format.hpp"

#include <cstdio>

namespace mavrel::support {
namespace {

// Indents every line after the first by four blanks (the first line follows
// the field's own indentation).
std::string indent_continuation(const std::string& value) {
  // The three lines of a pretty Some(5) start after 0, 4 and 0 blanks; as a field value, the last
  // two move to 8 and 4.
  std::string out;
  out.reserve(value.size() + 8);
  for (char c : value) {
    out.push_back(c);
    if (c == '\n') out.append("    ");
  }
  return out;
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  // Unsigned, so that bytes from 0x80 up, such as the parts of a UTF-8 character, do not compare
  // as negative and get escaped.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\0': out.append("\\0"); break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out.append(buf);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string debug_tuple(std::string_view name, const std::vector<std::string>& fields, bool pretty) {
  std::string out(name);
  if (fields.empty()) return out;
  out.push_back('(');
  if (pretty) {
    out.push_back('\n');
    for (const auto& f : fields) {
      out.append("    ").append(indent_continuation(f)).append(",\n");
    }
  } else {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i) out.append(", ");
      out.append(fields[i]);
    }
  }
  out.push_back(')');
  return out;
}

std::string debug_struct(std::string_view name, const std::vector<DebugField>& fields, bool pretty) {
  std::string out(name);
  // Without fields the bare name is the whole result, with no braces.
  if (fields.empty()) return out;
  if (pretty) {
    out.append(" {\n");
    for (const auto& f : fields) {
      out.append("    ").append(f.name).append(": ").append(indent_continuation(f.value)).append(",\n");
    }
    out.push_back('}');
  } else {
    out.append(" { ");
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i) out.append(", ");
      out.append(fields[i].name).append(": ").append(fields[i].value);
    }
    out.append(" }");
  }
  return out;
}

std::string debug_option(const std::optional<std::string>& value, bool pretty) {
  if (!value) return "None";
  return debug_tuple("Some", {*value}, pretty);
}

}  // namespace mavrel::support
