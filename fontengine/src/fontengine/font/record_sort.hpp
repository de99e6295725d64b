#pragma once
// Sorting of 8-byte records keyed by the u32 in their first four bytes.
#include <cstdint>
#include <span>
#include <utility>

namespace mavrel::fontengine {

// A record of a 32-bit key and a 32-bit value.
struct KeyedRecord {
  std::uint32_t key = 0;
  std::uint32_t value = 0;
  bool operator==(const KeyedRecord&) const = default;
};

// Sorts ascending by key; records with equal keys keep their order.
inline void insertion_sort_u32_key(std::span<KeyedRecord> records) {
  for (std::size_t i = 1; i < records.size(); ++i) {
    for (std::size_t j = i; j > 0 && records[j].key < records[j - 1].key; --j) std::swap(records[j], records[j - 1]);
  }
}

}  // namespace mavrel::fontengine
