#pragma once
// Huffman code construction for the DEFLATE compressor: length-limited codes
// from symbol counts (a frequency heap with a depth tie-break, a fixed length
// limit with a repair step, canonical codes), the bit cost of a block under
// the built and under the fixed code, and the run-length coding of code
// lengths with the code-length alphabet 0..18 of RFC 1951 (3.2.7).
// The same counts always give the same lengths and codes, bit for bit.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "codecs/compression/zcompress/block_writer.hpp"
#include "codecs/error.hpp"
#include "codecs/limits.hpp"

namespace mavrel::codecs::compression {

inline constexpr std::size_t kLiteralLengthSymbols = 286;
inline constexpr std::size_t kDistanceSymbols = 30;
inline constexpr std::size_t kCodeLengthSymbols = 19;
inline constexpr std::size_t kMaxHuffmanSymbols = kLiteralLengthSymbols;

// The order in which a dynamic block header lists the code-length code.
inline constexpr std::uint8_t kCodeLengthOrder[kCodeLengthSymbols] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                                      11, 4,  12, 3, 13, 2, 14, 1, 15};

// What is known of an alphabet before its counts.
struct HuffmanTreeSpec {
  std::uint16_t count;                            // number of symbols
  std::uint8_t max_length;                        // longest code allowed
  std::uint16_t first_extra;                      // first symbol followed by extra bits
  std::span<const std::uint8_t> extra_bits;       // extra bits of first_extra, first_extra + 1, ...
  std::span<const std::uint8_t> fixed_lengths;    // the fixed code's lengths; empty when there is none
};

const HuffmanTreeSpec& literal_length_tree_spec();
const HuffmanTreeSpec& distance_tree_spec();
const HuffmanTreeSpec& code_length_tree_spec();

// A built code: per symbol its length (0 = unused) and its code, already
// bit-reversed for output; the largest symbol in use; and the bits the counted
// symbols (with their extra bits) take under this code and under the fixed one.
struct HuffmanTree {
  std::array<std::uint16_t, kMaxHuffmanSymbols> length{};
  std::array<std::uint16_t, kMaxHuffmanSymbols> code{};
  int max_code = -1;
  std::int64_t dynamic_cost = 0;
  std::int64_t static_cost = 0;
};

// Builds the code of `frequencies` (table_def.count entries). Every code gets at
// least two symbols: an alphabet with fewer in use gets extra ones of count 1.
HuffmanTree build_huffman_tree(std::span<const std::uint32_t> frequencies, const HuffmanTreeSpec& table_def);

// Adds to the 19 code-length counters the symbols that `send_code_lengths`
// writes for the lengths 0..max_code of `tree`.
void scan_code_lengths(const HuffmanTree& tree, int max_code, std::span<std::uint32_t, kCodeLengthSymbols> counters);
CodecResult<void> scan_code_lengths_checked(const HuffmanTree& tree, int max_code,
                                            std::span<std::uint32_t, kCodeLengthSymbols> counters,
                                            LimitsController* controller);

// Writes the lengths 0..max_code of `tree` with the code-length code.
void send_code_lengths(const HuffmanTree& tree, int max_code, const HuffmanTree& code_length_code,
                       DeflateBitWriter& writer);
CodecResult<void> send_code_lengths_checked(const HuffmanTree& tree, int max_code,
                                            const HuffmanTree& code_length_code, DeflateBitWriter& writer,
                                            LimitsController* controller);

// The largest index i (18 down to 3) of kCodeLengthOrder whose symbol has a
// non-zero length in the code-length code; 3 when none has.
std::size_t last_code_length_index(const HuffmanTree& code_length_code);

}  // namespace mavrel::codecs::compression
