// The Type 1 charstring interpreter.
#include "fontengine/font/type1_charstring.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "fontengine/tt/cff.hpp"
#include "fontengine/tt/outline_sink.hpp"

namespace mavrel::fontengine {

namespace {

// Runs the bytes of a Type 1 glyph on an operand stack and appends the resulting points, tags and
// contour ends to one outline. Each byte starts a number, which is pushed, or an operator, which
// reads the stack and usually empties it. A move is held back until a line or curve draws from it,
// and a contour is ended by the next move, a closepath or the end of the glyph. For an accented
// character the entry function runs two further decoders, which append to the same outline and
// share the step counter. Coordinate sums saturate at the 32-bit limits.
constexpr std::int32_t t1_add(std::int32_t a, std::int32_t b) {
  const std::int64_t s = std::int64_t{a} + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(s, INT32_MIN, INT32_MAX));
}

FontError t1_format_error(const char* text) { return FontError::invalid_file_format(text); }

// The points one glyph may hold; contour ends beyond 32767 are refused when a
// contour closes.
constexpr OutlineSinkLimits kType1Limits{0x10000, 32767, "Type 1 contour endpoint out of range"};

// The points of a Type 1 outline, in whole font units.
struct Type1Points {
  // Borrowed: the outline must outlive the sink, and the decoders of an accented character append
  // to the same one in turn.
  Type1GlyphOutline* outline;
  std::size_t size() const { return outline->points.size(); }
  // Points and tags grow and shrink together, so index i names the same point in both.
  void push(std::int32_t x, std::int32_t y, std::uint8_t tag, std::uint8_t on_curve) {
    outline->points.push_back(Type1Point{x, y, on_curve});
    outline->tags.push_back(tag);
  }
  void pop() {
    outline->points.pop_back();
    outline->tags.pop_back();
  }
  std::int32_t x(std::size_t i) const { return outline->points[i].x; }
  std::int32_t y(std::size_t i) const { return outline->points[i].y; }
  std::vector<std::uint16_t>& contour_ends() { return outline->contour_ends; }
  // Needs at least one point, since back() on an empty vector is undefined. The tag stays as it
  // was.
  void set_last(std::int32_t x, std::int32_t y) {
    Type1Point& last = outline->points.back();
    last.x = x;
    last.y = y;
  }
};

// The operands of seac, kept until the run has ended. The base and accent are character codes in
// the standard encoding, not glyph indices.
struct Type1Seac {
  std::int32_t asb = 0, adx = 0, ady = 0;
  std::int32_t base = 0, accent = 0;
};

// Serves one program: run resets the program and position but not the stacks, flags or current
// point, so each glyph or component needs a new decoder.
class Type1Decoder {
 public:
  // The origin (ox, oy) shifts a whole component. It is added wherever a position is set
  // absolutely, and relative moves then carry it along. The font, outline and counter are held by
  // reference and must outlive the decoder.
  Type1Decoder(const Type1Font& font, Type1GlyphOutline& out, std::uint32_t& steps, std::int32_t ox, std::int32_t oy)
      : font_(font), sink_(Type1Points{&out}, kType1Limits), steps_(steps), ox_(ox), oy_(oy), x_(ox), y_(oy) {}

  FontResult<void> run(Bytes program);
  const std::optional<Type1Seac>& seac() const { return seac_; }
  // The side bearing as the program gave it, without the origin.
  std::int32_t sbx() const { return sbx_; }
  std::int32_t advance() const { return advance_; }

 private:
  FontResult<void> push(std::int32_t v) {
    if (sp_ >= kType1MaxOperands) return std::unexpected(t1_format_error("Type 1 charstring stack overflow"));
    stack_[sp_++] = v;
    return {};
  }

  // A move waits for the segment that draws from it.
  FontResult<void> emit_pending() {
    if (!move_pending_) return {};
    // Lowered first, so later segments of the same contour add no second start point.
    move_pending_ = false;
    return sink_.point(pending_x_, pending_y_, 1);
  }

