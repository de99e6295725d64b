// Top-to-bottom flip of word-padded byte rows: every output word is the
// word of the same column in the mirrored row.
struct Params {
  height: u32,
  words_per_row: u32,
  word_count: u32,
  groups_x: u32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
@compute @workgroup_size(64)
fn main(@builtin(workgroup_id) group: vec3<u32>, @builtin(local_invocation_id) lid: vec3<u32>) {
  let o = (group.y * params.groups_x + group.x) * 64u + lid.x;
  if (o >= params.word_count) { return; }
  let row = o / params.words_per_row;
  let column = o % params.words_per_row;
  output[o] = input[(params.height - 1u - row) * params.words_per_row + column];
}
