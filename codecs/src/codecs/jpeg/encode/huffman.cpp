#include "codecs/jpeg/encode/huffman.hpp"

#include <algorithm>
#include <limits>

#include "codecs/jpeg/standard_huffman.hpp"
#include "support/invariant.hpp"

namespace mavrel::codecs::jpeg {

namespace {

// Frequencies above this never take part in a merge.
constexpr std::uint64_t MERGE_LIMIT = 1'000'000'000;
constexpr std::size_t RESERVED_SYMBOL = 256;

// Code sizes of the listed symbols by the merging of Figure K.1. Returns false
// when more than one tree is left (possible only when merged frequencies pass
// the participation limit), so that the caller can scale the counts down.
bool merge_code_sizes(const std::array<std::uint64_t, 257>& initial, const std::vector<std::size_t>& listed,
                      std::array<std::uint32_t, 257>& codesize) {
  std::array<std::uint64_t, 257> freq = initial;
  std::array<int, 257> others;
  std::array<bool, 257> merged_away{};
  others.fill(-1);
  codesize.fill(0);
  for (;;) {
    int v1 = -1;
    int v2 = -1;
    for (const std::size_t i : listed) {
      if (merged_away[i] || freq[i] > MERGE_LIMIT) continue;
      const int s = static_cast<int>(i);
      // A later symbol wins a tie.
      if (v1 < 0 || freq[i] <= freq[static_cast<std::size_t>(v1)]) {
        v2 = v1;
        v1 = s;
      } else if (v2 < 0 || freq[i] <= freq[static_cast<std::size_t>(v2)]) {
        v2 = s;
      }
    }
    if (v2 < 0) break;
    const auto a = static_cast<std::size_t>(v1);
    const auto b = static_cast<std::size_t>(v2);
    freq[a] = freq[a] > std::numeric_limits<std::uint64_t>::max() - freq[b] ? std::numeric_limits<std::uint64_t>::max()
                                                                            : freq[a] + freq[b];
    merged_away[b] = true;
    int k = v1;
    for (;;) {
      const auto ku = static_cast<std::size_t>(k);
      if (codesize[ku] != std::numeric_limits<std::uint32_t>::max()) codesize[ku] += 1;
      if (others[ku] < 0) break;
      k = others[ku];
    }
    others[static_cast<std::size_t>(k)] = v2;
    k = v2;
    for (;;) {
      const auto ku = static_cast<std::size_t>(k);
      if (codesize[ku] != std::numeric_limits<std::uint32_t>::max()) codesize[ku] += 1;
      if (others[ku] < 0) break;
      k = others[ku];
    }
  }
  std::size_t roots = 0;
  for (const std::size_t i : listed) roots += merged_away[i] ? 0 : 1;
  return roots <= 1;
}

}  // namespace

HuffmanSpec dc_luminance_spec() { return {DC_LUMINANCE_BITS, DC_VALUES}; }
HuffmanSpec dc_chrominance_spec() { return {DC_CHROMINANCE_BITS, DC_VALUES}; }
HuffmanSpec ac_luminance_spec() { return {AC_LUMINANCE_BITS, AC_LUMINANCE_VALUES}; }
HuffmanSpec ac_chrominance_spec() { return {AC_CHROMINANCE_BITS, AC_CHROMINANCE_VALUES}; }

HuffmanCodeTable build_code_table(const std::array<std::uint8_t, 16>& bits, std::span<const std::uint8_t> huffval) {
  HuffmanCodeTable table;
  std::uint32_t code = 0;
  std::size_t k = 0;
  for (std::size_t length = 1; length <= 16; ++length) {
    for (std::size_t i = 0; i < bits[length - 1]; ++i) {
      invariant(k < huffval.size(), "Huffman BITS name more symbols than HUFFVAL holds");
      table.code[huffval[k]] = code;
      table.length[huffval[k]] = static_cast<std::uint8_t>(length);
      ++code;
      ++k;
    }
    code <<= 1;
  }
  return table;
}

FastAcTable build_fast_ac_table(const HuffmanCodeTable& ac) {
  FastAcTable fast;
  for (unsigned run = 0; run < 16; ++run) {
    for (int v = -127; v <= 127; ++v) {
      if (v == 0) continue;
      const unsigned s = bit_length(static_cast<std::uint32_t>(v < 0 ? -v : v));
      const unsigned symbol = run << 4 | s;
      const unsigned length = ac.length[symbol];
      if (length == 0) continue;
      const std::uint32_t value_bits = static_cast<std::uint32_t>(v > 0 ? v : v - 1) & ((1u << s) - 1);
      const std::uint32_t bits = (ac.code[symbol] << s) | value_bits;
      fast.entries[run * 255 + static_cast<unsigned>(v + 127)] = bits << 8 | (length + s);
    }
  }
  return fast;
}

const StandardCodeTables& standard_code_tables() {
  static const StandardCodeTables tables = [] {
    StandardCodeTables t;
    t.dc_luminance = build_code_table(DC_LUMINANCE_BITS, DC_VALUES);
    t.dc_chrominance = build_code_table(DC_CHROMINANCE_BITS, DC_VALUES);
    t.ac_luminance = build_code_table(AC_LUMINANCE_BITS, AC_LUMINANCE_VALUES);
    t.ac_chrominance = build_code_table(AC_CHROMINANCE_BITS, AC_CHROMINANCE_VALUES);
    t.fast_ac_luminance = build_fast_ac_table(t.ac_luminance);
    t.fast_ac_chrominance = build_fast_ac_table(t.ac_chrominance);
    return t;
  }();
  return tables;
}

std::span<const std::uint8_t> zigzag_positions(std::size_t first, std::size_t last) {
  invariant(last <= 63, "zig-zag position above 63");
  invariant(first <= last + 1, "zig-zag range starts beyond its end");
  return std::span<const std::uint8_t>(ZIGZAG_ORDER).subspan(first, last + 1 - first);
}

std::array<std::int32_t, 6> gather_six_coefficients(const std::array<CoefficientRef, 6>& refs) {
  std::array<std::int32_t, 6> out;
  for (std::size_t i = 0; i < 6; ++i) {
    invariant(refs[i].index < 256, "coefficient index beyond its 256-entry table");
    out[i] = refs[i].table[refs[i].index];
  }
  return out;
}

OptimizedHuffmanTable build_optimized_huffman_table(const std::array<std::uint64_t, 256>& counts) {
  std::array<std::uint64_t, 257> freq;
  std::copy(counts.begin(), counts.end(), freq.begin());
  freq[RESERVED_SYMBOL] = 1;
  std::vector<std::size_t> listed;
  for (std::size_t i = 0; i < 257; ++i) {
    if (freq[i] > 0) listed.push_back(i);
  }

  std::array<std::uint32_t, 257> codesize;
  // Counts large enough that merged frequencies leave the participation
  // limit would leave several trees and an oversubscribed code; they are
  // halved (nonzero counts stay nonzero) until one tree forms. Counts that
  // form one tree are used as they are.
  while (!merge_code_sizes(freq, listed, codesize)) {
    for (const std::size_t i : listed) freq[i] = std::max<std::uint64_t>(1, freq[i] >> 1);
  }

  // Code sizes can in principle exceed 32 for extreme counts; the length limit
  // below starts from the largest size present.
  std::vector<std::uint32_t> bits(258, 0);
  std::uint32_t max_size = 0;
  for (const std::size_t i : listed) {
    const std::uint32_t size = std::min<std::uint32_t>(codesize[i], 257);
    bits[size] = std::min<std::uint32_t>(bits[size] + 1, 0xFFFF);
    max_size = std::max(max_size, size);
  }

  // Figure K.3: move codes longer than 16 bits up the tree.
  for (std::uint32_t i = std::max<std::uint32_t>(max_size, 32); i >= 17; --i) {
    while (bits[i] > 0) {
      std::uint32_t j = i - 2;
      while (bits[j] == 0) --j;
      bits[i] -= 2;
      bits[i - 1] += 1;
      bits[j + 1] += 2;
      bits[j] -= 1;
    }
  }
  // Remove the reserved symbol's code point from the longest length.
  for (std::uint32_t i = 16; i >= 1; --i) {
    if (bits[i] > 0) {
      bits[i] -= 1;
      break;
    }
  }

  OptimizedHuffmanTable out;
  // Figure K.4: the symbols by their unlimited code size, then by value.
  std::vector<std::size_t> order;
  for (const std::size_t i : listed) {
    if (i != RESERVED_SYMBOL) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return codesize[a] < codesize[b]; });
  out.huffval.reserve(order.size());
  for (const std::size_t i : order) out.huffval.push_back(static_cast<std::uint8_t>(i));
  for (std::size_t i = 0; i < 16; ++i) out.bits[i] = static_cast<std::uint8_t>(bits[i + 1]);
  out.table = build_code_table(out.bits, out.huffval);
  return out;
}

void release_optimized_tables(std::optional<OptimizedHuffmanTable>& first,
                              std::optional<OptimizedHuffmanTable>& second) {
  first.reset();
  second.reset();
}

}  // namespace mavrel::codecs::jpeg
