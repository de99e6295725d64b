// Merge: one band image per band into pixel words, or three grey planes into packed RGB.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  num_bands: u32,
}
@group(0) @binding(0) var<storage, read> band0: array<u32>;
@group(0) @binding(1) var<storage, read> extra_bands: array<u32>;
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
  if (params.mode == 0x4D524742u) {
    // Compact form: group g of four pixels written as three words of packed RGB.
    let g = y * params.width + x;
    if (x >= params.width || g >= params.height) { return; }
    let count = params.num_bands;
    var bytes: array<u32, 12>;
    for (var k = 0u; k < 4u; k = k + 1u) {
      let p = g * 4u + k;
      if (p < count) {
        bytes[3u * k] = byte_of(band0[p / 4u], p % 4u);
        bytes[3u * k + 1u] = byte_of(extra_bands[p / 4u], p % 4u);
        let q = count + p;
        bytes[3u * k + 2u] = byte_of(extra_bands[q / 4u], q % 4u);
      } else {
        bytes[3u * k] = 0u;
        bytes[3u * k + 1u] = 0u;
        bytes[3u * k + 2u] = 0u;
      }
    }
    for (var j = 0u; j < 3u; j = j + 1u) {
      let wi = g * 3u + j;
      if (wi < params._pad) {
        output[wi] = pack4(bytes[4u * j], bytes[4u * j + 1u], bytes[4u * j + 2u], bytes[4u * j + 3u]);
      }
    }
    return;
  }
  if (x >= params.width || y >= params.height) { return; }
  let i = y * params.width + x;
  let n = params.width * params.height;
  let b0 = byte_of(band0[i], 0u);
  switch (params.num_bands) {
    case 1u: { output[i] = pack4(b0, 0u, 0u, 255u); }
    case 2u: { output[i] = pack4(b0, 0u, 0u, byte_of(extra_bands[i], 0u)); }
    case 3u: { output[i] = pack4(b0, byte_of(extra_bands[i], 0u), byte_of(extra_bands[n + i], 0u), 255u); }
    default: {
      output[i] = pack4(b0, byte_of(extra_bands[i], 0u), byte_of(extra_bands[n + i], 0u), byte_of(extra_bands[2u * n + i], 0u));
    }
  }
}