  // A contour ends at the last point put, as it stands.
  FontResult<void> close_contour() {
    // A move that nothing was drawn from leaves no contour, so two moves in a row yield no stray
    // single point.
    if (!path_open_ || move_pending_ || sink_.empty()) return {};
    return sink_.end_contour();
  }

  FontResult<void> move_by(std::int32_t dx, std::int32_t dy) {
    if (flex_active_) {
      // Inside a flex sequence the movetos only move the current point.
      x_ = t1_add(x_, dx);
      y_ = t1_add(y_, dy);
      return {};
    }
    // Must come before the new move is marked pending, because close_contour does nothing while a
    // move waits and the old contour would stay open.
    if (auto r = close_contour(); !r) return r;
    x_ = t1_add(x_, dx);
    y_ = t1_add(y_, dy);
    move_pending_ = true;
    path_open_ = true;
    pending_x_ = x_;
    pending_y_ = y_;
    return {};
  }

  // Leaves the pending start point alone, so callers run emit_pending first.
  FontResult<void> line_by(std::int32_t dx, std::int32_t dy) {
    x_ = t1_add(x_, dx);
    y_ = t1_add(y_, dy);
    return sink_.line_to(x_, y_);
  }

  // Takes absolute points, which lets flex pass its recorded ones. The current point becomes the
  // end point, from which the next relative operand counts.
  FontResult<void> curve_abs(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2, std::int32_t x3,
                             std::int32_t y3) {
    x_ = x3;
    y_ = y3;
    return sink_.curve_to(x1, y1, x2, y2, x3, y3);
  }

  FontResult<void> alternating_curve(bool horizontal);
  FontResult<void> call_other_subr();

  const Type1Font& font_;
  OutlineSink<Type1Points> sink_;
  std::uint32_t& steps_;
  std::int32_t ox_, oy_;

  std::array<std::int32_t, kType1MaxOperands> stack_{};
  unsigned sp_ = 0;
  // Results of the last callothersubr, taken back by pop (top at the end).
  std::array<std::int32_t, kType1MaxOperands> ps_stack_{};
  unsigned ps_sp_ = 0;

  struct Frame {
    Bytes program;
    std::size_t pos = 0;
  };
  // Where each active caller resumes. Depth 0 is the glyph's own program.
  std::array<Frame, kType1MaxCallDepth> frames_{};
  unsigned depth_ = 0;
  Bytes program_;
  std::size_t pos_ = 0;

  std::int32_t x_ = 0, y_ = 0;
  bool move_pending_ = false;
  std::int32_t pending_x_ = 0, pending_y_ = 0;
  bool path_open_ = false;
  std::int32_t advance_ = 0;
  std::int32_t sbx_ = 0;

  bool flex_active_ = false;
  // Absolute positions, origin included. The first is recorded and counted, but the two curves use
  // the other six.
  std::array<std::pair<std::int32_t, std::int32_t>, 7> flex_points_{};
  unsigned flex_count_ = 0;

