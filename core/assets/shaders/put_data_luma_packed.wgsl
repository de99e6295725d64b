// Put data over packed L: the first data_len samples replaced, padding bytes cleared.
struct Params {
  word_count: u32,
  _pad0: u32,
  _pad1: u32,
  image_len: u32,
  data_len: u32,
  _pad2: u32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read> data: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<uniform> params: Params;
fn byte_of(w: u32, k: u32) -> u32 { return (w >> (8u * k)) & 255u; }
fn pack4(b0: u32, b1: u32, b2: u32, b3: u32) -> u32 {
  return (b0 & 255u) | ((b1 & 255u) << 8u) | ((b2 & 255u) << 16u) | ((b3 & 255u) << 24u);
}
@compute @workgroup_size(256)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let word = gid.x;
  if (word >= params.word_count) { return; }
  let first = 4u * word;
  var w = 0u;
  if (params.data_len < params.image_len && first + 3u >= params.data_len) { w = input[word]; }
  var d = 0u;
  if (first < params.data_len) { d = data[word]; }
  var o = 0u;
  for (var k = 0u; k < 4u; k = k + 1u) {
    let s = first + k;
    var b = byte_of(w, k);
    if (s < params.data_len) { b = byte_of(d, k); } else if (s >= params.image_len) { b = 0u; }
    o = o | (b << (8u * k));
  }
  output[word] = o;
}
