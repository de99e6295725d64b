// The AVX2 line kernels: 32-bit lanes, narrow tables only.
//
// Samples are widened to 32 bits and multiplied by 32-bit weights, several
// taps per instruction: eight taps of one channel, four taps of two
// channels, or two taps of three or four channels (a three-channel tap pair
// is spread over the lanes by a byte shuffle, its fourth lanes zero). A
// narrow table keeps every partial sum of a lane inside the signed 32-bit
// range, so the sums equal the 64-bit ones exactly. Only these functions are
// compiled for AVX2; they are chosen at run time.
#include <algorithm>
#include <cstring>

#include "ops/kvx_resize_dsp.hpp"
#include "raster/alpha_rows.hpp"
#include "support/invariant.hpp"
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include <immintrin.h>

#include "ops/kvx_resize_stores.hpp"
#include "raster/alpha_lanes_avx2.hpp"
#define MAVREL_HAVE_AVX2_KERNELS 1
#endif

namespace mavrel::ops::kvx_resize::dsp {

#ifdef MAVREL_HAVE_AVX2_KERNELS
namespace {

// Bytes ahead of the read position that the horizontal kernels prefetch.
constexpr std::size_t PREFETCH_AHEAD = 4096;

MAVREL_TARGET_AVX2 inline __m128i load_u32(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}

MAVREL_TARGET_AVX2 inline __m128i load_u64(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }

// Two consecutive weights, each repeated over four lanes.
MAVREL_TARGET_AVX2 inline __m256i weight_pair(const std::int32_t* w) {
  return _mm256_permutevar8x32_epi32(_mm256_castsi128_si256(load_u64(w)), _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1));
}

// The C channel sums of n contiguous taps in the low lanes of the result
// (32-bit; exact for a narrow table). The taps must leave at least two bytes
// of the line after them for C = 3 (the caller checks): pairs of three-byte
// pixels are read eight bytes at a time.
template <std::size_t C>
MAVREL_TARGET_AVX2 inline __m128i sum_taps(const std::uint8_t* s, const std::int32_t* w, std::size_t n) {
  std::size_t k = 0;
  __m256i a = _mm256_setzero_si256();
  if constexpr (C == 1) {
    for (; k + 8 <= n; k += 8) {
      const __m256i v = _mm256_cvtepu8_epi32(load_u64(s + k));
      a = _mm256_add_epi32(a, _mm256_mullo_epi32(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + k))));
    }
    __m128i h = _mm_add_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
    h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0x4e));
    h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0xb1));
    std::int32_t sum = _mm_cvtsi128_si32(h);
    for (; k < n; ++k) sum += std::int32_t{s[k]} * w[k];
    return _mm_cvtsi32_si128(sum);
  } else if constexpr (C == 2) {
    const __m256i spread = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    for (; k + 4 <= n; k += 4) {
      const __m256i v = _mm256_cvtepu8_epi32(load_u64(s + k * 2));
      const __m256i wv = _mm256_permutevar8x32_epi32(
          _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + k))), spread);
      a = _mm256_add_epi32(a, _mm256_mullo_epi32(v, wv));
    }
    __m128i h = _mm_add_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
    h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0x4e));  // lanes 0 and 1: the two channels
    for (; k < n; ++k) {
      std::uint16_t px;
      std::memcpy(&px, s + k * 2, 2);
      h = _mm_add_epi32(h, _mm_mullo_epi32(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(px)), _mm_set1_epi32(w[k])));
    }
    return h;
  } else if constexpr (C == 3) {
    const __m256i spread = _mm256_setr_epi8(0, -1, -1, -1, 1, -1, -1, -1, 2, -1, -1, -1, -1, -1, -1, -1,  //
                                            3, -1, -1, -1, 4, -1, -1, -1, 5, -1, -1, -1, -1, -1, -1, -1);
    for (; k + 2 <= n; k += 2) {
      const __m256i v = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(load_u64(s + k * 3)), spread);
      a = _mm256_add_epi32(a, _mm256_mullo_epi32(v, weight_pair(w + k)));
    }
    __m128i h = _mm_add_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
    if (k < n) {  // lane 3 takes a byte of the next pixel; it is never stored
      h = _mm_add_epi32(h, _mm_mullo_epi32(_mm_cvtepu8_epi32(load_u32(s + k * 3)), _mm_set1_epi32(w[k])));
    }
    return h;
  } else {
    for (; k + 2 <= n; k += 2) {
      const __m256i v = _mm256_cvtepu8_epi32(load_u64(s + k * 4));
      a = _mm256_add_epi32(a, _mm256_mullo_epi32(v, weight_pair(w + k)));
    }
    __m128i h = _mm_add_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
    if (k < n) {
      h = _mm_add_epi32(h, _mm_mullo_epi32(_mm_cvtepu8_epi32(load_u32(s + k * 4)), _mm_set1_epi32(w[k])));
    }
    return h;
  }
}

