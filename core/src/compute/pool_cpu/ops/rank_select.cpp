// Baseline build of the lane selection kernel, the pruned networks, and the
// choice between the baseline and AVX2 builds.
#include "compute/pool_cpu/ops/rank_select.hpp"

#include <utility>

#include "compute/pool_cpu/ops/rank_select_impl.hpp"
#include "support/invariant.hpp"
#include "support/simd_targets.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

// Batcher's odd-even merge sort of wires [lo, lo + n), n a power of two.
void merge(std::vector<std::pair<std::size_t, std::size_t>>& out, std::size_t lo, std::size_t n, std::size_t r) {
  // Here r is the distance between neighbouring wires of the subsequence being merged. The two
  // calls merge its even and odd members, then the loop compares the neighbours left between its
  // two ends. For n = 4, r = 1 the pairs are (0, 2), (1, 3), then (1, 2).
  const std::size_t m = r * 2;
  if (m < n) {
    merge(out, lo, n, m);
    merge(out, lo + r, n, m);
    for (std::size_t i = lo + r; i + r < lo + n; i += m) out.emplace_back(i, i + r);
  } else {
    out.emplace_back(lo, lo + r);
  }
}

void sort(std::vector<std::pair<std::size_t, std::size_t>>& out, std::size_t lo, std::size_t n) {
  // A single wire is already sorted, so a window of one value yields no comparators.
  if (n <= 1) return;
  const std::size_t half = n / 2;
  sort(out, lo, half);
  sort(out, lo + half, half);
  merge(out, lo, n, 1);
}

}  // namespace

SelectNetwork select_network(std::size_t values, std::size_t rank) {
  // The byte kernels hold their wires in an array of 64 vectors, which is why values stops at 64.
  invariant(values >= 1 && values <= 64 && rank < values, "selection network outside its range");
  SelectNetwork net;
  net.values = values;
  net.rank = rank;
  net.wires = 1;
  while (net.wires < values) net.wires *= 2;
  std::vector<std::pair<std::size_t, std::size_t>> all;
  sort(all, 0, net.wires);
  // Padding wires hold 255, which no comparator can move down: a comparator
  // whose upper wire is padding changes nothing, and one whose lower wire is
  // padding only exchanges the two wires, which is renaming.
  std::vector<std::size_t> phys(net.wires);
  std::vector<bool> padding(net.wires);
  for (std::size_t i = 0; i < net.wires; ++i) {
    phys[i] = i;
    padding[i] = i >= values;
  }
  std::vector<std::pair<std::size_t, std::size_t>> live;
  for (const auto& [a, b] : all) {
    // Tested before padding[a], so a pair of two padding wires is dropped here and never renamed.
    if (padding[b]) continue;
    if (padding[a]) {
      std::swap(phys[a], phys[b]);
      padding[a] = false;
      padding[b] = true;
      continue;
    }
    live.emplace_back(phys[a], phys[b]);
  }
  all = std::move(live);
  // From here rank names a wire. It is read only after the loop, when the renaming is final.
  net.rank = phys[rank];
  // Keep, from the last comparator back, those that touch a wire the result
  // still depends on.
  std::vector<bool> needed(net.wires, false);
  // For 3 values and rank 0, the live pairs are (0, 1), (0, 2), (1, 2). Walking back, (1, 2)
  // misses wire 0 and goes, while the other two stay.
  needed[net.rank] = true;
  std::vector<std::pair<std::size_t, std::size_t>> kept;
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (!needed[it->first] && !needed[it->second]) continue;
    // The minimum and the maximum each depend on both inputs, so both wires become needed.
    needed[it->first] = needed[it->second] = true;
    kept.push_back(*it);
  }
  // kept was filled back to front; reading it in reverse restores execution order.
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    net.pairs.push_back(static_cast<std::uint8_t>(it->first));
    net.pairs.push_back(static_cast<std::uint8_t>(it->second));
  }
  return net;
}

