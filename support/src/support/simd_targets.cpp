/*
 * Finds the widest vector tier the processor supports and combines it with a process-wide cap that
 * starts from the build setting and can be changed at run time. Detection runs once and is cached,
 * while the cap is an atomic read on each query, so a new cap affects later picks only.
 */
#include "support/simd_targets.hpp"

#include <array>
#include <atomic>

#include "support/cpu_features.hpp"

namespace mavrel::support {

namespace {

// Indexed by the numeric value of SimdTier, so the order must match the enum; the name lookups
// cast indices straight to tiers.
constexpr std::array<std::string_view, 6> NAMES{"scalar", "sse2", "sse4.1", "avx2", "avx512", "avx512-icl"};

SimdTier detect_tier() {
  const CpuFeatures& f = cpu_features();
#if MAVREL_X86_64
  // Tested from widest to narrowest, and a tier needs its full feature set: AVX-512 F and BW
  // without VL falls back to Avx2.
  if (f.avx2 && f.fma && f.avx512f && f.avx512bw && f.avx512vl) {
    return f.avx512vbmi && f.avx512vnni ? SimdTier::Avx512Icl : SimdTier::Avx512;
  }
  if (f.avx2 && f.fma) return SimdTier::Avx2;
  if (f.ssse3 && f.sse41) return SimdTier::Sse41;
  return SimdTier::Sse2;
#else
  (void)f;
  return SimdTier::Scalar;
#endif
}

// The cap a build sets (MAVREL_SIMD_TIER_CAP, a tier name), or none.
constexpr SimdTier build_cap() {
#if defined(MAVREL_SIMD_TIER_CAP)
  constexpr std::string_view name = MAVREL_SIMD_TIER_CAP;
  for (std::size_t i = 0; i < NAMES.size(); ++i) {
    if (NAMES[i] == name) return static_cast<SimdTier>(i);
  }
  static_assert(name == "scalar" || name == "sse2" || name == "sse4.1" || name == "avx2" || name == "avx512" ||
                    name == "avx512-icl",
                "MAVREL_SIMD_TIER_CAP names no tier");
#endif
  return SimdTier::Avx512Icl;
}

std::atomic<std::uint8_t> g_cap{static_cast<std::uint8_t>(build_cap())};

}  // namespace

std::string_view tier_name(SimdTier tier) {
  const auto i = static_cast<std::size_t>(tier);
  return i < NAMES.size() ? NAMES[i] : std::string_view{"unknown"};
}

std::optional<SimdTier> parse_tier(std::string_view name) {
  for (std::size_t i = 0; i < NAMES.size(); ++i) {
    if (NAMES[i] == name) return static_cast<SimdTier>(i);
  }
  return std::nullopt;
}

SimdTier detected_tier() {
  static const SimdTier tier = detect_tier();
  return tier;
}

SimdTier active_tier() {
  const auto cap = g_cap.load(std::memory_order_relaxed);
  const auto detected = static_cast<std::uint8_t>(detected_tier());
  // The smaller value wins: a cap of Avx512Icl (5) on an Avx2 (3) processor gives Avx2.
  return static_cast<SimdTier>(cap < detected ? cap : detected);
}

SimdTier set_tier_cap(SimdTier cap) {
  return static_cast<SimdTier>(g_cap.exchange(static_cast<std::uint8_t>(cap), std::memory_order_relaxed));
}

}  // namespace mavrel::support