// Rounds, clamps and stores the C channel sums (lanes 0 .. C - 1): the
// arithmetic shift and the two saturating packs give 0 for a negative
// rounded sum and 255 from 255.5 up, as the scalar rule does.
template <std::size_t C, bool Unpremultiply>
MAVREL_TARGET_AVX2 inline void store_sums(__m128i sums, std::uint8_t* dst) {
  const __m128i r = _mm_srai_epi32(_mm_add_epi32(sums, _mm_set1_epi32(1 << (WEIGHT_BITS - 1))), WEIGHT_BITS);
  const __m128i p = _mm_packus_epi16(_mm_packs_epi32(r, r), _mm_setzero_si128());
  const auto packed = static_cast<std::uint32_t>(_mm_cvtsi128_si32(p));
  std::uint8_t v[4];
  std::memcpy(v, &packed, 4);
  if constexpr (Unpremultiply) {
    const std::uint32_t alpha = v[C - 1];
    if (alpha != 0) {
      for (std::size_t ch = 0; ch + 1 < C; ++ch) {
        v[ch] = static_cast<std::uint8_t>(std::min<std::uint32_t>(std::uint32_t{v[ch]} * 255u / alpha, 255u));
      }
    }
  }
  std::memcpy(dst, v, C);
}

template <std::size_t C, bool Unpremultiply, bool WriteEmpty>
MAVREL_TARGET_AVX2 void line_avx2(const LineTable& t, const std::uint8_t* line, const std::uint8_t* line_end,
                                  std::size_t j_begin, std::size_t j_end, std::uint8_t* dst, std::size_t dst_stride) {
  const std::uint64_t* starts = t.starts;
  const std::uint64_t* counts = t.counts;
  const std::uint64_t* offsets = t.offsets;
  const std::int32_t* weights = t.weights32;
  for (std::size_t j = j_begin; j < j_end; ++j, dst += dst_stride) {
    const std::size_t n = counts[j];
    if (n == 0) {
      if constexpr (WriteEmpty) std::memset(dst, 0, C);
      continue;
    }
    const std::uint8_t* s = line + starts[j] * C;
    const std::int32_t* w = weights + offsets[j];
    if constexpr (C == 3) {
      if (line_end - (s + n * 3) < 2) {
        std::int64_t acc[C] = {};
        sum_taps_scalar<C>(s, w, n, acc);
        store_pixel<C, Unpremultiply>(acc, dst);
        continue;
      }
    }
    store_sums<C, Unpremultiply>(sum_taps<C>(s, w, n), dst);
  }
}

template <std::size_t C>
LineKernel avx2_for(LineStore store) {
  switch (store) {
    case LineStore::KeepEmpty:
      return line_avx2<C, false, false>;
    case LineStore::ZeroEmpty:
      return line_avx2<C, false, true>;
    case LineStore::ZeroEmptyUnpremultiply:
      return line_avx2<C, true, true>;
  }
  throw InvariantFailure("unknown line store");
}

