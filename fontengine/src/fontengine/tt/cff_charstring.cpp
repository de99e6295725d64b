// The Type 2 charstring interpreter: one glyph program of a 'CFF ' or 'CFF2'
// table into an unscaled GlyphRecord. It runs the whole operator set: stem
// hints (counted for the hint-mask length, otherwise without effect), hint
// and counter masks, local and global subroutines, every path operator
// including the flex family, the arithmetic and storage operators, CFF2's
// vsindex and blend, and the accented characters of endchar.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "fontengine/tt/cff.hpp"
#include "fontengine/tt/outline_sink.hpp"
#include "fontengine/tt/type2_operators.hpp"

namespace mavrel::fontengine {

namespace {

// One operand: a plain integer, or a 16.16 number (byte 255, and results of
// mul, div, sqrt, random and blends).
struct Type2Operand {
  // Whole units when is_fixed is false, otherwise the raw 16.16 bits: 1.5 is stored as 98304 with
  // is_fixed set. Code that reads this field directly has to look at the flag or work the same way
  // in both forms.
  std::int32_t value = 0;
  bool is_fixed = false;
};

// Going through uint32 makes an overflowing sum wrap modulo 2^32. Plain signed addition would be
// undefined behaviour there, and charstring deltas can add up to any size.
constexpr std::int32_t t2_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
constexpr std::int32_t t2_sub(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
constexpr std::int32_t t2_neg(std::int32_t a) { return static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(a)); }

// The 16.16 value of an operand (an integer times 65536, wrapping).
constexpr std::int32_t t2_fixed(Type2Operand op) {
  // An integer outside -32768..32767 loses its high bits here: 40000 comes out as -25536.0. The
  // shift is done unsigned so that the wrap is well defined.
  return op.is_fixed ? op.value : static_cast<std::int32_t>(static_cast<std::uint32_t>(op.value) << 16);
}
// The whole value of an operand (the floor of a 16.16 number).
constexpr std::int32_t t2_integer(Type2Operand op) { return op.is_fixed ? op.value >> 16 : op.value; }

// 16.16 product rounded to nearest, halves away from zero, kept in 32 bits.
constexpr std::int32_t t2_mul(std::int32_t a, std::int32_t b) {
  // The 64-bit product cannot overflow. Taking one off for negative products sends ties away from
  // zero: -1 times 0x8000 gives -32768, which becomes -1 after the addition and shifts to -1,
  // where it would otherwise shift to 0.
  const std::int64_t p = std::int64_t{a} * b;
  return static_cast<std::int32_t>((p + 0x8000 - (p < 0 ? 1 : 0)) >> 16);
}

// The amount added to a subroutine operand to get its index, so that short negative numbers are
// usable too. With 100 subroutines the bias is 107, and operand -107 calls entry 0.
std::int32_t t2_subr_bias(std::size_t count) {
  if (count < 1240) return 107;
  if (count < 33900) return 1131;
  return 32768;
}

// A work bound per glyph: operators and numbers executed, subroutine bodies
// included. Legitimate glyphs run a few thousand.
constexpr std::uint32_t kType2StepBudget = 1u << 20;
// The most points one glyph record may hold (contour end indices are u16).
constexpr std::size_t kType2MaxPoints = 0x10000;
constexpr unsigned kType2TransientSize = 32;
// The stack storage is sized for the larger CFF2 limit in both formats; push enforces the limit of
// the format at hand through max_operands_.
constexpr unsigned kType2OperandCapacity = kType2MaxOperandsCff2 + 8;

FontError t2_outline_error(const char* text) { return FontError::invalid_glyph_outline(text); }

// An accented character asked for by endchar.
struct Type2Seac {
  // Read from the first two endchar operands. They shift the start point of the accent's program
  // and leave the base glyph alone.
  std::int32_t adx = 0, ady = 0;  // 16.16 offset of the accent
  // StandardEncoding character codes, not glyph indexes; cff_seac_glyph translates them through
  // the font's charset.
  std::uint8_t base = 0, accent = 0;
};

// What a glyph run needs besides its program.
struct Type2Context {
  // The pointers are borrowed from the font and may be null. A null subroutine list counts as
  // empty, so any call into it fails with an index error.
  const CffByteList* global_subrs = nullptr;
  const CffByteList* local_subrs = nullptr;
  // When null, the random operator works from a state of 0 and stores nothing back.
  const CffRandomState* random_state = nullptr;
  bool cff2 = false;
  const ItemVariationStore* vstore = nullptr;
  std::span<const std::int16_t> coords;
  // The starting value, taken from the glyph's Private font; the vsindex operator can replace it
  // during the run.
  std::uint16_t vsindex = 0;
};

// The 16.16 scalar of one variation region at F2Dot14 coordinates (missing
// coordinates read as 0).
std::int32_t cff2_region_scalar(const VariationRegion& region, std::span<const std::int16_t> coords) {
  // Starts at 1.0 and is multiplied by one factor per axis, so a single axis outside its range
  // brings the whole region to 0.
  std::int64_t scalar = 0x10000;
  for (std::size_t axis = 0; axis < region.size(); ++axis) {
    const RegionAxis& r = region[axis];
    // An axis with a peak of 0 does not take part in the region and leaves the scalar as it is.
    if (r.peak == 0) continue;
    // F2Dot14 times 4 is 16.16, the scale that the region's start, peak and end are compared in:
    // 0.5 goes from 8192 to 32768.
    const std::int64_t c = axis < coords.size() ? std::int64_t{coords[axis]} * 4 : 0;
    // This test has to come before the range test. A region whose peak equals its end, such as 0,
    // 1, 1, would otherwise give 0 at its own peak instead of full effect.
    if (c == r.peak) continue;
    if (c <= r.start || c >= r.end) return 0;
    if (c < r.peak) {
      // Here start < c < peak, so d is positive and the division below is defined. With start 0,
      // peak 1.0 and c 0.5, the factor is 32768/65536 and a scalar of 1.0 becomes 0.5.
      const std::int64_t d = std::int64_t{r.peak} - r.start;
      scalar = (scalar * (c - r.start) + d / 2) / d;
    } else {
      // The falling side, with peak < c < end, so d is again positive. The factor goes from 1 at
      // the peak down to 0 at the end.
      const std::int64_t d = std::int64_t{r.end} - r.peak;
      scalar = (scalar * (r.end - c) + d / 2) / d;
    }
  }
  return static_cast<std::int32_t>(scalar);
}

// The points of a glyph record in whole font units, and their 16.16 places
// beside them.
struct Type2Points {
  // Both pointers are borrowed. The two vectors must stay the same length, with entry i of each
  // describing the same point, so points are added and removed only in pairs through push and pop.
  GlyphRecord* record;
  std::vector<PointI32>* fixed;
  std::size_t size() const { return record->points.size(); }
  void push(std::int32_t x, std::int32_t y, std::uint8_t tag, std::uint8_t on_curve) {
    // The right shift takes the floor, also below zero: 1.75 becomes 1 and -0.25 becomes -1. The
    // exact place survives in `fixed`.
    record->points.push_back(GlyphPoint{x >> 16, y >> 16, tag, on_curve});
    fixed->push_back(PointI32{x, y});
  }
  void pop() {
    record->points.pop_back();
    fixed->pop_back();
  }
  std::int32_t x(std::size_t i) const { return record->points[i].x; }
  std::int32_t y(std::size_t i) const { return record->points[i].y; }
  std::vector<std::uint16_t>& contour_ends() { return record->contour_ends; }
};

constexpr OutlineSinkLimits kType2Limits{kType2MaxPoints, 0xFFFF, "CFF: too many points"};

// The state of one glyph run (Type2Decoder).
class Type2Decoder {
 public:
  // The context, the output vectors and the step counter are held by reference and must outlive
  // the decoder. The counter belongs to the caller so that several programs drawing one glyph
  // share a single budget.
  Type2Decoder(const Type2Context& ctx, GlyphRecord& out, std::vector<PointI32>& fixed, std::uint32_t& steps)
      : ctx_(ctx), sink_(Type2Points{&out, &fixed}, kType2Limits), steps_(steps) {
    max_operands_ = ctx.cff2 ? kType2MaxOperandsCff2 : kType2MaxOperands;
    // CFF2 charstrings carry no advance width.
    width_seen_ = ctx.cff2;
    vsindex_ = ctx.vsindex;
    // The bias depends only on the subroutine count, so it is worked out once per run. Without a
    // list the default of 107 stays, but no index is in range then.
    if (ctx.global_subrs) global_bias_ = t2_subr_bias(ctx.global_subrs->size());
    if (ctx.local_subrs) local_bias_ = t2_subr_bias(ctx.local_subrs->size());
  }

