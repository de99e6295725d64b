/*
 * Keeps one record of pipeline activity per thread and turns it into a value tree on request. The
 * recording bodies in telemetry_detail are reached through the inline wrappers of the header,
 * which test the thread's flag first, so the bodies themselves do not test it. Operations go
 * through a stack of open entries into a finished list, while fallback, resource, dispatch and
 * cache figures sit in separate slots. The take_* functions move a slot out and leave it empty, so
 * a second read without new recording finds nothing. A run therefore clears its leftovers first,
 * records, and is read out before telemetry is switched off, since switching off wipes the
 * thread's state.
 */
#include "compute/telemetry.hpp"

#include <algorithm>
#include <limits>

#include "raster/buffer.hpp"
#include "support/checked.hpp"

namespace mavrel::compute {
namespace {

using support::saturating_add;

constexpr std::string_view PATH_SCALAR_CONTROL = "scalar-control";
constexpr std::string_view PATH_UNSUPPORTED = "unsupported";
constexpr std::string_view PATH_VECTOR = "vector";
constexpr std::string_view PATH_NATIVE_COPY = "native-copy";

// Everything a thread records. Created empty on the thread's first use and
// released when the thread ends; only the owning thread ever touches it.
struct ThreadTelemetry {
  std::vector<OperationTelemetry> open;      // innermost entry last
  std::vector<OperationTelemetry> finished;  // in closing order
  // Handoffs counted while no entry was open; the next push_route_span moves them into its new
  // entry.
  std::uint64_t pending_handoffs = 0;
  std::optional<FallbackReason> fallback;
  std::optional<PipelineResourceCounters> resource;
  std::optional<std::uint64_t> dispatch_count;
  ResizeCoeffCacheCounters cache;
  KernelBufferCounter kernel_buffers;
  std::optional<PipelineTelemetry> last_pipeline;
};

// The reference is to the calling thread's own instance, so it must not be handed to another
// thread.
ThreadTelemetry& state() {
  thread_local ThreadTelemetry s;
  return s;
}

// The pointer goes into the vector's storage: use it at once, because a later push or pop on the
// stack may invalidate it.
OperationTelemetry* innermost_open() {
  auto& open = state().open;
  return open.empty() ? nullptr : &open.back();
}

// Keeps "not recorded" apart from a recorded zero: an empty optional becomes None, while 0 stays
// the integer 0.
TelemetryValue optional_int(const std::optional<std::uint64_t>& v) {
  return v ? TelemetryValue(*v) : TelemetryValue();
}

TelemetryValue operation_list(const std::vector<OperationTelemetry>& entries) {
  TelemetryValue::List list;
  list.reserve(entries.size());
  for (const auto& e : entries) {
    // Operation and path are copied into owned strings here; only the dict keys still refer to
    // static text.
    list.emplace_back(TelemetryValue::Dict{
        {"operation", std::string(e.operation)},
        {"path", std::string(e.path)},
        {"vector_block_count", e.vector_block_count},
        {"scalar_tail_count", e.scalar_tail_count},
        {"mode_conversion_count", e.mode_conversion_count},
        {"handoff_count", e.handoff_count},
    });
  }
  return TelemetryValue(std::move(list));
}

// The kernel buffer words are internal bookkeeping and stay out of the dict.
TelemetryValue resource_dict(const PipelineResourceCounters& r) {
  return TelemetryValue(TelemetryValue::Dict{
      {"upload_bytes", r.upload_bytes},
      {"readback_bytes", r.readback_bytes},
      {"auxiliary_bytes", r.auxiliary_bytes},
      {"parameter_bytes", r.parameter_bytes},
      {"retained_cache_bytes", r.retained_cache_bytes},
      {"full_frame_copy_count", r.full_frame_copy_count},
      {"mode_conversion_count", r.mode_conversion_count},
      {"host_buffer_count", r.host_buffer_count},
      {"host_buffer_bytes", r.host_buffer_bytes},
      {"peak_live_host_bytes", r.peak_live_host_bytes},
      {"fused_operation_count", r.fused_operation_count},
  });
}

}  // namespace

// Parts of a run do not necessarily peak together, so high-water marks are not summed: peaks of
// 100 and 60 bytes merge to 100, whereas uploads of 100 and 60 merge to 160.
void merge_resource_counters(PipelineResourceCounters& into, const PipelineResourceCounters& c) {
  into.upload_bytes = saturating_add(into.upload_bytes, c.upload_bytes);
  into.readback_bytes = saturating_add(into.readback_bytes, c.readback_bytes);
  into.auxiliary_bytes = saturating_add(into.auxiliary_bytes, c.auxiliary_bytes);
  into.parameter_bytes = saturating_add(into.parameter_bytes, c.parameter_bytes);
  into.retained_cache_bytes = std::max(into.retained_cache_bytes, c.retained_cache_bytes);
  into.full_frame_copy_count = saturating_add(into.full_frame_copy_count, c.full_frame_copy_count);
  into.mode_conversion_count = saturating_add(into.mode_conversion_count, c.mode_conversion_count);
  into.host_buffer_count = saturating_add(into.host_buffer_count, c.host_buffer_count);
  into.host_buffer_bytes = saturating_add(into.host_buffer_bytes, c.host_buffer_bytes);
  into.peak_live_host_bytes = std::max(into.peak_live_host_bytes, c.peak_live_host_bytes);
  into.fused_operation_count = saturating_add(into.fused_operation_count, c.fused_operation_count);
  into.kernel_buffer_count = saturating_add(into.kernel_buffer_count, c.kernel_buffer_count);
  into.kernel_buffer_bytes = saturating_add(into.kernel_buffer_bytes, c.kernel_buffer_bytes);
}

namespace telemetry_detail {

void push_route_span(std::string_view name) {
  auto& s = state();
  // The entry starts on the scalar label and keeps it unless a kernel reports vector blocks or
  // sets another path.
  s.open.push_back(OperationTelemetry{name, PATH_SCALAR_CONTROL, 0, 0, 0, s.pending_handoffs});
  s.pending_handoffs = 0;
}

void pop_route_span() {
  auto& s = state();
  // An empty stack is legitimate: telemetry may have been switched on between a push and its pop,
  // or a reset may have cleared the stack in between.
  if (s.open.empty()) return;
  // Nested spans finish from the inside out, so an inner operation precedes its enclosing one in
  // the finished list.
  s.finished.push_back(s.open.back());
  s.open.pop_back();
}

void set_operation_path(std::string_view label) {
  if (auto* e = innermost_open()) e->path = label;
}

void add_vector_blocks(std::uint64_t n) {
  if (n == 0) return;
  auto* e = innermost_open();
  if (e == nullptr) return;
  e->vector_block_count = saturating_add(e->vector_block_count, n);
  // The labels are compared by text, not by address, so a "native-copy" label set from another
  // literal is recognised too. Any other label set earlier is overwritten; one set afterwards
  // through set_operation_path stands until the next non-zero block count.
  if (e->path != PATH_NATIVE_COPY) e->path = PATH_VECTOR;
}

void add_scalar_tail(std::uint64_t n) {
  if (auto* e = innermost_open()) e->scalar_tail_count = saturating_add(e->scalar_tail_count, n);
}

void add_mode_conversions(std::uint64_t n) {
  auto& s = state();
  OperationTelemetry* e = !s.open.empty() ? &s.open.back() : !s.finished.empty() ? &s.finished.back() : nullptr;
  if (e != nullptr) e->mode_conversion_count = saturating_add(e->mode_conversion_count, n);
}

void count_handoff() {
  auto& s = state();
  if (auto* e = innermost_open()) {
    e->handoff_count = saturating_add(e->handoff_count, std::uint64_t{1});
  } else {
    s.pending_handoffs = saturating_add(s.pending_handoffs, std::uint64_t{1});
  }
}

void record_unsupported_operation(std::string_view name) {
  // Goes straight to the finished list without touching the stack. Pending handoffs are not
  // consumed and stay for the next entry that is opened.
  state().finished.push_back(OperationTelemetry{name, PATH_UNSUPPORTED, 0, 0, 0, 0});
}

void record_fallback_reason(BackendKind kind, std::string text) {
  state().fallback = FallbackReason{kind, std::move(text)};
}

void store_resource_record(const PipelineResourceCounters& counters) { state().resource = counters; }

void record_host_buffer(std::uint64_t bytes) {
  auto& k = state().kernel_buffers;
  k.count = saturating_add(k.count, std::uint64_t{1});
  k.bytes = saturating_add(k.bytes, bytes);
}

void store_dispatch_count(std::uint64_t count) { state().dispatch_count = count; }

void count_resize_coeff_cache_hit() {
  auto& c = state().cache;
  c.hits = saturating_add(c.hits, std::uint64_t{1});
}

void count_resize_coeff_cache_miss() {
  auto& c = state().cache;
  c.misses = saturating_add(c.misses, std::uint64_t{1});
}

void record_pipeline_telemetry(PipelineTelemetry record) { state().last_pipeline = std::move(record); }

}  // namespace telemetry_detail

// The returned value lets a caller restore the earlier setting. Restoring false discards the
// records, so they must be read out before that.
bool set_pipeline_telemetry(bool enabled) {
  const bool previous = telemetry_detail::enabled;
  telemetry_detail::enabled = enabled;
  if (!enabled) {
    // Release the storage too: a thread that switched telemetry off keeps
    // nothing of what it recorded.
    state() = ThreadTelemetry{};
  }
  return previous;
}

// Clears operation entries only; the fallback, resource, dispatch, cache and buffer slots and the
// last pipeline record keep their contents until taken.
void reset_operation_telemetry() {
  auto& s = state();
  s.finished.clear();
  s.open.clear();
  s.pending_handoffs = 0;
}

std::size_t finished_operation_count() { return state().finished.size(); }

void discard_operations_after(std::size_t finished) {
  auto& s = state();
  // The size test matters because resize would otherwise grow the list with blank entries. With a
  // mark of 3, five finished entries are cut to the first three, and two are left as they are.
  if (s.finished.size() > finished) s.finished.resize(finished);
  s.open.clear();
  s.pending_handoffs = 0;
}

// The exchange is what empties the slot: merely moving from an optional would leave it engaged
// with a moved-from text.
std::optional<FallbackReason> take_fallback_reason() { return std::exchange(state().fallback, std::nullopt); }

std::optional<PipelineResourceCounters> take_resource_record() {
  return std::exchange(state().resource, std::nullopt);
}

raster::Samples<std::uint8_t> alloc_zeroed_counted(std::size_t n) {
  raster::Samples<std::uint8_t> buffer = raster::zeroed_samples<std::uint8_t>(n);
  // Counted after the allocation, so one that throws leaves the counter unchanged. This is the
  // flag-testing wrapper, so nothing is counted while telemetry is off.
  record_host_buffer(static_cast<std::uint64_t>(n));
  return buffer;
}

raster::Samples<std::uint8_t> alloc_uninit_counted(std::size_t n) {
  raster::Samples<std::uint8_t> buffer = raster::uninit_samples<std::uint8_t>(n);
  record_host_buffer(static_cast<std::uint64_t>(n));
  return buffer;
}

std::optional<std::uint64_t> take_dispatch_count() { return std::exchange(state().dispatch_count, std::nullopt); }

ResizeCoeffCacheCounters take_resize_coeff_cache_counters() { return std::exchange(state().cache, {}); }

KernelBufferCounter take_kernel_buffer_counter() { return std::exchange(state().kernel_buffers, {}); }

TelemetryValue take_pipeline_telemetry() {
  auto& s = state();
  // Both slots are emptied before the branches below, so every return path consumes them. Entries
  // still open stay on the stack and are not reported.
  std::vector<OperationTelemetry> finished = std::exchange(s.finished, {});
  std::optional<PipelineTelemetry> record = std::exchange(s.last_pipeline, std::nullopt);

  if (!record) {
    if (finished.empty()) return TelemetryValue();
    return TelemetryValue(TelemetryValue::Dict{{"operation_telemetry", operation_list(finished)}});
  }

  const PipelineTelemetry& r = *record;
  TelemetryValue requested;
  if (r.requested_backend) requested = TelemetryValue(std::string(backend_kind_lower_name(*r.requested_backend)));
  TelemetryValue fallback;
  if (r.fallback_reason) fallback = TelemetryValue(*r.fallback_reason);

  // The cache counts and the resource block come from the assembled record, not from the thread's
  // live counters, which this call leaves alone.
  return TelemetryValue(TelemetryValue::Dict{
      {"requested_backend", std::move(requested)},
      {"actual_backend", std::string(backend_kind_lower_name(r.actual_backend))},
      {"operation_count", r.operation_count},
      {"route_ns", r.route_ns},
      {"validation_ns", r.validation_ns},
      {"backend_ns", r.backend_ns},
      {"dispatch_count", optional_int(r.dispatch_count)},
      {"fallback_reason", std::move(fallback)},
      {"resize_coeff_cache_hits", r.resize_coeff_cache_hits},
      {"resize_coeff_cache_misses", r.resize_coeff_cache_misses},
      {"operation_telemetry", operation_list(finished)},
      {"resource", r.resource ? resource_dict(*r.resource) : TelemetryValue()},
  });
}

}  // namespace mavrel::compute
