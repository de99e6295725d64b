#pragma once
// Shader coverage: which compute programs the GPU back end dispatched, and
// how many workgroups each received, so that a test suite can see which WGSL
// variants a workload exercised.
//
// One process-wide collector, off by default. Every dispatch site calls
// `record_shader_coverage` once per dispatch, just before it issues the
// dispatch command, with the variant's name and shader file and the x * y
// workgroups of its grid (z is always 1); a dispatch that fails its limit
// checks is not counted. While the collector is off a record is one relaxed
// atomic load: no lock, no allocation.
//
// Records are keyed by (variant name, shader file) and ordered by the
// variant name's bytes, then the shader file's bytes (a proper prefix
// first). Counters saturate at 2^64 - 1.
//
// A poisoned lock (a holder left by an exception) is never reported:
// recording skips the update, switching off leaves the records, and taking
// returns nothing.
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/poisonable_mutex.hpp"

namespace mavrel::compute::pool_gpu {

// One record as taken out of the collector.
struct ShaderCoverageRecord {
  std::string variant_name;
  std::string shader_file;
  std::uint64_t dispatches = 0;
  std::uint64_t workgroups = 0;

  friend bool operator==(const ShaderCoverageRecord&, const ShaderCoverageRecord&) = default;
};

class GpuShaderCoverage {
 public:
  GpuShaderCoverage() = default;
  GpuShaderCoverage(const GpuShaderCoverage&) = delete;
  GpuShaderCoverage& operator=(const GpuShaderCoverage&) = delete;

  // Counts one dispatch of `workgroups` workgroups; nothing while off.
  void record(std::string_view variant_name, std::string_view shader_file, std::uint64_t workgroups);
  // Switches collection on or off and returns the previous setting.
  // Switching off discards the records gathered so far.
  bool set_enabled(bool enabled);
  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
  // Takes every record out, in key order; the setting is unchanged.
  std::vector<ShaderCoverageRecord> take();

  // For tests: marks the lock as left by a failed holder.
  void poison_lock_for_tests() { lock_.poison(); }

 private:
  using Key = std::pair<std::string, std::string>;
  struct Counts {
    std::uint64_t dispatches = 0;
    std::uint64_t workgroups = 0;
  };
  // Byte order of the name, then of the file; looks up by views.
  struct KeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      const int by_name = std::string_view(a.first).compare(std::string_view(b.first));
      if (by_name != 0) return by_name < 0;
      return std::string_view(a.second) < std::string_view(b.second);
    }
  };

  std::atomic<bool> enabled_{false};
  support::PoisonableMutex lock_;
  std::map<Key, Counts, KeyLess> entries_;
};

// The process-wide collector (made on first use, never destroyed).
GpuShaderCoverage& gpu_shader_coverage();

// The process-wide collector's record: see GpuShaderCoverage::record.
inline void record_shader_coverage(std::string_view variant_name, std::string_view shader_file,
                                   std::uint64_t workgroups) {
  gpu_shader_coverage().record(variant_name, shader_file, workgroups);
}

}  // namespace mavrel::compute::pool_gpu
