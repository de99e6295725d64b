#include "codecs/jpeg/encode/huffman.hpp"

#include <algorithm>
#include <limits>

#include "support/invariant.hpp"

namespace mavrel::codecs::jpeg {

namespace {

constexpr std::array<std::uint8_t, 16> DC_LUMINANCE_BITS = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr std::array<std::uint8_t, 16> DC_CHROMINANCE_BITS = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr std::array<std::uint8_t, 12> DC_VALUES = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

constexpr std::array<std::uint8_t, 16> AC_LUMINANCE_BITS = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr std::array<std::uint8_t, 162> AC_LUMINANCE_VALUES = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

constexpr std::array<std::uint8_t, 16> AC_CHROMINANCE_BITS = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr std::array<std::uint8_t, 162> AC_CHROMINANCE_VALUES = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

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
