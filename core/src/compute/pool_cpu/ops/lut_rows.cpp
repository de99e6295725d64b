// Scalar reference of the table row, and the choice between it and its
// AVX-512 twin.
#include "compute/pool_cpu/ops/lut_rows.hpp"

#include "support/simd_targets.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

template <std::size_t B>
void lut_row_bands(const std::uint8_t* in, std::uint8_t* out, std::size_t n, const std::uint8_t* table) {
  std::size_t i = 0;
  for (; i + B <= n; i += B) {
    for (std::size_t b = 0; b < B; ++b) out[i + b] = table[256 * b + in[i + b]];
  }
  // Here i is a multiple of B, so the leftover bytes start again at band 0: with n = 7 and B = 3,
  // byte 6 goes through the first table.
  for (std::size_t b = 0; i < n; ++i, ++b) out[i] = table[256 * b + in[i]];
}

}  // namespace

void lut_row_scalar(const std::uint8_t* in, std::uint8_t* out, std::size_t n, std::size_t bands,
                    const std::uint8_t* table) {
  switch (bands) {
    case 1:
      // Four independent lookups per step.
      {
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4) {
          // All four bytes are read before any is written, which keeps the step correct when in
          // and out are the same buffer.
          const std::uint8_t a = table[in[i]];
          const std::uint8_t b = table[in[i + 1]];
          const std::uint8_t c = table[in[i + 2]];
          const std::uint8_t d = table[in[i + 3]];
          out[i] = a;
          out[i + 1] = b;
          out[i + 2] = c;
          out[i + 3] = d;
        }
        for (; i < n; ++i) out[i] = table[in[i]];
      }
      return;
    case 2: return lut_row_bands<2>(in, out, n, table);
    case 3: return lut_row_bands<3>(in, out, n, table);
    // Any other count is handled as four bands, so the table must then hold 1024 entries.
    default: return lut_row_bands<4>(in, out, n, table);
  }
}

bool has_avx512_lut_row() { return support::tier_at_least(support::SimdTier::Avx512Icl); }

LutRow lut_row() { return has_avx512_lut_row() ? lut_row_avx512 : lut_row_scalar; }

std::vector<std::uint8_t> identity_point_table(std::size_t bands) {
  std::vector<std::uint8_t> table(256 * bands);
  // The value restarts at each band: entry 258 is 2.
  for (std::size_t k = 0; k < table.size(); ++k) table[k] = static_cast<std::uint8_t>(k % 256);
  return table;
}

bool is_identity_point_table(std::span<const std::uint8_t> table) {
  // The comparison goes by position alone, so an empty table counts as the identity and a length
  // that is not a multiple of 256 is not rejected.
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i] != static_cast<std::uint8_t>(i % 256)) return false;
  }
  return true;
}

}  // namespace mavrel::compute::pool_cpu
