// Blend of two images: trunc(clamp(fused_fma(alpha, b - a, a))) per byte.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  word_count: u32,
  alpha: f32,
  _p0: u32,
  _p1: u32,
  _p2: u32,
}
@group(0) @binding(0) var<storage, read> input_a: array<u32>;
@group(0) @binding(1) var<storage, read> input_b: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<uniform> params: Params;
fn byte_of(w: u32, k: u32) -> u32 { return (w >> (8u * k)) & 255u; }
fn pack4(b0: u32, b1: u32, b2: u32, b3: u32) -> u32 {
  return (b0 & 255u) | ((b1 & 255u) << 8u) | ((b2 & 255u) << 16u) | ((b3 & 255u) << 24u);
}
fn f(a: u32, b: u32) -> u32 { return u32(clamp(fused_fma(params.alpha, f32(b) - f32(a), f32(a)), 0.0, 255.0)); }
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  if (x >= params.width || y >= params.height) { return; }
  let i = y * params.width + x;
  if (params.word_count != 0u && i >= params.word_count) { return; }
  let wa = input_a[i];
  let wb = input_b[i];
  var o = vec4<u32>(f(byte_of(wa, 0u), byte_of(wb, 0u)), byte_of(wa, 1u), byte_of(wa, 2u), 255u);
  if (params.mode >= 2u) { o.y = f(o.y, byte_of(wb, 1u)); o.z = f(o.z, byte_of(wb, 2u)); }
  let m = params.mode;
  if (m == 1u || m == 3u || m == 4u || m == 9u) { o.w = f(byte_of(wa, 3u), byte_of(wb, 3u)); }
  output[i] = pack4(o.x, o.y, o.z, o.w);
}
// include: fused_fma.wgsl