  std::optional<Type1Seac> seac_;
};

// Each group of four operands is one curve whose first and last tangents lie on different axes.
// From (100, 50), operands 10 20 30 40 give (110, 50), (130, 80), (130, 120) when horizontal, and
// (100, 60), (120, 90), (160, 90) otherwise.
FontResult<void> Type1Decoder::alternating_curve(bool horizontal) {
  const unsigned n = sp_;
  if (n == 1) return std::unexpected(t1_format_error("Type 1 alternating curve stack underflow"));
  if (n == 0) return {};
  unsigned i = 0;
  if (n >= 4) {
    if (auto r = emit_pending(); !r) return r;
    for (; i + 4 <= n; i += 4) {
      const std::int32_t a0 = stack_[i], a1 = stack_[i + 1], a2 = stack_[i + 2], a3 = stack_[i + 3];
      FontResult<void> r;
      if (horizontal) {
        const std::int32_t c1x = t1_add(x_, a0), c1y = y_;
        const std::int32_t c2x = t1_add(c1x, a1), c2y = t1_add(y_, a2);
        r = curve_abs(c1x, c1y, c2x, c2y, c2x, t1_add(c2y, a3));
      } else {
        const std::int32_t c1x = x_, c1y = t1_add(y_, a0);
        const std::int32_t c2x = t1_add(x_, a1), c2y = t1_add(c1y, a2);
        r = curve_abs(c1x, c1y, c2x, c2y, t1_add(c2x, a3), c2y);
      }
      if (!r) return r;
    }
  }
  if (i < n) {
    // One to three operands left over: only the last moves the current point,
    // and the last point so far with it.
    const std::int32_t d = stack_[n - 1];
    if (horizontal) {
      x_ = t1_add(x_, d);
    } else {
      y_ = t1_add(y_, d);
    }
    sink_.move_last(x_, y_);
  }
  return {};
}

// OtherSubrs: 0 ends a flex (drawing its two curves), 1 starts one, 2 adds a
// flex point, 3 is hint replacement; the arguments of every other one come
// back unchanged through pop.
FontResult<void> Type1Decoder::call_other_subr() {
  if (sp_ < 2) return std::unexpected(t1_format_error("Type 1 callothersubr stack underflow"));
  // From the top down the stack holds the procedure number, the argument count, then the
  // arguments.
  const std::int32_t k = stack_[sp_ - 1];
  const std::int32_t n = stack_[sp_ - 2];
  if (n < 0) return std::unexpected(t1_format_error("Type 1 callothersubr argument count is invalid"));
  // The subtraction cannot wrap, as sp_ is at least 2 here. Passing this test keeps args inside
  // the stack and count small enough for ps_stack_.
  if (static_cast<std::uint32_t>(n) > sp_ - 2) {
    return std::unexpected(t1_format_error("Type 1 callothersubr arguments are missing"));
  }
  if (k < 0 || (k == 0 && n != 3) || (k == 1 && n != 0)) {
    return std::unexpected(t1_format_error("Type 1 callothersubr procedure is invalid"));
  }
  const unsigned count = static_cast<unsigned>(n);
  const std::int32_t* args = &stack_[sp_ - 2 - count];
  // Results of an earlier call that were not popped are dropped.
  ps_sp_ = 0;
  if (k == 0) {
    if (!flex_active_ || flex_count_ != 7) return std::unexpected(t1_format_error("Type 1 flex sequence is malformed"));
    flex_active_ = false;
    // A flex may be the first segment after a move, so its start point has to go out before the
    // curves.
    if (auto r = emit_pending(); !r) return r;
    const auto& p = flex_points_;
    if (auto r = curve_abs(p[1].first, p[1].second, p[2].first, p[2].second, p[3].first, p[3].second); !r) return r;
    if (auto r = curve_abs(p[4].first, p[4].second, p[5].first, p[5].second, p[6].first, p[6].second); !r) return r;
    // The end point comes back as x then y.
    ps_stack_[0] = args[2];
    ps_stack_[1] = args[1];
    ps_sp_ = 2;
  } else if (k == 1) {
    flex_active_ = true;
    flex_count_ = 0;
  } else if (k == 2 && flex_active_) {
    if (flex_count_ >= flex_points_.size()) return std::unexpected(t1_format_error("Type 1 flex sequence is malformed"));
    // The preceding moves have already advanced the current point, so it is what gets recorded.
    flex_points_[flex_count_++] = {x_, y_};
  } else {
    // Stored in reverse because pop takes from the end: arguments 5 6 7 are popped as 5, 6, 7 and
    // so regain their order on the operand stack.
    for (unsigned i = 0; i < count; ++i) ps_stack_[count - 1 - i] = args[i];
    ps_sp_ = count;
  }
  sp_ -= 2 + count;
  return {};
}

FontResult<void> Type1Decoder::run(Bytes program) {
  program_ = program;
  pos_ = 0;
  for (;;) {
    if (pos_ >= program_.size()) {
      // Running out of bytes ends the glyph at the outer level, and acts as a return inside a
      // subroutine.
      if (depth_ == 0) return close_contour();
      --depth_;
      program_ = frames_[depth_].program;
      pos_ = frames_[depth_].pos;
      continue;
    }
    // The depth limit alone does not bound the work, since subroutines that each make several
    // calls multiply it. A number counts as one step however many bytes it takes.
    if (++steps_ > kType1StepBudget) return std::unexpected(t1_format_error("Type 1 charstring runs too long"));
    const std::uint8_t b = program_[pos_++];
    auto next_byte = [&]() -> FontResult<std::int32_t> {
      if (pos_ >= program_.size()) return std::unexpected(FontError::invalid_glyph_outline("Type 1 number truncated"));
      return program_[pos_++];
    };
    if (b >= 32) {
      std::int32_t v;
      if (b <= 246) {
        // One byte covers -107 to 107: 32 gives -107, 139 gives 0, 246 gives 107.
        v = b - 139;
      } else if (b <= 254) {
        auto b1 = next_byte();
        if (!b1) return std::unexpected(std::move(b1.error()));
        // Two bytes cover 108 to 1131 and the same range negated: 247 0 gives 108, 250 255 gives
        // 1131, 251 0 gives -108.
        v = b <= 250 ? (b - 247) * 256 + *b1 + 108 : -(b - 251) * 256 - *b1 - 108;
      } else {
        // Four bytes, high byte first, gathered unsigned so that the shifts cannot overflow. FF FF
        // FF FE becomes -2.
        std::uint32_t u = 0;
        for (int i = 0; i < 4; ++i) {
          auto bi = next_byte();
          if (!bi) return std::unexpected(std::move(bi.error()));
          u = (u << 8) | static_cast<std::uint32_t>(*bi);
        }
        v = static_cast<std::int32_t>(u);
      }
      if (auto r = push(v); !r) return r;
      continue;
    }
    FontResult<void> r;
    // Operators that pass operands on, such as callsubr, return, pop and div, set this to false;
    // the others leave the stack empty.
    bool clear = true;
    switch (b) {
      case 13:  // hsbw
        if (sp_ < 2) return std::unexpected(t1_format_error("Type 1 hsbw stack underflow"));
        // Read from the bottom of the stack, whereas the moves read from the top.
        sbx_ = stack_[0];
        x_ = t1_add(ox_, stack_[0]);
        y_ = oy_;
        advance_ = stack_[1];
        break;
      case 21:  // rmoveto
        if (sp_ < 2) return std::unexpected(t1_format_error("Type 1 rmoveto stack underflow"));
        r = move_by(stack_[sp_ - 2], stack_[sp_ - 1]);
        break;
      case 22:  // hmoveto
      case 4:   // vmoveto
        if (sp_ < 1) return std::unexpected(t1_format_error("Type 1 charstring stack underflow"));
        r = b == 22 ? move_by(stack_[sp_ - 1], 0) : move_by(0, stack_[sp_ - 1]);
        break;
      case 5:  // rlineto
        // With too few operands nothing is drawn and a waiting move goes on waiting. An odd
        // operand at the end is ignored.
        if (sp_ >= 2) {
          r = emit_pending();
          for (unsigned i = 0; i + 2 <= sp_ && r; i += 2) r = line_by(stack_[i], stack_[i + 1]);
        }
        break;
      case 6:  // hlineto
      case 7:  // vlineto
        if (sp_ >= 1) {
          r = emit_pending();
          for (unsigned i = 0; i < sp_ && r; ++i) r = b == 6 ? line_by(stack_[i], 0) : line_by(0, stack_[i]);
        }
        break;
      case 8:  // rrcurveto
        if (sp_ >= 6) {
          r = emit_pending();
          for (unsigned i = 0; i + 6 <= sp_ && r; i += 6) {
            const std::int32_t x1 = t1_add(x_, stack_[i]), y1 = t1_add(y_, stack_[i + 1]);
            const std::int32_t x2 = t1_add(x1, stack_[i + 2]), y2 = t1_add(y1, stack_[i + 3]);
            r = curve_abs(x1, y1, x2, y2, t1_add(x2, stack_[i + 4]), t1_add(y2, stack_[i + 5]));
          }
        }
        break;
      case 30:  // vhcurveto
      case 31:  // hvcurveto
        r = alternating_curve(b == 31);
        break;
      case 9:  // closepath
        // Has to precede the two resets, because it reads both flags. The current point is kept
        // for the next relative move.
        r = close_contour();
        path_open_ = false;
        move_pending_ = false;
        break;
      case 14:  // endchar
        // Ends the glyph from any call depth, with no unwinding of the frames.
        return close_contour();
      case 10:  // callsubr: the operands below the index pass to the subroutine
      {
        if (sp_ < 1) return std::unexpected(t1_format_error("Type 1 charstring stack underflow"));
        const std::int32_t index = stack_[--sp_];
        // The sign is tested before the cast to an unsigned index. An entry without a subroutine
        // is refused like one out of range.
        if (index < 0 || static_cast<std::size_t>(index) >= font_.subrs.size() ||
            !font_.subrs[static_cast<std::size_t>(index)]) {
          return std::unexpected(t1_format_error("Type 1 subroutine index is invalid"));
        }
        if (depth_ >= kType1MaxCallDepth) return std::unexpected(t1_format_error("Type 1 subroutine nesting is too deep"));
        // The position is already past the callsubr byte, so the return resumes at the next
        // operator.
        frames_[depth_++] = Frame{program_, pos_};
        const auto& subr = *font_.subrs[static_cast<std::size_t>(index)];
        program_ = Bytes(subr);
        pos_ = 0;
        clear = false;
        break;
      }
      case 11:  // return
        if (depth_ == 0) return std::unexpected(t1_format_error("Type 1 return outside a subroutine"));
        --depth_;
        program_ = frames_[depth_].program;
        pos_ = frames_[depth_].pos;
        clear = false;
        break;
      case 12: {
        if (pos_ >= program_.size()) return close_contour();
        const std::uint8_t e = program_[pos_++];
        switch (e) {
          case 7:  // sbw
            if (sp_ < 4) return std::unexpected(t1_format_error("Type 1 sbw stack underflow"));
            sbx_ = stack_[0];
            x_ = t1_add(ox_, stack_[0]);
            y_ = t1_add(oy_, stack_[1]);
            // The third operand is the advance. The fourth must be present but is not used.
            advance_ = stack_[2];
            break;
          case 33:  // setcurrentpoint
            if (sp_ < 2) return std::unexpected(t1_format_error("Type 1 setcurrentpoint stack underflow"));
            x_ = t1_add(ox_, stack_[sp_ - 2]);
            y_ = t1_add(oy_, stack_[sp_ - 1]);
            // A start point still waiting follows the new position, or the contour would begin at
            // the old one.
            if (move_pending_) {
              pending_x_ = x_;
              pending_y_ = y_;
            }
            break;
          case 16:  // callothersubr
            r = call_other_subr();
            clear = false;
            break;
          case 17:  // pop
            if (ps_sp_ == 0) return std::unexpected(t1_format_error("Type 1 pop has no value"));
            r = push(ps_stack_[--ps_sp_]);
            clear = false;
            break;
          case 12: {  // div
            if (sp_ < 2) return std::unexpected(t1_format_error("Type 1 div stack underflow"));
            const std::int64_t b2 = stack_[--sp_];
            const std::int64_t a = stack_[sp_ - 1];
            if (b2 == 0) return std::unexpected(t1_format_error("Type 1 division by zero"));
            // Whole font units: the quotient rounded, halves away from zero.
            const std::int64_t q = (2 * a + (((a < 0) == (b2 < 0)) ? b2 : -b2)) / (2 * b2);
            stack_[sp_ - 1] = static_cast<std::int32_t>(std::clamp<std::int64_t>(q, INT32_MIN, INT32_MAX));
            clear = false;
            break;
          }
          case 6:  // seac: asb adx ady bchar achar
            if (sp_ < 5) return std::unexpected(t1_format_error("Type 1 seac stack underflow"));
            seac_ = Type1Seac{stack_[sp_ - 5], stack_[sp_ - 4], stack_[sp_ - 3], stack_[sp_ - 2], stack_[sp_ - 1]};
            sp_ = 0;
            // The run stops here; the caller draws both components once it sees seac_ set.
            return close_contour();
          default:  // dotsection, vstem3, hstem3 and the rest
            break;
        }
        break;
      }
      default:  // hstem, vstem and the reserved operators
        break;
    }
    // Failures from the helpers called in the switch leave here, before the stack is touched.
    if (!r) return r;
    if (clear) sp_ = 0;
  }
}

// Goes from code to standard name to glyph by a linear search, where the first match wins. Code 65
// looks for the glyph named A. A code outside 0 to 255 or without a standard name finds nothing.
std::optional<std::uint16_t> t1_glyph_by_standard_code(const Type1Font& font, std::int32_t code) {
  if (code < 0 || code > 255) return std::nullopt;
  const std::uint16_t sid = standard_encoding_sid(static_cast<std::uint8_t>(code));
  if (sid == 0) return std::nullopt;
  const std::string_view name = cff_standard_string(sid);
  for (std::size_t g = 0; g < font.glyphs.size(); ++g) {
    if (font.glyphs[g].name == name) return static_cast<std::uint16_t>(g);
  }
  return std::nullopt;
}

}  // namespace

