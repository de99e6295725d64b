// Recording of stream jobs and the four stream kernels (byte stage,
// relocation, packed RGB blur, paste), each reading and writing packed
// native bytes, one output word an invocation (four pixels for the blur).
#include <algorithm>
#include <cstring>
#include <vector>

#include "compute/engine/output_mode.hpp"
#include "compute/pool_gpu/device/gpu_thread.hpp"
#include "compute/pool_gpu/native/native_frame.hpp"
#include "compute/pool_gpu/plan/arenas.hpp"
#include "compute/pool_gpu/plan/aux_inputs.hpp"
#include "compute/pool_gpu/plan/dispatch_grids.hpp"
#include "compute/pool_gpu/plan/native_plans.hpp"
#include "compute/pool_gpu/plan/params.hpp"
#include "compute/pool_gpu/plan/variants.hpp"
#include "compute/pool_gpu/run/encoder.hpp"
#include "compute/pool_gpu/run/planner.hpp"
#include "compute/pool_gpu/run/submit.hpp"
#include "compute/pool_gpu/runtime/context.hpp"
#include "compute/pool_gpu/runtime/coverage.hpp"
#include "compute/pool_gpu/runtime/pipeline_cache.hpp"
#include "compute/pool_gpu/runtime/pools.hpp"
#include "compute/pool_gpu/runtime/waits.hpp"
#include "compute/pool_gpu/stream/job.hpp"
#include "raster/buffer.hpp"

namespace mavrel::compute::pool_gpu::stream {
namespace {

namespace wgpu = device::wgpu;
namespace usage = wgpu::buffer_usage;
using K = ImageOpKind;

// The two buffers of a graph's working set and which of them holds the
// current image.
struct Frame {
  GpuContext& ctx;
  wgpu::CommandEncoder encoder;
  // Both point into the GpuWorkingBuffers of encode_graph_node, which must outlive the frame.
  GpuBuffer* a;
  GpuBuffer* b;
  bool at_b = false;  // parity: false while A holds the current image
  std::uint64_t dispatches = 0;
  // Bytes of device buffers counted for this graph; encode_stream_job compares the sum with the
  // admitted estimate.
  std::uint64_t generated = 0;

