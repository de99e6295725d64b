// Scalar references of the paste rows, and their twin tables.
#include "compute/pool_cpu/ops/paste_rows.hpp"

#include <cstring>

#include "compute/pool_cpu/ops/blend_rows.hpp"

namespace mavrel::compute::pool_cpu {
namespace {

// Computes paste rows one pixel or sample at a time, defining the bytes that the vector twins must
// reproduce. The repack rows bring each source pixel into the destination's layout, then copy it
// or blend it here with one weight shared by the pixel's channels. The 16-bit row applies its rule
// to whole samples instead. The accessors at the end hand out one table per row family, with the
// x86-64 entries filled in only on that platform.
std::uint8_t blend_byte(std::uint8_t s, std::uint8_t d, std::uint8_t m, bool premultiplied) {
  return premultiplied ? blend_premultiplied_byte(s, d, m) : blend_masked_byte(s, d, m);
}

}  // namespace

void rgba_into_rgb_row_scalar(const std::uint8_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                              std::uint8_t* out, std::size_t pixels, bool premultiplied) {
  for (std::size_t i = 0; i < pixels; ++i) {
    for (std::size_t k = 0; k < 3; ++k) {
      const std::uint8_t s = src[4 * i + k];
      // The destination byte is read before the same position is written, so `out` may equal
      // `dst`.
      out[3 * i + k] = mask == nullptr ? s : blend_byte(s, dst[3 * i + k], mask[i], premultiplied);
    }
  }
}

void rgb_into_rgba_row_scalar(const std::uint8_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                              std::uint8_t* out, std::size_t pixels, bool premultiplied) {
  for (std::size_t i = 0; i < pixels; ++i) {
    for (std::size_t k = 0; k < 4; ++k) {
      // The alpha of 255 is blended too: over a destination alpha of 100 at weight 128, the
      // straight rule gives 178.
      const std::uint8_t s = k < 3 ? src[3 * i + k] : 255;
      out[4 * i + k] = mask == nullptr ? s : blend_byte(s, dst[4 * i + k], mask[i], premultiplied);
    }
  }
}

void luma16_paste_row_scalar(const std::uint16_t* src, const std::uint8_t* dst, const std::uint8_t* mask,
                             std::uint8_t* out, std::size_t samples, Luma16Rule rule) {
  for (std::size_t i = 0; i < samples; ++i) {
    std::uint16_t d;
    // Copying through memcpy allows rows at odd addresses, which a cast to a 16-bit pointer would
    // not.
    std::memcpy(&d, dst + 2 * i, 2);
    const std::uint32_t s = src[i];
    // Unlike the repack rows, this one needs a mask, even when there is nothing to blend.
    const std::uint32_t m = mask[i];
    std::uint16_t v;
    switch (rule) {
      case Luma16Rule::Bilevel:
        v = m != 0 ? static_cast<std::uint16_t>(s) : d;
        break;
      case Luma16Rule::Premultiplied:
        // The cast wraps the sum: s = d = 60000 with m = 128 gives 60000 + 29882 = 89882, stored
        // as 24346.
        v = static_cast<std::uint16_t>(s + (std::uint32_t{d} * (255u - m) + 127u) / 255u);
        break;
      default:
        // The sum peaks at 65535 * 255 + 127, below 2^24, the bound the vector division relies on.
        v = static_cast<std::uint16_t>((s * m + std::uint32_t{d} * (255u - m) + 127u) / 255u);
        break;
    }
    std::memcpy(out + 2 * i, &v, 2);
  }
}

const support::Twins<RepackPasteRow>& rgba_into_rgb_row_twins() {
  // Built once, on the first call, so the returned reference stays valid afterwards.
  static const support::Twins<RepackPasteRow> twins{
      .scalar = rgba_into_rgb_row_scalar,
#if MAVREL_X86_64
      .sse41 = rgba_into_rgb_row_sse41,
      .avx2 = rgba_into_rgb_row_avx2,
      .avx512 = rgba_into_rgb_row_avx512,
#endif
  };
  return twins;
}

const support::Twins<RepackPasteRow>& rgb_into_rgba_row_twins() {
  static const support::Twins<RepackPasteRow> twins{
      .scalar = rgb_into_rgba_row_scalar,
#if MAVREL_X86_64
      .sse41 = rgb_into_rgba_row_sse41,
      .avx2 = rgb_into_rgba_row_avx2,
      .avx512 = rgb_into_rgba_row_avx512,
#endif
  };
  return twins;
}

const support::Twins<Luma16PasteRow>& luma16_paste_row_twins() {
  static const support::Twins<Luma16PasteRow> twins{
      .scalar = luma16_paste_row_scalar,
#if MAVREL_X86_64
      .sse41 = luma16_paste_row_sse41,
      .avx2 = luma16_paste_row_avx2,
      .avx512 = luma16_paste_row_avx512,
#endif
  };
  return twins;
}

}  // namespace mavrel::compute::pool_cpu
