// Shared by the two separable resize passes: the embedding step puts this text
// where a program says "// include: exact_binary64.wgsl".
const TILE_DEFAULT_NAN: u32 = 0xffc00000u;
// No loops here: the device counts the iterations of every loop of an
// invocation together, and the tap loop needs them all.
fn top_bit128(m: vec4<u32>) -> i32 {
  if (m.w != 0u) { return 127 - i32(countLeadingZeros(m.w)); }
  if (m.z != 0u) { return 95 - i32(countLeadingZeros(m.z)); }
  if (m.y != 0u) { return 63 - i32(countLeadingZeros(m.y)); }
  if (m.x != 0u) { return 31 - i32(countLeadingZeros(m.x)); }
  return -1;
}
fn shl128(m: vec4<u32>, s: u32) -> vec4<u32> {
  if (s >= 128u) { return vec4<u32>(0u); }
  let ws = s / 32u;
  let bs = s % 32u;
  var v = m;
  if (ws == 1u) { v = vec4<u32>(0u, m.x, m.y, m.z); }
  if (ws == 2u) { v = vec4<u32>(0u, 0u, m.x, m.y); }
  if (ws == 3u) { v = vec4<u32>(0u, 0u, 0u, m.x); }
  if (bs == 0u) { return v; }
  let r = 32u - bs;
  return vec4<u32>(v.x << bs, (v.y << bs) | (v.x >> r), (v.z << bs) | (v.y >> r), (v.w << bs) | (v.z >> r));
}
fn shr128(m: vec4<u32>, s: u32) -> vec4<u32> {
  if (s >= 128u) { return vec4<u32>(0u); }
  let ws = s / 32u;
  let bs = s % 32u;
  var v = m;
  if (ws == 1u) { v = vec4<u32>(m.y, m.z, m.w, 0u); }
  if (ws == 2u) { v = vec4<u32>(m.z, m.w, 0u, 0u); }
  if (ws == 3u) { v = vec4<u32>(m.w, 0u, 0u, 0u); }
  if (bs == 0u) { return v; }
  let r = 32u - bs;
  return vec4<u32>((v.x >> bs) | (v.y << r), (v.y >> bs) | (v.z << r), (v.z >> bs) | (v.w << r), v.w >> bs);
}
fn is_zero128(m: vec4<u32>) -> bool { return m.x == 0u && m.y == 0u && m.z == 0u && m.w == 0u; }
// Whether any of the s lowest bits is set.
fn low_bits128(m: vec4<u32>, s: u32) -> bool {
  if (s == 0u) { return false; }
  if (s >= 128u) { return !is_zero128(m); }
  return any(shl128(shr128(m, s), s) != m);
}
fn bit128(m: vec4<u32>, i: u32) -> u32 { return (m[i / 32u] >> (i % 32u)) & 1u; }
fn add_word(a: u32, b: u32, carry: u32) -> vec2<u32> {
  let s = a + b;
  let t = s + carry;
  return vec2<u32>(t, select(0u, 1u, s < a) + select(0u, 1u, t < s));
}
fn add128(a: vec4<u32>, b: vec4<u32>) -> vec4<u32> {
  let x = add_word(a.x, b.x, 0u);
  let y = add_word(a.y, b.y, x.y);
  let z = add_word(a.z, b.z, y.y);
  let w = add_word(a.w, b.w, z.y);
  return vec4<u32>(x.x, y.x, z.x, w.x);
}
fn sub_word(a: u32, b: u32, borrow: u32) -> vec2<u32> {
  let d = a - b;
  return vec2<u32>(d - borrow, select(0u, 1u, a < b) + select(0u, 1u, d < borrow));
}
fn sub128(a: vec4<u32>, b: vec4<u32>) -> vec4<u32> {
  let x = sub_word(a.x, b.x, 0u);
  let y = sub_word(a.y, b.y, x.y);
  let z = sub_word(a.z, b.z, y.y);
  let w = sub_word(a.w, b.w, z.y);
  return vec4<u32>(x.x, y.x, z.x, w.x);
}
fn less128(a: vec4<u32>, b: vec4<u32>) -> bool {
  if (a.w != b.w) { return a.w < b.w; }
  if (a.z != b.z) { return a.z < b.z; }
  if (a.y != b.y) { return a.y < b.y; }
  return a.x < b.x;
}
// 32 x 32 -> 64 bits (low, high) from 16-bit partial products.
fn mul32(a: u32, b: u32) -> vec2<u32> {
  let a0 = a & 0xffffu;
  let a1 = a >> 16u;
  let b0 = b & 0xffffu;
  let b1 = b >> 16u;
  let p00 = a0 * b0;
  let p01 = a0 * b1;
  let p10 = a1 * b0;
  let p11 = a1 * b1;
  let mid = (p00 >> 16u) + (p01 & 0xffffu) + (p10 & 0xffffu);
  return vec2<u32>((p00 & 0xffffu) | (mid << 16u), p11 + (p01 >> 16u) + (p10 >> 16u) + (mid >> 16u));
}
// A magnitude m x 2^e rounded to `bits` bits, to nearest with ties to even,
// its unit at least 2^unit_min: (mantissa low, mantissa high, exponent).
struct Rounded { lo: u32, hi: u32, e: i32 }
fn round128(m: vec4<u32>, e: i32, bits: i32, unit_min: i32) -> Rounded {
  let t = top_bit128(m);
  if (t < 0) { return Rounded(0u, 0u, 0); }
  let s = max(t + 1 - bits, unit_min - e);
  if (s <= 0) {
    let k = shl128(m, u32(-s));
    return Rounded(k.x, k.y, e + s);
  }
  let us = u32(s);
  var keep = shr128(m, us);
  var guard = 0u;
  if (us - 1u < 128u) { guard = bit128(m, us - 1u); }
  let sticky = low_bits128(m, min(us - 1u, 128u));
  var e_out = e + s;
  if (guard == 1u && (sticky || (keep.x & 1u) == 1u)) {
    keep = add128(keep, vec4<u32>(1u, 0u, 0u, 0u));
    if (top_bit128(keep) >= bits) {
      keep = shr128(keep, 1u);
      e_out = e_out + 1;
    }
  }
  return Rounded(keep.x, keep.y, e_out);
}
// A finite signed value m x 2^e (m below 2^126 or zero).
struct Exact { m: vec4<u32>, e: i32, neg: bool }
// a + b exactly up to a sticky bit below 125 significant bits: enough for one
// correct rounding to 53 bits.
fn add_exact(a: Exact, b: Exact) -> Exact {
  if (is_zero128(a.m)) { return b; }
  if (is_zero128(b.m)) { return a; }
  let ta = top_bit128(a.m);
  let tb = top_bit128(b.m);
  var x = Exact(shl128(a.m, u32(125 - ta)), a.e - (125 - ta), a.neg);
  var y = Exact(shl128(b.m, u32(125 - tb)), b.e - (125 - tb), b.neg);
  if (x.e < y.e) {
    let t = x;
    x = y;
    y = t;
  }
  let d = u32(min(x.e - y.e, 200));
  var ym = shr128(y.m, d);
  if (low_bits128(y.m, d)) { ym.x = ym.x | 1u; }
  if (x.neg == y.neg) { return Exact(add128(x.m, ym), x.e, x.neg); }
  if (less128(x.m, ym)) { return Exact(sub128(ym, x.m), x.e, y.neg); }
  let r = sub128(x.m, ym);
  return Exact(r, x.e, x.neg && !is_zero128(r));
}
struct TileState { lo: u32, hi: u32, e: i32, neg: bool, payload: u32, flags: u32 }
fn rounded53(v: Exact) -> TileState {
  let r = round128(v.m, v.e, 53, -1074);
  if (r.lo == 0u && r.hi == 0u) { return TileState(0u, 0u, 0, false, 0u, 0u); }
  if (r.e + 52 > 1023) { return TileState(0u, 0u, 0, v.neg, 0u, select(2u, 4u, v.neg)); }
  return TileState(r.lo, r.hi, r.e, v.neg, 0u, 0u);
}
fn state_exact(s: TileState) -> Exact { return Exact(vec4<u32>(s.lo, s.hi, 0u, 0u), s.e, s.neg); }
fn tile_nan(payload: u32) -> TileState { return TileState(0u, 0u, 0, false, payload, 1u); }
fn tile_inf(neg: bool) -> TileState { return TileState(0u, 0u, 0, neg, 0u, select(2u, 4u, neg)); }
// One finite tap: acc + ms x 2^es x (the weight at word w), the sample's
// magnitude ms below 2^32; rounding the product first when `rounded_product`.
fn product_tap(acc: TileState, ms: u32, es: i32, vneg: bool, w: u32, rounded_product: bool) -> TileState {
  let lo = u32(coefficients[w]);
  let hi = u32(coefficients[w + 1u]);
  let we = coefficients[w + 2u];
  let wneg = u32(coefficients[w + 3u]) != 0u;
  if (ms == 0u || (lo == 0u && hi == 0u)) { return acc; }
  let l = mul32(ms, lo);
  let h = mul32(ms, hi);
  let mid = l.y + h.x;
  let carry = select(0u, 1u, mid < l.y);
  var p = Exact(vec4<u32>(l.x, mid, h.y + carry, 0u), es + we, vneg != wneg);
  if (rounded_product) {
    let r = rounded53(p);
    if (r.flags != 0u) { return r; }
    p = state_exact(r);
  }
  return rounded53(add_exact(state_exact(acc), p));
}
// One tap: acc + w x v, rounding the product first when `rounded_product`.
fn tile_tap(acc: TileState, v: u32, w: u32, rounded_product: bool) -> TileState {
  let lo = u32(coefficients[w]);
  let hi = u32(coefficients[w + 1u]);
  let wneg = u32(coefficients[w + 3u]) != 0u;
  let w_zero = lo == 0u && hi == 0u;
  let mag = v & 0x7fffffffu;
  let vneg = (v >> 31u) != 0u;
  let acc_nan = (acc.flags & 1u) != 0u;
  let acc_inf = (acc.flags & 6u) != 0u;
  if (mag > 0x7f800000u) {
    // A NaN product replaces the sum unless the sum is a NaN already and the
    // product is added to it (the sum's NaN comes first).
    if (rounded_product && acc_nan) { return acc; }
    return tile_nan(v | 0x00400000u);
  }
  if (acc_nan) { return acc; }
  if (mag == 0x7f800000u) {
    if (w_zero) { return tile_nan(TILE_DEFAULT_NAN); }
    let pneg = vneg != wneg;
    if (acc_inf && acc.neg != pneg) { return tile_nan(TILE_DEFAULT_NAN); }
    return tile_inf(pneg);
  }
  if (acc_inf || w_zero) { return acc; }
  let se = (v >> 23u) & 255u;
  var ms = v & 0x7fffffu;
  var es = -149;
  if (se != 0u) {
    ms = ms | 0x800000u;
    es = i32(se) - 150;
  }
  return product_tap(acc, ms, es, vneg, w, rounded_product);
}
// The float of a state: NaN payload, infinity, or the sum rounded to binary32.
fn tile_float(s: TileState) -> u32 {
  if ((s.flags & 1u) != 0u) { return s.payload; }
  if ((s.flags & 2u) != 0u) { return 0x7f800000u; }
  if ((s.flags & 4u) != 0u) { return 0xff800000u; }
  let sign = select(0u, 0x80000000u, s.neg);
  let r = round128(vec4<u32>(s.lo, s.hi, 0u, 0u), s.e, 24, -149);
  if (r.lo == 0u) { return sign; }
  if (r.lo < 0x800000u) { return sign | r.lo; }
  let biased = r.e + 150;
  if (biased >= 255) { return sign | 0x7f800000u; }
  return sign | (u32(biased) << 23u) | (r.lo & 0x7fffffu);
}
