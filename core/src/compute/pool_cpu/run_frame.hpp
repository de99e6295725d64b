#pragma once
// What the CPU pipeline runner and the SIMD batch executor share while they
// run one list of records on one raster: the current raster (the input, read
// only, until a step produces an owned one), the mode carried from record to
// record, the run's resource counters, the telemetry entries opened and not
// closed yet, and the loop that offers each position to the runner's steps
// in order (the first step that consumes records wins).
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "compute/op.hpp"
#include "compute/telemetry.hpp"
#include "raster/dynamic.hpp"
#include "support/error.hpp"

namespace mavrel::compute::pool_cpu {

// How far a run got before a step failed: the records it finished, the
// telemetry entries finished before the failing step began, and the raster
// those records left (none: the input, untouched). A caller that goes on
// with the other records elsewhere starts from there, so that nothing that
// ran (a draw of the effect generator among it) runs twice.
struct RunProgress {
  std::size_t done = 0;
  std::size_t entries = 0;
  std::optional<raster::DynamicImage> raster;
};

class RunFrame {
 protected:
  // A step that does not apply consumes 0 records.
  using StepResult = CoreResult<std::size_t>;
  using Mode = std::optional<std::string_view>;

  // The input's bytes are the run's first counted buffer.
  RunFrame(std::span<const ImageOp> ops, const raster::DynamicImage& input, Mode mode);

  const raster::DynamicImage& current() const { return owned_ ? *owned_ : input_; }
  Mode mode() const { return mode_ ? Mode(*mode_) : Mode(); }

  // Telemetry entries: open one per record; close sets the innermost open
  // entry's path (when one is given) and finishes it.
  void open(const ImageOp& op);
  void close(std::string_view path);
  void close_n(std::size_t n, std::string_view path);
  void close_all(std::string_view path);

  // Accounts `next` and makes it the current raster.
  void accept(raster::DynamicImage next);
  void advance_mode(const ImageOp& op);
  void add_fused(std::size_t n);

  // Offers every position to `steps` in order, the first step that consumes
  // records winning (the last step must always consume); the first error
  // ends the loop.
  template <class Run>
  CoreResult<void> run_each(Run& run, std::initializer_list<StepResult (Run::*)(std::size_t)> steps) {
    std::size_t i = 0;
    while (i < ops_.size()) {
      stopped_at_ = i;
      stopped_entries_ = finished_operation_count();
      std::size_t consumed = 0;
      for (StepResult (Run::*step)(std::size_t) : steps) {
        StepResult r = (run.*step)(i);
        if (!r) return std::unexpected(std::move(r.error()));
        consumed = *r;
        if (consumed > 0) break;
      }
      i += consumed;
    }
    return {};
  }

  // Where the run stood when the step that failed began: its records up to
  // there and the raster they made.
  RunProgress take_progress() {
    RunProgress p;
    p.done = stopped_at_;
    p.entries = stopped_entries_;
    if (owned_) p.raster = std::move(*owned_);
    owned_.reset();
    return p;
  }

  // The run's result: the owned raster, or (when every record was an
  // identity Transpose run) a copy of the input, counted as a kernel buffer
  // and a conversion when there were records.
  raster::DynamicImage take_result();

  std::span<const ImageOp> ops_;
  const raster::DynamicImage& input_;
  std::optional<std::string> mode_;
  std::optional<raster::DynamicImage> owned_;  // the latest result; the input is never written
  PipelineResourceCounters counters_;
  std::size_t open_count_ = 0;  // telemetry entries opened and not closed yet
  std::size_t stopped_at_ = 0;       // the position the loop was at last
  std::size_t stopped_entries_ = 0;  // finished telemetry entries when it got there
};

}  // namespace mavrel::compute::pool_cpu
