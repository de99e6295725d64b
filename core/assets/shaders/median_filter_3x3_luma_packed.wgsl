// 3 x 3 median over packed L (four pixels a word), the four lanes at once.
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
fn sample_l(q: u32) -> u32 { return (input[q / 4u] >> (8u * (q % 4u))) & 255u; }
// The nine samples of the four lanes' 3 x 3 windows (replicated edges), in
// the order dy = -1, 0, 1 and within it dx = -1, 0, 1.
fn window_l(base: u32, pixels: u32) -> array<vec4<u32>, 9> {
  let w = params.width;
  let h = params.height;
  let q = min(vec4<u32>(base, base + 1u, base + 2u, base + 3u), vec4<u32>(pixels - 1u));
  let x = q % vec4<u32>(w);
  let y = q / vec4<u32>(w);
  let cols = array<vec4<u32>, 3>(select(x, x - 1u, x > vec4<u32>(0u)), x, select(x, x + 1u, x + 1u < vec4<u32>(w)));
  let rows = array<vec4<u32>, 3>(select(y, y - 1u, y > vec4<u32>(0u)), y, select(y, y + 1u, y + 1u < vec4<u32>(h)));
  var s: array<vec4<u32>, 9>;
  for (var r = 0u; r < 3u; r = r + 1u) {
    for (var c = 0u; c < 3u; c = c + 1u) {
      let i = rows[r] * w + cols[c];
      s[3u * r + c] = vec4<u32>(sample_l(i.x), sample_l(i.y), sample_l(i.z), sample_l(i.w));
    }
  }
  return s;
}
// The four lane results as one word, lane 0 lowest; lanes past the image 0.
fn pack_lanes(v: vec4<u32>, base: u32, pixels: u32) -> u32 {
  let live = vec4<u32>(base, base + 1u, base + 2u, base + 3u) < vec4<u32>(pixels);
  let b = select(vec4<u32>(0u), v & vec4<u32>(255u), live);
  return b.x | (b.y << 8u) | (b.z << 16u) | (b.w << 24u);
}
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
@compute @workgroup_size(256)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let pixels = params.width * params.height;
  if (pixels == 0u || gid.x >= (pixels + 3u) / 4u) { return; }
  let base = 4u * gid.x;
  let s = window_l(base, pixels);
  output[gid.x] = pack_lanes(sort9(s)[4], base, pixels);
}
