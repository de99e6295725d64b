#pragma once
// The SFNT 'BDF ' property table of bitmap-only fonts.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fontengine/bytes.hpp"

namespace mavrel::fontengine {

struct BdfAtom {
  std::string text;
  bool operator==(const BdfAtom&) const = default;
};
struct BdfInteger {
  std::uint32_t value = 0;
  bool operator==(const BdfInteger&) const = default;
};
struct BdfCardinal {
  std::uint32_t value = 0;
  bool operator==(const BdfCardinal&) const = default;
};

struct BdfProperty {
  std::string name;
  std::variant<BdfAtom, BdfInteger, BdfCardinal> value;
  bool operator==(const BdfProperty&) const = default;
};

struct BdfStrike {
  std::uint16_t ppem = 0;
  std::vector<BdfProperty> properties;  // table order
};

struct BdfPropertyTable {
  std::vector<BdfStrike> strikes;  // table order
};

// Absent on any defect.
std::optional<BdfPropertyTable> parse_bdf_table(Bytes table);

}  // namespace mavrel::fontengine
