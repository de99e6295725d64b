// Building canonical prefix-code tables from code lengths.
#include "codecs/webp/native/huffman.hpp"

#include <array>

namespace mavrel::codecs::webp {

namespace {

// Turns lists of code lengths into lookup tables appended to the arena entries_, and decodes codes
// too long for their root table. The build step counts the lengths, rejects sets that do not fill
// the code space exactly, then hands out canonical codes twice: first to size the second-level
// tables, then to fill them. read_symbol resolves short codes from the root by itself and passes
// link entries to read_symbol_slow, so both sides must agree on the entry layout.
constexpr int MAX_LENGTH = 15;

// Canonical codes have their first stream bit highest, while the reader delivers it lowest, so
// table indexes need the mirrored code: 110 of length 3 becomes 011.
std::uint32_t reverse_bits(std::uint32_t code, int length) {
  std::uint32_t r = 0;
  for (int i = 0; i < length; ++i) {
    r = (r << 1) | (code & 1);
    code >>= 1;
  }
  return r;
}

inline std::uint32_t entry(std::uint32_t value, int length) {
  return value | (static_cast<std::uint32_t>(length) << 16);
}

}  // namespace

HuffmanTables::Code HuffmanTables::single(std::uint16_t symbol) {
  // With root_bits 0 the lookup mask is 0, so decoding lands on this one entry and consumes
  // nothing.
  Code code{static_cast<std::uint32_t>(entries_.size()), 0, symbol};
  entries_.push_back(entry(symbol, 0));
  return code;
}

HuffmanTables::Code HuffmanTables::pair(std::uint16_t a, std::uint16_t b) {
  Code code{static_cast<std::uint32_t>(entries_.size()), 1, -1};
  entries_.push_back(entry(a < b ? a : b, 1));
  entries_.push_back(entry(a < b ? b : a, 1));
  return code;
}

WebpResult<HuffmanTables::Code> HuffmanTables::build(std::span<const std::uint8_t> lengths) {
  std::array<std::uint32_t, MAX_LENGTH + 1> count{};
  std::uint32_t symbols = 0;
  std::uint32_t only = 0;
  int max_length = 0;
  for (std::size_t s = 0; s < lengths.size(); ++s) {
    const int len = lengths[s];
    if (len == 0) continue;
    // Lengths must not exceed 15, the last index of count.
    ++count[static_cast<std::size_t>(len)];
    ++symbols;
    only = static_cast<std::uint32_t>(s);
    if (len > max_length) max_length = len;
  }
  if (symbols == 0) return std::unexpected(WebpDecodingError::HuffmanError);
  if (symbols == 1) return single(static_cast<std::uint16_t>(only));

  // The code must be complete: neither over-full nor leaving codes unused.
  std::int64_t left = 1;
  for (int len = 1; len <= MAX_LENGTH; ++len) {
    // left is the number of codes still free at this length. Lengths 1, 2, 2 give 1, then 0, and
    // pass; lengths 1, 2 leave 1, which keeps doubling and is rejected below.
    left = 2 * left - count[static_cast<std::size_t>(len)];
    if (left < 0) return std::unexpected(WebpDecodingError::HuffmanError);
  }
  if (left != 0) return std::unexpected(WebpDecodingError::HuffmanError);

  // Canonical codes: consecutive within a length, shorter lengths first,
  // increasing symbols within a length.
  std::array<std::uint32_t, MAX_LENGTH + 2> next{};
  std::uint32_t c = 0;
  for (int len = 1; len <= MAX_LENGTH; ++len) {
    // For lengths 1, 2, 2 this gives next[1] = 0 and next[2] = 2, hence the codes 0, 10 and 11.
    c = (c + count[static_cast<std::size_t>(len - 1)]) << 1;
    next[static_cast<std::size_t>(len)] = c;
  }

  const int root_bits = max_length < ROOT_BITS ? max_length : ROOT_BITS;
  const std::uint32_t root_size = 1u << root_bits;
  const std::uint32_t root_mask = root_size - 1;
  const std::size_t base = entries_.size();

  // Widths of the second-level tables: the longest code under each root prefix.
  std::array<std::uint8_t, 1u << ROOT_BITS> sub_bits{};
  if (max_length > root_bits) {
    // Works on a copy, because the filling pass must start again from the same first codes.
    std::array<std::uint32_t, MAX_LENGTH + 2> probe = next;
    for (std::size_t s = 0; s < lengths.size(); ++s) {
      const int len = lengths[s];
      if (len <= root_bits) {
        if (len != 0) ++probe[static_cast<std::size_t>(len)];
        continue;
      }
      const std::uint32_t rev = reverse_bits(probe[static_cast<std::size_t>(len)]++, len);
      std::uint8_t& w = sub_bits[rev & root_mask];
      // Codes of 9 and 11 bits sharing a root prefix need a width of 3, so 8 entries.
      if (len - root_bits > w) w = static_cast<std::uint8_t>(len - root_bits);
    }
  }
  std::size_t total = root_size;
  std::array<std::uint32_t, 1u << ROOT_BITS> sub_offset{};
  for (std::uint32_t p = 0; p < root_size; ++p) {
    if (sub_bits[p] == 0) continue;
    sub_offset[p] = static_cast<std::uint32_t>(total);
    total += std::size_t{1} << sub_bits[p];
  }
  // Resizing may move the storage, so the root pointer is taken only afterwards.
  entries_.resize(base + total, 0);
  std::uint32_t* root = entries_.data() + base;
  for (std::uint32_t p = 0; p < root_size; ++p)
    if (sub_bits[p] != 0) root[p] = LINK | entry(sub_offset[p], sub_bits[p]);

  for (std::size_t s = 0; s < lengths.size(); ++s) {
    const int len = lengths[s];
    if (len == 0) continue;
    const std::uint32_t rev = reverse_bits(next[static_cast<std::size_t>(len)]++, len);
    if (len <= root_bits) {
      // The index bits above the code belong to whatever follows, so each of their values gets a
      // copy: a 2-bit code fills 64 of 256 root entries.
      for (std::uint32_t i = rev; i < root_size; i += 1u << len) root[i] = entry(static_cast<std::uint32_t>(s), len);
      continue;
    }
    const std::uint32_t prefix = rev & root_mask;
    const int width = sub_bits[prefix];
    std::uint32_t* sub = root + sub_offset[prefix];
    // Only the bits beyond the root are stored as length; read_symbol_slow adds root_bits back.
    const int rest = len - root_bits;
    for (std::uint32_t i = rev >> root_bits; i < (1u << width); i += 1u << rest)
      sub[i] = entry(static_cast<std::uint32_t>(s), rest);
  }
  return Code{static_cast<std::uint32_t>(base), static_cast<std::uint8_t>(root_bits), -1};
}

std::int32_t HuffmanTables::read_symbol_slow(const std::uint32_t* root, int root_bits, std::uint32_t link,
                                             Vp8lBitReader& br) const {
  const int width = static_cast<int>((link >> 16) & 0xFF);
  const std::uint64_t bits = br.peek_all() >> root_bits;
  const std::uint32_t e = root[(link & 0xFFFF) + (bits & ((1u << width) - 1))];
  const int len = root_bits + static_cast<int>((e >> 16) & 0xFF);
  // Missing bits read as 0, so the lookup can precede this check; on failure nothing is consumed.
  if (len > br.available()) return -1;
  br.consume(len);
  return static_cast<std::int32_t>(e & 0xFFFF);
}

}  // namespace mavrel::codecs::webp