  // A kernel reads current(), writes other() and then flips, so a pass never reads the buffer it
  // writes. The flip belongs after a successful dispatch.
  GpuBuffer& current() { return at_b ? *b : *a; }
  GpuBuffer& other() { return at_b ? *a : *b; }
  void flip() { at_b = !at_b; }
};

// A uniform block of `words`, zero-padded to whole 16-byte rows.
GpuBuffer parameter_block(Frame& f, std::string_view label, std::span<const std::uint32_t> words) {
  // Nine words are 36 bytes and become 48; an empty list still gets one row of 16.
  const std::uint64_t bytes = std::max<std::uint64_t>(16, (words.size() * 4 + 15) / 16 * 16);
  GpuBuffer block = create_gpu_buffer(f.ctx.gpu, label, bytes, usage::Uniform | usage::CopyDst);
  std::vector<std::uint32_t> padded(bytes / 4, 0);
  std::copy(words.begin(), words.end(), padded.begin());
  // Queue writes land before the job's commands are submitted. A block shared by dispatches with
  // different values would therefore show all of them the last values written, which is why each
  // caller makes its own.
  queue_write(f.ctx, block, 0, std::span(reinterpret_cast<const std::uint8_t*>(padded.data()), bytes));
  f.generated += bytes;
  return block;
}

// One dispatch of `variant` over `bindings` (in binding order) in its own
// labelled compute pass.
CoreResult<void> dispatch(Frame& f, const GpuShaderVariant& variant, std::initializer_list<const GpuBuffer*> bindings,
                          WorkgroupGrid grid, std::string_view bind_label, std::string_view pass_label) {
  // The steps that can return an error, compiling the pipeline and building the bindings, come
  // before the pass is opened, so an error never leaves an open pass on the encoder.
  auto entry = pipeline_cache_get_or_compile(f.ctx, variant);
  if (!entry) return std::unexpected(entry.error());
  std::vector<wgpu::BindGroupEntry> binds;
  std::uint32_t slot = 0;
  for (const GpuBuffer* buffer : bindings) {
    // The slot number is the position in the list, so callers must list the buffers in the order
    // of the shader's bindings.
    auto bind = buffer_range_binding(slot++, *buffer, BufferRange::whole());
    if (!bind) return std::unexpected(bind.error());
    binds.push_back(*bind);
  }
  const device::WebGpuProcs& p = *f.ctx.gpu.procs;
  wgpu::BindGroupDescriptor group_desc;
  group_desc.label = wgpu::StringView::of(bind_label);
  group_desc.layout = (*entry)->bind_group_layout.get();
  group_desc.entry_count = binds.size();
  group_desc.entries = binds.data();
  device::BindGroupHandle group(p.device_create_bind_group(f.ctx.gpu.device, &group_desc));
  wgpu::ComputePassDescriptor pass_desc;
  pass_desc.label = wgpu::StringView::of(pass_label);
  device::ComputePassHandle pass(p.command_encoder_begin_compute_pass(f.encoder, &pass_desc));
  p.compute_pass_set_pipeline(pass.get(), (*entry)->pipeline.get());
  p.compute_pass_set_bind_group(pass.get(), 0, group.get(), 0, nullptr);
  record_shader_coverage(variant.variant_name, variant.shader_file, std::uint64_t{grid.x} * grid.y);
  p.compute_pass_dispatch_workgroups(pass.get(), grid.x, grid.y, 1);
  p.compute_pass_end(pass.get());
  f.dispatches += 1;
  return {};
}

std::uint64_t step_bytes(std::uint32_t w, std::uint32_t h, std::uint32_t channels) {
  // Widening the first factor makes the whole product 64-bit: 40000 x 40000 x 4 is 6.4 billion,
  // which does not fit in 32 bits.
  return std::uint64_t{w} * h * channels;
}

// Per-byte point operations, channel operations and blends (mode 9).
CoreResult<void> byte_stage(Frame& f, const GraphStep& step, const GpuBuffer* operand, std::uint32_t channels) {
  const std::uint64_t bytes = step_bytes(step.input_width, step.input_height, channels);
  const std::uint64_t words = (bytes + 3) / 4;
  if (words >= (std::uint64_t{1} << 32)) return std::unexpected(CoreError::ValueError("native shader index overflow"));
  // Lays the words out in rows of up to 1024, because one long row would soon pass the limit of
  // workgroups per dimension. A 100 x 50 RGB image has 15000 bytes, or 3750 words, which gives a
  // grid of 1024 x 4. The lower bound of 1 keeps the grid and the division valid for an empty
  // image.
  const auto grid_w = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(words, 1), 1024));
  const auto grid_h = static_cast<std::uint32_t>((std::max<std::uint64_t>(words, 1) + grid_w - 1) / grid_w);
  const auto word_count = static_cast<std::uint32_t>(words);
  // The grid can hold more cells than there are words, 4096 against 3750 in the example above, so
  // the exact word count travels with it.
  std::vector<std::uint32_t> block = {grid_w, grid_h, 9, word_count};
  GpuShaderVariant variant;
  const ImageOp& op = step.op;
  switch (op.kind()) {
    case K::Invert: case K::InvertChops:
      variant = program_variant(GpuProgram::SolarizeNativeBytes);
      // Inversion runs the solarize program with threshold 0, which every byte value reaches.
      block.push_back(0);
      break;
    case K::Solarize:
      variant = program_variant(GpuProgram::SolarizeNativeBytes);
      block.push_back(op.get_if<ImageOp::Solarize>()->threshold);
      break;
    case K::Posterize:
      variant = program_variant(GpuProgram::PosterizeNativeBytes);
      block.push_back(op.get_if<ImageOp::Posterize>()->bits);
      break;
    case K::Duplicate:
      variant = program_variant(GpuProgram::DuplicateNativeBytes);
      break;
    case K::Multiply: case K::Screen: case K::Darker: case K::Lighter: case K::Difference: case K::Overlay:
    case K::HardLight: case K::SoftLight: case K::AddModulo: case K::SubtractModulo: {
      auto v = public_variant(op);
      if (!v) return std::unexpected(v.error());
      variant = *v;
      break;
    }
    case K::BlendModule: {
      auto v = public_variant(op);
      if (!v) return std::unexpected(v.error());
      variant = *v;
      const float alpha = static_cast<float>(op.get_if<ImageOp::BlendModule>()->alpha);
      std::uint32_t bits = 0;
      // The block holds 32-bit integers, so alpha is narrowed to float and its bit pattern is
      // copied: 0.5 becomes 0x3F000000. A numeric cast would turn it into 0.
      std::memcpy(&bits, &alpha, 4);
      block.insert(block.end(), {bits, 0, 0, 0});
      break;
    }
    default:
      return std::unexpected(CoreError::InternalError("unrecognized native byte stage"));
  }
  const std::uint32_t limit = f.ctx.limits.max_compute_workgroups_per_dimension;
  // Each workgroup covers 16 x 16 cells, so the 1024 x 4 grid needs 64 x 1 groups. Rounding up
  // keeps the cells of a partly filled group.
  const WorkgroupGrid grid{(grid_w + 15) / 16, (grid_h + 15) / 16};
  if (grid.x > limit || grid.y > limit) {
    return std::unexpected(CoreError::ValueError("native byte dispatch exceeds device limit"));
  }
  GpuBuffer params = parameter_block(f, "gpu_stream_byte_params", block);
  CoreResult<void> done;
  // An operand takes the second binding and moves the output to the third, so the chosen program
  // has to match the presence of an operand.
  if (operand) {
    done = dispatch(f, variant, {&f.current(), operand, &f.other(), &params}, grid, "gpu_stream_byte_bind",
                    "gpu_stream_native_bytes");
  } else {
    done = dispatch(f, variant, {&f.current(), &f.other(), &params}, grid, "gpu_stream_byte_bind",
                    "gpu_stream_native_bytes");
  }
  if (!done) return done;
  f.flip();
  return {};
}