  // Runs `program` from the point (x, y) (16.16). A request for an accented
  // character is stored in `seac`.
  FontResult<void> run(Bytes program, std::int32_t x, std::int32_t y, std::optional<Type2Seac>& seac);

 private:
  // Checks the limit before writing, so a full stack ends the glyph with an error and leaves the
  // stack unchanged.
  FontResult<void> push(Type2Operand op) {
    if (sp_ >= max_operands_) return std::unexpected(FontError(FontErrorKind::CffStackOverflow));
    stack_[sp_++] = op;
    return {};
  }
  Type2Operand& arg(unsigned i) { return stack_[i]; }
  // Counts from the bottom of the stack, so fx(0) is the operand pushed first. Path operators read
  // this way, while the arithmetic ones work from the top at sp_.
  std::int32_t fx(unsigned i) const { return t2_fixed(stack_[i]); }

  // Drops the advance width that may precede the operands of the first stack-clearing operator.
  // `n` is the count the operator itself needs: rmoveto with w dx dy on the stack has n = 2, and
  // the shift leaves dx dy. At most one operand goes, so any further surplus is still there for
  // the caller's count check.
  void width_rule(unsigned n) {
    if (!width_seen_ && sp_ > n) {
      // The source and destination overlap by all but one element, which memmove allows and memcpy
      // does not.
      std::memmove(&stack_[0], &stack_[1], (sp_ - 1) * sizeof(Type2Operand));
      --sp_;
    }
    width_seen_ = true;
  }

  // A contour opens at the current point when a segment finds none open.
  FontResult<void> open_contour() {
    // A moveto has normally opened the contour already. This matters when a program draws a
    // segment without one, or after its contour was closed.
    if (contour_open_) return {};
    contour_open_ = true;
    sink_.start_contour();
    return sink_.point(x_, y_, 1);
  }

  FontResult<void> close_contour() {
    if (!contour_open_) return {};
    contour_open_ = false;
    return sink_.end_closed_contour();
  }

  FontResult<void> move_to(std::int32_t dx, std::int32_t dy) {
    // The old contour must end before the new start point is added, or that point would become
    // part of it.
    if (auto r = close_contour(); !r) return r;
    x_ = t2_add(x_, dx);
    y_ = t2_add(y_, dy);
    return open_contour();
  }

  FontResult<void> line_to(std::int32_t dx, std::int32_t dy) {
    // The contour has to open before x_ and y_ move. Its first point is the current point, which
    // must be where the line starts, not where it ends.
    if (auto r = open_contour(); !r) return r;
    x_ = t2_add(x_, dx);
    y_ = t2_add(y_, dy);
    return sink_.line_to(x_, y_);
  }

  FontResult<void> curve_to(std::int32_t dx1, std::int32_t dy1, std::int32_t dx2, std::int32_t dy2, std::int32_t dx3,
                            std::int32_t dy3) {
    if (auto r = open_contour(); !r) return r;
    // Each delta counts from the point before it, not from the curve's start. From (0, 0), the
    // deltas 10 0, 10 10, 0 10 give control points (10, 0) and (20, 10) and the end point (20,
    // 20).
    const std::int32_t x1 = t2_add(x_, dx1), y1 = t2_add(y_, dy1);
    const std::int32_t x2 = t2_add(x1, dx2), y2 = t2_add(y1, dy2);
    x_ = t2_add(x2, dx3);
    y_ = t2_add(y2, dy3);
    return sink_.curve_to(x1, y1, x2, y2, x_, y_);
  }

  // A line for each operand pair from `first` up to `end`.
  FontResult<void> lines(unsigned first, unsigned end) {
    FontResult<void> r;
    // Stops at the first error, and an unpaired operand at the end is left unread.
    for (unsigned i = first; i + 2 <= end && r; i += 2) r = line_to(fx(i), fx(i + 1));
    return r;
  }

  // A curve for each six operands from `first` up to `end`.
  FontResult<void> curves(unsigned first, unsigned end) {
    FontResult<void> r;
    // Fewer than six operands left at the end draw nothing, so rrcurveto with seven operands draws
    // one curve and ignores the seventh.
    for (unsigned i = first; i + 6 <= end && r; i += 6) {
      r = curve_to(fx(i), fx(i + 1), fx(i + 2), fx(i + 3), fx(i + 4), fx(i + 5));
    }
    return r;
  }

