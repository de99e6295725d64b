// The hinter driver: the control value program run and the hinting of one
// glyph outline.
#include "fontengine/tt/hinter/driver.hpp"

#include <algorithm>

namespace mavrel::fontengine {

namespace {

// Rounds 26.6 to the nearest whole pixel, with halves going up: 32 gives 64, -32 gives 0 and -33
// gives -64.
std::int32_t round_pixel(std::int32_t v) {
  return static_cast<std::int32_t>((std::int64_t{v} + 32) & ~std::int64_t{63});
}

// Vectors are 2.14 and move factors 16.16, so 0x4000 and 0x10000 both mean 1.0. The two sets must
// change together.
void reset_vectors_to_x(GraphicsState& gs) {
  gs.proj_x = gs.dual_x = gs.free_x = 0x4000;
  gs.proj_y = gs.dual_y = gs.free_y = 0;
  gs.move_x = 0x10000;
  gs.move_y = 0;
}

// Drop-out byte and outline flags of the scan settings.
std::pair<std::uint8_t, std::uint8_t> scan_mode(const GraphicsState& gs) {
  if (!gs.scan_control) return {3, 0x08};
  switch (gs.scan_type) {
    case 0: return {0, 0x20};
    case 1: return {1, 0x00};
    case 4: return {4, 0x30};
    case 5: return {5, 0x10};
    default: return {3, 0x08};
  }
}

}  // namespace

// Call it once per state: the cvt values are scaled in place, and a second run would scale them
// again. On failure it returns before the graphics state is put back to its glyph defaults.
FontResult<void> run_control_value_program(HinterState& s, std::span<const std::uint8_t> program,
                                           std::span<const std::int32_t> initial_storage) {
  s.gs = GraphicsState{};
  // Dividing by 64 turns a stored value back into font units before scaling: 6400 at scale 0x8000
  // becomes 100, then 50.
  for (std::int32_t& v : s.cvt) v = hinter_mul_fix(v / 64, s.cvt_scale);
  for (std::size_t i = 0; i < s.storage.size(); ++i) s.storage[i] = i < initial_storage.size() ? initial_storage[i] : 0;
  s.twilight = new_zone(s.twilight.n_points);
  s.stack.clear();
  s.calls.clear();
  s.code[kRangeControlValue] = make_code(std::vector<std::uint8_t>(program.begin(), program.end()));
  s.code[kRangeGlyph].reset();
  s.ip = 0;
  s.range = s.program_kind = kRangeControlValue;
  s.gs.zp0 = s.gs.zp1 = s.gs.zp2 = 0;
  GlyphZone empty;
  if (auto r = execute_bytecode(s, empty); !r) return r;
  GraphicsState& gs = s.gs;
  // Vectors, rounding, loop, reference points and zones go back to defaults. Other settings, such
  // as scan_type and instruct_control, stay as the program left them and reach each glyph through
  // the copied instance.
  reset_vectors_to_x(gs);
  gs.period = 64;
  gs.phase = 0;
  gs.threshold = 0;
  gs.loop = 1;
  gs.rp0 = gs.rp1 = gs.rp2 = 0;
  gs.zp0 = gs.zp1 = gs.zp2 = 1;
  gs.round_state = kRoundGrid;
  return {};
}

FontResult<HintedOutline> hint_glyph_outline(std::span<Vec2> points, std::span<const Vec2> unscaled,
                                             std::span<const std::uint8_t> tags,
                                             std::span<const std::uint16_t> contour_ends, const PhantomInputs& ph,
                                             const HinterParams& p, std::span<const std::uint8_t> instructions,
                                             const HinterState& instance) {
  const std::size_t n = points.size();
  const bool composite = p.composite != 0;
  const bool has_instructions = !instructions.empty();

  // 1. Phantom points.
  const std::int64_t adv = ph.advance, pp1u = ph.pp1_x;
  Vec2 s1, s2, u1, u2;
  // Outside origin mode the second phantom point lies at pp1_x plus the advance; in origin mode it
  // is measured from the first. With pp1_x -10 and advance 500, u2.x is 490 or 500.
  if (!p.origin_mode) {
    s1 = {ph.pp1_x_scaled, 0};
    s2 = {hinter_mul_fix(p.x_scale, adv + pp1u), 0};
    u1 = {ph.pp1_x, 0};
    u2 = {static_cast<std::int32_t>(adv + pp1u), 0};
    if (composite && (p.phantom_override & 1)) {
      s1.x = p.override_pp1_x;
      s2.x = p.override_pp2_x;
    }
  } else {
    s1 = {0, 0};
    s2 = {static_cast<std::int32_t>(std::int64_t{hinter_mul_fix(p.x_scale, adv + pp1u)} - ph.pp1_x_scaled), 0};
    u1 = {0, 0};
    u2 = {ph.advance, 0};
  }
  const Vec2 s3{0, hinter_mul_fix(p.y_scale, ph.top)}, s4{0, hinter_mul_fix(p.y_scale, ph.bottom)};
  const Vec2 u3{0, ph.top}, u4{0, ph.bottom};

  // 2. The glyph zone.
  GlyphZone z;
  const std::size_t total = n + 4;
  z.cur_x.resize(total);
  z.cur_y.resize(total);
  z.orus_x.resize(total);
  z.orus_y.resize(total);
  z.touch.assign(total, 0);
  for (std::size_t i = 0; i < n; ++i) {
    z.cur_x[i] = points[i].x;
    z.cur_y[i] = points[i].y;
    const Vec2 u = i < unscaled.size() ? unscaled[i] : Vec2{};
    z.orus_x[i] = u.x;
    z.orus_y[i] = u.y;
    const std::uint8_t t = i < tags.size() ? tags[i] : 0;
    // Tag bits 3 and 4 become touch bits 0 and 1, so 0x19 gives 3. A composite with its own
    // program starts untouched, or its components' flags would count as its own work.
    if (!(composite && has_instructions)) z.touch[i] = static_cast<std::uint8_t>((t >> 3) & 3);
  }
  const Vec2 sp[4] = {s1, s2, s3, s4}, up[4] = {u1, u2, u3, u4};
  for (std::size_t k = 0; k < 4; ++k) {
    z.cur_x[n + k] = sp[k].x;
    z.cur_y[n + k] = sp[k].y;
    z.orus_x[n + k] = up[k].x;
    z.orus_y[n + k] = up[k].y;
  }
  // Taken before the phantom points are rounded below, so the original positions keep the
  // unrounded values.
  z.org_x = z.cur_x;
  z.org_y = z.cur_y;
  z.contour_ends.assign(contour_ends.begin(), contour_ends.end());
  // From 0xFFFC points on, the total no longer fits 16 bits and would wrap, so the count
  // saturates.
  z.n_points = n >= 0xFFFC ? 0xFFFF : static_cast<std::uint16_t>(total);
  z.n_contours = static_cast<std::int16_t>(std::min<std::size_t>(contour_ends.size(), 0x7FFF));

  // 3. The working copy of the instance.
  HintedOutline out{.tags = {}, .dropouts = {}, .outline_flags = 0x08, .state = clone_hinter_state(instance)};
  HinterState& s = out.state;
  if (composite) {
    // A composite's program works from the already scaled component positions, so these take the
    // place of font units and the scale becomes 1.0.
    z.orus_x = z.cur_x;
    z.orus_y = z.cur_y;
    s.is_composite = 1;
    s.x_scale = s.y_scale = 0x10000;
  } else {
    s.is_composite = 0;
  }
  s.pedantic = p.pedantic;

  // 4. Phantom points on whole pixels.
  z.cur_x[n] = round_pixel(z.cur_x[n]);
  z.cur_x[n + 1] = round_pixel(z.cur_x[n + 1]);
  z.cur_y[n + 2] = round_pixel(z.cur_y[n + 2]);
  z.cur_y[n + 3] = round_pixel(z.cur_y[n + 3]);

  // 5. The glyph program.
  if (has_instructions) {
    s.compat &= 4;
    if (p.reset_vectors) reset_vectors_to_x(s.gs);
    s.stack.clear();
    s.calls.clear();
    s.code[kRangeGlyph] = make_code(std::vector<std::uint8_t>(instructions.begin(), instructions.end()));
    s.ip = 0;
    s.range = s.program_kind = kRangeGlyph;
    auto r = execute_bytecode(s, z);
    // Outside pedantic mode an error is dropped, and the points keep whatever the program had
    // moved by then.
    if (!r && p.pedantic) return std::unexpected(std::move(r.error()));
  }

  // 6. The shift; 7. the points written back.
  const bool compat = s.compat != 0 && !(composite && !has_instructions);
  // In compat mode the shift is the first phantom point's scaled position before rounding;
  // otherwise it is where rounding and the program left that point. A composite in origin mode is
  // not shifted.
  std::int32_t shift;
  if (!p.origin_mode) {
    shift = compat ? s1.x : z.cur_x[n];
  } else if (composite) {
    shift = 0;
  } else {
    shift = s.compat != 0 ? ph.pp1_x_scaled : z.cur_x[n];
  }
  for (std::size_t i = 0; i < n; ++i) {
    points[i].x = static_cast<std::int32_t>(std::int64_t{z.cur_x[i]} - shift);
    points[i].y = z.cur_y[i];
  }

  // 8. Phantom results.
  if (compat) {
    // Compat mode reports the scaled phantom points, so the advance ignores both the whole-pixel
    // rounding and the program's moves.
    out.pp1_x = s1.x;
    out.pp2_x = (composite && !p.origin_mode && (p.phantom_override & 1)) ? p.override_pp2_x
                                                                          : hinter_mul_fix(p.x_scale, adv + pp1u);
    out.pp3_y = s3.y;
    out.pp4_y = s4.y;
  } else {
    out.pp1_x = z.cur_x[n];
    out.pp2_x = z.cur_x[n + 1];
    out.pp3_y = z.cur_y[n + 2];
    out.pp4_y = z.cur_y[n + 3];
  }
  out.advance = static_cast<std::int32_t>(std::int64_t{out.pp2_x} - out.pp1_x);

  // 9. Drop-out modes.
  const auto [dropout, flags] = scan_mode(s.gs);
  out.outline_flags = flags;
  out.dropouts.assign(contour_ends.size(), dropout);
  // The first contour carries the raw scan type, not the mapped one: type 2 gives 2 here but 3 for
  // the others.
  if (has_instructions && !out.dropouts.empty() && n > 0) out.dropouts[0] = s.gs.scan_type & 7;

  // 10. Tags.
  out.tags.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t t = i < tags.size() ? tags[i] : 0;
    out.tags[i] = static_cast<std::uint8_t>((t & ~0x18) | ((z.touch[i] & 3) << 3));
  }
  if (has_instructions && n > 0 && !contour_ends.empty()) {
    // The first tag also carries the scan type in bits 5 to 7, with bit 2 set beside it: type 5
    // adds 0xA4.
    out.tags[0] = static_cast<std::uint8_t>(out.tags[0] | ((s.gs.scan_type & 7) << 5) | 4);
  }
  return out;
}

}  // namespace mavrel::fontengine