// Geometry that only moves bytes.
CoreResult<void> relocation(Frame& f, const GraphStep& step, std::uint32_t channels) {
  std::uint32_t opcode = 0;
  std::uint32_t ox = 0;
  std::uint32_t oy = 0;
  std::uint32_t fill = 0;
  const ImageOp& op = step.op;
  switch (op.kind()) {
    case K::Mirror: opcode = 0; break;
    case K::Flip: opcode = 1; break;
    case K::Transpose: {
      const auto words = collect_op_scalar_params(op);
      if (words.empty()) return std::unexpected(CoreError::InternalError("GPU transpose is missing its method parameter"));
      // The method number itself is the opcode, so it shares one number space with the fixed
      // opcodes 0, 1, 7 and 8 of the other cases.
      opcode = words[0];
      break;
    }
    case K::Crop: {
      const auto& c = *op.get_if<ImageOp::Crop>();
      // Both crops use opcode 7 and differ only in the origin: a crop passes its left and upper
      // edge, a border crop the border twice. The size of the result is not taken from the op but
      // from the step's output dimensions.
      opcode = 7;
      ox = c.left;
      oy = c.upper;
      break;
    }
    case K::CropBorder: {
      const auto border = op.get_if<ImageOp::CropBorder>()->border;
      opcode = 7;
      ox = border;
      oy = border;
      break;
    }
    case K::Expand: {
      // Expand passes its border as the offset on both axes and is the only case that sets a fill;
      // for the others the fill word stays 0.
      const auto& e = *op.get_if<ImageOp::Expand>();
      opcode = 8;
      ox = static_cast<std::uint32_t>(e.border);
      oy = static_cast<std::uint32_t>(e.border);
      fill = e.fill;
      break;
    }
    default:
      return std::unexpected(CoreError::InternalError("unrecognized native relocation"));
  }
  // The limit is checked on the output, since the dispatch runs once for each output word. Staying
  // below 2^32 bytes also makes the 32-bit cast in the next call exact.
  const std::uint64_t out_bytes = step_bytes(step.output_width, step.output_height, channels);
  if (out_bytes >= (std::uint64_t{1} << 32)) {
    return std::unexpected(CoreError::ValueError("relocation native byte indexing overflow"));
  }
  auto grid = check_channel_extraction_limits(static_cast<std::uint32_t>(out_bytes), 1,
                                              f.ctx.limits.max_compute_workgroups_per_dimension);
  if (!grid) return std::unexpected(grid.error());
  const std::uint32_t block[] = {step.input_width, step.input_height, step.output_width, step.output_height,
                                 channels, opcode, ox, oy, fill};
  GpuBuffer params = parameter_block(f, "gpu_stream_relocation_params", block);
  auto done = dispatch(f, program_variant(GpuProgram::RelocateNativeBytes), {&f.current(), &f.other(), &params}, *grid,
                       "gpu_stream_relocation_bind", "gpu_stream_relocation");
  if (!done) return done;
  f.flip();
  return {};
}