// The C channel sums of the two taps at s in 32-bit lanes (lanes 0-3 the
// first tap's products, lanes 4-7 the second's): the runs of a table padded
// to two taps, where a multiply-add over four would spend half its work on
// zeros. Three-byte pixels are read eight bytes at a time.
template <std::size_t C>
MAVREL_TARGET_AVX2 inline __m256i pair_sums(const std::uint8_t* s, const std::int32_t* w) {
  if constexpr (C == 4) {
    return _mm256_mullo_epi32(_mm256_cvtepu8_epi32(load_u64(s)), weight_pair(w));
  } else {
    const __m256i spread = _mm256_setr_epi8(0, -1, -1, -1, 1, -1, -1, -1, 2, -1, -1, -1, -1, -1, -1, -1,  //
                                            3, -1, -1, -1, 4, -1, -1, -1, 5, -1, -1, -1, -1, -1, -1, -1);
    return _mm256_mullo_epi32(_mm256_shuffle_epi8(_mm256_broadcastsi128_si256(load_u64(s)), spread), weight_pair(w));
  }
}

// The C channel sums of the `taps` (a multiple of four) padded taps at s in
// 32-bit lanes: lanes 0-3 hold the sums over taps 4i and 4i + 1, lanes 4-7
// those over taps 4i + 2 and 4i + 3. Each four pixels are read sixteen bytes
// at a time and shuffled so that the two taps of a pair are neighbouring
// 16-bit words of one lane (the fourth lanes of three-byte pixels zero); a
// multiply-add with the low weight parts and one with the high parts give
// the pair sums, and high * 2048 + low is the sum over the whole weights.
// The lane arithmetic wraps modulo 2^32, where the exact sum (a narrow
// table's, inside the signed 32-bit range) is the only value it can give.
template <std::size_t C>
MAVREL_TARGET_AVX2 inline __m256i padded_sums(const std::uint8_t* s, const std::int16_t* w, std::size_t taps) {
  const __m128i order = C == 4 ? _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15)
                               : _mm_setr_epi8(0, 3, 1, 4, 2, 5, -1, -1, 6, 9, 7, 10, 8, 11, -1, -1);
  __m256i lo = _mm256_setzero_si256();
  __m256i hi = _mm256_setzero_si256();
  for (std::size_t k = 0; k < taps; k += 4, s += 4 * C, w += 4 * SPLIT_WORDS_PER_TAP) {
    const __m256i v =
        _mm256_cvtepu8_epi16(_mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), order));
    lo = _mm256_add_epi32(lo, _mm256_madd_epi16(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w))));
    hi = _mm256_add_epi32(hi, _mm256_madd_epi16(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 16))));
  }
  return _mm256_add_epi32(lo, _mm256_slli_epi32(hi, 11));
}

// The sums of output j of a padded table (lanes as padded_sums gives them),
// whose runs have `taps` taps.
template <std::size_t C, bool Split>
MAVREL_TARGET_AVX2 inline __m256i output_sums(const PaddedLine& t, std::size_t taps, const std::uint8_t* line,
                                              std::size_t j) {
  const std::uint8_t* s = line + std::size_t{t.starts[j]} * C;
  if constexpr (Split) {
    return padded_sums<C>(s, t.split + j * taps * SPLIT_WORDS_PER_TAP, taps);
  } else {
    return pair_sums<C>(s, t.weights + j * 2);
  }
}

// The lane halves of two outputs' sums added up: lanes 0-3 the channel sums
// of the first, lanes 4-7 those of the second.
MAVREL_TARGET_AVX2 inline __m256i fold_pair(__m256i a0, __m256i a1) {
  return _mm256_add_epi32(_mm256_permute2x128_si256(a0, a1, 0x20), _mm256_permute2x128_si256(a0, a1, 0x31));
}

