// Point table over compact three-byte RGB: red through byte 0, green byte 1, blue byte 2 of
// the entries; four pixels (three words) an invocation.
struct Params {
  width: u32,
  height: u32,
  _reserved: u32,
  flags: u32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
@group(0) @binding(3) var<storage, read> lut: array<u32>;
fn byte_of(w: u32, k: u32) -> u32 { return (w >> (8u * k)) & 255u; }
fn pack4(b0: u32, b1: u32, b2: u32, b3: u32) -> u32 {
  return (b0 & 255u) | ((b1 & 255u) << 8u) | ((b2 & 255u) << 16u) | ((b3 & 255u) << 24u);
}
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>) {
  let pixels = params.width * params.height;
  var group = gid.x + groups.x * 16u * gid.y;
  if ((params.flags & 16u) != 0u) {
    if (gid.x >= params.width / 4u || gid.y >= params.height) { return; }
    group = gid.y * (params.width / 4u) + gid.x;
  }
  if (group >= (pixels + 3u) / 4u) { return; }
  let words = (3u * pixels + 3u) / 4u;
  let limit = 3u * min(pixels - group * 4u, 4u);
  for (var j = 0u; j < 3u; j = j + 1u) {
    let wi = group * 3u + j;
    if (wi >= words) { break; }
    let w = input[wi];
    var o = 0u;
    for (var k = 0u; k < 4u; k = k + 1u) {
      let b = 4u * j + k;
      if (b < limit) { o = o | (byte_of(lut[byte_of(w, k)], b % 3u) << (8u * k)); }
    }
    output[wi] = o;
  }
}
