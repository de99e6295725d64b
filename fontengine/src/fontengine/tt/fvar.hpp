/*
 * Holds the decoded axes and instances as plain values that own their data, filled by parse_fvar
 * from the raw table bytes.
 */
#pragma once
// The font variations table 'fvar': axes and named instances.
#include <cstdint>
#include <vector>

#include "fontengine/bytes.hpp"
#include "fontengine/error.hpp"

namespace mavrel::fontengine {

struct FvarAxis {
  std::uint32_t tag = 0;
  std::int32_t min = 0;  // 16.16
  std::int32_t default_value = 0;
  std::int32_t max = 0;
  std::uint16_t flags = 0;
  std::uint16_t name_id = 0;
  bool operator==(const FvarAxis&) const = default;
};

struct FvarInstance {
  // Entry k belongs to axes[k] of the same FvarTable.
  std::vector<std::int32_t> coordinates;  // 16.16, one per axis
  bool has_postscript_name = false;
  std::uint16_t postscript_name_id = 0;   // meaningful with has_postscript_name
  std::uint16_t subfamily_name_id = 0;
  bool operator==(const FvarInstance&) const = default;
};

struct FvarTable {
  std::vector<FvarAxis> axes;
  std::vector<FvarInstance> instances;
  // Equal to axes.size() after parse_fvar, and at least 1, since a table without axes is refused.
  std::uint16_t axis_count = 0;
  std::uint16_t instance_count = 0;
};

FontResult<FvarTable> parse_fvar(Bytes table);

}  // namespace mavrel::fontengine