// Four outputs at a time: their lane halves are added up, rounded and packed
// together, and the four pixels stored at once (three-byte pixels as twelve
// bytes, with one store of sixteen where the row has room for it). Runs
// whose wide reads would pass the end of the line (three-byte pixels), and
// the last outputs of a row, are summed in 64 bits instead.
// Two-tap runs (Split false) take pair_sums, longer ones padded_sums. Taps,
// when not 0, is the table's tap count known when compiling (its loops then
// unroll); the table is copied so that its fields stay in registers across
// the stores.
template <std::size_t C, bool Split, std::size_t Taps = 0>
MAVREL_TARGET_AVX2 void padded_avx2(const PaddedLine& table, const std::uint8_t* line, const std::uint8_t* line_end,
                                    std::size_t out_w, std::uint8_t* dst) {
  const PaddedLine t = table;
  const std::size_t taps = Taps != 0 ? Taps : t.taps;
  const std::uint32_t* starts = t.starts;
  const __m256i half = _mm256_set1_epi32(1 << (WEIGHT_BITS - 1));
  // Bytes read past a run's last pixel by the wide loads.
  constexpr std::ptrdiff_t SLACK = C == 3 ? (Split ? 4 : 2) : 0;
  const std::ptrdiff_t run_bytes = static_cast<std::ptrdiff_t>(taps * C);
  auto fits = [&](std::size_t j) { return line_end - (line + std::size_t{starts[j]} * C) >= run_bytes + SLACK; };
  // Dwords 0, 4, 1, 5 of the packed bytes are outputs j .. j + 3.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  std::size_t j = 0;
  for (; j + 4 <= out_w && fits(j) && fits(j + 1) && fits(j + 2) && fits(j + 3); j += 4) {
    // The line a page ahead, which the processor's own prefetch, stopping at
    // each page, would fetch only when it is reached (a hint: never a fault).
    _mm_prefetch(reinterpret_cast<const char*>(line + std::size_t{t.starts[j]} * C + PREFETCH_AHEAD), _MM_HINT_T0);
    const __m256i s01 =
        fold_pair(output_sums<C, Split>(t, taps, line, j), output_sums<C, Split>(t, taps, line, j + 1));
    const __m256i s23 =
        fold_pair(output_sums<C, Split>(t, taps, line, j + 2), output_sums<C, Split>(t, taps, line, j + 3));
    const __m256i r01 = _mm256_srai_epi32(_mm256_add_epi32(s01, half), WEIGHT_BITS);
    const __m256i r23 = _mm256_srai_epi32(_mm256_add_epi32(s23, half), WEIGHT_BITS);
    // Per 128-bit lane: the words of outputs j and j + 2, then j + 1 and j + 3.
    const __m256i p16 = _mm256_packs_epi32(r01, r23);
    const __m256i p8 = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(p16, p16), order);
    // The four bytes after the twelve of three-byte pixels are output j + 4's, written next.
    store_four_outputs<C>(_mm256_castsi256_si128(p8), dst + j * C, j + 6 <= out_w);
  }
  for (; j < out_w; ++j) {
    const std::uint8_t* s = line + std::size_t{starts[j]} * C;
    const std::int32_t* w = t.weights + j * taps;
    std::int64_t acc[C] = {};
    sum_taps_scalar<C>(s, w, taps, acc);
    store_pixel<C, false>(acc, dst + j * C);
  }
}

// Eight bytes at p widened to 32-bit lanes, times the weight in every lane.
MAVREL_TARGET_AVX2 inline __m256i weighted_eight(const std::uint8_t* p, __m256i w) {
  return _mm256_mullo_epi32(_mm256_cvtepu8_epi32(load_u64(p)), w);
}

// The rounded bytes of four vectors of eight sums (bytes 0-7, 8-15, 16-23,
// 24-31), as the scalar rule gives them.
MAVREL_TARGET_AVX2 inline __m256i round_pack(__m256i a0, __m256i a1, __m256i a2, __m256i a3) {
  const __m256i half = _mm256_set1_epi32(1 << (WEIGHT_BITS - 1));
  const __m256i r0 = _mm256_srai_epi32(_mm256_add_epi32(a0, half), WEIGHT_BITS);
  const __m256i r1 = _mm256_srai_epi32(_mm256_add_epi32(a1, half), WEIGHT_BITS);
  const __m256i r2 = _mm256_srai_epi32(_mm256_add_epi32(a2, half), WEIGHT_BITS);
  const __m256i r3 = _mm256_srai_epi32(_mm256_add_epi32(a3, half), WEIGHT_BITS);
  // The packs work per 128-bit lane: bytes come out in the dword order
  // 0-3 8-11 16-19 24-27 | 4-7 12-15 20-23 28-31.
  const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(r0, r1), _mm256_packs_epi32(r2, r3));
  return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// The 64-bit sums of bytes [from, len) of a row from n rows, for the tails.
