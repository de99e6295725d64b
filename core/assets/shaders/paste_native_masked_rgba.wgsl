// Masked paste of RGBA: one destination pixel word per invocation, the grid
// folded into two dimensions.
struct Params {
  width: u32,
  height: u32,
  source_width: u32,
  source_height: u32,
  destination_pixels: u32,
  word_count: u32,
  paste_x: i32,
  paste_y: i32,
  mask_word_offset: u32,
  workgroups_x: u32,
  _pad0: u32,
  _pad1: u32,
}
@group(0) @binding(0) var<storage, read> destination: array<u32>;
@group(0) @binding(1) var<storage, read> source_mask: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<uniform> params: Params;
const BPP: u32 = 4u;
fn byte_in(w: u32, i: u32) -> u32 { return (w >> (8u * (i % 4u))) & 255u; }
fn source_byte(i: u32) -> u32 { return byte_in(source_mask[i / 4u], i); }
fn mask_byte(i: u32) -> u32 {
  let j = params.mask_word_offset * 4u + i;
  return byte_in(source_mask[j / 4u], j);
}
fn source_coord(v: u32, at: i32) -> u32 {
  if (at >= 0) {
    let a = u32(at);
    if (v < a) { return 0xFFFFFFFFu; }
    return v - a;
  }
  let d = 0u - bitcast<u32>(at);
  if (v > 0xFFFFFFFFu - d) { return 0xFFFFFFFFu; }
  return v + d;
}
// The source pixel of destination pixel p, or 0xFFFFFFFF outside the pasted rectangle.
fn source_index(p: u32) -> u32 {
  let sx = source_coord(p % params.width, params.paste_x);
  let sy = source_coord(p / params.width, params.paste_y);
  if (sx >= params.source_width || sy >= params.source_height) { return 0xFFFFFFFFu; }
  return sy * params.source_width + sx;
}
// Destination byte i after the paste: the rounded blend of source and
// destination by the mask byte of the source pixel.
fn out_byte(i: u32) -> u32 {
  let d = byte_in(destination[i / 4u], i);
  let p = i / BPP;
  if (p >= params.destination_pixels) { return 0u; }
  let si = source_index(p);
  if (si == 0xFFFFFFFFu) { return d; }
  let m = mask_byte(si);
  let s = source_byte(si * BPP + i % BPP);
  return (s * m + d * (255u - m) + 127u) / 255u;
}
fn out_word(w: u32) -> u32 {
  return out_byte(4u * w) | (out_byte(4u * w + 1u) << 8u) | (out_byte(4u * w + 2u) << 16u) | (out_byte(4u * w + 3u) << 24u);
}
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let w = gid.x + gid.y * params.workgroups_x * 64u;
  if (w >= params.word_count || w >= params.destination_pixels) { return; }
  output[w] = out_word(w);
}
