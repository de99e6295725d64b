#pragma once
// Checked and saturating arithmetic, and saturating float-to-integer casts.
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

namespace mavrel::support {

template <std::integral T>
constexpr std::optional<T> checked_mul(T a, T b) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <std::integral T>
constexpr std::optional<T> checked_add(T a, T b) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <std::integral T>
constexpr std::optional<T> checked_sub(T a, T b) {
  T r;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Counters saturate at their largest value instead of wrapping.
template <std::integral T>
constexpr T saturating_add(T a, T b) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
  return r;
}

template <std::integral T>
constexpr T saturating_sub(T a, T b) {
  T r;
  if (__builtin_sub_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  return r;
}

template <std::integral T>
constexpr T saturating_mul(T a, T b) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) {
    return ((a < 0) != (b < 0)) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  }
  return r;
}

// Float to integer: truncation toward zero, clamped to the target range;
// NaN gives `nan_value`. This is the only way float becomes integer here.
template <std::integral To, std::floating_point From>
constexpr To saturate_cast(From v, To nan_value = To{0}) {
  if (std::isnan(v)) return nan_value;
  constexpr From lo = static_cast<From>(std::numeric_limits<To>::min());
  // max() may not be representable; compare against 2^digits instead.
  constexpr From hi_excl = static_cast<From>(std::numeric_limits<To>::max()) + From{1} ==
                                   static_cast<From>(std::numeric_limits<To>::max())
                               ? static_cast<From>(std::numeric_limits<To>::max())
                               : static_cast<From>(std::numeric_limits<To>::max()) + From{1};
  if (v <= lo) return std::numeric_limits<To>::min();
  if (v >= hi_excl) return std::numeric_limits<To>::max();
  return static_cast<To>(v);
}

// Integer to integer, clamped to the target range.
template <std::integral To, std::integral From>
constexpr To saturate_cast(From v) {
  if (std::cmp_less(v, std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
  if (std::cmp_greater(v, std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
  return static_cast<To>(v);
}

// An integer clamped to a byte sample, 0 to 255.
template <std::integral From>
constexpr std::uint8_t clamp_byte(From v) {
  return saturate_cast<std::uint8_t>(v);
}

}  // namespace mavrel::support
