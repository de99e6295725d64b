#pragma once
// Vector code in one place: the architecture guard, the target macros that
// compile a function for an instruction set, the named feature tiers, and the
// one way a kernel family picks its twin.
//
// A kernel family has a scalar twin (the reference) and vector twins with the
// same signature, each written for one tier: the 128-bit twins (SSE2 alone,
// or up to SSE4.1 with SSSE3's byte shuffles where they need them), AVX2 (with
// FMA) and AVX-512. The twins live in sibling files, `*_sse41.cpp`,
// `*_avx2.cpp`, `*_avx512.cpp`, whose functions carry the tier's target macro
// and whose helpers stay in an anonymous namespace, so nothing compiled for a
// wide tier can be merged by the linker into code that runs elsewhere.
//
// A family lists its twins in a `Twins` table and calls `pick()` each time it
// runs (one relaxed atomic load and a few compares): the fastest twin whose
// tier the processor has and the tier cap admits, together with that tier, so
// that the caller's telemetry names the kernel that ran. Tests and benchmarks
// lower the cap to run a slower twin on a wide processor (`ScopedTierCap`);
// a build can lower it for the whole process (`MAVREL_SIMD_TIER_CAP`, a CMake
// setting), so that the module as a caller sees it can be measured with, say,
// AVX2 as its widest twin.
#include <cstdint>
#include <optional>
#include <string_view>

// The architecture guard: vector twins exist for x86-64 compiled by GCC or
// Clang; elsewhere every family runs its scalar twin.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define MAVREL_X86_64 1
#else
#define MAVREL_X86_64 0
#endif

#if MAVREL_X86_64
// The instruction sets of each tier, as the compiler's target names them.
// The 128-bit tier: SSE2 is always there on x86-64; SSSE3 and SSE4.1 are
// named so that the twins that need them compile for them.
#define MAVREL_TARGET_FEATURES_SSE41 "sse2,ssse3,sse4.1"
// The 256-bit tier: AVX2 with FMA (every AVX2 processor has both).
#define MAVREL_TARGET_FEATURES_AVX2 "avx2,fma"
// The 512-bit tier: the foundation with byte/word and 128/256-bit forms.
#define MAVREL_TARGET_FEATURES_AVX512 "avx2,fma,avx512f,avx512bw,avx512vl"
// The 512-bit tier with byte permutes and dot products (VBMI, VNNI).
#define MAVREL_TARGET_FEATURES_AVX512_ICL "avx2,fma,avx512f,avx512bw,avx512vl,avx512vbmi,avx512vnni"

// One function compiled for a tier.
#define MAVREL_TARGET_SSE41 __attribute__((target(MAVREL_TARGET_FEATURES_SSE41)))
#define MAVREL_TARGET_AVX2 __attribute__((target(MAVREL_TARGET_FEATURES_AVX2)))
#define MAVREL_TARGET_AVX512 __attribute__((target(MAVREL_TARGET_FEATURES_AVX512)))
#define MAVREL_TARGET_AVX512_ICL __attribute__((target(MAVREL_TARGET_FEATURES_AVX512_ICL)))

// A region of a file compiled for a tier:
// MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_AVX2) ... MAVREL_END_TARGET.
#define MAVREL_PRAGMA(x) _Pragma(#x)
#define MAVREL_BEGIN_TARGET(features) _Pragma("GCC push_options") MAVREL_PRAGMA(GCC target(features))
#define MAVREL_END_TARGET _Pragma("GCC pop_options")
#endif

namespace mavrel::support {

// The named feature tiers, each admitting everything below it.
enum class SimdTier : std::uint8_t {
  Scalar = 0,     // no vector code
  Sse2 = 1,       // the x86-64 baseline
  Sse41 = 2,      // SSE2, SSSE3, SSE4.1
  Avx2 = 3,       // AVX2 and FMA
  Avx512 = 4,     // AVX-512 F, BW, VL
  Avx512Icl = 5,  // and VBMI, VNNI
};

// "scalar", "sse2", "sse4.1", "avx2", "avx512", "avx512-icl".
std::string_view tier_name(SimdTier tier);

// The tier a name gives (the names above); none for another name.
std::optional<SimdTier> parse_tier(std::string_view name);

// The widest tier this processor (and its operating system) runs.
SimdTier detected_tier();

// The widest tier twins are picked from: the detected tier, lowered by the
// cap.
SimdTier active_tier();

// Whether twins of `tier` may run now.
inline bool tier_at_least(SimdTier tier) { return active_tier() >= tier; }

// Lowers (or raises back, never past the detected tier) the widest tier for
// the whole process and returns the previous cap. For tests and benchmarks:
// kernels already running keep their twin.
SimdTier set_tier_cap(SimdTier cap);

// The cap for a scope (restored when it ends).
class ScopedTierCap {
 public:
  explicit ScopedTierCap(SimdTier cap) : previous_(set_tier_cap(cap)) {}
  ~ScopedTierCap() { set_tier_cap(previous_); }
  ScopedTierCap(const ScopedTierCap&) = delete;
  ScopedTierCap& operator=(const ScopedTierCap&) = delete;

 private:
  SimdTier previous_;
};

// A twin picked to run and its tier.
template <class Fn>
struct Picked {
  Fn fn = nullptr;
  SimdTier tier = SimdTier::Scalar;

  bool vector() const { return tier != SimdTier::Scalar; }
};

// A kernel family's twins, one per tier (none where a tier has no twin of its
// own: the next narrower one serves). The scalar twin is required.
template <class Fn>
struct Twins {
  Fn scalar = nullptr;
  Fn sse2 = nullptr;
  Fn sse41 = nullptr;
  Fn avx2 = nullptr;
  Fn avx512 = nullptr;
  Fn avx512_icl = nullptr;

  // The twin of exactly `tier`; none where the family has none.
  Fn at(SimdTier tier) const {
    switch (tier) {
      case SimdTier::Scalar: return scalar;
      case SimdTier::Sse2: return sse2;
      case SimdTier::Sse41: return sse41;
      case SimdTier::Avx2: return avx2;
      case SimdTier::Avx512: return avx512;
      case SimdTier::Avx512Icl: return avx512_icl;
    }
    return nullptr;
  }

  // The widest twin at or below `limit`.
  Picked<Fn> pick_up_to(SimdTier limit) const {
    for (int t = static_cast<int>(limit); t > 0; --t) {
      const auto tier = static_cast<SimdTier>(t);
      if (Fn f = at(tier)) return {f, tier};
    }
    return {scalar, SimdTier::Scalar};
  }

  // The widest twin the processor and the cap admit.
  Picked<Fn> pick() const { return pick_up_to(active_tier()); }
};

}  // namespace mavrel::support
