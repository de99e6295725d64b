// Pad placement: the resized image placed on the canvas at its offset, the fill around it.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  resized_w: u32,
  resized_h: u32,
  channels: u32,
  premultiply: u32,
  dst_w: u32,
  dst_h: u32,
  fill: u32,
  offset_x: u32,
  offset_y: u32,
  _p0: u32,
  _p1: u32,
  _p2: u32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
fn byte_of(w: u32, k: u32) -> u32 { return (w >> (8u * k)) & 255u; }
fn pack4(b0: u32, b1: u32, b2: u32, b3: u32) -> u32 {
  return (b0 & 255u) | ((b1 & 255u) << 8u) | ((b2 & 255u) << 16u) | ((b3 & 255u) << 24u);
}
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  if (x >= params.dst_w || y >= params.dst_h) { return; }
  let o_index = y * params.dst_w + x;
  let ix = i32(x) - i32(params.offset_x);
  let iy = i32(y) - i32(params.offset_y);
  var w = params.fill;
  if (ix >= 0 && iy >= 0 && ix < i32(params.resized_w) && iy < i32(params.resized_h)) {
    w = input[u32(iy) * params.resized_w + u32(ix)];
  }
  let m = params.mode;
  if (m == 7u || m == 8u) { output[o_index] = w; return; }
  var o = w & 0xFFu;
  if (m == 2u || m == 3u || m == 4u || m == 6u) { o = w & 0x00FFFFFFu; }
  if (m == 1u || m == 3u || m == 4u || m == 6u) { o = o | (w & 0xFF000000u); } else { o = o | 0xFF000000u; }
  output[o_index] = o;
}
