#pragma once
// Text helpers of the font readers: UTF-8 validation and lossy decoding, and
// the Unicode White_Space set that the text formats (BDF, the Type 1 family)
// split their lines and tokens by.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fontengine/bytes.hpp"

namespace mavrel::fontengine {

bool is_valid_utf8(std::string_view text);
inline bool is_valid_utf8(Bytes bytes) {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(Bytes bytes);

// U+0009 to U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length in bytes of the white-space character that starts `text` at `at`
// (valid UTF-8), or 0 when the character there is not white space.
std::size_t white_space_length(std::string_view text, std::size_t at);

// The position after the Unicode white space that starts at `at` (valid
// UTF-8).
std::size_t skip_unicode_white(std::string_view text, std::size_t at = 0);

// The text without leading and trailing Unicode white space (valid UTF-8).
std::string_view trim_unicode(std::string_view text);

// The next line from `pos` (lines end at line feed) that is not blank once
// trimmed of Unicode white space, trimmed; `pos` moves past it. Nothing when
// only blank lines are left.
std::optional<std::string_view> next_trimmed_line(std::string_view text, std::size_t& pos);

// Tab, line feed, form feed, carriage return and space.
constexpr bool is_ascii_white_space(std::uint8_t c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

}  // namespace mavrel::fontengine
