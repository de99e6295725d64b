#pragma once
// The face-level numbers and names of a face in design units (face_metrics),
// the display name of its file format, and format equality.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fontengine/font/face_tables.hpp"

namespace mavrel::fontengine {

// The face layer's name for the engine's face record.
using FaceCore = FaceTables;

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