void select_lanes_baseline(const SelectNetwork& net, const std::uint8_t* const* in, std::uint8_t* out) {
  rank_select_detail::select_lanes(net, in, out);
}

bool has_avx2_select_lanes() { return support::tier_at_least(support::SimdTier::Avx2); }

void median9_lanes_baseline(const SelectNetwork&, const std::uint8_t* const* in, std::uint8_t* out) {
  rank_select_detail::select_fixed<rank_select_detail::MEDIAN_9>(in, out);
}
void median25_lanes_baseline(const SelectNetwork&, const std::uint8_t* const* in, std::uint8_t* out) {
  rank_select_detail::select_fixed<rank_select_detail::MEDIAN_25>(in, out);
}
void median49_lanes_baseline(const SelectNetwork&, const std::uint8_t* const* in, std::uint8_t* out) {
  rank_select_detail::select_fixed<rank_select_detail::MEDIAN_49>(in, out);
}

bool has_avx512_select_lanes() { return support::tier_at_least(support::SimdTier::Avx512); }

SelectKernel select_kernel_for(std::size_t values, std::size_t rank) {
  const bool avx2 = has_avx2_select_lanes();
  // Tested first because these builds take 64 lanes. The caller must advance by the returned lanes
  // and supply that many bytes per pointer.
  if (rank == values / 2 && has_avx512_select_lanes()) {
    if (values == 9) return {median9_lanes_avx512, WIDE_SELECT_LANES};
    if (values == 25) return {median25_lanes_avx512, WIDE_SELECT_LANES};
    if (values == 49) return {median49_lanes_avx512, WIDE_SELECT_LANES};
  }
  if (rank == values / 2) {
    // lanes keeps its default of 32 here and in the returns below.
    if (values == 9) return {avx2 ? median9_lanes_avx2 : median9_lanes_baseline};
    if (values == 25) return {avx2 ? median25_lanes_avx2 : median25_lanes_baseline};
    if (values == 49) return {avx2 ? median49_lanes_avx2 : median49_lanes_baseline};
  }
  return {select_lanes_kernel()};
}

std::size_t extreme_scratch_bytes(const ExtremeFrame& f) {
  // Two padded rows, and two more for the recurrence across long windows.
  const std::size_t rows = 2 * f.hx + 1 > rank_select_detail::DIRECT_EXTREME_MAX ? 4 : 2;
  return rows * rank_select_detail::extreme_row_bytes(f);
}

void min_band_baseline(const ExtremeFrame& f, std::size_t y0, std::size_t y1, std::uint8_t* scratch) {
  rank_select_detail::extreme_band<false>(f, y0, y1, scratch);
}
void max_band_baseline(const ExtremeFrame& f, std::size_t y0, std::size_t y1, std::uint8_t* scratch) {
  rank_select_detail::extreme_band<true>(f, y0, y1, scratch);
}

// Both builds lay out scratch alike, so extreme_scratch_bytes serves whichever is returned.
ExtremeBandKernel extreme_band_kernel(bool max) {
  if (has_avx2_select_lanes()) return max ? max_band_avx2 : min_band_avx2;
  return max ? max_band_baseline : min_band_baseline;
}

// Work goes in tiles of at most 512 bytes, so the size depends on the channels and not on the
// width: 3 channels need 50 * 512 + 2 * 524 = 26648 bytes.
std::size_t median5_scratch_bytes(const MedianFrame& f) { return rank_select_detail::median_scratch(f); }

void median5_band_baseline(const MedianFrame& f, std::size_t y0, std::size_t y1, std::uint8_t* scratch) {
  rank_select_detail::median5_band<rank_select_detail::Lanes>(f, y0, y1, scratch);
}

MedianBandKernel median5_band_kernel() {
  return has_avx2_select_lanes() ? median5_band_avx2 : median5_band_baseline;
}

SelectLanesKernel select_lanes_kernel() {
  return has_avx2_select_lanes() ? select_lanes_avx2 : select_lanes_baseline;
}

}  // namespace mavrel::compute::pool_cpu
