// The TrueType bytecode interpreter: one run of a program against a hinter
// state and a glyph zone, each instruction run by the member of its group
// (graphics state, stack, storage and CVT, flow, arithmetic, points, moves,
// deltas).
#include "fontengine/tt/hinter/interpreter.hpp"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <optional>

#include "fontengine/fixed/fixed_trig.hpp"
#include "fontengine/tt/hinter/opcodes.hpp"

namespace mavrel::fontengine {

namespace {

// How many values each opcode takes from the stack before it runs (the push
// instructions and the undefined opcodes take none; the looping
// instructions take their points as they go).
constexpr std::array<std::uint8_t, 256> make_pop_counts() {
  std::array<std::uint8_t, 256> n{};
  // Both ends of the range are included and a later call overwrites an earlier one. The table
  // therefore depends on the numeric order of the opcodes: DELTAP1, for example, gets its count of
  // 1 from the NOT to SDS range.
  auto set = [&](int first, int last, std::uint8_t v) {
    for (int i = first; i <= last; ++i) n[static_cast<std::size_t>(i)] = v;
  };
  set(tt_op::SPVTL_PARALLEL, tt_op::SFVFS, 2);
  set(tt_op::ISECT, tt_op::ISECT, 5);
  set(tt_op::SRP0, tt_op::SLOOP, 1);
  set(tt_op::SMD, tt_op::SMD, 1);
  set(tt_op::JMPR, tt_op::POP, 1);
  set(tt_op::SWAP, tt_op::SWAP, 2);
  set(tt_op::CINDEX, tt_op::MINDEX, 1);
  set(tt_op::ALIGNPTS, tt_op::ALIGNPTS, 2);
  set(tt_op::UTP, tt_op::UTP, 1);
  set(tt_op::LOOPCALL, tt_op::LOOPCALL, 2);
  set(tt_op::CALL, tt_op::FDEF, 1);
  set(tt_op::MDAP_NO_ROUND, tt_op::MDAP_ROUND, 1);
  set(tt_op::SHC_RP2, tt_op::SHPIX, 1);
  set(tt_op::MSIRP_KEEP_RP0, tt_op::MSIRP_SET_RP0, 2);
  set(tt_op::MIAP_NO_ROUND, tt_op::MIAP_ROUND, 2);
  set(tt_op::WS, tt_op::WS, 2);
  set(tt_op::RS, tt_op::RS, 1);
  set(tt_op::WCVTP, tt_op::WCVTP, 2);
  set(tt_op::RCVT, tt_op::GC_ORIGINAL, 1);
  set(tt_op::SCFS, tt_op::MD_ORIGINAL, 2);
  set(tt_op::DEBUG_OPCODE, tt_op::DEBUG_OPCODE, 1);
  set(tt_op::LT, tt_op::NEQ, 2);
  set(tt_op::ODD, tt_op::IF, 1);
  set(tt_op::AND, tt_op::OR, 2);
  set(tt_op::NOT, tt_op::SDS, 1);
  set(tt_op::ADD, tt_op::MUL, 2);
  set(tt_op::ABS, tt_op::NROUND_3, 1);
  set(tt_op::WCVTF, tt_op::WCVTF, 2);
  set(tt_op::DELTAP2, tt_op::S45ROUND, 1);
  set(tt_op::JROT, tt_op::JROF, 2);
  set(tt_op::SANGW, tt_op::AA, 1);
  set(tt_op::FLIPRGON, tt_op::FLIPRGOFF, 2);
  set(tt_op::SCANCTRL, tt_op::SCANCTRL, 1);
  set(tt_op::SDPVTL_PARALLEL, tt_op::SDPVTL_PERPENDICULAR, 2);
  set(tt_op::GETINFO, tt_op::IDEF, 1);
  set(tt_op::ROLL, tt_op::ROLL, 3);
  set(tt_op::MAX, tt_op::MIN, 2);
  set(tt_op::SCANTYPE, tt_op::SCANTYPE, 1);
  set(tt_op::INSTCTRL, tt_op::INSTCTRL, 2);
  set(tt_op::MDRP_FIRST, tt_op::MDRP_LAST, 1);
  set(tt_op::MIRP_FIRST, tt_op::MIRP_LAST, 2);
  return n;
}
// The counts are a minimum stack depth that run() checks before dispatch. The instruction still
// has to pop its operands itself.
constexpr std::array<std::uint8_t, 256> kPopCounts = make_pop_counts();

// Opcodes without a standard meaning, which an IDEF may give one.
constexpr bool is_redefinable(std::uint8_t op) {
  // Only these opcodes ever reach a stored IDEF, through undefined_instruction(). An IDEF recorded
  // for another opcode leaves the built-in behaviour in force.
  return op == tt_op::UNDEFINED_28 || op == tt_op::UNDEFINED_7B || op == tt_op::UNDEFINED_83 ||
         op == tt_op::UNDEFINED_84 || (op >= tt_op::UNDEFINED_8F && op <= tt_op::UNDEFINED_AF);
}

// The instruction group of each opcode (Undefined for the opcodes without a
// standard meaning).
enum class InstructionGroup : std::uint8_t {
  // Must stay the zero value: make_instruction_groups() starts from a zeroed table, so an opcode
  // that is left out of the lists lands here.
  Undefined,
  GraphicsState,
  Stack,
  Storage,
  Flow,
  Arithmetic,
  Points,
  Moves,
  Deltas,
};

// An opcode needs an entry here as well as a case in its group's member. Without the entry,
// dispatch() treats it as undefined and the case is not reached.
constexpr std::array<InstructionGroup, 256> make_instruction_groups() {
  std::array<InstructionGroup, 256> g{};
  auto set = [&](InstructionGroup group, std::initializer_list<int> ops) {
    for (int op : ops) g[static_cast<std::size_t>(op)] = group;
  };
  set(InstructionGroup::GraphicsState,
      {tt_op::SVTCA_Y, tt_op::SVTCA_X, tt_op::SPVTCA_Y, tt_op::SPVTCA_X, tt_op::SFVTCA_Y, tt_op::SFVTCA_X,
       tt_op::SPVTL_PARALLEL, tt_op::SPVTL_PERPENDICULAR, tt_op::SFVTL_PARALLEL, tt_op::SFVTL_PERPENDICULAR,
       tt_op::SPVFS, tt_op::SFVFS, tt_op::GPV, tt_op::GFV, tt_op::SFVTPV, tt_op::SRP0, tt_op::SRP1, tt_op::SRP2,
       tt_op::SZP0, tt_op::SZP1, tt_op::SZP2, tt_op::SZPS, tt_op::SLOOP, tt_op::RTG, tt_op::RTHG, tt_op::SMD,
       tt_op::SCVTCI, tt_op::SSWCI, tt_op::SSW, tt_op::RTDG, tt_op::MPPEM, tt_op::MPS, tt_op::FLIPON, tt_op::FLIPOFF,
       tt_op::SDB, tt_op::SDS, tt_op::SROUND, tt_op::S45ROUND, tt_op::ROFF, tt_op::RUTG, tt_op::RDTG, tt_op::SANGW,
       tt_op::AA, tt_op::SCANCTRL, tt_op::SDPVTL_PARALLEL, tt_op::SDPVTL_PERPENDICULAR, tt_op::GETINFO,
       tt_op::SCANTYPE, tt_op::INSTCTRL});
  set(InstructionGroup::Stack,
      {tt_op::DUP, tt_op::POP, tt_op::CLEAR, tt_op::SWAP, tt_op::DEPTH, tt_op::CINDEX, tt_op::MINDEX, tt_op::NPUSHB,
       tt_op::NPUSHW, tt_op::ROLL});
  set(InstructionGroup::Storage, {tt_op::WS, tt_op::RS, tt_op::WCVTP, tt_op::WCVTF, tt_op::RCVT});
  set(InstructionGroup::Flow,
      {tt_op::ELSE, tt_op::JMPR, tt_op::LOOPCALL, tt_op::CALL, tt_op::FDEF, tt_op::ENDF, tt_op::DEBUG_OPCODE,
       tt_op::IF, tt_op::EIF, tt_op::JROT, tt_op::JROF, tt_op::IDEF});
  set(InstructionGroup::Arithmetic,
      {tt_op::LT, tt_op::LTEQ, tt_op::GT, tt_op::GTEQ, tt_op::EQ, tt_op::NEQ, tt_op::ODD, tt_op::EVEN, tt_op::AND,
       tt_op::OR, tt_op::NOT, tt_op::ADD, tt_op::SUB, tt_op::DIV, tt_op::MUL, tt_op::ABS, tt_op::NEG, tt_op::FLOOR,
       tt_op::CEILING, tt_op::ROUND_0, tt_op::ROUND_1, tt_op::ROUND_2, tt_op::ROUND_3, tt_op::NROUND_0,
       tt_op::NROUND_1, tt_op::NROUND_2, tt_op::NROUND_3, tt_op::MAX, tt_op::MIN});
  set(InstructionGroup::Points,
      {tt_op::UTP, tt_op::IUP_Y, tt_op::IUP_X, tt_op::GC_CURRENT, tt_op::GC_ORIGINAL, tt_op::SCFS, tt_op::MD_CURRENT,
       tt_op::MD_ORIGINAL, tt_op::FLIPPT, tt_op::FLIPRGON, tt_op::FLIPRGOFF});
  set(InstructionGroup::Moves,
      {tt_op::ISECT, tt_op::ALIGNPTS, tt_op::MDAP_NO_ROUND, tt_op::MDAP_ROUND, tt_op::SHP_RP2, tt_op::SHP_RP1,
       tt_op::SHC_RP2, tt_op::SHC_RP1, tt_op::SHZ_RP2, tt_op::SHZ_RP1, tt_op::SHPIX, tt_op::IP, tt_op::MSIRP_KEEP_RP0,
       tt_op::MSIRP_SET_RP0, tt_op::ALIGNRP, tt_op::MIAP_NO_ROUND, tt_op::MIAP_ROUND});
  set(InstructionGroup::Deltas,
      {tt_op::DELTAP1, tt_op::DELTAP2, tt_op::DELTAP3, tt_op::DELTAC1, tt_op::DELTAC2, tt_op::DELTAC3});
  for (int op = tt_op::PUSHB_1; op <= tt_op::PUSHW_8; ++op) g[static_cast<std::size_t>(op)] = InstructionGroup::Stack;
  // The counter is an int because the MIRP range ends at opcode 255; an 8-bit counter would wrap
  // to 0 and the loop would not end.
  for (int op = tt_op::MDRP_FIRST; op <= tt_op::MIRP_LAST; ++op) {
    g[static_cast<std::size_t>(op)] = InstructionGroup::Moves;
  }
  return g;
}
constexpr std::array<InstructionGroup, 256> kInstructionGroups = make_instruction_groups();

// Saturates to 32 bits. It is used for coordinates and distances, where a huge result should stay
// at the end of the range and keep its sign.
std::int32_t exec_sat(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}
// Keeps the low 32 bits, so stack arithmetic wraps modulo 2^32: 0x7FFFFFFF + 1 becomes
// -0x80000000.
std::int32_t exec_wrap(std::int64_t v) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}
// Works in 64 bits so that the smallest 32-bit value has a positive counterpart, 2147483648.
std::int64_t exec_abs(std::int64_t v) { return v < 0 ? -v : v; }

// MUL's rounding of a product to 26.6: (|a · b| + 32) / 64 with its sign.
std::int64_t mul_26_6(std::int64_t a, std::int64_t b) {
  // The 128-bit product cannot overflow for any pair of 64-bit factors. For example 96 · 96 (1.5
  // squared) is 9216, and (9216 + 32) / 64 gives 144, which is 2.25.
  const __int128 p = static_cast<__int128>(a) * b;
  const __int128 m = ((p < 0 ? -p : p) + 32) / 64;
  const __int128 r = p < 0 ? -m : m;
  // The limit leaves headroom so that isect() can add two of these results without overflowing 64
  // bits. Products of two 32-bit values stay far below it, so MUL is not affected.
  const __int128 lim = std::numeric_limits<std::int64_t>::max() / 32;
  return static_cast<std::int64_t>(std::clamp<__int128>(r, -lim, lim));
}

// Bytes of inline data after a push opcode at `pos` (0 for other opcodes);
// nullopt when the count byte itself lies past the end.
std::optional<std::size_t> inline_length(const std::uint8_t* code, std::size_t size, std::size_t pos) {
  // `pos` must be below `size`. The length leaves out the opcode itself, so a scanner steps to the
  // next instruction with pos + 1 + length.
  const std::uint8_t op = code[pos];
  if (op == tt_op::NPUSHB || op == tt_op::NPUSHW) {
    if (pos + 1 >= size) return std::nullopt;
    const std::size_t n = code[pos + 1];
    // The leading 1 is the count byte. NPUSHW with a count of 3 gives 1 + 6 = 7 bytes.
    return 1 + (op == tt_op::NPUSHB ? n : 2 * n);
  }
  // The count is part of the opcode: PUSHB_1 gives 1 byte and PUSHB_8 gives 8. The word form below
  // doubles this, so PUSHW_3 gives 6.
  if (op >= tt_op::PUSHB_1 && op <= tt_op::PUSHB_8) return std::size_t{op - (tt_op::PUSHB_1 - 1u)};
  if (op >= tt_op::PUSHW_1 && op <= tt_op::PUSHW_8) return 2 * std::size_t{op - (tt_op::PUSHW_1 - 1u)};
  return 0;
}

// Faults in definitions and calls share the invalid-outline error kind and differ only in their
// message.
FontError definition_error(const char* message) { return FontError::invalid_glyph_outline(message); }

// Runs one program. The stack, instruction pointer, call frames, CVT and graphics state live in
// the HinterState and outlast this object; the instruction and jump counters belong to the single
// run. Members report failure by storing an error in error_ and returning false, which run() turns
// into the result.
class Exec {
 public:
  // gs_ is an alias of the state's own graphics state, so each change a program makes to it is
  // still there after the run.
  Exec(HinterState& s, GlyphZone& g) : s_(s), glyph_(g), gs_(s.gs) {}

