// Transform over host-computed geometry records (13 words per output pixel): kind 0 takes the fill,
// kind 2 stores 0, nearest records name the source index; filtered records carry four column and
// four row offsets and the fractions as binary64 words, interpolated here in single precision.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  dst_w: u32,
  dst_h: u32,
  a: u32,
  b: u32,
  c: u32,
  d: u32,
  e: u32,
  f: u32,
  fill_color: u32,
  filter_code: u32,
  premultiply: u32,
  method: u32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read> geometry: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<uniform> params: Params;
fn byte_of(w: u32, k: u32) -> u32 { return (w >> (8u * k)) & 255u; }
fn pack4(b0: u32, b1: u32, b2: u32, b3: u32) -> u32 {
  return (b0 & 255u) | ((b1 & 255u) << 8u) | ((b2 & 255u) << 16u) | ((b3 & 255u) << 24u);
}
fn read_word(i: u32) -> u32 {
  if (params.mode == 0u && (params._pad & 4u) != 0u) { return pack4(byte_of(input[i >> 2u], i & 3u), 0u, 0u, 255u); }
  if (params.mode == 2u && (params._pad & 2u) != 0u) {
    let b = 3u * i;
    return pack4(byte_of(input[b / 4u], b % 4u), byte_of(input[(b + 1u) / 4u], (b + 1u) % 4u),
                 byte_of(input[(b + 2u) / 4u], (b + 2u) % 4u), 255u);
  }
  return input[i];
}
fn unpremultiply(w: u32) -> u32 {
  let a = byte_of(w, 3u);
  if (params.premultiply == 0u || a == 0u) { return w; }
  var o = w & 0xFF000000u;
  for (var k = 0u; k < 3u; k = k + 1u) { o = o | (min(byte_of(w, k) * 255u / a, 255u) << (8u * k)); }
  return o;
}
fn normalized(w: u32) -> u32 {
  let m = params.mode;
  if (m == 5u) { return w & 0xFFFFu; }
  if (m == 7u || m == 8u) { return w; }
  var o = w & 0xFFu;
  if (m == 2u || m == 3u || m == 4u || m == 6u) { o = w & 0x00FFFFFFu; }
  if (m == 1u || m == 3u || m == 4u || m == 6u) { return o | (w & 0xFF000000u); }
  return o | 0xFF000000u;
}
// A binary64 value given by its two words, as the nearest single.
fn f64_to_f32(lo: u32, hi: u32) -> f32 {
  let e = i32((hi >> 20u) & 0x7FFu);
  if (e == 0) { return 0.0; }
  let mant = f32((hi & 0xFFFFFu) | 0x100000u) * 4294967296.0 + f32(lo);
  var v = ldexp(mant, e - 1075);
  if ((hi & 0x80000000u) != 0u) { v = -v; }
  return v;
}
fn channel(w: u32, k: u32) -> f32 {
  if (params.mode == 8u) { return bitcast<f32>(w); }
  let v = byte_of(w, k);
  if (params.premultiply != 0u && k < 3u) { return f32((v * byte_of(w, 3u) + 127u) / 255u); }
  return f32(v);
}
fn store_byte(v: f32) -> u32 {
  if (!(v > 0.0)) { return 0u; }
  return min(u32(min(v, 255.0)), 255u);
}
fn cubic(s0: f32, s1: f32, s2: f32, s3: f32, d: f32) -> f32 {
  let p2 = s2 - s0;
  let p3 = fma(s0 - s1, 2.0, s2) - s3;
  let p4 = (s1 - s0) - s2 + s3;
  return fma(d, fma(d, fma(d, p4, p3), p2), s1);
}
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  if (x >= params.dst_w || y >= params.dst_h) { return; }
  let i = y * params.dst_w + x;
  let r = 13u * i;
  let kind = geometry[r];
  if (kind == 0u) { output[i] = normalized(unpremultiply(params.fill_color)); return; }
  if (kind == 2u) { output[i] = 0u; return; }
  if (params.filter_code == 0u) { output[i] = normalized(read_word(geometry[r + 1u])); return; }
  let dx = f64_to_f32(geometry[r + 9u], geometry[r + 10u]);
  let dy = f64_to_f32(geometry[r + 11u], geometry[r + 12u]);
  var o = 0u;
  for (var k = 0u; k < 4u; k = k + 1u) {
    var v = 0.0;
    if (params.filter_code == 1u) {
      let p00 = channel(read_word(geometry[r + 1u] + geometry[r + 5u]), k);
      let p10 = channel(read_word(geometry[r + 2u] + geometry[r + 5u]), k);
      let p01 = channel(read_word(geometry[r + 1u] + geometry[r + 6u]), k);
      let p11 = channel(read_word(geometry[r + 2u] + geometry[r + 6u]), k);
      let top = fma(p10 - p00, dx, p00);
      let bottom = fma(p11 - p01, dx, p01);
      v = fma(bottom - top, dy, top);
    } else {
      var rows: array<f32, 4>;
      for (var j = 0u; j < 4u; j = j + 1u) {
        let ro = geometry[r + 5u + j];
        rows[j] = cubic(channel(read_word(geometry[r + 1u] + ro), k), channel(read_word(geometry[r + 2u] + ro), k),
                        channel(read_word(geometry[r + 3u] + ro), k), channel(read_word(geometry[r + 4u] + ro), k), dx);
      }
      v = cubic(rows[0], rows[1], rows[2], rows[3], dy);
    }
    if (params.mode == 8u) { output[i] = bitcast<u32>(v); return; }
    o = o | (store_byte(v) << (8u * k));
  }
  output[i] = normalized(unpremultiply(o));
}
