// Put alpha: the fourth byte becomes the constant alpha.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  alpha: u32,
  source_mode: u32,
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
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  if (x >= params.width || y >= params.height) { return; }
  let i = y * params.width + x;
  let w = input[i];
  var r = byte_of(w, 0u);
  var g = byte_of(w, 1u);
  var b = byte_of(w, 2u);
  if (params.source_mode == 6u) {
    let k = byte_of(w, 3u);
    r = cmyk_band(r, k);
    g = cmyk_band(g, k);
    b = cmyk_band(b, k);
  }
  output[i] = pack4(r, g, b, params.alpha);
}
