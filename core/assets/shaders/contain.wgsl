// Contain: bilinear resize onto the contained size.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  dst_w: u32,
  dst_h: u32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
fn byte_of(w: u32, k: u32) -> u32 { return (w >> (8u * k)) & 255u; }
fn pack4(b0: u32, b1: u32, b2: u32, b3: u32) -> u32 {
  return (b0 & 255u) | ((b1 & 255u) << 8u) | ((b2 & 255u) << 16u) | ((b3 & 255u) << 24u);
}
fn lerp1(a: f32, b: f32, t: f32) -> f32 { return a * (1.0 - t) + b * t; }
fn sample_bilinear(cx: f32, cy: f32) -> u32 {
  let fx = floor(cx);
  let fy = floor(cy);
  let wmax = i32(params.width) - 1;
  let hmax = i32(params.height) - 1;
  let x0 = u32(clamp(i32(fx), 0, wmax));
  let x1 = u32(clamp(i32(fx) + 1, 0, wmax));
  let y0 = u32(clamp(i32(fy), 0, hmax));
  let y1 = u32(clamp(i32(fy) + 1, 0, hmax));
  let tx = cx - fx;
  let ty = cy - fy;
  let p00 = input[y0 * params.width + x0];
  let p10 = input[y0 * params.width + x1];
  let p01 = input[y1 * params.width + x0];
  let p11 = input[y1 * params.width + x1];
  var o = 0u;
  for (var k = 0u; k < 4u; k = k + 1u) {
    let top = lerp1(f32(byte_of(p00, k)), f32(byte_of(p10, k)), tx);
    let bottom = lerp1(f32(byte_of(p01, k)), f32(byte_of(p11, k)), tx);
    let v = lerp1(top, bottom, ty);
    o = o | (u32(clamp(v + 0.5, 0.0, 255.0)) << (8u * k));
  }
  return o;
}
fn select_bytes(w: u32, m: u32) -> u32 {
  var o = w & 0xFFu;
  if (m >= 2u) { o = w & 0x00FFFFFFu; }
  if (m == 1u || m == 3u) { return o | (w & 0xFF000000u); }
  return o | 0xFF000000u;
}
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  if (x >= params.dst_w || y >= params.dst_h) { return; }
  let o_index = y * params.dst_w + x;
  let cx = (f32(x) + 0.5) * f32(params.width) / f32(params.dst_w);
  let cy = (f32(y) + 0.5) * f32(params.height) / f32(params.dst_h);
  output[o_index] = select_bytes(sample_bilinear(cx, cy), params.mode);
}
