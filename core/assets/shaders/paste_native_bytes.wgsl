// Unmasked paste of an image of the same byte layout (1, 2 or 3 bytes per
// pixel): one destination word per invocation, each byte lane on its own.
struct Params {
  width: u32,
  height: u32,
  source_width: u32,
  source_height: u32,
  destination_pixels: u32,
  word_count: u32,
  bytes_per_pixel: u32,
  _reserved: u32,
  paste_x: i32,
  paste_y: i32,
  _pad0: u32,
  _pad1: u32,
}
@group(0) @binding(0) var<storage, read> destination: array<u32>;
@group(0) @binding(1) var<storage, read> source: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<uniform> params: Params;
fn byte_in(w: u32, i: u32) -> u32 { return (w >> (8u * (i % 4u))) & 255u; }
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
fn out_byte(i: u32) -> u32 {
  let bpp = params.bytes_per_pixel;
  let p = i / bpp;
  if (p >= params.destination_pixels) { return 0u; }
  let si = source_index(p);
  if (si == 0xFFFFFFFFu) { return byte_in(destination[i / 4u], i); }
  let s = si * bpp + i % bpp;
  return byte_in(source[s / 4u], s);
}
@compute @workgroup_size(64)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_id) lid: vec3<u32>,
        @builtin(num_workgroups) groups: vec3<u32>) {
  let w = (wid.y * groups.x + wid.x) * 64u + lid.x;
  if (w >= params.word_count) { return; }
  output[w] = out_byte(4u * w) | (out_byte(4u * w + 1u) << 8u) | (out_byte(4u * w + 2u) << 16u) | (out_byte(4u * w + 3u) << 24u);
}
