// UTF-8 validation and decoding, and Unicode white space.
#include "fontengine/text.hpp"

namespace mavrel::fontengine {

namespace {

// The length of the valid UTF-8 sequence at `at`, or 0 when it is invalid.
std::size_t utf8_sequence_length(const unsigned char* s, std::size_t n, std::size_t at, char32_t* out) {
  // Reads without a bounds check, so callers must pass at < n.
  const unsigned char b0 = s[at];
  if (b0 < 0x80) {
    if (out) *out = b0;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  // The lead byte fixes the length, its payload bits and the smallest code point allowed. C0, C1,
  // F5 and above, and stray continuation bytes start no sequence.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (n - at < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = s[at + k];
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects what the byte patterns alone let through: overlong forms (E0 80 80 gives 0, below
  // 0x800), values past U+10FFFF (F4 90 80 80) and surrogates (ED A0 80 gives U+D800).
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  if (out) *out = cp;
  return len;
}

// The length of the longest prefix of an invalid sequence that a decoder
// replaces by one U+FFFD (the maximal subpart of an ill-formed sequence).
std::size_t utf8_invalid_length(const unsigned char* s, std::size_t n, std::size_t at) {
  const unsigned char b0 = s[at];
  std::size_t len;
  // Bounds of the second byte, narrowed below for the lead bytes where part of the range would be
  // overlong, a surrogate or past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  // Starts at 1, so the result is never 0 and utf8_lossy always advances. E2 82 41 gives 2,
  // leaving the 41 to be read as a letter; ED A0 80 gives 1 three times, hence three replacements.
  std::size_t k = 1;
  for (; k < len && at + k < n; ++k) {
    const unsigned char b = s[at + k];
    if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
  }
  return k;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t at = 0;
  while (at < n) {
    // Runs of ASCII are the common case.
    while (at < n && s[at] < 0x80) ++at;
    if (at == n) break;
    const std::size_t len = utf8_sequence_length(s, n, at, nullptr);
    if (len == 0) return false;
    at += len;
  }
  return true;
}

std::string utf8_lossy(Bytes bytes) {
  const unsigned char* s = bytes.data();
  const std::size_t n = bytes.size();
  // The ASCII prefix goes over whole (most names are ASCII throughout).
  std::size_t at = 0;
  while (at < n && s[at] < 0x80) ++at;
  std::string out(reinterpret_cast<const char*>(s), at);
  if (at == n) return out;
  // Only a first estimate: a replacement takes three bytes and may stand for a single one, so the
  // text can outgrow it.
  out.reserve(n);
  while (at < n) {
    const std::size_t len = utf8_sequence_length(s, n, at, nullptr);
    if (len != 0) {
      out.append(reinterpret_cast<const char*>(s + at), len);
      at += len;
    } else {
      out += "\xEF\xBF\xBD";
      at += utf8_invalid_length(s, n, at);
    }
  }
  return out;
}

std::size_t white_space_length(std::string_view text, std::size_t at) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  if (at >= text.size()) return 0;
  if (s[at] < 0x80) return is_unicode_white_space(s[at]) ? 1 : 0;
  char32_t cp = 0;
  const std::size_t len = utf8_sequence_length(s, text.size(), at, &cp);
  // An invalid sequence counts as no white space, so skipping and trimming stop at it.
  return len != 0 && is_unicode_white_space(cp) ? len : 0;
}

std::size_t skip_unicode_white(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    const std::size_t len = white_space_length(text, at);
    if (len == 0) break;
    at += len;
  }
  return at;
}

std::optional<std::string_view> next_trimmed_line(std::string_view text, std::size_t& pos) {
  // The test includes text.size() because pos ends one past it after the last line, which makes
  // the next call return nothing. For "a\n\nb", pos goes to 2 with "a", then over the blank line
  // to 5 with "b".
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim_unicode(text.substr(pos, end - pos));
    pos = end + 1;
    if (!line.empty()) return line;
  }
  return std::nullopt;
}

std::string_view trim_unicode(std::string_view text) {
  const std::size_t begin = skip_unicode_white(text);
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::size_t len = white_space_length(text, start);
    // The character must end exactly at `end`, or stray continuation bytes would be cut off with
    // it. For "x" and E2 80 83, start steps back to 1, the length is 3, and the end moves from 4
    // to 1.
    if (len == 0 || start + len != end) break;
    end = start;
  }
  // A view into the caller's text, empty when everything was white space.
  return text.substr(begin, end - begin);
}

}  // namespace mavrel::fontengine
