// Expand: a border of `fill` around the image; optionally packed native bytes in and out.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  native_input: u32,
  border: u32,
  fill: u32,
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
fn band_count(m: u32) -> u32 { return min(m + 1u, 4u); }
fn keep(w: u32, m: u32) -> u32 {
  var o = w & 0xFFu;
  if (m >= 2u) { o = w & 0x00FFFFFFu; }
  if (m == 1u || m == 3u || m == 4u || m == 5u || m == 8u) { return o | (w & 0xFF000000u); }
  return o | 0xFF000000u;
}
fn in_byte(b: u32) -> u32 { return byte_of(input[b / 4u], b % 4u); }
// The pixel word of output pixel (x, y) of the expanded image.
fn expanded(x: u32, y: u32, ow: u32) -> u32 {
  let b = params.border;
  if (x < b || y < b || x >= b + params.width || y >= b + params.height) { return params.fill; }
  let sx = x - b;
  let sy = y - b;
  let si = sy * params.width + sx;
  if ((params.native_input & 1u) != 0u) {
    let n = band_count(params.mode);
    var w = 0xFF000000u;
    if (n == 2u) {
      return in_byte(si * 2u) | (in_byte(si * 2u + 1u) << 24u);
    }
    for (var k = 0u; k < n; k = k + 1u) {
      w = (w & ~(255u << (8u * k))) | (in_byte(si * n + k) << (8u * k));
    }
    return w;
  }
  return input[si];
}
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>) {
  let b = params.border;
  if (b > (0xFFFFFFFFu - params.width) / 2u || b > (0xFFFFFFFFu - params.height) / 2u) { return; }
  let ow = params.width + 2u * b;
  let oh = params.height + 2u * b;
  if ((params.native_input & 2u) != 0u) {
    // One word of four consecutive output bytes per invocation.
    let word = gid.y * params.dst_w + gid.x;
    if (gid.x >= params.dst_w || word >= params.dst_h) { return; }
    let n = band_count(params.mode);
    let total = ow * oh * n;
    var v = 0u;
    for (var k = 0u; k < 4u; k = k + 1u) {
      let ob = word * 4u + k;
      if (ob < total) {
        let p = ob / n;
        let w = keep(expanded(p % ow, p / ow, ow), params.mode);
        var band = ob % n;
        if (n == 2u && band == 1u) { band = 3u; }
        v = v | (byte_of(w, band) << (8u * k));
      }
    }
    output[word] = v;
    return;
  }
  let x = gid.x;
  let y = gid.y;
  if (x >= ow || y >= oh) { return; }
  output[y * ow + x] = keep(expanded(x, y, ow), params.mode);
}
