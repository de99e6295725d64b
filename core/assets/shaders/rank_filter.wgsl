// Rank filter: element min(rank, size * size - 1) of the sorted window, per band.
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
fn byte_of(w: u32, k: u32) -> u32 { return (w >> (8u * k)) & 255u; }
fn pack4(b0: u32, b1: u32, b2: u32, b3: u32) -> u32 {
  return (b0 & 255u) | ((b1 & 255u) << 8u) | ((b2 & 255u) << 16u) | ((b3 & 255u) << 24u);
}
fn at(x: i32, y: i32) -> u32 {
  let cx = u32(clamp(x, 0, i32(params.width) - 1));
  let cy = u32(clamp(y, 0, i32(params.height) - 1));
  return input[cy * params.width + cx];
}
fn total_order_key(w: u32) -> u32 {
  if ((w & 0x80000000u) != 0u) { return ~w; }
  return w | 0x80000000u;
}
fn from_total_order_key(k: u32) -> u32 {
  if ((k & 0x80000000u) != 0u) { return k & 0x7FFFFFFFu; }
  return ~k;
}
// The key of band k (0..3) of a word, or with k = 4 the word's float key.
fn key_of(w: u32, k: u32) -> u32 {
  if (k == 4u) { return total_order_key(w); }
  return byte_of(w, k);
}
// Element `rank` of the window's sorted keys: the largest key with at most
// `rank` keys of the window below it, found bit by bit from the top.
fn ranked(x: u32, y: u32, r: i32, k: u32, rank: u32) -> u32 {
  var top = 7u;
  if (k == 4u) { top = 31u; }
  var found = 0u;
  for (var b = i32(top); b >= 0; b = b - 1) {
    let candidate = found | (1u << u32(b));
    var below = 0u;
    for (var dy = -r; dy <= r; dy = dy + 1) {
      for (var dx = -r; dx <= r; dx = dx + 1) {
        if (key_of(at(i32(x) + dx, i32(y) + dy), k) < candidate) { below = below + 1u; }
      }
    }
    if (below <= rank) { found = candidate; }
  }
  return found;
}
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  if (x >= params.width || y >= params.height) { return; }
  let i = y * params.width + x;
  let centre = input[i];
  var size = params.size;
  if (size == 0u || size % 2u == 0u) { output[i] = centre; return; }
  size = min(size, 15u);
  let r = i32(size / 2u);
  let n = size * size;
  if (params.mode == 8u && n <= 20u) {
    // Up to 20 floats: a stable insertion by value, so of equal values
    // (0 and -0) the first in window order stays first.
    var vals: array<f32, 20>;
    var c = 0u;
    for (var dy = -r; dy <= r; dy = dy + 1) {
      for (var dx = -r; dx <= r; dx = dx + 1) {
        let v = bitcast<f32>(at(i32(x) + dx, i32(y) + dy));
        var j = c;
        while (j > 0u && vals[j - 1u] > v) { vals[j] = vals[j - 1u]; j = j - 1u; }
        vals[j] = v;
        c = c + 1u;
      }
    }
    output[i] = bitcast<u32>(vals[min(params.rank, n - 1u)]);
    return;
  }
  if (params.mode == 8u) {
    // Larger windows rank the floats in their total order (-0 before 0),
    // as keys whose unsigned order is that order.
    output[i] = from_total_order_key(ranked(x, y, r, 4u, min(params.rank, n - 1u)));
    return;
  }
  var o = 0u;
  for (var k = 0u; k < 4u; k = k + 1u) {
    var computed = k == 0u;
    if (k == 1u || k == 2u) { computed = params.mode >= 2u; }
    if (k == 3u) { computed = params.mode == 1u || params.mode == 3u; }
    if (!computed) {
      if (k == 3u) { o = o | 0xFF000000u; } else { o = o | (centre & (255u << (8u * k))); }
      continue;
    }
    o = o | (ranked(x, y, r, k, min(params.rank, n - 1u)) << (8u * k));
  }
  output[i] = o;
}
