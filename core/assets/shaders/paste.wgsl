// Paste: the source over the destination at a signed position, through an optional mask.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  paste_flags: u32,
  src_w: u32,
  src_h: u32,
  paste_x: i32,
  paste_y: i32,
  has_mask: u32,
  mask_alpha: u32,
}
@group(0) @binding(0) var<storage, read> input_dst: array<u32>;
@group(0) @binding(1) var<storage, read> input_src: array<u32>;
@group(0) @binding(2) var<storage, read> input_mask: array<u32>;
@group(0) @binding(3) var<storage, read_write> output: array<u32>;
@group(0) @binding(4) var<uniform> params: Params;
fn byte_of(w: u32, k: u32) -> u32 { return (w >> (8u * k)) & 255u; }
fn pack4(b0: u32, b1: u32, b2: u32, b3: u32) -> u32 {
  return (b0 & 255u) | ((b1 & 255u) << 8u) | ((b2 & 255u) << 16u) | ((b3 & 255u) << 24u);
}
fn div255(v: u32) -> u32 { return ((v >> 8u) + v) >> 8u; }
fn f(s: u32, d: u32, m: u32) -> u32 { return (s * m + d * (255u - m) + 127u) / 255u; }
fn g(s: u32, d: u32, m: u32) -> u32 {
  if ((params.paste_flags & 1u) != 0u) { return (div255(d * (255u - m) + 128u) + s) & 255u; }
  return f(s, d, m);
}
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  if (x >= params.width || y >= params.height) { return; }
  let i = y * params.width + x;
  let d = input_dst[i];
  let sx = i32(x) - params.paste_x;
  let sy = i32(y) - params.paste_y;
  if (sx < 0 || sy < 0 || sx >= i32(params.src_w) || sy >= i32(params.src_h)) { output[i] = d; return; }
  let si = u32(sy) * params.src_w + u32(sx);
  let s = input_src[si];
  var mk = 255u;
  if (params.has_mask != 0u) {
    let mw = input_mask[si];
    mk = byte_of(mw, 0u);
    if (params.mask_alpha != 0u) { mk = byte_of(mw, 3u); }
  }
  let m = params.mode;
  if (m == 5u) {
    if ((params.paste_flags & 4u) != 0u) {
      if (mk != 0u) { output[i] = s; } else { output[i] = d; }
      return;
    }
    // Whole 16-bit samples are blended under the mask (never their bytes apart).
    if ((params.paste_flags & 1u) != 0u) {
      // Through an "RGBa" mask: s + (d (255 - m) + 127) / 255, wrapping at 16 bits.
      output[i] = (((s & 0xFFFFu) + ((d & 0xFFFFu) * (255u - mk) + 127u) / 255u) & 0xFFFFu) | (d & 0xFFFF0000u);
      return;
    }
    output[i] = (((s & 0xFFFFu) * mk + (d & 0xFFFFu) * (255u - mk) + 127u) / 255u) | (d & 0xFFFF0000u);
    return;
  }
  var o = vec4<u32>(g(byte_of(s, 0u), byte_of(d, 0u), mk), byte_of(d, 1u), byte_of(d, 2u), byte_of(d, 3u));
  if (m >= 2u) { o.y = g(byte_of(s, 1u), byte_of(d, 1u), mk); o.z = g(byte_of(s, 2u), byte_of(d, 2u), mk); }
  if (m == 1u || m == 3u || m == 4u || m == 6u || m == 7u || m == 8u) { o.w = g(byte_of(s, 3u), byte_of(d, 3u), mk); }
  output[i] = pack4(o.x, o.y, o.z, o.w);
}
