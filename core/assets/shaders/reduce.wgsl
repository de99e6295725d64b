// Reduce: the average of each x_factor x y_factor block, alpha-weighted for LA and RGBA.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  x_factor: u32,
  y_factor: u32,
  dst_w: u32,
  dst_h: u32,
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
  if (x >= params.dst_w || y >= params.dst_h) { return; }
  let o_index = y * params.dst_w + x;
  let xf = clamp(params.x_factor, 1u, 64u);
  let yf = clamp(params.y_factor, 1u, 64u);
  let x0 = x * xf;
  let y0 = y * yf;
  let x1 = min(x0 + xf, params.width);
  let y1 = min(y0 + yf, params.height);
  let m = params.mode;
  let straight = m == 1u || m == 3u;
  var sums = vec4<u32>(0u, 0u, 0u, 0u);
  var n = 0u;
  for (var sy = y0; sy < y1; sy = sy + 1u) {
    for (var sx = x0; sx < x1; sx = sx + 1u) {
      var p = vec4<u32>(0u, 0u, 0u, 0u);
      if (params._pad != 0u) {
        let b = 3u * (sy * params.width + sx);
        for (var k = 0u; k < 3u; k = k + 1u) { p[k] = byte_of(input[(b + k) / 4u], (b + k) % 4u); }
        p.w = 255u;
      } else {
        let w = input[sy * params.width + sx];
        p = vec4<u32>(byte_of(w, 0u), byte_of(w, 1u), byte_of(w, 2u), byte_of(w, 3u));
      }
      if (straight) {
        p.x = (p.x * p.w + 127u) / 255u;
        p.y = (p.y * p.w + 127u) / 255u;
        p.z = (p.z * p.w + 127u) / 255u;
      }
      sums = sums + p;
      n = n + 1u;
    }
  }
  if (n == 0u) { output[o_index] = 0u; return; }
  let scale = 16777216u / n;
  var avg = vec4<u32>(0u, 0u, 0u, 0u);
  for (var k = 0u; k < 4u; k = k + 1u) { avg[k] = ((sums[k] + n / 2u) * scale) >> 24u; }
  if (straight) {
    for (var k = 0u; k < 3u; k = k + 1u) {
      if (avg.w == 0u) { avg[k] = 0u; } else { avg[k] = min(avg[k] * 255u / avg.w, 255u); }
    }
  }
  if (m < 2u) { avg.y = 0u; avg.z = 0u; }
  if (!(m == 1u || m == 3u || m == 4u)) { avg.w = 255u; }
  output[o_index] = pack4(avg.x, avg.y, avg.z, avg.w);
}
