#pragma once
// Huffman coding of one quantised block (ITU-T T.81 F.1.2), shared by every
// baseline coder of the encoder. The sink is a JpegBitWriter (coded straight
// into the scan) or a RawBlockBuffer (staged, then merged in block order);
// both take `put_bits(bits, length)`.
//
// A block is first gathered into zig-zag order; a 64-bit mask of its nonzero
// positions then lets the AC loop jump from one nonzero coefficient to the
// next. The symbols and bits are exactly those of walking positions 1 to 63
// one by one: a run of zeros before a nonzero v emits one ZRL per full 16
// zeros and then run << 4 | size, and trailing zeros emit one EOB.
#include <cstdint>

#include "codecs/jpeg/encode/huffman.hpp"
#include "support/simd_targets.hpp"

#if MAVREL_X86_64
#include <emmintrin.h>
#endif

namespace mavrel::codecs::jpeg::block_coding {

// out[k] = base[stride x ZIGZAG_ORDER[k]]: stride 1 for a natural-order
// block, 4 for one lane of a CoefficientPacket (base pointing at the lane).
template <std::size_t Stride>
inline void gather_zigzag(const std::int16_t* base, std::int16_t* out) {
  for (std::size_t k = 0; k < 64; ++k) out[k] = base[Stride * ZIGZAG_ORDER[k]];
}

// Bit k set when zz[k] is nonzero. zz must be 16-byte aligned.
inline std::uint64_t nonzero_mask(const std::int16_t* zz) {
#if MAVREL_X86_64
  const __m128i zero = _mm_setzero_si128();
  std::uint64_t mask = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(zz + 16 * i));
    const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(zz + 16 * i + 8));
    // Saturating narrowing keeps zero and nonzero apart.
    const __m128i bytes = _mm_packs_epi16(a, b);
    const auto zeros = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero)));
    mask |= std::uint64_t{~zeros & 0xFFFFu} << (16 * i);
  }
  return mask;
#else
  std::uint64_t mask = 0;
  for (std::size_t k = 0; k < 64; ++k) mask |= std::uint64_t{zz[k] != 0} << k;
  return mask;
#endif
}

// The s low value bits of a nonzero v of size s: v itself when positive,
// v - 1 when negative.
inline std::uint32_t value_bits(std::int32_t v, unsigned s) {
  const std::uint32_t raw = static_cast<std::uint32_t>(v < 0 ? v - 1 : v);
  return raw & ((1u << s) - 1);
}

inline std::uint32_t magnitude(std::int32_t v) {
  return v < 0 ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v);
}

// The DC field of a difference: its category's code and the value bits.
template <class Sink>
inline void put_dc(Sink& sink, std::int32_t diff, const HuffmanCodeTable& dc) {
  const unsigned s = bit_length(magnitude(diff));
  const std::uint64_t field = (std::uint64_t{dc.code[s]} << s) | (s == 0 ? 0u : value_bits(diff, s));
  sink.put_bits(field, dc.length[s] + s);
}

// One nonzero AC coefficient after `run` zeros (run <= 15): through the
// combined table when it covers the value, else code and value bits.
template <class Sink>
inline void put_ac_value(Sink& sink, unsigned run, std::int32_t v, const HuffmanCodeTable& ac,
                         const FastAcTable* fast) {
  if (fast != nullptr && static_cast<unsigned>(v + 127) <= 254) {
    const std::uint32_t entry = fast->at(run, v);
    if (entry != 0) {
      sink.put_bits(entry >> 8, entry & 0xFF);
      return;
    }
  }
  const unsigned s = bit_length(magnitude(v));
  const unsigned symbol = run << 4 | s;
  sink.put_bits((std::uint64_t{ac.code[symbol]} << s) | value_bits(v, s), ac.length[symbol] + s);
}

template <class Sink>
inline void put_zrl(Sink& sink, const HuffmanCodeTable& ac) {
  sink.put_bits(ac.code[0xF0], ac.length[0xF0]);
}

template <class Sink>
inline void put_eob(Sink& sink, const HuffmanCodeTable& ac) {
  sink.put_bits(ac.code[0x00], ac.length[0x00]);
}

// The AC part of a block in zig-zag order with its nonzero mask.
template <class Sink>
inline void put_ac(Sink& sink, const std::int16_t* zz, std::uint64_t mask, const HuffmanCodeTable& ac,
                   const FastAcTable* fast) {
  std::uint64_t m = mask & ~std::uint64_t{1};
  unsigned last = 0;
  while (m != 0) {
    const auto k = static_cast<unsigned>(__builtin_ctzll(m));
    m &= m - 1;
    unsigned run = k - last - 1;
    last = k;
    while (run > 15) {
      put_zrl(sink, ac);
      run -= 16;
    }
    put_ac_value(sink, run, zz[k], ac, fast);
  }
  if (last != 63) put_eob(sink, ac);
}

// A whole block: DC difference against the predictor (which takes the
// block's DC), then the AC coefficients.
template <class Sink>
inline void put_block(Sink& sink, const std::int16_t* zz, std::int32_t& predictor, const HuffmanCodeTable& dc,
                      const HuffmanCodeTable& ac, const FastAcTable* fast) {
  const std::int32_t value = zz[0];
  put_dc(sink, value - predictor, dc);
  predictor = value;
  put_ac(sink, zz, nonzero_mask(zz), ac, fast);
}

// A natural-order block gathered into zig-zag order.
struct alignas(16) ZigzagBlock {
  std::int16_t v[64];
};

// One 8 x 8 block of quantised coefficients in natural order.
template <class Sink>
inline void encode_block(Sink& sink, const std::int16_t* natural, std::int32_t& predictor,
                         const HuffmanCodeTable& dc, const HuffmanCodeTable& ac, const FastAcTable* fast) {
  ZigzagBlock zz;
  gather_zigzag<1>(natural, zz.v);
  put_block(sink, zz.v, predictor, dc, ac, fast);
}

// A block position outside a component's grid in a partial MCU: difference
// category 0 and EOB; the predictor is unchanged.
template <class Sink>
inline void put_dummy_block(Sink& sink, const HuffmanCodeTable& dc, const HuffmanCodeTable& ac) {
  sink.put_bits((std::uint64_t{dc.code[0]} << ac.length[0x00]) | ac.code[0x00], dc.length[0] + ac.length[0x00]);
}


}  // namespace mavrel::codecs::jpeg::block_coding
