// The equalize table from the histogram: an inclusive prefix sum per channel, then the step.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
}
@group(0) @binding(0) var<storage, read> histogram: array<u32>;
@group(0) @binding(1) var<storage, read_write> lut: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
var<workgroup> prefix: array<vec3<u32>, 256>;
var<workgroup> last_bin: array<atomic<u32>, 3>;
@compute @workgroup_size(256)
fn main(@builtin(local_invocation_id) lid: vec3<u32>) {
  let i = lid.x;
  let c = vec3<u32>(histogram[i], histogram[256u + i], histogram[512u + i]);
  prefix[i] = c;
  if (i < 3u) { atomicStore(&last_bin[i], 0u); }
  workgroupBarrier();
  for (var offset = 1u; offset < 256u; offset = offset * 2u) {
    var add = vec3<u32>(0u, 0u, 0u);
    if (i >= offset) { add = prefix[i - offset]; }
    workgroupBarrier();
    prefix[i] = prefix[i] + add;
    workgroupBarrier();
  }
  for (var k = 0u; k < 3u; k = k + 1u) {
    if (c[k] != 0u) { atomicMax(&last_bin[k], i); }
  }
  workgroupBarrier();
  let total = prefix[255];
  var value = vec3<u32>(i, i, i);
  for (var k = 0u; k < 3u; k = k + 1u) {
    let last = atomicLoad(&last_bin[k]);
    let step = (total[k] - histogram[k * 256u + last]) / 255u;
    if (step != 0u) {
      let exclusive = prefix[i][k] - c[k];
      value[k] = min((exclusive + step / 2u) / step, 255u);
    }
  }
  if (params.mode < 2u) { value.y = i; value.z = i; }
  lut[i] = value.x | (value.y << 8u) | (value.z << 16u) | 0xFF000000u;
}
