#pragma once
// The vertical header 'vhea' and the vertical metrics 'vmtx'.
#include <cstdint>
#include <optional>
#include <vector>

#include "fontengine/bytes.hpp"
#include "fontengine/error.hpp"
#include "fontengine/tt/metrics_header.hpp"
#include "fontengine/tt/sfnt.hpp"

namespace mavrel::fontengine {

// What a face keeps of its vertical header (the whole header is
// `MetricsHeader`).
struct VerticalHeader {
  std::uint16_t advance_height_max = 0;
  std::uint16_t num_long_ver_metrics = 0;
};

struct LongVerMetric {
  std::uint16_t advance_height = 0;
  std::int16_t top_side_bearing = 0;
  bool operator==(const LongVerMetric&) const = default;
};

struct VerticalMetrics {
  std::vector<LongVerMetric> long_metrics;
  std::vector<std::int16_t> top_side_bearings;  // glyphs beyond the long metrics
};

// Fails with "vhea table too short (need 36 bytes)" (which fails the face).
FontResult<VerticalHeader> parse_vhea(Bytes table);

// Looks 'vmtx' up itself; absent only when the table is absent, present with
// empty lists when it is unusable.
std::optional<VerticalMetrics> parse_vmtx(const TableDirectory& dir, Bytes file, std::uint16_t num_glyphs,
                                          std::uint16_t num_long_ver_metrics);

}  // namespace mavrel::fontengine
