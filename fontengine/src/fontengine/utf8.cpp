/*
 * Walks bytes one UTF-8 sequence at a time through a shared helper. The check stops at the first
 * ill-formed sequence, while the lossy copy replaces it and goes on.
 */
#include "fontengine/utf8.hpp"

namespace mavrel::fontengine {
namespace {

// The length of the well-formed sequence at `i`, or 0 with `bad` set to the
// length of the maximal ill-formed subpart to replace.
std::size_t sequence_length(Bytes b, std::size_t i, std::size_t& bad) {
  const std::uint8_t c = b[i];
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // Narrowed second-byte ranges refuse overlong forms (E0, F0), surrogates (ED) and values above
    // U+10FFFF (F4).
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= b.size()) {
      bad = k;
      return 0;
    }
    const std::uint8_t t = b[i + k];
    const std::uint8_t min = k == 1 ? lo : 0x80;
    const std::uint8_t max = k == 1 ? hi : 0xBF;
    if (t < min || t > max) {
      // The offending byte is not counted, so it is read again as a new start: E2 82 41 gives a
      // bad length of 2, then 'A'.
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(Bytes b) {
  std::size_t i = 0;
  while (i < b.size()) {
    std::size_t bad = 0;
    const std::size_t n = sequence_length(b, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(Bytes b) {
  std::string out;
  out.reserve(b.size());
  std::size_t i = 0;
  while (i < b.size()) {
    std::size_t bad = 0;
    const std::size_t n = sequence_length(b, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // The bad length is at least 1, so the loop always advances.
      i += bad;
    } else {
      out.append(reinterpret_cast<const char*>(b.data() + i), n);
      i += n;
    }
  }
  return out;
}

}  // namespace mavrel::fontengine
