// 5 x 5 convolution over packed L, term by term as the public 5 x 5 program.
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
fn sample(q: u32, band: u32) -> u32 { return byte_of(input[q / 4u], q % 4u); }
fn at(x: i32, y: i32, band: u32) -> u32 {
  let cx = u32(clamp(x, 0, i32(params.width) - 1));
  let cy = u32(clamp(y, 0, i32(params.height) - 1));
  return sample(cy * params.width + cx, band);
}
fn conv5(x: i32, y: i32, band: u32) -> u32 {
  var t = f32(params.offset_val) + 0.5;
  for (var j = 0; j < 5; j = j + 1) {
    let sy = y + 2 - j;
    let row = j * 5;
    var s = f32(at(x - 1, sy, band)) * kernel(row + 1);
    s = fused_fma(f32(at(x - 2, sy, band)), kernel(row), s);
    s = fused_fma(f32(at(x, sy, band)), kernel(row + 2), s);
    s = fused_fma(f32(at(x + 1, sy, band)), kernel(row + 3), s);
    s = fused_fma(f32(at(x + 2, sy, band)), kernel(row + 4), s);
    t = fused_fma(s, 1.0, t);
  }
  if (t <= 0.0) { return 0u; }
  if (t >= 255.0) { return 255u; }
  return u32(t);
}
fn kernel(i: i32) -> f32 {
  switch (i) {
    case 0: { return params.k00; }
    case 1: { return params.k01; }
    case 2: { return params.k02; }
    case 3: { return params.k03; }
    case 4: { return params.k04; }
    case 5: { return params.k10; }
    case 6: { return params.k11; }
    case 7: { return params.k12; }
    case 8: { return params.k13; }
    case 9: { return params.k14; }
    case 10: { return params.k20; }
    case 11: { return params.k21; }
    case 12: { return params.k22; }
    case 13: { return params.k23; }
    case 14: { return params.k24; }
    case 15: { return params.k30; }
    case 16: { return params.k31; }
    case 17: { return params.k32; }
    case 18: { return params.k33; }
    case 19: { return params.k34; }
    case 20: { return params.k40; }
    case 21: { return params.k41; }
    case 22: { return params.k42; }
    case 23: { return params.k43; }
    default: { return params.k44; }
  }
}
fn lane(q: u32, band: u32) -> u32 {
  let x = i32(q % params.width);
  let y = i32(q / params.width);
  if (params.width < 5u || params.height < 5u || x < 2 || y < 2 || x + 2 >= i32(params.width) || y + 2 >= i32(params.height)) {
    return sample(q, band);
  }
  return conv5(x, y, band);
}
@compute @workgroup_size(256)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let pixels = params.width * params.height;
  let word = gid.x;
  if (word >= (pixels + 3u) / 4u) { return; }
  var o = 0u;
  for (var k = 0u; k < 4u; k = k + 1u) {
    let q = word * 4u + k;
    if (q < pixels) {
      o = o | (lane(q, 0u) << (8u * k));
    }
  }
  output[word] = o;
}
// include: fused_fma.wgsl
