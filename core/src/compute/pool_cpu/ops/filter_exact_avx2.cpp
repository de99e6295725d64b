// The AVX2 twin of the exact 5 × 5 convolutions: sixteen 16-bit lanes a step.
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include <immintrin.h>

#include <cstdint>

#include "compute/pool_cpu/ops/filter_exact.hpp"
#include "compute/pool_cpu/ops/filter_exact_impl.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

// Supplies 256-bit lane operations to the shared band template and instantiates it for this tier.
// The template widens source bytes to 16 bits, stores each row's horizontal sums, loads five such
// rows back to add them down, then divides and narrows to bytes. The operations hold no state.
struct Avx2Lanes {
  using I = __m256i;
  static constexpr std::size_t N = 16;
  MAVREL_TARGET_AVX2 static void widen(I& x, const std::uint8_t* p) {
    x = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  MAVREL_TARGET_AVX2 static void load(I& x, const std::uint16_t* p) {
    x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  MAVREL_TARGET_AVX2 static void store(std::uint16_t* p, const I& x) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), x);
  }
  MAVREL_TARGET_AVX2 static void narrow(std::uint8_t* p, const I& x) {
    // A 256-bit pack would work within each 128-bit half and leave the samples out of order, so
    // the halves are packed as two separate operands.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                     _mm_packus_epi16(_mm256_castsi256_si128(x), _mm256_extracti128_si256(x, 1)));
  }
  MAVREL_TARGET_AVX2 static void set1(I& x, std::uint16_t v) { x = _mm256_set1_epi16(static_cast<short>(v)); }
  MAVREL_TARGET_AVX2 static void add(I& out, const I& a, const I& b) { out = _mm256_add_epi16(a, b); }
  MAVREL_TARGET_AVX2 static void shl1(I& out, const I& a) { out = _mm256_slli_epi16(a, 1); }
  MAVREL_TARGET_AVX2 static void shl2(I& out, const I& a) { out = _mm256_slli_epi16(a, 2); }
  MAVREL_TARGET_AVX2 static void shr1(I& out, const I& a) { out = _mm256_srli_epi16(a, 1); }
  MAVREL_TARGET_AVX2 static void shr8(I& out, const I& a) { out = _mm256_srli_epi16(a, 8); }
  // Taking the high half shifts the product right by 16, and shr1 completes the 17 of the box
  // division: 50 × 5,243 = 262,150 gives 4, then 2.
  MAVREL_TARGET_AVX2 static void mulhi(I& out, const I& a, const I& b) { out = _mm256_mulhi_epu16(a, b); }
};

}  // namespace

[[gnu::flatten]] MAVREL_TARGET_AVX2 void exact5_band_avx2(const Exact5Frame& f, std::size_t y0, std::size_t y1) {
  exact5_detail::band<Avx2Lanes>(f, y0, y1);
}

}  // namespace mavrel::compute::pool_cpu
#endif
