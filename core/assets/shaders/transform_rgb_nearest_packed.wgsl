// Affine nearest transform over compact three-byte RGB in 16.16 fixed point; four output pixels
// in three words.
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
  if (s < 0) { return params.fill_color & 0x00FFFFFFu; }
  let b = 3u * u32(s);
  return byte_of(input[b / 4u], b % 4u) | (byte_of(input[(b + 1u) / 4u], (b + 1u) % 4u) << 8u) |
         (byte_of(input[(b + 2u) / 4u], (b + 2u) % 4u) << 16u);
}
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>) {
  let pixels = params.dst_w * params.dst_h;
  var g = gid.x + groups.x * 16u * gid.y;
  if (true && (params._pad & 16u) != 0u) {
    if (gid.x >= params.dst_w / 4u || gid.y >= params.dst_h) { return; }
    g = gid.y * (params.dst_w / 4u) + gid.x;
  }
  if (g >= (pixels + 3u) / 4u) { return; }
  var bytes: array<u32, 12>;
  for (var k = 0u; k < 4u; k = k + 1u) {
    let p = 4u * g + k;
    var rgb = 0u;
    if (p < pixels) { rgb = lane(p); }
    bytes[3u * k] = byte_of(rgb, 0u);
    bytes[3u * k + 1u] = byte_of(rgb, 1u);
    bytes[3u * k + 2u] = byte_of(rgb, 2u);
  }
  let words = (3u * pixels + 3u) / 4u;
  for (var j = 0u; j < 3u; j = j + 1u) {
    let wi = 3u * g + j;
    if (wi < words) { output[wi] = pack4(bytes[4u * j], bytes[4u * j + 1u], bytes[4u * j + 2u], bytes[4u * j + 3u]); }
  }
}