// BoxBlur, GaussianBlur and BoxBlurXY on packed three-byte RGB.
CoreResult<void> rgb_blur(Frame& f, const GraphStep& step, std::uint32_t capacity) {
  const GpuDeviceLimits limits = device_limits(f.ctx);
  // `capacity` is the graph's largest pixel count, the one its working buffers were created for,
  // and not the size of this step.
  const PackedDispatchPlan plan =
      plan_packed_dispatch_sizes(step.input_width, step.input_height, limits.max_workgroups_per_dimension,
                                 limits.max_storage_binding_size, limits.max_buffer_size, capacity);
  if (plan.shape == PackedShape::Refused) {
    return std::unexpected(CoreError::ValueError("native RGB blur dispatch exceeds device limits"));
  }
  std::uint32_t passes = 0;
  switch (step.op.kind()) {
    case K::GaussianBlur: passes = 3; break;
    case K::BoxBlur: passes = 1; break;
    // A count of 0 is raised to 1, so the step runs at least once on each axis.
    case K::BoxBlurXY: passes = std::max<std::uint32_t>(step.op.get_if<ImageOp::BoxBlurXY>()->passes, 1); break;
    default: return std::unexpected(CoreError::InternalError("missing native RGB blur pass count"));
  }
  std::vector<std::uint32_t> block = {step.input_width, step.input_height, 2,
                                      plan.shape == PackedShape::RowGrid ? 16u : 0u};
  const auto scalars = collect_op_scalar_params(step.op);
  block.insert(block.end(), scalars.begin(), scalars.end());
  // Fixes the layout at four header words and six scalar words: missing scalars become 0, and any
  // beyond six would be cut off. The 40 bytes are then padded to 48.
  block.resize(10, 0);
  GpuBuffer params = parameter_block(f, "gpu_stream_rgb_blur_params", block);
  const WorkgroupGrid grid{plan.workgroups_x, plan.workgroups_y};
  // All horizontal passes run before the vertical ones. Each pass flips the frame and both axes
  // run equally often, so the total is even and the result ends in the buffer that held the input:
  // a GaussianBlur makes 3 + 3 = 6 dispatches. The parameters do not change between passes, so one
  // block serves them all.
  for (const GpuProgram program : {GpuProgram::BlurHRgbPacked, GpuProgram::BlurVRgbPacked}) {
    const GpuShaderVariant variant = program_variant(program);
    for (std::uint32_t i = 0; i < passes; ++i) {
      auto done = dispatch(f, variant, {&f.current(), &f.other(), &params}, grid, "gpu_stream_rgb_blur_bind",
                           "gpu_stream_rgb_blur");
      if (!done) return done;
      f.flip();
    }
  }
  return {};
}

// Paste of a same-mode operand without mask.
CoreResult<void> paste(Frame& f, const GraphStep& step, const GpuBuffer* operand, std::uint32_t channels) {
  if (!operand) return std::unexpected(CoreError::InternalError("GPU Paste source is missing from its plan"));
  const auto& p = *step.op.get_if<ImageOp::Paste>();
  const std::uint64_t bytes = step_bytes(step.input_width, step.input_height, channels);
  const std::uint64_t words = (bytes + 3) / 4;
  if (words >= (std::uint64_t{1} << 32)) return std::unexpected(CoreError::ValueError("GPU paste byte indexing overflow"));
  // Twelve words fill three whole 16-byte rows, so no padding is added. The casts keep the low 32
  // bits of the position: an x of -5 would travel as 4294967291.
  const std::uint32_t block[] = {step.input_width,
                                 step.input_height,
                                 static_cast<std::uint32_t>(p.width),
                                 static_cast<std::uint32_t>(p.height),
                                 step.input_width * step.input_height,
                                 static_cast<std::uint32_t>(words),
                                 channels,
                                 0,
                                 static_cast<std::uint32_t>(p.x),
                                 static_cast<std::uint32_t>(p.y),
                                 0,
                                 0};
  auto grid = check_channel_extraction_limits(static_cast<std::uint32_t>(bytes), 1,
                                              f.ctx.limits.max_compute_workgroups_per_dimension);
  if (!grid) return std::unexpected(grid.error());
  GpuBuffer params = parameter_block(f, "gpu_stream_paste_params", block);
  auto done = dispatch(f, program_variant(GpuProgram::StreamNativePaste), {&f.current(), operand, &f.other(), &params},
                       *grid, "gpu_stream_paste_bind", "gpu_stream_paste");
  if (!done) return done;
  f.flip();
  return {};
}

