/*
 * Turns the signature line of a docstring into an ordered parameter list and matches the arguments
 * of a call against it. parse cuts the text between the parentheses at its top-level commas and
 * records each piece; bind_arguments then relies on that order to map positions to parameters, and
 * looks keywords up by name. A bad signature throws, whereas a bad call comes back as message
 * text, which keeps mistakes in the module apart from mistakes of its callers.
 */
#include "lib/signature.hpp"

#include "support/invariant.hpp"

namespace mavrel::bindings {
namespace {

// The result is a view into the same text, so nothing is copied and the docstring must outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Bytes from 0x80 up count as letters, so UTF-8 names pass without being decoded. The cast to
// unsigned matters for that test, because plain char may be signed.
bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
    const bool digit = c >= '0' && c <= '9';
    if (!(alpha || (digit && i > 0))) return false;
  }
  return true;
}

// Splits the text between the parentheses at the commas that are not nested
// inside a default value (brackets, braces, parentheses or quotes).
std::vector<std::string_view> split_parameters(std::string_view inner) {
  // For `a, b=(1, 2), c=","` the pieces are `a`, ` b=(1, 2)` and ` c=","`; the blanks are left for
  // the caller to trim.
  std::vector<std::string_view> parts;
  int depth = 0;
  char quote = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    if (quote) {
      // Skips the escaped character, so that a quote after a backslash does not end the string.
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
      continue;
    }
    switch (c) {
      case '"':
      case '\'': quote = c; break;
      case '(':
      case '[':
      case '{': ++depth; break;
      case ')':
      case ']':
      case '}': --depth; break;
      case ',':
        if (depth == 0) {
          parts.push_back(inner.substr(start, i - start));
          start = i + 1;
        }
        break;
      default: break;
    }
  }
  invariant(depth == 0 && quote == 0, "unbalanced text signature");
  // Empty parentheses give no pieces at all, but after a comma the rest is kept even when blank,
  // so that parse rejects `(a, )` for its empty parameter.
  if (!trim(inner.substr(start)).empty() || !parts.empty()) parts.push_back(inner.substr(start));
  return parts;
}

// One name gives 'a', two give 'a' and 'b', three give 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) out += " and ";
      else if (i + 1 == names.size()) out += ", and ";
      else out += ", ";
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

std::string missing_message(std::string_view prefix, const std::vector<std::string_view>& names,
                            const char* kind) {
  std::string m(prefix);
  m += " missing ";
  m += std::to_string(names.size());
  m += " required ";
  m += kind;
  m += names.size() == 1 ? " argument: " : " arguments: ";
  m += quoted_list(names);
  return m;
}

}  // namespace

TextSignature TextSignature::parse(std::string_view doc) {
  const std::string_view line = doc.substr(0, doc.find('\n'));
  const std::size_t open = line.find('(');
  // Searching from the end keeps parentheses inside defaults: in `f(a=(1, 2), b)` the last one
  // closes the list.
  const std::size_t close = line.rfind(')');
  invariant(open != std::string_view::npos && close != std::string_view::npos && close > open,
            "malformed text signature");
  TextSignature sig;
  bool keyword_only = false;
  for (std::string_view raw : split_parameters(line.substr(open + 1, close - open - 1))) {
    const std::string_view part = trim(raw);
    invariant(!part.empty(), "empty parameter in text signature");
    if (part.front() == '$') continue;  // the receiver: $self, $cls, $module
    if (part == "*") {
      invariant(!keyword_only, "repeated '*' in text signature");
      keyword_only = true;
      continue;
    }
    const std::size_t eq = part.find('=');
    const std::string_view name = trim(part.substr(0, eq));
    // This also turns away forms the parser does not support, such as `*args` or a bare `/`.
    invariant(is_identifier(name), "malformed parameter in text signature");
    invariant(!sig.find(name).has_value(), "repeated parameter in text signature");
    Parameter p{std::string(name), eq == std::string_view::npos, keyword_only};
    if (!keyword_only) {
      // A required positional parameter after an optional one cannot be
      // reached by position; the signatures of this module never do that.
      invariant(!(p.required && sig.positional_ > sig.required_positional_),
                "required parameter after optional one in text signature");
      // For `new($cls, mode, size, color=None)` the counts end at three positional parameters, two
      // of them required.
      ++sig.positional_;
      if (p.required) ++sig.required_positional_;
    }
    // Keyword-only parameters can only follow the positional ones, so the index of a positional
    // parameter here equals its position in a call. bind_arguments depends on this.
    sig.params_.push_back(std::move(p));
  }
  return sig;
}

std::optional<std::size_t> TextSignature::find(std::string_view name) const {
  for (std::size_t i = 0; i < params_.size(); ++i) {
    if (params_[i].name == name) return i;
  }
  return std::nullopt;
}

// The order of the checks decides which error a call with several mistakes gets: too many
// positional arguments, then the first bad keyword in call order, then missing arguments. With
// parameters mode, size and color=None, one positional argument and the keyword color fill the
// first and third entries, and the message names 'size' as missing.
std::expected<std::vector<ArgumentSource>, std::string> bind_arguments(
    const TextSignature& signature, std::string_view display_name, std::size_t positional,
    const std::vector<std::string_view>& keywords) {
  const std::string prefix = std::string(display_name) + "()";
  const auto& params = signature.parameters();

  // This limit also keeps the loop that fills in the positions within the bounds of `sources`.
  if (positional > signature.positional_count()) {
    std::string m = prefix + " takes ";
    if (signature.required_positional_count() != signature.positional_count()) {
      m += "from " + std::to_string(signature.required_positional_count()) + " to ";
    }
    m += std::to_string(signature.positional_count()) + " positional arguments but " + std::to_string(positional) +
         (positional == 1 ? " was given" : " were given");
    return std::unexpected(std::move(m));
  }

  std::vector<ArgumentSource> sources(params.size());
  for (std::size_t i = 0; i < positional; ++i) sources[i] = {ArgumentSource::From::Position, i};

  for (std::size_t k = 0; k < keywords.size(); ++k) {
    const auto index = signature.find(keywords[k]);
    if (!index) {
      return std::unexpected(prefix + " got an unexpected keyword argument '" + std::string(keywords[k]) + "'");
    }
    // Catches a parameter already filled by position as well as a keyword that occurs twice in the
    // list.
    if (sources[*index].from != ArgumentSource::From::Absent) {
      return std::unexpected(prefix + " got multiple values for argument '" + std::string(keywords[k]) + "'");
    }
    sources[*index] = {ArgumentSource::From::Keyword, k};
  }

  std::vector<std::string_view> missing_positional;
  std::vector<std::string_view> missing_keyword;
  for (std::size_t i = 0; i < params.size(); ++i) {
    // An optional parameter that was not given is no error; it stays Absent in the result.
    if (!params[i].required || sources[i].from != ArgumentSource::From::Absent) continue;
    (params[i].keyword_only ? missing_keyword : missing_positional).push_back(params[i].name);
  }
  // Missing keyword-only arguments are reported only once no positional one is missing.
  if (!missing_positional.empty()) return std::unexpected(missing_message(prefix, missing_positional, "positional"));
  if (!missing_keyword.empty()) return std::unexpected(missing_message(prefix, missing_keyword, "keyword"));
  return sources;
}

}  // namespace mavrel::bindings
