#pragma once
// The naming table 'name': family, style and PostScript names, the raw name
// records, and the PostScript names of named instances. Name strings handed
// out here hold ASCII only.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fontengine/bytes.hpp"
#include "fontengine/error.hpp"
#include "fontengine/tt/fvar.hpp"
#include "fontengine/tt/os2.hpp"

namespace mavrel::fontengine {

struct NameRecord {
  std::vector<std::uint8_t> bytes;  // copied out, never decoded at parse time
  std::uint16_t platform_id = 0;
  std::uint16_t encoding_id = 0;
  std::uint16_t language_id = 0;
  std::uint16_t name_id = 0;
  bool operator==(const NameRecord&) const = default;
};

struct NameTable {
  std::string family = "Unknown";
  std::string style = "Regular";
  std::vector<NameRecord> name_records;                 // the usable records in table order
  std::vector<std::vector<std::uint8_t>> language_tags;  // format 1; empty entries keep indices
  std::optional<std::string> postscript_name;
  std::uint16_t format = 0;
};

// Fails (InvalidTrueTypeFont) only on the header and record array checks.
FontResult<NameTable> parse_name(Bytes table);

// The display string of name id `name_id` (Windows English, else Macintosh,
// else Unicode/ISO, by the lookup rules), or nothing.
std::optional<std::string> lookup_name_string(std::span<const NameRecord> records, std::uint16_t name_id);

// UTF-16BE to display ASCII: 0x20..0x7F kept, other units "?", a zero unit ends.
std::string utf16be_to_ascii(std::span<const std::uint8_t> bytes);

// Whether the name choice below skips the WWS names: an OS/2 table of
// version other than 0xFFFF whose fsSelection has bit 8 set.
bool skips_wws(const std::optional<Os2Table>& os2);

// With skip_wws: ids 16 then 1; otherwise 21, 16, then 1.
std::optional<std::string> preferred_family_name(std::span<const NameRecord> records, bool skip_wws);
// With skip_wws: ids 17 then 2; otherwise 22, 17, then 2.
std::optional<std::string> preferred_style_name(std::span<const NameRecord> records, bool skip_wws);

// The PostScript name of named instance `instance` (counted from 1).
std::optional<std::string> named_instance_postscript_name(std::span<const NameRecord> records, const FvarTable* fvar,
                                                          std::uint32_t instance);

// `name` unchanged below 127 bytes; otherwise the prefix, "-", a 128-bit hash
// of the name in 32 hexadecimal digits, and "...".
std::string shorten_postscript_name(const std::string& prefix, const std::string& name);

// The value text of a 16.16 value in instance names (0.5 -> ".5", -1.25 -> "-1.25").
std::string fixed_value_text(std::int32_t value);

// MurmurHash3, x86 128-bit variant: four 32-bit words.
std::array<std::uint32_t, 4> murmur3_x86_128(std::span<const std::uint8_t> data, std::uint32_t seed);

}  // namespace mavrel::fontengine
