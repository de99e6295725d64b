/*
 * Runs a batch of image operations on the GPU by cutting it into chunks that are planned, encoded,
 * submitted and waited for one after another. Before the first chunk, it walks the batch to fix
 * each operation's input size, transport code, arena bytes and work, so these size and estimate
 * errors surface before the arenas are uploaded. The chunk loop then carries three pieces of state
 * forward: the current size, the transport code and a flag telling which of the two working
 * buffers holds the image. The last chunk also records the readback copy, whose length depends on
 * the layout the plan left in the final buffer. A lone tiled "F" resize leaves this path early.
 */
#include "compute/pool_gpu/run/submit.hpp"

#include <string>
#include <vector>

#include "compute/pool_gpu/device/gpu_thread.hpp"
#include "compute/pool_gpu/host/geometry.hpp"
#include "compute/pool_gpu/host/image_checks.hpp"
#include "compute/pool_gpu/plan/arenas.hpp"
#include "compute/pool_gpu/run/encoder.hpp"
#include "compute/pool_gpu/run/tiled_f_resize.hpp"
#include "compute/pool_gpu/runtime/context.hpp"
#include "compute/pool_gpu/runtime/pools.hpp"
#include "compute/pool_gpu/runtime/transfer.hpp"
#include "compute/pool_gpu/runtime/waits.hpp"
#include "raster/buffer.hpp"
#include "support/checked.hpp"

namespace mavrel::compute::pool_gpu {

namespace {

using K = ImageOpKind;

// Sums stop at the 64-bit maximum instead of wrapping, so an oversized total still compares as
// above the chunk limits.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return support::saturating_add(a, b); }

CoreError no_readback_target() { return CoreError::InternalError("GPU batch produced no readback target"); }
CoreError no_progress() {
  return CoreError::InternalError("GPU chunk scheduling made no progress because its estimates are inconsistent");
}

// An operation for which no output size is reported keeps its input size. The counting walks rely
// on this to carry on, whereas gpu_batch_submit rejects the case for operations that change
// geometry.
StepSize next_size(const ImageOp& op, StepSize s) {
  if (const auto size = gpu_op_output_size(op, s.width, s.height)) return {size->width, size->height};
  return s;
}

// Grows the slot only when it is too small, so a buffer that is large enough serves later batches
// too. Only the words themselves are written; bytes beyond them keep whatever they held.
void upload_arena(GpuContext& ctx, GpuBuffer& slot, std::string_view label, const WordArena& words,
                  std::uint64_t alignment) {
  namespace usage = device::wgpu::buffer_usage;
  // An empty arena leaves the slot untouched, including any size it already had.
  if (words.empty()) return;
  const std::uint64_t bytes = std::uint64_t{words.size()} * 4;
  // Rounds up to a whole number of alignment units: 10 words are 40 bytes, which at an alignment
  // of 256 need a 256-byte buffer. The alignment must not be zero.
  const std::uint64_t needed = (bytes + alignment - 1) / alignment * alignment;
  if (slot.size < needed) ensure_buffer_capacity(slot, ctx, label, usage::Storage | usage::CopyDst, needed, alignment);
  queue_write(ctx, slot, 0, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(words.data()), bytes));
}

// The bytes the last chunk reads back.
CoreResult<std::uint64_t> readback_byte_count(const GpuBatchPlan& plan, const NativeLayoutAdmissions& adm,
                                              const ImageOp& last) {
  // The tests below run from the most specific layout to the least, and the first match wins. A
  // layout chosen by the plan therefore outranks the admission flags, and four bytes per pixel is
  // the fallback.
  const std::uint32_t w = plan.output_width;
  const std::uint32_t h = plan.output_height;
  if (plan.cover_plan) return plan.cover_plan->output_bytes;
  if (plan.expand_dispatch) return plan.expand_dispatch->padded_bytes;
  if (plan.packed_rgb_plan.shape != PackedShape::Refused) return plan.packed_rgb_plan.transfer_bytes;
  if (plan.packed_la_plan.shape != PackedShape::Refused) return plan.packed_la_plan.transfer_bytes;
  if (adm.luma_packed_transform) return packed_luma_byte_len(w, h);
  // Packed filters can also leave a one-byte luma image. They count as LA only when the chunk has
  // a single step whose input code is LA; other filter cases fall to the luma test below.
  if (adm.la_packed_pad ||
      (adm.packed_filters && plan.step_input_codes.size() == 1 && plan.step_input_codes[0] == transport::LA)) {
    return packed_la_byte_len(w, h);
  }
  if (adm.luma_packed_point || adm.luma_packed_put_data || adm.luma_packed_rank || adm.packed_filters ||
      adm.luma_packed_pad || adm.native_l_sharpness || last.kind() == K::Grayscale ||
      last.kind() == K::ExtractBand || last.kind() == K::Constant) {
    return packed_luma_byte_len(w, h);
  }
  // The size is computed with checks, so dimensions that cannot be represented become an error
  // rather than a short readback.
  auto dims = raster::CheckedDims::create(w, h, 4);
  if (!dims) return std::unexpected(std::move(dims.error()));
  return dims->bytes;
}

}  // namespace

