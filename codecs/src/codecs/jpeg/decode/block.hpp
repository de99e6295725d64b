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
#include <cstring>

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

namespace detail {

// The reader's buffered bits while a block is decoded, left-aligned in a
// register: the next bit to deliver is bit 63 of `bits`, and `count` bits are
// valid (the bits below them are of no meaning). Looking the next bits up is
// then one shift by a constant, and consuming n bits one shift by n, so that
// one symbol's lookup waits only for the window the symbol before left. The
// window is passed by value and never by address, so that it stays in
// registers.
struct BitWindow {
  std::uint64_t bits = 0;
  std::uint32_t count = 0;
};

inline BitWindow window_of(const JpegBitReader& reader) {
  return {reader.count == 0 ? 0 : reader.bits << (64 - reader.count), reader.count};
}

inline void put_window(JpegBitReader& reader, BitWindow w) {
  reader.count = w.count;
  reader.bits = w.count == 0 ? 0 : w.bits >> (64 - w.count);
}

inline std::uint32_t peek_window(BitWindow w) {
  return static_cast<std::uint32_t>(w.bits >> (64 - JPEG_BLOCK_LOOKUP_BITS));
}

inline BitWindow consume_window(BitWindow w, std::uint32_t n) { return {w.bits << n, w.count - n}; }

// Tops the window up with whole bytes when the next eight bytes of the
// segment are there and those taken hold no 0xFF (the bytes the reader would
// deliver, in the same order); anything else goes through the reader's own
// refill, which stops at markers and at the segment end.
inline BitWindow refill_window(JpegBitReader& reader, BitWindow w) {
  if (reader.end - reader.position >= 8) {
    std::uint64_t word;
    std::memcpy(&word, reader.data + reader.position, 8);
    word = __builtin_bswap64(word);
    const std::uint32_t k = (56 - w.count) >> 3;  // at most 56 bits, as the reader keeps
    const std::uint64_t keep = ~std::uint64_t{0} >> (64 - 8 * k);
    const std::uint64_t inverted = ~(word >> (64 - 8 * k)) & keep;
    if (((inverted - 0x0101010101010101ULL) & ~inverted & 0x8080808080808080ULL & keep) == 0) {
      reader.position += k;
      return {w.bits | (word >> w.count), w.count + 8 * k};
    }
  }
  put_window(reader, w);
  reader.refill(0);
  return window_of(reader);
}

// The plain way from the window's bit position: one symbol, or s value bits.
struct WindowResult {
  int value = 0;
  BitWindow window;
};

inline WindowResult window_symbol(JpegBitReader& reader, BitWindow w, const JpegHuffmanTable& table) {
  put_window(reader, w);
  const int symbol = decode_jpeg_symbol(table, reader);
  return {symbol, window_of(reader)};
}

inline WindowResult window_value_bits(JpegBitReader& reader, BitWindow w, std::uint32_t s) {
  put_window(reader, w);
  const auto v = static_cast<int>(reader.read_bits(s));
  return {v, window_of(reader)};
}

}  // namespace detail

// The fast form: the same results as the plain form.
inline int decode_jpeg_block(JpegBitReader& shared_reader, const JpegHuffmanTable& dc, const JpegHuffmanTable& ac,
                             const JpegBlockLookup& dc_lookup, const JpegBlockLookup& ac_lookup,
                             std::int32_t& predictor, const std::int32_t* __restrict q,
                             std::int32_t* __restrict coef) {
  using detail::BitWindow;
  constexpr std::uint32_t N = JPEG_BLOCK_LOOKUP_BITS;
  JpegBitReader reader = shared_reader;
  const detail::ReaderWriteBack write_back{shared_reader, reader};
  BitWindow w = detail::window_of(reader);
  int result = JPEG_BLOCK_FULL;

  if (w.count < N) w = detail::refill_window(reader, w);
  std::uint32_t e = w.count >= N ? dc_lookup.entries[detail::peek_window(w)] : 0;
  int k = 1;
  if ((e & JpegBlockLookup::KIND) == JpegBlockLookup::VALUE) {
    w = detail::consume_window(w, e & 31);
    predictor = support::saturating_add(predictor, static_cast<std::int32_t>(e) >> 16);
  } else {
    std::uint32_t s = 0;
    if ((e & JpegBlockLookup::KIND) == JpegBlockLookup::CODE) {
      w = detail::consume_window(w, e & 31);
      s = e >> 16;
    } else {
      const detail::WindowResult category = detail::window_symbol(reader, w, dc);
      w = category.window;
      if (category.value < 0) {
        result = category.value;
        k = 64;
      } else if (category.value >= 16) {
        result = JPEG_INVALID_DC_CATEGORY;
        k = 64;
      }
      s = static_cast<std::uint32_t>(category.value);
    }
    if (k == 1 && s > 0) {
      const detail::WindowResult v = detail::window_value_bits(reader, w, s);
      w = v.window;
      predictor = support::saturating_add(predictor, jpeg_extend(static_cast<std::uint32_t>(v.value), s));
    }
  }
  if (k == 1) coef[0] = detail::dequantize(predictor, q[0]);

  while (k < 64) {
    if (w.count < N) w = detail::refill_window(reader, w);
    e = w.count >= N ? ac_lookup.entries[detail::peek_window(w)] : 0;
    const std::uint32_t kind = e & JpegBlockLookup::KIND;
    if (kind == JpegBlockLookup::VALUE) [[likely]] {
      k += static_cast<int>((e >> 10) & 15);
      if (k > 63) [[unlikely]] {
        w = detail::consume_window(w, (e >> 5) & 31);  // the value bits are not read
        break;
      }
      w = detail::consume_window(w, e & 31);
      const std::uint8_t pos = JPEG_NATURAL_ORDER[static_cast<std::size_t>(k)];
      coef[pos] = (static_cast<std::int32_t>(e) >> 16) * q[pos];
      ++k;
      continue;
    }
    if (kind == JpegBlockLookup::END) {
      w = detail::consume_window(w, e & 31);
      if (k == 1) {
        coef[0] = 0;
        result = JPEG_BLOCK_DC_ONLY;
      }
      break;
    }
    int symbol = 0;
    if (kind == JpegBlockLookup::CODE) {
      w = detail::consume_window(w, e & 31);
      symbol = static_cast<int>(((e >> 10) & 15) << 4 | (e >> 16));
    } else {
      const detail::WindowResult found = detail::window_symbol(reader, w, ac);
      w = found.window;
      symbol = found.value;
      if (symbol < 0) {
        result = symbol;
        break;
      }
      if (symbol == 0) {
        if (k == 1) {
          coef[0] = 0;
          result = JPEG_BLOCK_DC_ONLY;
        }
        break;
      }
    }
    const int run = symbol >> 4;
    const int size = symbol & 15;
    if (size == 0) {
      if (run != 15) {
        result = JPEG_INVALID_AC_RUN_LENGTH;
        break;
      }
      k += 16;
    } else {
      k += run;
      if (k > 63) break;
      const std::uint8_t pos = JPEG_NATURAL_ORDER[static_cast<std::size_t>(k)];
      const auto s = static_cast<std::uint32_t>(size);
      const detail::WindowResult v = detail::window_value_bits(reader, w, s);
      w = v.window;
      coef[pos] = jpeg_extend(static_cast<std::uint32_t>(v.value), s) * q[pos];
      ++k;
    }
  }
  detail::put_window(reader, w);
  return result;
}

}  // namespace mavrel::codecs::jpeg