// Between the packed native bytes of `channels` bands and the batch
// programs' transport (one word a pixel): direction 0 widens, 1 packs. Each
// pass is a dispatch of the job like any other.
CoreResult<void> transport_pass(Frame& f, std::uint64_t pixels, std::uint32_t channels, std::uint32_t direction) {
  // Counts output words, one for each invocation. Widening 100 RGB pixels writes 100 words, while
  // packing them writes 300 bytes, or 75 words; 10 one-band pixels pack into 3 words, the last
  // partly filled.
  const std::uint64_t words = direction == 0 ? pixels : (pixels * channels + 3) / 4;
  // The next call takes a byte count, words * 4, in 32 bits; staying below 2^30 words keeps that
  // product in range.
  if (words == 0 || words >= (std::uint64_t{1} << 30)) {
    return std::unexpected(CoreError::ValueError("native shader index overflow"));
  }
  auto grid = check_channel_extraction_limits(static_cast<std::uint32_t>(words * 4), 1,
                                              f.ctx.limits.max_compute_workgroups_per_dimension);
  if (!grid) return std::unexpected(grid.error());
  const std::uint32_t block[] = {static_cast<std::uint32_t>(pixels), channels, direction,
                                 static_cast<std::uint32_t>(words)};
  GpuBuffer params = parameter_block(f, "gpu_stream_transport_params", block);
  auto done = dispatch(f, program_variant(GpuProgram::StreamNativeTransport), {&f.current(), &f.other(), &params}, *grid,
                       "gpu_stream_transport_bind", "gpu_stream_transport");
  if (!done) return done;
  f.flip();
  return {};
}

// Everything else the compilation admitted: the batch planner and encoder
// on the batch programs' transport, the native bytes widened before and
// packed after (Grayscale, ExtractBand and Constant write packed "L").
CoreResult<void> generic_step(Frame& f, GpuWorkingBuffers& set, const GraphStep& step, std::uint32_t channels) {
  namespace usage = wgpu::buffer_usage;
  // Fresh batch slots: the planner writes them through the queue when it
  // plans, long before the job's commands run, so no two steps share one.
  set.batch_params = create_gpu_buffer(f.ctx.gpu, "gpu_stream_params", 4, usage::Uniform | usage::CopyDst);
  set.batch_img2 = create_gpu_buffer(f.ctx.gpu, "gpu_stream_aux", 4, usage::Storage | usage::CopyDst);
  set.batch_img3 = create_gpu_buffer(f.ctx.gpu, "gpu_stream_mask", 4, usage::Storage | usage::CopyDst);
  set.batch_lut = create_gpu_buffer(f.ctx.gpu, "gpu_stream_lut", 1024, usage::Storage | usage::CopyDst);

  // A Grayscale step with its first hint set is planned as an extraction of band 0. Planner,
  // encoder and dispatch count must all be given `planned`, or the recorded commands and their
  // bookkeeping would disagree.
  const ImageOp planned = step.op.kind() == K::Grayscale && step.hints[0] ? ImageOp(ImageOp::ExtractBand{0}) : step.op;
  const std::span<const ImageOp> ops(&planned, 1);
  const std::uint32_t w = step.input_width;
  const std::uint32_t h = step.input_height;
  const ModeName mode(step.input_mode);
  // The batch code is the channel count less one, so RGB gives 2.
  const std::uint32_t code = std::min<std::uint32_t>(channels, 4) - 1;

  auto aux = prepare_op_aux_inputs(planned, w, h, nullptr);
  if (!aux) return std::unexpected(aux.error());
  // The batch helpers work on parallel lists of ops and auxiliary inputs; this step is a batch of
  // one.
  const std::span<const GpuAuxInputs> auxes(&*aux, 1);
  const GpuDeviceLimits limits = device_limits(f.ctx);
  auto arenas = build_batch_arenas(ops, auxes, 1, code, set.capacity, limits.min_storage_offset_alignment);
  if (!arenas) return std::unexpected(arenas.error());

  // Four-band pixels already fill one word each and need no widening. The pass flips the frame, so
  // the parity handed to the encoder below has to be read after it.
  if (channels < 4 && step.op.kind() != K::Constant) {
    if (auto ok = transport_pass(f, std::uint64_t{w} * h, channels, 0); !ok) return ok;
  }
  auto plan = plan_gpu_batch(f.ctx, ops, auxes, w, h, code, mode, NativeLayoutAdmissions{}, std::nullopt, set, *arenas);
  if (!plan) return std::unexpected(plan.error());
  // Exceeding the 64 KiB set aside for a stage fails the step, and with it the whole recording,
  // since the admitted reservation would no longer cover the job. The plan is not released by
  // itself, so this path drops it by hand.
  if (plan->generated_aux_bytes + plan->params_bytes > 65'536) {
    drop_gpu_batch_plan(*plan);
    return std::unexpected(CoreError::ValueError("GPU stage arenas exceed their bounded admission reservation"));
  }
  // The encoder takes and returns "A holds the current image", the opposite of at_b, hence the
  // negation on the way in and on the way out.
  auto in_a = encode_gpu_dispatches(f.ctx, f.encoder, ops, *plan, !f.at_b, mode, NativeLayoutAdmissions{});
  drop_gpu_batch_plan(*plan);
  drop_batch_arenas(*arenas);
  if (!in_a) return std::unexpected(in_a.error());
  f.at_b = !*in_a;
  // The transport passes add themselves in dispatch(), so only the batch's own dispatches are
  // added here.
  f.dispatches += count_batch_dispatches(ops, mode, w, h);
  for (const GpuBuffer* slot : {&set.batch_params, &set.batch_img2, &set.batch_img3, &set.batch_lut}) {
    f.generated += slot->size;
  }

  // These three already write packed bytes. A pack pass after them would read each word of packed
  // bytes as a single pixel.
  const bool writes_packed_l =
      planned.kind() == K::Grayscale || planned.kind() == K::ExtractBand || planned.kind() == K::Constant;
  if (!writes_packed_l) {
    const auto out_mode = compute::op_output_mode(step.op, step.input_mode);
    const auto out_channels = out_mode ? native_output_mode_channels(*out_mode) : std::nullopt;
    if (!out_channels) {
      return std::unexpected(CoreError::InternalError("GPU plan has no native channel layout for " +
                                                      out_mode.value_or(step.input_mode)));
    }
    // With four bands one word a pixel is already the native layout, so the result stays as it is.
    if (*out_channels < 4) {
      if (auto ok = transport_pass(f, std::uint64_t{step.output_width} * step.output_height, *out_channels, 1); !ok) {
        return ok;
      }
    }
  }
  return {};
}

