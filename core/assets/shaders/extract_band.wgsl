// Extract band: one band of every pixel as grey samples, four per word.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  channel: u32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
fn byte_of(w: u32, k: u32) -> u32 { return (w >> (8u * k)) & 255u; }
fn pack4(b0: u32, b1: u32, b2: u32, b3: u32) -> u32 {
  return (b0 & 255u) | ((b1 & 255u) << 8u) | ((b2 & 255u) << 16u) | ((b3 & 255u) << 24u);
}
@compute @workgroup_size(64, 1, 1)
fn main(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>) {
  let word = gid.x + gid.y * groups.x * 64u;
  let pixels = params.width * params.height;
  if (word >= (pixels + 3u) / 4u) { return; }
  var bands = 4u;
  if (params.mode < 3u) { bands = params.mode + 1u; }
  var v = 0u;
  for (var k = 0u; k < 4u; k = k + 1u) {
    let p = word * 4u + k;
    if (p < pixels) {
      var s = 0u;
      if (params._pad != 0u) {
        let b = p * bands + params.channel;
        s = byte_of(input[b / 4u], b % 4u);
      } else {
        var c = params.channel;
        if (params.mode == 1u && c == 1u) { c = 3u; }
        s = byte_of(input[p], c);
      }
      v = v | (s << (8u * k));
    }
  }
  output[word] = v;
}