  // Each operand is one line, and the direction flips after each. hlineto with 10 20 30 goes 10
  // across, 20 up and 30 across.
  FontResult<void> alternating_line_to(bool horizontal) {
    for (unsigned i = 0; i < sp_; ++i) {
      const std::int32_t d = fx(i);
      auto r = horizontal ? line_to(d, 0) : line_to(0, d);
      if (!r) return r;
      horizontal = !horizontal;
    }
    width_seen_ = true;
    return {};
  }

  FontResult<void> alternating_curve_to(bool horizontal) {
    const unsigned n = sp_;
    // If n mod 4 is 2 or 3, the first two operands are skipped. With n = 10, start is 2 and stop
    // is 8, and the curves use operands 2 to 5 and 6 to 9.
    unsigned start = n & 2;
    const unsigned stop = n & ~2u;
    while (start < stop) {
      if (start + 4 > n) return std::unexpected(FontError::invalid_file_format("CFF: hvcurveto/vhcurveto argument count"));
      // Exactly five operands left means the last curve carries an extra one. With nine operands,
      // the first curve takes 0 to 3 and the last takes 4 to 8.
      const bool fifth = stop - start == 5;
      const std::int32_t a0 = fx(start), a1 = fx(start + 1), a2 = fx(start + 2), a3 = fx(start + 3);
      const std::int32_t f = fifth ? fx(start + 4) : 0;
      // A curve that leaves horizontally arrives vertically, and the other way round. The fifth
      // operand fills the end coordinate that is otherwise 0, which lets the final curve end at a
      // slant.
      auto r = horizontal ? curve_to(a0, 0, a1, a2, f, a3) : curve_to(0, a0, a1, a2, a3, f);
      if (!r) return r;
      start += fifth ? 5 : 4;
      horizontal = !horizontal;
    }
    return {};
  }

  FontResult<void> stems() {
    // Stem hints come in pairs, so an odd count on the first operator means a width sits at the
    // bottom. Five operands are a width and two stems.
    if (!width_seen_ && (sp_ & 1)) width_rule(sp_ - 1);
    width_seen_ = true;
    // Adds up over all stem operators of the program, because the length of each later hint mask
    // depends on the total so far.
    stem_count_ += sp_ / 2;
    return {};
  }

  FontResult<void> call(bool global);
  FontResult<void> escape(std::uint8_t op);
  FontResult<void> blend();
  FontResult<void> set_vsindex();
  FontResult<void> ensure_scalars();

  const Type2Context& ctx_;
  OutlineSink<Type2Points> sink_;
  std::uint32_t& steps_;

  Bytes program_;
  std::size_t pos_ = 0;
  // Where to resume a caller: its program and the position just after the call operator.
  struct Frame {
    Bytes program;
    std::size_t pos = 0;
  };
  // Entries below depth_ are in use. The array has exactly kType2MaxCallDepth entries, so the
  // depth test in call also keeps the write in bounds.
  std::array<Frame, kType2MaxCallDepth> frames_{};
  unsigned depth_ = 0;

  std::array<Type2Operand, kType2OperandCapacity> stack_{};
  unsigned sp_ = 0;
  unsigned max_operands_ = kType2MaxOperands;
  // Belongs to one decoder, so each program starts with all entries as integer 0, and an accent
  // sees nothing that its base glyph stored.
  std::array<Type2Operand, kType2TransientSize> transient_{};

  std::int32_t x_ = 0, y_ = 0;
  bool contour_open_ = false;
  // Set once an operator has settled whether a width was present; after that, extra operands are
  // no longer taken for one.
  bool width_seen_ = false;
  unsigned stem_count_ = 0;
  std::int32_t global_bias_ = 107, local_bias_ = 107;

