// Composite of two images through a mask in their stored byte layout:
// (a x s + b x (255 - s) + 127) / 255 per byte, s the mask byte of the pixel.
struct Params {
  channels: u32,
  mask_channels: u32,
  mask_channel: u32,
  byte_length: u32,
  word_count: u32,
  groups_x: u32,
  _pad1: u32,
  _pad2: u32,
}
@group(0) @binding(0) var<storage, read> input_a: array<u32>;
@group(0) @binding(1) var<storage, read> input_b: array<u32>;
@group(0) @binding(2) var<storage, read> input_mask: array<u32>;
@group(0) @binding(3) var<storage, read_write> output: array<u32>;
@group(0) @binding(4) var<uniform> params: Params;
fn byte_at(w: u32, i: u32) -> u32 { return (w >> (8u * (i % 4u))) & 255u; }
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let w = gid.x + gid.y * params.groups_x * 64u;
  if (w >= params.word_count) { return; }
  let wa = input_a[w];
  let wb = input_b[w];
  var o = 0u;
  for (var j = 0u; j < 4u; j = j + 1u) {
    let i = 4u * w + j;
    if (i < params.byte_length) {
      let p = i / params.channels;
      let si = p * params.mask_channels + params.mask_channel;
      let s = byte_at(input_mask[si / 4u], si);
      let a = byte_at(wa, i);
      let b = byte_at(wb, i);
      o = o | (((a * s + b * (255u - s) + 127u) / 255u) << (8u * j));
    }
  }
  output[w] = o;
}
