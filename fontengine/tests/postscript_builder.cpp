// Writers of PostScript-outline font data (see postscript_builder.hpp).
#include "postscript_builder.hpp"

#include <cmath>
#include <map>
#include <stdexcept>

namespace mavrel::fontengine::testing {

namespace {

// Turns readable charstring text and lists of parts into the bytes of CFF, CFF2 and Type 1 fonts.
// t2 and t1 share one tokenizer and differ in their operator table and number encoder. The CFF
// builders and the variation store first size their blocks, work out offsets from those sizes,
// then append the blocks in that same order, so the sums and the appends must change together. For
// Type 1, the output of make_type1_private is the private part that make_pfb encrypts and cuts
// into segments. Sizes and counts are not checked against the limits of their fields.
const std::map<std::string, ByteVec, std::less<>>& t2_operators() {
  // Operators of two bytes start with the escape 12. std::less<> lets `find` take a string_view
  // token without building a std::string.
  static const std::map<std::string, ByteVec, std::less<>> ops = {
      {"hstem", {1}},        {"vstem", {3}},          {"vmoveto", {4}},       {"rlineto", {5}},
      {"hlineto", {6}},      {"vlineto", {7}},        {"rrcurveto", {8}},     {"callsubr", {10}},
      {"return", {11}},      {"endchar", {14}},       {"vsindex", {15}},      {"blend", {16}},
      {"hstemhm", {18}},     {"hintmask", {19}},      {"cntrmask", {20}},     {"rmoveto", {21}},
      {"hmoveto", {22}},     {"vstemhm", {23}},       {"rcurveline", {24}},   {"rlinecurve", {25}},
      {"vvcurveto", {26}},   {"hhcurveto", {27}},     {"callgsubr", {29}},    {"vhcurveto", {30}},
      {"hvcurveto", {31}},   {"dotsection", {12, 0}}, {"and", {12, 3}},       {"or", {12, 4}},
      {"not", {12, 5}},      {"abs", {12, 9}},        {"add", {12, 10}},      {"sub", {12, 11}},
      {"div", {12, 12}},     {"neg", {12, 14}},       {"eq", {12, 15}},       {"drop", {12, 18}},
      {"put", {12, 20}},     {"get", {12, 21}},       {"ifelse", {12, 22}},   {"random", {12, 23}},
      {"mul", {12, 24}},     {"sqrt", {12, 26}},      {"dup", {12, 27}},      {"exch", {12, 28}},
      {"index", {12, 29}},   {"roll", {12, 30}},      {"hflex", {12, 34}},    {"flex", {12, 35}},
      {"hflex1", {12, 36}},  {"flex1", {12, 37}},
  };
  return ops;
}

// Big-endian, keeping the low 16 bits only: 0x12345 is written as 23 45. Callers passing a size or
// count must keep it below 65536.
void put16(ByteVec& out, std::uint32_t v) {
  out.push_back(std::uint8_t(v >> 8));
  out.push_back(std::uint8_t(v));
}
void put32(ByteVec& out, std::uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xFFFF);
}

// Charstring text to bytes: tokens split at blanks; "x:<hex>" is a raw byte,
// a token starting like a number (or "f:") goes to `number`, every other one
// is an operator of `ops`.
template <class Number>
ByteVec charstring_bytes(std::string_view program, const std::map<std::string, ByteVec, std::less<>>& ops,
                         Number number) {
  ByteVec out;
  std::size_t p = 0;
  while (p < program.size()) {
    while (p < program.size() && program[p] == ' ') ++p;
    // After trailing blanks p equals the program's size; the token is then empty and is skipped
    // below, which also ends the loop.
    std::size_t e = program.find(' ', p);
    if (e == std::string_view::npos) e = program.size();
    const std::string_view tok = program.substr(p, e - p);
    p = e;
    if (tok.empty()) continue;
    if (tok.starts_with("x:")) {
      // Raw bytes pass by the operator table, so a program can hold codes that have no name there.
      // Only the low 8 bits are kept.
      out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(tok.substr(2)), nullptr, 16)));
    } else if (tok.starts_with("f:") || tok[0] == '-' || (tok[0] >= '0' && tok[0] <= '9')) {
      number(out, tok);
    } else {
      const auto it = ops.find(tok);
      // A misspelt operator stops the build here, before a wrong font can reach a test.
      if (it == ops.end()) throw std::invalid_argument("unknown charstring operator " + std::string(tok));
      append(out, it->second);
    }
  }
  return out;
}

}  // namespace

