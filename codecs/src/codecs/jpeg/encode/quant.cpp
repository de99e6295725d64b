/*
 * Derives the encoder's quantisation tables from a quality setting and prepares the divisors and
 * reciprocals that quantize_coefficient works with. The quality is first forced into 1..100, which
 * the scaling and the reciprocals depend on to avoid dividing by zero.
 */
#include "codecs/jpeg/encode/quant.hpp"

#include <algorithm>

namespace mavrel::codecs::jpeg {

std::string_view subsampling_label(ChromaSubsampling subsampling) {
  switch (subsampling) {
    case ChromaSubsampling::Chroma444: return "444";
    case ChromaSubsampling::Chroma422: return "422";
    case ChromaSubsampling::Chroma420: return "420";
  }
  return "?";
}

std::uint8_t effective_jpeg_quality(std::optional<std::uint8_t> quality) {
  const std::uint8_t q = quality.value_or(75);
  if (q == 0) return 1;
  if (q > 100) return 100;
  return q;
}

QuantTable scale_quant_table(const QuantTable& base, std::uint8_t effective_quality) {
  const std::uint32_t q = effective_quality;
  // Quality 75 gives scale 50, so a base entry of 16 becomes (800 + 50) / 100 = 8. Quality 100
  // gives scale 0, and the clamp then lifts every entry to 1.
  const std::uint32_t scale = q >= 50 ? 200 - 2 * q : 5000 / q;
  QuantTable out{};
  for (std::size_t k = 0; k < 64; ++k) {
    const std::uint32_t entry = (std::uint32_t{base[k]} * scale + 50) / 100;
    out[k] = static_cast<std::uint16_t>(std::clamp<std::uint32_t>(entry, 1, 255));
  }
  return out;
}

QuantTableList build_quant_tables(std::optional<std::uint8_t> quality, bool colour) {
  const std::uint8_t q = effective_jpeg_quality(quality);
  QuantTableList tables;
  tables.push_back(scale_quant_table(LUMINANCE_BASE_TABLE, q));
  if (colour) tables.push_back(scale_quant_table(CHROMINANCE_BASE_TABLE, q));
  return tables;
}

QuantizerTable make_quantizer(const QuantTable& table) {
  QuantizerTable quantizer;
  for (std::size_t k = 0; k < 64; ++k) {
    const std::uint64_t d = std::uint64_t{table[k]} * 8;
    quantizer.divisor[k] = static_cast<std::uint32_t>(d);
    // Rounds 2^32 / d up. An entry of 16 gives d = 128 and 33554432; the smallest entry, 1, gives
    // 2^29, which still fits 32 bits.
    quantizer.reciprocal[k] = static_cast<std::uint32_t>((0xFFFFFFFFull + d) / d);
  }
  return quantizer;
}

}  // namespace mavrel::codecs::jpeg