// Mirrors the dispatches recorded per operation while following the image size, because the resize
// and pad counts depend on the size reached at that point. Sums saturate.
std::uint64_t count_batch_dispatches(std::span<const ImageOp> ops, ModeName mode, std::uint32_t width,
                                     std::uint32_t height) {
  std::uint64_t count = 0;
  StepSize s{width, height};
  for (std::size_t j = 0; j < ops.size();) {
    const ImageOp& op = ops[j];
    // A fused pair runs as one dispatch, so both operations are consumed here and the size passes
    // through the first and then the second.
    if (is_multiply_screen_pair(ops, j) || is_composite_mirror_pair(ops, j, mode, s.width, s.height)) {
      count = sat_add(count, 1);
      s = next_size(ops[j + 1], next_size(op, s));
      j += 2;
      continue;
    }
    std::uint64_t d = 1;
    switch (op.kind()) {
      case K::Resize: {
        const auto& r = *op.get_if<ImageOp::Resize>();
        // A resize normally takes a horizontal and a vertical dispatch; this branch and the next
        // are the single-dispatch cases.
        if (r.resample == ResampleFilter::Nearest && (mode_is(mode, "1") || is_i16_mode(mode))) {
          // The box case needs an unchanged width and a whole vertical ratio of at least
          // 8,388,608. For example, height 16,777,216 reduced to 2 gives exactly that ratio and
          // counts one dispatch.
          d = 1;
        } else if (ops.size() == 1 && mode_is(mode, "F") && r.resample == ResampleFilter::Box && r.width == s.width &&
                   r.height != 0 && s.height % r.height == 0 && s.height / r.height >= 8'388'608) {
          d = 1;
        } else {
          d = 2;
        }
        break;
      }
      case K::ResizeBoxed:
      case K::BoxBlur:
      case K::Fit:
        d = 2;
        break;
      case K::GaussianBlur:
        d = 6;
        break;
      case K::BoxBlurXY:
        // Two dispatches per pass, with zero passes counted as one: 3 passes give 6, and 0 passes
        // give 2.
        d = 2 * std::max<std::uint64_t>(op.get_if<ImageOp::BoxBlurXY>()->passes, 1);
        break;
      case K::Autocontrast:
        d = 4;
        break;
      case K::Equalize:
      case K::EqualizeMasked:
        d = 3;
        break;
      case K::Pad: {
        const auto& p = *op.get_if<ImageOp::Pad>();
        const auto g = pad_contain_geometry(op, s.width, s.height);
        // Without a contain geometry the count falls back to 3, the full cost of two resize
        // dispatches and one pad dispatch.
        if (!g) {
          d = 3;
          break;
        }
        const bool resized = g->width != s.width || g->height != s.height;
        if (mode_is(mode, "RGBX") && p.resample != ResampleFilter::Nearest && resized && g->x_offset == 0 &&
            g->width == p.width && std::uint64_t{g->y_offset} + g->height <= p.height) {
          d = 2;
        } else {
          // Each half is charged only if it changes something. A resized image that still needs
          // borders costs 3, one that only needs borders costs 1, and one that already matches the
          // target costs 0.
          d = (resized ? 2 : 0) + ((g->width != p.width || g->height != p.height) ? 1 : 0);
        }
        break;
      }
      default:
        break;
    }
    count = sat_add(count, d);
    s = next_size(op, s);
    ++j;
  }
  return count;
}

