#pragma once
// The TrueType bytecode interpreter: the execution state of one hinter
// instance and the run of one program (the font program, the control value
// program or a glyph program) against it and a glyph zone.
//
// Limits of every run: 1,000,000 instructions, a budget of backward jumps,
// 10 call frames and the stack depth the font's maxp permits. An instruction
// whose work grows with a number of points counts once more for each point:
// SHZ and SHC the points they move, IUP the points of the glyph zone, and
// SHP, SHPIX, IP, ALIGNRP and FLIPPT their loop count. Faults of the
// font's programs are tolerated (read as zeros, skipped) unless the state is
// pedantic, where they are errors.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "fontengine/error.hpp"
#include "fontengine/tt/hinter/geometry.hpp"

namespace mavrel::fontengine {

// Code ranges: 0 the control value program, 1 the font program, 2 the glyph
// program. The program kind of a run uses the same numbering.
enum CodeRange : std::uint8_t {
  kRangeControlValue = 0,
  kRangeFont = 1,
  kRangeGlyph = 2,
};

struct DefinitionSlot {
  std::uint64_t start = 0;  // first byte after the FDEF or IDEF
  std::uint64_t end = 0;    // offset of the closing ENDF
  std::uint16_t number = 0;  // function number or opcode
  std::uint8_t range = 0;
  std::uint8_t state = 2;  // 2 empty, 1 defined
  bool operator==(const DefinitionSlot&) const = default;
};
using DefinitionTable = std::array<DefinitionSlot, 256>;

struct CallFrame {
  std::uint64_t return_offset = 0;
  std::uint64_t function = 0;
  std::int32_t count = 0;  // remaining repeats
  std::uint8_t range = 0;  // the range to return to
  bool operator==(const CallFrame&) const = default;
};

inline constexpr std::size_t kMaxCallFrames = 10;
inline constexpr std::uint64_t kMaxInstructions = 1'000'000;

// The execution state of one hinter instance. Program bytes and the two
// definition tables are shared between an instance and its copies (programs
// never change after they are set, and a table is copied before it is
// written while shared), so that a copy for each glyph costs little.
struct HinterState {
  std::array<std::shared_ptr<const std::vector<std::uint8_t>>, 3> code;
  std::uint64_t ip = 0;
  std::uint8_t range = 0;
  std::uint8_t program_kind = 0;

  std::vector<std::int32_t> stack;
  std::uint64_t max_stack = 0;  // the permitted depth
  std::vector<std::int32_t> storage;
  std::vector<std::int32_t> cvt;

  std::shared_ptr<DefinitionTable> functions;
  std::shared_ptr<DefinitionTable> instructions;
  std::uint64_t defined_functions = 0;
  std::uint64_t max_function_defs = 0;
  std::uint64_t defined_instructions = 0;
  std::uint64_t max_instruction_defs = 0;

  std::vector<CallFrame> calls;
  GlyphZone twilight;
  std::uint64_t glyph_count = 0;

  std::int32_t x_scale = 0x10000;
  std::int32_t y_scale = 0x10000;
  std::int32_t cvt_scale = 0x10000;
  std::int32_t ppem = 0;
  std::int32_t x_ratio = 0x10000;
  std::int32_t y_ratio = 0x10000;
  std::int32_t point_size = 0;
  std::int32_t interpreter_version = 40;
  std::uint8_t render_target = 0;  // 0 grey, 1 mono, 2 LCD, 3 vertical LCD

  std::uint8_t is_composite = 0;
  std::uint8_t pedantic = 0;
  // Bit 2 (4): backward compatibility on; bits 0 and 1: IUP in y and in x
  // ran while it was on.
  std::uint8_t compat = 0;

  GraphicsState gs;
};

// The program bytes of a code range (empty when unset).
std::shared_ptr<const std::vector<std::uint8_t>> make_code(std::vector<std::uint8_t> bytes);

// Runs the state's current code range from its instruction pointer against
// `glyph` (the glyph zone, empty for the font and control value programs)
// until the pointer leaves the range. The caller sets the range, the program
// kind and the pointer and empties the stack and the call stack.
FontResult<void> execute_bytecode(HinterState& state, GlyphZone& glyph);

}  // namespace mavrel::fontengine
