// Grayscale: the BT.601 grey of every pixel, four grey samples per word.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
fn byte_of(w: u32, k: u32) -> u32 { return (w >> (8u * k)) & 255u; }
fn pack4(b0: u32, b1: u32, b2: u32, b3: u32) -> u32 {
  return (b0 & 255u) | ((b1 & 255u) << 8u) | ((b2 & 255u) << 16u) | ((b3 & 255u) << 24u);
}
fn grey(r: u32, g: u32, b: u32) -> u32 { return (19595u * r + 38470u * g + 7471u * b + 32768u) >> 16u; }
fn muldiv255(a: u32, b: u32) -> u32 { let v = a * b + 128u; return ((v >> 8u) + v) >> 8u; }
fn cmyk_band(c: u32, k: u32) -> u32 { let ink = 255u - k; return ink - muldiv255(c, ink); }
@compute @workgroup_size(64, 1, 1)
fn main(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>) {
  let word = gid.x + gid.y * groups.x * 64u;
  let pixels = params.width * params.height;
  if (word >= (pixels + 3u) / 4u) { return; }
  var v = 0u;
  for (var k = 0u; k < 4u; k = k + 1u) {
    let p = word * 4u + k;
    if (p < pixels) {
      var r = 0u;
      var g = 0u;
      var b = 0u;
      if (params._pad == 1u || params._pad == 2u) {
        r = byte_of(input[(3u * p) / 4u], (3u * p) % 4u);
        g = byte_of(input[(3u * p + 1u) / 4u], (3u * p + 1u) % 4u);
        b = byte_of(input[(3u * p + 2u) / 4u], (3u * p + 2u) % 4u);
      } else {
        let w = input[p];
        r = byte_of(w, 0u);
        g = byte_of(w, 1u);
        b = byte_of(w, 2u);
        if (params.mode == 4u) {
          let kk = byte_of(w, 3u);
          r = cmyk_band(r, kk);
          g = cmyk_band(g, kk);
          b = cmyk_band(b, kk);
        }
      }
      var s = grey(r, g, b);
      // Grey and grey-alpha words carry the grey in their first byte only.
      if (params._pad == 2u || (params._pad == 0u && params.mode <= 1u)) { s = r; }
      v = v | (s << (8u * k));
    }
  }
  output[word] = v;
}
