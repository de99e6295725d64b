// 9 x 9 rank filter over packed L rows whose width is a multiple of 4: per
// window row a tile of three words (left, own, right), 27 in all.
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
fn lanes(v: u32) -> vec4<u32> {
  return (vec4<u32>(v) >> vec4<u32>(0u, 8u, 16u, 24u)) & vec4<u32>(255u);
}
// The smallest byte value whose inclusive count in the window exceeds the
// rank, lane by lane: eight halvings of [0, 255].
@compute @workgroup_size(256)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let w = params.width;
  let h = params.height;
  let per_row = w / 4u;
  if (w == 0u || h == 0u || gid.x >= per_row * h) { return; }
  let row = gid.x / per_row;
  let column = gid.x % per_row;
  var tile: array<u32, 27>;
  for (var dy = -4; dy <= 4; dy = dy + 1) {
    var r = row;
    if (dy < 0) {
      r = select(0u, row - u32(-dy), row >= u32(-dy));
    } else {
      r = min(row + u32(dy), h - 1u);
    }
    let first = r * per_row;
    let t = 3u * u32(dy + 4);
    tile[t + 1u] = input[first + column];
    if (column > 0u) {
      tile[t] = input[first + column - 1u];
    } else {
      tile[t] = (input[first] & 255u) * 0x01010101u;
    }
    if (column + 1u < per_row) {
      tile[t + 2u] = input[first + column + 1u];
    } else {
      tile[t + 2u] = (input[first + per_row - 1u] >> 24u) * 0x01010101u;
    }
  }
  let rank = vec4<u32>(min(params.rank, 80u));
  var low = vec4<u32>(0u);
  var high = vec4<u32>(255u);
  for (var it = 0u; it < 8u; it = it + 1u) {
    let middle = (low + high) >> vec4<u32>(1u);
    var count = vec4<u32>(0u);
    for (var r = 0u; r < 9u; r = r + 1u) {
      for (var d = 0u; d < 9u; d = d + 1u) {
        // The four lanes' samples at dx = d - 4: the 32 bits from byte d.
        let word = 3u * r + d / 4u;
        let shift = 8u * (d % 4u);
        var v = tile[word];
        if (shift != 0u) { v = (v >> shift) | (tile[word + 1u] << (32u - shift)); }
        count = count + select(vec4<u32>(0u), vec4<u32>(1u), lanes(v) <= middle);
      }
    }
    let above = count > rank;
    high = select(high, middle, above);
    low = select(middle + 1u, low, above);
  }
  let b = low & vec4<u32>(255u);
  output[gid.x] = b.x | (b.y << 8u) | (b.z << 16u) | (b.w << 24u);
}
