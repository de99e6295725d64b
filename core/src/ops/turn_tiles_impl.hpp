// The vector twins of the transpose-family moves, written once over a
// register trait V (V128 below; the AVX2 and AVX-512 files define V256 and
// V512): included inside each tier's target region, in the file's anonymous
// namespace. Private to those files.
//
// A tile is N = 16 / P output rows of V::LANES × N pixels. 128-bit lane k of
// register i is loaded from the input row of output column k × N + i; log2(N)
// rounds of interleaves, the unit doubling from P bytes to 8, leave register
// j holding output row rev(j)'s V::LANES × N pixels in order (rev reverses
// the bits of j below N), stored at once.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ops/turn_tiles.hpp"

namespace mavrel::ops::turn {
namespace {

struct V128 {
  using R = __m128i;
  static constexpr std::uint32_t LANES = 1;
  static R load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void store(std::uint8_t* p, R v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  template <int U>
  static R lo(R a, R b) {
    if constexpr (U == 1)
      return _mm_unpacklo_epi8(a, b);
    else if constexpr (U == 2)
      return _mm_unpacklo_epi16(a, b);
    else if constexpr (U == 4)
      return _mm_unpacklo_epi32(a, b);
    else
      return _mm_unpacklo_epi64(a, b);
  }
  template <int U>
  static R hi(R a, R b) {
    if constexpr (U == 1)
      return _mm_unpackhi_epi8(a, b);
    else if constexpr (U == 2)
      return _mm_unpackhi_epi16(a, b);
    else if constexpr (U == 4)
      return _mm_unpackhi_epi32(a, b);
    else
      return _mm_unpackhi_epi64(a, b);
  }
  static R load_lanes(const std::uint8_t* const* p) { return load(p[0]); }
  // The pixels of P bytes of a register in reverse order.
  template <int P>
  static R reverse(R v) {
    if constexpr (P == 1)
      return _mm_shuffle_epi8(v, _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
    else if constexpr (P == 2)
      return _mm_shuffle_epi8(v, _mm_setr_epi8(14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1));
    else
      return _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3));
  }
};

constexpr std::uint32_t bit_reverse(std::uint32_t j, std::uint32_t n) {
  std::uint32_t r = 0;
  for (std::uint32_t b = 1; b < n; b <<= 1) {
    r = (r << 1) | (j & 1);
    j >>= 1;
  }
  return r;
}

template <class V, int P, int U = P>
inline void interleave_rounds(typename V::R (&r)[16 / P]) {
  constexpr int N = 16 / P;
  if constexpr (U < 16) {
    typename V::R t[N];
#pragma GCC unroll 16
    for (int i = 0; i < N / 2; ++i) {
      t[i] = V::template lo<U>(r[2 * i], r[2 * i + 1]);
      t[i + N / 2] = V::template hi<U>(r[2 * i], r[2 * i + 1]);
    }
#pragma GCC unroll 16
    for (int i = 0; i < N; ++i) r[i] = t[i];
    interleave_rounds<V, P, U * 2>(r);
  }
}

// The input row of output column x and the output row of input column c.
inline const std::uint8_t* input_row(const TurnJob& job, std::uint32_t x) {
  return job.src + std::size_t{job.reverse_rows ? job.height - 1 - x : x} * job.src_stride;
}
inline std::uint8_t* output_row(const TurnJob& job, std::uint32_t c) {
  return job.dst + std::size_t{job.reverse_columns ? job.width - 1 - c : c} * job.dst_stride;
}

// Input columns [c0, c0 + N) of the input rows of output columns
// [x0, x0 + V::LANES × N), for P of 1, 2 or 4: 128-bit lane k of register
// i holds the row of output column x0 + k × N + i, so that after the rounds
// register j holds the whole run of output row c0 + rev(j), stored at once.
// The output is written V::LANES × 16 bytes at a time into N rows (not
// 16 bytes into V::LANES × N rows, which keeps many more rows open).
template <class V, int P>
inline void tall_tile(const TurnJob& job, std::uint32_t c0, std::uint32_t x0) {
  constexpr std::uint32_t N = 16 / P;
  typename V::R r[N];
  // Unrolled whole, so that the registers stay registers and the output rows
  // are constants.
#pragma GCC unroll 16
  for (std::uint32_t i = 0; i < N; ++i) {
    const std::uint8_t* rows[V::LANES];
#pragma GCC unroll 4
    for (std::uint32_t k = 0; k < V::LANES; ++k) rows[k] = input_row(job, x0 + k * N + i) + std::size_t{c0} * P;
    r[i] = V::load_lanes(rows);
  }
  interleave_rounds<V, P>(r);
#pragma GCC unroll 16
  for (std::uint32_t j = 0; j < N; ++j) V::store(output_row(job, c0 + bit_reverse(j, N)) + std::size_t{x0} * P, r[j]);
}

// 3-byte pixels: a 4 × 4 tile, each row widened to four 4-byte lanes (the
// 16-byte load reads 4 bytes past the tile's 12, inside the row).
inline void tile3(const TurnJob& job, std::uint32_t c0, std::uint32_t x0) {
  const __m128i widen = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m128i narrow = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  __m128i r[4];
#pragma GCC unroll 4
  for (std::uint32_t i = 0; i < 4; ++i) {
    r[i] = _mm_shuffle_epi8(V128::load(input_row(job, x0 + i) + std::size_t{c0} * 3), widen);
  }
  interleave_rounds<V128, 4>(r);
#pragma GCC unroll 4
  for (std::uint32_t j = 0; j < 4; ++j) {
    const __m128i v = _mm_shuffle_epi8(r[j], narrow);
    std::uint8_t* d = output_row(job, c0 + bit_reverse(j, 4)) + std::size_t{x0} * 3;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d), v);
    const auto last = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(v, 8)));
    std::memcpy(d + 8, &last, 4);
  }
}

