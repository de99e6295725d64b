// A constant alpha into stored grey-with-alpha (or palette-with-alpha) bytes:
// bytes 1 and 3 of each word become the alpha, bytes 0 and 2 stay.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  words: u32,
  alpha: u32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  if (gid.x >= params.width || gid.y >= params.height) { return; }
  let i = gid.y * params.width + gid.x;
  if (i >= params.words) { return; }
  let a = params.alpha & 255u;
  output[i] = (input[i] & 0x00FF00FFu) | (a << 8u) | (a << 24u);
}
