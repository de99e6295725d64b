// Pad placement over packed L: four canvas pixels a word, the fill around the image.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad0: u32,
  resized_w: u32,
  resized_h: u32,
  channels: u32,
  premultiply: u32,
  dst_w: u32,
  dst_h: u32,
  fill: u32,
  offset_x: u32,
  offset_y: u32,
  _pad1: u32,
  _pad2: u32,
  _pad3: u32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
fn byte_of(w: u32, k: u32) -> u32 { return (w >> (8u * k)) & 255u; }
fn pack4(b0: u32, b1: u32, b2: u32, b3: u32) -> u32 {
  return (b0 & 255u) | ((b1 & 255u) << 8u) | ((b2 & 255u) << 16u) | ((b3 & 255u) << 24u);
}
fn source_of(x: u32, y: u32) -> i32 {
  if (x >= params.offset_x && y >= params.offset_y && x - params.offset_x < params.resized_w &&
      y - params.offset_y < params.resized_h) {
    return i32((y - params.offset_y) * params.resized_w + (x - params.offset_x));
  }
  return -1;
}
@compute @workgroup_size(256)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let g = gid.x;
  let pixels = params.dst_w * params.dst_h;
  if (4u * g >= pixels) { return; }
  var o = 0u;
  for (var k = 0u; k < 4u; k = k + 1u) {
    let p = 4u * g + k;
    if (p < pixels) {
      let s = source_of(p % params.dst_w, p / params.dst_w);
      var v = byte_of(params.fill, 0u);
      if (s >= 0) { v = byte_of(input[u32(s) >> 2u], u32(s) & 3u); }
      o = o | (v << (8u * k));
    }
  }
  output[g] = o;
}
