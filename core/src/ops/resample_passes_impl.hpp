// The vector twins of the double-precision passes, written once over a
// lanes trait V (support/double_lanes_*.hpp): included by each tier's file
// after its target region begins and its trait is defined, inside the
// file's anonymous namespace, as everything here is. Private to those
// files.
//
// Horizontal: a band of V::N source rows is converted to doubles and
// transposed into `band`, column c's samples of the band's rows side by side
// at band + c × N, so that one tap of one output is one load and one step
// for every row of the band. N outputs are made side by side (one register
// each, the lanes being rows), transposed back into rows and stored.
//
// Vertical: V::N consecutive columns per register, four registers per step,
// every tap one load and one step per register; the columns after the last
// whole register are summed one by one with the scalar arithmetic.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ops/resample_passes.hpp"

namespace mavrel::ops::resample {
namespace {

template <class V>
using Reg = typename V::R;

// N samples of `kind` at p as doubles.
template <class V>
inline Reg<V> widen(SampleKind kind, const std::uint8_t* p) {
  switch (kind) {
    case SampleKind::F32:
      return V::from_f32(reinterpret_cast<const float*>(p));
    case SampleKind::I32:
      return V::from_i32(reinterpret_cast<const std::int32_t*>(p));
    case SampleKind::U16:
      return V::from_u16(reinterpret_cast<const std::uint16_t*>(p), false);
    case SampleKind::U16Swapped:
      return V::from_u16(reinterpret_cast<const std::uint16_t*>(p), true);
  }
  return V::zero();
}

// One sample of `kind` at p as a double.
inline double widen_one(SampleKind kind, const std::uint8_t* p) {
  switch (kind) {
    case SampleKind::F32: {
      float v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case SampleKind::I32: {
      std::int32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case SampleKind::U16:
    case SampleKind::U16Swapped: {
      std::uint16_t v;
      std::memcpy(&v, p, 2);
      if (kind == SampleKind::U16Swapped) v = static_cast<std::uint16_t>((v >> 8) | (v << 8));
      return v;
    }
  }
  return 0.0;
}

// N sums stored as samples of `kind` at p.
template <class V>
inline void narrow(SampleKind kind, std::uint8_t* p, Reg<V> v) {
  switch (kind) {
    case SampleKind::F32:
      return V::store_f32(reinterpret_cast<float*>(p), v);
    case SampleKind::I32:
      return V::store_i32(reinterpret_cast<std::int32_t*>(p), v);
    case SampleKind::U16:
      return V::store_u16(reinterpret_cast<std::uint16_t*>(p), v, false);
    case SampleKind::U16Swapped:
      return V::store_u16(reinterpret_cast<std::uint16_t*>(p), v, true);
  }
}

// The first `count` of N sums stored at p.
template <class V>
inline void narrow_some(SampleKind kind, std::uint8_t* p, Reg<V> v, std::size_t count) {
  alignas(64) std::uint8_t tmp[V::N * 4];
  narrow<V>(kind, tmp, v);
  std::memcpy(p, tmp, count * sample_bytes(kind));
}

// A cache-line aligned scratch array of at least n doubles, one per thread.
inline double* scratch_doubles(std::size_t n) {
  thread_local std::vector<double> storage;
  if (storage.size() < n + 8) storage.resize(n + 8);
  auto address = reinterpret_cast<std::uintptr_t>(storage.data());
  address = (address + 63) & ~std::uintptr_t{63};
  return reinterpret_cast<double*>(address);
}

// Rows rows[0..N) converted and transposed into `band` for columns [0, cols).
template <class V>
inline void build_band(SampleKind kind, const std::uint8_t* const* rows, std::size_t cols, double* band) {
  constexpr std::size_t N = V::N;
  const std::size_t size = sample_bytes(kind);
  std::size_t c = 0;
  for (; c + N <= cols; c += N) {
    Reg<V> r[N];
    for (std::size_t l = 0; l < N; ++l) r[l] = widen<V>(kind, rows[l] + c * size);
    V::transpose(r);
    for (std::size_t j = 0; j < N; ++j) V::store(band + (c + j) * N, r[j]);
  }
  for (; c < cols; ++c) {
    for (std::size_t l = 0; l < N; ++l) band[c * N + l] = widen_one(kind, rows[l] + c * size);
  }
}

// The sum of output x over the band, one lane per row.
template <class V>
inline Reg<V> band_sum(SampleKind kind, const PassTable& t, std::size_t x, const double* band) {
  constexpr std::size_t N = V::N;
  const std::size_t n = t.counts[x];
  const double* w = t.weights[x];
  const double* base = band + t.starts[x] * N;
  Reg<V> acc = V::zero();
  std::size_t k = 0;
  switch (kind) {
    case SampleKind::F32: {
      const std::size_t plain = n & ~std::size_t{15};
      for (; k < plain; ++k) acc = V::add(acc, V::mul(V::set1(w[k]), V::load(base + k * N)));
      for (; k < n; ++k) acc = V::fma(V::set1(w[k]), V::load(base + k * N), acc);
      break;
    }
    case SampleKind::I32:
      for (; k < n; ++k) acc = V::fma(V::set1(w[k]), V::load(base + k * N), acc);
      break;
    case SampleKind::U16:
    case SampleKind::U16Swapped:
      for (; k < n; ++k) acc = V::add(acc, V::mul(V::load(base + k * N), V::set1(w[k])));
      break;
  }
  return acc;
}

// The sums of the N outputs from x0 on, which all take n taps: each the sum
// band_sum makes, the outputs' steps taken in turn so that their N
// dependency chains overlap instead of following one another.
// The steps of the interleaved sums, with the sum as the first source
// operand of the instruction as in the loop-carried steps of band_sum (where
// two NaNs meet, an instruction passes on its first operand's, so the order
// of the operands must not be left to the compiler): acc + p, and w × s +
// acc rounded once. Four- and eight-lane registers.
template <class V>
inline Reg<V> sum_add(Reg<V> acc, Reg<V> p) {
  asm("vaddpd %1, %0, %0" : "+v"(acc) : "v"(p));
  return acc;
}
template <class V>
inline Reg<V> sum_fma(Reg<V> acc, Reg<V> w, Reg<V> s) {
  asm("vfmadd231pd %2, %1, %0" : "+v"(acc) : "v"(w), "v"(s));
  return acc;
}

template <class V>
inline void band_sums_alike(SampleKind kind, const PassTable& t, std::size_t x0, std::size_t n, const double* band,
                            Reg<V> (&sums)[V::N]) {
  constexpr std::size_t N = V::N;
  const double* w[N];
  const double* base[N];
  Reg<V> acc[N];
  for (std::size_t j = 0; j < N; ++j) {
    w[j] = t.weights[x0 + j];
    base[j] = band + t.starts[x0 + j] * N;
    acc[j] = V::zero();
  }
  std::size_t k = 0;
  switch (kind) {
    case SampleKind::F32: {
      const std::size_t plain = n & ~std::size_t{15};
      for (; k < plain; ++k) {
        for (std::size_t j = 0; j < N; ++j) {
          acc[j] = sum_add<V>(acc[j], V::mul(V::set1(w[j][k]), V::load(base[j] + k * N)));
        }
      }
      for (; k < n; ++k) {
        for (std::size_t j = 0; j < N; ++j) acc[j] = sum_fma<V>(acc[j], V::set1(w[j][k]), V::load(base[j] + k * N));
      }
      break;
    }
    case SampleKind::I32:
      for (; k < n; ++k) {
        for (std::size_t j = 0; j < N; ++j) acc[j] = sum_fma<V>(acc[j], V::set1(w[j][k]), V::load(base[j] + k * N));
      }
      break;
    case SampleKind::U16:
    case SampleKind::U16Swapped:
      for (; k < n; ++k) {
        for (std::size_t j = 0; j < N; ++j) {
          acc[j] = sum_add<V>(acc[j], V::mul(V::load(base[j] + k * N), V::set1(w[j][k])));
        }
      }
      break;
  }
  for (std::size_t j = 0; j < N; ++j) sums[j] = acc[j];
}

// Whether the N outputs from x0 on all take as many taps as the first.
inline bool taps_alike(const PassTable& t, std::size_t x0, std::size_t n) {
  const std::uint32_t first = t.counts[x0];
  for (std::size_t j = 1; j < n; ++j) {
    if (t.counts[x0 + j] != first) return false;
  }
  return true;
}

template <class V>
void horizontal_rows(const HorizontalJob& job, std::size_t begin, std::size_t end) {
  constexpr std::size_t N = V::N;
  const PassTable& t = *job.table;
  const std::size_t size = sample_bytes(job.kind);
  const std::size_t cols = static_cast<std::size_t>(t.end);
  double* band = scratch_doubles(cols * N);
  for (std::size_t r0 = begin; r0 < end; r0 += N) {
    const std::size_t valid = std::min(N, end - r0);
    const std::uint8_t* rows[N];
    for (std::size_t l = 0; l < N; ++l) rows[l] = job.src + (r0 + std::min(l, valid - 1)) * job.src_stride;
    build_band<V>(job.kind, rows, cols, band);
    for (std::size_t x0 = 0; x0 < job.width; x0 += N) {
      const std::size_t here = std::min<std::size_t>(N, job.width - x0);
      Reg<V> acc[N];
      bool alike = false;
      // Two-lane registers take the outputs one by one (their fused step
      // is a sequence of its own).
      if constexpr (N >= 4) {
        alike = here == N && taps_alike(t, x0, N);
        if (alike) band_sums_alike<V>(job.kind, t, x0, t.counts[x0], band, acc);
      }
      if (!alike) {
        for (std::size_t j = 0; j < N; ++j) acc[j] = j < here ? band_sum<V>(job.kind, t, x0 + j, band) : V::zero();
      }
      V::transpose(acc);
      for (std::size_t l = 0; l < valid; ++l) {
        std::uint8_t* o = job.dst + (r0 + l) * job.dst_stride + x0 * size;
        if (here == N) {
          narrow<V>(job.kind, o, acc[l]);
        } else {
          narrow_some<V>(job.kind, o, acc[l], here);
        }
      }
    }
  }
}

// One step of the vertical sum for the kind.
template <class V>
inline Reg<V> vertical_step(SampleKind kind, Reg<V> acc, Reg<V> w, Reg<V> s) {
  if (kind == SampleKind::U16 || kind == SampleKind::U16Swapped) return V::add(acc, V::mul(s, w));
  return V::fma(w, s, acc);
}

inline double vertical_step_one(SampleKind kind, double acc, double w, double s) {
  if (kind == SampleKind::U16 || kind == SampleKind::U16Swapped) return acc + s * w;
  return std::fma(w, s, acc);
}

// The scalar store of one sum (the scalar twin's rounding).
inline void narrow_one(SampleKind kind, std::uint8_t* p, double acc) {
  switch (kind) {
    case SampleKind::F32: {
      const auto v = static_cast<float>(acc);
      std::memcpy(p, &v, 4);
      return;
    }
    case SampleKind::I32: {
      const double r = acc >= 0.0 ? acc + 0.5 : acc - 0.5;
      std::int32_t v = 0;
      if (!std::isnan(r)) {
        v = r <= -2147483648.0 ? INT32_MIN : r >= 2147483648.0 ? INT32_MAX : static_cast<std::int32_t>(r);
      }
      std::memcpy(p, &v, 4);
      return;
    }
    case SampleKind::U16:
    case SampleKind::U16Swapped: {
      const double r = acc >= 0.0 ? acc + 0.5 : acc - 0.5;
      std::uint16_t v = 0;
      if (!std::isnan(r)) v = r <= 0.0 ? 0 : r >= 65535.0 ? 65535 : static_cast<std::uint16_t>(r);
      if (kind == SampleKind::U16Swapped) v = static_cast<std::uint16_t>((v >> 8) | (v << 8));
      std::memcpy(p, &v, 2);
      return;
    }
  }
}

template <class V>
void vertical_rows(const VerticalJob& job, std::size_t begin, std::size_t end) {
  constexpr std::size_t N = V::N;
  constexpr std::size_t U = 4;
  const PassTable& t = *job.table;
  const SampleKind kind = job.kind;
  const std::size_t size = sample_bytes(kind);
  const std::size_t width = job.width;
  for (std::size_t y = begin; y < end; ++y) {
    const std::size_t n = t.counts[y];
    const double* w = t.weights[y];
    const std::uint8_t* first = job.src + (n == 0 ? 0 : (t.starts[y] - job.src_row0) * job.src_stride);
    std::uint8_t* dst = job.dst + y * job.dst_stride;
    std::size_t x = 0;
    for (; x + U * N <= width; x += U * N) {
      Reg<V> acc[U];
      for (std::size_t u = 0; u < U; ++u) acc[u] = V::zero();
      const std::uint8_t* row = first + x * size;
      for (std::size_t k = 0; k < n; ++k, row += job.src_stride) {
        const Reg<V> wk = V::set1(w[k]);
        for (std::size_t u = 0; u < U; ++u) {
          acc[u] = vertical_step<V>(kind, acc[u], wk, widen<V>(kind, row + u * N * size));
        }
      }
      for (std::size_t u = 0; u < U; ++u) narrow<V>(kind, dst + (x + u * N) * size, acc[u]);
    }
    for (; x + N <= width; x += N) {
      Reg<V> acc = V::zero();
      const std::uint8_t* row = first + x * size;
      for (std::size_t k = 0; k < n; ++k, row += job.src_stride) {
        acc = vertical_step<V>(kind, acc, V::set1(w[k]), widen<V>(kind, row));
      }
      narrow<V>(kind, dst + x * size, acc);
    }
    for (; x < width; ++x) {
      double acc = 0.0;
      const std::uint8_t* p = first + x * size;
      for (std::size_t k = 0; k < n; ++k, p += job.src_stride) {
        acc = vertical_step_one(kind, acc, w[k], widen_one(kind, p));
      }
      narrow_one(kind, dst + x * size, acc);
    }
  }
}

}  // namespace
}  // namespace mavrel::ops::resample
