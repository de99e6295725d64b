// Pad of packed three-byte pixels into a taller canvas of the same width (a
// multiple of 4): the image's words copied to rows offset_y .. offset_y +
// resized_h - 1, the other rows filled with the fill colour.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad0: u32,
  resized_w: u32,
  resized_h: u32,
  channels: u32,
  premultiply: u32,
  dst_w: u32,
  dst_h: u32,
  fill: u32,
  offset_x: u32,
  offset_y: u32,
  _pad1: u32,
  _pad2: u32,
  _pad3: u32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let group = gid.x;
  let y = gid.y;
  if (group >= params.dst_w / 4u || y >= params.dst_h) { return; }
  let first = y * (params.dst_w * 3u / 4u) + 3u * group;
  if (y >= params.offset_y && y < params.offset_y + params.resized_h) {
    let src_word = (y - params.offset_y) * (params.width * 3u / 4u) + 3u * group;
    output[first] = input[src_word];
    output[first + 1u] = input[src_word + 1u];
    output[first + 2u] = input[src_word + 2u];
    return;
  }
  let r = params.fill & 255u;
  let g = (params.fill >> 8u) & 255u;
  let b = (params.fill >> 16u) & 255u;
  output[first] = r | (g << 8u) | (b << 16u) | (r << 24u);
  output[first + 1u] = g | (b << 8u) | (r << 16u) | (g << 24u);
  output[first + 2u] = b | (r << 8u) | (g << 16u) | (b << 24u);
}
