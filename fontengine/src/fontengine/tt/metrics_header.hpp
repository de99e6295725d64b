#pragma once
// The layout that the horizontal header 'hhea' and the vertical header
// 'vhea' share: 36 bytes, each field with its horizontal or vertical meaning.
#include <array>
#include <cstdint>

#include "fontengine/bytes.hpp"
#include "fontengine/error.hpp"

namespace mavrel::fontengine {

// Every field of the header, in table order.
struct MetricsHeader {
  std::uint32_t version = 0;
  std::int16_t ascender = 0;
  std::int16_t descender = 0;
  std::int16_t line_gap = 0;
  std::uint16_t advance_max = 0;
  std::int16_t min_side_bearing_1 = 0;  // left (hhea) / top (vhea)
  std::int16_t min_side_bearing_2 = 0;  // right / bottom
  std::int16_t max_extent = 0;
  std::int16_t caret_slope_rise = 0;
  std::int16_t caret_slope_run = 0;
  std::int16_t caret_offset = 0;
  std::array<std::int16_t, 4> reserved{};
  std::int16_t metric_data_format = 0;
  std::uint16_t number_of_long_metrics = 0;
  bool operator==(const MetricsHeader&) const = default;
};

// `tag` names the table in the error: "<tag> table too short (need 36
// bytes)".
FontResult<MetricsHeader> parse_metrics_header(Bytes table, const char (&tag)[5]);

}  // namespace mavrel::fontengine
