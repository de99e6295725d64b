// Native RGB crop: packed RGB in, packed RGB out, four output pixels (three
// words) per invocation.
struct Params {
  source_width: u32,
  source_height: u32,
  left: u32,
  top: u32,
  output_width: u32,
  output_height: u32,
  source_transfer_bytes: u32,
  output_word_count: u32,
  output_pixel_groups: u32,
  _pad0: u32,
  _pad1: u32,
  _pad2: u32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
fn source_byte(i: u32) -> u32 { return (input[i / 4u] >> (8u * (i % 4u))) & 255u; }
// The three bytes of output pixel p, packed R | G << 8 | B << 16; zero outside.
fn pixel(p: u32) -> u32 {
  let ow = params.output_width;
  if (ow == 0u || p >= ow * params.output_height) { return 0u; }
  if (params.left >= params.source_width || params.top >= params.source_height) { return 0u; }
  let y = p / ow;
  let x = p % ow;
  if (y >= params.source_height - params.top || x >= params.source_width - params.left) { return 0u; }
  let b = 3u * ((params.top + y) * params.source_width + params.left + x);
  if (b + 2u >= params.source_transfer_bytes) { return 0u; }
  return source_byte(b) | (source_byte(b + 1u) << 8u) | (source_byte(b + 2u) << 16u);
}
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let g = gid.x;
  if (g >= params.output_pixel_groups) { return; }
  let c0 = pixel(4u * g);
  let c1 = pixel(4u * g + 1u);
  let c2 = pixel(4u * g + 2u);
  let c3 = pixel(4u * g + 3u);
  let words = array<u32, 3>(c0 | (c1 << 24u), (c1 >> 8u) | (c2 << 16u), (c2 >> 16u) | (c3 << 8u));
  for (var j = 0u; j < 3u; j = j + 1u) {
    let wi = 3u * g + j;
    if (wi < params.output_word_count) { output[wi] = words[j]; }
  }
}
