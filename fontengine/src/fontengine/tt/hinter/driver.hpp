#pragma once
// The TrueType hinter driver: hinter instances for one font at one size and
// render target (the font program and the control value program run once
// per instance), and the hinting of one glyph outline by its own program on
// a copy of an instance.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "fontengine/error.hpp"
#include "fontengine/tt/hinter/geometry.hpp"
#include "fontengine/tt/hinter/interpreter.hpp"

namespace mavrel::fontengine {

// The one parameter record of instance creation and glyph runs.
struct HinterParams {
  // maxp's limits, widened.
  std::uint64_t max_storage = 0;
  std::uint64_t max_function_defs = 0;
  std::uint64_t max_instruction_defs = 0;
  std::uint64_t max_stack_elements = 0;
  std::uint64_t num_glyphs = 0;
  std::uint64_t max_twilight_points = 0;
  std::int32_t x_scale = 0x10000;  // 16.16, font units to 26.6
  std::int32_t y_scale = 0x10000;
  std::int32_t cvt_scale = 0x10000;
  std::int32_t ppem = 0;
  std::int32_t x_ratio = 0x10000;
  std::int32_t y_ratio = 0x10000;
  std::int32_t point_size = 0;
  std::int32_t interpreter_version = 40;
  // Glyph runs: bit 0 set overrides the scaled x of the first two phantom
  // points of a composite with the two values below (26.6).
  std::uint32_t phantom_override = 0;
  std::int32_t override_pp1_x = 0;
  std::int32_t override_pp2_x = 0;
  std::uint8_t render_target = 0;  // 0 grey, 1 mono, 2 LCD, 3 vertical LCD
  std::uint8_t composite = 0;
  std::uint8_t reset_vectors = 0;
  std::uint8_t origin_mode = 0;  // the first phantom point at the origin
  std::uint8_t pedantic = 0;
};

// The phantom inputs of a glyph run.
struct PhantomInputs {
  std::int32_t advance = 0;        // font units
  std::int32_t pp1_x = 0;          // font units
  std::int32_t pp1_x_scaled = 0;   // 26.6
  std::int32_t top = 0;            // font units
  std::int32_t bottom = 0;         // font units
};

// The result of a glyph run (the points are hinted in place).
struct HintedOutline {
  std::vector<std::uint8_t> tags;      // bit 3 touched in x, bit 4 in y
  std::vector<std::uint8_t> dropouts;  // one per contour
  std::uint8_t outline_flags = 0x08;
  std::int32_t pp1_x = 0, pp2_x = 0, advance = 0, pp3_y = 0, pp4_y = 0;
  HinterState state;  // as the glyph program left it
};

// A new state for the font's cvt values (font units × 64) and font program;
// fails with "Could not allocate TrueType execution context" when a maxp
// count does not fit its 16-bit field (nothing is allocated then).
FontResult<HinterState> init_hinter_state(std::span<const std::int32_t> cvt, std::span<const std::uint8_t> font_program,
                                          const HinterParams& params);
// A ready instance: the font program (graphics state restored after it) and
// the control value program have run; the first error of either is returned.
FontResult<HinterState> create_hinter(std::span<const std::int32_t> cvt, std::span<const std::uint8_t> font_program,
                                      std::span<const std::uint8_t> control_value_program, const HinterParams& params);
// An independent copy (programs and definition tables are shared until one
// side writes them).
HinterState clone_hinter_state(const HinterState& state);

// Scales the control value table, resets storage and twilight zone and runs
// the control value program.
FontResult<void> run_control_value_program(HinterState& state, std::span<const std::uint8_t> program,
                                           std::span<const std::int32_t> initial_storage);

// Hints one glyph: `points` (26.6) in place, `unscaled` in font units, one
// tag per point, the contour ends, the phantom inputs, the params, the
// glyph's instructions and the instance (left unchanged).
FontResult<HintedOutline> hint_glyph_outline(std::span<Vec2> points, std::span<const Vec2> unscaled,
                                             std::span<const std::uint8_t> tags,
                                             std::span<const std::uint16_t> contour_ends,
                                             const PhantomInputs& phantoms, const HinterParams& params,
                                             std::span<const std::uint8_t> instructions, const HinterState& instance);

}  // namespace mavrel::fontengine
