// AVX2 twins of the band rows. A group of 16 pixels of c bytes is c pieces
// of 16 bytes; each piece is put together from the 16 bytes of every plane
// (or taken apart into them) with byte shuffles whose patterns are fixed
// tables. Pixels past the last whole group go to the scalar reference.
#include <immintrin.h>

#include <array>

#include "raster/band_rows.hpp"
#include "support/simd_targets.hpp"

namespace mavrel::raster {
namespace {

using Pattern = std::array<std::uint8_t, 16>;
constexpr std::uint8_t NONE = 0x80;  // a shuffle index that yields 0

// Interleaving: byte q of output piece j is byte 16 j + q of the group, the
// band (16 j + q) mod c of pixel (16 j + q) / c; the pattern of plane k for
// piece j takes that pixel's byte from plane k where the band is k.
constexpr std::array<std::array<std::array<Pattern, 4>, 4>, 5> make_interleave() {
  std::array<std::array<std::array<Pattern, 4>, 4>, 5> t{};
  for (std::size_t c = 2; c <= 4; ++c) {
    for (std::size_t j = 0; j < c; ++j) {
      for (std::size_t k = 0; k < c; ++k) {
        for (std::size_t q = 0; q < 16; ++q) {
          const std::size_t at = 16 * j + q;
          t[c][j][k][q] = at % c == k ? static_cast<std::uint8_t>(at / c) : NONE;
        }
      }
    }
  }
  return t;
}
constexpr auto INTERLEAVE = make_interleave();

// Extraction: output byte p of the group is group byte c p + index, which
// lies in piece (c p + index) / 16; the pattern of piece j gathers the bytes
// that lie in it.
constexpr std::array<std::array<std::array<Pattern, 4>, 4>, 5> make_extract() {
  std::array<std::array<std::array<Pattern, 4>, 4>, 5> t{};
  for (std::size_t c = 2; c <= 4; ++c) {
    for (std::size_t index = 0; index < c; ++index) {
      for (std::size_t j = 0; j < c; ++j) {
        for (std::size_t p = 0; p < 16; ++p) {
          const std::size_t at = c * p + index;
          t[c][index][j][p] = at / 16 == j ? static_cast<std::uint8_t>(at % 16) : NONE;
        }
      }
    }
  }
  return t;
}
constexpr auto EXTRACT = make_extract();

MAVREL_TARGET_AVX2 inline __m128i load16(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

}  // namespace

MAVREL_TARGET_AVX2 void interleave_row_avx2(const std::uint8_t* const* planes, std::size_t count, std::uint8_t* out,
                                            std::size_t n) {
  const std::size_t c = count;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i in[4];
    for (std::size_t k = 0; k < c; ++k) in[k] = load16(planes[k] + i);
    for (std::size_t j = 0; j < c; ++j) {
      __m128i piece = _mm_setzero_si128();
      for (std::size_t k = 0; k < c; ++k) {
        piece = _mm_or_si128(piece, _mm_shuffle_epi8(in[k], load16(INTERLEAVE[c][j][k].data())));
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * c + 16 * j), piece);
    }
  }
  if (i < n) {
    const std::uint8_t* rest[4] = {};
    for (std::size_t k = 0; k < c; ++k) rest[k] = planes[k] + i;
    interleave_row_scalar(rest, c, out + i * c, n - i);
  }
}

MAVREL_TARGET_AVX2 void extract_row_avx2(const std::uint8_t* src, std::size_t channels, std::size_t index,
                                         std::uint8_t* out, std::size_t n) {
  const std::size_t c = channels;
  const auto& patterns = EXTRACT[c][index];
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const std::uint8_t* group = src + i * c;
    __m128i bytes = _mm_shuffle_epi8(load16(group), load16(patterns[0].data()));
    for (std::size_t j = 1; j < c; ++j) {
      bytes = _mm_or_si128(bytes, _mm_shuffle_epi8(load16(group + 16 * j), load16(patterns[j].data())));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), bytes);
  }
  if (i < n) extract_row_scalar(src + i * c, c, index, out + i, n - i);
}

}  // namespace mavrel::raster
