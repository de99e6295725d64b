// Packed RGB samples with a constant alpha into RGBA pixel words.
struct Params {
  width: u32,
  height: u32,
  alpha: u32,
  input_bytes: u32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
fn byte_at(i: u32) -> u32 { return (input[i / 4u] >> (8u * (i % 4u))) & 255u; }
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  if (gid.x >= params.width || gid.y >= params.height) { return; }
  let i = gid.y * params.width + gid.x;
  if (3u * i + 2u >= params.input_bytes) { return; }
  output[i] = byte_at(3u * i) | (byte_at(3u * i + 1u) << 8u) | (byte_at(3u * i + 2u) << 16u) | ((params.alpha & 255u) << 24u);
}
