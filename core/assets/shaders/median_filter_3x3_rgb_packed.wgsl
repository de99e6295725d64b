// 3 x 3 median over compact three-byte RGB, four pixels an invocation.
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
fn byte_at(b: u32) -> u32 { return (input[b / 4u] >> (8u * (b % 4u))) & 255u; }
// Red, green and blue of four pixels, one lane each.
struct Channels {
  r: vec4<u32>,
  g: vec4<u32>,
  b: vec4<u32>,
}
fn gather(i: vec4<u32>) -> Channels {
  let b = 3u * i;
  return Channels(vec4<u32>(byte_at(b.x), byte_at(b.y), byte_at(b.z), byte_at(b.w)),
                  vec4<u32>(byte_at(b.x + 1u), byte_at(b.y + 1u), byte_at(b.z + 1u), byte_at(b.w + 1u)),
                  vec4<u32>(byte_at(b.x + 2u), byte_at(b.y + 2u), byte_at(b.z + 2u), byte_at(b.w + 2u)));
}
// The output group of four pixels: in dispatch order, or with the row-tiled
// flag (a width that is a multiple of 4) row by row; none past the image.
fn output_group(gid: vec3<u32>, groups: vec3<u32>, pixels: u32) -> i32 {
  var group = gid.x + groups.x * 16u * gid.y;
  if ((params.flags & 16u) != 0u) {
    if (gid.x >= params.width / 4u || gid.y >= params.height) { return -1; }
    group = gid.y * (params.width / 4u) + gid.x;
  }
  if (group >= (pixels + 3u) / 4u) { return -1; }
  return i32(group);
}
// The group's twelve bytes (R0 G0 B0 R1 | G1 B1 R2 G2 | B2 R3 G3 B3) as its
// three words, missing pixels 0, no word past the image written.
fn store_group(group: u32, c: Channels, pixels: u32) {
  let base = 4u * group;
  let live = vec4<u32>(base, base + 1u, base + 2u, base + 3u) < vec4<u32>(pixels);
  let zero = vec4<u32>(0u);
  let r = select(zero, c.r & vec4<u32>(255u), live);
  let g = select(zero, c.g & vec4<u32>(255u), live);
  let b = select(zero, c.b & vec4<u32>(255u), live);
  let words = (3u * pixels + 3u) / 4u;
  let first = 3u * group;
  let w0 = r.x | (g.x << 8u) | (b.x << 16u) | (r.y << 24u);
  let w1 = g.y | (b.y << 8u) | (r.z << 16u) | (g.z << 24u);
  let w2 = b.z | (r.w << 8u) | (g.w << 16u) | (b.w << 24u);
  if (first < words) { output[first] = w0; }
  if (first + 1u < words) { output[first + 1u] = w1; }
  if (first + 2u < words) { output[first + 2u] = w2; }
}
// The pixel indices of the four lanes' neighbour (dx, dy), edges replicated.
fn neighbour(x: vec4<u32>, y: vec4<u32>, dx: i32, dy: i32) -> vec4<u32> {
  let w = params.width;
  let h = params.height;
  var cx = x;
  var cy = y;
  if (dx < 0) { cx = select(x, x - 1u, x > vec4<u32>(0u)); }
  if (dx > 0) { cx = select(x, x + 1u, x + 1u < vec4<u32>(w)); }
  if (dy < 0) { cy = select(y, y - 1u, y > vec4<u32>(0u)); }
  if (dy > 0) { cy = select(y, y + 1u, y + 1u < vec4<u32>(h)); }
  return cy * w + cx;
}
// The nine-phase network pruned to the exchanges whose results reach
// element 4, lane by lane.
fn median9(s: array<vec4<u32>, 9>) -> vec4<u32> {
  var v = s;
  for (var p = 0u; p < 4u; p = p + 1u) {
    for (var j = p % 2u; j + 1u < 9u; j = j + 2u) {
      let lo = min(v[j], v[j + 1u]);
      let hi = max(v[j], v[j + 1u]);
      v[j] = lo;
      v[j + 1u] = hi;
    }
  }
  // Phase 4.
  v[1] = max(v[0], v[1]);
  var lo = min(v[2], v[3]); var hi = max(v[2], v[3]); v[2] = lo; v[3] = hi;
  lo = min(v[4], v[5]); hi = max(v[4], v[5]); v[4] = lo; v[5] = hi;
  lo = min(v[6], v[7]); hi = max(v[6], v[7]); v[6] = lo; v[7] = hi;
  // Phase 5.
  v[2] = max(v[1], v[2]);
  lo = min(v[3], v[4]); hi = max(v[3], v[4]); v[3] = lo; v[4] = hi;
  lo = min(v[5], v[6]); hi = max(v[5], v[6]); v[5] = lo; v[6] = hi;
  v[7] = min(v[7], v[8]);
  // Phase 6.
  v[3] = max(v[2], v[3]);
  lo = min(v[4], v[5]); hi = max(v[4], v[5]); v[4] = lo; v[5] = hi;
  v[6] = min(v[6], v[7]);
  // Phase 7.
  v[4] = max(v[3], v[4]);
  v[5] = min(v[5], v[6]);
  // Phase 8.
  return min(v[4], v[5]);
}
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>) {
  let pixels = params.width * params.height;
  let g = output_group(gid, groups, pixels);
  if (g < 0) { return; }
  let base = 4u * u32(g);
  let q = min(vec4<u32>(base, base + 1u, base + 2u, base + 3u), vec4<u32>(pixels - 1u));
  let x = q % vec4<u32>(params.width);
  let y = q / vec4<u32>(params.width);
  var r: array<vec4<u32>, 9>;
  var gr: array<vec4<u32>, 9>;
  var b: array<vec4<u32>, 9>;
  var k = 0u;
  for (var dy = -1; dy <= 1; dy = dy + 1) {
    for (var dx = -1; dx <= 1; dx = dx + 1) {
      let c = gather(neighbour(x, y, dx, dy));
      r[k] = c.r;
      gr[k] = c.g;
      b[k] = c.b;
      k = k + 1u;
    }
  }
  store_group(u32(g), Channels(median9(r), median9(gr), median9(b)), pixels);
}