// What a recorded graph hands to its parent step or to the job: the buffer with its final image,
// owned here, and totals that include those of its nested operand graphs.
struct NodeResult {
  GpuBuffer terminal;
  std::uint64_t dispatches = 0;
  std::uint64_t upload_bytes = 0;
  std::uint64_t generated = 0;
};

// Decodes every source of the graph and its operands that is still encoded
// (before the device work, on the calling thread).
CoreResult<void> load_sources(GpuStreamGraph& graph) {
  // Pixels that are already present are kept, so calling this again does not decode twice.
  // encode_graph_node dereferences them unchecked and depends on this call having succeeded.
  if (!graph.pixels) {
    auto px = graph.source_image.pixels();
    if (!px) return std::unexpected(px.error());
    graph.pixels = *px;
  }
  const auto channels = native_output_mode_channels(graph.source_mode);
  if (!channels) {
    return std::unexpected(CoreError::InternalError("GPU plan has no native channel layout for " + graph.source_mode));
  }
  using T = raster::DynamicTag;
  // Indexed by channel count less one: three channels select ImageRgb8.
  constexpr T tags[] = {T::ImageLuma8, T::ImageLumaA8, T::ImageRgb8, T::ImageRgba8};
  const raster::DynamicImage& px = *graph.pixels;
  // The steps were sized from the graph's recorded mode and dimensions, so a decoded image that
  // differs in any of them is refused here, before its bytes are uploaded into buffers planned for
  // another layout.
  if (px.tag() != tags[*channels - 1] || px.width() != graph.source_width || px.height() != graph.source_height ||
      px.as_bytes().size() != std::uint64_t{graph.source_width} * graph.source_height * *channels) {
    return std::unexpected(CoreError::ValueError("decoded source does not match the admitted native layout"));
  }
  for (GraphStep& step : graph.steps) {
    if (step.operand) {
      if (auto ok = load_sources(*step.operand); !ok) return ok;
    }
  }
  return {};
}

