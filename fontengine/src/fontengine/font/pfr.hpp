#pragma once
// Portable Font Resource (PFR) files: the header, the logical font directory
// and one physical font's metrics, character codes and kerning pairs. No
// glyph programs are kept: a PFR face provides its character set, advances,
// bounding box and kerning.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "fontengine/bytes.hpp"
#include "fontengine/error.hpp"
#include "fontengine/font/face_tables.hpp"

namespace mavrel::fontengine {

struct PfrKerningPair {
  std::int32_t adjustment = 0;
  std::uint16_t first = 0;
  std::uint16_t second = 0;
  bool operator==(const PfrKerningPair&) const = default;
};

// Glyph index i + 1 of the face is character i; glyph 0 has no character.
struct PfrPhysicalFont {
  std::vector<std::int32_t> advances;
  std::vector<std::uint16_t> char_codes;
  std::vector<PfrKerningPair> kerning_pairs;
  std::array<std::int32_t, 4> bbox{};  // x_min, y_min, x_max, y_max
  std::uint16_t outline_resolution = 0;
  std::uint16_t metrics_resolution = 0;
  bool proportional = false;
  bool vertical = false;
  bool operator==(const PfrPhysicalFont&) const = default;
};

FontResult<FaceTables> open_pfr_face(Bytes file, std::uint64_t face_index, float size);

// The physical font record's bytes to its contents, or the message of the
// first fault (the caller turns it into an error).
std::expected<PfrPhysicalFont, std::string> load_pfr(Bytes record);

}  // namespace mavrel::fontengine