// 3-byte pixels, wider twins: tall_tile's lanes over 4 × 4 tiles of 3-byte
// pixels widened to 4 bytes; each lane's 12 bytes of a row narrowed back,
// the lanes' runs packed together (V::pack3) and stored as one run of
// V::LANES × 4 pixels.
template <class V>
inline void tall_tile3(const TurnJob& job, std::uint32_t c0, std::uint32_t x0) {
  const typename V::R widen = V::lanes_of(_mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1));
  const typename V::R narrow = V::lanes_of(_mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
  typename V::R r[4];
#pragma GCC unroll 4
  for (std::uint32_t i = 0; i < 4; ++i) {
    const std::uint8_t* rows[V::LANES];
#pragma GCC unroll 4
    for (std::uint32_t k = 0; k < V::LANES; ++k) rows[k] = input_row(job, x0 + k * 4 + i) + std::size_t{c0} * 3;
    r[i] = V::shuffle_bytes(V::load_lanes(rows), widen);
  }
  interleave_rounds<V, 4>(r);
#pragma GCC unroll 4
  for (std::uint32_t j = 0; j < 4; ++j) {
    V::store3(output_row(job, c0 + bit_reverse(j, 4)) + std::size_t{x0} * 3, V::shuffle_bytes(r[j], narrow));
  }
}

// Asks for the cache line at byte `offset` of the input rows of output
// columns [x, x + ROWS) ahead of their tile: the rows of a tile lie a whole
// row apart each, too far for the processor to foresee.
template <std::uint32_t ROWS>
inline void fetch_ahead(const TurnJob& job, std::size_t offset, std::uint32_t x) {
#pragma GCC unroll 64
  for (std::uint32_t i = 0; i < ROWS; ++i) {
    _mm_prefetch(reinterpret_cast<const char*>(input_row(job, x + i) + offset), _MM_HINT_T0);
  }
}

// One output pixel.
inline void move_pixel(const TurnJob& job, std::uint32_t c, std::uint32_t x) {
  std::memcpy(output_row(job, c) + std::size_t{x} * job.pixel, input_row(job, x) + std::size_t{c} * job.pixel,
              job.pixel);
}

