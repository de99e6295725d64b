// The axis-swapping operations of packed RGB for an output width that is a
// multiple of 4: one 16 x 16 output tile per workgroup, gathered into
// workgroup memory in transposed order, then written as whole words.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  op_code: u32,
  _pad2: u32,
  _pad3: u32,
  _pad4: u32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
var<workgroup> tile: array<u32, 272>;
fn source_byte(i: u32) -> u32 { return (input[i / 4u] >> (8u * (i % 4u))) & 255u; }
fn source_of(x: u32, y: u32) -> vec2<u32> {
  let w = params.width;
  let h = params.height;
  switch (params.op_code) {
    case 2u: { return vec2<u32>(h - 1u - y, x); }
    case 4u: { return vec2<u32>(y, w - 1u - x); }
    case 5u: { return vec2<u32>(y, x); }
    default: { return vec2<u32>(h - 1u - y, w - 1u - x); }
  }
}
// Output pixel (x, y) as R | G << 8 | B << 16; zero outside. The source is
// `height` pixels wide.
fn pixel(x: u32, y: u32) -> u32 {
  if (x >= params.width || y >= params.height) { return 0u; }
  let s = source_of(x, y);
  let b = 3u * (s.y * params.height + s.x);
  return source_byte(b) | (source_byte(b + 1u) << 8u) | (source_byte(b + 2u) << 16u);
}
@compute @workgroup_size(4, 16)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_id) lid: vec3<u32>) {
  let ox = wid.x * 16u;
  let oy = wid.y * 16u;
  // Loads: output column ox + ly, rows oy + 4 lx .. + 3 (consecutive source
  // pixels of one source row for the swapping methods).
  for (var k = 0u; k < 4u; k = k + 1u) {
    let r = 4u * lid.x + k;
    tile[r * 17u + lid.y] = pixel(ox + lid.y, oy + r);
  }
  workgroupBarrier();
  let x = ox + 4u * lid.x;
  let y = oy + lid.y;
  if (x >= params.width || y >= params.height) { return; }
  let row = lid.y * 17u + 4u * lid.x;
  let c0 = tile[row];
  let c1 = tile[row + 1u];
  let c2 = tile[row + 2u];
  let c3 = tile[row + 3u];
  let first = (y * params.width + x) * 3u / 4u;
  output[first] = c0 | (c1 << 24u);
  output[first + 1u] = (c1 >> 8u) | (c2 << 16u);
  output[first + 2u] = (c2 >> 16u) | (c3 << 8u);
}
