#pragma once
// Backward references of the lossless encoder: the reference record, the
// per-pixel match table the parses read, the match-length primitive, the
// greedy parse with one step of look-ahead, distance codes and the prefix
// coding of lengths and distance codes.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/limits.hpp"
#include "codecs/webp/native/encoder/encode_interrupt.hpp"

namespace mavrel::codecs::webp {

struct BackwardRef {
  enum class Kind : std::uint32_t { Literal = 0, Copy = 1, CacheIndex = 2 };
  Kind kind = Kind::Literal;
  std::uint32_t argb = 0;      // Literal
  std::uint64_t distance = 0;  // Copy: pixels back along the scan order, at least 1
  std::uint64_t length = 0;    // Copy: 1 .. MAX_COPY_LENGTH
  std::uint64_t index = 0;     // CacheIndex

  static BackwardRef literal(std::uint32_t argb) { return {Kind::Literal, argb, 0, 0, 0}; }
  static BackwardRef copy(std::uint64_t distance, std::uint64_t length) { return {Kind::Copy, 0, distance, length, 0}; }
  static BackwardRef cache_index(std::uint64_t index) { return {Kind::CacheIndex, 0, 0, 0, index}; }
  friend bool operator==(const BackwardRef&, const BackwardRef&) = default;
};

using BackwardRefs = std::vector<BackwardRef>;

inline constexpr std::uint64_t MIN_COPY_LENGTH = 4;
inline constexpr std::uint64_t MAX_COPY_LENGTH = 4095;

// The best earlier match of the run starting at each pixel (length below 4:
// no match).
struct HashChainEntry {
  std::uint64_t distance = 0;
  std::uint64_t length = 0;
};
using HashChain = std::vector<HashChainEntry>;

// The number of leading equal pixels of the runs at a and b, at most
// `max_len` (both runs must lie inside the array). With a controller, a
// checkpoint each time the count reaches a multiple of 256.
EncodeResult<std::uint64_t> find_match_length(std::span<const std::uint32_t> argb, std::size_t a, std::size_t b,
                                              std::uint64_t max_len, LimitsController* controller);

// Clears `out` and fills it with the greedy parse of the pixels over `chain`
// (at least one entry per pixel): copies of 4 pixels or more, shortened so
// that the next copy can start where the farthest-reaching match of the
// look-ahead begins.
EncodeResult<void> backward_refs_lz77(std::span<const std::uint32_t> argb, const HashChain& chain,
                                      LimitsController* controller, BackwardRefs& out);

// The inverse of the distance map as 8 rows of 16: the byte at
// 16 yi + 8 - xi is the code - 1 of the pair (xi, yi); 255 where no pair is.
const std::array<std::uint8_t, 128>& plane_code_table();

// The distance code of a copy distance (1 or more) in an image of `width`
// (at least 1): a short-distance code 1..120, or distance + 120.
std::uint64_t distance_to_plane_code(std::uint32_t width, std::uint64_t distance);

// The prefix coding of a length or distance code v (1 or more): 1..4 are
// codes 0..3 without extra bits; above, with d = v - 1 and h its highest set
// bit, code 2h + ((d >> (h - 1)) & 1) and h - 1 extra bits of d.
struct PrefixCoded {
  std::uint32_t code = 0;
  std::uint32_t extra_bits = 0;
  std::uint32_t extra_value = 0;
  friend bool operator==(const PrefixCoded&, const PrefixCoded&) = default;
};
PrefixCoded prefix_encode(std::uint64_t value);

}  // namespace mavrel::codecs::webp
