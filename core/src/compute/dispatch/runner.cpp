#include "compute/dispatch/runner.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "compute/engine/op_kinds.hpp"
#include "compute/engine/output_mode.hpp"
#include "compute/engine/planner.hpp"
#include "compute/pool_cpu/ops/operands.hpp"
#include "compute/pool_simd/mod.hpp"
#include "compute/telemetry.hpp"
#include "support/byte_order.hpp"
#include "support/checked.hpp"

namespace mavrel::compute {

namespace {

using raster::DynamicImage;
using raster::DynamicTag;
using support::saturating_add;
using Clock = std::chrono::steady_clock;
using Mode = std::optional<std::string_view>;
using K = ImageOpKind;

// The shortcut proves identity on at most this many pixels.
constexpr std::uint64_t SHORTCUT_MAX_PIXELS = 1'048'576;
// The largest float below 2^31.
constexpr float LARGEST_I32_FLOAT = 2147483520.0f;

std::uint64_t elapsed_ns(Clock::time_point start) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

Mode view(const std::optional<std::string>& mode) { return mode ? Mode(*mode) : Mode(); }

// Clears what a run leaves pending on the thread: resource record, fallback
// record, dispatch count, cache counters and kernel buffer counter.
void clear_pending_run_values() {
  (void)take_resource_record();
  (void)take_fallback_reason();
  (void)take_dispatch_count();
  (void)take_resize_coeff_cache_counters();
  (void)take_kernel_buffer_counter();
}

// The thread's telemetry as at the start of a pipeline run.
void reset_run_telemetry() {
  reset_operation_telemetry();
  clear_pending_run_values();
}

CoreResult<DynamicImage> copy_of(const DynamicImage& input) {
  try {
    return input.clone();
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::MemoryError(""));
  }
}

// The resource record of a finished run: the back end's counters with the
// thread's kernel buffer counter in their last two words.
std::optional<PipelineResourceCounters> with_kernel_buffers(std::optional<PipelineResourceCounters> counters) {
  const KernelBufferCounter kernel = take_kernel_buffer_counter();
  if (!counters) return counters;
  counters->kernel_buffer_count = kernel.count;
  counters->kernel_buffer_bytes = kernel.bytes;
  return counters;
}


// The resource counters a segment left pending, merged into `merged`.
void take_counters(std::optional<PipelineResourceCounters>& merged) {
  if (auto counters = take_resource_record()) {
    if (merged) {
      merge_resource_counters(*merged, *counters);
    } else {
      merged = *counters;
    }
  }
}

// An automatically routed SIMD pipeline: SIMD runs the operations it takes,
// the CPU back end the others, segment by segment, each on the previous
// segment's output.
CoreResult<DynamicImage> run_mixed(BackendTable table, const PipelineRoute& route, std::span<const ImageOp> ops,
                                   const DynamicImage& input, Mode requested_mode, bool telemetry,
                                   Clock::time_point start) {
  const ComputeBackend* simd = find_backend(table, BackendKind::Simd);
  if (simd == nullptr) return std::unexpected(CoreError::ValueError("SIMD backend not available"));
  const ComputeBackend* cpu = find_backend(table, BackendKind::Cpu);
  if (cpu == nullptr) return std::unexpected(CoreError::ValueError("CPU backend not available"));

  // The input's mode as given, as the CPU pipeline takes it: the segments
  // must give the bytes of the CPU pipeline, whose executors read the input
  // in that mode.
  std::optional<std::string> mode;
  if (requested_mode) mode = std::string(*requested_mode);
  const DynamicImage* current = &input;
  DynamicImage intermediate;
  std::optional<BackendKind> previous;
  std::optional<PipelineResourceCounters> merged;
  std::optional<std::string> segment_reason;

  std::size_t i = 0;
  while (i < ops.size()) {
    const Mode m = view(mode);
    // Operands that draw from the effect generator when they are computed
    // are read now, after every operation before this one and in the order
    // the CPU executor reads them: the support test and the executors that
    // follow find them computed and draw nothing of their own.
    if (pool_cpu::reads_operand_that_draws(ops[i])) {
      pool_cpu::read_operands_in_cpu_order(ops[i], current->width(), current->height());
    }
    auto simd_takes = simd->supports(ops[i], *current, m);
    if (!simd_takes) return std::unexpected(std::move(simd_takes.error()));

    // Later operations are judged against the segment's input, so that one
    // execute call covers the longest possible run. One with operands that
    // draw starts a segment of its own instead: judging it here would
    // compute those operands before the operations ahead of it ran.
    std::size_t end = i + 1;
    BackendKind kind = BackendKind::Simd;
    if (*simd_takes) {
      while (end < ops.size() && is_segment_preserving_kind(ops[end - 1].kind())) {
        if (pool_cpu::reads_operand_that_draws(ops[end])) break;
        auto next = simd->supports(ops[end], *current, m);
        if (!next) return std::unexpected(std::move(next.error()));
        if (!*next) break;
        ++end;
      }
    } else {
      kind = BackendKind::Cpu;
      if (!segment_reason) {
        segment_reason =
            "exact host semantic control: SIMD image-layout guard for " + std::string(op_kind_name(ops[i].kind()));
      }
      while (end < ops.size() && is_segment_preserving_kind(ops[end - 1].kind())) {
        if (pool_cpu::reads_operand_that_draws(ops[end])) break;
        auto next = simd->supports(ops[end], *current, m);
        if (!next) return std::unexpected(std::move(next.error()));
        if (*next) break;
        auto cpu_takes = cpu->supports_op(ops[end]);
        if (!cpu_takes) return std::unexpected(std::move(cpu_takes.error()));
        if (!*cpu_takes) break;
        ++end;
      }
    }

    if (previous && *previous != kind) count_handoff();
    std::span<const ImageOp> segment = ops.subspan(i, end - i);
    const std::size_t entries_before = finished_operation_count();
    CoreResult<DynamicImage> out;
    if (kind == BackendKind::Simd) {
      pool_cpu::RunProgress progress;
      out = simd->execute_segment(segment, *current, m, progress);
      if (!out && pool_simd::is_simd_refusal(out.error())) {
        // A refusal the support questions did not foresee. What SIMD
        // finished before it stands (its entries and counters included):
        // running those records again would draw the effect generator a
        // second time. The rest of the segment runs on the CPU, with the
        // reason and one handoff; the refusal's own entries are forgotten.
        discard_operations_after(progress.done > 0 ? progress.entries : entries_before);
        if (progress.done > 0) {
          take_counters(merged);
          if (progress.raster) {
            intermediate = std::move(*progress.raster);
            current = &intermediate;
          }
          for (const ImageOp& op : segment.first(progress.done)) mode = op_output_mode_with_operands(op, view(mode));
          segment = segment.subspan(progress.done);
        } else {
          (void)take_resource_record();
        }
        if (!segment_reason) segment_reason = out.error().message();
        count_handoff();
        kind = BackendKind::Cpu;
        out = cpu->execute(segment, *current, view(mode));
      }
    } else {
      out = cpu->execute(segment, *current, m);
    }
    if (!out) return std::unexpected(std::move(out.error()));
    take_counters(merged);

    intermediate = std::move(*out);
    current = &intermediate;
    for (const ImageOp& op : segment) mode = op_output_mode_with_operands(op, view(mode));
    previous = kind;
    i = end;
  }

  if (telemetry) {
    if (merged) store_resource_record(*merged);
    PipelineTelemetry record;
    record.requested_backend = std::nullopt;
    record.actual_backend = *previous;
    record.operation_count = ops.size();
    record.route_ns = route.route_ns;
    record.validation_ns = route.validation_ns;
    record.backend_ns = elapsed_ns(start);
    record.fallback_reason = segment_reason ? segment_reason : route.reason;
    const ResizeCoeffCacheCounters cache = take_resize_coeff_cache_counters();
    record.resize_coeff_cache_hits = cache.hits;
    record.resize_coeff_cache_misses = cache.misses;
    record.resource = with_kernel_buffers(merged);
    (void)take_dispatch_count();
    record_pipeline_telemetry(std::move(record));
  }
  return intermediate;
}

bool without_pixels(std::uint32_t width, std::uint32_t height) { return width == 0 || height == 0; }

// The CPU back end's own error for `ops` on `input`, an image without
// pixels, where the SIMD back end refuses the last of them: an operation
// that fails on every back end for such an image says why, not that SIMD
// does not take it. Nothing of the CPU's attempt stays in the telemetry.
std::optional<CoreError> cpu_error_without_pixels(BackendTable table, std::span<const ImageOp> ops,
                                                  const DynamicImage& input, Mode mode) {
  const ComputeBackend* cpu = find_backend(table, BackendKind::Cpu);
  if (cpu == nullptr) return std::nullopt;
  const std::size_t entries = finished_operation_count();
  auto out = cpu->execute(ops, input, mode);
  discard_operations_after(entries);
  clear_pending_run_values();
  if (out) return std::nullopt;
  return std::move(out.error());
}

// The planner's refusal of a pipeline requested and routed as SIMD, before
// any pixel work. Where the image that reaches the refused operation has no
// pixels, the CPU's error for it comes first.
std::optional<CoreError> locked_simd_refusal(BackendTable table, std::span<const ImageOp> ops,
                                             const DynamicImage& input, Mode mode) {
  // The planner reads the operands' modes and sizes, which may compute them.
  // The first operation's operands that draw from the effect generator are
  // read first, in the order the CPU executor reads them; an operation
  // further on with such operands, and what follows it, is judged when the
  // run reaches it, so that its operands are computed after the operations
  // ahead of it, as on the CPU.
  if (!ops.empty() && pool_cpu::reads_operand_that_draws(ops.front())) {
    pool_cpu::read_operands_in_cpu_order(ops.front(), input.width(), input.height());
  }
  std::size_t planned = ops.size();
  for (std::size_t k = 1; k < ops.size(); ++k) {
    if (pool_cpu::reads_operand_that_draws(ops[k])) {
      planned = k;
      break;
    }
  }
  const ImageOp* refused = plan_pipeline(input, ops.first(planned), mode);
  if (refused == nullptr) return std::nullopt;
  const std::size_t k = static_cast<std::size_t>(refused - ops.data());
  if (without_pixels(input.width(), input.height())) {
    const auto size = planned_size_after(image::ImageSize{input.width(), input.height()}, ops.first(k));
    if (size && without_pixels(size->width, size->height)) {
      if (auto error = cpu_error_without_pixels(table, ops.first(k + 1), input, mode)) return error;
    }
  }
  const std::string_view name = op_kind_name(refused->kind());
  record_unsupported_operation(name);
  return CoreError::NotImplementedError("SIMD does not support " + std::string(name) +
                                        " for the current image layout/mode");
}

// The run of a pipeline requested and routed as SIMD. A refusal met on the
// way stands, unless the image that reached the refused operation has no
// pixels and the CPU fails on it: then the CPU's error.
CoreResult<DynamicImage> run_locked_simd(BackendTable table, const ComputeBackend& simd,
                                         std::span<const ImageOp> ops, const DynamicImage& input, Mode mode) {
  pool_cpu::RunProgress progress;
  auto out = simd.execute_segment(ops, input, mode, progress);
  if (out || !pool_simd::is_simd_refusal(out.error()) || progress.done >= ops.size()) return out;
  const DynamicImage& reached = progress.raster ? *progress.raster : input;
  if (!without_pixels(reached.width(), reached.height())) return out;
  std::optional<std::string> reached_mode;
  if (mode) reached_mode = std::string(*mode);
  for (const ImageOp& op : ops.first(progress.done)) reached_mode = op_output_mode_with_operands(op, view(reached_mode));
  if (auto error = cpu_error_without_pixels(table, ops.subspan(progress.done, 1), reached, view(reached_mode))) {
    return std::unexpected(std::move(*error));
  }
  return out;
}

// The steps of one run on the routed back end, before the telemetry.
CoreResult<DynamicImage> run_on_routed_backend(BackendTable table, const PipelineRoute& route,
                                               std::span<const ImageOp> ops, const DynamicImage& input, Mode mode,
                                               bool telemetry, Clock::time_point start) {
  const std::optional<std::string> reason = route.reason;
  const bool locked_simd = route.requested == BackendKind::Simd && route.backend == BackendKind::Simd;
  if (locked_simd) {
    if (auto refusal = locked_simd_refusal(table, ops, input, mode)) return std::unexpected(std::move(*refusal));
  }

  const ComputeBackend* backend = find_backend(table, route.backend);
  if (backend == nullptr) {
    return std::unexpected(
        CoreError::ValueError("Backend " + std::string(backend_kind_name(route.backend)) + " not available"));
  }
  const std::optional<std::uint64_t> resource_dispatches =
      telemetry ? backend->telemetry_resource(ops) : std::optional<std::uint64_t>();

  auto out = locked_simd                                 ? run_locked_simd(table, *backend, ops, input, mode)
             : route.requested == BackendKind::Gpu ? backend->execute_variant(ops, input, mode)
                                                   : backend->execute(ops, input, mode);
  if (!out || !telemetry) return out;

  const std::optional<FallbackReason> fallback = take_fallback_reason();
  PipelineTelemetry record;
  record.requested_backend = route.requested;
  record.actual_backend = fallback ? fallback->kind : route.backend;
  record.operation_count = ops.size();
  record.route_ns = route.route_ns;
  record.validation_ns = route.validation_ns;
  record.backend_ns = elapsed_ns(start);
  record.fallback_reason = fallback ? std::optional<std::string>(fallback->text) : reason;
  const ResizeCoeffCacheCounters cache = take_resize_coeff_cache_counters();
  record.resize_coeff_cache_hits = cache.hits;
  record.resize_coeff_cache_misses = cache.misses;
  record.resource = with_kernel_buffers(take_resource_record());
  const std::optional<std::uint64_t> stored_dispatches = take_dispatch_count();
  if (record.actual_backend == route.backend) {
    record.dispatch_count = stored_dispatches ? stored_dispatches : resource_dispatches;
  }
  record_pipeline_telemetry(std::move(record));
  return out;
}

// The first pixel of an "I" image as a signed 32-bit value, when every
// pixel equals it.
std::optional<std::int32_t> uniform_i32(const DynamicImage& input) {
  const std::span<const std::uint8_t> bytes = input.as_bytes();
  if (bytes.size() < 4) return std::nullopt;
  for (std::size_t p = 4; p < bytes.size(); p += 4) {
    if (std::memcmp(bytes.data(), bytes.data() + p, 4) != 0) return std::nullopt;
  }
  const std::uint32_t bits = support::load_le32(bytes.data());
  return std::bit_cast<std::int32_t>(bits);
}

// Whether the 3×3 filter gives back `value` on a uniform image of it, in
// the arithmetic of the scalar "I" filter kernel (fused row sums).
bool filter_is_identity_on(const ImageOp::Filter3x3& f, std::int32_t value) {
  const float v = static_cast<float>(value);
  float k[9];
  for (int i = 0; i < 9; ++i) k[i] = f.kernel[static_cast<std::size_t>(i)] / f.scale;
  const float row0 = std::fma(v, k[2], std::fma(v, k[0], k[1] * v));
  const float row1 = std::fma(v, k[5], std::fma(v, k[3], k[4] * v));
  const float row2 = std::fma(v, k[8], std::fma(v, k[6], k[7] * v));
  const float s = (((f.offset + 0.5f) + row0) + row1) + row2;
  std::int32_t r = 0;
  if (std::isnan(s) || s < 0.0f) {
    r = 0;
  } else if (s > LARGEST_I32_FLOAT) {
    r = std::numeric_limits<std::int32_t>::max();
  } else {
    r = static_cast<std::int32_t>(s);
  }
  return r == value;
}

bool shortcut_applies(const PipelineRoute& route, std::span<const ImageOp> ops, const DynamicImage& input, Mode mode) {
  if (route.backend == BackendKind::Gpu) return false;
  if (!mode || *mode != "I") return false;
  if (ops.size() != 1 || ops.front().kind() != K::Filter3x3) return false;
  if (input.tag() != DynamicTag::ImageRgba8) return false;
  const std::uint64_t w = input.width();
  const std::uint64_t h = input.height();
  if (w < 3 || h < 3 || w * h > SHORTCUT_MAX_PIXELS) return false;
  if (input.sample_count() != w * h * 4) return false;
  const auto value = uniform_i32(input);
  return value && filter_is_identity_on(*ops.front().get_if<ImageOp::Filter3x3>(), *value);
}

}  // namespace