  std::uint16_t vsindex_ = 0;
  // True while scalars_ matches vsindex_. Code that changes vsindex_ has to reset it, or blend
  // would weight deltas with the scalars of another data set.
  bool scalars_ready_ = false;
  std::vector<std::int32_t> scalars_;
  // True when every scalar is 0, as at an instance that no region reaches; blend then keeps the
  // default values without any arithmetic.
  bool scalars_zero_ = true;
};

FontResult<void> Type2Decoder::call(bool global) {
  const char* const kind = global ? "global" : "local";
  auto fail = [kind](const char* what) {
    return std::unexpected(FontError::invalid_file_format(std::string("CFF: ") + kind + " subroutine " + what));
  };
  if (sp_ == 0) return std::unexpected(FontError(FontErrorKind::CffTooFewArguments));
  const Type2Operand op = stack_[--sp_];
  // A 16.16 operand is refused even when its value is whole, so the result of mul cannot select a
  // subroutine.
  if (op.is_fixed) return fail("operand is not an integer");
  const CffByteList* subrs = global ? ctx_.global_subrs : ctx_.local_subrs;
  const std::size_t count = subrs ? subrs->size() : 0;
  // The sum is taken in 64 bits because add and sub can leave any 32-bit integer on the stack, and
  // adding the bias to it could overflow.
  const std::int64_t index = std::int64_t{op.value} + (global ? global_bias_ : local_bias_);
  if (index < 0 || static_cast<std::uint64_t>(index) >= count) return fail("index out of range");
  if (depth_ >= kType2MaxCallDepth) return fail("recursion limit");
  // pos_ is already past the call operator, so a later return goes on with the next byte. Operands
  // stay on the stack, which is how callers pass arguments to a subroutine.
  frames_[depth_++] = Frame{program_, pos_};
  program_ = (*subrs)[static_cast<std::size_t>(index)];
  pos_ = 0;
  return {};
}

FontResult<void> Type2Decoder::ensure_scalars() {
  if (scalars_ready_) return {};
  scalars_ready_ = true;
  scalars_.clear();
  scalars_zero_ = true;
  if (!ctx_.vstore) return {};
  // The starting vsindex comes from the Private font without passing through set_vsindex, so it is
  // checked here on first use. blend relies on this check when it indexes the same vector.
  if (vsindex_ >= ctx_.vstore->data.size()) return std::unexpected(t2_outline_error("CFF2: vsindex out of range"));
  const ItemVariationData& data = ctx_.vstore->data[vsindex_];
  scalars_.reserve(data.region_indexes.size());
  for (std::uint16_t region : data.region_indexes) {
    // A region index outside the list still gets a slot, with scalar 0. Leaving it out would pair
    // the following deltas with the wrong scalars.
    const std::int32_t s =
        region < ctx_.vstore->regions.size() ? cff2_region_scalar(ctx_.vstore->regions[region], ctx_.coords) : 0;
    scalars_.push_back(s);
    if (s != 0) scalars_zero_ = false;
  }
  return {};
}

FontResult<void> Type2Decoder::set_vsindex() {
  if (sp_ == 0) return std::unexpected(FontError(FontErrorKind::CffTooFewArguments));
  const std::int32_t v = t2_integer(stack_[--sp_]);
  // Without a variation store, index 0 is the only one accepted.
  const std::size_t count = ctx_.vstore ? ctx_.vstore->data.size() : 1;
  if (v < 0 || static_cast<std::size_t>(v) >= count) return std::unexpected(t2_outline_error("CFF2: vsindex out of range"));
  vsindex_ = static_cast<std::uint16_t>(v);
  scalars_ready_ = false;
  // run does not clear the stack after this operator, so it is done here.
  sp_ = 0;
  return {};
}

// n default values, then k deltas for each of them, then n: leaves the n
// values varied at the face's coordinates.
FontResult<void> Type2Decoder::blend() {
  if (sp_ == 0) return std::unexpected(FontError(FontErrorKind::CffTooFewArguments));
  const std::int32_t n = t2_integer(stack_[--sp_]);
  // Must come before the line that computes k, which indexes the store with vsindex_ and needs it
  // range-checked.
  if (auto r = ensure_scalars(); !r) return r;
  const std::size_t k = ctx_.vstore ? ctx_.vstore->data[vsindex_].region_indexes.size() : 0;
  if (n < 0) return std::unexpected(t2_outline_error("CFF2: blend count is negative"));
  // Computed in 64 bits, since n can be any non-negative 32-bit value and the product has to be
  // compared with sp_ before it is narrowed.
  const std::uint64_t needed = std::uint64_t(n) * (k + 1);
  if (needed > sp_) return std::unexpected(FontError(FontErrorKind::CffTooFewArguments));
  // Operands below `base` belong to the operator that follows and are not touched.
  const unsigned base = sp_ - static_cast<unsigned>(needed);
  const unsigned count = static_cast<unsigned>(n);
  if (!scalars_zero_) {
    for (unsigned i = 0; i < count; ++i) {
      std::int64_t sum = 0;
      // The deltas are grouped by value. For n = 2 and k = 2 the order is v0 v1, then two deltas
      // for v0, then two for v1, so the group for i = 1 starts at base + 4.
      const unsigned deltas = base + count + i * static_cast<unsigned>(k);
      for (std::size_t j = 0; j < k; ++j) {
        sum += std::int64_t{t2_fixed(stack_[deltas + j])} * scalars_[j];
      }
      // The weighted sum is rounded once, at the end, with halves away from zero. A delta of 10 at
      // scalar 0.5 sums to 21474836480, which shifts to 327680, or 5.0, and turns a default of 100
      // into 105.0.
      const std::int64_t varied = (sum + 0x8000 - (sum < 0 ? 1 : 0)) >> 16;
      stack_[base + i] = Type2Operand{t2_add(t2_fixed(stack_[base + i]), static_cast<std::int32_t>(varied)), true};
    }
  }
  // Cuts off the deltas and keeps the n results, so several blends in a row can build up the
  // operands of one path operator.
  sp_ = base + count;
  return {};
}

// run leaves the stack alone after an escape, so each case does its own clean-up: arithmetic cases
// replace their operands with the result, and the flex cases set sp_ to 0.
FontResult<void> Type2Decoder::escape(std::uint8_t op) {
  auto need = [this](unsigned n) -> FontResult<void> {
    if (sp_ < n) return std::unexpected(FontError(FontErrorKind::CffTooFewArguments));
    return {};
  };
  switch (op) {
    case t2_escape::And:
    case t2_escape::Or:
    {
      if (auto r = need(2); !r) return r;
      const bool b = t2_fixed(stack_[--sp_]) != 0;
      const bool a = t2_fixed(stack_[sp_ - 1]) != 0;
      stack_[sp_ - 1] = Type2Operand{(op == t2_escape::And ? (a && b) : (a || b)) ? 1 : 0, false};
      return {};
    }
    case t2_escape::Not: {
      if (auto r = need(1); !r) return r;
      stack_[sp_ - 1] = Type2Operand{t2_fixed(stack_[sp_ - 1]) == 0 ? 1 : 0, false};
      return {};
    }
    case t2_escape::Abs: {
      if (auto r = need(1); !r) return r;
      Type2Operand& a = stack_[sp_ - 1];
      // Negating the stored bits is right for both integers and 16.16 numbers. INT32_MIN has no
      // positive counterpart and wraps back to itself.
      if (a.value < 0) a.value = t2_neg(a.value);
      return {};
    }
    case t2_escape::Add:
    case t2_escape::Sub: {
      if (auto r = need(2); !r) return r;
      const Type2Operand b = stack_[--sp_];
      Type2Operand& a = stack_[sp_ - 1];
      // One 16.16 operand makes the result 16.16. Two integers give an integer, which can still
      // serve as a subroutine number.
      if (a.is_fixed || b.is_fixed) {
        a = Type2Operand{op == t2_escape::Add ? t2_add(t2_fixed(a), t2_fixed(b)) : t2_sub(t2_fixed(a), t2_fixed(b)), true};
      } else {
        a.value = op == t2_escape::Add ? t2_add(a.value, b.value) : t2_sub(a.value, b.value);
      }
      return {};
    }
    case t2_escape::Div: {
      if (auto r = need(2); !r) return r;
      const Type2Operand b = stack_[--sp_];
      Type2Operand& a = stack_[sp_ - 1];
      const std::int64_t divisor = t2_fixed(b);
      if (divisor == 0) return std::unexpected(t2_outline_error("CFF: division by zero"));
      if (!a.is_fixed && !b.is_fixed && a.value % b.value == 0 && !(a.value == INT32_MIN && b.value == -1)) {
        a.value /= b.value;
        return {};
      }
      // Both sides are in 16.16, so the dividend is scaled once more to keep a 16.16 quotient: 7
      // by 2 is 458752 * 65536 / 131072 = 229376, or 3.5.
      const std::int64_t num = std::int64_t{t2_fixed(a)} * 65536;
      std::int64_t q = num / divisor;
      const std::int64_t rem = num % divisor;
      // Round to nearest, halves away from zero.
      if (rem != 0 && 2 * (rem < 0 ? -rem : rem) >= (divisor < 0 ? -divisor : divisor)) q += (num < 0) == (divisor < 0) ? 1 : -1;
      // A small divisor can push the quotient past 32 bits, as in 30000 divided by 1/65536; the
      // result then saturates instead of wrapping.
      a = Type2Operand{static_cast<std::int32_t>(std::clamp<std::int64_t>(q, INT32_MIN, INT32_MAX)), true};
      return {};
    }
    case t2_escape::Neg: {
      if (auto r = need(1); !r) return r;
      stack_[sp_ - 1].value = t2_neg(stack_[sp_ - 1].value);
      return {};
    }
    case t2_escape::Eq: {
      if (auto r = need(2); !r) return r;
      const std::int32_t b = t2_fixed(stack_[--sp_]);
      stack_[sp_ - 1] = Type2Operand{t2_fixed(stack_[sp_ - 1]) == b ? 1 : 0, false};
      return {};
    }
    case t2_escape::Drop:
      if (auto r = need(1); !r) return r;
      --sp_;
      return {};
    case t2_escape::Put: {  // val i put
      if (auto r = need(2); !r) return r;
      const std::int32_t i = t2_integer(stack_[--sp_]);
      const Type2Operand v = stack_[--sp_];
      if (i < 0 || i >= static_cast<std::int32_t>(kType2TransientSize)) {
        return std::unexpected(t2_outline_error("CFF: transient array index out of range"));
      }
      transient_[static_cast<std::size_t>(i)] = v;
      return {};
    }
    case t2_escape::Get: {
      if (auto r = need(1); !r) return r;
      const std::int32_t i = t2_integer(stack_[sp_ - 1]);
      if (i < 0 || i >= static_cast<std::int32_t>(kType2TransientSize)) {
        return std::unexpected(t2_outline_error("CFF: transient array index out of range"));
      }
      // The value takes the place of its index. An entry that was never stored reads as integer 0.
      stack_[sp_ - 1] = transient_[static_cast<std::size_t>(i)];
      return {};
    }
    case t2_escape::IfElse: {  // s1 s2 v1 v2 ifelse
      if (auto r = need(4); !r) return r;
      const std::int32_t v2 = t2_fixed(stack_[sp_ - 1]), v1 = t2_fixed(stack_[sp_ - 2]);
      // Picks s1 when v1 <= v2 and s2 otherwise: 10 20 1 2 leaves 10. The chosen operand is copied
      // before its slot is overwritten, and it keeps its integer or 16.16 form.
      const Type2Operand s = v1 <= v2 ? stack_[sp_ - 4] : stack_[sp_ - 3];
      sp_ -= 3;
      stack_[sp_ - 1] = s;
      return {};
    }
    case t2_escape::Random: {
      if (sp_ >= kType2OperandCapacity) return std::unexpected(FontError(FontErrorKind::CffStackOverflow));
      std::uint32_t x = static_cast<std::uint32_t>(ctx_.random_state ? ctx_.random_state->get() : 0);
      // Yields a raw value from 1 to 65536, so the number is above 0 and at most 1.0. It comes
      // from the state as it was before the step below.
      stack_[sp_++] = Type2Operand{static_cast<std::int32_t>((x & 0xFFFF) + 1), true};
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      // The font is const but its state word is mutable. The next use continues the sequence, so
      // loading the same glyph twice can give different outlines if it uses random.
      if (ctx_.random_state) ctx_.random_state->set(static_cast<std::int32_t>(x));
      return {};
    }
    case t2_escape::Mul: {
      if (auto r = need(2); !r) return r;
      const std::int32_t b = t2_fixed(stack_[--sp_]);
      // The product is marked 16.16 even for two whole operands, unlike add and sub.
      stack_[sp_ - 1] = Type2Operand{t2_mul(t2_fixed(stack_[sp_ - 1]), b), true};
      return {};
    }
    case t2_escape::Sqrt: {
      if (auto r = need(1); !r) return r;
      const std::int32_t a = t2_fixed(stack_[sp_ - 1]);
      if (a < 0) return std::unexpected(t2_outline_error("CFF: square root of a negative number"));
      // sqrt(a / 65536) * 65536 = sqrt(a * 65536), rounded down.
      const std::uint64_t v = std::uint64_t(a) << 16;
      // The floating-point root is only a first estimate, and the two loops correct it to the
      // exact integer root. For 2.0, v is 8589934592 and r ends at 92681, about 1.41420.
      std::uint64_t r = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(v)));
      while (r * r > v) --r;
      while ((r + 1) * (r + 1) <= v) ++r;
      stack_[sp_ - 1] = Type2Operand{static_cast<std::int32_t>(r), true};
      return {};
    }
    case t2_escape::Dup:
      if (auto r = need(1); !r) return r;
      // push applies the operand limit, as it does for numbers read from the program.
      return push(stack_[sp_ - 1]);
    case t2_escape::Exch:
      if (auto r = need(2); !r) return r;
      std::swap(stack_[sp_ - 1], stack_[sp_ - 2]);
      return {};
    case t2_escape::Index: {
      if (auto r = need(1); !r) return r;
      std::int32_t i = t2_integer(stack_[sp_ - 1]);
      // A negative index copies the top element, the same as index 0.
      if (i < 0) i = 0;
      // The index operand itself takes one slot, so i must stay below sp_ - 1. With a b c 1 on the
      // stack, sp_ is 4 and the element read is stack_[1], which is b.
      if (static_cast<std::uint32_t>(i) + 1 >= sp_) return std::unexpected(FontError(FontErrorKind::CffTooFewArguments));
      stack_[sp_ - 1] = stack_[sp_ - 2 - static_cast<unsigned>(i)];
      return {};
    }
    case t2_escape::Roll: {  // num(N-1) ... num0 N J roll
      if (auto r = need(2); !r) return r;
      const std::int32_t j = t2_integer(stack_[--sp_]);
      const std::int32_t n = t2_integer(stack_[--sp_]);
      if (n < 0) return std::unexpected(t2_outline_error("CFF: roll count is negative"));
      if (static_cast<std::uint32_t>(n) > sp_) return std::unexpected(FontError(FontErrorKind::CffTooFewArguments));
      if (n > 0) {
        // Brings j into 0 to n - 1, since % keeps the sign of j in C++: for n = 3, j = -1 becomes
        // 2. A positive j moves elements towards the top, so a b c 3 1 roll leaves c a b.
        const std::int32_t shift = ((j % n) + n) % n;
        Type2Operand* first = &stack_[sp_ - static_cast<unsigned>(n)];
        std::rotate(first, first + (n - shift), first + n);
      }
      return {};
    }
    case t2_escape::HFlex: {  // dx1 dx2 dy2 dx3 dx4 dx5 dx6
      if (auto r = need(7); !r) return r;
      const std::int32_t dy2 = fx(2);
      if (auto r = curve_to(fx(0), 0, fx(1), dy2, fx(3), 0); !r) return r;
      // The second curve undoes dy2, so the flex ends at the height it started from.
      if (auto r = curve_to(fx(4), 0, fx(5), t2_neg(dy2), fx(6), 0); !r) return r;
      sp_ = 0;
      return {};
    }
    // The flex depth, operand 12, is required but not used: both curves are drawn whatever its
    // value.
    case t2_escape::Flex: {  // 12 deltas and the flex depth
      if (auto r = need(13); !r) return r;
      if (auto r = curve_to(fx(0), fx(1), fx(2), fx(3), fx(4), fx(5)); !r) return r;
      if (auto r = curve_to(fx(6), fx(7), fx(8), fx(9), fx(10), fx(11)); !r) return r;
      sp_ = 0;
      return {};
    }
    case t2_escape::HFlex1: {  // dx1 dy1 dx2 dy2 dx3 dx4 dx5 dy5 dx6
      if (auto r = need(9); !r) return r;
      const std::int32_t dy1 = fx(1), dy2 = fx(3), dy5 = fx(7);
      if (auto r = curve_to(fx(0), dy1, fx(2), dy2, fx(4), 0); !r) return r;
      // The last dy is minus the sum of the three earlier ones, which brings the end point back to
      // the starting y.
      if (auto r = curve_to(fx(5), 0, fx(6), dy5, fx(8), t2_neg(t2_add(t2_add(dy1, dy2), dy5))); !r) return r;
      sp_ = 0;
      return {};
    }
    case t2_escape::Flex1: {  // five delta pairs and d6
      if (auto r = need(11); !r) return r;
      // The sums are 64-bit so that the comparison of their sizes is not upset by wrapping.
      std::int64_t dx = 0, dy = 0;
      for (unsigned i = 0; i < 10; i += 2) {
        dx += fx(i);
        dy += fx(i + 1);
      }
      const std::int32_t d6 = fx(10);
      std::int32_t dx6, dy6;
      // d6 extends the longer axis, and the other one returns to its starting value. With sums dx
      // = 100 and dy = 5, the last delta is (d6, -5). On a tie, d6 is the vertical delta.
      if ((dx < 0 ? -dx : dx) > (dy < 0 ? -dy : dy)) {
        dx6 = d6;
        dy6 = t2_neg(static_cast<std::int32_t>(dy));
      } else {
        dx6 = t2_neg(static_cast<std::int32_t>(dx));
        dy6 = d6;
      }
      if (auto r = curve_to(fx(0), fx(1), fx(2), fx(3), fx(4), fx(5)); !r) return r;
      if (auto r = curve_to(fx(6), fx(7), fx(8), fx(9), dx6, dy6); !r) return r;
      sp_ = 0;
      return {};
    }
    default:  // dotsection and the reserved escapes
      sp_ = 0;
      return {};
  }
}

