// Gaussian blur over the full square window (not separable).
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  sigma_bits: u32,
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
fn filtered_band(k: u32) -> bool {
  if (k == 0u) { return true; }
  if (k < 3u) { return params.mode >= 2u; }
  return params.mode == 1u || params.mode == 3u;
}
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  if (x >= params.width || y >= params.height) { return; }
  let i = y * params.width + x;
  let sigma = bitcast<f32>(params.sigma_bits);
  let centre = input[i];
  if (!(sigma > 0.0)) { output[i] = centre; return; }
  var r = i32(ceil(3.0 * sigma));
  let cap = min(max(params.width, params.height), 64u);
  if (sigma >= f32(cap) / 3.0) { r = i32(cap); }
  let two_s2 = 2.0 * sigma * sigma;
  var o = 0u;
  for (var k = 0u; k < 4u; k = k + 1u) {
    if (!filtered_band(k)) { o = o | (centre & (255u << (8u * k))); continue; }
    var sum = 0.0;
    var wsum = 0.0;
    for (var dy = -r; dy <= r; dy = dy + 1) {
      for (var dx = -r; dx <= r; dx = dx + 1) {
        let wgt = exp(-f32(dx * dx + dy * dy) / two_s2);
        sum = sum + wgt * f32(byte_of(at(i32(x) + dx, i32(y) + dy), k));
        wsum = wsum + wgt;
      }
    }
    o = o | (u32(clamp(sum / wsum + 0.5, 0.0, 255.0)) << (8u * k));
  }
  output[i] = o;
}
