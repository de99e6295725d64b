// 3 x 3 minimum over compact three-byte RGB.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  flags: u32,
  size: u32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
fn byte_of(w: u32, k: u32) -> u32 { return (w >> (8u * k)) & 255u; }
fn pack4(b0: u32, b1: u32, b2: u32, b3: u32) -> u32 {
  return (b0 & 255u) | ((b1 & 255u) << 8u) | ((b2 & 255u) << 16u) | ((b3 & 255u) << 24u);
}
fn sample(q: u32, band: u32) -> u32 { let b = 3u * q + band; return byte_of(input[b / 4u], b % 4u); }
fn at(x: i32, y: i32, band: u32) -> u32 {
  let cx = u32(clamp(x, 0, i32(params.width) - 1));
  let cy = u32(clamp(y, 0, i32(params.height) - 1));
  return sample(cy * params.width + cx, band);
}
fn ranked(q: u32, band: u32) -> u32 {
  let x = i32(q % params.width);
  let y = i32(q / params.width);
  var v: array<u32, 9>;
  var c = 0u;
  for (var dy = -1; dy <= 1; dy = dy + 1) {
    for (var dx = -1; dx <= 1; dx = dx + 1) {
      let s = at(x + dx, y + dy, band);
      var j = c;
      while (j > 0u && v[j - 1u] > s) { v[j] = v[j - 1u]; j = j - 1u; }
      v[j] = s;
      c = c + 1u;
    }
  }
  return v[0];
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
  var bytes: array<u32, 12>;
  for (var k = 0u; k < 4u; k = k + 1u) {
    let q = group * 4u + k;
    for (var b = 0u; b < 3u; b = b + 1u) {
      if (q < pixels) { bytes[3u * k + b] = ranked(q, b); } else { bytes[3u * k + b] = 0u; }
    }
  }
  let words = (3u * pixels + 3u) / 4u;
  for (var j = 0u; j < 3u; j = j + 1u) {
    let wi = group * 3u + j;
    if (wi < words) { output[wi] = pack4(bytes[4u * j], bytes[4u * j + 1u], bytes[4u * j + 2u], bytes[4u * j + 3u]); }
  }
}