ByteVec t2(std::string_view program) {
  return charstring_bytes(program, t2_operators(), [](ByteVec& out, std::string_view tok) {
    if (tok.starts_with("f:")) {
      // "f:1.5" becomes 1.5 * 65536 = 98304, or 0x18000, written as 255 0 1 128 0.
      append(out, t2_fixed(static_cast<std::int32_t>(std::lround(std::stod(std::string(tok.substr(2))) * 65536))));
    } else {
      // The integer must fit in 16 signed bits: t2_int wraps larger ones, so 40000 would read back
      // as -25536.
      append(out, t2_int(std::stoi(std::string(tok))));
    }
  });
}

ByteVec build_cff(const CffParts& parts) {
  const ByteVec names = cff_index({{'T'}});
  const ByteVec strings = cff_index({});
  const ByteVec gsubrs = cff_index(parts.global_subrs);
  const ByteVec charstrings = cff_index(parts.charstrings);
  ByteVec priv = parts.private_dict;
  if (!parts.local_subrs.empty()) {
    // The Subrs offset counts from the start of the Private DICT. This entry is 5 + 1 = 6 bytes
    // and comes last, so the subroutines begin right after it: with 10 bytes of other entries the
    // offset is 16.
    append(priv, dict_int(static_cast<std::int32_t>(priv.size() + 6)));
    priv.push_back(19);
  }
  const ByteVec local = parts.local_subrs.empty() ? ByteVec{} : cff_index(parts.local_subrs);
  // The Top DICT has a fixed size: its offsets use the 5-byte form.
  const std::size_t top_size = parts.top_dict.size() + 6 + (parts.with_private ? 11 : 0);
  // The INDEX around one item: a 2-byte count, the offset size byte and two 4-byte offsets.
  const std::size_t top_index_size = 2 + 1 + 8 + top_size;
  // The leading 4 is the table header. With no extra Top DICT entries, no subroutines and a
  // Private DICT this is 4 + 12 + 28 + 2 + 2 = 48.
  const std::size_t charstrings_at = 4 + names.size() + top_index_size + strings.size() + gsubrs.size();
  const std::size_t private_at = charstrings_at + charstrings.size();
  ByteVec top = parts.top_dict;
  append(top, dict_int(static_cast<std::int32_t>(charstrings_at)));
  top.push_back(17);
  if (parts.with_private) {
    append(top, dict_int(static_cast<std::int32_t>(priv.size())));
    // Private takes its size first and its offset second. The size covers the DICT with its Subrs
    // entry, but not the subroutines behind it.
    append(top, dict_int(static_cast<std::int32_t>(private_at)));
    top.push_back(18);
  }
  ByteVec out = {1, 0, 4, 4};
  append(out, names);
  append(out, cff_index({top}));
  append(out, strings);
  append(out, gsubrs);
  append(out, charstrings);
  // Without a Private DICT the local subroutines are dropped as well, since nothing could point to
  // them.
  if (parts.with_private) {
    append(out, priv);
    append(out, local);
  }
  return out;
}

ByteVec build_cff2(const Cff2Parts& parts) {
  const ByteVec gsubrs = cff_index(parts.global_subrs, true);
  const ByteVec charstrings = cff_index(parts.charstrings, true);
  ByteVec priv = parts.private_dict;
  if (!parts.local_subrs.empty()) {
    append(priv, dict_int(static_cast<std::int32_t>(priv.size() + 6)));
    priv.push_back(19);
  }
  const ByteVec local = parts.local_subrs.empty() ? ByteVec{} : cff_index(parts.local_subrs, true);
  // CharStrings takes 6 bytes, the Font DICT array 7 because its operator has two bytes, and the
  // variation store 6 when there is one.
  const std::size_t top_size = 6 + 7 + (parts.vstore.empty() ? 0 : 6);
  const std::size_t header = 5;
  // The CFF2 Top DICT lies bare behind the header, without an INDEX around it, and no name or
  // string INDEX follows. With no global subroutines and no store this is 5 + 13 + 4 = 22.
  const std::size_t charstrings_at = header + top_size + gsubrs.size();
  // The Font DICT INDEX holds one DICT of 11 bytes: 4 + 1 + 8 + 11.
  const std::size_t fd_array_at = charstrings_at + charstrings.size();
  const std::size_t private_at = fd_array_at + 4 + 1 + 8 + 11;
  // The store comes last, and its offset points at the 16-bit length written before its bytes.
  const std::size_t vstore_at = private_at + priv.size() + local.size();
  ByteVec top;
  append(top, dict_int(static_cast<std::int32_t>(charstrings_at)));
  top.push_back(17);
  append(top, dict_int(static_cast<std::int32_t>(fd_array_at)));
  top.push_back(12);
  top.push_back(36);
  if (!parts.vstore.empty()) {
    append(top, dict_int(static_cast<std::int32_t>(vstore_at)));
    top.push_back(24);
  }
  ByteVec font_dict;
  append(font_dict, dict_int(static_cast<std::int32_t>(priv.size())));
  append(font_dict, dict_int(static_cast<std::int32_t>(private_at)));
  font_dict.push_back(18);
  ByteVec out = {2, 0, 5};
  // The last two of the 5 header bytes: the length of the Top DICT, which a reader needs to find
  // the global subroutines.
  put16(out, static_cast<std::uint32_t>(top.size()));
  append(out, top);
  append(out, gsubrs);
  append(out, charstrings);
  append(out, cff_index({font_dict}, true));
  append(out, priv);
  append(out, local);
  if (!parts.vstore.empty()) {
    put16(out, static_cast<std::uint32_t>(parts.vstore.size()));
    append(out, parts.vstore);
  }
  return out;
}

