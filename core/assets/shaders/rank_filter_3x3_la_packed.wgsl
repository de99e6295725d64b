// 3 x 3 rank filter over packed LA.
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
fn sample(q: u32, band: u32) -> u32 { return (input[q / 2u] >> (16u * (q % 2u) + 8u * band)) & 255u; }
fn at(x: i32, y: i32, band: u32) -> u32 {
  let cx = u32(clamp(x, 0, i32(params.width) - 1));
  let cy = u32(clamp(y, 0, i32(params.height) - 1));
  return sample(cy * params.width + cx, band);
}
fn ranked(x: i32, y: i32, band: u32, r: u32) -> u32 {
  var v: array<u32, 9>;
  var c = 0u;
  for (var dy = -1; dy <= 1; dy = dy + 1) {
    for (var dx = -1; dx <= 1; dx = dx + 1) {
      let s = at(x + dx, y + dy, band);
      var j = c;
      while (j > 0u && v[j - 1u] > s) { v[j] = v[j - 1u]; j = j - 1u; }
      v[j] = s;
      c = c + 1u;
    }
  }
  return v[r];
}
fn lane(q: u32, band: u32) -> u32 {
  let x = i32(q % params.width);
  let y = i32(q / params.width);
  return ranked(x, y, band, min(params.rank, 8u));
}
@compute @workgroup_size(256)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let pixels = params.width * params.height;
  let word = gid.x;
  if (word >= (pixels + 1u) / 2u) { return; }
  var o = 0u;
  for (var k = 0u; k < 2u; k = k + 1u) {
    let q = word * 2u + k;
    if (q < pixels) {
      o = o | ((lane(q, 0u) | (lane(q, 1u) << 8u)) << (16u * k));
    }
  }
  output[word] = o;
}
