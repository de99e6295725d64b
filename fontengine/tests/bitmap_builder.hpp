/*
 * Builds font files in memory by appending fields to a byte vector, or by patching a zero-filled
 * one at fixed offsets. PCF helpers each return a typed table body that pcf_file joins behind a
 * directory; pfr_physical makes one font section that pfr_file wraps with a header and logical
 * fonts. PCF and FNT fields are written low byte first, PFR fields high byte first, so the put
 * helpers are not interchangeable. Counts, flags and sizes come from the caller unchecked, which
 * lets a test make them disagree with the data.
 */
#pragma once
// Writing crafted bitmap and PFR font files for tests and fuzz seeds: PCF
// tables and files, PFR physical fonts and files, Windows FNT headers.
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace mavrel::fontengine::testing {

using ByteVec = std::vector<std::uint8_t>;

inline void append_bytes(ByteVec& out, const ByteVec& more) { out.insert(out.end(), more.begin(), more.end()); }

inline void pcf_put32(ByteVec& out, std::uint32_t v) {
  for (int s = 0; s < 32; s += 8) out.push_back(std::uint8_t(v >> s));
}
inline void pcf_put16(ByteVec& out, std::uint32_t v) {
  out.push_back(std::uint8_t(v));
  out.push_back(std::uint8_t(v >> 8));
}

// The body is copied into the file verbatim, and its length becomes the directory's size field.
struct PcfSpecTable {
  std::uint32_t type;
  ByteVec body;  // starts with the format word
};

// Tables are laid out in the given order after the directory; `declared`
// overrides the table count.
inline ByteVec pcf_file(const std::vector<PcfSpecTable>& tables, std::uint32_t declared = 0) {
  ByteVec out = {1, 'f', 'c', 'p'};
  pcf_put32(out, declared ? declared : static_cast<std::uint32_t>(tables.size()));
  std::uint32_t at = 8 + 16 * static_cast<std::uint32_t>(tables.size());
  for (const PcfSpecTable& t : tables) {
    pcf_put32(out, t.type);
    // The directory repeats only the low 16 bits of the body's format word; a body too short to
    // hold one gets format 0.
    pcf_put32(out, t.body.size() >= 4 ? t.body[0] | (t.body[1] << 8) : 0);
    pcf_put32(out, static_cast<std::uint32_t>(t.body.size()));
    pcf_put32(out, at);
    at += static_cast<std::uint32_t>(t.body.size());
  }
  for (const PcfSpecTable& t : tables) append_bytes(out, t.body);
  return out;
}

struct PcfProp {
  std::string name;
  bool text;
  std::string value;  // text, or the integer in decimal
};

inline PcfSpecTable pcf_properties(const std::vector<PcfProp>& props, std::uint32_t format = 0) {
  ByteVec strings;
  ByteVec records;
  for (const PcfProp& p : props) {
    // The offset is relative to the string pool, so it must be taken before the name is appended.
    // The same holds for a text value below.
    pcf_put32(records, static_cast<std::uint32_t>(strings.size()));
    strings.insert(strings.end(), p.name.begin(), p.name.end());
    strings.push_back(0);
    records.push_back(p.text ? 1 : 0);
    if (p.text) {
      pcf_put32(records, static_cast<std::uint32_t>(strings.size()));
      strings.insert(strings.end(), p.value.begin(), p.value.end());
      strings.push_back(0);
    } else {
      // A negative number is stored as its 32-bit two's complement; text that is not a number
      // makes std::stol throw.
      pcf_put32(records, static_cast<std::uint32_t>(std::stol(p.value)));
    }
  }
  while (records.size() % 4) records.push_back(0);
  ByteVec body;
  pcf_put32(body, format);
  pcf_put32(body, static_cast<std::uint32_t>(props.size()));
  append_bytes(body, records);
  pcf_put32(body, static_cast<std::uint32_t>(strings.size()));
  append_bytes(body, strings);
  return {1, body};
}

// Uncompressed metrics: count records, the first with these values.
inline PcfSpecTable pcf_metrics(std::uint32_t count, std::int16_t lsb, std::int16_t rsb, std::int16_t width, std::int16_t ascent,
                     std::int16_t descent) {
  ByteVec body;
  pcf_put32(body, 0);
  pcf_put32(body, count);
  for (std::uint32_t i = 0; i < count; ++i) {
    // Each record is six 16-bit words, the last one zero, and all records repeat the same values.
    // A count of 3 gives a body of 8 + 36 = 44 bytes.
    for (std::int16_t v : {lsb, rsb, width, ascent, descent, std::int16_t{0}}) pcf_put16(body, static_cast<std::uint16_t>(v));
  }
  return {4, body};
}

inline PcfSpecTable pcf_accelerators(std::int32_t ascent, std::int32_t descent, std::uint32_t format = 0, std::size_t size = 52) {
  ByteVec body;
  pcf_put32(body, format);
  // Eight zero bytes after the format word put the ascent at offset 12 and the descent at 16.
  body.resize(12, 0);
  pcf_put32(body, static_cast<std::uint32_t>(ascent));
  pcf_put32(body, static_cast<std::uint32_t>(descent));
  // A size below 20 cuts into the values just written, giving a truncated table; a larger one pads
  // with zeros.
  body.resize(size, 0);
  return {2, body};
}

inline PcfSpecTable pcf_bitmaps(std::uint32_t count) {
  ByteVec body;
  pcf_put32(body, 0);
  pcf_put32(body, count);
  // The body stays 24 bytes whatever the count, so the count does not add any glyph offsets.
  body.resize(24, 0);
  return {8, body};
}

// The number of cells is not matched against the row and column ranges.
inline PcfSpecTable pcf_encodings(std::uint16_t first_col, std::uint16_t last_col, std::uint16_t first_row, std::uint16_t last_row,
                       const std::vector<std::uint16_t>& cells) {
  ByteVec body;
  pcf_put32(body, 0);
  for (std::uint16_t v : {first_col, last_col, first_row, last_row, std::uint16_t{0}}) pcf_put16(body, v);
  for (std::uint16_t c : cells) pcf_put16(body, c);
  return {32, body};
}

// Writes the lowest bytes of v, highest first: the value 3 in three bytes becomes 0, 0, 3.
inline void pfr_put(ByteVec& out, std::uint32_t v, int bytes) {
  for (int k = bytes - 1; k >= 0; --k) out.push_back(std::uint8_t(v >> (8 * k)));
}

using PfrChars = std::vector<std::pair<std::uint16_t, std::int16_t>>;

inline PfrChars pfr_three_chars() {
  PfrChars chars;
  chars.emplace_back('A', 600);
  chars.emplace_back('B', 650);
  chars.emplace_back('C', 700);
  return chars;
}

// The flags decide which other members reach the file: the standard advance only without 0x04, the
// characters' own advances only with it, and the extra items only with 0x80.
struct PfrPhysicalSpec {
  std::uint8_t flags = 0x04;  // proportional, one-byte codes
  std::int16_t standard_advance = 500;
  PfrChars chars = pfr_three_chars();
  ByteVec extra_items;  // after the count byte; empty: no extra items
  std::uint8_t extra_count = 0;
};

inline ByteVec pfr_physical(const PfrPhysicalSpec& s) {
  ByteVec p;
  pfr_put(p, 0, 2);
  pfr_put(p, 2048, 2);  // outline resolution
  pfr_put(p, 1000, 2);  // metrics resolution
  for (std::int16_t v : {std::int16_t{-100}, std::int16_t{-200}, std::int16_t{900}, std::int16_t{800}}) {
    pfr_put(p, static_cast<std::uint16_t>(v), 2);
  }
  p.push_back(s.flags);
  if (!(s.flags & 0x04)) pfr_put(p, static_cast<std::uint16_t>(s.standard_advance), 2);
  if (s.flags & 0x80) {
    p.push_back(s.extra_count);
    append_bytes(p, s.extra_items);
  }
  // This length must match the three bytes appended next, or the fields after them shift.
  pfr_put(p, 3, 3);  // auxiliary data
  append_bytes(p, {1, 2, 3});
  // Two 16-bit values, hence the four zero bytes that follow.
  p.push_back(2);  // blue values
  append_bytes(p, {0, 0, 0, 0});
  append_bytes(p, {0, 0, 0, 0, 0, 0});
  pfr_put(p, static_cast<std::uint32_t>(s.chars.size()), 2);
  // The flags set the record width: 1 + 2 + 1 + 2 = 6 bytes by default, 2 + 2 + 2 + 3 = 9 with
  // 0x02, 0x10 and 0x20 added.
  for (const auto& [code, advance] : s.chars) {
    pfr_put(p, code, (s.flags & 0x02) ? 2 : 1);
    if (s.flags & 0x04) pfr_put(p, static_cast<std::uint16_t>(advance), 2);
    if (s.flags & 0x08) p.push_back(0);
    pfr_put(p, 0, (s.flags & 0x10) ? 2 : 1);
    pfr_put(p, 0, (s.flags & 0x20) ? 3 : 2);
  }
  return p;
}

// A file with the given logical fonts (each pointing at the physical font) in
// its directory; `logical_prefix` goes between a logical font's flags and its
// physical font size.
inline ByteVec pfr_file(const ByteVec& phys, int logical_fonts = 1, std::uint8_t logical_flags = 0,
                 const ByteVec& logical_prefix = {}, bool high_size = false) {
  ByteVec f(58, 0);
  std::memcpy(f.data(), "PFR0", 4);
  f[5] = 4;
  f[6] = 0x0D;
  f[7] = 0x0A;
  f[9] = 58;
  f[13] = 58;  // the logical font directory right after the header
  f[41] = high_size ? 1 : 0;
  // These sizes must equal what the loops below write, since the offsets depend on them. One
  // logical font without a prefix takes 18 bytes and its directory 7, so it starts at 65 and the
  // physical font at 83.
  const std::size_t logical_size = 12 + 1 + logical_prefix.size() + 5 + (high_size ? 1 : 0);
  const std::size_t directory_size = 2 + 5 * logical_fonts;
  const std::size_t physical_at = 58 + directory_size + logical_size * logical_fonts;
  pfr_put(f, logical_fonts, 2);
  for (int i = 0; i < logical_fonts; ++i) {
    pfr_put(f, static_cast<std::uint32_t>(logical_size), 2);
    pfr_put(f, static_cast<std::uint32_t>(58 + directory_size + logical_size * i), 3);
  }
  for (int i = 0; i < logical_fonts; ++i) {
    f.insert(f.end(), 12, 0);
    f.push_back(logical_flags);
    append_bytes(f, logical_prefix);
    // Only the low 16 bits fit here; with high_size, bits 16 to 23 follow after the offset.
    pfr_put(f, static_cast<std::uint32_t>(phys.size() & 0xFFFF), 2);
    pfr_put(f, static_cast<std::uint32_t>(physical_at), 3);
    if (high_size) f.push_back(std::uint8_t(phys.size() >> 16));
  }
  append_bytes(f, phys);
  return f;
}

// A version 2 or 3 FNT header with a face name at the end.
inline ByteVec fnt_file(std::uint16_t version, std::size_t length, std::uint32_t file_size) {
  ByteVec f(length, 0);
  auto put16 = [&](std::size_t at, std::uint32_t v) {
    f[at] = std::uint8_t(v);
    f[at + 1] = std::uint8_t(v >> 8);
  };
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    put16(at, v & 0xFFFF);
    put16(at + 2, v >> 16);
  };
  put16(0, version);
  put32(2, file_size);
  std::memcpy(&f[6], "Copyright", 9);
  put16(74, 12);  // ascent
  put16(78, 2);   // external leading
  f[80] = 1;      // italic
  put16(88, 16);  // pixel height
  put16(91, 7);   // average width
  put16(93, 9);   // maximum width
  f[95] = 32;
  f[96] = 126;
  const std::size_t name_at = length - 8;
  put32(105, static_cast<std::uint32_t>(name_at));
  // The explicit count of 7 carries the embedded zero and the bytes behind it; a reader stopping
  // at the zero sees "Sys".
  std::memcpy(&f[name_at], "Sys\0xyz", 7);
  return f;
}

}  // namespace mavrel::fontengine::testing