// Only the program, position and current point are set here. The stack, stem count, width flag and
// call depth keep their values, so a decoder serves for a single run.
FontResult<void> Type2Decoder::run(Bytes program, std::int32_t x, std::int32_t y, std::optional<Type2Seac>& seac) {
  program_ = program;
  pos_ = 0;
  x_ = x;
  y_ = y;
  for (;;) {
    // A subroutine that ends without a return operator goes back to its caller just as if it had
    // one.
    if (pos_ >= program_.size()) {
      if (depth_ > 0) {
        --depth_;
        program_ = frames_[depth_].program;
        pos_ = frames_[depth_].pos;
        continue;
      }
      // A CFF2 charstring ends without endchar: its end closes the contour.
      if (ctx_.cff2) return close_contour();
      return {};
    }
    // Counts each number and operator, not each byte. Depth alone does not bound the work, because
    // nested subroutines can each call the next many times.
    if (++steps_ > kType2StepBudget) return std::unexpected(t2_outline_error("CFF: charstring runs too long"));
    const std::uint8_t b = program_[pos_++];
    const std::size_t left = program_.size() - pos_;
    // Bytes past the end of the program read as 0, and the position advances by no more than
    // `left`, so a number cut short still decodes and pos_ stays within the program.
    auto byte_at = [&](std::size_t k) -> std::int32_t { return k < left ? program_[pos_ + k] : 0; };
    if (b >= 32) {
      std::int32_t v;
      bool is_fixed = false;
      if (b <= 246) {
        // One byte for -107 to 107: byte 32 is -107, 139 is 0 and 246 is 107.
        v = b - 139;
      } else if (b <= 250) {
        // Two bytes for 108 to 1131: 247 0 is 108, and 250 255 is 3 * 256 + 255 + 108 = 1131.
        v = (b - 247) * 256 + byte_at(0) + 108;
        pos_ += std::min<std::size_t>(1, left);
      } else if (b <= 254) {
        // The mirror image for -108 to -1131: 251 0 is -108 and 254 255 is -1131.
        v = -(b - 251) * 256 - byte_at(0) - 108;
        pos_ += std::min<std::size_t>(1, left);
      } else {
        // Four big-endian bytes taken as 16.16: 00 01 80 00 is 1.5. The bytes are combined
        // unsigned so that the top one can set the sign bit.
        v = static_cast<std::int32_t>((static_cast<std::uint32_t>(byte_at(0)) << 24) |
                                      (static_cast<std::uint32_t>(byte_at(1)) << 16) |
                                      (static_cast<std::uint32_t>(byte_at(2)) << 8) | static_cast<std::uint32_t>(byte_at(3)));
        is_fixed = true;
        pos_ += std::min<std::size_t>(4, left);
      }
      if (auto r = push(Type2Operand{v, is_fixed}); !r) return r;
      continue;
    }
    if (b == t2_op::ShortInt) {
      // The cast to 16 bits restores the sign: FF 9C is -100.
      const auto v = static_cast<std::int16_t>((byte_at(0) << 8) | byte_at(1));
      pos_ += std::min<std::size_t>(2, left);
      if (auto r = push(Type2Operand{v, false}); !r) return r;
      continue;
    }
    FontResult<void> r;
    // The path and hint operators clear the stack; the others leave it as
    // they made it.
    bool clear = true;
    switch (b) {
      case t2_op::HStem:
      case t2_op::VStem:
      case t2_op::HStemHm:
      case t2_op::VStemHm:
        r = stems();
        break;
      case t2_op::HintMask:
      case t2_op::CntrMask:
      {
        // Operands here are an implied vstemhm.
        if (sp_ > 0) r = stems();
        // One bit per stem, rounded up to whole bytes: nine stems need two. The mask bytes must be
        // skipped, and a wrong stem count would make the loop run them as operators.
        const std::size_t mask = (stem_count_ + 7) / 8;
        pos_ += std::min(mask, program_.size() - pos_);
        width_seen_ = true;
        break;
      }
      case t2_op::VMoveTo:
        // The width has to go before the count check. As the first operator, w dy is valid and
        // becomes dy; later on, two operands are an error.
        width_rule(1);
        if (sp_ != 1) return std::unexpected(t2_outline_error("CFF: vmoveto argument count"));
        r = move_to(0, fx(0));
        break;
      case t2_op::RMoveTo:
        width_rule(2);
        if (sp_ != 2) return std::unexpected(t2_outline_error("CFF: rmoveto argument count"));
        r = move_to(fx(0), fx(1));
        break;
      case t2_op::HMoveTo:
        width_rule(1);
        if (sp_ != 1) return std::unexpected(t2_outline_error("CFF: hmoveto argument count"));
        r = move_to(fx(0), 0);
        break;
      case t2_op::RLineTo:
        if (sp_ & 1) return std::unexpected(t2_outline_error("CFF: rlineto argument count"));
        r = lines(0, sp_);
        break;
      case t2_op::HLineTo:
      case t2_op::VLineTo:
        r = alternating_line_to(b == t2_op::HLineTo);
        break;
      case t2_op::RRCurveTo:
        r = curves(0, sp_);
        break;
      case t2_op::RCurveLine:  // curves, then one line
        // Accepts 6k + 2 operands with at least one curve: 8, 14, 20 and so on.
        if (sp_ < 8 || (sp_ - 2) % 6 != 0) return std::unexpected(t2_outline_error("CFF: rcurveline argument count"));
        r = curves(0, sp_ - 2);
        if (r) r = lines(sp_ - 2, sp_);
        break;
      case t2_op::RLineCurve:  // lines, then one curve
      {
        // Accepts six operands for the curve plus at least one pair for a line: 8, 10, 12 and so
        // on.
        if (sp_ < 8 || (sp_ - 6) % 2 != 0) return std::unexpected(t2_outline_error("CFF: rlinecurve argument count"));
        r = lines(0, sp_ - 6);
        if (r) r = curves(sp_ - 6, sp_);
        break;
      }
      case t2_op::VvCurveTo:  // dx1? {dya dxb dyb dyc}+
      case t2_op::HhCurveTo:  // dy1? {dxa dxb dyb dxc}+
      {
        if (sp_ % 4 > 1) {
          return std::unexpected(t2_outline_error(b == t2_op::VvCurveTo ? "CFF: vvcurveto argument count"
                                                                        : "CFF: hhcurveto argument count"));
        }
        unsigned i = 0;
        std::int32_t first = 0;
        // The optional leading operand is the cross-axis start delta of the first curve. It is set
        // back to 0 after that curve, so the later ones start straight along the main axis.
        if (sp_ & 1) first = fx(i++);
        for (; i + 4 <= sp_ && r; i += 4) {
          if (b == t2_op::VvCurveTo) {
            r = curve_to(first, fx(i), fx(i + 1), fx(i + 2), 0, fx(i + 3));
          } else {
            r = curve_to(fx(i), first, fx(i + 1), fx(i + 2), fx(i + 3), 0);
          }
          first = 0;
        }
        break;
      }
      case t2_op::VhCurveTo:
      case t2_op::HvCurveTo:
        r = alternating_curve_to(b == t2_op::HvCurveTo);
        break;
      case t2_op::CallSubr:
      case t2_op::CallGSubr:
        r = call(b == t2_op::CallGSubr);
        // The stack must survive the call, because the subroutine may use operands that its caller
        // pushed.
        clear = false;
        break;
      case t2_op::Return:
        if (depth_ == 0) return std::unexpected(FontError::invalid_file_format("CFF: return outside global subroutine"));
        --depth_;
        program_ = frames_[depth_].program;
        pos_ = frames_[depth_].pos;
        clear = false;
        break;
      case t2_op::EndChar:
        // endchar takes no operands, or four for an accented character, so one or five means that
        // a width comes first.
        if (!width_seen_ && (sp_ == 1 || sp_ == 5)) width_rule(sp_ - 1);
        width_seen_ = true;
        if (sp_ == 4) {
          const auto code = [&](unsigned i) -> std::int32_t { return t2_integer(stack_[i]); };
          if (code(2) < 0 || code(2) > 255 || code(3) < 0 || code(3) > 255) {
            return std::unexpected(t2_outline_error("CFF: seac character code out of range"));
          }
          // Only records the request. load_cff_glyph runs the two parts after this program has
          // ended.
          seac = Type2Seac{fx(0), fx(1), static_cast<std::uint8_t>(code(2)), static_cast<std::uint8_t>(code(3))};
        }
        sp_ = 0;
        return close_contour();
      case t2_op::VsIndex:
        if (!ctx_.cff2) return std::unexpected(t2_outline_error("CFF: Type2 op 15 unsupported"));
        r = set_vsindex();
        clear = false;
        break;
      case t2_op::Blend:
        if (!ctx_.cff2) return std::unexpected(t2_outline_error("CFF: Type2 op 16 unsupported"));
        r = blend();
        clear = false;
        break;
      case t2_op::Escape:
        // An escape byte at the very end of a program has no second byte; it does nothing, and the
        // next turn of the loop handles the end.
        if (pos_ >= program_.size()) break;
        r = escape(program_[pos_++]);
        clear = false;
        break;
      default:
        return std::unexpected(t2_outline_error(("CFF: Type2 op " + std::to_string(b) + " unsupported").c_str()));
    }
    if (!r) return r;
    if (clear) sp_ = 0;
  }
}

