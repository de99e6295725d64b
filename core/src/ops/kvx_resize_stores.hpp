#pragma once
// The stores of the padded resize kernels' steps of four outputs, shared by
// their AVX2 and AVX-512 forms (x86-64 only).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "support/simd_targets.hpp"

namespace mavrel::ops::kvx_resize::dsp {

// Stores four outputs of C bytes at d from px, which holds them one to a
// 32-bit lane (three-byte pixels in the low three bytes of theirs). Three-byte
// pixels are twelve bytes, stored as sixteen when `room` says that the four
// after them belong to a later output, written after these.
template <std::size_t C>
MAVREL_TARGET_SSE41 inline void store_four_outputs(__m128i px, std::uint8_t* d, bool room) {
  if constexpr (C == 4) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), px);
  } else {
    const __m128i compact = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m128i bytes = _mm_shuffle_epi8(px, compact);
    if (room) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), bytes);
    } else {
      std::uint8_t out[16];
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
      std::memcpy(d, out, 12);
    }
  }
}

}  // namespace mavrel::ops::kvx_resize::dsp