  // Fetches and dispatches until the instruction pointer passes the end of the current code range.
  // It starts from whatever s_.ip and s_.range hold, so the caller has to set them first.
  FontResult<void> run() {
    set_budget();
    load_range();
    while (true) {
      // Running off the end is the normal way to finish. A jump beyond the end finishes here too,
      // since jump() rejects only negative targets.
      if (s_.ip >= size_) return {};
      // Tested before counting, so instructions_ cannot exceed the limit. charge_points() relies
      // on that when it subtracts the two.
      if (instructions_ >= kMaxInstructions) return std::unexpected(FontError(FontErrorKind::BytecodeTooLong));
      ++instructions_;
      // The opcode's own position is kept because jump offsets count from it and not from the
      // following byte.
      op_pos_ = static_cast<std::size_t>(s_.ip);
      op_ = code_[op_pos_];
      // Advanced before dispatch, so push instructions find their data at s_.ip, calls save it as
      // the return address, and jumps simply overwrite it.
      s_.ip = op_pos_ + 1;
      const std::size_t need = kPopCounts[op_];
      // After this check an instruction can take its fixed operands without testing the stack
      // again.
      if (s_.stack.size() < need) {
        if (s_.pedantic) return std::unexpected(FontError(FontErrorKind::BytecodeTooFewArguments));
        // The whole stack is replaced, not topped up: ADD with a single 5 on the stack runs on 0
        // and 0 and leaves 0.
        s_.stack.assign(need, 0);
      }
      // Reading error_ here requires that each path returning false has gone through fail().
      if (!dispatch()) return std::unexpected(std::move(*error_));
      // Checked after the instruction, so the stack may exceed its limit for a moment, by at most
      // the 255 values of one NPUSHB or NPUSHW.
      if (s_.stack.size() > s_.max_stack) return std::unexpected(FontError(FontErrorKind::BytecodeStackOverflow));
    }
  }

 private:
  HinterState& s_;
  GlyphZone& glyph_;
  GraphicsState& gs_;
  // Borrowed from the byte vector of the current code range in s_.code, so it must be refreshed by
  // load_range() whenever s_.range changes.
  const std::uint8_t* code_ = nullptr;
  std::size_t size_ = 0;
  std::size_t op_pos_ = 0;
  std::uint8_t op_ = 0;
  // Executed instructions plus the points charged by charge_points(), held at or below
  // kMaxInstructions.
  std::uint64_t instructions_ = 0;
  // Jumps with a negative offset over the whole run, added up for all loops together and compared
  // with budget_.
  std::uint64_t backward_jumps_ = 0;
  std::uint64_t budget_ = 0;
  std::optional<FontError> error_;

  // ---- set-up ----
  void set_budget() {
    // Sets how many backward jumps the run may make, growing with the work a legitimate program
    // could have. A glyph with 20 points and a CVT of 600 entries gets max(50, 200) + max(50, 60)
    // = 260.
    const std::uint64_t cvt = s_.cvt.size();
    if (glyph_.n_points > 0) {
      budget_ = std::max<std::uint64_t>(50, 10ull * glyph_.n_points) + std::max<std::uint64_t>(50, cvt / 10);
    } else {
      // Without points, as when a font or control value program runs, the CVT size decides: 100
      // entries give 300 + 2200 = 2500.
      budget_ = 300 + 22 * cvt;
    }
    std::uint64_t cap = 0;
    // The cap is 100 jumps per glyph of the font, saturated if the product overflows. A font of 2
    // glyphs is held to 200 even where the formula above gives 2500.
    if (__builtin_mul_overflow(s_.glyph_count, std::uint64_t{100}, &cap)) cap = std::numeric_limits<std::uint64_t>::max();
    budget_ = std::min(budget_, cap);
  }

  void load_range() {
    // An unknown range or an empty slot yields no code and size 0, so run() stops at once without
    // an error.
    const auto& bytes = s_.range < s_.code.size() ? s_.code[s_.range] : nullptr;
    code_ = bytes ? bytes->data() : nullptr;
    size_ = bytes ? bytes->size() : 0;
  }

  // Returns false so that callers can write `return fail(...)` and pass the failure straight up to
  // run().
  bool fail(FontErrorKind kind) {
    error_.emplace(kind);
    return false;
  }
  bool fail(FontError e) {
    error_.emplace(std::move(e));
    return false;
  }
  // When not pedantic this returns true, meaning the instruction is finished and the program goes
  // on. Callers return the result directly and so skip the rest of their work in both modes.
  bool pedantic_fail(FontErrorKind kind) { return s_.pedantic ? fail(kind) : true; }

  // An instruction whose work grows with a number of points counts once
  // more for each of them; a run that cannot afford them fails before the
  // instruction moves any.
  bool charge_points(std::uint64_t points) {
    // Compared by subtraction so that a large point count cannot overflow the sum.
    if (points > kMaxInstructions - instructions_) return fail(FontErrorKind::BytecodeTooLong);
    instructions_ += points;
    return true;
  }

  // ---- stack ----
  std::int32_t take() {
    // The stack must not be empty. The pop counts checked in run() guarantee this for fixed
    // operands; looping instructions use pop() instead.
    const std::int32_t v = s_.stack.back();
    s_.stack.pop_back();
    return v;
  }
  // A pop inside an instruction: an empty stack reads 0, or fails when
  // pedantic.
  bool pop(std::int32_t& v) {
    if (s_.stack.empty()) {
      v = 0;
      return !s_.pedantic || fail(FontErrorKind::BytecodeTooFewArguments);
    }
    v = take();
    return true;
  }
  // Does not check the limit; run() does so once the instruction is over.
  void push(std::int32_t v) { s_.stack.push_back(v); }

  // ---- zones and points ----
  GlyphZone& zone(std::uint8_t zn) { return zn ? glyph_ : s_.twilight; }
  // Point numbers arrive as signed stack values cast to unsigned, so a negative one becomes huge
  // and fails this single comparison.
  static bool in(const GlyphZone& z, std::uint32_t i) { return i < z.n_points; }
  // A point outside the zone reads as (0, 0), which lets the measuring code use any point number
  // without a check. The readers of original and unscaled positions below do the same.
  Vec2 cur(std::uint8_t zn, std::uint32_t i) {
    const GlyphZone& z = zone(zn);
    return in(z, i) ? Vec2{z.cur_x[i], z.cur_y[i]} : Vec2{};
  }
  Vec2 org(std::uint8_t zn, std::uint32_t i) {
    const GlyphZone& z = zone(zn);
    return in(z, i) ? Vec2{z.org_x[i], z.org_y[i]} : Vec2{};
  }
  Vec2 orus(std::uint8_t zn, std::uint32_t i) {
    const GlyphZone& z = zone(zn);
    return in(z, i) ? Vec2{z.orus_x[i], z.orus_y[i]} : Vec2{};
  }
  // Measures a minus b, so the order of the arguments sets the sign. The differences are widened
  // first because two 32-bit coordinates can differ by more than 32 bits hold.
  std::int32_t project(Vec2 a, Vec2 b) const {
    return project_vector(std::int64_t{a.x} - b.x, std::int64_t{a.y} - b.y, gs_.proj_x, gs_.proj_y);
  }
  std::int32_t dual_project(Vec2 a, Vec2 b) const {
    return project_vector(std::int64_t{a.x} - b.x, std::int64_t{a.y} - b.y, gs_.dual_x, gs_.dual_y);
  }
  // The original distance of a to b along the dual projection vector, from
  // unscaled coordinates when both lie in the glyph zone. `multiply` scales
  // the projected font units by the x scale when the scales are equal.
  std::int32_t original_distance(std::uint8_t za, std::uint32_t a, std::uint8_t zb, std::uint32_t b, bool unscaled,
                                 bool multiply) {
    // Unscaled coordinates are preferred where both points have them, because the scaled originals
    // already carry a rounding error of their own.
    if (!unscaled) return dual_project(org(za, a), org(zb, b));
    const Vec2 ua = orus(za, a), ub = orus(zb, b);
    const std::int64_t dx = std::int64_t{ua.x} - ub.x, dy = std::int64_t{ua.y} - ub.y;
    // With equal scales the distance is projected first and scaled once, so it is rounded less
    // often. ip() leaves the scale out altogether, since it cancels in the ratio of two such
    // distances.
    if (s_.x_scale == s_.y_scale) {
      const std::int32_t d = project_vector(dx, dy, gs_.dual_x, gs_.dual_y);
      return multiply ? hinter_mul_fix(d, s_.x_scale) : d;
    }
    // With unequal scales each axis has to be scaled before projecting, because no single factor
    // fits a slanted direction. `multiply` has no effect here: the result is already scaled.
    return project_vector(hinter_mul_fix(dx, s_.x_scale), hinter_mul_fix(dy, s_.y_scale), gs_.dual_x, gs_.dual_y);
  }

