#pragma once
// Key lookups in PostScript font text (the clear text and the decrypted
// Private part of a Type 1 font, CID-keyed and Type 42 fonts). No PostScript
// is run: a key is found by searching the text for "/" + key, and the token
// after it is read. Every search finds the first occurrence. White space is
// the Unicode White_Space set; the text is valid UTF-8.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mavrel::fontengine {

// The text after the first "/" + key, leading white space skipped.
std::optional<std::string_view> find_ps_key_value(std::string_view text, std::string_view key);
// The same, but only an occurrence followed by white space counts.
std::optional<std::string_view> find_ps_key_value_exact(std::string_view text, std::string_view key);

// The first token (run of non-white-space characters) of `text`, and the text
// after it.
std::string_view first_ps_token(std::string_view text, std::string_view* rest = nullptr);

std::optional<std::string_view> ps_key_token(std::string_view text, std::string_view key);
// A decimal integer with an optional sign; a token that does not parse, or
// overflows the type, counts as absent.
std::optional<std::int32_t> parse_ps_i32(std::string_view token);
std::optional<std::int32_t> ps_key_i32(std::string_view text, std::string_view key);
std::optional<std::int16_t> ps_key_i16(std::string_view text, std::string_view key);
// A value that begins "(": the text up to the first ")".
std::optional<std::string> ps_key_string(std::string_view text, std::string_view key);
// A value that begins "[" or "{": the text inside up to the matching bracket
// of the same kind (nesting of that kind counted).
std::optional<std::string_view> ps_key_array(std::string_view text, std::string_view key);
// The inside of the array that begins `text` ("[" or "{"), or nothing when it
// is not closed.
std::optional<std::string_view> ps_array_inside(std::string_view text);

// One element of an array: a token, or a nested array (its inside).
struct PsArrayElement {
  std::string_view text;
  bool is_array = false;
};
// The elements of an array's inside, or nothing when a nested array is not
// closed or a closing bracket stands alone.
std::optional<std::vector<PsArrayElement>> split_ps_array(std::string_view inside);

// A whole token read as a decimal number (sign, digits, fraction, exponent).
std::optional<double> parse_ps_number(std::string_view token);
// The numbers of an array value, absent when any element is not a number.
std::optional<std::vector<double>> ps_key_number_array(std::string_view text, std::string_view key);
// The number at the start of a token; 0 when there is none or it is not
// finite.
double parse_ps_real_prefix(std::string_view token);
// The next token of `text` that parses as an i32 (tokens that do not are
// skipped); `text` is advanced past it.
std::optional<std::int32_t> next_ps_int(std::string_view& text);

}  // namespace mavrel::fontengine
