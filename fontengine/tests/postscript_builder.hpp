#pragma once
// Writing PostScript-outline font data for crafted test and fuzz inputs: CFF
// and CFF2 tables (INDEX, DICT and charstring bytes, item variation stores)
// and Type 1 font programs (charstrings, encryption, PFB segments).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mavrel::fontengine::testing {

// --- CFF data ---------------------------------------------------------------

using ByteVec = std::vector<std::uint8_t>;

inline void append(ByteVec& out, const ByteVec& more) { out.insert(out.end(), more.begin(), more.end()); }

// An INDEX with 4-byte offsets (a 32-bit count for CFF2).
inline ByteVec cff_index(const std::vector<ByteVec>& items, bool cff2 = false) {
  ByteVec out;
  const std::uint32_t count = static_cast<std::uint32_t>(items.size());
  if (cff2) {
    out = {std::uint8_t(count >> 24), std::uint8_t(count >> 16), std::uint8_t(count >> 8), std::uint8_t(count)};
  } else {
    out = {std::uint8_t(count >> 8), std::uint8_t(count)};
  }
  if (count == 0) return out;
  out.push_back(4);
  std::uint32_t offset = 1;
  auto put = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(std::uint8_t(v >> s));
  };
  put(offset);
  for (const ByteVec& item : items) {
    offset += static_cast<std::uint32_t>(item.size());
    put(offset);
  }
  for (const ByteVec& item : items) append(out, item);
  return out;
}

// A DICT integer in its 5-byte form, so that offsets have a fixed size.
inline ByteVec dict_int(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  return {29, std::uint8_t(u >> 24), std::uint8_t(u >> 16), std::uint8_t(u >> 8), std::uint8_t(u)};
}

// A charstring integer (-32768..32767).
inline ByteVec t2_int(int v) {
  if (v >= -107 && v <= 107) return {std::uint8_t(v + 139)};
  if (v >= 108 && v <= 1131) return {std::uint8_t(247 + ((v - 108) >> 8)), std::uint8_t((v - 108) & 0xFF)};
  if (v <= -108 && v >= -1131) return {std::uint8_t(251 + ((-v - 108) >> 8)), std::uint8_t((-v - 108) & 0xFF)};
  const auto u = static_cast<std::uint16_t>(v);
  return {28, std::uint8_t(u >> 8), std::uint8_t(u)};
}

// A charstring 16.16 number.
inline ByteVec t2_fixed(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  return {255, std::uint8_t(u >> 24), std::uint8_t(u >> 16), std::uint8_t(u >> 8), std::uint8_t(u)};
}

// Charstring text: integers, "f:<16.16 value>" for a 16.16 number, operator
// names, and "x:<hex byte>" for a raw byte.
ByteVec t2(std::string_view program);

// A 'CFF ' table with one font: the charstrings, global and local
// subroutines, and Private DICT bytes (before Subrs) and further Top DICT
// bytes as given.
struct CffParts {
  std::vector<ByteVec> charstrings;
  std::vector<ByteVec> global_subrs;
  std::vector<ByteVec> local_subrs;
  ByteVec private_dict;  // entries besides Subrs
  ByteVec top_dict;      // entries besides CharStrings and Private
  bool with_private = true;
};
ByteVec build_cff(const CffParts& parts);

// A 'CFF2' table: charstrings, global subroutines, one Font DICT whose
// Private DICT has the local subroutines (and `private_dict` entries), and an
// optional variation store (bytes after its 16-bit length).
struct Cff2Parts {
  std::vector<ByteVec> charstrings;
  std::vector<ByteVec> global_subrs;
  std::vector<ByteVec> local_subrs;
  ByteVec private_dict;
  ByteVec vstore;
};
ByteVec build_cff2(const Cff2Parts& parts);

// An item variation store over `axes` axes: regions as (start, peak, end)
// F2Dot14 triples per axis, and data subtables listing region indexes (with
// no items: CFF2 keeps its deltas in the charstrings).
struct VarRegion {
  std::vector<std::array<std::int16_t, 3>> axes;
};
ByteVec build_item_variation_store(std::uint16_t axes, const std::vector<VarRegion>& regions,
                                   const std::vector<std::vector<std::uint16_t>>& data);

// --- Type 1 data -------------------------------------------------------------

// Type 1 charstring text: integers (the 5-byte form beyond +-1131), operator
// names, and "x:<hex byte>" for a raw byte.
ByteVec t1(std::string_view program);

// Type 1 encryption (eexec key 55665, charstring key 4330).
ByteVec t1_encrypt(const ByteVec& plain, std::uint16_t key);

// A PFB file: one text segment, the encrypted private part (4 leading
// random bytes added) in `binary_segments` segments of about equal size, and
// a trailer segment.
ByteVec make_pfb(std::string_view clear_text, const ByteVec& private_plain, int binary_segments = 1);

// The words a private part spells its entries with: before the bytes (RD),
// after a Subrs entry (NP) and after a CharStrings entry (ND). Fonts use the
// procedure names or the words they stand for.
struct Type1Spelling {
  std::string rd = "RD";
  std::string np = "NP";
  std::string nd = "ND";
};

// A private part: Subrs and CharStrings entries (charstrings encrypted with
// lenIV 4 unless `len_iv` says otherwise; a negative one stores them plain),
// after `private_keys` (text inside the Private dictionary).
ByteVec make_type1_private(const std::vector<std::pair<std::string, ByteVec>>& glyphs,
                           const std::vector<ByteVec>& subrs, std::string_view private_keys = "",
                           int len_iv = 4, const Type1Spelling& spelling = {});

}  // namespace mavrel::fontengine::testing
