// The 128-bit twin of the nearest gathers: block shuffles and quarter
// windows (SSSE3), pixels of other blocks copied one by one.
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ops/nearest_rows.hpp"

MAVREL_BEGIN_TARGET(MAVREL_TARGET_FEATURES_SSE41)
#include "ops/nearest_rows_impl.hpp"
#include "ops/nearest_rows_vector.hpp"

namespace mavrel::ops::nearest {
namespace {

// Blocks of 16 output bytes from four windows each (ColumnPlan::quarters),
// each shuffled into its place and ORed.
void quarter_row(const std::uint8_t* src, std::uint8_t* dst, const ColumnPlan& plan) {
  quarter_row(src, dst, plan, [](const auto& at, const std::uint8_t* control) {
    const auto* c = reinterpret_cast<const __m128i*>(control);
    const auto part = [&](std::uint32_t k) { return _mm_shuffle_epi8(at(k), _mm_loadu_si128(c + k)); };
    return _mm_or_si128(_mm_or_si128(part(0), part(1)), _mm_or_si128(part(2), part(3)));
  });
}

}  // namespace

void gather_rows_sse41(const GatherJob& job, std::size_t begin, std::size_t end) {
  const ColumnPlan& plan = *job.plan;
  gather_loop(job, begin, end, [&](const std::uint8_t* src, std::uint8_t* dst) {
    if (plan.shuffle) {
      shuffle_row(src, dst, plan);
    } else if (plan.quarters) {
      quarter_row(src, dst, plan);
    } else {
      copy_pixels(src, dst, plan, 0, plan.width);
    }
  });
}

}  // namespace mavrel::ops::nearest
MAVREL_END_TARGET
#endif