// Records one graph (on the GPU thread). `uploaded` tells the caller that a
// source upload was written, so that a failure must be fenced.
CoreResult<NodeResult> encode_graph_node(const GpuStreamGraph& graph, GpuContext& ctx, wgpu::CommandEncoder encoder,
                                         bool& uploaded) {
  NodeResult out;
  // The set belongs to this graph alone. Its final buffer is moved into the result at the end, and
  // the rest goes when the function returns.
  GpuWorkingBuffers set = GpuWorkingBuffers::create(ctx.gpu, graph.largest_pixels, 0);
  const std::span<const std::uint8_t> src = graph.pixels->as_bytes();
  // Queue writes must be whole multiples of 4 bytes, so the odd end is sent separately, padded
  // with zeros: 10 bytes go as 8 and then 2 with two zero bytes. An empty source still writes one
  // zero word.
  const std::size_t whole = src.size() / 4 * 4;
  if (whole) queue_write(ctx, set.buf_a, 0, src.first(whole));
  if (whole != src.size() || src.empty()) {
    std::uint8_t tail[4] = {0, 0, 0, 0};
    std::memcpy(tail, src.data() + whole, src.size() - whole);
    queue_write(ctx, set.buf_a, whole, std::span<const std::uint8_t>(tail, 4));
  }
  // Set before any step is recorded. Nested graphs share the same flag, so a failure at any depth
  // after the first upload is fenced.
  uploaded = true;
  out.upload_bytes = src.size();
  Frame f{ctx, encoder, &set.buf_a, &set.buf_b};
  // Starts at 8 bytes a pixel for the A and B pair, twice what encode_stream_job retains for the
  // terminal alone, plus a fixed amount. With 1000 pixels that is 8000 + 5128 = 13128; later
  // blocks and nested graphs add to it.
  f.generated = 8 * std::uint64_t{graph.largest_pixels} + 5128;
  for (const GraphStep& step : graph.steps) {
    std::optional<NodeResult> nested;
    if (step.operand) {
      // The operand's commands go on the same encoder ahead of this step's, so its image is
      // finished when the step reads it. It has its own pair of buffers and cannot overwrite this
      // graph's current image.
      auto r = encode_graph_node(*step.operand, ctx, encoder, uploaded);
      if (!r) return std::unexpected(r.error());
      out.upload_bytes += r->upload_bytes;
      f.dispatches += r->dispatches;
      f.generated += r->generated;
      nested = std::move(*r);
    }
    // Dereferenced without a check: each step's input mode must have a native channel count.
    const std::uint32_t channels = *native_output_mode_channels(step.input_mode);
    // Points into `nested`, which lives until the end of this iteration. Only the paste and byte
    // stage kernels receive it.
    const GpuBuffer* operand = nested ? &nested->terminal : nullptr;
    CoreResult<void> done;
    switch (step.kernel) {
      case StepClass::RgbBlur: done = rgb_blur(f, step, graph.largest_pixels); break;
      case StepClass::Paste: done = paste(f, step, operand, channels); break;
      case StepClass::ByteStage: done = byte_stage(f, step, operand, channels); break;
      case StepClass::Relocation: done = relocation(f, step, channels); break;
      case StepClass::Generic: done = generic_step(f, set, step, channels); break;
    }
    if (!done) return std::unexpected(done.error());
  }
  // Parity picks the buffer written last. The move empties that member of the set, so nothing may
  // use the frame's buffers afterwards.
  out.terminal = std::move(f.current());
  out.dispatches = f.dispatches;
  out.generated = f.generated;
  return out;
}

// Makes the uploads a failed recording already wrote finish before its
// buffers and budget go. Errors are ignored.
void fence_failed_recording(GpuContext& ctx) {
  // Eight bytes are enough, because only the completion of the mapping matters and the content is
  // never read.
  GpuBuffer staging = create_gpu_buffer(ctx.gpu, "gpu_readback_staging", 8, usage::MapRead | usage::CopyDst);
  device::run_on_gpu_thread([&] {
    const device::WebGpuProcs& p = *ctx.gpu.procs;
    const std::string_view label = "gpu_stream_failed_compile_fence";
    wgpu::LabelledDescriptor desc{nullptr, wgpu::StringView::of(label)};
    device::CommandEncoderHandle encoder(p.device_create_command_encoder(ctx.gpu.device, &desc));
    p.command_encoder_clear_buffer(encoder.get(), staging.get(), 0, 8);
    // This calls run_on_gpu_thread from within itself, so that function has to accept calls made
    // on the GPU thread.
    submit_single_command_buffer(ctx, device::CommandBufferHandle(p.command_encoder_finish(encoder.get(), nullptr)));
  });
  // The clear is submitted after the earlier uploads and the mapping can complete only after the
  // clear, so a successful wait means that the uploads are done. Only then is there a mapping to
  // undo.
  if (map_buffer_for_read(ctx, 8, staging, wgpu::map_mode::Read, "GPU readback")) unmap_buffer(ctx, staging);
}

ResultTemplate template_of(const image::CoreImage& image) {
  const image::CoreImage* at = &image;
  // Follows a chain of pipelines back to the image it started from and stops early at a pipeline
  // without a parent. The mode is taken from that origin, and only if it is a Native image; exif,
  // info and format come from the image passed in.
  while (const auto* p = at->get_if<image::CoreImage::Pipeline>()) {
    if (!p->parent) break;
    at = p->parent.get();
  }
  ResultTemplate t;
  if (const auto* n = at->get_if<image::CoreImage::Native>()) t.mode = n->mode;
  t.exif = image.exif_nonempty();
  t.info = image.info();
  t.format = image::source_format(image);
  return t;
}

}  // namespace

