// Relocation of packed native bytes (1 to 4 bytes a pixel, rows unpadded,
// four bytes a word): each output byte is read from its source pixel, or is
// the fill component where the source lies outside the source image. One
// output word an invocation.
struct Params {
  src_w: u32,
  src_h: u32,
  dst_w: u32,
  dst_h: u32,
  channels: u32,
  opcode: u32,
  offset_x: u32,
  offset_y: u32,
  fill: u32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
fn byte_at(b: u32) -> u32 { return (input[b / 4u] >> (8u * (b % 4u))) & 255u; }
fn fill_component(c: u32) -> u32 {
  if (params.channels == 1u) { return params.fill & 255u; }
  if (params.channels == 2u) {
    if (c == 0u) { return params.fill & 255u; }
    return (params.fill >> 24u) & 255u;
  }
  return (params.fill >> (8u * c)) & 255u;
}
fn out_byte(b: u32) -> u32 {
  let ch = params.channels;
  let pixel = b / ch;
  let c = b % ch;
  let x = pixel % params.dst_w;
  let y = pixel / params.dst_w;
  let sw = params.src_w;
  let sh = params.src_h;
  var sx = 0u;
  var sy = 0u;
  switch (params.opcode) {
    case 0u: { sx = sw - 1u - x; sy = y; }
    case 1u: { sx = x; sy = sh - 1u - y; }
    case 2u: { sx = sw - 1u - y; sy = x; }
    case 3u: { sx = sw - 1u - x; sy = sh - 1u - y; }
    case 4u: { sx = y; sy = sh - 1u - x; }
    case 5u: { sx = y; sy = x; }
    case 6u: { sx = sw - 1u - y; sy = sh - 1u - x; }
    case 7u: { sx = x + params.offset_x; sy = y + params.offset_y; }
    default: {
      if (x < params.offset_x || y < params.offset_y) { return fill_component(c); }
      sx = x - params.offset_x;
      sy = y - params.offset_y;
    }
  }
  if (sx >= sw || sy >= sh) { return fill_component(c); }
  return byte_at((sy * sw + sx) * ch + c);
}
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>) {
  let wi = gid.x + gid.y * groups.x * 64u;
  let total = params.dst_w * params.dst_h * params.channels;
  if (wi >= (total + 3u) / 4u) { return; }
  var word = 0u;
  for (var k = 0u; k < 4u; k = k + 1u) {
    let b = wi * 4u + k;
    if (b < total) { word = word | (out_byte(b) << (8u * k)); }
  }
  output[wi] = word;
}
