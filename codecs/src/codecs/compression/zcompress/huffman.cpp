#include "codecs/compression/zcompress/huffman.hpp"

#include <algorithm>

#include "codecs/compression/zcompress/checkpoints.hpp"

namespace mavrel::codecs::compression {

namespace {

constexpr std::array<std::uint8_t, kLiteralLengthSymbols> make_fixed_literal_lengths() {
  std::array<std::uint8_t, kLiteralLengthSymbols> l{};
  for (std::size_t s = 0; s < kLiteralLengthSymbols; ++s) l[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
  return l;
}
constexpr std::array<std::uint8_t, kLiteralLengthSymbols> kFixedLiteralLengths = make_fixed_literal_lengths();
constexpr std::array<std::uint8_t, kDistanceSymbols> kFixedDistanceLengths = [] {
  std::array<std::uint8_t, kDistanceSymbols> l{};
  l.fill(5);
  return l;
}();
constexpr std::uint8_t kCodeLengthExtraBits[kCodeLengthSymbols] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                   0, 0, 0, 0, 0, 0, 2, 3, 7};

constexpr std::size_t kMaxNodes = 2 * kMaxHuffmanSymbols + 1;

// Reverses the low `length` bits of `code`.
std::uint16_t reverse_bits(std::uint32_t code, unsigned length) {
  std::uint32_t r = 0;
  for (unsigned i = 0; i < length; ++i) {
    r = (r << 1) | (code & 1u);
    code >>= 1;
  }
  return static_cast<std::uint16_t>(r);
}

// The build's working records: the node array (symbols first, inner nodes
// after them in order of creation) and the heap.
struct Builder {
  std::array<std::uint32_t, kMaxNodes> freq{};
  std::array<std::uint16_t, kMaxNodes> parent{};
  std::array<std::uint16_t, kMaxNodes> length{};
  std::array<std::uint8_t, kMaxNodes> depth{};
  std::array<std::uint16_t, kMaxNodes> heap{};
  std::size_t heap_len = 0;

  // Node a orders before node b: lower frequency, or equal frequency and a
  // depth not above b's.
  bool smaller(std::uint16_t a, std::uint16_t b) const {
    return freq[a] < freq[b] || (freq[a] == freq[b] && depth[a] <= depth[b]);
  }