// Fills the record's box and marks from its points (an empty record when
// there are none).
FontResult<GlyphRecord> finish_type2_record(GlyphRecord&& record, std::vector<PointI32>&& fixed) {
  if (record.points.empty()) return GlyphRecord{};
  // Keeps the cast to uint16 below from cutting the count short.
  if (record.contour_ends.size() > 0xFFFF) return std::unexpected(t2_outline_error("CFF: too many contours"));
  set_point_box(record);
  // Copied from the box computed just above, so these two lines have to follow set_point_box.
  record.header_x_min = record.x_min;
  record.header_y_max = record.y_max;
  record.contour_count = static_cast<std::uint16_t>(record.contour_ends.size());
  record.cff_tags = true;
  record.fixed_points = std::move(fixed);
  return std::move(record);
}

// The glyph whose string id a StandardEncoding code names, in a name-keyed
// font.
std::optional<std::uint16_t> cff_seac_glyph(const CffFont& font, std::uint8_t code) {
  const std::uint16_t sid = standard_encoding_sid(code);
  // SID 0 is .notdef, which StandardEncoding uses for codes without a character, so such a code
  // names no component.
  if (sid == 0) return std::nullopt;
  const auto& sids = font.glyph_sids;
  // The first glyph with the string id wins. An empty charset finds nothing, and the caller then
  // reports a missing component.
  for (std::size_t g = 0; g < sids.size(); ++g) {
    if (sids[g] == sid) return static_cast<std::uint16_t>(g);
  }
  return std::nullopt;
}

