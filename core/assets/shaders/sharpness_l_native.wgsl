// Sharpness over packed L: the 3 x 3 smoothed image blended by an integer milli-factor.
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
fn sample(q: u32) -> u32 { return byte_of(input[q / 4u], q % 4u); }
fn value(q: u32) -> u32 {
  let w = params.width;
  let h = params.height;
  let x = q % w;
  let y = q / w;
  let c = sample(q);
  if (params.factor == 1000u || w < 3u || h < 3u || x == 0u || y == 0u || x + 1u >= w || y + 1u >= h) { return c; }
  var n = 0u;
  for (var dy = 0u; dy < 3u; dy = dy + 1u) {
    for (var dx = 0u; dx < 3u; dx = dx + 1u) { n = n + sample((y + dy - 1u) * w + x + dx - 1u); }
  }
  return sharpen(c, n - c, i32(params.factor));
}
@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>) {
  let pixels = params.width * params.height;
  if (params.width == 0u || params.height == 0u) { return; }
  var word = gid.x + gid.y * groups.x * 16u;
  if (params._pad != 0u) {
    if (gid.x >= params.width / 4u || gid.y >= params.height) { return; }
    word = gid.y * (params.width / 4u) + gid.x;
  }
  if (word >= (pixels + 3u) / 4u) { return; }
  var o = 0u;
  for (var k = 0u; k < 4u; k = k + 1u) {
    let q = word * 4u + k;
    if (q < pixels) { o = o | (value(q) << (8u * k)); }
  }
  output[word] = o;
}