  // The flags follow the freedom vector and not the distance moved, so a move of zero still marks
  // the point. IUP later leaves touched points where they are.
  void touch(GlyphZone& z, std::uint32_t i) {
    if (i >= z.touch.size()) return;
    if (gs_.free_x != 0) z.touch[i] |= kTouchX;
    if (gs_.free_y != 0) z.touch[i] |= kTouchY;
  }
  // Writes a point, with the backward-compatibility freezes of the glyph
  // zone; indices outside the zone are ignored.
  void set_point(std::uint8_t zn, std::uint32_t i, std::int64_t x, std::int64_t y) {
    GlyphZone& z = zone(zn);
    if (!in(z, i)) return;
    if (zn == 1) {
      // Bit 4 of `compat` is the backward-compatibility mode. While it is on, x in the glyph zone
      // keeps its value against any move with an x component; the twilight zone is not restricted.
      if ((s_.compat & 4) != 0 && gs_.move_x != 0) x = z.cur_x[i];
      // The value 7 means the mode is on and IUP has run in both directions (bits 1 and 2, set by
      // the IUP instructions). From then on y is frozen as well.
      if (s_.compat == 7 && gs_.move_y != 0) y = z.cur_y[i];
    }
    z.cur_x[i] = exec_sat(x);
    z.cur_y[i] = exec_sat(y);
  }
  // Moves a point by `d` along the freedom vector and touches it.
  void move_point(std::uint8_t zn, std::uint32_t i, std::int64_t d) {
    // `d` is a distance along the projection vector. The movement factors convert it into the x
    // and y steps along the freedom vector that change the projected position by that much.
    GlyphZone& z = zone(zn);
    if (!in(z, i)) return;
    const std::int32_t dd = exec_sat(d);
    set_point(zn, i, std::int64_t{z.cur_x[i]} + hinter_mul_fix(dd, gs_.move_x),
              std::int64_t{z.cur_y[i]} + hinter_mul_fix(dd, gs_.move_y));
    // Touched even when set_point() has frozen the coordinates, so the flags do not prove that the
    // point moved.
    touch(z, i);
  }
  // Moves by a ready-made offset and ignores the vectors, except that they choose the touch flags.
  // SHZ passes false for `with_touch`, so its points stay open to interpolation.
  void shift_point(std::uint8_t zn, std::uint32_t i, std::int32_t dx, std::int32_t dy, bool with_touch) {
    GlyphZone& z = zone(zn);
    if (!in(z, i)) return;
    set_point(zn, i, std::int64_t{z.cur_x[i]} + dx, std::int64_t{z.cur_y[i]} + dy);
    if (with_touch) touch(z, i);
  }
  // Sets both the original and the current position (twilight placements).
  void place(std::uint8_t zn, std::uint32_t i, std::int64_t x, std::int64_t y) {
    GlyphZone& z = zone(zn);
    if (!in(z, i)) return;
    // Writes the coordinates directly, without the freezes of set_point() and without touching.
    // Callers use it for zone 0 only.
    z.org_x[i] = z.cur_x[i] = exec_sat(x);
    z.org_y[i] = z.cur_y[i] = exec_sat(y);
  }

  // ---- control values ----
  std::int32_t ratio() const {
    // The ratio stretches CVT values and the ppem for the direction being measured. With equal
    // resolution on both axes it is exactly 1.0 in every direction, so the shortcut also avoids
    // rounding.
    if (s_.x_ratio == 0x10000 && s_.y_ratio == 0x10000) return 0x10000;
    if (gs_.proj_y == 0) return s_.x_ratio;
    if (gs_.proj_x == 0) return s_.y_ratio;
    // For a slanted projection this is the length of the unit vector after each axis is scaled.
    // Ratios of 1.0 and 0.5 at 45 degrees give the square root of 0.5 + 0.125, about 0.79.
    return static_cast<std::int32_t>(
        trig::vector_length(mul_2_14(s_.x_ratio, gs_.proj_x), mul_2_14(s_.y_ratio, gs_.proj_y)));
  }
  // Depends on the projection vector: a ppem of 12 with a ratio of 0x8000 reads as 6. MPPEM and
  // the delta instructions can therefore change their answer after a vector change.
  std::int32_t current_ppem() const { return hinter_mul_fix(s_.ppem, ratio()); }
  bool cvt_index_ok(std::int64_t i) const { return i >= 0 && static_cast<std::uint64_t>(i) < s_.cvt.size(); }
  // A read past the table gives 0, except in a glyph program: there the
  // value would place the glyph's points from nothing (a font whose glyphs
  // ask for entries its table lacks puts them one stem or one ascender
  // away), so the program stops and the glyph keeps what it did before.
  bool read_cvt(std::int64_t i, std::int32_t& v) {
    if (!cvt_index_ok(i)) {
      v = 0;
      // Fails whether or not the run is pedantic, unlike the other programs below.
      if (s_.program_kind == kRangeGlyph) return fail(FontErrorKind::InvalidPointReference);
      return pedantic_fail(FontErrorKind::InvalidPointReference);
    }
    // Entries are stored without the directional ratio and multiplied by it on each read. WCVTP
    // and the CVT deltas divide by the same ratio when they write, so the two must change
    // together.
    v = hinter_mul_fix(s_.cvt[static_cast<std::size_t>(i)], ratio());
    return true;
  }

  // ---- vectors ----
  void vectors_changed() { recompute_move_factors(gs_); }

  // ---- flow ----
  bool jump(std::int32_t offset) {
    // A zero offset runs the same jump again, which takes further operands each time. Once the
    // stack is empty it would repeat forever, so it fails here instead.
    if (offset == 0 && s_.stack.empty()) return fail(FontErrorKind::BytecodeBadArgument);
    // Relative to the jump opcode itself: JMPR with an offset of 1 merely continues with the next
    // instruction.
    const std::int64_t target = static_cast<std::int64_t>(op_pos_) + offset;
    if (target < 0) return fail(FontErrorKind::BytecodeBadArgument);
    // Only backward jumps can form long loops, so only they count against the budget. Forward
    // jumps are covered by the instruction limit.
    if (offset < 0 && ++backward_jumps_ > budget_) return fail(FontErrorKind::BytecodeTooLong);
    s_.ip = static_cast<std::uint64_t>(target);
    return true;
  }

  // Skips forward over an IF's or ELSE's body; `stop_at_else` for a false
  // IF (stops after the ELSE of its level).
  bool skip_branch(bool stop_at_else) {
    std::size_t pos = static_cast<std::size_t>(s_.ip);
    int level = 0;
    while (true) {
      if (pos >= size_) return fail(FontErrorKind::CodeRangeOverflow);
      const std::uint8_t op = code_[pos];
      // Inline data has to be stepped over as a whole, because a pushed byte may have the same
      // value as IF, ELSE or EIF.
      const auto extra = inline_length(code_, size_, pos);
      if (!extra || pos + 1 + *extra > size_) return fail(FontErrorKind::CodeRangeOverflow);
      // Nested conditionals are counted so that their ELSE and EIF are not taken for those of the
      // branch being skipped.
      if (op == tt_op::IF) {
        ++level;
      } else if (op == tt_op::EIF) {
        if (level == 0) {
          s_.ip = pos + 1;
          return true;
        }
        --level;
      } else if (op == tt_op::ELSE && level == 0 && stop_at_else) {
        // A false IF resumes inside its ELSE body. When ELSE itself is executed, the true branch
        // has just ended, and the scan goes on to the EIF.
        s_.ip = pos + 1;
        return true;
      }
      pos += 1 + *extra;
    }
  }

  bool push_inline(std::size_t count, bool words) {
    const std::size_t start = static_cast<std::size_t>(s_.ip);
    const std::size_t bytes = words ? 2 * count : count;
    // Checked before the first push, so truncated data leaves the stack unchanged.
    if (start + bytes > size_) return fail(FontErrorKind::CodeRangeOverflow);
    for (std::size_t k = 0; k < count; ++k) {
      if (words) {
        // Words are stored high byte first and are sign-extended: 0xFF 0xC0 becomes -64. Bytes are
        // pushed unsigned, from 0 to 255. The last value read ends up on top.
        push(static_cast<std::int16_t>((code_[start + 2 * k] << 8) | code_[start + 2 * k + 1]));
      } else {
        push(code_[start + k]);
      }
    }
    s_.ip = start + bytes;
    return true;
  }

  // ---- definitions and calls ----
  static DefinitionTable& writable(std::shared_ptr<DefinitionTable>& table) {
    // Copy on write: a definition table may be shared between hinter states, so a table with
    // another owner is cloned before it is changed. The first definition creates the table.
    if (!table) {
      table = std::make_shared<DefinitionTable>();
    } else if (table.use_count() > 1) {
      table = std::make_shared<DefinitionTable>(*table);
    }
    return *table;
  }

  // Scans a definition body from the instruction pointer to its ENDF.
  bool scan_definition(DefinitionSlot& slot, std::uint16_t number, const char* unterminated) {
    // The pointer is already past the FDEF or IDEF opcode. The slot is filled only once an ENDF is
    // found, so a failed scan leaves its previous body in place.
    std::size_t pos = static_cast<std::size_t>(s_.ip);
    const std::size_t start = pos;
    while (true) {
      if (pos >= size_) return fail(definition_error(unterminated));
      const std::uint8_t op = code_[pos];
      if (op == tt_op::FDEF || op == tt_op::IDEF) return fail(definition_error("bytecode: nested FDEF/IDEF"));
      if (op == tt_op::ENDF) {
        slot.start = start;
        slot.end = pos;
        slot.number = number;
        // The body is kept as offsets into its code range and not as a copy, so a later call must
        // switch to this range before it can run the body.
        slot.range = s_.range;
        slot.state = 1;
        // Execution continues after the ENDF; defining a function does not run it.
        s_.ip = pos + 1;
        return true;
      }
      // As when skipping a branch, pushed data may contain the byte value of ENDF.
      const auto extra = inline_length(code_, size_, pos);
      if (!extra || pos + 1 + *extra > size_) return fail(FontErrorKind::CodeRangeOverflow);
      pos += 1 + *extra;
    }
  }