const CffByteList* cff_local_subrs_of(const std::vector<CffPrivateFont>& fonts, const std::vector<std::uint16_t>& fd_select,
                                  std::uint16_t glyph, std::uint16_t* vsindex) {
  std::size_t fd = 0;
  // A glyph beyond the end of the map falls back to Font DICT 0, as does every glyph when there is
  // no map.
  if (!fd_select.empty()) fd = glyph < fd_select.size() ? fd_select[glyph] : 0;
  // With no such Private font, *vsindex keeps the caller's value and the null result means there
  // are no local subroutines. The pointer returned otherwise points into `fonts` and lasts only as
  // long as that vector.
  if (fd >= fonts.size()) return nullptr;
  if (vsindex) *vsindex = fonts[fd].vsindex;
  return &fonts[fd].local_subrs;
}

// The record that one glyph's charstrings draw into (its own, and an
// accented character's two parts), with the work they have done so far.
struct Type2Glyph {
  GlyphRecord record;
  std::vector<PointI32> fixed;
  std::uint32_t steps = 0;

  explicit Type2Glyph(Bytes program) {
    // Half the program size is only a starting capacity to save reallocations; the vectors still
    // grow when a glyph needs more.
    record.points.reserve(program.size() / 2);
    fixed.reserve(program.size() / 2);
  }
  // Runs `program` from (x, y) (16.16); a request for an accented character
  // is stored in `seac`.
  FontResult<void> run(const Type2Context& ctx, Bytes program, std::int32_t x, std::int32_t y,
                       std::optional<Type2Seac>& seac) {
    // A new decoder per program resets the stack, width, hints and transient array, while points
    // and steps add up over all the programs of the glyph.
    Type2Decoder decoder(ctx, record, fixed, steps);
    return decoder.run(program, x, y, seac);
  }
  FontResult<GlyphRecord> finish() { return finish_type2_record(std::move(record), std::move(fixed)); }
};

}  // namespace

