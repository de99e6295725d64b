#pragma once
// Length-limited canonical prefix codes for the lossless encoder, built from
// symbol counts, and the run-length tokens of the code-length alphabet
// (0..15 a length; 16 repeats the previous non-zero length 3..6 times; 17
// and 18 write 3..10 and 11..138 zeros).
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/limits.hpp"
#include "codecs/webp/native/encoder/encode_interrupt.hpp"

namespace mavrel::codecs::webp {

// Reusable storage of build_prefix_code, kept by the encoder across calls.
struct PrefixCodeWorkspace {
  struct Entry {
    std::int64_t symbol = -1;  // -1: an internal node
    std::uint64_t node = 0;
    std::uint32_t count = 0;
  };
  struct Node {
    std::int64_t symbol = -1;  // a leaf's symbol; -1 for an internal node
    std::uint64_t left = 0;
    std::uint64_t right = 0;
  };
  std::vector<std::uint32_t> counts;
  std::vector<std::uint8_t> run_flags;
  std::vector<Entry> leaves;
  std::vector<Entry> scratch;
  std::vector<Node> pool;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> walk;  // (node, depth)
};

// Fills `lengths` and `codes` (the canonical code of each symbol with its
// bits reversed, for a writer that sends the least significant bit first)
// from `counts`; all three have the alphabet's size. No length exceeds
// `limit`. Counts are first evened out where that makes the lengths run-length
// code better; fewer than two used symbols give lengths 0 (one used symbol:
// length 1, code 0).
void build_prefix_code(std::span<const std::uint32_t> counts, std::span<std::uint8_t> lengths,
                       std::span<std::uint16_t> codes, PrefixCodeWorkspace& workspace, std::uint8_t limit);
EncodeResult<void> build_prefix_code(std::span<const std::uint32_t> counts, std::span<std::uint8_t> lengths,
                                     std::span<std::uint16_t> codes, PrefixCodeWorkspace& workspace,
                                     std::uint8_t limit, LimitsController* controller);

struct CodeLengthToken {
  std::uint8_t code = 0;   // 0..18
  std::uint8_t extra = 0;  // the extra-bits value of 16, 17 and 18
  friend bool operator==(const CodeLengthToken&, const CodeLengthToken&) = default;
};

// The tokens of a code-length array (the previous non-zero length starts at 8).
void code_length_tokens(std::span<const std::uint8_t> lengths, std::vector<CodeLengthToken>& tokens);
EncodeResult<void> code_length_tokens(std::span<const std::uint8_t> lengths, std::vector<CodeLengthToken>& tokens,
                                      LimitsController* controller);

}  // namespace mavrel::codecs::webp
