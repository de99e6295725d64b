// 3 x 3 maximum over compact three-byte RGB, four pixels an invocation.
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
fn op3(a: Channels, b: Channels) -> Channels { return Channels(max(a.r, b.r), max(a.g, b.g), max(a.b, b.b)); }
// One pixel's channels in lane 0 (the others unused).
fn pixel(i: u32) -> vec3<u32> { return vec3<u32>(byte_at(3u * i), byte_at(3u * i + 1u), byte_at(3u * i + 2u)); }
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>) {
  let w = params.width;
  let pixels = w * params.height;
  let g = output_group(gid, groups, pixels);
  if (g < 0) { return; }
  let base = 4u * u32(g);
  if ((params.flags & 16u) != 0u) {
    // Row-tiled: the four outputs share a row; each window row is reduced
    // once for all four from six columns x - 1 .. x + 4 (held in the row).
    let x = base % w;
    let y = base / w;
    var out = array<vec3<u32>, 4>();
    for (var dy = -1; dy <= 1; dy = dy + 1) {
      var ry = y;
      if (dy < 0 && y > 0u) { ry = y - 1u; }
      if (dy > 0 && y + 1u < params.height) { ry = y + 1u; }
      let first = ry * w;
      var p: array<vec3<u32>, 6>;
      p[0] = pixel(first + select(x, x - 1u, x > 0u));
      for (var c = 1u; c < 6u; c = c + 1u) { p[c] = pixel(first + min(x + c - 1u, w - 1u)); }
      let p12 = max(p[1], p[2]);
      let p34 = max(p[3], p[4]);
      let row = array<vec3<u32>, 4>(max(p[0], p12), max(p12, p[3]), max(p[2], p34), max(p34, p[5]));
      for (var k = 0u; k < 4u; k = k + 1u) {
        if (dy == -1) { out[k] = row[k]; } else { out[k] = max(out[k], row[k]); }
      }
    }
    let c = Channels(vec4<u32>(out[0].x, out[1].x, out[2].x, out[3].x), vec4<u32>(out[0].y, out[1].y, out[2].y, out[3].y),
                     vec4<u32>(out[0].z, out[1].z, out[2].z, out[3].z));
    store_group(u32(g), c, pixels);
    return;
  }
  let q = min(vec4<u32>(base, base + 1u, base + 2u, base + 3u), vec4<u32>(pixels - 1u));
  let x = q % vec4<u32>(w);
  let y = q / vec4<u32>(w);
  var acc = gather(q);
  for (var dy = -1; dy <= 1; dy = dy + 1) {
    for (var dx = -1; dx <= 1; dx = dx + 1) {
      acc = op3(acc, gather(neighbour(x, y, dx, dy)));
    }
  }
  store_group(u32(g), acc, pixels);
}
