// Rotate by an angle about the centre: bilinear per byte, truncated; the fill outside.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  cos_theta: f32,
  sin_theta: f32,
  fill: u32,
  expand: u32,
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
  let dx = f32(x) - f32(params.dst_w) / 2.0;
  let dy = f32(y) - f32(params.dst_h) / 2.0;
  let c = params.cos_theta;
  let s = params.sin_theta;
  let sx = c * dx + s * dy + f32(params.width) / 2.0;
  let sy = -s * dx + c * dy + f32(params.height) / 2.0;
  if (!(sx >= 0.0 && sy >= 0.0 && sx < f32(params.width) && sy < f32(params.height))) {
    output[o_index] = params.fill;
    return;
  }
  let px = clamp(sx, 0.0, f32(params.width - 1u));
  let py = clamp(sy, 0.0, f32(params.height - 1u));
  let x0 = u32(px);
  let y0 = u32(py);
  let x1 = min(x0 + 1u, params.width - 1u);
  let y1 = min(y0 + 1u, params.height - 1u);
  let fx = px - f32(x0);
  let fy = py - f32(y0);
  let p00 = input[y0 * params.width + x0];
  let p10 = input[y0 * params.width + x1];
  let p01 = input[y1 * params.width + x0];
  let p11 = input[y1 * params.width + x1];
  var o = 0u;
  for (var k = 0u; k < 4u; k = k + 1u) {
    let a = f32(byte_of(p00, k));
    let b = f32(byte_of(p10, k));
    let top = a + (b - a) * fx;
    let a2 = f32(byte_of(p01, k));
    let b2 = f32(byte_of(p11, k));
    let bottom = a2 + (b2 - a2) * fx;
    let v = top + (bottom - top) * fy;
    o = o | (u32(clamp(v, 0.0, 255.0)) << (8u * k));
  }
  output[o_index] = select_bytes(o, params.mode);
}
