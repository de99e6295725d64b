// One horizontal box pass over compact three-byte RGB; four pixels (three words) an invocation.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  flags: u32,
  radius_x: u32,
  weight_x: u32,
  edge_weight_x: u32,
  radius_y: u32,
  weight_y: u32,
  edge_weight_y: u32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
fn byte_of(w: u32, k: u32) -> u32 { return (w >> (8u * k)) & 255u; }
fn pack4(b0: u32, b1: u32, b2: u32, b3: u32) -> u32 {
  return (b0 & 255u) | ((b1 & 255u) << 8u) | ((b2 & 255u) << 16u) | ((b3 & 255u) << 24u);
}
fn blur_value(sum: u32, edge: u32, w: u32, ew: u32) -> u32 {
  let high = sum * (w >> 12u) + edge * (ew >> 12u);
  let low = sum * (w & 4095u) + edge * (ew & 4095u) + 8388608u;
  return min((high >> 12u) + ((((high & 4095u) << 12u) + low) >> 24u), 255u);
}
fn sample(q: u32, band: u32) -> u32 { let b = 3u * q + band; return byte_of(input[b / 4u], b % 4u); }
fn blur_at(q: u32, band: u32) -> u32 {
  let r = i32(params.radius_x);
  let row = q / params.width;
  let col = q % params.width;
  let c = i32(col);
  var sum = 0u;
  for (var d = -r; d <= r; d = d + 1) { let p = c + d; sum = sum + sample(row * params.width + u32(clamp(p, 0, i32(params.width) - 1)), band); }
  var p = c - r - 1;
  var edge = sample(row * params.width + u32(clamp(p, 0, i32(params.width) - 1)), band);
  p = c + r + 1;
  edge = edge + sample(row * params.width + u32(clamp(p, 0, i32(params.width) - 1)), band);
  return blur_value(sum, edge, params.weight_x, params.edge_weight_x);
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
      if (q < pixels) { bytes[3u * k + b] = blur_at(q, b); } else { bytes[3u * k + b] = 0u; }
    }
  }
  let words = (3u * pixels + 3u) / 4u;
  for (var j = 0u; j < 3u; j = j + 1u) {
    let wi = group * 3u + j;
    if (wi < words) { output[wi] = pack4(bytes[4u * j], bytes[4u * j + 1u], bytes[4u * j + 2u], bytes[4u * j + 3u]); }
  }
}