  bool function_def(std::int32_t value) {
    if (s_.program_kind == kRangeGlyph) return fail(FontErrorKind::DefinitionInGlyphProgram);
    // Only the low 16 bits count: 65539 defines function 3, while -1 becomes 65535 and is refused
    // by the size check below.
    const std::uint32_t number = static_cast<std::uint32_t>(value) & 0xFFFF;
    if (number >= 256) return fail(FontErrorKind::CodeRangeOverflow);
    DefinitionTable& table = writable(s_.functions);
    DefinitionSlot& slot = table[number];
    // Redefining a live function reuses its slot and does not count against the maximum.
    if (slot.state != 1) {
      if (s_.defined_functions >= s_.max_function_defs) {
        return fail(definition_error("bytecode: too many function definitions"));
      }
      ++s_.defined_functions;
    }
    return scan_definition(slot, static_cast<std::uint16_t>(number), "bytecode: unterminated FDEF");
  }

  bool instruction_def(std::int32_t value) {
    if (s_.program_kind == kRangeGlyph) return fail(FontErrorKind::DefinitionInGlyphProgram);
    if (value > 255) return fail(definition_error("bytecode: too many instruction definitions"));
    // The table is indexed by opcode, so a negative value cannot be stored. The error reported
    // depends on whether the definition limit has been reached already.
    if (value < 0) {
      if (s_.defined_instructions >= s_.max_instruction_defs) {
        return fail(definition_error("bytecode: too many instruction definitions"));
      }
      return fail(definition_error("bytecode: IDEF opcode out of range"));
    }
    DefinitionTable& table = writable(s_.instructions);
    DefinitionSlot& slot = table[static_cast<std::size_t>(value)];
    // The same counting as for functions: only a slot that is not live uses up one of the allowed
    // definitions.
    if (slot.state != 1) {
      if (s_.defined_instructions >= s_.max_instruction_defs) {
        return fail(definition_error("bytecode: too many instruction definitions"));
      }
      ++s_.defined_instructions;
    }
    return scan_definition(slot, static_cast<std::uint16_t>(value), "bytecode: unterminated IDEF");
  }

  void enter(const DefinitionSlot& slot, std::uint64_t number, std::int32_t count) {
    // The frame has to be saved before the range and pointer are overwritten. s_.ip is already
    // past the calling instruction, so it serves as the return address.
    s_.calls.push_back({s_.ip, number, count, s_.range});
    s_.range = slot.range;
    s_.ip = slot.start;
    load_range();
  }

  bool call(std::int32_t number, std::int32_t count, bool loop) {
    // Checked before the loop count, so LOOPCALL with a count of 0 still fails for an undefined
    // function.
    if (number < 0 || number > 255 || !s_.functions || (*s_.functions)[static_cast<std::size_t>(number)].state != 1) {
      return fail(definition_error("bytecode: invalid function reference"));
    }
    if (s_.calls.size() >= kMaxCallFrames) return fail(definition_error("bytecode: call stack overflow"));
    // A LOOPCALL without repetitions pushes no frame and continues after the instruction.
    if (loop && count <= 0) return true;
    enter((*s_.functions)[static_cast<std::size_t>(number)], static_cast<std::uint64_t>(number), loop ? count : 1);
    return true;
  }

  bool end_function() {
    if (s_.calls.empty()) return fail(FontErrorKind::BytecodeEndfOutsideStream);
    CallFrame& f = s_.calls.back();
    // The count holds the passes left, including the one just finished. With LOOPCALL 3 the body
    // runs at 3, 2 and 1, and the third ENDF returns to the caller.
    if (f.count < 2) {
      s_.ip = f.return_offset;
      s_.range = f.range;
      s_.calls.pop_back();
      load_range();
      return true;
    }
    --f.count;
    // The function is looked up again for each further pass. Frames of an IDEF have a count of 1
    // and return above, so their opcode is not mistaken for a function number here.
    if (f.function > 255 || !s_.functions || (*s_.functions)[f.function].state != 1) {
      return fail(definition_error("bytecode: missing function definition"));
    }
    const DefinitionSlot& slot = (*s_.functions)[f.function];
    s_.range = slot.range;
    s_.ip = slot.start;
    load_range();
    return true;
  }

  bool invoke_instruction_def() {
    // The body runs as an ordinary call with a count of 1 and returns at its ENDF. A full call
    // stack is reported as an invalid opcode, just like a missing definition.
    if (s_.instructions && (*s_.instructions)[op_].state == 1 && s_.calls.size() < kMaxCallFrames) {
      enter((*s_.instructions)[op_], op_, 1);
      return true;
    }
    return fail(FontErrorKind::InvalidOpcode);
  }

  // ---- point instructions ----
  struct Displacement {
    // Stays false when the reference point lies outside its zone and the run is not pedantic; the
    // shift instructions then succeed without moving anything.
    bool valid = false;
    // The reference zone and point are handed back so that SHC and SHZ can leave out the reference
    // itself, which has already moved.
    std::uint8_t zone = 0;
    std::uint32_t point = 0;
    std::int32_t dx = 0, dy = 0;
  };
  bool point_displacement(Displacement& d) {
    // The low opcode bit chooses the reference: even opcodes use rp2 in zp1, odd ones rp1 in zp0.
    if ((op_ & 1) == 0) {
      d.zone = gs_.zp1;
      d.point = gs_.rp2;
    } else {
      d.zone = gs_.zp0;
      d.point = gs_.rp1;
    }
    if (!in(zone(d.zone), d.point)) {
      d.valid = false;
      return pedantic_fail(FontErrorKind::InvalidPointReference);
    }
    // How far the reference has moved from its original place, measured along the projection
    // vector and then turned into a step along the freedom vector.
    const std::int32_t dist = project(cur(d.zone, d.point), org(d.zone, d.point));
    d.dx = hinter_mul_fix(dist, gs_.move_x);
    d.dy = hinter_mul_fix(dist, gs_.move_y);
    d.valid = true;
    return true;
  }

  // The loop count of a looping instruction, charged as its points.
  bool loop_count(std::int32_t& n) {
    n = gs_.loop;
    // Reset before the charge or any pop can fail, so an SLOOP value serves one looping
    // instruction and does not leak into the next.
    gs_.loop = 1;
    // A loop count of zero or less costs nothing and handles no points.
    return charge_points(n > 0 ? static_cast<std::uint64_t>(n) : 0);
  }

  // Pops the loop count's point numbers and runs `each` on every one, in
  // order; false from `each` or a failed pop ends the instruction.
  template <class Each>
  bool for_each_looped_point(Each each) {
    std::int32_t n = 0;
    if (!loop_count(n)) return false;
    for (std::int32_t k = 0; k < n; ++k) {
      std::int32_t p = 0;
      // If the loop asks for more points than the stack holds, pop() supplies point 0 unless the
      // run is pedantic.
      if (!pop(p)) return false;
      if (!each(static_cast<std::uint32_t>(p))) return false;
    }
    return true;
  }

  bool shp() {
    // The displacement is worked out once before the loop, so it stays the same even if the
    // reference point is itself in the list.
    Displacement d;
    if (!point_displacement(d)) return false;
    if (!d.valid) return true;
    return for_each_looped_point([&](std::uint32_t p) {
      if (!in(zone(gs_.zp2), p)) return pedantic_fail(FontErrorKind::InvalidPointReference);
      shift_point(gs_.zp2, p, d.dx, d.dy, true);
      return true;
    });
  }

  bool shc(std::int32_t contour) {
    Displacement d;
    if (!point_displacement(d)) return false;
    if (!d.valid) return true;
    // Takes the smaller of the stated contour count and the stored ends, with a negative count
    // read as 0, so contour_ends is not indexed past its end.
    const std::size_t contours = std::min<std::size_t>(std::max<std::int16_t>(glyph_.n_contours, 0),
                                                       glyph_.contour_ends.size());
    if (contour < 0 || static_cast<std::size_t>(contour) >= contours) return true;
    const std::size_t c = static_cast<std::size_t>(contour);
    // Contours are stored by their last point only. With ends {3, 9}, contour 0 covers points 0 to
    // 3 and contour 1 covers 4 to 9.
    const std::uint32_t first = c == 0 ? 0 : std::uint32_t{glyph_.contour_ends[c - 1]} + 1;
    const std::uint32_t last = glyph_.contour_ends[c];
    if (last >= first && !charge_points(last - first + 1)) return false;
    for (std::uint32_t i = first; i <= last; ++i) {
      // The reference already has its new position, and shifting it again would double its move.
      // The zones are compared too, since the same number in another zone is a different point.
      if (i == d.point && gs_.zp2 == d.zone) continue;
      shift_point(gs_.zp2, i, d.dx, d.dy, true);
    }
    return true;
  }

  bool shz() {
    Displacement d;
    if (!point_displacement(d)) return false;
    if (!d.valid) return true;
    const GlyphZone& z = zone(gs_.zp2);
    std::uint32_t limit = z.n_points;
    // The last four points of the glyph zone are the phantom points and are left alone: 12 points
    // give a limit of 8. A glyph without contours shifts nothing.
    if (gs_.zp2 == 1) limit = (z.n_contours > 0 && z.n_points >= 4) ? z.n_points - 4u : 0u;
    if (!charge_points(limit)) return false;
    for (std::uint32_t i = 0; i < limit; ++i) {
      if (i == d.point && gs_.zp2 == d.zone) continue;
      shift_point(gs_.zp2, i, d.dx, d.dy, false);
    }
    return true;
  }

  // A move of the compatibility rules of SHPIX and DELTAP: x never moves
  // while the mode is on; in the glyph zone y moves only on touched points
  // (or in a composite with a vertical freedom vector) before both IUPs.
  void compat_shift(std::uint32_t p, std::int32_t dx, std::int32_t dy, bool all_glyph_zones, std::uint8_t zn) {
    GlyphZone& z = zone(zn);
    if (!in(z, p)) return;
    // With the mode off this is an ordinary shift, and the remaining rules do not apply.
    if ((s_.compat & 4) == 0) {
      shift_point(zn, p, dx, dy, true);
      return;
    }
    if (all_glyph_zones) {
      const bool touched_y = (z.touch[p] & kTouchY) != 0;
      if (s_.compat != 7 && ((s_.is_composite && gs_.free_y != 0) || touched_y)) {
        // Writes y directly and drops dx. The point is still touched along the freedom axes, so a
        // later IUP treats it as placed.
        z.cur_y[p] = exec_sat(std::int64_t{z.cur_y[p]} + dy);
        touch(z, p);
      }
      return;
    }
    // Reached while the mode is on but not all zone pointers select the glyph zone: y then moves
    // without the conditions on touched points and composites.
    z.cur_y[p] = exec_sat(std::int64_t{z.cur_y[p]} + dy);
    touch(z, p);
  }