// The outline is local, so a failure in the glyph or a component returns the error and no partial
// outline.
FontResult<Type1GlyphOutline> run_type1_charstring(const Type1Font& font, std::uint16_t glyph) {
  if (glyph >= font.glyphs.size()) return std::unexpected(FontError::invalid_argument("Type 1 glyph index out of range"));
  Type1GlyphOutline out;
  const Bytes program(font.glyphs[glyph].charstring);
  out.points.reserve(program.size() / 2);
  out.tags.reserve(program.size() / 2);
  std::uint32_t steps = 0;
  Type1Decoder decoder(font, out, steps, 0, 0);
  if (auto r = decoder.run(program); !r) return std::unexpected(std::move(r.error()));
  // The width comes from the accented glyph itself; those of its components are not used.
  out.advance_width = decoder.advance();
  if (const auto& seac = decoder.seac()) {
    // An accented character: the base glyph as it stands, then the accent
    // moved by (adx + sbx - asb, ady); neither may be accented itself.
    const auto base = t1_glyph_by_standard_code(font, seac->base);
    const auto accent = t1_glyph_by_standard_code(font, seac->accent);
    if (!base || !accent) return std::unexpected(t1_format_error("Type 1 seac component glyph is missing"));
    // With adx 200, sbx 50 and asb 30, dx is 220. An accent whose own hsbw adds a side bearing of
    // 30 then starts at 250, which is adx + sbx.
    const std::int32_t dx = t1_add(t1_add(seac->adx, decoder.sbx()), -seac->asb);
    const std::uint16_t parts[2] = {*base, *accent};
    for (int k = 0; k < 2; ++k) {
      Type1Decoder part(font, out, steps, k == 0 ? 0 : dx, k == 0 ? 0 : seac->ady);
      if (auto r = part.run(Bytes(font.glyphs[parts[k]].charstring)); !r) return std::unexpected(std::move(r.error()));
      // A component that reaches seac stops there without drawing its own parts, so the nesting
      // ends at one level.
      if (part.seac()) {
        return std::unexpected(t1_format_error("Type 1 seac component is itself an accented character"));
      }
    }
  }
  return out;
}

}  // namespace mavrel::fontengine