// Input columns [c0, c1) (output rows), every output column.
template <class V, int P>
void turn_columns(const TurnJob& job, std::uint32_t c0, std::uint32_t c1) {
  constexpr std::uint32_t N = P == 3 ? 4 : 16 / P;
  const std::uint32_t h = job.height;
  const std::uint32_t full_x = h - h % N;
  std::uint32_t c = c0;
  if constexpr (P == 3) {
    // A tile's load reads columns up to c + 5 (16 bytes from c × 3).
    constexpr std::uint32_t STEP = V::LANES * 4;
    const std::uint32_t full_tall = h - h % STEP;
    for (; c + 4 <= c1 && std::size_t{c} * 3 + 16 <= std::size_t{job.width} * 3; c += 4) {
      std::uint32_t x = 0;
      if constexpr (V::LANES > 1) {
        for (; x < full_tall; x += STEP) tall_tile3<V>(job, c, x);
      }
      for (; x < full_x; x += N) tile3(job, c, x);
      for (; x < h; ++x) {
        for (std::uint32_t i = 0; i < 4; ++i) move_pixel(job, c + i, x);
      }
    }
  } else {
    // N output rows at a time, V::LANES × N output columns a tile, then
    // 128-bit tiles and single pixels down the rest of the rows.
    constexpr std::uint32_t STEP = V::LANES * N;
    const std::uint32_t full_tall = h - h % STEP;
    for (; c + N <= c1; c += N) {
      std::uint32_t x = 0;
      for (; x < full_tall; x += STEP) {
        if constexpr (V::LANES > 1) {
          if (x + 3 * STEP <= full_tall) fetch_ahead<STEP>(job, std::size_t{c} * P, x + 2 * STEP);
        }
        tall_tile<V, P>(job, c, x);
      }
      for (; x < full_x; x += N) tall_tile<V128, P>(job, c, x);
      for (; x < h; ++x) {
        for (std::uint32_t i = 0; i < N; ++i) move_pixel(job, c + i, x);
      }
    }
  }
  for (; c < c1; ++c) {
    for (std::uint32_t x = 0; x < h; ++x) move_pixel(job, c, x);
  }
}

// Output rows [y0, y1): the input columns they read, lowest first.
template <class V>
void turn_rows(const TurnJob& job, std::uint32_t y0, std::uint32_t y1) {
  const std::uint32_t c0 = job.reverse_columns ? job.width - y1 : y0;
  const std::uint32_t c1 = job.reverse_columns ? job.width - y0 : y1;
  switch (job.pixel) {
    case 1:
      return turn_columns<V, 1>(job, c0, c1);
    case 2:
      return turn_columns<V, 2>(job, c0, c1);
    case 3:
      return turn_columns<V, 3>(job, c0, c1);
    default:
      return turn_columns<V, 4>(job, c0, c1);
  }
}

// One mirrored row of P-byte pixels: registers of V::LANES × 16 bytes from
// the far end, then 16-byte ones, then pixel by pixel.
template <class V, int P>
void mirror_row(const std::uint8_t* s, std::uint8_t* d, std::size_t w) {
  std::size_t i = 0;
  if constexpr (P == 3) {
    // Five pixels (15 bytes) a block; the load starts one byte early so that
    // it ends at the block's last byte, and the store's sixteenth byte is
    // written again by the next block or the tail.
    const __m128i rev = _mm_setr_epi8(13, 14, 15, 10, 11, 12, 7, 8, 9, 4, 5, 6, 1, 2, 3, -1);
    for (; i + 6 <= w && i * 3 + 16 <= w * 3; i += 5) {
      const __m128i v = V128::load(s + (w - i - 5) * 3 - 1);
      V128::store(d + i * 3, _mm_shuffle_epi8(v, rev));
    }
  } else {
    constexpr std::size_t E = V::LANES * 16 / P;
    for (; i + E <= w; i += E) V::store(d + i * P, V::template reverse<P>(V::load(s + (w - i - E) * P)));
    if constexpr (V::LANES > 1) {
      constexpr std::size_t E1 = 16 / P;
      for (; i + E1 <= w; i += E1) {
        V128::store(d + i * P, V128::template reverse<P>(V128::load(s + (w - i - E1) * P)));
      }
    }
  }
  for (; i < w; ++i) std::memcpy(d + i * P, s + (w - 1 - i) * P, P);
}

template <class V>
void mirror_rows(const MirrorJob& job, std::uint32_t y0, std::uint32_t y1) {
  for (std::uint32_t y = y0; y < y1; ++y) {
    const std::uint8_t* s = job.src + std::size_t{job.flip ? job.height - 1 - y : y} * job.src_stride;
    std::uint8_t* d = job.dst + std::size_t{y} * job.dst_stride;
    switch (job.pixel) {
      case 1:
        mirror_row<V, 1>(s, d, job.width);
        break;
      case 2:
        mirror_row<V, 2>(s, d, job.width);
        break;
      case 3:
        mirror_row<V, 3>(s, d, job.width);
        break;
      default:
        mirror_row<V, 4>(s, d, job.width);
        break;
    }
  }
}

}  // namespace
}  // namespace mavrel::ops::turn