  void sift_down(std::size_t k) {
    const std::uint16_t v = heap[k];
    std::size_t j = k << 1;
    while (j <= heap_len) {
      if (j < heap_len && smaller(heap[j + 1], heap[j])) ++j;
      if (smaller(v, heap[j])) break;
      heap[k] = heap[j];
      k = j;
      j <<= 1;
    }
    heap[k] = v;
  }
};

// Walks the code lengths 0..max_code the way the run-length coder sends them
// and calls `emit(symbol, extra_value, extra_bits, repeat)` for each group:
// `repeat` copies of `symbol` (repeat > 1 only for plain lengths).
template <bool kChecked, class Emit>
bool walk_code_lengths(const HuffmanTree& tree, int max_code, Checkpoints<kChecked>& cp, Emit&& emit) {
  int prev = -1;
  int next = max_code >= 0 ? tree.length[0] : 0;
  unsigned count = 0;
  unsigned run_limit = next == 0 ? 138 : 7;
  unsigned short_limit = next == 0 ? 3 : 4;
  for (int n = 0; n <= max_code; ++n) {
    MAVREL_ZC_POLL(cp);
    const int cur = next;
    // The entry after the last reads as a value equal to no length.
    next = n + 1 <= max_code ? tree.length[static_cast<std::size_t>(n) + 1] : -1;
    ++count;
    if (count < run_limit && cur == next) continue;
    if (count < short_limit) {
      emit(cur, 0u, 0u, count);
    } else if (cur != 0) {
      if (cur != prev) {
        emit(cur, 0u, 0u, 1u);
        --count;
      }
      emit(16, count - 3, 2u, 1u);
    } else if (count <= 10) {
      emit(17, count - 3, 3u, 1u);
    } else {
      emit(18, count - 11, 7u, 1u);
    }
    count = 0;
    prev = cur;
    if (next == 0) {
      run_limit = 138;
      short_limit = 3;
    } else if (cur == next) {
      run_limit = 6;
      short_limit = 3;
    } else {
      run_limit = 7;
      short_limit = 4;
    }
  }
  MAVREL_ZC_POLL(cp);
  return true;
}

template <bool kChecked>
bool scan_impl(const HuffmanTree& tree, int max_code, std::span<std::uint32_t, kCodeLengthSymbols> counters,
               Checkpoints<kChecked>& cp) {
  return walk_code_lengths(tree, max_code, cp,
                           [&](int symbol, unsigned, unsigned, unsigned repeat) { counters[symbol] += repeat; });
}

template <bool kChecked>
bool send_impl(const HuffmanTree& tree, int max_code, const HuffmanTree& code, DeflateBitWriter& writer,
               Checkpoints<kChecked>& cp) {
  return walk_code_lengths(tree, max_code, cp, [&](int symbol, unsigned extra, unsigned extra_bits, unsigned repeat) {
    for (unsigned i = 0; i < repeat; ++i) writer.write_bits(code.code[symbol], code.length[symbol]);
    if (extra_bits > 0) writer.write_bits(extra, extra_bits);
  });
}

}  // namespace

const HuffmanTreeSpec& literal_length_tree_spec() {
  static const HuffmanTreeSpec table_def{static_cast<std::uint16_t>(kLiteralLengthSymbols), 15, 257,
                                    deflate_symbols::kLengthExtraBits, kFixedLiteralLengths};
  return table_def;
}

const HuffmanTreeSpec& distance_tree_spec() {
  static const HuffmanTreeSpec table_def{static_cast<std::uint16_t>(kDistanceSymbols), 15, 0,
                                    deflate_symbols::kDistanceExtraBits, kFixedDistanceLengths};
  return table_def;
}

const HuffmanTreeSpec& code_length_tree_spec() {
  static const HuffmanTreeSpec table_def{static_cast<std::uint16_t>(kCodeLengthSymbols), 7, 0, kCodeLengthExtraBits, {}};
  return table_def;
}

HuffmanTree build_huffman_tree(std::span<const std::uint32_t> frequencies, const HuffmanTreeSpec& table_def) {
  const std::size_t count = table_def.count;
  const unsigned max_length = table_def.max_length;
  const bool has_fixed = !table_def.fixed_lengths.empty();
  HuffmanTree tree;
  Builder b;

  // 1. Every used symbol enters the heap, in increasing symbol order.
  int max_code = -1;
  for (std::size_t s = 0; s < count; ++s) {
    if (frequencies[s] != 0) {
      b.freq[s] = frequencies[s];
      b.heap[++b.heap_len] = static_cast<std::uint16_t>(s);
      max_code = static_cast<int>(s);
    }
  }
  // 2. A code needs two symbols: add unused ones with count 1 until it has.
  while (b.heap_len < 2) {
    const int node = max_code < 2 ? ++max_code : 0;
    b.heap[++b.heap_len] = static_cast<std::uint16_t>(node);
    b.freq[node] = 1;
    b.depth[node] = 0;
    tree.dynamic_cost -= 1;
    if (has_fixed) tree.static_cost -= table_def.fixed_lengths[node];
  }
  tree.max_code = max_code;

  // 3. Heapify.
  for (std::size_t k = b.heap_len / 2; k >= 1; --k) b.sift_down(k);

  // 4. Combine the two smallest nodes until one is left. The nodes leave the
  // queue into the top end of the heap array, from the end downwards.
  std::size_t heap_max = 2 * count + 1;
  std::size_t node = count;
  do {
    const std::uint16_t n = b.heap[1];
    b.heap[1] = b.heap[b.heap_len--];
    b.sift_down(1);
    const std::uint16_t m = b.heap[1];
    b.heap[--heap_max] = n;
    b.heap[--heap_max] = m;
    b.freq[node] = b.freq[n] + b.freq[m];
    b.depth[node] = static_cast<std::uint8_t>(std::max(b.depth[n], b.depth[m]) + 1);
    b.parent[n] = b.parent[m] = static_cast<std::uint16_t>(node);
    b.heap[1] = static_cast<std::uint16_t>(node++);
    b.sift_down(1);
  } while (b.heap_len >= 2);
  b.heap[--heap_max] = b.heap[1];

  // 5. Lengths from the root down, capped at the maximum.
  std::array<std::uint16_t, 16> bl_count{};
  b.length[b.heap[heap_max]] = 0;
  int overflow = 0;
  for (std::size_t h = heap_max + 1; h < 2 * count + 1; ++h) {
    const std::uint16_t n = b.heap[h];
    unsigned bits = b.length[b.parent[n]] + 1u;
    if (bits > max_length) {
      bits = max_length;
      ++overflow;
    }
    b.length[n] = static_cast<std::uint16_t>(bits);
    if (static_cast<int>(n) > max_code) continue;  // inner node
    ++bl_count[bits];
    const unsigned extra = n >= table_def.first_extra ? table_def.extra_bits[n - table_def.first_extra] : 0u;
    const std::int64_t f = b.freq[n];
    tree.dynamic_cost += f * static_cast<std::int64_t>(bits + extra);
    if (has_fixed) tree.static_cost += f * static_cast<std::int64_t>(table_def.fixed_lengths[n] + extra);
  }

  // 6. Repair: move leaves up from the deepest level below the maximum until
  // the capped lengths form a complete code again, then hand the lengths out
  // again to the symbols in the order they left the queue.
  if (overflow > 0) {
    do {
      unsigned bits = max_length - 1;
      while (bl_count[bits] == 0) --bits;
      --bl_count[bits];
      bl_count[bits + 1] += 2;
      --bl_count[max_length];
      overflow -= 2;
    } while (overflow > 0);
    std::size_t h = 2 * count + 1;
    for (unsigned bits = max_length; bits != 0; --bits) {
      unsigned n = bl_count[bits];
      while (n != 0) {
        const std::uint16_t m = b.heap[--h];
        if (static_cast<int>(m) > max_code) continue;
        if (b.length[m] != bits) {
          tree.dynamic_cost += (static_cast<std::int64_t>(bits) - b.length[m]) * static_cast<std::int64_t>(b.freq[m]);
          b.length[m] = static_cast<std::uint16_t>(bits);
        }
        --n;
      }
    }
  }

  // 7. Canonical codes (RFC 1951 3.2.2), bit-reversed for output.
  std::array<std::uint32_t, 16> next{};
  next[1] = 0;
  for (unsigned bits = 2; bits <= 15; ++bits) next[bits] = (next[bits - 1] + bl_count[bits - 1]) << 1;
  for (int s = 0; s <= max_code; ++s) {
    const unsigned len = b.length[s];
    tree.length[s] = static_cast<std::uint16_t>(len);
    if (len == 0) continue;
    tree.code[s] = reverse_bits(next[len]++, len);
  }
  return tree;
}

void scan_code_lengths(const HuffmanTree& tree, int max_code, std::span<std::uint32_t, kCodeLengthSymbols> counters) {
  Checkpoints<false> cp;
  scan_impl(tree, max_code, counters, cp);
}

CodecResult<void> scan_code_lengths_checked(const HuffmanTree& tree, int max_code,
                                            std::span<std::uint32_t, kCodeLengthSymbols> counters,
                                            LimitsController* controller) {
  Checkpoints<true> cp(controller);
  if (!scan_impl(tree, max_code, counters, cp)) return std::unexpected(cp.take_fault());
  return {};
}

void send_code_lengths(const HuffmanTree& tree, int max_code, const HuffmanTree& code_length_code,
                       DeflateBitWriter& writer) {
  Checkpoints<false> cp;
  send_impl(tree, max_code, code_length_code, writer, cp);
}

CodecResult<void> send_code_lengths_checked(const HuffmanTree& tree, int max_code,
                                            const HuffmanTree& code_length_code, DeflateBitWriter& writer,
                                            LimitsController* controller) {
  Checkpoints<true> cp(controller);
  if (!send_impl(tree, max_code, code_length_code, writer, cp)) return std::unexpected(cp.take_fault());
  return {};
}

std::size_t last_code_length_index(const HuffmanTree& code_length_code) {
  for (std::size_t i = kCodeLengthSymbols - 1; i >= 3; --i) {
    if (code_length_code.length[kCodeLengthOrder[i]] != 0) return i;
  }
  return 3;
}

}  // namespace mavrel::codecs::compression
