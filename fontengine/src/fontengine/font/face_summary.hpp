#pragma once
// The face-level numbers and names of a face in design units (face_metrics),
// its face flag word, the display name of its file format, and format
// equality.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fontengine/font/face_tables.hpp"

namespace mavrel::fontengine {

// The face layer's name for the engine's face record.
using FaceCore = FaceTables;

// The public face flag word.
using FaceFlags = std::uint32_t;
namespace face_flag {
inline constexpr FaceFlags Scalable = 0x1;
inline constexpr FaceFlags FixedSizes = 0x2;
inline constexpr FaceFlags FixedWidth = 0x4;
inline constexpr FaceFlags Sfnt = 0x8;
inline constexpr FaceFlags Horizontal = 0x10;
inline constexpr FaceFlags Vertical = 0x20;
inline constexpr FaceFlags Kerning = 0x40;
inline constexpr FaceFlags MultipleMasters = 0x100;
inline constexpr FaceFlags GlyphNames = 0x200;
inline constexpr FaceFlags Hinter = 0x800;
inline constexpr FaceFlags CidKeyed = 0x1000;
inline constexpr FaceFlags Color = 0x4000;
inline constexpr FaceFlags Variation = 0x8000;
inline constexpr FaceFlags Svg = 0x10000;
inline constexpr FaceFlags Sbix = 0x20000;
inline constexpr FaceFlags SbixOverlay = 0x40000;
}  // namespace face_flag

// The face flag word of a face, from its format and tables.
FaceFlags face_flags(const FaceTables& face);

struct FaceSummary {
  std::string family_name;
  std::string style_name;
  std::optional<std::string> postscript_name;
  std::string_view format_name;
  std::uint64_t num_faces = 0;
  std::uint64_t face_index = 0;
  std::array<std::int32_t, 4> bbox{};  // head x_min, y_min, x_max, y_max
  std::uint32_t max_advance_width = 0;
  std::int32_t max_advance_height = 0;
  std::uint32_t face_flags = 0;
  std::uint32_t style_flags = 0;  // named-instance count << 16 | 1 italic | 2 bold
  std::uint16_t units_per_em = 0;
  std::uint16_t num_glyphs = 0;
  std::int16_t ascender = 0;
  std::int16_t descender = 0;
  std::int16_t height = 0;
  std::int16_t underline_position = 0;
  std::int16_t underline_thickness = 0;
  std::uint16_t fs_type = 0;
};

FaceSummary face_metrics(const FaceCore& core);

// "TrueType" (or "CFF" for an SFNT face whose offset table starts "OTTO"),
// "BDF", "PCF", "PFR", "CID Type 1", "Type 1", "Type 42", "Windows FNT".
std::string_view font_format_name(const FaceCore& core);

// The named-instance count of style_flags: the fvar instances, plus one when
// none sits at the default of every axis, capped at 65535; 0 without fvar.
std::uint32_t named_instance_count(const ParsedTables& tables);

}  // namespace mavrel::fontengine
