#pragma once
// An exact sum of products for the resampling proofs: the value M × 2^E with
// a signed 128-bit integer M, built from exact double, float and integer
// terms, and rounded once at the end (to single precision, or half away from
// zero to an integer). A term that would not fit beside the running sum
// (more than 125 significant bits between them) makes the sum unusable
// instead of losing precision; the caller's proof then fails.
//
// Fixed size, no allocation: one accumulator per output sample.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace mavrel::compute::pool_gpu {

// A finite binary value as an exact integer mantissa and exponent.
struct ExactTerm {
  __int128 mantissa = 0;  // signed
  int exponent = 0;
};

// The exact value of a finite double (none for NaN and infinities).
inline std::optional<ExactTerm> exact_term(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  const auto bits = std::bit_cast<std::uint64_t>(v);
  const auto biased = static_cast<int>((bits >> 52) & 0x7FF);
  std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
  int e = -1074;
  if (biased != 0) {
    m |= std::uint64_t{1} << 52;
    e = biased - 1075;
  }
  const __int128 mm = static_cast<__int128>(m);
  return ExactTerm{(bits >> 63) != 0 ? -mm : mm, e};
}

inline std::optional<ExactTerm> exact_term(float v) { return exact_term(static_cast<double>(v)); }

// The exact product of two finite doubles whose mantissas multiply within
// 106 bits (a double times a float or a small integer always does).
inline std::optional<ExactTerm> exact_product(double a, double b) {
  const auto ta = exact_term(a);
  const auto tb = exact_term(b);
  if (!ta || !tb) return std::nullopt;
  return ExactTerm{ta->mantissa * tb->mantissa, ta->exponent + tb->exponent};
}

// The number of significant bits of |v|.
inline int bit_length(__int128 v) {
  const auto u = static_cast<unsigned __int128>(v < 0 ? -v : v);
  const auto hi = static_cast<std::uint64_t>(u >> 64);
  const auto lo = static_cast<std::uint64_t>(u);
  if (hi != 0) return 128 - std::countl_zero(hi);
  return 64 - std::countl_zero(lo);
}

class ExactSum {
 public:
  // Adds m × 2^e exactly; false (and the sum unusable) when it does not fit.
  bool add(ExactTerm t) {
    if (!usable_) return false;
    if (t.mantissa == 0) return true;
    const int tz = trailing_zeros(t.mantissa);
    t.mantissa >>= tz;
    t.exponent += tz;
    if (m_ == 0) {
      m_ = t.mantissa;
      e_ = t.exponent;
      normalize();
      return true;
    }
    __int128 a = m_;
    __int128 b = t.mantissa;
    int e = e_;
    if (t.exponent >= e_) {
      const int shift = t.exponent - e_;
      if (shift > 125 || bit_length(b) + shift > 125) return fail();
      b <<= shift;
    } else {
      const int shift = e_ - t.exponent;
      if (shift > 125 || bit_length(a) + shift > 125) return fail();
      a <<= shift;
      e = t.exponent;
    }
    m_ = a + b;  // both below 2^125 in magnitude: no overflow
    e_ = e;
    normalize();
    return true;
  }

  bool add(const std::optional<ExactTerm>& t) { return t ? add(*t) : fail(); }

  bool usable() const { return usable_; }
  bool is_zero() const { return m_ == 0; }
  __int128 mantissa() const { return m_; }
  int exponent() const { return e_; }

  // The value rounded once to single precision (nearest, ties to even, with
  // subnormals; beyond the range ±infinity). An exact zero gives +0.
  float to_float() const {
    if (m_ == 0) return 0.0f;
    const bool negative = m_ < 0;
    auto mag = static_cast<unsigned __int128>(negative ? -m_ : m_);
    const int n = bit_length(m_);
    const int top = n - 1 + e_;  // exponent of the leading bit
    int precision = 24;
    if (top < -126) precision = 24 - (-126 - top);
    int result_exponent = 0;
    std::uint64_t q = 0;
    if (precision <= 0) {
      // Below half the smallest subnormal, or exactly half of it, rounds to
      // zero; above half to the smallest subnormal.
      const bool above_half = precision == 0 && (mag & ((static_cast<unsigned __int128>(1) << (n - 1)) - 1)) != 0;
      if (!above_half) return negative ? -0.0f : 0.0f;
      q = 1;
      result_exponent = -149;
    } else {
      const int shift = n - precision;
      if (shift > 0) {
        const unsigned __int128 one = 1;
        const unsigned __int128 rest = mag & ((one << shift) - 1);
        const unsigned __int128 half = one << (shift - 1);
        q = static_cast<std::uint64_t>(mag >> shift);
        if (rest > half || (rest == half && (q & 1) != 0)) ++q;
        result_exponent = e_ + shift;
      } else {
        q = static_cast<std::uint64_t>(mag);
        result_exponent = e_;
      }
    }
    // q has at most 25 bits and converts exactly; the scaling is exact
    // except where it overflows (giving infinity, as wanted).
    const float magnitude = std::ldexp(static_cast<float>(q), result_exponent);
    return negative ? -magnitude : magnitude;
  }

  // The value rounded half away from zero to an integer, when it fits a
  // signed 64-bit integer.
  std::optional<std::int64_t> round_half_away() const {
    if (m_ == 0) return 0;
    const bool negative = m_ < 0;
    auto mag = static_cast<unsigned __int128>(negative ? -m_ : m_);
    unsigned __int128 r = 0;
    if (e_ >= 0) {
      if (bit_length(m_) + e_ > 63) return std::nullopt;
      r = mag << e_;
    } else {
      const int shift = -e_;
      if (shift >= 127) {
        r = 0;  // below one half
      } else {
        const unsigned __int128 one = 1;
        r = mag >> shift;
        if ((mag >> (shift - 1)) & one) ++r;  // the half bit rounds away
      }
    }
    if (r > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    const auto v = static_cast<std::int64_t>(r);
    return negative ? -v : v;
  }

 private:
  bool fail() {
    usable_ = false;
    return false;
  }

  static int trailing_zeros(__int128 v) {
    const auto u = static_cast<unsigned __int128>(v < 0 ? -v : v);
    const auto lo = static_cast<std::uint64_t>(u);
    return lo != 0 ? std::countr_zero(lo) : 64 + std::countr_zero(static_cast<std::uint64_t>(u >> 64));
  }

  // Trailing zero bits move into the exponent, which keeps the mantissa
  // short and the headroom for the next term large.
  void normalize() {
    if (m_ == 0) {
      e_ = 0;
      return;
    }
    const int tz = trailing_zeros(m_);
    m_ >>= tz;  // exact: the low bits are zero
    e_ += tz;
  }

  __int128 m_ = 0;
  int e_ = 0;
  bool usable_ = true;
};

}  // namespace mavrel::compute::pool_gpu
