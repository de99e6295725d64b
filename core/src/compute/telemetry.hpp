#pragma once
// Per-thread pipeline telemetry: how the last image pipeline of a thread ran
// (requested and actual back end, timings, fallback reason, buffers) and,
// operation by operation, which code path ran and how much was vectorised.
//
// Everything is thread-local and lock-free. Recording happens only while the
// calling thread has switched telemetry on; while it is off every recording
// call below is a single test of an inline thread-local flag, so back ends
// and kernels may call them unconditionally. The take_* read-outs and
// reset_operation_telemetry work whatever the flag says.
//
// Operation names and path labels are referenced, never copied: they must be
// texts of static storage duration (string literals, constant name tables).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "compute/backend_kind.hpp"
#include "raster/buffer.hpp"

namespace mavrel::compute {

// One entry per executed (or refused) operation.
struct OperationTelemetry {
  std::string_view operation;  // display name of the operation (static text)
  std::string_view path;       // label of the code path that ran it (static text)
  std::uint64_t vector_block_count = 0;
  std::uint64_t scalar_tail_count = 0;
  std::uint64_t mode_conversion_count = 0;
  std::uint64_t handoff_count = 0;

  friend bool operator==(const OperationTelemetry&, const OperationTelemetry&) = default;
};

// The resource counters of one pipeline run, every one saturating. The last
// two carry the thread's kernel buffer counter once the pipeline runner has
// assembled a PipelineTelemetry; the read-out does not show them.
struct PipelineResourceCounters {
  std::uint64_t upload_bytes = 0;
  std::uint64_t readback_bytes = 0;
  std::uint64_t auxiliary_bytes = 0;
  std::uint64_t parameter_bytes = 0;
  std::uint64_t retained_cache_bytes = 0;
  std::uint64_t full_frame_copy_count = 0;
  std::uint64_t mode_conversion_count = 0;
  std::uint64_t host_buffer_count = 0;
  std::uint64_t host_buffer_bytes = 0;
  std::uint64_t peak_live_host_bytes = 0;
  std::uint64_t fused_operation_count = 0;
  std::uint64_t kernel_buffer_count = 0;
  std::uint64_t kernel_buffer_bytes = 0;

  friend bool operator==(const PipelineResourceCounters&, const PipelineResourceCounters&) = default;
};

// Adds a later part's counters to `into`, saturating; the two high-water marks
// (retained cache and peak live host bytes) take the larger value instead.
void merge_resource_counters(PipelineResourceCounters& into, const PipelineResourceCounters& c);

// The record of one pipeline run, assembled by the pipeline runner.
struct PipelineTelemetry {
  std::optional<BackendKind> requested_backend;  // none: routed automatically
  BackendKind actual_backend = BackendKind::Cpu;
  std::uint64_t operation_count = 0;
  std::uint64_t route_ns = 0;
  std::uint64_t validation_ns = 0;
  std::uint64_t backend_ns = 0;
  std::optional<std::uint64_t> dispatch_count;
  std::optional<std::string> fallback_reason;
  std::uint64_t resize_coeff_cache_hits = 0;
  std::uint64_t resize_coeff_cache_misses = 0;
  std::optional<PipelineResourceCounters> resource;

  friend bool operator==(const PipelineTelemetry&, const PipelineTelemetry&) = default;
};

// The back end that took work over and why.
struct FallbackReason {
  BackendKind kind = BackendKind::Cpu;
  std::string text;

  friend bool operator==(const FallbackReason&, const FallbackReason&) = default;
};

struct ResizeCoeffCacheCounters {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;

  friend bool operator==(const ResizeCoeffCacheCounters&, const ResizeCoeffCacheCounters&) = default;
};

// Count and total size of the host buffers that kernels allocated.
struct KernelBufferCounter {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;

  friend bool operator==(const KernelBufferCounter&, const KernelBufferCounter&) = default;
};

// The read-out as a value tree that converts one to one into Python values:
// None, int, str, list, or dict. A dict keeps its keys in insertion order;
// keys are static texts.
struct TelemetryValue {
  struct Item;
  using List = std::vector<TelemetryValue>;
  using Dict = std::vector<Item>;
  using Storage = std::variant<std::monostate, std::uint64_t, std::string, List, Dict>;