void rows_tail(const std::uint8_t* first, std::size_t stride, const std::int32_t* w, std::size_t n,
               std::uint8_t* dst, std::size_t from, std::size_t len) {
  for (std::size_t i = from; i < len; ++i) {
    std::int64_t sum = 0;
    for (std::size_t k = 0; k < n; ++k) sum += std::int64_t{first[k * stride + i]} * w[k];
    dst[i] = fixed_to_u8(sum);
  }
}

template <bool Unpremultiply>
MAVREL_TARGET_AVX2 void rows_avx2_impl(const std::uint8_t* first, std::size_t stride, const std::int32_t* w,
                                       std::size_t n, std::uint8_t* dst, std::size_t len) {
  std::size_t i = 0;
  for (; i + 32 <= len; i += 32) {
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    const std::uint8_t* p = first + i;
    for (std::size_t k = 0; k < n; ++k, p += stride) {
      const __m256i wk = _mm256_set1_epi32(w[k]);
      a0 = _mm256_add_epi32(a0, weighted_eight(p, wk));
      a1 = _mm256_add_epi32(a1, weighted_eight(p + 8, wk));
      a2 = _mm256_add_epi32(a2, weighted_eight(p + 16, wk));
      a3 = _mm256_add_epi32(a3, weighted_eight(p + 24, wk));
    }
    __m256i bytes = round_pack(a0, a1, a2, a3);
    if constexpr (Unpremultiply) bytes = raster::unpremultiply_rgba8_avx2(bytes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), bytes);
  }
  rows_tail(first, stride, w, n, dst, i, len);
  if constexpr (Unpremultiply) raster::unpremultiply_pixels(dst + i, (len - i) / 4, 4, dst + i);
}

// Two output rows from the same n rows: each eight bytes are widened once and
// multiplied by both rows' weights.
template <bool Unpremultiply>
MAVREL_TARGET_AVX2 void rows_pair_impl(const std::uint8_t* first, std::size_t stride, const std::int32_t* wa,
                                       const std::int32_t* wb, std::size_t n, std::uint8_t* dst_a, std::uint8_t* dst_b,
                                       std::size_t len) {
  std::size_t i = 0;
  for (; i + 32 <= len; i += 32) {
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    __m256i b0 = a0, b1 = a0, b2 = a0, b3 = a0;
    const std::uint8_t* p = first + i;
    for (std::size_t k = 0; k < n; ++k, p += stride) {
      const __m256i x0 = _mm256_cvtepu8_epi32(load_u64(p));
      const __m256i x1 = _mm256_cvtepu8_epi32(load_u64(p + 8));
      const __m256i x2 = _mm256_cvtepu8_epi32(load_u64(p + 16));
      const __m256i x3 = _mm256_cvtepu8_epi32(load_u64(p + 24));
      const __m256i wka = _mm256_set1_epi32(wa[k]);
      a0 = _mm256_add_epi32(a0, _mm256_mullo_epi32(x0, wka));
      a1 = _mm256_add_epi32(a1, _mm256_mullo_epi32(x1, wka));
      a2 = _mm256_add_epi32(a2, _mm256_mullo_epi32(x2, wka));
      a3 = _mm256_add_epi32(a3, _mm256_mullo_epi32(x3, wka));
      const __m256i wkb = _mm256_set1_epi32(wb[k]);
      b0 = _mm256_add_epi32(b0, _mm256_mullo_epi32(x0, wkb));
      b1 = _mm256_add_epi32(b1, _mm256_mullo_epi32(x1, wkb));
      b2 = _mm256_add_epi32(b2, _mm256_mullo_epi32(x2, wkb));
      b3 = _mm256_add_epi32(b3, _mm256_mullo_epi32(x3, wkb));
    }
    __m256i bytes_a = round_pack(a0, a1, a2, a3);
    __m256i bytes_b = round_pack(b0, b1, b2, b3);
    if constexpr (Unpremultiply) {
      bytes_a = raster::unpremultiply_rgba8_avx2(bytes_a);
      bytes_b = raster::unpremultiply_rgba8_avx2(bytes_b);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst_a + i), bytes_a);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst_b + i), bytes_b);
  }
  rows_tail(first, stride, wa, n, dst_a, i, len);
  rows_tail(first, stride, wb, n, dst_b, i, len);
  if constexpr (Unpremultiply) {
    raster::unpremultiply_pixels(dst_a + i, (len - i) / 4, 4, dst_a + i);
    raster::unpremultiply_pixels(dst_b + i, (len - i) / 4, 4, dst_b + i);
  }
}

}  // namespace

