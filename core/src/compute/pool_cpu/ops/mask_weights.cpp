#include "compute/pool_cpu/ops/mask_weights.hpp"

#include <algorithm>

#include "compute/pool_cpu/ops/blend_rows.hpp"

namespace mavrel::compute::pool_cpu {

void blend_through_mask(const std::uint8_t* src, const std::uint8_t* dst, std::uint8_t* out, std::size_t n,
                        std::size_t c, const MaskWeights& mask, std::uint32_t mx, std::uint32_t my) {
  const BlendMaskRow straight = blend_mask_row();
  std::array<std::uint8_t, MASK_CHUNK> scratch;
  for (std::size_t start = 0; start < n; start += MASK_CHUNK) {
    const std::size_t k = std::min(MASK_CHUNK, n - start);
    const std::uint8_t* w = mask.row(static_cast<std::uint32_t>(mx + start), my, k, scratch.data());
    const std::size_t at = start * c;
    if (mask.premultiplied) {
      for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t b = 0; b < c; ++b) {
          const std::size_t j = at + i * c + b;
          out[j] = blend_premultiplied_byte(src[j], dst[j], w[i]);
        }
      }
    } else {
      straight(src + at, dst + at, w, out + at, k, c);
    }
  }
}

}  // namespace mavrel::compute::pool_cpu
