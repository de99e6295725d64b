// One horizontal box pass over packed LA (two pixels a word); each lane
// within its own row.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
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
fn sample(q: u32, band: u32) -> u32 { return (input[q / 2u] >> (16u * (q % 2u) + 8u * band)) & 255u; }
fn blur_at(q: u32, band: u32) -> u32 {
  let r = i32(min(params.radius_x, 64u));
  if (r == 0 && params.edge_weight_x == 0u) { return sample(q, band); }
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
@compute @workgroup_size(256)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let pixels = params.width * params.height;
  let word = gid.x;
  if (word >= (pixels + 1u) / 2u) { return; }
  var o = 0u;
  for (var k = 0u; k < 2u; k = k + 1u) {
    let q = word * 2u + k;
    if (q < pixels) {
      o = o | ((blur_at(q, 0u) | (blur_at(q, 1u) << 8u)) << (16u * k));
    }
  }
  output[word] = o;
}