bool is_segment_preserving_kind(ImageOpKind kind) { return op_kind(kind).segment_preserving; }

CoreResult<DynamicImage> run_pipeline_on_backend_with(BackendTable table, const PipelineRoute& route,
                                                      std::span<const ImageOp> ops, const DynamicImage& input,
                                                      Mode mode) {
  if (ops.empty()) return copy_of(input);

  const bool telemetry = pipeline_telemetry_enabled();
  Clock::time_point start{};
  if (telemetry) {
    reset_run_telemetry();
    start = Clock::now();
  }

  if (!route.requested && route.backend == BackendKind::Simd) {
    return run_mixed(table, route, ops, input, mode, telemetry, start);
  }

  auto out = run_on_routed_backend(table, route, ops, input, mode, telemetry, start);
  if (!out && telemetry) clear_pending_run_values();
  return out;
}

CoreResult<DynamicImage> run_pipeline_on_backend(const PipelineRoute& route, std::span<const ImageOp> ops,
                                                 const DynamicImage& input, Mode mode) {
  return run_pipeline_on_backend_with(build_backend_table(), route, ops, input, mode);
}

CoreResult<SharedPixels> run_pipeline_scalar_shortcut_with(BackendTable table, const PipelineRoute& route,
                                                           std::span<const ImageOp> ops, const SharedPixels& input,
                                                           Mode mode) {
  invariant(input != nullptr, "pipeline input without pixels");
  const bool telemetry = pipeline_telemetry_enabled();
  const Clock::time_point start = telemetry ? Clock::now() : Clock::time_point{};

  if (!shortcut_applies(route, ops, *input, mode)) {
    auto out = run_pipeline_on_backend_with(table, route, ops, *input, mode);
    if (!out) return std::unexpected(std::move(out.error()));
    try {
      return std::make_shared<const DynamicImage>(std::move(*out));
    } catch (const std::bad_alloc&) {
      return std::unexpected(CoreError::MemoryError(""));
    }
  }

  if (telemetry) {
    reset_run_telemetry();
    push_route_span("Filter3x3");
    if (route.backend == BackendKind::Simd) {
      const std::uint64_t bytes = input->as_bytes().size();
      set_operation_path("scalar-control");
      add_vector_blocks(bytes / 16);
      add_scalar_tail(bytes % 16);
    } else {
      set_operation_path("cpu");
    }
    pop_route_span();
    PipelineTelemetry record;
    record.requested_backend = route.requested;
    record.actual_backend = route.backend;
    record.operation_count = 1;
    record.route_ns = route.route_ns;
    record.validation_ns = route.validation_ns;
    record.backend_ns = elapsed_ns(start);
    record.fallback_reason = route.reason;
    record.resource = PipelineResourceCounters{};
    record_pipeline_telemetry(std::move(record));
  }
  return input;
}

CoreResult<SharedPixels> run_pipeline_scalar_shortcut(const PipelineRoute& route, std::span<const ImageOp> ops,
                                                      const SharedPixels& input, Mode mode) {
  return run_pipeline_scalar_shortcut_with(build_backend_table(), route, ops, input, mode);
}

}  // namespace mavrel::compute
