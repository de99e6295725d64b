#pragma once
// Decoding one baseline block: the DC difference against the component's
// predictor, then the AC run/size symbols, each stored dequantised at its
// natural position.
//
// Two forms give the same results. The plain form decodes every symbol with
// `decode_jpeg_symbol` and then reads its value bits. The fast form first
// looks the next JPEG_BLOCK_LOOKUP_BITS bits up in a table built per Huffman
// table, which resolves in one step a symbol together with its value bits
// (when both fit), an end-of-block or a run of sixteen zeros; what the table
// cannot resolve (longer codes, bad symbols, the last bits of a segment) goes
// the plain way from the same bit position, so both forms consume the same
// bits and store the same coefficients.
#include <array>
#include <cstdint>

#include "codecs/jpeg/decode/bit_reader.hpp"
#include "codecs/jpeg/decode/huffman.hpp"
#include "codecs/jpeg/decode/parser.hpp"
#include "codecs/jpeg/kernels.hpp"
#include "support/checked.hpp"

namespace mavrel::codecs::jpeg {

// Block decoding results besides the Huffman statuses (which are -1 to -3).
inline constexpr int JPEG_BLOCK_FULL = 0;
inline constexpr int JPEG_BLOCK_DC_ONLY = 1;
inline constexpr int JPEG_INVALID_DC_CATEGORY = -10;
inline constexpr int JPEG_INVALID_AC_RUN_LENGTH = -11;

inline constexpr std::uint32_t JPEG_BLOCK_LOOKUP_BITS = 11;

// One lookup entry:
//   bits 0-4   bits to consume (the code, plus the value bits for kind Value)
//   bits 5-9   the code's own length
//   bits 10-13 the run of zeros before the coefficient (AC)
//   bits 14-15 the kind: 0 none (go the plain way), Value, End (end of
//              block), Code (the code alone fits; its value bits follow)
//   bits 16-31 the extended value (kind Value) or the value's size (Code)
struct JpegBlockLookup {
  static constexpr std::uint32_t VALUE = 1u << 14;
  static constexpr std::uint32_t END = 2u << 14;
  static constexpr std::uint32_t CODE = 3u << 14;
  static constexpr std::uint32_t KIND = 3u << 14;
  std::array<std::uint32_t, std::size_t{1} << JPEG_BLOCK_LOOKUP_BITS> entries{};
};

// The lookup of a DC table (`ac` false: symbols are categories 0 to 15, and a
// category of 0 is a Value entry of value 0) or an AC table (run/size
// symbols; 0x00 is End, 0xF0 a Value entry of run 15 and value 0).
JpegBlockLookup build_jpeg_block_lookup(const JpegHuffmanTable& table, bool ac);

namespace detail {

inline std::int32_t dequantize(std::int32_t value, std::int32_t q) { return support::saturating_mul(value, q); }

// The reader's state copied back field by field: only the reading state
// changes. (Working on a private copy lets the compiler keep the bit buffer
// in registers.) The segment end moves too when a refill met a marker, so
// that no later refill reads past it; where refills happen then never
// changes which bits are delivered.
struct ReaderWriteBack {
  JpegBitReader& to;
  const JpegBitReader& from;
  ~ReaderWriteBack() {
    to.position = from.position;
    to.end = from.end;
    to.bits = from.bits;
    to.count = from.count;
    to.exhausted = from.exhausted;
  }
};

}  // namespace detail

// The plain form. `coef` is all zero on entry. Returns JPEG_BLOCK_DC_ONLY
// when the first AC symbol is end-of-block (nothing stored), JPEG_BLOCK_FULL
// otherwise, or a negative fault status.
inline int decode_jpeg_block_plain(JpegBitReader& shared_reader, const JpegHuffmanTable& dc,
                                   const JpegHuffmanTable& ac, std::int32_t& predictor,
                                   const std::int32_t* __restrict q, std::int32_t* __restrict coef) {
  JpegBitReader reader = shared_reader;
  const detail::ReaderWriteBack write_back{shared_reader, reader};
  const int category = decode_jpeg_symbol(dc, reader);
  if (category < 0) return category;
  if (category >= 16) return JPEG_INVALID_DC_CATEGORY;
  if (category > 0) {
    const auto s = static_cast<std::uint32_t>(category);
    predictor = support::saturating_add(predictor, jpeg_extend(reader.read_bits(s), s));
  }
  coef[0] = detail::dequantize(predictor, q[0]);
  int k = 1;
  for (;;) {
    const int symbol = decode_jpeg_symbol(ac, reader);
    if (symbol < 0) return symbol;
    if (symbol == 0) {
      if (k == 1) {
        coef[0] = 0;
        return JPEG_BLOCK_DC_ONLY;
      }
      break;
    }
    const int run = symbol >> 4;
    const int size = symbol & 15;
    if (size == 0) {
      if (run != 15) return JPEG_INVALID_AC_RUN_LENGTH;
      k += 16;
    } else {
      k += run;
      if (k > 63) break;  // the value bits are not read
      const std::uint8_t pos = JPEG_NATURAL_ORDER[static_cast<std::size_t>(k)];
      const auto s = static_cast<std::uint32_t>(size);
      // An AC value has at most 15 bits: its product with a 16-bit quantiser
      // stays in the 32-bit range.
      coef[pos] = jpeg_extend(reader.read_bits(s), s) * q[pos];
      ++k;
    }
    if (k >= 64) break;
  }
  return JPEG_BLOCK_FULL;
}

// The fast form: the same results as the plain form.
inline int decode_jpeg_block(JpegBitReader& shared_reader, const JpegHuffmanTable& dc, const JpegHuffmanTable& ac,
                             const JpegBlockLookup& dc_lookup, const JpegBlockLookup& ac_lookup,
                             std::int32_t& predictor, const std::int32_t* __restrict q,
                             std::int32_t* __restrict coef) {
  constexpr std::uint32_t N = JPEG_BLOCK_LOOKUP_BITS;
  constexpr std::uint32_t MASK = (1u << N) - 1;
  JpegBitReader reader = shared_reader;
  const detail::ReaderWriteBack write_back{shared_reader, reader};

  if (reader.count < N) reader.refill(0);
  std::uint32_t e =
      reader.count >= N ? dc_lookup.entries[static_cast<std::uint32_t>(reader.bits >> (reader.count - N)) & MASK] : 0;
  if ((e & JpegBlockLookup::KIND) == JpegBlockLookup::VALUE) {
    reader.count -= e & 31;
    predictor = support::saturating_add(predictor, static_cast<std::int32_t>(e) >> 16);
  } else {
    std::uint32_t s = 0;
    if ((e & JpegBlockLookup::KIND) == JpegBlockLookup::CODE) {
      reader.count -= e & 31;
      s = e >> 16;
    } else {
      const int category = decode_jpeg_symbol(dc, reader);
      if (category < 0) return category;
      if (category >= 16) return JPEG_INVALID_DC_CATEGORY;
      s = static_cast<std::uint32_t>(category);
    }
    if (s > 0) predictor = support::saturating_add(predictor, jpeg_extend(reader.read_bits(s), s));
  }
  coef[0] = detail::dequantize(predictor, q[0]);

  int k = 1;
  for (;;) {
    if (reader.count < N) reader.refill(0);
    e = reader.count >= N ? ac_lookup.entries[static_cast<std::uint32_t>(reader.bits >> (reader.count - N)) & MASK]
                          : 0;
    const std::uint32_t kind = e & JpegBlockLookup::KIND;
    if (kind == JpegBlockLookup::VALUE) [[likely]] {
      k += static_cast<int>((e >> 10) & 15);
      if (k > 63) [[unlikely]] {
        reader.count -= (e >> 5) & 31;  // the value bits are not read
        break;
      }
      reader.count -= e & 31;
      const std::uint8_t pos = JPEG_NATURAL_ORDER[static_cast<std::size_t>(k)];
      coef[pos] = (static_cast<std::int32_t>(e) >> 16) * q[pos];
      if (++k >= 64) break;
      continue;
    }
    if (kind == JpegBlockLookup::END) {
      reader.count -= e & 31;
      if (k == 1) {
        coef[0] = 0;
        return JPEG_BLOCK_DC_ONLY;
      }
      break;
    }
    int symbol = 0;
    if (kind == JpegBlockLookup::CODE) {
      reader.count -= e & 31;
      symbol = static_cast<int>(((e >> 10) & 15) << 4 | (e >> 16));
    } else {
      symbol = decode_jpeg_symbol(ac, reader);
      if (symbol < 0) return symbol;
      if (symbol == 0) {
        if (k == 1) {
          coef[0] = 0;
          return JPEG_BLOCK_DC_ONLY;
        }
        break;
      }
    }
    const int run = symbol >> 4;
    const int size = symbol & 15;
    if (size == 0) {
      if (run != 15) return JPEG_INVALID_AC_RUN_LENGTH;
      k += 16;
    } else {
      k += run;
      if (k > 63) break;
      const std::uint8_t pos = JPEG_NATURAL_ORDER[static_cast<std::size_t>(k)];
      const auto s = static_cast<std::uint32_t>(size);
      coef[pos] = jpeg_extend(reader.read_bits(s), s) * q[pos];
      ++k;
    }
    if (k >= 64) break;
  }
  return JPEG_BLOCK_FULL;
}

}  // namespace mavrel::codecs::jpeg
