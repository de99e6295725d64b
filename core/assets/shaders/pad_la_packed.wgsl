// Pad placement over packed LA: two canvas pixels a word, the fill around the image.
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
fn pixel(p: u32) -> u32 {
  let s = source_of(p % params.dst_w, p / params.dst_w);
  if (s >= 0) { return (input[u32(s) >> 1u] >> (16u * (u32(s) & 1u))) & 0xFFFFu; }
  return byte_of(params.fill, 0u) | (byte_of(params.fill, 3u) << 8u);
}
@compute @workgroup_size(256)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let g = gid.x;
  let pixels = params.dst_w * params.dst_h;
  if (2u * g >= pixels) { return; }
  var o = pixel(2u * g);
  if (2u * g + 1u < pixels) { o = o | (pixel(2u * g + 1u) << 16u); }
  output[g] = o;
}
