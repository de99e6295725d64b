#pragma once
// The horizontal header 'hhea' and the horizontal metrics 'hmtx'.
#include <cstdint>
#include <vector>

#include "fontengine/bytes.hpp"
#include "fontengine/error.hpp"
#include "fontengine/tt/metrics_header.hpp"

namespace mavrel::fontengine {

// What a face keeps of its horizontal header (the whole header is
// `MetricsHeader`).
struct HheaMetrics {
  std::int16_t ascender = 0;
  std::int16_t descender = 0;
  std::int16_t line_gap = 0;
  std::uint16_t advance_width_max = 0;
  std::uint16_t number_of_hmetrics = 0;
};

struct LongHorMetric {
  std::uint16_t advance = 0;
  std::int16_t lsb = 0;
  bool operator==(const LongHorMetric&) const = default;
};

// number_of_hmetrics long metrics, then one lsb per remaining glyph.
// Empty (every advance and lsb 0) when the table was unusable.
struct HmtxMetrics {
  std::vector<LongHorMetric> metrics;
  std::vector<std::int16_t> extra_lsbs;
};

// Fails with "hhea table too short (need 36 bytes)".
FontResult<HheaMetrics> parse_hhea(Bytes table);

// Fails with "hmtx: num_hmetrics out of range" or "hmtx table too short: ...".
FontResult<HmtxMetrics> parse_hmtx(Bytes table, std::uint16_t number_of_hmetrics, std::uint16_t num_glyphs);

// Pair g's advance, else the last pair's (0 when there is none).
std::uint16_t glyph_advance(const HmtxMetrics& hmtx, std::uint32_t glyph);
// Pair g's lsb, else the extra lsb list's entry g - number_of_hmetrics, else 0.
std::int16_t glyph_lsb(const HmtxMetrics& hmtx, std::uint32_t glyph);

}  // namespace mavrel::fontengine
