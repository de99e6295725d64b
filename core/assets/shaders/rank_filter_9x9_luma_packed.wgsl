// 9 x 9 rank filter over packed L (four pixels a word), the four lanes at once.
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
fn sample_l(q: u32) -> u32 { return (input[q / 4u] >> (8u * (q % 4u))) & 255u; }
// A coordinate moved by d and held inside [0, extent - 1].
fn step_in(p: vec4<u32>, d: i32, extent: u32) -> vec4<u32> {
  if (d < 0) {
    let back = vec4<u32>(u32(-d));
    return select(vec4<u32>(0u), p - back, p >= back);
  }
  return min(p + vec4<u32>(u32(d)), vec4<u32>(extent - 1u));
}
fn pack_lanes(v: vec4<u32>, base: u32, pixels: u32) -> u32 {
  let live = vec4<u32>(base, base + 1u, base + 2u, base + 3u) < vec4<u32>(pixels);
  let b = select(vec4<u32>(0u), v & vec4<u32>(255u), live);
  return b.x | (b.y << 8u) | (b.z << 16u) | (b.w << 24u);
}
// The smallest byte value whose inclusive count in the window exceeds the
// rank, lane by lane: eight halvings of [0, 255].
@compute @workgroup_size(256)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let w = params.width;
  let h = params.height;
  let pixels = w * h;
  if (pixels == 0u || gid.x >= (pixels + 3u) / 4u) { return; }
  let base = 4u * gid.x;
  let q = min(vec4<u32>(base, base + 1u, base + 2u, base + 3u), vec4<u32>(pixels - 1u));
  let x = q % vec4<u32>(w);
  let y = q / vec4<u32>(w);
  let rank = vec4<u32>(min(params.rank, 80u));
  var low = vec4<u32>(0u);
  var high = vec4<u32>(255u);
  for (var it = 0u; it < 8u; it = it + 1u) {
    let middle = (low + high) >> vec4<u32>(1u);
    var count = vec4<u32>(0u);
    for (var dy = -4; dy <= 4; dy = dy + 1) {
      let row = step_in(y, dy, h) * w;
      for (var dx = -4; dx <= 4; dx = dx + 1) {
        let i = row + step_in(x, dx, w);
        let s = vec4<u32>(sample_l(i.x), sample_l(i.y), sample_l(i.z), sample_l(i.w));
        count = count + select(vec4<u32>(0u), vec4<u32>(1u), s <= middle);
      }
    }
    let above = count > rank;
    high = select(high, middle, above);
    low = select(middle + 1u, low, above);
  }
  output[gid.x] = pack_lanes(low, base, pixels);
}
