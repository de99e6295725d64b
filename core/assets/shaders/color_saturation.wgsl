// Colour saturation: each colour byte moved away from or towards its grey.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  factor: f32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
fn byte_of(w: u32, k: u32) -> u32 { return (w >> (8u * k)) & 255u; }
fn pack4(b0: u32, b1: u32, b2: u32, b3: u32) -> u32 {
  return (b0 & 255u) | ((b1 & 255u) << 8u) | ((b2 & 255u) << 16u) | ((b3 & 255u) << 24u);
}
fn grey(r: u32, g: u32, b: u32) -> u32 { return (19595u * r + 38470u * g + 7471u * b + 32768u) >> 16u; }
fn muldiv255(a: u32, b: u32) -> u32 { let v = a * b + 128u; return ((v >> 8u) + v) >> 8u; }
fn cmyk_band(c: u32, k: u32) -> u32 { let ink = 255u - k; return ink - muldiv255(c, ink); }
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
  let b0 = byte_of(w, 0u);
  let b1 = byte_of(w, 1u);
  let b2 = byte_of(w, 2u);
  let b3 = byte_of(w, 3u);
  if (params.mode == 4u) {
    let t = f32(255u - grey(cmyk_band(b0, b3), cmyk_band(b1, b3), cmyk_band(b2, b3)));
    output[i] = pack4(f(b0, 0.0), f(b1, 0.0), f(b2, 0.0), f(b3, t));
    return;
  }
  var o = vec4<u32>(b0, b1, b2, 255u);
  if (params.mode >= 2u) {
    let g = f32(grey(b0, b1, b2));
    o.x = f(b0, g);
    o.y = f(b1, g);
    o.z = f(b2, g);
  }
  if (params.mode == 1u || params.mode == 3u) { o.w = b3; }
  output[i] = pack4(o.x, o.y, o.z, o.w);
}
// include: fused_fma.wgsl
