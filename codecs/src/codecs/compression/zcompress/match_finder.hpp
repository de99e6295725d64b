#pragma once
// What the match-finding strategies share: the window and match limits, the
// hash functions and tables, the quick pre-check and the full comparison of a
// candidate, and the generic longest-match search.
//
// Positions are absolute byte offsets from the start of the input and are
// never rebased. Zero in a table means "no entry", so position 0 is never
// entered (inserting it into an empty slot changes nothing).
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "codecs/compression/zcompress/checkpoints.hpp"
#include "support/buffers.hpp"

namespace mavrel::codecs::compression {

// A non-final step needs this much input ahead of it (longest match plus the
// bytes hashed and compared past it).
inline constexpr std::uint64_t kMinLookahead = 262;
inline constexpr std::uint32_t kMaxMatch = 258;
// The farthest the first candidate (the head entry) may lie back: the window
// less the lookahead.
inline constexpr std::uint64_t kMaxHeadDistance = 32506;
inline constexpr std::uint64_t kWindowMask = 0x7FFF;
inline constexpr std::size_t kChainEntries = 32768;
inline constexpr std::size_t kMultiplicativeHashEntries = 65536;

// Candidates reached through a chain must lie strictly above this position,
// so they are at most 32,505 bytes back.
inline constexpr std::uint64_t chain_limit(std::uint64_t position) {
  return position < kMaxHeadDistance ? 0 : position - kMaxHeadDistance;
}

// The hash of the four bytes at a position, read little-endian.
inline constexpr std::uint32_t multiplicative_hash(std::uint32_t four_bytes) {
  return (four_bytes * 0x9E3779B1u) >> 16;
}

// The caller's input, read as if followed by zero bytes. The strategies that
// are allowed to look past the fed input (medium, lazy, level 9) see the
// zero padding there; the others never read past the input's end, so the
// same reader serves them all without copying the input.
class MatchInput {
 public:
  explicit MatchInput(std::span<const std::uint8_t> data) : data_(data.data()), size_(data.size()) {}

  std::uint64_t size() const { return size_; }
  const std::uint8_t* data() const { return data_; }

  std::uint8_t byte(std::uint64_t i) const { return i < size_ ? data_[i] : 0; }

  template <class T>
  T load(std::uint64_t i) const {
    T v;
    if (i + sizeof(T) <= size_) [[likely]] {
      std::memcpy(&v, data_ + i, sizeof(T));
    } else {
      std::uint8_t bytes[sizeof(T)];
      for (std::size_t k = 0; k < sizeof(T); ++k) bytes[k] = byte(i + k);
      std::memcpy(&v, bytes, sizeof(T));
    }
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    return v;
  }

  std::uint32_t hash4(std::uint64_t i) const { return multiplicative_hash(load<std::uint32_t>(i)); }

  // The number of equal bytes at a + k and b + k counted from k = 0, at most
  // cap. Requires a < b.
  std::uint32_t match_length(std::uint64_t a, std::uint64_t b, std::uint32_t cap) const {
    std::uint32_t n = 0;
    if (b + cap + 8 <= size_) [[likely]] {
      const std::uint8_t* pa = data_ + a;
      const std::uint8_t* pb = data_ + b;
      while (n < cap) {
        std::uint64_t x, y;
        std::memcpy(&x, pa + n, 8);
        std::memcpy(&y, pb + n, 8);
        const std::uint64_t diff = x ^ y;
        if (diff != 0) {
          const std::uint32_t same = std::endian::native == std::endian::little
                                         ? static_cast<std::uint32_t>(std::countr_zero(diff)) >> 3
                                         : static_cast<std::uint32_t>(std::countl_zero(diff)) >> 3;
          n += same;
          return n < cap ? n : cap;
        }
        n += 8;
      }
      return cap;
    }
    while (n < cap && byte(a + n) == byte(b + n)) ++n;
    return n;
  }