  bool shpix(std::int32_t distance) {
    // The distance is applied along the freedom vector itself and not through the movement
    // factors, so the projection vector has no influence. With a vertical freedom vector, 64 moves
    // a point up by exactly one pixel.
    const std::int32_t dx = mul_2_14(distance, gs_.free_x), dy = mul_2_14(distance, gs_.free_y);
    const bool all_glyph = gs_.zp0 == 1 && gs_.zp1 == 1 && gs_.zp2 == 1;
    return for_each_looped_point([&](std::uint32_t p) {
      compat_shift(p, dx, dy, all_glyph, gs_.zp2);
      return true;
    });
  }

  bool ip() {
    const bool unscaled = gs_.zp0 == 1 && gs_.zp1 == 1 && gs_.zp2 == 1;
    const std::uint32_t r1 = gs_.rp1, r2 = gs_.rp2;
    // The references' original distance and their current one set the scale for all points of the
    // loop, so both are measured once beforehand.
    const std::int32_t org_range = original_distance(gs_.zp1, r2, gs_.zp0, r1, unscaled, false);
    const std::int32_t cur_range = project(cur(gs_.zp1, r2), cur(gs_.zp0, r1));
    return for_each_looped_point([&](std::uint32_t p) {
      const std::int32_t org_d = original_distance(gs_.zp2, p, gs_.zp0, r1, unscaled, false);
      const std::int32_t cur_d = project(cur(gs_.zp2, p), cur(gs_.zp0, r1));
      std::int64_t new_d = 0;
      // Each point keeps its original proportion: with an original range of 200 and a current
      // range of 256, a point 50 from rp1 belongs at 50 · 256 / 200 = 64. Coinciding references
      // give no ratio, so the original distance is used and a division by zero is avoided.
      if (org_d != 0) new_d = org_range == 0 ? org_d : mul_div_round(org_d, cur_range, org_range);
      // Only the difference is applied: a point now at 48 that belongs at 64 moves by 16.
      move_point(gs_.zp2, p, new_d - cur_d);
      return true;
    });
  }

  bool alignrp() {
    return for_each_looped_point([&](std::uint32_t p) {
      // Moving by the negated distance brings the point level with rp0 along the projection
      // vector.
      const std::int32_t d = project(cur(gs_.zp1, p), cur(gs_.zp0, gs_.rp0));
      move_point(gs_.zp1, p, -std::int64_t{d});
      return true;
    });
  }

  bool flippt() {
    return for_each_looped_point([&](std::uint32_t p) {
      touch(glyph_, p);
      return true;
    });
  }

  bool mdap(std::uint32_t p) {
    std::int64_t d = 0;
    if (op_ & 1) {
      const std::int32_t c = project_vector(cur(gs_.zp0, p).x, cur(gs_.zp0, p).y, gs_.proj_x, gs_.proj_y);
      // Only the odd opcode rounds: a position of 70 under grid rounding gives 64, so d is -6. The
      // even one leaves d at 0, and the call below then just touches the point.
      d = std::int64_t{round_by_state(gs_, c)} - c;
    }
    move_point(gs_.zp0, p, d);
    gs_.rp0 = gs_.rp1 = p;
    return true;
  }

  bool miap(std::int32_t cvt_index, std::uint32_t p) {
    std::int32_t d = 0;
    if (!read_cvt(cvt_index, d)) return false;
    // A twilight point has no outline position, so it is first created at the control value along
    // the freedom vector. This has to precede the reading of its position below.
    if (gs_.zp0 == 0) place(0, p, mul_2_14(d, gs_.free_x), mul_2_14(d, gs_.free_y));
    const Vec2 c = cur(gs_.zp0, p);
    const std::int32_t proj = project_vector(c.x, c.y, gs_.proj_x, gs_.proj_y);
    if (op_ & 1) {
      // The cut-in decides whether the outline is close enough to the control value. With a cut-in
      // of 68 and a value of 128, a point at 100 takes the 128; a point at 50 differs by 78, keeps
      // its 50 and rounds to 64.
      if (exec_abs(std::int64_t{d} - proj) > gs_.control_value_cutin) d = proj;
      d = round_by_state(gs_, d);
    }
    move_point(gs_.zp0, p, std::int64_t{d} - proj);
    gs_.rp0 = gs_.rp1 = p;
    return true;
  }

  bool msirp(std::int32_t distance, std::uint32_t p) {
    if (gs_.zp1 == 0) {
      const Vec2 o = org(gs_.zp0, gs_.rp0);
      // The twilight point starts from rp0's original position, moved by the distance along the
      // freedom vector, so its original and current places are both defined before it is measured.
      place(0, p, std::int64_t{o.x} + mul_2_14(distance, gs_.free_x), std::int64_t{o.y} + mul_2_14(distance, gs_.free_y));
    }
    const std::int32_t d = project(cur(gs_.zp1, p), cur(gs_.zp0, gs_.rp0));
    move_point(gs_.zp1, p, std::int64_t{distance} - d);
    // The old rp0 must be saved in rp1 before the line after next replaces it with p.
    gs_.rp1 = gs_.rp0;
    gs_.rp2 = p;
    if (op_ & 1) gs_.rp0 = p;
    return true;
  }

  std::int32_t apply_min_distance(std::int32_t original, std::int64_t d) const {
    // The sign comes from the original distance, so rounding cannot turn a stem round: with a
    // minimum of 64, an original of 20 rounded to 0 becomes 64 and an original of -20 becomes -64.
    // Zero counts as positive.
    if (original >= 0) return exec_sat(std::max<std::int64_t>(d, gs_.min_distance));
    return exec_sat(std::min<std::int64_t>(d, -std::int64_t{gs_.min_distance}));
  }

  bool mdrp(std::uint32_t p) {
    const bool unscaled = gs_.zp0 == 1 && gs_.zp1 == 1;
    // Opcode bit 4 asks for rounding, 8 for the minimum distance and 0x10 for making p the new
    // rp0. The two lowest bits are not read.
    std::int32_t org_d = original_distance(gs_.zp1, p, gs_.zp0, gs_.rp0, unscaled, true);
    const std::int64_t sw = gs_.single_width_value, ci = gs_.single_width_cutin;
    // Distances close to the single width snap to it: with a width of 64 and a cut-in of 10, an
    // original 60 becomes 64. A cut-in of 0 turns this off.
    if (ci > 0 && org_d > sw - ci && org_d < sw + ci) org_d = exec_sat(org_d >= 0 ? sw : -sw);
    std::int32_t d = (op_ & 4) ? round_by_state(gs_, org_d) : org_d;
    // Applied after rounding, and also when rounding is off, because small distances may have been
    // rounded to 0.
    if (op_ & 8) d = apply_min_distance(org_d, d);
    const std::int32_t cur_d = project(cur(gs_.zp1, p), cur(gs_.zp0, gs_.rp0));
    move_point(gs_.zp1, p, std::int64_t{d} - cur_d);
    gs_.rp1 = gs_.rp0;
    gs_.rp2 = p;
    if (op_ & 0x10) gs_.rp0 = p;
    return true;
  }

  bool mirp(std::int32_t cvt_index, std::uint32_t p) {
    std::int32_t cvt_d = 0;
    // A negative index is not an error here: the table is not read and the control distance stays
    // 0.
    if (cvt_index >= 0 && !read_cvt(cvt_index, cvt_d)) return false;
    const std::int64_t sw = gs_.single_width_value;
    if (exec_abs(std::int64_t{cvt_d} - sw) < gs_.single_width_cutin) cvt_d = exec_sat(cvt_d >= 0 ? sw : -sw);
    // The twilight point is placed before org_d is measured, so that distance describes the new
    // position. The movement factors are used here, where miap() uses the freedom vector.
    if (gs_.zp1 == 0) {
      const Vec2 o = org(gs_.zp0, gs_.rp0);
      place(0, p, std::int64_t{o.x} + hinter_mul_fix(cvt_d, gs_.move_x),
            std::int64_t{o.y} + hinter_mul_fix(cvt_d, gs_.move_y));
    }
    const std::int32_t org_d = dual_project(org(gs_.zp1, p), org(gs_.zp0, gs_.rp0));
    const std::int32_t cur_d = project(cur(gs_.zp1, p), cur(gs_.zp0, gs_.rp0));
    // The exclusive-or is negative exactly when the signs differ. An original of -70 with a
    // control distance of 64 thus uses -64, and one CVT entry serves stems in both directions.
    if (gs_.auto_flip && ((org_d ^ cvt_d) < 0)) cvt_d = exec_sat(-std::int64_t{cvt_d});
    std::int32_t d = cvt_d;
    if (op_ & 4) {
      // The cut-in is tested only when rounding is asked for and both points share a zone;
      // otherwise the control distance is used however far it is from the original.
      if (gs_.zp0 == gs_.zp1 && exec_abs(std::int64_t{cvt_d} - org_d) > gs_.control_value_cutin) cvt_d = org_d;
      d = round_by_state(gs_, cvt_d);
    }
    if (op_ & 8) d = apply_min_distance(org_d, d);
    move_point(gs_.zp1, p, std::int64_t{d} - cur_d);
    gs_.rp1 = gs_.rp0;
    gs_.rp2 = p;
    if (op_ & 0x10) gs_.rp0 = p;
    return true;
  }

