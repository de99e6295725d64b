/*
 * Tallies byte values per band into counters the caller owns, and finds the extremes of a byte
 * run. count_bands checks the sizes first, since the kernels index raw pointers without further
 * tests, then picks a kernel by mask and band count. Totals are only added to, so successive calls
 * accumulate and the caller must zero them beforehand. The two dedicated kernels collect in local
 * 32-bit tables and fold these into the 64-bit totals. byte_range stands apart and shares no state
 * with the counting.
 */
#include "ops/histogram.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include <emmintrin.h>
#endif

#include "support/invariant.hpp"

namespace mavrel::ops {
namespace {

// Below this many pixels one set of counters is fastest; from it on the
// interleaved sets hide the latency of counting the same value twice in a row.
constexpr std::size_t INTERLEAVED_MIN_PIXELS = 16384;
// Local 32-bit counters are flushed into the 64-bit totals at least this
// often, so that none of them can wrap.
constexpr std::size_t FLUSH_PIXELS = std::size_t{1} << 30;

// Whether the 16 bytes at p are all equal to p[0].
inline bool run_of_16(const std::uint8_t* p) {
#if MAVREL_X86_64
  // The unaligned load matters because p can point anywhere in the samples. The comparison leaves
  // one mask bit per byte, so 0xFFFF means all sixteen matched.
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i first = _mm_set1_epi8(static_cast<char>(p[0]));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(v, first)) == 0xFFFF;
#else
  std::uint64_t a, b;
  std::memcpy(&a, p, 8);
  std::memcpy(&b, p + 8, 8);
  // The multiplication copies the byte into all eight positions: 0x2A becomes 0x2A2A2A2A2A2A2A2A.
  // Byte order is irrelevant as the bytes are equal.
  const std::uint64_t v = std::uint64_t{p[0]} * 0x0101010101010101ull;
  return a == v && b == v;
#endif
}

// One band, no mask.
void count_grey(const std::uint8_t* s, std::size_t n, std::uint64_t* out) {
  if (n < INTERLEAVED_MIN_PIXELS) {
    std::array<std::uint32_t, 256> c{};
    for (std::size_t i = 0; i < n; ++i) ++c[s[i]];
    for (std::size_t v = 0; v < 256; ++v) out[v] += c[v];
    return;
  }
  // A pixel raises one counter by one, so a counter reaches at most 2^30 per chunk, even if every
  // run lands in set 0.
  for (std::size_t start = 0; start < n; start += FLUSH_PIXELS) {
    const std::size_t len = std::min(FLUSH_PIXELS, n - start);
    const std::uint8_t* p = s + start;
    std::array<std::array<std::uint32_t, 256>, 4> c{};
    std::size_t i = 0;
    for (; i + 16 <= len; i += 16) {
      const std::uint8_t* q = p + i;
      if (run_of_16(q)) {
        c[0][q[0]] += 16;
        continue;
      }
      // Neighbouring samples go to different sets: 7, 7, 7, 9 raises c[0][7], c[1][7], c[2][7] and
      // c[3][9], so no increment waits for the previous one's store.
      for (std::size_t k = 0; k < 16; k += 4) {
        ++c[0][q[k]];
        ++c[1][q[k + 1]];
        ++c[2][q[k + 2]];
        ++c[3][q[k + 3]];
      }
    }
    // The last len % 16 samples can use any set, because the sets are summed afterwards.
    for (; i < len; ++i) ++c[0][p[i]];
    for (std::size_t v = 0; v < 256; ++v) out[v] += std::uint64_t{c[0][v]} + c[1][v] + c[2][v] + c[3][v];
  }
}

// Three bands, no mask.
void count_rgb(const std::uint8_t* s, std::size_t n, std::uint64_t* out) {
  if (n < INTERLEAVED_MIN_PIXELS) {
    std::array<std::array<std::uint32_t, 256>, 3> c{};
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t* q = s + 3 * i;
      ++c[0][q[0]];
      ++c[1][q[1]];
      ++c[2][q[2]];
    }
    for (std::size_t b = 0; b < 3; ++b) {
      for (std::size_t v = 0; v < 256; ++v) out[256 * b + v] += c[b][v];
    }
    return;
  }
  for (std::size_t start = 0; start < n; start += FLUSH_PIXELS) {
    const std::size_t len = std::min(FLUSH_PIXELS, n - start);
    // start counts pixels, hence the factor 3 for the byte offset.
    const std::uint8_t* p = s + 3 * start;
    // Set k counts the pixels whose index is k modulo 4.
    std::array<std::array<std::array<std::uint32_t, 256>, 3>, 4> c{};
    std::size_t i = 0;
    for (; i + 16 <= len; i += 16) {
      const std::uint8_t* q = p + 3 * i;
      // 16 equal pixels: every byte equals the one three bytes on.
      if (std::memcmp(q, q + 3, 45) == 0) {
        // The 45 comparisons end at byte 47, the block's last, so the check reads nothing beyond
        // these 16 pixels.
        c[0][0][q[0]] += 16;
        c[0][1][q[1]] += 16;
        c[0][2][q[2]] += 16;
        continue;
      }
      for (std::size_t k = 0; k < 16; k += 4) {
        for (std::size_t j = 0; j < 4; ++j) {
          const std::uint8_t* px = q + 3 * (k + j);
          ++c[j][0][px[0]];
          ++c[j][1][px[1]];
          ++c[j][2][px[2]];
        }
      }
    }
    for (; i < len; ++i) {
      const std::uint8_t* px = p + 3 * i;
      ++c[0][0][px[0]];
      ++c[0][1][px[1]];
      ++c[0][2][px[2]];
    }
    for (std::size_t b = 0; b < 3; ++b) {
      for (std::size_t v = 0; v < 256; ++v) {
        out[256 * b + v] += std::uint64_t{c[0][b][v]} + c[1][b][v] + c[2][b][v] + c[3][b][v];
      }
    }
  }
}

}  // namespace