ByteVec build_item_variation_store(std::uint16_t axes, const std::vector<VarRegion>& regions,
                                   const std::vector<std::vector<std::uint16_t>>& data) {
  ByteVec region_list;
  put16(region_list, axes);
  put16(region_list, static_cast<std::uint32_t>(regions.size()));
  for (const VarRegion& r : regions) {
    // Nothing compares the triples of a region with `axes`; each region must have exactly that
    // many, or a reader takes the following values for the wrong axis.
    for (const auto& t : r.axes) {
      for (std::int16_t v : t) put16(region_list, static_cast<std::uint16_t>(v));
    }
  }
  std::vector<ByteVec> subtables;
  for (const auto& indexes : data) {
    ByteVec d;
    // The item count and the word delta count are both zero, so a subtable is 6 bytes plus 2 for
    // each region index and has no delta rows.
    put16(d, 0);
    put16(d, 0);
    put16(d, static_cast<std::uint32_t>(indexes.size()));
    for (std::uint16_t i : indexes) put16(d, i);
    subtables.push_back(std::move(d));
  }
  // Format, region list offset, subtable count, then one 4-byte offset per subtable. The region
  // list follows directly, so this size is also its offset.
  const std::size_t header = 2 + 4 + 2 + 4 * subtables.size();
  ByteVec out;
  put16(out, 1);
  put32(out, static_cast<std::uint32_t>(header));
  put16(out, static_cast<std::uint32_t>(subtables.size()));
  // One axis, one region and one subtable give a header of 12 and a region list of 4 + 6 = 10, so
  // the subtable starts at 22.
  std::size_t at = header + region_list.size();
  for (const ByteVec& d : subtables) {
    put32(out, static_cast<std::uint32_t>(at));
    at += d.size();
  }
  append(out, region_list);
  for (const ByteVec& d : subtables) append(out, d);
  return out;
}

ByteVec t1(std::string_view program) {
  static const std::map<std::string, ByteVec, std::less<>> ops = {
      {"hstem", {1}},       {"vstem", {3}},      {"vmoveto", {4}},          {"rlineto", {5}},
      {"hlineto", {6}},     {"vlineto", {7}},    {"rrcurveto", {8}},        {"closepath", {9}},
      {"callsubr", {10}},   {"return", {11}},    {"hsbw", {13}},            {"endchar", {14}},
      {"rmoveto", {21}},    {"hmoveto", {22}},   {"vhcurveto", {30}},       {"hvcurveto", {31}},
      {"dotsection", {12, 0}}, {"vstem3", {12, 1}}, {"hstem3", {12, 2}},  {"seac", {12, 6}},
      {"sbw", {12, 7}},     {"div", {12, 12}},   {"callothersubr", {12, 16}}, {"pop", {12, 17}},
      {"setcurrentpoint", {12, 33}},
  };
  return charstring_bytes(program, ops, [](ByteVec& out, std::string_view tok) {
    // Tokens with "f:" also arrive here, and stol throws on them: Type 1 text has no fixed-point
    // form.
    const long v = std::stol(std::string(tok));
    // Within this range t2_int uses the one- and two-byte forms that both formats share. Beyond
    // it, it would use the prefix 28, which is not a number in Type 1.
    if (v >= -1131 && v <= 1131) {
      append(out, t2_int(static_cast<int>(v)));
    } else {
      const auto u = static_cast<std::uint32_t>(v);
      // Here 255 leads a whole 32-bit integer, not a 16.16 value as in t2: 2000 becomes 255 0 0 7
      // 208.
      append(out, {255, std::uint8_t(u >> 24), std::uint8_t(u >> 16), std::uint8_t(u >> 8), std::uint8_t(u)});
    }
  });
}

