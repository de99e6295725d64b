// 3D lookup table: trilinear interpolation in 10.6 fixed point over the host table.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  size_x: u32,
  size_y: u32,
  size_z: u32,
  channels: u32,
  scale_x: u32,
  scale_y: u32,
  scale_z: u32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read> table: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<uniform> params: Params;
fn byte_of(w: u32, k: u32) -> u32 { return (w >> (8u * k)) & 255u; }
fn pack4(b0: u32, b1: u32, b2: u32, b3: u32) -> u32 {
  return (b0 & 255u) | ((b1 & 255u) << 8u) | ((b2 & 255u) << 16u) | ((b3 & 255u) << 24u);
}
fn entry(x: u32, y: u32, z: u32, c: u32) -> i32 {
  let index = (x + y * params.size_x + z * params.size_x * params.size_y) * params.channels + c;
  return i32(table[index] << 16u) >> 16u;
}
fn mix1(a: i32, b: i32, w: i32) -> i32 { return (a * (32768 - w) + b * w) >> 15u; }
@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  if (x >= params.width || y >= params.height) { return; }
  let i = y * params.width + x;
  let w = input[i];
  let ix = byte_of(w, 0u) * params.scale_x;
  let iy = byte_of(w, 1u) * params.scale_y;
  let iz = byte_of(w, 2u) * params.scale_z;
  let cx = min(ix >> 18u, params.size_x - 1u);
  let cy = min(iy >> 18u, params.size_y - 1u);
  let cz = min(iz >> 18u, params.size_z - 1u);
  let wx = i32((ix & 0x3FFFFu) >> 3u);
  let wy = i32((iy & 0x3FFFFu) >> 3u);
  let wz = i32((iz & 0x3FFFFu) >> 3u);
  let nx = min(cx + 1u, params.size_x - 1u);
  let ny = min(cy + 1u, params.size_y - 1u);
  let nz = min(cz + 1u, params.size_z - 1u);
  var o = vec4<u32>(0u, 0u, 0u, byte_of(w, 3u));
  for (var c = 0u; c < params.channels && c < 4u; c = c + 1u) {
    let x00 = mix1(entry(cx, cy, cz, c), entry(nx, cy, cz, c), wx);
    let x10 = mix1(entry(cx, ny, cz, c), entry(nx, ny, cz, c), wx);
    let x01 = mix1(entry(cx, cy, nz, c), entry(nx, cy, nz, c), wx);
    let x11 = mix1(entry(cx, ny, nz, c), entry(nx, ny, nz, c), wx);
    let y0 = mix1(x00, x10, wy);
    let y1 = mix1(x01, x11, wy);
    let v = mix1(y0, y1, wz);
    o[c] = u32(clamp((v + 32) >> 6u, 0, 255));
  }
  if (params.channels != 4u && !(params.mode == 3u || params.mode == 4u)) { o.w = 255u; }
  output[i] = pack4(o.x, o.y, o.z, o.w);
}
