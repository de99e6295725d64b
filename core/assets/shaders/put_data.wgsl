// Put data: the first pixels take samples of the host, one data pixel per word.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  data_len: u32,
  data_mode: u32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read> aux: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<uniform> params: Params;
fn byte_of(w: u32, k: u32) -> u32 { return (w >> (8u * k)) & 255u; }
fn pack4(b0: u32, b1: u32, b2: u32, b3: u32) -> u32 {
  return (b0 & 255u) | ((b1 & 255u) << 8u) | ((b2 & 255u) << 16u) | ((b3 & 255u) << 24u);
}
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  if (x >= params.width || y >= params.height) { return; }
  let i = y * params.width + x;
  let w = input[i];
  let dm = params.data_mode;
  var bands = 4u;
  if (dm == 0u || dm == 4u || dm == 7u) { bands = 1u; }
  if (dm == 1u || dm == 5u) { bands = 2u; }
  if (dm == 2u || dm == 8u || dm == 9u) { bands = 3u; }
  let first = i * bands;
  if (first >= params.data_len) { output[i] = w; return; }
  let covered = min(params.data_len - first, bands);
  let d = aux[i];
  var o = vec4<u32>(byte_of(w, 0u), byte_of(w, 1u), byte_of(w, 2u), byte_of(w, 3u));
  if (bands == 1u) {
    let v = byte_of(d, 0u);
    o = vec4<u32>(v, v, v, 255u);
  } else if (bands == 2u) {
    let v = byte_of(d, 0u);
    o.x = v; o.y = v; o.z = v;
    if (covered >= 2u) { o.w = byte_of(d, 1u); }
  } else {
    for (var k = 0u; k < covered; k = k + 1u) { o[k] = byte_of(d, k); }
    if (bands == 3u) { o.w = 255u; }
  }
  output[i] = pack4(o.x, o.y, o.z, o.w);
}
