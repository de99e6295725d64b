// The vertical resize pass of an RGBX Pad fused with the placement: the fill outside the window,
// the fixed-point vertical filter of each byte inside.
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
@group(0) @binding(3) var<storage, read> coefficients: array<i32>;
fn byte_of(w: u32, k: u32) -> u32 { return (w >> (8u * k)) & 255u; }
fn pack4(b0: u32, b1: u32, b2: u32, b3: u32) -> u32 {
  return (b0 & 255u) | ((b1 & 255u) << 8u) | ((b2 & 255u) << 16u) | ((b3 & 255u) << 24u);
}
@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  if (x >= params.dst_w || y >= params.dst_h) { return; }
  let o_index = y * params.dst_w + x;
  if (!(x >= params.offset_x && y >= params.offset_y && x - params.offset_x < params.resized_w &&
        y - params.offset_y < params.resized_h)) {
    output[o_index] = params.fill;
    return;
  }
  let row = y - params.offset_y;
  let col = x - params.offset_x;
  let start = u32(coefficients[3u * row]);
  let taps = u32(coefficients[3u * row + 1u]);
  let first = 3u * params.resized_h + u32(coefficients[3u * row + 2u]);
  var o = 0u;
  for (var k = 0u; k < 4u; k = k + 1u) {
    var sum = 0;
    for (var t = 0u; t < taps; t = t + 1u) {
      sum = sum + i32(byte_of(input[(start + t) * params.resized_w + col], k)) * coefficients[first + t];
    }
    o = o | (u32(clamp((sum + 2097152) >> 22u, 0, 255)) << (8u * k));
  }
  output[o_index] = o;
}
