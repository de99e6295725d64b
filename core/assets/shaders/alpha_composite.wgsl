// Alpha composite in place: the source over the destination held in the output buffer.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  src_w: u32,
  src_h: u32,
}
@group(0) @binding(0) var<storage, read> input_src: array<u32>;
@group(0) @binding(1) var<storage, read_write> output_dst: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
fn byte_of(w: u32, k: u32) -> u32 { return (w >> (8u * k)) & 255u; }
fn pack4(b0: u32, b1: u32, b2: u32, b3: u32) -> u32 {
  return (b0 & 255u) | ((b1 & 255u) << 8u) | ((b2 & 255u) << 16u) | ((b3 & 255u) << 24u);
}
fn blend(s: u32, d: u32, c1: u32, c2: u32) -> u32 {
  let t = s * c1 + d * c2 + (128u << 7u);
  return ((t >> 8u) + t) >> 15u;
}
// One grey-with-alpha pixel (grey in the low byte, alpha in the high byte) over another.
fn over_la(s: u32, d: u32) -> u32 {
  let sa = s >> 8u;
  if (sa == 0u) { return d; }
  let da = d >> 8u;
  let o = sa * 255u + da * (255u - sa);
  let c1 = sa * 255u * 255u * 128u / o;
  let c2 = 255u * 128u - c1;
  let p = o + 128u;
  return blend(s & 255u, d & 255u, c1, c2) | (((((p >> 8u) + p) >> 8u) & 255u) << 8u);
}
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  if (x >= params.width || y >= params.height) { return; }
  let i = y * params.width + x;
  if (params._pad != 0u && i >= params._pad) { return; }
  if (params.mode == 9u) {
    let s9 = input_src[i];
    let d9 = output_dst[i];
    output_dst[i] = over_la(s9 & 0xFFFFu, d9 & 0xFFFFu) | (over_la(s9 >> 16u, d9 >> 16u) << 16u);
    return;
  }
  if (x >= params.src_w || y >= params.src_h) { return; }
  let s = input_src[y * params.src_w + x];
  let d = output_dst[i];
  let sa = byte_of(s, 3u);
  if (sa == 0u) { return; }
  let da = byte_of(d, 3u);
  let o = sa * 255u + da * (255u - sa);
  let c1 = sa * 255u * 255u * 128u / o;
  let c2 = 255u * 128u - c1;
  var r = d;
  let m = params.mode;
  r = (r & ~0xFFu) | blend(byte_of(s, 0u), byte_of(d, 0u), c1, c2);
  if (m >= 2u) {
    r = (r & ~0xFF00u) | (blend(byte_of(s, 1u), byte_of(d, 1u), c1, c2) << 8u);
    r = (r & ~0xFF0000u) | (blend(byte_of(s, 2u), byte_of(d, 2u), c1, c2) << 16u);
  }
  if (m == 1u || m == 3u) {
    let p = o + 128u;
    r = (r & 0x00FFFFFFu) | ((((p >> 8u) + p) >> 8u) << 24u);
  }
  output_dst[i] = r;
}
