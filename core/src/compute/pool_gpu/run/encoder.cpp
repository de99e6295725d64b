/*
 * Turns a planned batch of image operations into WebGPU compute passes on a caller's command
 * encoder. Programs for the whole batch are resolved and compiled first, so a compile error
 * returns before anything is recorded; the passes are then recorded on the GPU thread. The image
 * alternates between two working buffers, and one boolean, true while the current image is in
 * buf_a, goes through every dispatch and comes back to the caller as the place of the result. The
 * batch plan supplies each step's sizes, parameter range and auxiliary ranges, so its per-step
 * tables must be filled before encoding and dropped only afterwards.
 */
#include "compute/pool_gpu/run/encoder.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "compute/pool_gpu/device/gpu_thread.hpp"
#include "compute/pool_gpu/host/image_checks.hpp"
#include "compute/pool_gpu/run/bind_groups.hpp"
#include "compute/pool_gpu/runtime/context.hpp"
#include "compute/pool_gpu/runtime/coverage.hpp"
#include "support/invariant.hpp"

namespace mavrel::compute::pool_gpu {

namespace {

using K = ImageOpKind;
namespace wgpu = device::wgpu;

// One operation's programs, compiled.
struct ResolvedPipeline {
  // The shape decides which pipeline slots are used and in what order; a slot whose program was
  // not resolved stays null. Only the blur chain reads the pass count.
  StepShape shape = StepShape::Single;
  std::uint64_t passes = 0;
  std::array<GpuPipelineRef, 4> pipelines{};
};

// Shared by the parameter and auxiliary checks, so a zero-sized range comes back as an error
// before a bind group is built from it.
CoreError empty_range() { return CoreError::InternalError("GPU buffer binding range cannot be empty"); }

// A plain view of part of a buffer. It holds the raw handle and owns nothing, so the GpuBuffer
// behind it must outlive the bind group's creation.
struct Binding {
  wgpu::Buffer buffer = nullptr;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

Binding whole(const GpuBuffer& b) { return {b.get(), 0, b.size}; }

// Picks the buffer behind an auxiliary slot. A step without a range of its own gets the whole
// working buffer, so the slot is still filled; a step with one gets that slice of the batch
// buffer. A range that is present but has no batch buffer, or has size zero, is an error and does
// not fall back to the working buffer.
CoreResult<Binding> resolve_aux_binding(const AuxRange& range, const GpuBuffer& batch, bool batch_present,
                                        const GpuBuffer& working) {
  if (!range.present) return whole(working);
  if (!batch_present) return std::unexpected(CoreError::InternalError("GPU auxiliary range has no backing buffer"));
  if (range.size == 0) return std::unexpected(empty_range());
  return Binding{batch.get(), range.offset, range.size};
}

// Collects the workgroup grids the planner has already fixed, for dispatch_grid to use. An entry
// is set only when its plan exists or was not refused; the others keep their defaults.
PlanGrids plan_grids(const GpuBatchPlan& plan) {
  PlanGrids g;
  if (plan.expand_dispatch) g.expand = WorkgroupGrid{plan.expand_dispatch->workgroups_x, plan.expand_dispatch->workgroups_y};
  if (plan.transform_l_plan) {
    g.transform_l = WorkgroupGrid{plan.transform_l_plan->dispatch.workgroups_x, plan.transform_l_plan->dispatch.workgroups_y};
  }
  if (plan.cover_plan) {
    g.cover_output = plan.cover_plan->vertical;
    g.cover_intermediate = plan.cover_plan->horizontal;
  }
  if (plan.packed_rgb_plan.shape != PackedShape::Refused) {
    g.packed_rgb = WorkgroupGrid{plan.packed_rgb_plan.workgroups_x, plan.packed_rgb_plan.workgroups_y};
  }
  if (plan.packed_la_plan.shape != PackedShape::Refused) {
    g.packed_la = WorkgroupGrid{plan.packed_la_plan.workgroups_x, plan.packed_la_plan.workgroups_y};
  }
  return g;
}

// A typed batch runs each resize pass in a pass of its own.
bool typed_resize_batch(const ImageOp& op, ModeName mode) {
  // The answer changes how a resize pair is split into passes and whether its horizontal half may
  // be skipped. In mode F a Fit counts only with the Nearest filter; with another filter both
  // halves share one pass.
  const K k = op.kind();
  if ((is_i16_mode(mode) || mode_is(mode, "I")) && (k == K::Resize || k == K::ResizeBoxed)) return true;
  if (mode_is(mode, "F")) {
    if (k == K::Resize || k == K::ResizeBoxed) return true;
    if (const auto* fit = op.get_if<ImageOp::Fit>()) return fit->resample == ResampleFilter::Nearest;
  }
  return false;
}

// The single "F" Box resize that keeps its width and reduces its height by
// an exact factor of at least 2^23 needs no horizontal pass.
bool skips_horizontal_pass(std::span<const ImageOp> ops, ModeName mode, StepSize in) {
  if (ops.size() != 1 || !mode_is(mode, "F")) return false;
  const auto* r = ops[0].get_if<ImageOp::Resize>();
  // The zero-height test has to come before the modulo and division below, which would otherwise
  // divide by zero.
  if (!r || r->resample != ResampleFilter::Box || r->width != in.width || r->height == 0) return false;
  // For example, a height of 16,777,216 reduced to 2 divides exactly with a factor of 8,388,608,
  // so the horizontal pass is skipped. Reduced to 4, the factor is 4,194,304 and both passes run.
  return in.height % r->height == 0 && in.height / r->height >= 8'388'608;
}

// Keeps at most one compute pass open on the encoder. The destructor closes the open pass, so an
// early error return inside the recording loop still leaves the pass ended.
class PassRecorder {
 public:
  PassRecorder(GpuContext& ctx, wgpu::CommandEncoder encoder) : ctx_(ctx), encoder_(encoder) {}
  ~PassRecorder() { end(); }
  PassRecorder(const PassRecorder&) = delete;
  PassRecorder& operator=(const PassRecorder&) = delete;