  bool isect(std::uint32_t b1, std::uint32_t b0, std::uint32_t a1, std::uint32_t a0, std::uint32_t p) {
    // Line a is read through zp1, line b through zp0, and the result goes to zp2. A point outside
    // its zone makes the instruction do nothing, in a pedantic run too.
    if (!in(zone(gs_.zp1), a0) || !in(zone(gs_.zp1), a1) || !in(zone(gs_.zp0), b0) || !in(zone(gs_.zp0), b1) ||
        !in(zone(gs_.zp2), p)) {
      return true;
    }
    const Vec2 pa0 = cur(gs_.zp1, a0), pa1 = cur(gs_.zp1, a1), pb0 = cur(gs_.zp0, b0), pb1 = cur(gs_.zp0, b1);
    const std::int64_t dax = std::int64_t{pa1.x} - pa0.x, day = std::int64_t{pa1.y} - pa0.y;
    const std::int64_t dbx = std::int64_t{pb1.x} - pb0.x, dby = std::int64_t{pb1.y} - pb0.y;
    const std::int64_t dx = std::int64_t{pb0.x} - pa0.x, dy = std::int64_t{pb0.y} - pa0.y;
    // Cross and dot product of the two directions; their ratio is the tangent of the angle between
    // the lines.
    const std::int64_t disc = mul_26_6(dax, -dby) + mul_26_6(day, dbx);
    const std::int64_t dot = mul_26_6(dax, dbx) + mul_26_6(day, dby);
    GlyphZone& z = zone(gs_.zp2);
    std::int64_t x, y;
    // Lines that meet at less than about 3 degrees (a tangent of 1/19) count as parallel, because
    // their intersection would be far away and very sensitive to rounding. The mean of the four
    // end points is used instead.
    if (static_cast<__int128>(19) * exec_abs(disc) > exec_abs(dot)) {
      // v / disc is the position along line a. For a from (0, 0) to (128, 0) and b from (64, -64)
      // to (64, 64), disc is -256 and v is -128, so x becomes -128 · 128 / -256 = 64.
      const std::int64_t v = mul_26_6(dx, -dby) + mul_26_6(dy, dbx);
      x = std::int64_t{pa0.x} + mul_div_round(exec_sat(v), exec_sat(dax), exec_sat(disc));
      y = std::int64_t{pa0.y} + mul_div_round(exec_sat(v), exec_sat(day), exec_sat(disc));
    } else {
      x = (std::int64_t{pa0.x} + pa1.x + pb0.x + pb1.x) / 4;
      y = (std::int64_t{pa0.y} + pa1.y + pb0.y + pb1.y) / 4;
    }
    // Written directly, so the compatibility freezes do not apply, and both axes are marked
    // touched whatever the freedom vector is.
    z.cur_x[p] = exec_sat(x);
    z.cur_y[p] = exec_sat(y);
    z.touch[p] |= kTouchX | kTouchY;
    return true;
  }

  bool delta_point(std::int32_t base) {
    std::int32_t count = take();
    const std::size_t available = s_.stack.size() / 2;
    // The pairs are limited to what the stack holds; a negative count takes all of them.
    const std::size_t pairs = count < 0 ? available : std::min<std::size_t>(static_cast<std::size_t>(count), available);
    // Each delta instruction covers 16 sizes. With the default delta base of 9, DELTAP1 serves
    // ppem 9 to 24 and DELTAP2 serves 25 to 40.
    const std::int64_t offset = std::int64_t{current_ppem()} - gs_.delta_base - base;
    const bool applies = offset >= 0 && offset <= 15;
    const bool all_glyph = gs_.zp0 == 1 && gs_.zp1 == 1 && gs_.zp2 == 1;
    for (std::size_t k = 0; k < pairs; ++k) {
      const auto p = static_cast<std::uint32_t>(take());
      const std::int32_t arg = take();
      // The high four bits of the argument name the size: 0x3C applies at offset 3, which is ppem
      // 12 with base 9. Both values are already popped, so skipped pairs still leave the stack.
      if (!applies || (arg & 0xF0) != 16 * offset || p >= glyph_.n_points) continue;
      const std::int32_t step = delta_step(arg);
      const std::int32_t dx = hinter_mul_fix(step, gs_.move_x), dy = hinter_mul_fix(step, gs_.move_y);
      if ((s_.compat & 4) == 0) {
        shift_point(1, p, dx, dy, true);
      } else {
        compat_shift(p, dx, dy, all_glyph || true, 1);
      }
    }
    return true;
  }

  bool delta_cvt(std::int32_t base) {
    std::int32_t count = take();
    const std::size_t available = s_.stack.size() / 2;
    const std::size_t pairs = count < 0 ? available : std::min<std::size_t>(static_cast<std::size_t>(count), available);
    const std::int64_t offset = std::int64_t{current_ppem()} - gs_.delta_base - base;
    const bool applies = offset >= 0 && offset <= 15;
    for (std::size_t k = 0; k < pairs; ++k) {
      const std::int32_t c = take();
      const std::int32_t arg = take();
      if (!applies || (arg & 0xF0) != 16 * offset) continue;
      // Tested only for pairs that apply at this size, so a bad index meant for another size goes
      // unnoticed.
      if (!cvt_index_ok(c)) {
        if (!pedantic_fail(FontErrorKind::InvalidPointReference)) return false;
        continue;
      }
      std::int32_t& entry = s_.cvt[static_cast<std::size_t>(c)];
      // The step is in pixels along the projection, so it is divided by the ratio that read_cvt()
      // will multiply back in.
      entry = exec_wrap(std::int64_t{entry} + hinter_div_fix(delta_step(arg), ratio()));
    }
    return true;
  }

  std::int32_t delta_step(std::int32_t arg) const {
    // Outside this range the shift below would be negative or beyond its six bits, so the delta
    // has no effect.
    if (gs_.delta_shift < 0 || gs_.delta_shift >= 7) return 0;
    // The low four bits encode -8 to -1 and 1 to 8, leaving out 0. With the default delta shift of
    // 3 a unit is 8/64 of a pixel: 0xC gives 5 and a step of 40, while 0x0 gives -64.
    std::int32_t n = (arg & 0xF) - 8;
    if (n >= 0) n += 1;
    return n * (1 << (6 - gs_.delta_shift));
  }

  std::int32_t getinfo(std::int32_t sel) const {
    // Apart from the version in the low bits, a selector bit is answered seven places higher: 0x40
    // sets bit 13 and 0x1000 sets bit 19.
    std::int32_t r = (sel & 1) ? s_.interpreter_version : 0;
    if (s_.render_target == 1) return r;
    if (sel & 0x40) r |= 1 << 13;
    if ((sel & 0x100) && s_.render_target == 3) r |= 1 << 15;
    if (sel & 0x400) r |= 1 << 17;
    if (sel & 0x800) r |= 1 << 18;
    if ((sel & 0x1000) && s_.render_target == 0) r |= 1 << 19;
    return r;
  }

  bool instctrl(std::int32_t selector, std::int32_t value) {
    // The value must be 0 or the selector's own bit, so selector 3 accepts only 0 and 4.
    if (selector < 1 || selector > 3 || (value != 0 && value != (1 << (selector - 1)))) {
      return pedantic_fail(FontErrorKind::InvalidPointReference);
    }
    if (s_.program_kind == kRangeControlValue) {
      const auto bit = static_cast<std::uint8_t>(1u << (selector - 1));
      gs_.instruct_control = static_cast<std::uint8_t>(value ? (gs_.instruct_control | bit) : (gs_.instruct_control & ~bit));
      return true;
    }
    if (s_.program_kind == kRangeGlyph && selector == 3) {
      // A glyph program can switch the compatibility mode for itself: 4 turns it off and 0 turns
      // it on afresh, which also clears the record of the IUPs done.
      s_.compat = value == 4 ? 0 : 4;
      return true;
    }
    return pedantic_fail(FontErrorKind::InvalidPointReference);
  }

  void set_vector_from_points(std::int32_t first, std::int32_t second, bool freedom) {
    const Vec2 a = cur(gs_.zp1, static_cast<std::uint32_t>(first));
    const Vec2 b = cur(gs_.zp2, static_cast<std::uint32_t>(second));
    // The vector runs from the second point to the first, and an odd opcode turns it by 90
    // degrees. Two points at the same place give the x axis.
    const Vec2 v = unit_vector_between(exec_wrap(std::int64_t{a.x} - b.x), exec_wrap(std::int64_t{a.y} - b.y), op_ & 1);
    if (freedom) {
      gs_.free_x = v.x;
      gs_.free_y = v.y;
    } else {
      // Setting the projection vector resets the dual vector with it. The two differ only after
      // SDPVTL.
      gs_.proj_x = gs_.dual_x = v.x;
      gs_.proj_y = gs_.dual_y = v.y;
    }
    vectors_changed();
  }

  // ---- dispatch: one member per instruction group ----
  bool dispatch() {
    const std::uint8_t op = op_;
    switch (kInstructionGroups[op]) {
      case InstructionGroup::GraphicsState: return graphics_state_instruction(op);
      case InstructionGroup::Stack: return stack_instruction(op);
      case InstructionGroup::Storage: return storage_instruction(op);
      case InstructionGroup::Flow: return flow_instruction(op);
      case InstructionGroup::Arithmetic: return arithmetic_instruction(op);
      case InstructionGroup::Points: return points_instruction(op);
      case InstructionGroup::Moves: return moves_instruction(op);
      case InstructionGroup::Deltas: return deltas_instruction(op);
      case InstructionGroup::Undefined: break;
    }
    return undefined_instruction(op);
  }

  // An opcode without a standard meaning: its IDEF, else an error.
  bool undefined_instruction(std::uint8_t op) {
    // A standard opcode that ends up here is refused even if an IDEF exists for it.
    if (is_redefinable(op)) return invoke_instruction_def();
    return fail(FontErrorKind::InvalidOpcode);
  }

