// The scalar line kernels: 64-bit accumulation, any table.
#include "ops/kvx_resize_dsp.hpp"

#include <algorithm>
#include <cstring>

#include "support/invariant.hpp"

namespace mavrel::ops::kvx_resize::dsp {
namespace {

template <std::size_t C, bool Unpremultiply, bool WriteEmpty>
void line_scalar(const LineTable& t, const std::uint8_t* line, const std::uint8_t* /*line_end*/, std::size_t j_begin,
                 std::size_t j_end, std::uint8_t* dst, std::size_t dst_stride) {
  const std::uint64_t* starts = t.starts;
  const std::uint64_t* counts = t.counts;
  const std::uint64_t* offsets = t.offsets;
  const std::int64_t* weights = t.weights;
  for (std::size_t j = j_begin; j < j_end; ++j, dst += dst_stride) {
    const std::size_t n = counts[j];
    std::int64_t acc[C] = {};
    if (n == 0) {
      if constexpr (WriteEmpty) store_pixel<C, Unpremultiply>(acc, dst);
      continue;
    }
    sum_taps_scalar<C>(line + starts[j] * C, weights + offsets[j], n, acc);
    store_pixel<C, Unpremultiply>(acc, dst);
  }
}

template <std::size_t C>
LineKernel scalar_for(LineStore store) {
  switch (store) {
    case LineStore::KeepEmpty:
      return line_scalar<C, false, false>;
    case LineStore::ZeroEmpty:
      return line_scalar<C, false, true>;
    case LineStore::ZeroEmptyUnpremultiply:
      return line_scalar<C, true, true>;
  }
  throw InvariantFailure("unknown line store");
}

}  // namespace

void rows_scalar(const std::uint8_t* first, std::size_t stride, const std::int64_t* w, std::size_t n,
                 std::uint8_t* dst, std::size_t len) {
  for (std::size_t i = 0; i < len; ++i) {
    std::int64_t sum = 0;
    for (std::size_t k = 0; k < n; ++k) sum += std::int64_t{first[k * stride + i]} * w[k];
    dst[i] = fixed_to_u8(sum);
  }
}

void split_padded_weights(const std::int32_t* w, std::size_t taps, std::int16_t* out) {
  invariant(taps % 4 == 0, "padded runs hold a multiple of four taps");
  for (std::size_t k = 0; k < taps; k += 4, out += 4 * SPLIT_WORDS_PER_TAP) {
    for (std::size_t half = 0; half < 2; ++half) {
      std::int16_t* o = out + half * 16;
      for (std::size_t lane = 0; lane < 8; ++lane) {
        for (std::size_t i = 0; i < 2; ++i) {
          const std::int32_t v = w[k + (lane < 4 ? 0 : 2) + i];
          invariant(v > -(1 << 26) && v < (1 << 26), "padded weight outside the split range");
          o[lane * 2 + i] = static_cast<std::int16_t>(half == 0 ? (v & 2047) : (v >> 11));
        }
      }
    }
  }
}

void pair_padded_weights(const std::int32_t* w, std::size_t taps, std::int16_t* out) {
  invariant(taps % 4 == 0, "padded runs hold a multiple of four taps");
  for (std::size_t k = 0; k < taps; k += 4, out += 4 * PAIR_WORDS_PER_TAP) {
    for (std::size_t i = 0; i < 4; ++i) {
      const std::int32_t v = w[k + i];
      invariant(v > -(1 << 26) && v < (1 << 26), "padded weight outside the split range");
      out[i] = static_cast<std::int16_t>(v & 2047);
      out[4 + i] = static_cast<std::int16_t>(v >> 11);
    }
  }
}

std::optional<unsigned> small_dyadic_coefficients(const std::int32_t* w, std::size_t n, std::int8_t* c) {
  unsigned m = WEIGHT_BITS - 1;
  bool any = false;
  for (std::size_t k = 0; k < n; ++k) {
    if (w[k] == 0) continue;
    any = true;
    m = std::min(m, static_cast<unsigned>(__builtin_ctz(static_cast<std::uint32_t>(w[k]))));
  }
  if (!any) return std::nullopt;
  for (std::size_t k = 0; k < n; ++k) {
    const std::int32_t v = w[k] / (std::int32_t{1} << m);  // exact: 2^m divides every weight
    if (v < -128 || v > 127) return std::nullopt;
    c[k] = static_cast<std::int8_t>(v);
  }
  return m;
}

void find_uniform_stretch(PaddedLine& t, std::size_t out_w) {
  t.stretch_begin = t.stretch_end = t.stretch_step = 0;
  if ((t.taps != 8 && t.taps != 4) || t.weights == nullptr || t.starts == nullptr || out_w < MIN_UNIFORM_STRETCH) {
    return;
  }
  const std::size_t taps = t.taps;
  const std::int64_t max_step = taps == 8 ? 4 : 2;
  auto same_weights = [&](std::size_t a, std::size_t b) {
    return std::equal(t.weights + a * taps, t.weights + (a + 1) * taps, t.weights + b * taps);
  };
  // The longest stretch of equal weight vectors whose starts step evenly by
  // 1 to max_step pixels.
  std::size_t best_begin = 0, best_end = 0, begin = 0;
  std::int64_t step = 0;
  for (std::size_t j = 1; j <= out_w; ++j) {
    bool goes_on = false;
    if (j < out_w && same_weights(j, j - 1)) {
      const std::int64_t d = std::int64_t{t.starts[j]} - std::int64_t{t.starts[j - 1]};
      if (j == begin + 1) {
        step = d;
        goes_on = d >= 1 && d <= max_step;
      } else {
        goes_on = d == step;
      }
    }
    if (goes_on) continue;
    if (j - begin > best_end - best_begin) {
      best_begin = begin;
      best_end = j;
    }
    begin = j;
  }
  if (best_end - best_begin < MIN_UNIFORM_STRETCH) return;
  // The weights as coefficients times one power of two, at most 2^21 so
  // that the rounding half stays a whole coefficient sum.
  std::int8_t c[8] = {};
  const std::optional<unsigned> m = small_dyadic_coefficients(t.weights + best_begin * taps, taps, c);
  if (!m) return;
  t.stretch_begin = best_begin;
  t.stretch_end = best_end;
  t.stretch_step = static_cast<std::size_t>(t.starts[best_begin + 1] - t.starts[best_begin]);
  t.stretch_shift = WEIGHT_BITS - *m;
  std::copy_n(c, 8, t.coefficients);
}

void make_stretch_constants(const PaddedLine& t, std::size_t channels, StretchConstants& k) {
  k = StretchConstants{};
  const std::size_t c = channels, step = t.stretch_step;
  if (t.taps == 4) {
    // Lane n of the two registers (n = 16 r + d) is output channel n, its
    // four samples in the lane's bytes: 9 (three-byte) or 7 outputs a load.
    const std::size_t lanes = (c == 3 ? 9 : 7) * c;
    for (std::size_t lane = 0; lane < lanes; ++lane) {
      const std::size_t i = lane / c, ch = lane % c;
      for (std::size_t tap = 0; tap < 4; ++tap) {
        k.order[lane / 16][lane % 16 * 4 + tap] = static_cast<std::uint8_t>(c * step * i + ch + c * tap);
      }
    }
    std::memcpy(&k.low, t.coefficients, 4);
    k.shift = t.stretch_shift;
    return;
  }
  // Eight taps: 16 / c outputs a step, output channel n dword n of both
  // registers, the byte of tap `tap` at 4 n + tap % 4 of register tap / 4;
  // the sample's byte b in the window of the step's runs is b of the first
  // load, or 64 + b - second of the second one.
  const std::size_t per = 16 / c;
  const std::size_t window = ((per - 1) * step + 8) * c;
  k.second = window > 64 ? window - 64 : 0;
  // A window byte's place in the premultiplying stretch's planar blocks:
  // each 128-bit lane's even bytes, then its odd ones.
  auto planar = [](std::size_t b) {
    const std::size_t in_lane = b % 16;
    return b - in_lane + (in_lane % 2 != 0 ? 8 : 0) + in_lane / 2;
  };
  for (std::size_t lane = 0; lane < per * c; ++lane) {
    const std::size_t i = lane / c, ch = lane % c;
    for (std::size_t tap = 0; tap < 8; ++tap) {
      const std::size_t b = c * step * i + ch + c * tap;
      k.order[tap / 4][lane * 4 + tap % 4] = static_cast<std::uint8_t>(b < 64 ? b : 64 + b - k.second);
      k.block_order[tap / 4][lane * 4 + tap % 4] = static_cast<std::uint8_t>(planar(b));
    }
  }
  // Where the coefficients are not negative, sum to at most 2^stretch_shift
  // and stay bytes when scaled to eight fraction bits, the sums are made at
  // eight bits (the same rounded values): no sum is negative or passes
  // 255.5 * 2^8.
  int sum = 0, most = 0;
  bool negative = false;
  for (const std::int8_t v : t.coefficients) {
    sum += v;
    most = std::max<int>(most, v);
    negative = negative || v < 0;
  }
  k.byte_sums = !negative && t.stretch_shift >= 1 && t.stretch_shift <= 8 && sum <= (1 << t.stretch_shift) &&
                (most << (8 - t.stretch_shift)) <= 127;
  k.shift = k.byte_sums ? 8 : t.stretch_shift;
  std::uint8_t scaled[8];
  for (std::size_t i = 0; i < 8; ++i) {
    scaled[i] = static_cast<std::uint8_t>(k.byte_sums ? t.coefficients[i] << (8 - t.stretch_shift) : t.coefficients[i]);
  }
  std::memcpy(&k.low, scaled, 4);
  std::memcpy(&k.high, scaled + 4, 4);
}

void prepare_stretch_constants(PaddedLine& t, std::size_t channels, StretchConstants& k) {
  if (t.stretch_end == 0) return;
  make_stretch_constants(t, channels, k);
  t.constants = &k;
}

LineKernel scalar_line_kernel(std::size_t channels, LineStore store) {
  switch (channels) {
    case 1:
      return scalar_for<1>(store);
    case 2:
      return scalar_for<2>(store);
    case 3:
      return scalar_for<3>(store);
    case 4:
      return scalar_for<4>(store);
    default:
      throw InvariantFailure("resampling kernels take 1 to 4 channels per pixel");
  }
}

}  // namespace mavrel::ops::kvx_resize::dsp
