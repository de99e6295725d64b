// Key lookups in PostScript font text.
#include "fontengine/font/ps_text.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "fontengine/text.hpp"

namespace mavrel::fontengine {

namespace {

std::string_view ps_skip_white(std::string_view text) { return text.substr(skip_unicode_white(text)); }

bool ps_is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of the leading decimal number of `s` (sign, digits, fraction,
// exponent), 0 when there is none.
std::size_t ps_number_prefix(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t int_start = i;
  while (i < s.size() && ps_is_digit(s[i])) ++i;
  std::size_t digits = i - int_start;
  if (i < s.size() && s[i] == '.') {
    std::size_t j = i + 1;
    while (j < s.size() && ps_is_digit(s[j])) ++j;
    // Digits on both sides of the point are counted together, so "5." and ".5" are numbers and a
    // lone "." is not.
    digits += j - i - 1;
    if (digits == 0) return 0;
    i = j;
  }
  if (digits == 0) return 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    const std::size_t exp_start = j;
    while (j < s.size() && ps_is_digit(s[j])) ++j;
    // An exponent counts when it has at least one digit; in "12e" the number ends after 12, with
    // length 2.
    if (j > exp_start) i = j;
  }
  return i;
}

// Expects text that ps_number_prefix has accepted. std::from_chars takes no leading plus sign, so
// that is dropped first.
double ps_to_double(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double v = 0.0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stores no value on a range error, so the result is picked from the text: 1e-999
  // gives 0 and -1e999 gives negative infinity.
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: infinite or zero.
    return s.find_first_of("eE") != std::string_view::npos && s[s.find_first_of("eE") + 1] == '-'
               ? 0.0
               : (s[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  }
  return ec == std::errc() ? v : 0.0;
}

}  // namespace

// The key matches as a prefix: looking for Blue in "/BlueScale 0.04" gives "Scale 0.04". No space
// is needed after the key, so Weight is found in "/Weight(Bold)".
std::optional<std::string_view> find_ps_key_value(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  while ((at = text.find('/', at)) != std::string_view::npos) {
    if (text.compare(at + 1, key.size(), key) == 0) return ps_skip_white(text.substr(at + 1 + key.size()));
    ++at;
  }
  return std::nullopt;
}

// Goes on past a name that merely begins with the key, so Blue is not found in "/BlueScale 0.04".
// Weight is not found in "/Weight(Bold)" either, as a parenthesis follows it directly.
std::optional<std::string_view> find_ps_key_value_exact(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  while ((at = text.find('/', at)) != std::string_view::npos) {
    const std::size_t after = at + 1 + key.size();
    if (text.compare(at + 1, key.size(), key) == 0 && white_space_length(text, after) != 0) {
      return ps_skip_white(text.substr(after));
    }
    ++at;
  }
  return std::nullopt;
}

// Brackets do not end a token: "[0 1]" gives "[0". Text that is empty or all white space gives an
// empty token. The rest begins at the white space that ended the token.
std::string_view first_ps_token(std::string_view text, std::string_view* rest) {
  text = ps_skip_white(text);
  std::size_t end = 0;
  while (end < text.size() && white_space_length(text, end) == 0) {
    // Step over one whole character.
    const unsigned char c = static_cast<unsigned char>(text[end]);
    end += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  }
  // The lead byte of a longer character near the end can carry the position beyond the text.
  if (end > text.size()) end = text.size();
  if (rest) *rest = text.substr(end);
  return text.substr(0, end);
}

// A key with nothing after it gives an empty token, not an absent one; parse_ps_i32 is what turns
// that into absent.
std::optional<std::string_view> ps_key_token(std::string_view text, std::string_view key) {
  const auto value = find_ps_key_value(text, key);
  if (!value) return std::nullopt;
  return first_ps_token(*value);
}

std::optional<std::int32_t> parse_ps_i32(std::string_view token) {
  if (!token.empty() && token[0] == '+') token.remove_prefix(1);
  if (token.empty() || token[0] == '+') return std::nullopt;
  std::int32_t v = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  // The number must use up the token, so "12]" and "3.5" are absent rather than 12 and 3.
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return v;
}

std::optional<std::int32_t> ps_key_i32(std::string_view text, std::string_view key) {
  const auto token = ps_key_token(text, key);
  if (!token) return std::nullopt;
  return parse_ps_i32(*token);
}

std::optional<std::int16_t> ps_key_i16(std::string_view text, std::string_view key) {
  const auto v = ps_key_i32(text, key);
  // Tested before narrowing, as a plain cast would turn 40000 into -25536.
  if (!v || *v < INT16_MIN || *v > INT16_MAX) return std::nullopt;
  return static_cast<std::int16_t>(*v);
}

std::optional<std::string> ps_key_string(std::string_view text, std::string_view key) {
  const auto value = find_ps_key_value(text, key);
  if (!value || value->empty() || (*value)[0] != '(') return std::nullopt;
  const std::size_t close = value->find(')');
  // An unclosed string runs to the end of the text. Inner parentheses are not paired, so "(A (b)
  // c)" gives "A (b".
  const std::string_view inside = value->substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  return std::string(inside);
}

std::optional<std::string_view> ps_array_inside(std::string_view text) {
  if (text.empty() || (text[0] != '[' && text[0] != '{')) return std::nullopt;
  const char open = text[0], close = open == '[' ? ']' : '}';
  // In "[1 [2] 3]" the depth goes 1, 2, 1, 0 and reaches 0 at index 8, so the inside is the 7
  // characters from index 1. The opening bracket is counted first, so the depth cannot drop below
  // 0.
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == open) {
      ++depth;
    } else if (text[i] == close && --depth == 0) {
      return text.substr(1, i - 1);
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> ps_key_array(std::string_view text, std::string_view key) {
  const auto value = find_ps_key_value(text, key);
  if (!value) return std::nullopt;
  return ps_array_inside(*value);
}

// The elements are views into the caller's text, which must outlive them. A bracket also ends a
// token, so "0[1 2]" splits into 0 and a nested array.
std::optional<std::vector<PsArrayElement>> split_ps_array(std::string_view inside) {
  std::vector<PsArrayElement> elements;
  std::string_view rest = ps_skip_white(inside);
  while (!rest.empty()) {
    if (rest[0] == '[' || rest[0] == '{') {
      const auto nested = ps_array_inside(rest);
      if (!nested) return std::nullopt;
      elements.push_back(PsArrayElement{*nested, true});
      // The two added are the enclosing brackets, which nested leaves out.
      rest = ps_skip_white(rest.substr(nested->size() + 2));
      continue;
    }
    // A token ends at white space or at a bracket.
    std::size_t end = 0;
    while (end < rest.size() && white_space_length(rest, end) == 0 && rest[end] != '[' && rest[end] != '{' &&
           rest[end] != ']' && rest[end] != '}') {
      ++end;
    }
    if (end == 0) return std::nullopt;  // a closing bracket standing alone
    elements.push_back(PsArrayElement{rest.substr(0, end), false});
    rest = ps_skip_white(rest.substr(end));
  }
  return elements;
}

// Anything after the number makes the token absent, where parse_ps_real_prefix would ignore it. A
// number too large for a double comes back as infinity.
std::optional<double> parse_ps_number(std::string_view token) {
  const std::size_t len = ps_number_prefix(token);
  if (len == 0 || len != token.size()) return std::nullopt;
  return ps_to_double(token);
}

std::optional<std::vector<double>> ps_key_number_array(std::string_view text, std::string_view key) {
  const auto inside = ps_key_array(text, key);
  if (!inside) return std::nullopt;
  const auto elements = split_ps_array(*inside);
  if (!elements) return std::nullopt;
  std::vector<double> numbers;
  numbers.reserve(elements->size());
  for (const PsArrayElement& e : *elements) {
    // One nested array or malformed number makes the whole value absent, while an empty array
    // gives an empty list.
    if (e.is_array) return std::nullopt;
    const auto v = parse_ps_number(e.text);
    if (!v) return std::nullopt;
    numbers.push_back(*v);
  }
  return numbers;
}

// Lets other text follow the number directly, so "0.04]" gives 0.04.
double parse_ps_real_prefix(std::string_view token) {
  const std::size_t len = ps_number_prefix(token);
  if (len == 0) return 0.0;
  const double v = ps_to_double(token.substr(0, len));
  return std::isfinite(v) ? v : 0.0;
}

std::optional<std::int32_t> next_ps_int(std::string_view& text) {
  while (true) {
    std::string_view rest;
    const std::string_view token = first_ps_token(text, &rest);
    // The text moves on before the token is tested, so the loop ends even when nothing parses,
    // with text left empty. From "dup 12 /A" it returns 12 and leaves " /A".
    text = rest;
    if (token.empty()) return std::nullopt;
    if (const auto v = parse_ps_i32(token)) return v;
  }
}

}  // namespace mavrel::fontengine