void count_bands(std::span<const std::uint8_t> samples, std::size_t pixels, std::size_t bands,
                 std::span<const std::uint8_t> mask, std::span<std::uint64_t> counts) {
  invariant(bands >= 1 && bands <= 4, "histogram band count out of range");
  invariant(counts.size() >= 256 * bands, "histogram counters too short");
  // Dividing avoids a product pixels * bands that could wrap; the band check must come first to
  // rule out a zero divisor.
  invariant(samples.size() / bands >= pixels, "histogram samples shorter than the pixels");
  const std::uint8_t* s = samples.data();
  std::uint64_t* out = counts.data();
  if (mask.empty()) {
    if (bands == 1) return count_grey(s, pixels, out);
    if (bands == 3) return count_rgb(s, pixels, out);
    for (std::size_t i = 0; i < pixels; ++i) {
      for (std::size_t b = 0; b < bands; ++b) ++out[256 * b + s[i * bands + b]];
    }
    return;
  }
  const std::size_t n = std::min(pixels, mask.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (mask[i] == 0) continue;
    // With 3 bands, value 200 in band 1 of pixel 2 is read from s[7] and counted in out[456].
    for (std::size_t b = 0; b < bands; ++b) ++out[256 * b + s[i * bands + b]];
  }
}

// An empty run returns the defaults, lo 255 above hi 0.
ByteRange byte_range(std::span<const std::uint8_t> bytes) {
  ByteRange r;
  const std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0;
#if MAVREL_X86_64
  if (n >= 64) {
    __m128i lo[4], hi[4];
    // The first 64 bytes seed the four lanes, so the loop starts at 64. For n = 150 it takes bytes
    // 64 to 127 and leaves 22 for the scalar loop.
    for (int k = 0; k < 4; ++k) lo[k] = hi[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    for (i = 64; i + 64 <= n; i += 64) {
      for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16 * k));
        lo[k] = _mm_min_epu8(lo[k], v);
        hi[k] = _mm_max_epu8(hi[k], v);
      }
    }
    // _mm_store_si128 requires 16-byte alignment, which a plain byte array does not guarantee.
    alignas(16) std::uint8_t l[16], h[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(l),
                    _mm_min_epu8(_mm_min_epu8(lo[0], lo[1]), _mm_min_epu8(lo[2], lo[3])));
    _mm_store_si128(reinterpret_cast<__m128i*>(h),
                    _mm_max_epu8(_mm_max_epu8(hi[0], hi[1]), _mm_max_epu8(hi[2], hi[3])));
    for (int k = 0; k < 16; ++k) {
      r.lo = std::min(r.lo, l[k]);
      r.hi = std::max(r.hi, h[k]);
    }
  }
#endif
  // Continues where the vector loop stopped, or covers the whole run from 0 when that was skipped.
  for (; i < n; ++i) {
    r.lo = std::min(r.lo, p[i]);
    r.hi = std::max(r.hi, p[i]);
  }
  return r;
}

}  // namespace mavrel::ops
