/*
 * Makes one fuzz input from a target's seed files and a pair of numbers. generate_input copies a
 * seed and cuts it short, or lets the target's own mutation change it, or hands it to
 * mutate_generic for a few byte edits. Every random choice comes from a generator built from the
 * pair, so the same seed list and numbers give the same input again.
 */
#include <algorithm>

#include "font_fuzz.hpp"

namespace mavrel::fontengine::fuzz {
namespace {

constexpr std::uint8_t kInteresting[] = {0x00, 0x01, 0x02, 0x7F, 0x80, 0xFE, 0xFF, 0x10, 0x40, 0x20};

void one_generic(Bytes& f, std::span<const Bytes> seeds, Rng& rng) {
  // An empty file has no position to pick, so the edit is a single added byte.
  if (f.empty()) {
    f.push_back(static_cast<std::uint8_t>(rng.next()));
    return;
  }
  const std::size_t at = rng.below(f.size());
  switch (rng.below(7)) {
    case 0:
      f[at] ^= static_cast<std::uint8_t>(1u << rng.below(8));
      break;
    case 1:
      f[at] = kInteresting[rng.below(std::size(kInteresting))];
      break;
    case 2:
      f[at] = static_cast<std::uint8_t>(rng.next());
      break;
    case 3: {
      const std::size_t n = 1 + rng.below(16);
      f.insert(f.begin() + static_cast<std::ptrdiff_t>(at), n, static_cast<std::uint8_t>(rng.next()));
      break;
    }
    case 4: {
      const std::size_t n = std::min<std::size_t>(1 + rng.below(16), f.size() - at);
      f.erase(f.begin() + static_cast<std::ptrdiff_t>(at), f.begin() + static_cast<std::ptrdiff_t>(at + n));
      break;
    }
    case 5: {
      const Bytes& other = seeds[rng.below(seeds.size())];
      if (other.empty()) break;
      const std::size_t from = rng.below(other.size());
      // The run is cut to what is left in both files, so this overwrites in place and leaves the
      // length alone.
      const std::size_t n = std::min<std::size_t>({1 + rng.below(64), other.size() - from, f.size() - at});
      std::copy_n(other.begin() + static_cast<std::ptrdiff_t>(from), n, f.begin() + static_cast<std::ptrdiff_t>(at));
      break;
    }
    default:
      f.resize(at);
      break;
  }
}

}  // namespace

void mutate_generic(Bytes& file, std::span<const Bytes> seeds, Rng& rng) {
  const std::uint64_t n = 1 + rng.below(rng.chance(20) ? 16 : 3);
  for (std::uint64_t i = 0; i < n; ++i) one_generic(file, seeds, rng);
}

Bytes generate_input(const FontFuzzTarget& target, std::span<const Bytes> seeds, std::uint64_t seed,
                     std::uint64_t index) {
  // With index + 1, input 0 of seed 0 still starts from a nonzero value.
  Rng rng(seed * 0x2545F4914F6CDD1Dull ^ (index + 1) * 0x9E3779B97F4A7C15ull);
  if (seeds.empty()) return {};
  Bytes f = seeds[rng.below(seeds.size())];
  if (rng.chance(8)) {
    f.resize(rng.below(f.size() + 1));
    return f;
  }
  if (target.mutate != nullptr && rng.chance(70)) {
    const std::uint64_t n = 1 + rng.below(4);
    bool changed = false;
    for (std::uint64_t i = 0; i < n; ++i) changed |= target.mutate(f, rng);
    // A file the structured mutation left unchanged goes on to the byte edits.
    if (changed && rng.chance(80)) return f;
  }
  mutate_generic(f, seeds, rng);
  return f;
}

}  // namespace mavrel::fontengine::fuzz
