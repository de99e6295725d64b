// Mode conversion between the transport layouts, in integers where the result must be exact.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  target_mode: u32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
fn byte_of(w: u32, k: u32) -> u32 { return (w >> (8u * k)) & 255u; }
fn pack4(b0: u32, b1: u32, b2: u32, b3: u32) -> u32 {
  return (b0 & 255u) | ((b1 & 255u) << 8u) | ((b2 & 255u) << 16u) | ((b3 & 255u) << 24u);
}
fn grey(r: u32, g: u32, b: u32) -> u32 { return (19595u * r + 38470u * g + 7471u * b + 32768u) >> 16u; }
fn muldiv255(a: u32, b: u32) -> u32 { let v = a * b + 128u; return ((v >> 8u) + v) >> 8u; }
fn cmyk_band(c: u32, k: u32) -> u32 { let ink = 255u - k; return ink - muldiv255(c, ink); }
// num / den rounded to the nearest single-precision value, ties to even: (significand, exponent) with
// value = significand * 2^exponent. den below 2^30.
fn divide_exact(num: u32, den: u32) -> vec2<i32> {
  if (num == 0u) { return vec2<i32>(0, 0); }
  var m = num / den;
  var rem = num % den;
  var e = 0;
  // Collect 25 significant bits (24 and the rounding bit).
  var guard = 0u;
  while (m >= 33554432u) { guard = guard | (m & 1u); m = m >> 1u; e = e + 1; }
  while (m < 16777216u) {
    rem = rem * 2u;
    var bit = 0u;
    if (rem >= den) { bit = 1u; rem = rem - den; }
    m = m * 2u + bit;
    e = e - 1;
  }
  let sticky = rem != 0u || guard != 0u;
  let round_bit = m & 1u;
  var mant = m >> 1u;
  e = e + 1;
  if (round_bit == 1u && (sticky || (mant & 1u) == 1u)) {
    mant = mant + 1u;
    if (mant == 16777216u) { mant = mant >> 1u; e = e + 1; }
  }
  return vec2<i32>(i32(mant), e);
}
fn ratio(num: u32, den: u32) -> f32 {
  let q = divide_exact(num, den);
  return ldexp(f32(q.x), q.y);
}
// floor(f * 255) of a fraction f in [0, 1] given as (significand, exponent).
fn fraction_byte(q: vec2<i32>) -> u32 {
  if (q.x == 0) { return 0u; }
  let p = u32(q.x) * 255u;
  if (q.y >= 0) { return min(p << u32(q.y), 255u); }
  if (q.y <= -32) { return 0u; }
  return p >> u32(-q.y);
}
fn ycc(r: u32, g: u32, b: u32, c: vec3<f32>, bias: i32) -> u32 {
  let t0 = i32(trunc(f32(r) * c.x * 64.0 + 0.5));
  let t1 = i32(trunc(f32(g) * c.y * 64.0 + 0.5));
  let t2 = i32(trunc(f32(b) * c.z * 64.0 + 0.5));
  let s = t0 + t1 + t2;
  var q = 0;
  if (s < 0) { q = -((-s + 63) / 64); } else { q = s / 64; }
  return u32(clamp(q + bias, 0, 255));
}
fn hsv(r: u32, g: u32, b: u32) -> u32 {
  let mx = max(r, max(g, b));
  let mn = min(r, min(g, b));
  if (mx == mn) { return pack4(0u, 0u, mx, 255u); }
  let range = mx - mn;
  var h = 0.0;
  if (r == mx) {
    if (b == mn) { h = 1.0 - ratio(mx - g, range); } else { h = ratio(mx - b, range) - 1.0; }
  } else if (g == mx) {
    if (b == mn) { h = 1.0 + ratio(mx - r, range); } else { h = 3.0 - ratio(mx - b, range); }
  } else {
    if (r == mn) { h = 3.0 + ratio(mx - g, range); } else { h = 5.0 - ratio(mx - r, range); }
  }
  let unit = 16777216u;
  var num = u32(trunc(abs(h) * 16777216.0));
  if (h < 0.0) { num = 6u * unit - num; }
  let hue = fraction_byte(divide_exact(num, 6u * unit));
  let sat = fraction_byte(divide_exact(range, mx));
  return pack4(hue, sat, mx, 255u);
}
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  if (x >= params.width || y >= params.height) { return; }
  let i = y * params.width + x;
  let src = params.mode;
  let dst = params.target_mode;
  var w = 0u;
  if (params._pad == 1u && src == 0u) {
    let g = byte_of(input[i / 4u], i % 4u);
    w = pack4(g, g, g, 255u);
  } else if (params._pad == 2u && src == 2u && dst == 3u) {
    let b = 3u * i;
    output[i] = pack4(byte_of(input[b / 4u], b % 4u), byte_of(input[(b + 1u) / 4u], (b + 1u) % 4u),
                      byte_of(input[(b + 2u) / 4u], (b + 2u) % 4u), 255u);
    return;
  } else {
    w = input[i];
  }
  var r = byte_of(w, 0u);
  var g = byte_of(w, 1u);
  var b = byte_of(w, 2u);
  let a = byte_of(w, 3u);
  let grey_source = src == 0u || src == 1u;
  if (grey_source) { g = r; b = r; }
  if (src == 5u) {
    let sample = w & 0xFFFFu;
    if (dst == 7u) { output[i] = sample; return; }
    if (dst == 8u) { output[i] = bitcast<u32>(f32(sample)); return; }
    if (dst != 4u) {
      let v = min(sample, 255u);
      var o = pack4(v, 0u, 0u, 255u);
      if (dst >= 2u) { o = pack4(v, v, v, 255u); }
      output[i] = o;
      return;
    }
    r = min(sample, 255u);
    g = r;
    b = r;
  }
  if (dst == 7u) { output[i] = grey(r, g, b); return; }
  if (dst == 8u) {
    let s = 299u * r + 587u * g + 114u * b;
    let q = divide_exact(s, 1000u);
    output[i] = bitcast<u32>(ldexp(f32(q.x), q.y));
    return;
  }
  var o = w;
  if (dst <= 3u && (src <= 3u || src == 6u)) {
    if (grey_source) {
      o = pack4(r, r, r, 255u);
    } else if (dst <= 1u) {
      let gy = grey(r, g, b);
      o = pack4(gy, 0u, 0u, 255u);
    } else {
      o = pack4(r, g, b, 255u);
    }
    if ((src == 1u || src == 3u) && (dst == 1u || dst == 3u)) { o = (o & 0x00FFFFFFu) | (a << 24u); }
  } else if (src == 4u && dst == 2u) {
    o = pack4(cmyk_band(r, a), cmyk_band(g, a), cmyk_band(b, a), 255u);
  } else if (dst == 5u) {
    if (grey_source) {
      o = pack4(r, 128u, 128u, 255u);
    } else {
      let y = ycc(r, g, b, vec3<f32>(0.299, 0.587, 0.114), 0);
      let cb = ycc(r, g, b, vec3<f32>(-0.16874, -0.33126, 0.5), 128);
      let cr = ycc(r, g, b, vec3<f32>(0.5, -0.41869, -0.08131), 128);
      o = pack4(y, cb, cr, 255u);
    }
  } else if (dst == 6u) {
    o = hsv(r, g, b);
  } else if (dst == 4u) {
    if (grey_source || src == 5u) { o = pack4(0u, 0u, 0u, 255u - r); } else { o = pack4(255u - r, 255u - g, 255u - b, 0u); }
  }
  if (dst <= 1u) { o = o & 0xFF0000FFu; }
  if (!(dst == 1u || dst == 3u || dst == 4u)) { o = o | 0xFF000000u; }
  output[i] = o;
}
