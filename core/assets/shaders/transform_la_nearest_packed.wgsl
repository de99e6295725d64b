// Affine nearest transform over packed LA in 16.16 fixed point; four output pixels in two words.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  dst_w: u32,
  dst_h: u32,
  a: u32,
  b: u32,
  c: u32,
  d: u32,
  e: u32,
  f: u32,
  fill_color: u32,
  filter_code: u32,
  premultiply: u32,
  method: u32,
  g: f32,
  h: f32,
  mesh0: f32,
  mesh1: f32,
  mesh2: f32,
  mesh3: f32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
fn byte_of(w: u32, k: u32) -> u32 { return (w >> (8u * k)) & 255u; }
fn pack4(b0: u32, b1: u32, b2: u32, b3: u32) -> u32 {
  return (b0 & 255u) | ((b1 & 255u) << 8u) | ((b2 & 255u) << 16u) | ((b3 & 255u) << 24u);
}
// The source pixel index of output (x, y), or -1 for the fill.
fn source_index(x: u32, y: u32) -> i32 {
  let sx = bitcast<i32>(params.c) + i32(x) * bitcast<i32>(params.a) + i32(y) * bitcast<i32>(params.b);
  let sy = bitcast<i32>(params.f) + i32(x) * bitcast<i32>(params.d) + i32(y) * bitcast<i32>(params.e);
  if (sx < 0 || sy < 0) { return -1; }
  let px = u32(sx >> 16u);
  let py = u32(sy >> 16u);
  if (px >= params.width || py >= params.height) { return -1; }
  return i32(py * params.width + px);
}
fn lane(p: u32) -> u32 {
  let s = source_index(p % params.dst_w, p / params.dst_w);
  if (s < 0) { return byte_of(params.fill_color, 0u) | (byte_of(params.fill_color, 3u) << 8u); }
  return (input[u32(s) >> 1u] >> (16u * (u32(s) & 1u))) & 0xFFFFu;
}
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>) {
  let pixels = params.dst_w * params.dst_h;
  var g = gid.x + groups.x * 16u * gid.y;
  if (true && (params._pad & 32u) != 0u) {
    if (gid.x >= params.dst_w / 4u || gid.y >= params.dst_h) { return; }
    g = gid.y * (params.dst_w / 4u) + gid.x;
  }
  if (g >= (pixels + 3u) / 4u) { return; }
  let words = (pixels + 1u) / 2u;
  for (var j = 0u; j < 2u; j = j + 1u) {
    let wi = 2u * g + j;
    if (wi >= words) { break; }
    var o = 0u;
    for (var k = 0u; k < 2u; k = k + 1u) {
      let p = 2u * wi + k;
      if (p < pixels) { o = o | (lane(p) << (16u * k)); }
    }
    output[wi] = o;
  }
}
