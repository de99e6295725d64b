// AlphaComposite of a full-frame RGBA source, then Mirror, in one pass.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  src_w: u32,
  src_h: u32,
}
@group(0) @binding(0) var<storage, read> dst: array<u32>;
@group(0) @binding(1) var<storage, read> src: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<uniform> params: Params;
fn byte_of(w: u32, k: u32) -> u32 { return (w >> (8u * k)) & 255u; }
fn pack4(b0: u32, b1: u32, b2: u32, b3: u32) -> u32 {
  return (b0 & 255u) | ((b1 & 255u) << 8u) | ((b2 & 255u) << 16u) | ((b3 & 255u) << 24u);
}
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  if (params.src_w != params.width || params.src_h != params.height) { return; }
  if (x >= params.width || y >= params.height) { return; }
  let r = y * params.width + (params.width - 1u - x);
  let s = src[r];
  let d = dst[r];
  let sa = byte_of(s, 3u);
  let o_index = y * params.width + x;
  if (sa == 0u) { output[o_index] = d; return; }
  let da = byte_of(d, 3u);
  let blend = da * (255u - sa);
  let outa255 = sa * 255u + blend;
  let coef1 = sa * 255u * 255u * 128u / outa255;
  let coef2 = 255u * 128u - coef1;
  var o = 0u;
  for (var k = 0u; k < 3u; k = k + 1u) {
    let t = byte_of(s, k) * coef1 + byte_of(d, k) * coef2 + 16384u;
    o = o | (((((t >> 8u) + t) >> 8u) >> 7u) << (8u * k));
  }
  let u = outa255 + 128u;
  output[o_index] = o | ((((u >> 8u) + u) >> 8u) << 24u);
}
