// The vertical pass of the separable resize: per output the fixed-point taps of the
// coefficient table (22 fraction bits), rounded once; alpha-weighted when asked. The
// typed resizes repeat the CPU's binary64 accumulation instead.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  dst_w: u32,
  dst_h: u32,
  channels: u32,
  premultiply: u32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
@group(0) @binding(3) var<storage, read> coefficients: array<i32>;
fn byte_of(w: u32, k: u32) -> u32 { return (w >> (8u * k)) & 255u; }
fn pack4(b0: u32, b1: u32, b2: u32, b3: u32) -> u32 {
  return (b0 & 255u) | ((b1 & 255u) << 8u) | ((b2 & 255u) << 16u) | ((b3 & 255u) << 24u);
}
const NATIVE_PACKED_INPUT: u32 = 0xffffffffu;
const NATIVE_COVER_PACKED_OUTPUT: u32 = 0xfffffffeu;
// Whether this pipeline carries the binary64 paths (the typed reducers of
// markers 10, 11 and 12), which only the "I;16", "I" and "F" transports
// reach. A pipeline for the byte transports sets it false, and the driver
// never compiles them.
override TYPED: bool = true;
// Channel c of source pixel p.
fn source_sample(p: u32, c: u32) -> u32 {
  if (false) {
    let b = p * params.channels + c;
    return byte_of(input[b / 4u], b % 4u);
  }
  var band = c;
  if (c == params.channels - 1u && (params.channels == 2u || params.channels == 4u)) { band = 3u; }
  return byte_of(input[p], band);
}
fn premultiplied(p: u32, c: u32) -> u32 {
  let v = source_sample(p, c);
  if (false && c + 1u < params.channels && params.mode <= 4u) {
    return (v * source_sample(p, params.channels - 1u) + 127u) / 255u;
  }
  return v;
}
// The filtered byte of channel c: taps of output `o` over source pixels base + t * stride.
fn filtered(o: u32, base: u32, stride: u32, c: u32) -> u32 {
  let start = u32(coefficients[3u * o]);
  let taps = u32(coefficients[3u * o + 1u]);
  let first = 3u * params.dst_h + u32(coefficients[3u * o + 2u]);
  var sum = 0;
  for (var t = 0u; t < taps; t = t + 1u) {
    sum = sum + i32(premultiplied(base + (start + t) * stride, c)) * coefficients[first + t];
  }
  return u32(clamp((sum + 2097152) >> 22u, 0, 255));
}
// when TYPED: begin
fn first_tap_word(o: u32, base: u32, stride: u32) -> u32 {
  let start = u32(coefficients[3u * o]);
  return input[base + start * stride];
}
// The float resize: an f32 sum in tap order of (sample * weight) / 2^22.
fn filtered_float(o: u32, base: u32, stride: u32) -> u32 {
  let start = u32(coefficients[3u * o]);
  let taps = u32(coefficients[3u * o + 1u]);
  let first = 3u * params.dst_h + u32(coefficients[3u * o + 2u]);
  var sum = 0.0;
  for (var t = 0u; t < taps; t = t + 1u) {
    let product = bitcast<f32>(input[base + (start + t) * stride]) * f32(coefficients[first + t]);
    sum = sum + product / 4194304.0;
  }
  return bitcast<u32>(sum);
}
// --- Exact binary64 arithmetic in 32-bit words (as in the horizontal pass) --
// The binary64 value of the CPU's x86 default NaN, as a float.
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
// when TYPED: end
@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  if (x >= params.dst_w || y >= params.dst_h) { return; }
  let base = x;
  let stride = params.dst_w;
  let same = params.height == params.dst_h;
  let o_index = y * params.dst_w + x;
  let o = y;
  let m = params.mode;
  let marker = params.premultiply;
  // when TYPED: begin
  if (TYPED && ((m == 5u && marker == 10u) || (m == 7u && marker == 11u) || (m == 8u && marker == 12u && !same))) {
    output[o_index] = typed_reduce(o, base, stride, params.dst_h, true);
    return;
  }
  if (TYPED && (m == 5u || m == 7u)) {
    if (same) { output[o_index] = input[base + o * stride]; return; }
    output[o_index] = first_tap_word(o, base, stride);
    return;
  }
  if (TYPED && m == 8u) {
    switch (marker) {
      case 2u: { output[o_index] = params.channels; }
      case 3u: {
        var w = first_tap_word(o, base, stride);
        if (w == 0x80000000u) { w = 0u; }
        if ((w & 0x7f800000u) == 0x7f800000u && (w & 0x007fffffu) != 0u) { w = w | 0x00400000u; }
        output[o_index] = w;
      }
      case 5u: { output[o_index] = input[base + o * stride]; }
      case 7u: { output[o_index] = first_tap_word(o, base, stride); }
      default: {
        if (same && marker >= 9u) { output[o_index] = input[base + o * stride]; } else {
          output[o_index] = filtered_float(o, base, stride);
        }
      }
    }
    return;
  }
  // when TYPED: end
  var bytes = vec4<u32>(0u, 0u, 0u, 255u);
  for (var c = 0u; c < params.channels && c < 4u; c = c + 1u) { bytes[c] = filtered(o, base, stride, c); }
  if (params.premultiply != 0u && params.channels >= 2u) {
    let a = bytes[params.channels - 1u];
    if (a != 0u) {
      bytes.x = min(bytes.x * 255u / a, 255u);
      if (params.channels == 4u) {
        bytes.y = min(bytes.y * 255u / a, 255u);
        bytes.z = min(bytes.z * 255u / a, 255u);
      }
    }
  }
  var r = bytes.x;
  var g = 0u;
  var b = 0u;
  var a = 255u;
  if (params.channels >= 3u) { g = bytes.y; b = bytes.z; }
  if (params.channels == 2u) { a = bytes.y; }
  if (params.channels == 4u) { a = bytes.w; }
  output[o_index] = pack4(r, g, b, a);
}
