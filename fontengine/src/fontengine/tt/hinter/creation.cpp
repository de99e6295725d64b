// TrueType hinter instances: the initial state, creation (font program and
// control value program) and copies.
#include <new>

#include "fontengine/tt/hinter/driver.hpp"

namespace mavrel::fontengine {

// Builds a state without running any bytecode; create_hinter does that next. The cvt values are
// stored unscaled, since run_control_value_program scales them in place.
FontResult<HinterState> init_hinter_state(std::span<const std::int32_t> cvt, std::span<const std::uint8_t> font_program,
                                          const HinterParams& p) {
  // maxp's counts are 16-bit fields: anything larger is refused before a
  // single allocation is sized by it.
  if (p.max_storage > 0xFFFF || p.max_twilight_points > 0xFFFF || p.max_function_defs > 0xFFFF ||
      p.max_instruction_defs > 0xFFFF || p.max_stack_elements > 0xFFFF) {
    return font_error(FontErrorKind::ExecutionContextAlloc);
  }
  HinterState s;
  try {
    s.calls.reserve(kMaxCallFrames);
  } catch (const std::bad_alloc&) {
    return font_error(FontErrorKind::ExecutionContextAlloc);
  }
  s.code[kRangeFont] = make_code(std::vector<std::uint8_t>(font_program.begin(), font_program.end()));
  s.stack.reserve(512);
  // The stack limit allows half as much again as declared, and at least 128 extra: 100 becomes
  // 228, 1000 becomes 1500.
  s.max_stack = p.max_stack_elements + std::max<std::uint64_t>(p.max_stack_elements / 2, 128);
  s.storage.assign(std::max<std::uint64_t>(p.max_storage, 1), 0);
  s.cvt.assign(cvt.begin(), cvt.end());
  s.functions = std::make_shared<DefinitionTable>();
  s.instructions = std::make_shared<DefinitionTable>();
  s.max_function_defs = p.max_function_defs;
  s.max_instruction_defs = p.max_instruction_defs;
  // The check at the top keeps this count within 16 bits, so the cast loses nothing.
  s.twilight = new_zone(static_cast<std::uint16_t>(p.max_twilight_points));
  s.gs = GraphicsState{};
  s.glyph_count = p.num_glyphs;
  s.x_scale = p.x_scale;
  s.y_scale = p.y_scale;
  s.cvt_scale = p.cvt_scale;
  s.ppem = p.ppem;
  s.x_ratio = p.x_ratio;
  s.y_ratio = p.y_ratio;
  s.point_size = p.point_size;
  s.interpreter_version = p.interpreter_version;
  s.render_target = p.render_target;
  s.pedantic = p.pedantic;
  return s;
}

FontResult<HinterState> create_hinter(std::span<const std::int32_t> cvt, std::span<const std::uint8_t> font_program,
                                      std::span<const std::uint8_t> control_value_program, const HinterParams& p) {
  auto made = init_hinter_state(cvt, font_program, p);
  if (!made) return std::unexpected(std::move(made.error()));
  HinterState& s = *made;
  if (!font_program.empty()) {
    s.stack.clear();
    s.calls.clear();
    s.ip = 0;
    s.range = s.program_kind = kRangeFont;
    // Graphics state changes made by the font program are dropped; its definitions and storage
    // carry over to the control value program.
    const GraphicsState saved = s.gs;
    GlyphZone empty;
    auto run = execute_bytecode(s, empty);
    s.gs = saved;
    if (!run) return std::unexpected(std::move(run.error()));
  }
  // This snapshot is as long as s.storage, so the reset inside the run writes back what the font
  // program stored instead of zeros.
  const std::vector<std::int32_t> storage = s.storage;
  if (auto run = run_control_value_program(s, control_value_program, storage); !run) {
    return std::unexpected(std::move(run.error()));
  }
  // Decided only now because the control value program may set bit 2 of instruct_control. With
  // render target 0 the result is 4 if that bit is clear and 0 if it is set; target 1 gives 0
  // either way.
  s.compat = (p.render_target == 1 || (s.gs.instruct_control & 4) != 0) ? 0 : 4;
  return std::move(*made);
}

HinterState clone_hinter_state(const HinterState& state) { return state; }

}  // namespace mavrel::fontengine
