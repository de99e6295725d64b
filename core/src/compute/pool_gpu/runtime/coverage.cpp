/*
 * Counts dispatches and workgroups per compute program in one map guarded by a lock. Dispatch
 * sites add to it through the process-wide collector while the flag is on; a reader empties it
 * with `take`, or drops its contents by switching collection off. Both swap the map out under the
 * lock, so the copying and freeing hold up no dispatch.
 */
#include "compute/pool_gpu/runtime/coverage.hpp"

#include "support/checked.hpp"

namespace mavrel::compute::pool_gpu {

void GpuShaderCoverage::record(std::string_view variant_name, std::string_view shader_file,
                               std::uint64_t workgroups) {
  if (!enabled_.load(std::memory_order_relaxed)) return;
  auto guard = lock_.lock();
  if (guard.poisoned()) return;
  const std::pair<std::string_view, std::string_view> probe(variant_name, shader_file);
  // The lookup compares views, so the two key strings are allocated just for a pair that is not in
  // the map yet.
  auto it = entries_.find(probe);
  if (it == entries_.end()) {
    it = entries_.emplace(Key(std::string(variant_name), std::string(shader_file)), Counts{}).first;
  }
  it->second.dispatches = support::saturating_add(it->second.dispatches, std::uint64_t{1});
  it->second.workgroups = support::saturating_add(it->second.workgroups, workgroups);
}

bool GpuShaderCoverage::set_enabled(bool enabled) {
  const bool previous = enabled_.exchange(enabled);
  if (!enabled) {
    // Declared outside the locked block so that the old nodes are freed after the guard is gone.
    std::map<Key, Counts, KeyLess> discarded;
    {
      auto guard = lock_.lock();
      if (!guard.poisoned()) discarded.swap(entries_);
    }
  }
  return previous;
}

std::vector<ShaderCoverageRecord> GpuShaderCoverage::take() {
  std::map<Key, Counts, KeyLess> taken;
  {
    auto guard = lock_.lock();
    if (guard.poisoned()) return {};
    taken.swap(entries_);
  }
  std::vector<ShaderCoverageRecord> records;
  records.reserve(taken.size());
  for (auto& [key, counts] : taken) {
    records.push_back(ShaderCoverageRecord{key.first, key.second, counts.dispatches, counts.workgroups});
  }
  return records;
}

GpuShaderCoverage& gpu_shader_coverage() {
  // Never destroyed: dispatch sites on other threads may record while the
  // process exits.
  static GpuShaderCoverage* const collector = new GpuShaderCoverage();
  return *collector;
}

}  // namespace mavrel::compute::pool_gpu
