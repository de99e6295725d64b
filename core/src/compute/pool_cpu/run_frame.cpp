/*
 * Bookkeeping for one run over a list of records: telemetry entries are opened and closed around
 * the work, while accept swaps in each new raster and counts it against the one it replaces. Until
 * the first accept the borrowed input is the current raster, so it and the records must outlive
 * the frame.
 */
#include "compute/pool_cpu/run_frame.hpp"

#include <utility>

#include "compute/engine/output_mode.hpp"
#include "compute/pool_cpu/pipeline.hpp"
#include "support/checked.hpp"

namespace mavrel::compute::pool_cpu {

RunFrame::RunFrame(std::span<const ImageOp> ops, const raster::DynamicImage& input, Mode mode)
    : ops_(ops), input_(input) {
  if (mode) mode_ = std::string(*mode);
  const std::uint64_t bytes = input.as_bytes().size();
  counters_.host_buffer_count = bytes > 0 ? 1 : 0;
  counters_.host_buffer_bytes = bytes;
  counters_.peak_live_host_bytes = bytes;
}

void RunFrame::open(const ImageOp& op) {
  push_route_span(op_kind_name(op.kind()));
  ++open_count_;
}

void RunFrame::close(std::string_view path) {
  if (!path.empty()) set_operation_path(path);
  pop_route_span();
  --open_count_;
}

void RunFrame::close_n(std::size_t n, std::string_view path) {
  for (std::size_t k = 0; k < n; ++k) close(path);
}

void RunFrame::close_all(std::string_view path) {
  while (open_count_ > 0) close(path);
}

void RunFrame::accept(raster::DynamicImage next) {
  // cur may refer to the raster inside owned_, so it is accounted before the assignment overwrites
  // it.
  const raster::DynamicImage& cur = current();
  record_buffer_conversion(counters_, cur.tag(), cur.sample_count(), next.tag(), next.sample_count());
  owned_ = std::move(next);
}

void RunFrame::advance_mode(const ImageOp& op) { mode_ = op_output_mode_with_operands(op, mode()); }

void RunFrame::add_fused(std::size_t n) {
  counters_.fused_operation_count = support::saturating_add<std::uint64_t>(counters_.fused_operation_count, n);
}

raster::DynamicImage RunFrame::take_result() {
  if (owned_) {
    raster::DynamicImage result = std::move(*owned_);
    // A moved-from raster would still count as present, so the optional is cleared and current()
    // falls back to the input.
    owned_.reset();
    return result;
  }
  raster::DynamicImage result = input_.clone();
  // An empty record list returns its copy uncounted.
  if (!ops_.empty()) {
    record_host_buffer(input_.as_bytes().size());
    record_buffer_conversion(counters_, input_.tag(), input_.sample_count(), result.tag(), result.sample_count());
  }
  return result;
}

}  // namespace mavrel::compute::pool_cpu
