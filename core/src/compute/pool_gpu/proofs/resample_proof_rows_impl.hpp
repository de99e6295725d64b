// The bodies of the proof row kernels, compiled by resample_proof_rows.cpp
// for the baseline and by resample_proof_rows_fma.cpp with fused multiply-add
// instructions, each inside its own namespace (MAVREL_PROOF_ROWS_NS) so that
// the two builds never mix. Include once, after the standard headers.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "compute/pool_gpu/proofs/resample_proof_rows.hpp"

#ifndef MAVREL_PROOF_ROWS_NS
#error "define MAVREL_PROOF_ROWS_NS before including resample_proof_rows_impl.hpp"
#endif

namespace mavrel::compute::pool_gpu::MAVREL_PROOF_ROWS_NS {
namespace {

constexpr double TWO_POW_M52 = 0x1p-52;
constexpr double TWO_POW_M51 = 0x1p-51;
constexpr double TWO_POW_M1073 = 0x1p-1073;

// Sample i of a row of little-endian words held as bytes.
[[gnu::always_inline]] inline double sample_at(const std::uint8_t* row, std::size_t i) {
  float f;
  std::memcpy(&f, row + i * 4, 4);
  return static_cast<double>(f);
}

[[gnu::always_inline]] inline double fmax3(double a, double b, double c) {
  const double m = a > b ? a : b;
  return m > c ? m : c;
}

// Whether the value t of an n-step accumulation (each step rounding once)
// whose terms' absolute sum is abs_sum can only round to r = float(t): both
// ends of the widened error interval round to r, and rounding is monotone.
[[gnu::always_inline]] inline bool settled(double t, double abs_sum, std::size_t n, float r) {
  if (!std::isfinite(abs_sum) || !std::isfinite(r) || r == 0.0f) return false;
  const double steps = static_cast<double>(n + 1);
  const double err = steps * TWO_POW_M52 * (abs_sum * (1.0 + steps * TWO_POW_M51)) + steps * TWO_POW_M1073;
  const double wide = 2.0 * fmax3(err, std::fabs(t) * TWO_POW_M52, TWO_POW_M1073);
  return static_cast<float>(t - wide) == r && static_cast<float>(t + wide) == r;
}

// Whether a + b is exact in double precision (two-sum error zero).
[[gnu::always_inline]] inline bool sum_exact(double a, double b, double s) {
  const double bb = s - a;
  return (a - (s - bb)) + (b - bb) == 0.0;
}

std::size_t horizontal_row(const std::uint8_t* row, std::size_t outputs, const std::uint64_t* starts,
                           const std::uint64_t* counts, const std::vector<double>* weights, std::uint32_t* out,
                           std::uint8_t* unsettled) {
  std::size_t open = 0;
  for (std::size_t x = 0; x < outputs; ++x) {
    const std::size_t n = counts[x];
    const std::size_t plain = n & ~std::size_t{15};
    const double* w = weights[x].data();
    const std::uint8_t* s = row + starts[x] * 4;
    // The CPU's value t, the terms' absolute sum a, and whether every step
    // so far was exact (then t is the exact sum).
    double t = 0.0;
    double a = 0.0;
    bool exact = true;
    std::size_t k = 0;
    for (; k < plain; ++k) {
      const double p = w[k] * sample_at(s, k);
      const double next = t + p;
      exact = exact && sum_exact(t, p, next);
      t = next;
      a = a + std::fabs(p);
    }
    for (; k < n; ++k) {
      const double v = sample_at(s, k);
      const double p = w[k] * v;
      const double fused = std::fma(w[k], v, t);
      exact = exact && std::fma(w[k], v, -p) == 0.0 && sum_exact(t, p, fused);
      t = fused;
      a = a + std::fabs(p);
    }
    const float r = static_cast<float>(t);
    const bool ok = (exact && std::isfinite(a)) || settled(t, a, n, r);
    out[x] = std::bit_cast<std::uint32_t>(r);
    unsettled[x] = ok ? 0 : 1;
    open += ok ? 0 : 1;
  }
  return open;
}

std::size_t vertical_row(const std::uint8_t* first, std::size_t width, const double* w, std::size_t n,
                         std::uint32_t* out, double* acc, double* abs_sum, std::uint8_t* unsettled) {
  for (std::size_t x = 0; x < width; ++x) {
    acc[x] = 0.0;
    abs_sum[x] = 0.0;
    unsettled[x] = 0;  // 1 once some step was inexact
  }
  for (std::size_t k = 0; k < n; ++k) {
    const double wk = w[k];
    const std::uint8_t* s = first + k * width * 4;
    for (std::size_t x = 0; x < width; ++x) {
      const double v = sample_at(s, x);
      const double p = wk * v;
      const double fused = std::fma(wk, v, acc[x]);
      const bool step_exact = std::fma(wk, v, -p) == 0.0 && sum_exact(acc[x], p, fused);
      unsettled[x] |= step_exact ? 0 : 1;
      acc[x] = fused;
      abs_sum[x] = abs_sum[x] + std::fabs(p);
    }
  }
  std::size_t open = 0;
  for (std::size_t x = 0; x < width; ++x) {
    const float r = static_cast<float>(acc[x]);
    const bool ok = (unsettled[x] == 0 && std::isfinite(abs_sum[x])) || settled(acc[x], abs_sum[x], n, r);
    out[x] = std::bit_cast<std::uint32_t>(r);
    unsettled[x] = ok ? 0 : 1;
    open += ok ? 0 : 1;
  }
  return open;
}

}  // namespace

inline constexpr ProofRowKernels KERNELS{horizontal_row, vertical_row};

}  // namespace mavrel::compute::pool_gpu::MAVREL_PROOF_ROWS_NS
