// Between packed native bytes (1 to 4 bytes a pixel, rows unpadded, four
// bytes a word) and the transport of the batch programs (one word a pixel:
// byte 0 red or grey, byte 3 alpha).
//
// direction 0 widens: L becomes (l, l, l, 255), LA (l, l, l, a), RGB
// (r, g, b, 255), four bytes stay as they are; one pixel an invocation.
// direction 1 packs: one band takes byte 0, two bands bytes 0 and 3, three
// bands bytes 0 to 2, four bands the whole word; one output word an
// invocation, the last word zero-padded.
struct Params {
  pixels: u32,
  channels: u32,
  direction: u32,
  words: u32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
fn byte_at(b: u32) -> u32 { return (input[b / 4u] >> (8u * (b % 4u))) & 255u; }
fn lane_of(c: u32) -> u32 {
  if (params.channels == 2u && c == 1u) { return 3u; }
  return c;
}
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>) {
  let i = gid.x + gid.y * groups.x * 64u;
  if (i >= params.words) { return; }
  let ch = params.channels;
  if (params.direction == 0u) {
    let base = i * ch;
    if (ch == 1u) {
      let l = byte_at(base);
      output[i] = l | (l << 8u) | (l << 16u) | (255u << 24u);
    } else if (ch == 2u) {
      let l = byte_at(base);
      output[i] = l | (l << 8u) | (l << 16u) | (byte_at(base + 1u) << 24u);
    } else if (ch == 3u) {
      output[i] = byte_at(base) | (byte_at(base + 1u) << 8u) | (byte_at(base + 2u) << 16u) | (255u << 24u);
    } else {
      output[i] = input[i];
    }
    return;
  }
  let total = params.pixels * ch;
  var word = 0u;
  for (var k = 0u; k < 4u; k = k + 1u) {
    let b = i * 4u + k;
    if (b < total) {
      let v = (input[b / ch] >> (8u * lane_of(b % ch))) & 255u;
      word = word | (v << (8u * k));
    }
  }
  output[i] = word;
}