  Storage value;

  TelemetryValue() = default;
  TelemetryValue(std::uint64_t v) : value(v) {}
  TelemetryValue(std::string v) : value(std::move(v)) {}
  TelemetryValue(List v) : value(std::move(v)) {}
  TelemetryValue(Dict v) : value(std::move(v)) {}

  bool is_none() const { return std::holds_alternative<std::monostate>(value); }
  const std::uint64_t* as_int() const { return std::get_if<std::uint64_t>(&value); }
  const std::string* as_str() const { return std::get_if<std::string>(&value); }
  const List* as_list() const { return std::get_if<List>(&value); }
  const Dict* as_dict() const { return std::get_if<Dict>(&value); }

  friend bool operator==(const TelemetryValue&, const TelemetryValue&) = default;
};

struct TelemetryValue::Item {
  std::string_view key;
  TelemetryValue value;

  friend bool operator==(const Item&, const Item&) = default;
};

namespace telemetry_detail {

// The calling thread's switch. Constant-initialised and trivially
// destructible, so reading it needs no thread-local initialisation check.
inline constinit thread_local bool enabled = false;

// The recording bodies, entered only with the flag set.
void push_route_span(std::string_view name);
void pop_route_span();
void set_operation_path(std::string_view label);
void add_vector_blocks(std::uint64_t n);
void add_scalar_tail(std::uint64_t n);
void add_mode_conversions(std::uint64_t n);
void count_handoff();
void record_unsupported_operation(std::string_view name);
void record_fallback_reason(BackendKind kind, std::string text);
void store_resource_record(const PipelineResourceCounters& counters);
void record_host_buffer(std::uint64_t bytes);
void store_dispatch_count(std::uint64_t count);
void count_resize_coeff_cache_hit();
void count_resize_coeff_cache_miss();
void record_pipeline_telemetry(PipelineTelemetry record);

}  // namespace telemetry_detail

// Whether the calling thread records telemetry.
inline bool pipeline_telemetry_enabled() noexcept { return telemetry_detail::enabled; }

// Switches the calling thread's telemetry and returns the previous setting.
// Switching off discards everything recorded and pending on the thread;
// switching on discards nothing.
bool set_pipeline_telemetry(bool enabled);

// --- Operation entries ---

// Opens an entry {name, "scalar-control", 0, 0, 0, pending handoffs} and
// resets the pending handoff count.
inline void push_route_span(std::string_view name) {
  if (telemetry_detail::enabled) [[unlikely]] telemetry_detail::push_route_span(name);
}

// Moves the innermost open entry to the end of the finished list.
inline void pop_route_span() {
  if (telemetry_detail::enabled) [[unlikely]] telemetry_detail::pop_route_span();
}

// Sets the innermost open entry's path label.
inline void set_operation_path(std::string_view label) {
  if (telemetry_detail::enabled) [[unlikely]] telemetry_detail::set_operation_path(label);
}

// Adds n vector blocks to the innermost open entry and marks its path
// "vector", except that a "native-copy" path stays as it is. A count of 0
// changes nothing.
inline void add_vector_blocks(std::uint64_t n) {
  if (telemetry_detail::enabled) [[unlikely]] telemetry_detail::add_vector_blocks(n);
}

// Adds n scalar tail elements to the innermost open entry.
inline void add_scalar_tail(std::uint64_t n) {
  if (telemetry_detail::enabled) [[unlikely]] telemetry_detail::add_scalar_tail(n);
}

// Adds n storage-changing buffer conversions to the innermost open entry,
// or, when none is open, to the last finished one (nothing when neither
// exists). A conversion is usually accounted right after its entry closed.
inline void add_mode_conversions(std::uint64_t n) {
  if (telemetry_detail::enabled) [[unlikely]] telemetry_detail::add_mode_conversions(n);
}

// Counts one handoff on the innermost open entry, or as pending for the next
// entry to be opened when none is open.
inline void count_handoff() {
  if (telemetry_detail::enabled) [[unlikely]] telemetry_detail::count_handoff();
}

// Appends the finished entry {name, "unsupported", 0, 0, 0, 0}.
inline void record_unsupported_operation(std::string_view name) {
  if (telemetry_detail::enabled) [[unlikely]] telemetry_detail::record_unsupported_operation(name);
}

// Empties the finished list and the open-entry stack and clears the pending
// handoff count, whether telemetry is on or off. Called at the start of each
// pipeline run so that the lists hold one pipeline's entries.
void reset_operation_telemetry();

// The number of finished entries of the thread (whatever the flag says).
std::size_t finished_operation_count();

// Forgets what an attempt recorded after `finished` entries had finished:
// the later finished entries, every open entry and the pending handoff
// count. Used when a back end's attempt is discarded and rerun elsewhere.
void discard_operations_after(std::size_t finished);

// --- Fallback reason ---

// Replaces the thread's fallback record.
inline void record_fallback_reason(BackendKind kind, std::string text) {
  if (telemetry_detail::enabled) [[unlikely]] telemetry_detail::record_fallback_reason(kind, std::move(text));
}

// A hand-over to the CPU back end: records (Cpu, text) and counts a handoff.
inline void note_fallback(std::string text) {
  if (telemetry_detail::enabled) [[unlikely]] {
    telemetry_detail::record_fallback_reason(BackendKind::Cpu, std::move(text));
    telemetry_detail::count_handoff();
  }
}

// Removes and returns the thread's fallback record.
std::optional<FallbackReason> take_fallback_reason();

// --- Resource records and counters ---

// Stores a back end's run counters as the pending resource record,
// replacing any previous one.
inline void store_resource_record(const PipelineResourceCounters& counters) {
  if (telemetry_detail::enabled) [[unlikely]] telemetry_detail::store_resource_record(counters);
}

// Removes and returns the pending resource record.
std::optional<PipelineResourceCounters> take_resource_record();

// Counts one kernel host buffer of `bytes` bytes.
inline void record_host_buffer(std::uint64_t bytes) {
  if (telemetry_detail::enabled) [[unlikely]] telemetry_detail::record_host_buffer(bytes);
}

// A zero-filled buffer of n bytes, counted like record_host_buffer(n). An
// allocation failure throws std::bad_alloc like any vector allocation.
raster::Samples<std::uint8_t> alloc_zeroed_counted(std::size_t n);
// The same without the fill, for a kernel that writes every byte.
raster::Samples<std::uint8_t> alloc_uninit_counted(std::size_t n);

// The number of GPU dispatches of the current run, replacing an earlier one.
inline void store_dispatch_count(std::uint64_t count) {
  if (telemetry_detail::enabled) [[unlikely]] telemetry_detail::store_dispatch_count(count);
}

// Resize coefficient cache lookups.
inline void count_resize_coeff_cache_hit() {
  if (telemetry_detail::enabled) [[unlikely]] telemetry_detail::count_resize_coeff_cache_hit();
}
inline void count_resize_coeff_cache_miss() {
  if (telemetry_detail::enabled) [[unlikely]] telemetry_detail::count_resize_coeff_cache_miss();
}

// Read-and-clear of the per-run counters, used when a PipelineTelemetry is
// assembled (and to clear them before a run). They work with telemetry off.
std::optional<std::uint64_t> take_dispatch_count();
ResizeCoeffCacheCounters take_resize_coeff_cache_counters();
KernelBufferCounter take_kernel_buffer_counter();

// --- Pipeline records ---

// Replaces the thread's last pipeline record.
inline void record_pipeline_telemetry(PipelineTelemetry record) {
  if (telemetry_detail::enabled) [[unlikely]] telemetry_detail::record_pipeline_telemetry(std::move(record));
}

// Removes the finished entries and the last pipeline record from the thread
// and returns them as a value tree:
// - neither: None;
// - entries but no record: {"operation_telemetry": [...]};
// - otherwise {"requested_backend", "actual_backend", "operation_count",
//   "route_ns", "validation_ns", "backend_ns", "dispatch_count",
//   "fallback_reason", "resize_coeff_cache_hits", "resize_coeff_cache_misses",
//   "operation_telemetry", "resource"} in that order.
// Each entry is {"operation", "path", "vector_block_count",
// "scalar_tail_count", "mode_conversion_count", "handoff_count"}; "resource"
// is None or a dict of the first eleven resource counters in their order.
TelemetryValue take_pipeline_telemetry();

}  // namespace mavrel::compute
