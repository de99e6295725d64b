// Paste of packed RGB into RGBA: a pasted pixel takes the source's R, G, B
// and alpha 255; the others keep their destination word.
struct Params {
  width: u32,
  height: u32,
  source_width: u32,
  source_height: u32,
  destination_pixels: u32,
  workgroups_x: u32,
  paste_x: i32,
  paste_y: i32,
  _pad0: u32,
  _pad1: u32,
  _pad2: u32,
  _pad3: u32,
}
@group(0) @binding(0) var<storage, read> destination: array<u32>;
@group(0) @binding(1) var<storage, read> source: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<uniform> params: Params;
fn source_byte(i: u32) -> u32 { return (source[i / 4u] >> (8u * (i % 4u))) & 255u; }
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
@compute @workgroup_size(64)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_id) lid: vec3<u32>) {
  let p = (wid.y * params.workgroups_x + wid.x) * 64u + lid.x;
  if (p >= params.destination_pixels) { return; }
  let si = source_index(p);
  if (si == 0xFFFFFFFFu) {
    output[p] = destination[p];
    return;
  }
  let b = 3u * si;
  output[p] = source_byte(b) | (source_byte(b + 1u) << 8u) | (source_byte(b + 2u) << 16u) | (255u << 24u);
}
