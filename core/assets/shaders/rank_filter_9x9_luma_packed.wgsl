// 9 x 9 rank filter over packed L by a bitwise search of the rank.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  size: u32,
  rank: u32,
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
// The value of rank r in the 9 x 9 window, found bit by bit: the largest v with fewer than r + 1
// samples below v.
fn ranked81(x: i32, y: i32, band: u32, r: u32) -> u32 {
  var result = 0u;
  for (var bit = 128u; bit > 0u; bit = bit >> 1u) {
    let candidate = result | bit;
    var below = 0u;
    for (var dy = -4; dy <= 4; dy = dy + 1) {
      for (var dx = -4; dx <= 4; dx = dx + 1) {
        if (at(x + dx, y + dy, band) < candidate) { below = below + 1u; }
      }
    }
    if (below <= r) { result = candidate; }
  }
  return result;
}
fn lane(q: u32, band: u32) -> u32 {
  let x = i32(q % params.width);
  let y = i32(q / params.width);
  return ranked81(x, y, band, min(params.rank, 80u));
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
