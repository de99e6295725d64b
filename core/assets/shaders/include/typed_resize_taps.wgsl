// Shared by the two separable resize passes: the embedding step puts this text
// where a program says "// include: typed_resize_taps.wgsl".
// --- The typed resizes (markers 10 "I;16", 11 "I", 12 "F") -----------------
// Each output repeats the CPU's binary64 accumulation over the four-word
// weights of the table, in tap order from +0: a tap either adds its rounded
// product with a second rounding or adds the exact product with one (fused).
// "I;16" rounds every product; "F" those of the complete 16-tap blocks of
// the horizontal pass; "I" none. Same "F" sizes copy; the integer modes run
// their table whatever the size, as the CPU does.
// |value| rounded half away from zero, at most 0xffffffff.
fn rounded_magnitude(s: TileState) -> u32 {
  let m = vec4<u32>(s.lo, s.hi, 0u, 0u);
  if (is_zero128(m)) { return 0u; }
  if (s.e >= 0) {
    if (s.e > 11) { return 0xffffffffu; }
    let k = shl128(m, u32(s.e));
    if (k.y != 0u || k.z != 0u) { return 0xffffffffu; }
    return k.x;
  }
  let sh = u32(-s.e);
  if (sh > 64u) { return 0u; }
  let k = shr128(add128(m, shl128(vec4<u32>(1u, 0u, 0u, 0u), sh - 1u)), sh);
  if (k.y != 0u || k.z != 0u || k.w != 0u) { return 0xffffffffu; }
  return k.x;
}
fn typed_reduce(o: u32, base: u32, stride: u32, metadata: u32, vertical: bool) -> u32 {
  let m = params.mode;
  let start = u32(coefficients[3u * o]);
  let taps = u32(coefficients[3u * o + 1u]);
  let first = 3u * metadata + u32(coefficients[3u * o + 2u]);
  var plain = 0u;
  if (m == 5u) { plain = taps; }
  if (m == 8u && !vertical) { plain = taps & ~15u; }
  var acc = TileState(0u, 0u, 0, false, 0u, 0u);
  for (var t = 0u; t < taps; t = t + 1u) {
    let v = input[base + (start + t) * stride];
    let w = first + 4u * t;
    if (m == 8u) {
      acc = tile_tap(acc, v, w, t < plain);
    } else if (m == 7u) {
      let neg = (v >> 31u) != 0u;
      acc = product_tap(acc, select(v, 0u - v, neg), 0, neg, w, false);
    } else {
      acc = product_tap(acc, v & 0xffffu, 0, false, w, true);
    }
  }
  if (m == 8u) { return tile_float(acc); }
  let r = rounded_magnitude(acc);
  if (m == 5u) { return select(min(r, 65535u), 0u, acc.neg); }
  if (!acc.neg) { return min(r, 0x7fffffffu); }
  if (r >= 0x80000000u) { return 0x80000000u; }
  return 0u - r;
}
