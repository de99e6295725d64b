// Transpose: flips, rotations by right angles, transpose and transverse; the axis-swapping
// methods stage a 16 x 16 tile in workgroup memory.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  op_code: u32,
  _p0: u32,
  _p1: u32,
  _p2: u32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
fn byte_of(w: u32, k: u32) -> u32 { return (w >> (8u * k)) & 255u; }
fn pack4(b0: u32, b1: u32, b2: u32, b3: u32) -> u32 {
  return (b0 & 255u) | ((b1 & 255u) << 8u) | ((b2 & 255u) << 16u) | ((b3 & 255u) << 24u);
}
fn select_bytes(w: u32, m: u32) -> u32 {
  var o = w & 0xFFu;
  if (m >= 2u) { o = w & 0x00FFFFFFu; }
  if (m == 1u || m == 3u || m == 4u || m == 5u || m == 6u || m == 7u || m == 8u) { return o | (w & 0xFF000000u); }
  return o | 0xFF000000u;
}
var<workgroup> tile: array<u32, 272>;
// Source column and row of output (x, y); width and height are the output's.
fn source_of(x: u32, y: u32) -> vec2<u32> {
  let w = params.width;
  let h = params.height;
  switch (params.op_code) {
    case 0u: { return vec2<u32>(w - 1u - x, y); }
    case 1u: { return vec2<u32>(x, h - 1u - y); }
    case 2u: { return vec2<u32>(h - 1u - y, x); }
    case 3u: { return vec2<u32>(w - 1u - x, h - 1u - y); }
    case 4u: { return vec2<u32>(y, w - 1u - x); }
    case 5u: { return vec2<u32>(y, x); }
    default: { return vec2<u32>(h - 1u - y, w - 1u - x); }
  }
}
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(local_invocation_id) lid: vec3<u32>,
        @builtin(workgroup_id) wid: vec3<u32>) {
  let w = params.width;
  let h = params.height;
  let op = params.op_code;
  let swaps = op == 2u || op == 4u || op == 5u || op == 6u;
  // The source is h wide when the axes swap, else w.
  var src_w = w;
  if (swaps) { src_w = h; }
  if (swaps) {
    // Output tile at (ox, oy): its source columns depend on y only and its rows on x only.
    let ox = wid.x * 16u;
    let oy = wid.y * 16u;
    let ly = oy + lid.x;
    let lx = ox + lid.y;
    if (ly < h && lx < w) {
      let s = source_of(lx, ly);
      tile[lid.y * 17u + lid.x] = input[s.y * src_w + s.x];
    }
    workgroupBarrier();
    if (gid.x < w && gid.y < h) {
      output[gid.y * w + gid.x] = select_bytes(tile[lid.x * 17u + lid.y], params.mode);
    }
    return;
  }
  if (gid.x >= w || gid.y >= h) { return; }
  let s = source_of(gid.x, gid.y);
  output[gid.y * w + gid.x] = select_bytes(input[s.y * src_w + s.x], params.mode);
}
