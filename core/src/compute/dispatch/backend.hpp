#pragma once
// The compute back ends behind one interface, the process-wide table of all
// of them, and the set of active back ends.
//
// Three back ends can run a pipeline: the CPU back end (every operation that
// has a CPU executor, rows spread over the thread pool by the executors),
// the SIMD back end (128-bit vector kernels on the calling thread) and the
// GPU back end (WGSL compute shaders). Each is a stateless object that may be
// used from any thread.
//
// The table holds every back end compiled into the program, ordered by
// priority, highest first: GPU (100), SIMD (50), CPU (0). It is built once
// and never changes. The active set is what automatic routing chooses from;
// it starts as {Cpu}, so the SIMD and GPU back ends take work only after they
// have been enabled. A request for a back end by kind ignores the active set.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "compute/backend_kind.hpp"
#include "compute/backend_state.hpp"
#include "compute/op.hpp"
#include "compute/pool_cpu/run_frame.hpp"
#include "support/error.hpp"
#include "raster/dynamic.hpp"
#include "support/poisonable_mutex.hpp"

namespace mavrel::compute {

class ComputeBackend {
 public:
  virtual ~ComputeBackend() = default;

  virtual BackendKind kind() const = 0;
  // Higher is preferred.
  virtual std::uint8_t priority() const = 0;
  // Whether the back end can run the operation at all, judged by the record.
  virtual CoreResult<bool> supports_op(const ImageOp& op) const = 0;
  // Whether it can run the operation on this raster and mode.
  virtual CoreResult<bool> supports(const ImageOp& op, const raster::DynamicImage& raster,
                                    std::optional<std::string_view> mode) const = 0;
  // Runs a whole pipeline; the input is never modified.
  virtual CoreResult<raster::DynamicImage> execute(std::span<const ImageOp> ops, const raster::DynamicImage& input,
                                                   std::optional<std::string_view> mode) const = 0;
  // The second form of execution, used for pipelines whose requested back
  // end is the GPU.
  virtual CoreResult<raster::DynamicImage> execute_variant(std::span<const ImageOp> ops,
                                                           const raster::DynamicImage& input,
                                                           std::optional<std::string_view> mode) const = 0;
  // As execute, for one segment of a mixed run: when the back end refuses
  // part of it, `progress` tells how far it got (nothing, unless the back
  // end says so), so that the caller runs only the rest elsewhere.
  virtual CoreResult<raster::DynamicImage> execute_segment(std::span<const ImageOp> ops,
                                                           const raster::DynamicImage& input,
                                                           std::optional<std::string_view> mode,
                                                           pool_cpu::RunProgress& progress) const {
    (void)progress;
    return execute(ops, input, mode);
  }
  // The dispatch count to report for the pipeline when the run itself
  // recorded none.
  virtual std::optional<std::uint64_t> telemetry_resource(std::span<const ImageOp> ops) const = 0;
};

// Back ends by priority, highest first.
using BackendTable = std::span<const ComputeBackend* const>;

// The table (built on first use; every call returns the same table).
BackendTable build_backend_table();

// The back end of `kind` in `table`, or nullptr.
const ComputeBackend* find_backend(BackendTable table, BackendKind kind);

// The table's back ends' lower-case names in table order ("gpu", "simd",
// "cpu").
std::vector<std::string_view> available_backends();

}  // namespace mavrel::compute
