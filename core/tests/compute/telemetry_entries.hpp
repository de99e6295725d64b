/*
 * Flattens the telemetry record into plain values that tests can compare and print. take_entries
 * walks the record's operation list and reads the fields through str_field and int_field, while
 * cpu_entries builds an expected list to set against it. A missing or wrongly typed field becomes
 * a marker value, so it shows up as a mismatch in the comparison.
 */
#pragma once
// Reading the calling thread's finished telemetry entries in tests of the
// compute core.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "compute/telemetry.hpp"

namespace compute_test {

struct Entry {
  std::string operation;
  std::string path;
  std::uint64_t mode_conversions = 0;
  std::uint64_t handoffs = 0;
  friend bool operator==(const Entry&, const Entry&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << "{" << e.operation << ", " << e.path << ", conv " << e.mode_conversions << ", handoffs "
            << e.handoffs << "}";
}

// The value must hold a dictionary, as the result of as_dict is used directly.
inline std::uint64_t int_field(const mavrel::compute::TelemetryValue& dict, std::string_view key) {
  for (const auto& item : *dict.as_dict()) {
    if (item.key == key && item.value.as_int()) return *item.value.as_int();
  }
  // The largest 64-bit value stands for a missing field, since 0 would pass for a real count.
  return ~std::uint64_t{0};
}

inline std::string str_field(const mavrel::compute::TelemetryValue& dict, std::string_view key) {
  for (const auto& item : *dict.as_dict()) {
    if (item.key == key && item.value.as_str()) return *item.value.as_str();
  }
  return "<missing>";
}

// Takes the finished entries (and any pipeline record) off the thread.
inline std::vector<Entry> take_entries() {
  const mavrel::compute::TelemetryValue v = mavrel::compute::take_pipeline_telemetry();
  std::vector<Entry> out;
  if (v.is_none()) return out;
  for (const auto& item : *v.as_dict()) {
    if (item.key != "operation_telemetry") continue;
    for (const auto& e : *item.value.as_list()) {
      out.push_back({str_field(e, "operation"), str_field(e, "path"), int_field(e, "mode_conversion_count"),
                     int_field(e, "handoff_count")});
    }
  }
  return out;
}

// Entries {name, "cpu"} for each name.
inline std::vector<Entry> cpu_entries(std::initializer_list<const char*> names) {
  std::vector<Entry> out;
  // Both counts are zero, so an entry with a handoff has to be written out in full.
  for (const char* n : names) out.push_back({n, "cpu", 0, 0});
  return out;
}

}  // namespace compute_test
