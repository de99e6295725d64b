// The horizontal pass of the separable resize: per output the fixed-point taps of the
// coefficient table (22 fraction bits), rounded once; alpha-weighted when asked. It also
// hosts the tiled binary64 reducer of "F" resizes whose tables are too large for one pass.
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
// markers 10, 11 and 12 and the tiled "F" reducer of markers 14 and 15),
// which only the "I;16", "I" and "F" transports reach. A pipeline for the
// byte transports sets it false, and the driver never compiles them.
override TYPED: bool = true;
// Channel c of source pixel p.
fn source_sample(p: u32, c: u32) -> u32 {
  if (params._pad == NATIVE_PACKED_INPUT || params._pad == NATIVE_COVER_PACKED_OUTPUT) {
    let b = p * params.channels + c;
    return byte_of(input[b / 4u], b % 4u);
  }
  var band = c;
  if (c == params.channels - 1u && (params.channels == 2u || params.channels == 4u)) { band = 3u; }
  return byte_of(input[p], band);
}
fn premultiplied(p: u32, c: u32) -> u32 {
  let v = source_sample(p, c);
  if (params.premultiply != 0u && c + 1u < params.channels && params.mode <= 4u) {
    return (v * source_sample(p, params.channels - 1u) + 127u) / 255u;
  }
  return v;
}
// The filtered byte of channel c: taps of output `o` over source pixels base + t * stride.
fn filtered(o: u32, base: u32, stride: u32, c: u32) -> u32 {
  let start = u32(coefficients[3u * o]);
  let taps = u32(coefficients[3u * o + 1u]);
  let first = 3u * params.dst_w + u32(coefficients[3u * o + 2u]);
  var sum = 0;
  for (var t = 0u; t < taps; t = t + 1u) {
    sum = sum + i32(premultiplied(base + (start + t) * stride, c)) * coefficients[first + t];
  }
  return u32(clamp((sum + 2097152) >> 22u, 0, 255));
}
// All bands of output `o` over the transport words in one walk over its taps:
// each source word is read once and its four bytes are summed side by side,
// band b holding channel b except that the last channel of an LA or RGBA
// image lives in band 3 (bands no channel uses are summed and ignored). Each
// band's sum has the terms of `filtered`, in the same order.
fn filtered_words(o: u32, base: u32, stride: u32) -> vec4<u32> {
  let start = u32(coefficients[3u * o]);
  let taps = u32(coefficients[3u * o + 1u]);
  let first = 3u * params.dst_w + u32(coefficients[3u * o + 2u]);
  let n = params.channels;
  let weighted = params.premultiply != 0u && params.mode <= 4u;
  // The last channel's band, and the bands of the channels it premultiplies.
  var alpha_band = n - 1u;
  if (n == 2u || n == 4u) { alpha_band = 3u; }
  let below_alpha = vec4<u32>(1u, 2u, 3u, 4u) < vec4<u32>(n);
  var sums = vec4<i32>(0, 0, 0, 0);
  for (var t = 0u; t < taps; t = t + 1u) {
    let w = input[base + (start + t) * stride];
    var v = vec4<u32>(byte_of(w, 0u), byte_of(w, 1u), byte_of(w, 2u), byte_of(w, 3u));
    if (weighted) {
      let a = byte_of(w, alpha_band);
      v = select(v, (v * a + vec4<u32>(127u)) / vec4<u32>(255u), below_alpha);
    }
    sums = sums + vec4<i32>(v) * coefficients[first + t];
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
  let first = 3u * params.dst_w + u32(coefficients[3u * o + 2u]);
  var sum = 0.0;
  for (var t = 0u; t < taps; t = t + 1u) {
    let product = bitcast<f32>(input[base + (start + t) * stride]) * f32(coefficients[first + t]);
    sum = sum + product / 4194304.0;
  }
  return bitcast<u32>(sum);
}
// --- The tiled "F" reducer (markers 14 and 15) ------------------------------
// A tile in `coefficients`: direction, first output, first line, outputs,
// lines, first tap; per output source start, tap count, taps in the tile and
// the word offset of its first weight; then 4 words per weight (53-bit
// mantissa low and high, exponent, sign). Each (output, line) keeps a
// binary64 accumulator in 6 words of `output`: mantissa low and high,
// exponent, sign, NaN payload, flags (1 NaN, 2 +inf, 4 -inf), the exact sum
// of its taps so far in the CPU's order and rounding: a tap inside the
// complete 16-tap blocks of a row rounds its product before the addition,
// every other tap adds the exact product with one rounding.
// include: exact_binary64.wgsl
fn tile_word(i: u32) -> u32 { return u32(coefficients[i]); }
fn tiled_f_reduce(k: u32, line: u32) {
  let group = tile_word(3u);
  let lines = tile_word(4u);
  if (k >= group || line >= lines) { return; }
  let vertical = tile_word(0u) == 1u;
  let out_index = tile_word(1u) + k;
  let line_index = tile_word(2u) + line;
  let state = (line * group + k) * 6u;
  if (params.premultiply == 15u) {
    let s = TileState(input[state], input[state + 1u], bitcast<i32>(input[state + 2u]), input[state + 3u] != 0u,
                      input[state + 4u], input[state + 5u]);
    if (vertical) { output[out_index * params.dst_w + line_index] = tile_float(s); }
    else { output[line_index * params.dst_w + out_index] = tile_float(s); }
    return;
  }
  let first_tap = tile_word(5u);
  let record = 6u + 4u * k;
  let source = tile_word(record);
  let total = tile_word(record + 1u);
  let taps = tile_word(record + 2u);
  let weights = tile_word(record + 3u);
  var acc = TileState(0u, 0u, 0, false, 0u, 0u);
  if (first_tap != 0u) {
    acc = TileState(output[state], output[state + 1u], bitcast<i32>(output[state + 2u]), output[state + 3u] != 0u,
                    output[state + 4u], output[state + 5u]);
  }
  let plain = select(total & ~15u, 0u, vertical);
  for (var t = 0u; t < taps; t = t + 1u) {
    let index = source + first_tap + t;
    var v = 0u;
    if (vertical) { v = input[index * params.width + line_index]; }
    else { v = input[line_index * params.width + index]; }
    acc = tile_tap(acc, v, weights + 4u * t, first_tap + t < plain);
  }
  output[state] = acc.lo;
  output[state + 1u] = acc.hi;
  output[state + 2u] = bitcast<u32>(acc.e);
  output[state + 3u] = select(0u, 1u, acc.neg);
  output[state + 4u] = acc.payload;
  output[state + 5u] = acc.flags;
}
// include: typed_resize_taps.wgsl
// when TYPED: end
@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  // when TYPED: begin
  if (TYPED && params.mode == 8u && (params.premultiply == 14u || params.premultiply == 15u)) {
    tiled_f_reduce(gid.x, gid.y);
    return;
  }
  // when TYPED: end
  let x = gid.x;
  let y = gid.y;
  if (x >= params.dst_w || y >= params.height) { return; }
  var row = y;
  if (params._pad != NATIVE_PACKED_INPUT && params._pad != NATIVE_COVER_PACKED_OUTPUT) { row = y + params._pad; }
  if (row >= params.height) { return; }
  let base = row * params.width;
  let stride = 1u;
  let same = params.width == params.dst_w;
  let o_index = y * params.dst_w + x;
  let o = x;
  let m = params.mode;
  let marker = params.premultiply;
  // when TYPED: begin
  if (TYPED && ((m == 5u && marker == 10u) || (m == 7u && marker == 11u) || (m == 8u && marker == 12u && !same))) {
    output[o_index] = typed_reduce(o, base, stride, params.dst_w, false);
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
  if (params._pad == NATIVE_PACKED_INPUT || params._pad == NATIVE_COVER_PACKED_OUTPUT) {
    for (var c = 0u; c < params.channels && c < 4u; c = c + 1u) { bytes[c] = filtered(o, base, stride, c); }
  } else if (params.channels != 0u) {
    let f = filtered_words(o, base, stride);
    bytes.x = f.x;
    if (params.channels == 2u) { bytes.y = f.w; }
    if (params.channels >= 3u) { bytes.y = f.y; bytes.z = f.z; }
    if (params.channels >= 4u) { bytes.w = f.w; }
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
