#pragma once
// The kerning table 'kern' (format 0 horizontal pairs).
#include <cstdint>
#include <optional>
#include <vector>

#include "fontengine/bytes.hpp"

namespace mavrel::fontengine {

struct KernPair {
  std::uint16_t left = 0;
  std::uint16_t right = 0;
  std::int16_t value = 0;  // font units
  bool operator==(const KernPair&) const = default;
};

// Sorted ascending by (left, right), each key at most once.
struct KernTable {
  std::vector<KernPair> pairs;
};

// Absent for fewer than 4 bytes.
std::optional<KernTable> parse_kern(Bytes table);

// Stable sort by (left, right): insertion sort up to 20 pairs.
void sort_kern_pairs(std::vector<KernPair>& pairs);

// The value of pair (left, right), 0 when the table has none.
std::int16_t kern_pair_value(const KernTable& kern, std::uint16_t left, std::uint16_t right);

}  // namespace mavrel::fontengine