CoreResult<GpuSubmissionResult> gpu_batch_submit(GpuContext& ctx, std::span<const ImageOp> ops,
                                                 std::span<const GpuAuxInputs> aux, std::uint32_t width,
                                                 std::uint32_t height, std::uint32_t mode_code,
                                                 const NativeLayoutAdmissions& adm,
                                                 const std::optional<PackedResizePlan>& cover_plan, ModeName mode,
                                                 GpuWorkingBuffers& working) {
  const std::size_t n = ops.size();
  device::gpu_log(support::LogLevel::Debug, "[GPU] batch_impl: " + std::to_string(n) + " ops, start dims " +
                                                std::to_string(width) + "x" + std::to_string(height));
  // Operations and auxiliary inputs are matched by index from here on, so their counts have to
  // agree.
  if (aux.size() != n) return std::unexpected(aux_count_mismatch_error());
  // A lone "F" Resize whose tables the single-pass shaders cannot take.
  if (tiled_f_resize_selected(ops, mode, adm, width, height)) {
    // get_if cannot return null here, because the selection is true only for a batch whose single
    // operation is a Resize.
    return run_tiled_f_resize(ctx, *ops[0].get_if<ImageOp::Resize>(), width, height, working);
  }
  const GpuDeviceLimits limits = device_limits(ctx);
  const std::uint32_t a_u = limits.min_uniform_offset_alignment;
  const std::uint32_t a_s = limits.min_storage_offset_alignment;

  // Sizes and transport codes of every operation's input.
  std::vector<std::uint32_t> codes(n);
  // sizes[i] is the input of operation i and outputs[i] its result, which is also the input of
  // operation i + 1.
  std::vector<StepSize> sizes(n);
  std::vector<StepSize> outputs(n);
  {
    std::uint32_t code = mode_code;
    StepSize s{width, height};
    for (std::size_t i = 0; i < n; ++i) {
      codes[i] = code;
      sizes[i] = s;
      const auto out = gpu_op_output_size(ops[i], s.width, s.height);
      // A missing output size is acceptable for an operation that keeps its geometry; for one that
      // changes it, every later size would be wrong.
      if (!out && op_changes_geometry(ops[i].kind())) {
        return std::unexpected(CoreError::ValueError("GPU operation '" + std::string(ops[i].name()) +
                                                     "' has no safe source dimensions"));
      }
      outputs[i] = out ? StepSize{out->width, out->height} : s;
      s = outputs[i];
      code = op_output_mode_code(code, ops[i]);
    }
  }
  // Arena bytes and work of every operation.
  std::vector<std::uint64_t> arena_bytes(n);
  std::vector<std::uint64_t> work(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto bytes = op_arena_bytes(ops[i], aux[i].second.get(), aux[i].mask.get(), working.capacity, a_u, a_s,
                                sizes[i].width, sizes[i].height, codes[i], adm.luma_packed_put_data, mode,
                                adm.f_resize_host_proof, adm.f_resize_box_proof);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    arena_bytes[i] = *bytes;
    const WorkEstimate e = op_work_estimate(ops[i], sizes[i].width, sizes[i].height, outputs[i].width,
                                            outputs[i].height, mode);
    // Chunking relies on the work estimates, so an operation without one cannot be scheduled and
    // the batch is refused before any upload.
    if (!e.known) {
      return std::unexpected(CoreError::ValueError("GPU operation '" + std::string(ops[i].name()) +
                                                   "' has no bounded shader work estimate"));
    }
    work[i] = e.estimate;
  }
  auto arenas = build_batch_arenas(ops, aux, n, mode_code, working.capacity, a_s);
  if (!arenas) return std::unexpected(std::move(arenas.error()));
  // At least 4, which keeps the divisor in upload_arena from being zero.
  const std::uint64_t storage_unit = std::max<std::uint32_t>(a_s, 4);
  upload_arena(ctx, working.batch_img2, "gpu_batch_img2", arenas->second_images, storage_unit);
  upload_arena(ctx, working.batch_img3, "gpu_batch_img3", arenas->masks, storage_unit);
  upload_arena(ctx, working.batch_lut, "gpu_batch_lut", arenas->tables, storage_unit);

  GpuSubmissionResult result;
  result.aux_upload_bytes =
      4 * (std::uint64_t{arenas->second_images.size()} + arenas->masks.size() + arenas->tables.size());
  // From here on the batch has at least one operation, so the first chunk is never empty and ops[n
  // - 1] exists.
  if (n == 0) return std::unexpected(no_readback_target());

  bool readback_recorded = false;
  std::size_t s = 0;
  StepSize current = {width, height};
  std::uint32_t code = mode_code;
  // True while the current image is in buffer A, where the source starts. The encoder returns the
  // new value after each chunk.
  bool flag = true;
  std::uint64_t chunk = 0;
  while (true) {
    if (auto clean = ensure_no_gpu_fault(ctx, "GPU batch submission"); !clean) return std::unexpected(clean.error());
    if (s >= arena_bytes.size() || s >= work.size()) return std::unexpected(no_progress());
    std::size_t e = s;
    std::uint64_t arena_sum = 0;
    std::uint64_t work_sum = 0;
    while (e < n && e - s < GPU_CHUNK_MAX_OPS) {
      const std::uint64_t a = sat_add(arena_sum, arena_bytes[e]);
      const std::uint64_t w = sat_add(work_sum, work[e]);
      // The first operation is taken even if it exceeds a limit by itself, which guarantees
      // progress. Limits are inclusive: with three operations of 2^30 work units, two reach
      // exactly 2^31 and share a chunk, and the third starts the next one.
      if (e > s && (a > GPU_CHUNK_MAX_ARENA_BYTES || w > GPU_CHUNK_MAX_WORK)) break;
      arena_sum = a;
      work_sum = w;
      ++e;
    }
    const std::span<const ImageOp> chunk_ops = ops.subspan(s, e - s);
    const std::span<const GpuAuxInputs> chunk_aux = aux.subspan(s, e - s);
    // Counted on the chunk rather than the batch, so a pair split by a chunk boundary counts as
    // two separate operations.
    result.dispatch_count = sat_add(result.dispatch_count, count_batch_dispatches(chunk_ops, mode, current.width,
                                                                                  current.height));
    {
      StepSize fs = current;
      for (std::size_t j = 0; j < chunk_ops.size();) {
        if (is_multiply_screen_pair(chunk_ops, j) || is_composite_mirror_pair(chunk_ops, j, mode, fs.width, fs.height)) {
          // Counts the operations that were fused, not the pairs: one pair adds 2 here but only 1
          // to the dispatch count.
          result.fused_op_count = sat_add(result.fused_op_count, 2);
          fs = next_size(chunk_ops[j + 1], fs);
          j += 2;
        } else {
          fs = next_size(chunk_ops[j], fs);
          ++j;
        }
      }
    }
    auto plan = plan_gpu_batch(ctx, chunk_ops, chunk_aux, current.width, current.height, code, mode, adm, cover_plan,
                               working, *arenas);
    if (!plan) return std::unexpected(std::move(plan.error()));
    result.aux_upload_bytes = sat_add(result.aux_upload_bytes, plan->generated_aux_bytes);
    result.param_upload_bytes = sat_add(result.param_upload_bytes, plan->params_bytes);

    // Device calls go through the GPU thread, so the encoder is created there and later finished
    // and released there as well.
    device::CommandEncoderHandle encoder = device::run_on_gpu_thread([&] {
      device::wgpu::LabelledDescriptor desc;
      desc.label = device::wgpu::StringView::of("gpu_batch_encoder");
      return device::CommandEncoderHandle(ctx.gpu.procs->device_create_command_encoder(ctx.gpu.device, &desc));
    });
    auto next_flag = encode_gpu_dispatches(ctx, encoder.get(), chunk_ops, *plan, flag, mode, adm);
    if (!next_flag) {
      drop_gpu_batch_plan(*plan);
      return std::unexpected(std::move(next_flag.error()));
    }
    flag = *next_flag;
    // The copy goes into the same encoder as the last chunk's dispatches and after them, so it
    // reads their finished output.
    if (e == n) {
      auto bytes = readback_byte_count(*plan, adm, ops[n - 1]);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      const GpuBuffer& final_buffer = flag ? working.buf_a : working.buf_b;
      auto staging = acquire_staging_buffer(ctx, final_buffer.usage, *bytes);
      if (!staging) return std::unexpected(std::move(staging.error()));
      if (*staging) {
        device::run_on_gpu_thread([&] {
          // WebGPU copies need a size that is a multiple of 4, so 10 bytes are copied as 12 while
          // readback_bytes stays 10.
          ctx.gpu.procs->command_encoder_copy_buffer_to_buffer(encoder.get(), final_buffer.get(), 0,
                                                               (*staging)->buffer.get(), 0, (*bytes + 3) / 4 * 4);
        });
      }
      result.readback_staging = std::move(*staging);
      result.readback_bytes = *bytes;
      readback_recorded = true;
    }
    device::run_on_gpu_thread([&] {
      device::CommandBufferHandle commands(ctx.gpu.procs->command_encoder_finish(encoder.get(), nullptr));
      submit_single_command_buffer(ctx, std::move(commands));
      // Replacing the handle inside this block releases the encoder on the GPU thread.
      encoder = device::CommandEncoderHandle();
    });
    // Everything still needed from the plan is taken out before it is dropped.
    const bool carried_expand = plan->expand_dispatch.has_value();
    result.output_width = plan->output_width;
    result.output_height = plan->output_height;
    current = {plan->output_width, plan->output_height};
    drop_gpu_batch_plan(*plan);
    // Waiting after each chunk keeps at most one chunk in flight before the shared working buffers
    // are reused. On failure the staging pair is given back, since the caller never receives it.
    if (auto idle = wait_device_idle(ctx, "GPU batch submission"); !idle) {
      if (result.readback_staging) drop_gpu_buffer_pair(std::move(*result.readback_staging));
      return std::unexpected(idle.error());
    }
    ++chunk;
    device::gpu_log(support::LogLevel::Debug, "[GPU] submitted chunk=" + std::to_string(chunk) + " ops=" +
                                                  std::to_string(s) + ".." + std::to_string(e) + " resources=" +
                                                  std::to_string(arena_sum) + " bytes work=" + std::to_string(work_sum));
    // Advanced only after planning, because the plan needs the code at the chunk's input; the next
    // chunk starts from the code after its last operation.
    for (std::size_t j = s; j < e; ++j) code = op_output_mode_code(code, ops[j]);
    // Sticky: one chunk with an Expand dispatch marks the whole result, and later chunks do not
    // clear it.
    if (carried_expand) result.expand = 1;
    s = e;
    if (e >= n) break;
  }
  if (!readback_recorded) return std::unexpected(no_readback_target());
  result.final_in_a = flag ? 1 : 0;
  return result;
}

}  // namespace mavrel::compute::pool_gpu
