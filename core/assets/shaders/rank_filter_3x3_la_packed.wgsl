// 3 x 3 rank 0 to 8 over packed LA (two pixels a word), L and A of both pixels at once.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  size: u32,
  rank: u32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
fn sample_la(q: u32, c: u32) -> u32 { return (input[q / 2u] >> (16u * (q % 2u) + 8u * c)) & 255u; }
// The nine samples of the lanes L0, A0, L1, A1 (the word's two pixels, each
// channel ranked on its own) with replicated edges, in the order dy = -1, 0,
// 1 and within it dx = -1, 0, 1.
fn window_la(base: u32, pixels: u32) -> array<vec4<u32>, 9> {
  let w = params.width;
  let h = params.height;
  let q = min(vec2<u32>(base, base + 1u), vec2<u32>(pixels - 1u));
  let x = q % vec2<u32>(w);
  let y = q / vec2<u32>(w);
  let cols = array<vec2<u32>, 3>(select(x, x - 1u, x > vec2<u32>(0u)), x, select(x, x + 1u, x + 1u < vec2<u32>(w)));
  let rows = array<vec2<u32>, 3>(select(y, y - 1u, y > vec2<u32>(0u)), y, select(y, y + 1u, y + 1u < vec2<u32>(h)));
  var s: array<vec4<u32>, 9>;
  for (var r = 0u; r < 3u; r = r + 1u) {
    for (var c = 0u; c < 3u; c = c + 1u) {
      let i = rows[r] * w + cols[c];
      s[3u * r + c] = vec4<u32>(sample_la(i.x, 0u), sample_la(i.x, 1u), sample_la(i.y, 0u), sample_la(i.y, 1u));
    }
  }
  return s;
}
// L0, A0, L1, A1 as one word, lane 0 lowest; a pixel past the image 0.
fn pack_lanes(v: vec4<u32>, base: u32, pixels: u32) -> u32 {
  let live = vec4<u32>(base, base, base + 1u, base + 1u) < vec4<u32>(pixels);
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
// The second smallest of the nine, lane by lane, by a fold: two equal
// minima give that value.
fn second9(s: array<vec4<u32>, 9>) -> vec4<u32> {
  var smallest = min(s[0], s[1]);
  var second = max(s[0], s[1]);
  for (var k = 2u; k < 9u; k = k + 1u) {
    second = min(second, max(smallest, s[k]));
    smallest = min(smallest, s[k]);
  }
  return second;
}
// The minimum of each window row of three, then of the three rows.
fn min9(s: array<vec4<u32>, 9>) -> vec4<u32> {
  let r0 = min(s[0], min(s[1], s[2]));
  let r1 = min(s[3], min(s[4], s[5]));
  let r2 = min(s[6], min(s[7], s[8]));
  return min(r0, min(r1, r2));
}
// The maximum of each window row of three, then of the three rows.
fn max9(s: array<vec4<u32>, 9>) -> vec4<u32> {
  let r0 = max(s[0], max(s[1], s[2]));
  let r1 = max(s[3], max(s[4], s[5]));
  let r2 = max(s[6], max(s[7], s[8]));
  return max(r0, max(r1, r2));
}
@compute @workgroup_size(256)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let pixels = params.width * params.height;
  if (pixels == 0u || gid.x >= (pixels + 1u) / 2u) { return; }
  let base = 2u * gid.x;
  let s = window_la(base, pixels);
  var v: vec4<u32>;
  if (params.rank == 0u) {
    v = min9(s);
  } else if (params.rank == 1u) {
    v = second9(s);
  } else if (params.rank >= 8u) {
    v = max9(s);
  } else {
    v = sort9(s)[params.rank];
  }
  output[gid.x] = pack_lanes(v, base, pixels);
}
