#pragma once
// Histograms of reference streams and their grouping: one histogram per tile
// of the main image, merged while the union codes cheaper than its parts,
// then every tile mapped to its cheapest group; and the coarsening of the
// resulting group-index image where its tiles repeat.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codecs/limits.hpp"
#include "codecs/webp/native/encoder/backward_refs.hpp"
#include "codecs/webp/native/encoder/encode_interrupt.hpp"

namespace mavrel::codecs::webp {

inline constexpr std::size_t ALPHABET_COUNT = 5;  // green/lengths/cache, red, blue, alpha, distance
inline constexpr std::uint16_t NO_TRIVIAL_SYMBOL = 0xFFFF;

struct Vp8lHistogram {
  std::vector<std::uint32_t> literal;  // 256 green values, 24 length codes, the cache indices
  std::array<std::uint32_t, 256> red{};
  std::array<std::uint32_t, 256> blue{};
  std::array<std::uint32_t, 256> alpha{};
  std::array<std::uint32_t, 40> distance{};
  std::array<std::uint64_t, ALPHABET_COUNT> costs{};
  std::uint64_t bit_cost = 0;
  std::uint64_t bin = 0;
  std::array<std::uint16_t, ALPHABET_COUNT> trivial{NO_TRIVIAL_SYMBOL, NO_TRIVIAL_SYMBOL, NO_TRIVIAL_SYMBOL,
                                                   NO_TRIVIAL_SYMBOL, NO_TRIVIAL_SYMBOL};
  std::array<bool, ALPHABET_COUNT> used{true, true, true, true, true};

  // A histogram for a colour cache of `cache_bits` (0: none), all counts 0.
  static Vp8lHistogram make(std::uint8_t cache_bits);

  std::span<const std::uint32_t> population(std::size_t alphabet) const;
  std::span<std::uint32_t> population(std::size_t alphabet);
};

// Resets every count and cost of `h` for a colour cache of `cache_bits`.
void clear_histogram(Vp8lHistogram& h, std::uint8_t cache_bits);
// Makes the set exactly `n` histograms long, every one cleared.
void resize_histogram_set(std::vector<Vp8lHistogram>& set, std::size_t n, std::uint8_t cache_bits);
// Adds the counts of `source`; trivial symbols stay only where both agree,
// used flags are or-ed, costs are left alone.
void add_histogram(Vp8lHistogram& dest, const Vp8lHistogram& source);
// Counts one reference (its copy's distance as the distance code in an image of `width`).
void add_reference(Vp8lHistogram& h, const BackwardRef& ref, std::uint32_t width);
// Sets the five costs, trivial symbols, used flags and the bit cost from the counts.
void compute_histogram_costs(Vp8lHistogram& h);

// The cost of a + b without building it, when below `limit`.
struct UnionCost {
  std::uint64_t total = 0;
  std::array<std::uint64_t, ALPHABET_COUNT> costs{};
};
std::optional<UnionCost> combined_histogram_cost(const Vp8lHistogram& a, const Vp8lHistogram& b,
                                                 std::int64_t limit);

struct HistogramClusterWorkspace {
  std::vector<Vp8lHistogram> tiles;
  std::vector<Vp8lHistogram> clustered;
  std::vector<std::uint16_t> symbols;  // the group of every tile
  std::vector<Vp8lHistogram> groups;   // the final histogram of every group
};

// Groups the references of a width × height image by tiles of 2^bits pixels
// (bits 31: one tile). Leaves the group index of every tile in
// workspace.symbols and one histogram per group in workspace.groups.
EncodeResult<void> cluster_vp8l_histograms(std::span<const BackwardRef> refs, std::uint32_t width,
                                           std::uint32_t height, std::uint8_t cache_bits, int quality,
                                           std::uint8_t bits, HistogramClusterWorkspace& workspace,
                                           LimitsController* controller);

// The coarsest tile bits (at most 9) at which the index image of tiles of
// 2^bits pixels is made of uniform squares; the image is resampled to it.
EncodeResult<std::uint8_t> reduce_entropy_image_sampling(std::vector<std::uint16_t>& indices, std::uint32_t width,
                                                         std::uint32_t height, std::uint8_t bits,
                                                         LimitsController* controller);

}  // namespace mavrel::codecs::webp
