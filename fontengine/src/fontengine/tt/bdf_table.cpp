/*
 * Turns the table into an owned list of strikes with their named properties. The strike headers
 * come first, then the 10-byte items of the strikes back to back, then the string area that names
 * and text values point into. One running item position crosses all strikes, so the headers must
 * be walked in order. A failed check in one strike discards the whole result.
 */
#include "fontengine/tt/bdf_table.hpp"

#include "fontengine/text.hpp"

namespace mavrel::fontengine {
namespace {

// The NUL-terminated UTF-8 text at `off` inside the table.
std::optional<std::string> c_string(Bytes t, std::uint64_t off) {
  if (off >= t.size()) return std::nullopt;
  for (std::size_t i = static_cast<std::size_t>(off); i < t.size(); ++i) {
    if (t[i] == 0) {
      const Bytes text = t.subspan(static_cast<std::size_t>(off), i - static_cast<std::size_t>(off));
      if (!is_valid_utf8(text)) return std::nullopt;
      return std::string(text.begin(), text.end());
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<BdfPropertyTable> parse_bdf_table(Bytes t) {
  if (t.size() < 8 || u16_at(t, 0) != 1) return std::nullopt;
  const std::size_t strike_count = u16_at(t, 2);
  const std::uint64_t strings = u32_at(t, 4);
  // With two strikes the items start at 8 + 4 * 2 = 16, so the string area may not begin before
  // that.
  if (strings < 8 + 4 * std::uint64_t{strike_count} || strings >= t.size()) return std::nullopt;
  BdfPropertyTable out;
  std::uint64_t item = 8 + 4 * std::uint64_t{strike_count};
  for (std::size_t s = 0; s < strike_count; ++s) {
    BdfStrike strike;
    strike.ppem = u16_at(t, 8 + 4 * s);
    const std::uint64_t items = u16_at(t, 8 + 4 * s + 2);
    if (item + 10 * items > strings) return std::nullopt;
    for (std::uint64_t k = 0; k < items; ++k, item += 10) {
      const std::size_t at = static_cast<std::size_t>(item);
      const auto name = c_string(t, strings + u32_at(t, at));
      if (!name) return std::nullopt;
      const std::uint16_t type = u16_at(t, at + 4);
      const std::uint32_t value = u32_at(t, at + 6);
      // Items without bit 0x10 are skipped, but only after their name was read, so a bad name
      // still fails the table.
      if ((type & 0x10) == 0) continue;
      switch (type & 0x0F) {
        case 0:
        case 1: {
          const std::uint64_t text_at = strings + value;
          const auto text = c_string(t, text_at);
          if (!text) return std::nullopt;
          strike.properties.push_back({*name, BdfAtom{*text}});
          break;
        }
        case 2:
          strike.properties.push_back({*name, BdfInteger{value}});
          break;
        case 3:
          strike.properties.push_back({*name, BdfCardinal{value}});
          break;
        default:
          break;
      }
    }
    out.strikes.push_back(std::move(strike));
  }
  return out;
}

}  // namespace mavrel::fontengine
