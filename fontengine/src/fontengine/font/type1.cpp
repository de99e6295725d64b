// Type 1 font programs, CID-keyed Type 1 fonts and Type 42 fonts: the clear
// text, the font information, the Multiple Master description, the eexec
// Private part with its Subrs and CharStrings, the encoding, the CID
// dictionary and the sfnts data of Type 42.
#include "fontengine/font/type1.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "fontengine/font/builders.hpp"
#include "fontengine/font/ps_text.hpp"
#include "fontengine/font/sfnt_face.hpp"
#include "fontengine/text.hpp"

namespace mavrel::fontengine {

namespace {

// The eexec part and the charstrings use the same cipher with different start keys; the two
// multiplier constants are shared.
constexpr std::uint16_t kT1EexecKey = 55665;
constexpr std::uint16_t kT1CharstringKey = 4330;
constexpr std::uint16_t kT1CryptC1 = 52845;
constexpr std::uint16_t kT1CryptC2 = 22719;

// The key stream is the high byte of a 16-bit state, and that state moves on with the cipher byte,
// not the plain one. The first `skip` bytes therefore still have to run through the loop although
// their plain text is dropped. Input no longer than `skip` gives an empty result.
std::vector<std::uint8_t> t1_decrypt(Bytes bytes, std::uint16_t key, std::size_t skip) {
  std::vector<std::uint8_t> out;
  if (bytes.size() <= skip) return out;
  out.reserve(bytes.size() - skip);
  std::uint16_t r = key;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::uint8_t c = bytes[i];
    if (i >= skip) out.push_back(static_cast<std::uint8_t>(c ^ (r >> 8)));
    r = static_cast<std::uint16_t>((c + r) * kT1CryptC1 + kT1CryptC2);
  }
  return out;
}

std::string_view t1_text(Bytes bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// PFB lengths are stored lowest byte first. There is no bounds check: both callers make sure that
// a full six-byte header is present before they read its length.
std::uint32_t pfb_le32(Bytes b, std::size_t at) {
  return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
         (std::uint32_t{b[at + 3]} << 24);
}

// A PFB segment header of type 1 at the start that fits, with length >= 2.
std::optional<Bytes> pfb_text_segment(Bytes file) {
  if (file.size() < 6 || file[0] != 0x80 || file[1] != 1) return std::nullopt;
  const std::uint32_t length = pfb_le32(file, 2);
  // The size is known to be at least 6, so the subtraction cannot wrap, and a huge length is
  // refused without being added to anything.
  if (length < 2 || length > file.size() - 6) return std::nullopt;
  return file.subspan(6, length);
}

// Rounds halves away from zero. The callers pass the field's present value as fallback, so a
// number that is not finite or does not fit leaves the default in place.
std::int32_t t1_round_or(double v, std::int32_t fallback) {
  if (!std::isfinite(v)) return fallback;
  const double r = std::round(v);
  if (r < -2147483648.0 || r > 2147483647.0) return fallback;
  return static_cast<std::int32_t>(r);
}

// A whole number in [lo, hi], or nothing.
std::optional<std::int32_t> t1_whole_in(double v, double lo, double hi) {
  if (!std::isfinite(v) || v != std::floor(v) || v < lo || v > hi) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

// Looks at no more than the first N numbers and keeps those that are whole and fit 16 bits. A
// refused one leaves no gap: [-15 0 700.5 715] becomes -15, 0, 715 with a count of 3. An absent
// key gives a count of 0.
template <std::size_t N>
PsValueArray<N> t1_value_array(std::string_view text, std::string_view key) {
  PsValueArray<N> out;
  const auto numbers = ps_key_number_array(text, key);
  if (!numbers) return out;
  const std::size_t n = std::min(numbers->size(), N);
  for (std::size_t i = 0; i < n; ++i) {
    if (const auto v = t1_whole_in((*numbers)[i], INT16_MIN, INT16_MAX)) {
      out.values[out.count++] = static_cast<std::int16_t>(*v);
    }
  }
  return out;
}

// The standard stem widths are written as arrays, of which the first number is taken. 0 stands for
// absent, fractional, negative or too large.
std::uint16_t t1_first_u16(std::string_view text, std::string_view key) {
  const auto numbers = ps_key_number_array(text, key);
  if (!numbers || numbers->empty()) return 0;
  const auto v = t1_whole_in((*numbers)[0], 0, 65535);
  return v ? static_cast<std::uint16_t>(*v) : 0;
}

// Keys that are absent or unreadable leave the defaults of PsPrivate untouched. The len_iv read
// here decides how charstrings and subroutines are decrypted, so this has to run before either is
// parsed.
PsPrivate parse_t1_private(std::string_view text) {
  PsPrivate p;
  if (auto v = ps_key_i32(text, "lenIV")) p.len_iv = *v;
  if (auto t = ps_key_token(text, "BlueScale")) {
    // Stored as 16.16 after multiplying by 1000, which keeps more digits of a small fraction:
    // 0.039625 becomes 39.625 x 65536 = 2596864.
    if (auto v = parse_ps_number(*t)) p.blue_scale = t1_round_or(*v * 1000.0 * 65536.0, p.blue_scale);
  }
  if (auto v = ps_key_i32(text, "BlueShift")) p.blue_shift = *v;
  if (auto v = ps_key_i32(text, "BlueFuzz")) p.blue_fuzz = *v;
  if (auto t = ps_key_token(text, "ForceBold")) p.force_bold = *t == "true";
  if (auto t = ps_key_token(text, "ExpansionFactor")) {
    // Plain 16.16 without the factor of 1000 used above: 0.06 becomes 3932.
    if (auto v = parse_ps_number(*t)) p.expansion_factor = t1_round_or(*v * 65536.0, p.expansion_factor);
  }
  if (auto v = ps_key_i32(text, "LanguageGroup")) p.language_group = *v;
  if (auto v = ps_key_i32(text, "password")) p.password = *v;
  if (auto v = ps_key_i32(text, "UniqueID")) p.unique_id = *v;
  p.blue_values = t1_value_array<14>(text, "BlueValues");
  p.other_blues = t1_value_array<10>(text, "OtherBlues");
  p.family_blues = t1_value_array<14>(text, "FamilyBlues");
  p.family_other_blues = t1_value_array<10>(text, "FamilyOtherBlues");
  // The H keys fill the width fields and the V keys the height fields, here and in the snap arrays
  // below. Code that reads these fields has to follow the same pairing.
  p.standard_width = t1_first_u16(text, "StdHW");
  p.standard_height = t1_first_u16(text, "StdVW");
  p.snap_widths = t1_value_array<13>(text, "StemSnapH");
  p.snap_heights = t1_value_array<13>(text, "StemSnapV");
  return p;
}

// Works on the clear text only. The kind is chosen by how the value begins, and a missing or
// unknown value returns the default encoding, not an error. Just the explicit array (kind 1)
// carries names of its own.
FontResult<Type1Encoding> parse_t1_encoding(std::string_view clear) {
  Type1Encoding enc;
  const auto value = find_ps_key_value_exact(clear, "Encoding");
  if (!value) return enc;
  if (value->starts_with("StandardEncoding")) {
    enc.kind = 2;
  } else if (value->starts_with("ISOLatin1Encoding")) {
    enc.kind = 3;
  } else if (value->starts_with("ExpertEncoding")) {
    enc.kind = 4;
  } else if (value->starts_with("256 array")) {
    enc.kind = 1;
  }
  if (enc.kind != 1) return enc;
  // Codes that no entry sets keep this name, so the list has 256 names whatever the font leaves
  // out.
  enc.names.assign(256, ".notdef");
  // Tokens of the rest of the text: every "dup <code> <name> put".
  std::vector<std::string_view> tokens;
  std::string_view rest = *value;
  while (true) {
    const std::string_view token = first_ps_token(rest, &rest);
    if (token.empty()) break;
    tokens.push_back(token);
  }
  // Slides a window of four tokens over the list, one token at a time, so other words between
  // entries do no harm. When a code is set twice, the later entry wins.
  for (std::size_t i = 0; i + 3 < tokens.size(); ++i) {
    if (tokens[i] != "dup" || tokens[i + 3] != "put") continue;
    std::string_view code = tokens[i + 1];
    if (!code.empty() && code[0] == '+') code.remove_prefix(1);
    unsigned value_code = 0;
    bool ok = !code.empty();
    for (char c : code) {
      // Testing the running value before each further digit keeps it below 2560, so a long run of
      // digits cannot overflow. "+65" is read as 65, while "256" or "8#101" refuses the whole
      // font.
      if (c < '0' || c > '9' || value_code >= 256) {
        ok = false;
        break;
      }
      value_code = value_code * 10 + unsigned(c - '0');
    }
    if (!ok || value_code >= 256) return std::unexpected(FontError::invalid_argument("Type 1 encoding index is invalid"));
    const std::string_view name = tokens[i + 2];
    // An entry whose name lacks the slash is passed over and its code keeps .notdef.
    if (name.starts_with("/")) enc.names[value_code] = std::string(name.substr(1));
  }
  return enc;
}

bool t1_is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// A run of decimal digits at `p` (advanced past it), saturating; nothing when
// there is none.
std::optional<std::uint64_t> t1_read_digits(Bytes data, std::size_t& p, std::size_t end) {
  const std::size_t start = p;
  std::uint64_t v = 0;
  while (p < end && t1_is_digit(data[p])) {
    // The limit leaves room for one more digit, so v x 10 + 9 still fits. A saturated value stays
    // at the maximum and then fails the callers' comparisons with the data size or the entry
    // count.
    v = v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10 ? std::numeric_limits<std::uint64_t>::max()
                                                                  : v * 10 + (data[p] - '0');
    ++p;
  }
  if (p == start) return std::nullopt;
  return v;
}

void t1_skip_white(Bytes data, std::size_t& p, std::size_t end) {
  while (p < end && is_ascii_white_space(data[p])) ++p;
}

// A token runs up to the next white space, whatever it contains, unlike the tokens of
// first_ps_token used for the clear text.
void t1_skip_token(Bytes data, std::size_t& p, std::size_t end) {
  while (p < end && !is_ascii_white_space(data[p])) ++p;
}

std::size_t t1_find(Bytes data, std::string_view needle, std::size_t from) {
  const std::string_view hay = t1_text(data);
  return hay.find(needle, from);
}

// Reads entries of the form "/name length RD <bytes>" from the decrypted Private part. The binary
// data is jumped over by its stated length, so a slash inside it is not taken for a new glyph. A
// glyph's place in the result is the order in which it was read.
FontResult<std::vector<Type1Glyph>> parse_t1_charstrings(Bytes priv, std::int32_t len_iv) {
  std::vector<Type1Glyph> glyphs;
  const std::size_t key = t1_find(priv, "/CharStrings", 0);
  if (key == std::string_view::npos) {
    return std::unexpected(FontError::invalid_truetype_font("Type 1 CharStrings dictionary is missing"));
  }
  const std::size_t begin = t1_find(priv, "begin", key);
  // A missing dictionary is an error, but one that is never opened by "begin" gives an empty glyph
  // list.
  if (begin == std::string_view::npos) return glyphs;
  std::size_t end = t1_find(priv, "\nend", begin + 5);
  // Without a line that starts with "end", the rest of the data is scanned.
  if (end == std::string_view::npos) end = priv.size();
  std::size_t p = begin + 5;
  while (p < end) {
    t1_skip_white(priv, p, end);
    if (p >= end) break;
    // Steps over whatever stands between two entries, such as the ND or |- word after the bytes,
    // until the next slash.
    if (priv[p] != '/') {
      ++p;
      continue;
    }
    ++p;
    const std::size_t name_start = p;
    t1_skip_token(priv, p, end);
    std::string name = utf8_lossy(priv.subspan(name_start, p - name_start));
    t1_skip_white(priv, p, end);
    const auto length = t1_read_digits(priv, p, end);
    if (!length) return std::unexpected(FontError::invalid_truetype_font("Type 1 CharStrings length is invalid"));
    t1_skip_white(priv, p, end);
    t1_skip_token(priv, p, end);
    ++p;  // the one separator after RD or -|
    // The step over the separator can leave p one past the end. Testing that first keeps the
    // subtraction from wrapping, and comparing the length with what remains avoids a sum that
    // could overflow.
    if (p > priv.size() || *length > priv.size() - p) {
      return std::unexpected(FontError::invalid_truetype_font("Type 1 CharString data is truncated"));
    }
    // read_type1_face narrows the number of glyphs to 16 bits, so a larger font has to stop here.
    if (glyphs.size() >= 0xFFFF) {
      return std::unexpected(FontError::invalid_truetype_font("Type 1 CharStrings dictionary has too many glyphs"));
    }
    const std::size_t n = static_cast<std::size_t>(*length);
    glyphs.push_back(Type1Glyph{std::move(name), decrypt_charstring(priv.subspan(p, n), len_iv)});
    p += n;
  }
  return glyphs;
}

// The end of one Subrs entry: "NP" or "|" (procedures the font defines as
// "noaccess put" or "readonly put"), or those words spelt out ("put",
// "noaccess put", "readonly put", "executeonly put"). Access words are skipped,
// then the one token that stores the entry.
void t1_skip_subr_end(Bytes data, std::size_t& p, std::size_t end) {
  for (;;) {
    t1_skip_white(data, p, end);
    const std::size_t start = p;
    t1_skip_token(data, p, end);
    const std::string_view token = t1_text(data).substr(start, p - start);
    // At the end of the data the token is empty, which is not an access word, so the loop ends
    // there too.
    if (token != "noaccess" && token != "readonly" && token != "executeonly") return;
  }
}

// The Subrs array: "/Subrs n array" then entries "dup i len RD <bytes> NP"
// (RD also spelt "-|", NP also "|" or "noaccess put").
FontResult<std::vector<std::optional<std::vector<std::uint8_t>>>> parse_t1_subrs(Bytes priv, std::int32_t len_iv) {
  // One slot per declared subroutine. A slot stays empty when the font has no entry for it, which
  // keeps it apart from a subroutine of zero length. No /Subrs key, or no number after it, means a
  // font without subroutines.
  std::vector<std::optional<std::vector<std::uint8_t>>> subrs;
  const std::size_t key = t1_find(priv, "/Subrs", 0);
  if (key == std::string_view::npos) return subrs;
  const std::size_t end = priv.size();
  std::size_t p = key + 6;
  t1_skip_white(priv, p, end);
  const auto count = t1_read_digits(priv, p, end);
  if (!count) return subrs;
  // Each entry takes more than 8 bytes of text, so the count is bounded by the
  // data before anything is allocated.
  if (*count > priv.size() / 8) return std::unexpected(FontError::invalid_truetype_font("Type 1 Subrs count is invalid"));
  subrs.resize(static_cast<std::size_t>(*count));
  t1_skip_white(priv, p, end);
  t1_skip_token(priv, p, end);  // "array"
  // Reads at most the declared number of entries and stops early at the first word that is not
  // "dup". Entries may come in any order, and a repeated index overwrites the earlier data.
  for (std::uint64_t found = 0; found < *count; ++found) {
    t1_skip_white(priv, p, end);
    // Comparing at a position past the end would throw, but p does not exceed the data size here:
    // the skips stop at the end, and the length check below covers the bytes.
    if (t1_text(priv).compare(p, 3, "dup") != 0) break;
    p += 3;
    t1_skip_white(priv, p, end);
    const auto index = t1_read_digits(priv, p, end);
    t1_skip_white(priv, p, end);
    const auto length = t1_read_digits(priv, p, end);
    // The index is tested against the declared count before it is used to address the slots.
    if (!index || !length || *index >= *count) {
      return std::unexpected(FontError::invalid_truetype_font("Type 1 Subrs entry is invalid"));
    }
    t1_skip_white(priv, p, end);
    t1_skip_token(priv, p, end);
    ++p;
    if (p > priv.size() || *length > priv.size() - p) {
      return std::unexpected(FontError::invalid_truetype_font("Type 1 Subrs data is truncated"));
    }
    const std::size_t n = static_cast<std::size_t>(*length);
    subrs[static_cast<std::size_t>(*index)] = decrypt_charstring(priv.subspan(p, n), len_iv);
    p += n;
    // The closing words are taken off here, so the next round finds "dup" or the end of the array.
    t1_skip_subr_end(priv, p, end);
  }
  return subrs;
}

// --- Multiple Master description -------------------------------------------

FontError mm_error(const char* text) { return FontError::invalid_file_format(text); }

// Reads a sign and the digits after it and ignores the rest: "12.7" gives 12, and a token without
// digits gives 0.
std::int32_t mm_design_value(std::string_view token) {
  std::size_t i = 0;
  bool negative = false;
  if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
  std::int64_t v = 0;
  while (i < token.size() && token[i] >= '0' && token[i] <= '9') {
    // Capping at 2^32 keeps the next multiplication far inside 64 bits, yet stays above the 32-bit
    // range, so the clamp below still saturates an oversized number.
    v = std::min<std::int64_t>(v * 10 + (token[i] - '0'), std::int64_t{1} << 32);
    ++i;
  }
  if (negative) v = -v;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

// Converts to 16.16 and saturates: 0.5 becomes 32768. The caller names the lowest result, since
// design maps use INT32_MIN and weights -0x7FFFFFFF. NaN ends at the positive limit, because its
// comparison with 0 is false.
std::int32_t mm_fixed(double v, std::int32_t negative_limit) {
  if (!std::isfinite(v)) return v < 0 ? negative_limit : 0x7FFFFFFF;
  const double r = std::round(v * 65536.0);
  if (r > 2147483647.0) return 0x7FFFFFFF;
  if (r < -2147483648.0) return negative_limit;
  return static_cast<std::int32_t>(r);
}

// Accepts an optional sign, an optional point and then a digit, so "-3" and "+.5" pass while "-"
// and "." do not. The design positions are tested with it before their prefix is converted.
bool mm_has_number(std::string_view token) {
  if (token.empty()) return false;
  std::size_t i = 0;
  if (token[i] == '+' || token[i] == '-') ++i;
  if (i < token.size() && token[i] == '.') ++i;
  return i < token.size() && token[i] >= '0' && token[i] <= '9';
}

// The face of a Type 1 or CID-keyed font: scalable tables of 1000 units per
// EM, the auto-hinter's state, the first size.
FaceTables type1_family_face(Bytes file, float size, const Type1FontInfo& info, std::uint16_t glyph_count) {
  // Used by both PostScript families, which differ only in the glyph count they pass in and in the
  // format data they add afterwards.
  FaceTables face;
  face.parsed_tables =
      build_scalable_tables(file, size, info, glyph_count, 1000, std::max<std::int32_t>(info.font_bbox[2], 0), 0);
  ParsedTables& tables = *face.parsed_tables;
  // Any angle other than 0 marks the face as italic, whichever way it leans.
  face.italic = info.italic_angle != 0 ? 1 : 0;
  face.shared_state = new_face_shared_state(face.parsed_tables, face.italic);
  // The metrics are worked out from the finished tables, and the scaler is then set from the
  // metrics, so these two steps cannot change places.
  face.size_metrics = initial_size_metrics(size, tables);
  apply_size_to_scaler(tables, face.size_metrics);
  face.family_name = tables.names->family;
  face.style_name = tables.names->style;
  face.hinter_cells = new_face_state_cells();
  face.size = size;
  face.ps_font_info = to_ps_font_info(info);
  return face;
}

}  // namespace

std::optional<Bytes> ps_clear_text(Bytes file) {
  // A leading 0x80 marks a PFB file, where just the first segment is clear text. If that segment
  // is malformed, the result is nothing and not the raw file. Other files are returned whole.
  if (!file.empty() && file[0] == 0x80) return pfb_text_segment(file);
  return file;
}

// FontName and FontBBox are required and their absence is an error; the remaining keys are
// optional. Type 1, CID-keyed and Type 42 faces all pass through here, so a stricter rule would
// affect all three.
FontResult<Type1FontInfo> parse_type1_font_info(std::string_view text) {
  if (!is_valid_utf8(text)) {
    return std::unexpected(FontError::invalid_truetype_font("Type 1 clear-text dictionary is not UTF-8"));
  }
  Type1FontInfo info;
  const auto font_name = find_ps_key_value(text, "FontName");
  // The name must be a literal one with its slash, which is then cut off.
  if (!font_name || !font_name->starts_with("/")) {
    return std::unexpected(FontError::invalid_truetype_font("Type 1 missing FontName"));
  }
  info.font_name = std::string(first_ps_token(*font_name).substr(1));
  info.version = ps_key_string(text, "version");
  info.notice = ps_key_string(text, "Notice");
  info.full_name = ps_key_string(text, "FullName");
  // The family falls back to the font name, so font_name has to be set before this line.
  info.family_name = ps_key_string(text, "FamilyName").value_or(info.font_name);
  info.weight = ps_key_string(text, "Weight").value_or("Regular");
  const auto bbox = find_ps_key_value(text, "FontBBox");
  bool bbox_ok = false;
  if (bbox && !bbox->empty() && ((*bbox)[0] == '{' || (*bbox)[0] == '[')) {
    std::string_view inside = bbox->substr(1);
    const std::size_t close = inside.find_first_of("}]");
    if (close != std::string_view::npos) {
      // Cutting the text at the first closing bracket keeps the number reader from taking values
      // of a later key when the box has too few. Further numbers inside the brackets are ignored.
      inside = inside.substr(0, close);
      bbox_ok = true;
      for (std::int32_t& v : info.font_bbox) {
        const auto n = next_ps_int(inside);
        if (!n) {
          bbox_ok = false;
          break;
        }
        v = *n;
      }
    }
  }
  if (!bbox_ok) return std::unexpected(FontError::invalid_truetype_font("Type 1 missing FontBBox"));
  info.italic_angle = ps_key_i16(text, "ItalicAngle").value_or(0);
  info.underline_position = ps_key_i16(text, "UnderlinePosition").value_or(0);
  info.underline_thickness = ps_key_i16(text, "UnderlineThickness").value_or(0);
  const auto fixed_pitch = ps_key_token(text, "isFixedPitch");
  info.is_fixed_pitch = fixed_pitch && *fixed_pitch == "true";
  return info;
}

PsFontInfo to_ps_font_info(const Type1FontInfo& info) {
  PsFontInfo ps;
  ps.version = info.version;
  ps.notice = info.notice;
  ps.full_name = info.full_name;
  ps.family_name = info.family_name;
  ps.weight = info.weight;
  // Whole degrees to 16.16: -12 becomes -786432.
  ps.italic_angle = std::int32_t{info.italic_angle} * 65536;
  ps.underline_position = info.underline_position;
  // The target is unsigned, so a negative thickness is stored as 0 and does not wrap to a large
  // one.
  ps.underline_thickness = info.underline_thickness > 0 ? static_cast<std::uint16_t>(info.underline_thickness) : 0;
  ps.is_fixed_pitch = info.is_fixed_pitch;
  return ps;
}

std::optional<std::vector<std::uint8_t>> decrypt_eexec_segment(Bytes file) {
  // The binary part may be split over several consecutive segments of type 2:
  // they are joined before decryption.
  std::vector<std::uint8_t> cipher;
  bool found = false;
  std::size_t p = 0;
  // Walks the PFB segments from the start of the file. Each round needs a full header, and a file
  // without the 0x80 marker ends the walk at once and gives nothing.
  while (p + 6 <= file.size() && file[p] == 0x80) {
    const std::uint8_t type = file[p + 1];
    const std::uint32_t length = pfb_le32(file, p + 2);
    // A segment longer than the rest of the file ends the walk; the binary segments joined so far
    // are still used.
    if (length > file.size() - p - 6) break;
    const Bytes segment = file.subspan(p + 6, length);
    if (type == 2) {
      cipher.insert(cipher.end(), segment.begin(), segment.end());
      found = true;
    } else if (found) {
      // Text after the binary run ends it, so a later segment of type 2 is not added.
      break;
    }
    p += 6 + length;
  }
  // The cipher begins with four bytes that carry no text and are dropped by the call below, so
  // fewer than four cannot be a valid part.
  if (!found || cipher.size() < 4) return std::nullopt;
  return t1_decrypt(cipher, kT1EexecKey, 4);
}

std::vector<std::uint8_t> decrypt_charstring(Bytes bytes, std::int32_t len_iv) {
  // A negative lenIV means that the charstrings are not encrypted, so the bytes are copied as they
  // are. With 0 they are decrypted but no leading byte is dropped.
  if (len_iv < 0) return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  return t1_decrypt(bytes, kT1CharstringKey, static_cast<std::size_t>(len_iv));
}

// There are three outcomes: an error for a malformed array, an empty optional when the font is not
// a usable Multiple Master font, and a full description. Each of the four keys is looked up just
// before its array is read, so an error in an earlier array comes before the absence of a later
// key.
FontResult<std::optional<MmDescription>> parse_mm_description(std::string_view text) {
  using Result = std::optional<MmDescription>;
  MmDescription mm;
  // 1. Axes.
  const auto axis_value = find_ps_key_value(text, "BlendAxisTypes");
  if (!axis_value) return Result{};
  const auto axis_inside = ps_array_inside(*axis_value);
  const auto axis_elements = axis_inside ? split_ps_array(*axis_inside) : std::nullopt;
  if (!axis_elements) return std::unexpected(mm_error("Type 1 MM axis array is malformed"));
  std::vector<std::string> names;
  for (const PsArrayElement& e : *axis_elements) {
    std::string_view name = e.text;
    if (name.starts_with("/")) name.remove_prefix(1);
    names.emplace_back(name);
  }
  // One to four axes, each with a name. The limit of four also bounds the masters, since 2^4 is
  // 16.
  if (names.empty() || names.size() > 4 ||
      std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.empty(); })) {
    return std::unexpected(mm_error("Type 1 MM axis count is outside the engine limit"));
  }
  // 2. Design positions: one array of numbers per master.
  const auto positions_value = find_ps_key_value(text, "BlendDesignPositions");
  if (!positions_value) return Result{};
  {
    const auto inside = ps_array_inside(*positions_value);
    const auto masters = inside ? split_ps_array(*inside) : std::nullopt;
    if (!masters) return std::unexpected(mm_error("Type 1 MM design positions are malformed"));
    for (const PsArrayElement& master : *masters) {
      const auto values = master.is_array ? split_ps_array(master.text) : std::nullopt;
      if (!values) return std::unexpected(mm_error("Type 1 MM design positions are malformed"));
      std::vector<double> position;
      for (const PsArrayElement& v : *values) {
        if (v.is_array || !mm_has_number(v.text)) {
          return std::unexpected(mm_error("Type 1 MM design positions are malformed"));
        }
        position.push_back(parse_ps_real_prefix(v.text));
      }
      mm.design_positions.push_back(std::move(position));
    }
    if (mm.design_positions.empty()) return std::unexpected(mm_error("Type 1 MM design positions are empty"));
    for (const auto& position : mm.design_positions) {
      // Each master needs one coordinate for each axis, so a list of another length is refused.
      if (position.size() != names.size()) {
        return std::unexpected(mm_error("Type 1 MM design-position axis counts disagree"));
      }
    }
  }
  // 3. Design map: per axis, [design normalized] pairs.
  const auto map_value = find_ps_key_value(text, "BlendDesignMap");
  if (!map_value) return Result{};
  std::vector<std::vector<std::pair<std::int32_t, std::int32_t>>> maps;
  {
    const auto malformed = [] { return std::unexpected(mm_error("Type 1 MM design map is malformed")); };
    const auto inside = ps_array_inside(*map_value);
    const auto axes = inside ? split_ps_array(*inside) : std::nullopt;
    if (!axes) return malformed();
    for (const PsArrayElement& axis : *axes) {
      const auto pairs = axis.is_array ? split_ps_array(axis.text) : std::nullopt;
      if (!pairs) return malformed();
      std::vector<std::pair<std::int32_t, std::int32_t>> points;
      for (const PsArrayElement& pair : *pairs) {
        const auto values = pair.is_array ? split_ps_array(pair.text) : std::nullopt;
        // A point is one or two plain numbers. When the second is left out, the normalised value
        // is 0.
        if (!values || values->empty() || values->size() > 2 || (*values)[0].is_array ||
            (values->size() == 2 && ((*values)[1].is_array || !parse_ps_number((*values)[1].text)))) {
          return malformed();
        }
        // The design value is kept as a whole number, the normalised one as 16.16: [900 1] becomes
        // 900 and 65536.
        const std::int32_t design = mm_design_value((*values)[0].text);
        const std::int32_t normalized =
            values->size() == 2 ? mm_fixed(*parse_ps_number((*values)[1].text), INT32_MIN) : 0;
        points.emplace_back(design, normalized);
      }
      maps.push_back(std::move(points));
    }
    // Refusing empty maps here is what allows front() and back() to be called in the last step.
    if (maps.empty() || maps.size() > 4 ||
        std::any_of(maps.begin(), maps.end(), [](const auto& m) { return m.empty() || m.size() > 20; })) {
      return std::unexpected(mm_error("Type 1 MM design map has an invalid point count"));
    }
  }
  // 4. Weight vector.
  const auto weight_value = find_ps_key_value(text, "WeightVector");
  if (!weight_value) return Result{};
  {
    const auto inside = ps_array_inside(*weight_value);
    const auto weights = inside ? split_ps_array(*inside) : std::nullopt;
    if (!weights) return std::unexpected(mm_error("Type 1 MM weight vector is malformed"));
    for (const PsArrayElement& w : *weights) {
      const auto v = w.is_array ? std::nullopt : parse_ps_number(w.text);
      if (!v) return std::unexpected(mm_error("Type 1 MM weight vector is malformed"));
      mm.weight_vector.push_back(mm_fixed(*v, -0x7FFFFFFF));
    }
  }
  // 5. Lengths.
  const std::size_t masters = mm.design_positions.size();
  // The arrays have to agree with each other: one map per axis and one weight per master. With two
  // axes the font needs two maps, and the test that follows expects four masters with four
  // weights.
  if (masters > 16 || maps.size() != names.size() || mm.weight_vector.size() != masters) {
    return std::unexpected(mm_error("Type 1 MM dictionary array lengths disagree"));
  }
  // 6. A description whose master count is not 2^axes is dropped.
  if (masters != (std::size_t{1} << names.size())) return Result{};
  // 7. Axes.
  for (std::size_t i = 0; i < names.size(); ++i) {
    MmAxis axis;
    axis.name = std::move(names[i]);
    axis.map = std::move(maps[i]);
    // The range of an axis comes from the first and last points of its map, so [[200 0][900 1]]
    // gives 200 to 900.
    axis.minimum = axis.map.front().first;
    axis.maximum = axis.map.back().first;
    mm.axes.push_back(std::move(axis));
  }
  return Result(std::move(mm));
}

// Reads the clear text first, then the encrypted part. The clear text gives the names, the
// Multiple Master data and the encoding; the Private part gives the hint values, glyphs and
// subroutines. The first error ends the work.
FontResult<Type1Program> parse_type1_program(Bytes file) {
  const auto clear_bytes = ps_clear_text(file);
  if (!clear_bytes || clear_bytes->size() < 2 || (*clear_bytes)[0] != '%' || (*clear_bytes)[1] != '!') {
    return std::unexpected(FontError::invalid_truetype_font("missing Type 1 clear-text dictionary"));
  }
  const std::string_view clear = t1_text(*clear_bytes);
  Type1Program program;
  auto info = parse_type1_font_info(clear);
  if (!info) return std::unexpected(std::move(info.error()));
  program.info = std::move(*info);
  auto mm = parse_mm_description(clear);
  if (!mm) return std::unexpected(std::move(mm.error()));
  Type1Font& font = program.font;
  if (*mm) {
    // The weights are copied before the description is moved into its shared pointer on the next
    // line, which empties the source.
    font.weight_vector = (*mm)->weight_vector;
    font.mm = std::make_shared<const MmDescription>(std::move(**mm));
  }
  const auto priv = decrypt_eexec_segment(file);
  // The dictionary keys are read from a lossy text copy, while glyphs and subroutines below use
  // the raw bytes, because replacing invalid bytes would damage the binary data and its lengths.
  if (priv) font.private_dict = parse_t1_private(utf8_lossy(*priv));
  auto encoding = parse_t1_encoding(clear);
  if (!encoding) return std::unexpected(std::move(encoding.error()));
  font.encoding = std::move(*encoding);
  // A missing Private part is reported only after the encoding has been read, so a bad encoding is
  // the error returned when a font has both.
  if (!priv) return std::unexpected(FontError::invalid_truetype_font("Type 1 eexec private dictionary is missing"));
  auto glyphs = parse_t1_charstrings(*priv, font.private_dict.len_iv);
  if (!glyphs) return std::unexpected(std::move(glyphs.error()));
  font.glyphs = std::move(*glyphs);
  auto subrs = parse_t1_subrs(*priv, font.private_dict.len_iv);
  if (!subrs) return std::unexpected(std::move(subrs.error()));
  font.subrs = std::move(*subrs);
  font.font_info = to_ps_font_info(program.info);
  font.font_bbox = program.info.font_bbox;
  return program;
}

// Checks the dictionary and the size of the CID map, and returns the names, the character
// collection and the CID count. The map itself is only measured; its entries are not decoded here.
FontResult<CidType1Program> parse_cid_type1_program(Bytes file) {
  auto fail = [](const char* text) { return std::unexpected(FontError::invalid_truetype_font(text)); };
  Bytes text_bytes = file;
  if (!file.empty() && file[0] == 0x80) {
    const auto segment = pfb_text_segment(file);
    if (!segment) return fail("missing CID Type 1 dictionary");
    text_bytes = *segment;
  }
  const std::string_view text = t1_text(text_bytes);
  if (!text.starts_with("%!PS-Adobe-3.0 Resource-CIDFont")) return fail("CID Type 1 resource header is missing");
  if (!is_valid_utf8(text)) return fail("CID Type 1 dictionary is not UTF-8");
  const std::size_t start_data = text.find("StartData");
  if (start_data == std::string_view::npos) return fail("CID Type 1 StartData is missing");
  CidType1Program program;
  auto info = parse_type1_font_info(text);
  if (!info) return std::unexpected(std::move(info.error()));
  program.info = std::move(*info);
  const auto registry = ps_key_string(text, "Registry");
  if (!registry) return fail("CID Type 1 Registry is missing");
  const auto ordering = ps_key_string(text, "Ordering");
  if (!ordering) return fail("CID Type 1 Ordering is missing");
  program.cid.registry = *registry;
  program.cid.ordering = *ordering;
  program.cid.supplement = ps_key_i32(text, "Supplement").value_or(0);
  const auto cid_count = ps_key_i32(text, "CIDCount");
  if (!cid_count || *cid_count < 1 || *cid_count > 65535) return fail("CID Type 1 CIDCount is invalid");
  const auto fd_bytes = ps_key_i32(text, "FDBytes");
  // FDBytes may be 0, which leaves no font dictionary index in a map entry, but an entry must have
  // at least one offset byte.
  if (!fd_bytes || *fd_bytes < 0 || *fd_bytes > 4) return fail("CID Type 1 FDBytes is invalid");
  const auto gd_bytes = ps_key_i32(text, "GDBytes");
  if (!gd_bytes || *gd_bytes < 1 || *gd_bytes > 4) return fail("CID Type 1 GDBytes is invalid");
  program.cid.cid_count = static_cast<std::uint16_t>(*cid_count);
  // Nine letters of the keyword and one separator. The next test refuses a position beyond the
  // text or in the middle of a UTF-8 character.
  const std::size_t map_at = start_data + 10;
  if (map_at > text.size() || (map_at < text.size() && (static_cast<unsigned char>(text[map_at]) & 0xC0) == 0x80)) {
    return fail("CID Type 1 StartData offset is invalid");
  }
  std::size_t map_end = text.find('>', map_at);
  // Without a closing bracket, the rest of the text is counted.
  if (map_end == std::string_view::npos) map_end = text.size();
  std::uint64_t digits = 0;
  for (std::size_t i = map_at; i < map_end; ++i) {
    const char c = text[i];
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) ++digits;
  }
  // Two hex digits make a byte: 100 CIDs with FDBytes 1 and GDBytes 3 need 2 x 100 x 4 = 800
  // digits. The product is taken in 64 bits, as the largest one allowed is still far inside that
  // range.
  if (digits < 2 * std::uint64_t(*cid_count) * std::uint64_t(*fd_bytes + *gd_bytes)) {
    return fail("CID Type 1 CIDMap is truncated");
  }
  return program;
}

