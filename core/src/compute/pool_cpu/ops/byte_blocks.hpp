#pragma once
// Byte-wise loops of the CPU kernels, written as fixed-length blocks over
// non-overlapping buffers so that the compiler turns each block into 16-byte
// vector operations at the project's optimisation level; the tail runs byte by
// byte. The element function must not depend on the position.
#include <cstddef>
#include <cstdint>

namespace mavrel::compute::pool_cpu::detail {

inline constexpr std::size_t BYTE_BLOCK = 32;

// out[i] = f(in[i]) for i < n; `in` and `out` do not overlap.
template <class T, class F>
inline void map_elements(const T* __restrict in, T* __restrict out, std::size_t n, F f) {
  std::size_t i = 0;
  for (; i + BYTE_BLOCK <= n; i += BYTE_BLOCK) {
    const T* __restrict s = in + i;
    T* __restrict d = out + i;
    for (std::size_t k = 0; k < BYTE_BLOCK; ++k) d[k] = f(s[k]);
  }
  for (; i < n; ++i) out[i] = f(in[i]);
}

// p[i] = f(p[i]) for i < n.
template <class T, class F>
inline void map_elements_in_place(T* __restrict p, std::size_t n, F f) {
  std::size_t i = 0;
  for (; i + BYTE_BLOCK <= n; i += BYTE_BLOCK) {
    T* __restrict d = p + i;
    for (std::size_t k = 0; k < BYTE_BLOCK; ++k) d[k] = f(d[k]);
  }
  for (; i < n; ++i) p[i] = f(p[i]);
}

// out[i] = f(a[i], b[i]) for i < n; `out` overlaps neither input.
template <class F>
inline void zip_bytes(const std::uint8_t* __restrict a, const std::uint8_t* __restrict b,
                      std::uint8_t* __restrict out, std::size_t n, F f) {
  std::size_t i = 0;
  for (; i + BYTE_BLOCK <= n; i += BYTE_BLOCK) {
    const std::uint8_t* __restrict pa = a + i;
    const std::uint8_t* __restrict pb = b + i;
    std::uint8_t* __restrict d = out + i;
    for (std::size_t k = 0; k < BYTE_BLOCK; ++k) d[k] = f(pa[k], pb[k]);
  }
  for (; i < n; ++i) out[i] = f(a[i], b[i]);
}

}  // namespace mavrel::compute::pool_cpu::detail