ByteVec t1_encrypt(const ByteVec& plain, std::uint16_t key) {
  ByteVec out;
  std::uint16_t r = key;
  for (std::uint8_t p : plain) {
    // The high byte of the running state masks the plain byte: with key 55665 (0xD971) a first
    // byte 0x12 becomes 0x12 ^ 0xD9 = 0xCB. The cipher byte then feeds the next state, so a reader
    // with the same key can follow along from the start.
    const std::uint8_t c = static_cast<std::uint8_t>(p ^ (r >> 8));
    out.push_back(c);
    r = static_cast<std::uint16_t>((c + r) * 52845 + 22719);
  }
  return out;
}

ByteVec make_pfb(std::string_view clear_text, const ByteVec& private_plain, int binary_segments) {
  // Fixed lead bytes keep the output the same on every run; a reader drops these four after
  // decrypting.
  ByteVec plain = {0x12, 0x34, 0x56, 0x78};
  append(plain, private_plain);
  const ByteVec binary = t1_encrypt(plain, 55665);
  ByteVec out;
  auto segment = [&](std::uint8_t kind, const std::uint8_t* data, std::size_t n) {
    out.push_back(0x80);
    out.push_back(kind);
    // The segment length is little-endian, unlike the numbers in the CFF tables: 300 is written as
    // 44 1 0 0.
    for (int s = 0; s < 32; s += 8) out.push_back(std::uint8_t(n >> s));
    out.insert(out.end(), data, data + n);
  };
  segment(1, reinterpret_cast<const std::uint8_t*>(clear_text.data()), clear_text.size());
  // Rounded up, so the last segment is the short one: 10 bytes in 3 segments give 4, 4 and 2. Very
  // short data can give fewer segments than asked for. `binary_segments` must be at least 1.
  const std::size_t part = (binary.size() + binary_segments - 1) / binary_segments;
  for (std::size_t at = 0; at < binary.size(); at += part) {
    segment(2, binary.data() + at, std::min(part, binary.size() - at));
  }
  const std::string trailer = "\n0000000000000000000000000000000000000000000000000000000000000000\ncleartomark\n";
  segment(1, reinterpret_cast<const std::uint8_t*>(trailer.data()), trailer.size());
  out.push_back(0x80);
  // The end marker has no length or data, so it doesn't go through `segment`.
  out.push_back(3);
  return out;
}

// Builds the private part before its outer encryption: only the charstrings are encrypted here,
// with key 4330, and make_pfb then encrypts the whole text again with 55665.
ByteVec make_type1_private(const std::vector<std::pair<std::string, ByteVec>>& glyphs,
                           const std::vector<ByteVec>& subrs, std::string_view private_keys, int len_iv,
                           const Type1Spelling& spelling) {
  auto text = [](ByteVec& out, const std::string& s) { out.insert(out.end(), s.begin(), s.end()); };
  auto encrypt = [&](const ByteVec& program) {
    if (len_iv < 0) return program;
    // A reader decrypts and then skips `len_iv` bytes, so that many fillers go in front: with 4, a
    // 3-byte program is stored as 7 bytes.
    ByteVec plain(static_cast<std::size_t>(len_iv), 0x55);
    append(plain, program);
    return t1_encrypt(plain, 4330);
  };
  ByteVec out;
  text(out, "dup /Private 8 dict dup begin\n/RD {string currentfile exch readstring pop} executeonly def\n");
  text(out, std::string(private_keys) + "\n");
  // 4 is the value readers assume when the key is absent, so only others are written.
  if (len_iv != 4) text(out, "/lenIV " + std::to_string(len_iv) + " def\n");
  if (!subrs.empty()) {
    text(out, "/Subrs " + std::to_string(subrs.size()) + " array\n");
    for (std::size_t i = 0; i < subrs.size(); ++i) {
      const ByteVec data = encrypt(subrs[i]);
      // The length is that of the stored bytes, fillers included. Just one blank may follow the
      // word, because the binary data begins right after it.
      text(out, "dup " + std::to_string(i) + " " + std::to_string(data.size()) + " " + spelling.rd + " ");
      append(out, data);
      text(out, " " + spelling.np + "\n");
    }
    text(out, spelling.nd + "\n");
  }
  text(out, "2 index /CharStrings " + std::to_string(glyphs.size()) + " dict dup begin\n");
  for (const auto& [name, program] : glyphs) {
    const ByteVec data = encrypt(program);
    text(out, "/" + name + " " + std::to_string(data.size()) + " " + spelling.rd + " ");
    append(out, data);
    text(out, " " + spelling.nd + "\n");
  }
  text(out, "end\nend\nreadonly put\nnoaccess put\ndup /FontName get exch definefont pop\nmark currentfile closefile\n");
  return out;
}

}  // namespace mavrel::fontengine::testing
