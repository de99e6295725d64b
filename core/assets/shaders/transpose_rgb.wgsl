// Flips, right-angle rotations, transpose and transverse of packed RGB:
// four output pixels (three words) per invocation, never widened.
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
fn source_byte(i: u32) -> u32 { return (input[i / 4u] >> (8u * (i % 4u))) & 255u; }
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
    case 6u: { return vec2<u32>(h - 1u - y, w - 1u - x); }
    default: { return vec2<u32>(x, y); }
  }
}
fn swaps() -> bool {
  let op = params.op_code;
  return op == 2u || op == 4u || op == 5u || op == 6u;
}
// Output pixel p as R | G << 8 | B << 16; zero past the image.
fn pixel(p: u32) -> u32 {
  let w = params.width;
  if (p >= w * params.height) { return 0u; }
  let s = source_of(p % w, p / w);
  var src_w = w;
  if (swaps()) { src_w = params.height; }
  let b = 3u * (s.y * src_w + s.x);
  return source_byte(b) | (source_byte(b + 1u) << 8u) | (source_byte(b + 2u) << 16u);
}
@compute @workgroup_size(128)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let i = gid.x;
  let words = (params.width * params.height * 3u + 3u) / 4u;
  if (3u * i >= words) { return; }
  let c0 = pixel(4u * i);
  let c1 = pixel(4u * i + 1u);
  let c2 = pixel(4u * i + 2u);
  let c3 = pixel(4u * i + 3u);
  output[3u * i] = c0 | (c1 << 24u);
  if (3u * i + 1u < words) { output[3u * i + 1u] = (c1 >> 8u) | (c2 << 16u); }
  if (3u * i + 2u < words) { output[3u * i + 2u] = (c2 >> 16u) | (c3 << 8u); }
}