  // The graphics state: vectors, reference points, zones, rounding, cut-ins,
  // delta base and shift, scan control and what the instance reports (MPPEM,
  // MPS, GETINFO).
  bool graphics_state_instruction(std::uint8_t op) {
    switch (op) {
      case tt_op::SVTCA_Y: case tt_op::SVTCA_X: {
        // Throughout the axis instructions an odd opcode means x and an even one y.
        const bool x = op & 1;
        gs_.proj_x = gs_.dual_x = gs_.free_x = x ? 0x4000 : 0;
        gs_.proj_y = gs_.dual_y = gs_.free_y = x ? 0 : 0x4000;
        // Freedom and projection now coincide on one axis, so the factor is exactly 1.0 there and
        // 0 on the other, and no recomputation is needed.
        gs_.move_x = x ? 0x10000 : 0;
        gs_.move_y = x ? 0 : 0x10000;
        return true;
      }
      case tt_op::SPVTCA_Y: case tt_op::SPVTCA_X: {
        const bool x = op & 1;
        gs_.proj_x = gs_.dual_x = x ? 0x4000 : 0;
        gs_.proj_y = gs_.dual_y = x ? 0 : 0x4000;
        vectors_changed();
        return true;
      }
      case tt_op::SFVTCA_Y: case tt_op::SFVTCA_X: {
        const bool x = op & 1;
        gs_.free_x = x ? 0x4000 : 0;
        gs_.free_y = x ? 0 : 0x4000;
        vectors_changed();
        return true;
      }
      case tt_op::SPVTL_PARALLEL: case tt_op::SPVTL_PERPENDICULAR:
      case tt_op::SFVTL_PARALLEL: case tt_op::SFVTL_PERPENDICULAR: {
        // Declarators run from left to right, so `first` is the value on top of the stack. The
        // same holds for the other operand lists below.
        const std::int32_t first = take(), second = take();
        set_vector_from_points(first, second, op >= tt_op::SFVTL_PARALLEL);
        return true;
      }
      case tt_op::SPVFS: case tt_op::SFVFS: {
        // The components are the low 16 bits of the values, sign-extended, with y on top of x.
        const auto y = static_cast<std::int16_t>(take() & 0xFFFF);
        const auto x = static_cast<std::int16_t>(take() & 0xFFFF);
        // A zero vector has no direction, so the current one is kept.
        if (x == 0 && y == 0) return true;
        const Vec2 n = normalize_vector(x, y);
        if (op == tt_op::SPVFS) {
          // The unit vector comes back in 16.16, and a quarter of it is 2.14: 0x10000 becomes
          // 0x4000.
          gs_.proj_x = gs_.dual_x = n.x / 4;
          gs_.proj_y = gs_.dual_y = n.y / 4;
        } else {
          gs_.free_x = n.x / 4;
          gs_.free_y = n.y / 4;
        }
        vectors_changed();
        return true;
      }
      // x goes first and y on top, the order that SPVFS and SFVFS take them back in.
      case tt_op::GPV: push(gs_.proj_x); push(gs_.proj_y); return true;
      case tt_op::GFV: push(gs_.free_x); push(gs_.free_y); return true;
      case tt_op::SFVTPV:
        gs_.free_x = gs_.proj_x;
        gs_.free_y = gs_.proj_y;
        vectors_changed();
        return true;
      // Reference points are stored unchecked; the instructions that use them test the number
      // against the zone selected at that time.
      case tt_op::SRP0: gs_.rp0 = static_cast<std::uint32_t>(take()); return true;
      case tt_op::SRP1: gs_.rp1 = static_cast<std::uint32_t>(take()); return true;
      case tt_op::SRP2: gs_.rp2 = static_cast<std::uint32_t>(take()); return true;
      // Only the low bit is kept, so a zone pointer is 0 or 1 and can be used without a check.
      case tt_op::SZP0: gs_.zp0 = take() & 1; return true;
      case tt_op::SZP1: gs_.zp1 = take() & 1; return true;
      case tt_op::SZP2: gs_.zp2 = take() & 1; return true;
      case tt_op::SZPS: gs_.zp0 = gs_.zp1 = gs_.zp2 = take() & 1; return true;
      case tt_op::SLOOP: gs_.loop = take(); return true;
      case tt_op::RTG: gs_.round_state = kRoundGrid; return true;
      case tt_op::RTHG: gs_.round_state = kRoundHalfGrid; return true;
      case tt_op::SMD: gs_.min_distance = take(); return true;
      case tt_op::SCVTCI: gs_.control_value_cutin = take(); return true;
      case tt_op::SSWCI: gs_.single_width_cutin = take(); return true;
      case tt_op::SSW: gs_.single_width_value = hinter_mul_fix(take(), s_.cvt_scale); return true;
      case tt_op::RTDG: gs_.round_state = kRoundDoubleGrid; return true;
      case tt_op::MPPEM: push(current_ppem()); return true;
      case tt_op::MPS: push(s_.point_size); return true;
      case tt_op::FLIPON: gs_.auto_flip = 1; return true;
      case tt_op::FLIPOFF: gs_.auto_flip = 0; return true;
      case tt_op::SDB: gs_.delta_base = take(); return true;
      case tt_op::SDS: gs_.delta_shift = take(); return true;
      case tt_op::SROUND: set_super_round(gs_, 0x4000, take()); gs_.round_state = kRoundSuper; return true;
      case tt_op::S45ROUND: set_super_round(gs_, 11585, take()); gs_.round_state = kRoundSuper45; return true;
      case tt_op::ROFF: gs_.round_state = kRoundOff; return true;
      case tt_op::RUTG: gs_.round_state = kRoundUpToGrid; return true;
      case tt_op::RDTG: gs_.round_state = kRoundDownToGrid; return true;
      case tt_op::SANGW: case tt_op::AA: take(); return true;
      case tt_op::SCANCTRL: {
        const std::int32_t v = take();
        const std::int32_t t = v & 0xFF;
        if (t == 0xFF) {
          gs_.scan_control = 1;
        } else if (t == 0) {
          gs_.scan_control = 0;
        } else {
          // Bit 0x100 turns dropout control on up to the size in the low byte and 0x800 turns it
          // off above it; in other cases the old setting stays. 0x10C turns it on at ppem 12 and
          // changes nothing at 13.
          if ((v & 0x100) && s_.ppem <= t) gs_.scan_control = 1;
          if ((v & 0x800) && s_.ppem > t) gs_.scan_control = 0;
        }
        return true;
      }
      case tt_op::SDPVTL_PARALLEL: case tt_op::SDPVTL_PERPENDICULAR: {
        const auto first = static_cast<std::uint32_t>(take()), second = static_cast<std::uint32_t>(take());
        const Vec2 o1 = org(1, first), o2 = org(1, second), c1 = cur(1, first), c2 = cur(1, second);
        // The dual vector comes from the original outline and the projection vector from the
        // current one, so original distances are measured along the direction the points had
        // before hinting.
        const Vec2 d = unit_vector_between(exec_wrap(std::int64_t{o1.x} - o2.x), exec_wrap(std::int64_t{o1.y} - o2.y), op & 1);
        const Vec2 p = unit_vector_between(exec_wrap(std::int64_t{c1.x} - c2.x), exec_wrap(std::int64_t{c1.y} - c2.y), op & 1);
        gs_.dual_x = d.x;
        gs_.dual_y = d.y;
        gs_.proj_x = p.x;
        gs_.proj_y = p.y;
        vectors_changed();
        return true;
      }
      case tt_op::GETINFO: push(getinfo(take())); return true;
      case tt_op::SCANTYPE: {
        const std::int32_t v = take();
        if (v >= 0) gs_.scan_type = static_cast<std::uint8_t>(v);
        return true;
      }
      case tt_op::INSTCTRL: {
        // The selector is on top of the stack, above the value.
        const std::int32_t selector = take(), value = take();
        return instctrl(selector, value);
      }
    }
    return undefined_instruction(op);
  }

  // The stack: duplicating, dropping, swapping, indexing, rolling and pushing inline data.
  bool stack_instruction(std::uint8_t op) {
    auto& st = s_.stack;
    switch (op) {
      case tt_op::DUP: push(st.back()); return true;
      case tt_op::POP: st.pop_back(); return true;
      case tt_op::CLEAR: st.clear(); return true;
      case tt_op::SWAP: std::swap(st[st.size() - 1], st[st.size() - 2]); return true;
      // The depth is taken before its own result is pushed.
      case tt_op::DEPTH: push(static_cast<std::int32_t>(std::min<std::size_t>(st.size(), 0x7FFFFFFF))); return true;
      case tt_op::CINDEX: {
        const std::int32_t k = take();
        // k has been popped already, so 1 names the value now on top. A bad index pushes 0, which
        // keeps the stack depth as the program expects.
        if (k <= 0 || static_cast<std::size_t>(k) > st.size()) {
          push(0);
        } else {
          push(st[st.size() - static_cast<std::size_t>(k)]);
        }
        return true;
      }
      case tt_op::MINDEX: {
        const std::int32_t k = take();
        // Moves the value instead of copying it: with k = 3, the stack 10, 20, 30 becomes 20, 30,
        // 10. A bad index leaves the rest as it is.
        if (k > 0 && static_cast<std::size_t>(k) <= st.size()) {
          const std::size_t i = st.size() - static_cast<std::size_t>(k);
          const std::int32_t v = st[i];
          st.erase(st.begin() + static_cast<std::ptrdiff_t>(i));
          st.push_back(v);
        }
        return true;
      }
      case tt_op::NPUSHB: case tt_op::NPUSHW: {
        // The count byte is itself inline data and may lie past the end of the code.
        if (s_.ip >= size_) return fail(FontErrorKind::CodeRangeOverflow);
        const std::size_t n = code_[s_.ip];
        s_.ip += 1;
        return push_inline(n, op == tt_op::NPUSHW);
      }
      case tt_op::ROLL: {
        const std::int32_t a = take(), b = take(), c = take();
        // Brings the third value to the top: 1, 2, 3 becomes 2, 3, 1.
        push(b);
        push(a);
        push(c);
        return true;
      }
      default:
        break;
    }
    if (op >= tt_op::PUSHB_1 && op <= tt_op::PUSHB_8) return push_inline(op - (tt_op::PUSHB_1 - 1u), false);
    if (op >= tt_op::PUSHW_1 && op <= tt_op::PUSHW_8) return push_inline(op - (tt_op::PUSHW_1 - 1u), true);
    return undefined_instruction(op);
  }

  // The storage area and the control value table.
  bool storage_instruction(std::uint8_t op) {
    switch (op) {
      case tt_op::WS: {
        const std::int32_t v = take(), i = take();
        if (i < 0 || static_cast<std::size_t>(i) >= s_.storage.size()) {
          return pedantic_fail(FontErrorKind::InvalidPointReference);
        }
        s_.storage[static_cast<std::size_t>(i)] = v;
        return true;
      }
      case tt_op::RS: {
        const std::int32_t i = take();
        if (i < 0 || static_cast<std::size_t>(i) >= s_.storage.size()) {
          // A result is pushed even for a bad index, so a run that is not pedantic carries on with
          // the expected depth.
          push(0);
          return pedantic_fail(FontErrorKind::InvalidPointReference);
        }
        push(s_.storage[static_cast<std::size_t>(i)]);
        return true;
      }
      case tt_op::WCVTP: case tt_op::WCVTF: {
        const std::int32_t v = take(), i = take();
        if (!cvt_index_ok(i)) return pedantic_fail(FontErrorKind::InvalidPointReference);
        s_.cvt[static_cast<std::size_t>(i)] =
            op == tt_op::WCVTP ? hinter_div_fix(v, ratio()) : hinter_mul_fix(v, s_.cvt_scale);
        return true;
      }
      case tt_op::RCVT: {
        std::int32_t v = 0;
        if (!read_cvt(take(), v)) return false;
        push(v);
        return true;
      }
    }
    return undefined_instruction(op);
  }

  // Control flow: conditionals, jumps, calls and definitions.
  bool flow_instruction(std::uint8_t op) {
    switch (op) {
      // ELSE is executed only when a true branch reaches its end, so the rest up to the EIF is
      // skipped.
      case tt_op::ELSE: return skip_branch(false);
      case tt_op::JMPR: return jump(take());
      case tt_op::LOOPCALL: {
        // The function number is on top and the repeat count below it.
        const std::int32_t f = take(), count = take();
        return call(f, count, true);
      }
      case tt_op::CALL: return call(take(), 1, false);
      case tt_op::FDEF: return function_def(take());
      case tt_op::ENDF: return end_function();
      case tt_op::DEBUG_OPCODE: return fail(FontErrorKind::BytecodeDebugOpcode);
      case tt_op::IF:
        if (take() == 0) return skip_branch(true);
        return true;
      case tt_op::EIF: return true;
      case tt_op::JROT: case tt_op::JROF: {
        const std::int32_t e = take(), offset = take();
        // The condition was on top and the offset below. Both are consumed even when the jump is
        // not taken.
        if ((op == tt_op::JROT) == (e != 0)) return jump(offset);
        return true;
      }
      case tt_op::IDEF: return instruction_def(take());
    }
    return undefined_instruction(op);
  }

