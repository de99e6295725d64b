// The vertical pass of the separable resize: per output the fixed-point taps of the
// coefficient table (22 fraction bits), rounded once; alpha-weighted when asked. The
// typed resizes repeat the CPU's binary64 accumulation instead.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  dst_w: u32,
  dst_h: u32,
  channels: u32,
  premultiply: u32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
@group(0) @binding(3) var<storage, read> coefficients: array<i32>;
fn byte_of(w: u32, k: u32) -> u32 { return (w >> (8u * k)) & 255u; }
fn pack4(b0: u32, b1: u32, b2: u32, b3: u32) -> u32 {
  return (b0 & 255u) | ((b1 & 255u) << 8u) | ((b2 & 255u) << 16u) | ((b3 & 255u) << 24u);
}
const NATIVE_PACKED_INPUT: u32 = 0xffffffffu;
const NATIVE_COVER_PACKED_OUTPUT: u32 = 0xfffffffeu;
// Whether this pipeline carries the binary64 paths (the typed reducers of
// markers 10, 11 and 12), which only the "I;16", "I" and "F" transports
// reach. A pipeline for the byte transports sets it false, and the driver
// never compiles them.
override TYPED: bool = true;
// All bands of output `o` in one walk over its taps: each intermediate word
// is read once and its four bytes are summed side by side, band b holding
// channel b except that the last channel of an LA or RGBA image lives in
// band 3 (bands no channel uses are summed and ignored): per band the sum of
// sample x weight in tap order, rounded once.
fn filtered_words(o: u32, base: u32, stride: u32) -> vec4<u32> {
  let start = u32(coefficients[3u * o]);
  let taps = u32(coefficients[3u * o + 1u]);
  let first = 3u * params.dst_h + u32(coefficients[3u * o + 2u]);
  var sums = vec4<i32>(0, 0, 0, 0);
  for (var t = 0u; t < taps; t = t + 1u) {
    let w = input[base + (start + t) * stride];
    sums = sums + vec4<i32>(vec4<u32>(byte_of(w, 0u), byte_of(w, 1u), byte_of(w, 2u), byte_of(w, 3u))) *
                      coefficients[first + t];
  }
  return vec4<u32>(clamp((sums + vec4<i32>(2097152)) >> vec4<u32>(22u), vec4<i32>(0), vec4<i32>(255)));
}
// when TYPED: begin
fn first_tap_word(o: u32, base: u32, stride: u32) -> u32 {
  let start = u32(coefficients[3u * o]);
  return input[base + start * stride];
}
// The float resize: an f32 sum in tap order of (sample * weight) / 2^22.
fn filtered_float(o: u32, base: u32, stride: u32) -> u32 {
  let start = u32(coefficients[3u * o]);
  let taps = u32(coefficients[3u * o + 1u]);
  let first = 3u * params.dst_h + u32(coefficients[3u * o + 2u]);
  var sum = 0.0;
  for (var t = 0u; t < taps; t = t + 1u) {
    let product = bitcast<f32>(input[base + (start + t) * stride]) * f32(coefficients[first + t]);
    sum = sum + product / 4194304.0;
  }
  return bitcast<u32>(sum);
}
// --- Exact binary64 arithmetic in 32-bit words (as in the horizontal pass) --
// The binary64 value of the CPU's x86 default NaN, as a float.
// include: exact_binary64.wgsl
// include: typed_resize_taps.wgsl
// when TYPED: end
@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  if (x >= params.dst_w || y >= params.dst_h) { return; }
  let base = x;
  let stride = params.dst_w;
  let same = params.height == params.dst_h;
  let o_index = y * params.dst_w + x;
  let o = y;
  let m = params.mode;
  let marker = params.premultiply;
  // when TYPED: begin
  if (TYPED && ((m == 5u && marker == 10u) || (m == 7u && marker == 11u) || (m == 8u && marker == 12u && !same))) {
    output[o_index] = typed_reduce(o, base, stride, params.dst_h, true);
    return;
  }
  if (TYPED && (m == 5u || m == 7u)) {
    if (same) { output[o_index] = input[base + o * stride]; return; }
    output[o_index] = first_tap_word(o, base, stride);
    return;
  }
  if (TYPED && m == 8u) {
    switch (marker) {
      case 2u: { output[o_index] = params.channels; }
      case 3u: {
        var w = first_tap_word(o, base, stride);
        if (w == 0x80000000u) { w = 0u; }
        if ((w & 0x7f800000u) == 0x7f800000u && (w & 0x007fffffu) != 0u) { w = w | 0x00400000u; }
        output[o_index] = w;
      }
      case 5u: { output[o_index] = input[base + o * stride]; }
      case 7u: { output[o_index] = first_tap_word(o, base, stride); }
      default: {
        if (same && marker >= 9u) { output[o_index] = input[base + o * stride]; } else {
          output[o_index] = filtered_float(o, base, stride);
        }
      }
    }
    return;
  }
  // when TYPED: end
  var bytes = vec4<u32>(0u, 0u, 0u, 255u);
  if (params.channels != 0u) {
    let f = filtered_words(o, base, stride);
    bytes.x = f.x;
    if (params.channels == 2u) { bytes.y = f.w; }
    if (params.channels >= 3u) { bytes.y = f.y; bytes.z = f.z; }
    if (params.channels >= 4u) { bytes.w = f.w; }
  }
  if (params.premultiply != 0u && params.channels >= 2u) {
    let a = bytes[params.channels - 1u];
    if (a != 0u) {
      bytes.x = min(bytes.x * 255u / a, 255u);
      if (params.channels == 4u) {
        bytes.y = min(bytes.y * 255u / a, 255u);
        bytes.z = min(bytes.z * 255u / a, 255u);
      }
    }
  }
  var r = bytes.x;
  var g = 0u;
  var b = 0u;
  var a = 255u;
  if (params.channels >= 3u) { g = bytes.y; b = bytes.z; }
  if (params.channels == 2u) { a = bytes.y; }
  if (params.channels == 4u) { a = bytes.w; }
  output[o_index] = pack4(r, g, b, a);
}
