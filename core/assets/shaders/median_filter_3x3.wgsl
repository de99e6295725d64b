// 3 x 3 median over the RGBA transport, one pixel an invocation.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  size: u32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
fn byte_of(w: u32, k: u32) -> u32 { return (w >> (8u * k)) & 255u; }
fn pack4(b0: u32, b1: u32, b2: u32, b3: u32) -> u32 {
  return (b0 & 255u) | ((b1 & 255u) << 8u) | ((b2 & 255u) << 16u) | ((b3 & 255u) << 24u);
}
fn at(x: i32, y: i32) -> u32 {
  let cx = u32(clamp(x, 0, i32(params.width) - 1));
  let cy = u32(clamp(y, 0, i32(params.height) - 1));
  return input[cy * params.width + cx];
}
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  if (x >= params.width || y >= params.height) { return; }
  var med = vec4<u32>(0u, 0u, 0u, 0u);
  for (var k = 0u; k < 4u; k = k + 1u) {
    var v: array<u32, 9>;
    var c = 0u;
    for (var dy = -1; dy <= 1; dy = dy + 1) {
      for (var dx = -1; dx <= 1; dx = dx + 1) {
        let s = byte_of(at(i32(x) + dx, i32(y) + dy), k);
        var j = c;
        while (j > 0u && v[j - 1u] > s) { v[j] = v[j - 1u]; j = j - 1u; }
        v[j] = s;
        c = c + 1u;
      }
    }
    med[k] = v[4];
  }
  let centre = input[y * params.width + x];
  var o = vec4<u32>(med.x, byte_of(centre, 1u), byte_of(centre, 2u), 255u);
  if (params.mode >= 2u) { o.y = med.y; o.z = med.z; }
  if (params.mode == 1u || params.mode == 3u) { o.w = med.w; }
  output[y * params.width + x] = pack4(o.x, o.y, o.z, o.w);
}
