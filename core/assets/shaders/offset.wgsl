// Offset: the image moved by (dx, dy) with wrap-around, one word a pixel in every transport.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  dx: i32,
  dy: i32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
fn byte_of(w: u32, k: u32) -> u32 { return (w >> (8u * k)) & 255u; }
fn pack4(b0: u32, b1: u32, b2: u32, b3: u32) -> u32 {
  return (b0 & 255u) | ((b1 & 255u) << 8u) | ((b2 & 255u) << 16u) | ((b3 & 255u) << 24u);
}
fn select_bytes(w: u32, m: u32) -> u32 {
  var o = w & 0x00FFFFFFu;
  if (m >= 2u) { o = w & 0x00FFFFFFu; }
  if (m == 1u || m == 3u || m == 4u || m == 5u || m == 7u || m == 8u) { return o | (w & 0xFF000000u); }
  return o | 0xFF000000u;
}
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  let w = i32(params.width);
  let h = i32(params.height);
  if (x >= params.width || y >= params.height) { return; }
  let sx = u32(((i32(x) - params.dx) % w + w) % w);
  let sy = u32(((i32(y) - params.dy) % h + h) % h);
  output[y * params.width + x] = select_bytes(input[sy * params.width + sx], params.mode);
}