// Takes the hex strings inside the sfnts array and joins their bytes into one font file. Nothing
// is returned when the file is not Type 42, the array or a string is not closed, or no byte comes
// out.
std::optional<std::vector<std::uint8_t>> decode_type42_sfnts(Bytes file) {
  Bytes text_bytes = file;
  // A file without a usable PFB text segment is read as plain text from its first byte.
  if (const auto segment = pfb_text_segment(file)) text_bytes = *segment;
  const std::string_view text = t1_text(text_bytes);
  if (!text.starts_with("%!") || !is_valid_utf8(text)) return std::nullopt;
  const auto font_type = ps_key_i32(text, "FontType");
  if (!font_type || *font_type != 42) return std::nullopt;
  const auto value = find_ps_key_value_exact(text, "sfnts");
  if (!value) return std::nullopt;
  const std::size_t open = value->find('[');
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = value->find(']', open);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view inside = value->substr(open + 1, close - open - 1);
  std::vector<std::uint8_t> out;
  std::size_t p = 0;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  while ((p = inside.find('<', p)) != std::string_view::npos) {
    const std::size_t end = inside.find('>', p + 1);
    if (end == std::string_view::npos) return std::nullopt;
    int high = -1;
    for (std::size_t i = p + 1; i < end; ++i) {
      const int d = hex(inside[i]);
      // White space and other characters that are not hex digits are skipped, so a string may be
      // broken over lines, even between the two digits of a byte.
      if (d < 0) continue;
      if (high < 0) {
        high = d;
      } else {
        out.push_back(static_cast<std::uint8_t>(high << 4 | d));
        high = -1;
      }
    }
    // An odd last digit counts as if a 0 followed it, as PostScript defines: <ABC> gives AB and
    // C0. Each string starts with no pending digit, so a byte cannot span two strings.
    if (high >= 0) out.push_back(static_cast<std::uint8_t>(high << 4));
    p = end + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

FontResult<FaceTables> read_type1_face(Bytes file, float size) {
  auto program = parse_type1_program(file);
  if (!program) return std::unexpected(std::move(program.error()));
  // The glyph count has to be taken before the font is moved into the face below. The cast loses
  // nothing, since the parser stops at 65535 glyphs.
  FaceTables face = type1_family_face(file, size, program->info,
                                      static_cast<std::uint16_t>(program->font.glyphs.size()));
  face.format.kind = FontFormat::Kind::Type1;
  // For the PostScript formats this byte carries the fixed-pitch flag.
  face.format.byte = program->info.is_fixed_pitch ? 1 : 0;
  face.type1 = std::make_shared<const Type1Font>(std::move(program->font));
  return face;
}

FontResult<FaceTables> read_cid_type1_face(Bytes file, float size) {
  auto program = parse_cid_type1_program(file);
  if (!program) return std::unexpected(std::move(program.error()));
  // The CID count from the dictionary serves as the glyph count, as no glyph data has been read at
  // this point.
  FaceTables face = type1_family_face(file, size, program->info, program->cid.cid_count);
  face.format.kind = FontFormat::Kind::CidType1;
  face.format.byte = program->info.is_fixed_pitch ? 1 : 0;
  face.cid_type1 = std::make_shared<const CidType1Info>(std::move(program->cid));
  return face;
}

FontResult<FaceTables> read_type42_face(Bytes file, float size) {
  const auto text = ps_clear_text(file);
  if (!text || text->size() < 2 || (*text)[0] != '%' || (*text)[1] != '!') {
    return std::unexpected(FontError::invalid_truetype_font("missing Type 42 dictionary"));
  }
  // The PostScript dictionary has to be valid in its own right, even though the outlines come from
  // the embedded font.
  auto info = parse_type1_font_info(t1_text(*text));
  if (!info) return std::unexpected(std::move(info.error()));
  const auto sfnt = decode_type42_sfnts(file);
  if (!sfnt) return std::unexpected(FontError::invalid_truetype_font("missing Type 42 sfnts data"));
  // No TableBytes is passed, so the face keeps its own copies, and the decoded buffer may go away
  // when this function returns.
  auto face = assemble_sfnt_face(Bytes(*sfnt), 0, size, 0, std::nullopt, 0);
  if (!face) {
    // A broken embedded font is reported as a file format error, while other kinds of error are
    // passed on unchanged.
    if (face.error().kind() == FontErrorKind::InvalidTrueTypeFont) {
      return std::unexpected(FontError::invalid_file_format("invalid Type42 embedded sfnt"));
    }
    return std::unexpected(std::move(face.error()));
  }
  // Names, angle and pitch from the PostScript dictionary are set after assembly, so they replace
  // what the embedded font supplied for these fields.
  face->ps_font_info = to_ps_font_info(*info);
  face->italic = info->italic_angle != 0 ? 1 : 0;
  face->format.kind = FontFormat::Kind::Type42;
  face->format.byte = info->is_fixed_pitch ? 1 : 0;
  return std::move(*face);
}

}  // namespace mavrel::fontengine
