// Sharpness of compact three-byte RGB into transport words (R, G, B, 255).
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
fn sharpen(c: u32, neighbours: u32, m: i32) -> u32 {
  let weighted = neighbours + 5u * c;
  let blurred = i32((2u * weighted + 13u) / 26u);
  let blended = (blurred * (1000 - m) + i32(c) * m) / 1000;
  return u32(clamp(blended, 0, 255));
}
fn sample(q: u32, band: u32) -> u32 { let b = 3u * q + band; return byte_of(input[b / 4u], b % 4u); }
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  let w = params.width;
  let h = params.height;
  if (x >= w || y >= h) { return; }
  let q = y * w + x;
  var bands = vec3<u32>(sample(q, 0u), sample(q, 1u), sample(q, 2u));
  let interior = !(params.factor == 1000u || w < 3u || h < 3u || x == 0u || y == 0u || x + 1u >= w || y + 1u >= h);
  if (interior) {
    for (var b = 0u; b < 3u; b = b + 1u) {
      let c = sample(q, b);
      var n = 0u;
      for (var dy = 0u; dy < 3u; dy = dy + 1u) {
        for (var dx = 0u; dx < 3u; dx = dx + 1u) { n = n + sample((y + dy - 1u) * w + x + dx - 1u, b); }
      }
      bands[b] = sharpen(c, n - c, i32(params.factor));
    }
  }
  output[q] = pack4(bands.x, bands.y, bands.z, 255u);
}