  // Arithmetic, comparison and logic on stack values.
  bool arithmetic_instruction(std::uint8_t op) {
    switch (op) {
      case tt_op::LT: case tt_op::LTEQ: case tt_op::GT: case tt_op::GTEQ: case tt_op::EQ: case tt_op::NEQ: {
        // The right operand is on top, so LT compares the value pushed first with the one pushed
        // last.
        const std::int32_t b = take(), a = take();
        bool r = false;
        switch (op) {
          case tt_op::LT: r = a < b; break;
          case tt_op::LTEQ: r = a <= b; break;
          case tt_op::GT: r = a > b; break;
          case tt_op::GTEQ: r = a >= b; break;
          case tt_op::EQ: r = a == b; break;
          default: r = a != b; break;
        }
        push(r ? 1 : 0);
        return true;
      }
      case tt_op::ODD: case tt_op::EVEN: {
        // The value is rounded first, then bit 64 tells whether its count of whole pixels is odd:
        // under grid rounding 70 gives 64, which is odd, and 100 gives 128, which is even.
        const bool odd = (round_by_state(gs_, take()) & 64) != 0;
        push((op == tt_op::ODD) == odd ? 1 : 0);
        return true;
      }
      case tt_op::AND: { const std::int32_t b = take(), a = take(); push(a && b ? 1 : 0); return true; }
      case tt_op::OR: { const std::int32_t b = take(), a = take(); push(a || b ? 1 : 0); return true; }
      case tt_op::NOT: push(take() == 0 ? 1 : 0); return true;
      case tt_op::ADD: { const std::int32_t b = take(), a = take(); push(exec_wrap(std::int64_t{a} + b)); return true; }
      case tt_op::SUB: { const std::int32_t b = take(), a = take(); push(exec_wrap(std::int64_t{a} - b)); return true; }
      case tt_op::DIV: {
        const std::int32_t b = take(), a = take();
        if (b == 0) return fail(FontErrorKind::BytecodeDivideByZero);
        // Scaling by 64 first keeps the quotient in 26.6: 64 / 128 becomes 32, a half. Working on
        // magnitudes cuts the result off towards zero for both signs.
        const std::int64_t q = exec_abs(a) * 64 / exec_abs(b);
        push(exec_wrap((a < 0) != (b < 0) ? -q : q));
        return true;
      }
      case tt_op::MUL: {
        const std::int32_t b = take(), a = take();
        push(exec_wrap(mul_26_6(a, b)));
        return true;
      }
      // The smallest 32-bit value has no positive counterpart and wraps back to itself.
      case tt_op::ABS: { const std::int32_t a = take(); push(exec_wrap(exec_abs(a))); return true; }
      case tt_op::NEG: { const std::int32_t a = take(); push(exec_wrap(-std::int64_t{a})); return true; }
      // Clearing the low six bits rounds towards minus infinity: -1 becomes -64.
      case tt_op::FLOOR: push(take() & ~63); return true;
      // Widened so that adding 63 cannot overflow near the top of the range; 65 becomes 128.
      case tt_op::CEILING: push(exec_wrap((std::int64_t{take()} + 63) & ~std::int64_t{63})); return true;
      case tt_op::ROUND_0: case tt_op::ROUND_1: case tt_op::ROUND_2: case tt_op::ROUND_3:
        push(round_by_state(gs_, take()));
        return true;
      case tt_op::NROUND_0: case tt_op::NROUND_1: case tt_op::NROUND_2: case tt_op::NROUND_3:
        return true;  // unchanged
      case tt_op::MAX: { const std::int32_t b = take(), a = take(); push(std::max(a, b)); return true; }
      case tt_op::MIN: { const std::int32_t b = take(), a = take(); push(std::min(a, b)); return true; }
    }
    return undefined_instruction(op);
  }

  // Reading, measuring, touching and flipping points.
  bool points_instruction(std::uint8_t op) {
    switch (op) {
      case tt_op::UTP: {
        const auto p = static_cast<std::uint32_t>(take());
        GlyphZone& z = zone(gs_.zp0);
        if (!in(z, p)) return pedantic_fail(FontErrorKind::InvalidPointReference);
        // Clears only the axes the freedom vector has a part in, the reverse of touch().
        if (gs_.free_x != 0) z.touch[p] &= static_cast<std::uint8_t>(~kTouchX);
        if (gs_.free_y != 0) z.touch[p] &= static_cast<std::uint8_t>(~kTouchY);
        return true;
      }
      case tt_op::IUP_Y: case tt_op::IUP_X: {
        // In compatibility mode, once both directions are done, further IUPs do nothing.
        if (s_.compat == 7) return true;
        if (!charge_points(glyph_.n_points)) return false;
        // Records the direction, so the mode goes from 4 to 5 or 6 and then to 7, the value at
        // which set_point() also freezes y.
        if (s_.compat & 4) s_.compat |= (op == tt_op::IUP_Y) ? 1 : 2;
        interpolate_untouched(glyph_, op == tt_op::IUP_X);
        return true;
      }
      case tt_op::GC_CURRENT: case tt_op::GC_ORIGINAL: {
        const auto p = static_cast<std::uint32_t>(take());
        if (op == tt_op::GC_CURRENT) {
          const Vec2 c = cur(gs_.zp2, p);
          push(project_vector(c.x, c.y, gs_.proj_x, gs_.proj_y));
        } else {
          const Vec2 o = org(gs_.zp2, p);
          push(project_vector(o.x, o.y, gs_.dual_x, gs_.dual_y));
        }
        return true;
      }
      case tt_op::SCFS: {
        const std::int32_t k = take();
        const auto p = static_cast<std::uint32_t>(take());
        GlyphZone& z = zone(gs_.zp2);
        if (!in(z, p)) return pedantic_fail(FontErrorKind::InvalidPointReference);
        const Vec2 c = cur(gs_.zp2, p);
        // Moves the point by the difference so that its projected coordinate becomes k.
        move_point(gs_.zp2, p, std::int64_t{k} - project_vector(c.x, c.y, gs_.proj_x, gs_.proj_y));
        // A twilight point has no outline of its own, so its new position also becomes the
        // original that later distances are measured from.
        if (gs_.zp2 == 0) {
          z.org_x[p] = z.cur_x[p];
          z.org_y[p] = z.cur_y[p];
        }
        return true;
      }
      case tt_op::MD_CURRENT: case tt_op::MD_ORIGINAL: {
        const auto a = static_cast<std::uint32_t>(take()), b = static_cast<std::uint32_t>(take());
        if (op == tt_op::MD_CURRENT) {
          // Measures b in zp0 minus a in zp1, where a was on top of the stack.
          push(project(cur(gs_.zp0, b), cur(gs_.zp1, a)));
        } else {
          push(original_distance(gs_.zp0, b, gs_.zp1, a, gs_.zp0 == 1 && gs_.zp1 == 1, true));
        }
        return true;
      }
      case tt_op::FLIPPT: return flippt();
      case tt_op::FLIPRGON: case tt_op::FLIPRGOFF: take(); take(); return true;
    }
    return undefined_instruction(op);
  }

  // Moving points: MDAP, MIAP, MDRP, MIRP, MSIRP, the shifts, IP, ALIGNRP, ISECT and ALIGNPTS.
  bool moves_instruction(std::uint8_t op) {
    switch (op) {
      case tt_op::ISECT: {
        const auto b1 = static_cast<std::uint32_t>(take()), b0 = static_cast<std::uint32_t>(take());
        const auto a1 = static_cast<std::uint32_t>(take()), a0 = static_cast<std::uint32_t>(take());
        const auto p = static_cast<std::uint32_t>(take());
        return isect(b1, b0, a1, a0, p);
      }
      case tt_op::ALIGNPTS: {
        const auto p2 = static_cast<std::uint32_t>(take()), p1 = static_cast<std::uint32_t>(take());
        // Each point goes half the way to the other. The half is cut off towards zero, so a
        // distance of 7 moves both by 3 and leaves them 1 apart.
        const std::int32_t d = project(cur(gs_.zp0, p1), cur(gs_.zp1, p2)) / 2;
        move_point(gs_.zp1, p2, d);
        move_point(gs_.zp0, p1, -std::int64_t{d});
        return true;
      }
      case tt_op::MDAP_NO_ROUND: case tt_op::MDAP_ROUND: return mdap(static_cast<std::uint32_t>(take()));
      case tt_op::SHP_RP2: case tt_op::SHP_RP1: return shp();
      case tt_op::SHC_RP2: case tt_op::SHC_RP1: return shc(take());
      // The operand is popped but not used; shz() takes the zone from zp2.
      case tt_op::SHZ_RP2: case tt_op::SHZ_RP1: take(); return shz();
      case tt_op::SHPIX: return shpix(take());
      case tt_op::IP: return ip();
      case tt_op::MSIRP_KEEP_RP0: case tt_op::MSIRP_SET_RP0: {
        const std::int32_t d = take();
        return msirp(d, static_cast<std::uint32_t>(take()));
      }
      case tt_op::ALIGNRP: return alignrp();
      case tt_op::MIAP_NO_ROUND: case tt_op::MIAP_ROUND: {
        const std::int32_t c = take();
        return miap(c, static_cast<std::uint32_t>(take()));
      }
      default:
        break;
    }
    if (op >= tt_op::MDRP_FIRST && op <= tt_op::MDRP_LAST) return mdrp(static_cast<std::uint32_t>(take()));
    // One bound is enough because the MIRP opcodes run to the end of the opcode range.
    if (op >= tt_op::MIRP_FIRST) {
      const std::int32_t c = take();
      return mirp(c, static_cast<std::uint32_t>(take()));
    }
    return undefined_instruction(op);
  }

  // The delta exceptions of points and CVT entries.
  bool deltas_instruction(std::uint8_t op) {
    switch (op) {
      // The argument shifts the size window, so the three instructions cover 48 consecutive sizes
      // starting at the delta base.
      case tt_op::DELTAP1: return delta_point(0);
      case tt_op::DELTAP2: return delta_point(16);
      case tt_op::DELTAP3: return delta_point(32);
      case tt_op::DELTAC1: return delta_cvt(0);
      case tt_op::DELTAC2: return delta_cvt(16);
      case tt_op::DELTAC3: return delta_cvt(32);
    }
    return undefined_instruction(op);
  }
};

}  // namespace

std::shared_ptr<const std::vector<std::uint8_t>> make_code(std::vector<std::uint8_t> bytes) {
  // The bytes become immutable and shared, so several holders can use one program without copying
  // it.
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

FontResult<void> execute_bytecode(HinterState& state, GlyphZone& glyph) {
  // A fresh Exec starts its counters at zero, so the limits apply to each call separately. On an
  // error the state and the zone keep whatever the program had changed so far; nothing is rolled
  // back.
  Exec exec(state, glyph);
  return exec.run();
}

}  // namespace mavrel::fontengine
