// Generic mutations: bit and byte changes, boundary values written over
// length and size fields of either byte order, inserted, removed, repeated
// and spliced ranges, and truncation. Small files and a few changes per input
// keep most inputs close enough to valid to reach deep into a decoder.
#include <algorithm>
#include <array>

#include "fuzz.hpp"

namespace mavrel::codecs::fuzz {
namespace {

constexpr std::array<std::uint8_t, 8> BOUNDARY_BYTES = {0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF, 0x10, 0x40};
constexpr std::array<std::uint32_t, 12> BOUNDARY_WORDS = {0,      1,      2,          0x7F,       0x80,       0xFF,
                                                          0x100,  0x7FFF, 0x8000,     0xFFFF,     0x7FFFFFFF, 0xFFFFFFFF};

std::size_t position(const Bytes& file, Rng& rng) { return static_cast<std::size_t>(rng.below(file.size())); }

// Writes the low `width` bytes of `value` at `at`, big- or little-endian,
// as far as the file reaches.
void put_word(Bytes& file, std::size_t at, std::uint32_t value, unsigned width, bool big_endian) {
  for (unsigned i = 0; i < width && at + i < file.size(); ++i) {
    const unsigned shift = 8 * (big_endian ? width - 1 - i : i);
    file[at + i] = static_cast<std::uint8_t>(value >> shift);
  }
}

std::uint32_t boundary_word(Rng& rng) {
  switch (rng.below(4)) {
    case 0: return static_cast<std::uint32_t>(rng.next());
    case 1: return static_cast<std::uint32_t>(rng.below(64));
    default: return BOUNDARY_WORDS[rng.below(BOUNDARY_WORDS.size())];
  }
}

void mutate_once(Bytes& file, std::span<const Bytes> seeds, Rng& rng) {
  if (file.empty()) {
    file.push_back(static_cast<std::uint8_t>(rng.next()));
    return;
  }
  switch (rng.below(11)) {
    case 0:  // one bit
      file[position(file, rng)] ^= static_cast<std::uint8_t>(1u << rng.below(8));
      break;
    case 1:  // one byte, any value
      file[position(file, rng)] = static_cast<std::uint8_t>(rng.next());
      break;
    case 2:  // one byte, a boundary value
      file[position(file, rng)] = BOUNDARY_BYTES[rng.below(BOUNDARY_BYTES.size())];
      break;
    case 3:
    case 4: {  // a 16- or 32-bit field of either byte order
      const unsigned width = rng.chance(50) ? 2 : 4;
      put_word(file, position(file, rng), boundary_word(rng), width, rng.chance(60));
      break;
    }
    case 5: {  // a few random bytes inserted
      const std::size_t at = static_cast<std::size_t>(rng.below(file.size() + 1));
      const std::size_t n = 1 + static_cast<std::size_t>(rng.below(16));
      Bytes more(n);
      for (auto& b : more) b = static_cast<std::uint8_t>(rng.next());
      file.insert(file.begin() + static_cast<std::ptrdiff_t>(at), more.begin(), more.end());
      break;
    }
    case 6: {  // a range removed
      const std::size_t at = position(file, rng);
      const std::size_t n = std::min<std::size_t>(file.size() - at, 1 + rng.below(64));
      file.erase(file.begin() + static_cast<std::ptrdiff_t>(at), file.begin() + static_cast<std::ptrdiff_t>(at + n));
      break;
    }
    case 7: {  // a range repeated elsewhere
      const std::size_t from = position(file, rng);
      const std::size_t n = std::min<std::size_t>(file.size() - from, 1 + rng.below(128));
      const Bytes copy(file.begin() + static_cast<std::ptrdiff_t>(from),
                       file.begin() + static_cast<std::ptrdiff_t>(from + n));
      const std::size_t at = static_cast<std::size_t>(rng.below(file.size() + 1));
      file.insert(file.begin() + static_cast<std::ptrdiff_t>(at), copy.begin(), copy.end());
      break;
    }
    case 8: {  // a range overwritten with bytes from elsewhere in the file
      const std::size_t from = position(file, rng);
      const std::size_t to = position(file, rng);
      const std::size_t n = std::min({file.size() - from, file.size() - to, std::size_t{1} + rng.below(32)});
      const Bytes part(file.begin() + static_cast<std::ptrdiff_t>(from),
                       file.begin() + static_cast<std::ptrdiff_t>(from + n));
      std::copy(part.begin(), part.end(), file.begin() + static_cast<std::ptrdiff_t>(to));
      break;
    }
    case 9: {  // the tail of another seed spliced on
      if (seeds.empty()) break;
      const Bytes& other = seeds[rng.below(seeds.size())];
      if (other.empty()) break;
      const std::size_t cut = position(file, rng);
      const std::size_t from = static_cast<std::size_t>(rng.below(other.size()));
      file.resize(cut);
      file.insert(file.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
      break;
    }
    default:  // a marker-like pair: 0xFF and any byte
      file[position(file, rng)] = 0xFF;
      if (file.size() > 1) file[position(file, rng)] = static_cast<std::uint8_t>(0xC0 + rng.below(64));
      break;
  }
}

}  // namespace

void mutate_generic(Bytes& file, std::span<const Bytes> seeds, Rng& rng) {
  const std::uint64_t changes = 1 + rng.below(rng.chance(20) ? 8 : 3);
  for (std::uint64_t i = 0; i < changes; ++i) mutate_once(file, seeds, rng);
}

Bytes generate_input(const FuzzTarget& target, std::span<const Bytes> seeds, std::uint64_t seed,
                     std::uint64_t index) {
  Rng rng(seed * 0xD1B54A32D192ED03ull + index);
  rng.next();
  if (seeds.empty()) return {};
  Bytes file = seeds[rng.below(seeds.size())];
  const std::uint64_t pick = rng.below(100);
  if (pick < 10) {
    // Truncated, otherwise intact: every decoder must stop cleanly anywhere.
    file.resize(static_cast<std::size_t>(rng.below(file.size())));
    return file;
  }
  bool structured = false;
  if (target.mutate != nullptr && pick < 65) structured = target.mutate(file, rng);
  if (!structured || rng.chance(20)) mutate_generic(file, seeds, rng);
  if (target.repair != nullptr && rng.chance(85)) target.repair(file);
  if (rng.chance(5)) file.resize(static_cast<std::size_t>(rng.below(file.size() + 1)));
  return file;
}

}  // namespace mavrel::codecs::fuzz
