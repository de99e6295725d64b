// 5 x 5 convolution in single precision (rows summed by fma), or in integers with a
// rational denominator; pixels near the edges are copied.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  k00: f32,
  k01: f32,
  k02: f32,
  k03: f32,
  k04: f32,
  k10: f32,
  k11: f32,
  k12: f32,
  k13: f32,
  k14: f32,
  k20: f32,
  k21: f32,
  k22: f32,
  k23: f32,
  k24: f32,
  k30: f32,
  k31: f32,
  k32: f32,
  k33: f32,
  k34: f32,
  k40: f32,
  k41: f32,
  k42: f32,
  k43: f32,
  k44: f32,
  offset_val: i32,
  rational_denominator: u32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
fn byte_of(w: u32, k: u32) -> u32 { return (w >> (8u * k)) & 255u; }
fn pack4(b0: u32, b1: u32, b2: u32, b3: u32) -> u32 {
  return (b0 & 255u) | ((b1 & 255u) << 8u) | ((b2 & 255u) << 16u) | ((b3 & 255u) << 24u);
}
fn kern(j: u32, c: u32) -> f32 {
  switch (j * 5u + c) {
    case 0u: { return params.k00; }
    case 1u: { return params.k01; }
    case 2u: { return params.k02; }
    case 3u: { return params.k03; }
    case 4u: { return params.k04; }
    case 5u: { return params.k10; }
    case 6u: { return params.k11; }
    case 7u: { return params.k12; }
    case 8u: { return params.k13; }
    case 9u: { return params.k14; }
    case 10u: { return params.k20; }
    case 11u: { return params.k21; }
    case 12u: { return params.k22; }
    case 13u: { return params.k23; }
    case 14u: { return params.k24; }
    case 15u: { return params.k30; }
    case 16u: { return params.k31; }
    case 17u: { return params.k32; }
    case 18u: { return params.k33; }
    case 19u: { return params.k34; }
    case 20u: { return params.k40; }
    case 21u: { return params.k41; }
    case 22u: { return params.k42; }
    case 23u: { return params.k43; }
    default: { return params.k44; }
  }
}
fn conv_float(k: u32, x: i32, y: i32, is_int: bool) -> f32 {
  var value = f32(params.offset_val) + 0.5;
  for (var j = 0u; j < 5u; j = j + 1u) {
    let sy = y + 2 - i32(j);
    let row = sy * i32(params.width);
    var s = sample(input[u32(row + x - 2 + 1)], k, is_int) * kern(j, 1u);
    s = fused_fma(sample(input[u32(row + x - 2 + 0)], k, is_int), kern(j, 0u), s);
    s = fused_fma(sample(input[u32(row + x - 2 + 2)], k, is_int), kern(j, 2u), s);
    s = fused_fma(sample(input[u32(row + x - 2 + 3)], k, is_int), kern(j, 3u), s);
    s = fused_fma(sample(input[u32(row + x - 2 + 4)], k, is_int), kern(j, 4u), s);
    value = value + s;
  }
  return value;
}
fn sample(w: u32, k: u32, is_int: bool) -> f32 {
  if (is_int) { return f32(bitcast<i32>(w)); }
  return f32(byte_of(w, k));
}
fn conv_rational(k: u32, x: i32, y: i32) -> u32 {
  let d = i32(params.rational_denominator);
  var s = 0;
  for (var j = 0u; j < 5u; j = j + 1u) {
    let sy = y + 2 - i32(j);
    for (var c = 0u; c < 5u; c = c + 1u) {
      let nk = i32(round(kern(j, c) * f32(d)));
      s = s + nk * i32(byte_of(input[u32(sy * i32(params.width) + x - 2 + i32(c))], k));
    }
  }
  let t = 2 * s + 2 * params.offset_val * d + d;
  if (t <= 0) { return 0u; }
  if (t >= 255 * 2 * d) { return 255u; }
  return u32(t / (2 * d));
}
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  if (x >= params.width || y >= params.height) { return; }
  let i = y * params.width + x;
  let centre = input[i];
  if (params.width < 5u || params.height < 5u || x < 2u || y < 2u || x + 2u >= params.width ||
      y + 2u >= params.height) {
    output[i] = centre;
    return;
  }
  if (params.mode == 7u) {
    let v = conv_float(0u, i32(x), i32(y), true);
    var r = 0;
    if (v >= 2147483647.0) { r = 2147483647; } else if (v > 0.0) { r = i32(v); }
    output[i] = bitcast<u32>(r);
    return;
  }
  var o = 0u;
  for (var k = 0u; k < 4u; k = k + 1u) {
    var computed = k == 0u;
    if (k == 1u || k == 2u) { computed = params.mode >= 2u; }
    if (k == 3u) { computed = params.mode == 1u || params.mode == 3u || params.mode == 4u; }
    if (!computed) {
      if (k == 3u) { o = o | 0xFF000000u; } else { o = o | (centre & (255u << (8u * k))); }
      continue;
    }
    var b = 0u;
    if (params.rational_denominator > 0u) {
      b = conv_rational(k, i32(x), i32(y));
    } else {
      let v = conv_float(k, i32(x), i32(y), false);
      if (v <= 0.0) { b = 0u; } else if (v >= 255.0) { b = 255u; } else { b = u32(v); }
    }
    o = o | (b << (8u * k));
  }
  output[i] = o;
}
// include: fused_fma.wgsl
