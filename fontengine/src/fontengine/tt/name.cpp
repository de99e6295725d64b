/*
 * Turns the raw records of a naming table into family, style and PostScript names. parse_name
 * copies out the usable records, and later lookups choose among them by platform, encoding and
 * language before reducing the bytes to ASCII. Display lookups replace characters they cannot show
 * with "?", while PostScript names drop unwanted characters. Names of variable font instances are
 * built from the same records plus the instance's coordinates, and are hashed when they grow too
 * long.
 */
#include "fontengine/tt/name.hpp"

#include <algorithm>
#include <cstdio>

namespace mavrel::fontengine {
namespace {

bool is_ascii_alnum(std::uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Printable ASCII 33..126 except % ( ) / < > [ ] { }.
bool is_postscript_char(std::uint8_t c) {
  if (c < 33 || c > 126) return false;
  switch (c) {
    case '%': case '(': case ')': case '/': case '<': case '>': case '[': case ']': case '{': case '}':
      return false;
    default:
      return true;
  }
}

// Bytes from 0x80 up become "?", as Mac Roman accents are not decoded, and a zero byte ends the
// string.
std::string mac_to_ascii(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const std::uint8_t c : bytes) {
    if (c == 0) break;
    out += (c >= 0x20 && c <= 0x7F) ? static_cast<char>(c) : '?';
  }
  return out;
}

// The Windows (3, 0|1; the last of language 0x409 wins over the first) and
// Macintosh (1, 0; the last of language 0 wins over the first) candidates
// of one name id, for PostScript names.
struct PsCandidates {
  const NameRecord* windows = nullptr;
  const NameRecord* mac = nullptr;
};

// The returned pointers refer into `records`, which must outlive them.
PsCandidates ps_candidates(std::span<const NameRecord> records, std::uint16_t name_id) {
  PsCandidates c;
  for (const NameRecord& r : records) {
    if (r.name_id != name_id) continue;
    if (r.platform_id == 3 && (r.encoding_id == 0 || r.encoding_id == 1)) {
      if (c.windows == nullptr || r.language_id == 0x409) c.windows = &r;
    } else if (r.platform_id == 1 && r.encoding_id == 0) {
      if (c.mac == nullptr || r.language_id == 0) c.mac = &r;
    }
  }
  return c;
}

// The characters of a candidate kept by `keep`: for the Windows one the low
// byte of each unit whose high byte is 0, for the Macintosh one each byte.
template <class Keep>
std::string filtered(const PsCandidates& c, Keep keep) {
  std::string out;
  // An odd byte count cannot be whole UTF-16 units, so such a record is passed over for the
  // Macintosh one.
  if (c.windows != nullptr && c.windows->bytes.size() >= 2 && c.windows->bytes.size() % 2 == 0) {
    for (std::size_t i = 0; i + 1 < c.windows->bytes.size(); i += 2) {
      const std::uint8_t hi = c.windows->bytes[i];
      const std::uint8_t lo = c.windows->bytes[i + 1];
      if (hi == 0 && keep(lo)) out += static_cast<char>(lo);
    }
    // A Windows name with no kept character, such as one wholly in Greek, falls through to the
    // Macintosh candidate.
    if (!out.empty()) return out;
  }
  if (c.mac != nullptr) {
    for (const std::uint8_t b : c.mac->bytes) {
      if (keep(b)) out += static_cast<char>(b);
    }
  }
  return out;
}

inline std::uint32_t rotl32(std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

// Final mixing step: each operation is invertible on 32 bits, so different inputs stay different,
// and 0 stays 0.
inline std::uint32_t fmix32(std::uint32_t h) {
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

}  // namespace

// The constants, rotations and order of steps are those of the published algorithm; changing any
// of them would change the shortened names. The arithmetic relies on unsigned wraparound.
std::array<std::uint32_t, 4> murmur3_x86_128(std::span<const std::uint8_t> data, std::uint32_t seed) {
  const std::size_t len = data.size();
  const std::size_t blocks = len / 16;
  std::uint32_t h1 = seed, h2 = seed, h3 = seed, h4 = seed;
  constexpr std::uint32_t c1 = 0x239B961Bu, c2 = 0xAB0E9789u, c3 = 0x38B34AE5u, c4 = 0xA1E38B93u;
  // Words are loaded as little endian, so the result does not depend on the host. The lanes are
  // chained: h4 is mixed with the h1 already updated in this round, so the four groups cannot be
  // reordered.
  for (std::size_t i = 0; i < blocks; ++i) {
    const std::uint8_t* p = data.data() + 16 * i;
    std::uint32_t k1 = support::load_le32(p), k2 = support::load_le32(p + 4), k3 = support::load_le32(p + 8),
                  k4 = support::load_le32(p + 12);
    k1 *= c1; k1 = rotl32(k1, 15); k1 *= c2; h1 ^= k1;
    h1 = rotl32(h1, 19); h1 += h2; h1 = h1 * 5 + 0x561CCD1Bu;
    k2 *= c2; k2 = rotl32(k2, 16); k2 *= c3; h2 ^= k2;
    h2 = rotl32(h2, 17); h2 += h3; h2 = h2 * 5 + 0x0BCAA747u;
    k3 *= c3; k3 = rotl32(k3, 17); k3 *= c4; h3 ^= k3;
    h3 = rotl32(h3, 15); h3 += h4; h3 = h3 * 5 + 0x96CD1C35u;
    k4 *= c4; k4 = rotl32(k4, 18); k4 *= c1; h4 ^= k4;
    h4 = rotl32(h4, 13); h4 += h1; h4 = h4 * 5 + 0x32AC3B17u;
  }
  const std::uint8_t* tail = data.data() + 16 * blocks;
  std::uint32_t k1 = 0, k2 = 0, k3 = 0, k4 = 0;
  // Enters at the number of leftover bytes and falls through to the first. With 21 bytes the
  // remainder is 5: tail[4] goes into k2, then tail[3] down to tail[0] into k1.
  switch (len & 15) {
    case 15: k4 ^= std::uint32_t{tail[14]} << 16; [[fallthrough]];
    case 14: k4 ^= std::uint32_t{tail[13]} << 8; [[fallthrough]];
    case 13: k4 ^= std::uint32_t{tail[12]};
      k4 *= c4; k4 = rotl32(k4, 18); k4 *= c1; h4 ^= k4; [[fallthrough]];
    case 12: k3 ^= std::uint32_t{tail[11]} << 24; [[fallthrough]];
    case 11: k3 ^= std::uint32_t{tail[10]} << 16; [[fallthrough]];
    case 10: k3 ^= std::uint32_t{tail[9]} << 8; [[fallthrough]];
    case 9: k3 ^= std::uint32_t{tail[8]};
      k3 *= c3; k3 = rotl32(k3, 17); k3 *= c4; h3 ^= k3; [[fallthrough]];
    case 8: k2 ^= std::uint32_t{tail[7]} << 24; [[fallthrough]];
    case 7: k2 ^= std::uint32_t{tail[6]} << 16; [[fallthrough]];
    case 6: k2 ^= std::uint32_t{tail[5]} << 8; [[fallthrough]];
    case 5: k2 ^= std::uint32_t{tail[4]};
      k2 *= c2; k2 = rotl32(k2, 16); k2 *= c3; h2 ^= k2; [[fallthrough]];
    case 4: k1 ^= std::uint32_t{tail[3]} << 24; [[fallthrough]];
    case 3: k1 ^= std::uint32_t{tail[2]} << 16; [[fallthrough]];
    case 2: k1 ^= std::uint32_t{tail[1]} << 8; [[fallthrough]];
    case 1: k1 ^= std::uint32_t{tail[0]};
      k1 *= c1; k1 = rotl32(k1, 15); k1 *= c2; h1 ^= k1; [[fallthrough]];
    default:
      break;
  }
  const auto n = static_cast<std::uint32_t>(len);
  h1 ^= n; h2 ^= n; h3 ^= n; h4 ^= n;
  h1 += h2; h1 += h3; h1 += h4;
  h2 += h1; h3 += h1; h4 += h1;
  h1 = fmix32(h1); h2 = fmix32(h2); h3 = fmix32(h3); h4 = fmix32(h4);
  h1 += h2; h1 += h3; h1 += h4;
  h2 += h1; h3 += h1; h4 += h1;
  return {h1, h2, h3, h4};
}

std::string utf16be_to_ascii(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Works on single units, so a surrogate pair gives two "?", and an odd last byte is ignored.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const std::uint16_t u = static_cast<std::uint16_t>((bytes[i] << 8) | bytes[i + 1]);
    if (u == 0) break;
    out += (u >= 0x20 && u <= 0x7F) ? static_cast<char>(u) : '?';
  }
  return out;
}

std::optional<std::string> lookup_name_string(std::span<const NameRecord> records, std::uint16_t name_id) {
  const NameRecord* win_first = nullptr;
  const NameRecord* win_english = nullptr;
  const NameRecord* mac_lang0 = nullptr;
  const NameRecord* mac_roman = nullptr;
  const NameRecord* unicode = nullptr;
  for (const NameRecord& r : records) {
    if (r.name_id != name_id) continue;
    if (r.platform_id == 3 && (r.encoding_id == 0 || r.encoding_id == 1 || r.encoding_id == 10)) {
      if (win_first == nullptr) win_first = &r;
      // The low ten bits are the primary language, so 0x0409 (US) and 0x0809 (UK) both count as
      // English. The last English record wins, whereas win_first keeps the first of any language.
      if ((r.language_id & 0x3FF) == 9) win_english = &r;
    } else if (r.platform_id == 1) {
      // Language 0 is accepted in any Macintosh encoding; other languages only in encoding 0
      // (Roman).
      if (r.language_id == 0) {
        mac_lang0 = &r;
      } else if (r.encoding_id == 0) {
        mac_roman = &r;
      }
    } else if (r.platform_id == 0 || r.platform_id == 2) {
      unicode = &r;
    }
  }
  const NameRecord* windows = win_english != nullptr ? win_english : win_first;
  const NameRecord* mac = mac_lang0 != nullptr ? mac_lang0 : mac_roman;
  // A Windows name that is not English gives way to a Macintosh one, and is used only when there
  // is none.
  if (windows != nullptr && (win_english != nullptr || mac == nullptr)) return utf16be_to_ascii(windows->bytes);
  if (mac != nullptr) return mac_to_ascii(mac->bytes);
  if (unicode != nullptr) return utf16be_to_ascii(unicode->bytes);
  return std::nullopt;
}

namespace {

std::optional<std::string> first_name(std::span<const NameRecord> records, std::initializer_list<std::uint16_t> ids) {
  for (const std::uint16_t id : ids) {
    if (auto s = lookup_name_string(records, id)) return s;
  }
  return std::nullopt;
}

}  // namespace

// The bit says that the ordinary family and style names already follow the weight/width/slope
// model, so ids 21 and 22 are not needed. Without an OS/2 table the answer is false.
bool skips_wws(const std::optional<Os2Table>& os2) {
  return os2 && os2->version != 0xFFFF && (os2->fsSelection & 0x100) != 0;
}

std::optional<std::string> preferred_family_name(std::span<const NameRecord> records, bool skip_wws) {
  return skip_wws ? first_name(records, {16, 1}) : first_name(records, {21, 16, 1});
}

std::optional<std::string> preferred_style_name(std::span<const NameRecord> records, bool skip_wws) {
  return skip_wws ? first_name(records, {17, 2}) : first_name(records, {22, 17, 2});
}

FontResult<NameTable> parse_name(Bytes t) {
  if (t.size() < 6) return invalid_truetype_font("name table too short (need 6 bytes)");
  NameTable out;
  out.format = u16_at(t, 0);
  const std::size_t count = u16_at(t, 2);
  const std::uint64_t storage = u16_at(t, 4);
  if (t.size() < 6 + 12 * count) return invalid_truetype_font("name table: records overflow data");
  // Strings must start at or after this offset, so that none overlaps the record arrays. Format 1
  // moves it past the language tags.
  std::uint64_t header_end = 6 + 12 * std::uint64_t{count};
  if (out.format == 1) {
    if (t.size() < 8 + 12 * count) return invalid_truetype_font("name table: language-tag count missing");
    const std::size_t tags = u16_at(t, 6 + 12 * count);
    if (t.size() < 8 + 12 * count + 4 * tags) {
      return invalid_truetype_font("name table: language-tag records overflow data");
    }
    header_end = 8 + 12 * std::uint64_t{count} + 4 * std::uint64_t{tags};
    out.language_tags.resize(tags);
    for (std::size_t i = 0; i < tags; ++i) {
      const std::size_t at = 8 + 12 * count + 4 * i;
      const std::uint64_t len = u16_at(t, at);
      const std::uint64_t start = storage + u16_at(t, at + 2);
      // An unusable tag leaves its entry empty instead of being removed, because records refer to
      // tags by index.
      if (len != 0 && start >= header_end && has_range(t, start, len)) {
        out.language_tags[i].assign(t.begin() + static_cast<std::ptrdiff_t>(start),
                                    t.begin() + static_cast<std::ptrdiff_t>(start + len));
      }
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + 12 * i;
    NameRecord r;
    r.platform_id = u16_at(t, at);
    r.encoding_id = u16_at(t, at + 2);
    r.language_id = u16_at(t, at + 4);
    r.name_id = u16_at(t, at + 6);
    const std::uint64_t len = u16_at(t, at + 8);
    const std::uint64_t start = storage + u16_at(t, at + 10);
    // A bad record is skipped rather than failing the table, so one damaged string does not cost
    // the others.
    if (len == 0 || start < header_end || !has_range(t, start, len)) continue;
    if (out.format == 1 && r.language_id >= 0x8000) {
      // Language ids from 0x8000 index the tag list: 0x8002 means tag 2. This is why the tags are
      // read before the records.
      const std::size_t tag = r.language_id - 0x8000u;
      if (tag >= out.language_tags.size() || out.language_tags[tag].empty()) continue;
    }
    r.bytes.assign(t.begin() + static_cast<std::ptrdiff_t>(start), t.begin() + static_cast<std::ptrdiff_t>(start + len));
    out.name_records.push_back(std::move(r));
  }
  // The OS/2 table is not available here, so the WWS ids are tried first; preferred_family_name
  // and preferred_style_name can make the choice with that knowledge.
  out.family = first_name(out.name_records, {21, 16, 1}).value_or("Unknown");
  out.style = first_name(out.name_records, {22, 17, 2}).value_or("Regular");
  const std::string ps = filtered(ps_candidates(out.name_records, 6), is_postscript_char);
  if (!ps.empty()) out.postscript_name = ps;
  return out;
}

std::string fixed_value_text(std::int32_t value) {
  if (value == 0) return "0";
  std::string out;
  std::uint32_t mag = static_cast<std::uint32_t>(value);
  if (value < 0) {
    out += '-';
    // Negating as unsigned also works for the lowest value, whose magnitude 0x80000000 gives
    // "-32768".
    mag = 0u - mag;
  }
  if ((mag >> 16) != 0) out += std::to_string(mag >> 16);
  const std::uint32_t f = mag & 0xFFFF;
  if (f == 0) return out;
  out += '.';
  // Adding 5 after scaling by 10 moves the fraction up half a unit of 1/65536, so the digits below
  // are cut from the upper edge of the range that rounds to this value.
  std::uint64_t r = std::uint64_t{f} * 10 + 5;
  int digits = 0;
  while (digits < 5) {
    out += static_cast<char>('0' + (r >> 16));
    ++digits;
    r &= 0xFFFF;
    if (r == 0) break;
    r *= 10;
  }
  // Here r / 655360 is the part of a fifth-digit unit that was cut off. The last digit is lowered
  // if the result is nearer the true value (ties go to even), or if a 1 can become a removable 0
  // and still round back. For 6554 the digits are 10001 with r = 244640, so the text becomes ".1".
  if (digits == 5) {
    char& last = out.back();
    if (r <= 344799 && last == '1') {
      last = '0';
    } else if (r == 172320 && ((last - '0') % 2) == 1) {
      --last;
    } else if (r < 172320 && last != '0') {
      --last;
    }
  }
  while (!out.empty() && out.back() == '0') out.pop_back();
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

std::string shorten_postscript_name(const std::string& prefix, const std::string& name) {
  if (name.size() < 127) return name;
  std::vector<std::uint8_t> bytes(name.begin(), name.end());
  // The terminating zero is part of the hashed input, so leaving it out would change the name.
  bytes.push_back(0);
  const auto h = murmur3_x86_128(bytes, 123456789u);
  // Four words of eight digits, zero padded, plus the terminator.
  char hex[33];
  std::snprintf(hex, sizeof hex, "%08X%08X%08X%08X", h[0], h[1], h[2], h[3]);
  return prefix + "-" + hex + "...";
}

std::optional<std::string> named_instance_postscript_name(std::span<const NameRecord> records, const FvarTable* fvar,
                                                          std::uint32_t instance) {
  if (fvar == nullptr || instance == 0 || instance - 1 >= fvar->instances.size()) return std::nullopt;
  const FvarInstance& inst = fvar->instances[instance - 1];
  std::string prefix;
  // Id 25 is the prefix meant for variations; the family names stand in for it. Without a prefix
  // there is no result, even if the instance has its own PostScript name.
  for (const std::uint16_t id : {std::uint16_t{25}, std::uint16_t{16}, std::uint16_t{1}}) {
    prefix = filtered(ps_candidates(records, id), is_ascii_alnum);
    if (!prefix.empty()) break;
  }
  if (prefix.empty()) return std::nullopt;
  // Keeps the shortened form within 127 bytes: 91 + 1 for "-" + 32 digits + 3 dots.
  if (prefix.size() > 91) prefix.resize(91);
  std::string name;
  std::optional<std::string> ps;
  if (inst.has_postscript_name) ps = lookup_name_string(records, inst.postscript_name_id);
  // The instance's own PostScript name is used without filtering; next comes prefix plus subfamily
  // name, and last a name built from coordinates.
  if (ps) {
    name = *ps;
  } else if (auto sub = lookup_name_string(records, inst.subfamily_name_id)) {
    name = prefix + "-";
    for (const char ch : *sub) {
      if (is_ascii_alnum(static_cast<std::uint8_t>(ch))) name += ch;
    }
  } else {
    name = prefix;
    const std::size_t n = std::min(fvar->axes.size(), inst.coordinates.size());
    for (std::size_t i = 0; i < n; ++i) {
      // Axes at their default add nothing. A wght axis set to 700 with default 400 adds
      // "_700wght"; the tag is read from its high byte, and padding spaces are dropped.
      if (inst.coordinates[i] == fvar->axes[i].default_value) continue;
      name += "_" + fixed_value_text(inst.coordinates[i]);
      const std::uint32_t tag = fvar->axes[i].tag;
      for (int shift = 24; shift >= 0; shift -= 8) {
        const auto c = static_cast<std::uint8_t>(tag >> shift);
        if (is_ascii_alnum(c)) name += static_cast<char>(c);
      }
    }
  }
  return shorten_postscript_name(prefix, name);
}

}  // namespace mavrel::fontengine
