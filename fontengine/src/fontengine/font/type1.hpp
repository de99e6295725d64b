#pragma once
// The Type 1 family: Type 1 font programs (plain or in PFB segments), CID-keyed
// Type 1 fonts and Type 42 fonts. The reader runs no PostScript: it finds keys
// by searching the text and reads the token after each key. The units per EM
// of a Type 1 face are always 1000.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fontengine/bytes.hpp"
#include "fontengine/error.hpp"
#include "fontengine/font/face_tables.hpp"
#include "fontengine/tt/cff.hpp"

namespace mavrel::fontengine {

// The description the scalable face builder reads, filled from a Type 1
// font's clear text and by the PFR reader.
struct Type1FontInfo {
  std::optional<std::string> version, notice, full_name;
  std::string family_name;
  std::string weight;
  std::string font_name;
  std::array<std::int32_t, 4> font_bbox{};  // x_min, y_min, x_max, y_max
  std::int16_t italic_angle = 0;            // whole degrees
  std::int16_t underline_position = 0;
  std::int16_t underline_thickness = 0;
  bool is_fixed_pitch = false;
  bool operator==(const Type1FontInfo&) const = default;
};

// A Private-dictionary array of up to N values.
template <std::size_t N>
struct PsValueArray {
  std::array<std::int16_t, N> values{};
  std::uint8_t count = 0;
  bool operator==(const PsValueArray&) const = default;
};

// The Private dictionary values kept, with their defaults.
struct PsPrivate {
  std::int32_t len_iv = 4;
  std::int32_t blue_scale = 0x27A000;  // value x 1000 x 65536
  std::int32_t blue_shift = 7;
  std::int32_t blue_fuzz = 1;
  bool force_bold = false;
  std::int32_t expansion_factor = 0xF5C;  // 16.16
  std::int32_t language_group = 0;
  std::int32_t password = 5839;
  std::int32_t unique_id = 0;
  PsValueArray<14> blue_values;
  PsValueArray<10> other_blues;
  PsValueArray<14> family_blues;
  PsValueArray<10> family_other_blues;
  std::uint16_t standard_width = 0;   // StdHW
  std::uint16_t standard_height = 0;  // StdVW
  PsValueArray<13> snap_widths;       // StemSnapH
  PsValueArray<13> snap_heights;      // StemSnapV
  bool operator==(const PsPrivate&) const = default;
};

// 0 none, 1 custom, 2 StandardEncoding, 3 ISOLatin1Encoding, 4 ExpertEncoding.
struct Type1Encoding {
  std::uint8_t kind = 0;
  std::vector<std::string> names;  // custom kind: 256 names by character code
  bool operator==(const Type1Encoding&) const = default;
};

struct Type1Glyph {
  std::string name;
  std::vector<std::uint8_t> charstring;  // decrypted, lenIV bytes removed
  bool operator==(const Type1Glyph&) const = default;
};

struct MmAxis {
  std::string name;
  std::vector<std::pair<std::int32_t, std::int32_t>> map;  // (design, normalized 16.16)
  std::int32_t minimum = 0;
  std::int32_t maximum = 0;
  bool operator==(const MmAxis&) const = default;
};

struct MmDescription {
  std::vector<MmAxis> axes;
  std::vector<std::vector<double>> design_positions;  // one list per master
  std::vector<std::int32_t> weight_vector;            // 16.16, one per master
  bool operator==(const MmDescription&) const = default;
};

// The format-specific record of a Type 1 face.
struct Type1Font {
  std::vector<Type1Glyph> glyphs;  // CharStrings entries in file order
  Type1Encoding encoding;
  PsPrivate private_dict;
  PsFontInfo font_info;
  std::array<std::int32_t, 4> font_bbox{};
  std::shared_ptr<const MmDescription> mm;
  std::vector<std::int32_t> weight_vector;  // the face's current blend weights
  // The Private dictionary's Subrs, decrypted like the charstrings; an entry
  // the font does not define is absent.
  std::vector<std::optional<std::vector<std::uint8_t>>> subrs;
};

// The format-specific record of a CID-keyed Type 1 face (no glyph programs).
struct CidType1Info {
  std::string registry;
  std::string ordering;
  std::int32_t supplement = 0;
  std::uint16_t cid_count = 0;
  bool operator==(const CidType1Info&) const = default;
};

// A Type 1 font program as read from its file, before the face is built.
struct Type1Program {
  Type1FontInfo info;
  Type1Font font;
};

// The clear text of a font file: the first PFB segment's bytes when the file
// begins with a valid PFB header of type 1, else the whole file. Nothing when
// a header is there but does not fit.
std::optional<Bytes> ps_clear_text(Bytes file);

FontResult<Type1FontInfo> parse_type1_font_info(std::string_view clear_text);
PsFontInfo to_ps_font_info(const Type1FontInfo& info);
// The eexec-decrypted private part (the 4 leading bytes dropped), or nothing.
std::optional<std::vector<std::uint8_t>> decrypt_eexec_segment(Bytes file);
FontResult<std::optional<MmDescription>> parse_mm_description(std::string_view clear_text);
// Charstring decryption (key 4330) with `len_iv` leading bytes dropped; a
// negative len_iv keeps the bytes as they are.
std::vector<std::uint8_t> decrypt_charstring(Bytes bytes, std::int32_t len_iv);

// Reads a Type 1 font program (everything but building the face).
FontResult<Type1Program> parse_type1_program(Bytes file);

// The embedded SFNT of a Type 42 font, or nothing.
std::optional<std::vector<std::uint8_t>> decode_type42_sfnts(Bytes file);

// The CID dictionary of a CID-keyed Type 1 font, checked, with its font
// information.
struct CidType1Program {
  Type1FontInfo info;
  CidType1Info cid;
};
FontResult<CidType1Program> parse_cid_type1_program(Bytes file);

// The faces (after format detection has checked the face index): a Type 1
// font program (format Type1), a CID-keyed Type 1 font (CidType1, without
// glyph programs) and a Type 42 font (Type42, its embedded SFNT assembled).
FontResult<FaceTables> read_type1_face(Bytes file, float size);
FontResult<FaceTables> read_cid_type1_face(Bytes file, float size);
FontResult<FaceTables> read_type42_face(Bytes file, float size);

}  // namespace mavrel::fontengine