CoreResult<GpuStreamJob> encode_stream_job(const image::CoreImage& image, BatchInputKey key, std::uint64_t id,
                                           GpuStreamGraph& graph, BudgetReservation reservation, GpuContext& ctx) {
  // Decoding runs before anything is recorded, so a failure here needs no fence, and the
  // reservation gives its bytes back when the parameter is destroyed.
  if (auto ok = load_sources(graph); !ok) return std::unexpected(ok.error());
  bool uploaded = false;
  // The whole graph is recorded in one GPU-thread call. The command buffer it returns is finished
  // but not yet submitted.
  auto recorded = device::run_on_gpu_thread([&]() -> CoreResult<std::pair<NodeResult, device::CommandBufferHandle>> {
    const device::WebGpuProcs& p = *ctx.gpu.procs;
    const std::string_view label = "gpu_stream_graph";
    wgpu::LabelledDescriptor desc{nullptr, wgpu::StringView::of(label)};
    device::CommandEncoderHandle encoder(p.device_create_command_encoder(ctx.gpu.device, &desc));
    auto node = encode_graph_node(graph, ctx, encoder.get(), uploaded);
    if (!node) return std::unexpected(node.error());
    device::CommandBufferHandle commands(p.command_encoder_finish(encoder.get(), nullptr));
    return std::pair{std::move(*node), std::move(commands)};
  });
  auto fail = [&](CoreError error) -> CoreResult<GpuStreamJob> {
    // The fence comes before the release: freeing the budget first would offer these bytes to
    // other jobs while the uploads may still be in progress.
    if (uploaded) fence_failed_recording(ctx);
    reservation.release();
    return std::unexpected(std::move(error));
  };
  if (!recorded) return fail(recorded.error());
  const auto channels = native_output_mode_channels(graph.output_mode);
  if (!channels) return fail(CoreError::InternalError("GPU plan has no native channel layout for " + graph.output_mode));
  auto dims = raster::CheckedDims::create(graph.output_width, graph.output_height, static_cast<std::uint8_t>(*channels));
  if (!dims) return fail(dims.error());
  NodeResult& node = recorded->first;
  // The measured total plus the arena for the output must fit the admitted estimate. An estimate
  // of 20000 with 13128 generated leaves 6872 for that arena.
  if (node.generated + arena_bytes(dims->bytes) > graph.gpu_estimate) {
    return fail(CoreError::ValueError("GPU generated resources exceed admission reservation"));
  }
  GpuStreamJob job;
  job.output_mode = graph.output_mode;
  job.result_template = template_of(image);
  job.key = std::move(key);
  // The last check is behind us, so ownership can move into the job. `fail` must not be used below
  // this point, as it would find an empty reservation.
  job.reservation = std::move(reservation);
  job.id = id;
  job.output_bytes = dims->bytes;
  job.terminal = std::move(node.terminal);
  job.commands = std::move(recorded->second);
  // Covers the terminal buffer at 4 bytes a pixel. It has the size of the graph's largest image,
  // not of the output, so a crop from 1000 to 10 pixels still retains 4000 bytes.
  job.retained_gpu = 4 * std::uint64_t{graph.largest_pixels};
  job.retained_host = graph.source_host_bytes;
  job.dispatches = node.dispatches;
  job.upload_bytes = node.upload_bytes;
  job.work_units = graph.work_units;
  job.op_count = graph.op_count;
  job.width = graph.output_width;
  job.height = graph.output_height;
  return job;
}

// Builds a Native image from bytes read back: pixels and layout come from the data, the mode from
// the argument and not from the template, and exif, info and format from the template.
CoreResult<image::CoreImage> materialize_native_image(const ResultTemplate& result_template, std::uint32_t width,
                                                      std::uint32_t height, const std::string& mode,
                                                      std::span<const std::uint8_t> bytes) {
  const auto channels = native_output_mode_channels(mode);
  if (!channels) return std::unexpected(CoreError::ValueError("unsupported native output mode"));
  // Copies the bytes, so the image does not depend on the caller's buffer afterwards.
  raster::Samples<std::uint8_t> samples = raster::copy_samples(bytes);
  auto px = raster::raw_bytes_to_image(width, height, std::move(samples), *channels, false);
  if (!px) return std::unexpected(px.error());
  image::CoreImage::Native native;
  native.mode = mode;
  native.exif = result_template.exif;
  native.info = result_template.info;
  native.format = result_template.format;
  // Read before the next line moves the pixels away.
  native.layout = image::layout_of(px->tag());
  native.pixels = std::make_shared<const raster::DynamicImage>(std::move(*px));
  return image::CoreImage(std::move(native));
}

}  // namespace mavrel::compute::pool_gpu::stream
