// Sharpness: the 3 x 3 smoothed image blended with the image by an integer milli-factor.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  factor: u32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
fn byte_of(w: u32, k: u32) -> u32 { return (w >> (8u * k)) & 255u; }
fn pack4(b0: u32, b1: u32, b2: u32, b3: u32) -> u32 {
  return (b0 & 255u) | ((b1 & 255u) << 8u) | ((b2 & 255u) << 16u) | ((b3 & 255u) << 24u);
}
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  if (x >= params.width || y >= params.height) { return; }
  let i = y * params.width + x;
  let centre = input[i];
  let f = i32(params.factor);
  if (params.factor == 1000u || params.width < 3u || params.height < 3u || x == 0u || y == 0u ||
      x + 1u >= params.width || y + 1u >= params.height) {
    output[i] = centre;
    return;
  }
  var o = 0u;
  for (var k = 0u; k < 4u; k = k + 1u) {
    let c = byte_of(centre, k);
    if (k == 3u) {
      if (params.mode == 1u || params.mode == 3u) { o = o | (c << 24u); continue; }
      if (!(params.mode == 4u || params.mode == 6u)) { o = o | 0xFF000000u; continue; }
    }
    var sum = 0u;
    for (var dy = -1; dy <= 1; dy = dy + 1) {
      for (var dx = -1; dx <= 1; dx = dx + 1) {
        sum = sum + byte_of(input[u32(i32(y) + dy) * params.width + u32(i32(x) + dx)], k);
      }
    }
    let weighted = sum - c + 5u * c;
    let blur = i32((2u * weighted + 13u) / 26u);
    let v = (blur * (1000 - f) + i32(c) * f) / 1000;
    o = o | (u32(clamp(v, 0, 255)) << (8u * k));
  }
  output[i] = o;
}
