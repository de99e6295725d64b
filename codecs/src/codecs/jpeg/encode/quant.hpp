#pragma once
// The records every part of the JPEG encoder shares: the caller's options,
// the quality-scaled quantisation tables with their division-free
// quantisers, and the quantised blocks of one component on the general road.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace mavrel::codecs::jpeg {

enum class ChromaSubsampling : std::uint8_t { Chroma444 = 0, Chroma422 = 1, Chroma420 = 2 };

// "444", "422" or "420".
std::string_view subsampling_label(ChromaSubsampling subsampling);

// Every field is optional; absence means the default named beside it.
struct JpegEncodeOptions {
  // Written as one APP1 segment exactly as given (no "Exif" header is added).
  // Absent: no APP1 segment.
  std::optional<std::vector<std::uint8_t>> exif;
  // Restart interval counted in MCU ROWS; 0 or absent: no restart markers.
  std::optional<std::uint32_t> restart_interval;
  // 0..255, not clamped here; absent: 75.
  std::optional<std::uint8_t> quality;
  // SOF2 instead of SOF0.
  bool progressive = false;
  // Huffman tables built from the image's own symbol counts (baseline only).
  bool optimize_huffman = false;
  // Chroma sampling of colour input; absent: 4:2:0.
  std::optional<ChromaSubsampling> subsampling;
};

// One quantisation table: 64 entries 1..255 in natural (row-major) order.
using QuantTable = std::array<std::uint16_t, 64>;
// Entry 0 is the luminance table; colour input adds the chrominance table.
using QuantTableList = std::vector<QuantTable>;

// ITU-T T.81 Annex K tables K.1 (luminance) and K.2 (chrominance), natural order.
inline constexpr QuantTable LUMINANCE_BASE_TABLE = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24,  40,  57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35, 55,  64,
    81, 104, 113, 92, 49, 64, 78,  87,  103, 121, 120, 101, 72, 92, 95, 98,  112, 100, 103, 99};
inline constexpr QuantTable CHROMINANCE_BASE_TABLE = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// The quantiser of one table. The forward DCT's outputs carry a factor of 8,
// so the divisors are 8 x the entry; the reciprocal ceil(2^32 / divisor)
// replaces the division by a multiplication.
struct QuantizerTable {
  std::array<std::uint32_t, 64> divisor{};
  std::array<std::uint32_t, 64> reciprocal{};
};

// The quality the tables are scaled with: 1 for 0, 100 above 100, 75 when absent.
std::uint8_t effective_jpeg_quality(std::optional<std::uint8_t> quality);
// The IJG scaling of a base table: scale = 200 - 2q (q >= 50) or 5000 / q,
// entry = (base x scale + 50) / 100 clamped to 1..255.
QuantTable scale_quant_table(const QuantTable& base, std::uint8_t effective_quality);
// The luminance table, and for colour input the chrominance table.
QuantTableList build_quant_tables(std::optional<std::uint8_t> quality, bool colour);
QuantizerTable make_quantizer(const QuantTable& table);

// sign(c) x floor((|c| + d / 2) / d) with d = divisor, computed without a
// division: the high 32 bits of n x reciprocal, lowered by one when it
// overshoots and raised by one when it falls short (products modulo 2^32,
// compared unsigned). Kept as the low 16 bits.
inline std::int16_t quantize_coefficient(std::int32_t c, std::uint32_t divisor, std::uint32_t reciprocal) {
  const std::uint32_t magnitude = c < 0 ? 0u - static_cast<std::uint32_t>(c) : static_cast<std::uint32_t>(c);
  const std::uint32_t n = magnitude + divisor / 2;
  std::uint32_t q = static_cast<std::uint32_t>((std::uint64_t{n} * reciprocal) >> 32);
  if (divisor * q > n) q -= 1;
  if (divisor * (q + 1) <= n) q += 1;
  const std::uint32_t signed_q = c < 0 ? 0u - q : q;
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(signed_q));
}

// 64 quantised coefficients in natural order.
using CoefficientBlock = std::array<std::int16_t, 64>;

// One component of the general road, in component order.
struct JpegComponentBlocks {
  std::vector<CoefficientBlock> blocks;  // row by row over the component's own block grid
  std::uint64_t blocks_across = 0;       // ceil(plane width / 8)
  std::uint64_t blocks_down = 0;         // ceil(plane height / 8)
  std::uint8_t h_sampling = 1;
  std::uint8_t v_sampling = 1;
  std::uint8_t quant_table = 0;
  std::uint8_t component_id = 1;
  std::uint8_t dc_table = 0;
  std::uint8_t ac_table = 0;
};

}  // namespace mavrel::codecs::jpeg
