// 3 x 3 median over the RGBA transport, one pixel an invocation, its four
// channels at once.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  size: u32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
// The nine-phase odd-even transposition sort, lane by lane: phase p
// exchanges (j, j + 1) for j = p mod 2, p mod 2 + 2, ... (smaller below).
fn sort9(s: array<vec4<u32>, 9>) -> array<vec4<u32>, 9> {
  var v = s;
  for (var p = 0u; p < 9u; p = p + 1u) {
    for (var j = p % 2u; j + 1u < 9u; j = j + 2u) {
      let lo = min(v[j], v[j + 1u]);
      let hi = max(v[j], v[j + 1u]);
      v[j] = lo;
      v[j + 1u] = hi;
    }
  }
  return v;
}
fn channels(v: u32) -> vec4<u32> {
  return (vec4<u32>(v) >> vec4<u32>(0u, 8u, 16u, 24u)) & vec4<u32>(255u);
}
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  let w = params.width;
  let h = params.height;
  if (x >= w || y >= h) { return; }
  var s: array<vec4<u32>, 9>;
  var k = 0u;
  for (var dy = -1; dy <= 1; dy = dy + 1) {
    for (var dx = -1; dx <= 1; dx = dx + 1) {
      let cx = u32(clamp(i32(x) + dx, 0, i32(w) - 1));
      let cy = u32(clamp(i32(y) + dy, 0, i32(h) - 1));
      s[k] = channels(input[cy * w + cx]);
      k = k + 1u;
    }
  }
  let med = sort9(s)[4];
  let centre = channels(input[y * w + x]);
  var o = vec4<u32>(med.x, centre.y, centre.z, 255u);
  if (params.mode >= 2u) { o.y = med.y; o.z = med.z; }
  if (params.mode == 1u || params.mode == 3u) { o.w = med.w; }
  output[y * w + x] = o.x | (o.y << 8u) | (o.z << 16u) | (o.w << 24u);
}
