#pragma once
// Hinter states and glyph zones for the interpreter and driver tests, and a
// small assembler-free way of writing programs: byte lists with push helpers.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "font_files.hpp"
#include "fontengine/tt/hinter/driver.hpp"

namespace mavrel::fontengine::testing {

using Code = std::vector<std::uint8_t>;

// PUSHB of up to 8 bytes, or NPUSHB beyond.
inline Code pushb(std::initializer_list<int> values) {
  Code c;
  if (values.size() <= 8) {
    c.push_back(static_cast<std::uint8_t>(0xB0 + values.size() - 1));
  } else {
    c.push_back(0x40);
    c.push_back(static_cast<std::uint8_t>(values.size()));
  }
  for (int v : values) c.push_back(static_cast<std::uint8_t>(v));
  return c;
}

// PUSHW of up to 8 signed words.
inline Code pushw(std::initializer_list<int> values) {
  Code c{static_cast<std::uint8_t>(0xB8 + values.size() - 1)};
  for (int v : values) {
    c.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    c.push_back(static_cast<std::uint8_t>(v & 0xFF));
  }
  return c;
}

inline Code cat(std::initializer_list<Code> parts) {
  Code c;
  for (const Code& p : parts) c.insert(c.end(), p.begin(), p.end());
  return c;
}

inline HinterParams test_params() {
  HinterParams p;
  p.max_storage = 16;
  p.max_function_defs = 16;
  p.max_instruction_defs = 16;
  p.max_stack_elements = 64;
  p.num_glyphs = 100;
  p.max_twilight_points = 4;
  p.ppem = 12;
  p.point_size = 12 * 64;
  return p;
}

// An instance whose font program is `fpgm` (no control value program),
// with the backward-compatibility mode off unless a test turns it on.
inline HinterState instance(const Code& fpgm = {}, HinterParams p = test_params(),
                            std::vector<std::int32_t> cvt = {}) {
  auto s = create_hinter(cvt, fpgm, {}, p);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().display());
  if (!s) return HinterState{};
  s->compat = 0;
  return std::move(*s);
}

// A glyph zone of points (x, y) in 26.6, one contour over all of them, plus
// four phantom points at the origin.
inline GlyphZone zone_of(std::initializer_list<Vec2> pts) {
  GlyphZone z = new_zone(static_cast<std::uint16_t>(pts.size() + 4));
  std::size_t i = 0;
  for (const Vec2& p : pts) {
    z.cur_x[i] = z.org_x[i] = p.x;
    z.cur_y[i] = z.org_y[i] = p.y;
    z.orus_x[i] = p.x;
    z.orus_y[i] = p.y;
    ++i;
  }
  if (pts.size() > 0) {
    z.contour_ends = {static_cast<std::uint16_t>(pts.size() - 1)};
    z.n_contours = 1;
  }
  return z;
}

// Runs `code` as a glyph program of the state against `zone`.
inline FontResult<void> run_glyph_program(HinterState& s, const Code& code, GlyphZone& zone) {
  s.stack.clear();
  s.calls.clear();
  s.code[kRangeGlyph] = make_code(code);
  s.ip = 0;
  s.range = s.program_kind = kRangeGlyph;
  return execute_bytecode(s, zone);
}

inline FontResult<void> run_glyph_program(HinterState& s, const Code& code) {
  GlyphZone zone = zone_of({{0, 0}, {100, 0}});
  return run_glyph_program(s, code, zone);
}

inline std::string error_text(const FontResult<void>& r) { return r ? std::string("success") : r.error().display(); }

}  // namespace mavrel::fontengine::testing