  // The pre-check before a full comparison: the first w bytes and the w bytes
  // ending at offset best_length agree, w = 2, 4 or 8 by best_length.
  bool quick_match_check(std::uint64_t candidate, std::uint64_t position, std::uint32_t best_length) const {
    if (best_length < 4) {
      return load<std::uint16_t>(candidate) == load<std::uint16_t>(position) &&
             load<std::uint16_t>(candidate + best_length - 1) == load<std::uint16_t>(position + best_length - 1);
    }
    if (best_length < 8) {
      return load<std::uint32_t>(candidate) == load<std::uint32_t>(position) &&
             load<std::uint32_t>(candidate + best_length - 3) == load<std::uint32_t>(position + best_length - 3);
    }
    return load<std::uint64_t>(candidate) == load<std::uint64_t>(position) &&
           load<std::uint64_t>(candidate + best_length - 7) == load<std::uint64_t>(position + best_length - 7);
  }

 private:
  const std::uint8_t* data_;
  std::uint64_t size_;
};

// A table of positions that starts all zero. It comes from calloc, whose
// large blocks are fresh zero pages: a small input touches only the few
// pages its hashes reach, where a zero-filled vector writes all 768 KiB of
// the two tables on every compression.
class ZeroTable {
 public:
  explicit ZeroTable(std::size_t entries)
      : data_(static_cast<std::uint64_t*>(std::calloc(entries, sizeof(std::uint64_t)))), size_(entries) {
    if (data_ == nullptr) throw std::bad_alloc();
  }
  std::uint64_t& operator[](std::size_t i) { return data_.get()[i]; }
  const std::uint64_t& operator[](std::size_t i) const { return data_.get()[i]; }
  std::uint64_t* begin() { return data_.get(); }
  std::uint64_t* end() { return data_.get() + size_; }
  std::size_t size() const { return size_; }

 private:
  struct Free {
    void operator()(std::uint64_t* p) const { std::free(p); }
  };
  std::unique_ptr<std::uint64_t, Free> data_;
  std::size_t size_;
};

// Head and chain tables: head[h] is the newest position with hash h, and
// prev[p & 0x7FFF] the position that was at the head before p.
struct HashChains {
  ZeroTable head;
  ZeroTable prev;

  explicit HashChains(std::size_t head_entries) : head(head_entries), prev(kChainEntries) {}

  // Enters p under hash h and returns the old head, p's first candidate. A
  // position already at the head is not linked to itself.
  std::uint64_t insert(std::uint64_t p, std::uint32_t h) {
    const std::uint64_t old = head[h];
    if (old != p) {
      prev[p & kWindowMask] = old;
      head[h] = p;
    }
    return old;
  }
};

struct MatchCandidate {
  std::uint64_t start = 0;
  std::uint32_t length = 0;
};

// The longest-match search at p from the first candidate `first` (already
// checked to be searchable): up to `budget` candidates along the chain, a
// candidate compared in full only when it passes the quick check, `best`
// raised by every longer match, the search ended by a match of `stop` bytes.
// With kEarlyExit (the greedy strategy) the first fully compared candidate
// that is not longer also ends it. The walk ends at a chain entry that is 0,
// not above the chain limit, or not older than p: the tables can link a
// position to a newer one after a position is entered again, and such an
// entry is never a candidate. One checkpoint per candidate.
template <bool kEarlyExit, bool kChecked>
bool longest_match(const MatchInput& in, const HashChains& tables, std::uint64_t p, std::uint64_t first,
                   std::uint32_t budget, std::uint32_t stop, std::uint32_t cap, MatchCandidate& best,
                   Checkpoints<kChecked>& cp) {
  const std::uint64_t limit = chain_limit(p);
  std::uint64_t candidate = first;
  for (;;) {
    MAVREL_ZC_POLL(cp);
    if (in.quick_match_check(candidate, p, best.length)) {
      const std::uint32_t n = in.match_length(candidate, p, cap);
      if (n > best.length) {
        best.length = n;
        best.start = candidate;
        if (n >= stop) break;
      } else if constexpr (kEarlyExit) {
        break;
      }
    }
    if (--budget == 0) break;
    candidate = tables.prev[candidate & kWindowMask];
    if (candidate <= limit || candidate >= p) break;
  }
  return true;
}

// Appends the Adler-32 of the whole input (RFC 1950), most significant byte
// first. With a controller the sum runs in pieces of at most 5,552 bytes with
// one checkpoint before each and one after the last.
template <bool kChecked>
bool append_adler32_trailer(support::FileBytes& out, std::span<const std::uint8_t> input,
                            Checkpoints<kChecked>& cp);

}  // namespace mavrel::codecs::compression
