// The scalar reference and the twin table of the Add and Subtract rows.
#include "compute/pool_cpu/ops/sum_rows.hpp"

#include "support/checked.hpp"

namespace mavrel::compute::pool_cpu {

// Adds or subtracts two byte rows, writing over the first; it is the table's reference and also
// finishes the tail the vector twins leave.
void sum_row_scalar(const SumRows& job, std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  if (!job.scaled) {
    for (std::size_t i = 0; i < n; ++i) {
      // Widening to int lets 10 - 30 reach the clamp as -20 and become 0 instead of wrapping to
      // 236.
      const int v = job.subtract ? int{a[i]} - b[i] : int{a[i]} + b[i];
      a[i] = static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const int sum = job.subtract ? int{a[i]} - b[i] : int{a[i]} + b[i];
    // Scaled, 200 + 101 with scale 2 and offset 0 gives 150.5, stored as 150.
    a[i] = support::saturate_cast<std::uint8_t>(static_cast<float>(sum) / job.scale + job.offset);
  }
}

const support::Twins<SumRow>& sum_row_twins() {
  static const support::Twins<SumRow> twins{
      .scalar = sum_row_scalar,
#if MAVREL_X86_64
      .sse41 = sum_row_sse41,
      .avx2 = sum_row_avx2,
      .avx512 = sum_row_avx512,
#endif
  };
  return twins;
}

}  // namespace mavrel::compute::pool_cpu
