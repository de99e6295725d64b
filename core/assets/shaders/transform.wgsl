// Transform: affine (16.16 fixed point for nearest sampling), perspective, quad and one-record mesh
// maps, sampled nearest, bilinear or (for a constant quarter-pixel point) bicubic.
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
  g: f32,
  h: f32,
  mesh0: f32,
  mesh1: f32,
  mesh2: f32,
  mesh3: f32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
fn byte_of(w: u32, k: u32) -> u32 { return (w >> (8u * k)) & 255u; }
fn pack4(b0: u32, b1: u32, b2: u32, b3: u32) -> u32 {
  return (b0 & 255u) | ((b1 & 255u) << 8u) | ((b2 & 255u) << 16u) | ((b3 & 255u) << 24u);
}
fn read_pixel(x: u32, y: u32) -> u32 {
  let i = y * params.width + x;
  if (params.mode == 0u && (params._pad & 4u) != 0u) {
    return pack4(byte_of(input[i / 4u], i % 4u), 0u, 0u, 255u);
  }
  if (params.mode == 2u && (params._pad & 2u) != 0u) {
    let b = 3u * i;
    return pack4(byte_of(input[b / 4u], b % 4u), byte_of(input[(b + 1u) / 4u], (b + 1u) % 4u),
                 byte_of(input[(b + 2u) / 4u], (b + 2u) % 4u), 255u);
  }
  return input[i];
}
fn unit_pattern(a: f32, b: f32, d: f32, e: f32) -> bool {
  let straight = abs(a) == 1.0 && b == 0.0 && d == 0.0 && abs(e) == 1.0;
  let swapped = a == 0.0 && abs(b) == 1.0 && abs(d) == 1.0 && e == 0.0;
  return straight || swapped;
}
fn premultiplied() -> bool {
  if (params.premultiply == 0u) { return false; }
  if (params.method == 0u) { return true; }
  return params.mode == 1u || params.mode == 3u;
}
fn unpremultiply(w: u32) -> u32 {
  let a = byte_of(w, 3u);
  if (a == 0u) { return w; }
  var o = w & 0xFF000000u;
  for (var k = 0u; k < 3u; k = k + 1u) { o = o | (min(byte_of(w, k) * 255u / a, 255u) << (8u * k)); }
  return o;
}
fn fill_word() -> u32 {
  if (premultiplied()) { return unpremultiply(params.fill_color); }
  return params.fill_color;
}
// The bytes of a sampled word that the transport keeps.
fn finish(w: u32, m: u32) -> u32 {
  if (m == 7u || m == 8u) { return w; }
  if (m == 5u) { return w & 0xFFFFu; }
  var o = w & 0xFFu;
  if (m == 2u || m == 3u || m == 4u || m == 6u) { o = w & 0x00FFFFFFu; }
  if (m == 1u || m == 3u || m == 4u || m == 6u) { return o | (w & 0xFF000000u); }
  return o | 0xFF000000u;
}
fn channels_of(w: u32, pre: bool) -> vec4<f32> {
  var c = vec4<f32>(f32(byte_of(w, 0u)), f32(byte_of(w, 1u)), f32(byte_of(w, 2u)), f32(byte_of(w, 3u)));
  if (pre) {
    let a = byte_of(w, 3u);
    c = vec4<f32>(f32((byte_of(w, 0u) * a + 127u) / 255u), f32((byte_of(w, 1u) * a + 127u) / 255u),
                  f32((byte_of(w, 2u) * a + 127u) / 255u), f32(a));
  }
  return c;
}
fn resolve(v: vec4<f32>, pre: bool) -> u32 {
  var o = 0u;
  let a = u32(clamp(v.w, 0.0, 255.0));
  for (var k = 0u; k < 4u; k = k + 1u) {
    var b = u32(clamp(v[k], 0.0, 255.0));
    if (pre && k < 3u && a > 0u) { b = min(b * 255u / a, 255u); }
    o = o | (b << (8u * k));
  }
  return o;
}
fn bilinear(s: vec2<f32>) -> u32 {
  let pre = premultiplied();
  let x0f = floor(s.x);
  let y0f = floor(s.y);
  let tx = s.x - x0f;
  let ty = s.y - y0f;
  let wmax = i32(params.width) - 1;
  let hmax = i32(params.height) - 1;
  let x0 = u32(clamp(i32(x0f), 0, wmax));
  let x1 = u32(clamp(i32(x0f) + 1, 0, wmax));
  let y0 = u32(clamp(i32(y0f), 0, hmax));
  let y1 = u32(clamp(i32(y0f) + 1, 0, hmax));
  let p00 = channels_of(read_pixel(x0, y0), pre);
  let p10 = channels_of(read_pixel(x1, y0), pre);
  let p01 = channels_of(read_pixel(x0, y1), pre);
  let p11 = channels_of(read_pixel(x1, y1), pre);
  var v = vec4<f32>(0.0);
  if (params.method == 0u) {
    let top = p00 * (1.0 - tx) + p10 * tx;
    let bottom = p01 * (1.0 - tx) + p11 * tx;
    v = top * (1.0 - ty) + bottom * ty;
  } else {
    let top = p00 + (p10 - p00) * tx;
    let bottom = p01 + (p11 - p01) * tx;
    v = top + (bottom - top) * ty;
  }
  return resolve(v, pre);
}
fn cubic_weight(n: i32, k: i32) -> i32 {
  switch (k) {
    case 0: { return -16 * n + 8 * n * n - n * n * n; }
    case 1: { return 64 - 8 * n * n + n * n * n; }
    case 2: { return 16 * n + 4 * n * n - n * n * n; }
    default: { return n * n * n - 4 * n * n; }
  }
}
fn bicubic(s: vec2<f32>) -> u32 {
  let bx = floor(s.x);
  let by = floor(s.y);
  let nx = i32((s.x - bx) * 4.0);
  let ny = i32((s.y - by) * 4.0);
  var o = 0u;
  for (var k = 0u; k < 4u; k = k + 1u) {
    var total = 0;
    for (var j = 0; j < 4; j = j + 1) {
      let yy = u32(clamp(i32(by) - 1 + j, 0, i32(params.height) - 1));
      var col = 0;
      for (var i = 0; i < 4; i = i + 1) {
        let xx = u32(clamp(i32(bx) - 1 + i, 0, i32(params.width) - 1));
        col = col + cubic_weight(nx, i) * i32(byte_of(read_pixel(xx, yy), k));
      }
      total = total + cubic_weight(ny, j) * col;
    }
    var b = 0u;
    if (total >= 255 * 4096) { b = 255u; } else if (total > 0) { b = u32(total / 4096); }
    o = o | (b << (8u * k));
  }
  return o;
}
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  if (x >= params.dst_w || y >= params.dst_h) { return; }
  let o_index = y * params.dst_w + x;
  let m = params.mode;
  let fx = f32(x);
  let fy = f32(y);
  let af = bitcast<f32>(params.a);
  let bf = bitcast<f32>(params.b);
  let cf = bitcast<f32>(params.c);
  let df = bitcast<f32>(params.d);
  let ef = bitcast<f32>(params.e);
  let ff = bitcast<f32>(params.f);
  let filtered = params.filter_code != 0u;
  if (params.method == 0u && !filtered) {
    let sx = bitcast<i32>(params.c) + i32(x) * bitcast<i32>(params.a) + i32(y) * bitcast<i32>(params.b);
    let sy = bitcast<i32>(params.f) + i32(x) * bitcast<i32>(params.d) + i32(y) * bitcast<i32>(params.e);
    if (sx < 0 || sy < 0 || u32(sx >> 16u) >= params.width || u32(sy >> 16u) >= params.height) {
      output[o_index] = finish(fill_word(), m);
      return;
    }
    output[o_index] = finish(read_pixel(u32(sx >> 16u), u32(sy >> 16u)), m);
    return;
  }
  var s = vec2<f32>(0.0, 0.0);
  var exact = false;       // an integer relocation: read the pixel at (ix, iy)
  var ix = 0;
  var iy = 0;
  var constant_point = false;
  var outside = false;
  if (params.method == 0u) {
    var hx = fx + 0.5;
    var hy = fy + 0.5;
    if (m == 5u) { hx = fx; hy = fy; }
    s = vec2<f32>(af * hx + bf * hy + cf, df * hx + ef * hy + ff);
  } else if (params.method == 1u) {
    let gf = params.g;
    let hf = params.h;
    if (af == 0.0 && bf == 0.0 && df == 0.0 && ef == 0.0 && gf == 0.0 && hf == 0.0 && filtered) {
      s = vec2<f32>(cf - 0.5, ff - 0.5);
      constant_point = true;
    } else if (gf == 0.0 && hf == 0.0 && unit_pattern(af, bf, df, ef)) {
      exact = true;
      let cx = i32(cf);
      let cy = i32(ff);
      let sx_from = select(i32(y), i32(x), af != 0.0);
      let sy_from = select(i32(x), i32(y), ef != 0.0);
      let ux = select(bf, af, af != 0.0);
      let uy = select(df, ef, ef != 0.0);
      ix = select(cx - sx_from - 1, cx + sx_from, ux > 0.0);
      iy = select(cy - sy_from - 1, cy + sy_from, uy > 0.0);
    } else if (gf == 0.0 && hf == 0.0 && !filtered) {
      s = floor(vec2<f32>(af * (fx + 0.5) + bf * (fy + 0.5) + cf, df * (fx + 0.5) + ef * (fy + 0.5) + ff));
    } else {
      let q = gf * fx + hf * fy + 1.0;
      if (q == 0.0) { outside = true; } else {
        s = vec2<f32>((af * fx + bf * fy + cf) / q, (df * fx + ef * fy + ff) / q);
      }
    }
  } else {
    // Quad corners, or a mesh record's source corners inside its destination box.
    var ul = vec2<f32>(af, bf);
    var ll = vec2<f32>(cf, df);
    var lr = vec2<f32>(ef, ff);
    var ur = vec2<f32>(params.g, params.h);
    var u = fx / f32(max(params.dst_w, 1u));
    var v = fy / f32(max(params.dst_h, 1u));
    var bx = 0.0;
    var by = 0.0;
    if (params.method == 3u) {
      if (fx < af || fy < bf || fx >= cf || fy >= df) { outside = true; }
      bx = af;
      by = bf;
      let bw = cf - af;
      let bh = df - bf;
      u = (fx - af) / max(bw, 1.0);
      v = (fy - bf) / max(bh, 1.0);
      ul = vec2<f32>(ef, ff);
      ll = vec2<f32>(params.g, params.h);
      lr = vec2<f32>(params.mesh0, params.mesh1);
      ur = vec2<f32>(params.mesh2, params.mesh3);
    }
    let lx = fx - bx;
    let ly = fy - by;
    if (all(ul == ll) && all(ul == lr) && all(ul == ur)) {
      s = ul;
      if (filtered) { s = ul - vec2<f32>(0.5, 0.5); }
      constant_point = true;
    } else if (all(ll - ul == vec2<f32>(0.0, f32(params.dst_h))) && all(ur - ul == vec2<f32>(f32(params.dst_w), 0.0)) &&
               all(lr - ul == vec2<f32>(f32(params.dst_w), f32(params.dst_h))) && all(ul == floor(ul))) {
      exact = true;
      ix = i32(ul.x) + i32(lx);
      iy = i32(ul.y) + i32(ly);
    } else if (all(ll - ul == vec2<f32>(f32(params.dst_h), 0.0)) && all(ur - ul == vec2<f32>(0.0, f32(params.dst_w))) &&
               all(lr - ul == vec2<f32>(f32(params.dst_h), f32(params.dst_w))) && all(ul == floor(ul))) {
      exact = true;
      ix = i32(ul.x) + i32(ly);
      iy = i32(ul.y) + i32(lx);
    } else {
      let top = ul + (ur - ul) * u;
      let bottom = ll + (lr - ll) * u;
      s = top + (bottom - top) * v;
    }
  }
  if (outside) { output[o_index] = finish(fill_word(), m); return; }
  if (exact) {
    if (ix < 0 || iy < 0 || u32(ix) >= params.width || u32(iy) >= params.height) {
      output[o_index] = finish(fill_word(), m);
    } else {
      output[o_index] = finish(read_pixel(u32(ix), u32(iy)), m);
    }
    return;
  }
  if (!filtered) {
    var p = floor(s + vec2<f32>(0.5, 0.5));
    if (params.method == 0u && m != 5u) { p = trunc(s); }
    if (!(p.x >= 0.0 && p.y >= 0.0 && p.x < f32(params.width) && p.y < f32(params.height))) {
      output[o_index] = finish(fill_word(), m);
      return;
    }
    output[o_index] = finish(read_pixel(u32(p.x), u32(p.y)), m);
    return;
  }
  if (!(s.x >= 0.0 && s.y >= 0.0 && s.x < f32(params.width) && s.y < f32(params.height))) {
    output[o_index] = finish(fill_word(), m);
    return;
  }
  if (params.filter_code == 2u && params.premultiply == 0u && params.method != 0u && constant_point) {
    output[o_index] = finish(bicubic(s), m);
    return;
  }
  var sp = s;
  if (params.method == 0u) { sp = s - vec2<f32>(0.5, 0.5); }
  output[o_index] = finish(bilinear(sp), m);
}
