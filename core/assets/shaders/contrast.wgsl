// Contrast about a midpoint: trunc(clamp(fused_fma(factor, c - base, base))).
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  factor: f32,
  midpoint: u32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
fn byte_of(w: u32, k: u32) -> u32 { return (w >> (8u * k)) & 255u; }
fn pack4(b0: u32, b1: u32, b2: u32, b3: u32) -> u32 {
  return (b0 & 255u) | ((b1 & 255u) << 8u) | ((b2 & 255u) << 16u) | ((b3 & 255u) << 24u);
}
fn f(c: u32, base: f32) -> u32 {
  return u32(clamp(fused_fma(params.factor, f32(c) - base, base), 0.0, 255.0));
}
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  if (x >= params.width || y >= params.height) { return; }
  let i = y * params.width + x;
  let w = input[i];
  let m = f32(params.midpoint);
  if (params.mode == 4u) {
    output[i] = pack4(f(byte_of(w, 0u), 0.0), f(byte_of(w, 1u), 0.0), f(byte_of(w, 2u), 0.0),
                      f(byte_of(w, 3u), 255.0 - m));
    return;
  }
  var o = vec4<u32>(f(byte_of(w, 0u), m), byte_of(w, 1u), byte_of(w, 2u), 255u);
  if (params.mode >= 2u) { o.y = f(o.y, m); o.z = f(o.z, m); }
  if (params.mode == 1u || params.mode == 3u) { o.w = byte_of(w, 3u); }
  output[i] = pack4(o.x, o.y, o.z, o.w);
}
// include: fused_fma.wgsl
