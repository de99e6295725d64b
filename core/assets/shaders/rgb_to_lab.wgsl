// RGB to LAB: tetrahedral interpolation in the host grid of 33 x 33 x 33 vertices.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read> table: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<uniform> params: Params;
fn byte_of(w: u32, k: u32) -> u32 { return (w >> (8u * k)) & 255u; }
fn pack4(b0: u32, b1: u32, b2: u32, b3: u32) -> u32 {
  return (b0 & 255u) | ((b1 & 255u) << 8u) | ((b2 & 255u) << 16u) | ((b3 & 255u) << 24u);
}
// (cell, fraction, step) of one axis.
fn axis(v: u32) -> vec3<u32> {
  let s = v * 8224u;
  let t = s + (s + 32767u) / 65535u;
  var step = 1u;
  if (v == 255u) { step = 0u; }
  return vec3<u32>(t >> 16u, t & 65535u, step);
}
// The three unsigned 16-bit grid values of a vertex (a and b are stored offset by 128 x 257).
fn vertex(p: vec3<u32>) -> vec3<i32> {
  let v = p.x * 1089u + p.y * 33u + p.z;
  let w0 = table[2u * v];
  let w1 = table[2u * v + 1u];
  return vec3<i32>(i32(w0 & 0xFFFFu), i32(w0 >> 16u), i32(w1 & 0xFFFFu));
}
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  if (x >= params.width || y >= params.height) { return; }
  let i = y * params.width + x;
  let w = input[i];
  let a0 = axis(byte_of(w, 0u));
  let a1 = axis(byte_of(w, 1u));
  let a2 = axis(byte_of(w, 2u));
  let fr = a0.y;
  let fg = a1.y;
  let fb = a2.y;
  // Axis order by fraction: indices into (r, g, b).
  var order = vec3<u32>(0u, 1u, 2u);
  if (fr >= fg) {
    if (fg >= fb) { order = vec3<u32>(0u, 1u, 2u); }
    else if (fb >= fr) { order = vec3<u32>(2u, 0u, 1u); }
    else { order = vec3<u32>(0u, 2u, 1u); }
  } else {
    if (fr >= fb) { order = vec3<u32>(1u, 0u, 2u); }
    else if (fb <= fg) { order = vec3<u32>(1u, 2u, 0u); }
    else { order = vec3<u32>(2u, 1u, 0u); }
  }
  let cells = vec3<u32>(a0.x, a1.x, a2.x);
  let fracs = vec3<u32>(fr, fg, fb);
  let steps = vec3<u32>(a0.z, a1.z, a2.z);
  var p = cells;
  let t0 = vertex(p);
  p[order.x] = p[order.x] + steps[order.x];
  let t1 = vertex(p);
  p[order.y] = p[order.y] + steps[order.y];
  let t2 = vertex(p);
  p[order.z] = p[order.z] + steps[order.z];
  let t3 = vertex(p);
  let f1 = i32(fracs[order.x]);
  let f2 = i32(fracs[order.y]);
  let f3 = i32(fracs[order.z]);
  let rest = (t1 - t0) * f1 + (t2 - t1) * f2 + (t3 - t2) * f3 + vec3<i32>(32769, 32769, 32769);
  let value = t0 + ((rest + (rest >> vec3<u32>(16u, 16u, 16u))) >> vec3<u32>(16u, 16u, 16u));
  let l = (u32(value.x) * 65281u + 8388608u) >> 24u;
  let a = (((u32(value.y) * 65281u + 8388608u) >> 24u) + 128u) & 255u;
  let b = (((u32(value.z) * 65281u + 8388608u) >> 24u) + 128u) & 255u;
  output[i] = pack4(l, a, b, 255u);
}
