#pragma once
// A test seam: runs one compute program once on buffers given by the
// caller and blocks until its output is read back. The batch path binds
// the same programs through the planner and the encoder; the seam lets a
// test hold each program to the CPU executor's bytes on its own.
#include <cstdint>
#include <span>
#include <vector>

#include "compute/pool_gpu/host/host_types.hpp"
#include "compute/pool_gpu/runtime/pipeline_cache.hpp"
#include "support/error.hpp"

namespace mavrel::compute::pool_gpu {

struct GpuContext;

// One binding of the program, in binding order: storage words, or the
// uniform parameter block (zero-padded to 256 bytes).
struct SeamBuffer {
  std::vector<std::uint32_t> words;
  bool uniform = false;
};

// Compiles (or fetches) `variant` through the pipeline cache, binds
// buffers[i] at binding i, dispatches `grid` once in one compute pass and
// returns the words of buffers[read_binding] after the dispatch. Errors: the
// pipeline cache's; InternalError "GPU program seam binding out of range";
// a recorded device fault ("GPU device unavailable during GPU program seam:
// ..."); the readback's.
CoreResult<std::vector<std::uint32_t>> run_gpu_program(GpuContext& ctx, const GpuShaderVariant& variant,
                                                       std::span<const SeamBuffer> buffers, std::size_t read_binding,
                                                       WorkgroupGrid grid);

}  // namespace mavrel::compute::pool_gpu
