// Composite of two images through a mask; the output has the size of the second image.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  mask_alpha: u32,
  dst_width: u32,
  dst_height: u32,
}
@group(0) @binding(0) var<storage, read> input_a: array<u32>;
@group(0) @binding(1) var<storage, read> input_b: array<u32>;
@group(0) @binding(2) var<storage, read> input_mask: array<u32>;
@group(0) @binding(3) var<storage, read_write> output: array<u32>;
@group(0) @binding(4) var<uniform> params: Params;
fn byte_of(w: u32, k: u32) -> u32 { return (w >> (8u * k)) & 255u; }
fn pack4(b0: u32, b1: u32, b2: u32, b3: u32) -> u32 {
  return (b0 & 255u) | ((b1 & 255u) << 8u) | ((b2 & 255u) << 16u) | ((b3 & 255u) << 24u);
}
fn f(a: u32, b: u32, m: u32) -> u32 { return (a * m + b * (255u - m) + 127u) / 255u; }
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  if (x >= params.dst_width || y >= params.dst_height) { return; }
  let o_index = y * params.dst_width + x;
  let wb = input_b[o_index];
  if (x >= params.width || y >= params.height) { output[o_index] = wb; return; }
  let ia = y * params.width + x;
  let wa = input_a[ia];
  let mw = input_mask[ia];
  var mk = byte_of(mw, 0u);
  if (params.mask_alpha != 0u) { mk = byte_of(mw, 3u); }
  let r0 = f(byte_of(wa, 0u), byte_of(wb, 0u), mk);
  var o = vec4<u32>(r0, r0, r0, 255u);
  if (params.mode >= 2u) { o.y = f(byte_of(wa, 1u), byte_of(wb, 1u), mk); o.z = f(byte_of(wa, 2u), byte_of(wb, 2u), mk); }
  let m = params.mode;
  if (m == 1u || m == 3u || m == 4u) { o.w = f(byte_of(wa, 3u), byte_of(wb, 3u), mk); }
  output[o_index] = pack4(o.x, o.y, o.z, o.w);
}
