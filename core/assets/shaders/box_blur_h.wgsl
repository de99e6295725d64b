// One horizontal box pass over the RGBA transport: integer sums, 24-bit fixed-point weights,
// rounded once; the grid strides over the image.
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
fn blurred(k: u32) -> bool {
  if (k == 0u) { return true; }
  if (k < 3u) { return params.mode >= 2u; }
  return params.mode == 1u || params.mode == 3u;
}
fn tap(x: u32, y: u32, p: i32, n: i32) -> u32 { return input[(y * params.width + u32(clamp(p, 0, n - 1)))]; }
fn pixel(x: u32, y: u32) -> u32 {
  let r = i32(min(params.radius_x, 64u));
  if (r == 0 && params.edge_weight_x == 0u) { return input[y * params.width + x]; }
  let n = i32(params.width);
  let c = i32(x);
  // The centre pixel is the window's middle tap (it lies inside the image).
  var centre = 0u;
  var sums = vec4<u32>(0u, 0u, 0u, 0u);
  for (var d = -r; d <= r; d = d + 1) {
    let w = tap(x, y, c + d, n);
    if (d == 0) { centre = w; }
    sums = sums + vec4<u32>(byte_of(w, 0u), byte_of(w, 1u), byte_of(w, 2u), byte_of(w, 3u));
  }
  let lo = tap(x, y, c - r - 1, n);
  let hi = tap(x, y, c + r + 1, n);
  var o = 0u;
  for (var k = 0u; k < 4u; k = k + 1u) {
    var b = byte_of(centre, k);
    if (blurred(k)) { b = blur_value(sums[k], byte_of(lo, k) + byte_of(hi, k), params.weight_x, params.edge_weight_x); }
    o = o | (b << (8u * k));
  }
  return o;
}
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>) {
  if (params.width == 0u || params.height == 0u) { return; }
  let sx = groups.x * 16u;
  let sy = groups.y * 16u;
  for (var y = gid.y; y < params.height; y = y + sy) {
    for (var x = gid.x; x < params.width; x = x + sx) {
      output[y * params.width + x] = pixel(x, y);
    }
  }
}
