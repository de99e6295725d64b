// Packed RGB samples and a one-byte mask into RGBA pixel words.
struct Params {
  width: u32,
  height: u32,
  rgb_byte_len: u32,
  mask_byte_len: u32,
}
@group(0) @binding(0) var<storage, read> rgb: array<u32>;
@group(0) @binding(1) var<storage, read> mask: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<uniform> params: Params;
fn rgb_byte(i: u32) -> u32 {
  if (i >= params.rgb_byte_len) { return 0u; }
  return (rgb[i / 4u] >> (8u * (i % 4u))) & 255u;
}
fn mask_byte(i: u32) -> u32 {
  if (i >= params.mask_byte_len) { return 0u; }
  return (mask[i / 4u] >> (8u * (i % 4u))) & 255u;
}
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  if (gid.x >= params.width || gid.y >= params.height) { return; }
  let i = gid.y * params.width + gid.x;
  output[i] = rgb_byte(3u * i) | (rgb_byte(3u * i + 1u) << 8u) | (rgb_byte(3u * i + 2u) << 16u) | (mask_byte(i) << 24u);
}
