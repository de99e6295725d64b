#pragma once
// Huffman tables of the JPEG encoder: the per-symbol code table every entropy
// coder uses, the four example tables of ITU-T T.81 Annex K (built once per
// process), the combined code-and-value tables of the standard AC codes,
// optimal tables built from symbol counts (T.81 Annex K.2), and the zig-zag
// order.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace mavrel::codecs::jpeg {

// Natural (row-major) index of the coefficient at zig-zag position k (T.81
// Figure A.6).
inline constexpr std::array<std::uint8_t, 64> ZIGZAG_ORDER = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Per symbol: the code right-aligned and its length (0: the symbol has no
// code). DC symbols are difference categories; AC symbols are run << 4 | size
// with EOB = 0x00 and ZRL = 0xF0.
struct HuffmanCodeTable {
  std::array<std::uint32_t, 256> code{};
  std::array<std::uint8_t, 256> length{};
};

// A table as a DHT segment carries it: BITS (codes of length 1..16) and
// HUFFVAL (the symbols in code order).
struct HuffmanSpec {
  std::array<std::uint8_t, 16> bits;
  std::span<const std::uint8_t> huffval;
};

// The Annex K lists (Tables K.3 to K.6).
HuffmanSpec dc_luminance_spec();
HuffmanSpec dc_chrominance_spec();
HuffmanSpec ac_luminance_spec();
HuffmanSpec ac_chrominance_spec();

// Canonical codes from BITS and HUFFVAL (T.81 Annex C): codes of one length
// are consecutive and double at each next length. More symbols named by BITS
// than HUFFVAL holds is an internal invariant failure.
HuffmanCodeTable build_code_table(const std::array<std::uint8_t, 16>& bits, std::span<const std::uint8_t> huffval);

// For a run r (0..15) of zeros followed by a nonzero v (-127..127), the entry
// at r x 255 + v + 127 holds the code of symbol r << 4 | s (s = bit length of
// |v|) followed by the s value bits in bits 8..31, and code length + s in
// bits 0..7. Entries for v = 0 are 0. Valid only for the standard AC tables.
struct FastAcTable {
  std::array<std::uint32_t, 16 * 255> entries{};
  std::uint32_t at(unsigned run, int v) const { return entries[run * 255 + static_cast<unsigned>(v + 127)]; }
};

// The four Annex K tables in the order DC luminance, DC chrominance, AC
// luminance, AC chrominance, with the combined tables of the two AC tables.
struct StandardCodeTables {
  HuffmanCodeTable dc_luminance;
  HuffmanCodeTable dc_chrominance;
  HuffmanCodeTable ac_luminance;
  HuffmanCodeTable ac_chrominance;
  FastAcTable fast_ac_luminance;
  FastAcTable fast_ac_chrominance;
};

// The process-wide tables, built on the first call (safe when several threads
// make it together) and read-only afterwards.
const StandardCodeTables& standard_code_tables();

// The FastAcTable of an AC code table by the rule above.
FastAcTable build_fast_ac_table(const HuffmanCodeTable& ac);

// The entries of ZIGZAG_ORDER from position first through last. last > 63 or
// first > last + 1 is an internal invariant failure.
std::span<const std::uint8_t> zigzag_positions(std::size_t first, std::size_t last);

// One coefficient table of 256 entries and the index to read.
struct CoefficientRef {
  const std::int16_t* table;
  std::size_t index;
};
// Six coefficients, each from its own 256-entry table, sign-extended, in the
// order given. An index of 256 or more is an internal invariant failure.
std::array<std::int32_t, 6> gather_six_coefficients(const std::array<CoefficientRef, 6>& refs);

// An optimal table for one set of symbol counts.
struct OptimizedHuffmanTable {
  std::vector<std::uint8_t> huffval;
  std::array<std::uint8_t, 16> bits{};
  HuffmanCodeTable table;
};

// T.81 Annex K.2: a reserved pseudo-symbol of count 1 keeps the all-ones
// code free, and code lengths are limited to 16 bits.
OptimizedHuffmanTable build_optimized_huffman_table(const std::array<std::uint64_t, 256>& counts);

// Releases a pair of optional optimised tables (absent ones are skipped).
void release_optimized_tables(std::optional<OptimizedHuffmanTable>& first,
                              std::optional<OptimizedHuffmanTable>& second);

// Bit length of a magnitude: 0 for 0, else floor(log2 m) + 1.
inline unsigned bit_length(std::uint32_t magnitude) {
  return magnitude == 0 ? 0u : 32u - static_cast<unsigned>(__builtin_clz(magnitude));
}

}  // namespace mavrel::codecs::jpeg
