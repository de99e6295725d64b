// Clears the 1024 histogram counters from one workgroup.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> histogram: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
@compute @workgroup_size(256)
fn main(@builtin(local_invocation_id) lid: vec3<u32>) {
  let t = lid.x;
  histogram[t] = 0u;
  histogram[t + 256u] = 0u;
  histogram[t + 512u] = 0u;
  histogram[t + 768u] = 0u;
}
