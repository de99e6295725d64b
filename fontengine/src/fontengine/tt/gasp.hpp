#pragma once
// The grid-fitting and scan-conversion procedure table 'gasp'.
#include <cstdint>
#include <vector>

#include "fontengine/bytes.hpp"
#include "fontengine/error.hpp"

namespace mavrel::fontengine {

struct GaspRange {
  std::uint16_t max_ppem = 0;
  std::uint16_t behavior = 0;
  bool operator==(const GaspRange&) const = default;
};

struct GaspTable {
  std::vector<GaspRange> ranges;  // table order
  std::uint16_t version = 0;
};

// `data` runs from the table's offset to the end of the file.
FontResult<GaspTable> parse_gasp(Bytes data);

}  // namespace mavrel::fontengine
