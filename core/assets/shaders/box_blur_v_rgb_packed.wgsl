// One vertical box pass over compact three-byte RGB; four pixels (three
// words) an invocation, each pixel's window read down its column. When the
// width is a multiple of 4 the group's twelve bytes are three whole words in
// every row, read and summed a word at a time.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  flags: u32,
  radius_x: u32,
  weight_x: u32,
  edge_weight_x: u32,
  radius_y: u32,
  weight_y: u32,
  edge_weight_y: u32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
fn pack4(b0: u32, b1: u32, b2: u32, b3: u32) -> u32 {
  return (b0 & 255u) | ((b1 & 255u) << 8u) | ((b2 & 255u) << 16u) | ((b3 & 255u) << 24u);
}
fn blur_value(sum: u32, edge: u32, w: u32, ew: u32) -> u32 {
  let high = sum * (w >> 12u) + edge * (ew >> 12u);
  let low = sum * (w & 4095u) + edge * (ew & 4095u) + 8388608u;
  return min((high >> 12u) + ((((high & 4095u) << 12u) + low) >> 24u), 255u);
}
// The three bytes of pixel q (they may straddle two words).
fn pixel(q: u32) -> vec3<u32> {
  let b = 3u * q;
  let s = b % 4u;
  var v = input[b / 4u] >> (8u * s);
  if (s > 1u) { v = v | (input[b / 4u + 1u] << (8u * (4u - s))); }
  return vec3<u32>(v & 255u, (v >> 8u) & 255u, (v >> 16u) & 255u);
}
fn blurred(sum: vec3<u32>, edge: vec3<u32>, w: u32, ew: u32) -> vec3<u32> {
  return vec3<u32>(blur_value(sum.x, edge.x, w, ew), blur_value(sum.y, edge.y, w, ew), blur_value(sum.z, edge.z, w, ew));
}
fn at(r: i32, col: u32) -> vec3<u32> {
  return pixel(u32(clamp(r, 0, i32(params.height) - 1)) * params.width + col);
}
fn bytes4(w: u32) -> vec4<u32> {
  return vec4<u32>(w & 255u, (w >> 8u) & 255u, (w >> 16u) & 255u, w >> 24u);
}
fn packed(sum: vec4<u32>, edge: vec4<u32>) -> u32 {
  let w = params.weight_y;
  let ew = params.edge_weight_y;
  return pack4(blur_value(sum.x, edge.x, w, ew), blur_value(sum.y, edge.y, w, ew), blur_value(sum.z, edge.z, w, ew),
               blur_value(sum.w, edge.w, w, ew));
}
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>) {
  let pixels = params.width * params.height;
  var group = gid.x + groups.x * 16u * gid.y;
  if ((params.flags & 16u) != 0u) {
    if (gid.x >= params.width / 4u || gid.y >= params.height) { return; }
    group = gid.y * (params.width / 4u) + gid.x;
  }
  if (group >= (pixels + 3u) / 4u) { return; }
  let r = i32(params.radius_y);
  if (params.width % 4u == 0u) {
    let stride = params.width / 4u * 3u;
    let row0 = group * 4u / params.width;
    let base = group * 3u - row0 * stride;
    var s0 = vec4<u32>(0u);
    var s1 = vec4<u32>(0u);
    var s2 = vec4<u32>(0u);
    for (var d = -r; d <= r; d = d + 1) {
      let at_row = u32(clamp(i32(row0) + d, 0, i32(params.height) - 1)) * stride + base;
      s0 = s0 + bytes4(input[at_row]);
      s1 = s1 + bytes4(input[at_row + 1u]);
      s2 = s2 + bytes4(input[at_row + 2u]);
    }
    let up = u32(clamp(i32(row0) - r - 1, 0, i32(params.height) - 1)) * stride + base;
    let down = u32(clamp(i32(row0) + r + 1, 0, i32(params.height) - 1)) * stride + base;
    let e0 = bytes4(input[up]) + bytes4(input[down]);
    let e1 = bytes4(input[up + 1u]) + bytes4(input[down + 1u]);
    let e2 = bytes4(input[up + 2u]) + bytes4(input[down + 2u]);
    output[group * 3u] = packed(s0, e0);
    output[group * 3u + 1u] = packed(s1, e1);
    output[group * 3u + 2u] = packed(s2, e2);
    return;
  }
  let first = group * 4u;
  var row = first / params.width;
  var col = first - row * params.width;
  var out: array<vec3<u32>, 4>;
  for (var k = 0u; k < 4u; k = k + 1u) {
    out[k] = vec3<u32>(0u);
    if (first + k < pixels) {
      let c = i32(row);
      var sum = vec3<u32>(0u);
      for (var d = -r; d <= r; d = d + 1) { sum = sum + at(c + d, col); }
      let edge = at(c - r - 1, col) + at(c + r + 1, col);
      out[k] = blurred(sum, edge, params.weight_y, params.edge_weight_y);
      col = col + 1u;
      if (col == params.width) {
        col = 0u;
        row = row + 1u;
      }
    }
  }
  let words = (3u * pixels + 3u) / 4u;
  let w0 = pack4(out[0].x, out[0].y, out[0].z, out[1].x);
  let w1 = pack4(out[1].y, out[1].z, out[2].x, out[2].y);
  let w2 = pack4(out[2].z, out[3].x, out[3].y, out[3].z);
  if (group * 3u < words) { output[group * 3u] = w0; }
  if (group * 3u + 1u < words) { output[group * 3u + 1u] = w1; }
  if (group * 3u + 2u < words) { output[group * 3u + 2u] = w2; }
}
