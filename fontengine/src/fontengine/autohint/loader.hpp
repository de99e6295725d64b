#pragma once
// The auto-hinter's per-glyph pipeline (autohint_glyph) and what outline
// scaling asks of it beside: the hint switches of a render target and the
// vertical metrics of an auto-hinted glyph.
#include <cstdint>
#include <span>

#include "fontengine/autohint/hints.hpp"
#include "fontengine/autohint/metrics.hpp"
#include "fontengine/font/face_tables.hpp"
#include "fontengine/outline/outline.hpp"

namespace mavrel::fontengine {

// The hint switches of a render target code (0 normal, 1 mono, 2 light,
// 3 vertical LCD).
struct HintSwitches {
  std::uint32_t flags = 0;  // hint_switch bits
  bool light = false;
};
HintSwitches hint_switches_for_target(std::uint8_t target);

struct AutohintRequest {
  std::span<OutlinePoint> points;  // scaled (26.6); replaced by the hinted positions
  std::span<const std::uint8_t> tags;
  HintSource outline;              // the same glyph in font units
  std::int32_t x_scale = 0;
  std::int32_t y_scale = 0;
  std::uint16_t glyph = 0;
  const StyleMetrics* metrics = nullptr;
  HintSwitches switches;
  bool face_option = false;              // no horizontal hinting for every style
  const ParsedTables* tables = nullptr;  // for the character corrections and the advance
  std::int32_t shift = 0;                // font units, subtracted from every x
  bool advance_supplied = false;
  std::int32_t advance = 0;              // font units, when supplied
};

struct AutohintResult {
  bool advance_hinted = false;
  std::int32_t advance = 0;  // 26.6
};

AutohintResult autohint_glyph(const AutohintRequest& request);

// The vertical metrics of an auto-hinted glyph: bearing x and bearing y
// (rounded down to whole pixels) and the advance (rounded), from vmtx when
// present, else from the ascender and descender.
std::array<std::int32_t, 3> autohint_vertical_metrics(const ParsedTables& tables, std::uint16_t glyph,
                                                      std::span<const OutlinePoint> points, std::int32_t advance,
                                                      std::int32_t x_scale, std::int32_t y_scale);

}  // namespace mavrel::fontengine
