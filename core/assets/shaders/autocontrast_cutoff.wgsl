// The autocontrast table from the histogram: the cutoff bins per channel, then
// trunc(v * s - lo * s) with s = 255 / (hi - lo) in emulated binary64 arithmetic.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  cutoff_bits: u32,
  cutoff_low: u32,
  cutoff_high: u32,
  selected_pixels: u32,
}
@group(0) @binding(0) var<storage, read> histogram: array<u32>;
@group(0) @binding(1) var<storage, read_write> lut: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
var<workgroup> bounds: array<vec2<u32>, 3>;
// The bin holding the sample of `rank` in channel c; 0 when none.
fn bin_of_rank(c: u32, rank: u32) -> u32 {
  var remaining = rank;
  for (var b = 0u; b < 256u; b = b + 1u) {
    let n = histogram[c * 256u + b];
    if (n > remaining) { return b; }
    remaining = remaining - n;
  }
  return 0u;
}
// 64-bit unsigned helpers on (hi, lo) pairs.
fn add64(a: vec2<u32>, b: vec2<u32>) -> vec2<u32> {
  let lo = a.y + b.y;
  var carry = 0u;
  if (lo < a.y) { carry = 1u; }
  return vec2<u32>(a.x + b.x + carry, lo);
}
fn sub64(a: vec2<u32>, b: vec2<u32>) -> vec2<u32> {
  var borrow = 0u;
  if (a.y < b.y) { borrow = 1u; }
  return vec2<u32>(a.x - b.x - borrow, a.y - b.y);
}
fn less64(a: vec2<u32>, b: vec2<u32>) -> bool { return a.x < b.x || (a.x == b.x && a.y < b.y); }
fn shl64(a: vec2<u32>, n: u32) -> vec2<u32> {
  if (n == 0u) { return a; }
  if (n >= 32u) { return vec2<u32>(a.y << (n - 32u), 0u); }
  return vec2<u32>((a.x << n) | (a.y >> (32u - n)), a.y << n);
}
fn shr64(a: vec2<u32>, n: u32) -> vec2<u32> {
  if (n == 0u) { return a; }
  if (n >= 32u) { return vec2<u32>(0u, a.x >> (n - 32u)); }
  return vec2<u32>(a.x >> n, (a.y >> n) | (a.x << (32u - n)));
}
// 53-bit significand times a byte: exact in 61 bits.
fn mul64_byte(a: vec2<u32>, v: u32) -> vec2<u32> {
  let lo_lo = (a.y & 0xFFFFu) * v;
  let lo_hi = (a.y >> 16u) * v;
  let hi = a.x * v;
  let mid = lo_hi + (lo_lo >> 16u);
  return vec2<u32>(hi + (mid >> 16u), (mid << 16u) | (lo_lo & 0xFFFFu));
}
fn bit_length64(a: vec2<u32>) -> u32 {
  if (a.x != 0u) { return 64u - countLeadingZeros(a.x); }
  return 32u - countLeadingZeros(a.y);
}
// Rounds a to `bits` significant bits, half to even; the result keeps its unit.
fn round_bits(a: vec2<u32>, bits: u32) -> vec2<u32> {
  let len = bit_length64(a);
  if (len <= bits) { return a; }
  let drop = len - bits;
  let kept = shr64(a, drop);
  let back = shl64(kept, drop);
  let rest = sub64(a, back);
  let half = shl64(vec2<u32>(0u, 1u), drop - 1u);
  var up = false;
  if (less64(half, rest)) { up = true; }
  if (all(rest == half) && (kept.y & 1u) == 1u) { up = true; }
  var r = kept;
  if (up) { r = add64(kept, vec2<u32>(0u, 1u)); }
  return shl64(r, drop);
}
@compute @workgroup_size(256)
fn main(@builtin(local_invocation_id) lid: vec3<u32>) {
  let v = lid.x;
  var channels = 1u;
  if (params.mode >= 2u) { channels = 3u; }
  if (v < channels) {
    var lo = 0u;
    var hi = 0u;
    if (params.selected_pixels != 0u) {
      lo = bin_of_rank(v, params.cutoff_low);
      hi = bin_of_rank(v, params.cutoff_high);
    }
    bounds[v] = vec2<u32>(lo, hi);
  }
  workgroupBarrier();
  var out = vec3<u32>(v, v, v);
  for (var c = 0u; c < channels; c = c + 1u) {
    let lo = bounds[c].x;
    let hi = bounds[c].y;
    if (hi <= lo) { continue; }
    if (v <= lo) { out[c] = 0u; continue; }
    if (v > hi) { out[c] = 255u; continue; }
    // s = 255 / d as a 53-bit significand m with s = m * 2^-52 * 2^e (1 <= m / 2^52 < 2).
    let d = max(1u, hi - min(lo, hi));
    var e = 0u;
    while ((d << (e + 1u)) <= 255u) { e = e + 1u; }
    // 255 / (d << e) lies in [1, 2): long division for 52 fraction bits, then round half to even.
    var num = 255u;
    let den = d << e;
    var m = vec2<u32>(0u, 1u);
    num = num - den;
    for (var b = 0u; b < 53u; b = b + 1u) {
      num = num * 2u;
      var bit = 0u;
      if (num >= den) { bit = 1u; num = num - den; }
      m = add64(shl64(m, 1u), vec2<u32>(0u, bit));
    }
    // m has 54 significant bits: the last is the rounding bit, num the sticky rest.
    let round_bit = m.y & 1u;
    m = shr64(m, 1u);
    if (round_bit == 1u && (num != 0u || (m.y & 1u) == 1u)) { m = add64(m, vec2<u32>(0u, 1u)); }
    // Both products in units of 2^(e - 52), each rounded to 53 bits, then their difference.
    let pv = round_bits(mul64_byte(m, v), 53u);
    let pl = round_bits(mul64_byte(m, lo), 53u);
    let diff = round_bits(sub64(pv, pl), 53u);
    // Integer part: diff * 2^(e - 52); with e <= 7 and values below 2^61 a right shift.
    let shift = 52u - e;
    let ip = shr64(diff, shift);
    out[c] = min(ip.y, 255u);
  }
  lut[v] = out.x | (out.y << 8u) | (out.z << 16u) | 0xFF000000u;
}
