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
#include "support/buffers.hpp"

namespace mavrel::codecs::webp {

// 16 bytes: reference streams hold one per literal, so their size is the
// memory traffic of every pass over a stream.
struct BackwardRef {
  enum class Kind : std::uint32_t { Literal = 0, Copy = 1, CacheIndex = 2 };
  Kind kind = Kind::Literal;
  std::uint32_t argb = 0;      // Literal
  std::uint32_t distance = 0;  // Copy: pixels back along the scan order, at least 1 (images stay below 2^28 pixels)
  std::uint16_t length = 0;    // Copy: 1 .. MAX_COPY_LENGTH
  std::uint16_t index = 0;     // CacheIndex

  static BackwardRef literal(std::uint32_t argb) { return {Kind::Literal, argb, 0, 0, 0}; }
  static BackwardRef copy(std::uint64_t distance, std::uint64_t length) {
    return {Kind::Copy, 0, static_cast<std::uint32_t>(distance), static_cast<std::uint16_t>(length), 0};
  }
  static BackwardRef cache_index(std::uint64_t index) {
    return {Kind::CacheIndex, 0, 0, 0, static_cast<std::uint16_t>(index)};
  }
  friend bool operator==(const BackwardRef&, const BackwardRef&) = default;
};
static_assert(sizeof(BackwardRef) == 16);

// Vectors with one entry per pixel come from the large-buffer allocator: huge
// pages where the system gives them, and the blocks of the last encode reused
// instead of faulting in fresh pages. An entry made without a value is
// default-initialised (the records here zero their fields, plain numbers are
// left as they are).
template <class T>
using PixelVector = std::vector<T, support::BufferAllocator<T>>;

using BackwardRefs = PixelVector<BackwardRef>;

inline constexpr std::uint64_t MIN_COPY_LENGTH = 4;
inline constexpr std::uint64_t MAX_COPY_LENGTH = 4095;

// The best earlier match of the run starting at each pixel (length below 4:
// no match).
struct HashChainEntry {
  std::uint32_t distance = 0;  // below 2^28: images stay below 2^28 pixels
  std::uint32_t length = 0;

  constexpr HashChainEntry() = default;
  constexpr HashChainEntry(std::uint64_t d, std::uint64_t l)
      : distance(static_cast<std::uint32_t>(d)), length(static_cast<std::uint32_t>(l)) {}
};
using HashChain = PixelVector<HashChainEntry>;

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

// The key of a colour in a colour cache of `bits` bits.
inline std::uint32_t colour_cache_key(std::uint32_t argb, std::uint8_t bits) {
  return static_cast<std::uint32_t>(0x1E35A7BDu * argb) >> (32 - bits);
}

// The estimated bits of a reference stream entropy-coded as one group
// (copy distances counted linearly), fixed point.
EncodeResult<std::uint64_t> estimate_refs_bits(std::span<const BackwardRef> refs, std::uint8_t cache_bits,
                                               std::vector<std::uint32_t>& literal_counts,
                                               LimitsController* controller);

// One candidate reference stream and the colour-cache bits it was converted for.
struct RefsCandidate {
  BackwardRefs refs;
  std::uint8_t cache_bits = 0;
  std::uint64_t cost = 0;
};

// A position of the match chain: its link and its pixel. (No initial
// values: the chain's fill writes every position.)
struct ChainNode {
  std::int32_t link;
  std::uint32_t pixel;
};

// A position of the triple chain: the previous position of the same
// three-pixel hash (NONE: the position is not on the chain), and the rank of
// the position in its pair-hash bucket (the positions entered before it).
struct TripleNode {
  static constexpr std::int32_t NONE = -2;
  std::int32_t link;
  std::uint32_t rank;
};

// Buffers of the reference search, reused from image to image.
struct BackwardRefsWorkspace {
  HashChain chain;
  std::vector<std::int32_t> buckets;
  std::vector<std::uint32_t> bucket_sizes;
  std::vector<std::int32_t> triple_heads;
  PixelVector<std::int32_t> links;  // the pair chain of the search with a controller
  PixelVector<ChainNode> nodes;
  PixelVector<TripleNode> triples;
  PixelVector<std::uint16_t> run_counts;
  PixelVector<std::uint8_t> bases;  // positions searched by the pooled match search
  std::vector<std::uint32_t> colours;
  std::vector<std::uint32_t> literal_counts;
  BackwardRefs scratch;
  BackwardRefs parse;
  std::vector<RefsCandidate> candidates;
};

// The cheapest colour cache of 0..max_bits bits for a stream of literals and
// copies, and the full estimate of the stream rewritten for it, without
// rewriting it (the estimate choose_colour_cache_bits gives).
struct CachePrice {
  std::uint8_t bits = 0;
  std::uint64_t cost = 0;
};
CachePrice price_colour_cache_bits(std::span<const std::uint32_t> argb, std::span<const BackwardRef> refs,
                                   std::uint8_t max_bits);

// The stream rewritten for the cheapest colour cache of 0..max_bits bits
// (literals found in the cache become cache indices), with its full estimate.
EncodeResult<RefsCandidate> choose_colour_cache_bits(std::span<const std::uint32_t> argb,
                                                     std::span<const BackwardRef> refs, std::uint8_t max_bits,
                                                     BackwardRefsWorkspace& workspace, LimitsController* controller);

// From quality 25 on, the cost-based parse of the image over `chain` with the
// candidate's colour cache; the new stream replaces the candidate's only when
// its estimate is strictly lower.
EncodeResult<RefsCandidate> refine_refs_by_cost(int quality, std::uint32_t width, std::span<const std::uint32_t> argb,
                                                const HashChain& chain, RefsCandidate candidate,
                                                BackwardRefsWorkspace& workspace, LimitsController* controller);

// Rewrites `chain` with the best matches at the 32 nearest two-dimensional
// offsets (7 rows by 13 columns), measured run by run.
EncodeResult<void> build_box_chain(std::span<const std::uint32_t> argb, std::uint32_t width, HashChain& chain,
                                   PixelVector<std::uint16_t>& counts, LimitsController* controller);

// Candidate streams of an image: the cheaper of the greedy parse over the hash
// chain and the run-length parse, then (when the cache is allowed with at most
// 4 bits) the greedy parse over the box chain; each for its best colour cache.
EncodeResult<void> find_backward_refs(std::span<const std::uint32_t> argb, std::uint32_t width,
                                      bool cache_allowed, int quality, std::uint8_t cache_bits_max,
                                      BackwardRefsWorkspace& workspace, LimitsController* controller);

}  // namespace mavrel::codecs::webp
