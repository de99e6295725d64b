// Point table over packed L: every byte of a word through byte 0 of its table entry; with
// a sample count, the bytes of the last word past it are 0.
struct Params {
  word_count: u32,
  _pad0: u32,
  _pad1: u32,
  samples: u32,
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
  if (word >= params.word_count) { return; }
  let w = input[word];
  var o = pack4(lut[byte_of(w, 0u)], lut[byte_of(w, 1u)], lut[byte_of(w, 2u)], lut[byte_of(w, 3u)]);
  let first = word * 4u;
  if (params.samples != 0u && first + 4u > params.samples) {
    let kept = params.samples - first;
    o = o & ((1u << (8u * kept)) - 1u);
  }
  output[word] = o;
}
