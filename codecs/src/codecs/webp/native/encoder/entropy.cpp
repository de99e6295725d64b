// Fixed-point entropy estimates.
#include "codecs/webp/native/encoder/entropy.hpp"

#include <array>
#include <bit>
#include <cmath>

namespace mavrel::codecs::webp {

namespace {

constexpr double LOG2_SCALE = 12102203.161561485;  // 2^23 / ln 2
constexpr std::uint64_t LOG2_SCALE_INT = 12102203;

struct Log2Tables {
  std::array<std::uint64_t, 256> slog2{};  // round(v log2 v 2^23)
  std::array<std::uint64_t, 256> log2{};   // round(log2 i 2^23)
};

const Log2Tables& tables() {
  static const Log2Tables t = [] {
    Log2Tables r;
    for (std::uint32_t v = 2; v < 256; ++v) {
      const double l = std::log2(static_cast<double>(v));
      r.log2[v] = static_cast<std::uint64_t>(std::llround(l * 8388608.0));
      r.slog2[v] = static_cast<std::uint64_t>(std::llround(static_cast<double>(v) * l * 8388608.0));
    }
    return r;
  }();
  return t;
}

// One run of `len` entries of count v starting at `start`.
inline void add_run(EntropyStats& s, std::uint64_t& total, std::uint32_t v, std::uint32_t len, std::uint32_t start) {
  if (v != 0) {
    s.sum += v * len;
    s.nonzeros += len;
    total += fast_slog2(v) * len;
    s.last_nonzero_start = static_cast<std::uint16_t>(start);
    if (v > s.max_value) s.max_value = v;
  }
  s.streaks[(v != 0 ? 2 : 0) + (len >= 4 ? 1 : 0)] += len;
  if (len > 3) ++s.long_runs[v != 0 ? 1 : 0];
}

template <bool CHECKED>
EncodeResult<EntropyStats> streaks(std::span<const std::uint32_t> x, std::span<const std::uint32_t> y,
                                   LimitsController* controller) {
  EntropyStats s;
  std::uint64_t total = 0;
  const std::size_t n = x.size();
  const bool sum = !y.empty();
  auto at = [&](std::size_t i) { return sum ? x[i] + y[i] : x[i]; };
  std::uint32_t v = at(0);
  std::uint32_t start = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if constexpr (CHECKED) {
      if (i % 64 == 0) MAVREL_ENCODE_TRY(encoder_checkpoint(controller));
    }
    const std::uint32_t w = at(i);
    if (w != v) {
      add_run(s, total, v, static_cast<std::uint32_t>(i) - start, start);
      v = w;
      start = static_cast<std::uint32_t>(i);
    }
  }
  add_run(s, total, v, static_cast<std::uint32_t>(n) - start, start);
  const std::uint64_t whole = fast_slog2(s.sum);
  s.entropy = whole > total ? whole - total : 0;
  return s;
}

}  // namespace

std::uint64_t fast_slog2(std::uint32_t v) {
  if (v < 256) return tables().slog2[v];
  if (v < 65536) {
    const int c = std::bit_width(v) - 1 - 7;
    const std::uint64_t mantissa = tables().log2[v >> c];
    const std::uint64_t correction = std::uint64_t{v & ((1u << c) - 1)} * LOG2_SCALE_INT;
    return std::uint64_t{v} * ((std::uint64_t(c) << ENTROPY_FRACTION_BITS) + mantissa) + correction;
  }
  const double d = static_cast<double>(v);
  return static_cast<std::uint64_t>(std::floor(LOG2_SCALE * d * std::log(d) + 0.5));
}

EntropyStats entropy_with_streaks(std::span<const std::uint32_t> x, std::span<const std::uint32_t> y) {
  return *streaks<false>(x, y, nullptr);
}

EncodeResult<EntropyStats> entropy_with_streaks(std::span<const std::uint32_t> x, std::span<const std::uint32_t> y,
                                                LimitsController* controller) {
  if (controller == nullptr) return streaks<false>(x, y, nullptr);
  return streaks<true>(x, y, controller);
}

std::int64_t combined_shannon_entropy(std::span<const std::uint32_t, 256> x, std::span<const std::uint32_t, 256> y) {
  std::uint64_t total = 0;
  std::uint32_t sum_x = 0, sum_xy = 0;
  for (std::size_t i = 0; i < 256; ++i) {
    const std::uint32_t xy = x[i] + y[i];
    if (x[i] != 0) {
      total += fast_slog2(x[i]) + fast_slog2(xy);
    } else if (y[i] != 0) {
      total += fast_slog2(y[i]);
    }
    sum_x += x[i];
    sum_xy += xy;
  }
  return static_cast<std::int64_t>(fast_slog2(sum_x) + fast_slog2(sum_xy) - total);
}

}  // namespace mavrel::codecs::webp
