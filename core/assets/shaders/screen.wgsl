// Screen of two images: 255 - (255 - a)(255 - b) / 255.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
}
@group(0) @binding(0) var<storage, read> input_a: array<u32>;
@group(0) @binding(1) var<storage, read> input_b: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<uniform> params: Params;
fn byte_of(w: u32, k: u32) -> u32 { return (w >> (8u * k)) & 255u; }
fn pack4(b0: u32, b1: u32, b2: u32, b3: u32) -> u32 {
  return (b0 & 255u) | ((b1 & 255u) << 8u) | ((b2 & 255u) << 16u) | ((b3 & 255u) << 24u);
}
fn combine(a: u32, b: u32) -> u32 {
  return 255u - (255u - a) * (255u - b) / 255u;
}
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  if (x >= params.width || y >= params.height) { return; }
  let i = y * params.width + x;
  if (params.mode == 9u && i >= params._pad) { return; }
  let wa = input_a[i];
  let wb = input_b[i];
  var o = vec4<u32>(0u, 0u, 0u, 255u);
  o.x = combine(byte_of(wa, 0u), byte_of(wb, 0u));
  if (params.mode >= 2u) {
    o.y = combine(byte_of(wa, 1u), byte_of(wb, 1u));
    o.z = combine(byte_of(wa, 2u), byte_of(wb, 2u));
  } else {
    o.y = byte_of(wa, 1u);
    o.z = byte_of(wa, 2u);
  }
  if (params.mode == 1u || params.mode == 3u || params.mode == 4u || params.mode == 9u) {
    o.w = combine(byte_of(wa, 3u), byte_of(wb, 3u));
  }
  output[i] = pack4(o.x, o.y, o.z, o.w);
}
