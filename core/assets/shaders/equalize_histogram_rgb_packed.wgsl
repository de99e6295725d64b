// Histogram of a compact three-byte RGB image, optionally under a mask.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  flags: u32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read> mask: array<u32>;
@group(0) @binding(2) var<storage, read_write> histogram: array<atomic<u32>>;
@group(0) @binding(3) var<uniform> params: Params;
fn byte_of(w: u32, k: u32) -> u32 { return (w >> (8u * k)) & 255u; }
fn pack4(b0: u32, b1: u32, b2: u32, b3: u32) -> u32 {
  return (b0 & 255u) | ((b1 & 255u) << 8u) | ((b2 & 255u) << 16u) | ((b3 & 255u) << 24u);
}
fn rgb_at(p: u32) -> u32 {
  let b = 3u * p;
  return byte_of(input[b / 4u], b % 4u) | (byte_of(input[(b + 1u) / 4u], (b + 1u) % 4u) << 8u) |
         (byte_of(input[(b + 2u) / 4u], (b + 2u) % 4u) << 16u);
}
var<workgroup> local_bins: array<atomic<u32>, 768>;
fn add_run(v: u32, run: u32) {
  atomicAdd(&local_bins[v & 255u], run);
  if (params.mode >= 2u) {
    atomicAdd(&local_bins[256u + ((v >> 8u) & 255u)], run);
    atomicAdd(&local_bins[512u + ((v >> 16u) & 255u)], run);
  }
}
@compute @workgroup_size(256)
fn main(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(local_invocation_id) lid: vec3<u32>,
        @builtin(num_workgroups) groups: vec3<u32>) {
  let t = lid.x;
  atomicStore(&local_bins[t], 0u);
  atomicStore(&local_bins[t + 256u], 0u);
  atomicStore(&local_bins[t + 512u], 0u);
  workgroupBarrier();
  let pixels = params.width * params.height;
  let stride = groups.x * 256u;
  let masked = (params.flags & 1u) != 0u;
  var previous = 0u;
  var run = 0u;
  for (var p = gid.x; p < pixels; p = p + stride) {
      if (masked && byte_of(mask[p], 0u) == 0u) { continue; }
    let v = rgb_at(p);
    if (run != 0u && v != previous) {
      add_run(previous, run);
      run = 0u;
    }
    previous = v;
    run = run + 1u;
  }
  if (run != 0u) { add_run(previous, run); }
  workgroupBarrier();
  for (var c = 0u; c < 3u; c = c + 1u) {
    let n = atomicLoad(&local_bins[c * 256u + t]);
    if (n != 0u) { atomicAdd(&histogram[c * 256u + t], n); }
  }
}