  // Closes the previous pass first, since an encoder cannot have two passes open at once. Callers
  // can therefore begin a pass without knowing whether the step before left one open.
  void begin(std::string_view label) {
    end();
    wgpu::ComputePassDescriptor desc;
    desc.label = wgpu::StringView::of(label);
    pass_ = device::ComputePassHandle(ctx_.gpu.procs->command_encoder_begin_compute_pass(encoder_, &desc));
  }
  // Does nothing when no pass is open, so it can be called repeatedly. Resetting the handle is
  // what marks the pass as closed.
  void end() {
    if (pass_) {
      ctx_.gpu.procs->compute_pass_end(pass_.get());
      pass_ = device::ComputePassHandle();
    }
  }
  wgpu::ComputePassEncoder pass() const { return pass_.get(); }

 private:
  GpuContext& ctx_;
  wgpu::CommandEncoder encoder_;
  device::ComputePassHandle pass_;
};

// Chooses the programs for step i from its planned input size and mode code, then fetches each
// from the pipeline cache or compiles it. The first failure ends the whole step.
CoreResult<ResolvedPipeline> resolve(GpuContext& ctx, std::span<const ImageOp> ops, std::size_t i,
                                     const GpuBatchPlan& plan, ModeName mode, const NativeLayoutAdmissions& adm) {
  const StepSize in = plan.step_input_sizes.at(i);
  // These are the same tests plan_grids makes, so the program chosen here and the grid dispatched
  // later follow the same plan. Change them together.
  const ProgramPlanFlags pf{plan.packed_rgb_plan.shape != PackedShape::Refused,
                            plan.packed_la_plan.shape != PackedShape::Refused, plan.cover_plan.has_value()};
  auto programs = resolve_step_programs(ops, i, in.width, in.height, mode, plan.step_input_codes.at(i), pf, adm);
  if (!programs) return std::unexpected(std::move(programs.error()));
  ResolvedPipeline r;
  r.shape = programs->shape;
  r.passes = programs->passes;
  for (std::size_t k = 0; k < 4; ++k) {
    if (!programs->programs[k]) continue;
    auto entry = pipeline_cache_get_or_compile(ctx, *programs->programs[k]);
    if (!entry) return std::unexpected(std::move(entry.error()));
    r.pipelines[k] = std::move(*entry);
  }
  return r;
}

}  // namespace

// Records one dispatch into the open pass and returns where the current image is afterwards. All
// ranges are resolved before the bind group is built, so a bad range fails without touching the
// pass. The in and out sizes serve only to work out the workgroup grid.
CoreResult<bool> bind_and_dispatch(GpuContext& ctx, wgpu::ComputePassEncoder pass, const GpuPipelineEntry& entry,
                                   std::size_t step, bool current_in_a, const GpuBatchPlan& plan, std::uint32_t in_w,
                                   std::uint32_t in_h, std::uint32_t out_w, std::uint32_t out_h) {
  const device::WebGpuProcs& p = *ctx.gpu.procs;
  const GpuWorkingBuffers& set = *plan.buffers;
  const ArenaRange params = plan.step_params.at(step);
  if (params.size == 0) return std::unexpected(empty_range());
  auto aux1 = resolve_aux_binding(plan.step_img2.at(step), set.batch_img2, plan.has_batch_img2, set.img2);
  if (!aux1) return std::unexpected(std::move(aux1.error()));
  auto aux2 = resolve_aux_binding(plan.step_img3.at(step), set.batch_img3, plan.has_batch_img3, set.img3);
  if (!aux2) return std::unexpected(std::move(aux2.error()));
  auto aux3 = resolve_aux_binding(plan.step_lut.at(step), set.batch_lut, plan.has_batch_lut, set.lut);
  if (!aux3) return std::unexpected(std::move(aux3.error()));
  // The two working buffers swap roles with the flag: when the current image is in buf_a, buf_b is
  // the other one, and the reverse.
  const GpuBuffer& current = current_in_a ? set.buf_a : set.buf_b;
  const GpuBuffer& other = current_in_a ? set.buf_b : set.buf_a;

  const BindingRoles roles = binding_roles(entry.variant_name, entry.binding_count, entry.binding0_writable,
                                           entry.binding1_writable, entry.is_alpha_composite);
  std::vector<wgpu::BindGroupEntry> binds(roles.count);
  for (std::uint32_t k = 0; k < roles.count; ++k) {
    Binding b;
    switch (roles.roles[k]) {
      case BindRole::Current: b = whole(current); break;
      case BindRole::Other: b = whole(other); break;
      case BindRole::Params: b = Binding{set.batch_params.get(), params.offset, params.size}; break;
      case BindRole::Aux1: b = *aux1; break;
      case BindRole::Aux2: b = *aux2; break;
      case BindRole::Aux3: b = *aux3; break;
      case BindRole::Histogram: b = whole(set.histogram); break;
      case BindRole::Lut: b = whole(set.lut); break;
      // Both resize halves take their coefficients from the same batch buffer as the second image,
      // at separate offsets. The variant name selects the horizontal or the vertical range, and a
      // step without ranges is an error here, not a fallback to the working buffer.
      case BindRole::Coefficients: {
        const ResizeCoefficientRanges& c = plan.step_resize_coefficients.at(step);
        if (!c.present) {
          return std::unexpected(CoreError::InternalError("GPU resize pipeline is missing its coefficient ranges"));
        }
        const bool horizontal = is_horizontal_resize_variant(entry.variant_name);
        const AuxRange range{true, horizontal ? c.h_offset : c.v_offset, horizontal ? c.h_size : c.v_size};
        auto r = resolve_aux_binding(range, set.batch_img2, plan.has_batch_img2, set.img2);
        if (!r) return std::unexpected(std::move(r.error()));
        b = *r;
        break;
      }
    }
    binds[k].binding = k;
    binds[k].buffer = b.buffer;
    binds[k].offset = b.offset;
    binds[k].size = b.size;
  }
  wgpu::BindGroupDescriptor desc;
  desc.label = wgpu::StringView::of(entry.variant_name);
  desc.layout = entry.bind_group_layout.get();
  desc.entry_count = binds.size();
  desc.entries = binds.data();
  device::BindGroupHandle group(p.device_create_bind_group(ctx.gpu.device, &desc));
  // The descriptor points into this vector, so it may be emptied only once the bind group has been
  // created.
  binds.clear();
  p.compute_pass_set_pipeline(pass, entry.pipeline.get());
  p.compute_pass_set_bind_group(pass, 0, group.get(), 0, nullptr);
  auto grid = dispatch_grid(entry.variant_name, in_w, in_h, out_w, out_h, plan_grids(plan),
                            device_limits(ctx).max_workgroups_per_dimension);
  if (!grid) return std::unexpected(std::move(grid.error()));
  // Widened before multiplying so the count cannot wrap: 65,536 by 65,536 groups is 4,294,967,296,
  // which would be 0 in 32 bits.
  record_shader_coverage(entry.variant_name, entry.shader_file, std::uint64_t{grid->x} * grid->y);
  p.compute_pass_dispatch_workgroups(pass, grid->x, grid->y, 1);
  // Some programs leave the current image where it was, and for them the flag must not flip. With
  // the wrong answer here the next dispatch would read the stale buffer.
  return dispatch_keeps_current_image(entry.variant_name, entry.is_alpha_composite) ? current_in_a : !current_in_a;
}

CoreResult<bool> encode_gpu_dispatches(GpuContext& ctx, wgpu::CommandEncoder encoder, std::span<const ImageOp> ops,
                                       const GpuBatchPlan& plan, bool current_in_a, ModeName mode,
                                       const NativeLayoutAdmissions& adm) {
  // An empty batch leaves the image in its buffer, and the GPU thread is not used.
  if (ops.empty()) return current_in_a;
  const std::size_t n = ops.size();
  for (const std::size_t size : {plan.step_params.size(), plan.step_img2.size(), plan.step_img3.size(),
                                 plan.step_lut.size(), plan.step_input_sizes.size(), plan.step_input_codes.size(),
                                 plan.step_output_sizes.size(),
                                 plan.step_resize_band.size(), plan.step_pad_contained_sizes.size(),
                                 plan.step_resize_coefficients.size()}) {
    // The recording loop indexes several of these tables without bounds checks, so a short one is
    // stopped here. It throws, unlike the other failures in this function, which are returned.
    if (size < n) throw InvariantFailure("GPU batch plan has fewer steps than operations");
  }
  // Phase 1: every operation's programs.
  std::vector<ResolvedPipeline> resolved;
  resolved.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto r = resolve(ctx, ops, i, plan, mode, adm);
    if (!r) return std::unexpected(std::move(r.error()));
    resolved.push_back(std::move(*r));
  }
  // Phase 2: the passes, on the GPU thread.
  return device::run_on_gpu_thread([&]() -> CoreResult<bool> {
    // Declared inside the lambda so that its destructor also ends the pass on the GPU thread.
    PassRecorder rec(ctx, encoder);
    bool flag = current_in_a;
    // Records one dispatch of step i and moves the flag on only if it succeeded. Later dispatches
    // of the same step therefore read what the earlier one wrote.
    const auto dispatch = [&](const GpuPipelineRef& entry, std::size_t i, std::uint32_t iw, std::uint32_t ih,
                              std::uint32_t ow, std::uint32_t oh) -> CoreResult<void> {
      auto next = bind_and_dispatch(ctx, rec.pass(), *entry, i, flag, plan, iw, ih, ow, oh);
      if (!next) return std::unexpected(std::move(next.error()));
      flag = *next;
      return {};
    };
    for (std::size_t i = 0; i < n; ++i) {
      const ResolvedPipeline& e = resolved[i];
      const StepSize in = plan.step_input_sizes[i];
      const StepSize out = plan.step_output_sizes[i];
      const ImageOp& op = ops[i];
      CoreResult<void> done;
      switch (e.shape) {
        // Records nothing and leaves both the flag and any open pass as they are.
        case StepShape::FusedTail:
          break;
        case StepShape::Single:
          rec.begin("gpu_batch_compute");
          done = dispatch(e.pipelines[0], i, in.width, in.height, out.width, out.height);
          break;
        case StepShape::BlurChain:
          rec.begin("gpu_batch_compute");
          // All runs of the first pipeline come before the runs of the second. With 3 passes that
          // makes six dispatches in one compute pass, and an error stops both loops.
          for (std::uint64_t k = 0; k < e.passes && done; ++k) {
            done = dispatch(e.pipelines[0], i, in.width, in.height, out.width, out.height);
          }
          for (std::uint64_t k = 0; k < e.passes && done; ++k) {
            done = dispatch(e.pipelines[1], i, in.width, in.height, out.width, out.height);
          }
          break;
        case StepShape::ResizePair: {
          const ResizeBand band = plan.step_resize_band[i];
          // A band limits only the rows the horizontal half processes; the vertical half is still
          // given the full input height.
          const std::uint32_t rows = band.present ? band.rows : in.height;
          if (typed_resize_batch(op, mode)) {
            if (!skips_horizontal_pass(ops, mode, in)) {
              rec.begin("gpu_batch_compute_resize_h");
              done = dispatch(e.pipelines[0], i, in.width, rows, out.width, out.height);
            }
            if (done) {
              rec.begin("gpu_batch_compute_resize_v");
              done = dispatch(e.pipelines[1], i, in.width, in.height, out.width, out.height);
            }
          } else {
            rec.begin("gpu_batch_compute");
            done = dispatch(e.pipelines[0], i, in.width, rows, out.width, out.height);
            if (done) done = dispatch(e.pipelines[1], i, in.width, in.height, out.width, out.height);
          }
          break;
        }
        case StepShape::PadChain: {
          const auto* pad = op.get_if<ImageOp::Pad>();
          const std::uint32_t filter = pad ? static_cast<std::uint32_t>(pad->resample) : 0;
          const bool typed = (mode_is(mode, "F") && filter != 0) || (mode_is(mode, "I") && filter == 0);
          const PadContainedSize c = plan.step_pad_contained_sizes[i];
          if (!c.present) {
            return std::unexpected(CoreError::InternalError(typed ? "GPU I Pad is missing its contain dimensions"
                                                                  : "GPU Pad is missing its contain dimensions"));
          }
          // Each half of the work is dropped when it would change nothing. A 100x50 input
          // contained at 200x100 in a 200x200 output needs both; an input already 200x100 needs
          // only placing, and a contained size equal to the output needs only the resize.
          const bool resized = c.width != in.width || c.height != in.height;
          const bool placed = c.width != out.width || c.height != out.height;
          if (typed) {
            if (resized) {
              rec.begin("gpu_batch_compute_typed_pad_resize_h");
              done = dispatch(e.pipelines[0], i, in.width, in.height, c.width, c.height);
              if (done) {
                rec.begin("gpu_batch_compute_typed_pad_resize_v");
                done = dispatch(e.pipelines[1], i, in.width, in.height, c.width, c.height);
              }
            }
            if (done && placed) {
              rec.begin("gpu_batch_compute_typed_pad_place");
              done = dispatch(e.pipelines[2], i, c.width, c.height, out.width, out.height);
            }
            break;
          }
          rec.begin("gpu_batch_compute");
          if (resized) done = dispatch(e.pipelines[0], i, in.width, in.height, c.width, c.height);
          // When the fourth pipeline exists, its single dispatch replaces both the vertical resize
          // and the placement, going straight to the output size. The horizontal half, if needed,
          // has already run.
          if (done && e.pipelines[3]) {
            done = dispatch(e.pipelines[3], i, in.width, in.height, out.width, out.height);
            break;
          }
          if (done && resized) done = dispatch(e.pipelines[1], i, in.width, in.height, c.width, c.height);
          if (done && placed) done = dispatch(e.pipelines[2], i, c.width, c.height, out.width, out.height);
          break;
        }
        case StepShape::HistogramChain: {
          const bool autocontrast = op.kind() == K::Autocontrast;
          if (!autocontrast) {
            // WebGPU does not allow a buffer clear inside a compute pass, so the open pass is
            // ended first. The clear keeps counts from an earlier step out of this histogram;
            // Autocontrast dispatches its first pipeline instead.
            rec.end();
            ctx.gpu.procs->command_encoder_clear_buffer(encoder, plan.buffers->histogram.get(), 0,
                                                        plan.buffers->histogram.size);
          }
          rec.begin("gpu_batch_compute");
          if (autocontrast) done = dispatch(e.pipelines[0], i, in.width, in.height, out.width, out.height);
          for (std::size_t k = 1; k < 4 && done; ++k) {
            done = dispatch(e.pipelines[k], i, in.width, in.height, out.width, out.height);
          }
          break;
        }
      }
      if (!done) return std::unexpected(std::move(done.error()));
    }
    rec.end();
    return flag;
  });
}

// Empties the plan's per-step tables and leaves its buffers and grid plans alone. Encoding a
// non-empty batch with the plan afterwards throws at the table size check.
void drop_gpu_batch_plan(GpuBatchPlan& plan) {
  plan.step_params = {};
  plan.step_img2 = {};
  plan.step_resize_coefficients = {};
  plan.step_img3 = {};
  plan.step_lut = {};
  plan.step_input_sizes = {};
  plan.step_input_codes = {};
  plan.step_output_sizes = {};
  plan.step_resize_band = {};
  plan.step_pad_contained_sizes = {};
}

}  // namespace mavrel::compute::pool_gpu
