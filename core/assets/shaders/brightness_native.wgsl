// Brightness over stored bytes, four to a word: min(c x factor_int / 1000, 255)
// for the bytes of the active channels, the others unchanged.
struct Params {
  width: u32,
  height: u32,
  channels: u32,
  words: u32,
  factor_int: u32,
  byte_len: u32,
  active_channels: u32,
  _pad: u32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  if (gid.x >= params.width || gid.y >= params.height) { return; }
  let i = gid.y * params.width + gid.x;
  if (i >= params.words) { return; }
  let w = input[i];
  // The band of byte b is b mod channels; it only matters when some band is
  // left alone, and then it is found once per word and stepped per byte.
  let every_band = params.active_channels == params.channels;
  var band = 0u;
  if (!every_band) { band = (4u * i) % params.channels; }
  var o = 0u;
  for (var j = 0u; j < 4u; j = j + 1u) {
    let b = 4u * i + j;
    var c = (w >> (8u * j)) & 255u;
    let in_band = every_band || band < params.active_channels;
    if (b < params.byte_len && in_band) { c = min(c * params.factor_int / 1000u, 255u); }
    o = o | (c << (8u * j));
    band = band + 1u;
    if (band == params.channels) { band = 0u; }
  }
  output[i] = o;
}
