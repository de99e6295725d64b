// Remap of packed L through byte 0 of the equalize table.
struct Params {
  width: u32,
  height: u32,
  _mode: u32,
  _pad: u32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
@group(0) @binding(3) var<storage, read> lut: array<u32>;
fn byte_of(w: u32, k: u32) -> u32 { return (w >> (8u * k)) & 255u; }
fn pack4(b0: u32, b1: u32, b2: u32, b3: u32) -> u32 {
  return (b0 & 255u) | ((b1 & 255u) << 8u) | ((b2 & 255u) << 16u) | ((b3 & 255u) << 24u);
}
@compute @workgroup_size(256)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let word = gid.x;
  if (word >= (params.width * params.height + 3u) / 4u) { return; }
  let w = input[word];
  output[word] = pack4(lut[byte_of(w, 0u)], lut[byte_of(w, 1u)], lut[byte_of(w, 2u)], lut[byte_of(w, 3u)]);
}