void rows_pair_avx2(const std::uint8_t* first, std::size_t stride, const std::int32_t* wa, const std::int32_t* wb,
                    std::size_t n, std::uint8_t* dst_a, std::uint8_t* dst_b, std::size_t len, bool unpremultiply) {
  if (unpremultiply) {
    invariant(len % 4 == 0, "unpremultiplied rows hold whole four-byte pixels");
    rows_pair_impl<true>(first, stride, wa, wb, n, dst_a, dst_b, len);
  } else {
    rows_pair_impl<false>(first, stride, wa, wb, n, dst_a, dst_b, len);
  }
}

void rows_avx2(const std::uint8_t* first, std::size_t stride, const std::int32_t* w, std::size_t n,
               std::uint8_t* dst, std::size_t len) {
  rows_avx2_impl<false>(first, stride, w, n, dst, len);
}

void rows_avx2_unpremultiplied(const std::uint8_t* first, std::size_t stride, const std::int32_t* w, std::size_t n,
                               std::uint8_t* dst, std::size_t len) {
  invariant(len % 4 == 0, "unpremultiplied rows hold whole four-byte pixels");
  rows_avx2_impl<true>(first, stride, w, n, dst, len);
}

bool has_avx2_line_kernels() { return support::tier_at_least(support::SimdTier::Avx2); }

PaddedKernel avx2_padded_kernel(std::size_t channels, std::size_t taps) {
  if (!has_avx2_line_kernels() || (taps != 2 && taps % 4 != 0)) return nullptr;
  if (channels != 3 && channels != 4) return nullptr;
  const bool four = channels == 4;
  // The tap counts of the common filters and scales unrolled.
  switch (taps) {
    case 2:
      return four ? padded_avx2<4, false> : padded_avx2<3, false>;
    case 4:
      return four ? padded_avx2<4, true, 4> : padded_avx2<3, true, 4>;
    case 8:
      return four ? padded_avx2<4, true, 8> : padded_avx2<3, true, 8>;
    case 12:
      return four ? padded_avx2<4, true, 12> : padded_avx2<3, true, 12>;
    case 16:
      return four ? padded_avx2<4, true, 16> : padded_avx2<3, true, 16>;
    default:
      return four ? padded_avx2<4, true> : padded_avx2<3, true>;
  }
  return nullptr;
}

LineKernel avx2_line_kernel(std::size_t channels, LineStore store) {
  if (!has_avx2_line_kernels()) return nullptr;
  switch (channels) {
    case 1:
      return avx2_for<1>(store);
    case 2:
      return avx2_for<2>(store);
    case 3:
      return avx2_for<3>(store);
    case 4:
      return avx2_for<4>(store);
    default:
      throw InvariantFailure("resampling kernels take 1 to 4 channels per pixel");
  }
}

#else

bool has_avx2_line_kernels() { return false; }
LineKernel avx2_line_kernel(std::size_t, LineStore) { return nullptr; }
PaddedKernel avx2_padded_kernel(std::size_t, std::size_t) { return nullptr; }
void rows_avx2(const std::uint8_t*, std::size_t, const std::int32_t*, std::size_t, std::uint8_t*, std::size_t) {
  throw InvariantFailure("the AVX2 row kernel is not built for this architecture");
}
void rows_avx2_unpremultiplied(const std::uint8_t*, std::size_t, const std::int32_t*, std::size_t, std::uint8_t*,
                               std::size_t) {
  throw InvariantFailure("the AVX2 row kernel is not built for this architecture");
}
void rows_pair_avx2(const std::uint8_t*, std::size_t, const std::int32_t*, const std::int32_t*, std::size_t,
                    std::uint8_t*, std::uint8_t*, std::size_t, bool) {
  throw InvariantFailure("the AVX2 row kernel is not built for this architecture");
}

#endif

}  // namespace mavrel::ops::kvx_resize::dsp
