// The 128-bit twin of the exact 5 × 5 convolutions: eight 16-bit lanes a
// step, SSE2 alone.
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include <emmintrin.h>

#include <cstdint>

#include "compute/pool_cpu/ops/filter_exact.hpp"
#include "compute/pool_cpu/ops/filter_exact_impl.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

// Supplies 128-bit lane operations to the shared band template and instantiates it for this tier.
// Bytes become 16-bit lanes for the horizontal and vertical sums, and the rounded results are
// packed back to bytes.
struct Sse2Lanes {
  using I = __m128i;
  static constexpr std::size_t N = 8;
  static void widen(I& x, const std::uint8_t* p) {
    // Loads exactly eight bytes, so the last step of a row does not read past its end.
    // Interleaving with zeros extends the bytes without a sign.
    x = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
  }
  static void load(I& x, const std::uint16_t* p) { x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void store(std::uint16_t* p, const I& x) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x); }
  static void narrow(std::uint8_t* p, const I& x) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(x, x));
  }
  static void set1(I& x, std::uint16_t v) { x = _mm_set1_epi16(static_cast<short>(v)); }
  static void add(I& out, const I& a, const I& b) { out = _mm_add_epi16(a, b); }
  static void shl1(I& out, const I& a) { out = _mm_slli_epi16(a, 1); }
  static void shl2(I& out, const I& a) { out = _mm_slli_epi16(a, 2); }
  static void shr1(I& out, const I& a) { out = _mm_srli_epi16(a, 1); }
  // The shift must be logical: a binomial sum can reach 65,280 + 128 = 65,408, which an arithmetic
  // shift would treat as negative instead of giving 255.
  static void shr8(I& out, const I& a) { out = _mm_srli_epi16(a, 8); }
  static void mulhi(I& out, const I& a, const I& b) { out = _mm_mulhi_epu16(a, b); }
};

}  // namespace

[[gnu::flatten]] void exact5_band_sse2(const Exact5Frame& f, std::size_t y0, std::size_t y1) {
  exact5_detail::band<Sse2Lanes>(f, y0, y1);
}

}  // namespace mavrel::compute::pool_cpu
#endif