FontResult<GlyphRecord> load_cff_glyph(const CffFont& font, std::uint16_t glyph) {
  if (glyph >= font.charstrings.size()) return std::unexpected(FontError::invalid_argument("CFF: glyph index out of range"));
  // Built anew for each glyph, since an accent or base glyph takes the local subroutines of its
  // own Font DICT, not those of the glyph that asked for it.
  auto context_for = [&](std::uint16_t g) {
    Type2Context ctx;
    ctx.global_subrs = &font.global_subrs;
    ctx.local_subrs = cff_local_subrs_of(font.private_fonts, font.fd_select, g, nullptr);
    ctx.random_state = &font.random_state;
    return ctx;
  };
  const Bytes program = font.charstrings[glyph];
  Type2Glyph out(program);
  std::optional<Type2Seac> seac;
  // The temporary context lives until the end of this full expression, which covers the decoder
  // that holds a reference to it.
  if (auto r = out.run(context_for(glyph), program, 0, 0, seac); !r) return std::unexpected(std::move(r.error()));
  if (seac) {
    // An accented character: the base glyph at the origin, then the accent at
    // (adx, ady); neither may itself be an accented character.
    const Type2Seac request = *seac;
    const auto base = cff_seac_glyph(font, request.base);
    const auto accent = cff_seac_glyph(font, request.accent);
    if (!base || !accent) return std::unexpected(t2_outline_error("CFF: seac component glyph missing"));
    const std::uint16_t parts[2] = {*base, *accent};
    for (int k = 0; k < 2; ++k) {
      std::optional<Type2Seac> nested;
      auto r = out.run(context_for(parts[k]), font.charstrings[parts[k]], k == 0 ? 0 : request.adx,
                       k == 0 ? 0 : request.ady, nested);
      if (!r) return std::unexpected(std::move(r.error()));
      if (nested) return std::unexpected(t2_outline_error("CFF: seac component is itself an accented character"));
    }
  }
  return out.finish();
}

FontResult<GlyphRecord> load_cff2_glyph(const Cff2Font& font, std::uint16_t glyph,
                                        std::span<const std::int16_t> coords_f2dot14) {
  if (glyph >= font.charstrings.size()) {
    return std::unexpected(FontError::invalid_argument("CFF2: glyph index out of range"));
  }
  Type2Context ctx;
  ctx.global_subrs = &font.global_subrs;
  // Also fills ctx.vsindex with the default of the glyph's Private font, which blend uses until a
  // vsindex operator changes it.
  ctx.local_subrs = cff_local_subrs_of(font.private_fonts, font.fd_select, glyph, &ctx.vsindex);
  ctx.random_state = &font.random_state;
  ctx.cff2 = true;
  ctx.vstore = font.vstore ? &*font.vstore : nullptr;
  ctx.coords = coords_f2dot14;
  const Bytes program = font.charstrings[glyph];
  Type2Glyph out(program);
  std::optional<Type2Seac> seac;
  if (auto r = out.run(ctx, program, 0, 0, seac); !r) return std::unexpected(std::move(r.error()));
  // Four operands at endchar set `seac` in either format. CFF2 has no charset here to look the
  // codes up in, so the request is an error.
  if (seac) return std::unexpected(t2_outline_error("CFF2: endchar may not compose accented characters"));
  return out.finish();
}

}  // namespace mavrel::fontengine
