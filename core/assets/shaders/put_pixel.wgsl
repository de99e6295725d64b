// Put pixel: one pixel takes the colour; every other word passes.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  x: u32,
  y: u32,
  color: u32,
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
  if (x >= params.width || y >= params.height) { return; }
  let i = y * params.width + x;
  let w = input[i];
  if (x != params.x || y != params.y) { output[i] = w; return; }
  let c = params.color;
  var o = vec4<u32>(byte_of(c, 0u), byte_of(w, 1u), byte_of(w, 2u), byte_of(w, 3u));
  if (params.mode >= 2u) { o.y = byte_of(c, 1u); o.z = byte_of(c, 2u); }
  let m = params.mode;
  if (m == 1u || m == 3u || m == 4u || m == 6u || m == 7u || m == 8u) { o.w = byte_of(c, 3u); }
  output[i] = pack4(o.x, o.y, o.z, o.w);
}
