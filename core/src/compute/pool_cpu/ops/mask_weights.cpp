/*
 * Walks a row in chunks, fetching each chunk's weights and passing them to the caller's blend
 * kernel.
 */
#include "compute/pool_cpu/ops/mask_weights.hpp"

#include <algorithm>

#include "compute/pool_cpu/ops/blend_rows.hpp"

namespace mavrel::compute::pool_cpu {

void blend_through_mask(const std::uint8_t* src, const std::uint8_t* dst, std::uint8_t* out, std::size_t n,
                        std::size_t c, const MaskWeights& mask, std::uint32_t mx, std::uint32_t my,
                        BlendMaskRow kernel) {
  std::array<std::uint8_t, MASK_CHUNK> scratch;
  for (std::size_t start = 0; start < n; start += MASK_CHUNK) {
    const std::size_t k = std::min(MASK_CHUNK, n - start);
    const std::uint8_t* w = mask.row(static_cast<std::uint32_t>(mx + start), my, k, scratch.data());
    // Mask positions advance in pixels and image positions in bytes: with c = 3, the second chunk
    // starts at mask pixel mx + 1024 and byte 3072.
    const std::size_t at = start * c;
    kernel(src + at, dst + at, w, out + at, k, c, mask.premultiplied);
  }
}

}  // namespace mavrel::compute::pool_cpu
