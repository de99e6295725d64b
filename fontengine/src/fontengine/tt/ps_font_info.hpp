#pragma once
// The PostScript font information of a face: what the 'CFF ' Top DICT or a
// Type 1 font's clear text names.
#include <cstdint>
#include <optional>
#include <string>

namespace mavrel::fontengine {

struct PsFontInfo {
  std::optional<std::string> version, notice, full_name, family_name, weight;
  std::int32_t italic_angle = 0;  // 16.16
  std::int16_t underline_position = 0;
  std::uint16_t underline_thickness = 0;
  bool is_fixed_pitch = false;
  bool operator==(const PsFontInfo&) const = default;
};

}  // namespace mavrel::fontengine
