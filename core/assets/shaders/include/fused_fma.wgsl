// Shared by the programs that multiply and add with one rounding: the
// embedding step puts this text where a program says
// "// include: fused_fma.wgsl". fused_fma(a, b, c) is a x b + c rounded once
// to single precision, as the CPU's fmaf gives it. Where the device's own fma
// rounds the product first (the set-up finds out with a test dispatch), the
// pipeline is made with EMULATED_FMA = true and the value is computed from
// the operands' bits in integer arithmetic: the exact 48-bit product, the
// addend aligned beside it in a 64-bit frame with a sticky bit, one rounding
// to nearest, ties to even, with subnormals and overflow; NaNs come back
// quiet (the first of a, b, c), an invalid product or sum is the default NaN
// 0xffc00000.
override EMULATED_FMA: bool = true;
fn fused_fma(a: f32, b: f32, c: f32) -> f32 {
  // when EMULATED_FMA: begin
  if (EMULATED_FMA) { return bitcast<f32>(exact_fma_bits(bitcast<u32>(a), bitcast<u32>(b), bitcast<u32>(c))); }
  // when EMULATED_FMA: end
  return fma(a, b, c);
}
// when EMULATED_FMA: begin
// 64-bit values as (low word, high word).
fn fma_top64(v: vec2<u32>) -> i32 {
  if (v.y != 0u) { return 63 - i32(countLeadingZeros(v.y)); }
  if (v.x != 0u) { return 31 - i32(countLeadingZeros(v.x)); }
  return -1;
}
fn fma_shl64(v: vec2<u32>, n: u32) -> vec2<u32> {
  if (n == 0u) { return v; }
  if (n >= 64u) { return vec2<u32>(0u); }
  if (n >= 32u) { return vec2<u32>(0u, v.x << (n - 32u)); }
  return vec2<u32>(v.x << n, (v.y << n) | (v.x >> (32u - n)));
}
fn fma_shr64(v: vec2<u32>, n: u32) -> vec2<u32> {
  if (n == 0u) { return v; }
  if (n >= 64u) { return vec2<u32>(0u); }
  if (n >= 32u) { return vec2<u32>(v.y >> (n - 32u), 0u); }
  return vec2<u32>((v.x >> n) | (v.y << (32u - n)), v.y >> n);
}
// Whether any bit of v below bit n (n < 64) is set.
fn fma_low_bits(v: vec2<u32>, n: u32) -> bool {
  if (n == 0u) { return false; }
  if (n >= 32u) {
    let k = n - 32u;
    if (v.x != 0u) { return true; }
    if (k == 0u) { return false; }
    return (v.y << (32u - k)) != 0u;
  }
  return (v.x << (32u - n)) != 0u;
}
fn fma_add64(a: vec2<u32>, b: vec2<u32>) -> vec2<u32> {
  let lo = a.x + b.x;
  return vec2<u32>(lo, a.y + b.y + select(0u, 1u, lo < a.x));
}
fn fma_sub64(a: vec2<u32>, b: vec2<u32>) -> vec2<u32> {
  return vec2<u32>(a.x - b.x, a.y - b.y - select(0u, 1u, a.x < b.x));
}
fn fma_less64(a: vec2<u32>, b: vec2<u32>) -> bool { return a.y < b.y || (a.y == b.y && a.x < b.x); }
fn exact_fma_bits(ua: u32, ub: u32, uc: u32) -> u32 {
  let aa = ua & 0x7fffffffu;
  let ab = ub & 0x7fffffffu;
  let ac = uc & 0x7fffffffu;
  if (aa > 0x7f800000u) { return ua | 0x400000u; }
  if (ab > 0x7f800000u) { return ub | 0x400000u; }
  if (ac > 0x7f800000u) { return uc | 0x400000u; }
  let sp = (ua ^ ub) & 0x80000000u;
  let sc = uc & 0x80000000u;
  if (aa == 0x7f800000u || ab == 0x7f800000u) {
    if (aa == 0u || ab == 0u) { return 0xffc00000u; }
    if (ac == 0x7f800000u && sc != sp) { return 0xffc00000u; }
    return sp | 0x7f800000u;
  }
  if (ac == 0x7f800000u) { return uc; }
  if (aa == 0u || ab == 0u) {
    if (ac == 0u) { return sp & sc; }
    return uc;
  }
  let ea = aa >> 23u;
  let eb = ab >> 23u;
  let ec = ac >> 23u;
  let ma = select((aa & 0x7fffffu) | 0x800000u, aa, ea == 0u);
  let mb = select((ab & 0x7fffffu) | 0x800000u, ab, eb == 0u);
  let mc = select((ac & 0x7fffffu) | 0x800000u, ac, ec == 0u);
  let xa = i32(max(ea, 1u)) - 150;
  let xb = i32(max(eb, 1u)) - 150;
  let xc = i32(max(ec, 1u)) - 150;
  // The exact product of the two 24-bit significands, by 16-bit halves.
  let a0 = ma & 0xffffu;
  let a1 = ma >> 16u;
  let b0 = mb & 0xffffu;
  let b1 = mb >> 16u;
  let ll = a0 * b0;
  let mid = a0 * b1 + a1 * b0;
  let plo = ll + ((mid & 0xffffu) << 16u);
  let p = vec2<u32>(plo, a1 * b1 + (mid >> 16u) + select(0u, 1u, plo < ll));
  let xp = xa + xb;
  let tp = fma_top64(p);
  let lp = xp + tp;
  // X is the operand whose leading bit is higher, placed with that bit at
  // bit 61 of the frame; Y follows at its distance, its lost bits sticky.
  var bx = p;
  var by = vec2<u32>(mc, 0u);
  var tx = tp;
  var lx = lp;
  var sx = sp;
  var sy = sc;
  var ty = -1;
  if (mc != 0u) { ty = fma_top64(by); }
  var ly = xc + ty;
  if (mc != 0u && ly > lp) {
    bx = by;
    by = p;
    tx = ty;
    lx = ly;
    sx = sc;
    sy = sp;
    ty = tp;
    ly = lp;
  }
  let f = lx - 61;
  var r = fma_shl64(bx, u32(61 - tx));
  var sticky = false;
  var sr = sx;
  if (mc != 0u) {
    let shy = (61 - (lx - ly)) - ty;
    var yf = vec2<u32>(0u);
    if (shy >= 0) {
      yf = fma_shl64(by, u32(shy));
    } else if (-shy < 64) {
      yf = fma_shr64(by, u32(-shy));
      sticky = fma_low_bits(by, u32(-shy));
    } else {
      sticky = true;
    }
    if (sy == sx) {
      r = fma_add64(r, yf);
    } else if (fma_less64(r, yf)) {
      r = fma_sub64(yf, r);
      sr = sy;
    } else {
      r = fma_sub64(r, yf);
      if (sticky) { r = fma_sub64(r, vec2<u32>(1u, 0u)); }
    }
  }
  if (r.x == 0u && r.y == 0u && !sticky) { return 0u; }
  let e = f + fma_top64(r);
  var q = max(e - 23, -149);
  let s = q - f;
  var m = 0u;
  if (s <= 0) {
    m = fma_shl64(r, u32(-s)).x;
  } else {
    var half = false;
    var rest = sticky;
    if (s < 64) {
      m = fma_shr64(r, u32(s)).x;
      half = (fma_shr64(r, u32(s - 1)).x & 1u) != 0u;
      rest = rest || fma_low_bits(r, u32(s - 1));
    } else {
      rest = true;
    }
    if (half && (rest || (m & 1u) != 0u)) { m = m + 1u; }
  }
  if (m == 0x1000000u) {
    m = 0x800000u;
    q = q + 1;
  }
  if (m >= 0x800000u) {
    let be = q + 150;
    if (be >= 255) { return sr | 0x7f800000u; }
    return sr | (u32(be) << 23u) | (m & 0x7fffffu);
  }
  return sr | m;
}
// when EMULATED_FMA: end
