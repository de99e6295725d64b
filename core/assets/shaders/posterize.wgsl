// Posterize: the colour bytes keep their top `bits` bits.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  bits: u32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
fn byte_of(w: u32, k: u32) -> u32 { return (w >> (8u * k)) & 255u; }
fn pack4(b0: u32, b1: u32, b2: u32, b3: u32) -> u32 {
  return (b0 & 255u) | ((b1 & 255u) << 8u) | ((b2 & 255u) << 16u) | ((b3 & 255u) << 24u);
}
fn f(c: u32) -> u32 { return c & ((255u << (8u - min(max(params.bits, 1u), 8u))) & 255u); }
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  if (x >= params.width || y >= params.height) { return; }
  let i = y * params.width + x;
  if (params.mode == 9u) {
    if (i >= params._pad) { return; }
    let w9 = input[i];
    output[i] = pack4(f(byte_of(w9, 0u)), f(byte_of(w9, 1u)), f(byte_of(w9, 2u)), f(byte_of(w9, 3u)));
    return;
  }
  let w = input[i];
  var o = vec4<u32>(f(byte_of(w, 0u)), byte_of(w, 1u), byte_of(w, 2u), 255u);
  if (params.mode >= 2u) { o.y = f(o.y); o.z = f(o.z); }
  if (params.mode == 1u || params.mode == 3u) { o.w = byte_of(w, 3u); }
  output[i] = pack4(o.x, o.y, o.z, o.w);
}
